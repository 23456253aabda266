// The UGA draw fallback: only the resolution and a fixed 32-bit layout.

#include "efi_graphics.h"
#include "efi_services.h"

// Finds the UGA handles, asks each for its mode and records one resolution in si. The handle list
// is fetched in two calls, the first for its size and the second for its contents, and the pool
// holding it is freed on each path after allocation. If no handle yields a mode, si is left
// untouched.
void efi_setup_uga_screen(struct screen_info *si)
{
    u64 size = 0;
    if (efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_UGA_DRAW_GUID, 0, &size, 0) != EFI_BUFFER_TOO_SMALL)
        return;
    u64 handles = 0;
    if (efi_bs_allocate_pool(EFI_LOADER_DATA, size, &handles) != EFI_SUCCESS)
        return;
    if (efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_UGA_DRAW_GUID, 0, &size, handles) != EFI_SUCCESS) {
        efi_bs_free_pool(handles);
        return;
    }

    u32 width = 0, height = 0;
    bool have_candidate = false;
    // Handles have the firmware's pointer width, so 16 bytes hold two handles on 64-bit firmware
    // but four on 32-bit.
    const u64 count = size / efi_ptr_size();
    for (u64 i = 0; i < count; i++) {
        const u64 h = efi_handle_at(handles, i);
        u64 uga = 0, pci = 0;
        if (efi_bs_handle_protocol(h, EFI_UGA_DRAW_GUID, &uga) != EFI_SUCCESS)
            continue;
        const bool has_pci = efi_bs_handle_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, &pci) == EFI_SUCCESS;

        u32 w = 0, ht = 0, depth = 0, refresh = 0;
        const u64 fn = efi_read_ptr(uga, EFI_UGA_GET_MODE);
        const efi_status_t status =
            fw_native64 ? efi_call_native(fn, uga, efi_arg(&w), efi_arg(&ht), efi_arg(&depth), efi_arg(&refresh))
                        : efi_call_fw32(fn, uga, efi_arg(&w), efi_arg(&ht), efi_arg(&depth), efi_arg(&refresh));
        if (status != EFI_SUCCESS)
            continue;
        // The first handle without PCI I/O is only a stopgap: later ones like it are skipped,
        // while one with PCI I/O replaces it. With A (no PCI), B (no PCI) and C (PCI), A is taken,
        // B skipped and C wins.
        if (have_candidate && !has_pci)
            continue;
        width = w;
        height = ht;
        // A device behind PCI I/O is the real display: look no further.
        if (has_pci)
            break;
        have_candidate = true;
    }

    if (width || height) {
        si->orig_video_isVGA = VIDEO_TYPE_EFI;
        si->lfb_depth = 32;
        si->lfb_width = (u16)width;
        si->lfb_height = (u16)height;
        // Blue is in the lowest byte, then green, red and the reserved byte; the depth the
        // firmware reported is not used.
        si->red_size = 8;
        si->red_pos = 16;
        si->green_size = 8;
        si->green_pos = 8;
        si->blue_size = 8;
        si->blue_pos = 0;
        si->rsvd_size = 8;
        si->rsvd_pos = 24;
    }
    efi_bs_free_pool(handles);
}
