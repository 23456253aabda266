/* Sizes of the inflater's records, taken from zlib's own headers so that
 * the unpacker heap hands out exactly what this zlib asks for. */
#include "zutil.h"
#include "inftrees.h"
#include "inflate.h"

/* The stream record. */
const unsigned inflate_stream_size = sizeof(z_stream);
/* The working state: the state record, then the 32 KiB history window that
 * inflate allocates for raw deflate with 15 window bits, each rounded up to
 * the heap's 8-byte grain. */
const unsigned inflate_workspace_size =
    ((sizeof(struct inflate_state) + 7) & ~7u) + (1u << MAX_WBITS);
