/*
 * Connects the core to the simulated controller by filling the core record's hooks with functions
 * that copy blocks to and from the model's card memory. board_probe() allocates the device and
 * installs the hooks; the core then calls them with page numbers or byte offsets, a page being 256
 * bytes. Each hook finds its controller through the board record stored directly behind the core
 * record.
 */
#include "ns5937_board.h"

#include <cstring>


using ns5937sim::controller;

namespace {

ei_state *core_of(net_device *dev) {
    return static_cast<ei_state *>(netdev_priv(dev));
}

void board_reset(net_device *dev) {
    board_of(dev)->resets++;
}

void board_read_ring_header(net_device *dev, ring_frame_header *hdr, int ring_page) {
    board_of(dev)->sim->mem_read(unsigned(ring_page) * 256, hdr, sizeof *hdr);
}

void board_write_tx_block(net_device *dev, int count, const unsigned char *buf, int start_page) {
    board_of(dev)->sim->mem_write(unsigned(start_page) * 256, buf, size_t(count));
}

// Copies a received frame out of the ring, following it from the last ring
// page to the first.
void board_read_rx_block(net_device *dev, int count, sk_buff *skb, int ring_offset) {
    controller *sim = board_of(dev)->sim;
    ei_state *ei = core_of(dev);
    unsigned end = unsigned(ei->ring_stop_page) * 256;
    unsigned off = unsigned(ring_offset);
    unsigned n = unsigned(count);
    uint8_t *out = skb->data;
    // With the stop page at 0x80 the ring ends at 0x8000. A copy of 300 bytes from 0x7f04 takes
    // 252 bytes up to the end and the other 48 from the first ring page.
    if (off + n > end) {
        unsigned first = end > off ? end - off : 0;
        sim->mem_read(off, out, first);
        sim->mem_read(unsigned(ei->ring_first_page) * 256, out + first, n - first);
    } else {
        sim->mem_read(off, out, n);
    }
}

} // namespace

ns5937_board *board_of(net_device *dev) {
    // Valid only for devices allocated with room for ns5937_board, as board_probe() requests.
    return reinterpret_cast<ns5937_board *>(core_of(dev) + 1);
}

net_device *board_probe(const ns5937_exports &core, controller &sim, uint16_t io_base, unsigned irq,
                        const uint8_t mac[6]) {
    net_device *dev = core.alloc_ei_netdev(int(sizeof(ns5937_board)));
    if (!dev)
        return nullptr;
    ei_state *ei = core_of(dev);
    ns5937_board *b = board_of(dev);
    // Only the address is kept, so the controller must outlive the device.
    b->sim = &sim;
    b->resets = 0;
    ei->board_name = "ns5937-sim";
    ei->reset_board = board_reset;
    ei->read_ring_header = board_read_ring_header;
    ei->write_tx_block = board_write_tx_block;
    ei->read_rx_block = board_read_rx_block;
    ei->tx_first_page = board_tx_first_page;
    ei->ring_first_page = board_ring_first_page;
    ei->ring_stop_page = board_ring_stop_page;
    ei->wide_bus = 0;
    ei->swap_bytes = 0;
    dev->io_base = io_base;
    dev->irq = irq;
    std::memcpy(dev->dev_addr, mac, 6);
    return dev;
}
