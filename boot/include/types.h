// Fixed-width integer types for code that runs before any library exists.
// Usable from 16-, 32- and 64-bit boot code and from host tests.
#pragma once

typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
typedef __UINT64_TYPE__ u64;
typedef __INT8_TYPE__ s8;
typedef __INT16_TYPE__ s16;
typedef __INT32_TYPE__ s32;
typedef __INT64_TYPE__ s64;
typedef __UINTPTR_TYPE__ uptr;
typedef __SIZE_TYPE__ size_t;

#define BOOT_PACKED __attribute__((packed))
#define BOOT_NORETURN __attribute__((noreturn))

#ifdef __cplusplus
#define BOOT_C extern "C"
#else
#define BOOT_C
#endif

// Negative error numbers returned by boot helpers.
enum : int {
    BOOT_ENOMEM = -12,
    BOOT_EINVAL = -22,
    BOOT_ERANGE = -34,
};
