// decompress_and_load on payload fixtures built in the packaged format.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot_params.h"
#include "payload.h"
#include "payload_builder.h"
#include "unpack_test_support.h"

namespace {

constexpr u64 ALL_ONES = ~u64(0);

std::vector<std::string> g_errors;
void record_error(const char *msg) { g_errors.push_back(msg); }

// Offsets of the fixture's loaded image.
constexpr u64 SEG0_SIZE = 0x6000;
constexpr u64 SEG1_OFF = 0x200000;
constexpr u64 SEG1_SIZE = 0x3000;
constexpr u64 BSS_OFFSET = SEG1_OFF + SEG1_SIZE; // first byte past seg1's file data
constexpr u64 MEM_SPAN = SEG1_OFF + 0x5000;

// Two 2 MiB-aligned load segments around a note, each moved down from its
// file offset, with relocation sites of every kind at the edges: first
// byte, unaligned, last words of a segment, exactly at the bss bound.
TestImage standard_image()
{
    TestImage img;
    TestSegment s0;
    s0.offset = 0x1000;
    s0.paddr = PAYLOAD_PHYS_BASE;
    s0.data.resize(SEG0_SIZE);
    fill_random(s0.data.data(), s0.data.size(), 1);
    TestSegment note;
    note.type = 4;
    note.offset = 0x7000;
    note.paddr = 0;
    note.align = 4;
    note.data.assign(0x20, 0xee);
    TestSegment s1;
    s1.offset = 0x201000;
    s1.paddr = PAYLOAD_PHYS_BASE + SEG1_OFF;
    s1.memsz = 0x5000;
    s1.data.resize(SEG1_SIZE);
    fill_random(s1.data.data(), s1.data.size(), 2);
    img.segments = {s0, note, s1};
    img.relocs.r64 = {reloc_entry(0), reloc_entry(0x13), reloc_entry(SEG0_SIZE - 8), reloc_entry(SEG1_OFF + 0x2ff8)};
    img.relocs.inverse32 = {reloc_entry(0x100), reloc_entry(0x4001), reloc_entry(SEG1_OFF + 0x800)};
    img.relocs.r32 = {reloc_entry(0x40), reloc_entry(0x5ffc), reloc_entry(SEG1_OFF + 1), reloc_entry(BSS_OFFSET)};
    return img;
}

class Decompress : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_unpacker_state();
        g_errors.clear();
    }

    // Makes gz the image's payload.
    void install(std::vector<u8> gz, u32 output_size, u64 bss = BSS_OFFSET)
    {
        gz_ = std::move(gz);
        payload_data = gz_.data();
        payload_input_size = u32(gz_.size());
        payload_output_size = output_size;
        payload_mem_size = MEM_SPAN;
        payload_bss_offset = bss;
    }
    void install(const TestImage &img, const GzipOptions &opt = {})
    {
        raw_ = build_payload(img);
        install(gzip_member(raw_, opt), u32(raw_.size()));
    }

    u8 *output_room()
    {
        out_.assign(std::max<size_t>(raw_.size(), MEM_SPAN) + 0x1000, 0xcc);
        return out_.data();
    }

    void expect_loaded(const TestImage &img, u64 delta)
    {
        std::vector<u8> exp = expected_image(img, delta, MEM_SPAN);
        for (const TestSegment &s : img.segments) {
            if (s.type != PT_LOAD)
                continue;
            u64 at = s.paddr - PAYLOAD_PHYS_BASE;
            size_t len = s.data.size();
            EXPECT_EQ(0, std::memcmp(out_.data() + at, exp.data() + at, len)) << "segment at " << at;
        }
        // The 32-bit site at the bss bound lies past seg1's file data,
        // where the move left the payload's own bytes.
        u32 got, before;
        std::memcpy(&got, out_.data() + BSS_OFFSET, 4);
        std::memcpy(&before, raw_.data() + BSS_OFFSET, 4);
        EXPECT_EQ(u32(before + (delta ? u32(delta) : 0)), got);
        EXPECT_EQ(0, heap_live);
        EXPECT_EQ(heap_base, heap_next);
        EXPECT_TRUE(g_errors.empty());
        EXPECT_EQ("", serial_text());
    }

    std::vector<u8> gz_, raw_, out_;
};

struct LoadCase {
    const char *name;
    u64 delta;
    GzipOptions gzip;
};
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class DecompressLoads : public Decompress, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DecompressLoads, SegmentsAndRelocationsByteExact)
{
    const LoadCase &c = GetParam();
    TestImage img = standard_image();
    install(img, c.gzip);
    u8 *out = output_room();
    // The loader reads no field of the zero page: any access would fault.
    void *no_page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, no_page);
    current_boot_params = static_cast<boot_params *>(no_page);
    EXPECT_EQ(0x80u, decompress_and_load(out, PAYLOAD_PHYS_BASE + c.delta, record_error));
    current_boot_params = nullptr;
    munmap(no_page, 4096);
    expect_loaded(img, c.delta);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressLoads,
    ::testing::Values(LoadCase{"zero_delta", 0, {}},
                      LoadCase{"delta_32m", 0x2000000, {}},
                      LoadCase{"delta_near_1g", 0x3c000000, {}},
                      // Low words near the top carry into the high half.
                      LoadCase{"delta_carries", 0xfff000000ull, {}},
                      LoadCase{"fname_set", 0x2000000, GzipOptions{"kernel.bin", false, 9}},
                      LoadCase{"wrong_trailer_crc", 0x2000000, GzipOptions{"", true, 9}},
                      LoadCase{"stored_blocks", 0x2000000, GzipOptions{"", false, 0}}),
    [](const ::testing::TestParamInfo<LoadCase> &i) { return std::string(i.param.name); });

// The whole room after loading, stale bytes included, equals inflating the
// payload completely and then moving each load segment in program-header
// order, whether the segments move during inflation or after it.
struct LayoutCase {
    const char *name;
    std::function<void(TestImage &img)> shape;
    bool moves_while_inflating; // the layout lets segments move before the payload is complete
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class DecompressLayouts : public Decompress, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DecompressLayouts, RoomMatchesInflateThenMove)
{
    TestImage img = standard_image();
    GetParam().shape(img);
    install(img);
    u8 *out = output_room();
    std::vector<u8> ref = out_;
    std::memcpy(ref.data(), raw_.data(), raw_.size());
    for (const TestSegment &seg : img.segments)
        if (seg.type == PT_LOAD)
            std::memmove(ref.data() + (seg.paddr - PAYLOAD_PHYS_BASE), ref.data() + seg.offset, seg.data.size());
    ASSERT_EQ(0x80u, decompress_and_load(out, PAYLOAD_PHYS_BASE, record_error));
    EXPECT_TRUE(ref == out_);
    EXPECT_EQ(0, heap_live);
}

// Whether the segments move while inflating shows only in a payload cut
// short: the inflater stops before its end and the room holds either the
// payload as inflated so far or segments already moved.
TEST_P(DecompressLayouts, PayloadCutShortShowsWhetherSegmentsMovedWhileInflating)
{
    TestImage img = standard_image();
    GetParam().shape(img);
    raw_ = build_payload(img);
    std::vector<u8> gz = gzip_member(raw_);
    gz.resize(gz.size() - 8 - 4); // the trailer and the end of the relocation lists
    install(gz, u32(raw_.size()));
    u8 *out = output_room();
    ASSERT_EQ(ALL_ONES, decompress_and_load(out, PAYLOAD_PHYS_BASE, record_error));
    EXPECT_EQ(std::vector<std::string>{"read error"}, g_errors);
    u64 sources_end = 0;
    for (const TestSegment &seg : img.segments)
        sources_end = std::max<u64>(sources_end, seg.offset + seg.data.size());
    bool as_inflated = std::memcmp(out, raw_.data(), sources_end) == 0;
    EXPECT_EQ(!GetParam().moves_while_inflating, as_inflated);
    EXPECT_EQ(0, heap_live);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressLayouts,
    ::testing::Values(
        LayoutCase{"standard", [](TestImage &) {}, true},
        // The first segment spans several pieces of inflater output.
        LayoutCase{"large_first_segment",
                   [](TestImage &i) {
                       i.segments[0].data.resize(0x1f0000);
                       fill_random(i.segments[0].data.data(), i.segments[0].data.size(), 3);
                       i.segments[1].offset = 0x1f2000;
                   },
                   true},
        // Destination equal to the source.
        LayoutCase{"in_place_segment", [](TestImage &i) { i.segments[2].offset = SEG1_OFF; }, true},
        // Too many headers to examine early: everything moves afterwards.
        LayoutCase{"many_headers",
                   [](TestImage &i) {
                       TestSegment note = i.segments[1];
                       for (int k = 0; k < 7; k++)
                           i.segments.push_back(note);
                       i.segments[0].offset = 0x2000;
                   },
                   false},
        // Segments that do not follow the file order move afterwards too.
        LayoutCase{"segments_out_of_file_order",
                   [](TestImage &i) {
                       std::swap(i.segments[0], i.segments[2]);
                       i.segments[0].offset = 0x400000;
                   },
                   false},
        // File ranges that overlap: the second segment's source holds bytes
        // the first one's move has just written, so the order of the moves
        // shows.
        LayoutCase{"segments_overlapping_in_the_file",
                   [](TestImage &i) {
                       i.segments[2].offset = 0x5000;
                       i.segments[2].paddr = PAYLOAD_PHYS_BASE + 0x4000;
                   },
                   false},
        // A segment whose destination lies above its source, spanning several
        // pieces of inflater output: moved piece by piece while inflating, it
        // would overwrite its own bytes not yet moved.
        LayoutCase{"segment_moving_forward",
                   [](TestImage &i) {
                       i.segments[0].data.resize(0x1f0000);
                       fill_random(i.segments[0].data.data(), i.segments[0].data.size(), 3);
                       i.segments[0].paddr = PAYLOAD_PHYS_BASE + 0x2000;
                       i.segments[1].offset = 0x1f2000;
                   },
                   false}),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

TEST_F(Decompress, ZeroDeltaReadsNoList)
{
    // Entries far outside the image would be fatal if the lists were read.
    TestImage img = standard_image();
    img.relocs.r64 = {0x7fffffff};
    img.relocs.inverse32 = {0x10};
    img.relocs.r32 = {0xffffffff};
    install(img);
    u8 *out = output_room();
    EXPECT_EQ(0x80u, decompress_and_load(out, PAYLOAD_PHYS_BASE, record_error));
    TestImage plain = img;
    plain.relocs = {};
    expect_loaded(plain, 0);
}

TEST_F(Decompress, EmptyInverseListGoesOnToThe64BitList)
{
    TestImage img = standard_image();
    img.relocs.inverse32.clear();
    install(img);
    u8 *out = output_room();
    EXPECT_EQ(0x80u, decompress_and_load(out, PAYLOAD_PHYS_BASE + 0x4000000, record_error));
    expect_loaded(img, 0x4000000);
}

TEST_F(Decompress, AllListsEmpty)
{
    TestImage img = standard_image();
    img.relocs = {};
    install(img);
    u8 *out = output_room();
    EXPECT_EQ(0x80u, decompress_and_load(out, PAYLOAD_PHYS_BASE + 0x4000000, record_error));
    EXPECT_EQ(0, std::memcmp(out + SEG1_OFF, img.segments[2].data.data(), SEG1_SIZE));
}

TEST_F(Decompress, UsesTheDefaultHeapAndReturnsAllOfIt)
{
    // No heap set up (the UEFI path): the 64 KiB area serves the stream
    // record, the inflater's state and window, and the program headers.
    install(standard_image());
    u8 *out = output_room();
    ASSERT_EQ(0x80u, decompress_and_load(out, PAYLOAD_PHYS_BASE, record_error));
    EXPECT_EQ(reinterpret_cast<uptr>(unpack_heap_area), heap_base);
    EXPECT_EQ(heap_base + UNPACK_HEAP_SIZE, heap_limit);
    EXPECT_EQ(0, heap_live);
    EXPECT_LE(inflate_stream_size + inflate_workspace_size + 8, UNPACK_HEAP_SIZE);
}

// Gzip-stage failures: the callback hears one message, everything taken
// from the heap is returned, and the result is all ones.
struct GzipFailure {
    const char *name;
    std::function<void(std::vector<u8> &gz)> spoil;
    const char *message;
};
void PrintTo(const GzipFailure &c, std::ostream *os) { *os << c.name; }

class DecompressGzipFailures : public Decompress, public ::testing::WithParamInterface<GzipFailure> {};

TEST_P(DecompressGzipFailures, ReportsAndReturnsAllOnes)
{
    const GzipFailure &c = GetParam();
    raw_ = build_payload(standard_image());
    std::vector<u8> gz = gzip_member(raw_);
    c.spoil(gz);
    install(gz, u32(raw_.size()));
    u8 *out = output_room();
    EXPECT_EQ(ALL_ONES, decompress_and_load(out, PAYLOAD_PHYS_BASE + 0x2000000, record_error));
    EXPECT_EQ(std::vector<std::string>{c.message}, g_errors);
    EXPECT_EQ(0, heap_live);
    EXPECT_EQ(heap_base, heap_next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressGzipFailures,
    ::testing::Values(
        GzipFailure{"nine_bytes", [](std::vector<u8> &g) { g.resize(9); }, "Not a gzip file"},
        GzipFailure{"bad_id1", [](std::vector<u8> &g) { g[0] = 0x1e; }, "Not a gzip file"},
        GzipFailure{"bad_id2", [](std::vector<u8> &g) { g[1] = 0x8c; }, "Not a gzip file"},
        GzipFailure{"bad_method", [](std::vector<u8> &g) { g[2] = 7; }, "Not a gzip file"},
        // No input at all: the refill is asked and fails.
        GzipFailure{"empty", [](std::vector<u8> &g) { g.clear(); }, "Not a gzip file"},
        GzipFailure{"name_without_end",
                    [](std::vector<u8> &g) {
                        g = {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c'};
                    },
                    "header error"},
        GzipFailure{"truncated", [](std::vector<u8> &g) { g.resize(g.size() / 2); }, "read error"},
        GzipFailure{"header_only", [](std::vector<u8> &g) { g.resize(10); }, "read error"},
        // Block type 3 is reserved.
        GzipFailure{"corrupt_deflate", [](std::vector<u8> &g) { g[10] |= 0x06; }, "uncompression error"}),
    [](const ::testing::TestParamInfo<GzipFailure> &i) { return std::string(i.param.name); });

TEST_F(Decompress, NullOutput)
{
    install(standard_image());
    EXPECT_EQ(ALL_ONES, decompress_and_load(nullptr, PAYLOAD_PHYS_BASE, record_error));
    EXPECT_EQ(std::vector<std::string>{"Out of memory while allocating output buffer"}, g_errors);
    EXPECT_EQ(0, heap_live);
}

TEST_F(Decompress, NoHeapForTheStreamRecord)
{
    install(standard_image());
    heap_base = reinterpret_cast<uptr>(unpack_heap_area);
    heap_limit = heap_base + inflate_stream_size; // ending at the limit fails
    u8 *out = output_room();
    EXPECT_EQ(ALL_ONES, decompress_and_load(out, PAYLOAD_PHYS_BASE, record_error));
    EXPECT_EQ(std::vector<std::string>{"Out of memory while allocating z_stream"}, g_errors);
    EXPECT_EQ(0, heap_live);
}

TEST_F(Decompress, NoHeapForTheWorkspaceReleasesTheStreamRecord)
{
    install(standard_image());
    heap_base = reinterpret_cast<uptr>(unpack_heap_area);
    heap_limit = heap_base + ((inflate_stream_size + 7) & ~7u) + inflate_workspace_size - 1;
    u8 *out = output_room();
    EXPECT_EQ(ALL_ONES, decompress_and_load(out, PAYLOAD_PHYS_BASE, record_error));
    EXPECT_EQ(std::vector<std::string>{"Out of memory while allocating workspace"}, g_errors);
    EXPECT_EQ(0, heap_live);
    EXPECT_EQ(heap_base, heap_next);
}

TEST_F(Decompress, OutputRoomTooSmallStopsAtTheRoom)
{
    // The room ends at a page that may not be touched.
    raw_ = build_payload(standard_image());
    long page = sysconf(_SC_PAGESIZE);
    size_t room = (raw_.size() / page - 1) * page;
    u8 *map = static_cast<u8 *>(mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, map);
    ASSERT_EQ(0, mprotect(map + room, page, PROT_NONE));
    install(gzip_member(raw_), u32(room));
    EXPECT_EQ(ALL_ONES, decompress_and_load(map, PAYLOAD_PHYS_BASE + 0x2000000, record_error));
    EXPECT_EQ(std::vector<std::string>{"uncompression error"}, g_errors);
    // The inflater wrote up to the room's end and not beyond.
    EXPECT_EQ(0, std::memcmp(map + room - page, raw_.data() + room - page, page));
    EXPECT_EQ(0, heap_live);
    munmap(map, room + page);
}

// ELF and relocation failures are fatal whatever the callback is.
struct FatalCase {
    const char *name;
    std::function<void(TestImage &img)> spoil;
    const char *message;
};
void PrintTo(const FatalCase &c, std::ostream *os) { *os << c.name; }

class DecompressFatal : public Decompress, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(DecompressFatal, HaltsWithTheMessage)
{
    const FatalCase &c = GetParam();
    TestImage img = standard_image();
    c.spoil(img);
    install(img);
    u8 *out = output_room();
    EXPECT_THROW(decompress_and_load(out, PAYLOAD_PHYS_BASE + 0x2000000, record_error), CpuHalted);
    EXPECT_EQ(fatal_text(c.message), serial_text());
    EXPECT_TRUE(g_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressFatal,
    ::testing::Values(
        FatalCase{"bad_elf_magic", [](TestImage &i) { i.elf_magic = 0x464c457e; }, "Kernel is not a valid ELF file"},
        FatalCase{"segment_aligned_4k", [](TestImage &i) { i.segments[2].align = 0x1000; },
                  "Alignment of LOAD segment isn't multiple of 2MB"},
        FatalCase{"segment_aligned_3m", [](TestImage &i) { i.segments[0].align = 0x300000; },
                  "Alignment of LOAD segment isn't multiple of 2MB"},
        // 65535 program headers do not fit the 64 KiB heap.
        FatalCase{"phdrs_beyond_heap", [](TestImage &i) { i.phnum_override = 0xffff; },
                  "Failed to allocate space for phdrs"},
        FatalCase{"r32_above_bound", [](TestImage &i) { i.relocs.r32.push_back(reloc_entry(BSS_OFFSET + 1)); },
                  "32-bit relocation outside of kernel!\n"},
        FatalCase{"r32_below_output", [](TestImage &i) { i.relocs.r32.insert(i.relocs.r32.begin(), reloc_entry(-1)); },
                  "32-bit relocation outside of kernel!\n"},
        FatalCase{"inverse_above_bound",
                  [](TestImage &i) { i.relocs.inverse32.push_back(reloc_entry(BSS_OFFSET + 1)); },
                  "inverse 32-bit relocation outside of kernel!\n"},
        FatalCase{"r64_above_bound", [](TestImage &i) { i.relocs.r64.push_back(reloc_entry(BSS_OFFSET + 1)); },
                  "64-bit relocation outside of kernel!\n"}),
    [](const ::testing::TestParamInfo<FatalCase> &i) { return std::string(i.param.name); });

TEST_F(Decompress, SitesExactlyAtTheBoundAreAccepted)
{
    TestImage img = standard_image();
    img.relocs.inverse32.push_back(reloc_entry(BSS_OFFSET));
    img.relocs.r64.push_back(reloc_entry(BSS_OFFSET));
    install(img);
    u8 *out = output_room();
    std::vector<u8> before = raw_;
    EXPECT_EQ(0x80u, decompress_and_load(out, PAYLOAD_PHYS_BASE + 0x2000000, record_error));
    // All three lists touched the word at the bound: +d (32), -d (32), +d (64).
    u64 was, now;
    std::memcpy(&was, before.data() + BSS_OFFSET, 8);
    std::memcpy(&now, out + BSS_OFFSET, 8);
    EXPECT_EQ(was + 0x2000000, now);
}

TEST(Refill, NoneAlwaysFails)
{
    u8 buf[16] = {};
    EXPECT_EQ(-1, refill_none(buf, sizeof(buf)));
    EXPECT_EQ(-1, refill_none(nullptr, 0x4000));
}

} // namespace
