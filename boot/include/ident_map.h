// The unpacker's identity maps: 4-level page tables that map every physical
// address to the same linear address, built from 2 MiB pages out of a fixed
// pool in the image's page-table area and extended on demand by the
// page-fault handler.
#pragma once

#include "types.h"

// Every symbol here is the image's own: referenced PC-relative, never
// through a global offset table.
#pragma GCC visibility push(hidden)

struct boot_params;
struct int_frame;

// Page-table entry bits.
constexpr u64 PTE_PRESENT = 0x1;
constexpr u64 PTE_WRITE = 0x2;
constexpr u64 PTE_ACCESSED = 0x20;
constexpr u64 PTE_DIRTY = 0x40;
constexpr u64 PTE_PSE = 0x80;        // 2 MiB or 1 GiB page, not a table
constexpr u64 PTE_GLOBAL = 0x100;
// Ignored by the processor; set in every top-level entry made here.
constexpr u64 PTE_TOP_LEVEL_MARK = 0x0400000000000000ull;
// Bits 12-51: the address of a lower table or page; also CR3's table bits.
constexpr u64 PTE_ADDR_MASK = 0x000ffffffffff000ull;

constexpr u64 IDENT_LEAF_FLAGS = 0x1e3;  // present, writable, accessed, dirty, 2 MiB, global
constexpr u64 IDENT_TABLE_FLAGS = 0x63;  // present, writable, accessed, dirty

constexpr u64 PAGE_SIZE_4K = 0x1000;
constexpr u64 PAGE_SIZE_2M = 0x200000;
constexpr u64 PAGE_SIZE_1G = 0x40000000;
constexpr u64 PAGE_SIZE_512G = 0x8000000000ull;

// The page-table area: 32 pages after the zero-initialised data. The 32-bit
// entry fills the first six with its 0-4 GiB identity map.
constexpr u64 PGTABLE_AREA_SIZE = 0x20000;
constexpr u64 PGTABLE_AREA_ENTRY32_PAGES = 0x6000;

// The mapping descriptor of kernel_ident_mapping_init.
struct ident_map_info {
    // Returns the address of a zeroed 4 KiB page, 0 when none is left.
    u64 (*alloc_page)(void *context);
    void *alloc_context;
    u64 leaf_flags;        // flags of a 2 MiB or 1 GiB page entry
    u64 offset;            // linear = physical + offset
    bool gbpages_allowed;  // whether whole 1 GiB pages may be used
    u64 table_flags;       // flags of an entry that points to a lower table
};

// A bump pool of page-table pages; cleared whole when it is set up.
struct pgt_pool {
    u64 base;
    u64 size;  // bytes
    u64 used;  // bytes
};

extern struct ident_map_info ident_map_info;
extern struct pgt_pool pgt_pool;
// Physical address of the top-level table of the identity maps.
extern u64 ident_top_table;

// context is a struct pgt_pool.
u64 pgt_pool_take_page(void *context);
// Tables are passed by physical address.
void map_2m_entries(const struct ident_map_info *info, u64 table, u64 start, u64 end);
int map_1g_entries(struct ident_map_info *info, u64 table, u64 start, u64 end);
int kernel_ident_mapping_init(struct ident_map_info *info, u64 top, u64 pstart, u64 pend);

// Maps [round_down(start, 2 MiB), round_up(end, 2 MiB)); stops the machine
// when the pool runs out.
void ident_map_add_range(u64 start, u64 end);

// Called once from the moved image: builds the initial maps (the image, the
// zero page, the command line, the setup_data records) and loads CR3.
BOOT_C void ident_maps_setup(struct boot_params *bp);

// The page-fault handler, called by the page-fault entry stub.
BOOT_C void boot_pf_handler(struct int_frame *frame, u64 error_code);

#pragma GCC visibility pop
