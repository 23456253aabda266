// Builds payloads in the packaged format for tests and benchmarks: an ELF64
// image with chosen program headers, the three relocation lists after it,
// all in one gzip member compressed with the system zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload.h"

struct TestSegment {
    u32 type = PT_LOAD;
    u64 offset = 0;  // in the file image
    u64 paddr = 0;   // physical load address
    u64 align = 0x200000;
    u64 memsz = 0;   // 0 = same as the data
    std::vector<u8> data;
};

struct TestRelocs {
    std::vector<u32> r64, inverse32, r32;
};

struct TestImage {
    u64 entry = PAYLOAD_PHYS_BASE + 0x80;
    u32 elf_magic = 0x464c457f;
    int phnum_override = -1; // e_phnum to store instead of the real count
    std::vector<TestSegment> segments;
    TestRelocs relocs;
};

// The relocation entry of the site at offset off of the loaded image.
inline u32 reloc_entry(u64 off) { return u32(KERNEL_MAP_BASE + PAYLOAD_PHYS_BASE + off); }

// ELF image followed by 0, 64-bit list, 0, inverse list, 0, 32-bit list.
std::vector<u8> build_payload(const TestImage &img);

struct GzipOptions {
    std::string fname;    // non-empty: FLG.FNAME set and the name stored
    bool bad_crc = false; // store a wrong CRC-32 in the trailer
    int level = 9;
};
std::vector<u8> gzip_member(const std::vector<u8> &raw, const GzipOptions &opt = {});

// The loaded image the loader must produce: every load segment at its
// destination with the relocations applied for delta (not applied for 0).
std::vector<u8> expected_image(const TestImage &img, u64 delta, u64 span);

// Fills with a reproducible pseudo-random sequence.
void fill_random(u8 *p, size_t n, u32 seed);
