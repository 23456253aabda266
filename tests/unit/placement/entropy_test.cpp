/*
 * Checks how kaslr_entropy builds its number: it mixes the build identification string and the
 * zero page, XORs in one hardware value and passes the result through kaslr_spread. A test picks
 * the hardware source by faking CPUID bits and scripting the RDRAND, TSC or timer readings, then
 * compares with expected(). That helper models the mixing independently but calls the real
 * kaslr_spread, which is why the spread has fixed vectors of its own.
 */
#include "placement_fixture.h"

namespace {

// Independent model of the mixing: rotate right by 7, then XOR each whole
// little-endian word; a tail shorter than a word is not used.
u64 model_mix(u64 h, const void *p, size_t n)
{
    const u8 *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        u64 w = 0;
        // Goes from the highest byte down, so b[i] ends up as the lowest byte.
        for (int k = 7; k >= 0; k--)
            w = w << 8 | b[i + k];
        h = (h >> 7 | h << 57) ^ w;
    }
    return h;
}

class EntropyTest : public PlacementTest {
protected:
    void give_features(bool rdrand, bool tsc)
    {
        fake_cpu().set_cpuid(0, 0, 1, 0x756e6547, 0x6c65746e, 0x49656e69);
        // CPUID leaf 1 reports RDRAND in ECX bit 30 and the TSC in EDX bit 4.
        fake_cpu().set_cpuid(1, 0, 0, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0);
    }
    // Hashes bp as it is at the time of the call, so changes to it must come first.
    u64 expected(u64 extra)
    {
        u64 h = model_mix(0, build_ident_string, build_ident_size);
        h = model_mix(h, &bp, sizeof(bp));
        return kaslr_spread(h ^ extra);
    }
};

TEST(EntropyModel, MixingVectors)
{
    const u64 zero = 0;
    // Bit 0 rotated right by 7 lands in bit 57; in the next line bit 7 lands in bit 0.
    EXPECT_EQ(model_mix(1, &zero, 8), 0x0200000000000000ull);
    EXPECT_EQ(model_mix(0x80, &zero, 8), 1ull);
}

TEST(EntropySpread, Vectors)
{
    const struct {
        u64 in, out;
    } cases[] = {
        {0, 0},
        {1, 0x5d6008cbf3848dd3ull},
        {2, 0xbac01197e7091ba6ull},
        {0x8000000000000000ull, 0xaeb00465f9c246e9ull},
        {0xffffffffffffffffull, 0xffffffffffffffffull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kaslr_spread(c.in), c.out) << std::hex << c.in;
}

TEST_F(EntropyTest, RdrandOnlyMixesItsValueAndReadsNoTimer)
{
    give_features(true, false);
    fake_cpu().rdrand = {0x1234567890abcdefull};
    bp.hdr.cmd_line_ptr = 0x1000; // the zero page's contents count
    EXPECT_EQ(kaslr_entropy("Physical"), expected(0x1234567890abcdefull));
    EXPECT_TRUE(fake_ports().reads.empty());
    EXPECT_TRUE(fake_ports().writes.empty());
}

TEST_F(EntropyTest, LabelDoesNotMatter)
{
    give_features(true, false);
    fake_cpu().rdrand = {7, 7};
    EXPECT_EQ(kaslr_entropy("Physical"), kaslr_entropy("Virtual"));
}

TEST_F(EntropyTest, FailingRdrandIsTriedTenTimesThenTscAlone)
{
    // No RDRAND values are queued, so each attempt fails.
    give_features(true, true);
    fake_cpu().tsc = 0xabcdef;
    EXPECT_EQ(kaslr_entropy("Virtual"), expected(0xabcdef));
    EXPECT_EQ(fake_cpu().rdrand_calls, 10u);
    EXPECT_TRUE(fake_ports().reads.empty());
}

TEST_F(EntropyTest, TimerWhenNeitherSourceAndRereadWhileNullCount)
{
    give_features(false, false);
    // Two read-backs with the null-count flag, then status clear, count 0x5678.
    fake_ports().scripted[0x40] = {0x40, 0x11, 0x22, 0x40, 0x33, 0x44, 0x00, 0x78, 0x56};
    // Each round reads status, low byte and high byte. Status 0x40 discards the first two counts;
    // the third round gives 0x78 | 0x56 << 8 = 0x5678.
    EXPECT_EQ(kaslr_entropy("EFI"), expected(0x5678));
    EXPECT_EQ(fake_port_bytes(0x43), (std::vector<u8>{0xc2, 0xc2, 0xc2}));
}

TEST_F(EntropyTest, TimerStuckOnNullCountDoesNotHang)
{
    give_features(false, false);
    fake_ports().on_read = [](u16) -> u8 { return 0x40; };
    kaslr_entropy("Physical");
    EXPECT_GT(fake_port_bytes(0x43).size(), 1u);
}

TEST_F(EntropyTest, ZeroPageChangesTheResult)
{
    give_features(false, true);
    // A frozen counter leaves the table entry as the only difference between the calls.
    fake_cpu().tsc_step = 0;
    u64 a = kaslr_entropy("Physical");
    bp.e820_table[0].addr = 1;
    EXPECT_NE(a, kaslr_entropy("Physical"));
}

} // namespace
