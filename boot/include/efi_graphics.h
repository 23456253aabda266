// Framebuffer set-up of the UEFI stub: the "video=efifb:" request, the GOP
// choice and mode change, the UGA fallback, and the key wait of the mode
// list. efi_setup_graphics is the whole step: it clears screen_info and
// fills it from GOP, or else from UGA.
#pragma once

#include "boot_params.h"
#include "efi_call.h"

// screen_info.orig_video_isVGA of a firmware framebuffer.
constexpr u8 VIDEO_TYPE_EFI = 0x70;
// screen_info.capabilities bits.
constexpr u32 VIDEO_CAPABILITY_SKIP_QUIRKS = 1u << 0;
constexpr u32 VIDEO_CAPABILITY_64BIT_BASE = 1u << 1;

enum : u32 {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,
    VIDEO_REQUEST_RESOLUTION = 2,
    VIDEO_REQUEST_AUTO = 3,
    VIDEO_REQUEST_LIST = 4,
};

struct video_request_record {
    u32 kind;
    u32 mode_or_width;
    u32 height;
    s32 format; // -1 any, 0 rgb, 1 bgr
    u8 depth;   // 0 any
};
extern struct video_request_record video_request;

// The text after "efifb:"; items separated by ',' and the last valid wins.
void efi_parse_video_options(const char *text);

// The graphics step.
void efi_setup_graphics(struct screen_info *si);
efi_status_t efi_setup_gop_screen(struct screen_info *si, const u8 *gop_guid, u64 size);
void efi_setup_uga_screen(struct screen_info *si);
efi_status_t efi_wait_key_timeout(u64 microseconds, struct efi_input_key *key);

bool starts_with(const char *text, const char *prefix);
// Bits per pixel of a mode (32 unless the format is a bit mask).
u32 pixel_format_bpp(s32 format, u32 red, u32 green, u32 blue, u32 reserved);
void mask_to_pos_size(u32 mask, u8 *pos, u8 *size);
