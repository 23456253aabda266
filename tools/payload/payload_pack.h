// The payload packager: turns the kernel proper's ELF image (linked with its
// relocations kept) into the boot image's payload.
//
// Payload = one gzip member (header 1f 8b 08, FLG 0, MTIME 0, XFL 2, OS 3;
// raw deflate; CRC-32 and size trailer) whose content is
//   the ELF image (headers and segment data, no section headers), then
//   u32 0, the 64-bit list, u32 0, the inverse 32-bit list, u32 0, the
//   32-bit list, each sorted ascending, ending at the end of the content.
// An entry is the low 32 bits of the kernel-map address of a field to adjust.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace payload {

constexpr uint64_t kernel_map_base = 0xffffffff80000000ull;
constexpr uint64_t kernel_map_size = 0x40000000ull;
constexpr uint64_t phys_base = 0x1000000ull;
constexpr uint64_t segment_align = 0x200000ull;

// A rule of the payload format broken by the input; the message says which.
struct pack_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct packed_payload {
    std::vector<uint8_t> elf_image;      // ELF part of the content
    std::vector<uint32_t> relocs64;      // sorted
    std::vector<uint32_t> relocs_inv32;  // sorted
    std::vector<uint32_t> relocs32;      // sorted
    std::vector<uint8_t> content;        // elf_image + lists (payload.bin)
    std::vector<uint8_t> gzip;           // payload.gz
    uint64_t input_size = 0;             // bytes of the gzip member
    uint64_t output_size = 0;            // bytes of the content
    uint64_t mem_size = 0;               // first load address to end of memory
    uint64_t text_size = 0;              // text segment, rounded up to 2 MiB
    uint64_t bss_offset = 0;             // start of the zero-initialised data
    uint64_t inplace_excess = 0;         // see measure_inplace_excess
    uint64_t entry_offset = 0;           // e_entry - phys_base
};

// Derives everything from the ELF file's bytes. Throws pack_error.
packed_payload pack(const std::vector<uint8_t> &elf);

// The relocation lists alone (also checks the ELF's segments). Throws
// pack_error.
void derive_relocations(const std::vector<uint8_t> &elf, packed_payload &out);

// One deterministic gzip member of data: the fixed header, deflate data at
// libdeflate's highest level (12), the CRC-32 and size trailer. Throws
// pack_error.
std::vector<uint8_t> gzip_member(const std::vector<uint8_t> &data);

// How far the inflater's output runs ahead of its input: the largest value,
// at any point of the stream, of bytes written minus bytes of the member
// consumed (header included), found by inflating one input byte at a time.
// Also checks that the member inflates to expected. Throws pack_error.
uint64_t measure_inplace_excess(const std::vector<uint8_t> &member,
                                const std::vector<uint8_t> &expected);

// Text of payload_constants.h; the include guard is made from guard_name
// (the header's file name).
std::string constants_header(const packed_payload &p, const std::string &source_name,
                             const std::string &guard_name = "payload_constants.h");

// Writes the outputs, each through a temporary file renamed into place; on
// any failure no output is replaced and no temporary file remains. Empty
// paths are skipped. Throws pack_error.
struct output_paths {
    std::string gzip;
    std::string content;
    std::string header;
};
void write_outputs(const packed_payload &p, const output_paths &paths,
                   const std::string &source_name);

} // namespace payload
