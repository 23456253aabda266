// The two command-line scanners, written once for every bitness. A scanner
// sees the command line as a 64 KiB window that starts at the line's
// address rounded down to 16 bytes; the scan index starts at the address's
// low four bits and stops at 0x10000, so no scan reads more than
// 65536 - (address & 15) bytes even when the line has no NUL.
//
// The window is any record W with a routine `u8 window_byte(const W &, u32
// index)`; the long-mode code reads physical memory, the real-mode setup
// reads through a segment register. The core uses only 32-bit arithmetic.
#pragma once

#include "types.h"

constexpr u32 CMDLINE_WINDOW_SIZE = 0x10000;

// Words are separated by blanks and every control character.
inline bool cmdline_is_separator(u8 c) { return c <= 0x20; }

// Length of the value of the last word "name=value" (bytes are copied into
// buf while they fit in size - 1, then NUL-terminated when size > 0), or -1
// when no such word exists.
template <typename W>
int cmdline_scan_option(const W &w, u32 index, const char *name, char *buf, int size)
{
    enum { word_start, comparing, skipping, copying } state = word_start;
    const char *np = name;
    char *out = buf;
    int len = -1;

    for (; index < CMDLINE_WINDOW_SIZE; index++) {
        u8 c = window_byte(w, index);
        if (c == 0)
            break;
        switch (state) {
        case word_start:
            if (cmdline_is_separator(c))
                break;
            state = comparing;
            np = name;
            [[fallthrough]]; // the byte is the word's first
        case comparing:
            if (c == '=' && *np == 0) {
                len = 0;
                out = buf;
                state = copying;
            } else if (cmdline_is_separator(c)) {
                state = word_start;
            } else if (*np == 0 || c != (u8)*np) {
                state = skipping;
            } else {
                np++;
            }
            break;
        case skipping:
            if (cmdline_is_separator(c))
                state = word_start;
            break;
        case copying:
            if (cmdline_is_separator(c)) {
                state = word_start;
            } else {
                if (len < size - 1)
                    *out++ = (char)c;
                len++;
            }
            break;
        }
    }
    if (size > 0)
        *out = 0;
    return len;
}

// 1-based position (counted from the line's first byte) of the first word
// equal to name, or 0 when there is none.
template <typename W>
int cmdline_scan_flag(const W &w, u32 index, const char *name)
{
    enum { word_start, comparing, skipping } state = word_start;
    const char *np = name;
    int pos = 0;
    int word_pos = 0;

    for (; index < CMDLINE_WINDOW_SIZE; index++) {
        u8 c = window_byte(w, index);
        pos++;
        switch (state) {
        case word_start:
            if (c == 0)
                return 0;
            if (cmdline_is_separator(c))
                break;
            state = comparing;
            np = name;
            word_pos = pos;
            [[fallthrough]];
        case comparing:
            if (*np == 0) {
                if (c == 0 || cmdline_is_separator(c))
                    return word_pos;
                state = skipping;
            } else if (c == 0) {
                return 0;
            } else if (c != (u8)*np) {
                // A separator here ends a word that is only a prefix of
                // name; the next byte starts a new word.
                state = cmdline_is_separator(c) ? word_start : skipping;
            } else {
                np++;
            }
            break;
        case skipping:
            if (c == 0)
                return 0;
            if (cmdline_is_separator(c))
                state = word_start;
            break;
        }
    }
    return 0;
}
