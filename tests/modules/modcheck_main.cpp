// vmk_modcheck FILE.ko: runs the module checker (modcheck_lib.cpp) on a
// file; exit status 1 with one line per finding.
#include <cstdio>

#include "kovra_elf.h"
#include "modcheck.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vmk_modcheck FILE.ko\n");
        return 2;
    }
    std::vector<u8> bytes;
    std::string err;
    if (!kelf::read_file(argv[1], &bytes, &err)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
        return 1;
    }
    std::vector<std::string> findings = kovra_check::check_module(bytes);
    for (const std::string &l : findings) std::fprintf(stderr, "%s: %s\n", argv[1], l.c_str());
    if (findings.empty()) std::printf("%s: module file checks passed\n", argv[1]);
    return findings.empty() ? 0 : 1;
}
