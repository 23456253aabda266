// vmk_modinspect: prints what a module file carries, as our reader sees it:
//   modinfo <key>=<value>     one line per .modinfo string, in order
//   version 0x<crc> <name>    one line per __versions entry, in order
// The kmod cross-check compares this with what kmod's tools read.
#include <cstdio>
#include <cstring>

#include "kovra_elf.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    std::vector<u8> bytes;
    std::string err;
    kelf::Reader r;
    if (!kelf::read_file(argv[1], &bytes, &err) || !r.parse(std::move(bytes), &err)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
        return 1;
    }
    size_t mi = r.find_section(".modinfo");
    if (mi)
        for (const std::string &s : kelf::modinfo_strings(r.section_data(mi), r.section_file_size(mi)))
            std::printf("modinfo %s\n", s.c_str());
    size_t vi = r.find_section("__versions");
    if (vi)
        for (size_t off = 0; off + 64 <= r.section(vi).size; off += 64) {
            const u8 *e = r.section_data(vi) + off;
            char name[57] = {};
            std::memcpy(name, e + 8, 56);
            std::printf("version 0x%08llx %s\n", (unsigned long long)kelf::get_u64(e), name);
        }
    return 0;
}
