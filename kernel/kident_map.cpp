// Identity mappings for the records the kernel proper reads. The image maps
// on demand what it touches itself, so a record it only passes on (an
// initrd, say) may have no mapping when the kernel proper gets here. Missing
// 2 MiB regions are added to the tables in use from a small pool of pages
// in the kernel proper's own data; regions already present stay as they are.
#include "kcheck.h"
#include "cpu.h"
#include "phys_addr_check.h"

namespace {

constexpr u64 PTE_PRESENT = 1ull << 0;
constexpr u64 PTE_WRITE = 1ull << 1;
constexpr u64 PTE_LARGE = 1ull << 7;
constexpr u64 PTE_ADDR = 0x000ffffffffff000ull;
constexpr u64 REGION = KERNEL_SEGMENT_ALIGN;
constexpr int POOL_PAGES = 8;

alignas(4096) u64 pool[POOL_PAGES][512];
int pool_used;

// A table at a physical address: the kernel proper's own pages through its
// mapping (its zero-initialised data need not be identity-mapped), any
// other through the identity maps.
u64 *table_at(const kcheck_ctx &ctx, u64 phys)
{
    if (phys >= ctx.phys && phys - ctx.phys < ctx.mem_span)
        return (u64 *)(uptr)((u64)(uptr)_text + (phys - ctx.phys));
    return (u64 *)(uptr)phys;
}

// The table an entry points at, made when the entry is empty; null when the
// entry maps a large page (the region is mapped) or the pool is spent.
u64 *next_table(const kcheck_ctx &ctx, u64 *entry, bool *large, bool *spent)
{
    if (*entry & PTE_PRESENT) {
        if (*entry & PTE_LARGE) {
            *large = true;
            return nullptr;
        }
        return table_at(ctx, *entry & PTE_ADDR);
    }
    if (pool_used == POOL_PAGES) {
        *spent = true;
        return nullptr;
    }
    u64 *t = pool[pool_used++];
    for (int i = 0; i < 512; ++i)
        t[i] = 0;
    u64 phys = (u64)(uptr)t - (u64)(uptr)_text + ctx.phys;
    *entry = phys | PTE_PRESENT | PTE_WRITE;
    return t;
}

} // namespace

bool kident_map(const kcheck_ctx &ctx, u64 start, u64 len)
{
    if (!len)
        return true;
    if (start + len < start || start + len > phys_follow_limit())
        return false;
    bool added = false;
    for (u64 a = start & ~(REGION - 1); a < start + len; a += REGION) {
        u64 *pml4 = table_at(ctx, cpu_read_cr3() & PTE_ADDR);
        bool large = false, spent = false;
        u64 *pdpt = next_table(ctx, &pml4[(a >> 39) & 511], &large, &spent);
        u64 *pd = pdpt ? next_table(ctx, &pdpt[(a >> 30) & 511], &large, &spent) : nullptr;
        if (spent)
            return false;
        if (large)
            continue;
        u64 &e = pd[(a >> 21) & 511];
        if (!(e & PTE_PRESENT)) {
            e = a | PTE_PRESENT | PTE_WRITE | PTE_LARGE;
            added = true;
        }
    }
    if (added)
        cpu_write_cr3(cpu_read_cr3());
    return true;
}
