/*
 * Models the controller as plain register fields and a byte array, changed at once by each call,
 * with no clock of its own. Register writes set up the ring and start transmissions, which copy a
 * frame from card memory to the wire list; receive() goes the other way, filtering a frame and
 * storing it in the ring at CURR. Both directions report by setting ISR bits, from which the
 * interrupt line is derived. The ring registers must be programmed before frames are received.
 */
#include "ns5937_sim.h"

#include <algorithm>
#include <cstring>

namespace ns5937sim {

controller::controller(uint8_t first_page, unsigned pages)
    : mem_first_page(first_page), mem_pages(pages), mem(size_t(pages) * 256, 0) {}

uint8_t *controller::page_ptr(uint8_t p) {
    if (p < mem_first_page || unsigned(p - mem_first_page) >= mem_pages)
        return nullptr;
    return &mem[size_t(p - mem_first_page) * 256];
}

void controller::mem_read(unsigned offset, void *out, size_t n) {
    auto *o = static_cast<uint8_t *>(out);
    size_t base = size_t(mem_first_page) * 256;
    // Checked byte by byte, so a transfer that crosses the end of card memory still moves its
    // valid part and counts one fault for each byte outside.
    for (size_t i = 0; i < n; i++) {
        size_t a = offset + i;
        if (a < base || a - base >= mem.size()) {
            o[i] = 0xff;
            mem_faults++;
        } else {
            o[i] = mem[a - base];
        }
    }
}

void controller::mem_write(unsigned offset, const void *in, size_t n) {
    auto *s = static_cast<const uint8_t *>(in);
    size_t base = size_t(mem_first_page) * 256;
    for (size_t i = 0; i < n; i++) {
        size_t a = offset + i;
        if (a < base || a - base >= mem.size())
            mem_faults++;
        else
            mem[a - base] = s[i];
    }
}

// Steps n pages on, wrapping from the stop page to the start page. With a ring of 0x4c to 0x80
// (0x34 pages), two pages after 0x7f is 0x81 - 0x34 = 0x4d.
uint8_t controller::ring_next(uint8_t p, unsigned n) const {
    unsigned size = pstop > pstart ? unsigned(pstop - pstart) : 1;
    unsigned v = p + n;
    while (v >= pstop)
        v -= size;
    return uint8_t(v);
}

void controller::start_tx() {
    sent_frame f;
    f.start_page = tpsr;
    f.bytes.resize(tbcr);
    // The bytes are copied at the start, so later writes to the transmit buffer do not change the
    // frame on the wire.
    mem_read(unsigned(tpsr) * 256, f.bytes.data(), tbcr);
    f.loopback = (tcr & TCR_LOOPBACK) != 0;
    f.cut_off = false;
    wire.push_back(std::move(f));
    transmitting = true;
    tx_page = tpsr;
    tx_count = tbcr;
    if (auto_complete)
        complete_tx(auto_tsr);
}

void controller::complete_tx(uint8_t status) {
    transmitting = false;
    tsr = status;
    isr |= (status & TSR_PTX) ? ISR_PTX : ISR_TXE;
}

uint8_t controller::reg_read(unsigned offset) {
    offset &= 0x0f;
    // The value for a card that is gone and for registers without a model; such reads are traced
    // like the others.
    uint8_t v = 0xff;
    unsigned pg = page();
    if (gone) {
        // nothing answers
    } else if (offset == 0) {
        // The cr field never holds TXP, since reg_write() drops it; the bit is made up from
        // transmitting.
        v = uint8_t(cr | (transmitting ? CR_TXP : 0));
    } else if (pg == 0) {
        switch (offset) {
        case 0x03: v = bnry; break;
        case 0x04: v = tsr; break;
        case 0x07: v = isr; break;
        case 0x0d:
        case 0x0e:
        case 0x0f:
            v = cntr[offset - 0x0d];
            // Reading clears the tally but not ISR_CNT, which has to be acknowledged separately.
            cntr[offset - 0x0d] = 0;
            break;
        default: bad_accesses++; break;
        }
    } else if (pg == 1) {
        if (offset <= 6)
            v = uint8_t(par[offset - 1] ^ par_faulty[offset - 1]);
        else if (offset == 7)
            v = curr;
        else
            v = mar[offset - 8];
    } else {
        bad_accesses++;
    }
    if (tracing)
        trace.push_back({false, uint8_t(pg), uint8_t(offset), v});
    if (on_access)
        on_access({false, uint8_t(pg), uint8_t(offset), v});
    return v;
}

void controller::reg_write(unsigned offset, uint8_t v) {
    offset &= 0x0f;
    // Taken before CR changes, so a CR write is traced with the page it leaves. Tracing also comes
    // before the check for a card that is gone, so its ignored writes are recorded.
    unsigned pg = page();
    if (tracing)
        trace.push_back({true, uint8_t(pg), uint8_t(offset), v});
    if (on_access)
        on_access({true, uint8_t(pg), uint8_t(offset), v});
    if (gone)
        return;
    if (offset == 0) {
        // A write with neither STA nor STP keeps the run state, so a page change does not stop the
        // controller: with CR at 0x22, writing 0x40 gives 0x42.
        uint8_t run = v & (CR_STA | CR_STP);
        if (run == 0)
            run = cr & (CR_STA | CR_STP);
        cr = uint8_t((v & (CR_PS_MASK | CR_RD_MASK)) | run);
        // Stop wins over start and over TXP: a write with STP set never begins a transmission. One
        // in progress either completes or is marked as cut off, and being cut off raises no ISR
        // bit.
        if (run & CR_STP) {
            if (transmitting && finish_on_stop) {
                complete_tx(auto_tsr);
            } else if (transmitting) {
                transmitting = false;
                tx_cut_off++;
                if (!wire.empty())
                    wire.back().cut_off = true;
            }
        } else if (v & CR_TXP) {
            if (transmitting)
                tx_start_while_busy++;
            else
                start_tx();
        }
        return;
    }
    if (pg == 0) {
        switch (offset) {
        case 0x01: pstart = v; break;
        case 0x02: pstop = v; break;
        case 0x03: bnry = v; break;
        case 0x04: tpsr = v; break;
        // Each half replaces only its own byte, so the order of the two writes does not matter,
        // but a half not rewritten keeps its old value.
        case 0x05: tbcr = uint16_t((tbcr & 0xff00) | v); break;
        case 0x06: tbcr = uint16_t((tbcr & 0x00ff) | (v << 8)); break;
        case 0x07: isr &= uint8_t(~v); break;
        case 0x0a: rbcr = uint16_t((rbcr & 0xff00) | v); break;
        case 0x0b: rbcr = uint16_t((rbcr & 0x00ff) | (v << 8)); break;
        case 0x0c: rcr = v; break;
        case 0x0d: tcr = v; break;
        case 0x0e: dcr = v; break;
        case 0x0f: imr = v; break;
        default: bad_accesses++; break;
        }
    } else if (pg == 1) {
        if (offset <= 6)
            par[offset - 1] = v;
        else if (offset == 7)
            curr = v;
        else
            mar[offset - 8] = v;
    } else {
        bad_accesses++;
    }
}

unsigned controller::hash_index(const uint8_t addr[6]) {
    // The filter shifts the destination address through the frame check
    // register in wire order (least significant bit of each byte first).
    uint32_t crc = 0xffffffffu;
    for (int i = 0; i < 6; i++) {
        for (int bit = 0; bit < 8; bit++) {
            uint32_t in = (addr[i] >> bit) & 1u;
            uint32_t top = crc >> 31;
            crc <<= 1;
            if (top ^ in)
                crc ^= 0x04c11db7u;
        }
    }
    return crc >> 26;
}

// The order decides: promiscuous mode takes everything of at least six bytes, broadcast depends on
// AB alone and never on the hash, other group addresses need AM and their hash bit, and the rest
// must equal the station address.
bool controller::accepts(const uint8_t *f, size_t len) const {
    if (len < 6)
        return false;
    if (rcr & RCR_PRO)
        return true;
    if (f[0] & 1) {
        static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        if (std::memcmp(f, bcast, 6) == 0)
            return (rcr & RCR_AB) != 0;
        if (!(rcr & RCR_AM))
            return false;
        unsigned idx = hash_index(f);
        // The upper three bits of the index choose the MAR byte and the lower three the bit: index
        // 44 is bit 4 of mar[5].
        return (mar[idx >> 3] >> (idx & 7)) & 1;
    }
    return std::memcmp(f, par, 6) == 0;
}

void controller::plant(uint8_t status, uint8_t nxpg, uint16_t size, const uint8_t *data, size_t len,
                       uint8_t next_page) {
    // The size is stored low byte first and is not checked against len, so a header can claim more
    // or less than was written. Free ring space is not checked here either; receive() does that
    // first.
    uint8_t hdr[4] = {status, nxpg, uint8_t(size & 0xff), uint8_t(size >> 8)};
    mem_write(unsigned(curr) * 256, hdr, 4);
    // Data follow the header and wrap from the last ring page to the first.
    unsigned pos = unsigned(curr) * 256 + 4;
    for (size_t i = 0; i < len; i++) {
        if (pos >= unsigned(pstop) * 256)
            pos = unsigned(pstart) * 256;
        mem_write(pos, &data[i], 1);
        pos++;
    }
    curr = next_page;
    isr |= ISR_PRX;
}

rx_result controller::receive(const uint8_t *f, size_t len, uint8_t rsr_extra) {
    if (!started())
        return rx_result::stopped;
    if (rcr & RCR_MON)
        return rx_result::monitor;
    if (!accepts(f, len))
        return rx_result::filtered;
    // The four extra bytes count towards the pages: 60 bytes give 64 and one page, 252 give 256
    // and two.
    unsigned size = unsigned(len) + 4;
    unsigned pages = pages_for(size);
    unsigned ring = unsigned(pstop - pstart);
    // Pages from CURR up to BNRY, going round the ring. With BNRY 0x4c, CURR 0x4d and 0x34 ring
    // pages, 51 are free; when the two are equal the result is 0 and every frame overflows.
    unsigned free_pages = (unsigned(bnry) + ring - curr) % ring;
    // Nothing is stored and CURR stays put, so the frames already in the ring are left intact.
    if (pages > free_pages) {
        isr |= ISR_OVW;
        count(0, 0, 1);
        return rx_result::overwrite;
    }
    uint8_t status = uint8_t(RSR_PRX | ((f[0] & 1) ? RSR_PHY : 0) | rsr_extra);
    plant(status, ring_next(curr, pages), uint16_t(size), f, len, ring_next(curr, pages));
    return rx_result::stored;
}

void controller::count(uint8_t fae, uint8_t crc, uint8_t missed) {
    const uint8_t add[3] = {fae, crc, missed};
    for (int i = 0; i < 3; i++) {
        // The sum is made as an int, so it saturates and does not wrap: 0xfe + 3 gives 0xff. All
        // three counters are tested on each call, even when nothing is added, so one left unread
        // at 0x80 or more raises CNT again.
        cntr[i] = uint8_t(std::min(0xff, cntr[i] + add[i]));
        if (cntr[i] >= 0x80)
            isr |= ISR_CNT;
    }
}

// Searches the trace, so it sees only writes made while tracing was on and since the trace was
// last emptied.
std::vector<uint8_t> controller::writes_to(unsigned offset, int pg) const {
    std::vector<uint8_t> out;
    for (const auto &a : trace)
        if (a.write && a.offset == offset && (pg < 0 || a.page == pg))
            out.push_back(a.value);
    return out;
}

std::vector<reg_access> controller::writes() const {
    std::vector<reg_access> out;
    for (const auto &a : trace)
        if (a.write)
            out.push_back(a);
    return out;
}

} // namespace ns5937sim
