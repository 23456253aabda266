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

// Highest offset from the output that a relocation may touch.
#if defined(VMK_HOST_TEST)
#define RELOC_BOUND payload_bss_offset
#elif defined(PAYLOAD_BSS_OFFSET)
#define RELOC_BOUND PAYLOAD_BSS_OFFSET
#else
// Built without a payload: every relocation site is out of range.
#define RELOC_BOUND 0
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

// Segment moves that run while the payload is still being inflated, each
// piece right after the inflater wrote its source, so that it is copied
// while still in the cache rather than in a second pass over the whole
// image. The result is byte for byte that of inflating everything first and
// then moving the segments in program-header order; the early moves are
// made only for a payload whose layout guarantees that (load segments in
// ascending file order, each destination at or below its source, 2 MiB
// alignment). Any other payload is inflated first and moved afterwards.
constexpr int EARLY_MAX_PHDRS = 8;

struct early_moves {
    bool decided; // the headers have been examined
    bool active;  // segments are being moved during inflation
    u8 ehdr[ELF_HEADER_SIZE];
    u8 phdrs[EARLY_MAX_PHDRS * PHDR_SIZE];
    int phnum;
    int seg;   // program header in progress
    u64 moved; // bytes of it moved so far
};

// Examines the ELF headers once the inflater has produced them.
static void early_decide(early_moves *m, const u8 *output, u64 done)
{
    if (done < ELF_HEADER_SIZE)
        return;
    if (get32(output) != ELF_MAGIC) {
        m->decided = true;
        return;
    }
    u64 phoff = get64(output + 0x20);
    int phnum = get16(output + 0x38);
    u64 headers_end = phoff + u64(phnum) * PHDR_SIZE;
    if (phnum > EARLY_MAX_PHDRS || phoff > ~u64(0) / 2) {
        m->decided = true;
        return;
    }
    if (done < headers_end)
        return;
    m->decided = true;
    memcpy(m->ehdr, output, ELF_HEADER_SIZE);
    memcpy(m->phdrs, output + phoff, size_t(phnum) * PHDR_SIZE);
    m->phnum = phnum;

    u64 prev_end = headers_end > ELF_HEADER_SIZE ? headers_end : ELF_HEADER_SIZE;
    for (int i = 0; i < phnum; i++) {
        const u8 *ph = m->phdrs + size_t(i) * PHDR_SIZE;
        if (get32(ph) != PT_LOAD)
            continue;
        u64 offset = get64(ph + 0x08);
        u64 paddr = get64(ph + 0x18);
        u64 filesz = get64(ph + 0x20);
        if (get64(ph + 0x30) % LOAD_ALIGN || paddr < PAYLOAD_PHYS_BASE || paddr - PAYLOAD_PHYS_BASE > offset ||
            offset < prev_end || offset + filesz < offset)
            return;
        prev_end = offset + filesz;
    }
    m->active = true;
}

// Moves whatever segment bytes the inflater has produced (done bytes of
// the payload), in program-header order.
static void early_advance(early_moves *m, u8 *output, u64 done)
{
    for (; m->seg < m->phnum; m->seg++, m->moved = 0) {
        const u8 *ph = m->phdrs + size_t(m->seg) * PHDR_SIZE;
        if (get32(ph) != PT_LOAD)
            continue;
        u64 offset = get64(ph + 0x08);
        u64 dest = get64(ph + 0x18) - PAYLOAD_PHYS_BASE;
        u64 filesz = get64(ph + 0x20);
        u64 ready = done > offset ? done - offset : 0;
        if (ready > filesz)
            ready = filesz;
        if (ready > m->moved) {
            memmove(output + dest + m->moved, output + offset + m->moved, ready - m->moved);
            m->moved = ready;
        }
        if (m->moved < filesz)
            return;
    }
}

// Output handed to each inflate call while segments move early: small
// enough that what a call wrote is still in the cache when it is moved.
constexpr u32 INFLATE_STEP = 0x100000;

// Inflates the member at payload_data into output. Returns false after
// reporting through error.
static bool inflate_payload(u8 *output, z_stream *strm, inflate_workspace *ws, early_moves *early,
                            decompress_error_fn error)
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

    // A room of 0 means unbounded: everything from output up.
    u64 room = payload_output_size ? payload_output_size : ~uInt(0);
    strm->next_in = const_cast<Bytef *>(next);
    strm->avail_in = uInt(avail);
    strm->next_out = output;
    strm->avail_out = 0;
    strm->zalloc = workspace_alloc;
    strm->zfree = workspace_free;
    strm->opaque = ws;
    // Raw deflate. Within one call the inflater finds earlier output in the
    // output buffer; across calls it keeps the last 32 KiB in its window.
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
        // Hand out the next piece of the room; once the room is used up
        // the inflater gets none and reports the lack of space.
        if (strm->avail_out == 0) {
            u64 left = room - strm->total_out;
            strm->avail_out = uInt(left > INFLATE_STEP ? INFLATE_STEP : left);
        }
        int rc = inflate(strm, Z_NO_FLUSH);
        if (rc == Z_OK || rc == Z_STREAM_END) {
            if (!early->decided)
                early_decide(early, output, strm->total_out);
            if (early->active)
                early_advance(early, output, strm->total_out);
        }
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
// When the segments were moved during inflation, their headers come from
// the copies taken then and only the checks remain.
static u64 load_segments(u8 *output, early_moves *early)
{
    u8 ehdr[ELF_HEADER_SIZE];
    memcpy(ehdr, early->active ? early->ehdr : output, sizeof(ehdr));
    if (get32(ehdr) != ELF_MAGIC)
        report_fatal("Kernel is not a valid ELF file");

    u64 entry = get64(ehdr + 0x18);
    u64 phoff = get64(ehdr + 0x20);
    int phnum = get16(ehdr + 0x38);

    u8 *phdrs = static_cast<u8 *>(heap_alloc(phnum * int(PHDR_SIZE)));
    if (!phdrs)
        report_fatal("Failed to allocate space for phdrs");
    memcpy(phdrs, early->active ? early->phdrs : output + phoff, size_t(phnum) * PHDR_SIZE);

    if (early->active)
        // Segment bytes past the end of the inflated payload, if any.
        early_advance(early, output, ~u64(0));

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
        if (!early->active)
            memmove(output + (paddr - PAYLOAD_PHYS_BASE), output + offset, filesz);
    }

    heap_release(phdrs);
    return entry - PAYLOAD_PHYS_BASE;
}

// Offset from output of the site named by a relocation entry: the entry is
// the low half of the site's link-time virtual address, which lies in the
// top 2 GiB. Computed modulo 2^64.
static inline u64 site_offset(u32 e)
{
    return u64(s64(s32(e))) - KERNEL_MAP_BASE - PAYLOAD_PHYS_BASE;
}

// How far ahead of the walk (in bytes of the list) sites are prefetched.
constexpr uptr RELOC_PREFETCH_AHEAD = 16 * 4;

// Walks one relocation list backwards from *pos to its 0 terminator and
// leaves *pos on the word before it.
template <typename Apply>
static void walk_list(u8 *output, const u8 **pos, const char *msg, Apply apply)
{
    uptr min = reinterpret_cast<uptr>(output);
    uptr max = min + u64(RELOC_BOUND);
    for (;;) {
        u32 e = get32(*pos);
        // Start fetching a site a few entries ahead: the sites are spread
        // over the whole image, so each is a cache miss otherwise.
        if (uptr(*pos) - min >= RELOC_PREFETCH_AHEAD) {
            u32 ahead = get32(*pos - RELOC_PREFETCH_AHEAD);
            __builtin_prefetch(reinterpret_cast<const void *>(min + uptr(site_offset(ahead))), 1);
        }
        *pos -= 4;
        if (e == 0)
            return;
        uptr loc = min + uptr(site_offset(e));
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
    early_moves early;
    memset(&early, 0, sizeof(early));

    bool ok = inflate_payload(output, strm, &ws, &early, error);
    u64 inflated = strm->total_out;
    heap_release(space);
    heap_release(strm);
    if (!ok)
        return LOAD_FAILED;

    u64 result = load_segments(output, &early);
    u64 delta = virt - PAYLOAD_PHYS_BASE;
    if (delta == 0)
        return result;
    // The lists end at the end of the payload; with an unbounded room the
    // payload's end is where the inflater stopped.
    relocate(output, delta, payload_output_size ? payload_output_size : inflated);
    return result;
}
