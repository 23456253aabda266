// Calls of the PCI I/O protocol in both call forms.
#pragma once

#include "efi_call.h"
#include "efi_protocols_io.h"

// One 16-bit configuration register at offset.
inline efi_status_t efi_pci_read16(u64 pci, u32 offset, u16 *value)
{
    const u64 fn = efi_read_ptr(pci, EFI_PCI_IO_PCI_READ);
    if (fw_native64)
        return efi_call_native(fn, pci, EFI_PCI_IO_WIDTH_UINT16, offset, 1u, efi_arg(value));
    return efi_call_fw32(fn, pci, EFI_PCI_IO_WIDTH_UINT16, offset, 1u, efi_arg(value));
}

inline efi_status_t efi_pci_write16(u64 pci, u32 offset, u16 *value)
{
    const u64 fn = efi_read_ptr(pci, EFI_PCI_IO_PCI_WRITE);
    if (fw_native64)
        return efi_call_native(fn, pci, EFI_PCI_IO_WIDTH_UINT16, offset, 1u, efi_arg(value));
    return efi_call_fw32(fn, pci, EFI_PCI_IO_WIDTH_UINT16, offset, 1u, efi_arg(value));
}

// Segment, bus, device and function; the outputs are UINTN, so 32-bit
// firmware writes only their low halves.
inline efi_status_t efi_pci_get_location(u64 pci, u64 *segment, u64 *bus, u64 *device, u64 *function)
{
    const u64 fn = efi_read_ptr(pci, EFI_PCI_IO_GET_LOCATION);
    if (fw_native64)
        return efi_call_native(fn, pci, efi_arg(segment), efi_arg(bus), efi_arg(device), efi_arg(function));
    efi_clear_upper(segment);
    efi_clear_upper(bus);
    efi_clear_upper(device);
    efi_clear_upper(function);
    return efi_call_fw32(fn, pci, efi_arg(segment), efi_arg(bus), efi_arg(device), efi_arg(function));
}
