// The stub's way back to the firmware, and the system-table address that
// every firmware access starts from.

#include "cpu.h"
#include "efi_services.h"

u64 efi_systab_ptr;

void efi_exit_to_firmware(u64 handle, efi_status_t status)
{
    efi_bs_exit(handle, status, 0, 0);
    // Exit is not supposed to return; if it does, nothing is left to go to.
    cpu_halt_forever();
}
