// The card table, the probes of the cards, and the setting of a requested
// mode by position, id or rows-and-columns number.
#include "video.h"

#include "setup_platform.h"
#include "setup_services.h"

struct video_card video_cards[VIDEO_CARDS];

int video_adapter;
int video_force_cols, video_force_rows;
int video_do_restore;
int video_graphic_mode;
u16 video_segment;

namespace {

// Indexed by the cards' unsafe value, which must therefore be 0 or 1.
bool probed[2];

// Sets the last displayed scan line, a 10-bit value split over two registers. 25 rows of 16 lines
// end at 399 (0x18f): 0x8f goes to register 0x12 and bit 8 to bit 1 of register 0x07.
void vertical_end_recalc()
{
    u8 font = far_read8(BDA_SEG, BDA_CHAR_HEIGHT);
    int rows = video_force_rows ? video_force_rows : far_read8(BDA_SEG, BDA_ROWS_MINUS_ONE) + 1;
    u16 end = (u16)(rows * font - 1);
    u16 crtc = vga_crtc_port();

    vga_out_idx(vga_in_idx(crtc, 0x11) & 0x7f, crtc, 0x11); // unlock the registers
    vga_out_idx((u8)end, crtc, 0x12);
    // The other bits of this register belong to other vertical values and are kept.
    u8 ov = vga_in_idx(crtc, 0x07) & ~0x42;
    if (end & 0x100)
        ov |= 0x02;
    if (end & 0x200)
        ov |= 0x40;
    vga_out_idx(ov, crtc, 0x07);
}

} // namespace

u8 vga_in_idx(u16 port, u8 index)
{
    setup_port_io_ops.out8(index, port);
    return setup_port_io_ops.in8((u16)(port + 1));
}

void vga_out_idx(u8 value, u16 port, u8 index)
{
    // One 16-bit write puts the index in port and the value in port + 1.
    setup_port_io_ops.out16((u16)(value << 8 | index), port);
}

u16 vga_crtc_port() { return (setup_port_io_ops.in8(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

void video_cards_init()
{
    struct video_card *c = video_cards;
    c[0] = {"VGA", vga_set_mode, vga_probe, nullptr, 0, 0, 0, 0};
    c[1] = {"VESA", vesa_set_mode, vesa_probe, nullptr, 0, 0, VIDEO_FIRST_VESA, 0x200};
    // bios_probe fills video_cards[2] by number, so this card must keep its place.
    c[2] = {"BIOS", bios_set_mode, bios_probe, nullptr, 0, 1, VIDEO_FIRST_BIOS, 0x80};
    probed[0] = probed[1] = false;
}

void video_probe_cards(int unsafe)
{
    if (probed[unsafe])
        return;
    probed[unsafe] = true;
    for (struct video_card &card : video_cards)
        if (card.unsafe == unsafe)
            card.nmodes = card.probe ? card.probe() : 0;
}

bool video_mode_defined(u16 id)
{
    for (struct video_card &card : video_cards)
        for (int i = 0; i < card.nmodes; i++)
            if (card.modes[i].id == id)
                return true;
    return false;
}

int video_mode_set(u16 request)
{
    if (request == VIDEO_CURRENT_MODE)
        return 0;
    // Both names have the VIDEO_RECALC bit set. Replacing request itself keeps them from
    // triggering the recalculation below.
    if (request == VIDEO_NORMAL)
        request = VIDEO_80x25;
    else if (request == VIDEO_EXTENDED)
        request = VIDEO_8POINT;
    u16 m = request & ~VIDEO_RECALC;

    int rv = -1;
    bool found = false;
    int n = 0;
    for (struct video_card &card : video_cards) {
        for (int i = 0; i < card.nmodes && !found; i++) {
            struct video_mode_entry *e = &card.modes[i];
            bool counted = e->cols || e->rows;
            // The first entry that fits wins, by menu position, id or size: 80x25 is 0x1950, 25
            // being 0x19 and 80 being 0x50.
            if ((counted && m == n) || m == e->id || m == (e->rows << 8) + e->cols) {
                rv = card.set_mode(e);
                found = true;
            }
            if (counted)
                n++;
        }
        if (found)
            break;
    }
    if (!found) {
        for (struct video_card &card : video_cards) {
            if (m >= card.xmode_first && m < card.xmode_first + card.xmode_n) {
                // An unlisted mode is passed with its id alone: 0x0155 lies in the BIOS range and
                // is tried as BIOS mode 0x55.
                struct video_mode_entry e = {m, 0, 0, 0};
                rv = card.set_mode(&e);
                found = true;
                break;
            }
        }
    }
    if (!found)
        return -1;
    if (rv)
        return rv;
    if (request & VIDEO_RECALC)
        vertical_end_recalc();
    return 0;
}
