// The kernel proper's self-checks: what each group of checks sees, and how a
// check reports. Every check prints one line on COM1:
//   "kcheck: PASS <name>" or "kcheck: FAIL <name>: <detail>"
// facts that tests look for are printed as "kfact: <key>=<value>", and the
// run ends with the line "<N> passed, <M> failed".
//
// To add checks, write a routine of type kcheck_group in a file of its own
// and add it to the table in kernel_main.cpp.
#pragma once
#include "boot_params.h"
#include "kconsole.h"
#include "handover_state.h"
#include "kernel_layout.h"
#include "payload.h"
#include "types.h"

// The way the image was entered, named by "kcheck.path=" on the command line.
enum kcheck_path_kind : u8 {
    KPATH_UNKNOWN,
    KPATH_BOOT_PROTOCOL,  // bios, boot32, boot64
    KPATH_UEFI64,         // efi64, efi64-handover
    KPATH_UEFI32,         // efi32, efi32-handover
};

struct kcheck_ctx {
    const handover_state *ho;
    const boot_params *bp;      // null when rsi was 0
    const char *cmdline;        // null when the zero page has none
    u64 phys;                   // physical address of the image
    u64 virt;                   // virtual base (link base 0x1000000 when not moved)
    u64 mem_span;               // first byte to the end of the zero-initialised data
    char path[32];              // value of kcheck.path=, "" when absent
    kcheck_path_kind path_kind;
    // The zero page came from a loader (boot protocol, EFI hand-over) and so
    // carries the setup header; the UEFI PE entries build a page without it.
    bool zero_page_has_header;
};

typedef void (*kcheck_group)(kcheck_ctx &ctx);

inline bool kpath_is_uefi(const kcheck_ctx &ctx)
{
    return ctx.path_kind == KPATH_UEFI64 || ctx.path_kind == KPATH_UEFI32;
}

// The entries of the zero page's e820 table that e820_entries counts, at
// most the table's size.
inline int ke820_count(const boot_params *bp)
{
    return bp->e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? bp->e820_entries
                                                        : E820_MAX_ENTRIES_ZEROPAGE;
}

// Whether one usable (RAM) entry of the zero page's e820 table holds
// [start, end) whole.
inline bool ke820_ram_holds(const boot_params *bp, u64 start, u64 end)
{
    for (int i = 0; i < ke820_count(bp); ++i) {
        const e820_entry &e = bp->e820_table[i];
        if (e.type == E820_TYPE_RAM && e.addr <= start && end <= e.addr + e.size)
            return true;
    }
    return false;
}

// Report one check. detail_fmt is used only for a failure.
void kcheck_report(bool ok, const char *name, const char *detail_fmt = nullptr, ...)
    __attribute__((format(printf, 3, 4)));
// Print a fact line "kfact: <text>".
void kfact(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Command-line words. A word is a run of non-blank bytes.
// True when the word occurs exactly (e.g. "nokaslr").
bool kcmd_has_word(const kcheck_ctx &ctx, const char *word);
// Copies the value of the first word "key=value" into buf; false if absent.
bool kcmd_value(const kcheck_ctx &ctx, const char *key, char *buf, size_t size);
// Parses the value of "key=<number>" (0x prefix for hex); false if absent or
// not a number.
bool kcmd_number(const kcheck_ctx &ctx, const char *key, u64 *out);

// Parses the value of "key=<n>,<n>,..." into exactly count numbers.
bool kcmd_numbers(const kcheck_ctx &ctx, const char *key, u64 *out, int count);
// The value of the first word "key=..." after the value after (from the
// start when after is null); it runs to the next blank. Null if none.
const char *kcmd_next_value(const kcheck_ctx &ctx, const char *key, const char *after);

// Adds identity mappings (2 MiB regions) for [start, start + len) where the
// tables in use have none, so the range can be read; false when the range
// is not followable or the page pool is spent.
bool kident_map(const kcheck_ctx &ctx, u64 start, u64 len);

// Groups of checks, in the order they run.
void kcheck_group_zero_page(kcheck_ctx &ctx);
void kcheck_group_placement(kcheck_ctx &ctx);
void kcheck_group_relocations(kcheck_ctx &ctx);
void kcheck_group_cpu_common(kcheck_ctx &ctx);
void kcheck_group_boot_protocol(kcheck_ctx &ctx);
void kcheck_group_uefi(kcheck_ctx &ctx);
void kcheck_group_large_data(kcheck_ctx &ctx);
void kcheck_group_boot_records(kcheck_ctx &ctx);
void kcheck_group_memory_map(kcheck_ctx &ctx);
void kcheck_group_efi_info(kcheck_ctx &ctx);
void kcheck_group_initrd(kcheck_ctx &ctx);

// Linker-script symbols.
extern "C" char _text[], _end[], __bss_start[], __per_cpu_load_phys[];
