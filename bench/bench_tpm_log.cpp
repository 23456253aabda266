// The TPM event-log copy (efi_save_tpm_event_log) on the worst logs its
// bounds admit, against the fake firmware: each digest of each event is
// sized through the Spec ID event's algorithm list, so these are the logs
// that make the most look-ups per byte.
//
// In each, the Spec ID event lists n algorithms of which only the last is
// the one every digest names (all digests empty), and each event carries
// the n digests its count must match:
// - SpecIdEventAtThe1MiBBound: a Spec ID event of 1 MiB (n = 262,136) and
//   one last event;
// - SpecIdEventOf65535Algorithms: the same with n = 65,535;
// - FinalEventsAt1MiB: a small n and a final-events table of 1 MiB of the
//   smallest events with n digests.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "efi_console.h"
#include "efi_protocols_io.h"
#include "efi_tpm_log.h"
#include "fake_efi.h"

#define MSABI __attribute__((ms_abi))

namespace {

constexpr u32 EVENT_MAX = 0x100000;

struct Log {
    std::vector<u8> bytes;
    void u32le(u32 v) { for (int i = 0; i < 4; i++) bytes.push_back((u8)(v >> 8 * i)); }
    void u16le(u16 v) { for (int i = 0; i < 2; i++) bytes.push_back((u8)(v >> 8 * i)); }

    // The Spec ID event listing n algorithms with empty digests: n - 1 times
    // algorithm 1, then algorithm 2.
    void spec_id(u32 n)
    {
        u32le(0);
        u32le(3);
        bytes.insert(bytes.end(), 20, 0);
        u32le(16 + 4 + 4 + 4 + 4 * n + 1);
        const char sig[16] = "Spec ID Event03";
        bytes.insert(bytes.end(), sig, sig + 16);
        u32le(0);
        bytes.insert(bytes.end(), 4, 2);
        u32le(n);
        for (u32 i = 1; i <= n; i++) {
            u16le(i < n ? 1 : 2);
            u16le(0);
        }
        bytes.push_back(0);
    }
    // An event of n empty digests of algorithm 2.
    void event(u32 n)
    {
        u32le(7);
        u32le(1);
        u32le(n);
        for (u32 i = 0; i < n; i++)
            u16le(2);
        u32le(0);
    }
};

struct Answer {
    u64 first = 0, last = 0;
} g_answer;

u64 MSABI get_event_log(u64, u32 format, void *first, void *last, void *truncated)
{
    if (format != 2)
        return EFI_UNSUPPORTED;
    std::memcpy(first, &g_answer.first, 8);
    std::memcpy(last, &g_answer.last, 8);
    *static_cast<u8 *>(truncated) = 0;
    return EFI_SUCCESS;
}

// The largest count of algorithms whose list fits in a Spec ID event of
// 1 MiB.
constexpr u32 ALGORITHMS_IN_1MIB = (EVENT_MAX - 16 - 4 - 4 - 4 - 1) / 4;

void save_log(benchmark::State &state, u32 algorithms, bool final_events)
{
    Log log;
    log.spec_id(algorithms);
    const size_t last_at = log.bytes.size();
    log.event(algorithms);
    Log fin;
    fin.bytes.resize(16);
    u64 events = 0;
    if (final_events) {
        const size_t one = 12 + 2 * (size_t)algorithms + 4;
        for (; fin.bytes.size() - 16 + one <= EVENT_MAX; events++)
            fin.event(algorithms);
        std::memcpy(&fin.bytes[8], &events, 8);
    }

    FakeEfi efi(true);
    stub_loglevel = 0;
    const u64 iface = efi.alloc_fw(0x40);
    efi.set_fn(iface, EFI_TCG2_GET_EVENT_LOG, (u64)(uptr)get_event_log, nullptr);
    efi.add_protocol(efi.new_handle(), EFI_TCG2_PROTOCOL_GUID, iface);
    if (final_events)
        efi.set_tables({{guid_of(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), (u64)(uptr)fin.bytes.data()}});
    g_answer.first = (u64)(uptr)log.bytes.data();
    g_answer.last = g_answer.first + last_at;

    u32 size = 0, final_size = 0;
    for (auto _ : state) {
        efi.tables.clear();
        efi.pool.clear();
        if (final_events)
            efi.set_tables({{guid_of(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), (u64)(uptr)fin.bytes.data()}});
        efi_save_tpm_event_log();
        const u64 t = efi.table_for(TPM_EVENT_LOG_TABLE_GUID);
        if (t) {
            size = efi.at<tpm_event_log_table>(t)->size;
            final_size = efi.at<tpm_event_log_table>(t)->final_events_size;
        }
    }
    state.counters["log_bytes"] = (double)log.bytes.size();
    state.counters["final_events"] = (double)events;
    state.counters["copied"] = size;
    state.counters["final_events_size"] = final_size;
}

void BM_SpecIdEventAtThe1MiBBound(benchmark::State &state) { save_log(state, ALGORITHMS_IN_1MIB, false); }
void BM_SpecIdEventOf65535Algorithms(benchmark::State &state) { save_log(state, 65535, false); }
void BM_FinalEventsAt1MiB(benchmark::State &state) { save_log(state, (u32)state.range(0), true); }

} // namespace

BENCHMARK(BM_SpecIdEventAtThe1MiBBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecIdEventOf65535Algorithms)->Unit(benchmark::kMillisecond);
// 16: the most a Spec ID event may list; 5: as many as real logs list.
BENCHMARK(BM_FinalEventsAt1MiB)->Arg(16)->Arg(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
