// What the 5937 core's tests need from the host around the core, with one
// implementation for the core linked directly (direct_env.cpp) and one for
// the core loaded from its module file by the module host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ns5937_board.h"

namespace tenv {

// A fresh host (and, through the module host, a freshly loaded module) for
// each test; teardown undoes it.
void setup();
void teardown();
const ns5937_exports &core();

// The module parameter msg_enable, as read by the next device set-up.
void set_msg_enable(int value);

unsigned long jiffies_now();
void advance_jiffies(unsigned long ticks);

// Port routing of the board's I/O range to the model, and accesses to any
// other port.
void route_ports(uint16_t base, uint16_t count, ns5937sim::controller *sim);
void unroute_ports(uint16_t base);
unsigned long stray_ports();

// The device's interrupt line, level-triggered from the model.
void attach_irq(unsigned irq, struct net_device *dev);
void detach_irq(unsigned irq);
int irq_depth(unsigned irq);
// Runs the handler while the model's line is high and the device's line is
// enabled; returns the calls made.
int deliver_irq(ns5937sim::controller &sim, struct net_device *dev, int max_calls = 64);

// ndo_start_xmit of a frame. On busy, *untouched tells whether the frame
// came back exactly as given (length and bytes).
int xmit(struct net_device *dev, const std::vector<uint8_t> &frame, uint8_t tx_flags = 0,
         bool *untouched = nullptr);

// Frames passed to the network stack, from the MAC header on, and their
// protocol values.
std::vector<std::vector<uint8_t>> &received();
std::vector<uint16_t> &received_protocol();
void clear_received();

int log_count(const std::string &text);
// Log lines at the level whose whole text (trailing newlines aside) is line.
int log_lines(int level, const std::string &line);
void clear_log();

void fail_rx_allocs(int n);        // the next n buffer allocations fail
unsigned long delayed_us();        // sum of busy waits
unsigned long tstamps_cloned();
unsigned long tstamps_software();
// Frame buffers allocated and not yet freed (the test's own included).
long live_frames();

void add_mc(struct net_device *dev, const uint8_t addr[6]);
void clear_mc(struct net_device *dev);
void set_up(struct net_device *dev, bool up);
void free_device(struct net_device *dev);

// Switches on the debug messages whose format contains the text, through
// the host's debug-message control; false where the host has none.
bool enable_debug(const std::string &format_part);

// Lock checks where the host can make them: misuse counted, and a hook run
// at every lock release (no-ops where the host has none).
unsigned lock_faults();
bool lock_held();
void on_unlock(std::function<void()> fn);

} // namespace tenv
