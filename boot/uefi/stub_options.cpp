// The UEFI stub's option state and its command-line parser. The state lives
// in the zero-initialised data.

#include "efi_options.h"

#include "boot_string.h"
#include "cmdline.h"
#include "efi_console.h"
#include "efi_graphics.h"
#include "efi_services.h"

// Turns the kernel command line into flags that steer later steps of the stub.
// efi_parse_cmdline_options splits a bounded pool copy into words, and apply_word matches each by
// exact name, handing an efi= list on to apply_efi_list. Words apply from left to right, so of
// "quiet" and "efi=debug" the later sets the log level. The flags stay zero until the parse runs,
// so their readers must come after it.
bool stub_opt_nokaslr;
bool stub_opt_noinitrd;
// 1 for "on", -1 for "off", 0 if neither was given; the main sequence acts only on values above 0.
int stub_opt_mem_encrypt;
bool stub_opt_nochunk;
bool stub_opt_nosoftreserve;
bool stub_opt_disable_pci_dma;

bool efi_soft_reserve_on() { return !stub_opt_nosoftreserve; }

namespace {

constexpr size_t CMDLINE_PARSE_MAX = 2047;
constexpr int LOGLEVEL_QUIET = 4;
constexpr int LOGLEVEL_DEBUG = 10;

void apply_efi_list(const char *list)
{
    // Assigned, not just set: with "efi=nochunk efi=debug" the second list clears the flag again.
    // The PCI DMA flag below keeps its value when a list names neither form.
    stub_opt_nochunk = option_list_has(list, "nochunk");
    // "novamap" is accepted and has no effect here.
    stub_opt_nosoftreserve = option_list_has(list, "nosoftreserve");
    if (option_list_has(list, "disable_early_pci_dma"))
        stub_opt_disable_pci_dma = true;
    if (option_list_has(list, "no_disable_early_pci_dma"))
        stub_opt_disable_pci_dma = false;
    if (option_list_has(list, "debug"))
        stub_loglevel = LOGLEVEL_DEBUG;
}

void apply_word(const char *name, const char *value)
{
    if (!strcmp(name, "nokaslr")) {
        stub_opt_nokaslr = true;
    } else if (!strcmp(name, "quiet")) {
        stub_loglevel = LOGLEVEL_QUIET;
    } else if (!strcmp(name, "noinitrd")) {
        stub_opt_noinitrd = true;
    } else if (!strcmp(name, "no5lvl")) {
        // Accepted; the paging decision is made elsewhere.
    } else if (!strcmp(name, "mem_encrypt")) {
        if (value && option_list_has(value, "on"))
            stub_opt_mem_encrypt = 1;
        else if (value && option_list_has(value, "off"))
            stub_opt_mem_encrypt = -1;
    } else if (!strcmp(name, "efi")) {
        if (value)
            apply_efi_list(value);
    } else if (!strcmp(name, "video")) {
        if (value && starts_with(value, "efifb:"))
            efi_parse_video_options(value + 6);
    }
}

} // namespace

efi_status_t efi_parse_cmdline_options(const char *cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    const size_t n = strnlen(cmdline, CMDLINE_PARSE_MAX);

    u64 copy_addr = 0;
    efi_status_t status = efi_bs_allocate_pool(EFI_LOADER_DATA, n + 1, &copy_addr);
    if (status != EFI_SUCCESS)
        return status;
    char *copy = static_cast<char *>(phys_to_ptr(copy_addr, n + 1));
    memcpy(copy, cmdline, n);
    copy[n] = 0;

    char *p = skip_blanks(copy);
    while (*p) {
        char *name, *value;
        p = next_param(p, &name, &value);
        // A bare "--" ends the parse; words after it change nothing here.
        if (!value && !strcmp(name, "--"))
            break;
        apply_word(name, value);
    }

    efi_bs_free_pool(copy_addr);
    return EFI_SUCCESS;
}
