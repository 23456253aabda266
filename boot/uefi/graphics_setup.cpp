// The graphics step: screen_info from the graphics output protocol, or
// else from UGA draw.

#include "boot_string.h"
#include "efi_graphics.h"
#include "efi_services.h"

void efi_setup_graphics(struct screen_info *si)
{
    memset(si, 0, sizeof(*si));
    // The size query answers EFI_BUFFER_TOO_SMALL when any GOP exists; any
    // other answer stands for the GOP step. UGA is tried only when that
    // status is a failure.
    u64 size = 0;
    efi_status_t status = efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_GOP_GUID, 0, &size, 0);
    if (status == EFI_BUFFER_TOO_SMALL)
        status = efi_setup_gop_screen(si, EFI_GOP_GUID, size);
    if (efi_is_error(status))
        efi_setup_uga_screen(si);
}
