// Shared helpers of the early-environment tests: a fresh fake machine for
// each test, what the console printed, and a reader of page tables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_cpu.h"
#include "fake_image.h"
#include "fake_phys.h"
#include "ident_map.h"

// Everything the console printed since the last reset, '\n' as written.
std::string console_text();
void console_reset();

// Backs [phys, phys + len) with zeroed host memory that lives until the
// fixture ends.
struct PhysArena {
    std::vector<std::vector<u8>> blocks;
    u8 *map(u64 phys, u64 len, u8 fill = 0)
    {
        blocks.emplace_back(len, fill);
        fake_phys_map(phys, blocks.back().data(), len);
        return blocks.back().data();
    }
};

class EnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu_reset();
        fake_phys_reset();
        fake_image_reset();
        console_reset();
        ident_map_info = {};
        pgt_pool = {};
        ident_top_table = 0;
    }
    void TearDown() override { fake_phys_reset(); }
    PhysArena mem;
};

// The 2 MiB entry that maps addr in the 4-level tables at top, 0 when a
// level on the way is missing.
u64 leaf_entry(u64 top, u64 addr);
inline u64 entry_at(u64 table, unsigned index)
{
    return static_cast<u64 *>(phys_to_ptr(table, 4096))[index];
}
