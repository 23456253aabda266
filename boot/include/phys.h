// Access to physical memory. The boot image runs on identity maps, so a
// physical address is a pointer; host tests (VMK_HOST_TEST) map chosen
// physical ranges onto buffers (tests/fakes/fake_phys.h).
#pragma once

#include "types.h"

#ifdef VMK_HOST_TEST
// Returns the host address backing [addr, addr + len); a range that no test
// buffer backs fails the test.
void *phys_to_ptr(u64 addr, u64 len);
#else
inline void *phys_to_ptr(u64 addr, u64 /*len*/) { return (void *)(uptr)addr; }
#endif

template <typename T>
inline T *phys_as(u64 addr)
{
    return static_cast<T *>(phys_to_ptr(addr, sizeof(T)));
}
