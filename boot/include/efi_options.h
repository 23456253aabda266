// The UEFI stub's command-line option state and the soft-reserve query that
// placement shares. On the boot-protocol path the stub's parser never runs,
// so every option keeps its initial value.
#pragma once

#include "types.h"

extern bool stub_opt_nokaslr;
extern bool stub_opt_noinitrd;
extern int stub_opt_mem_encrypt;
extern bool stub_opt_nochunk;
extern bool stub_opt_nosoftreserve;
extern bool stub_opt_disable_pci_dma;

// True unless the "efi" option listed "nosoftreserve": memory with the
// UEFI specific-purpose attribute is then treated as soft-reserved.
bool efi_soft_reserve_on();
