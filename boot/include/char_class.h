// The Latin-1 character-class table shared by the command-line parsers.
#pragma once

#include "types.h"

enum : u8 {
    CHAR_UPPER = 0x01,
    CHAR_LOWER = 0x02,
    CHAR_DIGIT = 0x04,
    CHAR_CONTROL = 0x08,
    CHAR_PUNCT = 0x10,
    CHAR_SPACE = 0x20,     // 0x09..0x0d, 0x20, 0xa0
    CHAR_HEX_LETTER = 0x40,
    CHAR_HARD_SPACE = 0x80,
};

extern const u8 char_class_table[256];

inline bool char_is_space(char c)
{
    return (char_class_table[(u8)c] & CHAR_SPACE) != 0;
}
