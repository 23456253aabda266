// The e820 view of the final UEFI memory map: up to 128 entries in the zero
// page, the rest in a SETUP_E820_EXT record. Runs after the exit from boot
// services and makes no firmware call.

#include "efi_exit_boot.h"

#include "boot_string.h"
#include "efi_options.h"
#include "unaccepted_memory.h"

u32 efi_e820_type(u32 efi_type, u64 attribute)
{
    switch (efi_type) {
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        if (efi_soft_reserve_on() && (attribute & EFI_MEMORY_SP))
            return E820_TYPE_SOFT_RESERVED;
        return E820_TYPE_RAM;
    case EFI_UNACCEPTED_MEMORY:
        return E820_TYPE_RAM;
    case EFI_ACPI_RECLAIM_MEMORY:
        return E820_TYPE_ACPI;
    case EFI_ACPI_MEMORY_NVS:
        return E820_TYPE_NVS;
    case EFI_UNUSABLE_MEMORY:
        return E820_TYPE_UNUSABLE;
    case EFI_PERSISTENT_MEMORY:
        return E820_TYPE_PMEM;
    case EFI_RESERVED_TYPE:
    case EFI_RUNTIME_SERVICES_CODE:
    case EFI_RUNTIME_SERVICES_DATA:
    case EFI_MEMORY_MAPPED_IO:
    case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
    case EFI_PAL_CODE:
        return E820_TYPE_RESERVED;
    default:
        return 0;
    }
}

efi_status_t efi_setup_e820(struct boot_params *bp, u64 ext, u32 ext_size)
{
    const efi_info &ei = bp->efi_info;
    const u64 stride = ei.efi_memdesc_size;
    const u64 count = stride ? ei.efi_memmap_size / stride : 0;
    const u64 map = (u64)ei.efi_memmap_hi << 32 | ei.efi_memmap;

    e820_entry *out = bp->e820_table;
    e820_entry *last = nullptr;
    u64 written = 0;

    for (u64 i = 0; i < count; i++) {
        // The firmware picks the stride: a descriptor may lie at any
        // address, so it is copied out.
        efi_memory_desc md;
        memcpy(&md, phys_to_ptr(map + i * stride, sizeof(efi_memory_desc)), sizeof(md));
        const u32 type = efi_e820_type(md.type, md.attribute);
        if (!type)
            continue;
        const u64 size = md.num_pages * EFI_PAGE_SIZE;
        if (md.type == EFI_UNACCEPTED_MEMORY)
            unaccepted_mark_range(md.phys_addr, md.phys_addr + size);

        if (last && last->type == type && last->addr + last->size == md.phys_addr) {
            last->size += size;
            continue;
        }
        if (written == E820_MAX_ENTRIES_ZEROPAGE) {
            // The rest goes to the extension record, which must have room
            // for every descriptor still to come.
            if (!ext || ext_size < (count - i) * sizeof(e820_entry) + sizeof(setup_data))
                return EFI_BUFFER_TOO_SMALL;
            out = static_cast<e820_entry *>(phys_to_ptr(ext + sizeof(setup_data), (count - i) * sizeof(e820_entry)));
        }
        out->addr = md.phys_addr;
        out->size = size;
        out->type = type;
        last = out++;
        written++;
    }

    if (written > E820_MAX_ENTRIES_ZEROPAGE) {
        setup_data *sd = phys_as<setup_data>(ext);
        sd->next = 0;
        sd->type = SETUP_E820_EXT;
        sd->len = (u32)((written - E820_MAX_ENTRIES_ZEROPAGE) * sizeof(e820_entry));
        setup_data_append(bp, ext);
        bp->e820_entries = E820_MAX_ENTRIES_ZEROPAGE;
    } else {
        bp->e820_entries = (u8)written;
    }
    return EFI_SUCCESS;
}
