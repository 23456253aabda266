// Checks of the efi_info fields the UEFI stub fills from the firmware's
// final memory map as it leaves boot services: the system table they point
// at, the memory map's descriptors, and the e820 map the stub converts from
// that map. On 32-bit firmware both high halves are 0. The kernel proper's
// own test loader (kcheck.no_image) builds no such records.
#include "kcheck.h"
#include "efi_records.h"
#include "phys_addr_check.h"
#include "setup_data_follow.h"

namespace {

// The descriptor version every firmware writes today.
constexpr u32 EFI_MEMDESC_VERSION = 1;
constexpr u64 EFI_PAGE_SIZE = 0x1000;
// Longest setup_data chain searched for the e820 extension.
constexpr int SETUP_DATA_MAX = 64;

// The e820 type a descriptor's memory must carry, 0 for a type the
// conversion leaves out. Usable memory marked specific-purpose may be
// soft-reserved instead (alt is then E820_TYPE_SOFT_RESERVED). Written
// here apart from the stub's own conversion, so that a fault there is not
// measured against itself.
u32 e820_type_for(const efi_memory_desc &md, u32 *alt)
{
    *alt = 0;
    switch (md.type) {
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        if (md.attribute & EFI_MEMORY_SP)
            *alt = E820_TYPE_SOFT_RESERVED;
        return E820_TYPE_RAM;
    case EFI_UNACCEPTED_MEMORY:
        return E820_TYPE_RAM;
    case EFI_ACPI_RECLAIM_MEMORY:
        return E820_TYPE_ACPI;
    case EFI_ACPI_MEMORY_NVS:
        return E820_TYPE_NVS;
    case EFI_UNUSABLE_MEMORY:
        return E820_TYPE_UNUSABLE;
    case EFI_PERSISTENT_MEMORY:
        return E820_TYPE_PMEM;
    case EFI_RESERVED_TYPE:
    case EFI_RUNTIME_SERVICES_CODE:
    case EFI_RUNTIME_SERVICES_DATA:
    case EFI_MEMORY_MAPPED_IO:
    case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
    case EFI_PAL_CODE:
        return E820_TYPE_RESERVED;
    default:
        return 0;
    }
}

// The e820 entry that holds [start, end) whole, from the zero page's table
// or the stub's extension record; null if none.
const e820_entry *e820_holding(const boot_params *bp, const setup_data *ext, u64 start, u64 end)
{
    int n = ke820_count(bp);
    const e820_entry *t = bp->e820_table;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < n; ++i)
            if (t[i].addr <= start && end <= t[i].addr + t[i].size)
                return &t[i];
        if (!ext)
            break;
        t = (const e820_entry *)ext->data;
        n = (int)(ext->len / sizeof(e820_entry));
    }
    return nullptr;
}

// The e820 map is the conversion of the memory map efi_info describes:
// every descriptor's range lies whole in one e820 entry of the type the
// conversion gives its memory type. A range typed otherwise, dropped, or
// merged with memory it does not border shows here.
void check_e820_from_memory_map(const kcheck_ctx &ctx, u64 map, u32 size, u32 desc)
{
    const boot_params *bp = ctx.bp;
    const setup_data *ext = nullptr;
    int walked = 0;
    for (u64 p = bp->hdr.setup_data; p && walked < SETUP_DATA_MAX; ++walked) {
        const setup_data *sd = setup_data_follow(p, phys_follow_limit());
        if (!sd)
            break;
        if (sd->type == SETUP_E820_EXT && kident_map(ctx, p, sizeof(setup_data) + sd->len))
            ext = sd;
        p = sd->next;
    }
    u32 count = size / desc, bad = 0;
    efi_memory_desc first{};
    u32 first_e820 = 0;
    for (u32 i = 0; i < count; ++i) {
        const efi_memory_desc &md = *(const efi_memory_desc *)(uptr)(map + (u64)i * desc);
        u32 alt, want = e820_type_for(md, &alt);
        if (!want || !md.num_pages)
            continue;
        const e820_entry *e =
            e820_holding(bp, ext, md.phys_addr, md.phys_addr + md.num_pages * EFI_PAGE_SIZE);
        if (e && (e->type == want || (alt && e->type == alt)))
            continue;
        if (!bad++) {
            first = md;
            first_e820 = e ? e->type : 0;
        }
    }
    kcheck_report(!bad, "uefi: e820 map converted from the EFI memory map",
                  "%u of %u descriptors not in an e820 entry of their type; first: type %u "
                  "0x%lx..0x%lx, e820 type %u (0: in no single entry)",
                  bad, count, first.type, first.phys_addr,
                  first.phys_addr + first.num_pages * EFI_PAGE_SIZE, first_e820);
}

} // namespace

void kcheck_group_efi_info(kcheck_ctx &ctx)
{
    const boot_params *bp = ctx.bp;
    if (!bp || !kpath_is_uefi(ctx) ||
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
                  ei.efi_memdesc_version, fault ? fault : "");
    if (fault)
        kcheck_report(false, "uefi: e820 map converted from the EFI memory map",
                      "no memory map to compare with");
    else
        check_e820_from_memory_map(ctx, map, size, desc);
}
