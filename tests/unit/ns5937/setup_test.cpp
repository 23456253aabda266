// Allocation, message mask, set-up, open and close.
#include "core_fixture.h"

namespace {

// The page given with a write is the one in force before it. The 0x61 at offset 0 is listed under
// page 0, and the 0x21 that ends the page 1 writes is still listed under page 1.
reg_access w(uint8_t page, uint8_t offset, uint8_t value) {
    return {true, page, offset, value};
}

// The set-up writes up to and including the stop at the end of step 10.
std::vector<reg_access> init_sequence(const uint8_t mac[6], uint8_t dcr) {
    std::vector<reg_access> s = {
        w(0, 0x00, 0x21), w(0, 0x0e, dcr),  w(0, 0x0a, 0x00), w(0, 0x0b, 0x00),
        w(0, 0x0c, 0x20), w(0, 0x0d, 0x02), w(0, 0x04, 0x40), w(0, 0x01, 0x4c),
        w(0, 0x03, 0x7f), w(0, 0x02, 0x80), w(0, 0x07, 0xff), w(0, 0x0f, 0x00),
        w(0, 0x00, 0x61),
    };
    // The address bytes go to page 1 in order: mac[0] to offset 1, mac[5] to offset 6.
    for (int i = 0; i < 6; i++)
        s.push_back(w(1, uint8_t(1 + i), mac[i]));
    s.push_back(w(1, 0x07, 0x4c));
    s.push_back(w(1, 0x00, 0x21));
    return s;
}

} // namespace

TEST_F(Core, OpenWritesTheSetUpAndStartSequence) {
    // With 0 here open has to fill in a period itself, seen below as 200.
    dev->watchdog_period = 0;
    open();
    std::vector<reg_access> want = init_sequence(mac, 0x48);
    const std::vector<reg_access> start = {
        w(0, 0x07, 0xff), w(0, 0x0f, 0x3f), w(0, 0x00, 0x22), w(0, 0x0d, 0x00), w(0, 0x0c, 0x04),
        // multicast filter of a running device with an empty list
        w(0, 0x0c, 0x04), w(0, 0x00, 0x60), w(1, 0x08, 0), w(1, 0x09, 0), w(1, 0x0a, 0),
        w(1, 0x0b, 0), w(1, 0x0c, 0), w(1, 0x0d, 0), w(1, 0x0e, 0), w(1, 0x0f, 0),
        w(1, 0x00, 0x20), w(0, 0x0c, 0x04),
    };
    // One list for both parts also fixes the order across the join: no start write may come before
    // the set-up's final stop.
    want.insert(want.end(), start.begin(), start.end());
    EXPECT_EQ(sim.writes(), want);
    // The trace holds reads as well as writes, so equal lengths leave no room for a read.
    EXPECT_EQ(sim.trace.size(), want.size()) << "no register is read with probe messages off";
    EXPECT_EQ(dev->watchdog_period, 200);
    EXPECT_FALSE(queue_stopped_bit());
    EXPECT_EQ(ei()->ring_read_page, 0x4c);
    EXPECT_EQ(ei()->irq_masked, 0);
    EXPECT_TRUE(sim.started());
    EXPECT_EQ(std::memcmp(sim.par, mac, 6), 0);
}

TEST_F(Core, CloseLeavesTheControllerStoppedAndMasked) {
    open();
    // Drops the accesses made by open. What remains is close's own work: the set-up once more,
    // without the start writes.
    sim.trace.clear();
    ASSERT_EQ(core.close(dev), 0);
    EXPECT_EQ(sim.writes(), init_sequence(mac, 0x48));
    EXPECT_EQ(sim.imr, 0);
    EXPECT_EQ(sim.reg_read(0x00), 0x21);
    EXPECT_TRUE(queue_stopped_bit());
    EXPECT_EQ(dev->tx_queue[0].trans_start, tenv::jiffies_now());
    // A closed controller stores nothing and raises no interrupt.
    EXPECT_EQ(sim.receive(frame(mac, 60)), rx_result::stopped);
    EXPECT_FALSE(sim.irq_line());
}

TEST_F(Core, DataConfigurationFollowsBusFlags) {
    // The swap flag counts only on a wide bus: {0, 1} gives 0x48 just like {0, 0}. Wide adds 0x01,
    // and swap then adds 0x02, which makes 0x4b.
    struct {
        uint8_t wide, swap, dcr;
    } cases[] = {{0, 0, 0x48}, {0, 1, 0x48}, {1, 0, 0x49}, {1, 1, 0x4b}};
    for (auto &c : cases) {
        ei()->wide_bus = c.wide;
        ei()->swap_bytes = c.swap;
        sim.trace.clear();
        core.init(dev, 0);
        // Comparing with a one-element list also requires that the set-up writes this register
        // exactly once.
        EXPECT_EQ(sim.writes_to(0x0e, 0), std::vector<uint8_t>{c.dcr}) << int(c.wide) << int(c.swap);
    }
}

TEST_F(Core, OpenKeepsAPositiveWatchdogPeriod) {
    // The period is signed. Any value from 1 up survives open, while 0 and negative values are
    // replaced by 200.
    const struct {
        int set, after_open;
    } cases[] = {{1, 1}, {50, 50}, {0, 200}, {-1, 200}, {-3, 200}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        dev->watchdog_period = c.set;
        open();
        EXPECT_EQ(dev->watchdog_period, c.after_open);
        core.close(dev);
    }
}

TEST_F(Core, ProbeMessagesReadTheStationAddressBack) {
    ei()->msg_enable = NETIF_MSG_PROBE;
    core.init(dev, 0);
    std::vector<uint8_t> reads;
    for (const auto &a : sim.trace)
        if (!a.write)
            reads.push_back(a.offset);
    // One read per address byte, in ascending order. No "mismap" line may follow, since the bytes
    // read back are those just written.
    EXPECT_EQ(reads, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tenv::log_count("mismap"), 0);
}

TEST_F(Core, AllocationInstallsOperationsAndMessageMask) {
    EXPECT_EQ(dev->netdev_ops, core.netdev_ops);
    EXPECT_EQ(core.netdev_ops->ndo_open, core.open);
    EXPECT_EQ(core.netdev_ops->ndo_start_xmit, core.start_xmit);
    EXPECT_EQ(core.netdev_ops->ndo_get_stats, core.get_stats);
    EXPECT_EQ(core.netdev_ops->ndo_poll, core.poll);
    EXPECT_EQ(core.netdev_ops->ndo_init, nullptr);
    EXPECT_EQ(core.netdev_ops->ndo_get_stats64, nullptr);
    EXPECT_EQ(dev->flags, flag_broadcast | flag_multicast);
    EXPECT_EQ(ei()->msg_enable, 0u);

    // The banner comes with the first device set up with drv on, once. No
    // other test of this binary turns drv on.
    auto banners = [] { return tenv::log_count("NS5937-class Ethernet controller core"); };
    std::vector<net_device *> devs;
    tenv::set_msg_enable(0);
    devs.push_back(core.alloc_ei_netdev(0));
    EXPECT_EQ(banners(), 0);
    // Two devices are made with drv on, and only the first may print.
    tenv::set_msg_enable(1);
    devs.push_back(core.alloc_ei_netdev(0));
    devs.push_back(core.alloc_ei_netdev(0));
    EXPECT_EQ(banners(), 1);

    // A parameter n from 0 to 31 selects the lowest n bits: 3 gives 0x7 and 31 gives 0x7fffffff.
    // Both 32 and -1 are out of range and give the default 0xc3.
    struct {
        int param;
        u32 mask;
    } masks[] = {{31, 0x7fffffffu}, {32, 0xc3u}, {-1, 0xc3u}, {0, 0u}, {3, 0x7u}};
    for (auto &m : masks) {
        tenv::set_msg_enable(m.param);
        net_device *d = core.alloc_ei_netdev(0);
        EXPECT_EQ(static_cast<ei_state *>(netdev_priv(d))->msg_enable, m.mask) << m.param;
        devs.push_back(d);
    }
    // Several masks above have bit 0 set, which is drv, so the count shows that changing the
    // parameter does not bring the banner back.
    EXPECT_EQ(banners(), 1);
    for (auto *d : devs)
        tenv::free_device(d);
}
