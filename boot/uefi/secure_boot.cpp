// The Secure Boot state from the firmware's variables.

#include "efi_secure_boot.h"

#include "efi_console.h"
#include "efi_services.h"

namespace {

// Reduces three firmware variables to one answer: enabled, disabled or unknown. They are read in
// order and the first that settles the matter ends the search. The shared reader passes the
// firmware's status through, so each caller decides what a failure means.
const char16_t SECURE_BOOT_NAME[] = u"SecureBoot";
const char16_t SETUP_MODE_NAME[] = u"SetupMode";
const char16_t MOK_SB_STATE_NAME[] = u"MokSBStateRT";

} // namespace

efi_status_t efi_read_variable(const char16_t *name, const u8 *guid, u32 *attributes, u64 *size, void *data)
{
    return efi_rt_get_variable(name, guid, attributes, size, efi_arg(data));
}

u8 efi_secure_boot_state()
{
    u8 secure_boot = 0;
    u64 size = 1;
    efi_status_t status = efi_read_variable(SECURE_BOOT_NAME, EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return EFI_SECUREBOOT_MODE_DISABLED;
    if (status != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return EFI_SECUREBOOT_MODE_UNKNOWN;
    }

    u8 setup_mode = 0;
    size = 1;
    // The status is not looked at: if setup_mode stays 0, the decision rests on SecureBoot alone.
    efi_read_variable(SETUP_MODE_NAME, EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return EFI_SECUREBOOT_MODE_DISABLED;

    // Validation switched off by an earlier boot stage: only a volatile
    // variable counts, so that nothing persistent can disable it.
    u8 moksb = 0;
    u32 attributes = 0;
    size = 1;
    status = efi_read_variable(MOK_SB_STATE_NAME, MOK_VARIABLE_GUID, &attributes, &size, &moksb);
    // All three conditions must hold; a failed read, a non-volatile variable or another value
    // leaves the answer at enabled.
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && moksb == 1)
        return EFI_SECUREBOOT_MODE_DISABLED;

    efi_stub_printk(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return EFI_SECUREBOOT_MODE_ENABLED;
}
