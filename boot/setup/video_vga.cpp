// VGA and its older relatives: which adapter answers, its text modes, and
// the fonts and scan-line settings that make them.
#include "bios_call.h"
#include "setup_services.h"
#include "video.h"

namespace {

// Detects the display adapter through BIOS interrupt 0x10 and switches between text modes.
// vga_probe picks one of the tables below, hangs it on video_cards[0] and returns its length.
// vga_set_mode takes an entry from such a table, first sets a BIOS base mode, and then reaches the
// other row counts by loading a smaller font, by reprogramming the CRTC, or both. The base mode
// has to come first, since a BIOS mode set reloads the default font and timing.
const struct video_mode_entry cga_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
};
const struct video_mode_entry ega_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
    {VIDEO_8POINT, 80, 43, 0},
};
const struct video_mode_entry vga_modes[] = {
    {VIDEO_80x25, 80, 25, 0}, {VIDEO_8POINT, 80, 50, 0}, {VIDEO_80x43, 80, 43, 0},
    {VIDEO_80x28, 80, 28, 0}, {VIDEO_80x30, 80, 30, 0}, {VIDEO_80x34, 80, 34, 0},
    {VIDEO_80x60, 80, 60, 0},
};

// Discards the returned registers, so calls whose answer matters go to bios_call directly.
void int10(u16 ax, u16 bx = 0, u16 cx = 0)
{
    struct bios_regs r;
    bios_regs_init(&r);
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    bios_call(0x10, &r, nullptr);
}

void set_mode_number(u8 mode) { int10(mode); } // AH = 0: set mode

void font_8x8()
{
    int10(0x1112, 0x0000);         // load the 8x8 font
    int10(0x1200, 0x0020);         // alternate print screen
    int10(0x1201, 0x0034);         // cursor emulation off
    int10(0x0100, 0x0000, 0x0607); // cursor shape
}

void font_8x14()
{
    int10(0x1111, 0x0000);
    int10(0x1201, 0x0034);
    int10(0x0100, 0x0000, 0x0b0c);
}

void scan_lines_480()
{
    u16 crtc = vga_crtc_port();
    // This write must come first: bit 7 of register 0x11 write-protects CRTC registers 0 to 7, and
    // 0x0c clears it so that the writes to 0x06 and 0x07 take effect.
    vga_out_idx(0x0c, crtc, 0x11); // vertical sync end, registers unlocked
    vga_out_idx(0x0b, crtc, 0x06); // vertical total
    vga_out_idx(0x3e, crtc, 0x07); // vertical overflow
    vga_out_idx(0xea, crtc, 0x10); // vertical sync start
    vga_out_idx(0xdf, crtc, 0x12); // vertical display end
    vga_out_idx(0xe7, crtc, 0x15); // vertical blank start
    vga_out_idx(0x04, crtc, 0x16); // vertical blank end
    // The miscellaneous output register is read at 0x3cc but written at 0x3c2. Bits 0, 2 and 3
    // survive, so the I/O address and clock selection stay as they were; 0x67, for example,
    // becomes 0x05 and then 0xe7.
    u8 csel = setup_port_io_ops.in8(0x3cc);
    csel &= 0x0d;
    csel |= 0xe2;
    setup_port_io_ops.out8(csel, 0x3c2);
}

void vertical_end(int lines)
{
    u16 crtc = vga_crtc_port();
    vga_out_idx(0x3e, crtc, 0x07);
    vga_out_idx((u8)(lines - 1), crtc, 0x12);
}

} // namespace

int vga_probe()
{
    struct bios_regs in, out;
    struct video_card *card = &video_cards[0];

    bios_regs_init(&in);
    in.ax = 0x1200;
    in.bl = 0x10;
    bios_call(0x10, &in, &out);
    boot_params.screen_info.orig_video_ega_bx = out.bx;

    // A BIOS without this EGA call leaves BL as it was passed in.
    if (out.bl == 0x10) {
        video_adapter = ADAPTER_CGA;
    } else {
        bios_regs_init(&in);
        in.ax = 0x1a00;
        bios_call(0x10, &in, &out);
        // AL echoes the function number only where the BIOS supports it, which tells VGA from EGA.
        if (out.al == 0x1a) {
            video_adapter = ADAPTER_VGA;
            boot_params.screen_info.orig_video_isVGA = 1;
        } else {
            video_adapter = ADAPTER_EGA;
        }
    }

    switch (video_adapter) {
    case ADAPTER_CGA:
        card->name = "CGA/MDA/HGC";
        card->modes = const_cast<struct video_mode_entry *>(cga_modes);
        return (int)(sizeof(cga_modes) / sizeof(cga_modes[0]));
    case ADAPTER_EGA:
        card->name = "EGA";
        card->modes = const_cast<struct video_mode_entry *>(ega_modes);
        return (int)(sizeof(ega_modes) / sizeof(ega_modes[0]));
    default:
        card->name = "VGA";
        card->modes = const_cast<struct video_mode_entry *>(vga_modes);
        return (int)(sizeof(vga_modes) / sizeof(vga_modes[0]));
    }
}

int vga_set_mode(struct video_mode_entry *mode)
{
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    bios_call(0x10, &in, &out);
    // Mode 7 is the monochrome text mode and is kept; whatever else was active becomes colour text
    // mode 3.
    set_mode_number(out.al == 7 ? 7 : 3);

    video_do_restore = 1;
    video_force_cols = mode->cols;
    video_force_rows = mode->rows;

    switch (mode->id) {
    case VIDEO_8POINT:
        font_8x8();
        break;
    case VIDEO_80x43:
        // The scan-line choice takes effect only at the next mode set, hence the second set of
        // mode 3. With the 8-line font, 350 lines give 43 full rows.
        int10(0x1201, 0x0030); // 350 scan lines
        int10(0x0003);
        font_8x8();
        break;
    case VIDEO_80x28:
        font_8x14();
        break;
    case VIDEO_80x30:
        scan_lines_480();
        vertical_end(480);
        break;
    case VIDEO_80x34:
        // 34 rows of 14 lines need 476 lines, so the display end is pulled in from 480.
        scan_lines_480();
        font_8x14();
        vertical_end(476);
        break;
    case VIDEO_80x60:
        scan_lines_480();
        font_8x8();
        vertical_end(480);
        break;
    // The plain 80x25 mode needs nothing beyond the base mode; an unknown id also ends here and
    // reports success.
    default:
        break;
    }
    return 0;
}
