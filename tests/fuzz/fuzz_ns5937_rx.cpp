// The 5937 receive drain over card memory that the fuzzer fills, through
// the simulated controller: the ring's pages with their headers (status,
// next page, size) and the CURR register a faulty card may show. The drain
// must read only inside card memory, write BNRY only inside the ring, keep
// its read position inside the ring and hand up only frames of sizes it
// accepts.
//
// Input: CURR, the first page to read (as an offset into the ring), then the
// ring's contents from its first page.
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
} // namespace

FUZZ_TARGET(2, 2 + RING_PAGES * 256, nullptr)
{
    fuzz::Input in(data, size);
    const uint8_t curr = in.u8();
    const uint8_t start = board_ring_first_page + in.u8() % RING_PAGES;
    std::vector<uint8_t> ring = in.rest();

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

    // The ring as the card left it.
    if (!ring.empty())
        std::memcpy(sim.page_ptr(board_ring_first_page), ring.data(), ring.size());
    ei->ring_read_page = start;
    sim.bnry = start == board_ring_first_page ? board_ring_stop_page - 1 : start - 1;
    sim.curr = curr;
    sim.isr |= ISR_PRX;
    sim.trace.clear();
    tenv::clear_received();

    tenv::deliver_irq(sim, dev, 4);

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
