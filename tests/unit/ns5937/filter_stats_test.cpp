// Statistics and the multicast hash filter.
#include "core_fixture.h"

namespace {

// Checks how the driver core adds the chip's error tallies to the device statistics, and how the
// flags and multicast list become hash bytes and a receive setting. The tests call the core on the
// simulated board and compare the register accesses it recorded. Those that need a running device
// call open() first; the others leave it down and expect fewer accesses.
const uint8_t all_hosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

} // namespace

TEST_F(Core, StatisticsOfADeviceThatIsDownTouchNoPort) {
    // Nonzero tallies, so that reading them by mistake would show up in the statistics.
    sim.count(1, 2, 3);
    dev->stats.rx_packets = 7;
    sim.trace.clear();
    net_device_stats *s = dev->netdev_ops->ndo_get_stats(dev);
    EXPECT_EQ(s, &dev->stats);
    EXPECT_TRUE(sim.trace.empty());
    EXPECT_EQ(tenv::stray_ports(), 0ul);
    EXPECT_EQ(s->rx_packets, 7u);
    EXPECT_EQ(s->rx_crc_errors, 0u);
}

TEST_F(Core, StatisticsOfARunningDeviceAddTheTallies) {
    open();
    sim.count(1, 2, 3);
    sim.trace.clear();
    core.get_stats(dev);
    // The reads return the tallies in the order given to count(): frame errors, CRC errors, missed
    // frames.
    const std::vector<reg_access> want = {
        {false, 0, 0x0d, 1}, {false, 0, 0x0e, 2}, {false, 0, 0x0f, 3}};
    EXPECT_EQ(sim.trace, want) << "three tally reads, CR not written";
    // Nothing was counted since the last call, so this must add nothing; rx_frame_errors stays 1.
    core.get_stats(dev);
    EXPECT_EQ(dev->stats.rx_frame_errors, 1u);
    // The new tally is added to the old total: 2 + 5 = 7 CRC errors.
    sim.count(0, 5, 0);
    core.get_stats(dev);
    EXPECT_EQ(dev->stats.rx_frame_errors, 1u);
    EXPECT_EQ(dev->stats.rx_crc_errors, 7u);
    EXPECT_EQ(dev->stats.rx_missed_errors, 3u);
}

TEST_F(Core, MulticastFilterFollowsFlagsAndList) {
    // rcr is 0x04 in every row, plus 0x08 when the list is not empty or a flag is set, plus 0x10
    // for promiscuous. The all-hosts group sets bit 7 of byte 3, which is hash bit 31.
    struct Case {
        const char *what;
        u32 flags;
        std::vector<const uint8_t *> list;
        uint8_t hash[8];
        uint8_t rcr;
    } cases[] = {
        {"empty list", 0, {}, {0, 0, 0, 0, 0, 0, 0, 0}, 0x04},
        {"all-hosts group", 0, {all_hosts}, {0, 0, 0, 0x80, 0, 0, 0, 0}, 0x0c},
        {"broadcast address in the list", 0, {bcast}, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0x0c},
        {"all multicast", flag_allmulti, {all_hosts}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0c},
        {"promiscuous", flag_promisc, {all_hosts}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x1c},
    };
    open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tenv::clear_mc(dev);
        for (const uint8_t *a : c.list)
            tenv::add_mc(dev, a);
        // The cases share one device, so the flags of the previous case are cleared and other
        // flags kept.
        dev->flags = (dev->flags & ~(flag_promisc | flag_allmulti)) | c.flags;
        sim.trace.clear();
        dev->netdev_ops->ndo_set_multicast_list(dev);
        EXPECT_EQ(std::vector<uint8_t>(ei()->mc_hash, ei()->mc_hash + 8),
                  std::vector<uint8_t>(c.hash, c.hash + 8));
        EXPECT_EQ(std::vector<uint8_t>(sim.mar, sim.mar + 8), std::vector<uint8_t>(c.hash, c.hash + 8));
        // A running device gets two writes, 0x04 first and then the final value, even when both
        // are equal.
        EXPECT_EQ(sim.writes_to(0x0c, 0), (std::vector<uint8_t>{0x04, c.rcr}));
    }
}

TEST_F(Core, FilteredMulticastReachesTheHost) {
    open();
    tenv::add_mc(dev, all_hosts);
    core.set_multicast_list(dev);
    const uint8_t other_group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    auto wanted = frame(all_hosts, 64);
    EXPECT_EQ(sim.receive(wanted), rx_result::stored);
    EXPECT_EQ(sim.receive(frame(other_group, 64)), rx_result::filtered);
    // The stored frame reaches the host only when the interrupt is handled.
    irq_now();
    ASSERT_EQ(tenv::received().size(), 1u);
    EXPECT_EQ(tenv::received()[0], wanted);
    EXPECT_EQ(dev->stats.multicast, 1u);
}

TEST_F(Core, FilterOfADeviceThatIsDownSkipsTheFirstReceiveWrite) {
    tenv::add_mc(dev, all_hosts);
    core.set_multicast_list(dev);
    // Without open() only the final value is written, yet the hash is still loaded.
    EXPECT_EQ(sim.writes_to(0x0c, 0), std::vector<uint8_t>{0x0c});
    EXPECT_EQ(sim.mar[3], 0x80);
}
