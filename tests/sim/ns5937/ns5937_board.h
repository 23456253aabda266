// A small board driver for the simulated controller, as a real board driver
// of the 5937 core would be: it allocates the device through
// __alloc_ei_netdev, fills the core record's hooks and page numbers, routes
// the board's I/O ports to the model and moves blocks between card memory
// and frames (a shared-memory board: card memory is reached directly). The
// host routes the board's I/O range to the model.
#pragma once

#include <cstdint>

#include "lib5937.h"
#include "ns5937_sim.h"

// The core's exports as the board reaches them: bound directly, or looked
// up in a loaded module file.
struct ns5937_exports {
    struct net_device *(*alloc_ei_netdev)(int size);
    void (*init)(struct net_device *dev, int startp);
    int (*open)(struct net_device *dev);
    int (*close)(struct net_device *dev);
    int (*start_xmit)(struct sk_buff *skb, struct net_device *dev);
    void (*tx_timeout)(struct net_device *dev, unsigned int txqueue);
    struct net_device_stats *(*get_stats)(struct net_device *dev);
    void (*set_multicast_list)(struct net_device *dev);
    irqreturn_t (*interrupt)(int irq, void *dev_id);
    void (*poll)(struct net_device *dev);
    const struct net_device_ops *netdev_ops;
};

// The board's own bytes behind the core record.
struct ns5937_board {
    ns5937sim::controller *sim;
    unsigned resets;
};

// Card layout of the board: 64 pages from 0x40; transmit buffers 0x40-0x4b,
// receive ring 0x4c-0x7f.
enum : uint8_t {
    board_tx_first_page = 0x40,
    board_ring_first_page = 0x4c,
    board_ring_stop_page = 0x80,
};

// Allocates and fills a device for the model at io_base; null when the core
// cannot allocate. The caller registers nothing: the tests drive the device
// operations themselves.
struct net_device *board_probe(const ns5937_exports &core, ns5937sim::controller &sim,
                               uint16_t io_base, unsigned irq, const uint8_t mac[6]);
struct ns5937_board *board_of(struct net_device *dev);
