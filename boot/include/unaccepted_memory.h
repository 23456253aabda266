// The unaccepted-memory bitmap: the table in use, the operations that mark
// and accept ranges in it, and the bit helpers they are built on.
#pragma once

#include "efi_records.h"
#include "types.h"

// The table in use, or null.
extern struct unaccepted_memory_table *unaccepted_table;

// Whether a table can be used: version 1 and a nonzero unit size.
bool unaccepted_table_usable(const struct unaccepted_memory_table *table);

// UEFI stub, while boot services run: uses the firmware's table (version 1
// only) or builds one with 2 MiB units covering every type-15 descriptor of
// the memory-map record at `map` (count descriptors), and installs it.
// Success without a table when there is no such memory.
efi_status_t efi_setup_unaccepted_table(u32 count, u64 map);

// Records [start, end) as not accepted; pieces the bitmap cannot hold are
// accepted at once.
void unaccepted_mark_range(u64 start, u64 end);
// Accepts every marked unit that [start, end) touches and clears its bit.
void unaccepted_accept_range(u64 start, u64 end);

void bitmap_set_bits(u8 *bitmap, u32 first, u32 count);
void bitmap_clear_bits(u8 *bitmap, u32 first, u32 count);
// Smallest set (clear) bit i with from <= i < limit, else limit. Reads no
// byte at or beyond index ceil(limit / 8).
u64 bitmap_next_set(const u8 *bitmap, u64 limit, u64 from);
u64 bitmap_next_clear(const u8 *bitmap, u64 limit, u64 from);
