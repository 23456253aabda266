// Test loader, 32-bit part: reads the multiboot information QEMU hands
// over, copies the image's protected-mode part to its load address, fills a
// zero page the way a 64-bit boot-protocol loader does, and prepares the
// identity page tables for entry.S.
//
// Loader options (words of the -append text before "--"; the text after
// "--" becomes the kernel command line):
//   load=ADDR     load address of the protected-mode part (default 1 MiB)
//   align=ADDR    kernel_alignment to put in the zero page (default: image's;
//                 0 and values that are not a power of two are put in too)
//   entry32       enter the 32-bit entry (_head) with paging off instead of
//                 the 64-bit entry
//   la57          enter with 5-level paging
//   sentinel      build the zero page from the image's whole first sector,
//                 as careless loaders do, so that the image must scrub it;
//                 the fields the scrub clears are filled with junk
//   sdata=N       chain N setup_data records (up to 4) spread over memory
//   sdata_next=A  end the chain with a pointer to A, where no record lies
//                 (the chain head when there are no records)
//   acpi_rsdp_cmdline
//                 add "acpi_rsdp=" with the command line's own address to
//                 the command line: an option that names no RSDP
//   tsc           add a record holding the TSC read just before the jump
//
// A second multiboot module is the initrd: copied to the top of the memory
// above 1 MiB, below 2 GiB, and named in the zero page's ramdisk fields.

#include "boot_params.h"

extern "C" {
u8 loader_la57;
u32 loader_cr3;
u32 loader_zero_page;
u32 loader_tsc_slot;
u64 loader_entry64;
u32 loader_entry32;
}

namespace {

struct BOOT_PACKED mb_info {
    u32 flags;
    u32 mem_lower, mem_upper;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
};
struct BOOT_PACKED mb_module {
    u32 mod_start, mod_end, string, reserved;
};
struct BOOT_PACKED mb_mmap {
    u32 size;
    u64 addr, len;
    u32 type;
};

constexpr u32 MB_BOOTLOADER_MAGIC = 0x2BADB002;
constexpr u32 MB_INFO_CMDLINE = 1u << 2;
constexpr u32 MB_INFO_MODS = 1u << 3;
constexpr u32 MB_INFO_MMAP = 1u << 6;

// The time-stamp record's private setup_data type.
constexpr u32 SETUP_LOADER_TSC = 0x7e000001;

// What must outlive the jump (the page tables the image starts on, the zero
// page, the command line, the time-stamp record) lives in low memory at
// 64 KiB: the loader itself sits at 96 MiB, which the window at the output
// (output + init_size) of a large image loaded at 32 MiB or above reaches.
struct low_area {
    u64 pml5[512];
    u64 pml4[512];
    u64 pdpt[512];
    u64 pd[4][512];
    boot_params zero_page;
    char kernel_cmdline[2048];
    // setup_data header followed by the u64 time stamp.
    alignas(16) u8 tsc_record[sizeof(setup_data) + sizeof(u64)];
};
#define LOW ((low_area *)(uptr)0x10000)
static_assert(0x10000 + sizeof(low_area) <= 0x80000, "the low area must stay in conventional memory");

void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
u8 inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void serial_putc(char c)
{
    for (int i = 0; i < 100000 && !(inb(0x3f8 + 5) & 0x20); i++) {
    }
    outb((u8)c, 0x3f8);
}
void serial_puts(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            serial_putc('\r');
        serial_putc(*s);
    }
}
void serial_hex(u64 v)
{
    for (int shift = 60; shift >= 0; shift -= 4)
        serial_putc("0123456789abcdef"[(v >> shift) & 15]);
}

[[noreturn]] void fail(const char *msg)
{
    serial_puts("loader: ");
    serial_puts(msg);
    serial_puts("\n");
    outb(0x01, 0xf4); // isa-debug-exit: QEMU exits with status 3
    for (;;)
        asm volatile("cli; hlt");
}

void copy(void *dst, const void *src, u32 n)
{
    u8 *d = (u8 *)dst;
    const u8 *s = (const u8 *)src;
    if (d < s)
        for (u32 i = 0; i < n; i++)
            d[i] = s[i];
    else
        for (u32 i = n; i-- > 0;)
            d[i] = s[i];
}
void fill(void *dst, u8 v, u32 n)
{
    for (u32 i = 0; i < n; i++)
        ((u8 *)dst)[i] = v;
}

bool word_is(const char *w, const char *name, const char **value)
{
    while (*name && *w == *name) {
        w++;
        name++;
    }
    if (*name)
        return false;
    if (*w == '=') {
        *value = w + 1;
        return true;
    }
    *value = nullptr;
    return *w == ' ' || *w == 0;
}

u64 number(const char *s)
{
    u64 v = 0;
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    for (;; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            break;
        if (d >= base)
            break;
        v = v * base + d;
    }
    return v;
}

struct options {
    u64 load = 0x100000;
    u64 align = 0;
    bool align_given = false;
    bool entry32 = false;
    bool la57 = false;
    bool sentinel = false;
    bool tsc = false;
    bool acpi_rsdp_cmdline = false;
    int sdata = 0;
    u64 sdata_next = 0;
};

void parse_options(const char *s, options *o)
{
    while (*s) {
        while (*s == ' ')
            s++;
        if (s[0] == '-' && s[1] == '-' && (s[2] == ' ' || s[2] == 0)) {
            s += 2;
            while (*s == ' ')
                s++;
            u32 n = 0;
            while (s[n] && n < sizeof(LOW->kernel_cmdline) - 1) {
                LOW->kernel_cmdline[n] = s[n];
                n++;
            }
            LOW->kernel_cmdline[n] = 0;
            return;
        }
        const char *v;
        if (word_is(s, "load", &v) && v)
            o->load = number(v);
        else if (word_is(s, "align", &v) && v) {
            o->align = number(v);
            o->align_given = true;
        } else if (word_is(s, "entry32", &v))
            o->entry32 = true;
        else if (word_is(s, "la57", &v))
            o->la57 = true;
        else if (word_is(s, "sentinel", &v))
            o->sentinel = true;
        else if (word_is(s, "tsc", &v))
            o->tsc = true;
        else if (word_is(s, "sdata", &v) && v)
            o->sdata = (int)number(v);
        else if (word_is(s, "sdata_next", &v) && v)
            o->sdata_next = number(v);
        else if (word_is(s, "acpi_rsdp_cmdline", &v))
            o->acpi_rsdp_cmdline = true;
        while (*s && *s != ' ')
            s++;
    }
}

void build_page_tables(bool la57)
{
    for (u32 g = 0; g < 4; g++) {
        for (u32 i = 0; i < 512; i++)
            LOW->pd[g][i] = ((u64)g << 30) + ((u64)i << 21) + 0x83; // present, write, 2 MiB
        LOW->pdpt[g] = (u32)(uptr)LOW->pd[g] + 0x3;
    }
    LOW->pml4[0] = (u32)(uptr)LOW->pdpt + 0x3;
    LOW->pml5[0] = (u32)(uptr)LOW->pml4 + 0x3;
    loader_la57 = la57;
    loader_cr3 = (u32)(uptr)(la57 ? LOW->pml5 : LOW->pml4);
}

// Links a record, or with node 0 a bare pointer, at the end of the chain.
void append_setup_data(setup_data *node, u64 pointer = 0)
{
    if (node) {
        node->next = 0;
        pointer = (u32)(uptr)node;
    }
    if (!LOW->zero_page.hdr.setup_data) {
        LOW->zero_page.hdr.setup_data = pointer;
        return;
    }
    setup_data *last = (setup_data *)(uptr)LOW->zero_page.hdr.setup_data;
    while (last->next)
        last = (setup_data *)(uptr)last->next;
    last->next = pointer;
}

// Appends " acpi_rsdp=0x<hex>" with the command line's own address.
void append_cmdline_rsdp()
{
    char *c = LOW->kernel_cmdline;
    u32 n = 0;
    while (c[n])
        n++;
    const char word[] = " acpi_rsdp=0x";
    const u32 addr = (u32)(uptr)c;
    if (n + sizeof(word) - 1 + 8 >= sizeof(LOW->kernel_cmdline))
        fail("command line too long for acpi_rsdp_cmdline");
    for (u32 i = 0; word[i]; i++)
        c[n++] = word[i];
    for (int shift = 28; shift >= 0; shift -= 4)
        c[n++] = "0123456789abcdef"[(addr >> shift) & 15];
    c[n] = 0;
}

// Spread over memory so that a placement that ignored them would hit one,
// and above the window a large image needs at the default output (16 MiB +
// init_size), which a loader must leave free.
const u32 setup_record_where[] = {0x4400000, 0x4c00000, 0xc800000, 0xe600000};

void add_setup_records(int count, const mb_info *mbi, u64 window_start, u64 window_end)
{
    const u32 *where = setup_record_where;
    u64 top = (u64)mbi->mem_upper * 1024 + 0x100000;
    for (int i = 0; i < count && i < 4; i++) {
        if (where[i] + 0x1000 > top)
            fail("memory too small for the setup_data records");
        if (where[i] < window_end && where[i] + 0x1000 > window_start)
            fail("a setup_data record lies in the image's window at its output");
        setup_data *node = (setup_data *)(uptr)where[i];
        node->type = SETUP_NONE;
        node->len = 64 + 0x100 * i;
        fill(node->data, (u8)(0xa0 + i), node->len);
        append_setup_data(node);
    }
}

} // namespace

extern "C" void loader_main(u32 magic, const mb_info *mbi)
{
    if (magic != MB_BOOTLOADER_MAGIC)
        fail("not started by a multiboot loader");
    if (!(mbi->flags & MB_INFO_MODS) || mbi->mods_count < 1)
        fail("no image module (pass the image with -initrd)");

    fill(LOW, 0, sizeof(low_area));
    options opt;
    if (mbi->flags & MB_INFO_CMDLINE)
        parse_options((const char *)(uptr)mbi->cmdline, &opt);

    const mb_module *mod = (const mb_module *)(uptr)mbi->mods_addr;
    const u8 *image = (const u8 *)(uptr)mod->mod_start;
    u32 image_len = mod->mod_end - mod->mod_start;
    if (image_len < 0x1000)
        fail("image too small");
    const setup_header *hdr = (const setup_header *)(image + SETUP_HEADER_OFFSET);
    if (hdr->header != SETUP_HEADER_MAGIC || hdr->version < 0x020c)
        fail("image has no 64-bit boot protocol header");

    u32 setup_sects = hdr->setup_sects ? hdr->setup_sects : 4;
    u32 pm_offset = (setup_sects + 1) * 512;
    if (pm_offset >= image_len)
        fail("image shorter than its setup");
    u32 pm_len = image_len - pm_offset;
    if (opt.load + pm_len > mod->mod_start && opt.load < mod->mod_end)
        fail("load address overlaps the image module");

    // The zero page.
    fill(&LOW->zero_page, 0, sizeof(LOW->zero_page));
    u32 hdr_end = 0x202 + image[0x201];
    if (opt.sentinel) {
        copy(&LOW->zero_page, image, hdr_end);
        // Stale values a careless loader leaves behind; the scrub clears them.
        LOW->zero_page.kbd_status = 0x5a;
        fill(LOW->zero_page.edid_info, 0xa5, sizeof(LOW->zero_page.edid_info));
        LOW->zero_page.acpi_rsdp_addr = 0xdead0000;
    } else {
        copy((u8 *)&LOW->zero_page + SETUP_HEADER_OFFSET, image + SETUP_HEADER_OFFSET, hdr_end - SETUP_HEADER_OFFSET);
    }
    LOW->zero_page.hdr.type_of_loader = 0xff;
    LOW->zero_page.hdr.code32_start = (u32)opt.load;
    LOW->zero_page.hdr.cmd_line_ptr = (u32)(uptr)LOW->kernel_cmdline;
    LOW->zero_page.hdr.ramdisk_image = 0;
    LOW->zero_page.hdr.ramdisk_size = 0;
    LOW->zero_page.hdr.setup_data = 0;
    if (opt.align_given)
        LOW->zero_page.hdr.kernel_alignment = (u32)opt.align;

    if (mbi->flags & MB_INFO_MMAP) {
        u32 n = 0;
        for (u32 off = 0; off < mbi->mmap_length && n < E820_MAX_ENTRIES_ZEROPAGE;) {
            const mb_mmap *m = (const mb_mmap *)(uptr)(mbi->mmap_addr + off);
            LOW->zero_page.e820_table[n].addr = m->addr;
            LOW->zero_page.e820_table[n].size = m->len;
            LOW->zero_page.e820_table[n].type = m->type;
            n++;
            off += m->size + 4;
        }
        LOW->zero_page.e820_entries = (u8)n;
    } else {
        fail("no memory map");
    }

    // The window the image claims: init_size bytes from its default output.
    // (An alignment of 0 or not a power of two: the image takes its own.)
    u64 align = LOW->zero_page.hdr.kernel_alignment;
    if (!align || (align & (align - 1)))
        align = hdr->kernel_alignment;
    u64 output = (opt.load + align - 1) & ~(align - 1);
    if (output < 0x1000000)
        output = 0x1000000;
    add_setup_records(opt.sdata, mbi, output, output + LOW->zero_page.hdr.init_size);
    if (opt.tsc) {
        setup_data *node = (setup_data *)LOW->tsc_record;
        node->type = SETUP_LOADER_TSC;
        node->len = sizeof(u64);
        fill(node->data, 0, sizeof(u64));
        append_setup_data(node);
        loader_tsc_slot = (u32)(uptr)node->data;
    }
    if (opt.sdata_next)
        append_setup_data(nullptr, opt.sdata_next);
    if (opt.acpi_rsdp_cmdline)
        append_cmdline_rsdp();

    if (mbi->mods_count >= 2) {
        // Before the image's copy, which may cover the module.
        const mb_module *rd = mod + 1;
        u32 rd_len = rd->mod_end - rd->mod_start;
        u64 top = (u64)mbi->mem_upper * 1024 + 0x100000;
        if (top > 0x80000000)
            top = 0x80000000;
        u32 at = (u32)((top - rd_len) & ~0xfffull);
        if (at < opt.load + pm_len || at < rd->mod_end)
            fail("no room for the initrd at the top of memory");
        copy((void *)(uptr)at, (const void *)(uptr)rd->mod_start, rd_len);
        LOW->zero_page.hdr.ramdisk_image = at;
        LOW->zero_page.hdr.ramdisk_size = rd_len;
    }
    copy((void *)(uptr)opt.load, image + pm_offset, pm_len);
    build_page_tables(opt.la57);
    loader_zero_page = (u32)(uptr)&LOW->zero_page;
    loader_entry64 = opt.load + 0x200;
    if (opt.entry32)
        loader_entry32 = (u32)opt.load;

    serial_puts("loader: image at 0x");
    serial_hex(opt.load);
    if (opt.entry32)
        serial_puts(", entering 32-bit entry\n");
    else
        serial_puts(opt.la57 ? ", 5-level paging, entering 64-bit entry\n"
                             : ", 4-level paging, entering 64-bit entry\n");
}
