// VESA BIOS Extensions: the mode list of a VBE 1.2 or later BIOS, and the
// setting of a text mode or a graphics mode with a linear framebuffer.
#include "bios_call.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "video.h"

// A VBE 2.0 or later BIOS may fill the whole 512-byte controller block.
u8 vesa_info_block[512];
u8 vesa_mode_info[256];

namespace {

constexpr u32 VESA_MAGIC = 0x41534556; // "VESA"

inline u16 get16(const u8 *b, int off) { return (u16)(b[off] | b[off + 1] << 8); }
inline u32 get32(const u8 *b, int off) { return get16(b, off) | (u32)get16(b, off + 2) << 16; }

// Mode information offsets.
enum : int {
    MI_ATTRIBUTES = 0x00,
    MI_LOGICAL_SCAN = 0x10,
    MI_H_RES = 0x12,
    MI_V_RES = 0x14,
    MI_PLANES = 0x18,
    MI_BPP = 0x19,
    MI_MEMORY_LAYOUT = 0x1b,
    MI_IMAGE_PAGES = 0x1d,
    MI_RED_SIZE = 0x1f,
    MI_LFB_PTR = 0x28,
};

bool mode_info(u16 mode)
{
    for (u8 &b : vesa_mode_info)
        b = 0;
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f01;
    in.cx = mode;
    in.di = setup_offset(vesa_mode_info);
    bios_call(0x10, &in, &out);
    return out.ax == 0x004f;
}

inline bool is_text(u16 attr) { return (attr & 0x15) == 0x05; }
inline bool is_graphics(u16 attr) { return (attr & 0x99) == 0x99; }

void vesa_store_mode_params_graphics()
{
    struct screen_info &si = boot_params.screen_info;
    const u8 *mi = vesa_mode_info;
    si.orig_video_isVGA = 0x23;
    si.vesa_attributes = get16(mi, MI_ATTRIBUTES);
    si.lfb_linelength = get16(mi, MI_LOGICAL_SCAN);
    si.lfb_width = get16(mi, MI_H_RES);
    si.lfb_height = get16(mi, MI_V_RES);
    si.lfb_depth = mi[MI_BPP];
    si.pages = mi[MI_IMAGE_PAGES];
    si.lfb_base = get32(mi, MI_LFB_PTR);
    u8 *masks = &si.red_size;
    for (int i = 0; i < 8; i++)
        masks[i] = mi[MI_RED_SIZE + i];
    si.lfb_size = get16(vesa_info_block, 0x12);

    if (si.lfb_depth <= 8) {
        // A palette mode: the DAC width, 6 bits unless it can be switched.
        u8 width = 6;
        if (vesa_info_block[0x0a] & 1) {
            struct bios_regs in, out;
            bios_regs_init(&in);
            in.ax = 0x4f08;
            in.bh = 0x08;
            bios_call(0x10, &in, &out);
            if (out.ax == 0x004f)
                width = out.bh;
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = width;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }

    // The protected-mode interface, when the BIOS has one.
    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f0a;
    bios_call(0x10, &in, &out);
    if (out.ax == 0x004f) {
        si.vesapm_seg = out.es;
        si.vesapm_off = out.di;
    }
}

} // namespace

// Entries of a mode list that fills one 64 KiB segment.
constexpr u32 VESA_MODE_LIST_MAX = 0x8000;

int vesa_probe()
{
    struct video_card *card = &video_cards[1];
    setup_heap_next = (setup_heap_next + 1) & ~1u;
    card->modes = static_cast<struct video_mode_entry *>(setup_ptr((u16)setup_heap_next));

    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f00;
    in.di = setup_offset(vesa_info_block);
    bios_call(0x10, &in, &out);
    if (out.ax != 0x004f || get32(vesa_info_block, 0) != VESA_MAGIC ||
        get16(vesa_info_block, 4) < 0x0102)
        return 0;

    u16 list_off = get16(vesa_info_block, 0x0e);
    u16 list_seg = get16(vesa_info_block, 0x10);
    int count = 0;
    // A list without its 0xffff end mark is read for one segment at most,
    // so that a firmware's broken table cannot hang the boot.
    for (u32 n = 0; n < VESA_MODE_LIST_MAX; n++, list_off += 2) {
        u16 mode = far_read16(list_seg, list_off);
        if (mode == 0xffff)
            break;
        if (setup_heap_free() < sizeof(struct video_mode_entry))
            break;
        if (mode & ~0x1ff)
            continue;
        if (!mode_info(mode))
            continue;

        u16 attr = get16(vesa_mode_info, MI_ATTRIBUTES);
        u16 depth;
        if (is_text(attr)) {
            depth = 0;
        } else if (is_graphics(attr) &&
                   (vesa_mode_info[MI_MEMORY_LAYOUT] == 4 || vesa_mode_info[MI_MEMORY_LAYOUT] == 6) &&
                   vesa_mode_info[MI_PLANES] == 1) {
            depth = vesa_mode_info[MI_BPP];
        } else {
            continue;
        }
        struct video_mode_entry *e = static_cast<struct video_mode_entry *>(
            setup_ptr(setup_heap_alloc(sizeof(struct video_mode_entry))));
        e->id = (u16)(mode + VIDEO_FIRST_VESA);
        e->cols = get16(vesa_mode_info, MI_H_RES);
        e->rows = get16(vesa_mode_info, MI_V_RES);
        e->depth = depth;
        count++;
    }
    return count;
}

int vesa_set_mode(struct video_mode_entry *mode)
{
    u16 vesa_mode = (u16)(mode->id - VIDEO_FIRST_VESA);
    if (!mode_info(vesa_mode))
        return -1;

    u16 attr = get16(vesa_mode_info, MI_ATTRIBUTES);
    bool graphics;
    if (is_text(attr)) {
        graphics = false;
    } else if (is_graphics(attr)) {
        vesa_mode |= 0x4000; // linear framebuffer
        graphics = true;
    } else {
        return -1;
    }

    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f02;
    in.bx = vesa_mode;
    bios_call(0x10, &in, &out);
    if (out.ax != 0x004f)
        return -1;

    video_graphic_mode = graphics;
    if (!graphics) {
        video_force_cols = mode->cols;
        video_force_rows = mode->rows;
        video_do_restore = 1;
        return 0;
    }
    vesa_store_mode_params_graphics();
    return 0;
}
