// kaslr_entropy: one 64-bit random value from the build identification, the
// zero page, RDRAND, the time-stamp counter or, failing both, the i8254
// interval timer, spread by a 64 x 64 -> 128-bit multiplication.

#include "boot_params.h"
#include "cpu.h"
#include "cpu_features.h"
#include "kaslr.h"
#include "port_io.h"

namespace {

constexpr u64 ENTROPY_MULTIPLIER = 0x5d6008cbf3848dd3ull;
constexpr int FEATURE_TSC = 0 * 32 + 4;      // CPUID 1 EDX bit 4
constexpr int FEATURE_RDRAND = 4 * 32 + 30;  // CPUID 1 ECX bit 30
constexpr int RDRAND_TRIES = 10;

// The timer's null-count flag clears within a few microseconds of a count
// being loaded; a timer that never clears it must not hang the boot.
constexpr int I8254_READ_BACK_TRIES = 1000;

constexpr u16 I8254_PORT_CONTROL = 0x43;
constexpr u16 I8254_PORT_COUNTER0 = 0x40;
constexpr u8 I8254_CMD_READBACK = 0xc0;
constexpr u8 I8254_SELECT_COUNTER0 = 0x02;
constexpr u8 I8254_STATUS_NOTREADY = 0x40;

u64 rotate_xor(u64 hash, const void *area, u64 size)
{
    const u8 *p = static_cast<const u8 *>(area);
    for (u64 i = 0; i + sizeof(u64) <= size; i += sizeof(u64)) {
        u64 word;
        __builtin_memcpy(&word, p + i, sizeof(word));
        hash = (hash >> 7) | (hash << 57);
        hash ^= word;
    }
    return hash;
}

u16 i8254_count()
{
    u8 status = 0, lo = 0, hi = 0;
    for (int i = 0; i < I8254_READ_BACK_TRIES; i++) {
        port_io_ops.out8(I8254_CMD_READBACK | I8254_SELECT_COUNTER0, I8254_PORT_CONTROL);
        status = port_io_ops.in8(I8254_PORT_COUNTER0);
        lo = port_io_ops.in8(I8254_PORT_COUNTER0);
        hi = port_io_ops.in8(I8254_PORT_COUNTER0);
        if (!(status & I8254_STATUS_NOTREADY))
            break;
    }
    return (u16)(hi << 8 | lo);
}

} // namespace

u64 kaslr_spread(u64 h)
{
    unsigned __int128 p = (unsigned __int128)h * ENTROPY_MULTIPLIER;
    return (u64)p + (u64)(p >> 64);
}

u64 kaslr_entropy(const char * /*purpose*/)
{
    u64 h = 0;
    h = rotate_xor(h, build_ident_string, build_ident_size);
    h = rotate_xor(h, current_boot_params, sizeof(*current_boot_params));

    bool have_random = false;
    if (cpu_has_feature(FEATURE_RDRAND)) {
        for (int i = 0; i < RDRAND_TRIES; i++) {
            u64 v;
            if (cpu_rdrand(&v)) {
                h ^= v;
                have_random = true;
                break;
            }
        }
    }
    bool have_tsc = cpu_has_feature(FEATURE_TSC);
    if (have_tsc)
        h ^= cpu_rdtsc();
    if (!have_random && !have_tsc)
        h ^= i8254_count();

    return kaslr_spread(h);
}
