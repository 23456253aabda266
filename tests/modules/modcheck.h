// The module checker: what a module file must satisfy (see modcheck_lib.cpp
// for the list of checks).
#pragma once

#include <string>
#include <vector>

#include "kovra_types.h"

namespace kovra_check {

struct Finding {
    std::vector<std::string> lines;
    void add(const std::string &s) { lines.push_back(s); }
};

// Findings for a module file's bytes; empty when the file passes. With
// imports_of_known_modules, the modules 5937, dummy and q59 must also carry
// exactly as many __versions entries as their lists of imported services
// give (37, 35 and 11, module_layout included).
std::vector<std::string> check_module(const std::vector<u8> &bytes, bool imports_of_known_modules = false);

}  // namespace kovra_check
