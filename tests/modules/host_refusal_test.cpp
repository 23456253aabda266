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
    // The blank is overwritten, not removed, so the file keeps its length and the offsets of later
    // sections stay right.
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
        // The NUL is part of the search text, so that a longer name that begins with sym does not
        // match.
        size_t name = img.find_in("__versions", std::string(sym) + '\0');
        // An entry is 8 bytes of crc and 56 of name. Eight bytes before the name lies the lowest
        // crc byte, and flipping its bit 0 gives a value that differs from the right one, whatever
        // checksum the build produced.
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
    // Either missing function may be reported first, so only the common start of the two names is
    // checked. Further down, with one provider loaded, the full name is known.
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
        // Copied bytewise because the field's place in the byte vector need not be aligned for a
        // u64. Just the header changes; the section's data stays as it was.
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
    const char *params = "";     // given at load
};

// The three helpers write in the byte order of the machine, which on x86-64 is the little-endian
// order of the file. The caller keeps at plus the width within b.
void put64(std::vector<u8> &b, size_t at, u64 v) { std::memcpy(&b[at], &v, 8); }
void put32(std::vector<u8> &b, size_t at, u32 v) { std::memcpy(&b[at], &v, 4); }
void put16(std::vector<u8> &b, size_t at, u16 v) { std::memcpy(&b[at], &v, 2); }
// Gives the place in the file of one field of a section's header, so it is for changing what the
// header says; data_offset leads to the section's contents.
size_t shdr_field(ModuleImage &img, const char *sec, size_t field) {
    return img.header_offset(img.section(sec)) + field;
}
// First relocation of a section's RELA table.
size_t first_rela(ModuleImage &img, const char *rela) { return img.data_offset(rela); }

// A section's flags, with some cleared and some set.
void set_flags(ModuleImage &img, const char *sec, u64 clear, u64 set) {
    size_t at = shdr_field(img, sec, offsetof(kelf::Shdr, flags));
    u64 f;
    std::memcpy(&f, &img.bytes[at], 8);
    put64(img.bytes, at, (f & ~clear) | set);
}

// Points the relocation of a RELA section that patches offset `place` at a
// symbol (a section's name: its section symbol) plus addend.
void retarget(ModuleImage &img, const char *rela, u64 place, const char *symbol, s64 addend) {
    u32 sym = 0;
    size_t sec = img.elf.find_section(symbol);
    for (size_t k = 1; k < img.elf.symbol_count() && !sym; ++k) {
        const kelf::Sym &y = img.elf.symbol(k);
        // A section is looked for by type and section index, since section symbols usually have no
        // name of their own.
        if (sec ? kelf::st_type(y.info) == kelf::STT_SECTION && y.shndx == sec : !std::strcmp(img.elf.symbol_name(k), symbol))
            sym = (u32)k;
    }
    ASSERT_NE(sym, 0u) << symbol;
    size_t r = img.section(rela);
    for (size_t k = 0; k < img.elf.rela_count(r); ++k) {
        kelf::Rela e = img.elf.rela(r, k);
        if (e.offset != place) continue;
        size_t at = img.elf.section(r).offset + k * sizeof(kelf::Rela);
        // r_info joins the symbol number and the type in one 64-bit word, so the old type has to
        // be put back with the new symbol.
        put64(img.bytes, at + 8, kelf::r_info(sym, kelf::r_type(e.info)));
        put64(img.bytes, at + 16, (u64)addend);
        return;
    }
    ADD_FAILURE() << "no relocation at " << place << " in " << rela;
}

// A second section of the same name and header as `of`, holding `data`:
// its bytes and the whole section table are moved to the end of the file.
void add_section_like(ModuleImage &img, const char *of, const std::vector<u8> &data) {
    kelf::Shdr sh = img.elf.section(img.section(of));
    while (img.bytes.size() % 64) img.bytes.push_back(0);
    sh.offset = img.bytes.size();
    sh.size = data.size();
    img.bytes.insert(img.bytes.end(), data.begin(), data.end());
    const kelf::Ehdr &eh = img.elf.ehdr();
    std::vector<u8> table(img.bytes.begin() + eh.shoff, img.bytes.begin() + eh.shoff + eh.shnum * sizeof(kelf::Shdr));
    table.insert(table.end(), (const u8 *)&sh, (const u8 *)&sh + sizeof sh);
    while (img.bytes.size() % 64) img.bytes.push_back(0);
    put64(img.bytes, offsetof(kelf::Ehdr, shoff), img.bytes.size());
    put16(img.bytes, offsetof(kelf::Ehdr, shnum), (u16)(eh.shnum + 1));
    img.bytes.insert(img.bytes.end(), table.begin(), table.end());
}

// The place the first relocation of a RELA section patches.
u64 first_place(ModuleImage &img, const char *rela) { return img.elf.rela(img.section(rela), 0).offset; }

// One more __versions entry, in front of the others: the table is moved to
// the end of the file.
void add_versions_entry(ModuleImage &img, const char *name) {
    size_t v = img.data_offset("__versions");
    u64 size = img.elf.section(img.section("__versions")).size;
    // Copied before the file grows, because growing the vector can move its storage and invalidate
    // these iterators.
    std::vector<u8> table(img.bytes.begin() + v, img.bytes.begin() + v + size);
    symbol_version_entry extra{};
    extra.crc = 1;
    // The name field has 56 bytes. A name of 55 characters still ends in a NUL, which the zeroed
    // record and the padding of strncpy provide; one of 56 or more would be left without.
    std::strncpy(extra.name, name, sizeof extra.name);
    table.insert(table.begin(), (const u8 *)&extra, (const u8 *)&extra + sizeof extra);
    while (img.bytes.size() % 32) img.bytes.push_back(0);
    // Must run after the padding and before the table is appended: at this moment the file size is
    // the offset at which the copy will start. A file of 1000 bytes is padded to 1024, and that is
    // the new offset.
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
    {"symbol in the section one past the last",
     [](ModuleImage &i) {
         size_t st = i.data_offset(".symtab");
         for (size_t k = 1; k < i.elf.symbol_count(); ++k)
             if (i.elf.symbol(k).shndx != 0 && i.elf.symbol(k).shndx < 0xff00) {
                 put16(i.bytes, st + k * 24 + 6, (u16)i.elf.section_count());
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
    // The loader reads one table: a second one, with a checksum the host
    // does not publish, must not go unread.
    {"second __versions section with a wrong checksum",
     [](ModuleImage &i) {
         size_t v = i.section("__versions");
         std::vector<u8> table(i.elf.section_data(v), i.elf.section_data(v) + i.elf.section(v).size);
         table[0] ^= 1;
         add_section_like(i, "__versions", table);
     },
     "more than one __versions section"},
    {"__versions zero-filled", [](ModuleImage &i) { put32(i.bytes, shdr_field(i, "__versions", offsetof(kelf::Shdr, type)), 8); },
     "__versions section is zero-filled"},
    {"module record zero-filled",
     [](ModuleImage &i) { put32(i.bytes, shdr_field(i, ".gnu.linkonce.this_module", offsetof(kelf::Shdr, type)), 8); },
     ".gnu.linkonce.this_module section is zero-filled"},
    {"relocation against the section symbol of a section that is not loaded",
     [](ModuleImage &i) { retarget(i, ".rela.text", first_place(i, ".rela.text"), ".comment", 0); },
     "relocation against section .comment, which is not loaded"},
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
    // Handed out after init, when the init code is gone.
    {"export in init code",
     [](ModuleImage &i) { retarget(i, ".rela__ksymtab", 0, ".init.text", 0); },
     "export swq59_compress outside the module's lasting memory"},
    {"export named twice",
     [](ModuleImage &i) {
         // The second export's name: the first one's.
         size_t r = i.section(".rela__ksymtab"), first = 0, second = 0;
         for (size_t k = 0; k < i.elf.rela_count(r); ++k) {
             u64 place = i.elf.rela(r, k).offset;
             if (place == 4) first = i.elf.section(r).offset + k * sizeof(kelf::Rela);
             if (place == 16) second = i.elf.section(r).offset + k * sizeof(kelf::Rela);
         }
         ASSERT_TRUE(first && second);
         std::memcpy(&i.bytes[second + 8], &i.bytes[first + 8], 16);
     },
     "exports NS5937_init twice", KO_5937},
    {"exports without __ksymtab_strings",
     [](ModuleImage &i) { i.bytes[i.find_in(".shstrtab", "__ksymtab_strings") + 10] = 'S'; },
     "__ksymtab without __ksymtab_strings"},
    // Switching the message on after init writes a branch to the target
    // into lasting code.
    {"jump of lasting code into init code", [](ModuleImage &i) { retarget(i, ".rela__jump_table", 4, ".init.text", 0); },
     "__jump_table entry 0 of lasting code jumps outside the module's lasting code", KO_KDEMO},
    // The records the host writes, and the pointers it follows after init,
    // when the init sections are gone.
    {"module record not writable", [](ModuleImage &i) { set_flags(i, ".gnu.linkonce.this_module", 1, 0); },
     ".gnu.linkonce.this_module must be allocated, writable, not executable and aligned to 64", KO_KDEMO},
    {"module record executable", [](ModuleImage &i) { set_flags(i, ".gnu.linkonce.this_module", 0, 4); },
     ".gnu.linkonce.this_module must be allocated", KO_KDEMO},
    {"module record aligned to 32",
     [](ModuleImage &i) { put64(i.bytes, shdr_field(i, ".gnu.linkonce.this_module", offsetof(kelf::Shdr, addralign)), 32); },
     ".gnu.linkonce.this_module must be allocated", KO_KDEMO},
    {"__dyndbg not writable", [](ModuleImage &i) { set_flags(i, "__dyndbg", 1, 0); }, "__dyndbg must be writable and not executable",
     KO_KDEMO},
    {"__dyndbg executable", [](ModuleImage &i) { set_flags(i, "__dyndbg", 0, 4); }, "__dyndbg must be writable", KO_KDEMO},
    {"parameter variable in the __param records",
     [](ModuleImage &i) { retarget(i, ".rela__param", 0x20, "__param", 0); }, "parameter ndev variable is not writable module data",
     KO_KDEMO},
    {"parameter variable is the exit slot",
     [](ModuleImage &i) { retarget(i, ".rela__param", 0x20, "__this_module", 0x470); }, "ndev variable is not writable", KO_KDEMO},
    // Setting the option would overwrite a record the host reads back: a
    // debug descriptor's format pointer, a jump-table entry.
    {"parameter variable is a debug-message format pointer",
     [](ModuleImage &i) { retarget(i, ".rela__param", 0x20, "__dyndbg", 0x18); }, "ndev variable is not writable", KO_KDEMO},
    {"parameter variable in the __jump_table records",
     [](ModuleImage &i) { retarget(i, ".rela__param", 0x20, "__jump_table", 0); }, "ndev variable is not writable", KO_KDEMO},
    {"parameter variable read-only", [](ModuleImage &i) { retarget(i, ".rela__param", 0x20, ".rodata", 0); },
     "ndev variable is not writable", KO_KDEMO},
    {"parameter variable misaligned", [](ModuleImage &i) { retarget(i, ".rela__param", 0x20, ".data", 0x79); },
     "ndev variable is not writable", KO_KDEMO},
    {"parameter variable in init data", [](ModuleImage &i) { retarget(i, ".rela__param", 0x20, ".init.data", 0); },
     "ndev variable is not writable", KO_KDEMO},
    {"parameter name in init code", [](ModuleImage &i) { retarget(i, ".rela__param", 0, ".init.text", 0); },
     "parameter name outside the module's lasting memory", KO_KDEMO},
    {"debug-message format in init data", [](ModuleImage &i) { retarget(i, ".rela__dyndbg", 0x18, ".init.data", 7); },
     "__dyndbg format outside the module's lasting memory", KO_KDEMO},
    // Names and formats are read up to their NUL after the load: no write
    // may reach them. Setting this parameter at load writes its own name
    // and leaves it unterminated.
    {"parameter name on its own variable, set at load",
     [](ModuleImage &i) { retarget(i, ".rela__param", 0, "msg_enable", 0); },
     "parameter name in .bss, which is not read-only data", KO_5937, "=0x41414141 x=1"},
    {"parameter name in writable data", [](ModuleImage &i) { retarget(i, ".rela__param", 0, ".data", 0x10); },
     "parameter name in .data, which is not read-only data", KO_KDEMO},
    {"parameter name in code", [](ModuleImage &i) { retarget(i, ".rela__param", 0, ".text", 0); },
     "parameter name in .text, which is not read-only data", KO_KDEMO},
    {"debug-message format in writable data", [](ModuleImage &i) { retarget(i, ".rela__dyndbg", 0x18, ".data", 0x10); },
     "__dyndbg format in .data, which is not read-only data", KO_KDEMO},
    // Switching the message on writes its key.
    {"debug-message format on its own key", [](ModuleImage &i) { retarget(i, ".rela__dyndbg", 0x18, "__dyndbg", 40); },
     "__dyndbg format in __dyndbg, which is not read-only data", KO_KDEMO},
    {"init slot at data", [](ModuleImage &i) { retarget(i, ".rela.gnu.linkonce.this_module", 0x138, ".data", 0); },
     "init slot does not point into the module's code", KO_KDEMO},
    {"exit slot at init code", [](ModuleImage &i) { retarget(i, ".rela.gnu.linkonce.this_module", 0x470, "init_module", 0); },
     "exit slot does not point into the module's lasting code", KO_KDEMO},
    {"exit slot at data", [](ModuleImage &i) { retarget(i, ".rela.gnu.linkonce.this_module", 0x470, ".data", 0); },
     "exit slot does not point into the module's lasting code", KO_KDEMO},
};

TEST(Refusals, DamagedFilesAreRefusedWithAMessage) {
    Host::Options opt;
    opt.echo_log = false;
    Host host(opt);
    for (const Damage &d : kDamages) {
        ModuleImage img(d.file ? d.file : KO_Q59_COMPRESS);
        d.edit(img);
        LoadResult r = host.load_image(img.bytes, d.params);
        EXPECT_FALSE(r) << d.what;
        EXPECT_LT(r.error, 0) << d.what;
        EXPECT_NE(r.message.find(d.message), std::string::npos) << d.what << ": " << r.message;
        EXPECT_TRUE(host.module_names().empty()) << d.what;
        if (r) host.unload(r.module);  // so that the next row is judged alone
    }
}

// A PC32 relocation of .text against .text itself has the value addend -
// place wherever the module lies: at the signed 32-bit limits it is
// applied, one past them the file is refused. No module code runs (the
// patched instruction is nonsense).
TEST(Refusals, Pc32RelocationAtTheSigned32BitLimits) {
    Host::Options opt;
    opt.echo_log = false;
    opt.run_module_code = false;
    Host host(opt);
    const struct {
        s64 value;
        bool applied;
    } cases[] = {
        {INT32_MAX, true},
        {(s64)INT32_MAX + 1, false},
        {INT32_MIN, true},
        {(s64)INT32_MIN - 1, false},
    };
    for (const auto &c : cases) {
        ModuleImage img(KO_Q59_COMPRESS);
        size_t rt = img.section(".rela.text"), text = img.section(".text");
        u64 place = ~0ull;
        for (size_t k = 0; k < img.elf.rela_count(rt) && place == ~0ull; ++k)
            if (kelf::r_type(img.elf.rela(rt, k).info) == kelf::R_X86_64_PC32) place = img.elf.rela(rt, k).offset;
        ASSERT_NE(place, ~0ull);
        retarget(img, ".rela.text", place, ".text", c.value + (s64)place);
        LoadResult r = host.load_image(img.bytes);
        EXPECT_EQ((bool)r, c.applied) << c.value << ": " << r.message;
        if (!r) {
            EXPECT_NE(r.message.find("overflows"), std::string::npos) << c.value << ": " << r.message;
            EXPECT_TRUE(host.module_names().empty()) << c.value;
            continue;
        }
        // .text found through a function of it.
        u64 fn = 0;
        for (size_t k = 1; k < img.elf.symbol_count() && !fn; ++k)
            if (img.elf.symbol(k).shndx == text && !std::strcmp(img.elf.symbol_name(k), "swq59_compress"))
                fn = host.module_symbol(r.module, "swq59_compress") - img.elf.symbol(k).value;
        ASSERT_NE(fn, 0u);
        s32 got;
        std::memcpy(&got, (const u8 *)fn + place, 4);
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(host.unload(r.module), 0);
    }
}

}  // namespace
