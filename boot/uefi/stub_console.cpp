// The stub's console: UTF-16 output through ConOut, the UTF-8 conversion in
// front of it, and levelled messages with their threshold.

#include "efi_console.h"

#include <stdarg.h>

#include "efi_call.h"
#include "stub_format.h"

// In initialised data: the options parser may change it before the first
// message, and no clearing of the zero-initialised data resets it.
int stub_loglevel = 7;

namespace {

constexpr u32 CHUNK_UNITS = 128;
constexpr u32 CHUNK_FLUSH_AT = 126;
constexpr u32 PRINTK_BUFFER = 256;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// One code point from s; *len is the number of bytes it takes. Anything that
// is not a well-formed, shortest-form sequence yields the lead byte itself.
u32 utf8_decode(const u8 *s, u32 *len)
{
    const u8 lead = s[0];
    u32 n = 0;
    while (n < 8 && (lead & (0x80u >> n)))
        n++;
    *len = 1;
    if (n < 2 || n > 4)
        return lead;
    u32 value = lead & ((1u << (7 - n)) - 1);
    for (u32 i = 1; i < n; i++) {
        if (s[i] < 0x80 || s[i] > 0xbf)
            return lead; // also stops at the NUL
        value = value << 6 | (s[i] & 0x3f);
    }
    const u32 shortest = 1 + (value > 0x7f) + (value > 0x7ff) + (value > 0xffff);
    if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff) || shortest != n)
        return lead;
    *len = n;
    return value;
}

} // namespace

efi_status_t efi_out_utf16(const u16 *s)
{
    const u64 con_out = efi_systab_read(EFI_ST_CON_OUT);
    const u64 fn = efi_read_ptr(con_out, EFI_TEXT_OUT_OUTPUT_STRING);
    if (fw_native64)
        return efi_call_native(fn, con_out, efi_arg(s));
    return efi_call_fw32(fn, con_out, efi_arg(s));
}

void efi_puts_utf8(const char *str)
{
    const u8 *s = reinterpret_cast<const u8 *>(str);
    u16 buf[CHUNK_UNITS];
    u32 pos = 0;

    while (*s) {
        if (*s == '\n')
            buf[pos++] = 0x000d;
        u32 len;
        const u32 c = utf8_decode(s, &len);
        s += len;
        if (c <= 0xffff) {
            buf[pos++] = (u16)c;
        } else {
            buf[pos++] = (u16)(0xd7c0 + (c >> 10));
            buf[pos++] = (u16)(0xdc00 + (c & 0x3ff));
        }
        if (*s == 0 || pos >= CHUNK_FLUSH_AT) {
            buf[pos] = 0;
            efi_out_utf16(buf);
            pos = 0;
        }
    }
}

int efi_stub_printk(const char *fmt, ...)
{
    int level = -1;
    if (fmt[0] == '\001' && is_level_digit(fmt[1]))
        level = fmt[1] - '0';
    if (stub_loglevel <= level)
        return 0;
    if (level != -1)
        efi_puts_utf8("EFI stub: ");
    if (fmt[0] == '\001' && (is_level_digit(fmt[1]) || fmt[1] == 'c'))
        fmt += 2;

    char buf[PRINTK_BUFFER];
    va_list ap;
    va_start(ap, fmt);
    const int n = stub_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);

    efi_puts_utf8(buf);
    if ((unsigned)n > PRINTK_BUFFER - 1) {
        efi_puts_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
