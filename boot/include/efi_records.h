// UEFI records that the boot code reads or builds itself: the table header,
// the system table in its 64-bit and 32-bit forms, configuration-table
// entries in both forms, and the GUIDs the image looks up, as the bytes they
// have in memory (first three fields little-endian, the last eight as is).
// Addresses inside these records are physical and kept as integers, since a
// 32-bit firmware's pointers are not the 64-bit code's pointers.
#pragma once

#include "types.h"

#define EFI_OFFSET_CHECK(type, field, off) \
    static_assert(__builtin_offsetof(type, field) == (off), #type "." #field)

typedef u8 efi_guid_bytes[16];

struct efi_table_header {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24, "efi_table_header size");

struct BOOT_PACKED efi_system_table_64 {
    struct efi_table_header hdr;
    u64 fw_vendor;
    u32 fw_revision;
    u32 _pad;
    u64 con_in_handle;
    u64 con_in;
    u64 con_out_handle;
    u64 con_out;
    u64 stderr_handle;
    u64 std_err;
    u64 runtime_services;
    u64 boot_services;
    u64 nr_tables;           // only the low 32 bits are meaningful to us
    u64 tables;
};
static_assert(sizeof(efi_system_table_64) == 0x78, "efi_system_table_64 size");
EFI_OFFSET_CHECK(efi_system_table_64, boot_services, 0x60);
EFI_OFFSET_CHECK(efi_system_table_64, nr_tables, 0x68);
EFI_OFFSET_CHECK(efi_system_table_64, tables, 0x70);

struct BOOT_PACKED efi_system_table_32 {
    struct efi_table_header hdr;
    u32 fw_vendor;
    u32 fw_revision;
    u32 con_in_handle;
    u32 con_in;
    u32 con_out_handle;
    u32 con_out;
    u32 stderr_handle;
    u32 std_err;
    u32 runtime_services;
    u32 boot_services;
    u32 nr_tables;
    u32 tables;
};
static_assert(sizeof(efi_system_table_32) == 0x48, "efi_system_table_32 size");
EFI_OFFSET_CHECK(efi_system_table_32, boot_services, 0x3c);
EFI_OFFSET_CHECK(efi_system_table_32, nr_tables, 0x40);
EFI_OFFSET_CHECK(efi_system_table_32, tables, 0x44);

struct BOOT_PACKED efi_config_table_64 {
    efi_guid_bytes guid;
    u64 table;
};
static_assert(sizeof(efi_config_table_64) == 24, "efi_config_table_64 size");

struct BOOT_PACKED efi_config_table_32 {
    efi_guid_bytes guid;
    u32 table;
};
static_assert(sizeof(efi_config_table_32) == 20, "efi_config_table_32 size");

// 8868e871-e4f1-11d3-bc22-0080c73c8881
inline constexpr u8 ACPI_20_TABLE_GUID[16] = {
    0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
    0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81,
};
// eb9d2d30-2d88-11d3-9a16-0090273fc14d
inline constexpr u8 ACPI_TABLE_GUID[16] = {
    0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
    0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d,
};
// d5d1de3c-105c-44f9-9ea9-bcef98120031
inline constexpr u8 UNACCEPTED_MEMORY_TABLE_GUID[16] = {
    0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
    0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31,
};

// The unaccepted-memory configuration table, a format shared with the
// kernel proper: bit i of the bitmap (bit i % 8 of byte i / 8) set means
// [phys_base + i * unit_size, phys_base + (i + 1) * unit_size) has not been
// accepted yet.
struct unaccepted_memory_table {
    u32 version;
    u32 unit_size;
    u64 phys_base;
    u64 size;       // bytes of bitmap
    u8 bitmap[];
};
static_assert(sizeof(unaccepted_memory_table) == 24, "unaccepted_memory_table header size");

constexpr u32 UNACCEPTED_TABLE_VERSION = 1;
// Unit of a table built by the stub.
constexpr u32 UNACCEPTED_UNIT_SIZE = 0x200000;
