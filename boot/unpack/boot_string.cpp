// The string and memory functions of the image, which links no C library.
//
// The compiler must not recognise these loops as the very routines they
// implement and replace them with calls to themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

#include "boot_string.h"

#include "console.h"

// Word-sized access at any alignment, allowed to alias every other type.
typedef u64 __attribute__((aligned(1), may_alias)) unaligned_u64;

BOOT_C void *BOOT_STRING_FN(memmove)(void *dst, const void *src, size_t n)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    if (d == s || n == 0)
        return dst;
    if (d < s || d >= s + n) {
        // Forward: each word is read before the write that may cover it.
        size_t i = 0;
        for (; n - i >= 8; i += 8)
            *reinterpret_cast<unaligned_u64 *>(d + i) = *reinterpret_cast<const unaligned_u64 *>(s + i);
        for (; i < n; i++)
            d[i] = s[i];
    } else {
        // Backward, from the end, for a destination inside the source.
        size_t i = n;
        for (; i >= 8; i -= 8)
            *reinterpret_cast<unaligned_u64 *>(d + i - 8) = *reinterpret_cast<const unaligned_u64 *>(s + i - 8);
        for (; i > 0; i--)
            d[i - 1] = s[i - 1];
    }
    return dst;
}

BOOT_C void *BOOT_STRING_FN(memcpy)(void *dst, const void *src, size_t n)
{
    u8 *d = static_cast<u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    // A forward copy onto a destination that starts inside the source
    // would read bytes it has already overwritten.
    if (d > s && size_t(d - s) < n) {
        report_warning("Avoiding potentially unsafe overlapping memcpy()!");
        return BOOT_STRING_FN(memmove)(dst, src, n);
    }
    size_t i = 0;
    for (; n - i >= 8; i += 8)
        *reinterpret_cast<unaligned_u64 *>(d + i) = *reinterpret_cast<const unaligned_u64 *>(s + i);
    for (; i < n; i++)
        d[i] = s[i];
    return dst;
}

BOOT_C void *BOOT_STRING_FN(memset)(void *dst, int c, size_t n)
{
    u8 *d = static_cast<u8 *>(dst);
    u8 b = static_cast<u8>(c);
    u64 word = b * 0x0101010101010101ull;
    size_t i = 0;
    for (; n - i >= 8; i += 8)
        *reinterpret_cast<unaligned_u64 *>(d + i) = word;
    for (; i < n; i++)
        d[i] = b;
    return dst;
}

BOOT_C int BOOT_STRING_FN(memcmp)(const void *a, const void *b, size_t n)
{
    const u8 *x = static_cast<const u8 *>(a);
    const u8 *y = static_cast<const u8 *>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

BOOT_C int BOOT_STRING_FN(strcmp)(const char *a, const char *b)
{
    const u8 *x = reinterpret_cast<const u8 *>(a);
    const u8 *y = reinterpret_cast<const u8 *>(b);
    for (;; x++, y++) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
        if (*x == 0)
            return 0;
    }
}

BOOT_C int BOOT_STRING_FN(strncmp)(const char *a, const char *b, size_t n)
{
    const u8 *x = reinterpret_cast<const u8 *>(a);
    const u8 *y = reinterpret_cast<const u8 *>(b);
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0)
            return 0;
    }
    return 0;
}

BOOT_C size_t BOOT_STRING_FN(strlen)(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

BOOT_C size_t BOOT_STRING_FN(strnlen)(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

BOOT_C char *BOOT_STRING_FN(strstr)(const char *haystack, const char *needle)
{
    size_t len = BOOT_STRING_FN(strlen)(needle);
    if (len == 0)
        return const_cast<char *>(haystack);
    for (const char *p = haystack; *p; p++)
        if (*p == *needle && BOOT_STRING_FN(strncmp)(p, needle, len) == 0)
            return const_cast<char *>(p);
    return nullptr;
}

BOOT_C char *BOOT_STRING_FN(strchr)(const char *s, int c)
{
    char ch = static_cast<char>(c);
    for (;; s++) {
        if (*s == ch)
            return const_cast<char *>(s);
        if (*s == 0)
            return nullptr;
    }
}
