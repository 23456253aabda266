/* Forced into every zlib source built here. zlib's stand-alone mode
 * (Z_SOLO) includes no C library header; with HAVE_MEMCPY it calls the
 * standard memory routines, which the image carries itself. */
#ifndef VMK_ZLIB_PRELUDE_H
#define VMK_ZLIB_PRELUDE_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
#ifdef __cplusplus
}
#endif
#endif
