// The one way the real-mode setup issues BIOS software interrupts: a
// register block in push-all order that every request starts from.
#pragma once

#include "types.h"

struct bios_regs {
    union {
        struct {
            u32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
            u16 gs, fs, es, ds;
            u32 eflags;
        };
        struct {
            u16 di, hdi, si, hsi, bp, hbp, _sp, hsp, bx, hbx, dx, hdx, cx, hcx, ax, hax;
        };
        struct {
            u8 _edi[4], _esi[4], _ebp[4], __esp[4];
            u8 bl, bh, _ebx2[2];
            u8 dl, dh, _edx2[2];
            u8 cl, ch, _ecx2[2];
            u8 al, ah, _eax2[2];
        };
    };
};
static_assert(sizeof(bios_regs) == 44, "bios_regs is 44 bytes");

constexpr u32 X86_EFLAGS_CF = 0x0001;
constexpr u32 X86_EFLAGS_ZF = 0x0040;

// Issues int intno with the registers of in; when out is not null, it
// receives the registers and flags as the BIOS left them. The caller's
// registers are kept and DS = ES = the setup segment afterwards.
BOOT_C void bios_call(u8 intno, const struct bios_regs *in, struct bios_regs *out);
// Zero, with carry set (a BIOS that does not touch it reads as failed) and
// the current DS, ES, FS and GS.
void bios_regs_init(struct bios_regs *regs);
