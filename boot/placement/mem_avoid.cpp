// The ranges placement must not overwrite, and the command-line options that
// add ranges to them or lower the highest usable address: "memmap",
// "efi_fake_mem", "mem", "hugepagesz" and "hugepages".

#include "boot_params.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "efi_records.h"
#include "heap.h"
#include "kaslr.h"
#include "phys.h"

// Builds the table of occupied memory and the limits that the slot search works under.
// mem_avoid_gather is the entry point: it fills the fixed entries from the boot parameters, then
// walks a writable copy of the command line, whose options append ranges, lower memory_limit or
// set the number of 1 GiB pages to hold back. The results stay in these globals, which the slot
// search reads. memory_limit must hold its starting value beforehand, because the options can only
// lower it.
struct mem_region avoid_table[MEM_AVOID_MAX];
int memmap_region_count;
bool memmap_overflow;
u64 memory_limit;
bool hugepagesz_1g_seen;
u64 gb_pages_to_keep;

namespace {

constexpr u64 SZ_1G = 0x40000000;
constexpr u64 COMMAND_LINE_SIZE = 2048;

void apply_limit(u64 size)
{
    if (size && size < memory_limit)
        memory_limit = size;
}

void record_region(u64 start, u64 size)
{
    // A start of 0 records no range; the size then acts as a cap on usable memory.
    if (!start) {
        apply_limit(size);
        return;
    }
    // No bound is checked here: callers must make sure memmap_region_count is below
    // MEMMAP_REGIONS_MAX before each item.
    avoid_table[MEM_AVOID_MEMMAP_BEGIN + memmap_region_count] = {start, size};
    memmap_region_count++;
}

// One item of a "memmap" (mode 0) or "efi_fake_mem" (mode 1) value.
// Returns false when the value's parse ends here.
bool parse_memmap_item(int mode, char *item)
{
    if (!strncmp(item, "exactmap", 8))
        return false;

    char *e;
    u64 size = parse_size(item, &e);
    if (e == item)
        return false;

    // For "0x10000$0x18690000", size is 0x10000, e points at '$', and the recorded range starts at
    // 0x18690000.
    switch (*e) {
    case '#':
    case '$':
    case '!':
        record_region(parse_size(e + 1, nullptr), size);
        break;
    case '@':
        // In mode 0 an '@' item is accepted but records nothing; in mode 1 it counts only when the
        // attributes after ':' include EFI_MEMORY_SP.
        if (mode == 1) {
            char *e2;
            u64 start = parse_size(e + 1, &e2);
            u64 flags;
            if (*e2 == ':' && parse_u64_strict_plus(e2 + 1, 0, &flags) == 0 && (flags & EFI_MEMORY_SP))
                record_region(start, size);
        }
        break;
    default:
        apply_limit(size);
        break;
    }
    return true;
}

} // namespace

// Splits the value in place by writing 0 over its commas, so it needs writable text.
void parse_memmap_avoid(int mode, char *value)
{
    if (!value)
        return;
    char *item = value;
    for (;;) {
        char *comma = strchr(item, ',');
        if (comma)
            *comma = 0;
        if (!parse_memmap_item(mode, item))
            return;
        if (!comma)
            return;
        // Reached only with another item waiting. That item's range would go unrecorded, so the
        // flag makes kaslr_place leave the physical address alone.
        if (memmap_region_count == MEMMAP_REGIONS_MAX) {
            memmap_overflow = true;
            return;
        }
        item = comma + 1;
    }
}

namespace {

// A page count belongs to the latest hugepagesz before it: in "hugepagesz=1G hugepages=4
// hugepagesz=2M hugepages=512" the 2M clears the flag, so gb_pages_to_keep stays 4.
void handle_hugepages(const char *name, char *value)
{
    if (!strcmp(name, "hugepagesz")) {
        if (parse_size(value, nullptr) == SZ_1G) {
            if (hugepagesz_1g_seen)
                report_warning("Repeatedly set hugeTLB page size of 1G!\n");
            hugepagesz_1g_seen = true;
        } else {
            hugepagesz_1g_seen = false;
        }
    } else if (!strcmp(name, "hugepages") && hugepagesz_1g_seen) {
        gb_pages_to_keep = parse_u64_lenient(value, nullptr, 0);
    }
}

void parse_options(char *cmdline)
{
    char *pos = skip_blanks(cmdline);
    while (*pos) {
        char *param, *value;
        pos = next_param(pos, &param, &value);
        if (!value) {
            if (!strcmp(param, "--"))
                return;
            continue;
        }
        if (!strcmp(param, "memmap")) {
            if (memmap_region_count < MEMMAP_REGIONS_MAX)
                parse_memmap_avoid(0, value);
        } else if (strstr(param, "hugepages")) {
            handle_hugepages(param, value);
        } else if (!strcmp(param, "mem")) {
            if (!strcmp(value, "nopentium"))
                continue;
            u64 size = parse_size(value, nullptr);
            if (size == 0)
                return;
            if (size < memory_limit)
                memory_limit = size;
        } else if (!strcmp(param, "efi_fake_mem")) {
            if (memmap_region_count < MEMMAP_REGIONS_MAX)
                parse_memmap_avoid(1, value);
        }
    }
}

} // namespace

void mem_avoid_gather(u64 input, u64 output)
{
    const boot_params *bp = current_boot_params;
    avoid_table[MEM_AVOID_ZO_RANGE] = {input, output + bp->hdr.init_size - input};
    avoid_table[MEM_AVOID_INITRD] = {
        (u64)bp->hdr.ramdisk_image | (u64)bp->ext_ramdisk_image << 32,
        (u64)bp->hdr.ramdisk_size | (u64)bp->ext_ramdisk_size << 32,
    };

    u64 cmdline = cmdline_address();
    if (cmdline) {
        // Read no further than the longest command line the protocol allows.
        const char *text = static_cast<const char *>(phys_to_ptr(cmdline, 1));
        avoid_table[MEM_AVOID_CMDLINE] = {cmdline, strnlen(text, COMMAND_LINE_SIZE - 1) + 1};
    }
    avoid_table[MEM_AVOID_BOOTPARAMS] = {(u64)(uptr)bp, sizeof(*bp)};

    if (!cmdline)
        return;
    const char *text = static_cast<const char *>(phys_to_ptr(cmdline, 1));
    u64 n = strnlen(text, COMMAND_LINE_SIZE - 1);
    // Parsing writes terminators into its text, so it works on a copy; n is at most 2047, and the
    // extra byte holds the final 0.
    char *copy = static_cast<char *>(heap_alloc((int)n + 1));
    if (!copy)
        report_fatal("Failed to allocate space for tmp_cmdline");
    for (u64 i = 0; i < n; i++)
        copy[i] = text[i];
    copy[n] = 0;
    parse_options(copy);
    heap_release(copy);
}
