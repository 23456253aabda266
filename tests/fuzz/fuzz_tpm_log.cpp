// The firmware's TPM event log as the stub keeps it for the kernel proper:
// the crypto-agile (or SHA-1) log from its first event to the start of its
// last, the sizing of events with the Spec ID event's algorithm list, and
// the final-events table.
//
// Input: flags (bit 0: the crypto-agile format fails, so the SHA-1 one is
// read; bit 1: a final-events table), the offset of the last event in the
// log, the final-events part (length, bytes), then the log.
#include <cstring>

#include "efi_console.h"
#include "efi_protocols_io.h"
#include "efi_tpm_log.h"
#include "fake_efi.h"
#include "fuzz_support.h"

#define MSABI __attribute__((ms_abi))

namespace {
constexpr size_t INPUT_MAX = 65536;

struct Answer {
    u64 first2 = 0, last2 = 0, first1 = 0, last1 = 0;
} g;

u64 MSABI get_event_log(u64, u32 format, void *first, void *last, void *truncated)
{
    u64 f = format == 2 ? g.first2 : g.first1, l = format == 2 ? g.last2 : g.last1;
    if (!f)
        return EFI_UNSUPPORTED;
    std::memcpy(first, &f, 8);
    std::memcpy(last, &l, 8);
    *static_cast<u8 *>(truncated) = 0;
    return EFI_SUCCESS;
}
} // namespace

FUZZ_TARGET(0, INPUT_MAX, nullptr)
{
    fuzz::Input in(data, size);
    const u8 flags = in.u8();
    const u32 last_at = in.u32();
    std::vector<u8> final_part = in.bytes(in.u16());
    std::vector<u8> log = in.rest();
    if (log.empty())
        return 0;

    FakeEfi efi(true);
    stub_loglevel = 0;
    // Firmware memory goes on for 1 MiB past the log's last byte (the stub
    // takes a last event of at most that size), and for 2 MiB past the
    // final-events table (its events are bounded to 1 MiB each and in all).
    // The areas are allocated once and hold zeros past what an input writes.
    static std::vector<u8> log_area(INPUT_MAX + 0x100000), final_area(INPUT_MAX + 0x200000);
    const u64 l = (u64)(uptr)log_area.data();
    std::memcpy(log_area.data(), log.data(), log.size());
    // The last event starts inside the log.
    const u64 last = l + last_at % log.size();
    g = Answer();
    if (flags & 1) {
        g.first1 = l;
        g.last1 = last;
    } else {
        g.first2 = l;
        g.last2 = last;
    }
    const u64 iface = efi.alloc_fw(0x40);
    efi.set_fn(iface, EFI_TCG2_GET_EVENT_LOG, (u64)(uptr)get_event_log, nullptr);
    efi.add_protocol(efi.new_handle(), EFI_TCG2_PROTOCOL_GUID, iface);
    if ((flags & 2) && final_part.size() >= 16) {
        const u64 f = (u64)(uptr)final_area.data();
        std::memcpy(final_area.data(), final_part.data(), final_part.size());
        efi.set_tables({{guid_of(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), f}});
    }
    efi_save_tpm_event_log();
    std::memset(log_area.data(), 0, log.size());
    std::memset(final_area.data(), 0, final_part.size());
    return 0;
}
