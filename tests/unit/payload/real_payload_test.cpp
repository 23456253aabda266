// The payload the build produced: its gzip member, its constants, and its
// relocation lists, checked by loading it the way the boot image does and
// evaluating every relocation test site of the kernel proper at several
// virtual bases.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "kcheck_sites.h"
#include "kernel_layout.h"
#include "payload_constants.h"
#include "payload_pack.h"

namespace {

const std::string gen = VMK_GENERATED_DIR;

// ASSERT macros need a function returning void, so a file that does not open is only recorded as a
// failure here and the caller gets an empty vector.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Copies through memcpy because off need not be aligned for T. The bytes are taken in host order,
// which must be little-endian to match the ELF and gzip fields. There is no bounds check: the
// caller makes sure that off + sizeof(T) lies inside b.
template <class T> T get(const std::vector<uint8_t> &b, uint64_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Symbols of an ELF file by name.
std::map<std::string, uint64_t> symbols(const std::vector<uint8_t> &elf)
{
    std::map<std::string, uint64_t> out;
    // Offsets in the ELF64 header: 0x28 holds the file offset of the section headers, 0x3c their
    // number. Each header is 64 bytes.
    uint64_t shoff = get<uint64_t>(elf, 0x28);
    uint16_t shnum = get<uint16_t>(elf, 0x3c);
    for (unsigned i = 0; i < shnum; ++i) {
        uint64_t sh = shoff + 64 * i;
        // Type 2 is SHT_SYMTAB; other sections are passed over.
        if (get<uint32_t>(elf, sh + 4) != 2)
            continue;
        uint64_t off = get<uint64_t>(elf, sh + 0x18), size = get<uint64_t>(elf, sh + 0x20);
        // sh_link (0x28) of a symbol table is the index of its string table, so this goes through
        // that section's header to its file offset.
        uint64_t str = get<uint64_t>(elf, shoff + 64 * get<uint32_t>(elf, sh + 0x28) + 0x18);
        for (uint64_t e = off; e + 24 <= off + size; e += 24) {
            const char *name = (const char *)elf.data() + str + get<uint32_t>(elf, e);
            // Nameless symbols and undefined ones (section index 0) are left out. If a name occurs
            // twice, the later entry wins.
            if (*name && get<uint16_t>(elf, e + 6) != 0)
                out[name] = get<uint64_t>(elf, e + 8);
        }
    }
    return out;
}

std::vector<uint8_t> inflate_member(const std::vector<uint8_t> &gz, size_t size)
{
    // The 16 spare bytes let content that is slightly longer than expected come out at its real
    // length, so the caller's comparison sees the difference.
    std::vector<uint8_t> out(size + 16);
    z_stream z{};
    // Negative window bits select raw deflate: zlib then parses neither header nor trailer, so the
    // 10 header bytes are skipped by hand and the 8 trailer bytes must be left over.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<Bytef *>(gz.data() + 10);
    z.avail_in = (uInt)(gz.size() - 10);
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    EXPECT_EQ(z.avail_in, 8u) << "trailer follows the deflate data directly";
    inflateEnd(&z);
    return out;
}

// Holds the build's files once per test suite, not once per test. RealPayloadAtBase inherits the
// set-up, so its suite loads them again. The tests share these vectors and must not change them;
// load() works on a copy.
class RealPayload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        elf = new std::vector<uint8_t>(read_file(gen + "/" VMK_PAYLOAD_ELF));
        bin = new std::vector<uint8_t>(read_file(gen + "/payload.bin"));
        gz = new std::vector<uint8_t>(read_file(gen + "/payload.gz"));
        // Parses *elf, so it has to come after the ELF file is read.
        syms = new std::map<std::string, uint64_t>(symbols(*elf));
    }
    static void TearDownTestSuite()
    {
        delete elf;
        delete bin;
        delete gz;
        delete syms;
    }
    static std::vector<uint8_t> *elf, *bin, *gz;
    static std::map<std::string, uint64_t> *syms;
    // An unknown name is recorded as a failure and yields 0, so the expression around it can still
    // be evaluated.
    static uint64_t sym(const char *name)
    {
        auto it = syms->find(name);
        EXPECT_NE(it, syms->end()) << name;
        return it == syms->end() ? 0 : it->second;
    }
};
std::vector<uint8_t> *RealPayload::elf, *RealPayload::bin, *RealPayload::gz;
std::map<std::string, uint64_t> *RealPayload::syms;

TEST_F(RealPayload, GzipMemberAndConstants)
{
    // 10 header bytes plus 8 trailer bytes. This one is an ASSERT because the reads below subtract
    // from the size and would wrap on a shorter file.
    ASSERT_GE(gz->size(), 18u);
    // Magic, method 8 (deflate), no flags, a zero time stamp, then the extra-flags and system
    // bytes. With no flags there are no optional fields, which is why the deflate data can be
    // taken to start at offset 10.
    const uint8_t header[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
    EXPECT_EQ(0, std::memcmp(gz->data(), header, 10));
    EXPECT_EQ(gz->size(), (size_t)PAYLOAD_INPUT_SIZE);
    EXPECT_EQ(bin->size(), (size_t)PAYLOAD_OUTPUT_SIZE);
    // The trailer is the CRC-32 of the content followed by its length, both little-endian.
    EXPECT_EQ(get<uint32_t>(*gz, gz->size() - 4), (uint32_t)PAYLOAD_OUTPUT_SIZE);
    EXPECT_EQ(get<uint32_t>(*gz, gz->size() - 8),
              (uint32_t)crc32(0, bin->data(), (uInt)bin->size()));
    EXPECT_EQ(inflate_member(*gz, bin->size()), *bin);

    // The memory span and the start of the zero-initialised data, from the
    // ELF file itself.
    uint64_t end = 0;
    // Walks the 56-byte program headers and takes the highest p_paddr + p_memsz of the PT_LOAD
    // entries, so that zero-initialised memory counts although the file holds no bytes for it.
    for (unsigned i = 0; i < get<uint16_t>(*elf, 0x38); ++i) {
        uint64_t ph = get<uint64_t>(*elf, 0x20) + 56 * i;
        if (get<uint32_t>(*elf, ph) == 1)
            end = std::max(end, get<uint64_t>(*elf, ph + 0x18) + get<uint64_t>(*elf, ph + 0x28));
    }
    EXPECT_EQ(end - payload::phys_base, (uint64_t)PAYLOAD_MEM_SIZE);
    EXPECT_EQ(sym("__bss_start") - sym("_text"), (uint64_t)PAYLOAD_BSS_OFFSET);
    EXPECT_EQ(PAYLOAD_TEXT_SIZE % KERNEL_SEGMENT_ALIGN, 0);
    EXPECT_GE((uint64_t)PAYLOAD_TEXT_SIZE, sym("_etext") - sym("_text"));
    // With at least this gap, the end of the input lies at or beyond the end of the output.
    EXPECT_GE((uint64_t)PAYLOAD_INPLACE_EXCESS, (uint64_t)(PAYLOAD_OUTPUT_SIZE - PAYLOAD_INPUT_SIZE));
    // The content begins with an ELF header, whose entry field (0x18) is a physical address. The
    // symbol below is a virtual one and needs the map base taken off first.
    EXPECT_EQ(get<uint64_t>(*bin, 0x18), (uint64_t)payload::phys_base + KERNEL_ENTRY_OFFSET);
    // The entry point is the kernel proper's entry routine, kproper_entry.
    EXPECT_EQ(sym("kproper_entry") - payload::kernel_map_base, get<uint64_t>(*elf, 0x18));
}

// Size of the deflate data zlib makes of data at its highest level.
size_t zlib_best_size(const std::vector<uint8_t> &data)
{
    z_stream z{};
    // Raw deflate again, so the result has no wrapper and compares directly with the member's size
    // less its 18 bytes of header and trailer.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives enough room for a single Z_FINISH call to complete.
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

// The packager compresses harder than zlib can: its deflate data is smaller
// than zlib's best on the same content.
TEST_F(RealPayload, DeflateDataIsDenserThanZlibsBest)
{
    EXPECT_LT(gz->size() - 18, zlib_best_size(*bin));
}

// Inflating in place: the member placed PAYLOAD_INPLACE_EXCESS bytes (and a
// few bytes of the inflater's read-ahead) above the output start, output and
// input in one buffer. Too small a gap destroys input before it is read.
bool inflates_in_place(const std::vector<uint8_t> &gz, const std::vector<uint8_t> &bin,
                       uint64_t gap)
{
    // Room for whichever ends later, the output from offset 0 or the member placed at gap.
    std::vector<uint8_t> buf(std::max<uint64_t>(bin.size(), gap + gz.size()) + 64);
    std::memcpy(buf.data() + gap, gz.data(), gz.size());
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = buf.data() + gap + 10;
    z.avail_in = (uInt)(gz.size() - 10);
    z.next_out = buf.data();
    z.avail_out = (uInt)bin.size();
    int ret = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // Input overwritten too early may stop the inflater with an error or may decode to wrong
    // bytes, so the status, the length and the content all have to match.
    return ret == Z_STREAM_END && z.total_out == bin.size() &&
           std::memcmp(buf.data(), bin.data(), bin.size()) == 0;
}

TEST_F(RealPayload, InflatesInPlaceWithTheMeasuredExcess)
{
    EXPECT_TRUE(inflates_in_place(*gz, *bin, PAYLOAD_INPLACE_EXCESS + 16));
    // The failing half shows that the check can tell a gap that is too small, and that the
    // measured excess is not far larger than needed.
    EXPECT_FALSE(inflates_in_place(*gz, *bin, PAYLOAD_INPLACE_EXCESS / 2));
}

// Loads the content at a virtual base the way the boot image does: segments
// moved in program-header order, lists applied from the end.
struct loaded {
    // Index 0 stands for payload::phys_base once load() has moved the segments.
    std::vector<uint8_t> mem;
    // Base without the kernel map offset; evaluate() adds payload::kernel_map_base to get run-time
    // addresses.
    uint64_t virt;
};

// With skip_inverse the second list is walked but not applied, so the walk still arrives at the
// third.
loaded load(const std::vector<uint8_t> &content, uint64_t virt, bool skip_inverse = false)
{
    loaded l{content, virt};
    l.mem.resize(std::max<size_t>(content.size(), PAYLOAD_MEM_SIZE) + 16);
    uint8_t *out = l.mem.data();
    // The program headers are copied out first, because a segment whose physical address is
    // phys_base is moved to offset 0, on top of them.
    std::vector<uint8_t> ph(out + get<uint64_t>(content, 0x20),
                            out + get<uint64_t>(content, 0x20) + 56 * get<uint16_t>(content, 0x38));
    for (size_t i = 0; i < ph.size(); i += 56) {
        if (get<uint32_t>(ph, i) != 1)
            continue;
        // Source and destination lie in the same buffer and may overlap, hence memmove.
        std::memmove(out + get<uint64_t>(ph, i + 0x18) - payload::phys_base,
                     out + get<uint64_t>(ph, i + 8), get<uint64_t>(ph, i + 0x20));
    }
    uint64_t delta = virt - payload::phys_base;
    if (!delta)
        return l;
    // The content ends in three lists of 32-bit words, read backwards: 32-bit sites, inverse
    // 32-bit sites, then 64-bit sites. A zero word ends each, and the extra pos -= 4 between loops
    // steps over it.
    size_t pos = content.size() - 4;
    auto word = [&](size_t p) { return get<uint32_t>(l.mem, p); };
    auto loc = [&](uint32_t e) {
        // An entry is the low half of a link address and is sign-extended to restore it. With a
        // map base of 0xffffffff80000000 and a physical base of 0x1000000, 0x81000010 becomes
        // 0xffffffff81000010 and then offset 0x10.
        uint64_t off = (uint64_t)(int64_t)(int32_t)e - payload::kernel_map_base - payload::phys_base;
        // The bound is inclusive, since a site may start exactly at PAYLOAD_BSS_OFFSET.
        EXPECT_LE(off, (uint64_t)PAYLOAD_BSS_OFFSET);
        return out + off;
    };
    for (; word(pos); pos -= 4) {
        uint8_t *p = loc(word(pos));
        uint32_t v;
        std::memcpy(&v, p, 4);
        v += (uint32_t)delta;
        std::memcpy(p, &v, 4);
    }
    for (pos -= 4; word(pos); pos -= 4) {
        if (skip_inverse)
            continue;
        uint8_t *p = loc(word(pos));
        uint32_t v;
        std::memcpy(&v, p, 4);
        // These sites hold a distance from themselves to a per-CPU address that stays put. When
        // the site moves up by 0x200000, the distance shrinks by 0x200000.
        v -= (uint32_t)delta;
        std::memcpy(p, &v, 4);
    }
    for (pos -= 4; word(pos); pos -= 4) {
        uint8_t *p = loc(word(pos));
        uint64_t v;
        std::memcpy(&v, p, 8);
        v += delta;
        std::memcpy(p, &v, 8);
    }
    return l;
}

struct site_summary {
    unsigned sites = 0, wrong = 0, canaries_wrong = 0;
    // Classes: 0 is a 64-bit image address, 1 a 32-bit image address, 2 a PC-relative reference
    // from the image to a per-CPU address, and 3 everything else.
    unsigned wrong_by_class[4] = {};
    unsigned per_class[4] = {};
    bool edge_seen[KSITE_EDGE_COUNT] = {};
    bool edge_ok[KSITE_EDGE_COUNT] = {};
};

// Evaluates the site records as the kernel proper does, on the loaded copy.
site_summary evaluate(const loaded &l, const std::map<std::string, uint64_t> &syms)
{
    site_summary s;
    uint64_t text = syms.at("_text");
    uint64_t run_base = payload::kernel_map_base + l.virt;  // run-time address of the image
    auto off_of = [&](uint64_t link_addr) { return link_addr - text; };
    // Per-CPU addresses do not move with the image, so such a site is found in the buffer by
    // adding its address to the place where the per-CPU data is loaded.
    uint64_t percpu_off = syms.at("__per_cpu_load_phys") - payload::phys_base;
    auto rd = [&](uint64_t off, unsigned w) {
        uint64_t v = 0;
        std::memcpy(&v, l.mem.data() + off, w);
        return v;
    };
    for (uint64_t rec = off_of(syms.at("__kcheck_sites_start"));
         rec < off_of(syms.at("__kcheck_sites_end")); rec += KSITE_RECORD_SIZE) {
        kcheck_site r;
        std::memcpy(&r, l.mem.data() + rec, sizeof r);
        uint64_t site_addr, site_off, target;
        if (r.flags & KSITE_SITE_PERCPU) {
            site_addr = (uint32_t)r.site_ref;
            site_off = percpu_off + site_addr;
        } else {
            // References that are not per-CPU are distances from their own field, at 0 for the
            // site and 4 for the target. They hold at whatever base the image is loaded, so the
            // records can be trusted to find the sites before any list is checked.
            site_off = rec + (int64_t)r.site_ref;
            site_addr = run_base + site_off;
        }
        if (r.flags & KSITE_TARGET_PERCPU)
            target = (uint32_t)r.target_ref;
        else
            target = run_base + rec + 4 + (int64_t)r.target_ref;
        unsigned w = r.kind == KSITE_ABS64 ? 8 : 4;
        // A 4-byte site keeps only the low half: 0xffffffff81200010 is stored as 0x81200010.
        uint64_t mask = w == 8 ? ~0ull : 0xffffffffull;
        uint64_t expect = (r.kind == KSITE_PC32 ? target + r.addend - site_addr : target + r.addend) & mask;
        bool ok = rd(site_off, w) == expect;
        // The marker words on both sides reveal a fix-up of the wrong width or position. Records
        // with KSITE_NO_PRE_CANARY skip the read at site_off - 4, which for a site at offset 0
        // would fall before the buffer.
        bool canaries = rd(site_off + w, 4) == KCHECK_CANARY_POST &&
                        ((r.flags & KSITE_NO_PRE_CANARY) || rd(site_off - 4, 4) == KCHECK_CANARY_PRE);
        bool tp = r.flags & KSITE_TARGET_PERCPU;
        int cls = r.kind == KSITE_ABS64 && !tp ? 0
                  : r.kind == KSITE_ABS32 && !tp ? 1
                  : r.kind == KSITE_PC32 && tp && !(r.flags & KSITE_SITE_PERCPU) ? 2 : 3;
        ++s.sites;
        ++s.per_class[cls];
        if (!ok) {
            ++s.wrong;
            ++s.wrong_by_class[cls];
        }
        s.canaries_wrong += !canaries;
        // Edge number 0 marks an ordinary site, so the edge loops start at 1.
        if (r.edge) {
            s.edge_seen[r.edge] = true;
            s.edge_ok[r.edge] = ok && canaries;
        }
    }
    return s;
}

class RealPayloadAtBase : public RealPayload, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(RealPayloadAtBase, EverySiteHoldsItsRelocatedValue)
{
    loaded l = load(*bin, GetParam());
    site_summary s = evaluate(l, *syms);
    // Minimum counts keep an empty or shrunken site table from passing with zero wrong sites.
    EXPECT_GT(s.sites, 1000u);
    for (int c = 0; c < 4; ++c)
        EXPECT_GT(s.per_class[c], 50u) << "class " << c;
    EXPECT_EQ(s.wrong, 0u);
    EXPECT_EQ(s.canaries_wrong, 0u);
    for (int e = 1; e < KSITE_EDGE_COUNT; ++e) {
        EXPECT_TRUE(s.edge_seen[e]) << "edge " << e;
        EXPECT_TRUE(s.edge_ok[e]) << "edge " << e;
    }
}

// The link base, one 2 MiB step, a typical base, and the highest base at
// which the image still fits the 1 GiB mapping.
INSTANTIATE_TEST_SUITE_P(Bases, RealPayloadAtBase,
                         ::testing::Values(0x1000000ull, 0x1200000ull, 0x1f000000ull,
                                           (payload::kernel_map_size - PAYLOAD_MEM_SIZE) &
                                               ~(uint64_t)(KERNEL_SEGMENT_ALIGN - 1)));

TEST_F(RealPayload, SitesNoticeAListLeftOut)
{
    // The base must differ from the link base, or load() returns before it reaches the lists.
    loaded l = load(*bin, 0x5000000, /*skip_inverse=*/true);
    site_summary s = evaluate(l, *syms);
    EXPECT_EQ(s.wrong_by_class[0] + s.wrong_by_class[1] + s.wrong_by_class[3], 0u);
    // Every class 2 site must be wrong and no other, which shows that the site checks really
    // depend on the inverse list.
    EXPECT_EQ(s.wrong_by_class[2], s.per_class[2]);
}

TEST_F(RealPayload, EdgeSitesAreInTheLists)
{
    payload::packed_payload p;
    payload::derive_relocations(*elf, p);
    auto has = [](const std::vector<uint32_t> &v, uint64_t addr) {
        // Binary search relies on derive_relocations returning sorted lists. Entries are 32 bits
        // wide, so the address is cut to its low half.
        return std::binary_search(v.begin(), v.end(), (uint32_t)addr);
    };
    EXPECT_TRUE(has(p.relocs64, sym("_text")));  // first byte
    EXPECT_TRUE(has(p.relocs64, sym("__bss_start")));  // exactly at PAYLOAD_BSS_OFFSET
    // Each entry takes 4 bytes, those for 64-bit sites included, and the 3 counts the zero words
    // that end the lists.
    EXPECT_EQ(p.relocs64.size() + p.relocs_inv32.size() + p.relocs32.size() + 3,
              (bin->size() - p.elf_image.size()) / 4);
}

} // namespace
