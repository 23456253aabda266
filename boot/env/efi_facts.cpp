// UEFI facts from the zero page: the firmware's kind, its system table, its
// configuration table and the tables listed there, read without calling the
// firmware.

#include "efi_facts.h"

#include "boot_string.h"
#include "console.h"
#include "efi_records.h"
#include "phys.h"
#include "phys_addr_check.h"
#include "setup_data_follow.h"
#include "unaligned.h"
#include "unaccepted_memory.h"

int fw_kind_get(const struct boot_params *bp)
{
    const void *sig = &bp->efi_info.efi_loader_signature;
    if (memcmp(sig, "EL64", 4) == 0)
        return FW_KIND_EFI64;
    if (memcmp(sig, "EL32", 4) == 0)
        return FW_KIND_EFI32;
    return FW_KIND_NONE;
}

u64 fw_systab_addr(const struct boot_params *bp)
{
    return (u64)bp->efi_info.efi_systab_hi << 32 | bp->efi_info.efi_systab;
}

// The configuration-table address held by the first SETUP_EFI record of the
// setup_data chain, or 0 when there is none, it holds 0, or it is too short
// to hold the address (nothing beyond its data is read). Later SETUP_EFI
// records are not looked at. The chain ends at a record that does not lie
// wholly at addresses that may be followed.
static u64 setup_efi_tables(const struct boot_params *bp)
{
    const u64 limit = phys_follow_limit();
    u64 pa = bp->hdr.setup_data;
    for (int n = 0; n < SETUP_DATA_MAX_NODES; n++) {
        const setup_data *rec = setup_data_follow(pa, limit);
        if (!rec)
            return 0;
        if (rec->type == SETUP_EFI) {
            if (rec->len < SETUP_EFI_MIN_LEN)
                return 0;
            return load_u64(phys_to_ptr(pa + sizeof(setup_data) + SETUP_EFI_TABLES_OFFSET, sizeof(u64)));
        }
        pa = rec->next;
    }
    return 0;
}

int fw_config_table_get(const struct boot_params *bp, u64 *address, u32 *count)
{
    if (!address || !count)
        return BOOT_EINVAL;
    u64 systab = fw_systab_addr(bp);
    if (!systab)
        return BOOT_EINVAL;
    const u64 limit = phys_follow_limit();
    switch (fw_kind_get(bp)) {
    case FW_KIND_EFI64: {
        if (!phys_range_below(systab, sizeof(efi_system_table_64), limit))
            return BOOT_EINVAL;
        const efi_system_table_64 *st = phys_as<const efi_system_table_64>(systab);
        u64 tables = setup_efi_tables(bp);
        *address = tables ? tables : st->tables;
        *count = (u32)st->nr_tables;
        return 0;
    }
    case FW_KIND_EFI32: {
        if (!phys_range_below(systab, sizeof(efi_system_table_32), limit))
            return BOOT_EINVAL;
        const efi_system_table_32 *st = phys_as<const efi_system_table_32>(systab);
        *address = st->tables;
        *count = st->nr_tables;
        return 0;
    }
    default:
        return BOOT_EINVAL;
    }
}

u64 fw_vendor_table_find(const struct boot_params *bp, u64 address, u32 count, const u8 *guid)
{
    const int kind = fw_kind_get(bp);
    if (kind == FW_KIND_NONE)
        return 0;
    const u64 stride = kind == FW_KIND_EFI64 ? sizeof(efi_config_table_64) : sizeof(efi_config_table_32);
    // The walk ends at an entry that may not be followed.
    const u64 limit = phys_follow_limit();
    for (u32 i = 0; i < count; i++) {
        if (!phys_range_below(address + i * stride, stride, limit))
            return 0;
        const void *entry = phys_to_ptr(address + i * stride, stride);
        if (memcmp(entry, guid, sizeof(efi_guid_bytes)) != 0)
            continue;
        if (kind == FW_KIND_EFI64)
            return static_cast<const efi_config_table_64 *>(entry)->table;
        return static_cast<const efi_config_table_32 *>(entry)->table;
    }
    return 0;
}

bool unaccepted_table_find()
{
    const struct boot_params *bp = current_boot_params;
    if (fw_kind_get(bp) == FW_KIND_NONE)
        return false;
    u64 address;
    u32 count;
    if (fw_config_table_get(bp, &address, &count) != 0) {
        report_warning("EFI config table not found.");
        return false;
    }
    u64 pa = fw_vendor_table_find(bp, address, count, UNACCEPTED_MEMORY_TABLE_GUID);
    // A table that does not lie wholly at addresses that may be followed,
    // its header and the bitmap of the size it gives, counts as none: the
    // bitmap is read and written anywhere in that extent.
    const u64 limit = phys_follow_limit();
    if (!pa || !phys_range_below(pa, sizeof(unaccepted_memory_table), limit))
        return false;
    unaccepted_memory_table *table =
        static_cast<unaccepted_memory_table *>(phys_to_ptr(pa, sizeof(unaccepted_memory_table)));
    if (!phys_range_below(pa + sizeof(unaccepted_memory_table), table->size, limit))
        return false;
    // A unit size of 0 could describe nothing; it is refused like an
    // unknown version.
    if (!unaccepted_table_usable(table))
        report_fatal("Unknown version of unaccepted memory table\n");
    unaccepted_table = table;
    return true;
}
