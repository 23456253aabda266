// The initial ramdisk on the UEFI path: a LoadFile2 provider on the initrd
// media device path first (measured into the TPM), else the "initrd=" files
// of the load options. The location is published as a configuration table.

#include "efi_initrd.h"

#include "efi_console.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_protocols_io.h"
#include "efi_services.h"
#include "efi_tpm.h"

// Vendor media node with the initrd media GUID, then the end node.
const u8 initrd_media_device_path[24] = {
    EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, 0x14, 0x00,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 0x04, 0x00,
};

namespace {

efi_status_t load_file(u64 loader, u64 path, u64 *size, u64 buffer)
{
    const u64 fn = efi_read_ptr(loader, EFI_LOAD_FILE2_LOAD_FILE);
    if (fw_native64)
        return efi_call_native(fn, loader, path, 0u, efi_arg(size), buffer);
    efi_clear_upper(size);
    return efi_call_fw32(fn, loader, path, 0u, efi_arg(size), buffer);
}

// The provider's initrd: EFI_NOT_FOUND when there is no provider (or no
// memory for it under the limit), another failure when it misbehaves. The
// provider may report a smaller size when it loads than when asked: *size
// is the loaded size, *allocated the size the pages were allocated for.
efi_status_t load_from_provider(u64 hard, u64 *addr, u64 *size, u64 *allocated)
{
    u64 path = efi_arg(initrd_media_device_path);
    u64 handle = 0, loader = 0;
    efi_status_t status = efi_bs_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    status = efi_bs_handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &loader);
    if (status != EFI_SUCCESS)
        return status;

    u64 n = 0;
    if (load_file(loader, path, &n, 0) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    u64 pages = 0;
    status = efi_alloc_pages_below(n, &pages, hard);
    if (status != EFI_SUCCESS)
        return status;
    const u64 asked = n;
    // A loaded size above the buffer's is a provider that wrote past it or
    // misreports it: either way the kernel proper must not be told of it.
    if (load_file(loader, path, &n, pages) != EFI_SUCCESS || n > asked) {
        efi_free_pages_range(asked, pages);
        return EFI_LOAD_ERROR;
    }
    *addr = pages;
    *size = n;
    *allocated = asked;
    return EFI_SUCCESS;
}

efi_status_t fail(efi_status_t status)
{
    efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

} // namespace

efi_status_t efi_load_initrd_image(u64 image, u64 soft_limit, u64 hard_limit, struct initrd_location_table **out)
{
    if (stub_opt_noinitrd)
        return EFI_SUCCESS;

    u64 addr = 0, size = 0, allocated = 0;
    efi_status_t status = load_from_provider(hard_limit, &addr, &size, &allocated);
    if (status == EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_INFO "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\n");
        if (size && efi_tcg2_measure_event(addr, size, TCG2_EVENT_INITRD) == EFI_SUCCESS)
            efi_stub_printk(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
    } else if (status != EFI_NOT_FOUND) {
        return fail(status);
    } else {
        if (!image)
            return EFI_SUCCESS;
        status = efi_load_option_files(image, u"initrd=", 14, soft_limit, hard_limit, &addr, &size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status != EFI_SUCCESS)
            return fail(status);
        efi_stub_printk(STUB_LOG_INFO "Loaded initrd from command line option\n");
        // The block's pages cover exactly the bytes loaded.
        allocated = size;
    }

    u64 table = 0;
    status = efi_bs_allocate_pool(EFI_LOADER_DATA, sizeof(initrd_location_table), &table);
    if (status != EFI_SUCCESS) {
        efi_free_pages_range(allocated, addr);
        return fail(status);
    }
    initrd_location_table *t = phys_as<initrd_location_table>(table);
    t->base = addr;
    t->size = size;
    status = efi_bs_install_configuration_table(KOVRA_EFI_INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        efi_bs_free_pool(table);
        efi_free_pages_range(allocated, addr);
        return fail(status);
    }
    if (out)
        *out = t;
    return EFI_SUCCESS;
}
