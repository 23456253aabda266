// The formatted fatal report: formats into fatal_fmt_buffer, drops one
// trailing newline and halts through report_fatal.
#pragma once

#include "types.h"

constexpr u32 FATAL_FMT_BUFFER_SIZE = 1024;
extern char fatal_fmt_buffer[FATAL_FMT_BUFFER_SIZE];

BOOT_NORETURN void report_fatal_fmt(const char *fmt, ...);
