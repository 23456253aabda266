// Checks of the efi_info fields the UEFI stub fills from the firmware's
// final memory map as it leaves boot services: the system table they point
// at, and the memory map's descriptors. On 32-bit firmware both high halves
// are 0. The kernel proper's own test loader (kcheck.no_image) builds no
// such records.
#include "kcheck.h"
#include "efi_records.h"

namespace {

// The descriptor version every firmware writes today.
constexpr u32 EFI_MEMDESC_VERSION = 1;

} // namespace

void kcheck_group_efi_info(kcheck_ctx &ctx)
{
    const boot_params *bp = ctx.bp;
    if (!bp || (ctx.path_kind != KPATH_UEFI64 && ctx.path_kind != KPATH_UEFI32) ||
        kcmd_has_word(ctx, "kcheck.no_image"))
        return;
    const efi_info &ei = bp->efi_info;
    const bool fw32 = ctx.path_kind == KPATH_UEFI32;

    u64 systab = (u64)ei.efi_systab_hi << 32 | ei.efi_systab;
    const char *fault = nullptr;
    if (!systab)
        fault = "efi_systab is 0";
    else if (fw32 && ei.efi_systab_hi)
        fault = "high half set on 32-bit firmware";
    else if (!kident_map(ctx, systab, sizeof(efi_table_header)))
        fault = "not followable";
    else if (((const efi_table_header *)(uptr)systab)->signature != EFI_SYSTEM_TABLE_SIGNATURE)
        fault = "no system-table signature";
    kcheck_report(!fault, "uefi: efi_info points at the system table", "0x%lx: %s", systab, fault);

    u64 map = (u64)ei.efi_memmap_hi << 32 | ei.efi_memmap;
    u32 size = ei.efi_memmap_size, desc = ei.efi_memdesc_size;
    fault = nullptr;
    if (ei.efi_memdesc_version != EFI_MEMDESC_VERSION)
        fault = "descriptor version not 1";
    else if (desc < sizeof(efi_memory_desc) || desc % 8)
        fault = "descriptor size below 40 or not a multiple of 8";
    else if (!size || size % desc)
        fault = "map size not a whole number of descriptors";
    else if (!map || (fw32 && ei.efi_memmap_hi))
        fault = "map address 0, or its high half set on 32-bit firmware";
    else if (!kident_map(ctx, map, size))
        fault = "map not followable";
    kcheck_report(!fault, "uefi: efi_info describes the memory map",
                  "map 0x%lx size 0x%x, descriptor size 0x%x version %u: %s", map, size, desc,
                  ei.efi_memdesc_version, fault);
}
