// Kernel services for the 5937 core linked directly into a test binary: the
// subset of the module host interface that the core imports, with records of
// what the core did (log lines, delivered frames, freed buffers, lock and
// interrupt-line use). Used until the core is loaded from its module file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ns5937_board.h"

namespace dhost {

struct log_line {
    int level; // 0-7; 7 for debug messages
    std::string text;
};

struct state {
    std::vector<log_line> log;
    std::vector<std::vector<uint8_t>> received; // frames passed to netif_rx, from the MAC header
    std::vector<uint16_t> received_protocol;
    unsigned skb_allocs = 0;
    unsigned skb_frees = 0;
    long skbs_live = 0;             // every buffer, the transmit path's included
    unsigned consumed = 0;
    int fail_skb_allocs = 0;        // the next n receive allocations fail
    unsigned long udelay_loops = 0; // sum of __const_udelay arguments
    unsigned tstamp_clone = 0, tstamp_sw = 0;
    unsigned wakes = 0;
    unsigned lock_faults = 0;       // double lock, unlock of a free lock, enable without disable
    bool lock_held = false;
    std::map<unsigned, int> irq_disabled; // line -> disable depth
    std::function<void()> on_unlock;       // runs at every release of a spin lock
};

state &host();
void reset();

// Buffers for the transmit path; the core frees them.
struct sk_buff *make_skb(const uint8_t *data, size_t len, uint8_t tx_flags = 0);
void add_mc(struct net_device *dev, const uint8_t addr[6]);
void set_up(struct net_device *dev, bool up);
void free_netdev(struct net_device *dev);

// Level-triggered line: calls the handler while the controller's line is
// high and the device's line is not disabled; returns the calls made.
int deliver_irq(ns5937sim::controller &sim, struct net_device *dev, int max_calls = 64);

// The core's exports, bound directly.
ns5937_exports direct_exports();

// Log lines containing text.
int log_count(const std::string &text);

} // namespace dhost
