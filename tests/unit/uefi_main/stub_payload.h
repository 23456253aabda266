// The kernel the stub tests unpack: one load segment with one 64-bit
// relocation site, entry at +0x80, installed as the image's payload.
#pragma once

#include <cstring>
#include <vector>

#include "payload.h"
#include "payload_builder.h"

constexpr u64 STUB_TEST_SITE = 0x100;
constexpr u64 STUB_TEST_SEG_SIZE = 0x2000;
constexpr u64 STUB_TEST_MEM_SPAN = 0x400000;

inline TestImage stub_test_kernel()
{
    TestImage img;
    TestSegment s;
    s.offset = 0x1000;
    s.paddr = PAYLOAD_PHYS_BASE;
    s.data.assign(STUB_TEST_SEG_SIZE, 0x5a);
    const u64 link = KERNEL_MAP_BASE + PAYLOAD_PHYS_BASE + STUB_TEST_SITE;
    std::memcpy(s.data.data() + STUB_TEST_SITE, &link, 8);
    s.memsz = STUB_TEST_MEM_SPAN;
    img.segments = {s};
    img.relocs.r64 = {reloc_entry(STUB_TEST_SITE)};
    return img;
}

// Makes member (by default the intact gzip member of stub_test_kernel) the
// payload; it stays alive until the next call.
inline void install_stub_test_payload(std::vector<u8> member = {})
{
    static std::vector<u8> gz;
    const std::vector<u8> raw = build_payload(stub_test_kernel());
    gz = member.empty() ? gzip_member(raw) : std::move(member);
    payload_data = gz.data();
    payload_input_size = (u32)gz.size();
    payload_output_size = (u32)raw.size();
    payload_mem_size = STUB_TEST_MEM_SPAN;
    payload_text_size = 0x1000000;
    payload_bss_offset = STUB_TEST_SEG_SIZE;
}
