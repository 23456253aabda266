/*
 * Supplies weak substitutes for steps of the main sequence, all working through the one StepScript
 * that steps() holds. A call appends its name to the log, and those with a result return the
 * scripted status. A test therefore fills in the script before a run and reads order and arguments
 * after it; the contents last until reset().
 */
#include "standins.h"

#include "boot_params.h"
#include "efi_5level.h"
#include "efi_exit_boot.h"
#include "efi_image_protect.h"
#include "efi_setup_data.h"
#include "efi_tpm_log.h"

#define STANDIN __attribute__((weak))

StepScript &steps()
{
    static StepScript s;
    return s;
}

STANDIN efi_status_t efi_setup_5level_paging() { return steps().take("setup_5level"); }
STANDIN void efi_leave_5level_paging() { steps().take("leave_5level"); }
STANDIN efi_status_t efi_make_range_executable(u64 start, u64 size)
{
    steps().exec_ranges.push_back({start, size});
    return steps().take("make_executable");
}
STANDIN efi_status_t efi_load_initrd_image(u64 image, u64 soft, u64 hard, struct initrd_location_table **out)
{
    StepScript &s = steps();
    s.initrd_image = image;
    s.initrd_soft_limit = soft;
    s.initrd_hard_limit = hard;
    if (s.give_initrd)
        *out = &s.initrd;
    return s.take("initrd");
}
STANDIN void efi_save_tpm_event_log() { steps().take("tpm_log"); }
STANDIN void efi_setup_pci_roms(struct boot_params *) { steps().take("pci_roms"); }
STANDIN void efi_setup_apple_properties(struct boot_params *) { steps().take("apple_properties"); }
STANDIN void efi_memory_acceptance_call() { steps().take("memory_acceptance"); }
STANDIN bool efi_exit_boot_called;
STANDIN efi_status_t exit_boot(struct boot_params *, u64)
{
    // Lets a scripted failure pass for one before or after ExitBootServices.
    efi_exit_boot_called = steps().exit_reached;
    return steps().take("exit_boot");
}
