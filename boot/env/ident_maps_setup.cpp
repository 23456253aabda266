// The unpacker's own identity maps: where their pages come from, what is
// mapped before the first access can fault, and the range mapper that the
// page-fault handler extends them with.
#include "boot_params.h"
#include "boot_string.h"
#include "console.h"
#include "cpu.h"
#include "ident_map.h"
#include "image_symbols.h"
#include "phys.h"
#include "phys_addr_check.h"
#include "setup_data_follow.h"

void ident_map_add_range(u64 start, u64 end)
{
    start &= ~(PAGE_SIZE_2M - 1);
    end = (end + PAGE_SIZE_2M - 1) & ~(PAGE_SIZE_2M - 1);
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(&ident_map_info, ident_top_table, start, end))
        report_fatal("Error: kernel_ident_mapping_init() failed\n");
}

// Maps every record of the setup_data chain, following at most
// SETUP_DATA_MAX_NODES records so that a chain that loops back on itself
// cannot hold up the boot; records beyond are still mapped on demand when
// they are touched. The chain ends at a record that does not lie wholly at
// addresses that may be followed.
static void map_setup_data_chain(const struct boot_params *bp)
{
    const u64 limit = phys_follow_limit();
    u64 rec = bp->hdr.setup_data;
    for (int n = 0; n < SETUP_DATA_MAX_NODES; n++) {
        const struct setup_data *sd = setup_data_follow(rec, limit);
        if (!sd)
            return;
        ident_map_add_range(rec, rec + sizeof(struct setup_data) + sd->len);
        rec = sd->next;
    }
}

void ident_maps_setup(struct boot_params *bp)
{
    ident_map_info.alloc_page = pgt_pool_take_page;
    ident_map_info.alloc_context = &pgt_pool;
    ident_map_info.leaf_flags = IDENT_LEAF_FLAGS;
    ident_map_info.table_flags = IDENT_TABLE_FLAGS;
    pgt_pool.used = 0;

    u64 top = cpu_read_cr3() & PTE_ADDR_MASK;
    u64 area = image_pgtable_area_address();
    bool fresh = top != area;
    if (!fresh) {
        // The 32-bit entry's 0-4 GiB tables occupy the first six pages.
        pgt_pool.base = area + PGTABLE_AREA_ENTRY32_PAGES;
        pgt_pool.size = PGTABLE_AREA_SIZE - PGTABLE_AREA_ENTRY32_PAGES;
    } else {
        pgt_pool.base = area;
        pgt_pool.size = PGTABLE_AREA_SIZE;
    }
    memset(phys_to_ptr(pgt_pool.base, pgt_pool.size), 0, pgt_pool.size);
    ident_top_table = fresh ? pgt_pool_take_page(&pgt_pool) : top;

    // The image holds the code, the stack, the gates and the pool: once it
    // is mapped, a fresh table can be loaded, and every later access that
    // the tables left at entry do not cover is mapped on demand into the
    // live table instead of faulting again without end.
    ident_map_add_range(image_head_address(), image_end_address());
    if (fresh)
        cpu_write_cr3(ident_top_table);

    current_boot_params = bp;
    u64 zp = (u64)(uptr)bp;
    ident_map_add_range(zp, zp + sizeof(struct boot_params));
    // The command line is mapped only up to the first address that may not
    // be followed: the tables index 48 bits, so one above would alias a
    // lower range, which no later mapping rewrites.
    const u64 limit = phys_follow_limit();
    u64 cmdline = boot_cmdline_phys(bp);
    if (cmdline < limit)
        ident_map_add_range(cmdline, limit - cmdline < 2048 ? limit : cmdline + 2048);
    map_setup_data_chain(bp);

    cpu_write_cr3(ident_top_table);
}
