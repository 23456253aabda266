// The SRAT walk: every memory range that is not hot-pluggable goes into
// immovable_regions, where the placement looks for the kernel's slot. Any
// malformed or missing structure yields 0 (no ranges to honour), and so does
// any address on the way (the RSDP, the root table, its entries) that may
// not be followed.

#include "acpi.h"

#include "boot_params.h"
#include "boot_string.h"
#include "cmdline.h"
#include "phys.h"
#include "phys_addr_check.h"
#include "unaligned.h"

struct mem_region immovable_regions[IMMOVABLE_REGIONS_MAX];

namespace {

constexpr int ACPI_OPTION_SIZE = 10;
constexpr int ACPI_RSDP_OPTION_SIZE = 19;

// The RSDP to walk from: "acpi_rsdp" when it is given, parses, is not 0 and
// names a valid RSDP, else the zero page's. A value cut short by its buffer
// is not parsed.
u64 srat_rsdp(u64 limit)
{
    char val[ACPI_RSDP_OPTION_SIZE];
    int len = cmdline_option_value("acpi_rsdp", val, sizeof(val));
    if (len > 0 && len < ACPI_RSDP_OPTION_SIZE) {
        u64 addr;
        if (parse_u64_strict_plus(val, 16, &addr) == 0 && addr &&
            phys_range_below(addr, sizeof(acpi_rsdp), limit) && rsdp_valid(addr))
            return addr;
    }
    return current_boot_params->acpi_rsdp_addr;
}

// The first table listed in the root table whose signature is "SRAT", or 0;
// also 0 as soon as an address on the way lies at or above limit.
u64 srat_find(u64 rsdp, bool rsdt_forced, u64 limit)
{
    if (!phys_range_below(rsdp, ACPI_RSDP_V1_SIZE, limit))
        return 0;
    const acpi_rsdp *r = static_cast<const acpi_rsdp *>(phys_to_ptr(rsdp, ACPI_RSDP_V1_SIZE));
    u64 root = r->rsdt_address;
    u32 entry_size = 4;
    if (!rsdt_forced && r->revision > 1) {
        if (!phys_range_below(rsdp, sizeof(acpi_rsdp), limit))
            return 0;
        u64 xsdt = load_u64(phys_to_ptr(rsdp + __builtin_offsetof(acpi_rsdp, xsdt_address), sizeof(u64)));
        if (xsdt) {
            root = xsdt;
            entry_size = 8;
        }
    }
    if (!root || !phys_range_below(root, sizeof(acpi_table_header), limit))
        return 0;
    const u32 length = phys_as<const acpi_table_header>(root)->length;
    if (length < sizeof(acpi_table_header) + entry_size || !phys_range_below(root, length, limit))
        return 0;
    const u32 entries = (length - (u32)sizeof(acpi_table_header)) / entry_size;
    for (u32 i = 0; i < entries; i++) {
        const void *at = phys_to_ptr(root + sizeof(acpi_table_header) + (u64)i * entry_size, entry_size);
        const u64 table = entry_size == 8 ? load_u64(at) : load_u32(at);
        if (!table)
            continue;
        if (!phys_range_below(table, sizeof(acpi_table_header), limit))
            return 0;
        if (memcmp(phys_to_ptr(table, 4), "SRAT", 4) == 0)
            return table;
    }
    return 0;
}

} // namespace

int srat_immovable_regions_collect()
{
    char arg[ACPI_OPTION_SIZE];
    const int len = cmdline_option_value("acpi", arg, sizeof(arg));
    if (len == 3 && memcmp(arg, "off", 3) == 0)
        return 0;
    const bool rsdt_forced = len == 4 && memcmp(arg, "rsdt", 4) == 0;

    const u64 limit = phys_follow_limit();
    const u64 rsdp = srat_rsdp(limit);
    if (!rsdp)
        return 0;
    const u64 srat = srat_find(rsdp, rsdt_forced, limit);
    if (!srat)
        return 0;

    const u32 length = phys_as<const acpi_table_header>(srat)->length;
    if (!phys_range_below(srat, length, limit))
        return 0;
    const u64 end = srat + length;
    int count = 0;
    for (u64 p = srat + SRAT_SUBTABLES_OFFSET; p + 2 < end;) {
        const u8 *sub = static_cast<const u8 *>(phys_to_ptr(p, 2));
        const u8 type = sub[0];
        const u8 length = sub[1];
        // A subtable shorter than its record, or one that runs past the
        // table's end, makes the whole table unusable.
        const u32 record = type == SRAT_TYPE_MEMORY_AFFINITY ? sizeof(srat_mem_affinity) : 2;
        if (length == 0 || length < record || length > end - p)
            return 0;
        if (type == SRAT_TYPE_MEMORY_AFFINITY) {
            const srat_mem_affinity *ma = phys_as<const srat_mem_affinity>(p);
            if (!(ma->flags & SRAT_MEM_HOT_PLUGGABLE) && ma->range_length) {
                immovable_regions[count].start = ma->base_address;
                immovable_regions[count].size = ma->range_length;
                count++;
                if (count > IMMOVABLE_REGIONS_MAX - 1)
                    return 0;
            }
        }
        p += length;
    }
    return count;
}
