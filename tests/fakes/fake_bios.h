// A simulated real-mode PC for host tests of the real-mode setup: 1 MiB of
// memory plus the 64 KiB above it (wrapping to 0 while A20 is masked), BIOS
// interrupts answered by per-interrupt handlers with defaults for the
// teletype, the keyboard, the clock and an E820 table, and a record of the
// instructions of the switch to protected mode.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot_params.h"
#include "../../boot/setup/bios_call.h"
#include "../../boot/setup/setup_platform.h"

// Thrown by pm_switch_jump: the setup reached the 32-bit entry.
struct ProtectedModeEntered {
    u32 entry, zero_page;
};

struct FakeBios {
    std::vector<u8> mem = std::vector<u8>(0x110000);
    bool a20 = false;       // while false, linear addresses wrap at 1 MiB
    u16 setup_seg = 0x1000; // DS = ES = SS = CS
    u16 setup_end = 0x59c0; // _setup_end
    u16 sp = 0xfff0;
    u16 fs = 0, gs = 0;

    struct Call {
        u8 intno;
        bios_regs in;
    };
    std::vector<Call> calls;
    // A handler gets the registers as loaded and leaves them as the BIOS
    // returns them. It replaces the default for its interrupt.
    std::map<u8, std::function<void(bios_regs &)>> handlers;

    // Defaults: int 10h AH=0Eh appends to tty; int 16h answers from keys
    // (AH=01h, 00h; reading from an empty queue throws) and shift_flags
    // (AH=02h); int 1Ah AH=02h returns seconds() in DH, by default a new
    // second at every reading; int 15h AX=E820h walks e820.
    std::string tty;
    std::deque<u16> keys; // scan code << 8 | character
    u8 shift_flags = 0;
    std::function<u8()> seconds = [n = 0]() mutable { return (u8)n++; };
    std::vector<e820_entry> e820;

    bool interrupts_off = false;
    std::vector<u8> idt_desc, gdt_desc; // the 6 bytes last loaded
    std::vector<u32> far_calls;

    // Offsets handed out for objects outside the simulated setup segment.
    std::vector<std::pair<const u8 *, u16>> registry;
};

FakeBios &fake_bios();
// A fresh machine; also empties the setup heap and resets the setup's
// serial base and zero page.
void fake_bios_reset();
// Where seg:off points, for handlers that read or write the caller's
// buffers.
u8 *fake_rm_ptr(u16 seg, u16 off);
u32 fake_rm_linear(u16 seg, u16 off);
// The calls of one interrupt, optionally of one AH (or AX when ax is set).
std::vector<bios_regs> fake_bios_calls(u8 intno, int ah = -1);
