// The command-line scanners over the 64 KiB window a boot loader's line may
// fill, and the number and token parsers on every word of the line.
//
// Input: one byte of layout (bits 0-3: the line's offset in its 16-byte
// step, bit 4: the window after the line is filled with non-NUL bytes
// instead of zeros, bit 5: the line is also read through the zero page with
// its window at the top of what a 40-bit processor may follow, bits 6-7 the
// number of 16-byte steps by which the window then runs past that limit),
// then the line. The window ends at a guard page, so a scan past its end
// faults; past the limit nothing is mapped, so a read there is seen.
#include <cstring>

#include "boot_params.h"
#include "cmdline.h"
#include "cmdline_scan.h"
#include "fake_cpu.h"
#include "fuzz_support.h"
#include "../unit/lib/guard_page.h"

namespace {

constexpr u64 WINDOW_PHYS = 0x7ff0000;
const char *const kNames[] = {"mem", "memmap", "acpi_rsdp", "acpi", "nokaslr", "console", "efi", "video", "a", "", "="};

// The line of `window` read through the zero page, its window placed so
// that it runs `past` bytes beyond the first address a 40-bit processor may
// not follow (only the part below is mapped): a window that does not lie
// wholly below the limit is no command line, and one that does is read as
// at any other address.
void scan_at_limit(GuardedBuffer &window, unsigned off, u64 past)
{
    constexpr u64 LIMIT = 1ull << 40;
    const u64 base = LIMIT - CMDLINE_WINDOW_SIZE + past;
    fake_phys_map(base, window.data(), CMDLINE_WINDOW_SIZE - past);
    fake_cpu_reset();
    fake_cpu().set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
    fake_cpu().set_cpuid(0x80000008, 0, 40, 0, 0, 0);
    static boot_params bp;
    bp.hdr.cmd_line_ptr = (u32)(base + off);
    bp.ext_cmd_line_ptr = (u32)((base + off) >> 32);
    boot_params *saved = current_boot_params;
    current_boot_params = &bp;
    try {
        for (const char *name : {"mem", "nokaslr", "a"}) {
            char buf[19];
            const int n = cmdline_option_value(name, buf, sizeof buf);
            const int pos = cmdline_flag_position(name);
            if (past) {
                FUZZ_CHECK(n == -1 && pos == -1, "a window %llu bytes past the limit was read", (unsigned long long)past);
            } else {
                char want[19];
                FUZZ_CHECK(n == cmdline_option_value_at(base + off, name, want, sizeof want) &&
                               !std::strcmp(buf, want) && pos == cmdline_flag_position_at(base + off, name),
                           "option %s read differently at the limit", name);
            }
        }
    } catch (const fuzz::unmapped_access &a) {
        FUZZ_CHECK(false, "command line read at 0x%llx, past the limit", (unsigned long long)a.addr);
    }
    current_boot_params = saved;
    fake_cpu_reset();
    fake_phys_reset();
}

void scan_line(const uint8_t *data, size_t size)
{
    const unsigned off = data[0] & 15;
    const bool fill = data[0] & 16;
    static GuardedBuffer window(CMDLINE_WINDOW_SIZE);
    std::memset(window.data(), fill ? 'x' : 0, window.size());
    size_t len = size - 1 < CMDLINE_WINDOW_SIZE - off ? size - 1 : CMDLINE_WINDOW_SIZE - off;
    std::memcpy(window.data() + off, data + 1, len);

    fake_phys_reset();
    fake_phys_map(WINDOW_PHYS, window.data(), window.size());
    const u64 line = WINDOW_PHYS + off;
    // A window with no NUL is scanned to its end: one name is enough there.
    const size_t names = fill ? 1 : sizeof(kNames) / sizeof(kNames[0]);
    try {
        for (size_t k = 0; k < names; k++) {
            const char *name = kNames[k];
            for (int room : {0, 1, 4, 19}) {
                // The value buffer is exactly room bytes (the sanitizer
                // guards its end).
                std::vector<char> buf(room ? room : 1, 'q');
                int n = cmdline_option_value_at(line, name, room ? buf.data() : nullptr, room);
                FUZZ_CHECK(n >= -1 && n <= (int)CMDLINE_WINDOW_SIZE, "option %s value length %d", name, n);
                if (room > 0) {
                    size_t got = strnlen(buf.data(), room);
                    FUZZ_CHECK(got < (size_t)room, "value of %s not terminated in %d bytes", name, room);
                    FUZZ_CHECK(n < 0 || got == (size_t)(n < room - 1 ? n : room - 1), "value of %s: %zu bytes kept, %d long", name, got, n);
                }
            }
            int pos = cmdline_flag_position_at(line, name);
            FUZZ_CHECK(pos >= 0 && pos <= (int)(CMDLINE_WINDOW_SIZE - off), "flag %s at %d", name, pos);
            if (pos > 0 && *name) {
                const u8 *w = window.data() + off + pos - 1;
                FUZZ_CHECK(std::memcmp(w, name, std::strlen(name)) == 0, "flag %s reported at %d", name, pos);
            }
        }
    } catch (const fuzz::unmapped_access &a) {
        FUZZ_CHECK(false, "scanner read 0x%llx outside its window", (unsigned long long)a.addr);
    }
    fake_phys_reset();
    if (data[0] & 32)
        scan_at_limit(window, off, (data[0] >> 6) * 16u);
}

// Every parser on a NUL-terminated word in a buffer of its own size.
void parse_word(const char *w, size_t n)
{
    std::vector<char> g(n + 1);
    char *s = g.data();
    std::memcpy(s, w, n);
    s[n] = 0;
    const char *end_all = s + n;

    for (unsigned base : {0u, 8u, 10u, 16u}) {
        u64 v;
        parse_u64_strict(s, base, &v);
        parse_u64_strict_plus(s, base, &v);
        char *e = nullptr;
        parse_u64_lenient(s, &e, base);
        FUZZ_CHECK(e >= s && e <= end_all, "lenient end outside the word");
        parse_s64_lenient(s, &e, base);
        FUZZ_CHECK(e >= s && e <= end_all, "signed lenient end outside the word");
    }
    char *e = nullptr;
    parse_size(s, &e);
    FUZZ_CHECK(e >= s && e <= end_all, "size end outside the word");
    parse_decimal_int(s);
    char *b = skip_blanks(s);
    FUZZ_CHECK(b >= s && b <= end_all, "skip_blanks left the word");
    option_list_has(s, "nochunk");
    option_list_has(s, "");

    char *p = s;
    int v;
    for (int i = 0; i < 64 && take_int_option(&p, &v) >= 2; i++)
        FUZZ_CHECK(p >= s && p <= end_all, "take_int_option left the word");
    FUZZ_CHECK(p >= s && p <= end_all, "take_int_option left the word");
    for (int room : {0, 1, 2, 5}) {
        // The count and room - 1 values; nothing more may be written.
        std::vector<int> ints(room ? room : 1);
        char *q = take_int_list(s, room, ints.data());
        FUZZ_CHECK(q >= s && q <= end_all, "take_int_list left the word");
        FUZZ_CHECK(ints[0] >= 0, "negative count");
    }
}

void parse_tokens(const uint8_t *data, size_t size)
{
    // The line as the option parsers see it: at most 2047 bytes, NUL-ended.
    size_t n = size < 2047 ? size : 2047;
    std::vector<char> g(n + 1);
    char *s = g.data();
    std::memcpy(s, data, n);
    s[n] = 0;
    const char *end_all = s + n;
    char *pos = skip_blanks(s);
    for (int guard = 0; *pos; guard++) {
        FUZZ_CHECK(guard <= (int)n, "next_param made no progress");
        char *param, *value;
        char *next = next_param(pos, &param, &value);
        FUZZ_CHECK(next > pos && next <= end_all, "next_param returned outside the line");
        FUZZ_CHECK(param >= s && param <= end_all, "param outside the line");
        FUZZ_CHECK(!value || (value >= s && value <= end_all), "value outside the line");
        size_t pl = strnlen(param, end_all - param + 1);
        parse_word(param, pl);
        if (value)
            parse_word(value, strnlen(value, end_all - value + 1));
        pos = next;
    }
}

} // namespace

FUZZ_TARGET(1, CMDLINE_WINDOW_SIZE + 1, nullptr)
{
    scan_line(data, size);
    parse_tokens(data + 1, size - 1);
    return 0;
}
