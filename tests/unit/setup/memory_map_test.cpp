// The E820 walk, E801 and function 88h.
#include "setup_fixture.h"

#include "setup_steps.h"

namespace {

using SetupMemory = SetupTest;

// Entry i starts at i MiB and is 0x1000 bytes long; the types run 1, 2, 3, 4 and start over, so a
// misplaced entry shows.
std::vector<e820_entry> entries(int n)
{
    std::vector<e820_entry> v;
    for (int i = 0; i < n; i++)
        v.push_back(e820_entry{(u64)i << 20, 0x1000, (u32)(i % 4 + 1)});
    return v;
}

TEST_F(SetupMemory, WalkStoresEveryEntryAsReturned)
{
    fake_bios().e820 = entries(5);
    memory_map_collect();
    ASSERT_EQ(boot_params.e820_entries, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(boot_params.e820_table[i].addr, (u64)i << 20);
        EXPECT_EQ(boot_params.e820_table[i].type, (u32)(i % 4 + 1));
    }
    // Each call: the signature, 20 bytes, the previous continuation value.
    auto calls = fake_bios_calls(0x15, 0xe8);
    ASSERT_EQ(calls.size(), 6u); // the walk, then E801
    // The continuation value starts at 0 and then repeats what the BIOS returned, here the index
    // of the next entry.
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(calls[i].eax, 0xe820u);
        EXPECT_EQ(calls[i].edx, 0x534D4150u);
        EXPECT_EQ(calls[i].ecx, 20u);
        EXPECT_EQ(calls[i].ebx, i);
    }
}

TEST_F(SetupMemory, WalkStopsAtTheZeroPageLimit)
{
    fake_bios().e820 = entries(200);
    memory_map_collect();
    EXPECT_EQ(boot_params.e820_entries, 128);
    int walk_calls = 0;
    // The full AX is compared so that the E801 and 88h calls are left out of the count.
    for (const bios_regs &r : fake_bios_calls(0x15))
        walk_calls += r.ax == 0xe820;
    // The walk ends when the table is full, without asking for a 129th entry it could not store.
    EXPECT_EQ(walk_calls, 128);
}

TEST_F(SetupMemory, CarryOnTheFirstCallLeavesNoEntries)
{
    // No E820 table: the fake leaves the preset carry.
    memory_map_collect();
    EXPECT_EQ(boot_params.e820_entries, 0);
}

TEST_F(SetupMemory, CarryLaterKeepsWhatWasStored)
{
    fake_bios().handlers[0x15] = [](bios_regs &r) {
        if (r.ax != 0xe820)
            return;
        // Entries 0 and 1 have been delivered by now, so the carry acts as the end of the list and
        // both stay.
        if (r.ebx == 2)
            return; // carry stays set
        e820_entry e{r.ebx * 0x1000, 0x1000, 1};
        std::memcpy(fake_rm_ptr(r.es, r.di), &e, sizeof(e));
        r.eax = 0x534D4150;
        r.ebx += 1;
        r.eflags &= ~X86_EFLAGS_CF;
    };
    memory_map_collect();
    EXPECT_EQ(boot_params.e820_entries, 2);
}

TEST_F(SetupMemory, LostSignatureDiscardsTheWholeWalk)
{
    fake_bios().handlers[0x15] = [](bios_regs &r) {
        if (r.ax != 0xe820)
            return;
        e820_entry e{r.ebx * 0x1000, 0x1000, 1};
        std::memcpy(fake_rm_ptr(r.es, r.di), &e, sizeof(e));
        // The third reply loses the signature although carry is clear. Unlike a late carry, this
        // makes the two earlier entries doubtful too, and the count goes back to 0.
        r.eax = r.ebx == 2 ? 0 : 0x534D4150;
        r.ebx += 1;
        r.eflags &= ~X86_EFLAGS_CF;
    };
    memory_map_collect();
    EXPECT_EQ(boot_params.e820_entries, 0);
}

TEST_F(SetupMemory, ShortReplyLeavesZerosNotThePreviousEntry)
{
    // The second reply writes only its 8-byte base address.
    fake_bios().handlers[0x15] = [](bios_regs &r) {
        if (r.ax != 0xe820)
            return;
        e820_entry e{(r.ebx + 1) * 0x100000ull, 0x1000, 1};
        // The second reply covers the base address alone. Size and type would still read 0x1000
        // and 1 from the first reply if the buffer were not cleared before each call.
        std::memcpy(fake_rm_ptr(r.es, r.di), &e, r.ebx == 1 ? 8 : sizeof(e));
        r.eax = 0x534D4150;
        r.ecx = r.ebx == 1 ? 8 : 20;
        // A continuation value of 0 marks the second reply as the last.
        r.ebx = r.ebx == 1 ? 0 : r.ebx + 1;
        r.eflags &= ~X86_EFLAGS_CF;
    };
    memory_map_collect();
    ASSERT_EQ(boot_params.e820_entries, 2);
    EXPECT_EQ(boot_params.e820_table[0].size, 0x1000u);
    EXPECT_EQ(boot_params.e820_table[1].addr, 0x200000u);
    EXPECT_EQ(boot_params.e820_table[1].size, 0u);
    EXPECT_EQ(boot_params.e820_table[1].type, 0u);
}

struct E801Case {
    const char *what;
    bool carry;
    // AX and CX count KiB between 1 and 16 MiB; BX and DX count 64 KiB blocks above 16 MiB.
    u16 ax, bx, cx, dx;
    u32 alt_mem_k;
};

void PrintTo(const E801Case &c, std::ostream *os) { *os << c.what; }

class SetupE801 : public SetupTest, public ::testing::WithParamInterface<E801Case> {};

TEST_P(SetupE801, SizeFromTheBiosAnswer)
{
    const E801Case &c = GetParam();
    fake_bios().handlers[0x15] = [c](bios_regs &r) {
        if (r.ax == 0xe801) {
            if (!c.carry)
                r.eflags &= ~X86_EFLAGS_CF;
            // The registers are filled even when carry is set, so the "carry" case fails if the
            // check reads them anyway.
            r.ax = c.ax, r.bx = c.bx, r.cx = c.cx, r.dx = c.dx;
        } else if (r.ah == 0x88) {
            r.ax = 0xfc00; // carry left set: still taken
        }
    };
    memory_map_collect();
    EXPECT_EQ(boot_params.alt_mem_k, c.alt_mem_k);
    EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0xfc00);
}

// 0x3c00 KiB is the full 15 MiB, and only then is the upper part added: 0x3c00 + 0x100 * 64 =
// 0x7c00. With 0x1000 there is a hole below 16 MiB and the low part stands alone. One KiB over the
// limit gives 0. A nonzero CX and DX replace AX and BX: 0x3c00 + 0x200 * 64 = 0xbc00.
INSTANTIATE_TEST_SUITE_P(Answers, SetupE801, ::testing::Values(
    E801Case{"full_low", false, 0x3c00, 0x100, 0, 0, 0x7c00},
    E801Case{"above_limit", false, 0x3c01, 0x100, 0, 0, 0},
    E801Case{"small", false, 0x1000, 0, 0, 0, 0x1000},
    E801Case{"cx_dx_preferred", false, 0x1000, 0x5, 0x3c00, 0x200, 0xbc00},
    E801Case{"carry", true, 0x1000, 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
