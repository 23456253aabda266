// Finding the ACPI root pointer: the zero page's own value, the UEFI
// configuration tables, or a scan of the BIOS areas.

#include "acpi.h"

#include "boot_params.h"
#include "boot_string.h"
#include "console.h"
#include "efi_facts.h"
#include "efi_records.h"
#include "phys.h"

namespace {

constexpr u64 BDA_EBDA_SEGMENT = 0x40e;
constexpr u32 EBDA_WINDOW_LENGTH = 0x400;
constexpr u64 BIOS_AREA_START = 0xe0000;
constexpr u32 BIOS_AREA_LENGTH = 0x20000;

u8 byte_sum(const u8 *p, u32 n)
{
    u8 sum = 0;
    for (u32 i = 0; i < n; i++)
        sum = (u8)(sum + p[i]);
    return sum;
}

} // namespace

bool rsdp_valid(u64 a)
{
    if (memcmp(phys_to_ptr(a, 8), "RSD PTR ", 8) != 0)
        return false;
    const u8 *p = static_cast<const u8 *>(phys_to_ptr(a, ACPI_RSDP_V1_SIZE));
    if (byte_sum(p, ACPI_RSDP_V1_SIZE) != 0)
        return false;
    if (p[__builtin_offsetof(acpi_rsdp, revision)] >= 2) {
        p = static_cast<const u8 *>(phys_to_ptr(a, sizeof(acpi_rsdp)));
        if (byte_sum(p, sizeof(acpi_rsdp)) != 0)
            return false;
    }
    return true;
}

u64 rsdp_scan_window(u64 start, u32 length)
{
    for (u64 a = start; a < start + length; a += 16)
        if (rsdp_valid(a))
            return a;
    return 0;
}

u64 rsdp_locate()
{
    const struct boot_params *bp = current_boot_params;
    if (bp->acpi_rsdp_addr)
        return bp->acpi_rsdp_addr;

    if (fw_kind_get(bp) != FW_KIND_NONE) {
        if (!fw_systab_addr(bp))
            report_fatal("EFI support advertised, but unable to locate system table.");
        u64 tables;
        u32 count;
        if (fw_config_table_get(bp, &tables, &count) != 0 || !tables)
            report_fatal("EFI config table not found.");
        u64 rsdp = fw_vendor_table_find(bp, tables, count, ACPI_20_TABLE_GUID);
        if (rsdp)
            return rsdp;
        rsdp = fw_vendor_table_find(bp, tables, count, ACPI_TABLE_GUID);
        if (rsdp)
            return rsdp;
    }

    // The address goes through a register so that the compiler does not
    // take a read near address 0 for a null-pointer access.
    u64 bda = BDA_EBDA_SEGMENT;
    asm("" : "+r"(bda));
    u16 seg = *phys_as<const u16>(bda);
    if (seg > 0x40) {
        u64 rsdp = rsdp_scan_window((u64)seg << 4, EBDA_WINDOW_LENGTH);
        if (rsdp)
            return rsdp;
    }
    return rsdp_scan_window(BIOS_AREA_START, BIOS_AREA_LENGTH);
}
