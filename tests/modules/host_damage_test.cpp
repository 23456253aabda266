// Random damage to module files: to the bytes of their tables, to section
// flags, types and alignments, and to where relocations point and where
// they are applied. The loader refuses a file with a message or loads it;
// a loaded file's parameters are set and read, its debug messages switched
// on and off, and it is unloaded. Nothing of this may crash the host or
// make it call memory that is not code. A second build of this test runs
// with the address and undefined-behaviour sanitizers.
#include <gtest/gtest.h>

#include "host_test_util.h"
#include "module_damage.h"

namespace {

TEST(RandomDamage, NeverCrashesTheHostOrMakesItCallData) {
    moddamage::Rig rig;
    for (const char *path : {KO_Q59_COMPRESS, KO_KDEMO, KO_5937, KO_DUMMY}) {
        SCOPED_TRACE(path);
        moddamage::Target target(module_bytes(path));
        ASSERT_TRUE(target.valid());
        // The untouched file goes through the whole round.
        moddamage::Outcome good = rig.run(target.good(), target.params());
        ASSERT_TRUE(good.loaded) << good.refusal;
        EXPECT_TRUE(good.faults.empty());

        u64 seed = 0x9e3779b97f4a7c15ull;
        auto next = [&seed]() {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return seed;
        };
        int refused = 0, loaded = 0;
        for (int round = 0; round < 4000; ++round) {
            moddamage::Outcome o = rig.run(target.damaged(next, 1 + (int)(next() % 3)), target.params());
            if (o.loaded) {
                ++loaded;
            } else {
                ++refused;
                EXPECT_FALSE(o.refusal.empty()) << "round " << round;
            }
            for (const std::string &f : o.faults) ADD_FAILURE() << "round " << round << ": " << f;
        }
        EXPECT_GT(refused, 1500);
        EXPECT_GT(loaded, 200);
        EXPECT_TRUE(rig.host().module_names().empty());
    }
}

// A module whose init sections are all empty has no init mapping: nothing
// may be copied to or from a null pointer on the way to its refusal.
TEST(RandomDamage, EmptyInitSectionsAreNotCopied) {
    moddamage::Rig rig;
    ModuleImage img(KO_Q59_COMPRESS);
    for (const char *sec : {".init.text", ".init.data"}) {
        u64 zero = 0;
        std::memcpy(&img.bytes[img.header_offset(img.section(sec)) + offsetof(kelf::Shdr, size)], &zero, 8);
    }
    moddamage::Outcome o = rig.run(img.bytes, {});
    EXPECT_FALSE(o.loaded);
    EXPECT_NE(o.refusal.find(".init.text, which is not loaded"), std::string::npos) << o.refusal;
    EXPECT_TRUE(o.faults.empty());
}

// An empty symbol table gives no symbols to copy, and nothing is copied
// into the empty list.
TEST(RandomDamage, EmptySymbolTableIsNotCopied) {
    moddamage::Rig rig;
    ModuleImage img(KO_Q59_COMPRESS);
    size_t at = img.header_offset(img.section(".symtab"));
    std::memset(&img.bytes[at + offsetof(kelf::Shdr, size)], 0, 8);
    std::memset(&img.bytes[at + offsetof(kelf::Shdr, info)], 0, 4);
    moddamage::Outcome o = rig.run(img.bytes, {});
    EXPECT_FALSE(o.loaded);
    EXPECT_FALSE(o.refusal.empty());
    EXPECT_TRUE(o.faults.empty());
}

}  // namespace
