// Identity page tables built from 2 MiB pages. Entries that are already
// present are never rewritten, so tables made by the 32-bit entry or by
// earlier calls stay as they are; a new upper-level entry is written only
// once everything below it is complete.
#include "ident_map.h"

#include "phys.h"

struct ident_map_info ident_map_info;
struct pgt_pool pgt_pool;
u64 ident_top_table;

static u64 *table_at(u64 table)
{
    return static_cast<u64 *>(phys_to_ptr(table, PAGE_SIZE_4K));
}

// The end of the region of the given size that holds a, or end when that
// comes first. Saturates at end where the next boundary would wrap past the
// top of the address space.
static u64 region_end(u64 a, u64 size, u64 end)
{
    u64 next = (a & ~(size - 1)) + size;
    if (next == 0 || next > end)
        return end;
    return next;
}

u64 pgt_pool_take_page(void *context)
{
    struct pgt_pool *pool = static_cast<struct pgt_pool *>(context);
    if (pool->used >= pool->size)
        return 0;
    u64 page = pool->base + pool->used;
    pool->used += PAGE_SIZE_4K;
    return page;
}

void map_2m_entries(const struct ident_map_info *info, u64 table, u64 start, u64 end)
{
    u64 *pmd = table_at(table);
    for (u64 a = start & ~(PAGE_SIZE_2M - 1); a < end; a += PAGE_SIZE_2M) {
        u64 *e = &pmd[(a >> 21) & 511];
        if (!(*e & (PTE_PRESENT | PTE_PSE | PTE_GLOBAL)))
            *e = (a - info->offset) | info->leaf_flags;
        if (a + PAGE_SIZE_2M < a)
            break;
    }
}

int map_1g_entries(struct ident_map_info *info, u64 table, u64 start, u64 end)
{
    u64 *pud = table_at(table);
    for (u64 a = start; a < end;) {
        u64 next = region_end(a, PAGE_SIZE_1G, end);
        u64 *e = &pud[(a >> 30) & 511];
        if ((*e & (PTE_PRESENT | PTE_PSE)) == (PTE_PRESENT | PTE_PSE)) {
            // already a whole 1 GiB page
        } else if (*e & PTE_PRESENT) {
            map_2m_entries(info, *e & PTE_ADDR_MASK, a, next);
        } else if (info->gbpages_allowed && !(a & (PAGE_SIZE_1G - 1)) && !(next & (PAGE_SIZE_1G - 1))) {
            *e = (a - info->offset) | info->leaf_flags;
        } else {
            u64 page = info->alloc_page(info->alloc_context);
            if (!page)
                return BOOT_ENOMEM;
            map_2m_entries(info, page, a, next);
            *e = page | info->table_flags;
        }
        a = next;
    }
    return 0;
}

int kernel_ident_mapping_init(struct ident_map_info *info, u64 top, u64 pstart, u64 pend)
{
    if (!info->table_flags)
        info->table_flags = IDENT_TABLE_FLAGS;
    u64 a = pstart + info->offset;
    u64 end = pend + info->offset;
    u64 *pgd = table_at(top);
    while (a < end) {
        u64 next = region_end(a, PAGE_SIZE_512G, end);
        u64 *e = &pgd[(a >> 39) & 511];
        if (*e & PTE_PRESENT) {
            int r = map_1g_entries(info, *e & PTE_ADDR_MASK, a, next);
            if (r)
                return r;
        } else {
            u64 page = info->alloc_page(info->alloc_context);
            if (!page)
                return BOOT_ENOMEM;
            int r = map_1g_entries(info, page, a, next);
            if (r)
                return r;
            *e = page | info->table_flags | PTE_TOP_LEVEL_MARK;
        }
        a = next;
    }
    return 0;
}
