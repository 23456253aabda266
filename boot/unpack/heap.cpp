// The unpacker heap: a bump allocator over a static 64 KiB area. Memory is
// reclaimed only as a whole, when the last live allocation is released.
#include "heap.h"

uptr heap_base;
uptr heap_limit;
uptr heap_next;
int heap_live;

alignas(16) u8 unpack_heap_area[UNPACK_HEAP_SIZE];

void heap_setup_default()
{
    if (heap_base)
        return;
    heap_base = reinterpret_cast<uptr>(unpack_heap_area);
    heap_limit = heap_base + UNPACK_HEAP_SIZE;
}

void *heap_alloc(int size)
{
    if (size < 0)
        return nullptr;
    uptr p = heap_next ? heap_next : heap_base;
    p = (p + 7) & ~uptr(7);
    heap_next = p + uptr(size);
    // A failed request is not wound back: heap_next stays beyond the limit,
    // so every later request fails too until the heap empties. An
    // allocation that would end exactly at the limit fails as well.
    if (heap_limit && heap_next >= heap_limit)
        return nullptr;
    heap_live++;
    return reinterpret_cast<void *>(p);
}

void heap_release(void *)
{
    if (--heap_live == 0)
        heap_next = heap_base;
}
