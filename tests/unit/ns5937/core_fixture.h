// A device of the test board on the simulated controller, driven through
// the 5937 core's exports. Every test fails on a port access outside the
// board's I/O range, a lock or interrupt-line misuse, a register the model
// does not have, a transfer outside card memory, a lock released with a
// register page other than 0 selected, or a BNRY write outside the ring.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "direct_host.h"
#include "port_trap.h"

using namespace ns5937sim;

extern "C" int msg_enable;
extern "C" volatile unsigned long jiffies;

struct Core : ::testing::Test {
    static constexpr uint16_t io = 0x300;
    static constexpr unsigned irq = 5;
    const uint8_t mac[6] = {0x02, 0x59, 0x37, 0x00, 0x00, 0x01};
    controller sim;
    net_device *dev = nullptr;
    ns5937_exports core = dhost::direct_exports();

    static void stray(void *, uint16_t port, int width, bool write) {
        ADD_FAILURE() << "port " << (write ? "write" : "read") << " of width " << width << " at 0x"
                      << std::hex << port << " outside the board";
    }

    void SetUp() override {
        dhost::reset();
        msg_enable = 0;
        port_trap::install();
        port_trap::set_stray_hook(stray, nullptr);
        dev = board_probe(core, sim, io, irq, mac);
        ASSERT_NE(dev, nullptr);
        dhost::host().on_unlock = [this] {
            EXPECT_EQ(sim.page(), 0) << "lock released with register page " << int(sim.page());
        };
    }

    void TearDown() override {
        if (!dev)
            return;
        EXPECT_EQ(dhost::host().lock_faults, 0u);
        EXPECT_FALSE(dhost::host().lock_held);
        EXPECT_EQ(dhost::host().irq_disabled[irq], 0);
        EXPECT_EQ(sim.bad_accesses, 0u);
        EXPECT_EQ(sim.mem_faults, 0u);
        for (uint8_t b : sim.writes_to(0x03, 0))
            EXPECT_TRUE(b >= board_ring_first_page && b < board_ring_stop_page)
                << "BNRY written 0x" << std::hex << int(b);
        board_remove(dev);
        dhost::free_netdev(dev);
        dhost::host().on_unlock = nullptr;
        port_trap::set_stray_hook(nullptr, nullptr);
    }

    ei_state *ei() { return static_cast<ei_state *>(netdev_priv(dev)); }

    void open() {
        dhost::set_up(dev, true);
        ASSERT_EQ(core.open(dev), 0);
    }

    // Sends a frame through ndo_start_xmit; returns its result.
    int xmit(const std::vector<uint8_t> &f, sk_buff **kept = nullptr) {
        sk_buff *skb = dhost::make_skb(f.data(), f.size());
        int r = dev->netdev_ops->ndo_start_xmit(skb, dev);
        if (r != 0) {
            if (kept)
                *kept = skb;
            else
                free(skb);
        }
        return r;
    }

    static std::vector<uint8_t> frame(const uint8_t *dst, size_t len, uint8_t seed = 1) {
        std::vector<uint8_t> f(len);
        for (size_t i = 0; i < len; i++)
            f[i] = uint8_t(i * 13 + seed);
        std::memcpy(f.data(), dst, 6);
        if (len >= 14) {
            f[12] = 0x08;
            f[13] = 0x00;
        }
        return f;
    }

    bool queue_stopped_bit() { return (dev->tx_queue[0].state >> queue_stopped) & 1; }
    int irq_now() { return dhost::deliver_irq(sim, dev); }
};
