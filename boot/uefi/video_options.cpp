// The "video=efifb:" request: a mode number, a resolution with an optional
// pixel format or depth, the largest mode, or the mode list.

#include "boot_string.h"
#include "cmdline.h"
#include "efi_graphics.h"

// Holds the outcome of parsing a comma-separated option string. Each item is offered to the
// parsers in turn until one accepts it, and a parser writes here only after the whole item has
// matched. A later valid item overrides the kind set by an earlier one, but fields it does not set
// keep their old values.
struct video_request_record video_request;

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

namespace {

bool item_end(char c) { return c == 0 || c == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_mode(const char *p)
{
    if (!starts_with(p, "mode="))
        return false;
    char *end;
    const u64 n = parse_u64_lenient(p + 5, &end, 0);
    if (!item_end(*end))
        return false;
    video_request.kind = VIDEO_REQUEST_MODE;
    video_request.mode_or_width = (u32)n;
    return true;
}

bool parse_resolution(const char *p)
{
    if (!is_digit(*p))
        return false;
    char *end;
    const u64 width = parse_u64_lenient(p, &end, 10);
    // A digit must follow the x, so "1024x" is rejected instead of giving a height of 0.
    if (*end != 'x' || !is_digit(end[1]))
        return false;
    const u64 height = parse_u64_lenient(end + 1, &end, 10);
    // These values stand for "not given". "1024x768-32" sets depth 32 and leaves format at -1,
    // while "1024x768-rgb" sets the format and leaves depth at 0.
    s32 format = -1;
    u8 depth = 0;
    if (*end == '-') {
        end++;
        if (starts_with(end, "rgb")) {
            format = PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
            end += 3;
        } else if (starts_with(end, "bgr")) {
            format = PIXEL_BGR_RESERVED_8BIT_PER_COLOR;
            end += 3;
        } else if (is_digit(*end)) {
            depth = (u8)parse_u64_lenient(end, &end, 10);
        } else {
            return false;
        }
    }
    if (!item_end(*end))
        return false;
    video_request.kind = VIDEO_REQUEST_RESOLUTION;
    video_request.mode_or_width = (u32)width;
    video_request.height = (u32)height;
    video_request.format = format;
    video_request.depth = depth;
    return true;
}

bool parse_word(const char *p, const char *word, u32 kind)
{
    const size_t n = strlen(word);
    // The word must end the item, so "automatic" does not pass as "auto".
    if (strncmp(p, word, n) != 0 || !item_end(p[n]))
        return false;
    video_request.kind = kind;
    return true;
}

} // namespace

void efi_parse_video_options(const char *p)
{
    while (*p) {
        if (!parse_mode(p) && !parse_resolution(p) && !parse_word(p, "auto", VIDEO_REQUEST_AUTO))
            parse_word(p, "list", VIDEO_REQUEST_LIST);
        // The parsers do not report how far they read, so the scan goes from the item's start to
        // its comma. This also drops unknown items without a message.
        while (*p && *p != ',')
            p++;
        // Only a comma is stepped over; at the NUL p stays put and the outer loop ends.
        if (*p == ',')
            p++;
    }
}
