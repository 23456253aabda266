// The host's export table (exports.cpp).
#pragma once

#include <string>
#include <vector>

#include "kovra_types.h"

namespace kovra {

struct ExportEntry {
    std::string name;
    u64 addr;
    u32 crc;
};

// Offset of this_cpu_off in a processor's GS block: the value the host
// exports for that name.
constexpr u64 kThisCpuOffOffset = 8;

std::vector<ExportEntry> make_host_exports();

}  // namespace kovra
