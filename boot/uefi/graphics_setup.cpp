// The graphics step: screen_info from the graphics output protocol, or
// else from UGA draw.

#include "boot_string.h"
#include "efi_graphics.h"
#include "efi_services.h"

void efi_setup_graphics(struct screen_info *si)
{
    memset(si, 0, sizeof(*si));
    // The size query answers EFI_BUFFER_TOO_SMALL when any GOP exists;
    // whenever the GOP step is not done or does not succeed, UGA is tried.
    u64 size = 0;
    bool done = false;
    if (efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_GOP_GUID, 0, &size, 0) == EFI_BUFFER_TOO_SMALL)
        done = efi_setup_gop_screen(si, EFI_GOP_GUID, size) == EFI_SUCCESS;
    if (!done)
        efi_setup_uga_screen(si);
}
