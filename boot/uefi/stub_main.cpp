// The UEFI stub's main sequence: from the entry's three values (image handle,
// system table, zero page) to the jump into the kernel proper, or back to the
// firmware through Exit on failure.

#include "boot_string.h"
#include "char_class.h"
#include "cpu.h"
#include "efi_5level.h"
#include "efi_console.h"
#include "efi_exit_boot.h"
#include "efi_graphics.h"
#include "efi_image_protect.h"
#include "efi_initrd.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_protocols_io.h"
#include "efi_random.h"
#include "efi_secure_boot.h"
#include "efi_services.h"
#include "efi_setup_data.h"
#include "efi_stub.h"
#include "efi_tpm_log.h"
#include "kaslr.h"
#include "payload.h"
#include "phys_addr_check.h"
#include "port_io.h"
#include "unaligned.h"

u64 dxe_services_ptr;
u64 mem_attr_proto;
u64 efi_loaded_image;
const char *kaslr_veto_option;

namespace {

constexpr u64 TWO_MIB = 0x200000;
constexpr u64 KASLR_ALIGN = 0x1000000;        // physical and virtual granule
constexpr u64 KASLR_VIRT_RANGE = KERNEL_MAP_SIZE - PAYLOAD_PHYS_BASE; // 0x3f000000
// Firmware of this vendor up to this revision hands out memory that must
// not be chosen at random.
constexpr u32 AMI_OLD_REVISION = 0x20000;
constexpr u64 AMI_VENDOR_BYTES = 40; // "American Megatrends" in UTF-16, terminator included

// Words that, given on the command line, leave the physical place fixed:
// the kernel proper's memory layout then depends on them.
const char kaslr_veto_words[4][14] = {"mem=", "memmap=", "efi_fake_mem=", "hugepages="};

bool firmware_is_old_ami()
{
    // Revision sits in the table header in both layouts.
    const u32 revision = *static_cast<const u32 *>(phys_to_ptr(efi_systab_ptr + 8, 4));
    if (revision > AMI_OLD_REVISION)
        return false;
    const u64 vendor = efi_systab_read(EFI_ST_FW_VENDOR);
    if (!vendor)
        return false;
    static const char ami[] = "American Megatrends";
    static_assert(sizeof(ami) * 2 == AMI_VENDOR_BYTES, "vendor string length");
    const u16 *v = static_cast<const u16 *>(phys_to_ptr(vendor, AMI_VENDOR_BYTES));
    for (u64 i = 0; i < sizeof(ami); i++)
        if (load_u16(v + i) != (u16)(u8)ami[i])
            return false;
    return true;
}

// The loader's command line, or null when there is none. Its readers here
// read it to its NUL, so a line that does not end before the first address
// the stub may not follow (one that starts there, or runs on to it) counts
// as none: reading on would fault under the firmware.
const char *stub_cmdline(const struct boot_params *bp)
{
    const u64 addr = boot_cmdline_phys(bp);
    if (!addr)
        return nullptr;
    const u64 limit = efi_stub_follow_limit();
    for (u64 at = addr; at < limit; at++)
        if (!*static_cast<const char *>(phys_to_ptr(at, 1)))
            return static_cast<const char *>(phys_to_ptr(addr, at - addr + 1));
    return nullptr;
}

BOOT_NORETURN void stub_fail(u64 handle, efi_status_t status)
{
    efi_stub_printk(STUB_LOG_ERR "ERROR: efi_stub_entry() failed!\n");
    efi_exit_to_firmware(handle, status);
}

} // namespace

const char *efi_find_kaslr_veto(const char *cmdline)
{
    if (!cmdline)
        return nullptr;
    for (const char *word : kaslr_veto_words) {
        // Every occurrence counts, as long as it starts a word.
        for (const char *p = strstr(cmdline, word); p; p = strstr(p + 1, word))
            if (p == cmdline || char_is_space(p[-1]))
                return word;
    }
    return nullptr;
}

u64 efi_kaslr_virt_base(u64 seed, u64 mem_size)
{
    const u64 span = KASLR_VIRT_RANGE - mem_size;
    const u64 offset = (span * (seed >> 32)) >> 32;
    return (PAYLOAD_PHYS_BASE + offset) & ~(KASLR_ALIGN - 1);
}

void efi_decompress_error(const char *msg)
{
    efi_stub_printk(STUB_LOG_WARN "WARNING: Decompression failed: %s\n", msg);
}

void efi_stub_entry(u64 handle, u64 systab, struct boot_params *bp)
{
    current_boot_params = bp;
    efi_systab_ptr = systab;
    // The entropy function's timer fallback and the unpacker's console reach
    // ports through this table.
    port_io_install_native();

    if (*static_cast<const u64 *>(phys_to_ptr(systab, 8)) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_exit_to_firmware(handle, EFI_INVALID_PARAMETER);

    dxe_services_ptr = efi_find_config_table(EFI_DXE_SERVICES_TABLE_GUID);
    if (dxe_services_ptr &&
        *static_cast<const u64 *>(phys_to_ptr(dxe_services_ptr, 8)) != EFI_DXE_SERVICES_SIGNATURE) {
        efi_stub_printk(STUB_LOG_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services_ptr = 0;
    }

    mem_attr_proto = 0;
    if (efi_is_error(efi_bs_locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &mem_attr_proto)))
        mem_attr_proto = 0;

    efi_status_t status = efi_setup_5level_paging();
    if (efi_is_error(status)) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: efi_setup_5level_paging() failed!\n");
        stub_fail(handle, status);
    }

    const char *cmdline = stub_cmdline(bp);
    kaslr_veto_option = efi_find_kaslr_veto(cmdline);

    status = efi_parse_cmdline_options(cmdline);
    if (efi_is_error(status)) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to parse options\n");
        stub_fail(handle, status);
    }

    if (stub_opt_mem_encrypt > 0)
        bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

    const u64 mem_needed = payload_output_size > payload_mem_size ? payload_output_size : payload_mem_size;
    const u64 alloc_size = (mem_needed + TWO_MIB - 1) & ~(TWO_MIB - 1);
    u64 seed = 0;
    u64 virt = PAYLOAD_PHYS_BASE;

    if (!stub_opt_nokaslr) {
        // The firmware's RNG may be missing; the entropy function then
        // seeds alone.
        efi_rng_bytes(sizeof(seed), &seed);
        seed ^= kaslr_entropy("EFI");
        virt = efi_kaslr_virt_base(seed, payload_mem_size);

        if (firmware_is_old_ami()) {
            efi_stub_printk(STUB_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            seed &= ~0xffffffffull;
        } else if (kaslr_veto_option) {
            efi_stub_printk(STUB_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                            kaslr_veto_option);
            seed &= ~0xffffffffull;
        }
    }

    u64 output = 0;
    status = efi_random_place_alloc(alloc_size, KASLR_ALIGN, &output, (u32)seed, EFI_LOADER_CODE,
                                    PAYLOAD_PHYS_BASE, fw_native64 ? ~0ull : 0xffffffffull);
    if (efi_is_error(status)) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to decompress kernel\n");
        stub_fail(handle, status);
    }

    const u64 entry_offset =
        decompress_and_load(static_cast<u8 *>(phys_to_ptr(output, alloc_size)), virt, efi_decompress_error);
    if (entry_offset == ~0ull) {
        efi_free_pages_range(alloc_size, output);
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to decompress kernel\n");
        stub_fail(handle, EFI_LOAD_ERROR);
    }

    status = efi_make_range_executable(output, payload_text_size);
    if (status != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to decompress kernel\n");
        stub_fail(handle, status);
    }

    struct initrd_location_table *initrd = nullptr;
    status = efi_load_initrd_image(efi_loaded_image, bp->hdr.initrd_addr_max, ~0ull, &initrd);
    if (efi_is_error(status))
        stub_fail(handle, status);
    if (initrd && initrd->size) {
        bp->hdr.ramdisk_image = (u32)initrd->base;
        bp->ext_ramdisk_image = (u32)(initrd->base >> 32);
        bp->hdr.ramdisk_size = (u32)initrd->size;
        bp->ext_ramdisk_size = (u32)(initrd->size >> 32);
    }

    // A loader's own finding stays.
    if (!bp->secure_boot)
        bp->secure_boot = efi_secure_boot_state();

    efi_install_random_seed();
    efi_save_tpm_event_log();

    efi_setup_graphics(&bp->screen_info);

    efi_setup_pci_roms(bp);
    efi_setup_apple_properties(bp);
    efi_memory_acceptance_call();

    status = exit_boot(bp, handle);
    if (efi_is_error(status)) {
        // Once ExitBootServices has been called, the console and Exit may be
        // gone with the rest of boot services: nothing is left to report to.
        if (efi_exit_boot_called)
            cpu_halt_forever();
        efi_stub_printk(STUB_LOG_ERR "ERROR: exit_boot() failed!\n");
        stub_fail(handle, status);
    }

    efi_leave_5level_paging();
    efi_stub_jump_to_kernel(output + entry_offset, bp);
}
