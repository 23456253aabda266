// Firmware data passed on to the kernel proper as setup_data records, and
// the memory-acceptance protocol call before the exit from boot services.
// None of these fails the boot: each reports and goes on.
#pragma once

#include "boot_params.h"
#include "efi_call.h"

// Offsets of the SETUP_PCI record.
struct BOOT_PACKED pci_setup_rom {
    u64 next;
    u32 type;
    u32 len;
    u16 vendor;
    u16 devid;
    u32 reserved;
    u64 rom_size;
    u64 pci_segment;
    u64 pci_bus;
    u64 pci_device;
    u64 pci_function;
    u8 romdata[];
};
static_assert(sizeof(pci_setup_rom) == 0x40, "pci_setup_rom header size");

constexpr u64 PCI_ROM_SIZE_MAX = 0x1000000;
constexpr u64 APPLE_PROPERTIES_VERSION = 0x10000;

// Copies every PCI option ROM into a SETUP_PCI record, in handle order.
void efi_setup_pci_roms(struct boot_params *bp);
// On Apple firmware, copies the device-properties blob into a
// SETUP_APPLE_PROPERTIES record.
void efi_setup_apple_properties(struct boot_params *bp);
// Calls the memory-acceptance protocol, when the firmware has one.
void efi_memory_acceptance_call();
