// Bit helpers for the unaccepted-memory bitmap. Bit i is bit i % 8 of byte
// i / 8, which on this little-endian machine is also bit i % 64 of the
// 64-bit word at byte (i / 64) * 8. The searches read whole words only
// where every bit of the word lies below the limit, and single bytes
// elsewhere, so they never read beyond byte ceil(limit / 8) - 1.

#include "unaccepted_memory.h"

namespace {

u64 load_word(const u8 *p)
{
    u64 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

// Mask of bits [lo, hi) of a byte, 0 <= lo < hi <= 8.
u8 byte_mask(u64 lo, u64 hi)
{
    return (u8)(((1u << (hi - lo)) - 1) << lo);
}

void change_bits(u8 *bitmap, u64 first, u64 count, bool set)
{
    u64 i = first;
    const u64 end = first + count;
    while (i < end) {
        const u64 in_byte = i & 7;
        const u64 n = end - i < 8 - in_byte ? end - i : 8 - in_byte;
        if (in_byte == 0 && n == 8) {
            // Whole bytes: as many as the run covers.
            const u64 bytes = (end - i) / 8;
            u8 *p = bitmap + i / 8;
            for (u64 b = 0; b < bytes; b++)
                p[b] = set ? 0xff : 0;
            i += bytes * 8;
            continue;
        }
        const u8 mask = byte_mask(in_byte, in_byte + n);
        if (set)
            bitmap[i / 8] |= mask;
        else
            bitmap[i / 8] &= (u8)~mask;
        i += n;
    }
}

// The first bit from `from` on, below limit, that equals `want`.
u64 next_bit(const u8 *bitmap, u64 limit, u64 from, bool want)
{
    const u64 flip = want ? 0 : ~0ull;
    u64 i = from;
    while (i < limit) {
        if ((i & 63) == 0 && limit - i >= 64) {
            const u64 w = load_word(bitmap + i / 8) ^ flip;
            if (w)
                return i + (u64)__builtin_ctzll(w);
            i += 64;
            continue;
        }
        const u8 b = (u8)((bitmap[i / 8] ^ (u8)flip) >> (i & 7));
        if (b) {
            const u64 found = i + (u64)__builtin_ctz(b);
            return found < limit ? found : limit;
        }
        i = (i | 7) + 1;
    }
    return limit;
}

} // namespace

void bitmap_set_bits(u8 *bitmap, u32 first, u32 count)
{
    change_bits(bitmap, first, count, true);
}

void bitmap_clear_bits(u8 *bitmap, u32 first, u32 count)
{
    change_bits(bitmap, first, count, false);
}

u64 bitmap_next_set(const u8 *bitmap, u64 limit, u64 from)
{
    return next_bit(bitmap, limit, from, true);
}

u64 bitmap_next_clear(const u8 *bitmap, u64 limit, u64 from)
{
    return next_bit(bitmap, limit, from, false);
}
