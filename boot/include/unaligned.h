// Loads and stores at any address: records that loaders and firmware hand
// over (ACPI tables, setup_data, memory maps) need not be aligned to their
// fields, so their multi-byte fields are copied out rather than read through
// a pointer to the wider type.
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
