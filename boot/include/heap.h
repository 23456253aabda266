// The unpacker heap: a static 64 KiB bump area that rewinds only when its
// last live allocation is released.
#pragma once

#include "types.h"

constexpr u32 UNPACK_HEAP_SIZE = 0x10000;

extern uptr heap_base;   // 0 = not set up
extern uptr heap_limit;  // 0 = unbounded
extern uptr heap_next;   // 0 = start at heap_base
extern int heap_live;

extern u8 unpack_heap_area[UNPACK_HEAP_SIZE];

// Points the heap at unpack_heap_area if nobody has set it up yet.
void heap_setup_default();
void *heap_alloc(int size);
void heap_release(void *p);
