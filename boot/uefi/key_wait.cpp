// Waiting for a key from ConIn with a time-out.

#include "efi_graphics.h"
#include "efi_services.h"

// The key is written only when a stroke is read; on EFI_TIMEOUT or another failure the caller must
// not use it.
efi_status_t efi_wait_key_timeout(u64 microseconds, struct efi_input_key *key)
{
    const u64 con_in = efi_systab_read(EFI_ST_CON_IN);
    if (!con_in)
        return EFI_UNSUPPORTED;

    u64 timer = 0;
    efi_status_t status = efi_bs_create_event(EFI_EVT_TIMER, 0, 0, 0, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The trigger time is in units of 100 ns.
    status = efi_bs_set_timer(timer, EFI_TIMER_RELATIVE, microseconds * 10);
    if (status == EFI_SUCCESS) {
        // The order fixes the meaning of index below: 0 is the key event, 1 the timer.
        const u64 events[2] = {efi_read_ptr(con_in, EFI_TEXT_IN_WAIT_FOR_KEY), timer};
        u64 index = 0;
        status = efi_bs_wait_for_event(2, events, &index);
        if (status == EFI_SUCCESS) {
            if (index == 0) {
                const u64 fn = efi_read_ptr(con_in, EFI_TEXT_IN_READ_KEY_STROKE);
                status = fw_native64 ? efi_call_native(fn, con_in, efi_arg(key))
                                     : efi_call_fw32(fn, con_in, efi_arg(key));
            } else {
                status = EFI_TIMEOUT;
            }
        }
    }
    // Reached on each path once the timer exists, even when arming it or reading the key failed,
    // so the event is not leaked.
    efi_bs_close_event(timer);
    return status;
}
