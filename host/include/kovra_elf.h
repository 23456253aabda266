// ELF64 records and a bounds-checked reader for relocatable x86-64 objects:
// the module build tool, the module checker and the module host's loader all
// read module files through it. Every index, offset and size taken from the
// file is checked against the file before use; a malformed file yields an
// error text, never an out-of-bounds read.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kovra_types.h"

namespace kelf {

struct Ehdr {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u64 entry;
    u64 phoff;
    u64 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
struct Shdr {
    u32 name;
    u32 type;
    u64 flags;
    u64 addr;
    u64 offset;
    u64 size;
    u32 link;
    u32 info;
    u64 addralign;
    u64 entsize;
};
struct Sym {
    u32 name;
    u8 info;
    u8 other;
    u16 shndx;
    u64 value;
    u64 size;
};
struct Rela {
    u64 offset;
    u64 info;
    s64 addend;
};
static_assert(sizeof(Ehdr) == 64 && sizeof(Shdr) == 64 && sizeof(Sym) == 24 && sizeof(Rela) == 24,
              "ELF64 record sizes");

enum : u32 {
    SHT_NULL = 0,
    SHT_PROGBITS = 1,
    SHT_SYMTAB = 2,
    SHT_STRTAB = 3,
    SHT_RELA = 4,
    SHT_NOTE = 7,
    SHT_NOBITS = 8,
    SHT_REL = 9,
    SHT_GROUP = 17,
    SHT_SYMTAB_SHNDX = 18,
};
enum : u64 {
    SHF_WRITE = 1,
    SHF_ALLOC = 2,
    SHF_EXECINSTR = 4,
    SHF_MERGE = 0x10,
    SHF_STRINGS = 0x20,
    SHF_INFO_LINK = 0x40,
    SHF_LINK_ORDER = 0x80,
    SHF_GROUP = 0x200,
};
enum : u16 { SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2, SHN_XINDEX = 0xffff };
enum : u8 { STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2 };
enum : u8 { STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4 };
enum : u16 { ET_REL = 1, EM_X86_64 = 62 };
enum : u32 {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_PLT32 = 4,
    R_X86_64_32 = 10,
    R_X86_64_32S = 11,
    R_X86_64_PC64 = 24,
};

inline u8 st_bind(u8 info) { return info >> 4; }
inline u8 st_type(u8 info) { return info & 0xf; }
inline u8 st_info(u8 bind, u8 type) { return (u8)((bind << 4) | (type & 0xf)); }
inline u32 r_sym(u64 info) { return (u32)(info >> 32); }
inline u32 r_type(u64 info) { return (u32)info; }
inline u64 r_info(u32 sym, u32 type) { return ((u64)sym << 32) | type; }

// A parsed, checked view of a relocatable ELF64 x86-64 file. The bytes are
// owned by the reader. parse() checks the header, the section table, the
// section-name table, every section's extent, the symbol table and every
// RELA section's geometry; accessors after a successful parse() stay within
// the file.
class Reader {
public:
    bool parse(std::vector<u8> bytes, std::string *error);

    const std::vector<u8> &bytes() const { return data_; }
    const Ehdr &ehdr() const { return eh_; }
    size_t section_count() const { return sh_.size(); }
    const Shdr &section(size_t i) const { return sh_[i]; }
    const std::string &section_name(size_t i) const { return names_[i]; }
    // Index of the first section with this name, or 0.
    size_t find_section(const std::string &name) const;
    size_t count_sections(const std::string &name) const;
    // The section's file bytes (empty for NOBITS).
    const u8 *section_data(size_t i) const { return sh_[i].type == SHT_NOBITS ? nullptr : data_.data() + sh_[i].offset; }
    size_t section_file_size(size_t i) const { return sh_[i].type == SHT_NOBITS ? 0 : sh_[i].size; }

    size_t symtab_index() const { return symtab_; }
    size_t symbol_count() const { return syms_.size(); }
    const Sym &symbol(size_t i) const { return syms_[i]; }
    // Name of a symbol (checked to lie inside .strtab, NUL-terminated).
    const char *symbol_name(size_t i) const { return sym_names_[i]; }

    // RELA records of a relocation section (parse() checked sizes; the
    // caller checks offsets and symbol indices against its own targets).
    size_t rela_count(size_t i) const { return sh_[i].size / sizeof(Rela); }
    Rela rela(size_t sec, size_t k) const {
        Rela r;
        std::memcpy(&r, data_.data() + sh_[sec].offset + k * sizeof(Rela), sizeof r);
        return r;
    }

private:
    std::vector<u8> data_;
    Ehdr eh_{};
    std::vector<Shdr> sh_;
    std::vector<std::string> names_;
    size_t symtab_ = 0;
    std::vector<Sym> syms_;
    std::vector<const char *> sym_names_;
};

// Reads a whole file; false with an error text on failure.
bool read_file(const std::string &path, std::vector<u8> *out, std::string *error);
bool write_file(const std::string &path, const std::vector<u8> &bytes, std::string *error);

// The NUL-separated strings of a .modinfo section, each "key=value".
std::vector<std::string> modinfo_strings(const u8 *data, size_t size);
// Values of one key, in order.
std::vector<std::string> modinfo_values(const std::vector<std::string> &strings, const std::string &key);

// Little-endian readers for unaligned fields.
inline u32 get_u32(const u8 *p) { u32 v; std::memcpy(&v, p, 4); return v; }
inline s32 get_s32(const u8 *p) { s32 v; std::memcpy(&v, p, 4); return v; }
inline u64 get_u64(const u8 *p) { u64 v; std::memcpy(&v, p, 8); return v; }
inline void put_u32(u8 *p, u32 v) { std::memcpy(p, &v, 4); }
inline void put_u64(u8 *p, u64 v) { std::memcpy(p, &v, 8); }

// SHA-1 (FIPS 180-4), for build identifiers and source versions.
void sha1(const u8 *data, size_t len, u8 out[20]);

}  // namespace kelf
