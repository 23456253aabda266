// UEFI facts from the zero page: the firmware kind, the configuration table
// (with the SETUP_EFI override on 64-bit firmware), the GUID look-up and the
// unaccepted-memory table search.

#include <gtest/gtest.h>

#include "efi_facts.h"
#include "efi_records.h"
#include "facts_fixture.h"

namespace {

// Follows the UEFI facts from the zero page's signature and system table address, through the
// configuration table's address and count, to a GUID match and finally to unaccepted_table. The
// helpers write the signature, system table, configuration table and setup_data chain separately,
// so a test can leave out or damage just one of them. Physical memory that no helper has mapped
// must not be read, which lets many tests prove that an address was refused or merely passed on.
// Tests that loop over cases call SetUp again so that each case starts from a zeroed zero page and
// no mappings.
constexpr u64 SYSTAB = 0x7f000000;
constexpr u64 TABLES = 0x7f001000;
constexpr u64 SETUP_TABLES = 0x7f002000;
// setup_chain places its records one page apart from here, so a second record lands on UNACCEPTED.
// A test that used both would have one buffer replace the other.
constexpr u64 SETUP_DATA = 0x7f003000;
constexpr u64 UNACCEPTED = 0x7f004000;

// The two GUIDs differ only in their first and last bytes, so a match has to look at more than the
// middle.
constexpr u8 GUID_A[16] = {0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa1};
constexpr u8 GUID_B[16] = {0xb2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xb2};

class EfiFactsTest : public FactsTest {
protected:
    // Copies exactly four bytes and needs no terminator, so a signature may contain zero bytes.
    void set_signature(const char sig[4]) { memcpy(&bp.efi_info.efi_loader_signature, sig, 4); }

    void set_systab(u64 addr)
    {
        bp.efi_info.efi_systab = static_cast<u32>(addr);
        bp.efi_info.efi_systab_hi = static_cast<u32>(addr >> 32);
    }

    // Maps the system table only. The configuration table stays unmapped until tables64 is called,
    // so a test that gets its address back without that call also shows that it was not read. nr
    // is 64 bits wide so that a test can set bits above the low 32.
    efi_system_table_64 *efi64(u64 tables, u64 nr)
    {
        set_signature("EL64");
        set_systab(SYSTAB);
        auto *st = reinterpret_cast<efi_system_table_64 *>(map(SYSTAB, sizeof(efi_system_table_64)));
        st->tables = tables;
        st->nr_tables = nr;
        return st;
    }

    void efi32(u32 tables, u32 nr)
    {
        set_signature("EL32");
        set_systab(SYSTAB);
        auto *st = reinterpret_cast<efi_system_table_32 *>(map(SYSTAB, sizeof(efi_system_table_32)));
        st->tables = tables;
        st->nr_tables = nr;
    }

    void tables64(u64 at, std::vector<std::pair<const u8 *, u64>> entries)
    {
        // The extra byte keeps the buffer from being empty for an empty list. The number of
        // entries here is independent of the count given to efi64 or to the look-up.
        auto *t = reinterpret_cast<efi_config_table_64 *>(map(at, 24 * entries.size() + 1));
        for (size_t i = 0; i < entries.size(); i++) {
            memcpy(t[i].guid, entries[i].first, 16);
            t[i].table = entries[i].second;
        }
    }

    void tables32(u64 at, std::vector<std::pair<const u8 *, u32>> entries)
    {
        // A 32-bit entry is 20 bytes: the GUID and a 4-byte address.
        auto *t = reinterpret_cast<efi_config_table_32 *>(map(at, 20 * entries.size() + 1));
        for (size_t i = 0; i < entries.size(); i++) {
            memcpy(t[i].guid, entries[i].first, 16);
            t[i].table = entries[i].second;
        }
    }

    // A chain of setup_data records {type, len, u64 at data offset 16},
    // each in its own page from SETUP_DATA on.
    void setup_chain(std::vector<std::tuple<u32, u32, u64>> recs)
    {
        bp.hdr.setup_data = recs.empty() ? 0 : SETUP_DATA;
        for (size_t i = 0; i < recs.size(); i++) {
            const u64 at = SETUP_DATA + i * 0x1000;
            u8 *p = map(at, 0x100);
            auto *sd = reinterpret_cast<setup_data *>(p);
            // The last record's next is 0, which ends the chain.
            sd->next = i + 1 < recs.size() ? at + 0x1000 : 0;
            sd->type = std::get<0>(recs[i]);
            // The length is only recorded. The buffer is 0x100 bytes whatever it says, so a test
            // can claim a length too short for the value that is really there.
            sd->len = std::get<1>(recs[i]);
            u64 v = std::get<2>(recs[i]);
            // The header takes 16 bytes (next 8, type 4, len 4) and the value lies 16 bytes into
            // the data. It ends at data offset 24, the smallest len that covers it.
            memcpy(p + 16 + 16, &v, 8);
        }
    }
};

// All four bytes count, including their case: a zero or a different digit in the last place gives
// FW_KIND_NONE.
TEST_F(EfiFactsTest, FirmwareKindFromTheSignatureBytes)
{
    const struct {
        const char sig[4];
        int kind;
    } cases[] = {
        {{'E', 'L', '6', '4'}, FW_KIND_EFI64}, {{'E', 'L', '3', '2'}, FW_KIND_EFI32},
        {{'E', 'L', '6', 0}, FW_KIND_NONE},    {{'e', 'l', '6', '4'}, FW_KIND_NONE},
        {{'E', 'L', '3', '3'}, FW_KIND_NONE},  {{0, 0, 0, 0}, FW_KIND_NONE},
    };
    for (const auto &c : cases) {
        set_signature(c.sig);
        // sig has no terminating zero, so its length is passed explicitly.
        EXPECT_EQ(fw_kind_get(&bp), c.kind) << std::string(c.sig, 4);
    }
}

TEST_F(EfiFactsTest, SystemTableAddressJoinsBothHalves)
{
    // set_systab stores 0x9abcdef0 in the low field and 0x12345678 in the high one.
    set_systab(0x123456789abcdef0);
    EXPECT_EQ(fw_systab_addr(&bp), 0x123456789abcdef0u);
}

// The steps build on each other. The system table address is set before the null pointers are
// tried, so those calls fail for the pointer alone, and it remains set when the signature is
// changed.
TEST_F(EfiFactsTest, ConfigTableErrors)
{
    u64 addr = 0;
    u32 count = 0;
    set_signature("EL64");
    EXPECT_EQ(fw_config_table_get(&bp, &addr, &count), -22); // no system table
    set_systab(SYSTAB);
    EXPECT_EQ(fw_config_table_get(&bp, nullptr, &count), -22);
    EXPECT_EQ(fw_config_table_get(&bp, &addr, nullptr), -22);
    set_signature("BIOS");
    EXPECT_EQ(fw_config_table_get(&bp, &addr, &count), -22);
}

TEST_F(EfiFactsTest, ConfigTable64UsesOnlyTheLow32BitsOfTheCount)
{
    // 0x100000005 has bit 32 set; its low 32 bits are 5.
    efi64(TABLES, 0x100000005ull);
    u64 addr = 0;
    u32 count = 0;
    ASSERT_EQ(fw_config_table_get(&bp, &addr, &count), 0);
    EXPECT_EQ(addr, TABLES);
    EXPECT_EQ(count, 5u);
}

// A record takes effect only if it is the first SETUP_EFI one, is at least 24 bytes long (16 + 8)
// and holds a non-zero address. Otherwise the system table's address stands.
TEST_F(EfiFactsTest, SetupEfiRecordOverridesTheTableAddressOn64BitFirmware)
{
    const struct {
        const char *name;
        std::vector<std::tuple<u32, u32, u64>> chain;
        u64 want;
    } cases[] = {
        {"no chain", {}, TABLES},
        {"record after another type", {{SETUP_PCI, 64, 0x5555}, {SETUP_EFI, 96, SETUP_TABLES}}, SETUP_TABLES},
        {"record holding 0", {{SETUP_EFI, 96, 0}}, TABLES},
        {"only the first record counts", {{SETUP_EFI, 96, 0}, {SETUP_EFI, 96, SETUP_TABLES}}, TABLES},
        {"record just long enough", {{SETUP_EFI, 24, SETUP_TABLES}}, SETUP_TABLES},
        {"record too short is ignored", {{SETUP_EFI, 23, SETUP_TABLES}}, TABLES},
        {"a short first record still ends the search", {{SETUP_EFI, 8, 0x6666}, {SETUP_EFI, 96, SETUP_TABLES}}, TABLES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the preceding case's chain and mappings, which would otherwise still be there for
        // a case with fewer records.
        SetUp();
        efi64(TABLES, 3);
        setup_chain(c.chain);
        u64 addr = 0;
        u32 count = 0;
        ASSERT_EQ(fw_config_table_get(&bp, &addr, &count), 0);
        EXPECT_EQ(addr, c.want);
        // The override replaces the address only; the count still comes from the system table.
        EXPECT_EQ(count, 3u);
    }
}

TEST_F(EfiFactsTest, SetupEfiSearchEndsOnALoopingChain)
{
    efi64(TABLES, 3);
    setup_chain({{SETUP_PCI, 64, 0}});
    // The only record now points to itself and is not a SETUP_EFI one, so the test finishes only
    // if the walk is bounded.
    reinterpret_cast<setup_data *>(phys_to_ptr(SETUP_DATA, sizeof(setup_data)))->next = SETUP_DATA;
    u64 addr = 0;
    u32 count = 0;
    ASSERT_EQ(fw_config_table_get(&bp, &addr, &count), 0);
    EXPECT_EQ(addr, TABLES);
}

// The record is one that would override the address on 64-bit firmware, yet the address from the
// 32-bit system table is kept.
TEST_F(EfiFactsTest, ConfigTable32IgnoresSetupEfiRecords)
{
    efi32(static_cast<u32>(TABLES), 2);
    setup_chain({{SETUP_EFI, 96, SETUP_TABLES}});
    u64 addr = 0;
    u32 count = 0;
    ASSERT_EQ(fw_config_table_get(&bp, &addr, &count), 0);
    EXPECT_EQ(addr, TABLES);
    EXPECT_EQ(count, 2u);
}

TEST_F(EfiFactsTest, VendorTableLookUp)
{
    // The look-up is given the table address and count directly, so the signature, which selects
    // the entry size, is all the zero page needs here.
    set_signature("EL64");
    tables64(TABLES, {{GUID_A, 0x1000}, {GUID_B, 0}, {GUID_B, 0x3000}, {GUID_A, 0x4000}});
    EXPECT_EQ(fw_vendor_table_find(&bp, TABLES, 4, GUID_A), 0x1000u);
    // The first match counts even when its table is 0.
    EXPECT_EQ(fw_vendor_table_find(&bp, TABLES, 4, GUID_B), 0u);
    // Skips two 24-byte entries, so the walk starts at the GUID_B entry holding 0x3000.
    EXPECT_EQ(fw_vendor_table_find(&bp, TABLES + 48, 2, GUID_B), 0x3000u);
    EXPECT_EQ(fw_vendor_table_find(&bp, TABLES, 0, GUID_A), 0u);
    EXPECT_EQ(fw_vendor_table_find(&bp, TABLES, 4, UNACCEPTED_MEMORY_TABLE_GUID), 0u);
    set_signature("none");
    // Without a UEFI signature the result is 0, although the table is still mapped and its first
    // entry matches.
    EXPECT_EQ(fw_vendor_table_find(&bp, TABLES, 4, GUID_A), 0u);
}

TEST_F(EfiFactsTest, VendorTableLookUp32)
{
    set_signature("EL32");
    tables32(TABLES, {{GUID_A, 0x1000}, {GUID_B, 0xfffff000}});
    // The top bit of the 32-bit address is set; it has to be widened with zeroes, not
    // sign-extended.
    EXPECT_EQ(fw_vendor_table_find(&bp, TABLES, 2, GUID_B), 0xfffff000u);
}

TEST_F(EfiFactsTest, SetupEfiRecordAtAnOddAddressIsRead)
{
    efi64(TABLES, 3);
    constexpr u64 ODD = SETUP_DATA + 0x101;
    // map keeps the address modulo 16, so the record's fields are misaligned in host memory as
    // well. The buffer is zeroed, which leaves next at 0.
    u8 *p = map(ODD, 0x100);
    auto *sd = reinterpret_cast<setup_data *>(p);
    sd->type = SETUP_EFI;
    sd->len = 96;
    const u64 v = SETUP_TABLES;
    memcpy(p + 16 + 16, &v, 8);
    bp.hdr.setup_data = ODD;
    u64 addr = 0;
    u32 count = 0;
    ASSERT_EQ(fw_config_table_get(&bp, &addr, &count), 0);
    EXPECT_EQ(addr, SETUP_TABLES);
}

// The processor decodes 39 physical-address bits; nothing is mapped at or
// above 2^39, so a read there fails the test.
constexpr u64 TOP = 1ull << 39;

TEST_F(EfiFactsTest, SystemTableAndSetupDataThatMayNotBeFollowedAreRefused)
{
    const struct {
        const char *name;
        const char *sig;
        u64 systab;   // 0: the mapped one at SYSTAB
        u64 head;     // the chain's head: 0 none, 1 the record at TOP - 0x100
        u64 next;     // the mapped record's next
        int want_rc;
        u64 want_addr;
    } cases[] = {
        {"64-bit system table not canonical", "EL64", GARBAGE_ADDR, 0, 0, -22, 0},
        {"32-bit system table not canonical", "EL32", GARBAGE_ADDR, 0, 0, -22, 0},
        {"system table beyond the width", "EL64", TOP, 0, 0, -22, 0},
        {"system table running past the width", "EL64", TOP - 0x40, 0, 0, -22, 0},
        {"chain head not canonical", "EL64", 0, GARBAGE_ADDR, 0, 0, TABLES},
        {"chain head beyond the width", "EL64", 0, TOP, 0, 0, TABLES},
        {"next record not canonical", "EL64", 0, SETUP_DATA, GARBAGE_ADDR, 0, TABLES},
        {"record whose data runs past the width", "EL64", 0, 1, 0, 0, TABLES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Comes after SetUp, which resets the scripted processor and with it the address width.
        set_phys_bits(39);
        efi64(TABLES, 3);
        // Replaces the EL64 that efi64 has just written. The 32-bit case also replaces the system
        // table address, so the 64-bit structure is never read as a 32-bit one.
        set_signature(c.sig);
        if (c.systab)
            set_systab(c.systab);
        // A PCI record at SETUP_DATA, and a SETUP_EFI record just below
        // 2^39 whose length runs past it.
        setup_chain({{SETUP_PCI, 64, 0}});
        reinterpret_cast<setup_data *>(phys_to_ptr(SETUP_DATA, sizeof(setup_data)))->next = c.next;
        u8 *high = map(TOP - 0x100, 0x100);
        auto *sd = reinterpret_cast<setup_data *>(high);
        sd->type = SETUP_EFI;
        // The data starts 16 bytes into the record, so it ends at TOP + 0x10. The value at offset
        // 32 is itself below TOP and mapped, so only the length can cause the record to be
        // refused.
        sd->len = 0x100;
        const u64 v = SETUP_TABLES;
        memcpy(high + 16 + 16, &v, 8);
        bp.hdr.setup_data = c.head == 1 ? TOP - 0x100 : c.head;
        u64 addr = 0;
        u32 count = 0;
        EXPECT_EQ(fw_config_table_get(&bp, &addr, &count), c.want_rc);
        // On failure only the return code is checked, so want_addr has no meaning in those rows.
        if (c.want_rc == 0) {
            EXPECT_EQ(addr, c.want_addr);
        }
    }
}

TEST_F(EfiFactsTest, ConfigurationTableWalkEndsAtAnEntryThatMayNotBeFollowed)
{
    set_phys_bits(39);
    set_signature("EL64");
    EXPECT_EQ(fw_vendor_table_find(&bp, GARBAGE_ADDR, 2, GUID_A), 0u);
    EXPECT_EQ(fw_vendor_table_find(&bp, TOP, 2, GUID_A), 0u);
    // The first entry lies below 2^39, the second runs past it.
    tables64(TOP - 30, {{GUID_A, 0x1000}});
    // The first entry covers TOP - 30 up to TOP - 6 and matches before the second is needed. The
    // GUID_B search has to go on to the second, which would end at TOP + 18, and gives 0.
    EXPECT_EQ(fw_vendor_table_find(&bp, TOP - 30, 2, GUID_A), 0x1000u);
    EXPECT_EQ(fw_vendor_table_find(&bp, TOP - 30, 2, GUID_B), 0u);
    set_signature("EL32");
    EXPECT_EQ(fw_vendor_table_find(&bp, GARBAGE_ADDR, 1, GUID_A), 0u);
}

class UnacceptedFindTest : public EfiFactsTest {
protected:
    // Maps a table with 8 bytes behind its header, matching size. The returned host pointer is
    // what unaccepted_table must equal, which shows that the table is used in place and not
    // copied.
    unaccepted_memory_table *put_table(u32 version, u32 unit)
    {
        auto *t = reinterpret_cast<unaccepted_memory_table *>(map(UNACCEPTED, sizeof(unaccepted_memory_table) + 8));
        t->version = version;
        t->unit_size = unit;
        t->phys_base = 0x100000000;
        t->size = 8;
        return t;
    }
};

// The zeroed signature means no UEFI, which is a normal outcome: false and no message.
TEST_F(UnacceptedFindTest, NoUefiNoTable)
{
    EXPECT_FALSE(unaccepted_table_find());
    EXPECT_EQ(serial_text(), "");
}

// UEFI without a system table only warns here, and the call returns instead of halting.
TEST_F(UnacceptedFindTest, MissingSystemTableWarns)
{
    set_signature("EL64");
    EXPECT_FALSE(unaccepted_table_find());
    EXPECT_EQ(serial_text(), warning_text("EFI config table not found."));
    EXPECT_EQ(unaccepted_table, nullptr);
}

TEST_F(UnacceptedFindTest, NoMatchingEntry)
{
    efi64(TABLES, 1);
    tables64(TABLES, {{GUID_A, 0x1000}});
    EXPECT_FALSE(unaccepted_table_find());
    EXPECT_EQ(serial_text(), "");
}

TEST_F(UnacceptedFindTest, FirstMatchingTableIsUsed)
{
    efi64(TABLES, 3);
    // The second matching entry points to unmapped memory, so it must not be followed.
    tables64(TABLES, {{GUID_A, 0x1000}, {UNACCEPTED_MEMORY_TABLE_GUID, UNACCEPTED},
                      {UNACCEPTED_MEMORY_TABLE_GUID, 0x5000}});
    unaccepted_memory_table *t = put_table(1, 0x200000);
    EXPECT_TRUE(unaccepted_table_find());
    EXPECT_EQ(unaccepted_table, t);
}

TEST_F(UnacceptedFindTest, Efi32TableIsFound)
{
    efi32(static_cast<u32>(TABLES), 1);
    tables32(TABLES, {{UNACCEPTED_MEMORY_TABLE_GUID, static_cast<u32>(UNACCEPTED)}});
    unaccepted_memory_table *t = put_table(1, 0x400000);
    EXPECT_TRUE(unaccepted_table_find());
    EXPECT_EQ(unaccepted_table, t);
}

// The whole table, its header and the bitmap of the size it gives, must lie
// below 2^39. Only the 0x100 bytes below 2^39 are mapped: any other read
// fails the test.
TEST_F(UnacceptedFindTest, TableThatMayNotBeFollowedCountsAsNone)
{
    constexpr u64 HIGH = TOP - 0x100;
    const struct {
        const char *name;
        u64 table;
        u64 bitmap_size;
        bool found;
    } cases[] = {
        {"not canonical", GARBAGE_ADDR, 8, false},
        {"bitmap running past the width", HIGH, 0x100 - 24 + 1, false},
        {"bitmap of a size that wraps around", HIGH, ~0ull - 8, false},
        {"bitmap that ends at the width", HIGH, 0x100 - 24, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_phys_bits(39);
        efi64(TABLES, 1);
        tables64(TABLES, {{UNACCEPTED_MEMORY_TABLE_GUID, c.table}});
        auto *t = reinterpret_cast<unaccepted_memory_table *>(map(HIGH, 0x100));
        t->version = 1;
        t->unit_size = 0x200000;
        t->size = c.bitmap_size;
        EXPECT_EQ(unaccepted_table_find(), c.found);
        EXPECT_EQ(serial_text(), "");
        EXPECT_EQ(unaccepted_table, c.found ? t : nullptr);
    }
}

TEST_F(UnacceptedFindTest, UnusableTablesHalt)
{
    // Each row breaks one condition: a version other than 1, above or below, or a unit size of 0.
    // All three halt with the same text.
    const struct {
        u32 version, unit;
    } cases[] = {{2, 0x200000}, {0, 0x200000}, {1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " unit " << c.unit);
        SetUp();
        efi64(TABLES, 1);
        tables64(TABLES, {{UNACCEPTED_MEMORY_TABLE_GUID, UNACCEPTED}});
        put_table(c.version, c.unit);
        EXPECT_THROW(unaccepted_table_find(), CpuHalted);
        EXPECT_EQ(serial_text(), fatal_text("Unknown version of unaccepted memory table\n"));
        // The pointer must still be null after the halt, so a rejected table is never left
        // published.
        EXPECT_EQ(unaccepted_table, nullptr);
    }
}

} // namespace
