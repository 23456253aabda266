// The unpacker heap's bump and rewind rules.
#include <gtest/gtest.h>

#include "heap.h"

namespace {

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        heap_base = reinterpret_cast<uptr>(unpack_heap_area);
        heap_limit = heap_base + 256;
        heap_next = 0;
        heap_live = 0;
    }
    uptr at(uptr off) { return heap_base + off; }
};

// Rounding is done on the start of a request, not on its end: 3 bytes leave the pointer at 3, the
// next request starts at 8 and ends at 17, the third starts at 24 and ends at 32.
TEST_F(Heap, BumpsInEightByteSteps)
{
    EXPECT_EQ(at(0), uptr(heap_alloc(3)));
    EXPECT_EQ(at(8), uptr(heap_alloc(9)));
    EXPECT_EQ(at(24), uptr(heap_alloc(8)));
    EXPECT_EQ(3, heap_live);
    EXPECT_EQ(at(32), heap_next);
}

TEST_F(Heap, SizeZeroReturnsTheAlignedPointerAndCountsAsLive)
{
    heap_alloc(5);
    EXPECT_EQ(at(8), uptr(heap_alloc(0)));
    EXPECT_EQ(2, heap_live);
    EXPECT_EQ(at(8), uptr(heap_alloc(1)));
}

TEST_F(Heap, NegativeSizeChangesNothing)
{
    heap_alloc(5);
    EXPECT_EQ(nullptr, heap_alloc(-1));
    EXPECT_EQ(1, heap_live);
    // Still 5, not 8: a negative size is refused before the aligned pointer is stored.
    EXPECT_EQ(at(5), heap_next);
}

TEST_F(Heap, RewindsOnlyWhenTheLastLiveAllocationGoes)
{
    void *a = heap_alloc(16);
    void *b = heap_alloc(16);
    heap_release(a);
    EXPECT_EQ(at(32), heap_next);
    EXPECT_EQ(at(32), uptr(heap_alloc(8)));
    heap_release(b);
    // The count goes 2, 1, 0 through these two calls, and reaching 0 is what moves heap_next back
    // to the base.
    heap_release(nullptr); // the address is not used
    EXPECT_EQ(0, heap_live);
    EXPECT_EQ(heap_base, heap_next);
    EXPECT_EQ(at(0), uptr(heap_alloc(8)));
}

TEST_F(Heap, EndingExactlyAtTheLimitFails)
{
    EXPECT_EQ(nullptr, heap_alloc(256));
    // The failed request left the bump pointer at the limit, so the state must be set afresh
    // before the 255-byte case.
    SetUp();
    EXPECT_EQ(at(0), uptr(heap_alloc(255)));
}

TEST_F(Heap, AFailedRequestIsNotWoundBack)
{
    void *a = heap_alloc(64);
    EXPECT_EQ(nullptr, heap_alloc(1000));
    // Even a small request fails now: the bump pointer stays past the limit.
    EXPECT_EQ(nullptr, heap_alloc(8));
    // Failed requests are not counted, so releasing the one block brings the count to 0 and the
    // rewind clears the overrun.
    EXPECT_EQ(1, heap_live);
    heap_release(a);
    EXPECT_EQ(at(0), uptr(heap_alloc(8)));
}

// With no live block there is no release to trigger the rewind, so even size 0 fails from then on.
TEST_F(Heap, AFailureWithNothingLiveKeepsFailing)
{
    EXPECT_EQ(nullptr, heap_alloc(1000));
    EXPECT_EQ(nullptr, heap_alloc(8));
    EXPECT_EQ(nullptr, heap_alloc(0));
    EXPECT_EQ(0, heap_live);
}

TEST_F(Heap, ZeroLimitIsUnbounded)
{
    heap_limit = 0;
    EXPECT_EQ(at(0), uptr(heap_alloc(1 << 20)));
    EXPECT_EQ(at(1 << 20), uptr(heap_alloc(8)));
}

TEST(HeapDefault, SetsUpTheStaticAreaOnlyOnce)
{
    heap_base = heap_limit = heap_next = 0;
    heap_live = 0;
    heap_setup_default();
    EXPECT_EQ(reinterpret_cast<uptr>(unpack_heap_area), heap_base);
    EXPECT_EQ(heap_base + UNPACK_HEAP_SIZE, heap_limit);
    EXPECT_EQ(0u, heap_base % 8);
    heap_base = 0x1000;
    heap_limit = 0x2000;
    heap_setup_default();
    EXPECT_EQ(0x1000u, heap_base);
    EXPECT_EQ(0x2000u, heap_limit);
}

} // namespace
