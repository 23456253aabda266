// Leaving 5-level paging. The switch needs code and a top-level table below
// 4 GiB at identical linear and physical addresses, so an 8 KiB window just
// below the end of conventional memory is borrowed, saved and put back.
#include "paging_mode.h"

#include "boot_params.h"
#include "boot_string.h"
#include "cpu.h"
#include "ident_map.h"
#include "phys.h"

u64 trampoline_base;
u8 trampoline_save[TRAMPOLINE_WINDOW_SIZE];
// The scrub's own scratch page (the unpacker's second scrub has another).
static u8 paging_scrub_page[PAGE_SIZE_4K];

static u16 bda_word(u64 addr)
{
    u16 v;
    memcpy(&v, phys_to_ptr(addr, sizeof(v)), sizeof(v));
    return v;
}

u64 trampoline_window_find(const struct boot_params *bp)
{
    u32 sig = bp->efi_info.efi_loader_signature;
    u64 bios_start;
    if (sig == EFI32_LOADER_SIGNATURE || sig == EFI64_LOADER_SIGNATURE) {
        bios_start = LOW_MEMORY_END_MAX;
    } else {
        bios_start = (u64)bda_word(BDA_BASE_MEMORY_KB) << 10;
        u64 ebda = (u64)bda_word(BDA_EBDA_SEGMENT) << 4;
        if (bios_start < LOW_MEMORY_END_MIN || bios_start > LOW_MEMORY_END_MAX)
            bios_start = LOW_MEMORY_END_MAX;
        if (ebda > LOW_MEMORY_END_MIN && ebda < bios_start)
            bios_start = ebda;
        bios_start &= ~(PAGE_SIZE_4K - 1);
    }

    // The highest usable RAM below bios_start that has room for the window.
    // The count is a byte and may exceed the table's 128 entries.
    int n = bp->e820_entries;
    if (n > E820_MAX_ENTRIES_ZEROPAGE)
        n = E820_MAX_ENTRIES_ZEROPAGE;
    for (int i = n - 1; i >= 0; i--) {
        const struct e820_entry *e = &bp->e820_table[i];
        if (e->addr >= bios_start || e->type != E820_TYPE_RAM)
            continue;
        u64 end = e->addr + e->size;
        u64 next = (end < bios_start ? end : bios_start) & ~(PAGE_SIZE_4K - 1);
        if (next - TRAMPOLINE_WINDOW_SIZE < e->addr)
            continue;
        // next below the window's size wraps above bios_start: keep it.
        if (next - TRAMPOLINE_WINDOW_SIZE <= bios_start)
            bios_start = next;
        break;
    }
    return bios_start - TRAMPOLINE_WINDOW_SIZE;
}

void paging_mode_fixup(struct boot_params *bp, u64 final_table_page)
{
    if (bp->sentinel)
        scrub_boot_params(bp, paging_scrub_page);
    current_boot_params = bp;

    if (!(cpu_read_cr4() & CR4_LA57))
        return;

    trampoline_base = trampoline_window_find(bp);
    u8 *window = static_cast<u8 *>(phys_to_ptr(trampoline_base, TRAMPOLINE_WINDOW_SIZE));
    memcpy(trampoline_save, window, TRAMPOLINE_WINDOW_SIZE);
    memset(window, 0, TRAMPOLINE_WINDOW_SIZE);

    u64 code = trampoline_base + TRAMPOLINE_CODE_OFFSET;
    u8 *copy = window + TRAMPOLINE_CODE_OFFSET;
    memcpy(copy, paging_level_trampoline, PAGING_TRAMPOLINE_COPY_SIZE);
    u32 far_offset;
    memcpy(&far_offset, copy + trampoline_patch_offset, sizeof(far_offset));
    far_offset += (u32)code;
    memcpy(copy + trampoline_patch_offset, &far_offset, sizeof(far_offset));

    // The first entry of the 5-level table points to the 4-level table that
    // maps the first 256 TiB; it becomes the new top level.
    u64 top5 = cpu_read_cr3() & PTE_ADDR_MASK;
    u64 top4 = *phys_as<u64>(top5) & PTE_ADDR_MASK;
    memcpy(window, phys_to_ptr(top4, PAGE_SIZE_4K), PAGE_SIZE_4K);

    cpu_call_paging_trampoline(code, trampoline_base);

    memcpy(phys_to_ptr(final_table_page, PAGE_SIZE_4K), window, PAGE_SIZE_4K);
    cpu_write_cr3(final_table_page);

    memcpy(window, trampoline_save, TRAMPOLINE_WINDOW_SIZE);
}
