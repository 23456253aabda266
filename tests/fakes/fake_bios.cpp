/*
 * Runs real-mode setup code on a host by answering its platform calls from one global FakeBios,
 * whose state lasts until fake_bios_reset. bios_call logs the registers, then hands a copy to the
 * test's handler or to a default. Host objects outside the simulated setup segment get a 16-bit
 * offset from setup_offset, and fake_rm_ptr and setup_ptr turn that offset back into the host
 * pointer. Halting and the jump to protected mode throw, which gives control back to the test.
 */
#include "fake_bios.h"

#include <cstring>
#include <stdexcept>

#include "fake_cpu.h"

static FakeBios g_bios;

FakeBios &fake_bios() { return g_bios; }

extern "C" {
u32 setup_heap_next;
u32 setup_heap_end;
}
// Weak references let a test link without these objects. Their address is then null, hence the
// address checks in fake_bios_reset.
extern u32 setup_uart_base __attribute__((weak));
extern struct boot_params boot_params __attribute__((weak));

void fake_bios_reset()
{
    g_bios = FakeBios{};
    setup_heap_next = setup_heap_end = g_bios.setup_end;
    if (&setup_uart_base)
        setup_uart_base = 0;
    if (&boot_params)
        std::memset(&boot_params, 0, sizeof(boot_params));
}

namespace {

// Offsets 0x0800 to 0x4fff make 36 slots of 0x200 bytes.
constexpr u16 SLOT_FIRST = 0x0800, SLOT_SIZE = 0x200, SLOT_END = 0x5000;

u8 *setup_base() { return g_bios.mem.data() + (u32)g_bios.setup_seg * 16; }

// A registered object that holds seg:off, if any.
u8 *registered(u16 seg, u16 off)
{
    // Slots are offsets within the setup segment, so another segment cannot name one.
    if (seg != g_bios.setup_seg)
        return nullptr;
    for (auto &r : g_bios.registry)
        if (off >= r.second && off < r.second + SLOT_SIZE)
            return const_cast<u8 *>(r.first) + (off - r.second);
    return nullptr;
}

void default_int10(bios_regs &r)
{
    if (r.ah == 0x0e)
        g_bios.tty.push_back((char)r.al);
}

void default_int16(bios_regs &r)
{
    switch (r.ah) {
    case 0x00:
        // A real keyboard waits; a test that runs out of keys has a fault.
        if (g_bios.keys.empty())
            throw std::runtime_error("fake BIOS: a key was read but none was typed");
        r.ax = g_bios.keys.front();
        g_bios.keys.pop_front();
        break;
    // AH=01h peeks: the key stays queued for a later AH=00h, and ZF set means that none is
    // waiting.
    case 0x01:
        if (g_bios.keys.empty()) {
            r.eflags |= X86_EFLAGS_ZF;
        } else {
            r.eflags &= ~X86_EFLAGS_ZF;
            r.ax = g_bios.keys.front();
        }
        break;
    case 0x02:
        r.al = g_bios.shift_flags;
        break;
    }
}

void default_int1a(bios_regs &r)
{
    if (r.ah == 0x02) {
        r.dh = g_bios.seconds();
        r.eflags &= ~X86_EFLAGS_CF;
    }
}

void default_int15(bios_regs &r)
{
    if (r.ax != 0xe820 || g_bios.e820.empty())
        return;
    // EBX is the index of the entry to return. With two entries, EBX 0 yields the first and sets
    // EBX to 1; EBX 1 yields the second and sets EBX to 0, the end mark.
    u32 i = r.ebx;
    if (i >= g_bios.e820.size())
        return; // carry stays set
    std::memcpy(fake_rm_ptr(r.es, r.di), &g_bios.e820[i], sizeof(e820_entry));
    r.eax = 0x534D4150;
    r.ecx = sizeof(e820_entry);
    r.ebx = i + 1 < g_bios.e820.size() ? i + 1 : 0;
    r.eflags &= ~X86_EFLAGS_CF;
}

} // namespace

u32 fake_rm_linear(u16 seg, u16 off)
{
    // ffff:0010 is 0x100000 with A20 on and 0 with it masked. The highest result, 0x10ffef, still
    // lies inside mem.
    u32 lin = (u32)seg * 16 + off;
    return g_bios.a20 ? lin : lin & 0xfffff;
}

u8 *fake_rm_ptr(u16 seg, u16 off)
{
    if (u8 *p = registered(seg, off))
        return p;
    return g_bios.mem.data() + fake_rm_linear(seg, off);
}

std::vector<bios_regs> fake_bios_calls(u8 intno, int ah)
{
    std::vector<bios_regs> out;
    for (auto &c : g_bios.calls)
        if (c.intno == intno && (ah < 0 || c.in.ah == ah))
            out.push_back(c.in);
    return out;
}

// The platform of setup_platform.h.
u8 far_read8(u16 seg, u16 off) { return *fake_rm_ptr(seg, off); }
// The second offset is cut to 16 bits, so a read at 0xffff takes its high byte from offset 0 of
// the same segment.
u16 far_read16(u16 seg, u16 off) { return (u16)(far_read8(seg, off) | far_read8(seg, (u16)(off + 1)) << 8); }
u32 far_read32(u16 seg, u16 off) { return far_read16(seg, off) | (u32)far_read16(seg, (u16)(off + 2)) << 16; }
void far_write16(u16 seg, u16 off, u16 v)
{
    *fake_rm_ptr(seg, off) = (u8)v;
    *fake_rm_ptr(seg, (u16)(off + 1)) = (u8)(v >> 8);
}
void far_write32(u16 seg, u16 off, u32 v)
{
    far_write16(seg, off, (u16)v);
    far_write16(seg, (u16)(off + 2), (u16)(v >> 16));
}
u16 setup_segment() { return g_bios.setup_seg; }
u16 read_fs() { return g_bios.fs; }
u16 read_gs() { return g_bios.gs; }

u16 setup_offset(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    // A pointer into simulated memory needs no slot; its offset is its distance from the segment
    // base.
    if (b >= setup_base() && b < setup_base() + 0x10000)
        return (u16)(b - setup_base());
    for (auto &r : g_bios.registry)
        if (b >= r.first && b < r.first + SLOT_SIZE)
            return (u16)(r.second + (b - r.first));
    // The first object gets 0x0800, the second 0x0a00; a 37th would start at 0x5000 and throws.
    u16 slot = (u16)(SLOT_FIRST + g_bios.registry.size() * SLOT_SIZE);
    if (slot >= SLOT_END)
        throw std::runtime_error("fake BIOS: too many objects passed to the BIOS");
    g_bios.registry.push_back({b, slot});
    return slot;
}

void *setup_ptr(u16 off)
{
    if (u8 *p = registered(g_bios.setup_seg, off))
        return p;
    return setup_base() + off;
}

u16 setup_end_offset() { return g_bios.setup_end; }
u16 setup_stack_pointer() { return g_bios.sp; }
void setup_cli() { g_bios.interrupts_off = true; }
void setup_load_idt(const void *pd)
{
    const u8 *b = static_cast<const u8 *>(pd);
    // Copied, because the descriptor may be gone when the test looks.
    g_bios.idt_desc.assign(b, b + 6);
}
void setup_load_gdt(const void *pd)
{
    const u8 *b = static_cast<const u8 *>(pd);
    g_bios.gdt_desc.assign(b, b + 6);
}
void setup_far_call(u32 seg_off) { g_bios.far_calls.push_back(seg_off); }

BOOT_C void bios_call(u8 intno, const bios_regs *in, bios_regs *out)
{
    g_bios.calls.push_back({intno, *in});
    // Working on a copy lets in and out be the same object. An interrupt with neither handler nor
    // default returns the registers unchanged.
    bios_regs r = *in;
    auto h = g_bios.handlers.find(intno);
    if (h != g_bios.handlers.end())
        h->second(r);
    else if (intno == 0x10)
        default_int10(r);
    else if (intno == 0x16)
        default_int16(r);
    else if (intno == 0x1a)
        default_int1a(r);
    else if (intno == 0x15)
        default_int15(r);
    if (out)
        *out = r;
}

BOOT_C void setup_halt() { throw CpuHalted{}; }

BOOT_C void pm_switch_jump(u32 entry, u32 zero_page) { throw ProtectedModeEntered{entry, zero_page}; }
