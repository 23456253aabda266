// Keeping the firmware's TPM event log for the kernel proper.
#pragma once

#include "efi_call.h"

// The configuration table the log is copied into (12 + size bytes of
// EfiACPIReclaimMemory).
struct BOOT_PACKED tpm_event_log_table {
    u32 size;
    u32 final_events_size;
    u8 version;
    u8 log[];
};
static_assert(sizeof(tpm_event_log_table) == 9, "tpm_event_log_table header size");

// Copies the crypto-agile (else the SHA-1) log into tpm_event_log_table.
void efi_save_tpm_event_log();

// Bytes of the crypto-agile event at `event`, sized with the algorithm list
// of the log's first (Spec ID) event at `first`; 0 when it does not parse,
// also when the Spec ID event is too small for the algorithm count it gives.
u64 tpm2_event_size(u64 event, u64 first);
