// The unpacker's main routine on the boot-protocol paths, called once by the
// moved image (head_after_copy).
#pragma once

#include "types.h"

struct boot_params;

// Highest start address of the unpacker heap that the destination check
// accepts: below 64 TiB.
constexpr u64 UNPACK_HEAP_ADDRESS_MAX = 0x3fffffffffffull;

// Prepares the zero page and the console, places, checks, unpacks and loads
// the kernel proper and returns the address to enter it at. output is the
// default physical output address the 64-bit entry computed. Does not
// return on a fatal error.
BOOT_C u64 unpack_kernel(struct boot_params *bp, u64 output);

#ifdef VMK_HOST_TEST
// The heap area's address as unpack_kernel sees it: host addresses lie above
// the checked bound, so host tests give it a "physical" address of their
// choosing (0 = the host address of unpack_heap_area).
extern uptr unpack_heap_test_address;
#endif
