// Host build: the entry stubs are assembly in the image (idt_entry_stubs.S);
// host code only takes their addresses, for the gates.
#include "boot_idt.h"

void pf_entry_stub() {}
void nmi_entry_stub() {}
