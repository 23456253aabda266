// The string functions the image carries itself (it links no C library).
// The image defines them under their standard names; the host-test build
// names them boot_* so that they do not replace the host C library's.
#pragma once

#include "types.h"

#ifdef VMK_HOST_TEST
#define BOOT_STRING_FN(name) boot_##name
#else
#define BOOT_STRING_FN(name) name
#endif

BOOT_C void *BOOT_STRING_FN(memcpy)(void *dst, const void *src, size_t n);
BOOT_C void *BOOT_STRING_FN(memmove)(void *dst, const void *src, size_t n);
BOOT_C void *BOOT_STRING_FN(memset)(void *dst, int c, size_t n);
BOOT_C int BOOT_STRING_FN(memcmp)(const void *a, const void *b, size_t n);
BOOT_C int BOOT_STRING_FN(strcmp)(const char *a, const char *b);
BOOT_C int BOOT_STRING_FN(strncmp)(const char *a, const char *b, size_t n);
BOOT_C size_t BOOT_STRING_FN(strlen)(const char *s);
BOOT_C size_t BOOT_STRING_FN(strnlen)(const char *s, size_t max);
BOOT_C char *BOOT_STRING_FN(strstr)(const char *haystack, const char *needle);
BOOT_C char *BOOT_STRING_FN(strchr)(const char *s, int c);

#ifdef VMK_HOST_TEST
// In host tests, boot code that calls the standard names gets the host C
// library's; the tests of these functions call the boot_* names directly.
#include <string.h>
#endif
