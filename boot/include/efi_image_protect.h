// Making code that the stub placed executable, through the memory attribute
// protocol or, without it, the DXE services table.
#pragma once

#include "efi_call.h"

// The memory attribute protocol and the DXE services table, or 0: globals
// of the main sequence, which sets them before anything here runs.
extern u64 mem_attr_proto;
extern u64 dxe_services_ptr;

// Makes [start, start + size), widened to whole pages, read-only and
// executable (memory attribute protocol), or lifts RO/XP protections of
// system memory in it (DXE services). Only the protocol route can fail.
efi_status_t efi_make_range_executable(u64 start, u64 size);
