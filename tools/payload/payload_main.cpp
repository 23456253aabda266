// vmk_payload: packs the kernel proper's ELF file into the boot image's
// payload.
//   vmk_payload ELF --gz OUT.gz [--bin OUT.bin] [--header OUT.h]
#include "payload_pack.h"

#include <cstdio>
#include <fstream>
#include <iterator>

// Turns the command line into paths, reads the whole ELF file into memory, and passes it through
// pack and then write_outputs. Nothing is written until packing has succeeded, so a rejected ELF
// file leaves existing outputs untouched. Exit status 2 means bad usage, 1 a failed open, pack or
// write.
int main(int argc, char **argv)
{
    std::string elf_path;
    payload::output_paths out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string *dst = a == "--gz" ? &out.gzip : a == "--bin" ? &out.content
                          : a == "--header" ? &out.header : nullptr;
        // An option given last has no value and falls through to the usage error, as does a second
        // ELF path.
        if (dst && i + 1 < argc) {
            *dst = argv[++i];
        } else if (!dst && elf_path.empty() && a.rfind("--", 0) != 0) {
            elf_path = a;
        } else {
            std::fprintf(stderr, "usage: %s ELF --gz OUT.gz [--bin OUT.bin] [--header OUT.h]\n",
                         argv[0]);
            return 2;
        }
    }
    // The other two outputs are optional: write_outputs skips an empty path.
    if (elf_path.empty() || out.gzip.empty()) {
        std::fprintf(stderr, "usage: %s ELF --gz OUT.gz [--bin OUT.bin] [--header OUT.h]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream in(elf_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vmk_payload: cannot open %s\n", elf_path.c_str());
        return 1;
    }
    // The extra parentheses around the first iterator keep this from parsing as a function
    // declaration.
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        payload::packed_payload p = payload::pack(elf);
        // Without a slash, npos + 1 wraps to 0 and keeps the whole name; "out/k.elf" gives
        // "k.elf".
        std::string name = elf_path.substr(elf_path.find_last_of('/') + 1);
        payload::write_outputs(p, out, name);
        std::printf("vmk_payload: %s: %zu + %zu + %zu relocations, output 0x%llx, input 0x%llx, "
                    "in-place excess 0x%llx\n",
                    name.c_str(), p.relocs64.size(), p.relocs_inv32.size(), p.relocs32.size(),
                    (unsigned long long)p.output_size, (unsigned long long)p.input_size,
                    (unsigned long long)p.inplace_excess);
    } catch (const payload::pack_error &e) {
        std::fprintf(stderr, "vmk_payload: %s: %s\n", elf_path.c_str(), e.what());
        return 1;
    }
    return 0;
}
