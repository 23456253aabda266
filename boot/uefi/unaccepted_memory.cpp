// Marking and accepting ranges in the unaccepted-memory bitmap. A set bit is
// a unit that has never been accepted through the table; whatever the
// bitmap cannot describe is accepted at once.

#include "unaccepted_memory.h"

#include "tdx.h"

struct unaccepted_memory_table *unaccepted_table;

bool unaccepted_table_usable(const struct unaccepted_memory_table *table)
{
    return table->version == UNACCEPTED_TABLE_VERSION && table->unit_size != 0;
}

namespace {

// Bytes of memory the bitmap describes from phys_base on.
u64 coverage(const unaccepted_memory_table *t)
{
    return t->size * 8 * t->unit_size;
}

} // namespace

void unaccepted_mark_range(u64 start, u64 end)
{
    unaccepted_memory_table *t = unaccepted_table;
    if (start >= end)
        return;
    if (!t || !t->unit_size) {
        // Nothing can be recorded: the memory is made usable now.
        memory_accept_range(start, end);
        return;
    }
    const u64 unit = t->unit_size;

    if (end - start < 2 * unit) {
        memory_accept_range(start, end);
        return;
    }
    if (start % unit) {
        const u64 up = start + (unit - start % unit);
        memory_accept_range(start, up);
        start = up;
    }
    if (end % unit) {
        const u64 down = end - end % unit;
        memory_accept_range(down, end);
        end = down;
    }
    if (start < t->phys_base) {
        memory_accept_range(start, end < t->phys_base ? end : t->phys_base);
        start = t->phys_base;
    }
    if (end < t->phys_base)
        return;
    // The part beyond the bitmap's coverage is accepted now; when the whole
    // range lies beyond it, no bit is set.
    const u64 cover = coverage(t);
    if (end - t->phys_base > cover) {
        const u64 cover_end = t->phys_base + cover;
        memory_accept_range(start > cover_end ? start : cover_end, end);
        end = cover_end;
        if (start >= end)
            return;
    }
    bitmap_set_bits(t->bitmap, (u32)((start - t->phys_base) / unit), (u32)((end - start) / unit));
}

void unaccepted_accept_range(u64 start, u64 end)
{
    unaccepted_memory_table *t = unaccepted_table;
    if (!t || !t->unit_size || end < t->phys_base || start >= end)
        return;
    const u64 unit = t->unit_size;
    if (start < t->phys_base)
        start = t->phys_base;
    const u64 s = start - t->phys_base;
    const u64 cover = coverage(t);
    const u64 e = end - t->phys_base < cover ? end - t->phys_base : cover;

    // Whole units: every unit the range touches.
    u64 i = s / unit;
    const u64 limit = e / unit + (e % unit != 0);
    i = bitmap_next_set(t->bitmap, limit, i);
    while (i < limit) {
        const u64 j = bitmap_next_clear(t->bitmap, limit, i + 1);
        memory_accept_range(t->phys_base + i * unit, t->phys_base + j * unit);
        bitmap_clear_bits(t->bitmap, (u32)i, (u32)(j - i));
        i = bitmap_next_set(t->bitmap, limit, j + 1);
    }
}
