// Appending the stub's own records at the end of the zero page's setup_data
// chain, behind whatever a loader put there.

#include "efi_exit_boot.h"

#include "phys.h"

void setup_data_append(struct boot_params *bp, u64 node)
{
    if (!bp->hdr.setup_data) {
        bp->hdr.setup_data = node;
        return;
    }
    // A loader's chain that loops back on itself is cut at the walk limit
    // rather than followed for ever.
    setup_data *last = phys_as<setup_data>(bp->hdr.setup_data);
    for (int i = 1; last->next && i < SETUP_DATA_MAX_NODES; i++)
        last = phys_as<setup_data>(last->next);
    last->next = node;
}
