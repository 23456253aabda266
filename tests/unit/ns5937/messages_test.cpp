// Every message of the core: its exact text, its level, the message class
// that gates it and, for debug messages, the call site that must be on.
#include "core_fixture.h"

#include <functional>

namespace {

// Provokes the core's messages one at a time from a table and checks that each appears exactly
// once, at its level and with its full text. A table entry supplies the expected line, the class
// that gates it, an optional debug call site and a closure that causes it. The loop at the end
// runs that closure up to three times: with the site off, with the class missing, and with both in
// place. The runs share one device and one simulator, so fresh() has to come before each of them
// to undo what the previous closure left behind.
const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

struct Messages : Core {
    void SetUp() override {
        Core::SetUp();
        open();
    }

    // A freshly opened device with an empty ring, idle transmitter and an
    // empty log.
    void fresh() {
        // The simulator state is repaired first, because an entry may have left a transmission
        // running or a faulty address register, and the reopening below works on that same
        // controller.
        sim.transmitting = false;
        sim.par_faulty[2] = 0;
        // Undoes the entry that marks the device as down, before the device is closed and opened
        // again.
        tenv::set_up(dev, true);
        core.close(dev);
        ei()->msg_enable = 0;
        ei()->irq_masked = 0;
        ASSERT_EQ(core.open(dev), 0);
        dev->stats = net_device_stats();
        tenv::clear_received();
        // The log is cleared last, so that lines printed while closing and opening are not
        // counted.
        tenv::clear_log();
    }

    // A received frame planted at the ring page the core reads next.
    void plant_at(uint8_t page, uint8_t status, uint8_t nxpg, uint16_t size, uint8_t curr_after) {
        sim.curr = page;
        // BNRY trails the read page by one, as after a normal drain. This holds for pages above
        // the ring's first; 0x4c would give 0x4b, outside the ring.
        sim.bnry = uint8_t(page - 1);
        ei()->ring_read_page = page;
        // The size in a ring header includes the four header bytes, so 100 stands for 96 bytes of
        // frame. A size below 4 would wrap around.
        auto data = frame(mac, size - 4u);
        sim.plant(status, nxpg, size, data.data(), data.size(), curr_after);
    }
};

} // namespace

TEST_F(Messages, TextLevelClassAndSite) {
    struct Case {
        const char *text;     // the message, without the device prefix
        bool device;          // printed with the device's identity in front
        int level;
        u32 cls;              // 0: printed whatever the mask
        const char *site;     // debug call site to switch on, or null
        // May run three times for one entry, so it must work from the state fresh() leaves and not
        // rely on an earlier run.
        std::function<void()> run;
    } cases[] = {
        {"Hw. address read/write mismap 2", true, 3, NETIF_MSG_PROBE, nullptr,
         [&] {
             sim.par_faulty[2] = 0x10;
             core.init(dev, 0);
         }},
        {"trigger_send() called with the transmitter busy", true, 4, 0, nullptr,
         [&] {
             // The core's own txing is still 0, so the frame is accepted and the conflict shows
             // when the send is triggered.
             sim.transmitting = true; // a transmission the core does not know of
             ASSERT_EQ(xmit(frame(peer, 80)), 0);
         }},
        {"idle transmitter tx2=90, lasttx=20, txing=0", true, 7, NETIF_MSG_TX_QUEUED,
         "idle transmitter tx2",
         [&] {
             // The second buffer is marked as loaded although nothing is being sent, so the new
             // frame goes to the first and the leftover is reported.
             ei()->tx2 = 90;
             ei()->lasttx = 20;
             ASSERT_EQ(xmit(frame(peer, 80)), 0);
         }},
        {"idle transmitter, tx1=80, lasttx=10, txing=0", true, 7, NETIF_MSG_TX_QUEUED,
         "idle transmitter, tx1",
         [&] {
             // The mirror case: the first buffer looks loaded, so the frame takes the second.
             ei()->tx1 = 80;
             ei()->lasttx = 10;
             ASSERT_EQ(xmit(frame(peer, 90)), 0);
         }},
        {"No Tx buffers free! tx1=-1 tx2=120 last=-1", true, 7, NETIF_MSG_TX_ERR, "No Tx buffers free",
         [&] {
             // The first frame goes out at once (tx1=-1), the second waits with its length in tx2
             // (120), and the third finds no buffer and is refused with 0x10, the busy result.
             ASSERT_EQ(xmit(frame(peer, 100)), 0);
             ASSERT_EQ(xmit(frame(peer, 120)), 0);
             ASSERT_EQ(xmit(frame(peer, 130)), 0x10);
         }},
        {"ns5937-sim: bogus last_tx_buffer 20, tx1=-1", false, 3, 0, nullptr,
         [&] {
             ASSERT_EQ(xmit(frame(peer, 80)), 0);
             // tx1=-1 says the first buffer is on the wire, while 20 belongs to the second, so the
             // completion finds them in conflict.
             ei()->lasttx = 20;
             sim.complete_tx(TSR_PTX);
             irq_now();
         }},
        {"ns5937-sim: bogus last_tx_buffer 10, tx2=-1", false, 3, 0, nullptr,
         [&] {
             ASSERT_EQ(xmit(frame(peer, 80)), 0);
             ASSERT_EQ(xmit(frame(peer, 90)), 0);
             // This completion starts the waiting frame of 90 bytes from the second buffer, giving
             // tx2=-1. Setting lasttx to 10 before the next completion then makes the two
             // disagree.
             sim.complete_tx(TSR_PTX);
             irq_now();
             ei()->lasttx = 10;
             sim.complete_tx(TSR_PTX);
             irq_now();
         }},
        {"Tx timed out, cable problem? TSR= 0, ISR= 0, t=7", true, 7, 0, "Tx timed out",
         [&] {
             sim.tsr = 0;
             // The t= value counts jiffies since the last transmit start, which reopening the
             // device has just set.
             tenv::advance_jiffies(7);
             dev->netdev_ops->ndo_tx_timeout(dev, 0);
         }},
        {"mismatched read page pointers 4d vs 60", true, 3, NETIF_MSG_RX_STATUS, nullptr,
         [&] {
             plant_at(0x4d, 0x01, 0x4e, 100, 0x4e);
             // Must follow plant_at, which makes the core's read page agree with BNRY.
             ei()->ring_read_page = 0x60;
             irq_now();
         }},
        {"bogus packet size: 63, status=0x1 nxpg=0x4e", true, 7, NETIF_MSG_RX_STATUS, "bogus packet size",
         [&] {
             plant_at(0x4d, 0x01, 0x4e, 63, 0x4e);
             irq_now();
         }},
        {"Couldn't allocate a sk_buff of size 96", true, 3, NETIF_MSG_RX_ERR, nullptr,
         [&] {
             plant_at(0x4d, 0x01, 0x4e, 100, 0x4e);
             tenv::fail_rx_allocs(1);
             irq_now();
             // Lifts the failure, so that it cannot reach a later run if the allocation was not
             // attempted.
             tenv::fail_rx_allocs(0);
         }},
        {"bogus packet: status=0x2 nxpg=0x4e size=100", true, 3, NETIF_MSG_RX_ERR, nullptr,
         [&] {
             // Status 0x02 lacks the 0x01 bit of a good reception, while size and next page are
             // plausible, so the status check alone refuses the frame.
             plant_at(0x4d, 0x02, 0x4e, 100, 0x4e);
             irq_now();
         }},
        {"next frame inconsistency, 0x80", true, 5, 0, nullptr,
         [&] {
             // 0x80 follows 0x7f but is the ring's stop page, so the core reports it and goes on
             // at the first page.
             plant_at(0x7f, 0x01, 0x80, 100, 0x4c);
             irq_now();
         }},
        {"Interrupted while interrupts are masked! isr=0x1 imr= 0", true, 3, 0, nullptr,
         [&] {
             ei()->irq_masked = 1;
             sim.isr = ISR_PRX;
             EXPECT_EQ(core.interrupt(int(irq), dev), 0);
             ei()->irq_masked = 0;
         }},
        {"interrupt(isr=0x40)", true, 7, NETIF_MSG_INTR, "interrupt(isr=",
         [&] {
             sim.isr = ISR_RDC;
             EXPECT_EQ(core.interrupt(int(irq), dev), 1);
         }},
        {"interrupt from stopped card", true, 4, 0, nullptr,
         [&] {
             tenv::set_up(dev, false);
             sim.isr = 0x45;
             EXPECT_EQ(core.interrupt(int(irq), dev), 1);
         }},
        {"Too much work at interrupt, status 0x80", true, 4, NETIF_MSG_INTR, nullptr,
         [&] {
             sim.isr = ISR_RST;
             EXPECT_EQ(core.interrupt(int(irq), dev), 1);
             sim.isr = 0;
         }},
        {"Receiver overrun", true, 7, NETIF_MSG_RX_ERR, "Receiver overrun",
         [&] {
             while (sim.receive(frame(mac, 60)) == rx_result::stored) {
             }
             irq_now();
         }},
    };
    const u32 all_classes = 0x7fff;
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string line = c.device ? devmsg(c.text) : std::string(c.text);
        auto count = [&] { return tenv::log_count(c.text); };
        // This run must come before enable_debug. The site then stays on for the runs below, so
        // silence there is due to the class alone.
        if (c.site) {
            // Class on, site off: nothing.
            fresh();
            ei()->msg_enable = c.cls;
            c.run();
            EXPECT_EQ(count(), 0) << "printed with its call site off";
            ASSERT_TRUE(tenv::enable_debug(c.site));
        }
        // Entries with class 0 skip this step; their final run uses an empty mask and must still
        // print.
        if (c.cls) {
            // Every other class on: nothing.
            fresh();
            ei()->msg_enable = all_classes & ~c.cls;
            c.run();
            EXPECT_EQ(count(), 0) << "printed without its class";
        }
        fresh();
        ei()->msg_enable = c.cls;
        c.run();
        // The silent runs search for the bare text, but here the prefix and the level have to
        // match as well.
        EXPECT_EQ(tenv::log_lines(c.level, line), 1);
    }
}
