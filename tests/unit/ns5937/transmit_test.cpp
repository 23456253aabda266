// The two-buffer transmit path, completion handling and time-out recovery.
#include "core_fixture.h"

namespace {

const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Each test starts with the device open and an empty register trace, so checks on the trace see
// only accesses that the test itself causes.
struct Transmit : Core {
    void SetUp() override {
        Core::SetUp();
        open();
        sim.trace.clear();
    }
};

} // namespace

TEST_F(Transmit, BackToBackFramesAlternateBuffersAndAThirdIsRefused) {
    auto f1 = frame(peer, 100, 1), f2 = frame(peer, 200, 2), f3 = frame(peer, 300, 3);
    ASSERT_EQ(xmit(f1), 0);
    ASSERT_EQ(sim.wire.size(), 1u);
    // Buffer 1 starts at page 0x40 and buffer 2 at page 0x46, which gives buffer 1 six pages of
    // 256 bytes, or 1536 bytes.
    EXPECT_EQ(sim.wire[0].start_page, 0x40);
    EXPECT_EQ(sim.wire[0].bytes, f1);
    // In tx1 and tx2 a -1 marks the buffer on the wire, a positive value is the length of a loaded
    // frame that waits, and 0 means free.
    EXPECT_EQ(ei()->tx1, -1);
    EXPECT_EQ(ei()->lasttx, -1);
    EXPECT_FALSE(queue_stopped_bit());

    ASSERT_EQ(xmit(f2), 0);
    EXPECT_EQ(sim.wire.size(), 1u) << "the second frame waits in buffer 2";
    EXPECT_EQ(ei()->tx2, 200);
    // With both buffers taken the queue stops; after the first frame alone it was still running.
    EXPECT_TRUE(queue_stopped_bit());
    EXPECT_EQ(sim.tx_start_while_busy, 0u);

    bool untouched = false;
    // The return value is 0 for a frame that was taken and 0x10 for one that stays with the
    // caller. A refusal also counts as a transmit error.
    EXPECT_EQ(xmit(f3, &untouched), 0x10);
    EXPECT_TRUE(untouched) << "a refused frame stays as it was";
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    // Bytes are counted when a frame is loaded, so both accepted frames are in already (100 + 200)
    // and the refused 300 are not. Packets are counted on completion instead.
    EXPECT_EQ(dev->stats.tx_bytes, 300u);
    // The refusal path must also leave the interrupt mask open, or the completion that frees a
    // buffer would never be delivered.
    EXPECT_EQ(sim.imr, 0x3f);

    // Completion of buffer 1 starts buffer 2 at once.
    sim.complete_tx(TSR_PTX);
    EXPECT_EQ(irq_now(), 1);
    ASSERT_EQ(sim.wire.size(), 2u);
    EXPECT_EQ(sim.wire[1].start_page, 0x46);
    EXPECT_EQ(sim.wire[1].bytes, f2);
    // lasttx reads 2 once the completion handler has started buffer 2. It becomes 10 when buffer 2
    // finishes with nothing waiting, and 20 when buffer 1 does.
    EXPECT_EQ(ei()->lasttx, 2);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->tx2, -1);
    EXPECT_FALSE(queue_stopped_bit());
    EXPECT_EQ(dev->stats.tx_packets, 1u);

    sim.complete_tx(TSR_PTX);
    EXPECT_EQ(irq_now(), 1);
    EXPECT_EQ(ei()->lasttx, 10);
    EXPECT_EQ(ei()->txing, 0);
    EXPECT_EQ(ei()->tx2, 0);
    EXPECT_EQ(dev->stats.tx_packets, 2u);
    // The alternation keeps lasttx in step with the buffer being completed, so the handler has
    // nothing to report.
    EXPECT_EQ(tenv::log_count("bogus last_tx_buffer"), 0);

    // Idle again: the next frame goes to buffer 1.
    ASSERT_EQ(xmit(f3), 0);
    EXPECT_EQ(sim.wire.back().start_page, 0x40);
}

TEST_F(Transmit, FrameLongerThanABufferIsDroppedBeforeAnyPortIsTouched) {
    // Buffer 1 busy, so that a long frame would go to buffer 2, right in
    // front of the receive ring.
    ASSERT_EQ(xmit(frame(peer, 100)), 0);
    // Buffer 2 covers pages 0x46 to 0x4b, so byte 1537 of a frame would land on the first byte of
    // page 0x4c. The copy of that page shows any spill.
    const std::vector<uint8_t> ring_page(sim.page_ptr(0x4c), sim.page_ptr(0x4c) + 256);
    long live = tenv::live_frames();
    u64 tx_bytes = dev->stats.tx_bytes;
    // 1537 is the first length too long. 32768 and 65536 catch a length squeezed into 16 bits: the
    // first turns negative when signed, and the second becomes 0.
    for (size_t len : {size_t(1537), size_t(1700), size_t(32768), size_t(65536)}) {
        SCOPED_TRACE(len);
        sim.trace.clear();
        // A dropped frame returns 0, as a sent one does, because it has been consumed and the
        // caller must not offer it again.
        EXPECT_EQ(xmit(frame(peer, len)), 0);
        EXPECT_TRUE(sim.trace.empty()) << "no register touched";
        EXPECT_EQ(tenv::live_frames(), live) << "the frame is freed";
        EXPECT_TRUE(std::equal(ring_page.begin(), ring_page.end(), sim.page_ptr(0x4c)));
        EXPECT_EQ(ei()->tx2, 0);
        EXPECT_EQ(ei()->tx1, -1);
    }
    // Four lengths give four drops, which are kept apart from tx_errors.
    EXPECT_EQ(dev->stats.tx_dropped, 4u);
    EXPECT_EQ(dev->stats.tx_bytes, tx_bytes);
    EXPECT_EQ(dev->stats.tx_errors, 0u);
    EXPECT_FALSE(queue_stopped_bit());

    // A frame that fills a buffer exactly is sent whole.
    auto full = frame(peer, 1536, 5);
    ASSERT_EQ(xmit(full), 0);
    // 1536 is 6 * 256, so the last byte ends page 0x4b and the ring page after it stays unchanged.
    EXPECT_EQ(ei()->tx2, 1536);
    sim.complete_tx(TSR_PTX);
    irq_now();
    ASSERT_EQ(sim.wire.size(), 2u);
    EXPECT_EQ(sim.wire[1].bytes, full);
    EXPECT_TRUE(std::equal(ring_page.begin(), ring_page.end(), sim.page_ptr(0x4c)));
}

TEST_F(Transmit, ShortFrameIsPaddedWithZerosToSixty) {
    auto f59 = frame(peer, 59, 7);
    ASSERT_EQ(xmit(f59), 0);
    ASSERT_EQ(sim.wire.size(), 1u);
    const auto &sent = sim.wire[0].bytes;
    // One byte short is the smallest padding case: 59 bytes of frame and a single zero.
    ASSERT_EQ(sent.size(), 60u);
    EXPECT_TRUE(std::equal(f59.begin(), f59.end(), sent.begin()));
    EXPECT_EQ(sent[59], 0);
    // The byte count goes out as a low byte in 0x05 and a high byte in 0x06, and it is the padded
    // length, not the caller's 59.
    EXPECT_EQ(sim.writes_to(0x05, 0), std::vector<uint8_t>{60});
    EXPECT_EQ(sim.writes_to(0x06, 0), std::vector<uint8_t>{0});
    EXPECT_EQ(dev->stats.tx_bytes, 60u);

    sim.complete_tx(TSR_PTX);
    irq_now();
    // Garbage left in card memory must not show through the padding.
    std::memset(sim.page_ptr(0x40), 0xee, 256);
    // Exactly 60 bytes need no padding, so the frame must go out as given.
    auto f60 = frame(peer, 60, 9);
    ASSERT_EQ(xmit(f60), 0);
    EXPECT_EQ(sim.wire.back().bytes, f60);
    auto f14 = frame(peer, 14, 3);
    sim.complete_tx(TSR_PTX);
    irq_now();
    // The 14-byte frame needs 46 bytes of padding. With 0xee in the buffer beforehand, padding
    // that only raised the byte count would send 0xee instead of zeros.
    std::memset(sim.page_ptr(0x40), 0xee, 256);
    ASSERT_EQ(xmit(f14), 0);
    const auto &s14 = sim.wire.back().bytes;
    ASSERT_EQ(s14.size(), 60u);
    EXPECT_TRUE(std::all_of(s14.begin() + 14, s14.end(), [](uint8_t b) { return b == 0; }));
    // Three frames of 59, 60 and 14 bytes each count as 60.
    EXPECT_EQ(dev->stats.tx_bytes, 180u);
}

TEST_F(Transmit, TransmitSequenceMasksControllerAndLine) {
    ASSERT_EQ(xmit(frame(peer, 64)), 0);
    // The whole trace is compared, so an extra access or a changed order fails as well. The mask
    // must be closed before the first controller access and opened after the last one, to keep the
    // interrupt handler from changing the register page in between.
    const std::vector<reg_access> want = {
        {true, 0, 0x0f, 0x00},                                  // IMR masked
        {true, 0, 0x00, 0x20}, {false, 0, 0x00, 0x22},          // trigger: page 0, busy test
        {true, 0, 0x05, 64},   {true, 0, 0x06, 0},              // byte count
        {true, 0, 0x04, 0x40}, {true, 0, 0x00, 0x26},           // start page, transmit
        {true, 0, 0x0f, 0x3f},                                  // IMR restored
    };
    EXPECT_EQ(sim.trace, want);
    EXPECT_EQ(tenv::tstamps_cloned(), 1u);
    // A software time stamp is taken only for a frame that asks for it, as the second frame does
    // through its flag.
    EXPECT_EQ(tenv::tstamps_software(), 0u);
    sim.complete_tx(TSR_PTX);
    irq_now();
    ASSERT_EQ(xmit(frame(peer, 64), nullptr, tx_flag_sw_tstamp), 0);
    EXPECT_EQ(tenv::tstamps_software(), 1u);
}

TEST_F(Transmit, CompletionStatusIsCounted) {
    // Each row gives the TSR value at completion and its effect. The pointer to member lets one
    // loop check a different counter per row. A buffer is released for TSR_PTX, TSR_ABT or TSR_FU;
    // with TSR_CRS or TSR_OWC alone it stays marked as being sent. An abort adds 16 collisions at
    // once, TSR_COL adds one.
    struct Case {
        const char *what;
        uint8_t tsr;
        bool buffer_released;
        u64 net_device_stats::*counter;
        u64 count;
        u64 collisions;
        u64 tx_errors;
    } cases[] = {
        {"sent after collisions", TSR_PTX | TSR_COL, true, &net_device_stats::tx_packets, 1, 1, 0},
        {"aborted, excess collisions", TSR_ABT, true, &net_device_stats::tx_aborted_errors, 1, 16, 1},
        {"underrun", TSR_FU, true, &net_device_stats::tx_fifo_errors, 1, 0, 1},
        {"carrier lost, not sent", TSR_CRS, false, &net_device_stats::tx_carrier_errors, 1, 0, 1},
        {"late collision, not sent", TSR_OWC, false, &net_device_stats::tx_window_errors, 1, 0, 1},
        {"heartbeat, sent", TSR_PTX | TSR_CDH, true, &net_device_stats::tx_heartbeat_errors, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Some rows leave buffer 1 marked as being sent, so the device is reopened to give the
        // next row free buffers.
        core.close(dev);
        dev->stats = net_device_stats();
        open();
        ASSERT_EQ(xmit(frame(peer, 80)), 0);
        sim.complete_tx(c.tsr);
        EXPECT_EQ(irq_now(), 1);
        EXPECT_EQ(dev->stats.*c.counter, c.count);
        EXPECT_EQ(dev->stats.collisions, c.collisions);
        EXPECT_EQ(dev->stats.tx_errors, c.tx_errors);
        EXPECT_EQ(ei()->tx1 == 0, c.buffer_released);
        EXPECT_EQ(sim.isr, 0);
    }
}

TEST_F(Transmit, CompletionWithNoBufferBeingSentOnlyCountsAndWakes) {
    // The queue is stopped by hand, since no frame was loaded that could have stopped it. The
    // completion has to wake it even though neither buffer is marked -1.
    dev->tx_queue[0].state |= 1ul << queue_stopped;
    sim.complete_tx(TSR_PTX | TSR_COL);
    EXPECT_EQ(irq_now(), 1);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->tx2, 0);
    EXPECT_EQ(dev->stats.tx_packets, 1u);
    EXPECT_EQ(dev->stats.collisions, 1u);
    EXPECT_FALSE(queue_stopped_bit());
    EXPECT_EQ(tenv::log_count("bogus"), 0);
}

TEST_F(Transmit, UnexpectedLastBufferIsReportedAndHandled) {
    ASSERT_EQ(xmit(frame(peer, 80)), 0);
    // xmit left -1 here, which the handler accepts for buffer 1. The value 20 contradicts tx1 =
    // -1, so it is reported, and the buffer is released all the same.
    ei()->lasttx = 20;
    sim.complete_tx(TSR_PTX);
    irq_now();
    EXPECT_EQ(tenv::log_count("ns5937-sim: bogus last_tx_buffer 20, tx1=-1"), 1);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->lasttx, 20);
}

TEST_F(Transmit, TimeOutResetsAndRestartsTheController) {
    ASSERT_EQ(xmit(frame(peer, 80)), 0);
    ASSERT_EQ(xmit(frame(peer, 90)), 0);
    EXPECT_TRUE(queue_stopped_bit());
    tenv::advance_jiffies(300);
    sim.trace.clear();
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    EXPECT_EQ(board_of(dev)->resets, 1u);
    // A time-out counts as one error, although two loaded frames are discarded with it.
    EXPECT_EQ(dev->stats.tx_errors, 1u);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->tx2, 0);
    EXPECT_EQ(ei()->txing, 0);
    EXPECT_FALSE(queue_stopped_bit());
    EXPECT_TRUE(sim.started());
    EXPECT_EQ(sim.imr, 0x3f);
    EXPECT_EQ(sim.tcr, 0);
    EXPECT_EQ(sim.rcr, 0x04);
    // TSR and ISR are read first, then the full set-up with start runs.
    ASSERT_GE(sim.trace.size(), 3u);
    // The value is compared with itself, so this checks only that the first access is a read of
    // page 0, offset 0x04.
    EXPECT_EQ(sim.trace[0], (reg_access{false, 0, 0x04, sim.trace[0].value}));
    EXPECT_EQ(sim.trace[1], (reg_access{false, 0, 0x07, 0}));
    EXPECT_EQ(sim.trace[2], (reg_access{true, 0, 0x00, 0x21}));
    // No transmission was ever completed and ISR read 0: the port choice
    // toggles, and back again on a second such time-out.
    EXPECT_EQ(ei()->port_select, 1);
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    EXPECT_EQ(ei()->port_select, 0);

    // The controller sends again.
    ASSERT_EQ(xmit(frame(peer, 70)), 0);
    EXPECT_EQ(sim.wire.back().bytes.size(), 70u);
    sim.complete_tx(TSR_PTX);
    irq_now();
    EXPECT_EQ(dev->stats.tx_packets, 1u);
    // tx_packets is 1 by now, which is what stops the port choice from toggling.
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    EXPECT_EQ(ei()->port_select, 0) << "a device that has sent keeps its port";
}

TEST_F(Transmit, DebugMessagesNeedTheirSiteAndTheirClass) {
    if (!tenv::enable_debug("No Tx buffers free") || !tenv::enable_debug("Tx timed out"))
        GTEST_SKIP() << "this host has no debug-message control";
    ASSERT_EQ(xmit(frame(peer, 100)), 0);
    ASSERT_EQ(xmit(frame(peer, 120)), 0);
    // The message site is enabled but its class is not, so this refusal logs nothing; the second
    // one, after msg_enable is set, accounts for the single line counted below.
    EXPECT_EQ(xmit(frame(peer, 130)), 0x10);
    EXPECT_EQ(tenv::log_count("No Tx buffers free!"), 0) << "tx_err is off";
    ei()->msg_enable = NETIF_MSG_TX_ERR;
    EXPECT_EQ(xmit(frame(peer, 130)), 0x10);
    EXPECT_EQ(tenv::log_count(devmsg("No Tx buffers free! tx1=-1 tx2=120 last=-1")), 1);

    tenv::advance_jiffies(300);
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    EXPECT_EQ(tenv::log_count("Tx timed out, cable problem? TSR= 0, ISR= 0, t=300"), 1);
}

TEST_F(Transmit, TimeOutReasonAndPortChoiceFollowTheStatusRead) {
    ASSERT_TRUE(tenv::enable_debug("Tx timed out"));
    // TSR_ABT decides the reason first, then a non-zero ISR means a lost interrupt, and what
    // remains is a cable problem. The port toggles only when ISR and tx_packets are both 0,
    // whatever the reason: row two reports collisions but keeps port 0 because ISR is 0x2.
    struct Case {
        uint8_t tsr, isr;
        u64 tx_packets;
        const char *line;
        uint8_t port_select_after;
    } cases[] = {
        {TSR_ABT, 0, 0, "Tx timed out, excess collisions. TSR=0x8, ISR= 0, t=5", 1},
        {TSR_ABT, ISR_PTX, 0, "Tx timed out, excess collisions. TSR=0x8, ISR=0x2, t=5", 0},
        {0, ISR_PTX, 0, "Tx timed out, lost interrupt? TSR= 0, ISR=0x2, t=5", 0},
        {TSR_PTX, 0, 0, "Tx timed out, cable problem? TSR=0x1, ISR= 0, t=5", 1},
        {0, 0, 3, "Tx timed out, cable problem? TSR= 0, ISR= 0, t=5", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        core.close(dev);
        open();
        tenv::clear_log();
        ei()->port_select = 0;
        dev->stats = net_device_stats();
        dev->stats.tx_packets = c.tx_packets;
        // The status registers are set directly, after open(), since initialising the controller
        // clears ISR.
        sim.tsr = c.tsr;
        sim.isr = c.isr;
        tenv::advance_jiffies(5);
        dev->netdev_ops->ndo_tx_timeout(dev, 0);
        EXPECT_EQ(tenv::log_lines(7, devmsg(c.line)), 1);
        EXPECT_EQ(ei()->port_select, c.port_select_after);
        EXPECT_EQ(dev->stats.tx_errors, 1u);
        EXPECT_EQ(sim.isr, 0) << "re-initialised";
    }
}

TEST_F(Transmit, BufferLoadedWhileTheTransmitterIsFoundBusyIsMarkedAsSent) {
    // A transmission the core does not know of keeps the transmitter busy.
    sim.transmitting = true;
    ASSERT_EQ(xmit(frame(peer, 80)), 0);
    EXPECT_EQ(tenv::log_count("trigger_send() called with the transmitter busy"), 1);
    EXPECT_TRUE(sim.wire.empty());
    EXPECT_EQ(sim.writes_to(0x00, 0), std::vector<uint8_t>{0x20}) << "no transmit command";
    EXPECT_TRUE(sim.writes_to(0x05, 0).empty());
    EXPECT_EQ(ei()->tx1, -1);
    EXPECT_EQ(ei()->lasttx, -1);
    EXPECT_EQ(ei()->txing, 1);
    EXPECT_EQ(dev->stats.tx_bytes, 80u);
    // The next completion releases the buffer.
    sim.complete_tx(TSR_PTX);
    EXPECT_EQ(irq_now(), 1);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->lasttx, 20);
    EXPECT_EQ(ei()->txing, 0);
}
