// The formatted fatal report.

#include "fatal_fmt.h"

#include <stdarg.h>

#include "boot_string.h"
#include "console.h"
#include "stub_format.h"

char fatal_fmt_buffer[FATAL_FMT_BUFFER_SIZE];

void report_fatal_fmt(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    stub_vsnprintf(fatal_fmt_buffer, sizeof(fatal_fmt_buffer), fmt, ap);
    va_end(ap);
    // report_warning adds its own line breaks: drop one trailing newline.
    size_t len = strlen(fatal_fmt_buffer);
    if (len > 0 && fatal_fmt_buffer[len - 1] == '\n')
        fatal_fmt_buffer[len - 1] = 0;
    report_fatal(fatal_fmt_buffer);
}
