// Puts the placement code's tables and counters back to their state at
// boot, so each test case or fuzz input starts from a fresh placement.
#pragma once

#include <cstring>

#include "kaslr.h"

inline void placement_state_reset()
{
    std::memset(avoid_table, 0, sizeof(avoid_table));
    memmap_region_count = 0;
    memmap_overflow = false;
    memory_limit = MEMORY_LIMIT_DEFAULT;
    hugepagesz_1g_seen = false;
    gb_pages_to_keep = 0;
    std::memset(slot_runs, 0, sizeof(slot_runs));
    slot_run_count = 0;
    slot_total = 0;
    immovable_region_count = 0;
}
