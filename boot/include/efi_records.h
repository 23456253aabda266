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

// ---------------------------------------------------------------------------
// Status codes in their 64-bit form (error bit 63). A 32-bit firmware's
// status is widened to this form before anything compares it.
typedef u64 efi_status_t;

constexpr efi_status_t EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status_t EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status_t EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status_t EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status_t EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status_t EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status_t EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr efi_status_t EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status_t EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status_t EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr efi_status_t EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr efi_status_t EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr efi_status_t EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

inline bool efi_is_error(efi_status_t s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

// ---------------------------------------------------------------------------
// Members of firmware tables and protocols by their offset in each layout.
// A pointer-sized member is 8 bytes in the 64-bit layout and 4 bytes in the
// 32-bit one; UINT64 members keep 8 bytes in both.
struct efi_member {
    u16 off64;
    u16 off32;
};

// A boot-services or runtime-services slot n lies after the 24-byte header.
constexpr efi_member efi_service_slot(unsigned n)
{
    return efi_member{(u16)(24 + 8 * n), (u16)(24 + 4 * n)};
}

// System table.
constexpr efi_member EFI_ST_FW_VENDOR = {0x18, 0x18};
constexpr efi_member EFI_ST_CON_IN = {0x30, 0x24};
constexpr efi_member EFI_ST_CON_OUT = {0x40, 0x2c};
constexpr efi_member EFI_ST_RUNTIME_SERVICES = {0x58, 0x38};
constexpr efi_member EFI_ST_BOOT_SERVICES = {0x60, 0x3c};
constexpr efi_member EFI_ST_NR_TABLES = {0x68, 0x40};
constexpr efi_member EFI_ST_TABLES = {0x70, 0x44};
EFI_OFFSET_CHECK(efi_system_table_64, con_in, 0x30);
EFI_OFFSET_CHECK(efi_system_table_64, con_out, 0x40);
EFI_OFFSET_CHECK(efi_system_table_64, runtime_services, 0x58);
EFI_OFFSET_CHECK(efi_system_table_32, con_in, 0x24);
EFI_OFFSET_CHECK(efi_system_table_32, con_out, 0x2c);
EFI_OFFSET_CHECK(efi_system_table_32, runtime_services, 0x38);

// Boot services, by slot.
enum efi_boot_service_slot : unsigned {
    EFI_BS_RAISE_TPL = 0,
    EFI_BS_RESTORE_TPL = 1,
    EFI_BS_ALLOCATE_PAGES = 2,
    EFI_BS_FREE_PAGES = 3,
    EFI_BS_GET_MEMORY_MAP = 4,
    EFI_BS_ALLOCATE_POOL = 5,
    EFI_BS_FREE_POOL = 6,
    EFI_BS_CREATE_EVENT = 7,
    EFI_BS_SET_TIMER = 8,
    EFI_BS_WAIT_FOR_EVENT = 9,
    EFI_BS_SIGNAL_EVENT = 10,
    EFI_BS_CLOSE_EVENT = 11,
    EFI_BS_CHECK_EVENT = 12,
    EFI_BS_HANDLE_PROTOCOL = 16,
    EFI_BS_LOCATE_HANDLE = 19,
    EFI_BS_LOCATE_DEVICE_PATH = 20,
    EFI_BS_INSTALL_CONFIGURATION_TABLE = 21,
    EFI_BS_EXIT = 24,
    EFI_BS_EXIT_BOOT_SERVICES = 26,
    EFI_BS_STALL = 28,
    EFI_BS_DISCONNECT_CONTROLLER = 31,
    EFI_BS_LOCATE_PROTOCOL = 37,
    EFI_BS_SLOT_COUNT = 44,
};
static_assert(efi_service_slot(EFI_BS_LOCATE_PROTOCOL).off64 == 0x140, "LocateProtocol offset");
static_assert(efi_service_slot(EFI_BS_LOCATE_PROTOCOL).off32 == 0xac, "LocateProtocol offset");

// Runtime services, by slot.
enum efi_runtime_service_slot : unsigned {
    EFI_RT_GET_VARIABLE = 6,
    EFI_RT_GET_NEXT_VARIABLE_NAME = 7,
    EFI_RT_SET_VARIABLE = 8,
    EFI_RT_SLOT_COUNT = 14,
};
static_assert(efi_service_slot(EFI_RT_GET_VARIABLE).off64 == 0x48, "GetVariable offset");
static_assert(efi_service_slot(EFI_RT_SET_VARIABLE).off32 == 0x38, "SetVariable offset");

// Protocol members.
constexpr efi_member EFI_LOADED_IMAGE_DEVICE_HANDLE = {0x18, 0x0c};
constexpr efi_member EFI_LOADED_IMAGE_LOAD_OPTIONS_SIZE = {0x30, 0x18}; // u32
constexpr efi_member EFI_LOADED_IMAGE_LOAD_OPTIONS = {0x38, 0x1c};
constexpr efi_member EFI_TEXT_OUT_OUTPUT_STRING = {0x08, 0x04};
constexpr efi_member EFI_TEXT_IN_READ_KEY_STROKE = {0x08, 0x04};
constexpr efi_member EFI_TEXT_IN_WAIT_FOR_KEY = {0x10, 0x08};
constexpr efi_member EFI_GOP_QUERY_MODE = {0x00, 0x00};
constexpr efi_member EFI_GOP_SET_MODE = {0x08, 0x04};
constexpr efi_member EFI_GOP_MODE = {0x18, 0x0c};
constexpr efi_member EFI_UGA_GET_MODE = {0x00, 0x00};
constexpr efi_member EFI_PCI_IO_PCI_READ = {0x30, 0x18};
constexpr efi_member EFI_PCI_IO_PCI_WRITE = {0x38, 0x1c};
constexpr efi_member EFI_PCI_IO_GET_LOCATION = {0x70, 0x38};
constexpr efi_member EFI_PCI_IO_ROM_SIZE = {0x90, 0x48}; // u64
constexpr efi_member EFI_PCI_IO_ROM_IMAGE = {0x98, 0x50};
constexpr efi_member EFI_DXE_GET_MEMORY_SPACE_DESCRIPTOR = {0x38, 0x28};
constexpr efi_member EFI_DXE_SET_MEMORY_SPACE_ATTRIBUTES = {0x40, 0x2c};
constexpr efi_member EFI_MEMORY_ATTRIBUTE_SET = {0x08, 0x04};
constexpr efi_member EFI_MEMORY_ATTRIBUTE_CLEAR = {0x10, 0x08};
constexpr efi_member EFI_RNG_GET_RNG = {0x08, 0x04};
constexpr efi_member EFI_TCG2_GET_EVENT_LOG = {0x08, 0x04};
constexpr efi_member EFI_TCG2_HASH_LOG_EXTEND_EVENT = {0x10, 0x08};
constexpr efi_member EFI_LOAD_FILE2_LOAD_FILE = {0x00, 0x00};
constexpr efi_member EFI_DEVICE_PATH_FROM_TEXT_CONVERT = {0x08, 0x04};
constexpr efi_member EFI_SIMPLE_FS_OPEN_VOLUME = {0x08, 0x08};
constexpr efi_member EFI_FILE_OPEN = {0x08, 0x08};
constexpr efi_member EFI_FILE_CLOSE = {0x10, 0x0c};
constexpr efi_member EFI_FILE_READ = {0x20, 0x14};
constexpr efi_member EFI_FILE_GET_INFO = {0x40, 0x24};
constexpr efi_member EFI_APPLE_PROPERTIES_VERSION = {0x00, 0x00};
constexpr efi_member EFI_APPLE_PROPERTIES_GET_ALL = {0x20, 0x10};
constexpr efi_member EFI_MEMORY_ACCEPT_FIRST = {0x00, 0x00};

// The Mode record of the graphics output protocol.
constexpr efi_member EFI_GOP_MODE_MAX_MODE = {0x00, 0x00};     // u32
constexpr efi_member EFI_GOP_MODE_MODE = {0x04, 0x04};         // u32
constexpr efi_member EFI_GOP_MODE_INFO = {0x08, 0x08};
constexpr efi_member EFI_GOP_MODE_SIZE_OF_INFO = {0x10, 0x0c};
constexpr efi_member EFI_GOP_MODE_FRAME_BUFFER_BASE = {0x18, 0x10}; // u64
constexpr efi_member EFI_GOP_MODE_FRAME_BUFFER_SIZE = {0x20, 0x18};

// Graphics mode information, the same in both layouts.
struct efi_gop_mode_info {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    s32 pixel_format;
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
    u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_gop_mode_info) == 0x24, "efi_gop_mode_info size");
EFI_OFFSET_CHECK(efi_gop_mode_info, pixels_per_scan_line, 0x20);

enum : s32 {
    PIXEL_RGB_RESERVED_8BIT_PER_COLOR = 0,
    PIXEL_BGR_RESERVED_8BIT_PER_COLOR = 1,
    PIXEL_BIT_MASK = 2,
    PIXEL_BLT_ONLY = 3,
};

// A key from the simple text input protocol.
struct efi_input_key {
    u16 scan_code;
    u16 unicode_char;
};

// ---------------------------------------------------------------------------
// Memory map.
struct efi_memory_desc {
    u32 type;
    u32 _pad;
    u64 phys_addr;
    u64 virt_addr;
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc) == 40, "efi_memory_desc size");
EFI_OFFSET_CHECK(efi_memory_desc, num_pages, 0x18);
EFI_OFFSET_CHECK(efi_memory_desc, attribute, 0x20);

enum : u32 {
    EFI_RESERVED_TYPE = 0,
    EFI_LOADER_CODE = 1,
    EFI_LOADER_DATA = 2,
    EFI_BOOT_SERVICES_CODE = 3,
    EFI_BOOT_SERVICES_DATA = 4,
    EFI_RUNTIME_SERVICES_CODE = 5,
    EFI_RUNTIME_SERVICES_DATA = 6,
    EFI_CONVENTIONAL_MEMORY = 7,
    EFI_UNUSABLE_MEMORY = 8,
    EFI_ACPI_RECLAIM_MEMORY = 9,
    EFI_ACPI_MEMORY_NVS = 10,
    EFI_MEMORY_MAPPED_IO = 11,
    EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
    EFI_PAL_CODE = 13,
    EFI_PERSISTENT_MEMORY = 14,
    EFI_UNACCEPTED_MEMORY = 15,
};

constexpr u64 EFI_MEMORY_MORE_RELIABLE = 1ull << 16;
constexpr u64 EFI_MEMORY_SP = 1ull << 18;
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 1ull << 20;
constexpr u64 EFI_MEMORY_RUNTIME = 1ull << 63;

constexpr u64 EFI_PAGE_SIZE = 4096;

// AllocatePages types.
enum : u32 {
    EFI_ALLOCATE_ANY_PAGES = 0,
    EFI_ALLOCATE_MAX_ADDRESS = 1,
    EFI_ALLOCATE_ADDRESS = 2,
};

// LocateHandle search types.
enum : u32 {
    EFI_LOCATE_ALL_HANDLES = 0,
    EFI_LOCATE_BY_REGISTER_NOTIFY = 1,
    EFI_LOCATE_BY_PROTOCOL = 2,
};

// Events and timers.
constexpr u32 EFI_EVT_TIMER = 0x80000000;
enum : u32 {
    EFI_TIMER_CANCEL = 0,
    EFI_TIMER_PERIODIC = 1,
    EFI_TIMER_RELATIVE = 2,
};

constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;

// The stub's snapshot of the memory map, in pool memory. It is also the
// content of the boot memory-map configuration table, so its layout is a
// fixed format: descriptors from byte 0x28, at a stride of desc_size.
struct efi_mmap_record {
    u64 map_size;  // bytes of descriptors currently valid
    u64 desc_size; // stride, as the firmware reports it
    u32 desc_ver;
    u32 reserved;
    u64 map_key;
    u64 buff_size; // capacity of the descriptor area
    u8 map[];
};
static_assert(sizeof(efi_mmap_record) == 0x28, "efi_mmap_record header size");
EFI_OFFSET_CHECK(efi_mmap_record, map_key, 0x18);

// Configuration-table records installed by the stub.
struct efi_random_seed_table {
    u32 size;
    u8 bits[];
};

// ---------------------------------------------------------------------------
// GUIDs, as their bytes in memory.

// 800f683f-d08b-423a-a293-965c3c6fe2b4
inline constexpr u8 BOOT_MEMMAP_TABLE_GUID[16] = {
    0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
    0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4,
};
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
inline constexpr u8 RANDOM_SEED_TABLE_GUID[16] = {
    0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
    0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b,
};
// 3152bca5-eade-433d-862e-c01cdc291f44
inline constexpr u8 EFI_RNG_PROTOCOL_GUID[16] = {
    0xa5, 0xbc, 0x52, 0x31, 0xde, 0xea, 0x3d, 0x43,
    0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44,
};
// e43176d7-b6e8-4827-b784-7ffdc4b68561
inline constexpr u8 EFI_RNG_ALGORITHM_RAW_GUID[16] = {
    0xd7, 0x76, 0x31, 0xe4, 0xe8, 0xb6, 0x27, 0x48,
    0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61,
};
// 8be4df61-93ca-11d2-aa0d-00e098032b8c
inline constexpr u8 EFI_GLOBAL_VARIABLE_GUID[16] = {
    0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
    0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c,
};
// 605dab50-e046-4300-abb6-3dd810dd8b23
inline constexpr u8 MOK_VARIABLE_GUID[16] = {
    0x50, 0xab, 0x5d, 0x60, 0x46, 0xe0, 0x00, 0x43,
    0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23,
};
// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
inline constexpr u8 EFI_LOADED_IMAGE_PROTOCOL_GUID[16] = {
    0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
    0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b,
};
// 9042a9de-23dc-4a38-96fb-7aded080516a
inline constexpr u8 EFI_GOP_GUID[16] = {
    0xde, 0xa9, 0x42, 0x90, 0xdc, 0x23, 0x38, 0x4a,
    0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a,
};
// 982c298b-f4fa-41cb-b838-77aa688fb839
inline constexpr u8 EFI_UGA_DRAW_GUID[16] = {
    0x8b, 0x29, 0x2c, 0x98, 0xfa, 0xf4, 0xcb, 0x41,
    0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39,
};
// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a
inline constexpr u8 EFI_PCI_IO_PROTOCOL_GUID[16] = {
    0x00, 0xb2, 0xf5, 0x4c, 0xb8, 0x68, 0xa5, 0x4c,
    0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a,
};
// d3b36f2c-d551-11d4-9a46-0090273fc14d
inline constexpr u8 EFI_CONSOLE_OUT_DEVICE_GUID[16] = {
    0x2c, 0x6f, 0xb3, 0xd3, 0x51, 0xd5, 0xd4, 0x11,
    0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d,
};
// 607f766c-7455-42be-930b-e4d76db2720f
inline constexpr u8 EFI_TCG2_PROTOCOL_GUID[16] = {
    0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42,
    0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f,
};
