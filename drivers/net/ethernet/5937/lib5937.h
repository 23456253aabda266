// The 5937 core: the shared driver core for NS5937-class Ethernet
// controllers, and what it offers board drivers.
//
// A board driver allocates its device with __alloc_ei_netdev, fills the
// hooks, the memory layout and the bus flags of the ei_state record at the
// start of the device's private area, sets io_base, irq and dev_addr,
// attaches ei_interrupt to the line with the device as the cookie and
// registers the device. The core then runs the controller through the
// exported services.
#pragma once

#include "kovra_host_records.h"

extern "C" {

// Written by the controller at the start of every received frame.
struct ring_frame_header {
    u8 status; // receive status (RSR)
    u8 nxpg;   // page where the next frame starts
    u16 size;  // little-endian; bytes of the frame including this header
};

// The core record, at the start of dev_private. Flags are whole bytes so
// that a flag written outside reg_lock never shares a byte with one written
// under it.
struct ei_state {
    const char *board_name;
    void (*reset_board)(struct net_device *dev);
    void (*read_ring_header)(struct net_device *dev, struct ring_frame_header *hdr, int ring_page);
    void (*write_tx_block)(struct net_device *dev, int count, const unsigned char *buf, int start_page);
    void (*read_rx_block)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
    u64 board_reserved[3]; // not read or written by the core
    u8 mc_hash[8];
    u8 wide_bus;
    u8 swap_bytes;
    u8 txing;
    u8 irq_masked;
    u8 tx_first_page;
    u8 ring_first_page;
    u8 ring_stop_page;
    u8 ring_read_page;
    u8 port_select;
    u8 tx_pending;
    s16 tx1;
    s16 tx2;
    s16 lasttx;
    spinlock_t reg_lock;
    u32 msg_enable;
};

// Transmit buffer 2 starts this many pages after buffer 1.
#define EI_TX_PAGES 6

struct net_device *__alloc_ei_netdev(int size);
void NS5937_init(struct net_device *dev, int startp);
int ei_open(struct net_device *dev);
int ei_close(struct net_device *dev);
int ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
void ei_tx_timeout(struct net_device *dev, unsigned int txqueue);
struct net_device_stats *ei_get_stats(struct net_device *dev);
void ei_set_multicast_list(struct net_device *dev);
irqreturn_t ei_interrupt(int irq, void *dev_id);
void ei_poll(struct net_device *dev);
extern const struct net_device_ops ei_netdev_ops;

} // extern "C"
