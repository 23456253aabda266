// vmk_modcheck [--imports] FILE.ko: runs the module checker
// (modcheck_lib.cpp) on a file; exit status 1 with one line per finding.
// --imports adds the import counts of the modules 5937, dummy and q59.
#include <cstdio>
#include <string>

#include "kovra_elf.h"
#include "modcheck.h"

int main(int argc, char **argv) {
    bool strict = argc == 3 && std::string(argv[1]) == "--imports";
    if (argc != 2 && !strict) {
        std::fprintf(stderr, "usage: vmk_modcheck [--imports] FILE.ko\n");
        return 2;
    }
    if (strict) argv[1] = argv[2];
    std::vector<u8> bytes;
    std::string err;
    if (!kelf::read_file(argv[1], &bytes, &err)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
        return 1;
    }
    std::vector<std::string> findings = kovra_check::check_module(bytes, strict);
    for (const std::string &l : findings) std::fprintf(stderr, "%s: %s\n", argv[1], l.c_str());
    if (findings.empty()) std::printf("%s: module file checks passed\n", argv[1]);
    return findings.empty() ? 0 : 1;
}
