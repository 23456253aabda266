// Leaving 5-level paging at the end of the UEFI path, through a copy of the
// paging-mode trampoline in two pages below 4 GiB.
#pragma once

#include "efi_call.h"

// Address of the copy (page 0: code, page 1: room for a top-level table),
// 0 when none was made.
extern u64 la57_trampoline;

// The three-entry descriptor table loaded for the switch.
extern const u64 stub_gdt[3];

// Prepares the copy when the processor supports 5-level paging; 0 also
// when nothing is needed, otherwise the failing status of the allocation or
// of making the copy executable (the pages are then freed again).
efi_status_t efi_setup_5level_paging();
// Switches to 4-level paging when 5-level paging is active and a copy
// exists. Makes no firmware call.
void efi_leave_5level_paging();
