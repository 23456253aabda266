/*
 * Turns a TestImage into the bytes a loader reads and, separately, into the memory it should leave
 * behind. build_payload lays out ELF header, program headers, segment data and relocation lists,
 * and gzip_member wraps such bytes in a single member. expected_image works from the same
 * TestImage without parsing the built payload, so a test can compare the loader's result with an
 * independent one. Layout and expectation have to change together when the format does.
 */
#include "payload_builder.h"

#include <cstring>
#include <stdexcept>

#include <zlib.h>

// The put helpers overwrite bytes that must already exist in the vector, in the host's byte order,
// which has to be little-endian to match the ELF header written below.
static void put16(std::vector<u8> &v, size_t at, u16 x) { std::memcpy(&v[at], &x, 2); }
static void put32(std::vector<u8> &v, size_t at, u32 x) { std::memcpy(&v[at], &x, 4); }
static void put64(std::vector<u8> &v, size_t at, u64 x) { std::memcpy(&v[at], &x, 8); }

void fill_random(u8 *p, size_t n, u32 seed)
{
    // The added 1 gives seed 0 a nonzero start; the shift-and-xor steps would keep a zero state at
    // zero for the whole buffer.
    u64 s = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < n; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        p[i] = u8(s >> 24);
    }
}

std::vector<u8> build_payload(const TestImage &img)
{
    const size_t phoff = 64, phsize = 56;
    // The file must reach past the headers and past the furthest segment end; gaps between them
    // stay zero.
    size_t end = phoff + phsize * img.segments.size();
    for (const TestSegment &s : img.segments)
        end = std::max<size_t>(end, s.offset + s.data.size());
    std::vector<u8> out(end, 0);

    put32(out, 0, img.elf_magic);
    out[4] = 2; // ELFCLASS64
    out[5] = 1; // little-endian
    out[6] = 1;
    put16(out, 0x10, 2);    // ET_EXEC
    put16(out, 0x12, 0x3e); // x86-64
    put32(out, 0x14, 1);
    put64(out, 0x18, img.entry);
    put64(out, 0x20, phoff);
    put16(out, 0x34, 64);
    put16(out, 0x36, phsize);
    // An override of 0 or more is stored as given, so a test can state a count that differs from
    // the headers really written.
    put16(out, 0x38, u16(img.phnum_override >= 0 ? img.phnum_override : int(img.segments.size())));
    for (size_t i = 0; i < img.segments.size(); i++) {
        const TestSegment &s = img.segments[i];
        size_t ph = phoff + i * phsize;
        put32(out, ph + 0x00, s.type);
        put32(out, ph + 0x04, 7);
        put64(out, ph + 0x08, s.offset);
        put64(out, ph + 0x10, KERNEL_MAP_BASE + s.paddr);
        put64(out, ph + 0x18, s.paddr);
        put64(out, ph + 0x20, s.data.size());
        put64(out, ph + 0x28, s.memsz ? s.memsz : s.data.size());
        put64(out, ph + 0x30, s.align);
    }
    for (const TestSegment &s : img.segments)
        if (!s.data.empty()) {
            // Data placed over the headers would corrupt them silently. With two segments the
            // headers end at 64 + 2 * 56 = 176, the lowest offset accepted.
            if (s.offset < phoff + phsize * img.segments.size())
                throw std::logic_error("segment data over the ELF headers");
            std::memcpy(&out[s.offset], s.data.data(), s.data.size());
        }

    auto word = [&out](u32 w) {
        size_t at = out.size();
        out.resize(at + 4);
        put32(out, at, w);
    };
    // The zero in front of a list is its end mark for a reader that walks backwards from the end
    // of the payload, so no entry may itself be 0.
    word(0);
    for (u32 e : img.relocs.r64)
        word(e);
    word(0);
    for (u32 e : img.relocs.inverse32)
        word(e);
    word(0);
    for (u32 e : img.relocs.r32)
        word(e);
    return out;
}

std::vector<u8> gzip_member(const std::vector<u8> &raw, const GzipOptions &opt)
{
    // ID1 ID2 CM FLG MTIME(4) XFL OS, then the name when FNAME is set.
    const u8 header[10] = {0x1f, 0x8b, 0x08, u8(opt.fname.empty() ? 0 : 0x08), 0, 0, 0, 0, 0x02, 0x03};
    std::vector<u8> out(header, header + sizeof(header));
    for (char c : opt.fname)
        out.push_back(u8(c));
    if (!opt.fname.empty())
        out.push_back(0);
    z_stream zs{};
    // Negative window bits select raw deflate, because the gzip header and trailer are written by
    // hand here.
    if (deflateInit2(&zs, opt.level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    size_t head = out.size();
    // deflateBound leaves enough room for the single Z_FINISH call to complete; the surplus is cut
    // off afterwards.
    out.resize(head + deflateBound(&zs, raw.size()));
    zs.next_in = const_cast<Bytef *>(raw.data());
    zs.avail_in = uInt(raw.size());
    zs.next_out = out.data() + head;
    zs.avail_out = uInt(out.size() - head);
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(head + zs.total_out);
    deflateEnd(&zs);

    u32 crc = u32(crc32(0, raw.data(), uInt(raw.size())));
    if (opt.bad_crc)
        crc ^= 0x5a5a5a5a;
    u32 isize = u32(raw.size());
    for (u32 w : {crc, isize})
        for (int i = 0; i < 4; i++)
            out.push_back(u8(w >> (8 * i)));
    return out;
}

std::vector<u8> expected_image(const TestImage &img, u64 delta, u64 span)
{
    std::vector<u8> exp(span, 0);
    for (const TestSegment &s : img.segments)
        if (s.type == PT_LOAD && !s.data.empty())
            std::memcpy(&exp[s.paddr - PAYLOAD_PHYS_BASE], s.data.data(), s.data.size());
    // A zero delta means the image runs where it was linked, so the sites keep their stored
    // values.
    if (delta == 0)
        return exp;
    // Sign extension brings back the upper half that reloc_entry cut off; taking away both bases
    // then leaves the offset in the image.
    auto site = [](u32 e) { return size_t(u64(s64(s32(e))) - KERNEL_MAP_BASE - PAYLOAD_PHYS_BASE); };
    for (u32 e : img.relocs.r32) {
        u32 v;
        std::memcpy(&v, &exp[site(e)], 4);
        v += u32(delta);
        std::memcpy(&exp[site(e)], &v, 4);
    }
    for (u32 e : img.relocs.inverse32) {
        u32 v;
        std::memcpy(&v, &exp[site(e)], 4);
        // Inverse sites shrink by the amount the image moves up, modulo 2^32.
        v -= u32(delta);
        std::memcpy(&exp[site(e)], &v, 4);
    }
    for (u32 e : img.relocs.r64) {
        u64 v;
        std::memcpy(&v, &exp[site(e)], 8);
        v += delta;
        std::memcpy(&exp[site(e)], &v, 8);
    }
    return exp;
}
