// The video step of the setup: record the current mode, save the text
// screen, set the requested mode or let the user choose one from a menu, and
// put the old screen contents back into the new mode.
#include "bios_call.h"
#include "setup_console.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "video.h"
#include "setup_steps.h"

namespace {

constexpr u16 BLANK_CELL = 0x0720;
constexpr int SCAN = 0x1ccb7; // the line "scan" read as a number
// Bounds for a BIOS that never ends a wait: a keyboard holds far fewer keys
// than KBD_FLUSH_MAX; the BIOS timer counts WAIT_TICKS in the menu's 30
// seconds (18.2065 ticks a second), so a clock chip whose seconds stand
// still cannot stretch the wait; and no machine makes CLOCK_STALL_PASSES
// passes of the menu's wait (a key check and a clock read, which takes
// several accesses to the clock chip's ports) within one second, the last
// resort when the timer stands still too.
constexpr int KBD_FLUSH_MAX = 0x100;
constexpr u32 WAIT_TICKS = 547;
constexpr u32 CLOCK_STALL_PASSES = 0x100000;

struct saved_screen {
    int x, y;
    int curx, cury;
    u16 data; // heap offset of the copy, 0 for none
} saved;

void save_screen()
{
    saved.x = boot_params.screen_info.orig_video_cols;
    saved.y = boot_params.screen_info.orig_video_lines;
    saved.curx = boot_params.screen_info.orig_x;
    saved.cury = boot_params.screen_info.orig_y;
    saved.data = 0;

    u32 size = (u32)saved.x * saved.y * 2;
    if (setup_heap_free() < size + 512)
        return;
    saved.data = setup_heap_alloc((u16)size);
    u16 *dst = static_cast<u16 *>(setup_ptr(saved.data));
    for (u32 i = 0; i < size / 2; i++)
        dst[i] = far_read16(video_segment, (u16)(i * 2));
}

void restore_screen()
{
    if (!video_do_restore || video_graphic_mode || !saved.data)
        return;
    int xs = boot_params.screen_info.orig_video_cols;
    int ys = boot_params.screen_info.orig_video_lines;
    const u16 *src = static_cast<const u16 *>(setup_ptr(saved.data));
    u16 dst = 0;

    for (int y = 0; y < ys; y++) {
        int npad = xs;
        if (y < saved.y) {
            int copy = saved.x < xs ? saved.x : xs;
            for (int i = 0; i < copy; i++, dst += 2)
                far_write16(video_segment, dst, src[y * saved.x + i]);
            npad = xs - copy;
        }
        for (int i = 0; i < npad; i++, dst += 2)
            far_write16(video_segment, dst, BLANK_CELL);
    }

    if (saved.curx >= xs)
        saved.curx = xs - 1;
    if (saved.cury >= ys)
        saved.cury = ys - 1;
    struct bios_regs r;
    bios_regs_init(&r);
    r.ah = 0x02; // set the cursor, page 0
    r.dh = (u8)saved.cury;
    r.dl = (u8)saved.curx;
    bios_call(0x10, &r, nullptr);
    video_store_cursor();
}

// Keyboard and clock through the BIOS.
bool kbd_pending()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x01;
    bios_call(0x16, &in, &out);
    return !(out.eflags & X86_EFLAGS_ZF);
}

int getchar()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    bios_call(0x16, &in, &out); // AH = 0: read a key
    return out.al;
}

u8 clock_seconds()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_call(0x1a, &in, &out);
    return out.dh;
}

// The BIOS timer's tick count in the BIOS data area, kept by its timer
// interrupt (the setup waits with interrupts on).
u32 timer_ticks() { return far_read32(0x40, 0x6c); }

// Reads the keys waiting; a keyboard BIOS that always reports one (it
// lacks the status function) is read KBD_FLUSH_MAX times.
void kbd_flush()
{
    for (int i = 0; i < KBD_FLUSH_MAX && kbd_pending(); i++)
        getchar();
}

// A key, or 0 after 30 changes of the clock's seconds or WAIT_TICKS ticks
// of the BIOS timer, whichever comes first. A clock whose seconds stand
// still also counts one change per CLOCK_STALL_PASSES passes, so that the
// wait ends when the timer stands still as well.
int getchar_timeout()
{
    int cnt = 30;
    u32 stall = 0, ticks = 0;
    u8 t0 = clock_seconds();
    u32 tick0 = timer_ticks();
    while (cnt && ticks < WAIT_TICKS) {
        if (kbd_pending())
            return getchar();
        u8 t1 = clock_seconds();
        if (t0 != t1 || ++stall >= CLOCK_STALL_PASSES) {
            cnt--;
            t0 = t1;
            stall = 0;
        }
        // The count starts again from 0 at midnight: a step back is a tick.
        u32 tick1 = timer_ticks();
        if (tick1 != tick0) {
            ticks += tick1 > tick0 ? tick1 - tick0 : 1;
            tick0 = tick1;
        }
    }
    return 0;
}

void display_menu()
{
    int nmodes = 0;
    for (struct video_card &card : video_cards)
        nmodes += card.nmodes;
    int ncols = nmodes >= 20 ? 3 : 1;

    for (int i = 0; i < ncols; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_putc('\n');

    int col = 0;
    char ch = '0';
    for (struct video_card &card : video_cards) {
        for (int i = 0; i < card.nmodes; i++) {
            const struct video_mode_entry *e = &card.modes[i];
            if (!e->cols || !e->rows)
                continue;
            char resbuf[32];
            if (e->depth)
                setup_sprintf(resbuf, "%dx%d", e->rows, e->depth);
            else
                setup_sprintf(resbuf, "%d", e->rows);
            setup_printf("%c %03X %4dx%-7s %-6s", ch, e->id, e->cols, resbuf, card.name);
            if (++col >= ncols) {
                setup_putc('\n');
                col = 0;
            }
            if (ch == '9')
                ch = 'a';
            else if (ch == 'z' || ch == ' ')
                ch = ' ';
            else
                ch++;
        }
    }
    if (col)
        setup_putc('\n');
}

bool is_alnum(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A line of up to 4 letters and digits, read as a number with digits up
// to 35; an empty line keeps the current mode.
int get_entry()
{
    char buf[4];
    int len = 0;
    int key;
    do {
        key = getchar();
        if (key == '\b') {
            if (len > 0) {
                setup_puts("\b \b");
                len--;
            }
        } else if (is_alnum(key) && len < 4) {
            buf[len++] = (char)key;
            setup_putc(key);
        }
    } while (key != '\r');
    setup_putc('\n');

    if (len == 0)
        return VIDEO_CURRENT_MODE;
    int v = 0;
    for (int i = 0; i < len; i++) {
        int c = buf[i] | 0x20;
        v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
}

u16 mode_menu()
{
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    kbd_flush();
    for (;;) {
        int key = getchar_timeout();
        if (key == ' ' || key == 0)
            return VIDEO_CURRENT_MODE;
        if (key == '\r')
            break;
        setup_putc('\a');
    }
    for (;;) {
        display_menu();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        int sel = get_entry();
        if (sel != SCAN)
            return (u16)sel;
        video_probe_cards(1);
    }
}

} // namespace

void video_store_cursor()
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x03;
    bios_call(0x10, &in, &out);
    boot_params.screen_info.orig_x = out.dl;
    boot_params.screen_info.orig_y = out.dh;
    if ((out.ch & 0x20) || (out.ch & 0x1f) > (out.cl & 0x1f))
        boot_params.screen_info.flags |= 1; // no cursor
}

void video_store_mode_params()
{
    struct screen_info &si = boot_params.screen_info;
    video_store_cursor();

    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    bios_call(0x10, &in, &out);
    si.orig_video_mode = out.al & 0x7f;
    si.orig_video_page = out.bh;
    video_segment = si.orig_video_mode == VIDEO_MODE_MONO ? 0xb000 : 0xb800;
    si.orig_video_points = far_read16(BDA_SEG, BDA_CHAR_HEIGHT);

    int cols = far_read16(BDA_SEG, BDA_COLS);
    int rows = video_adapter == ADAPTER_CGA ? 25 : far_read8(BDA_SEG, BDA_ROWS_MINUS_ONE) + 1;
    if (video_force_cols)
        cols = video_force_cols;
    if (video_force_rows)
        rows = video_force_rows;
    si.orig_video_cols = (u8)cols;
    si.orig_video_lines = (u8)rows;
}

void video_select()
{
    u16 mode = boot_params.hdr.vid_mode;
    video_cards_init();
    setup_heap_next = setup_end_offset();

    video_store_mode_params();
    save_screen();
    video_probe_cards(0);

    for (;;) {
        if (mode == VIDEO_ASK)
            mode = mode_menu();
        if (!video_mode_set(mode))
            break;
        setup_printf("Undefined video mode number: %x\n", mode);
        mode = VIDEO_ASK;
    }
    boot_params.hdr.vid_mode = mode;
    if (!video_graphic_mode)
        video_store_mode_params();
    restore_screen();
}
