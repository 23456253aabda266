// Leaving the firmware's boot services: the final memory map, efi_info, the
// e820 table with its SETUP_E820_EXT extension, and the PCI bus-master
// quiesce that may precede the exit.
#pragma once

#include "boot_params.h"
#include "efi_call.h"

// What exit_boot hands to the callback of efi_exit_boot_retry.
struct exit_boot_context {
    struct boot_params *boot_params;
    struct efi_info *efi;
};

// Called with the final memory-map record (its address) just before each
// ExitBootServices; a failure stops the exit.
typedef efi_status_t (*efi_exit_boot_callback)(u64 record, void *context);

// Set when ExitBootServices has been called once: from then on boot
// services may be gone, even when the exit reported a failure.
extern bool efi_exit_boot_called;

// Leaves boot services and converts the final map into e820 entries. On
// success boot services are gone; a failure before the exit leaves them
// usable. Prints nothing.
efi_status_t exit_boot(struct boot_params *bp, u64 handle);

// Quiesces PCI DMA if asked to, fetches the final map (installed as the
// boot memory-map table), calls the callback and exits; one retry with a
// fresh map in the same record when ExitBootServices reports a changed map.
efi_status_t efi_exit_boot_retry(u64 handle, void *context, efi_exit_boot_callback callback);

// The callback of exit_boot: fills the zero page's efi_info from the record.
efi_status_t efi_fill_efi_info(u64 record, void *context);

// Writes the e820 view of the memory map that efi_info names into the zero
// page, and beyond 128 entries into the extension record ext (0: none) of
// ext_size bytes, which is then appended to the setup_data chain. Type-15
// ranges are marked in the unaccepted-memory bitmap. EFI_BUFFER_TOO_SMALL
// when the entries do not fit. Makes no firmware call.
efi_status_t efi_setup_e820(struct boot_params *bp, u64 ext, u32 ext_size);

// The e820 type of a UEFI descriptor, or 0 when it gets no entry.
u32 efi_e820_type(u32 efi_type, u64 attribute);

// Appends a setup_data node (next already 0) at the end of the zero page's
// chain, or makes it the head of an empty chain.
void setup_data_append(struct boot_params *bp, u64 node);

// Disconnects the drivers of PCI devices off bus 0 (VGA controllers kept)
// and clears Bus Master Enable on every PCI-to-PCI bridge. Failures are
// reported as messages only.
void efi_pci_quiesce_dma();
