// A small reader for the ELF files of the image's two links (32-bit setup,
// 64-bit protected-mode part): sections, symbols and relocation entries,
// every field bounds-checked against the file.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace elf {

struct format_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_DYNAMIC = 6;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_DYNSYM = 11;
constexpr uint32_t SHT_INIT_ARRAY = 14;
constexpr uint32_t SHT_FINI_ARRAY = 15;
constexpr uint32_t SHT_PREINIT_ARRAY = 16;

constexpr uint64_t SHF_WRITE = 1;
constexpr uint64_t SHF_ALLOC = 2;

constexpr uint16_t ET_REL = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;

constexpr uint32_t PT_DYNAMIC = 2;
constexpr uint32_t PT_INTERP = 3;

constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_ABS = 0xfff1;

constexpr uint8_t STB_WEAK = 2;

struct section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entsize = 0;
};

struct symbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    uint16_t shndx = 0;
    uint8_t bind = 0;
    uint8_t type = 0;
};

struct relocation {
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t sym = 0;
    int64_t addend = 0;
};

struct segment {
    uint32_t type = 0;
};

struct file {
    std::string path;
    std::vector<uint8_t> bytes;
    bool is64 = false;
    uint16_t type = 0;
    uint16_t machine = 0;
    std::vector<section> sections;
    std::vector<segment> segments;
    std::vector<symbol> symbols; // of .symtab, index 0 included
    std::map<std::string, size_t> by_name; // defined symbols; global wins

    // Address of a defined symbol; throws format_error when it is missing.
    uint64_t sym(const std::string &name) const;
    bool has(const std::string &name) const { return by_name.count(name) != 0; }
    const section *find_section(const std::string &name) const;
    // Relocation entries of a SHT_REL or SHT_RELA section.
    std::vector<relocation> relocations(const section &s) const;
    // The bytes of the allocated, stored sections laid out by address from
    // 0 up to (not including) end; gaps are zero.
    std::vector<uint8_t> flatten(uint64_t end) const;
};

file load(const std::string &path);

} // namespace elf
