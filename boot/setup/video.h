// The video cards the setup knows (VGA and its relatives, VESA BIOS
// Extensions, plain BIOS modes), their mode lists and the video state.
#pragma once

#include "types.h"

struct video_mode_entry {
    u16 id;
    u16 cols;  // text columns or pixels across
    u16 rows;  // text rows or pixels down
    u16 depth; // bits per pixel, 0 for text
};

struct video_card {
    const char *name;
    int (*set_mode)(struct video_mode_entry *mode);
    int (*probe)();
    struct video_mode_entry *modes;
    int nmodes;
    int unsafe;     // 1: probed only on request
    u16 xmode_first; // the card's unlisted range
    u16 xmode_n;
};

constexpr int VIDEO_CARDS = 3;
extern struct video_card video_cards[VIDEO_CARDS];

enum : int { ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2 };

// Mode numbers.
constexpr u16 VIDEO_FIRST_VGA = 0x0f00;
constexpr u16 VIDEO_80x25 = 0x0f00;
constexpr u16 VIDEO_8POINT = 0x0f01;
constexpr u16 VIDEO_80x43 = 0x0f02;
constexpr u16 VIDEO_80x28 = 0x0f03;
constexpr u16 VIDEO_CURRENT_MODE = 0x0f04;
constexpr u16 VIDEO_80x30 = 0x0f05;
constexpr u16 VIDEO_80x34 = 0x0f06;
constexpr u16 VIDEO_80x60 = 0x0f07;
constexpr u16 VIDEO_FIRST_BIOS = 0x0100;
constexpr u16 VIDEO_FIRST_VESA = 0x0200;
constexpr u16 VIDEO_NORMAL = 0xffff;
constexpr u16 VIDEO_EXTENDED = 0xfffe;
constexpr u16 VIDEO_ASK = 0xfffd;
constexpr u16 VIDEO_RECALC = 0x8000;

extern int video_adapter;
extern int video_force_cols, video_force_rows;
extern int video_do_restore;
extern int video_graphic_mode;
extern u16 video_segment;
extern u8 vesa_info_block[512];
extern u8 vesa_mode_info[256];

// Fills the card table (names, routines, ranges) and forgets earlier
// probes.
void video_cards_init();
void video_probe_cards(int unsafe);
bool video_mode_defined(u16 id);
int video_mode_set(u16 request);

int vga_probe();
int vga_set_mode(struct video_mode_entry *mode);
int vesa_probe();
int vesa_set_mode(struct video_mode_entry *mode);
int bios_probe();
int bios_set_mode(struct video_mode_entry *mode);
int bios_mode_try(u8 mode);

// VGA register access through setup_port_io_ops.
u8 vga_in_idx(u16 port, u8 index);
void vga_out_idx(u8 value, u16 port, u8 index);
u16 vga_crtc_port();

void video_store_mode_params();
void video_store_cursor();

// Segment of the BIOS data area, and the bytes read from it.
constexpr u16 BDA_SEG = 0x40;
constexpr u16 BDA_COLS = 0x4a;
constexpr u16 BDA_ROWS_MINUS_ONE = 0x84;
constexpr u16 BDA_CHAR_HEIGHT = 0x85;
