// The boot image's formatter: printf-style formats with a subset of the
// usual conversions, UTF-16 strings and characters written as UTF-8. Writes
// at most size bytes including the NUL and returns the full length.
// No printf format attribute: "%ls" and "%lc" take UTF-16, not wchar_t.
#pragma once

#include <stdarg.h>

#include "types.h"

int stub_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int stub_snprintf(char *buf, size_t size, const char *fmt, ...);
