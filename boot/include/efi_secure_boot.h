// The firmware's Secure Boot state, as the zero page's secure_boot byte
// records it.
#pragma once

#include "efi_call.h"

enum : u8 {
    EFI_SECUREBOOT_MODE_UNSET = 0,
    EFI_SECUREBOOT_MODE_UNKNOWN = 1,
    EFI_SECUREBOOT_MODE_DISABLED = 2,
    EFI_SECUREBOOT_MODE_ENABLED = 3,
};

// GetVariable in either call form; size is in/out.
efi_status_t efi_read_variable(const char16_t *name, const u8 *guid, u32 *attributes, u64 *size, void *data);

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT": 1 unknown (with an
// error message), 2 disabled, 3 enabled (with an info message).
u8 efi_secure_boot_state();
