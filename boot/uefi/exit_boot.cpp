// Leaving the firmware's boot services with the final memory map: efi_info
// is filled from the map handed to ExitBootServices, one retry covers a map
// that changed in between, and the map is then converted to e820 entries.

#include "efi_exit_boot.h"

#include "efi_memory.h"
#include "efi_options.h"
#include "efi_services.h"
#include "unaccepted_memory.h"

bool efi_exit_boot_called;

namespace {

// The zero page holds 128 e820 entries; an extension record is sized when
// the counted map comes within eight entries of that, since the final map
// may have grown by then.
constexpr u64 E820_EXT_THRESHOLD = 120;

} // namespace

efi_status_t efi_fill_efi_info(u64 record, void *context)
{
    exit_boot_context *ctx = static_cast<exit_boot_context *>(context);
    const efi_mmap_record *r = phys_as<efi_mmap_record>(record);
    efi_info *ei = ctx->efi;
    const u64 descs = record + sizeof(efi_mmap_record);

    ei->efi_loader_signature = fw_native64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
    ei->efi_systab = (u32)efi_systab_ptr;
    ei->efi_systab_hi = (u32)(efi_systab_ptr >> 32);
    ei->efi_memdesc_size = (u32)r->desc_size;
    ei->efi_memdesc_version = r->desc_ver;
    ei->efi_memmap = (u32)descs;
    ei->efi_memmap_hi = (u32)(descs >> 32);
    ei->efi_memmap_size = (u32)r->map_size;
    return EFI_SUCCESS;
}

efi_status_t efi_exit_boot_retry(u64 handle, void *context, efi_exit_boot_callback callback)
{
    if (stub_opt_disable_pci_dma)
        efi_pci_quiesce_dma();

    u64 record = 0;
    efi_status_t status = efi_fetch_memory_map(&record, true);
    if (status != EFI_SUCCESS)
        return status;

    status = callback(record, context);
    if (status != EFI_SUCCESS) {
        // The record is the boot memory-map table's content: unpublish it
        // before it goes back to the pool.
        efi_bs_install_configuration_table(BOOT_MEMMAP_TABLE_GUID, 0);
        efi_bs_free_pool(record);
        return status;
    }

    efi_mmap_record *r = phys_as<efi_mmap_record>(record);
    efi_exit_boot_called = true;
    status = efi_bs_exit_boot_services(handle, r->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed after it was read. Only GetMemoryMap and
    // ExitBootServices may be used now, so the same record is refilled.
    r->map_size = r->buff_size;
    status = efi_bs_get_memory_map(&r->map_size, record + sizeof(efi_mmap_record), &r->map_key, &r->desc_size,
                                   &r->desc_ver);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(record, context);
    if (status != EFI_SUCCESS)
        return status;
    return efi_bs_exit_boot_services(handle, r->map_key);
}

efi_status_t exit_boot(struct boot_params *bp, u64 handle)
{
    exit_boot_context ctx = {bp, &bp->efi_info};
    u64 ext = 0;
    u32 ext_size = 0;

    u64 record = 0;
    efi_status_t status = efi_fetch_memory_map(&record, false);
    if (status != EFI_SUCCESS)
        return status;

    const efi_mmap_record *r = phys_as<efi_mmap_record>(record);
    const u64 n = r->desc_size ? r->map_size / r->desc_size : 0;
    if (n > E820_EXT_THRESHOLD) {
        const u64 size = (n - E820_EXT_THRESHOLD) * sizeof(e820_entry) + sizeof(setup_data);
        status = efi_bs_allocate_pool(EFI_LOADER_DATA, size, &ext);
        if (status != EFI_SUCCESS) {
            efi_bs_free_pool(record);
            return status;
        }
        ext_size = (u32)size;
    }

    const efi_status_t unaccepted = efi_setup_unaccepted_table((u32)n, record);
    efi_bs_free_pool(record);
    if (unaccepted != EFI_SUCCESS) {
        if (ext)
            efi_bs_free_pool(ext);
        return unaccepted;
    }

    status = efi_exit_boot_retry(handle, &ctx, efi_fill_efi_info);
    if (status != EFI_SUCCESS) {
        // Once ExitBootServices has been called, FreePool may be gone.
        if (ext && !efi_exit_boot_called)
            efi_bs_free_pool(ext);
        return status;
    }

    bp->alt_mem_k = 0x8000;
    return efi_setup_e820(bp, ext, ext_size);
}
