// Payload decompression and loading: inflate the gzip member straight into
// the output, move the ELF image's load segments into place, and apply the
// relocation lists for the chosen virtual base.
#include "payload.h"

#include "boot_string.h"
#include "console.h"
#include "heap.h"

extern "C" {
#include "zlib.h"
}

#ifndef PAYLOAD_BSS_OFFSET
// Built without a payload: every relocation site is out of range.
#define PAYLOAD_BSS_OFFSET 0
#endif

constexpr u64 LOAD_FAILED = ~u64(0);
constexpr unsigned long REFILL_SIZE = 0x4000;
constexpr u32 ELF_MAGIC = 0x464c457f;
constexpr u64 LOAD_ALIGN = 0x200000;

// gzip member header (RFC 1952).
constexpr u32 GZIP_HEADER_SIZE = 10;
constexpr u8 GZIP_FLG_FNAME = 0x08;

// Offsets in the ELF64 header and program headers.
constexpr u32 ELF_HEADER_SIZE = 64;
constexpr u32 PHDR_SIZE = 56;

typedef u16 __attribute__((aligned(1), may_alias)) unaligned_u16;
typedef u32 __attribute__((aligned(1), may_alias)) unaligned_u32;
typedef u64 __attribute__((aligned(1), may_alias)) unaligned_u64;

static inline u16 get16(const u8 *p) { return *reinterpret_cast<const unaligned_u16 *>(p); }
static inline u32 get32(const u8 *p) { return *reinterpret_cast<const unaligned_u32 *>(p); }
static inline u64 get64(const u8 *p) { return *reinterpret_cast<const unaligned_u64 *>(p); }

long refill_none(void *, unsigned long)
{
    return -1;
}

// The inflater's working state: one heap block from which zlib's own
// requests (its state record, then its history window) are carved.
struct inflate_workspace {
    u8 *next;
    u8 *end;
};

static voidpf workspace_alloc(voidpf opaque, uInt items, uInt size)
{
    inflate_workspace *ws = static_cast<inflate_workspace *>(opaque);
    u64 bytes = (u64(items) * size + 7) & ~u64(7);
    if (bytes > u64(ws->end - ws->next))
        return Z_NULL;
    void *p = ws->next;
    ws->next += bytes;
    return p;
}

static void workspace_free(voidpf, voidpf)
{
    // The whole workspace goes back to the heap at once.
}

// Inflates the member at payload_data into output. Returns false after
// reporting through error.
static bool inflate_payload(u8 *output, z_stream *strm, inflate_workspace *ws, decompress_error_fn error)
{
    u8 *input = const_cast<u8 *>(payload_data);
    long len = payload_input_size;
    if (len == 0)
        len = refill_none(input, REFILL_SIZE);
    if (len < long(GZIP_HEADER_SIZE) || input[0] != 0x1f || input[1] != 0x8b || input[2] != 0x08) {
        error("Not a gzip file");
        return false;
    }

    const u8 *next = input + GZIP_HEADER_SIZE;
    unsigned long avail = (unsigned long)len - GZIP_HEADER_SIZE;
    if (input[3] & GZIP_FLG_FNAME) {
        for (;;) {
            if (avail == 0) {
                error("header error");
                return false;
            }
            avail--;
            if (*next++ == 0)
                break;
        }
    }

    strm->next_in = const_cast<Bytef *>(next);
    strm->avail_in = uInt(avail);
    strm->next_out = output;
    // A room of 0 means unbounded: everything from output up.
    strm->avail_out = payload_output_size ? payload_output_size : ~uInt(0);
    strm->zalloc = workspace_alloc;
    strm->zfree = workspace_free;
    strm->opaque = ws;
    // Raw deflate. The output buffer holds all earlier output; zlib keeps
    // its window only for output that spans calls of inflate.
    if (inflateInit2(strm, -MAX_WBITS) != Z_OK)
        return false;

    for (;;) {
        if (strm->avail_in == 0) {
            long got = refill_none(input, REFILL_SIZE);
            if (got < 0) {
                error("read error");
                return false;
            }
            strm->next_in = input;
            strm->avail_in = uInt(got);
        }
        int rc = inflate(strm, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            return true;
        if (rc != Z_OK) {
            error("uncompression error");
            return false;
        }
    }
}

// Moves every load segment from its place in the file image to its place
// in memory. The ELF header and the program headers are copied out first:
// the first segment's destination starts at output and overwrites them.
static u64 load_segments(u8 *output)
{
    u8 ehdr[ELF_HEADER_SIZE];
    memcpy(ehdr, output, sizeof(ehdr));
    if (get32(ehdr) != ELF_MAGIC)
        report_fatal("Kernel is not a valid ELF file");

    u64 entry = get64(ehdr + 0x18);
    u64 phoff = get64(ehdr + 0x20);
    int phnum = get16(ehdr + 0x38);

    u8 *phdrs = static_cast<u8 *>(heap_alloc(phnum * int(PHDR_SIZE)));
    if (!phdrs)
        report_fatal("Failed to allocate space for phdrs");
    memcpy(phdrs, output + phoff, size_t(phnum) * PHDR_SIZE);

    for (int i = 0; i < phnum; i++) {
        const u8 *ph = phdrs + size_t(i) * PHDR_SIZE;
        if (get32(ph) != PT_LOAD)
            continue;
        u64 offset = get64(ph + 0x08);
        u64 paddr = get64(ph + 0x18);
        u64 filesz = get64(ph + 0x20);
        u64 align = get64(ph + 0x30);
        if (align % LOAD_ALIGN)
            report_fatal("Alignment of LOAD segment isn't multiple of 2MB");
        // Bytes from p_filesz to p_memsz are left for the kernel to clear.
        memmove(output + (paddr - PAYLOAD_PHYS_BASE), output + offset, filesz);
    }

    heap_release(phdrs);
    return entry - PAYLOAD_PHYS_BASE;
}

// Walks one relocation list backwards from *pos to its 0 terminator and
// leaves *pos on the word before it.
template <typename Apply>
static void walk_list(u8 *output, const u8 **pos, const char *msg, Apply apply)
{
    uptr min = reinterpret_cast<uptr>(output);
    uptr max = min + u64(PAYLOAD_BSS_OFFSET);
    for (;;) {
        u32 e = get32(*pos);
        *pos -= 4;
        if (e == 0)
            return;
        // The entry is the low half of the site's link-time virtual
        // address, which lies in the top 2 GiB.
        u64 link = u64(s64(s32(e)));
        uptr loc = min + uptr(link - KERNEL_MAP_BASE - PAYLOAD_PHYS_BASE);
        if (loc < min || loc > max)
            report_fatal(msg);
        apply(reinterpret_cast<u8 *>(loc));
    }
}

static void relocate(u8 *output, u64 delta, u64 payload_end)
{
    const u8 *pos = output + payload_end - 4;
    u32 delta32 = u32(delta);
    walk_list(output, &pos, "32-bit relocation outside of kernel!\n",
              [delta32](u8 *p) { *reinterpret_cast<unaligned_u32 *>(p) += delta32; });
    walk_list(output, &pos, "inverse 32-bit relocation outside of kernel!\n",
              [delta32](u8 *p) { *reinterpret_cast<unaligned_u32 *>(p) -= delta32; });
    walk_list(output, &pos, "64-bit relocation outside of kernel!\n",
              [delta](u8 *p) { *reinterpret_cast<unaligned_u64 *>(p) += delta; });
}

u64 decompress_and_load(u8 *output, u64 virt, decompress_error_fn error)
{
    heap_setup_default();

    if (!output) {
        error("Out of memory while allocating output buffer");
        return LOAD_FAILED;
    }
    z_stream *strm = static_cast<z_stream *>(heap_alloc(int(inflate_stream_size)));
    if (!strm) {
        error("Out of memory while allocating z_stream");
        return LOAD_FAILED;
    }
    memset(strm, 0, sizeof(*strm));
    u8 *space = static_cast<u8 *>(heap_alloc(int(inflate_workspace_size)));
    if (!space) {
        error("Out of memory while allocating workspace");
        heap_release(strm);
        return LOAD_FAILED;
    }
    inflate_workspace ws = {space, space + inflate_workspace_size};

    bool ok = inflate_payload(output, strm, &ws, error);
    u64 inflated = strm->total_out;
    heap_release(space);
    heap_release(strm);
    if (!ok)
        return LOAD_FAILED;

    u64 result = load_segments(output);
    u64 delta = virt - PAYLOAD_PHYS_BASE;
    if (delta == 0)
        return result;
    // The lists end at the end of the payload; with an unbounded room the
    // payload's end is where the inflater stopped.
    relocate(output, delta, payload_output_size ? payload_output_size : inflated);
    return result;
}
