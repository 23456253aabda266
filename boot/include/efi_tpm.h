// TPM measurements through the firmware's TCG2 protocol.
#pragma once

#include "efi_call.h"

enum : int {
    TCG2_EVENT_INITRD = 0,
    TCG2_EVENT_LOAD_OPTIONS = 1,
};

// Hashes [address, address + size) into PCR 9 with the tagged event of the
// given index. EFI_UNSUPPORTED (silently) without a TCG2 protocol, 0 when
// measured, otherwise the failing status after a warning.
efi_status_t efi_tcg2_measure_event(u64 address, u64 size, int event);
