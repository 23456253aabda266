// The kernel's physical place on the UEFI path: a random aligned slot in
// free conventional memory, allocated at its exact address.

#include "efi_memory.h"
#include "efi_options.h"
#include "efi_random.h"
#include "efi_services.h"
#include "unaligned.h"

namespace {

bool eligible(const efi_memory_desc *d)
{
    if (d->type != EFI_CONVENTIONAL_MEMORY)
        return false;
    if (d->attribute & EFI_MEMORY_HOT_PLUGGABLE)
        return false;
    if ((d->attribute & EFI_MEMORY_SP) && efi_soft_reserve_on())
        return false;
    return true;
}

// The lowest slot address of a descriptor, or false when rounding up
// passes the top of the address space.
bool first_slot(const efi_memory_desc *d, u64 align, u64 alloc_min, u64 *first)
{
    const u64 start = d->phys_addr > alloc_min ? d->phys_addr : alloc_min;
    if (start > ~0ull - (align - 1))
        return false;
    *first = (start + align - 1) & ~(align - 1);
    return true;
}

u64 slot_count(const efi_memory_desc *d, u64 size, u64 align, unsigned shift, u64 alloc_min, u64 alloc_max)
{
    if (!eligible(d))
        return 0;
    // The descriptor's last byte, saturated at the top of the address
    // space; an empty descriptor has none.
    if (!d->num_pages)
        return 0;
    u64 last = ~0ull;
    if (d->num_pages <= (~0ull - d->phys_addr) / EFI_PAGE_SIZE)
        last = d->phys_addr + d->num_pages * EFI_PAGE_SIZE - 1;
    if (last > alloc_max)
        last = alloc_max;
    if (size > last)
        return 0;
    u64 first;
    if (!first_slot(d, align, alloc_min, &first))
        return 0;
    const u64 top = (last - size + 1) & ~(align - 1);
    if (first > top)
        return 0;
    return ((top - first) >> shift) + 1;
}

} // namespace

efi_status_t efi_random_place_alloc(u64 size, u64 align, u64 *addr, u32 random_seed, u32 memory_type,
                                    u64 alloc_min, u64 alloc_max)
{
    u64 map = 0;
    efi_status_t status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;
    const efi_mmap_record *rec = static_cast<const efi_mmap_record *>(phys_to_ptr(map, sizeof(efi_mmap_record)));

    if (align < EFI_PAGE_SIZE)
        align = EFI_PAGE_SIZE;
    size = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    const unsigned shift = 63 - (unsigned)__builtin_clzll(align);
    const u64 count = rec->desc_size ? rec->map_size / rec->desc_size : 0;

    u64 total = 0, mirrored = 0;
    for (u64 i = 0; i < count; i++) {
        const efi_memory_desc d = efi_mmap_desc(map, i);
        const u64 slots = slot_count(&d, size, align, shift, alloc_min, alloc_max);
        // The count is kept in the record's own virt_addr field.
        store_u64(phys_to_ptr(efi_mmap_desc_addr(map, i) + __builtin_offsetof(efi_memory_desc, virt_addr), sizeof(u64)),
                  slots);
        total += slots;
        if (d.attribute & EFI_MEMORY_MORE_RELIABLE)
            mirrored += slots;
    }
    const bool mirror_only = mirrored != 0;
    if (mirror_only)
        total = mirrored;

    u64 target = (total * random_seed) >> 32;
    status = EFI_NOT_FOUND;
    for (u64 i = 0; i < count; i++) {
        const efi_memory_desc d = efi_mmap_desc(map, i);
        if (mirror_only && !(d.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        if (d.virt_addr <= target) {
            target -= d.virt_addr;
            continue;
        }
        u64 first = 0;
        first_slot(&d, align, alloc_min, &first);
        u64 address = first + target * align;
        status = efi_bs_allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type, size / EFI_PAGE_SIZE, &address);
        if (status == EFI_SUCCESS)
            *addr = address;
        break;
    }

    efi_bs_free_pool(map);
    return status;
}
