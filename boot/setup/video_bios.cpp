// Plain BIOS modes: trying a mode number and listing the text modes that an
// EGA or VGA BIOS really sets.
#include "bios_call.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "video.h"

namespace {

void set_bios_mode(u8 mode)
{
    struct bios_regs r;
    bios_regs_init(&r);
    r.al = mode; // AH = 0: set mode
    bios_call(0x10, &r, nullptr);
}

} // namespace

int bios_mode_try(u8 mode)
{
    set_bios_mode(mode);

    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    bios_call(0x10, &in, &out);
    video_do_restore = 1;

    u8 new_mode = out.al & 0x7f;
    if (new_mode == mode)
        return 0;
    if (new_mode != boot_params.screen_info.orig_video_mode)
        set_bios_mode(boot_params.screen_info.orig_video_mode);
    return -1;
}

int bios_set_mode(struct video_mode_entry *mode) { return bios_mode_try((u8)mode->id); }

int bios_probe()
{
    if (video_adapter < ADAPTER_EGA)
        return 0;
    struct video_card *card = &video_cards[2];
    u8 saved_mode = boot_params.screen_info.orig_video_mode;

    setup_heap_next = (setup_heap_next + 1) & ~1u;
    card->modes = static_cast<struct video_mode_entry *>(setup_ptr((u16)setup_heap_next));

    int count = 0;
    for (u8 mode = 0x14; mode <= 0x7f; mode++) {
        if (setup_heap_free() < sizeof(struct video_mode_entry))
            break;
        if (video_mode_defined((u16)(VIDEO_FIRST_BIOS + mode)))
            continue;
        if (bios_mode_try(mode))
            continue;
        // Graphics modes are not listed: the attribute and graphics
        // controllers' graphics bits, or a nonzero CRT overflow high.
        if (vga_in_idx(0x3c0, 0x10) & 1)
            continue;
        if (vga_in_idx(0x3ce, 0x06) & 1)
            continue;
        if (vga_in_idx(vga_crtc_port(), 0x0f))
            continue;

        struct video_mode_entry *e = static_cast<struct video_mode_entry *>(
            setup_ptr(setup_heap_alloc(sizeof(struct video_mode_entry))));
        e->id = (u16)(VIDEO_FIRST_BIOS + mode);
        e->cols = far_read16(BDA_SEG, BDA_COLS);
        e->rows = (u16)(far_read8(BDA_SEG, BDA_ROWS_MINUS_ONE) + 1);
        e->depth = 0;
        count++;
    }
    bios_mode_try(saved_mode);
    return count;
}
