// Memory map, page allocation and configuration tables of the UEFI stub,
// for both firmware bitnesses. None of these prints; callers report.
#pragma once

#include "efi_call.h"

// VendorTable of the first configuration table with this GUID, or 0.
u64 efi_find_config_table(const u8 *guid);

// Snapshot of the memory map into a pool record (efi_mmap_record) with room
// for eight descriptors more than reported. With install set the record is
// EfiACPIReclaimMemory and published as the boot memory-map configuration
// table (removed again when the map cannot be read). On success *out is the
// record's address; free it with FreePool.
efi_status_t efi_fetch_memory_map(u64 *out, bool install);

// Whole pages of EfiLoaderData ending at or below max (all ones: no limit;
// on 32-bit firmware never above 0xffffffff). *out is written on success.
efi_status_t efi_alloc_pages_below(u64 size, u64 *out, u64 max);

// Frees an allocation of the size in bytes given (0 frees nothing).
void efi_free_pages_range(u64 size, u64 address);

// Address of descriptor i of a memory-map record. The firmware picks the
// stride, so a descriptor may lie at any address: read it with
// efi_mmap_desc, never through a pointer to the descriptor type.
inline u64 efi_mmap_desc_addr(u64 record, u64 i)
{
    const struct efi_mmap_record *r = static_cast<const struct efi_mmap_record *>(phys_to_ptr(record, sizeof(efi_mmap_record)));
    return record + sizeof(efi_mmap_record) + i * r->desc_size;
}

// Descriptor i of a memory-map record, copied out.
inline struct efi_memory_desc efi_mmap_desc(u64 record, u64 i)
{
    struct efi_memory_desc md;
    __builtin_memcpy(&md, phys_to_ptr(efi_mmap_desc_addr(record, i), sizeof(efi_memory_desc)), sizeof(md));
    return md;
}
