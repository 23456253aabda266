// The packager's rules on small ELF files: which relocation lands in which
// list, and the clear errors for files that break a rule of the payload
// format, with no output left behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "payload_pack.h"
#include "test_elf.h"

namespace {

using test_elf::kmap;

// These index fixture().segments, and symbols and relocations name their segment with them. A
// symbol uses -1 for an absolute value and -2 for an undefined one.
enum { TEXT, PERCPU, DATA };
// These are the x86-64 ELF relocation type numbers.
enum : uint32_t { R64 = 1, PC32 = 2, PLT32 = 4, R32 = 10, R32S = 11, PC64 = 24 };
// Symbol numbers (1-based) in the fixture.
enum : uint32_t { SYM_TEXT = 1, SYM_PCPU, SYM_DATA, SYM_ABS, SYM_UNDEF, SYM_BSS_START };

// Text at 16 MiB, a per-CPU segment linked at 0, data with a zero-filled
// tail; __bss_start 8 bytes before the end of the data's file bytes.
test_elf::file fixture()
{
    test_elf::file f;
    // After the first field come file offset, virtual address, physical address, file size and
    // memory size. Measured from 16 MiB, the segments go to 0, 0x200000 and 0x400000, each below
    // its file offset, as the packager demands.
    f.segments = {
        {1, 0x200000, kmap + 0x1000000, 0x1000000, 0x1000, 0x1000},
        {1, 0x400000, 0, 0x1200000, 0x100, 0x100},
        {1, 0x600000, kmap + 0x1400000, 0x1400000, 0x1000, 0x3000},
    };
    f.symbols = {
        {"text_sym", TEXT, kmap + 0x1000010},
        {"pcpu_sym", PERCPU, 0x8},
        {"data_sym", DATA, kmap + 0x1400020},
        {"abs_sym", -1, 0x1234},
        {"weak_sym", -2, 0},
        {"__bss_start", DATA, kmap + 0x1400ff8},
    };
    return f;
}

// A list entry is the low 32 bits of the site's mapped address: kmap + 0x1000100 becomes
// 0x81000100.
uint32_t entry(uint64_t kernel_address) { return (uint32_t)kernel_address; }

TEST(PackagerLists, EachReferenceLandsInItsList)
{
    test_elf::file f = fixture();
    // The first two rows are deliberately out of order, since the lists are expected in ascending
    // order. What counts is whether the stored value changes when the kernel moves: an absolute
    // reference to mapped code or data does, and a PC-relative one does only when site and target
    // do not move together.
    f.relocs = {
        {TEXT, kmap + 0x1000100, R64, SYM_TEXT},            // 64-bit list
        {TEXT, kmap + 0x1000000, R64, SYM_DATA},            // first byte of the image
        {DATA, kmap + 0x1400010, R32S, SYM_DATA, 4},        // 32-bit list
        {DATA, kmap + 0x1400014, R32, SYM_TEXT},            // 32-bit list
        {TEXT, kmap + 0x1000200, PC32, SYM_PCPU, -4},       // inverse list
        {TEXT, kmap + 0x1000204, PLT32, SYM_PCPU, -4},      // inverse list
        {TEXT, kmap + 0x1000300, PC32, SYM_TEXT, -4},       // moves with its site
        {TEXT, kmap + 0x1000304, PLT32, SYM_DATA, -4},      // moves with its site
        {TEXT, kmap + 0x1000308, PC64, SYM_DATA},           // moves with its site
        {TEXT, kmap + 0x1000400, R64, SYM_PCPU},            // per-CPU offsets are fixed
        {TEXT, kmap + 0x1000408, R32S, SYM_PCPU},
        {TEXT, kmap + 0x1000410, R64, SYM_ABS},             // absolute values are fixed
        {TEXT, kmap + 0x1000418, R32, SYM_ABS},
        {TEXT, kmap + 0x1000420, R64, SYM_UNDEF},           // undefined weak: 0
        {PERCPU, 0x10, R64, SYM_TEXT},                      // site inside the per-CPU area
        {PERCPU, 0x18, R32S, SYM_DATA},
        {PERCPU, 0x20, PC32, SYM_PCPU},                     // inside the area: fixed
        {DATA, kmap + 0x1400ff8, R64, SYM_TEXT},            // exactly at PAYLOAD_BSS_OFFSET
        {TEXT, kmap + 0x1000500, 0, 0},                     // R_X86_64_NONE
    };
    // Relocations of unloaded sections are ignored whatever their type.
    f.debug_relocs = {{-1, 0x4, 99, SYM_TEXT}};
    payload::packed_payload p = payload::pack(test_elf::build(f));

    // The per-CPU segment is linked at 0 but loaded at 0x1200000, so its site 0x10 is listed under
    // the mapped load address, kmap + 0x1200010.
    EXPECT_EQ(p.relocs64, (std::vector<uint32_t>{
                              entry(kmap + 0x1000000), entry(kmap + 0x1000100),
                              entry(kmap + 0x1200010), entry(kmap + 0x1400ff8)}));
    EXPECT_EQ(p.relocs_inv32,
              (std::vector<uint32_t>{entry(kmap + 0x1000200), entry(kmap + 0x1000204)}));
    EXPECT_EQ(p.relocs32, (std::vector<uint32_t>{entry(kmap + 0x1200018),
                                                 entry(kmap + 0x1400010), entry(kmap + 0x1400014)}));
    // Offsets count from the start of the image at 16 MiB: 0x1400ff8 - 0x1000000 = 0x400ff8.
    EXPECT_EQ(p.bss_offset, 0x400ff8u);
    // The size in memory includes the zero-filled tail: 0x400000 + 0x3000.
    EXPECT_EQ(p.mem_size, 0x403000u);
    // This equals the distance from the text to the next segment, not the 0x1000 bytes of text in
    // the file.
    EXPECT_EQ(p.text_size, 0x200000u);
    EXPECT_EQ(p.entry_offset, 0x80u);

    // Content: the ELF image without section headers, then the lists with
    // their terminators, the 32-bit list last.
    ASSERT_EQ(p.elf_image.size(), 0x601000u);
    uint64_t shoff;
    uint16_t shnum;
    // In a 64-bit ELF header the section table's offset is at 0x28 and its entry count at 0x3c.
    // Both must be 0, because the table itself is gone.
    std::memcpy(&shoff, p.elf_image.data() + 0x28, 8);
    std::memcpy(&shnum, p.elf_image.data() + 0x3c, 2);
    EXPECT_EQ(shoff, 0u);
    EXPECT_EQ(shnum, 0u);
    std::vector<uint32_t> words((p.content.size() - p.elf_image.size()) / 4);
    // Three terminators and 4 + 2 + 3 entries make 12 words, or 48 bytes.
    ASSERT_EQ(p.content.size(), p.elf_image.size() + 4 * (3 + 4 + 2 + 3));
    std::memcpy(words.data(), p.content.data() + p.elf_image.size(), words.size() * 4);
    // Each zero stands in front of its list, so a reader can start at the end of the content and
    // walk backwards, changing lists at every zero.
    std::vector<uint32_t> want = {0};
    want.insert(want.end(), p.relocs64.begin(), p.relocs64.end());
    want.push_back(0);
    want.insert(want.end(), p.relocs_inv32.begin(), p.relocs_inv32.end());
    want.push_back(0);
    want.insert(want.end(), p.relocs32.begin(), p.relocs32.end());
    EXPECT_EQ(words, want);
    // The sizes are named from the decompressor's side: its input is the gzip data and its output
    // the content.
    EXPECT_EQ(p.output_size, p.content.size());
    EXPECT_EQ(p.input_size, p.gzip.size());
}

TEST(PackagerLists, EmptyListsKeepTheirTerminators)
{
    test_elf::file f = fixture();
    f.relocs = {{TEXT, kmap + 0x1000100, R64, SYM_TEXT}};
    payload::packed_payload p = payload::pack(test_elf::build(f));
    EXPECT_TRUE(p.relocs_inv32.empty());
    EXPECT_TRUE(p.relocs32.empty());
    // Three terminators and one entry make 16 bytes. A missing zero for an empty list would make a
    // reader take one list's entries for another's.
    ASSERT_EQ(p.content.size(), p.elf_image.size() + 16);
    uint32_t tail[4];
    std::memcpy(tail, p.content.data() + p.elf_image.size(), 16);
    EXPECT_EQ(tail[0], 0u);
    EXPECT_EQ(tail[1], entry(kmap + 0x1000100));
    EXPECT_EQ(tail[2], 0u);
    EXPECT_EQ(tail[3], 0u);
}

// A case changes a valid fixture so that one rule is broken, and names a part of the error
// expected for it.
struct bad_case {
    const char *name;
    std::function<void(test_elf::file &)> breakit;
    const char *message;  // part of the error text
};

// googletest calls this to show a failing parameter by its name instead of as raw bytes.
void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

// Each change keeps the other rules intact as far as needed, so that the error under test is the
// one reported. Limits are missed narrowly where possible: a text size of 0x200001 reaches one
// byte into the per-CPU segment at 0x1200000.
const bad_case bad_cases[] = {
    {"misaligned segment", [](test_elf::file &f) { f.segments[PERCPU].align = 0x1000; },
     "alignment 0x1000 is not a multiple of 2 MiB"},
    {"alignment of zero", [](test_elf::file &f) { f.segments[DATA].align = 0; },
     "alignment 0x0 is not a multiple of 2 MiB"},
    {"descending physical order",
     [](test_elf::file &f) {
         // 0x1100000 lies below the per-CPU segment's 0x1200000. The virtual address moves along,
         // so the mapping rule still holds.
         f.segments[DATA].paddr = 0x1100000;
         f.segments[DATA].vaddr = kmap + 0x1100000;
     },
     "segments must be in ascending order"},
    {"overlapping segments",
     [](test_elf::file &f) { f.segments[TEXT].memsz = 0x200001; },
     "segments must be in ascending order"},
    {"destination above source",
     [](test_elf::file &f) {
         // The destination becomes 0x1800000 - 0x1000000 = 0x800000, above the file offset
         // 0x600000; unpacking in place could then overwrite data not yet copied.
         f.segments[DATA].paddr = 0x1800000;
         f.segments[DATA].vaddr = kmap + 0x1800000;
         // The symbols follow their segment, so __bss_start still lies inside it and causes no
         // error of its own.
         for (auto &s : f.symbols)
             if (s.segment == DATA)
                 s.value += 0x400000;
     },
     "destination offset 0x800000 lies above its source offset 0x600000"},
    {"first segment not at 16 MiB",
     [](test_elf::file &f) {
         // This comes to 0x1100000, which is still below the next segment, so the ascending order
         // is kept.
         f.segments[TEXT].paddr = 0x1200000 - 0x200000 + 0x100000;
         f.segments[TEXT].vaddr = kmap + f.segments[TEXT].paddr;
     },
     "must start at physical 0x1000000"},
    {"virtual address neither mapped nor 0",
     [](test_elf::file &f) { f.segments[DATA].vaddr = kmap + 0x1500000; },
     "is neither KERNEL_MAP_BASE + physical address"},
    {"unknown relocation type",
     [](test_elf::file &f) { f.relocs.push_back({TEXT, kmap + 0x1000100, 3, SYM_TEXT}); },
     "unsupported relocation type 3 at 0xffffffff81000100"},
    {"GOT-relative relocation",
     [](test_elf::file &f) { f.relocs.push_back({TEXT, kmap + 0x1000100, 42, SYM_TEXT}); },
     "unsupported relocation type 42"},
    {"site one byte above PAYLOAD_BSS_OFFSET",
     [](test_elf::file &f) { f.relocs.push_back({DATA, kmap + 0x1400ff9, R32S, SYM_TEXT}); },
     "relocation site out of range"},
    {"site in the zero-filled tail",
     [](test_elf::file &f) {
         // Moving __bss_start up to 0x1402000 lifts the limit on sites, so the check against the
         // file data is what refuses 0x1401000, the first address after that data.
         f.symbols[SYM_BSS_START - 1].value = kmap + 0x1402000;
         f.relocs.push_back({DATA, kmap + 0x1401000, R64, SYM_TEXT});
     },
     "does not lie in the file data of a load segment"},
    {"site straddling the end of the file data",
     [](test_elf::file &f) {
         f.symbols[SYM_BSS_START - 1].value = kmap + 0x1402000;
         // Eight bytes from 0x1400ffc reach 0x1401004, four beyond the file data, although the
         // site begins inside it.
         f.relocs.push_back({DATA, kmap + 0x1400ffc, R64, SYM_TEXT});
     },
     "does not lie in the file data of a load segment"},
    {"64-bit PC-relative reference to the per-CPU area",
     [](test_elf::file &f) { f.relocs.push_back({TEXT, kmap + 0x1000100, PC64, SYM_PCPU}); },
     "cannot be listed"},
    {"same site twice",
     [](test_elf::file &f) {
         // A site listed twice would be adjusted twice at run time, so the second entry is refused
         // even though it names another symbol.
         f.relocs.push_back({TEXT, kmap + 0x1000100, R64, SYM_TEXT});
         f.relocs.push_back({TEXT, kmap + 0x1000100, R64, SYM_DATA});
     },
     "is listed twice"},
    {"linked without --emit-relocs", [](test_elf::file &f) { f.emit_relocs = false; },
     "link the kernel proper with --emit-relocs"},
    {"entry outside the segments", [](test_elf::file &f) { f.entry = 0x1100000; },
     "entry point 0x1100000"},
    {"entry given as a virtual address", [](test_elf::file &f) { f.entry = kmap + 0x1000080; },
     "is not a physical address"},
};

class PackagerRejects : public ::testing::TestWithParam<bad_case> {};

TEST_P(PackagerRejects, WithAClearMessage)
{
    // Each case gets its own copy of the valid file, so changes do not add up.
    test_elf::file f = fixture();
    GetParam().breakit(f);
    try {
        payload::pack(test_elf::build(f));
        // FAIL() returns from the test, so a file that is wrongly accepted cannot pass. An
        // exception of another type is not caught here and fails the test too.
        FAIL() << "accepted";
    } catch (const payload::pack_error &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, PackagerRejects, ::testing::ValuesIn(bad_cases),
                         [](const ::testing::TestParamInfo<bad_case> &i) {
                             // googletest allows only letters, digits and underscores here, and
                             // the results must be unique; case names that differ only in
                             // punctuation would collide.
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

TEST(PackagerRejectsFile, BadMagicAndTruncation)
{
    std::vector<uint8_t> elf = test_elf::build(fixture());
    std::vector<uint8_t> bad = elf;
    bad[1] = 'X';
    EXPECT_THROW(payload::pack(bad), payload::pack_error);
    // At 0x300000 the text's bytes are complete, but everything from the per-CPU segment at file
    // offset 0x400000 onwards is missing.
    std::vector<uint8_t> cut(elf.begin(), elf.begin() + 0x300000);  // inside segment 1's data
    try {
        payload::pack(cut);
        FAIL() << "accepted";
    } catch (const payload::pack_error &e) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
    // Twenty bytes hold the magic but not the whole 64-byte ELF header, so the length has to be
    // checked before header fields are read.
    std::vector<uint8_t> tiny(elf.begin(), elf.begin() + 20);
    EXPECT_THROW(payload::pack(tiny), payload::pack_error);
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)data.data(), (std::streamsize)data.size());
}

// Owns a new directory for one test and deletes it with its contents at the end of the scope.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp() writes the final name into its argument, so this must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/vmk_payload_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        // ls -A includes hidden files, so a temporary file left behind would show up too. Its
        // output is sorted by name, and the expected lists rely on that.
        FILE *p = popen(("ls -A '" + path + "'").c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            std::string n = line;
            n.erase(n.find_last_not_of('\n') + 1);
            names.push_back(n);
        }
        if (p)
            pclose(p);
        return names;
    }
};

// Returns the status from std::system(), 0 on success. The tool's messages go to a log in the same
// directory, which is why "log" appears in every expected listing.
int run_tool(const temp_dir &d, const std::string &elf)
{
    std::string cmd = std::string(VMK_PAYLOAD_TOOL) + " '" + elf + "' --gz '" + d.path +
                      "/out.gz' --bin '" + d.path + "/out.bin' --header '" + d.path +
                      "/out.h' >'" + d.path + "/log' 2>&1";
    return std::system(cmd.c_str());
}

TEST(PackagerTool, FailureLeavesNoOutputAndKeepsOldOnes)
{
    temp_dir d;
    test_elf::file f = fixture();
    f.relocs.push_back({TEXT, kmap + 0x1000100, 3, SYM_TEXT});
    write_file(d.path + "/bad.elf", test_elf::build(f));
    EXPECT_NE(run_tool(d, d.path + "/bad.elf"), 0);
    std::vector<uint8_t> log = read_file(d.path + "/log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("unsupported relocation type 3"),
              std::string::npos);
    // Only the input and the log may remain: no output, not even a partial one or a temporary
    // file.
    EXPECT_EQ(d.entries(), (std::vector<std::string>{"bad.elf", "log"}));

    // Outputs of an earlier run stay as they were.
    write_file(d.path + "/out.gz", {1, 2, 3});
    EXPECT_NE(run_tool(d, d.path + "/bad.elf"), 0);
    EXPECT_EQ(read_file(d.path + "/out.gz"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(d.entries(), (std::vector<std::string>{"bad.elf", "log", "out.gz"}));
}

TEST(PackagerTool, SuccessWritesAllThreeOutputs)
{
    temp_dir d;
    write_file(d.path + "/good.elf", test_elf::build(fixture()));
    ASSERT_EQ(run_tool(d, d.path + "/good.elf"), 0);
    // The same fixture is packed in this process and compared byte for byte, gzip data included,
    // so packing must give the same result on every run.
    payload::packed_payload p = payload::pack(test_elf::build(fixture()));
    EXPECT_EQ(read_file(d.path + "/out.gz"), p.gzip);
    EXPECT_EQ(read_file(d.path + "/out.bin"), p.content);
    std::vector<uint8_t> h = read_file(d.path + "/out.h");
    std::string header(h.begin(), h.end());
    EXPECT_NE(header.find("#define PAYLOAD_BSS_OFFSET 0x400ff8\n"), std::string::npos) << header;
    EXPECT_EQ(d.entries(),
              (std::vector<std::string>{"good.elf", "log", "out.bin", "out.gz", "out.h"}));
}

} // namespace
