// Appending the stub's own records at the end of the zero page's setup_data
// chain, behind whatever a loader put there.

#include "efi_exit_boot.h"

#include "efi_stub.h"
#include "setup_data_follow.h"

void setup_data_append(struct boot_params *bp, u64 node)
{
    // On the hand-over entries the chain is the loader's. It ends at the
    // last record that may be followed: a link to a record that may not
    // (an address the processor, or on 32-bit firmware the stub's map,
    // cannot reach) is replaced by the new record, and a chain that loops
    // back on itself is cut at the walk limit rather than followed for ever.
    const u64 limit = efi_stub_follow_limit();
    setup_data *last = setup_data_follow(bp->hdr.setup_data, limit);
    if (!last) {
        bp->hdr.setup_data = node;
        return;
    }
    for (int i = 1; i < SETUP_DATA_MAX_NODES; i++) {
        setup_data *next = setup_data_follow(last->next, limit);
        if (!next)
            break;
        last = next;
    }
    last->next = node;
}
