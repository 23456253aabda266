// Stand-ins for steps of the main sequence whose own code is not part of the
// image yet. Each is a weak definition: once the step's real code is linked,
// its strong definition replaces the stand-in (the image links the whole boot
// library). They do the least that lets the kernel proper start:
//  - exit_boot leaves boot services with the final map (one retry with a
//    fresh map in the same record), fills efi_info and converts the map into
//    at most 128 e820 entries in the zero page;
//  - the other steps do nothing and report success.

#include "efi_5level.h"
#include "efi_exit_boot.h"
#include "efi_image_protect.h"
#include "efi_initrd.h"
#include "efi_memory.h"
#include "efi_services.h"
#include "efi_setup_data.h"
#include "efi_tpm_log.h"

#define STANDIN __attribute__((weak))

namespace {

constexpr u32 E820_RAM = 1;
constexpr u32 E820_RESERVED = 2;
constexpr u32 E820_ACPI = 3;
constexpr u32 E820_NVS = 4;
constexpr u32 E820_UNUSABLE = 5;
constexpr u32 E820_PMEM = 7;

u32 standin_e820_type(u32 efi_type)
{
    switch (efi_type) {
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
    case EFI_UNACCEPTED_MEMORY:
        return E820_RAM;
    case EFI_ACPI_RECLAIM_MEMORY:
        return E820_ACPI;
    case EFI_ACPI_MEMORY_NVS:
        return E820_NVS;
    case EFI_UNUSABLE_MEMORY:
        return E820_UNUSABLE;
    case EFI_PERSISTENT_MEMORY:
        return E820_PMEM;
    default:
        return E820_RESERVED;
    }
}

void standin_fill_efi_info(struct boot_params *bp, u64 record)
{
    const efi_mmap_record *r = static_cast<const efi_mmap_record *>(phys_to_ptr(record, sizeof(efi_mmap_record)));
    const u64 descs = record + sizeof(efi_mmap_record);
    struct efi_info *ei = &bp->efi_info;
    ei->efi_loader_signature = fw_native64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
    ei->efi_systab = (u32)efi_systab_ptr;
    ei->efi_systab_hi = (u32)(efi_systab_ptr >> 32);
    ei->efi_memdesc_size = (u32)r->desc_size;
    ei->efi_memdesc_version = r->desc_ver;
    ei->efi_memmap = (u32)descs;
    ei->efi_memmap_hi = (u32)(descs >> 32);
    ei->efi_memmap_size = (u32)r->map_size;
}

void standin_e820(struct boot_params *bp, u64 record)
{
    const efi_mmap_record *r = static_cast<const efi_mmap_record *>(phys_to_ptr(record, sizeof(efi_mmap_record)));
    const u64 n = r->desc_size ? r->map_size / r->desc_size : 0;
    u32 count = 0;
    for (u64 i = 0; i < n; i++) {
        const efi_memory_desc *d = efi_mmap_desc(record, i);
        const u32 type = standin_e820_type(d->type);
        const u64 size = d->num_pages * EFI_PAGE_SIZE;
        if (count) {
            struct e820_entry *prev = &bp->e820_table[count - 1];
            if (prev->type == type && prev->addr + prev->size == d->phys_addr) {
                prev->size += size;
                continue;
            }
        }
        if (count == E820_MAX_ENTRIES_ZEROPAGE)
            break;
        bp->e820_table[count].addr = d->phys_addr;
        bp->e820_table[count].size = size;
        bp->e820_table[count].type = type;
        count++;
    }
    bp->e820_entries = (u8)count;
}

} // namespace

STANDIN bool efi_exit_boot_called;

STANDIN efi_status_t exit_boot(struct boot_params *bp, u64 handle)
{
    u64 record = 0;
    efi_status_t status = efi_fetch_memory_map(&record, true);
    if (efi_is_error(status))
        return status;
    efi_mmap_record *r = static_cast<efi_mmap_record *>(phys_to_ptr(record, sizeof(efi_mmap_record)));
    standin_fill_efi_info(bp, record);
    efi_exit_boot_called = true;
    status = efi_bs_exit_boot_services(handle, r->map_key);
    if (status == EFI_INVALID_PARAMETER) {
        // The map changed since it was read: read it again into the same
        // record (no allocation may come between) and try once more.
        u64 size = r->buff_size, key = 0, desc_size = 0;
        u32 desc_ver = 0;
        status = efi_bs_get_memory_map(&size, record + sizeof(efi_mmap_record), &key, &desc_size, &desc_ver);
        if (efi_is_error(status))
            return status;
        r->map_size = size;
        r->map_key = key;
        r->desc_size = desc_size;
        r->desc_ver = desc_ver;
        standin_fill_efi_info(bp, record);
        status = efi_bs_exit_boot_services(handle, key);
    }
    if (efi_is_error(status))
        return status;
    standin_e820(bp, record);
    bp->alt_mem_k = 0x8000;
    return EFI_SUCCESS;
}

STANDIN efi_status_t efi_setup_5level_paging() { return EFI_SUCCESS; }
STANDIN void efi_leave_5level_paging() {}
STANDIN efi_status_t efi_make_range_executable(u64, u64) { return EFI_SUCCESS; }
STANDIN efi_status_t efi_load_initrd_image(u64, u64, u64, struct initrd_location_table **) { return EFI_SUCCESS; }
STANDIN void efi_save_tpm_event_log() {}
STANDIN void efi_setup_pci_roms(struct boot_params *) {}
STANDIN void efi_setup_apple_properties(struct boot_params *) {}
STANDIN void efi_memory_acceptance_call() {}
