// The SRAT walk: root-table choice, the ranges kept, the 2047-range limit
// and every malformed structure that must give 0.

#include <gtest/gtest.h>

#include <functional>

#include "acpi.h"
#include "facts_fixture.h"
#include "paging_mode.h"

// Builds ACPI tables in fake physical memory and checks which memory ranges
// srat_immovable_regions_collect reports from them. SetUp maps an RSDP and stores its address in
// the zero page; put_rsdt and put_xsdt write a root table and hook it to that RSDP, and put_srat
// writes the SRAT that a root entry points to. A test then runs the collector and checks the count
// it returns and, where the ranges matter, the immovable_regions array. The put helpers for root
// tables write through the shared rsdp pointer, so they must come after SetUp. Comparing whole
// vectors of regions rests on this operator.
bool operator==(const mem_region &a, const mem_region &b) { return a.start == b.start && a.size == b.size; }

namespace {

constexpr u64 RSDP = 0xf0000;
constexpr u64 RSDT = 0x7fe0000;
constexpr u64 XSDT = 0x7fe1000;
constexpr u64 SRAT = 0x7f00000;
constexpr u64 SRAT_VIA_RSDT = 0x7e00000;
constexpr u64 APIC = 0x7fd0000;

struct Range {
    u64 base, length;
    u32 flags;
};

// The vector starts with room for a full record, so the memcpy of the 40-byte struct fits, and is
// cut to length afterwards. A length of 24 gives 24 bytes that also claim to be 24, so the record
// is too short but agrees with itself.
std::vector<u8> mem_affinity(const Range &r, u8 length = sizeof(srat_mem_affinity))
{
    std::vector<u8> v(length < sizeof(srat_mem_affinity) ? sizeof(srat_mem_affinity) : length, 0);
    srat_mem_affinity m{};
    m.type = SRAT_TYPE_MEMORY_AFFINITY;
    m.length = length;
    m.base_address = r.base;
    m.range_length = r.length;
    m.flags = r.flags;
    memcpy(v.data(), &m, sizeof(m));
    v.resize(length);
    return v;
}

// length must be at least 2, because the type and length bytes are written unconditionally. The
// remaining bytes are 0xee rather than zero, so a walk that took this for a memory record would
// not see an empty range and skip it.
std::vector<u8> other_subtable(u8 type, u8 length)
{
    std::vector<u8> v(length, 0xee);
    v[0] = type;
    v[1] = length;
    return v;
}

class SratTest : public FactsTest {
protected:
    void SetUp() override
    {
        FactsTest::SetUp();
        rsdp = reinterpret_cast<acpi_rsdp *>(map(RSDP, sizeof(acpi_rsdp)));
        // No checksum is filled in for this RSDP, yet tests get ranges through it: the one from
        // the zero page is used without a matching sum, unlike one named by acpi_rsdp=.
        memcpy(rsdp->signature, "RSD PTR ", 8);
        bp.acpi_rsdp_addr = RSDP;
        u8 *apic = map(APIC, 64);
        // A decoy for the root tables to list. The signature is all that is written, which is
        // enough for a table the walk has to pass over on its way to the SRAT.
        memcpy(apic, "APIC", 4);
    }

    // A table with header and body; length defaults to the real size.
    u8 *put_table(u64 at, const char *sig, const std::vector<u8> &body, u32 length = 0, size_t extra = 0)
    {
        // The extra bytes are mapped behind the body but are not counted in the default length, so
        // a table can have readable memory after its end.
        u8 *p = map(at, sizeof(acpi_table_header) + body.size() + extra);
        // The header is built in a local and copied in bytewise, which lets `at` be an odd
        // address.
        acpi_table_header h{};
        memcpy(h.signature, sig, 4);
        // Zero selects the real size, so a length field of 0 cannot be produced through this
        // helper.
        h.length = length ? length : static_cast<u32>(sizeof(h) + body.size());
        memcpy(p, &h, sizeof(h));
        memcpy(p + sizeof(h), body.data(), body.size());
        return p;
    }

    // Unlike put_xsdt this leaves the RSDP's revision alone, so both helpers can be used in one
    // test in either order.
    void put_rsdt(std::vector<u32> entries, u32 length = 0)
    {
        std::vector<u8> body(entries.size() * 4);
        memcpy(body.data(), entries.data(), body.size());
        put_table(RSDT, "RSDT", body, length, 16);
        rsdp->rsdt_address = static_cast<u32>(RSDT);
    }

    void put_xsdt(std::vector<u64> entries, u32 length = 0)
    {
        std::vector<u8> body(entries.size() * 8);
        memcpy(body.data(), entries.data(), body.size());
        put_table(XSDT, "XSDT", body, length, 16);
        rsdp->xsdt_address = XSDT;
        // An XSDT is ignored at revision 1, so the helper raises the revision to 2. A test that
        // wants another revision has to set it after this call.
        rsdp->revision = 2;
    }

    // An SRAT at `at` holding the subtables; length overrides its length.
    void put_srat(u64 at, const std::vector<std::vector<u8>> &subtables, u32 length = 0)
    {
        // With the 36-byte table header these 12 bytes put the first subtable at offset 48, the
        // number that the hand-made lengths in MalformedTablesGiveZero start from.
        std::vector<u8> body(12, 0); // table revision and reserved bytes
        for (const auto &s : subtables)
            body.insert(body.end(), s.begin(), s.end());
        put_table(at, "SRAT", body, length, 64);
    }

    std::vector<mem_region> regions(int n) const { return {immovable_regions, immovable_regions + n}; }

    acpi_rsdp *rsdp;
};

TEST_F(SratTest, KeepsRangesThatAreNotHotPluggable)
{
    // Of five memory records two are dropped: the hot-pluggable one at 4 GiB and the one of length
    // 0. A clear enabled bit does not drop a range, so 0x180000000 stays and the count is 3.
    put_srat(SRAT, {
                       other_subtable(0, 16),                               // processor affinity
                       mem_affinity({0x0, 0xa0000, SRAT_MEM_ENABLED}),
                       mem_affinity({0x100000, 0x7ff00000, SRAT_MEM_ENABLED}),
                       mem_affinity({0x100000000, 0x40000000, SRAT_MEM_ENABLED | SRAT_MEM_HOT_PLUGGABLE}),
                       mem_affinity({0x140000000, 0, SRAT_MEM_ENABLED}),    // empty
                       mem_affinity({0x180000000, 0x1000000, 0}),          // disabled, still kept
                       other_subtable(2, 24),
                   });
    // The APIC table comes first, so the SRAT is found by signature and not by being the first
    // entry.
    put_rsdt({static_cast<u32>(APIC), static_cast<u32>(SRAT)});
    ASSERT_EQ(srat_immovable_regions_collect(), 3);
    std::vector<mem_region> want = {{0x0, 0xa0000}, {0x100000, 0x7ff00000}, {0x180000000, 0x1000000}};
    EXPECT_EQ(regions(3), want);
}

struct RootCase {
    const char *name;
    const char *cmdline;
    u8 revision;
    bool with_xsdt;
    u32 xsdt_length;    // 0: real size
    u64 want_first;     // base of the range found, 0 for none
};

TEST_F(SratTest, RootTableChoice)
{
    // The RSDT leads to an SRAT with a range at 16 MiB, the XSDT to one at
    // 4 GiB.
    const RootCase cases[] = {
        {"revision 2 with an XSDT", "", 2, true, 0, 0x100000000},
        {"acpi=rsdt", "acpi=rsdt", 2, true, 0, 0x1000000},
        {"acpi=rsdt, last occurrence wins", "acpi=off acpi=rsdt", 2, true, 0, 0x1000000},
        {"revision 1 ignores the XSDT", "", 1, true, 0, 0x1000000},
        {"no XSDT address", "", 2, false, 0, 0x1000000},
        {"XSDT of length 43: no fallback to the RSDT", "", 2, true, 43, 0},
        {"XSDT of length 44 holds one entry", "", 2, true, 44, 0x100000000},
        {"acpi=off", "acpi=off", 2, true, 0, 0},
        {"acpi=offx is not off", "acpi=offx", 2, true, 0, 0x100000000},
        {"acpi=rsdt2 is not rsdt", "acpi=rsdt2", 2, true, 0, 0x100000000},
    };
    for (const RootCase &c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp once before the body. Running it again for each row gives
        // the row a fresh RSDP setup, which the row without an XSDT address needs after rows that
        // stored one.
        SetUp();
        set_cmdline(c.cmdline);
        // The two SRATs differ in the base of their single range, so the base that comes back
        // tells which root table was followed.
        put_srat(SRAT, {mem_affinity({0x100000000, 0x1000000, 1})});
        put_srat(SRAT_VIA_RSDT, {mem_affinity({0x1000000, 0x1000000, 1})});
        put_rsdt({static_cast<u32>(APIC), static_cast<u32>(SRAT_VIA_RSDT)});
        // The header takes 36 bytes and an entry 8, so 44 is the smallest XSDT with an entry. At
        // 44 the SRAT entry is inside and the APIC entry is cut off; at 43 there is no whole
        // entry.
        if (c.with_xsdt)
            put_xsdt({SRAT, APIC}, c.xsdt_length);
        // This has to follow put_xsdt, which sets the revision to 2 and would undo the revision 1
        // row.
        rsdp->revision = c.revision;
        int n = srat_immovable_regions_collect();
        if (c.want_first == 0) {
            EXPECT_EQ(n, 0);
        } else {
            ASSERT_EQ(n, 1);
            EXPECT_EQ(immovable_regions[0].start, c.want_first);
        }
    }
}

TEST_F(SratTest, RootTableEndingAtTheEndOfMemoryIsReadToItsLastEntryOnly)
{
    // Each root table is mapped up to its last byte and no further, so a
    // read of one entry more fails the test; the XSDT also ends at the first
    // address the processor does not decode.
    constexpr u64 TOP = 1ull << 39;
    const struct {
        const char *name;
        bool xsdt, lists_srat;
        int want;
    } cases[] = {
        {"RSDT, SRAT last", false, true, 1},
        {"RSDT without an SRAT", false, false, 0},
        {"XSDT, SRAT last", true, true, 1},
        {"XSDT without an SRAT", true, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_phys_bits(39);
        put_srat(SRAT, {mem_affinity({0x1000000, 0x1000000, 1})});
        std::vector<u64> entries = {APIC};
        if (c.lists_srat)
            entries.push_back(SRAT);
        const u32 entry_size = c.xsdt ? 8 : 4;
        std::vector<u8> body;
        for (u64 e : entries)
            body.insert(body.end(), reinterpret_cast<const u8 *>(&e), reinterpret_cast<const u8 *>(&e) + entry_size);
        if (c.xsdt) {
            const u64 at = TOP - sizeof(acpi_table_header) - body.size();
            put_table(at, "XSDT", body);
            rsdp->xsdt_address = at;
            rsdp->revision = 2;
        } else {
            put_table(RSDT, "RSDT", body);
            rsdp->rsdt_address = static_cast<u32>(RSDT);
        }
        EXPECT_EQ(srat_immovable_regions_collect(), c.want);
    }
}

// A zero entry does not end the walk: the SRAT stands third, behind a zero and the APIC table, and
// is still reached. A non-canonical entry is treated differently and gives no ranges at all.
TEST_F(SratTest, RootTableEntriesOfZeroAreSkipped)
{
    put_srat(SRAT, {mem_affinity({0x1000000, 0x1000000, 1})});
    put_xsdt({0, APIC, SRAT});
    EXPECT_EQ(srat_immovable_regions_collect(), 1);
}

// The steps build on each other: first no RSDP, then an RSDP without a root table, then a root
// table without an SRAT. The last length, 39, is one byte short of the 36-byte header plus one
// 4-byte RSDT entry.
TEST_F(SratTest, NoRsdpOrRootOrSratGivesZero)
{
    bp.acpi_rsdp_addr = 0;
    EXPECT_EQ(srat_immovable_regions_collect(), 0);
    bp.acpi_rsdp_addr = RSDP;
    EXPECT_EQ(srat_immovable_regions_collect(), 0); // RSDT address 0
    put_rsdt({static_cast<u32>(APIC)});
    EXPECT_EQ(srat_immovable_regions_collect(), 0); // no SRAT listed
    put_rsdt({static_cast<u32>(APIC)}, 39);         // shorter than one entry
    EXPECT_EQ(srat_immovable_regions_collect(), 0);
}

TEST_F(SratTest, AcpiRsdpOptionChoosesTheRoot)
{
    // The zero page's RSDP has no root table; the one named on the command
    // line does.
    constexpr u64 OTHER_RSDP = 0xf1000;
    put_rsdp(map(OTHER_RSDP, sizeof(acpi_rsdp)), 0); // its RSDT is at RSDT
    put_srat(SRAT, {mem_affinity({0x2000000, 0x1000000, 1})});
    put_rsdt({static_cast<u32>(SRAT)});
    // put_rsdt has just stored the RSDT's address in the zero page's RSDP. Clearing it afterwards
    // makes a result of 1 possible only through the RSDP named by the option.
    rsdp->rsdt_address = 0;

    // The values are hexadecimal with or without 0x, and one leading plus is accepted. Where the
    // option is not usable the walk falls back to the zero page's RSDP, which leads nowhere here,
    // so those rows expect 0.
    const struct {
        const char *cmdline;
        int want;
    } cases[] = {
        {"acpi_rsdp=0xf1000", 1},
        {"acpi_rsdp=+f1000", 1},
        {"acpi_rsdp=000000000000000f1000", 0}, // 20 bytes: too long for its buffer, not parsed
        {"acpi_rsdp=0000000000000000f1000", 0}, // longer still; the cut value would parse
        {"acpi_rsdp=0000000000000f1000", 1},   // 18 bytes: fits
        {"acpi_rsdp=0xf1000x", 0},             // does not parse: the zero page's RSDP
        {"acpi_rsdp=0", 0},                    // zero: the zero page's RSDP
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        set_cmdline(c.cmdline);
        EXPECT_EQ(srat_immovable_regions_collect(), c.want);
    }
}

TEST_F(SratTest, AcpiRsdpOptionIsIgnoredUnlessItNamesAValidRsdp)
{
    // As above, only the RSDP the option names leads to an SRAT; what it
    // names must pass the checks of the BIOS-area scan.
    constexpr u64 OTHER_RSDP = 0xf1000;
    u8 *other = map(OTHER_RSDP, sizeof(acpi_rsdp));
    put_srat(SRAT, {mem_affinity({0x2000000, 0x1000000, 1})});
    put_rsdt({static_cast<u32>(SRAT)});
    rsdp->rsdt_address = 0;
    // The revision-2 RSDP's XSDT, at XSDT, lists the same SRAT.
    const u64 xsdt_entries[] = {SRAT};
    // put_table is called directly because put_xsdt would also store the address in the zero
    // page's RSDP. A rejected option would then still reach the SRAT, and the rows that expect 0
    // would fail.
    put_table(XSDT, "XSDT", std::vector<u8>(reinterpret_cast<const u8 *>(xsdt_entries),
                                            reinterpret_cast<const u8 *>(xsdt_entries + 1)));
    // With 39 bits, 0x8000000000 is the first address out of range. 0x7fffffffe0 lies 32 bytes
    // below it, less than the 36 bytes of a full RSDP.
    set_phys_bits(39);

    const struct {
        const char *name;
        const char *cmdline;
        u8 revision;
        bool bad_checksum, bad_ext_checksum, bad_signature;
        int want;
    } cases[] = {
        {"valid, revision 0", "acpi_rsdp=0xf1000", 0, false, false, false, 1},
        {"valid, revision 2", "acpi_rsdp=0xf1000", 2, false, false, false, 1},
        {"revision 0 ignores the extended checksum", "acpi_rsdp=0xf1000", 0, false, true, false, 1},
        {"bad checksum", "acpi_rsdp=0xf1000", 0, true, false, false, 0},
        {"revision 2 with a bad extended checksum", "acpi_rsdp=0xf1000", 2, false, true, false, 0},
        {"bad signature", "acpi_rsdp=0xf1000", 0, false, false, true, 0},
        // The command line itself (mapped at 0x9f000) is no RSDP.
        {"pointing at the command line", "acpi_rsdp=0x9f000", 0, false, false, false, 0},
        {"not canonical", "acpi_rsdp=0x4141414141414141", 0, false, false, false, 0},
        {"beyond the physical-address width", "acpi_rsdp=0x8000000000", 0, false, false, false, 0},
        {"running past the physical-address width", "acpi_rsdp=0x7fffffffe0", 0, false, false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The RSDP is written anew for each row, so damage done for one row does not carry over
        // into the next.
        put_rsdp(other, c.revision, c.bad_checksum, c.bad_ext_checksum);
        // Byte 7 is the trailing space of the eight-byte signature. It is changed after put_rsdp,
        // which would otherwise write over it.
        if (c.bad_signature)
            other[7] = 'X';
        set_cmdline(c.cmdline);
        EXPECT_EQ(srat_immovable_regions_collect(), c.want);
    }
}

struct UnfollowableCase {
    const char *name;
    // Runs after well-formed tables are in place and spoils one thing in them. The lambdas capture
    // the fixture, so they see the rsdp pointer that the latest SetUp stored.
    std::function<void()> arrange;
    int want;
};

TEST_F(SratTest, AddressesThatMayNotBeFollowedGiveNoRanges)
{
    // The processor decodes 39 physical-address bits: 2^39 is the first
    // address beyond them. Nothing is mapped there, so a read fails the test.
    constexpr u64 TOP = 1ull << 39;
    const UnfollowableCase cases[] = {
        {"zero-page RSDP not canonical", [this] { bp.acpi_rsdp_addr = GARBAGE_ADDR; }, 0},
        {"zero-page RSDP beyond the width", [this] { bp.acpi_rsdp_addr = TOP; }, 0},
        {"zero-page RSDP running past the width", [this] { bp.acpi_rsdp_addr = TOP - 16; }, 0},
        {"XSDT address not canonical", [this] { rsdp->xsdt_address = GARBAGE_ADDR; }, 0},
        {"XSDT entry not canonical, before the SRAT",
         [this] { put_xsdt({GARBAGE_ADDR, SRAT}); }, 0},
        {"XSDT entry beyond the width", [this] { put_xsdt({TOP, SRAT}); }, 0},
        {"XSDT whose entries run past the width",
         [this] {
             const u64 at = TOP - 64;
             // The 36-byte header fits in the 64 bytes below 2^39, so the table's own length can
             // be read. The claimed 0x100 bytes would end 192 bytes past the limit.
             put_table(at, "XSDT", {}, 0x100);
             rsdp->xsdt_address = at;
         },
         0},
        {"SRAT running past the width",
         [this] {
             // Subtables fill the 0x100 bytes below 2^39; the length
             // claims more.
             const u64 at = TOP - 0x100;
             const std::vector<u8> good = mem_affinity({0x1000000, 0x1000000, 1});
             // 48 bytes before the subtables, 40 + 40 + 64 bytes of subtables and the 64 spare
             // bytes of put_srat add up to 0x100, so the mapping ends exactly at 2^39. Two good
             // records at the front must not be reported either.
             put_srat(at, {good, good, other_subtable(0, 64)}, 0x200);
             put_xsdt({at});
         },
         0},
        {"well-formed tables", [] {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_phys_bits(39);
        put_srat(SRAT, {mem_affinity({0x1000000, 0x1000000, 1})});
        put_xsdt({SRAT});
        // The order matters: the good tables come first and arrange then replaces or redirects one
        // of them. The last row changes nothing and expects 1, which shows that the zeros come
        // from the arranged fault.
        c.arrange();
        EXPECT_EQ(srat_immovable_regions_collect(), c.want);
    }
}

TEST_F(SratTest, FiveLevelPagingWidensTheCanonicalHalf)
{
    // With a 52-bit width an SRAT at 2^50 is followed under 5-level paging
    // only.
    constexpr u64 HIGH = 1ull << 50;
    // A width of 52 bits admits 2^50, which leaves the canonical check to decide. The lower
    // canonical half ends at 2^47 with 4-level paging and at 2^56 with 5-level paging.
    set_phys_bits(52);
    put_srat(HIGH, {mem_affinity({0x1000000, 0x1000000, 1})});
    put_xsdt({HIGH});
    EXPECT_EQ(srat_immovable_regions_collect(), 0);
    // The tables stay as they are and CR4 alone changes, so the second call must take the paging
    // mode afresh and not reuse the answer of the first.
    fake_cpu().cr4 = CR4_LA57;
    EXPECT_EQ(srat_immovable_regions_collect(), 1);
}

TEST_F(SratTest, TablesAtOddAddressesAreRead)
{
    // Firmware need not align its tables: an RSDP, an XSDT (64-bit entries)
    // and an SRAT each at an odd address, and an RSDT likewise.
    constexpr u64 ODD_RSDP = 0xf0101, ODD_XSDT = 0x7fe1003, ODD_RSDT = 0x7fe0005, ODD_SRAT = 0x7f00007;
    put_rsdp(map(ODD_RSDP, sizeof(acpi_rsdp)), 2);
    auto *r = reinterpret_cast<acpi_rsdp *>(phys_to_ptr(ODD_RSDP, sizeof(acpi_rsdp)));
    bp.acpi_rsdp_addr = ODD_RSDP;
    put_srat(ODD_SRAT, {mem_affinity({0x3000000, 0x1000000, 1}), mem_affinity({0x5000000, 0x1000000, 1})});
    const u64 x[] = {APIC, ODD_SRAT};
    put_table(ODD_XSDT, "XSDT", std::vector<u8>(reinterpret_cast<const u8 *>(x), reinterpret_cast<const u8 *>(x + 2)));
    const u32 e[] = {static_cast<u32>(APIC), static_cast<u32>(ODD_SRAT)};
    put_table(ODD_RSDT, "RSDT", std::vector<u8>(reinterpret_cast<const u8 *>(e), reinterpret_cast<const u8 *>(e + 2)));
    r->xsdt_address = ODD_XSDT;
    r->rsdt_address = static_cast<u32>(ODD_RSDT);
    // An empty command line goes through the XSDT and acpi=rsdt through the RSDT, so entries of
    // both widths are read at odd addresses.
    for (const char *cmdline : {"", "acpi=rsdt"}) {
        SCOPED_TRACE(cmdline);
        set_cmdline(cmdline);
        ASSERT_EQ(srat_immovable_regions_collect(), 2);
        // The second range is checked because reaching it takes a correct step of 40 bytes from a
        // first subtable that is itself at an odd address.
        EXPECT_EQ(immovable_regions[1].start, 0x5000000u);
    }
}

TEST_F(SratTest, At2047RangesAllAreReportedAt2048None)
{
    // The RSDT holds just the SRAT's address, so it is written once while the table behind that
    // address is replaced in each round.
    put_rsdt({static_cast<u32>(SRAT)});
    for (int n : {2047, 2048}) {
        SCOPED_TRACE(n);
        std::vector<std::vector<u8>> subs;
        // The ranges are 2 MiB each and touch one another, so the count of 2047 also shows that
        // neighbours are not merged.
        for (int i = 0; i < n; i++)
            subs.push_back(mem_affinity({0x100000000ull + static_cast<u64>(i) * 0x200000, 0x200000, 1}));
        put_srat(SRAT, subs);
        int got = srat_immovable_regions_collect();
        if (n == 2047) {
            ASSERT_EQ(got, 2047);
            EXPECT_EQ(immovable_regions[2046].start, 0x100000000ull + 2046ull * 0x200000);
        } else {
            EXPECT_EQ(got, 0);
        }
    }
}

TEST_F(SratTest, MalformedTablesGiveZero)
{
    put_rsdt({static_cast<u32>(SRAT)});
    const std::vector<u8> good = mem_affinity({0x1000000, 0x1000000, 1});
    // A fault discards ranges already found, which is why rows with one or two good records in
    // front expect 0. The lengths are counted from offset 48: 48 + 40 + 39 is one byte short of a
    // second 40-byte record, 48 + 40 + 10 leaves 10 bytes of a 16-byte subtable, and 50 leaves 2
    // bytes after the fixed part.
    const struct {
        const char *name;
        std::vector<std::vector<u8>> subs;
        u32 length; // 0: real size
        int want;
    } cases[] = {
        {"well formed", {good, good}, 0, 2},
        {"zero-length subtable after valid ranges", {good, good, {1, 0, 0, 0}}, 0, 0},
        {"memory subtable shorter than its record", {good, mem_affinity({0x3000000, 0x1000, 1}, 24)}, 0, 0},
        {"subtable of length 1", {good, {5, 1, 0, 0}}, 0, 0},
        {"memory subtable runs past the table's end", {good, good}, 48 + 40 + 39, 0},
        {"other subtable runs past the table's end", {good, other_subtable(0, 16)}, 48 + 40 + 10, 0},
        {"SRAT of length 50: nothing walked", {good}, 50, 0},
        {"SRAT shorter than its header", {good}, 20, 0},
        {"two trailing bytes are not a subtable", {good, {0xff, 0xff}}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_srat(SRAT, c.subs, c.length);
        EXPECT_EQ(srat_immovable_regions_collect(), c.want);
    }
}

} // namespace
