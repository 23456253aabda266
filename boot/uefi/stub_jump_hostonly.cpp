// Host builds cannot enter a kernel: the jump records where it would have
// gone and stops the processor, which the fake processor reports to the test.

#include "cpu.h"
#include "efi_stub.h"

u64 host_kernel_jump_entry;
struct boot_params *host_kernel_jump_bp;

void efi_stub_jump_to_kernel(u64 entry, struct boot_params *bp)
{
    host_kernel_jump_entry = entry;
    host_kernel_jump_bp = bp;
    cpu_halt_forever();
}
