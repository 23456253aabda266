// Configuration-table look-up, memory-map snapshots and page allocation over
// the firmware's boot services.

#include "efi_memory.h"

#include "boot_string.h"
#include "efi_services.h"

// Finds configuration tables by GUID, takes snapshots of the memory map and manages pages, all
// through the service wrappers, so that 32-bit and 64-bit firmware look alike to callers. A
// snapshot is a single pool block, an efi_mmap_record followed directly by the descriptors, and it
// belongs to the caller on success. The page routines round a byte size up to pages in the same
// way, so a range is freed with the size it was allocated with.
u64 efi_find_config_table(const u8 *guid)
{
    const u64 count = efi_systab_read(EFI_ST_NR_TABLES);
    const u64 tables = efi_systab_read(EFI_ST_TABLES);
    const u64 stride = fw_native64 ? sizeof(efi_config_table_64) : sizeof(efi_config_table_32);
    // The GUID fills the first 16 bytes in both layouts, so the pointer offset is the same and
    // only the stride differs.
    const efi_member vendor_table = {16, 16};

    for (u64 i = 0; i < count; i++) {
        const u64 entry = tables + i * stride;
        if (__builtin_memcmp(phys_to_ptr(entry, 16), guid, 16) == 0)
            return efi_read_ptr(entry, vendor_table);
    }
    return 0;
}

efi_status_t efi_fetch_memory_map(u64 *out, bool install)
{
    const u32 pool_type = install ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
    u64 size = 0, key = 0, desc_size = 0;
    u32 desc_ver = 0;

    // With no buffer the call is expected to fail and report the sizes; any other status leaves
    // nothing to size the buffer by.
    efi_status_t status = efi_bs_get_memory_map(&size, 0, &key, &desc_size, &desc_ver);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // The pool allocation below can itself split map entries, so eight spare descriptors are
    // added: 4800 bytes of 48-byte descriptors give 5184.
    const u64 capacity = size + 8 * desc_size;
    u64 record = 0;
    status = efi_bs_allocate_pool(pool_type, capacity + sizeof(efi_mmap_record), &record);
    if (status != EFI_SUCCESS)
        return status;

    // Installing the table may change the memory map, so it precedes the final fetch; done later,
    // it could make the stored key stale.
    if (install) {
        status = efi_bs_install_configuration_table(BOOT_MEMMAP_TABLE_GUID, record);
        if (status != EFI_SUCCESS) {
            efi_bs_free_pool(record);
            return status;
        }
    }

    efi_mmap_record *r = static_cast<efi_mmap_record *>(phys_to_ptr(record, sizeof(efi_mmap_record)));
    // map_size is the capacity going in and the bytes used coming out, while buff_size keeps the
    // capacity.
    r->map_size = capacity;
    r->buff_size = capacity;
    status = efi_bs_get_memory_map(&r->map_size, record + sizeof(efi_mmap_record), &r->map_key, &r->desc_size,
                                   &r->desc_ver);
    if (status != EFI_SUCCESS) {
        // The table entry goes before the block it points to is freed.
        if (install)
            efi_bs_install_configuration_table(BOOT_MEMMAP_TABLE_GUID, 0);
        efi_bs_free_pool(record);
        return status;
    }
    *out = record;
    return EFI_SUCCESS;
}

efi_status_t efi_alloc_pages_below(u64 size, u64 *out, u64 max)
{
    // 32-bit firmware is held below 4 GiB. A max of 0x12345 ends up as the address limit 0x11fff.
    u64 cap = fw_native64 ? ~0ull : 0xffffffffull;
    if (max < cap)
        cap = max;
    // A limit below the end of the first page leaves no page to allocate;
    // rounding it down would wrap to "no limit".
    if (cap < EFI_PAGE_SIZE - 1)
        return EFI_OUT_OF_RESOURCES;
    // The highest usable page ends at the limit; all ones stays all ones.
    u64 address = ((cap + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    // Dividing first avoids the overflow that adding a page to a huge size would cause; 4097 bytes
    // give 2 pages.
    const u64 pages = size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0);

    efi_status_t status = efi_bs_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages, &address);
    if (status == EFI_SUCCESS)
        *out = address;
    return status;
}

void efi_free_pages_range(u64 size, u64 address)
{
    if (size == 0)
        return;
    efi_bs_free_pages(address, size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE != 0));
}
