// The simulated controller's own behaviour, which the core's tests rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "ns5937_sim.h"

using namespace ns5937sim;

namespace {

// A controller started with the ring at 0x4c-0x7f and transmit buffers at 0x40.
struct Started : ::testing::Test {
    controller c;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Tests may call this again in mid-run, since it replaces the controller and programs it from
    // scratch.
    void SetUp() override {
        c = controller();
        // The order matters because the command register selects the page: 0x21 stops in page 0
        // for the ring limits, 0x61 opens page 1 for the station address and the current page, and
        // 0x22 returns to page 0 and starts.
        c.reg_write(0x00, 0x21);
        c.reg_write(0x01, 0x4c);
        c.reg_write(0x02, 0x80);
        // The boundary sits on the last ring page, one behind the current page 0x4c once the ring
        // wraps, so the ring begins empty.
        c.reg_write(0x03, 0x7f);
        c.reg_write(0x00, 0x61);
        for (int i = 0; i < 6; i++)
            c.reg_write(1 + i, mac[i]);
        c.reg_write(0x07, 0x4c);
        c.reg_write(0x00, 0x22);
        c.reg_write(0x0c, RCR_AB);
        c.reg_write(0x0f, 0x3f);
        c.trace.clear();
    }
    // len must be at least 6, because the destination address is copied in unconditionally. The
    // pattern after it varies by position, so shifted data shows up.
    std::vector<uint8_t> frame(const uint8_t *dst, size_t len, uint8_t fill = 0) {
        std::vector<uint8_t> f(len, fill);
        std::memcpy(f.data(), dst, 6);
        for (size_t i = 6; i < len; i++)
            f[i] = uint8_t(i * 7 + fill);
        return f;
    }
    // Index 31 becomes register 8 + 3 and bit 7. The write replaces the other seven bits of that
    // register, and the controller is left in page 0.
    void set_mar(unsigned idx) {
        c.reg_write(0x00, 0x60);
        c.reg_write(8 + idx / 8, uint8_t(1u << (idx % 8)));
        c.reg_write(0x00, 0x20);
    }
};

} // namespace

TEST_F(Started, PagesSelectTheRegisterBankAndCrReadsBack) {
    c.reg_write(0x00, 0x60);
    // 0x60 only selects page 1; bit 0x02, left from the start command, stays set and reads back.
    EXPECT_EQ(c.reg_read(0x00), 0x62);
    EXPECT_EQ(c.reg_read(0x01), mac[0]);
    EXPECT_EQ(c.reg_read(0x07), 0x4c); // CURR
    c.reg_write(0x00, 0x20);
    EXPECT_EQ(c.reg_read(0x03), 0x7f); // BNRY in page 0
    EXPECT_EQ(c.bad_accesses, 0u);
    c.reg_read(0x01); // page 0 offset 1 is write-only
    EXPECT_EQ(c.bad_accesses, 1u);
}

TEST_F(Started, InterruptStatusClearsOnlyTheBitsWrittenAsOne) {
    c.isr = 0x3f;
    c.reg_write(0x07, 0x05);
    // 0x3f without the bits of 0x05 is 0x3a.
    EXPECT_EQ(c.reg_read(0x07), 0x3a);
    EXPECT_TRUE(c.irq_line());
    // Pending 0x3a and mask 0x05 share no bit, so the line drops although ISR is not empty.
    c.reg_write(0x0f, 0x05);
    EXPECT_FALSE(c.irq_line()); // level follows ISR & IMR
    c.reg_write(0x07, 0xff);
    EXPECT_EQ(c.isr, 0);
}

TEST_F(Started, TalliesClearWhenReadAndRaiseCntAtHalfRange) {
    c.count(1, 2, 3);
    EXPECT_EQ(c.reg_read(0x0d), 1);
    EXPECT_EQ(c.reg_read(0x0e), 2);
    EXPECT_EQ(c.reg_read(0x0f), 3);
    EXPECT_EQ(c.reg_read(0x0f), 0);
    EXPECT_EQ(c.isr & ISR_CNT, 0);
    // 0x80 is half of the 8-bit range; the counts of 1, 2 and 3 raised nothing.
    c.count(0, 0x80, 0);
    EXPECT_EQ(c.isr & ISR_CNT, ISR_CNT);
}

TEST(SimHash, IndexIsTopSixBitsOfTheFilterCrc) {
    const uint8_t all_hosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // This is the address used as multicast in the reception test, which is why that test sets
    // filter bit 31.
    EXPECT_EQ(controller::hash_index(all_hosts), 31u);
    EXPECT_EQ(controller::hash_index(bcast), 63u);
}

TEST_F(Started, ReceptionFollowsReceiveConfiguration) {
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 9};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    // The multicast rows show that both the RCR_AM bit and the filter bit are needed. The monitor
    // row also sets RCR_PRO and still stores nothing.
    struct Case {
        const char *what;
        uint8_t rcr;
        bool hash_bit;
        const uint8_t *dst;
        rx_result want;
    } cases[] = {
        {"own address", RCR_AB, false, mac, rx_result::stored},
        {"other unicast", RCR_AB, false, other, rx_result::filtered},
        {"other unicast, promiscuous", RCR_PRO, false, other, rx_result::stored},
        {"broadcast accepted", RCR_AB, false, bcast, rx_result::stored},
        {"broadcast refused", 0, false, bcast, rx_result::filtered},
        {"multicast, no AM", RCR_AB, true, mcast, rx_result::filtered},
        {"multicast, bit clear", RCR_AB | RCR_AM, false, mcast, rx_result::filtered},
        {"multicast, bit set", RCR_AB | RCR_AM, true, mcast, rx_result::stored},
        {"monitor", RCR_MON | RCR_PRO, false, mac, rx_result::monitor},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A new controller for each row brings curr back to 0x4c and drops filter bits set by an
        // earlier row.
        SetUp();
        c.reg_write(0x0c, k.rcr);
        if (k.hash_bit)
            set_mar(31);
        auto f = frame(k.dst, 60);
        EXPECT_EQ(c.receive(f), k.want);
        // curr moves only for a stored frame, so a filtered or monitored one takes no ring space.
        EXPECT_EQ(c.curr != 0x4c, k.want == rx_result::stored);
    }
    // The last row left monitor mode on, so this also shows that a stopped controller reports
    // stopped before it looks at the mode.
    c.reg_write(0x00, 0x21);
    EXPECT_EQ(c.receive(frame(mac, 60)), rx_result::stopped);
}

TEST_F(Started, StoredFrameHasHeaderAndWrapsTheRing) {
    // Move the controller to the last ring page so that a 300-byte frame
    // runs past the ring's end.
    c.curr = 0x7f;
    c.bnry = 0x7e;
    auto f = frame(mac, 300, 3);
    ASSERT_EQ(c.receive(f), rx_result::stored);
    const uint8_t *hdr = c.page_ptr(0x7f);
    EXPECT_EQ(hdr[0], RSR_PRX);
    EXPECT_EQ(hdr[1], 0x4d); // 304 bytes: 304/256+1 = 2 pages: 0x7f, 0x4c
    EXPECT_EQ(hdr[2] | hdr[3] << 8, 304);
    EXPECT_EQ(c.curr, 0x4d);
    // The 4-byte header leaves 252 bytes in page 0x7f, and the other 48 continue at the ring's
    // first page.
    EXPECT_EQ(std::memcmp(hdr + 4, f.data(), 252), 0);
    EXPECT_EQ(std::memcmp(c.page_ptr(0x4c), f.data() + 252, 48), 0);
    EXPECT_EQ(c.isr & ISR_PRX, ISR_PRX);
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The next frame starts at curr, now 0x4d, and its status carries RSR_PHY because the address
    // is broadcast.
    ASSERT_EQ(c.receive(frame(bcast, 60)), rx_result::stored);
    EXPECT_EQ(c.page_ptr(0x4d)[0], RSR_PRX | RSR_PHY);
}

TEST_F(Started, FullRingRaisesOverwriteAndCountsMissed) {
    // 52 ring pages; BNRY behind CURR leaves 51 free: 25 frames of 2 pages fit.
    auto f = frame(mac, 400);
    for (int i = 0; i < 25; i++)
        ASSERT_EQ(c.receive(f), rx_result::stored) << i;
    EXPECT_EQ(c.isr & ISR_OVW, 0);
    EXPECT_EQ(c.receive(f), rx_result::overwrite);
    EXPECT_EQ(c.isr & ISR_OVW, ISR_OVW);
    EXPECT_EQ(c.cntr[2], 1);
    EXPECT_NE(c.curr, c.bnry); // the controller never writes into BNRY's page
    // Freeing pages by moving BNRY lets frames in again.
    c.reg_write(0x03, 0x4f);
    EXPECT_EQ(c.receive(f), rx_result::stored);
}

TEST_F(Started, TransmissionRunsUntilTheTestCompletesIt) {
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i);
    // Card memory is addressed in bytes, so page 0x46 is at 0x46 * 256.
    c.mem_write(0x46 * 256, data.data(), data.size());
    c.reg_write(0x05, 100);
    c.reg_write(0x06, 0);
    c.reg_write(0x04, 0x46);
    c.reg_write(0x00, 0x26);
    ASSERT_EQ(c.wire.size(), 1u);
    EXPECT_EQ(c.wire[0].bytes, data);
    EXPECT_EQ(c.wire[0].start_page, 0x46);
    EXPECT_EQ(c.reg_read(0x00) & CR_TXP, CR_TXP);
    // A second start before completion is counted instead of being silently accepted.
    c.reg_write(0x00, 0x26);
    EXPECT_EQ(c.tx_start_while_busy, 1u);
    c.complete_tx(TSR_PTX | TSR_COL);
    EXPECT_EQ(c.reg_read(0x00) & CR_TXP, 0);
    EXPECT_EQ(c.reg_read(0x04), TSR_PTX | TSR_COL);
    EXPECT_EQ(c.isr, ISR_PTX);
    // ISR is cleared first, so the check after the aborted run sees ISR_TXE alone.
    c.reg_write(0x07, 0xff);
    c.reg_write(0x00, 0x26);
    c.complete_tx(TSR_ABT);
    EXPECT_EQ(c.isr, ISR_TXE);
}

TEST_F(Started, StopCutsOffTransmissionAndLoopbackKeepsOffTheWire) {
    c.reg_write(0x0d, TCR_LOOPBACK);
    c.reg_write(0x05, 60);
    c.reg_write(0x00, 0x26);
    c.reg_write(0x00, 0x21);
    // The stop also clears the transmit bit, so the command register reads exactly what was
    // written.
    EXPECT_EQ(c.reg_read(0x00), 0x21);
    ASSERT_EQ(c.wire.size(), 1u);
    EXPECT_TRUE(c.wire[0].loopback);
    EXPECT_TRUE(c.wire[0].cut_off);
    EXPECT_EQ(c.tx_cut_off, 1u);
    // A transmission that was cut off raises neither completion interrupt, so software waiting for
    // one would wait for ever.
    EXPECT_EQ(c.isr & (ISR_PTX | ISR_TXE), 0);
}
