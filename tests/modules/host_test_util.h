// Helpers for the module host tests: the built module files and edits of
// their bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kovra_elf.h"
#include "kovra_host.h"

inline std::vector<u8> module_bytes(const char *path) {
    std::vector<u8> b;
    std::string err;
    EXPECT_TRUE(kelf::read_file(path, &b, &err)) << err;
    return b;
}

// Parsed view of a module file for locating what a test edits.
struct ModuleImage {
    std::vector<u8> bytes;
    kelf::Reader elf;
    explicit ModuleImage(const char *path) : bytes(module_bytes(path)) {
        std::string err;
        EXPECT_TRUE(elf.parse(bytes, &err)) << err;
    }
    size_t section(const char *name) const {
        size_t i = elf.find_section(name);
        EXPECT_NE(i, 0u) << name;
        return i;
    }
    // File offset of a section's data and of its header.
    size_t data_offset(const char *name) const { return elf.section(section(name)).offset; }
    size_t header_offset(size_t index) const { return elf.ehdr().shoff + index * sizeof(kelf::Shdr); }
    // File offset of the first occurrence of text within a section.
    size_t find_in(const char *name, const std::string &text) const {
        size_t i = section(name);
        const u8 *d = elf.section_data(i);
        size_t n = elf.section(i).size;
        for (size_t k = 0; k + text.size() <= n; ++k)
            if (std::memcmp(d + k, text.data(), text.size()) == 0) return elf.section(i).offset + k;
        ADD_FAILURE() << text << " not in " << name;
        return 0;
    }
};
