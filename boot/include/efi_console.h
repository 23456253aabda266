// The UEFI stub's console: the firmware's ConOut while boot services run.
//
// efi_stub_printk(fmt, ...) is the stub's message call. A levelled message
// starts with the mark STUB_LOG_ERR / WARN / INFO / DEBUG ("\001" and a
// level digit); the text after the mark carries its own word ("ERROR: ",
// "WARNING: ", "DEBUG: "). It is printed, after "EFI stub: ", only when its
// level is below stub_loglevel (7 at load, 4 with "quiet", 10 with
// "efi=debug"). A message without a mark, or with "\001c", is always printed
// and without the prefix. Formats are those of stub_vsnprintf; output is cut
// at 255 bytes and followed by "[Message truncated]\n" (result -1). Result:
// 0 when suppressed, otherwise the formatted length.
#pragma once

#include "efi_records.h"
#include "types.h"

#define STUB_LOG_ERR "\001" "3"
#define STUB_LOG_WARN "\001" "4"
#define STUB_LOG_INFO "\001" "6"
#define STUB_LOG_DEBUG "\001" "7"
#define STUB_LOG_CONT "\001" "c"

extern int stub_loglevel;

int efi_stub_printk(const char *fmt, ...);
// Writes UTF-8 text, each line feed as CR LF, in chunks of at most 127 units.
void efi_puts_utf8(const char *s);
// Hands one NUL-terminated UTF-16 string to ConOut's OutputString.
efi_status_t efi_out_utf16(const u16 *s);
