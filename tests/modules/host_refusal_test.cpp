// What the loader refuses: wrong version magic, checksums, unresolved
// imports, a module record of the wrong size, and damaged files. A damaged
// file is refused with a message; the loader never crashes on one.
#include <cstring>
#include <string>

#include "host_test_util.h"
#include "kovra_modversions.h"

using kovra::Host;
using kovra::LoadResult;

namespace {

TEST(Refusals, VermagicDifferingByItsTrailingBlank) {
    Host host;
    ModuleImage img(KO_Q59_COMPRESS);
    // "...modversions " becomes "...modversions" followed by an empty string.
    size_t at = img.find_in(".modinfo", "modversions ");
    img.bytes[at + std::strlen("modversions")] = 0;
    LoadResult r = host.load_image(img.bytes);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, -KOVRA_ENOEXEC);
    EXPECT_NE(r.message.find("version magic"), std::string::npos) << r.message;
    EXPECT_TRUE(host.module_names().empty());
    // The untouched file loads.
    EXPECT_TRUE(host.load_file(KO_Q59_COMPRESS));
}

TEST(Refusals, WrongChecksumOfAHostExportOrOfAModuleExport) {
    for (const char *sym : {"kmalloc_large", "swq59_compress", "module_layout"}) {
        Host host;
        ASSERT_TRUE(host.load_file(KO_Q59_COMPRESS));
        ASSERT_TRUE(host.load_file(KO_Q59_DECOMPRESS));
        ModuleImage img(KO_SWQ59_USER);
        size_t name = img.find_in("__versions", std::string(sym) + '\0');
        img.bytes[name - 8] ^= 0x01;  // the crc field in front of the name
        LoadResult r = host.load_image(img.bytes);
        EXPECT_FALSE(r) << sym;
        EXPECT_EQ(r.error, -KOVRA_EINVAL) << sym;
        EXPECT_NE(r.message.find(std::string("disagrees about version of symbol ") + sym), std::string::npos) << r.message;
        EXPECT_TRUE(host.crypto_algs().empty());
    }
}

TEST(Refusals, UnresolvedImportsWithoutTheProviders) {
    Host host;
    LoadResult r = host.load_file(KO_SWQ59_USER);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, -KOVRA_ENOENT);
    EXPECT_NE(r.message.find("Unknown symbol swq59_"), std::string::npos);
    // One provider is not enough.
    ASSERT_TRUE(host.load_file(KO_Q59_COMPRESS));
    r = host.load_file(KO_SWQ59_USER);
    EXPECT_EQ(r.error, -KOVRA_ENOENT);
    EXPECT_NE(r.message.find("Unknown symbol swq59_decompress"), std::string::npos);
    ASSERT_TRUE(host.load_file(KO_Q59_DECOMPRESS));
    EXPECT_TRUE(host.load_file(KO_SWQ59_USER));
}

TEST(Refusals, ModuleRecordOfTheWrongSize) {
    Host host;
    for (u64 size : {1152ull, 1280ull, 0ull}) {
        ModuleImage img(KO_KDEMO);
        size_t h = img.header_offset(img.section(".gnu.linkonce.this_module"));
        u64 v = size;
        std::memcpy(&img.bytes[h + offsetof(kelf::Shdr, size)], &v, 8);
        LoadResult r = host.load_image(img.bytes);
        EXPECT_FALSE(r) << size;
        EXPECT_EQ(r.error, -KOVRA_ENOEXEC);
        EXPECT_NE(r.message.find("expected 1216"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(host.net_devices().empty());
}

TEST(Refusals, SecondLoadOfTheSameModule) {
    Host host;
    ASSERT_TRUE(host.load_file(KO_Q59_COMPRESS));
    LoadResult r = host.load_file(KO_Q59_COMPRESS);
    EXPECT_EQ(r.error, -KOVRA_EEXIST);
}

// Damaged files: each edit of a good file must be refused with a message.
struct Damage {
    const char *what;
    void (*edit)(ModuleImage &img);
    const char *message;  // a part of the refusal text
    const char *file = nullptr;  // the file damaged; q59_compress when null
};

void put64(std::vector<u8> &b, size_t at, u64 v) { std::memcpy(&b[at], &v, 8); }
void put32(std::vector<u8> &b, size_t at, u32 v) { std::memcpy(&b[at], &v, 4); }
void put16(std::vector<u8> &b, size_t at, u16 v) { std::memcpy(&b[at], &v, 2); }
size_t shdr_field(ModuleImage &img, const char *sec, size_t field) {
    return img.header_offset(img.section(sec)) + field;
}
// First relocation of a section's RELA table.
size_t first_rela(ModuleImage &img, const char *rela) { return img.data_offset(rela); }

// One more __versions entry, in front of the others: the table is moved to
// the end of the file.
void add_versions_entry(ModuleImage &img, const char *name) {
    size_t v = img.data_offset("__versions");
    u64 size = img.elf.section(img.section("__versions")).size;
    std::vector<u8> table(img.bytes.begin() + v, img.bytes.begin() + v + size);
    symbol_version_entry extra{};
    extra.crc = 1;
    std::strncpy(extra.name, name, sizeof extra.name);
    table.insert(table.begin(), (const u8 *)&extra, (const u8 *)&extra + sizeof extra);
    while (img.bytes.size() % 32) img.bytes.push_back(0);
    put64(img.bytes, shdr_field(img, "__versions", offsetof(kelf::Shdr, offset)), img.bytes.size());
    put64(img.bytes, shdr_field(img, "__versions", offsetof(kelf::Shdr, size)), table.size());
    img.bytes.insert(img.bytes.end(), table.begin(), table.end());
}

const Damage kDamages[] = {
    {"empty file", [](ModuleImage &i) { i.bytes.clear(); }, "too short"},
    {"truncated header", [](ModuleImage &i) { i.bytes.resize(40); }, "too short"},
    {"bad magic", [](ModuleImage &i) { i.bytes[1] = 'X'; }, "not an ELF"},
    {"32-bit class", [](ModuleImage &i) { i.bytes[4] = 1; }, "64-bit"},
    {"big-endian", [](ModuleImage &i) { i.bytes[5] = 2; }, "little-endian"},
    {"executable type", [](ModuleImage &i) { put16(i.bytes, 16, 2); }, "relocatable"},
    {"other machine", [](ModuleImage &i) { put16(i.bytes, 18, 3); }, "x86-64"},
    {"program headers", [](ModuleImage &i) { put64(i.bytes, 32, 64); put16(i.bytes, 56, 1); }, "program headers"},
    {"section table beyond the end", [](ModuleImage &i) { put64(i.bytes, 40, i.bytes.size() - 64); }, "section table outside"},
    {"huge section count", [](ModuleImage &i) { put16(i.bytes, 60, 0xfeff); }, "section table outside"},
    {"bad name-table index", [](ModuleImage &i) { put16(i.bytes, 62, 0x7fff); }, "section-name table"},
    {"section data beyond the end",
     [](ModuleImage &i) { put64(i.bytes, shdr_field(i, ".text", offsetof(kelf::Shdr, offset)), i.bytes.size()); }, "outside the file"},
    {"section size overflowing",
     [](ModuleImage &i) { put64(i.bytes, shdr_field(i, ".data", offsetof(kelf::Shdr, size)), ~0ull - 8); }, "outside the file"},
    {"section name out of range",
     [](ModuleImage &i) { put32(i.bytes, shdr_field(i, ".text", offsetof(kelf::Shdr, name)), 0x7fffffff); }, "section name"},
    {"alignment not a power of two",
     [](ModuleImage &i) { put64(i.bytes, shdr_field(i, ".text", offsetof(kelf::Shdr, addralign)), 24); }, "alignment"},
    {"symbol table entry size",
     [](ModuleImage &i) { put64(i.bytes, shdr_field(i, ".symtab", offsetof(kelf::Shdr, entsize)), 16); }, "symbol table"},
    {"symbol name out of range",
     [](ModuleImage &i) { put32(i.bytes, i.data_offset(".symtab") + 24, 0x7fffffff); }, "symbol name"},
    {"symbol in a missing section",
     [](ModuleImage &i) {
         size_t st = i.data_offset(".symtab");
         for (size_t k = 1; k < i.elf.symbol_count(); ++k)
             if (i.elf.symbol(k).shndx != 0 && i.elf.symbol(k).shndx < 0xff00) {
                 put16(i.bytes, st + k * 24 + 6, 0x7000);
                 return;
             }
     },
     "does not exist"},
    {"relocation naming a missing symbol",
     [](ModuleImage &i) { put64(i.bytes, first_rela(i, ".rela.text") + 8, (u64)0x7fffffff << 32 | 4); }, "symbol that does not exist"},
    {"relocation offset outside its section",
     [](ModuleImage &i) { put64(i.bytes, first_rela(i, ".rela.text"), 0x7ffffff0); }, "outside section"},
    {"unsupported relocation type",
     [](ModuleImage &i) {
         size_t at = first_rela(i, ".rela.text") + 8;
         u64 info;
         std::memcpy(&info, &i.bytes[at], 8);
         put64(i.bytes, at, (info & ~0xffffffffull) | 9);  // GOTPCREL
     },
     "unsupported relocation"},
    {"relocation target out of reach",
     [](ModuleImage &i) { put64(i.bytes, first_rela(i, ".rela.text") + 16, (u64)1 << 40); }, "overflows"},
    {"two .modinfo sections",
     [](ModuleImage &i) {
         std::string n = ".modinfo";
         size_t at = i.find_in(".shstrtab", ".comment");
         std::memcpy(&i.bytes[at], ".modinfo", 9);
         (void)n;
     },
     "exactly one .modinfo"},
    {"no name in .modinfo", [](ModuleImage &i) { i.bytes[i.find_in(".modinfo", "name=")] = 'N'; }, "no name"},
    {"record name differs", [](ModuleImage &i) { i.bytes[i.data_offset(".gnu.linkonce.this_module") + 0x18] ^= 0x20; }, "record name"},
    {"__versions not a whole number of entries",
     [](ModuleImage &i) { put64(i.bytes, shdr_field(i, "__versions", offsetof(kelf::Shdr, size)), 64 * 3 + 8); }, "multiple of 64"},
    {"__versions name without NUL",
     [](ModuleImage &i) { std::memset(&i.bytes[i.data_offset("__versions") + 8], 'x', 56); }, "no terminating NUL"},
    {"__versions entry missing for an import",
     [](ModuleImage &i) {
         size_t at = i.find_in("__versions", std::string("__fentry__") + '\0');
         i.bytes[at] = 'X';
     },
     "no symbol version for __fentry__"},
    {"__versions entry for a name nobody exports", [](ModuleImage &i) { add_versions_entry(i, "no_such_export"); },
     "__versions entry for no_such_export, which nobody exports"},
    {"__versions name of 55 characters, read up to its NUL",
     [](ModuleImage &i) { add_versions_entry(i, std::string(55, 'n').c_str()); },
     "__versions entry for nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn, which"},
    {"__mcount_loc entry not at a call",
     [](ModuleImage &i) {
         size_t at = first_rela(i, ".rela__mcount_loc") + 16;
         s64 a;
         std::memcpy(&a, &i.bytes[at], 8);
         put64(i.bytes, at, (u64)(a + 1));
     },
     "__mcount_loc entry 0"},
    {"__patchable_function_entries entry not at a pad",
     [](ModuleImage &i) {
         size_t at = first_rela(i, ".rela__patchable_function_entries") + 16;
         s64 a;
         std::memcpy(&a, &i.bytes[at], 8);
         put64(i.bytes, at, (u64)(a + 16));
     },
     "__patchable_function_entries entry 0"},
    {"return site not at a return jump",
     [](ModuleImage &i) {
         size_t at = first_rela(i, ".rela.return_sites") + 16;
         s64 a;
         std::memcpy(&a, &i.bytes[at], 8);
         put64(i.bytes, at, (u64)(a - 3));
     },
     ".return_sites entry 0"},
    {"call site not at a call",
     [](ModuleImage &i) {
         size_t at = first_rela(i, ".rela.call_sites") + 16;
         s64 a;
         std::memcpy(&a, &i.bytes[at], 8);
         put64(i.bytes, at, (u64)(a + 1));
     },
     ".call_sites entry 0", KO_KDEMO},
    {"export name outside its strings",
     [](ModuleImage &i) {
         // The name field of the one export of q59_compress.
         size_t rel = i.data_offset(".rela__ksymtab") + 24 + 16;
         put64(i.bytes, rel, 4096);
     },
     "export name outside"},
};

TEST(Refusals, DamagedFilesAreRefusedWithAMessage) {
    Host::Options opt;
    opt.echo_log = false;
    Host host(opt);
    for (const Damage &d : kDamages) {
        ModuleImage img(d.file ? d.file : KO_Q59_COMPRESS);
        d.edit(img);
        LoadResult r = host.load_image(img.bytes);
        EXPECT_FALSE(r) << d.what;
        EXPECT_LT(r.error, 0) << d.what;
        EXPECT_NE(r.message.find(d.message), std::string::npos) << d.what << ": " << r.message;
        EXPECT_TRUE(host.module_names().empty()) << d.what;
    }
}

// Random damage to the file's tables (header, section table, symbols,
// relocations, strings, .modinfo, __versions, patch lists): the loader
// refuses or accepts, and never crashes. No module code runs here, since a
// damaged but well-formed file may carry damaged code.
TEST(Refusals, RandomDamageNeverCrashesTheLoader) {
    Host::Options opt;
    opt.echo_log = false;
    opt.run_module_code = false;
    Host host(opt);
    for (const char *path : {KO_Q59_COMPRESS, KO_KDEMO}) {
        ModuleImage good(path);
        std::vector<std::pair<size_t, size_t>> ranges = {{0, 64}, {good.elf.ehdr().shoff, good.elf.section_count() * 64}};
        for (size_t i = 1; i < good.elf.section_count(); ++i) {
            const kelf::Shdr &s = good.elf.section(i);
            bool code = s.flags & 4;
            if (!code && s.type != 8 && s.size) ranges.push_back({s.offset, s.size});
        }
        u64 seed = 0x9e3779b97f4a7c15ull;
        auto next = [&]() {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return seed;
        };
        int refused = 0;
        for (int round = 0; round < 4000; ++round) {
            std::vector<u8> b = good.bytes;
            int edits = 1 + (int)(next() % 4);
            for (int e = 0; e < edits; ++e) {
                auto &rg = ranges[next() % ranges.size()];
                size_t at = rg.first + next() % rg.second;
                switch (next() % 3) {
                case 0: b[at] ^= (u8)(1u << (next() % 8)); break;
                case 1: b[at] = (u8)next(); break;
                default: b[at] = 0xff; break;
                }
            }
            if (next() % 16 == 0) b.resize(next() % b.size());
            LoadResult r = host.load_image(b);
            if (!r) {
                ++refused;
                EXPECT_FALSE(r.message.empty());
            } else {
                EXPECT_EQ(host.unload(r.module), 0);
            }
        }
        EXPECT_GT(refused, 1500) << path;
        EXPECT_TRUE(host.module_names().empty());
    }
}

}  // namespace
