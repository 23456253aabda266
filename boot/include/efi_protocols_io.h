// GUIDs, signatures and records of the firmware protocols and tables that
// the stub's late steps use (initrd sources, PCI I/O, Apple properties,
// memory acceptance, memory attributes, DXE services, TPM event logs), as
// the bytes they have in memory. Member offsets of the protocols are in
// efi_records.h.
#pragma once

#include "efi_records.h"

// 05ad34ba-6f02-4214-952e-4da0398e2bb9
inline constexpr u8 EFI_DXE_SERVICES_TABLE_GUID[16] = {
    0xba, 0x34, 0xad, 0x05, 0x02, 0x6f, 0x14, 0x42,
    0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9,
};
constexpr u64 EFI_DXE_SERVICES_SIGNATURE = 0x565245535f455844ull; // "DXE_SERV"

// f4560cf6-40ec-4b4a-a192-bf1d57d0b189
inline constexpr u8 EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID[16] = {
    0xf6, 0x0c, 0x56, 0xf4, 0xec, 0x40, 0x4a, 0x4b,
    0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89,
};
// 91bd12fe-f6c3-44fb-a5b7-5122ab303ae0
inline constexpr u8 APPLE_PROPERTIES_PROTOCOL_GUID[16] = {
    0xfe, 0x12, 0xbd, 0x91, 0xc3, 0xf6, 0xfb, 0x44,
    0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0,
};
// c5a010fe-38a7-4531-8a4a-0500d2fd1649
inline constexpr u8 EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID[16] = {
    0xfe, 0x10, 0xa0, 0xc5, 0xa7, 0x38, 0x31, 0x45,
    0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49,
};
// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
inline constexpr u8 EFI_LOAD_FILE2_PROTOCOL_GUID[16] = {
    0xc1, 0xc0, 0x06, 0x40, 0xb3, 0xfc, 0x3e, 0x40,
    0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d,
};
// 05c99a21-c70f-4ad2-8a5f-35df3343f51e
inline constexpr u8 EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID[16] = {
    0x21, 0x9a, 0xc9, 0x05, 0x0f, 0xc7, 0xd2, 0x4a,
    0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e,
};
// 964e5b22-6459-11d2-8e39-00a0c969723b
inline constexpr u8 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID[16] = {
    0x22, 0x5b, 0x4e, 0x96, 0x59, 0x64, 0xd2, 0x11,
    0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b,
};
// 09576e92-6d3f-11d2-8e39-00a0c969723b
inline constexpr u8 EFI_FILE_INFO_ID[16] = {
    0x92, 0x6e, 0x57, 0x09, 0x3f, 0x6d, 0xd2, 0x11,
    0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b,
};
// 5568e427-68fc-4f3d-ac74-ca555231cc68
inline constexpr u8 KOVRA_EFI_INITRD_MEDIA_GUID[16] = {
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
};
// b7799cb0-eca2-4943-9667-1fae07b747fa
inline constexpr u8 TPM_EVENT_LOG_TABLE_GUID[16] = {
    0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
    0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa,
};
// 1e2ed096-30e2-4254-bd89-863bbef82325
inline constexpr u8 EFI_TCG2_FINAL_EVENTS_TABLE_GUID[16] = {
    0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
    0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25,
};

// PCI I/O access width and the configuration registers the stub reads.
constexpr u32 EFI_PCI_IO_WIDTH_UINT16 = 1;
constexpr u32 PCI_VENDOR_ID = 0x00;
constexpr u32 PCI_DEVICE_ID = 0x02;
constexpr u32 PCI_COMMAND = 0x04;
constexpr u32 PCI_CLASS_DEVICE = 0x0a;
constexpr u16 PCI_COMMAND_MASTER = 0x0004;
constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

// Memory attributes.
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_RO = 0x20000;

// GCD memory-space descriptor: the first five members lie at the same
// offsets in both layouts; the two handles after them are not read.
struct efi_gcd_memory_space_desc {
    u64 base_address;
    u64 length;
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    u32 _pad;
    u64 image_handle;
    u64 device_handle;
};
static_assert(sizeof(efi_gcd_memory_space_desc) == 0x38, "efi_gcd_memory_space_desc size");
EFI_OFFSET_CHECK(efi_gcd_memory_space_desc, gcd_memory_type, 0x20);
constexpr u32 EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;

// Device-path nodes.
struct BOOT_PACKED efi_device_path_node {
    u8 type;
    u8 sub_type;
    u16 length;
};
constexpr u8 EFI_DEV_MEDIA = 4;
constexpr u8 EFI_DEV_MEDIA_VENDOR = 3;
constexpr u8 EFI_DEV_MEDIA_FILE = 4;
constexpr u8 EFI_DEV_END_PATH = 0x7f;
constexpr u8 EFI_DEV_END_ENTIRE = 0xff;

// File protocol.
constexpr u64 EFI_FILE_MODE_READ = 1;
// EFI_FILE_INFO: the fixed header before the name.
constexpr u64 EFI_FILE_INFO_HEADER_SIZE = 80;
constexpr u64 EFI_FILE_INFO_FILE_SIZE_OFFSET = 8;

// TCG2 event-log formats.
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
