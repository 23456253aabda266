// The check of the image's protected-mode link: the part runs at two
// addresses and on its own, so it may carry no run-time or absolute
// relocation, no constructor table and no reference to code it does not
// contain.
#pragma once

#include <string>
#include <vector>

#include "elf_file.h"

// Returns one message per violation; empty when the link is sound.
std::vector<std::string> check_protected_mode_link(const elf::file &f);
