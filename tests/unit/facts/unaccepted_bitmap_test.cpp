// The unaccepted-memory bitmap: the bit helpers against a plain model (runs
// that cross 64-bit words, searches that end at the bitmap's last byte in
// front of an unmapped page), and marking and accepting ranges with the
// acceptance observed through the scripted TDX module.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "facts_fixture.h"
#include "unaccepted_memory.h"

namespace {

// Checks the bitmap helpers bit by bit against a simple model, then the marking and accepting of
// memory ranges built on them. The fixture places a table in fake physical memory, where bit i
// stands for the unit at phys_base + i * unit_size and a set bit means not yet accepted. After a
// call, a test compares set_bits(), what the bitmap still defers, with accepted(), what the fake
// TDX module was asked to accept. The recorded calls accumulate, so fake_tdx_reset separates the
// steps of a test.
bool bit(const std::vector<u8> &b, u64 i) { return (b[i / 8] >> (i % 8)) & 1; }

TEST(BitmapBits, SetAndClearChangeExactlyTheRun)
{
    // A fixed seed makes a failing iteration repeatable.
    std::mt19937_64 rng(1);
    for (int iter = 0; iter < 4000; iter++) {
        std::vector<u8> bm(40);
        for (u8 &b : bm)
            b = static_cast<u8>(rng());
        std::vector<u8> before = bm;
        const u32 first = static_cast<u32>(rng() % 300);
        // The bitmap has 320 bits, and the modulus keeps the run inside it while allowing both an
        // empty run and one that ends at the last bit. With first at 299, count is between 0 and
        // 21.
        const u32 count = static_cast<u32>(rng() % (320 - first + 1));
        const bool set = rng() & 1;
        (set ? bitmap_set_bits : bitmap_clear_bits)(bm.data(), first, count);
        // The whole bitmap is compared and not just the run, so a helper that disturbs
        // neighbouring bits in a shared byte or word is caught.
        for (u64 i = 0; i < bm.size() * 8; i++) {
            const bool in_run = i >= first && i < static_cast<u64>(first) + count;
            ASSERT_EQ(bit(bm, i), in_run ? set : bit(before, i))
                << "bit " << i << " run " << first << "+" << count << (set ? " set" : " clear");
        }
    }
}

// A bitmap of n bytes that ends where an inaccessible page begins, so that
// reading one byte too far crashes the test.
class GuardedBitmap {
public:
    // n may be at most one page, because data_ is placed n bytes before the end of the first page.
    explicit GuardedBitmap(size_t n) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
    {
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<u8 *>(p);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        // The bitmap's end is fixed to the page boundary, so its start is unaligned for most
        // sizes: 9 bytes begin 9 below the boundary. The helpers must cope with that too.
        data_ = base_ + page_ - n;
    }
    ~GuardedBitmap() { munmap(base_, 2 * page_); }
    u8 *data() { return data_; }

private:
    size_t page_;
    u8 *base_;
    u8 *data_;
};

TEST(BitmapBits, SearchesReportOnlyBitsBelowTheLimitAndReadNoFurther)
{
    std::mt19937_64 rng(2);
    // The sizes lie around multiples of 8 bytes, where a search by 64-bit words has to handle a
    // partial last word.
    for (size_t bytes : {1, 7, 8, 9, 13, 16, 17, 24, 33}) {
        for (int density = 0; density < 4; density++) {
            GuardedBitmap g(bytes);
            u8 *bm = g.data();
            for (size_t i = 0; i < bytes; i++) {
                // density 0: all clear, 3: all set, else sparse or dense.
                const u8 r = static_cast<u8>(rng());
                // ANDing three random bytes leaves about one bit in eight set, and ORing two sets
                // about three in four.
                bm[i] = density == 0 ? 0 : density == 3 ? 0xff : density == 1 ? (r & static_cast<u8>(rng()) & static_cast<u8>(rng())) : (r | static_cast<u8>(rng()));
            }
            std::vector<u8> model(bm, bm + bytes);
            // Takes the eight limits that end in the last byte. For one byte they are 1 to 8, so
            // set bits at or above the limit are present and must not be reported.
            for (u64 limit = bytes * 8 - 7; limit <= bytes * 8; limit++) {
                // Starting points run past the limit on purpose: a search that starts at or beyond
                // it must return the limit, as must one that finds nothing.
                for (u64 from = 0; from <= limit + 2; from++) {
                    u64 want_set = limit, want_clear = limit;
                    for (u64 i = from; i < limit && want_set == limit; i++)
                        if (bit(model, i))
                            want_set = i;
                    for (u64 i = from; i < limit && want_clear == limit; i++)
                        if (!bit(model, i))
                            want_clear = i;
                    ASSERT_EQ(bitmap_next_set(bm, limit, from), want_set) << bytes << " " << limit << " " << from;
                    ASSERT_EQ(bitmap_next_clear(bm, limit, from), want_clear) << bytes << " " << limit << " " << from;
                }
            }
        }
    }
}

constexpr u64 TABLE_PHYS = 0x7f000000;
constexpr u64 PB = 0x100000000;
constexpr u64 MB2 = 0x200000;

class UnacceptedTest : public FactsTest {
protected:
    void SetUp() override
    {
        FactsTest::SetUp();
        // Accepting memory halts on an unknown platform, so the guest has to look like TDX before
        // a range is marked or accepted.
        set_tdx_signature();
    }

    // A table of `size` bitmap bytes followed by 16 guard bytes of 0xa5.
    unaccepted_memory_table *make_table(u64 size, u32 unit = 0x200000, u64 base = PB)
    {
        // One bitmap byte covers 8 units, 16 MiB at the default unit size. set_bits relies on this
        // size to find the guard bytes.
        table_bytes = size;
        u8 *p = map(TABLE_PHYS, sizeof(unaccepted_memory_table) + size + 16);
        memset(p + sizeof(unaccepted_memory_table) + size, 0xa5, 16);
        auto *t = reinterpret_cast<unaccepted_memory_table *>(p);
        t->version = 1;
        t->unit_size = unit;
        t->phys_base = base;
        t->size = size;
        unaccepted_table = t;
        return t;
    }

    // Needs a table from make_table, as it reads through unaccepted_table. Besides listing the set
    // bits it checks the guard bytes, so a write past the bitmap fails the test that caused it.
    std::vector<u64> set_bits() const
    {
        std::vector<u64> out;
        for (u64 i = 0; i < table_bytes * 8; i++)
            if ((unaccepted_table->bitmap[i / 8] >> (i % 8)) & 1)
                out.push_back(i);
        const u8 *guard = unaccepted_table->bitmap + table_bytes;
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(guard[i], 0xa5) << "byte " << i << " after the bitmap was written";
        return out;
    }

    // Memory accepted so far, as merged [start, end) ranges.
    std::vector<std::pair<u64, u64>> accepted() const
    {
        std::vector<std::pair<u64, u64>> out;
        for (const auto &c : fake_tdx().tdcalls) {
            const u64 addr = c.second.rcx & ~0xfffull;
            // Turns the level in the low bits into a size: level 0 gives 1 << 12 or 4 KiB, level 1
            // gives 1 << 21 or 2 MiB, and level 2 gives 1 << 30 or 1 GiB.
            const u64 size = 1ull << (9 * ((c.second.rcx & 7) + 1) + 3);
            // Merging makes the result independent of the page sizes used. Calls are joined when
            // one starts where the previous one ended, so a change in the order of calls shows up
            // as separate ranges.
            if (!out.empty() && out.back().second == addr)
                out.back().second += size;
            else
                out.push_back({addr, addr + size});
        }
        return out;
    }

    u64 table_bytes = 0;
};

using Ranges = std::vector<std::pair<u64, u64>>;
using Bits = std::vector<u64>;

TEST_F(UnacceptedTest, MarkAcceptsTheUnalignedEdgesAndSetsTheWholeUnits)
{
    make_table(1);
    // The range runs from 1 MiB to 7 MiB above the base. The whole units are 1 and 2, from 2 to 6
    // MiB, and the 1 MiB on either side cannot be expressed as a bit and is accepted at once.
    unaccepted_mark_range(0x100100000, 0x100700000);
    EXPECT_EQ(accepted(), (Ranges{{0x100100000, 0x100200000}, {0x100600000, 0x100700000}}));
    EXPECT_EQ(set_bits(), (Bits{1, 2}));
}

TEST_F(UnacceptedTest, MarkAcceptsRangesUnderTwoUnitsAtOnce)
{
    make_table(1);
    // Unit 0 lies wholly inside this 3 MiB range, yet its bit is not set: a range shorter than two
    // units is accepted outright.
    unaccepted_mark_range(0x100000000, 0x100300000);
    EXPECT_EQ(accepted(), (Ranges{{0x100000000, 0x100300000}}));
    EXPECT_EQ(set_bits(), Bits{});
}

TEST_F(UnacceptedTest, MarkAcceptsWhatLiesBelowTheBitmap)
{
    make_table(1);
    unaccepted_mark_range(0xfe000000, 0xff000000);
    EXPECT_EQ(accepted(), (Ranges{{0xfe000000, 0xff000000}}));
    fake_tdx_reset();
    // The 4 MiB below phys_base have no bits and are accepted now. The 4 MiB above it are two
    // whole units and become bits 0 and 1.
    unaccepted_mark_range(0xffc00000, 0x100400000); // straddles phys_base
    EXPECT_EQ(accepted(), (Ranges{{0xffc00000, 0x100000000}}));
    EXPECT_EQ(set_bits(), (Bits{0, 1}));
}

TEST_F(UnacceptedTest, MarkAcceptsWhatLiesBeyondTheCoverage)
{
    make_table(1); // 8 units: [PB, PB + 16 MiB)
    unaccepted_mark_range(PB + 6 * MB2, PB + 10 * MB2);
    EXPECT_EQ(accepted(), (Ranges{{PB + 8 * MB2, PB + 10 * MB2}}));
    EXPECT_EQ(set_bits(), (Bits{6, 7}));
}

TEST_F(UnacceptedTest, MarkOfARangeWhollyBeyondTheCoverageAcceptsOnlyThatRange)
{
    make_table(1);
    // One start is exactly at the end of the coverage and the other well beyond it. In the second
    // case the gap between the coverage and the range must not be accepted along with it.
    for (u64 start : {PB + 8 * MB2, PB + 16 * MB2}) {
        SCOPED_TRACE(start);
        fake_tdx_reset();
        unaccepted_mark_range(start, start + 4 * MB2);
        EXPECT_EQ(accepted(), (Ranges{{start, start + 4 * MB2}}));
        EXPECT_EQ(set_bits(), Bits{});
    }
}

TEST_F(UnacceptedTest, MarkAndAcceptRunsAcrossWords)
{
    make_table(32); // 256 units
    // Units 60 to 69 cross the word boundary at bit 64, and units 120 to 199 cross those at 128
    // and 192. Both ranges are aligned, so marking them accepts nothing.
    unaccepted_mark_range(PB + 60 * MB2, PB + 70 * MB2);
    unaccepted_mark_range(PB + 120 * MB2, PB + 200 * MB2);
    EXPECT_TRUE(accepted().empty());
    Bits want;
    for (u64 i = 60; i < 70; i++)
        want.push_back(i);
    for (u64 i = 120; i < 200; i++)
        want.push_back(i);
    EXPECT_EQ(set_bits(), want);

    // From inside unit 65 to the start of unit 130.
    unaccepted_accept_range(PB + 65 * MB2 + 1, PB + 130 * MB2);
    EXPECT_EQ(accepted(), (Ranges{{PB + 65 * MB2, PB + 70 * MB2}, {PB + 120 * MB2, PB + 130 * MB2}}));
    want.clear();
    for (u64 i = 60; i < 65; i++)
        want.push_back(i);
    for (u64 i = 130; i < 200; i++)
        want.push_back(i);
    EXPECT_EQ(set_bits(), want);

    // Accepting the same range again finds nothing left to accept.
    fake_tdx_reset();
    unaccepted_accept_range(PB + 65 * MB2 + 1, PB + 130 * MB2);
    EXPECT_TRUE(accepted().empty());
}

TEST_F(UnacceptedTest, AcceptTakesWholeMarkedUnitsOnly)
{
    make_table(1);
    // The bits are set directly, so the test depends on accepting alone and not on marking. Units
    // 1 and 2 are set, and the request covers units 0 and 1.
    bitmap_set_bits(unaccepted_table->bitmap, 1, 2);
    unaccepted_accept_range(0x100000000, 0x100400000);
    EXPECT_EQ(accepted(), (Ranges{{0x100200000, 0x100400000}}));
    EXPECT_EQ(set_bits(), (Bits{2}));

    fake_tdx_reset();
    // Asking for 4 KiB accepts the full 2 MiB unit, since one bit cannot record that part of a
    // unit has been accepted.
    unaccepted_accept_range(PB + 0x401000, PB + 0x402000); // inside unit 2
    EXPECT_EQ(accepted(), (Ranges{{PB + 0x400000, PB + 0x600000}}));
    EXPECT_EQ(set_bits(), Bits{});

    fake_tdx_reset();
    unaccepted_accept_range(PB + 0x401000, PB + 0x402000); // now clear
    EXPECT_TRUE(accepted().empty());
}

TEST_F(UnacceptedTest, AcceptIgnoresWhatLiesOutsideTheBitmap)
{
    make_table(1);
    bitmap_set_bits(unaccepted_table->bitmap, 0, 8);
    unaccepted_accept_range(0xf0000000, 0xff000000); // below
    unaccepted_accept_range(PB + 16 * MB2, PB + 20 * MB2); // beyond
    unaccepted_accept_range(PB + 3 * MB2, PB + 3 * MB2); // empty
    EXPECT_TRUE(accepted().empty());
    // The end is clipped to the coverage, so only unit 7 is accepted although the request goes on
    // to unit 20.
    unaccepted_accept_range(PB + 7 * MB2, PB + 20 * MB2);
    EXPECT_EQ(accepted(), (Ranges{{PB + 7 * MB2, PB + 8 * MB2}}));
    EXPECT_EQ(set_bits(), (Bits{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(UnacceptedTest, FirmwareUnitSizeIsHonoured)
{
    constexpr u64 MB4 = 0x400000;
    make_table(2, MB4);
    // With 4 MiB units the range starts in the middle of unit 0. That half is accepted and units 1
    // to 4 are marked.
    unaccepted_mark_range(PB + MB2, PB + 5 * MB4);
    EXPECT_EQ(accepted(), (Ranges{{PB + MB2, PB + MB4}}));
    EXPECT_EQ(set_bits(), (Bits{1, 2, 3, 4}));
    fake_tdx_reset();
    // A single byte inside unit 2 brings in all 4 MiB of it. That takes two 2 MiB pages, which
    // accepted() joins into one range.
    unaccepted_accept_range(PB + 2 * MB4 + MB2, PB + 2 * MB4 + MB2 + 1);
    EXPECT_EQ(accepted(), (Ranges{{PB + 2 * MB4, PB + 3 * MB4}}));
    EXPECT_EQ(set_bits(), (Bits{1, 3, 4}));
}

TEST_F(UnacceptedTest, WithoutATableMarkingAcceptsAndAcceptingDoesNothing)
{
    // No table is made here. Marking has nowhere to record the memory and must accept it at once,
    // so a later accept has nothing left to do.
    unaccepted_accept_range(PB, PB + 8 * MB2);
    EXPECT_TRUE(accepted().empty());
    unaccepted_mark_range(PB, PB + 8 * MB2);
    EXPECT_EQ(accepted(), (Ranges{{PB, PB + 8 * MB2}}));
}

} // namespace
