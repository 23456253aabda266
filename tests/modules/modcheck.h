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

// Findings for a module file's bytes; empty when the file passes.
std::vector<std::string> check_module(const std::vector<u8> &bytes);

}  // namespace kovra_check
