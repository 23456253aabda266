// ACPI as the boot image reads it: the root pointer (RSDP), the root tables
// (RSDT with 32-bit entries, XSDT with 64-bit ones) and the SRAT memory
// ranges that are not hot-pluggable.
#pragma once

#include "mem_region.h"
#include "types.h"

struct BOOT_PACKED acpi_rsdp {
    char signature[8];      // "RSD PTR "
    u8 checksum;            // bytes 0..19 sum to 0
    char oem_id[6];
    u8 revision;
    u32 rsdt_address;
    u32 length;             // revision 2 and later from here on
    u64 xsdt_address;
    u8 extended_checksum;   // bytes 0..35 sum to 0
    u8 reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36, "acpi_rsdp size");
constexpr u32 ACPI_RSDP_V1_SIZE = 20;

struct BOOT_PACKED acpi_table_header {
    char signature[4];
    u32 length;
    u8 revision;
    u8 checksum;
    char oem_id[6];
    char oem_table_id[8];
    u32 oem_revision;
    u32 creator_id;
    u32 creator_revision;
};
static_assert(sizeof(acpi_table_header) == 36, "acpi_table_header size");

// The SRAT: header, u32 table revision, 8 reserved bytes, then subtables
// that each begin with a type byte and a length byte.
constexpr u32 SRAT_SUBTABLES_OFFSET = 48;
constexpr u8 SRAT_TYPE_MEMORY_AFFINITY = 1;

struct BOOT_PACKED srat_mem_affinity {
    u8 type;
    u8 length;
    u32 proximity_domain;
    u16 reserved1;
    u64 base_address;
    u64 range_length;
    u32 reserved2;
    u32 flags;
    u64 reserved3;
};
static_assert(sizeof(srat_mem_affinity) == 40, "srat_mem_affinity size");
constexpr u32 SRAT_MEM_ENABLED = 1u << 0;
constexpr u32 SRAT_MEM_HOT_PLUGGABLE = 1u << 1;

// Room for the ranges of srat_immovable_regions_collect; at most
// IMMOVABLE_REGIONS_MAX - 1 are ever reported.
constexpr int IMMOVABLE_REGIONS_MAX = 2048;
extern struct mem_region immovable_regions[IMMOVABLE_REGIONS_MAX];

// Whether a valid RSDP lies at a: its signature, the checksum of its first
// 20 bytes and, from revision 2 on, that of all 36.
bool rsdp_valid(u64 a);
// Address of the first valid RSDP at a 16-byte step in [start, start +
// length), or 0.
u64 rsdp_scan_window(u64 start, u32 length);
// Physical address of the RSDP for the zero page of current_boot_params, or 0.
u64 rsdp_locate();
// Fills immovable_regions from the SRAT and returns the count (0: none to use).
int srat_immovable_regions_collect();
