// The real-mode setup's main sequence: copy the header, find the command
// line, start the console, set up the heap, check the processor, collect the
// BIOS facts, choose the video mode and switch to protected mode.
#include "bios_call.h"
#include "cpu_features.h"
#include "setup_console.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "setup_steps.h"

namespace {

constexpr u16 SETUP_HEADER_OFFSET = 0x1f1;
constexpr u16 OLD_CL_MAGIC_OFFSET = 0x20;
constexpr u16 OLD_CL_OFFSET_OFFSET = 0x22;
constexpr u16 OLD_CL_MAGIC = 0xa33f;
constexpr u16 OLD_CL_BASE_SEG = 0x9000;

void copy_boot_params()
{
    const u16 seg = setup_segment();
    u8 *dst = reinterpret_cast<u8 *>(&boot_params.hdr);
    for (unsigned i = 0; i < sizeof(boot_params.hdr); i++)
        dst[i] = far_read8(seg, (u16)(SETUP_HEADER_OFFSET + i));

    // The old command-line protocol: a magic and an offset in the boot
    // sector, the line in the setup segment or at 0x9000.
    if (!boot_params.hdr.cmd_line_ptr && far_read16(seg, OLD_CL_MAGIC_OFFSET) == OLD_CL_MAGIC) {
        u16 off = far_read16(seg, OLD_CL_OFFSET_OFFSET);
        u16 base = off < boot_params.hdr.setup_move_size ? seg : OLD_CL_BASE_SEG;
        boot_params.hdr.cmd_line_ptr = ((u32)base << 4) + off;
    }
}

void init_heap()
{
    if (boot_params.hdr.loadflags & CAN_USE_HEAP) {
        // A stack pointer below 1 KiB leaves no room for a heap at all.
        u16 sp = setup_stack_pointer();
        u32 stack_end = sp >= 0x400 ? (u32)sp - 0x400 : 0;
        u32 end = (u32)boot_params.hdr.heap_end_ptr + 0x200;
        setup_heap_end = end < stack_end ? end : stack_end;
    } else {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

// Tells the BIOS that the operating system will run in long mode.
void set_bios_mode()
{
    struct bios_regs r;
    bios_regs_init(&r);
    r.ax = 0xec00;
    r.bx = 2;
    bios_call(0x15, &r, nullptr);
}

void keyboard_init()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02; // shift flags
    bios_call(0x16, &in, &out);
    boot_params.kbd_status = out.al;

    in.ax = 0x0305; // fastest typematic rate and delay
    bios_call(0x16, &in, nullptr);
}

void query_ist()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe980;
    in.edx = 0x47534943; // "GSIC"
    bios_call(0x15, &in, &out);
    boot_params.ist_info[0] = out.eax;
    boot_params.ist_info[1] = out.ebx;
    boot_params.ist_info[2] = out.ecx;
    boot_params.ist_info[3] = out.edx;
}

} // namespace

void setup_main()
{
    setup_port_io_install();
    copy_boot_params();

    setup::early_console_init();
    if (boot_params.hdr.cmd_line_ptr >= SETUP_CMDLINE_LIMIT || setup_flag_given("debug"))
        setup_puts("early console in setup code\n");

    init_heap();

    if (cpu_requirements_check()) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    set_bios_mode();
    memory_map_collect();
    keyboard_init();
    if (cpu_feature_record.level > 5)
        query_ist();
    disk_edd_collect();
    video_select();
    protected_mode_enter();
}
