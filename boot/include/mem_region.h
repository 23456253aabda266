// A physical memory range; {0, 0} is an empty entry.
#pragma once

#include "types.h"

struct mem_region {
    u64 start;
    u64 size;
};
