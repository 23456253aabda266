// Interrupt service and receive-overrun recovery.
#include "core_fixture.h"

namespace {

const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Each test starts with the device open and an empty trace, so the register accesses of probe and
// open are not counted.
struct Interrupt : Core {
    void SetUp() override {
        Core::SetUp();
        open();
        sim.trace.clear();
    }
    // Fills the ring with one-page frames until the controller overwrites.
    unsigned fill_ring() {
        // The running count is also the seed, so frames differ in their payload. The call that
        // ends the loop has offered one more frame than is returned, and that frame was not
        // stored.
        unsigned stored = 0;
        while (sim.receive(frame(mac, 60, uint8_t(stored))) == rx_result::stored)
            stored++;
        return stored;
    }
    unsigned isr_reads() {
        unsigned n = 0;
        for (const auto &a : sim.trace)
            n += !a.write && a.page == 0 && a.offset == 0x07;
        return n;
    }
    // The recovery's own writes: CR stop/start/transmit, RBCR, TCR and ISR.
    std::vector<reg_access> recovery_writes() {
        // CR is matched on every page, the other registers on page 0. Any other CR value is
        // dropped, so the expected list does not depend on the commands with which the drain reads
        // frames.
        std::vector<reg_access> out;
        for (const auto &a : sim.writes()) {
            bool cr = a.offset == 0x00 && (a.value == 0x21 || a.value == 0x22 || a.value == 0x26);
            bool other = a.page == 0 && (a.offset == 0x0a || a.offset == 0x0b || a.offset == 0x0d ||
                                         a.offset == 0x07);
            if (cr || other)
                out.push_back(a);
        }
        return out;
    }
};

reg_access w(uint8_t offset, uint8_t value) {
    return {true, 0, offset, value};
}

} // namespace

TEST_F(Interrupt, NothingPendingIsNotHandled) {
    EXPECT_EQ(core.interrupt(int(irq), dev), 0);
    // The whole trace is compared: the handler selects page 0 before it reads ISR, and a zero
    // there ends the call with no further access.
    const std::vector<reg_access> want = {{true, 0, 0x00, 0x20}, {false, 0, 0x07, 0x00}};
    EXPECT_EQ(sim.trace, want);
}

TEST_F(Interrupt, StoppedDeviceIsAcknowledgedAndReported) {
    tenv::set_up(dev, false);
    sim.isr = 0x45;
    EXPECT_EQ(core.interrupt(int(irq), dev), 1);
    // The bits read are written back in a single write; ISR bits are cleared by writing ones.
    EXPECT_EQ(sim.writes_to(0x07, 0), std::vector<uint8_t>{0x45});
    EXPECT_EQ(sim.isr, 0);
    EXPECT_EQ(tenv::log_count(devmsg("interrupt from stopped card")), 1);
}

TEST_F(Interrupt, ElevenPassesAtMost) {
    // The reset bit is never acknowledged by the loop, so ISR stays non-zero.
    sim.isr = ISR_RST;
    EXPECT_EQ(core.interrupt(int(irq), dev), 1);
    // One read before the first pass and one after each of the eleven passes make 12.
    EXPECT_EQ(isr_reads(), 12u);
    EXPECT_EQ(sim.isr, ISR_RST);
    EXPECT_EQ(tenv::log_count("Too much work"), 0);

    ei()->msg_enable = NETIF_MSG_INTR;
    sim.isr = ISR_RST | ISR_RDC;
    sim.trace.clear();
    EXPECT_EQ(core.interrupt(int(irq), dev), 1);
    // Status 0x80 is the reset bit alone: RDC was acknowledged during the passes.
    EXPECT_EQ(tenv::log_count("Too much work at interrupt, status 0x80"), 1);
    EXPECT_EQ(sim.writes().back(), w(0x07, 0x3f));
}

TEST_F(Interrupt, TransmitCompleteWinsOverTransmitErrorInAPass) {
    ASSERT_EQ(xmit(frame(peer, 64)), 0);
    sim.complete_tx(TSR_PTX);
    sim.isr |= ISR_TXE;
    sim.trace.clear();
    EXPECT_EQ(core.interrupt(int(irq), dev), 1);
    // First pass: from the status read to the pass's closing CR write.
    std::vector<reg_access> pass;
    // Collection starts after the first ISR read and stops at the CR write of 0x22, so what a
    // later pass does with the error bit stays out of the counts.
    bool in = false;
    for (const auto &a : sim.trace) {
        if (!in && !a.write && a.offset == 0x07) {
            in = true;
            continue;
        }
        if (in && a.write && a.offset == 0x00 && a.value == 0x22)
            break;
        if (in)
            pass.push_back(a);
    }
    unsigned tsr_reads = 0;
    std::vector<uint8_t> acks;
    for (const auto &a : pass) {
        tsr_reads += !a.write && a.offset == 0x04;
        if (a.write && a.offset == 0x07)
            acks.push_back(a.value);
    }
    EXPECT_EQ(tsr_reads, 1u);
    EXPECT_EQ(acks, std::vector<uint8_t>{0x02});
    EXPECT_EQ(dev->stats.tx_packets, 1u);
}

TEST_F(Interrupt, TallyInterruptFoldsCounters) {
    // Three different values, so that tallies folded into the wrong counter would show.
    sim.count(0x80, 3, 4);
    EXPECT_EQ(irq_now(), 1);
    EXPECT_EQ(dev->stats.rx_frame_errors, 0x80u);
    EXPECT_EQ(dev->stats.rx_crc_errors, 3u);
    EXPECT_EQ(dev->stats.rx_missed_errors, 4u);
    EXPECT_EQ(sim.isr, 0);
}

TEST_F(Interrupt, PollRunsTheServiceWithTheLineMasked) {
    ASSERT_EQ(sim.receive(frame(mac, 60)), rx_result::stored);
    // Stays -1 if the poll never reads ISR, which the check for exactly one level of masking also
    // catches.
    int depth_during = -1;
    sim.on_access = [&](const reg_access &a) {
        if (!a.write && a.offset == 0x07)
            depth_during = tenv::irq_depth(irq);
    };
    dev->netdev_ops->ndo_poll(dev);
    // The hook refers to a local variable, so it is removed before the test returns.
    sim.on_access = nullptr;
    EXPECT_EQ(depth_during, 1);
    EXPECT_EQ(tenv::received().size(), 1u);
}

TEST_F(Interrupt, OverrunRunsTheRecoverySequence) {
    unsigned stored = fill_ring();
    // The ring runs from 0x4c up to 0x80, which is 52 pages. One-page frames fill 51 of them,
    // since one page must stay free to tell a full ring from an empty one.
    EXPECT_EQ(stored, 51u);
    ASSERT_EQ(sim.isr & ISR_OVW, ISR_OVW);
    sim.trace.clear();
    EXPECT_EQ(irq_now(), 1);
    const std::vector<reg_access> want = {
        w(0x00, 0x21), w(0x0a, 0), w(0x0b, 0), w(0x0d, 0x02), w(0x00, 0x22),
        w(0x07, 0x05), // the drain
        w(0x07, 0x10), w(0x0d, 0x00),
        w(0x00, 0x22), // end of the pass
    };
    EXPECT_EQ(recovery_writes(), want);
    EXPECT_EQ(sim.trace[2], (reg_access{false, 0, 0x00, 0x22})) << "CR read first for a running transmission";
    EXPECT_EQ(dev->stats.rx_over_errors, 1u);
    EXPECT_EQ(tenv::delayed_us(), 10000ul);
    // The drain's limit of nine frames holds here too: 42 of the 51 stay in the ring, and the nine
    // freed pages let the last check store a new frame.
    EXPECT_EQ(tenv::received().size(), 9u);
    EXPECT_TRUE(sim.started());
    EXPECT_EQ(sim.tcr, 0);
    // The frame that found the ring full was counted by the controller.
    core.get_stats(dev);
    EXPECT_EQ(dev->stats.rx_missed_errors, 1u);
    // The ring takes frames again.
    EXPECT_EQ(sim.receive(frame(mac, 60)), rx_result::stored);
}

TEST_F(Interrupt, OverrunResendsOnlyATransmissionThatTheStopCutOff) {
    struct Case {
        const char *what;
        bool sending;
        bool finishes_at_stop;
        bool resend;
    } cases[] = {
        {"idle transmitter", false, false, false},
        {"transmission cut off", true, false, true},
        {"transmission done during the stop", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        core.close(dev);
        open();
        sim.wire.clear();
        dev->stats = net_device_stats();
        // Decides whether the simulated transmission completes when the controller is stopped or
        // is cut off by it.
        sim.finish_on_stop = c.finishes_at_stop;
        auto f = frame(peer, 90);
        if (c.sending) {
            ASSERT_EQ(xmit(f), 0);
        }
        fill_ring();
        // Drops the CR write of 0x26 that started the first transmission, so that a 0x26 found
        // below can only be a resend.
        sim.trace.clear();
        irq_now();
        std::vector<uint8_t> cr = sim.writes_to(0x00);
        bool resent = std::find(cr.begin(), cr.end(), 0x26) != cr.end();
        EXPECT_EQ(resent, c.resend);
        // The wire also records a frame that was cut off, so a resend gives two entries: 1 + 1.
        size_t want_frames = (c.sending ? 1u : 0u) + (c.resend ? 1u : 0u);
        ASSERT_EQ(sim.wire.size(), want_frames);
        if (c.resend) {
            EXPECT_TRUE(sim.wire[0].cut_off);
            EXPECT_EQ(sim.wire[1].bytes, f);
            EXPECT_FALSE(sim.wire[1].loopback) << "resent after TCR is back to normal";
            EXPECT_TRUE(sim.transmitting);
        }
        if (c.finishes_at_stop) {
            EXPECT_EQ(dev->stats.tx_packets, 1u);
        }
        // Drain what is left and finish any transmission.
        sim.complete_tx(TSR_PTX);
        // The ring is empty when CURR is the page after BNRY, with 0x7f followed by 0x4c. Each
        // service takes at most nine frames and acknowledges PRX, so the bit is set again by hand:
        // 42 frames need five rounds.
        while (sim.curr != uint8_t(sim.bnry + 1) &&
               !(sim.bnry == 0x7f && sim.curr == 0x4c)) {
            sim.isr |= ISR_PRX;
            ASSERT_GE(irq_now(), 1);
        }
        irq_now();
        EXPECT_EQ(ei()->txing, 0);
    }
}

TEST_F(Interrupt, RefusedWhileTheTransmitPathHoldsTheController) {
    // Set directly to stand for a transmit in progress. The handler must then leave ISR and the
    // tallies alone, because reading a tally clears it and its count would be lost.
    ei()->irq_masked = 1;
    sim.count(0, 0, 5);
    sim.isr = ISR_PRX;
    EXPECT_EQ(core.interrupt(int(irq), dev), 0);
    EXPECT_EQ(tenv::log_count(devmsg("Interrupted while interrupts are masked! isr=0x1 imr= 0")), 1);
    EXPECT_EQ(sim.cntr[2], 5) << "the missed-frame tally stays in the controller";
    EXPECT_EQ(sim.isr, ISR_PRX);
    ei()->irq_masked = 0;
    // With the flag cleared, the same five missed frames reach the statistics, so the refused
    // interrupt lost nothing.
    core.get_stats(dev);
    EXPECT_EQ(dev->stats.rx_missed_errors, 5u);
}

TEST_F(Interrupt, CardThatIsGoneGetsNoTooMuchWorkWarning) {
    // Both message classes are on, so a missing message is due to the all-ones reads and not to
    // the mask.
    ei()->msg_enable = NETIF_MSG_INTR | NETIF_MSG_RX_STATUS;
    // Differs from the page that BNRY gives (0xff + 1 wraps to 0), so the mismatch check has
    // something to find.
    ei()->ring_read_page = 0x50;
    sim.gone = true;
    EXPECT_EQ(core.interrupt(int(irq), dev), 1);
    sim.gone = false;
    EXPECT_EQ(tenv::log_count("Too much work"), 0);
    EXPECT_EQ(tenv::log_count("mismatched read page pointers"), 0) << "an all-ones card is no mismatch";
    EXPECT_EQ(ei()->ring_read_page, 0x50) << "CURR reads outside the ring: nothing is taken";
    EXPECT_EQ(sim.writes().back(), w(0x07, 0x3f)) << "the pending bits are still cleared";
}
