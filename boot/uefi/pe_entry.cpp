// The PE entry's own work: the LOADED_IMAGE protocol, a fresh zero page and
// the command line from the load options. Everything after that is the main
// sequence's.

#include "boot_string.h"
#include "efi_console.h"
#include "efi_load_options.h"
#include "efi_memory.h"
#include "efi_services.h"
#include "efi_stub.h"

namespace {

// The few fields a loader would have set; the main sequence fills the rest.
constexpr u16 PE_ROOT_FLAGS = 1;
constexpr u16 PE_VID_MODE = 0xffff;            // "normal" mode, nothing asked
constexpr u8 PE_TYPE_OF_LOADER = 0x21;         // the image's own stub
constexpr u32 PE_INITRD_ADDR_MAX = 0x7fffffff;

} // namespace

void efi_pe_main(u64 handle, u64 systab)
{
    efi_systab_ptr = systab;
    if (*static_cast<const u64 *>(phys_to_ptr(systab, 8)) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit_to_firmware(handle, EFI_INVALID_PARAMETER);

    efi_loaded_image = 0;
    efi_status_t status = efi_bs_handle_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &efi_loaded_image);
    if (efi_is_error(status)) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_exit_to_firmware(handle, status);
    }

    u64 page = 0;
    status = efi_alloc_pages_below(EFI_PAGE_SIZE, &page, ~0ull);
    if (efi_is_error(status))
        efi_exit_to_firmware(handle, status);

    struct boot_params *bp = static_cast<struct boot_params *>(phys_to_ptr(page, EFI_PAGE_SIZE));
    memset(bp, 0, sizeof(*bp));
    bp->hdr.root_flags = PE_ROOT_FLAGS;
    bp->hdr.vid_mode = PE_VID_MODE;
    bp->hdr.type_of_loader = PE_TYPE_OF_LOADER;
    bp->hdr.initrd_addr_max = PE_INITRD_ADDR_MAX;

    int cmdline_size = 0;
    const u64 cmdline = efi_load_options_to_cmdline(efi_loaded_image, &cmdline_size);
    if (!cmdline) {
        efi_free_pages_range(EFI_PAGE_SIZE, page);
        efi_exit_to_firmware(handle, EFI_OUT_OF_RESOURCES);
    }
    bp->hdr.cmd_line_ptr = (u32)cmdline;
    bp->ext_cmd_line_ptr = (u32)(cmdline >> 32);

    efi_stub_entry(handle, systab, bp);
}
