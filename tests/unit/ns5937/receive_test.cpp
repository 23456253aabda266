// The receive-ring drain.
#include "core_fixture.h"

namespace {

struct Receive : Core {
    void SetUp() override {
        Core::SetUp();
        open();
        sim.trace.clear();
    }
    std::vector<std::vector<uint8_t>> &received() { return tenv::received(); }

    // Puts the ring as if the frames before `page` had been drained.
    void ring_at(uint8_t page) {
        sim.curr = page;
        sim.bnry = page == board_ring_first_page ? uint8_t(board_ring_stop_page - 1) : uint8_t(page - 1);
        ei()->ring_read_page = page;
    }
};

} // namespace

TEST_F(Receive, OneCallTakesAtMostNineFrames) {
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 10; i++) {
        sent.push_back(frame(mac, 60 + i, uint8_t(i)));
        ASSERT_EQ(sim.receive(sent.back()), rx_result::stored);
    }
    EXPECT_EQ(irq_now(), 1);
    ASSERT_EQ(received().size(), 9u);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(received()[i], sent[i]) << i;
    EXPECT_EQ(sim.bnry, 0x4c + 8);
    EXPECT_EQ(sim.writes_to(0x07, 0), std::vector<uint8_t>{0x05}) << "PRX and RXE acknowledged";
    EXPECT_EQ(dev->stats.rx_packets, 9u);
    EXPECT_EQ(dev->stats.rx_bytes, u64(60 * 9 + 36));
    EXPECT_EQ(tenv::received_protocol()[0], 0x0008) << "protocol in network order";

    // The tenth waits for the next receive interrupt.
    sent.push_back(frame(mac, 80, 10));
    ASSERT_EQ(sim.receive(sent.back()), rx_result::stored);
    irq_now();
    ASSERT_EQ(received().size(), 11u);
    EXPECT_EQ(received()[9], sent[9]);
    EXPECT_EQ(received()[10], sent[10]);
    EXPECT_EQ(sim.bnry + 1, sim.curr);
}

TEST_F(Receive, EmptyRingReadsNothingAndAcknowledges) {
    sim.isr = ISR_PRX;
    irq_now();
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(sim.writes_to(0x07, 0), std::vector<uint8_t>{0x05});
    EXPECT_EQ(sim.writes_to(0x03, 0), std::vector<uint8_t>{});
}

TEST_F(Receive, FrameThatWrapsTheRingArrivesByteExact) {
    // 24 frames of two pages bring the controller to page 0x7c.
    for (int batch = 0; batch < 3; batch++) {
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(sim.receive(frame(mac, 400, uint8_t(i))), rx_result::stored);
        irq_now();
    }
    ASSERT_EQ(received().size(), 24u);
    ASSERT_EQ(sim.curr, 0x7c);
    // Two pages up to the ring's last page, then one of three pages that
    // runs from 0x7e over 0x7f into 0x4c.
    auto a = frame(mac, 400, 0x55);
    auto b = frame(mac, 700, 0x77);
    ASSERT_EQ(sim.receive(a), rx_result::stored);
    ASSERT_EQ(sim.receive(b), rx_result::stored);
    ASSERT_EQ(sim.page_ptr(0x7e)[1], 0x4d);
    irq_now();
    ASSERT_EQ(received().size(), 26u);
    EXPECT_EQ(received()[24], a);
    EXPECT_EQ(received()[25], b);
    EXPECT_EQ(sim.bnry, 0x4c);
    EXPECT_EQ(ei()->ring_read_page, 0x4d);
    EXPECT_EQ(dev->stats.rx_errors, 0u);
    EXPECT_EQ(tenv::log_count("inconsistency"), 0);
}

TEST_F(Receive, HeadersAreCheckedAndBadFramesCounted) {
    struct Case {
        const char *what;
        uint8_t page, status, nxpg;
        uint16_t size;
        uint8_t curr_after;
        unsigned delivered;
        u64 rx_errors, length_errors, fifo_errors, multicast;
        int notices;
        uint8_t bnry_after, read_page_after;
    } cases[] = {
        {"smallest accepted size", 0x4c, 0x01, 0x4d, 64, 0x4d, 1, 0, 0, 0, 0, 0, 0x4c, 0x4d},
        {"largest accepted size", 0x4c, 0x01, 0x52, 1522, 0x52, 1, 0, 0, 0, 0, 0, 0x51, 0x52},
        {"too short", 0x4c, 0x01, 0x4d, 63, 0x4d, 0, 1, 1, 0, 0, 0, 0x4c, 0x4d},
        {"too long", 0x4c, 0x01, 0x52, 1523, 0x52, 0, 1, 1, 0, 0, 0, 0x51, 0x52},
        {"bad status", 0x4c, 0x02, 0x4d, 100, 0x4d, 0, 1, 0, 0, 0, 0, 0x4c, 0x4d},
        {"FIFO overrun status", 0x4c, 0x08, 0x4d, 100, 0x4d, 0, 1, 0, 1, 0, 0, 0x4c, 0x4d},
        {"multicast destination", 0x4c, 0x21, 0x4d, 100, 0x4d, 1, 0, 0, 0, 1, 0, 0x4c, 0x4d},
        {"one page skipped", 0x4c, 0x01, 0x4e, 100, 0x4e, 1, 0, 0, 0, 0, 0, 0x4d, 0x4e},
        // An inconsistent header drops everything up to CURR.
        {"inconsistent next page", 0x4c, 0x01, 0x60, 100, 0x56, 0, 1, 0, 0, 0, 0, 0x55, 0x56},
        {"inconsistent, CURR at ring start", 0x50, 0x01, 0x60, 100, 0x4c, 0, 1, 0, 0, 0, 0, 0x7f, 0x4c},
        // Next page at the ring's end: notice, continue at the first page.
        {"next page at ring stop", 0x7f, 0x01, 0x80, 100, 0x4c, 1, 0, 0, 0, 0, 1, 0x7f, 0x4c},
        // The controller at most skips one page behind a frame, and never
        // goes past its own current page.
        {"largest accepted size, one page skipped", 0x4c, 0x01, 0x53, 1522, 0x53, 1, 0, 0, 0, 0, 0, 0x52, 0x53},
        {"one page skipped, past CURR", 0x4c, 0x01, 0x4e, 100, 0x4d, 0, 1, 0, 0, 0, 0, 0x4c, 0x4d},
        // A frame that does not wrap, with a next page that passes the
        // check as next - ring size: that page lies below the ring, the
        // header is inconsistent.
        {"next page below ring", 0x50, 0x01, 0x51 - 0x34, 100, 0x51, 0, 1, 0, 0, 0, 0, 0x50, 0x51},
        // A header of a refused size moves on by its next page only when
        // that lies one to seven pages ahead within the ring; otherwise it
        // is inconsistent and the read position follows CURR.
        {"too short at the ring's last page, next page wraps", 0x7f, 0x01, 0x4c, 63, 0x4c, 0, 1, 1, 0, 0, 0, 0x7f, 0x4c},
        {"too short, next page at ring stop", 0x7f, 0x01, 0x80, 63, 0x4c, 0, 1, 1, 0, 0, 1, 0x7f, 0x4c},
        {"too long, next page seven ahead", 0x4c, 0x01, 0x53, 1523, 0x53, 0, 1, 1, 0, 0, 0, 0x52, 0x53},
        {"too long, next page eight ahead", 0x4c, 0x01, 0x54, 0x06ff, 0x54, 0, 1, 0, 0, 0, 0, 0x53, 0x54},
        {"too short, next page past ring stop", 0x7f, 0x01, 0x81, 63, 0x4e, 0, 1, 0, 0, 0, 0, 0x4d, 0x4e},
        {"too short, next page below ring", 0x50, 0x01, 0x51 - 0x34, 63, 0x51, 0, 1, 0, 0, 0, 0, 0x50, 0x51},
        {"refused size, next page three back", 0x4f, 0x01, 0x4c, 0xfc00, 0x50, 0, 1, 0, 0, 0, 0, 0x4f, 0x50},
        {"refused size, next page its own", 0x4c, 0x01, 0x4c, 0xff40, 0x4d, 0, 1, 0, 0, 0, 0, 0x4c, 0x4d},
        {"refused size, next page nine ahead", 0x4c, 0x01, 0x55, 0x0800, 0x56, 0, 1, 0, 0, 0, 0, 0x55, 0x56},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        core.close(dev);
        open();
        dev->stats = net_device_stats();
        tenv::clear_received();
        tenv::clear_log();
        ring_at(c.page);
        auto data = frame(mac, std::min(c.size - 4u, 1518u), c.page);
        sim.plant(c.status, c.nxpg, c.size, data.data(), data.size(), c.curr_after);
        irq_now();
        EXPECT_EQ(received().size(), c.delivered);
        if (c.delivered && !received().empty()) {
            EXPECT_TRUE(received()[0] == data);
        }
        EXPECT_EQ(dev->stats.rx_packets, c.delivered);
        EXPECT_EQ(dev->stats.rx_errors, c.rx_errors);
        EXPECT_EQ(dev->stats.rx_length_errors, c.length_errors);
        EXPECT_EQ(dev->stats.rx_fifo_errors, c.fifo_errors);
        EXPECT_EQ(dev->stats.multicast, c.multicast);
        EXPECT_EQ(tenv::log_count("next frame inconsistency"), c.notices);
        EXPECT_EQ(sim.bnry, c.bnry_after);
        EXPECT_EQ(ei()->ring_read_page, c.read_page_after);
    }
}

TEST_F(Receive, MessagesFollowTheirClasses) {
    ei()->msg_enable = NETIF_MSG_RX_ERR | NETIF_MSG_RX_STATUS;
    ring_at(0x4c);
    auto data = frame(mac, 96);
    sim.plant(0x02, 0x4d, 100, data.data(), data.size(), 0x4d);
    irq_now();
    EXPECT_EQ(tenv::log_count(devmsg("bogus packet: status=0x2 nxpg=0x4d size=100")), 1);
    // The controller's read position disagrees with the core's.
    ei()->ring_read_page = 0x60;
    ASSERT_EQ(sim.receive(frame(mac, 60)), rx_result::stored);
    irq_now();
    EXPECT_EQ(tenv::log_count("mismatched read page pointers 4d vs 60"), 1);
    ei()->msg_enable = 0;
    sim.plant(0x02, 0x4f, 100, data.data(), data.size(), 0x4f);
    irq_now();
    EXPECT_EQ(tenv::log_count("bogus packet:"), 1);
}

TEST_F(Receive, FailedAllocationLeavesTheFrameInTheRing) {
    ei()->msg_enable = NETIF_MSG_RX_ERR;
    auto f = frame(mac, 100);
    ASSERT_EQ(sim.receive(f), rx_result::stored);
    tenv::fail_rx_allocs(1);
    irq_now();
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(dev->stats.rx_dropped, 1u);
    EXPECT_EQ(sim.bnry, 0x7f);
    EXPECT_EQ(sim.writes_to(0x07, 0), std::vector<uint8_t>{0x05});
    EXPECT_EQ(tenv::log_count("Couldn't allocate a sk_buff of size 100"), 1);
    ASSERT_EQ(sim.receive(frame(mac, 70)), rx_result::stored);
    irq_now();
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0], f);
}

TEST_F(Receive, BoundaryReadOutsideTheRingRestartsAtTheFirstPage) {
    // BNRY + 1 at or beyond the ring's stop page, or below its first page
    // (0xff reads as page 0): the frame at the ring's first page is read,
    // never a page outside the ring.
    const uint8_t bnry_read[] = {0x7f, 0x90, 0xff, 0x4a, 0x20};
    for (uint8_t b : bnry_read) {
        SCOPED_TRACE(int(b));
        core.close(dev);
        open();
        tenv::clear_received();
        sim.bnry = b;
        auto data = frame(mac, 96, b);
        sim.plant(0x01, 0x4d, 100, data.data(), data.size(), 0x4d);
        irq_now();
        ASSERT_EQ(received().size(), 1u);
        EXPECT_EQ(received()[0], data);
        EXPECT_EQ(ei()->ring_read_page, 0x4d);
        EXPECT_EQ(sim.bnry, 0x4c);
        EXPECT_EQ(dev->stats.rx_errors, 0u);
        EXPECT_EQ(sim.mem_faults, 0u);
    }
}

TEST_F(Receive, HeaderNeverTakesTheReadPositionBackOrPastCurr) {
    // A header whose next page passes the consistency test but lies behind
    // the read position, at its own page, or past the controller's current
    // page: no frame already delivered is delivered again, and reception
    // goes on. Before the header, either a few frames or the ring filled
    // once round (every page then holds a frame already delivered); either
    // way the header lies at 0x4f and CURR follows it at 0x50.
    struct Case {
        const char *what;
        int before;
        uint16_t size;
        uint8_t nxpg;
    } cases[] = {
        {"refused size, next page three back", 3, 0xfc00, 0x4c},
        {"refused size, next page its own", 3, 0xff40, 0x4f},
        {"accepted size, next page below the ring", 3, 100, 0x1c},
        {"accepted size, next page past CURR", 55, 1000, 0x54},
        {"refused size, next page past CURR", 55, 1523, 0x56},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        core.close(dev);
        open();
        dev->stats = net_device_stats();
        tenv::clear_received();
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < c.before; i++) {
            sent.push_back(frame(mac, 60, uint8_t(i)));
            ASSERT_EQ(sim.receive(sent.back()), rx_result::stored);
            if (i % 8 == 7 || i == c.before - 1)
                irq_now();
        }
        ASSERT_TRUE(received() == sent);
        ASSERT_EQ(sim.curr, 0x4f);
        auto junk = frame(mac, 60, 0x99);
        sim.plant(0x01, c.nxpg, c.size, junk.data(), junk.size(), 0x50);
        irq_now();
        EXPECT_EQ(received().size(), sent.size()) << "no frame delivered again";
        EXPECT_EQ(dev->stats.rx_errors, 1u);
        EXPECT_EQ(ei()->ring_read_page, 0x50);
        EXPECT_EQ(sim.bnry, 0x4f);
        for (int i = 0; i < 2; i++) {
            sent.push_back(frame(mac, 70, uint8_t(0x80 + i)));
            ASSERT_EQ(sim.receive(sent.back()), rx_result::stored);
            irq_now();
        }
        EXPECT_TRUE(received() == sent) << received().size() << " frames delivered, " << sent.size() << " sent";
        EXPECT_EQ(dev->stats.rx_packets, sent.size());
    }
}

TEST_F(Receive, CurrReadOutsideTheRingTakesNothing) {
    // With the ring filled once round, every page ahead of the read
    // position holds a frame already delivered. A CURR read below the ring,
    // at its stop page or beyond it says nothing of where the controller
    // is: nothing is taken until CURR reads back inside the ring.
    const uint8_t curr_read[] = {0x00, 0x4b, 0x80, 0x90, 0xff};
    for (uint8_t bad : curr_read) {
        SCOPED_TRACE(int(bad));
        core.close(dev);
        open();
        dev->stats = net_device_stats();
        tenv::clear_received();
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 55; i++) {
            sent.push_back(frame(mac, 60, uint8_t(i)));
            ASSERT_EQ(sim.receive(sent.back()), rx_result::stored);
            if (i % 8 == 7 || i == 54)
                irq_now();
        }
        ASSERT_TRUE(received() == sent);
        const uint8_t curr = sim.curr;
        sim.curr = bad;
        sim.isr |= ISR_PRX;
        irq_now();
        EXPECT_EQ(received().size(), sent.size()) << "frames delivered again";
        EXPECT_EQ(ei()->ring_read_page, curr);
        EXPECT_EQ(sim.bnry + 1, curr);
        sim.curr = curr;
        sent.push_back(frame(mac, 70, 0x80));
        ASSERT_EQ(sim.receive(sent.back()), rx_result::stored);
        irq_now();
        EXPECT_TRUE(received() == sent) << received().size() << " frames delivered, " << sent.size() << " sent";
        EXPECT_EQ(dev->stats.rx_packets, sent.size());
    }
}
