// The UEFI stub's command-line option state and the soft-reserve query that
// placement shares. On the boot-protocol path the stub's parser never runs,
// so every option keeps its initial value.
#pragma once

#include "efi_records.h"
#include "types.h"

extern bool stub_opt_nokaslr;
extern bool stub_opt_noinitrd;
extern int stub_opt_mem_encrypt;   // 1 "on", -1 "off", 0 never given
extern bool stub_opt_nochunk;
extern bool stub_opt_nosoftreserve;
extern bool stub_opt_disable_pci_dma;

// True unless the "efi" option listed "nosoftreserve": memory with the
// UEFI specific-purpose attribute is then treated as soft-reserved.
bool efi_soft_reserve_on();

// Reads the stub's options from the command line (NUL-terminated, may be
// null; at most its first 2047 characters) into the state above, into
// stub_loglevel (efi_console.h) and, for "video=efifb:...", into
// video_request (efi_graphics.h). Works on a pool copy: the command line is
// not changed. Returns EFI_SUCCESS, or the status of the failed pool
// allocation with nothing recorded.
efi_status_t efi_parse_cmdline_options(const char *cmdline);
