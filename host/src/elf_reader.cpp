// Bounds-checked reading of relocatable ELF64 x86-64 files.
#include "kovra_elf.h"

#include <cstdio>

namespace kelf {

namespace {

// Takes in an ELF64 object held in memory and refuses it unless its tables hold together; file
// reading and writing, .modinfo splitting and a SHA-1 digest sit beside that. Reader::parse takes
// over the bytes and copies out headers, names and symbols, testing offsets and indices before
// using them, so that the loader can later index sections, symbols and relocations directly.
// Section index 0 is the reserved null section and doubles as "not found". A failed check returns
// through fail, which fills the error text if the caller gave one and yields false.
bool fail(std::string *error, const std::string &text) {
    if (error) *error = text;
    return false;
}

// True when [off, off + len) lies within a buffer of size total.
bool within(u64 off, u64 len, u64 total) {
    // The test subtracts because off + len could wrap: off 0xfffffffffffffff0 with len 0x20 sums
    // to 0x10 and would pass as a sum, but here off <= total already fails. The first test also
    // keeps total - off from wrapping.
    return off <= total && len <= total - off;
}

}  // namespace

bool Reader::parse(std::vector<u8> bytes, std::string *error) {
    // Results of an earlier parse are dropped first, so a Reader can be used again. After a failed
    // parse the tables may be partly filled.
    data_ = std::move(bytes);
    sh_.clear();
    names_.clear();
    syms_.clear();
    sym_names_.clear();
    symtab_ = 0;
    const u64 total = data_.size();
    if (total < sizeof(Ehdr)) return fail(error, "file too short for an ELF header");
    std::memcpy(&eh_, data_.data(), sizeof eh_);
    static const u8 magic[4] = {0x7f, 'E', 'L', 'F'};
    if (std::memcmp(eh_.ident, magic, 4) != 0) return fail(error, "not an ELF file");
    if (eh_.ident[4] != 2) return fail(error, "not a 64-bit ELF file");
    if (eh_.ident[5] != 1) return fail(error, "not a little-endian ELF file");
    if (eh_.ident[6] != 1 || eh_.version != 1) return fail(error, "unknown ELF version");
    if (eh_.type != ET_REL) return fail(error, "not a relocatable object");
    if (eh_.machine != EM_X86_64) return fail(error, "not an x86-64 object");
    if (eh_.shentsize != sizeof(Shdr)) return fail(error, "section headers are not 64 bytes");
    if (eh_.shnum == 0 || eh_.shnum >= SHN_LORESERVE) return fail(error, "bad section count");
    if (!within(eh_.shoff, (u64)eh_.shnum * sizeof(Shdr), total)) return fail(error, "section table outside the file");
    sh_.resize(eh_.shnum);
    std::memcpy(sh_.data(), data_.data() + eh_.shoff, eh_.shnum * sizeof(Shdr));
    // Entry 0 is the null section, so the loop starts at 1. A NOBITS section has no bytes in the
    // file, so its offset and size are not held to the file's length.
    for (size_t i = 1; i < sh_.size(); ++i) {
        const Shdr &s = sh_[i];
        if (s.type != SHT_NOBITS && !within(s.offset, s.size, total))
            return fail(error, "section " + std::to_string(i) + " lies outside the file");
        // A power of two shares no bit with itself minus one: 16 & 15 is 0, while 24 & 23 is 16
        // and is refused. The values 0 and 1 both mean no constraint. The loader's rounding masks
        // depend on this.
        if (s.addralign > 1 && (s.addralign & (s.addralign - 1)) != 0)
            return fail(error, "section " + std::to_string(i) + " has a bad alignment");
        if (s.addralign > (1u << 16)) return fail(error, "section " + std::to_string(i) + " alignment too large");
    }
    if (eh_.shstrndx == 0 || eh_.shstrndx >= sh_.size() || sh_[eh_.shstrndx].type != SHT_STRTAB)
        return fail(error, "bad section-name table");
    const Shdr &ns = sh_[eh_.shstrndx];
    names_.resize(sh_.size());
    for (size_t i = 0; i < sh_.size(); ++i) {
        if (i == 0 && sh_[i].name == 0) continue;
        if (sh_[i].name >= ns.size) return fail(error, "section name outside the name table");
        // The name table is a STRTAB, so the loop above has already bounded it by the file;
        // together with maxlen this keeps strnlen inside the bytes.
        const char *p = (const char *)data_.data() + ns.offset + sh_[i].name;
        size_t maxlen = ns.size - sh_[i].name;
        size_t len = strnlen(p, maxlen);
        if (len == maxlen) return fail(error, "unterminated section name");
        names_[i].assign(p, len);
    }
    // Symbol table: exactly one, linked to a string table.
    for (size_t i = 1; i < sh_.size(); ++i) {
        if (sh_[i].type == SHT_SYMTAB) {
            // symtab_ is still 0 until a table is found, which works as a marker because the
            // search starts at index 1.
            if (symtab_) return fail(error, "more than one symbol table");
            symtab_ = i;
        }
        if (sh_[i].type == SHT_SYMTAB_SHNDX) return fail(error, "extended section indices are not supported");
    }
    if (!symtab_) return fail(error, "no symbol table");
    const Shdr &st = sh_[symtab_];
    if (st.entsize != sizeof(Sym) || st.size % sizeof(Sym)) return fail(error, "bad symbol table geometry");
    if (st.link == 0 || st.link >= sh_.size() || sh_[st.link].type != SHT_STRTAB)
        return fail(error, "symbol table without a string table");
    const Shdr &str = sh_[st.link];
    size_t nsym = st.size / sizeof(Sym);
    // info is the index of the first non-local symbol; a value equal to nsym means there are none.
    if (st.info > nsym) return fail(error, "bad first-global index in the symbol table");
    syms_.resize(nsym);
    sym_names_.resize(nsym);
    if (nsym) std::memcpy(syms_.data(), data_.data() + st.offset, nsym * sizeof(Sym));  // no table: nothing to copy
    for (size_t i = 0; i < nsym; ++i) {
        const Sym &s = syms_[i];
        if (s.name >= str.size && !(s.name == 0 && str.size == 0)) return fail(error, "symbol name outside the string table");
        const char *p = (const char *)data_.data() + str.offset + s.name;
        size_t maxlen = str.size - s.name;
        // The terminating NUL must lie inside the string table, because the assignment below reads
        // p as a C string without a bound.
        if (strnlen(p, maxlen) == maxlen) return fail(error, "unterminated symbol name");
        sym_names_[i] = p;
        if (s.shndx != SHN_UNDEF && s.shndx < SHN_LORESERVE && s.shndx >= sh_.size())
            return fail(error, std::string("symbol ") + p + " names a section that does not exist");
        if (s.shndx >= SHN_LORESERVE && s.shndx != SHN_ABS && s.shndx != SHN_COMMON)
            return fail(error, std::string("symbol ") + p + " has a reserved section index");
    }
    for (size_t i = 1; i < sh_.size(); ++i) {
        const Shdr &s = sh_[i];
        if (s.type == SHT_REL) return fail(error, "REL relocations are not supported");
        if (s.type != SHT_RELA) continue;
        if (s.entsize != sizeof(Rela) || s.size % sizeof(Rela)) return fail(error, "bad relocation section geometry");
        if (s.link != symtab_) return fail(error, "relocation section not linked to the symbol table");
        if (s.info == 0 || s.info >= sh_.size()) return fail(error, "relocation section names no target");
        // Checking the symbol indices here lets the loader's relocate() index the symbols without
        // a test of its own.
        for (size_t k = 0; k < rela_count(i); ++k) {
            Rela r = rela(i, k);
            if (r_sym(r.info) >= nsym) return fail(error, "relocation names a symbol that does not exist");
        }
    }
    return true;
}

size_t Reader::find_section(const std::string &name) const {
    // The first match wins; a caller that needs the name to be unique also asks count_sections.
    for (size_t i = 1; i < sh_.size(); ++i)
        if (names_[i] == name) return i;
    return 0;
}

size_t Reader::count_sections(const std::string &name) const {
    size_t n = 0;
    for (size_t i = 1; i < sh_.size(); ++i)
        if (names_[i] == name) ++n;
    return n;
}

bool read_file(const std::string &path, std::vector<u8> *out, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(error, "cannot open " + path);
    out->clear();
    u8 buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error, so the error flag has to be
    // read, and before fclose ends the stream.
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return fail(error, "cannot read " + path);
    return true;
}

bool write_file(const std::string &path, const std::vector<u8> &bytes, std::string *error) {
    // The bytes go to a neighbouring file that is then renamed over path, so a failed write leaves
    // the previous contents of path in place.
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail(error, "cannot create " + tmp);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may reach the file only then.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail(error, "cannot write " + path);
    }
    return true;
}

std::vector<std::string> modinfo_strings(const u8 *data, size_t size) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < size) {
        size_t j = i;
        while (j < size && data[j]) ++j;
        // Runs of NULs give no empty strings: "a=1", NUL, NUL, "b=2" yields two entries. The last
        // string may end at size without a NUL.
        if (j > i) out.emplace_back((const char *)data + i, j - i);
        i = j + 1;
    }
    return out;
}

// The character after the key must be '=', so key "name" does not pick up "names=x", while "name="
// gives an empty value. File order is kept, and callers that want one value take the first.
std::vector<std::string> modinfo_values(const std::vector<std::string> &strings, const std::string &key) {
    std::vector<std::string> out;
    for (const std::string &s : strings)
        if (s.size() > key.size() && s.compare(0, key.size(), key) == 0 && s[key.size()] == '=')
            out.push_back(s.substr(key.size() + 1));
    return out;
}

namespace {
// n must lie between 1 and 31, since a shift by 32 would be undefined; the digest uses 1, 5 and
// 30.
inline u32 rol(u32 v, int n) { return (v << n) | (v >> (32 - n)); }
}

void sha1(const u8 *data, size_t len, u8 out[20]) {
    u32 h[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
    std::vector<u8> m(data, data + len);
    u64 bits = (u64)len * 8;
    // Padding ends on a 64-byte block with the bit length in its last 8 bytes. A 55-byte message
    // becomes 56 with the 0x80 and fits one block; a 56-byte one becomes 57, is filled with zeros
    // to 120 and takes two.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 7; i >= 0; --i) m.push_back((u8)(bits >> (i * 8)));
    for (size_t off = 0; off < m.size(); off += 64) {
        u32 w[80];
        for (int t = 0; t < 16; ++t)
            w[t] = (u32)m[off + 4 * t] << 24 | (u32)m[off + 4 * t + 1] << 16 | (u32)m[off + 4 * t + 2] << 8 |
                   m[off + 4 * t + 3];
        for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            u32 f, k;
            if (t < 20) { f = (b & c) | (~b & d); k = 0x5a827999u; }
            else if (t < 40) { f = b ^ c ^ d; k = 0x6ed9eba1u; }
            else if (t < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8f1bbcdcu; }
            else { f = b ^ c ^ d; k = 0xca62c1d6u; }
            u32 tmp = rol(a, 5) + f + e + k + w[t];
            e = d; d = c; c = rol(b, 30); b = a; a = tmp;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    }
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[i * 4 + j] = (u8)(h[i] >> (24 - 8 * j));
}

}  // namespace kelf
