// The memory map from the BIOS in its three forms: the E820 walk, E801 and
// function 88h.
#include "bios_call.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "setup_steps.h"

namespace {

constexpr u32 SMAP = 0x534D4150; // "SMAP"

struct e820_entry e820_reply;

void e820_walk()
{
    struct bios_regs in, out;
    int count = 0;

    bios_regs_init(&in);
    in.ax = 0xe820;
    in.edx = SMAP;
    in.ecx = sizeof(e820_reply);
    in.di = setup_offset(&e820_reply);

    do {
        // A BIOS may write less than the 20 bytes asked for: what it leaves
        // out reads as zero, not as the previous entry's bytes.
        e820_reply = {};
        bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & X86_EFLAGS_CF)
            break;
        // A BIOS that stops answering with the signature has lost track of
        // the walk: nothing of it can be trusted.
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        boot_params.e820_table[count++] = e820_reply;
    } while (in.ebx && count < E820_MAX_ENTRIES_ZEROPAGE);

    boot_params.e820_entries = (u8)count;
}

void e801_size()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe801;
    bios_call(0x15, &in, &out);
    if (out.eflags & X86_EFLAGS_CF)
        return;
    if (out.cx || out.dx) {
        out.ax = out.cx;
        out.bx = out.dx;
    }
    if (out.ax > 0x3c00)
        return;
    if (out.ax == 0x3c00)
        boot_params.alt_mem_k = ((u32)out.bx << 6) + 0x3c00;
    else
        boot_params.alt_mem_k = out.ax;
}

void e88_size()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x88;
    bios_call(0x15, &in, &out);
    boot_params.screen_info.ext_mem_k = out.ax;
}

} // namespace

void memory_map_collect()
{
    e820_walk();
    e801_size();
    e88_size();
}
