// Shared pieces of the UEFI stub tests: a test fixture parameterised by the
// firmware's bitness (true: 64-bit layout, native calls; false: 32-bit
// layout, thunked calls) and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_efi.h"

#define INSTANTIATE_BOTH_LAYOUTS(fixture)                                       \
    INSTANTIATE_TEST_SUITE_P(Firmware, fixture, ::testing::Values(true, false), \
                             [](const auto &i) { return i.param ? "native64" : "mixed32"; })

inline std::vector<u8> utf16le(const std::u16string &s, bool nul = true)
{
    std::vector<u8> b;
    for (char16_t c : s) {
        b.push_back((u8)c);
        b.push_back((u8)(c >> 8));
    }
    if (nul) {
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}
