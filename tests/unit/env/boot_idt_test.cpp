// Gates and loads of the early interrupt descriptor table.
#include <cstring>

#include "boot_idt.h"
#include "env_support.h"

namespace {

class IdtTest : public EnvTest {
protected:
    // The table and its descriptor are globals, so one test's gates, or the limit of 0 that
    // idt_drop leaves, would carry into the next test. Both are put back here.
    void SetUp() override
    {
        EnvTest::SetUp();
        memset(boot_idt, 0, sizeof(boot_idt));
        boot_idt_desc = {BOOT_IDT_LIMIT, 0};
    }
    // Copies the raw 16 bytes of gate v, so a test checks the layout in memory and not just the
    // struct's fields.
    static std::vector<u8> gate_bytes(int v)
    {
        const u8 *p = reinterpret_cast<const u8 *>(&boot_idt[v]);
        return std::vector<u8>(p, p + 16);
    }
    // The ten-byte operand of LIDT: a 2-byte limit directly followed by the 8-byte base, with no
    // padding.
    static std::vector<u8> desc_bytes(u16 limit, u64 base)
    {
        std::vector<u8> d(10);
        memcpy(d.data(), &limit, 2);
        memcpy(d.data() + 2, &base, 8);
        return d;
    }
};

TEST_F(IdtTest, GateBytesOfAHandlerAddress)
{
    memset(&boot_idt[5], 0xee, 16); // written whole, not merged
    idt_gate_write(5, 0x1122334455667788ull);
    // The address is split in three: 0x7788 in bytes 0-1, 0x5566 in bytes 6-7 and 0x11223344 in
    // bytes 8-11, each little-endian. Selector 0x10 and the attribute byte 0x8f sit between them.
    EXPECT_EQ(gate_bytes(5), (std::vector<u8>{0x88, 0x77, 0x10, 0x00, 0x00, 0x8f, 0x66, 0x55,
                                              0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(gate_bytes(4), std::vector<u8>(16, 0));
    EXPECT_EQ(gate_bytes(6), std::vector<u8>(16, 0));
}

TEST_F(IdtTest, InitialLoadWritesNoGate)
{
    idt_load_initial();
    for (int v = 0; v < BOOT_IDT_VECTORS; v++)
        EXPECT_EQ(gate_bytes(v), std::vector<u8>(16, 0)) << v;
    // The limit is the offset of the last byte: 32 gates of 16 bytes give 512 - 1 = 0x1ff.
    EXPECT_EQ(fake_cpu().last_idt_desc, desc_bytes(0x1ff, (u64)(uptr)boot_idt));
}

TEST_F(IdtTest, InstallFillsExactlyTheNmiAndPageFaultGates)
{
    idt_install_handlers();
    for (int v = 0; v < BOOT_IDT_VECTORS; v++) {
        if (v == 2 || v == 14)
            continue;
        EXPECT_EQ(gate_bytes(v), std::vector<u8>(16, 0)) << v;
    }
    auto handler = [](const idt_gate &g) {
        return u64(g.offset_low) | u64(g.offset_mid) << 16 | u64(g.offset_high) << 32;
    };
    EXPECT_EQ(handler(boot_idt[14]), (u64)(uptr)pf_entry_stub);
    EXPECT_EQ(handler(boot_idt[2]), (u64)(uptr)nmi_entry_stub);
    for (int v : {2, 14}) {
        EXPECT_EQ(boot_idt[v].selector, 0x10);
        EXPECT_EQ(boot_idt[v].type_attr, 0x8f);
        EXPECT_EQ(boot_idt[v].ist, 0);
        EXPECT_EQ(boot_idt[v].reserved, 0u);
    }
    EXPECT_EQ(fake_cpu().last_idt_desc, desc_bytes(0x1ff, (u64)(uptr)boot_idt));
}

TEST_F(IdtTest, DropLoadsAZeroLengthTable)
{
    // Installing first gives the descriptor a real limit and base, so the zeros below must come
    // from idt_drop.
    idt_install_handlers();
    idt_drop();
    EXPECT_EQ(fake_cpu().last_idt_desc, desc_bytes(0, 0));
    EXPECT_EQ(boot_idt_desc.limit, 0);
    EXPECT_EQ(boot_idt_desc.base, 0u);
}

} // namespace
