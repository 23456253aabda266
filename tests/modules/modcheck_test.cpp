// The module checker finds each kind of fault it is there for, on edited
// copies of real module files, and passes the files as built.
#include <cstddef>
#include <cstring>

#include "host_test_util.h"
#include "modcheck.h"

namespace {

// Matches on a fragment, so a test can leave out the parts of a message that vary. An empty list
// gives false, and an empty part would match the first finding.
bool has_finding(const std::vector<std::string> &f, const std::string &part) {
    for (const std::string &l : f)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// One finding per line, for the failure messages of the tests. An empty list gives an empty
// string.
std::string all(const std::vector<std::string> &f) {
    std::string s;
    for (const std::string &l : f) s += l + "\n";
    return s;
}

// Drops the last `entry`-byte entry of a patch list by shortening its section.
void drop_last_entry(ModuleImage &img, const char *section, u64 entry) {
    // Only the size field in the section header changes. The entry's bytes and its relocation stay
    // in the file, and no other offset moves.
    size_t at = img.header_offset(img.section(section)) + offsetof(kelf::Shdr, size);
    u64 size;
    // Copied with memcpy because an offset into a byte vector need not be aligned for a u64.
    std::memcpy(&size, &img.bytes[at], 8);
    // The section must hold at least one entry, or the unsigned size wraps to a huge value.
    size -= entry;
    std::memcpy(&img.bytes[at], &size, 8);
}

// The addend of the n-th relocation of a RELA section (file offset).
size_t addend_at(ModuleImage &img, const char *rela, size_t n) { return img.data_offset(rela) + n * 24 + 16; }
// Moves the place the n-th relocation points to by delta bytes and leaves its offset, type and
// symbol as they were. For n = 2 the addend lies 2 * 24 + 16 = 64 bytes into the section.
void add_to_addend(ModuleImage &img, const char *rela, size_t n, s64 delta) {
    size_t at = addend_at(img, rela, n);
    s64 a;
    std::memcpy(&a, &img.bytes[at], 8);
    a += delta;
    std::memcpy(&img.bytes[at], &a, 8);
}

// The counterpart of FindsEachFault: an unedited file must give no finding at all, so a check that
// fires too eagerly fails here.
TEST(ModuleChecker, PassesEveryBuiltTestModule) {
    for (const char *path : {KO_Q59_COMPRESS, KO_Q59_DECOMPRESS, KO_SWQ59_USER, KO_KDEMO}) {
        auto f = kovra_check::check_module(module_bytes(path));
        EXPECT_TRUE(f.empty()) << path << "\n" << all(f);
    }
}

struct Fault {
    const char *what;
    const char *file;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work on
    // the image alone.
    void (*edit)(ModuleImage &img);
    // A fragment of the expected message, looked up with has_finding.
    const char *finding;
};

// The edits overwrite bytes in place, so file offsets stay valid. A __versions entry is 64 bytes
// with the checksum in its first 8 and the name after it: name - 8 is the checksum's lowest byte,
// name - 5 its fourth. The '\0' added to a searched name keeps a longer name with the same start
// from matching.
const Fault kFaults[] = {
    {"an import without a __versions entry", KO_SWQ59_USER,
     [](ModuleImage &i) { i.bytes[i.find_in("__versions", std::string("kfree") + '\0')] = 'K'; },
     "undefined symbol kfree has no __versions entry"},
    {"a checksum the host does not publish", KO_SWQ59_USER,
     [](ModuleImage &i) { i.bytes[i.find_in("__versions", std::string("kfree") + '\0') - 8] ^= 4; },
     "checksum of kfree"},
    {"a checksum of a module export that differs", KO_SWQ59_USER,
     [](ModuleImage &i) { i.bytes[i.find_in("__versions", std::string("swq59_compress") + '\0') - 5] ^= 1; },
     "checksum of swq59_compress"},
    {"module_layout not last", KO_Q59_COMPRESS,
     [](ModuleImage &i) {
         // Rotates the table by one entry: A, B, module_layout becomes module_layout, A, B. Count
         // and contents stay the same, so only the order is at fault.
         size_t v = i.data_offset("__versions");
         size_t n = i.elf.section(i.section("__versions")).size / 64;
         // Saved first, because the move below overwrites the last slot.
         std::vector<u8> last(i.bytes.begin() + v + (n - 1) * 64, i.bytes.begin() + v + n * 64);
         std::memmove(&i.bytes[v + 64], &i.bytes[v], (n - 1) * 64);
         std::memcpy(&i.bytes[v], last.data(), 64);
     },
     "module_layout is not the last"},
    {"a module record of the wrong size", KO_Q59_COMPRESS,
     [](ModuleImage &i) {
         u64 v = 1152;
         // 32 is the offset of the size field in a 64-byte ELF section header. The section's data
         // stay as they are.
         std::memcpy(&i.bytes[i.header_offset(i.section(".gnu.linkonce.this_module")) + 32], &v, 8);
     },
     "module record is 1152 bytes"},
    {"the init slot moved", KO_Q59_COMPRESS,
     [](ModuleImage &i) {
         // 0x140 is 320, one 8-byte slot past 312, so slot 312 loses its relocation. The offset is
         // the first field of a RELA entry, hence no addition below.
         u64 off = 0x140;
         std::memcpy(&i.bytes[i.data_offset(".rela.gnu.linkonce.this_module")], &off, 8);
     },
     "slot at 312 is not relocated"},
    {"vermagic without its blank", KO_Q59_COMPRESS,
     [](ModuleImage &i) { i.bytes[i.find_in(".modinfo", "modversions ") + 11] = 0; }, "vermagic is not"},
    {"an __mcount_loc entry beside its call", KO_KDEMO,
     [](ModuleImage &i) { add_to_addend(i, ".rela__mcount_loc", 2, 1); }, "__mcount_loc entry 2"},
    {"a return site beside its jump", KO_KDEMO,
     [](ModuleImage &i) { add_to_addend(i, ".rela.return_sites", 0, 1); }, ".return_sites entry 0"},
    {"a call site beside its call", KO_KDEMO,
     [](ModuleImage &i) { add_to_addend(i, ".rela.call_sites", 1, 2); }, ".call_sites entry 1"},
    {"a retpoline site beside its call", KO_KDEMO,
     [](ModuleImage &i) { add_to_addend(i, ".rela.retpoline_sites", 0, -1); }, ".retpoline_sites entry 0"},
    {"a lock site beside its prefix", KO_KDEMO,
     [](ModuleImage &i) { add_to_addend(i, ".rela.smp_locks", 0, 1); }, ".smp_locks entry 0"},
    {"a static call site beside its call", KO_KDEMO,
     [](ModuleImage &i) { add_to_addend(i, ".rela.static_call_sites", 0, 1); }, ".static_call_sites entry 0"},
    {"a call left out of .call_sites", KO_KDEMO,
     [](ModuleImage &i) { drop_last_entry(i, ".call_sites", 4); }, "is missing from .call_sites"},
    {"a thunk call left out of .retpoline_sites", KO_KDEMO,
     [](ModuleImage &i) { drop_last_entry(i, ".retpoline_sites", 4); }, "is missing from .retpoline_sites"},
    {"a static call left out of .static_call_sites", KO_KDEMO,
     [](ModuleImage &i) { drop_last_entry(i, ".static_call_sites", 8); }, "is missing from .static_call_sites"},
    {"a pad entry beside its pad", KO_KDEMO,
     [](ModuleImage &i) { add_to_addend(i, ".rela__patchable_function_entries", 0, 16); }, "__patchable_function_entries entry 0"},
    {"a function without its __pfx_ symbol", KO_KDEMO,
     [](ModuleImage &i) { i.bytes[i.find_in(".strtab", std::string("__pfx_kdemo_init") + '\0') + 5] = 'X'; },
     "has no __pfx_ symbol"},
    {"an export checksum that differs", KO_Q59_COMPRESS,
     [](ModuleImage &i) { i.bytes[i.data_offset("__kcrctab")] ^= 1; }, "__kcrctab checksum of swq59_compress"},
    {"srcversion in lower case", KO_Q59_COMPRESS,
     [](ModuleImage &i) {
         // 11 is the length of "srcversion=", so the key stays intact.
         size_t at = i.find_in(".modinfo", "srcversion=") + 11;
         // 'a' is still a hex digit, which leaves the letter case as the fault.
         for (int k = 0; k < 23; ++k) i.bytes[at + k] = 'a';
     },
     "srcversion"},
    {"a parameter without parm text", KO_KDEMO,
     [](ModuleImage &i) { i.bytes[i.find_in(".modinfo", "parm=ndev")] = 'P'; }, "parameter ndev lacks parm"},
};

TEST(ModuleChecker, FindsEachFault) {
    for (const Fault &f : kFaults) {
        // Loaded anew for each row, so edits do not add up.
        ModuleImage img(f.file);
        f.edit(img);
        auto findings = kovra_check::check_module(img.bytes);
        // Other findings are allowed beside the expected one, since one edit can upset several
        // checks. A failing row does not stop the rest.
        EXPECT_TRUE(has_finding(findings, f.finding)) << f.what << ":\n" << all(findings);
    }
}

}  // namespace

namespace {

TEST(ModuleChecker, ImportCountsOfTheKnownModules) {
    // Index 8 is the '_' after "name=q59". Ending the string there keeps the length of .modinfo.
    ModuleImage img(KO_Q59_COMPRESS);
    // Rename the module q59 (name=q59, then a stray string).
    img.bytes[img.find_in(".modinfo", "name=q59_compress") + 8] = 0;
    auto f = kovra_check::check_module(img.bytes, true);
    EXPECT_TRUE(has_finding(f, "module q59 carries ")) << all(f);
    EXPECT_TRUE(has_finding(f, "its imported services give 11")) << all(f);
    // The same image without the import counts, which shows that the option and not the name alone
    // brings the message.
    EXPECT_FALSE(has_finding(kovra_check::check_module(img.bytes, false), "imported services give"));
}

}  // namespace
