// The UEFI stub's option state. It lives in the zero-initialised data.
#include "efi_options.h"

bool stub_opt_nokaslr;
bool stub_opt_noinitrd;
int stub_opt_mem_encrypt;
bool stub_opt_nochunk;
bool stub_opt_nosoftreserve;
bool stub_opt_disable_pci_dma;

bool efi_soft_reserve_on() { return !stub_opt_nosoftreserve; }
