// The SHA-1 behind a module file's build identifier and source version:
// known answers, one of them a message whose padding takes a second block.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kovra_elf.h"

namespace {

std::string sha1_hex(const std::string &m) {
    u8 d[20];
    kelf::sha1((const u8 *)m.data(), m.size(), d);
    std::string s;
    char h[3];
    for (u8 b : d) {
        std::snprintf(h, sizeof h, "%02x", b);
        s += h;
    }
    return s;
}

TEST(Sha1, KnownAnswers) {
    const struct {
        const char *message, *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto &c : cases) EXPECT_EQ(sha1_hex(c.message), c.digest) << '"' << c.message << '"';
}

}  // namespace
