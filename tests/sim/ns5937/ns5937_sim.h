// A simulated NS5937-class Ethernet controller for host tests.
//
// It models what the 5937 core relies on: the register pages selected by CR,
// the interrupt status register (a 1 written clears a bit), the interrupt
// mask, the three tally counters (cleared when read), card memory in pages of
// 256 bytes holding the receive ring and the transmit buffers, transmission
// onto a simulated wire with a completion status that the test chooses,
// reception that follows the receive configuration, station address,
// multicast hash and promiscuous mode, ring overwrite when the ring is full,
// and a level-triggered interrupt line.
//
// Registers are reached by offset (0x00-0x0f) through reg_read/reg_write;
// the port trap routes the core's port instructions there. The board driver
// of a test moves blocks in and out of card memory with mem_read/mem_write,
// as a shared-memory board would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ns5937sim {

// CR bits.
enum : uint8_t {
    CR_STP = 0x01,
    CR_STA = 0x02,
    CR_TXP = 0x04,
    CR_RD_MASK = 0x38,
    CR_PS_MASK = 0xc0,
};

// ISR / IMR bits.
enum : uint8_t {
    ISR_PRX = 0x01,
    ISR_PTX = 0x02,
    ISR_RXE = 0x04,
    ISR_TXE = 0x08,
    ISR_OVW = 0x10,
    ISR_CNT = 0x20,
    ISR_RDC = 0x40,
    ISR_RST = 0x80,
};

// TSR bits.
enum : uint8_t {
    TSR_PTX = 0x01,
    TSR_COL = 0x04,
    TSR_ABT = 0x08,
    TSR_CRS = 0x10,
    TSR_FU = 0x20,
    TSR_CDH = 0x40,
    TSR_OWC = 0x80,
};

// RSR bits as stored in the ring header.
enum : uint8_t {
    RSR_PRX = 0x01,
    RSR_FO = 0x08,
    RSR_PHY = 0x20,
};

// RCR and TCR bits.
enum : uint8_t {
    RCR_AB = 0x04,
    RCR_AM = 0x08,
    RCR_PRO = 0x10,
    RCR_MON = 0x20,
    TCR_LOOPBACK = 0x02,
};

// One register access as the controller saw it.
struct reg_access {
    bool write;
    uint8_t page; // page selected by CR at the time (CR itself: the page before the write)
    uint8_t offset;
    uint8_t value;
    bool operator==(const reg_access &o) const {
        return write == o.write && page == o.page && offset == o.offset && value == o.value;
    }
};

// A frame that left the controller.
struct sent_frame {
    uint8_t start_page;
    std::vector<uint8_t> bytes;
    bool loopback; // sent while TCR selected loopback: it never reached the wire
    bool cut_off;  // a stop command ended it before completion
};

// Why a received frame was not stored in the ring.
enum class rx_result {
    stored,
    stopped,      // controller stopped
    monitor,      // RCR monitor mode: checked, not stored
    filtered,     // destination not accepted by RCR, PAR and MAR
    overwrite,    // ring full: OVW raised, missed-frame tally counted
};

struct controller {
    // Card memory: pages mem_first_page .. mem_first_page + mem_pages - 1.
    uint8_t mem_first_page = 0x40;
    unsigned mem_pages = 0x40;
    std::vector<uint8_t> mem;

    // Registers.
    uint8_t cr = CR_STP | 0x20;
    uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, curr = 0;
    uint16_t tbcr = 0, rbcr = 0;
    uint8_t isr = 0, imr = 0, rcr = 0, tcr = 0, dcr = 0, tsr = 0;
    uint8_t par[6] = {};
    uint8_t par_faulty[6] = {}; // station-address bits that read back inverted (a faulty register)
    uint8_t mar[8] = {};
    uint8_t cntr[3] = {}; // frame alignment, CRC, missed frames

    // Transmission in progress (CR reads TXP until complete_tx).
    bool transmitting = false;
    uint8_t tx_page = 0;
    uint16_t tx_count = 0;
    // When set, a started transmission completes at once with this TSR.
    bool auto_complete = false;
    uint8_t auto_tsr = TSR_PTX;
    // When set, a stop command that meets a transmission lets it finish
    // with auto_tsr (it was done on the wire) instead of cutting it off.
    bool finish_on_stop = false;

    std::vector<sent_frame> wire;    // every frame that was sent, in order
    std::vector<reg_access> trace;   // every register access, when tracing
    bool tracing = true;
    std::function<void(const reg_access &)> on_access; // called for every register access
    unsigned bad_accesses = 0;       // reads or writes of registers the model does not have
    unsigned mem_faults = 0;         // transfers outside card memory
    unsigned tx_start_while_busy = 0;
    unsigned tx_cut_off = 0;         // transmissions ended by a stop command
    bool gone = false;               // the card is gone: every register reads 0xff, writes do nothing

    explicit controller(uint8_t first_page = 0x40, unsigned pages = 0x40);

    // Register interface, offset 0x00-0x0f.
    uint8_t reg_read(unsigned offset);
    void reg_write(unsigned offset, uint8_t value);
    uint8_t page() const { return (cr & CR_PS_MASK) >> 6; }
    bool started() const { return (cr & (CR_STA | CR_STP)) == CR_STA; }

    // Interrupt line: high while an enabled status bit is set.
    bool irq_line() const { return (isr & imr & 0x7f) != 0; }

    // Card memory by byte offset (page * 256 + byte). Out-of-range bytes
    // read as 0xff and count a memory fault.
    void mem_read(unsigned offset, void *out, size_t n);
    void mem_write(unsigned offset, const void *in, size_t n);
    uint8_t *page_ptr(uint8_t page); // null outside card memory

    // Ends the transmission in progress with the given TSR: PTX when the
    // status says transmitted, TXE when it was aborted or underran.
    void complete_tx(uint8_t status);

    // A frame arrives from the wire.
    rx_result receive(const uint8_t *frame, size_t len, uint8_t rsr_extra = 0);
    rx_result receive(const std::vector<uint8_t> &f) { return receive(f.data(), f.size()); }
    // Stores a frame with a header the test chooses, bypassing the filter,
    // at CURR, and advances CURR to next_page. Used to plant bad headers.
    void plant(uint8_t status, uint8_t nxpg, uint16_t size, const uint8_t *data, size_t len,
               uint8_t next_page);

    // Adds to the tally counters (each saturates at 0xff; CNT is raised when
    // one reaches 0x80).
    void count(uint8_t frame_alignment, uint8_t crc, uint8_t missed);

    // Multicast hash index (0-63) of a destination address as the filter
    // computes it: the top six bits of the frame check sequence register.
    static unsigned hash_index(const uint8_t addr[6]);

    // Pages a stored frame occupies: size / 256 + 1.
    static unsigned pages_for(unsigned size) { return size / 256 + 1; }

    // Writes to one offset (any page), in order; with page filter when >= 0.
    std::vector<uint8_t> writes_to(unsigned offset, int page = -1) const;
    std::vector<reg_access> writes() const;

private:
    bool accepts(const uint8_t *frame, size_t len) const;
    void start_tx();
    uint8_t ring_next(uint8_t page, unsigned n) const;
};

} // namespace ns5937sim
