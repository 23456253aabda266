// The TPM event-log table: which log format is copied, how far, the
// final-events count, and the sizing of crypto-agile events.

#include <algorithm>
#include <cstring>
#include <vector>

#include "efi_console.h"
#include "efi_protocols_io.h"
#include "efi_tpm_log.h"
#include "fake_phys.h"
#include "fw_hooks.h"
#include "../uefi/uefi_fixture.h"

namespace {

// Builds TPM event logs byte by byte, offers them through a fake TCG2 protocol and checks the
// configuration table that efi_save_tpm_event_log() installs. Log collects the bytes and the
// offset of each event, place() copies them into firmware memory, and the Tcg2 fields tell the
// protocol which first and last event addresses to report. The callback finds those answers
// through g_tcg, so SetUp has to set it before any call. The last tests skip the protocol and call
// tpm2_event_size() directly on an event and the Spec ID event that describes its digests.
constexpr u16 ALG_SHA1 = 0x04, ALG_SHA256 = 0x0b, ALG_SHA384 = 0x0c;

// Values are appended one byte at a time, low byte first, so the image has no padding and events
// may start at odd offsets. starts[i] is the offset of event i, and adding it to the address from
// place() gives that event's address.
struct Log {
    std::vector<u8> bytes;
    std::vector<size_t> starts;
    void u32le(u32 v) { for (int i = 0; i < 4; i++) bytes.push_back((u8)(v >> 8 * i)); }
    void u16le(u16 v) { for (int i = 0; i < 2; i++) bytes.push_back((u8)(v >> 8 * i)); }
    void fill(size_t n, u8 v) { bytes.insert(bytes.end(), n, v); }

    // The Spec ID event in the SHA-1 form, listing the algorithms.
    void spec_id(const std::vector<std::pair<u16, u16>> &algs, const char *sig = "Spec ID Event03")
    {
        starts.push_back(bytes.size());
        u32le(0);
        u32le(3);
        fill(20, 0);
        // The size covers the 16-byte signature, platformClass, the four version bytes, the count,
        // 4 bytes per algorithm and the vendorInfoSize byte: 37 for two algorithms. The field is
        // at offset 28, after 4 + 4 + 20 bytes, and a later test overwrites it there.
        u32le((u32)(16 + 4 + 4 + 4 + 4 * algs.size() + 1));
        const size_t at = bytes.size();
        fill(16, 0);
        // The name is padded with zeros to 16 bytes. A longer sig would write past the reserved
        // space.
        std::memcpy(&bytes[at], sig, std::strlen(sig));
        u32le(0);            // platformClass
        fill(4, 2);          // versions, errata, uintnSize
        u32le((u32)algs.size());
        for (auto &a : algs) {
            u16le(a.first);
            u16le(a.second);
        }
        bytes.push_back(0); // vendorInfoSize
    }
    // A crypto-agile event with the given digests and data size.
    void event2(u32 type, const std::vector<std::pair<u16, u16>> &digests, u32 data)
    {
        // The whole event takes 12 bytes of head, 2 plus the digest size for each digest, 4 for
        // the data size, and the data. One SHA-256 digest and 10 bytes of data make 12 + 34 + 4 +
        // 10 = 60.
        starts.push_back(bytes.size());
        u32le(7);
        u32le(type);
        u32le((u32)digests.size());
        for (auto &d : digests) {
            u16le(d.first);
            fill(d.second, 0xab);
        }
        u32le(data);
        fill(data, 0xcd);
    }
    // A SHA-1 event of the first format.
    void event1(u32 data)
    {
        // The head is 4 + 4 + 20 + 4 = 32 bytes, followed by the data.
        starts.push_back(bytes.size());
        u32le(7);
        u32le(13);
        fill(20, 0x11);
        u32le(data);
        fill(data, 0x22);
    }
};

struct Tcg2 {
    u64 iface = 0;
    u64 log2 = 0, last2 = 0; // format 2 answer (0: fails)
    u64 log1 = 0, last1 = 0;
    // Separates two ways of having no format 2 log: with this set the call fails, while without it
    // and with log2 at 0 the call succeeds and reports a first address of 0.
    bool fail2 = false;
    std::vector<u32> formats;
} *g_tcg;

efi_status_t get_event_log(u32 format, void *first, void *last, void *truncated)
{
    // Recorded before the answer is chosen, so refused formats show up in the list too.
    g_tcg->formats.push_back(format);
    u64 f = 0, l = 0;
    if (format == 2) {
        if (g_tcg->fail2)
            return EFI_UNSUPPORTED;
        f = g_tcg->log2;
        l = g_tcg->last2;
    } else {
        if (!g_tcg->log1)
            return EFI_UNSUPPORTED;
        f = g_tcg->log1;
        l = g_tcg->last1;
    }
    // Both addresses are 8 bytes wide in either layout, as the slot_ptr sizes in add_tcg2 show.
    std::memcpy(first, &f, 8);
    std::memcpy(last, &l, 8);
    *static_cast<u8 *>(truncated) = 0;
    return EFI_SUCCESS;
}
u64 MSABI ms_get_event_log(u64, u32 format, void *first, void *last, void *truncated)
{
    return get_event_log(format, first, last, truncated);
}

class TpmLog : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    Tcg2 tcg;
    void SetUp() override
    {
        g_tcg = &tcg;
        stub_loglevel = 7;
    }
    void add_tcg2()
    {
        tcg.iface = efi.alloc_fw(0x40);
        efi.set_fn(tcg.iface, EFI_TCG2_GET_EVENT_LOG, (u64)(uptr)ms_get_event_log, [](const uptr *s) {
            return efi_status_narrow(get_event_log(slot32(s[1]), slot_ptr(s[2], 8), slot_ptr(s[3], 8), slot_ptr(s[4], 1)));
        });
        efi.add_protocol(efi.new_handle(), EFI_TCG2_PROTOCOL_GUID, tcg.iface);
    }
    u64 place(const Log &l)
    {
        const u64 a = efi.alloc_fw(l.bytes.size());
        std::memcpy(efi.bytes(a, l.bytes.size()), l.bytes.data(), l.bytes.size());
        return a;
    }
    const tpm_event_log_table *table()
    {
        const u64 t = efi.table_for(TPM_EVENT_LOG_TABLE_GUID);
        return t ? efi.at<tpm_event_log_table>(t) : nullptr;
    }
    // A crypto-agile log of the SHA-256 Spec ID event and one event.
    void install_sha256_log()
    {
        add_tcg2();
        Log l;
        l.spec_id({{ALG_SHA256, 32}});
        l.event2(1, {{ALG_SHA256, 32}}, 4);
        const u64 a = place(l);
        tcg.log2 = a;
        // The protocol reports where the last event starts, not where the log ends, so the code
        // under test has to work out that event's size itself.
        tcg.last2 = a + l.starts[1];
    }
    // The final-events table: NumberOfEvents, then the events of fin.
    void install_final_events(u64 number, const Log &fin)
    {
        // The count is at offset 8 and the events start at 16. The first 8 bytes stay zero.
        std::vector<u8> rec(16);
        std::memcpy(&rec[8], &number, 8);
        rec.insert(rec.end(), fin.bytes.begin(), fin.bytes.end());
        const u64 ft = efi.alloc_fw(rec.size());
        std::memcpy(efi.bytes(ft, rec.size()), rec.data(), rec.size());
        efi.set_tables({{guid_of(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), ft}});
    }
    Log agile_log()
    {
        Log l;
        l.spec_id({{ALG_SHA1, 20}, {ALG_SHA256, 32}});
        l.event2(1, {{ALG_SHA1, 20}, {ALG_SHA256, 32}}, 10);
        // The digests are in the opposite order to the Spec ID list, so their sizes have to be
        // looked up by algorithm and not by position.
        l.event2(1, {{ALG_SHA256, 32}, {ALG_SHA1, 20}}, 33);
        return l;
    }
};

TEST_P(TpmLog, CryptoAgileLogIsCopiedThroughItsLastEvent)
{
    add_tcg2();
    Log l = agile_log();
    const u64 a = place(l);
    tcg.log2 = a;
    tcg.last2 = a + l.starts[2];
    efi_save_tpm_event_log();
    const tpm_event_log_table *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 2u);
    EXPECT_EQ(t->size, l.bytes.size());
    EXPECT_EQ(t->final_events_size, 0u);
    EXPECT_EQ(std::memcmp(t->log, l.bytes.data(), l.bytes.size()), 0);
    const FakeEfi::PoolBlock *b = efi.pool_block(efi.table_for(TPM_EVENT_LOG_TABLE_GUID));
    EXPECT_EQ(b->type, EFI_ACPI_RECLAIM_MEMORY);
    // The fields before the log take 9 bytes, but the structure is padded to 12. With the log
    // copied to offset 9, three bytes are left over at the end, and the next check wants them
    // zeroed.
    EXPECT_EQ(b->size, 12 + l.bytes.size());
    EXPECT_EQ(std::memcmp(efi.bytes(b->addr + 9 + l.bytes.size(), 3), "\0\0\0", 3), 0);
    const std::vector<u32> formats = {2};
    EXPECT_EQ(tcg.formats, formats);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(TpmLog, FinalEventsAreCountedUpToTheFirstThatDoesNotParse)
{
    install_sha256_log();

    struct {
        // The events add up to 60, 130 and 210 bytes. A count of 5 runs into the zero-filled space
        // and keeps the 210 found so far, while 0x80000003 is refused outright and gives 0.
        u64 number;
        u32 want;
    } cases[] = {{3, 210}, {2, 130}, {1ull << 32, 0}, {0x80000003ull, 0}, {5, 210}, {0, 0}};
    for (auto &c : cases) {
        Log fin;
        for (u32 data : {10u, 20u, 30u}) // 60, 70 and 80 bytes
            fin.event2(1, {{ALG_SHA256, 32}}, data);
        fin.fill(16, 0); // zero-filled space: no event
        install_final_events(c.number, fin);
        efi_save_tpm_event_log();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->final_events_size, c.want) << c.number;
    }
}

TEST_P(TpmLog, FinalEventsStopAtAnEventOrASumPast1MiB)
{
    install_sha256_log();

    // Each event is 50 bytes of head and digest plus its data.
    const struct {
        const char *what;
        // Counting stops at the first event that does not fit, it does not skip it: in the first
        // case the third event would fit, yet the result stays at 60. In the last case 0x80000 +
        // 0x80001 is one over 0x100000, so just the first event counts.
        std::vector<u32> data;
        u32 want;
    } cases[] = {
        {"an event past the bound", {10, 0x100000, 10}, 60},
        {"the sum exactly at the bound", {0x80000 - 50, 0x80000 - 50, 10}, 0x100000},
        {"the sum one byte past it", {0x80000 - 50, 0x80000 - 49, 10}, 0x80000},
    };
    for (const auto &c : cases) {
        Log fin;
        for (u32 data : c.data)
            fin.event2(1, {{ALG_SHA256, 32}}, data);
        install_final_events(c.data.size(), fin);
        efi_save_tpm_event_log();
        ASSERT_NE(table(), nullptr) << c.what;
        EXPECT_EQ(table()->final_events_size, c.want) << c.what;
    }
}

TEST_P(TpmLog, Sha1LogWhenTheCryptoAgileOneIsMissing)
{
    add_tcg2();
    Log l;
    l.event1(8);
    l.event1(40);
    const u64 a = place(l);
    tcg.log1 = a;
    tcg.last1 = a + l.starts[1];
    for (bool fail2 : {true, false}) { // format 2 fails, or answers first 0
        tcg.fail2 = fail2;
        tcg.formats.clear();
        efi_save_tpm_event_log();
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->version, 1u);
        // The second event starts at 32 + 8 = 40 and is 32 + 40 = 72 bytes long, which makes 112.
        EXPECT_EQ(table()->size, l.starts[1] + 32 + 40);
        const std::vector<u32> formats = {2, 1};
        EXPECT_EQ(tcg.formats, formats);
    }
}

TEST_P(TpmLog, NoLogOrEmptyLog)
{
    efi_save_tpm_event_log(); // no protocol
    EXPECT_EQ(table(), nullptr);
    add_tcg2();
    tcg.fail2 = true;
    efi_save_tpm_event_log(); // neither format
    EXPECT_EQ(table(), nullptr);

    Log l = agile_log();
    tcg.fail2 = false;
    tcg.log2 = place(l);
    // A first address with a last address of 0 is an empty log. It still gets a table, made of the
    // 12-byte structure alone, whereas no log at all gets none.
    tcg.last2 = 0;
    efi_save_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->size, 0u);
    EXPECT_EQ(efi.pool_block(efi.table_for(TPM_EVENT_LOG_TABLE_GUID))->size, 12u);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(TpmLog, AllocationAndInstallFailures)
{
    add_tcg2();
    Log l = agile_log();
    tcg.log2 = place(l);
    tcg.last2 = tcg.log2 + l.starts[1];
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    efi_save_tpm_event_log();
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(table(), nullptr);
    efi.output.clear();
    // The table block is already allocated when the install fails, so it has to be freed again.
    efi.install_script = {EFI_OUT_OF_RESOURCES};
    efi_save_tpm_event_log();
    EXPECT_TRUE(efi.output.empty());
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
}

TEST_P(TpmLog, LastEventBelowTheFirstOrALogBeyond32BitsIsNoLog)
{
    add_tcg2();
    // One buffer: a SHA-1 event, then the log proper. The last-event address
    // points at the event in front, gap bytes below the first.
    const struct {
        const char *what;
        u32 gap;
    } below[] = {{"a few bytes below", 40}, {"far below", 0x1000}, {"one byte below", 1}};
    for (const auto &c : below) {
        Log l;
        l.event1(0);
        l.fill(c.gap - (c.gap >= 32 ? 32 : 0), 0);
        const size_t start = c.gap >= 32 ? l.bytes.size() : 0;
        l.event1(8);
        l.event1(8);
        const u64 a = place(l);
        tcg.fail2 = true;
        tcg.log1 = a + start + (c.gap < 32 ? c.gap : 0);
        tcg.last1 = tcg.log1 - c.gap;
        efi.pool.clear();
        efi_save_tpm_event_log();
        EXPECT_EQ(table(), nullptr) << c.what;
        EXPECT_TRUE(efi.pool.empty()) << c.what << ": nothing allocated";
        EXPECT_TRUE(efi.output.empty()) << c.what;
    }

    // Logs that end just within the table's u32 size, or just past it: a
    // last event up to 4 GiB after the first, holding an SHA-1 event of
    // 40 bytes, or a crypto-agile event that does not parse (size 0). Only
    // a log within the size gets as far as asking for the table (which
    // fails here, with its message).
    const struct {
        const char *what;
        bool agile;
        u64 distance;
        bool asked;
    } sized[] = {
        {"SHA-1, 4 GiB after", false, 0x100000000ull, false},
        {"SHA-1, ending at 4 GiB less one", false, 0xffffffffull - 40, true},
        {"SHA-1, ending at 4 GiB", false, 0xffffffffull - 39, false},
        {"agile, not parsing, 4 GiB less one after", true, 0xffffffffull, true},
        {"agile, not parsing, 4 GiB after", true, 0x100000000ull, false},
    };
    std::vector<std::vector<u8>> lasts;
    lasts.reserve(std::size(sized));
    for (const auto &c : sized) {
        Log head;
        if (c.agile)
            head.spec_id({{ALG_SHA256, 32}});
        else
            head.event1(8);
        const u64 first = place(head);
        Log last;
        if (c.agile)
            last.fill(64, 0); // a digest count of 0: no event
        else
            last.event1(8);
        lasts.push_back(last.bytes);
        fake_phys_map(first + c.distance, lasts.back().data(), lasts.back().size());
        const u64 iface = tcg.iface;
        tcg = Tcg2();
        tcg.iface = iface;
        tcg.fail2 = !c.agile;
        (c.agile ? tcg.log2 : tcg.log1) = first;
        (c.agile ? tcg.last2 : tcg.last1) = first + c.distance;
        efi.output.clear();
        efi.pool_script = {EFI_OUT_OF_RESOURCES};
        efi_save_tpm_event_log();
        EXPECT_EQ(table(), nullptr) << c.what;
        if (c.asked) {
            EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n") << c.what;
        } else {
            EXPECT_EQ(efi.pool_script.size(), 1u) << c.what << ": no allocation is asked for";
            EXPECT_TRUE(efi.output.empty()) << c.what;
        }
    }
}

TEST_P(TpmLog, LastEventPast1MiBIsLeftOut)
{
    add_tcg2();
    // The last event's size fields are all that says where the log ends; a
    // claim past 1 MiB would copy whatever memory follows the log, so such
    // an event is left out of the copy like one that does not parse.
    const struct {
        const char *what;
        bool agile;
        // The agile head and digests take 12 + 22 + 34 + 4 = 72 bytes, the SHA-1 head 32. The
        // claim 0xffffffff plus 72 would wrap to 71 in 32 bits and pass the limit, so the sum has
        // to be wider.
        u32 data;
        bool kept;
    } cases[] = {
        {"agile, event exactly 1 MiB", true, 0x100000 - 12 - 22 - 34 - 4, true},
        {"agile, one byte more", true, 0x100000 - 12 - 22 - 34 - 4 + 1, false},
        {"agile, 256 MiB", true, 0x10000000, false},
        {"agile, 4 GiB less one", true, 0xffffffff, false},
        {"SHA-1, event exactly 1 MiB", false, 0x100000 - 32, true},
        {"SHA-1, one byte more", false, 0x100000 - 32 + 1, false},
        {"SHA-1, 4 GiB less one", false, 0xffffffff, false},
    };
    for (const auto &c : cases) {
        Log l = c.agile ? agile_log() : Log();
        if (!c.agile) {
            l.event1(8);
            l.event1(8);
        }
        // The last event's head and digests, with the data size claimed;
        // the data itself lies in memory only when the claim is kept.
        Log last;
        if (c.agile)
            last.event2(1, {{ALG_SHA1, 20}, {ALG_SHA256, 32}}, 0);
        else
            last.event1(0);
        // The last four bytes are the data size written as 0. They are replaced by the claimed
        // size.
        last.bytes.resize(last.bytes.size() - 4);
        last.u32le(c.data);
        // This offset is also the size expected when the last event is left out, since the copy
        // then ends where that event starts.
        const size_t at = l.bytes.size();
        l.bytes.insert(l.bytes.end(), last.bytes.begin(), last.bytes.end());
        if (c.kept)
            l.fill(c.data, 0x5a);
        const u64 a = place(l);
        const u64 iface = tcg.iface;
        // Clears the answers of the case before, fail2 included, but keeps the interface address
        // under which the protocol is already registered.
        tcg = Tcg2();
        tcg.iface = iface;
        if (c.agile) {
            tcg.log2 = a;
            tcg.last2 = a + at;
        } else {
            tcg.fail2 = true;
            tcg.log1 = a;
            tcg.last1 = a + at;
        }
        efi.pool.clear();
        // Without this, table() could return the table of the case before.
        efi.tables.clear();
        efi_save_tpm_event_log();
        ASSERT_NE(table(), nullptr) << c.what;
        EXPECT_EQ(table()->size, c.kept ? l.bytes.size() : at) << c.what;
        EXPECT_EQ(std::memcmp(table()->log, l.bytes.data(), table()->size), 0) << c.what;
        EXPECT_TRUE(efi.output.empty()) << c.what;
    }
}

TEST_P(TpmLog, CryptoAgileEventSizes)
{
    struct {
        const char *what;
        std::vector<std::pair<u16, u16>> spec;
        const char *sig;
        u32 type;
        std::vector<std::pair<u16, u16>> digests;
        u32 data;
        // 0 means that the event does not parse: its algorithm is not in the list, its digest
        // count differs from the list's, the signature is wrong, or type and data size are both
        // zero. Type 0 with one data byte is still an event, of 12 + 34 + 4 + 1 = 51 bytes.
        u64 want;
    } cases[] = {
        {"two digests", {{ALG_SHA1, 20}, {ALG_SHA256, 32}}, "Spec ID Event03", 1, {{ALG_SHA256, 32}, {ALG_SHA1, 20}}, 5,
         12 + 2 + 32 + 2 + 20 + 4 + 5},
        {"unlisted algorithm", {{ALG_SHA256, 32}}, "Spec ID Event03", 1, {{ALG_SHA384, 48}}, 5, 0},
        {"count differs", {{ALG_SHA1, 20}, {ALG_SHA256, 32}}, "Spec ID Event03", 1, {{ALG_SHA256, 32}}, 5, 0},
        {"zero-filled space", {{ALG_SHA256, 32}}, "Spec ID Event03", 0, {{ALG_SHA256, 32}}, 0, 0},
        {"type 0 with data", {{ALG_SHA256, 32}}, "Spec ID Event03", 0, {{ALG_SHA256, 32}}, 1, 12 + 34 + 4 + 1},
        {"not a Spec ID event", {{ALG_SHA256, 32}}, "Spec ID Event02", 1, {{ALG_SHA256, 32}}, 5, 0},
    };
    for (auto &c : cases) {
        Log l;
        l.spec_id(c.spec, c.sig);
        l.event2(c.type, c.digests, c.data);
        const u64 a = place(l);
        EXPECT_EQ(tpm2_event_size(a + l.starts[1], a), c.want) << c.what;
    }
}

TEST_P(TpmLog, AlgorithmListTooLongOrPastTheSpecIdEventIsNoList)
{
    // `listed` algorithms listed and used, while the Spec ID event's size
    // leaves room for `room` entries of its list. A log lists at most 16.
    const struct {
        u32 listed, room;
        u64 want;
    } cases[] = {
        {16, 1, 0},
        {16, 15, 0},
        {16, 16, 12 + 16 * 2 + 4 + 3},
        {17, 17, 0},
        {65535, 65535, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<u16, u16>> algs;
        for (u32 i = 0; i < c.listed; i++)
            algs.push_back({(u16)(0x100 + c.listed - 1 - i), 0});
        Log l;
        l.spec_id(algs);
        const u32 event_size = 16 + 4 + 4 + 4 + 4 * c.room + 1;
        std::memcpy(&l.bytes[28], &event_size, 4);
        std::reverse(algs.begin(), algs.end());
        l.event2(1, algs, 3);
        const u64 a = place(l);
        EXPECT_EQ(tpm2_event_size(a + l.starts[1], a), c.want) << c.listed << " " << c.room;
    }
}

INSTANTIATE_BOTH_LAYOUTS(TpmLog);

} // namespace
