// Runs fw32_call_thunk on a real processor: a call into 32-bit code with the
// "firmware's" descriptor tables, and back. Checks what the 32-bit callee
// saw (its eight slots, its selectors, paging and long mode off) and what
// the caller gets back (the result, its own descriptor tables and
// selectors, FS and GS zero, interrupts off, the registers it keeps).
// Reports on COM1 and leaves QEMU through the isa-debug-exit port.

#include "../../check_image/check_serial.h"
#include "cpu.h"
#include "efi_call.h"

extern "C" {
struct probe {
    u64 fn;
    u64 slots[8];
    u64 result;
    u64 cs, ds, es, fs, gs, ss, rflags;
    u64 regs_kept;
};
void thunk_probe(struct probe *p);
u32 fw32_record(); // 32-bit code: only its address is used here
extern u8 fw_gdt[], fw_gdt_end[];
}

namespace {

struct BOOT_PACKED desc_ptr {
    u16 limit;
    u64 base;
};

struct fw32_seen {
    u32 slots[8];
    u32 cs, ds, es, fs, gs, ss;
    u32 cr0;
    u32 efer;
    u32 esp;
};
constexpr u64 FW32_RECORD = 0x7000;

int failures;

void check(bool ok, const char *what, u64 got)
{
    if (ok)
        return;
    failures++;
    check_put("FAIL: ");
    check_put(what);
    check_put(" (0x");
    check_put_hex(got);
    check_put(")\n");
}

desc_ptr read_gdtr()
{
    desc_ptr d;
    asm volatile("sgdt %0" : "=m"(d));
    return d;
}
desc_ptr read_idtr()
{
    desc_ptr d;
    asm volatile("sidt %0" : "=m"(d));
    return d;
}

void setup_firmware_state()
{
    // The firmware's tables: its own GDT, and an empty IDT (no interrupt
    // may arrive while it runs: the PICs are masked below).
    const u64 base = (u64)(uptr)fw_gdt;
    const u16 limit = (u16)(fw_gdt_end - fw_gdt - 1);
    __builtin_memcpy(fw32_saved_state.firmware_gdtr, &limit, 2);
    __builtin_memcpy(fw32_saved_state.firmware_gdtr + 2, &base, 4);
    __builtin_memset(fw32_saved_state.firmware_idtr, 0, 10);
    fw32_saved_state.firmware_cs = 0x20;
    fw32_saved_state.firmware_ds = 0x28;
    fw_native64 = 0;
}

void check_call(const char *name, const u64 slots[8])
{
    check_put(name);
    check_put("\n");
    const desc_ptr gdt = read_gdtr(), idt = read_idtr();
    volatile fw32_seen *seen = reinterpret_cast<volatile fw32_seen *>(FW32_RECORD);
    __builtin_memset((void *)seen, 0xff, sizeof(fw32_seen));

    probe p{};
    p.fn = (u64)(uptr)fw32_record;
    for (int i = 0; i < 8; i++)
        p.slots[i] = slots[i];
    thunk_probe(&p);

    for (int i = 0; i < 8; i++)
        check(seen->slots[i] == (u32)slots[i], "callee's slot", seen->slots[i]);
    check(seen->cs == 0x20, "callee's CS", seen->cs);
    check(seen->ds == 0x28 && seen->es == 0x28 && seen->fs == 0x28 && seen->gs == 0x28 && seen->ss == 0x28,
          "callee's data selectors", seen->ds);
    check(!(seen->cr0 & 0x80000000u), "paging off in the callee", seen->cr0);
    check(!(seen->efer & 0x100), "EFER.LME clear in the callee", seen->efer);
    check(!(seen->efer & 0x400), "long mode inactive in the callee", seen->efer);

    check((u32)p.result == (u32)slots[7], "result", p.result);
    check(p.cs == 0x10, "CS after the call", p.cs);
    check(p.ds == 0x18 && p.es == 0x18 && p.ss == 0x18, "DS, ES, SS restored", p.ds);
    check(p.fs == 0 && p.gs == 0, "FS and GS zero", p.fs | p.gs);
    check(!(p.rflags & 0x200), "interrupts off", p.rflags);
    check(p.regs_kept == 1, "rbx, rbp, r12-r15 kept", p.regs_kept);
    const desc_ptr gdt2 = read_gdtr(), idt2 = read_idtr();
    check(gdt2.limit == gdt.limit && gdt2.base == gdt.base, "GDTR restored", gdt2.base);
    check(idt2.limit == idt.limit && idt2.base == idt.base, "IDTR restored", idt2.base);
    check((cpu_rdmsr(0xc0000080) & 0x500) == 0x500, "long mode active again", cpu_rdmsr(0xc0000080));
}

} // namespace

extern "C" void thunk_check_main()
{
    check_put("thunk check: start\n");
    // Mask both interrupt controllers: the stand-in firmware enables
    // interrupts, and nothing here could serve one.
    check_outb(0xff, 0x21);
    check_outb(0xff, 0xa1);

    // As loaded: the firmware-bitness byte is 1 and follows the saved state.
    check(fw_native64 == 1, "fw_native64 as loaded", fw_native64);
    check(&fw_native64 == reinterpret_cast<u8 *>(&fw32_saved_state) + sizeof(fw32_state),
          "fw_native64 follows fw32_saved_state", (u64)(uptr)&fw_native64);
    setup_firmware_state();

    const u64 plain[8] = {1, 2, 3, 4, 5, 6, 7, 0x80000005};
    check_call("eight slots", plain);
    const u64 wide[8] = {0xa5a5a5a511111111ull, 0xa5a5a5a522222222ull, 0xa5a5a5a533333333ull,
                         0xa5a5a5a544444444ull, 0xa5a5a5a555555555ull, 0xa5a5a5a566666666ull,
                         0xa5a5a5a577777777ull, 0xa5a5a5a500000000ull};
    check_call("upper halves dropped", wide);
    check_call("again", plain);

    // Through the call layer: the 32-bit status comes back widened.
    check_put("call layer\n");
    const efi_status_t st = efi_call_fw32((u64)(uptr)fw32_record, 10u, 20u, 30u, 40u, 50u, 60u, 70u, 0x8000000eu);
    check(st == EFI_NOT_FOUND, "widened status", st);
    check(reinterpret_cast<volatile fw32_seen *>(FW32_RECORD)->slots[6] == 70, "slot 7 via the call layer",
          reinterpret_cast<volatile fw32_seen *>(FW32_RECORD)->slots[6]);
    check(efi_call_fw32((u64)(uptr)fw32_record, 1u) == EFI_SUCCESS, "missing slots are zero", 1);

    check_put(failures ? "thunk check: FAILED\n" : "thunk check: all passed\n");
    check_outb(failures ? 1 : 0, 0xf4);
    cpu_halt_forever();
}
