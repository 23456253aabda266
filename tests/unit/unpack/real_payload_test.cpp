// decompress_and_load on the payload that the build packs from our kernel
// proper: every segment byte-exact, every listed relocation site adjusted
// by exactly the delta and nothing else changed, the entry offset right.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#if __has_include("payload_constants.h")
#include "payload_constants.h"
#endif

#include "payload.h"
#include "unpack_test_support.h"

#ifdef PAYLOAD_OUTPUT_SIZE

namespace {

std::vector<u8> read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty vector, which the size checks in SetUp then
    // report.
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

template <typename T>
T get(const std::vector<u8> &v, u64 at)
{
    T x;
    std::memcpy(&x, v.data() + at, sizeof(T));
    return x;
}

[[noreturn]] void fail_load(const char *msg) { throw std::runtime_error(msg); }

struct Lists {
    std::vector<u32> r32, inverse32, r64;
};

// The three lists, read from the back of the decompressed payload.
Lists read_lists(const std::vector<u8> &bin)
{
    // Walks down from the end, so the list stored last comes out first and its entries in reverse.
    // For the words 0 A B 0 C 0 D it reads D, then C, then B and A; the zero that ends one list is
    // consumed, leaving the position at the last entry of the next.
    Lists l;
    u64 at = bin.size();
    for (std::vector<u32> *list : {&l.r32, &l.inverse32, &l.r64})
        for (;;) {
            at -= 4;
            u32 e = get<u32>(bin, at);
            if (e == 0)
                break;
            list->push_back(e);
        }
    return l;
}

// Points the unpacker's payload globals at the generated member and checks both generated files
// against the constants first, so that stale files stop the test before any loading.
class RealPayload : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_unpacker_state();
        gz_ = read_file(VMK_GENERATED_DIR "/payload.gz");
        bin_ = read_file(VMK_GENERATED_DIR "/payload.bin");
        ASSERT_EQ(size_t(PAYLOAD_INPUT_SIZE), gz_.size());
        ASSERT_EQ(size_t(PAYLOAD_OUTPUT_SIZE), bin_.size());
        // The loader reads straight from gz_, which must stay unchanged in size while payload_data
        // points into it.
        payload_data = gz_.data();
        payload_input_size = PAYLOAD_INPUT_SIZE;
        payload_output_size = PAYLOAD_OUTPUT_SIZE;
        payload_mem_size = PAYLOAD_MEM_SIZE;
        payload_text_size = PAYLOAD_TEXT_SIZE;
        payload_bss_offset = PAYLOAD_BSS_OFFSET;
        // The buffer must hold the whole decompressed file as well as the loaded image, whichever
        // is larger, with one spare page.
        span_ = std::max<u64>(PAYLOAD_OUTPUT_SIZE, PAYLOAD_MEM_SIZE) + 0x1000;
    }

    std::vector<u8> load(u64 delta)
    {
        // A fixed fill makes bytes that the loader leaves alone equal in two loads, so comparing
        // the loads shows real differences only.
        std::vector<u8> out(span_, 0xa5);
        u64 r = 0;
        try {
            r = decompress_and_load(out.data(), PAYLOAD_PHYS_BASE + delta, fail_load);
        } catch (const CpuHalted &) {
            ADD_FAILURE() << "halted:" << serial_text();
        }
        // The result is the entry's offset within the image, so it is the same for any delta.
        EXPECT_EQ(get<u64>(bin_, 0x18) - PAYLOAD_PHYS_BASE, r);
        EXPECT_EQ(0x80u, r);
        // A count of zero shows that the loader gave back each block it took.
        EXPECT_EQ(0, heap_live);
        EXPECT_EQ("", serial_text());
        return out;
    }

    std::vector<u8> gz_, bin_;
    u64 span_ = 0;
};

TEST_F(RealPayload, ZeroDeltaPlacesEverySegmentByteExact)
{
    std::vector<u8> out = load(0);
    u64 phoff = get<u64>(bin_, 0x20);
    int phnum = get<u16>(bin_, 0x38);
    int loads = 0;
    for (int i = 0; i < phnum; i++) {
        u64 ph = phoff + u64(i) * 56;
        if (get<u32>(bin_, ph) != PT_LOAD)
            continue;
        loads++;
        u64 offset = get<u64>(bin_, ph + 0x08);
        // The destination comes from the physical address field, relative to the image base, not
        // from the file offset.
        u64 dest = get<u64>(bin_, ph + 0x18) - PAYLOAD_PHYS_BASE;
        u64 filesz = get<u64>(bin_, ph + 0x20);
        ASSERT_LE(dest + filesz, span_);
        EXPECT_EQ(0, std::memcmp(out.data() + dest, bin_.data() + offset, filesz)) << "segment " << i;
    }
    EXPECT_GE(loads, 2);
}

// Loads the same payload twice and checks the difference from both sides: listed sites must change
// by the delta, and bytes outside them must not change at all.
TEST_F(RealPayload, NonzeroDeltaAdjustsExactlyTheListedSites)
{
    const u64 delta = 0x2e000000; // a 16 MiB-aligned virtual base near the top
    std::vector<u8> base = load(0);
    std::vector<u8> moved = load(delta);
    Lists lists = read_lists(bin_);
    EXPECT_FALSE(lists.r32.empty());
    EXPECT_FALSE(lists.inverse32.empty());
    EXPECT_FALSE(lists.r64.empty());

    std::set<u64> touched;
    // Same conversion from a 32-bit entry to an image offset as in expected_image.
    auto site = [](u32 e) { return u64(s64(s32(e))) - KERNEL_MAP_BASE - PAYLOAD_PHYS_BASE; };
    for (u32 e : lists.r32) {
        u64 at = site(e);
        ASSERT_LE(at, u64(PAYLOAD_BSS_OFFSET));
        // The sum is cut to 32 bits because the stored field wraps in the same way.
        EXPECT_EQ(u32(get<u32>(base, at) + u32(delta)), get<u32>(moved, at)) << std::hex << at;
        // Each byte of the field is recorded, since the delta may alter any of them through
        // carries; 64-bit sites record eight.
        for (int k = 0; k < 4; k++)
            touched.insert(at + k);
    }
    for (u32 e : lists.inverse32) {
        u64 at = site(e);
        ASSERT_LE(at, u64(PAYLOAD_BSS_OFFSET));
        EXPECT_EQ(u32(get<u32>(base, at) - u32(delta)), get<u32>(moved, at)) << std::hex << at;
        for (int k = 0; k < 4; k++)
            touched.insert(at + k);
    }
    for (u32 e : lists.r64) {
        u64 at = site(e);
        ASSERT_LE(at, u64(PAYLOAD_BSS_OFFSET));
        EXPECT_EQ(get<u64>(base, at) + delta, get<u64>(moved, at)) << std::hex << at;
        for (int k = 0; k < 8; k++)
            touched.insert(at + k);
    }
    // Nothing outside the sites differs between the two loads.
    size_t stray = 0;
    // Both loads are compared over the full span, including the spare page past the image.
    for (u64 i = 0; i < span_; i++)
        if (base[i] != moved[i] && !touched.count(i))
            stray++;
    EXPECT_EQ(0u, stray);
}

#ifdef PAYLOAD_INPLACE_EXCESS
TEST_F(RealPayload, InflatesInPlaceOverItsOwnInput)
{
    // The member sits inside the output window, as far up as the packager's
    // measured lead of output over input requires; the inflater and the
    // segment moves must stay below the bytes still to be read.
    const u64 input_at = (u64(PAYLOAD_INPLACE_EXCESS) + 0xfff) & ~u64(0xfff);
    // The member may reach beyond the image span, so the window is sized for whichever ends later.
    std::vector<u8> window(std::max<u64>(span_, input_at + PAYLOAD_INPUT_SIZE), 0x5a);
    std::memcpy(window.data() + input_at, gz_.data(), gz_.size());
    payload_data = window.data() + input_at;
    ASSERT_EQ(0x80u, decompress_and_load(window.data(), PAYLOAD_PHYS_BASE + 0x2000000, fail_load));

    // The copy in the window lies where output was written, so the reference load must read from
    // the untouched member again.
    payload_data = gz_.data();
    std::vector<u8> apart = load(0x2000000);
    // Only the image itself is compared: beyond it the buffers differ by their fill, 0x5a against
    // 0xa5, and by leftover input.
    EXPECT_TRUE(std::equal(apart.begin(), apart.begin() + PAYLOAD_MEM_SIZE, window.begin()));
}
#endif

} // namespace

#endif
