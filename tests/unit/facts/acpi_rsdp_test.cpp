// Finding the ACPI root pointer: the 16-byte scan with both checksums, the
// zero page's own value, the UEFI configuration tables and the BIOS areas.

#include <gtest/gtest.h>

#include "acpi.h"
#include "efi_records.h"
#include "facts_fixture.h"

namespace {

// Checks rsdp_scan_window on its own and then rsdp_locate with one source at a time: the zero
// page's value, the EBDA and BIOS areas, the UEFI tables. The fixtures build on one another, each
// adding the memory its source needs. Mapped memory starts as zeroes, so a source is empty until
// put_rsdp or set_efi64 fills it. Expected results are physical addresses, with 0 for nothing
// found; a halt shows up as a CpuHalted exception together with the exact serial text.
class RsdpTest : public FactsTest {};

struct ScanCase {
    const char *name;
    u8 revision;
    // put_rsdp applies the damage after it has computed both sums. The extended sum covers the
    // first checksum byte too, so on revision 2 bad_checksum upsets both sums.
    bool bad_checksum, bad_ext_checksum;
    u32 offset;     // where in the window the candidate lies
    bool found;
};

TEST_F(RsdpTest, ScanChecksTheSignatureBothChecksumsAndTheStep)
{
    const ScanCase cases[] = {
        {"revision 0, good", 0, false, false, 0x40, true},
        {"revision 0, bad 20-byte checksum", 0, true, false, 0x40, false},
        {"revision 0, extended checksum not consulted", 0, false, true, 0x40, true},
        {"revision 1, extended checksum not consulted", 1, false, true, 0x40, true},
        {"revision 2, good", 2, false, false, 0x40, true},
        {"revision 2, bad extended checksum", 2, false, true, 0x40, false},
        {"revision 2, bad 20-byte checksum", 2, true, false, 0x40, false},
        {"off the 16-byte step", 0, false, false, 0x48, false},
        {"last step of the window", 2, false, false, 0x3f0, true},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        fake_phys_reset();
        // The 0x40 bytes past the window hold the tail of a candidate on the last step: 0x3f0 is
        // only 16 bytes short of 0x400 and the structure is longer. The new buffer is zeroed, so
        // nothing remains of the preceding case's candidate.
        u8 *w = map(0x9fc00, 0x400 + 0x40);
        put_rsdp(w + c.offset, c.revision, c.bad_checksum, c.bad_ext_checksum);
        EXPECT_EQ(rsdp_scan_window(0x9fc00, 0x400), c.found ? 0x9fc00 + c.offset : 0u);
    }
}

// The result 0xe0000 + 0x200 shows that neither the failed extended checksum at 0x100 nor the lone
// letter at 0x180 ends the scan.
TEST_F(RsdpTest, ScanGoesOnAfterARejectedCandidate)
{
    u8 *w = map(0xe0000, 0x20000 + 0x40);
    put_rsdp(w + 0x100, 2, false, true);  // rejected
    w[0x180] = 'R';                       // signature prefix only
    put_rsdp(w + 0x200, 0);
    EXPECT_EQ(rsdp_scan_window(0xe0000, 0x20000), 0xe0200u);
}

TEST_F(RsdpTest, ScanWithoutCandidateIsZero)
{
    map(0xe0000, 0x20000 + 0x40);
    EXPECT_EQ(rsdp_scan_window(0xe0000, 0x20000), 0u);
}

TEST_F(RsdpTest, ZeroPageValueIsReturnedWithoutTouchingMemory)
{
    bp.acpi_rsdp_addr = 0x12345670;
    // Nothing is mapped: any read would fail the test.
    EXPECT_EQ(rsdp_locate(), 0x12345670u);
}

class RsdpBiosTest : public RsdpTest {
protected:
    void SetUp() override
    {
        // The base set-up clears the buffers, so it has to run before these areas are mapped.
        // Mapping one of the three addresses again later would free the buffer behind its pointer.
        RsdpTest::SetUp();
        low = map(0, 0x1000);
        ebda = map(0x9fc00, 0x440);
        bios = map(0xe0000, 0x20040);
    }
    // The word at 0x40e is a real-mode segment, so the EBDA starts at 16 times its value: 0x9fc0
    // gives 0x9fc00, where ebda is mapped.
    void set_ebda_segment(u16 seg) { memcpy(low + 0x40e, &seg, 2); }
    u8 *low, *ebda, *bios;
};

TEST_F(RsdpBiosTest, EbdaIsSearchedFirst)
{
    set_ebda_segment(0x9fc0);
    put_rsdp(ebda + 0x20, 0);
    put_rsdp(bios + 0x10, 0);
    EXPECT_EQ(rsdp_locate(), 0x9fc20u);
}

TEST_F(RsdpBiosTest, BiosAreaWhenTheEbdaHasNone)
{
    set_ebda_segment(0x9fc0);
    // The last 16-byte step of the BIOS area: 0xe0000 + 0x1fff0 = 0xffff0.
    put_rsdp(bios + 0x1fff0, 2);
    EXPECT_EQ(rsdp_locate(), 0xffff0u);
}

TEST_F(RsdpBiosTest, EbdaSegmentOf0x40OrLessIsSkipped)
{
    // The EBDA window at 0x400 holds an RSDP, but a segment of 0x40 is not
    // an EBDA: only the BIOS area counts.
    set_ebda_segment(0x40);
    put_rsdp(low + 0x400, 0);
    EXPECT_EQ(rsdp_locate(), 0u);
    put_rsdp(bios + 0x30, 0);
    EXPECT_EQ(rsdp_locate(), 0xe0030u);
}

// A zero page that says UEFI, with a system table and configuration tables.
class RsdpEfiTest : public RsdpBiosTest {
protected:
    static constexpr u64 SYSTAB = 0x7f000000;
    static constexpr u64 TABLES = 0x7f001000;
    void set_efi64(std::vector<std::pair<const u8 *, u64>> entries)
    {
        memcpy(&bp.efi_info.efi_loader_signature, "EL64", 4);
        // The low half is enough: SYSTAB fits in 32 bits and the set-up has zeroed the high half.
        bp.efi_info.efi_systab = static_cast<u32>(SYSTAB);
        auto *st = reinterpret_cast<efi_system_table_64 *>(map(SYSTAB, sizeof(efi_system_table_64)));
        st->nr_tables = entries.size();
        st->tables = TABLES;
        // An entry takes 24 bytes, a 16-byte GUID and an 8-byte address. The spare entry keeps the
        // buffer from being empty when the list is.
        auto *t = reinterpret_cast<efi_config_table_64 *>(map(TABLES, 24 * entries.size() + 24));
        for (size_t i = 0; i < entries.size(); i++) {
            memcpy(t[i].guid, entries[i].first, 16);
            t[i].table = entries[i].second;
        }
    }
};

constexpr u8 OTHER_GUID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The 2.0 entry comes last, so a walk that stopped at the first ACPI entry would give 0x7e000000.
// Neither address is mapped, so the result is returned without being read.
TEST_F(RsdpEfiTest, Acpi20TableIsPreferred)
{
    set_efi64({{OTHER_GUID, 0x1000}, {ACPI_TABLE_GUID, 0x7e000000}, {ACPI_20_TABLE_GUID, 0x7e000100}});
    EXPECT_EQ(rsdp_locate(), 0x7e000100u);
}

TEST_F(RsdpEfiTest, Acpi10TableWhenThereIsNo20Table)
{
    set_efi64({{OTHER_GUID, 0x1000}, {ACPI_TABLE_GUID, 0x7e000000}});
    EXPECT_EQ(rsdp_locate(), 0x7e000000u);
}

TEST_F(RsdpEfiTest, NeitherGuidFallsBackToTheBiosSearch)
{
    set_efi64({{OTHER_GUID, 0x1000}});
    set_ebda_segment(0x9fc0);
    put_rsdp(bios + 0x50, 0);
    EXPECT_EQ(rsdp_locate(), 0xe0050u);
}

TEST_F(RsdpEfiTest, Efi32TablesAreRead)
{
    memcpy(&bp.efi_info.efi_loader_signature, "EL32", 4);
    bp.efi_info.efi_systab = static_cast<u32>(SYSTAB);
    auto *st = reinterpret_cast<efi_system_table_32 *>(map(SYSTAB, sizeof(efi_system_table_32)));
    st->nr_tables = 2;
    st->tables = static_cast<u32>(TABLES);
    // Two 32-bit entries of 20 bytes each, a 16-byte GUID and a 4-byte address.
    auto *t = reinterpret_cast<efi_config_table_32 *>(map(TABLES, 40));
    memcpy(t[0].guid, OTHER_GUID, 16);
    t[0].table = 0x1000;
    memcpy(t[1].guid, ACPI_20_TABLE_GUID, 16);
    t[1].table = 0x7e000200;
    EXPECT_EQ(rsdp_locate(), 0x7e000200u);
}

TEST_F(RsdpEfiTest, MissingSystemTableHalts)
{
    memcpy(&bp.efi_info.efi_loader_signature, "EL64", 4);
    EXPECT_THROW(rsdp_locate(), CpuHalted);
    EXPECT_EQ(serial_text(), fatal_text("EFI support advertised, but unable to locate system table."));
}

TEST_F(RsdpEfiTest, ConfigurationTableAddressZeroHalts)
{
    set_efi64({});
    // The system table itself is present, so the search gets past the halt for a missing one and
    // stops at the table address.
    reinterpret_cast<efi_system_table_64 *>(phys_to_ptr(SYSTAB, 0x78))->tables = 0;
    EXPECT_THROW(rsdp_locate(), CpuHalted);
    EXPECT_EQ(serial_text(), fatal_text("EFI config table not found."));
}

} // namespace
