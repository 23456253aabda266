// Stopping PCI bus mastering before the exit from boot services: drivers
// of devices behind bridges let go of them, and bridges stop forwarding
// their DMA.

#include "efi_exit_boot.h"

#include "efi_console.h"
#include "efi_pci_io.h"
#include "efi_services.h"

// Quiets PCI DMA in two passes over one list of PCI I/O handles. The first pass disconnects
// drivers from devices off bus 0, and only then does the second clear bus mastering on the
// bridges, so drivers can still stop their devices while the path to memory is open. Trouble with
// a single handle skips that handle; failure to get the list ends the work with a message.
void efi_pci_quiesce_dma()
{
    u64 size = 0;
    efi_status_t status = efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_PCI_IO_PROTOCOL_GUID, 0, &size, 0);
    // The zero-sized query is expected to fail with "buffer too small" and report the size;
    // success or "not found" means there are no handles.
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    u64 buffer = 0;
    if (efi_bs_allocate_pool(EFI_LOADER_DATA, size, &buffer) != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    if (efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_PCI_IO_PROTOCOL_GUID, 0, &size, buffer) != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        efi_bs_free_pool(buffer);
        return;
    }
    const u64 count = size / efi_ptr_size();

    // Devices off bus 0, display controllers of the VGA class excepted.
    for (u64 i = 0; i < count; i++) {
        const u64 handle = efi_handle_at(buffer, i);
        u64 pci = 0;
        if (efi_bs_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || !pci)
            continue;
        u64 segment = 0, bus = 0, device = 0, function = 0;
        if (efi_pci_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        u16 cls = 0;
        if (efi_pci_read16(pci, PCI_CLASS_DEVICE, &cls) != EFI_SUCCESS || cls == PCI_CLASS_DISPLAY_VGA)
            continue;
        // The zeros name no particular driver or child, which asks for all drivers to be
        // disconnected.
        efi_bs_disconnect_controller(handle, 0, 0);
    }

    // Bus Master Enable off on every PCI-to-PCI bridge, on any bus.
    for (u64 i = 0; i < count; i++) {
        const u64 handle = efi_handle_at(buffer, i);
        u64 pci = 0;
        // The interface is looked up again, since the first pass may have changed what a handle
        // carries.
        if (efi_bs_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || !pci)
            continue;
        u16 cls = 0;
        if (efi_pci_read16(pci, PCI_CLASS_DEVICE, &cls) != EFI_SUCCESS || cls != PCI_CLASS_BRIDGE_PCI)
            continue;
        u16 command = 0;
        if (efi_pci_read16(pci, PCI_COMMAND, &command) != EFI_SUCCESS || !(command & PCI_COMMAND_MASTER))
            continue;
        // Only the one bit changes: a command of 0x0007 becomes 0x0003, leaving I/O and memory
        // decoding on.
        command &= (u16)~PCI_COMMAND_MASTER;
        if (efi_pci_write16(pci, PCI_COMMAND, &command) != EFI_SUCCESS)
            efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
    }

    efi_bs_free_pool(buffer);
}
