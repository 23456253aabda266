// The boot command line from the image's UTF-16 load options, including the
// firmware bug of passing a whole EFI_LOAD_OPTION boot entry instead of its
// optional data.

#include "efi_load_options.h"

#include "char_class.h"
#include "efi_console.h"
#include "efi_services.h"
#include "efi_tpm.h"
#include "stub_format.h"
#include "unaligned.h"

// Turns an image's UTF-16 load options into a NUL-terminated UTF-8 string in pool memory. The raw
// bytes go to the TPM event first, then are checked for the shape of a whole boot entry and
// narrowed to its optional data, and then sized and converted. The unwrapping step also serves the
// code that loads files named in the options, so these two flags are shared between its callers
// and keep each warning to one printing.
bool load_option_warned_descriptor;
bool load_option_warned_workaround;

namespace {

constexpr u32 LOAD_OPTION_ATTRIBUTES_KNOWN = 0x00001f09;
constexpr u32 LOAD_OPTION_HEADER = 6; // Attributes, FilePathListLength
constexpr int CMDLINE_MAX = 2047;


} // namespace

// Both arguments are rewritten only after every check has passed; a mismatch leaves the caller's
// plain options as they were. For a 30-byte record with the description "Linux" (12 bytes with its
// NUL) and a path list of one 4-byte end node, 6 + 12 + 4 = 22 bytes are skipped and 8 remain.
void efi_load_option_unwrap(u64 *options, u32 *size)
{
    if (!*options || *size <= 5)
        return;
    const u8 *rec = static_cast<const u8 *>(phys_to_ptr(*options, *size));
    if (load_u32(rec) & ~LOAD_OPTION_ATTRIBUTES_KNOWN)
        return;
    const u32 path_list_len = load_u16(rec + 4);

    u32 remaining = *size - LOAD_OPTION_HEADER;
    const u8 *p = rec + LOAD_OPTION_HEADER;
    for (;;) {
        if (remaining < 2)
            return;
        const u16 unit = load_u16(p);
        p += 2;
        remaining -= 2;
        if (!unit)
            break;
    }
    const u8 *description_end = p;

    for (;;) {
        if (remaining < 4)
            return;
        const u8 type = p[0], subtype = p[1];
        const u16 length = load_u16(p + 2);
        // A node's length includes its own 4-byte header, so a smaller value is malformed, and 0
        // would keep the walk on the same spot for ever.
        if (length < 4 || length > remaining)
            return;
        p += length;
        remaining -= length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff)
            break;
    }
    if ((u64)(p - description_end) != path_list_len)
        return;

    if (!load_option_warned_descriptor) {
        load_option_warned_descriptor = true;
        efi_stub_printk(STUB_LOG_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!load_option_warned_workaround) {
        load_option_warned_workaround = true;
        efi_stub_printk(STUB_LOG_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = remaining ? *options + (u64)(p - rec) : 0;
    *size = remaining;
}

u64 efi_load_options_to_cmdline(u64 image, int *cmd_line_len)
{
    u64 options = efi_read_ptr(image, EFI_LOADED_IMAGE_LOAD_OPTIONS);
    u32 bytes = efi_read_u32(image, EFI_LOADED_IMAGE_LOAD_OPTIONS_SIZE);

    // Only options that exist are measured: a null pointer with a size
    // would have the firmware hash memory at address 0.
    if (bytes && options)
        efi_tcg2_measure_event(options, bytes, TCG2_EVENT_LOAD_OPTIONS);
    // Unwrapping waits until after the measurement, so the event covers the bytes exactly as the
    // firmware passed them.
    efi_load_option_unwrap(&options, &bytes);

    // The UTF-8 length, and the length before the last blank outside quotes
    // to cut at when the text is too long.
    int len = 0, safe = 0;
    bool in_quote = false;
    const u16 *units = nullptr;
    if (options) {
        units = static_cast<const u16 *>(phys_to_ptr(options, bytes));
        const u32 count = bytes / 2;
        for (u32 i = 0; i < count; i++) {
            const u16 c = load_u16(units + i);
            if (c < 0x80) {
                if (c == 0 || c == '\n')
                    break;
                if (c == '"')
                    in_quote = !in_quote;
                else if (!in_quote && char_is_space((char)c))
                    safe = len;
                len += 1;
            } else {
                len += c < 0x800 ? 2 : 3;
                if ((c & 0xfc00) == 0xd800) {
                    // A high surrogate in the last unit has no partner, so its 3 bytes are taken
                    // back and the text ends before it.
                    if (i + 1 == count) {
                        len -= 3;
                        break;
                    }
                    // A proper pair is one code point of 4 bytes: 3 are already counted, 1 is
                    // added and the low half is skipped.
                    if ((load_u16(units + i + 1) & 0xfc00) == 0xdc00) {
                        len += 1;
                        i++;
                    }
                }
            }
            if (len > CMDLINE_MAX) {
                efi_stub_printk(STUB_LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n", safe);
                len = safe;
                break;
            }
        }
    }

    u64 cmdline = 0;
    if (efi_bs_allocate_pool(EFI_LOADER_DATA, (u64)len + 1, &cmdline) != EFI_SUCCESS)
        return 0;
    char *out = static_cast<char *>(phys_to_ptr(cmdline, (u64)len + 1));
    // With no text, units may still be null, so the terminator is written without the formatter.
    if (len)
        stub_snprintf(out, (size_t)len + 1, "%.*ls", len, units);
    else
        out[0] = 0;
    *cmd_line_len = len + 1;
    return cmdline;
}
