// Generator of the large kernel proper's data: a deterministic sequence of
// runs of four kinds (zeros, short repeated patterns, skewed text-like bytes
// that compress well, and random bytes that do not). The host build writes
// it into the image; the kernel proper regenerates it at boot and compares.
// Freestanding: no library calls, general-purpose registers only.
#pragma once
#include "types.h"

#define LARGE_PATTERN_SIZE 0x2800000ull  // 40 MiB

struct large_pattern_state {
    u64 rng;
    u64 run_left;
    u32 kind;
    u32 period;
    u32 phase;
    u8 pattern[64];
};

inline u64 large_pattern_next(large_pattern_state *st)
{
    // xorshift64*
    u64 x = st->rng;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    st->rng = x;
    return x * 0x2545f4914f6cdd1dull;
}

inline void large_pattern_init(large_pattern_state *st)
{
    st->rng = 0x9e3779b97f4a7c15ull;
    st->run_left = 0;
    st->kind = 0;
    st->period = 1;
    st->phase = 0;
    for (unsigned i = 0; i < sizeof st->pattern; ++i)
        st->pattern[i] = 0;
}

inline void large_pattern_new_run(large_pattern_state *st)
{
    u64 r = large_pattern_next(st);
    st->kind = (u32)(r % 4);
    u64 len = large_pattern_next(st);
    switch (st->kind) {
    case 0:  // zeros
        st->run_left = 1024 + len % (64 * 1024);
        break;
    case 1:  // a short pattern repeated
        st->run_left = 4096 + len % (256 * 1024);
        st->period = 1 + (u32)(large_pattern_next(st) % 64);
        for (u32 i = 0; i < st->period; ++i)
            st->pattern[i] = (u8)large_pattern_next(st);
        st->phase = 0;
        break;
    case 2:  // skewed small alphabet
        st->run_left = 4096 + len % (128 * 1024);
        break;
    default:  // random
        st->run_left = 1024 + len % (128 * 1024);
        break;
    }
}

inline u8 large_pattern_byte(large_pattern_state *st)
{
    if (!st->run_left)
        large_pattern_new_run(st);
    --st->run_left;
    switch (st->kind) {
    case 0:
        return 0;
    case 1: {
        u8 b = st->pattern[st->phase];
        if (++st->phase == st->period)
            st->phase = 0;
        return b;
    }
    case 2: {
        // Three draws of 4 bits each, keep the smallest: favours low letters.
        u64 r = large_pattern_next(st);
        u32 a = r & 15, b = (r >> 4) & 15, c = (r >> 8) & 15;
        u32 m = a < b ? a : b;
        m = m < c ? m : c;
        return (u8)("etaoinshrdlucmfw"[m]);
    }
    default:
        return (u8)(large_pattern_next(st) >> 56);
    }
}

inline void large_pattern_fill(large_pattern_state *st, u8 *out, u64 n)
{
    for (u64 i = 0; i < n; ++i)
        out[i] = large_pattern_byte(st);
}
