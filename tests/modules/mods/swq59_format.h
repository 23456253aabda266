// The q59 test format of the two provider modules: a reversible run-length
// code. Layout: the two bytes 'q' '9', the original length as u32
// little-endian, then runs of (count 1..255, byte value) whose counts add up
// to the original length.
#pragma once

#include "kovra_host_records.h"

enum { SWQ59_HEADER = 6, SWQ59_WORKSPACE = 61440 };
