// Loads and stores at any address. Records that firmware, loaders or files
// supply may hold multi-byte fields at addresses their type's alignment
// does not promise; these go through memcpy, which the compiler turns into
// plain moves.
#pragma once

#include "types.h"

inline u16 load_u16(const void *p)
{
    u16 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline u32 load_u32(const void *p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline u64 load_u64(const void *p)
{
    u64 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline void store_u32(void *p, u32 v) { __builtin_memcpy(p, &v, sizeof(v)); }

inline void store_u64(void *p, u64 v) { __builtin_memcpy(p, &v, sizeof(v)); }
