// The 5937 receive drain through the simulated controller, in two shapes.
//
// Card memory as a faulty card shows it: the fuzzer fills the ring's pages
// with their headers (status, next page, size) and chooses CURR. The drain
// must read only inside card memory, write BNRY only inside the ring, keep
// its read position inside the ring and hand up only frames of sizes it
// accepts.
//
// Frames the controller received: over a ring left full of frames taken
// before, the controller stores frames and moves CURR as it does, while
// some stored headers are damaged (any status, next page and size), some
// buffer allocations fail and the drain runs between arrivals. Besides the
// bounds above, the drain must make progress: every frame handed up is one
// the controller stored (its bytes, cut or extended where the damaged size
// says so), each at most once and in the order of arrival; with no header
// damaged, every stored frame is handed up.
//
// Input: a mode byte (bit 0 clear: card memory, set: frames). Card memory:
// CURR, the first page to read (as an offset into the ring), then the
// ring's contents from its first page. Frames: the first page to read, then
// operations until the input ends, each an opcode byte and its fields:
// 0 a frame of 60 + u16 % 1459 bytes arrives; 1 as 0, then its stored
// header becomes status u8, next page u8, size u16; 2 the interrupt is
// delivered; 3 the next buffer allocation fails.
#include <algorithm>
#include <cstring>

#include "core_env.h"
#include "fuzz_support.h"
#include "lib5937.h"

using namespace ns5937sim;

namespace {
constexpr uint16_t IO = 0x300;
constexpr unsigned IRQ = 5;
const uint8_t kMac[6] = {0x02, 0x59, 0x37, 0x00, 0x00, 0x01};
constexpr unsigned RING_PAGES = board_ring_stop_page - board_ring_first_page;
bool in_ring(uint8_t p) { return p >= board_ring_first_page && p < board_ring_stop_page; }

void set_read_page(controller &sim, ei_state *ei, uint8_t start)
{
    ei->ring_read_page = start;
    sim.bnry = start == board_ring_first_page ? board_ring_stop_page - 1 : start - 1;
}

void card_memory(fuzz::Input &in, controller &sim, net_device *dev, ei_state *ei)
{
    const uint8_t curr = in.u8();
    const uint8_t start = board_ring_first_page + in.u8() % RING_PAGES;
    std::vector<uint8_t> ring = in.rest();

    if (!ring.empty())
        std::memcpy(sim.page_ptr(board_ring_first_page), ring.data(), ring.size());
    set_read_page(sim, ei, start);
    sim.curr = curr;
    sim.isr |= ISR_PRX;
    sim.trace.clear();
    tenv::clear_received();

    tenv::deliver_irq(sim, dev, 4);
}

// Frame number seq: the tag (0xa5, seq, 0x5a) in the source address, then
// zeros. A header read from any page inside a frame is then all zeros,
// which no consistency test passes, so what the drain hands up can only
// start at a frame's first page. A size that is a whole number of pages
// would leave the frame's last page unwritten (the controller counts
// size / 256 + 1 pages): such lengths are made one byte longer.
constexpr uint8_t TAG_NEW = 0x5a, TAG_OLD = 0x5b;

std::vector<uint8_t> tagged_frame(unsigned seq, unsigned len, uint8_t tag = TAG_NEW)
{
    if ((len + 4) % 256 == 0)
        len++;
    std::vector<uint8_t> f(len, 0);
    std::memcpy(f.data(), kMac, 6);
    f[6] = 0xa5;
    f[7] = uint8_t(seq);
    f[8] = uint8_t(seq >> 8);
    f[9] = tag;
    return f;
}

// The ring as a round taken before left it: a sound one-page frame on every
// page, so that a read position that goes back or past CURR meets a frame
// that must not come again.
void fill_with_old_frames(controller &sim)
{
    for (unsigned i = 0; i < RING_PAGES; i++) {
        auto f = tagged_frame(i, 60, TAG_OLD);
        uint8_t *page = sim.page_ptr(uint8_t(board_ring_first_page + i));
        page[0] = RSR_PRX;
        page[1] = uint8_t(board_ring_first_page + (i + 1) % RING_PAGES);
        page[2] = uint8_t(f.size() + 4);
        page[3] = 0;
        std::memcpy(page + 4, f.data(), f.size());
    }
}

struct Progress {
    std::vector<std::vector<uint8_t>> stored;
    std::vector<bool> damaged;
    size_t checked = 0;   // frames handed up that were checked
    size_t next_seq = 0;  // the lowest frame number that may come next

    void check()
    {
        const auto &got = tenv::received();
        for (; checked < got.size(); checked++) {
            const auto &f = got[checked];
            FUZZ_CHECK(f.size() >= 10 && f[6] == 0xa5 && (f[9] == TAG_NEW || f[9] == TAG_OLD),
                       "frame %zu handed up is none the controller stored", checked);
            FUZZ_CHECK(f[9] == TAG_NEW, "frame %zu handed up is one of a round taken before", checked);
            size_t seq = f[7] | size_t(f[8]) << 8;
            FUZZ_CHECK(seq < stored.size(), "frame %zu handed up is none the controller stored", checked);
            FUZZ_CHECK(seq >= next_seq, "frame %zu handed up again or out of order (expected %zu or later)",
                       seq, next_seq);
            const auto &s = stored[seq];
            size_t n = std::min(f.size(), s.size());
            FUZZ_CHECK(std::memcmp(f.data(), s.data(), n) == 0, "frame %zu handed up with other bytes", seq);
            FUZZ_CHECK(damaged[seq] || f.size() == s.size(), "frame %zu of %zu bytes handed up with %zu",
                       seq, s.size(), f.size());
            next_seq = seq + 1;
        }
    }
};

void frames(fuzz::Input &in, controller &sim, net_device *dev, ei_state *ei)
{
    fill_with_old_frames(sim);
    set_read_page(sim, ei, board_ring_first_page + in.u8() % RING_PAGES);
    sim.curr = ei->ring_read_page;
    sim.trace.clear();
    tenv::clear_received();
    Progress p;

    while (in.left()) {
        uint8_t op = in.u8() % 4;
        if (op == 0 || op == 1) {
            auto f = tagged_frame(unsigned(p.stored.size()), 60 + in.u16() % 1459);
            uint8_t header[4] = {};
            if (op == 1)
                for (uint8_t &b : header)
                    b = in.u8();
            uint8_t page = sim.curr;
            if (sim.receive(f) != rx_result::stored)
                continue;
            p.stored.push_back(f);
            p.damaged.push_back(op == 1);
            if (op == 1)
                std::memcpy(sim.page_ptr(page), header, sizeof header);
        } else if (op == 2) {
            tenv::deliver_irq(sim, dev, 4);
            p.check();
        } else {
            tenv::fail_rx_allocs(1);
        }
    }

    // Drain what is left: the drain takes at most nine frames per call and
    // waits for the next receive interrupt for the rest.
    tenv::fail_rx_allocs(0);
    for (int i = 0; i < 8 && sim.curr != ei->ring_read_page; i++) {
        sim.isr |= ISR_PRX;
        tenv::deliver_irq(sim, dev, 4);
    }
    p.check();
    bool any_damaged = false;
    for (bool d : p.damaged)
        any_damaged |= d;
    if (!any_damaged)
        FUZZ_CHECK(tenv::received().size() == p.stored.size(), "%zu frames stored, %zu handed up",
                   p.stored.size(), tenv::received().size());
}
} // namespace

// The mode byte, CURR and the first page, then at most the whole ring.
FUZZ_TARGET(3, 3 + RING_PAGES * 256, nullptr)
{
    fuzz::Input in(data, size);
    const bool received_frames = in.u8() & 1;

    tenv::setup();
    controller sim;
    ns5937_exports core = tenv::core();
    net_device *dev = board_probe(core, sim, IO, IRQ, kMac);
    FUZZ_CHECK(dev, "probe failed");
    tenv::route_ports(IO, 0x10, &sim);
    tenv::attach_irq(IRQ, dev);
    tenv::set_up(dev, true);
    FUZZ_CHECK(core.open(dev) == 0, "open failed");
    ei_state *ei = static_cast<ei_state *>(netdev_priv(dev));

    if (received_frames)
        frames(in, sim, dev, ei);
    else
        card_memory(in, sim, dev, ei);

    FUZZ_CHECK(in_ring(ei->ring_read_page), "read page 0x%x outside the ring", ei->ring_read_page);
    for (uint8_t b : sim.writes_to(0x03, 0))
        FUZZ_CHECK(in_ring(b), "BNRY written 0x%x", b);
    FUZZ_CHECK(sim.mem_faults == 0, "transfer outside card memory");
    FUZZ_CHECK(sim.bad_accesses == 0, "access to a register the controller does not have");
    FUZZ_CHECK(tenv::stray_ports() == 0, "port access outside the board");
    for (const auto &f : tenv::received())
        FUZZ_CHECK(f.size() >= 60 && f.size() <= 1518, "frame of %zu bytes handed up", f.size());

    core.close(dev);
    tenv::detach_irq(IRQ);
    tenv::unroute_ports(IO);
    tenv::free_device(dev);
    tenv::teardown();
    return 0;
}
