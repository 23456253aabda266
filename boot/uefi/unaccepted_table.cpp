// The unaccepted-memory configuration table: the firmware's own, or one the
// stub builds from the memory map before it leaves boot services.

#include "boot_string.h"
#include "efi_console.h"
#include "efi_memory.h"
#include "efi_services.h"
#include "unaccepted_memory.h"

namespace {

// Leaves unaccepted_table pointing at the firmware's table or at a new one sized from the
// unaccepted descriptors in the memory map. The bitmap starts clear; unaccepted_mark_range sets
// the bits afterwards. Setup therefore has to come before marking, which without a table accepts
// memory at once.
constexpr u64 UNIT = UNACCEPTED_UNIT_SIZE;
// One bitmap byte covers eight units.
constexpr u64 BYTE_SPAN = 8 * UNIT;

} // namespace

efi_status_t efi_setup_unaccepted_table(u32 count, u64 map)
{
    const u64 existing = efi_find_config_table(UNACCEPTED_MEMORY_TABLE_GUID);
    unaccepted_table = existing ? static_cast<unaccepted_memory_table *>(
                                      phys_to_ptr(existing, sizeof(unaccepted_memory_table)))
                                : nullptr;
    if (unaccepted_table) {
        if (unaccepted_table->version == UNACCEPTED_TABLE_VERSION)
            return EFI_SUCCESS;
        efi_stub_printk(STUB_LOG_ERR "ERROR: Unknown version of unaccepted memory table\n");
        return EFI_UNSUPPORTED;
    }

    u64 lowest = ~0ull, highest = 0;
    for (u32 i = 0; i < count; i++) {
        const efi_memory_desc d = efi_mmap_desc(map, i);
        if (d.type != EFI_UNACCEPTED_MEMORY)
            continue;
        const u64 end = d.phys_addr + d.num_pages * EFI_PAGE_SIZE;
        if (d.phys_addr < lowest)
            lowest = d.phys_addr;
        if (end > highest)
            highest = end;
    }
    // lowest still has its starting value, so no descriptor was unaccepted: no table is needed and
    // the pointer stays null.
    if (lowest == ~0ull)
        return EFI_SUCCESS;

    // Both ends are widened to unit boundaries, which needs UNIT to be a power of two. Memory from
    // 1.5 to 10.25 units gives base 1 and top 11, and those 10 units round up to 2 bitmap bytes.
    const u64 phys_base = lowest & ~(UNIT - 1);
    const u64 top = (highest + UNIT - 1) & ~(UNIT - 1);
    const u64 size = (top - phys_base + BYTE_SPAN - 1) / BYTE_SPAN;

    u64 addr = 0;
    // ACPI reclaim memory outlives boot services, so the running kernel can still read the table.
    efi_status_t status = efi_bs_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, sizeof(unaccepted_memory_table) + size, &addr);
    if (status != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    unaccepted_memory_table *t =
        static_cast<unaccepted_memory_table *>(phys_to_ptr(addr, sizeof(unaccepted_memory_table) + size));
    t->version = UNACCEPTED_TABLE_VERSION;
    t->unit_size = UNACCEPTED_UNIT_SIZE;
    t->phys_base = phys_base;
    t->size = size;
    // Pool memory arrives with arbitrary contents, and a stray set bit would claim a unit still
    // needs accepting.
    memset(t->bitmap, 0, size);
    unaccepted_table = t;

    // The firmware records the address itself, not a copy, so after success the pool must stay
    // allocated.
    status = efi_bs_install_configuration_table(UNACCEPTED_MEMORY_TABLE_GUID, addr);
    if (status != EFI_SUCCESS) {
        // No pointer to the freed pool is kept.
        unaccepted_table = nullptr;
        efi_bs_free_pool(addr);
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    return EFI_SUCCESS;
}
