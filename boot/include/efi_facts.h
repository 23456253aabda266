// Facts about the UEFI firmware that started the loader, read from the zero
// page and the tables it points to, without calling the firmware.
#pragma once

#include "boot_params.h"
#include "types.h"

enum : int {
    FW_KIND_EFI64 = 0,
    FW_KIND_EFI32 = 1,
    FW_KIND_NONE = 2,
};

// Data layout of a SETUP_EFI record, as far as it is read here: the u64
// configuration-table address at data offset 16. A shorter record gives no
// address.
constexpr u32 SETUP_EFI_TABLES_OFFSET = 16;
constexpr u32 SETUP_EFI_MIN_LEN = SETUP_EFI_TABLES_OFFSET + 8;

int fw_kind_get(const struct boot_params *bp);
u64 fw_systab_addr(const struct boot_params *bp);
// 0 with the configuration table's address and entry count, or -22.
int fw_config_table_get(const struct boot_params *bp, u64 *address, u32 *count);
// VendorTable of the first entry with this GUID, or 0.
u64 fw_vendor_table_find(const struct boot_params *bp, u64 address, u32 count, const u8 *guid);
// Finds the unaccepted-memory table and sets unaccepted_table; false when
// there is none.
bool unaccepted_table_find();
