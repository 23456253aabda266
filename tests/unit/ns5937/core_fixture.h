// A device of the test board on the simulated controller, driven through
// the 5937 core's exports. Every test fails on a port access outside the
// board's I/O range, a lock or interrupt-line misuse, a register the model
// does not have, a transfer outside card memory, a lock released with a
// register page other than 0 selected (where the host can tell), or a BNRY
// write outside the ring.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core_env.h"

using namespace ns5937sim;

struct Core : ::testing::Test {
    static constexpr uint16_t io = 0x300;
    static constexpr unsigned irq = 5;
    const uint8_t mac[6] = {0x02, 0x59, 0x37, 0x00, 0x00, 0x01};
    controller sim;
    net_device *dev = nullptr;
    ns5937_exports core;

    void SetUp() override {
        tenv::setup();
        core = tenv::core();
        dev = board_probe(core, sim, io, irq, mac);
        ASSERT_NE(dev, nullptr);
        tenv::route_ports(io, 0x10, &sim);
        tenv::attach_irq(irq, dev);
        tenv::on_unlock([this] {
            EXPECT_EQ(sim.page(), 0) << "lock released with register page " << int(sim.page());
        });
    }

    void TearDown() override {
        if (dev) {
            EXPECT_EQ(tenv::stray_ports(), 0ul) << "port accesses outside the board's range";
            EXPECT_EQ(tenv::lock_faults(), 0u);
            EXPECT_FALSE(tenv::lock_held());
            EXPECT_EQ(ei()->reg_lock.locked, 0u) << "register lock left held";
            EXPECT_EQ(tenv::irq_depth(irq), 0);
            EXPECT_EQ(sim.bad_accesses, 0u);
            EXPECT_EQ(sim.mem_faults, 0u);
            for (uint8_t b : sim.writes_to(0x03, 0))
                EXPECT_TRUE(b >= board_ring_first_page && b < board_ring_stop_page)
                    << "BNRY written 0x" << std::hex << int(b);
            tenv::on_unlock(nullptr);
            tenv::detach_irq(irq);
            tenv::unroute_ports(io);
            tenv::free_device(dev);
        }
        tenv::teardown();
    }

    ei_state *ei() { return static_cast<ei_state *>(netdev_priv(dev)); }

    void open() {
        tenv::set_up(dev, true);
        ASSERT_EQ(core.open(dev), 0);
    }

    int xmit(const std::vector<uint8_t> &f, bool *untouched = nullptr, uint8_t tx_flags = 0) {
        return tenv::xmit(dev, f, tx_flags, untouched);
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

    // A device-prefixed log text.
    std::string devmsg(const char *text) { return std::string(dev->name) + ": " + text; }

    bool queue_stopped_bit() { return (dev->tx_queue[0].state >> queue_stopped) & 1; }
    int irq_now() { return tenv::deliver_irq(sim, dev); }
    std::vector<std::vector<uint8_t>> &received() { return tenv::received(); }
};
