// Shared pieces of the fuzz targets: a failed invariant stops the run with a
// report (so the fuzzer keeps the input), a gtest failure raised by a fake
// does the same, fake physical memory turns an access outside what a target
// mapped into an exception the target catches, inputs are read as a byte
// stream, and FUZZ_TARGET gives every target its entry points.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_phys.h"

#define FUZZ_CHECK(cond, ...)                                                       \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "fuzz invariant failed at %s:%d: %s\n", __FILE__,  \
                         __LINE__, #cond);                                          \
            std::fprintf(stderr, "  " __VA_ARGS__);                                 \
            std::fprintf(stderr, "\n");                                             \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

namespace fuzz {

// Thrown (through fake_phys) when boot code reads memory that the target
// has not mapped: on the machine that is other memory, here it ends the
// input's run without a finding.
struct unmapped_access {
    u64 addr, len;
};

// Installs the gtest listener and the unmapped-memory hook, then runs the
// target's own set-up (when not null); FUZZ_TARGET calls it at start-up.
void init(void (*setup)() = nullptr);

// Input as a stream of little-endian fields; reads past the end give zeros.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    size_t left() const { return n_ - at_; }
    uint8_t u8() { return at_ < n_ ? p_[at_++] : 0; }
    uint16_t u16() { return (uint16_t)(u8() | u8() << 8); }
    uint32_t u32() { return u16() | (uint32_t)u16() << 16; }
    uint64_t u64() { return u32() | (uint64_t)u32() << 32; }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n)
    {
        n = n < left() ? n : left();
        std::vector<uint8_t> b(p_ + at_, p_ + at_ + n);
        at_ += n;
        return b;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }

private:
    const uint8_t *p_;
    size_t n_, at_ = 0;
};

} // namespace fuzz

// The libFuzzer entry points of a target: start-up through fuzz::init(SETUP)
// (SETUP a function or nullptr), and every input of MIN_SIZE to MAX_SIZE
// bytes handed to the body that follows the macro, which reads `data` and
// `size` and returns 0; longer or shorter inputs are skipped.
//
//     FUZZ_TARGET(1, 4096, nullptr)
//     {
//         ...
//         return 0;
//     }
#define FUZZ_TARGET(min_size, max_size, setup)                                      \
    static int fuzz_target_input(const uint8_t *data, size_t size);                \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                           \
    {                                                                               \
        fuzz::init(setup);                                                          \
        return 0;                                                                   \
    }                                                                               \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)        \
    {                                                                               \
        if (size < (size_t)(min_size) || size > (size_t)(max_size))                 \
            return 0;                                                               \
        return fuzz_target_input(data, size);                                       \
    }                                                                               \
    static int fuzz_target_input(const uint8_t *data, size_t size)
