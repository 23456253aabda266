// The graphics output protocol: the choice of the instance, the requested
// mode (number, resolution, largest, or the list with a key wait), and
// screen_info from the mode in force.

#include "efi_console.h"
#include "efi_graphics.h"
#include "efi_services.h"

namespace {

// In microseconds: 10,000,000 is the 10 seconds that the prompt in list_modes promises. The
// fallback stall there uses the same value.
constexpr u64 KEY_WAIT_US = 10000000;

// Relies on the order of the format numbers: PIXEL_BLT_ONLY lies above PIXEL_BIT_MASK and has no
// framebuffer that can be written directly.
bool usable(s32 pixel_format) { return pixel_format <= PIXEL_BIT_MASK; }

u32 mode_bpp(const efi_gop_mode_info &i)
{
    return pixel_format_bpp(i.pixel_format, i.red_mask, i.green_mask, i.blue_mask, i.reserved_mask);
}

// Read again at each use, so that after set_mode the callers see the mode then in force.
u64 gop_mode_record(u64 gop) { return efi_read_ptr(gop, EFI_GOP_MODE); }

// The current mode's information, as Mode->Info holds it.
efi_gop_mode_info current_info(u64 gop)
{
    const u64 info = efi_read_ptr(gop_mode_record(gop), EFI_GOP_MODE_INFO);
    return *static_cast<const efi_gop_mode_info *>(phys_to_ptr(info, sizeof(efi_gop_mode_info)));
}

// Copies the mode's information out, so the caller has nothing to free. On failure *out is left
// unwritten and must not be read.
bool query_mode(u64 gop, u32 mode, efi_gop_mode_info *out)
{
    u64 size = 0, info = 0; // 32-bit firmware writes only their low halves
    const u64 fn = efi_read_ptr(gop, EFI_GOP_QUERY_MODE);
    efi_status_t status;
    if (fw_native64)
        status = efi_call_native(fn, gop, mode, efi_arg(&size), efi_arg(&info));
    else
        status = efi_call_fw32(fn, gop, mode, efi_arg(&size), efi_arg(&info));
    if (status != EFI_SUCCESS)
        return false;
    *out = *static_cast<const efi_gop_mode_info *>(phys_to_ptr(info, sizeof(efi_gop_mode_info)));
    // QueryMode hands over a pool buffer that the caller has to free; the copy above must come
    // first.
    efi_bs_free_pool(info);
    return true;
}

efi_status_t set_mode(u64 gop, u32 mode)
{
    const u64 fn = efi_read_ptr(gop, EFI_GOP_SET_MODE);
    return fw_native64 ? efi_call_native(fn, gop, mode) : efi_call_fw32(fn, gop, mode);
}

// Each refusal logs its reason and returns cur, which makes efi_setup_gop_screen leave the mode
// alone.
u32 choose_mode_number(u64 gop, u32 cur, u32 max)
{
    const u32 n = video_request.mode_or_width;
    if (n == cur)
        return cur;
    // Valid numbers run from 0 to max - 1: with max 3, a request for mode 3 is refused before the
    // firmware is asked.
    if (n >= max) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Requested mode is invalid\n");
        return cur;
    }
    efi_gop_mode_info info;
    if (!query_mode(gop, n, &info)) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Couldn't get mode information\n");
        return cur;
    }
    if (!usable(info.pixel_format)) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Invalid PixelFormat\n");
        return cur;
    }
    return n;
}

// Width and height must match exactly, while format -1 and depth 0 accept anything. A request for
// 1024x768 with format -1 and depth 32 takes an RGB or a BGR mode alike.
bool matches_request(const efi_gop_mode_info &i)
{
    const video_request_record &r = video_request;
    return i.horizontal_resolution == r.mode_or_width && i.vertical_resolution == r.height &&
           (r.format == -1 || i.pixel_format == r.format) && (r.depth == 0 || mode_bpp(i) == r.depth);
}

u32 choose_resolution(u64 gop, u32 cur, u32 max)
{
    // The current mode wins if it matches, which avoids a needless switch; otherwise the lowest
    // matching number is taken.
    if (matches_request(current_info(gop)))
        return cur;
    for (u32 m = 0; m < max; m++) {
        efi_gop_mode_info info;
        // The order of the tests matters: info is filled by query_mode, so its format may be read
        // only after that call has succeeded.
        if (m == cur || !query_mode(gop, m, &info) || !usable(info.pixel_format))
            continue;
        if (matches_request(info))
            return m;
    }
    efi_stub_printk(STUB_LOG_ERR "ERROR: Couldn't find requested mode\n");
    return cur;
}

// The current mode is the one to beat, and only a strictly larger area, or an equal area with more
// bits per pixel, replaces it. From 1024x768 (786432 pixels) a 1280x1024 mode (1310720) wins, but
// a second 1024x768 mode of equal depth does not.
u32 choose_largest(u64 gop, u32 cur, u32 max)
{
    const efi_gop_mode_info ci = current_info(gop);
    u32 best = cur;
    u32 best_area = ci.horizontal_resolution * ci.vertical_resolution;
    u32 best_bpp = mode_bpp(ci);
    for (u32 m = 0; m < max; m++) {
        efi_gop_mode_info info;
        if (m == cur || !query_mode(gop, m, &info) || !usable(info.pixel_format))
            continue;
        const u32 area = info.horizontal_resolution * info.vertical_resolution;
        const u32 bpp = mode_bpp(info);
        if (area > best_area || (area == best_area && bpp > best_bpp)) {
            best = m;
            best_area = area;
            best_bpp = bpp;
        }
    }
    return best;
}

void list_modes(u64 gop, u32 cur, u32 max)
{
    efi_stub_printk("Available graphics modes are 0-%u\n", max - 1);
    efi_puts_utf8("  * = current mode\n  - = unusable mode\n");
    for (u32 m = 0; m < max; m++) {
        efi_gop_mode_info info;
        if (!query_mode(gop, m, &info))
            continue;
        const char *name = "xxx";
        u8 depth = 0;
        switch (info.pixel_format) {
        case PIXEL_RGB_RESERVED_8BIT_PER_COLOR: name = "rgb"; break;
        case PIXEL_BGR_RESERVED_8BIT_PER_COLOR: name = "bgr"; break;
        case PIXEL_BIT_MASK: name = ""; depth = (u8)mode_bpp(info); break;
        case PIXEL_BLT_ONLY: name = "blt"; break;
        }
        // Under the printf rule a zero printed with precision 0 gives no digits, so the named
        // formats end in "-rgb" or the like, while a 16-bit mask mode, whose name is empty, ends
        // in "-16".
        efi_stub_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == cur ? '*' : ' ',
                        usable(info.pixel_format) ? ' ' : '-', info.horizontal_resolution,
                        info.vertical_resolution, name, depth);
    }
    efi_puts_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    efi_input_key key;
    const efi_status_t status = efi_wait_key_timeout(KEY_WAIT_US, &key);
    // A time-out is a normal end of the wait. Other failures, such as a missing ConIn, stall for
    // the same time so that the list can still be read.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_bs_stall(KEY_WAIT_US);
    }
}

// Only picks a number; efi_setup_gop_screen does the switch. A list request shows the modes and
// keeps the current one.
u32 choose_mode(u64 gop)
{
    const u64 mode = gop_mode_record(gop);
    const u32 cur = efi_read_u32(mode, EFI_GOP_MODE_MODE);
    const u32 max = efi_read_u32(mode, EFI_GOP_MODE_MAX_MODE);
    switch (video_request.kind) {
    case VIDEO_REQUEST_MODE: return choose_mode_number(gop, cur, max);
    case VIDEO_REQUEST_RESOLUTION: return choose_resolution(gop, cur, max);
    case VIDEO_REQUEST_AUTO: return choose_largest(gop, cur, max);
    case VIDEO_REQUEST_LIST: list_modes(gop, cur, max); return cur;
    default: return cur;
    }
}

// Has to run after any mode switch, since geometry and framebuffer address are taken from the mode
// in force, not from the one requested.
void fill_screen_info(struct screen_info *si, u64 gop)
{
    const u64 mode = gop_mode_record(gop);
    const efi_gop_mode_info info = current_info(gop);
    const u64 fb_base = efi_read_u64(mode, EFI_GOP_MODE_FRAME_BUFFER_BASE);

    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = (u16)info.horizontal_resolution;
    si->lfb_height = (u16)info.vertical_resolution;
    si->lfb_base = (u32)fb_base;
    si->ext_lfb_base = (u32)(fb_base >> 32);
    si->capabilities = VIDEO_CAPABILITY_SKIP_QUIRKS;
    // A base such as 0x4000000000 splits into low half 0 and high half 0x40; the flag marks that
    // the high half counts.
    if (si->ext_lfb_base)
        si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
    si->pages = 1;

    // Depth is the sum of the four field sizes. Masks 0xf800, 0x07e0 and 0x001f with no reserved
    // bits give 5 + 6 + 5 = 16, and 1024 pixels per scan line then make 2048 bytes.
    if (info.pixel_format == PIXEL_BIT_MASK) {
        mask_to_pos_size(info.red_mask, &si->red_pos, &si->red_size);
        mask_to_pos_size(info.green_mask, &si->green_pos, &si->green_size);
        mask_to_pos_size(info.blue_mask, &si->blue_pos, &si->blue_size);
        mask_to_pos_size(info.reserved_mask, &si->rsvd_pos, &si->rsvd_size);
        si->lfb_depth = (u16)(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        si->lfb_linelength = (u16)((u32)si->lfb_depth * info.pixels_per_scan_line / 8);
    } else {
        const bool rgb = info.pixel_format == PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
        si->lfb_depth = 32;
        // A scan line may be padded beyond the visible width, so the pitch comes from
        // pixels_per_scan_line and not from the horizontal resolution.
        si->lfb_linelength = (u16)(4 * info.pixels_per_scan_line);
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        si->red_pos = rgb ? 0 : 16;
        si->green_pos = 8;
        si->blue_pos = rgb ? 16 : 0;
        si->rsvd_pos = 24;
    }
    si->lfb_size = (u32)si->lfb_linelength * si->lfb_height;
}

} // namespace

// For bit masks the result is the span from the lowest to the highest set bit of all masks
// together: a union of 0xffff gives 16, and one of 0x00ffffff gives 24.
u32 pixel_format_bpp(s32 format, u32 red, u32 green, u32 blue, u32 reserved)
{
    if (format != PIXEL_BIT_MASK)
        return 32;
    const u32 mask = red | green | blue | reserved;
    // The bit-counting builtins are undefined for zero, so empty masks have to leave here.
    if (!mask)
        return 0;
    return (u32)(32 - __builtin_clz(mask)) - (u32)__builtin_ctz(mask);
}

// Position is the lowest set bit and size the span up to the highest: 0x00ff0000 gives position 16
// and size 32 - 8 - 16 = 8. A mask is taken to be one unbroken run of bits.
void mask_to_pos_size(u32 mask, u8 *pos, u8 *size)
{
    if (!mask) {
        *pos = *size = 0;
        return;
    }
    *pos = (u8)__builtin_ctz(mask);
    *size = (u8)(32 - __builtin_clz(mask) - __builtin_ctz(mask));
}

// The size argument is the byte count from the caller's size query. An error returned here makes
// efi_setup_graphics try UGA instead.
efi_status_t efi_setup_gop_screen(struct screen_info *si, const u8 *gop_guid, u64 size)
{
    u64 handles = 0;
    efi_status_t status = efi_bs_allocate_pool(EFI_LOADER_DATA, size, &handles);
    if (status != EFI_SUCCESS)
        return status;
    status = efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, gop_guid, 0, &size, handles);
    if (status != EFI_SUCCESS) {
        efi_bs_free_pool(handles);
        return status;
    }

    // The first usable instance that also drives a console, else the first
    // usable one.
    u64 chosen = 0, first = 0;
    // The locate call has updated size to the bytes it used. Handles have the firmware's pointer
    // width, so 16 bytes are two handles on 64-bit firmware and four on 32-bit.
    const u64 count = size / efi_ptr_size();
    for (u64 i = 0; i < count; i++) {
        const u64 h = efi_handle_at(handles, i);
        u64 gop = 0, con_out = 0;
        if (efi_bs_handle_protocol(h, gop_guid, &gop) != EFI_SUCCESS)
            continue;
        if (!usable(current_info(gop).pixel_format))
            continue;
        // Only the presence of the console protocol counts; con_out itself is not used.
        if (efi_bs_handle_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &con_out) == EFI_SUCCESS) {
            chosen = gop;
            break;
        }
        if (!first)
            first = gop;
    }
    if (!chosen)
        chosen = first;
    if (!chosen) {
        efi_bs_free_pool(handles);
        return EFI_NOT_FOUND;
    }

    const u32 target = choose_mode(chosen);
    // A failed switch is only logged, because fill_screen_info then describes whatever mode is
    // still set.
    if (target != efi_read_u32(gop_mode_record(chosen), EFI_GOP_MODE_MODE) &&
        set_mode(chosen, target) != EFI_SUCCESS)
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to set requested mode\n");

    fill_screen_info(si, chosen);
    // The buffer held only the handle list; the chosen interface belongs to the firmware and does
    // not depend on it.
    efi_bs_free_pool(handles);
    return EFI_SUCCESS;
}
