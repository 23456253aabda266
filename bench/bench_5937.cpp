// Frames per second through the 5937 core on the simulated controller: the
// transmit path (ndo_start_xmit and the completion interrupt) and the
// receive drain (one interrupt taking up to nine frames out of the ring), each
// beside a plain copy of the same bytes. Every register access of the core
// is a real port instruction that traps into the model, which dominates.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core_env.h"

using namespace ns5937sim;

namespace {

const uint8_t mac[6] = {0x02, 0x59, 0x37, 0x00, 0x00, 0x01};
const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

std::vector<uint8_t> make_frame(const uint8_t *dst, size_t len) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++)
        f[i] = uint8_t(i * 13 + 1);
    std::memcpy(f.data(), dst, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

struct bench_device {
    controller sim;
    net_device *dev;
    ns5937_exports core;
    bench_device() {
        tenv::setup();
        core = tenv::core();
        sim.tracing = false;
        dev = board_probe(core, sim, 0x300, 5, mac);
        tenv::route_ports(0x300, 0x10, &sim);
        tenv::attach_irq(5, dev);
        tenv::set_up(dev, true);
        core.open(dev);
    }
    ~bench_device() {
        tenv::detach_irq(5);
        tenv::unroute_ports(0x300);
        tenv::free_device(dev);
        tenv::teardown();
    }
    ei_state *ei() { return static_cast<ei_state *>(netdev_priv(dev)); }
};

void BM_transmit(benchmark::State &state) {
    bench_device b;
    b.sim.auto_complete = true; // the wire takes each frame at once
    auto f = make_frame(peer, size_t(state.range(0)));
    for (auto _ : state) {
        if (tenv::xmit(b.dev, f) != 0)
            state.SkipWithError("transmit refused");
        tenv::deliver_irq(b.sim, b.dev);
        b.sim.wire.clear();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_receive_drain(benchmark::State &state) {
    bench_device b;
    // Nine frames, or as many as the ring holds.
    auto f = make_frame(mac, size_t(state.range(0)));
    uint8_t bnry = b.sim.bnry, curr = b.sim.curr, read_page = b.ei()->ring_read_page;
    int frames = 0;
    while (frames < 9 && b.sim.receive(f) == rx_result::stored)
        frames++;
    uint8_t filled = b.sim.curr;
    for (auto _ : state) {
        // The same nine frames stand in the ring again.
        b.sim.bnry = bnry;
        b.ei()->ring_read_page = read_page;
        b.sim.curr = filled;
        b.sim.isr |= ISR_PRX;
        b.core.interrupt(5, b.dev);
        tenv::clear_received();
    }
    (void)curr;
    if (b.dev->stats.rx_packets != uint64_t(state.iterations()) * frames)
        state.SkipWithError("frames lost in the drain");
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * frames * state.range(0));
}

// The bytes alone: one copy into card memory per transmitted frame, one copy
// out of it per received frame.
void BM_plain_copy(benchmark::State &state) {
    auto f = make_frame(peer, size_t(state.range(0)));
    std::vector<uint8_t> card(f.size());
    for (auto _ : state) {
        std::memcpy(card.data(), f.data(), f.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_transmit)->Arg(60)->Arg(1514);
BENCHMARK(BM_receive_drain)->Arg(60)->Arg(1514);
BENCHMARK(BM_plain_copy)->Arg(60)->Arg(1514);

BENCHMARK_MAIN();
