// The early environment's readings of what the loader hands over.
//
// Identity maps (ident_maps_setup): the zero page, the command line and the
// setup_data chain, over fresh tables or the 32-bit entry's. Every leaf the
// call adds maps its linear address to the same physical one and lies in a
// 2 MiB region of the image, the zero page, the command line or a record
// the chain walk reaches (at most SETUP_DATA_MAX_NODES records, each wholly
// below the followable limit); every such region is mapped, every table
// comes from the pool, and no record is read at an address that may not be
// followed. A looping chain ends (the fuzzer's timeout catches a hang).
//
// Input: a mode byte (bit 0 clear: identity maps).
//   Identity maps: flags (bit 1: the 32-bit entry's tables are live, bit 2:
//   the processor reports its address width), the width, the command-line
//   pointer, the first record's address, the count of record windows (1-4),
//   then each window: its address and 256 bytes of records.
//   Trampoline window (mode bit 0 set): the loader signature (0: none,
//   1: 32-bit UEFI, 2: 64-bit UEFI), the base memory in KiB and the EBDA
//   segment of the BIOS data area, the e820 count byte, then entries
//   (address, size, type byte).
// The trampoline window (trampoline_window_find) is 4 KiB aligned, ends at
// or below the end of conventional memory (the UEFI end, or the BIOS data
// area's base memory and EBDA when they are in range), and is either the
// 8 KiB just below that end or lies wholly in a usable entry of the first
// 128.
#include <cstring>

#include "boot_params.h"
#include "console.h"
#include "fake_cpu.h"
#include "fake_image.h"
#include "fake_ports.h"
#include "fuzz_support.h"
#include "ident_map.h"
#include "paging_mode.h"
#include "phys_addr_check.h"

namespace {

constexpr u64 MiB2 = 0x200000;
constexpr u64 HEAD = 0x3000000;
constexpr u64 IMAGE_SIZE = 0xb27000;
constexpr u64 AREA = HEAD + 0xb06000;
constexpr u64 WINDOW_SIZE = 256;
constexpr int WINDOWS_MAX = 4;
constexpr u64 U64_MAX = ~0ull;

u64 follow_limit; // of the current input

void on_unmapped(u64 addr, u64 len)
{
    FUZZ_CHECK(addr < follow_limit && len <= follow_limit - addr, "read of [0x%llx, +0x%llx) past the limit 0x%llx",
               (unsigned long long)addr, (unsigned long long)len, (unsigned long long)follow_limit);
    throw fuzz::unmapped_access{addr, len};
}

struct Range {
    u64 start, end; // rounded to 2 MiB as ident_map_add_range does; empty when start >= end
};

Range asked(u64 start, u64 end)
{
    return {start & ~(MiB2 - 1), (end + MiB2 - 1) & ~(MiB2 - 1)};
}

bool in_ranges(const std::vector<Range> &rs, u64 a)
{
    for (const Range &r : rs)
        if (r.start < r.end && a >= r.start && a < r.end)
            return true;
    return false;
}

u64 *table(u64 pa) { return static_cast<u64 *>(phys_to_ptr(pa, PAGE_SIZE_4K)); }

bool pool_page(u64 pa) { return pa % PAGE_SIZE_4K == 0 && pa >= pgt_pool.base && pa - pgt_pool.base < pgt_pool.used; }

void entry32_tables(u8 *area)
{
    u64 *t = reinterpret_cast<u64 *>(area);
    std::memset(area, 0, PGTABLE_AREA_ENTRY32_PAGES);
    t[0] = (AREA + 0x1000) | 0x007;
    for (int i = 0; i < 4; i++)
        t[512 + i] = (AREA + 0x2000 + i * 0x1000) | 0x007;
    for (int i = 0; i < 2048; i++)
        t[1024 + i] = (u64(i) << 21) | 0x183;
}

// Whether the table page at pa is one the walk may find: a pool page, or
// one of the 32-bit entry's.
bool known_table(u64 pa, bool entry32)
{
    return pool_page(pa) || (entry32 && pa >= AREA && pa < AREA + PGTABLE_AREA_ENTRY32_PAGES && pa % PAGE_SIZE_4K == 0);
}

void check_tables(const std::vector<Range> &want, bool entry32)
{
    const u64 top = ident_top_table;
    FUZZ_CHECK(top == AREA, "top table at 0x%llx", (unsigned long long)top);
    const u64 *pgd = table(top);
    for (u64 i = 0; i < 512; i++) {
        if (!(pgd[i] & PTE_PRESENT))
            continue;
        const u64 pud_pa = pgd[i] & PTE_ADDR_MASK;
        FUZZ_CHECK(known_table(pud_pa, entry32), "level-3 table at 0x%llx", (unsigned long long)pud_pa);
        const u64 *pud = table(pud_pa);
        for (u64 j = 0; j < 512; j++) {
            if (!(pud[j] & PTE_PRESENT))
                continue;
            FUZZ_CHECK(!(pud[j] & PTE_PSE), "1 GiB page at %llu/%llu", (unsigned long long)i, (unsigned long long)j);
            const u64 pmd_pa = pud[j] & PTE_ADDR_MASK;
            FUZZ_CHECK(known_table(pmd_pa, entry32), "level-2 table at 0x%llx", (unsigned long long)pmd_pa);
            const u64 *pmd = table(pmd_pa);
            for (u64 k = 0; k < 512; k++) {
                const u64 e = pmd[k];
                if (!(e & PTE_PRESENT))
                    continue;
                const u64 linear = i << 39 | j << 30 | k << 21;
                if (entry32 && linear < (4ull << 30) && e == (linear | 0x183))
                    continue; // the 32-bit entry's
                FUZZ_CHECK(e == (linear | IDENT_LEAF_FLAGS), "entry 0x%llx maps linear 0x%llx",
                           (unsigned long long)e, (unsigned long long)linear);
                FUZZ_CHECK(in_ranges(want, linear), "linear 0x%llx mapped unasked", (unsigned long long)linear);
            }
        }
    }
    // Every asked region is mapped, to itself.
    for (const Range &r : want)
        for (u64 a = r.start; a < r.end; a += MiB2) {
            const u64 e3 = pgd[(a >> 39) & 511];
            FUZZ_CHECK(e3 & PTE_PRESENT, "0x%llx not mapped (level 4)", (unsigned long long)a);
            const u64 e2 = table(e3 & PTE_ADDR_MASK)[(a >> 30) & 511];
            FUZZ_CHECK(e2 & PTE_PRESENT, "0x%llx not mapped (level 3)", (unsigned long long)a);
            const u64 e = table(e2 & PTE_ADDR_MASK)[(a >> 21) & 511];
            FUZZ_CHECK(e == (a | IDENT_LEAF_FLAGS) || (entry32 && a < (4ull << 30) && e == (a | 0x183)),
                       "0x%llx mapped by 0x%llx", (unsigned long long)a, (unsigned long long)e);
            if (a + MiB2 < a)
                break;
        }
}

void ident_maps_case(fuzz::Input &in)
{
    const u8 flags = in.u8();
    const bool entry32 = flags & 2;
    const u8 width = in.u8();
    const u64 cmdline = in.u64();
    const u64 first = in.u64();
    const int windows = 1 + in.u8() % WINDOWS_MAX;

    fake_cpu_reset();
    if (flags & 4) {
        fake_cpu().set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
        fake_cpu().set_cpuid(0x80000008, 0, width, 0, 0, 0);
    }
    const u32 bits = (flags & 4) && width && width <= PHYS_ADDR_BITS_MAX ? width : PHYS_ADDR_BITS_MAX;
    follow_limit = 1ull << (bits < 47 ? bits : 47);

    fake_phys_reset();
    static std::vector<u8> area(PGTABLE_AREA_SIZE);
    std::memset(area.data(), 0xcc, area.size());
    fake_phys_map(AREA, area.data(), area.size());
    if (entry32)
        entry32_tables(area.data());

    // Record windows: those that would reach past the limit stay unmapped,
    // so a read there is seen.
    static u8 window_data[WINDOWS_MAX][WINDOW_SIZE];
    std::vector<u64> bases;
    for (int w = 0; w < windows; w++) {
        const u64 base = in.u64();
        std::vector<u8> b = in.bytes(WINDOW_SIZE);
        b.resize(WINDOW_SIZE);
        std::memcpy(window_data[w], b.data(), WINDOW_SIZE);
        bool clash = base >= AREA - WINDOW_SIZE && base < AREA + PGTABLE_AREA_SIZE;
        for (u64 o : bases)
            clash |= base + WINDOW_SIZE > o && base < o + WINDOW_SIZE;
        if (clash || base >= follow_limit || WINDOW_SIZE > follow_limit - base)
            continue;
        fake_phys_map(base, window_data[w], WINDOW_SIZE);
        bases.push_back(base);
    }

    alignas(4096) static boot_params bp;
    std::memset(&bp, 0, sizeof(bp));
    bp.hdr.cmd_line_ptr = (u32)cmdline;
    bp.ext_cmd_line_ptr = (u32)(cmdline >> 32);
    bp.hdr.setup_data = first;

    fake_image_reset();
    fake_image().head = HEAD;
    fake_image().end = HEAD + IMAGE_SIZE;
    fake_image().pgtable_area = AREA;
    fake_cpu().cr3 = entry32 ? AREA : 0x9000 | 0x18;
    ident_map_info = {};
    pgt_pool = {};
    ident_top_table = 0;
    fake_ports_install();
    uart_base = 0;
    screen_lines = screen_cols = 0;

    try {
        ident_maps_setup(&bp);
    } catch (const CpuHalted &) {
        // Only the pool running out stops the machine.
        FUZZ_CHECK(pgt_pool.size - pgt_pool.used < PAGE_SIZE_4K, "stopped with %llu of %llu pool bytes used",
                   (unsigned long long)pgt_pool.used, (unsigned long long)pgt_pool.size);
        return;
    } catch (const fuzz::unmapped_access &) {
        return; // a record in memory this fake does not have
    }
    FUZZ_CHECK(pgt_pool.used <= pgt_pool.size, "pool overrun");
    FUZZ_CHECK(!fake_cpu().cr3_writes.empty() && fake_cpu().cr3_writes.back() == ident_top_table, "CR3 not loaded");

    std::vector<Range> want;
    want.push_back(asked(HEAD, HEAD + IMAGE_SIZE));
    const u64 zp = (u64)(uptr)&bp;
    want.push_back(asked(zp, zp + sizeof(bp)));
    if (cmdline < follow_limit)
        want.push_back(asked(cmdline, follow_limit - cmdline < 2048 ? follow_limit : cmdline + 2048));
    u64 rec = first;
    for (int n = 0; rec && n < SETUP_DATA_MAX_NODES; n++) {
        if (rec >= follow_limit || sizeof(setup_data) > follow_limit - rec)
            break;
        const setup_data *sd = static_cast<const setup_data *>(phys_to_ptr(rec, sizeof(setup_data)));
        const u64 size = sizeof(setup_data) + (u64)sd->len;
        if (size > follow_limit - rec)
            break;
        want.push_back(asked(rec, rec + size));
        rec = sd->next;
    }
    check_tables(want, entry32);
}

u64 end_of(u64 s, u64 z) { return z > U64_MAX - s ? U64_MAX : s + z; }

void window_case(fuzz::Input &in)
{
    const u8 sig = in.u8() % 3;
    const u16 base_kb = in.u16(), ebda_seg = in.u16();
    const u8 count = in.u8();

    static boot_params bp;
    std::memset(&bp, 0, sizeof(bp));
    bp.efi_info.efi_loader_signature = sig == 1 ? EFI32_LOADER_SIGNATURE : sig == 2 ? EFI64_LOADER_SIGNATURE : 0;
    bp.e820_entries = count;
    for (int i = 0; i < E820_MAX_ENTRIES_ZEROPAGE && in.left(); i++) {
        e820_entry &e = bp.e820_table[i];
        e.addr = in.u64();
        e.size = in.u64();
        e.type = in.u8() % 4 == 0 ? 2 : E820_TYPE_RAM;
    }
    // What a count beyond the table would reach: usable RAM that must not
    // be taken.
    const e820_entry beyond = {0, 0x9f000, E820_TYPE_RAM};
    u8 *after = reinterpret_cast<u8 *>(&bp.e820_table[E820_MAX_ENTRIES_ZEROPAGE]);
    for (u8 *p = after; p + sizeof(beyond) <= reinterpret_cast<u8 *>(&bp + 1); p += sizeof(beyond))
        std::memcpy(p, &beyond, sizeof(beyond));

    static u8 low[0x1000];
    std::memset(low, 0, sizeof(low));
    std::memcpy(low + BDA_BASE_MEMORY_KB, &base_kb, 2);
    std::memcpy(low + BDA_EBDA_SEGMENT, &ebda_seg, 2);
    fake_phys_reset();
    fake_phys_map(0, low, sizeof(low));
    follow_limit = U64_MAX;

    const u64 w = trampoline_window_find(&bp);

    // The end of conventional memory the window must stay below.
    u64 end = LOW_MEMORY_END_MAX;
    if (sig == 0) {
        const u64 base = (u64)base_kb << 10, ebda = (u64)ebda_seg << 4;
        if (base >= LOW_MEMORY_END_MIN && base <= LOW_MEMORY_END_MAX)
            end = base;
        if (ebda > LOW_MEMORY_END_MIN && ebda < end)
            end = ebda;
        end &= ~(PAGE_SIZE_4K - 1);
    }
    FUZZ_CHECK(w % PAGE_SIZE_4K == 0, "window 0x%llx not aligned", (unsigned long long)w);
    FUZZ_CHECK(w < end && TRAMPOLINE_WINDOW_SIZE <= end - w, "window 0x%llx past the end 0x%llx",
               (unsigned long long)w, (unsigned long long)end);
    if (w + TRAMPOLINE_WINDOW_SIZE == end)
        return;
    const int n = count < E820_MAX_ENTRIES_ZEROPAGE ? count : E820_MAX_ENTRIES_ZEROPAGE;
    bool usable = false;
    for (int i = 0; i < n; i++) {
        const e820_entry &e = bp.e820_table[i];
        usable |= e.type == E820_TYPE_RAM && w >= e.addr && w + TRAMPOLINE_WINDOW_SIZE <= end_of(e.addr, e.size);
    }
    FUZZ_CHECK(usable, "window 0x%llx in no usable entry", (unsigned long long)w);
}

} // namespace

static void catch_unmapped()
{
    fake_phys_on_unmapped(on_unmapped);
}

FUZZ_TARGET(0, 4096, catch_unmapped)
{
    fuzz::Input in(data, size);
    if (in.u8() & 1)
        window_case(in);
    else
        ident_maps_case(in);
    return 0;
}
