// Port I/O of a TDX guest: each access is a TDG.VP.VMCALL instruction-I/O
// request to the host, installed into port_io_ops by tdx_guest_probe.

#include "tdx.h"

#include "console.h"
#include "cpu.h"
#include "port_io.h"

namespace {

enum : u64 {
    IO_READ = 0,
    IO_WRITE = 1,
};

// Clears the whole record before filling r11 to r15, so no stack garbage is left in the other
// fields.
void tdx_io_request(tdvmcall_args *args, u64 size, u64 direction, u16 port, u64 value)
{
    *args = tdvmcall_args{};
    args->r11 = TDVMCALL_INSTRUCTION_IO;
    args->r12 = size;
    args->r13 = direction;
    args->r14 = port;
    args->r15 = value;
}

} // namespace

void tdx_vmcall_fault_stop()
{
    report_fatal("TDVMCALL failed. TDX module bug?");
}

void tdx_port_out8(u8 value, u16 port)
{
    tdvmcall_args args;
    // The call's status is discarded, so the caller cannot tell that a write failed.
    tdx_io_request(&args, 1, IO_WRITE, port, value);
    (void)tdvmcall_plain(&args);
}

void tdx_port_out16(u16 value, u16 port)
{
    tdvmcall_args args;
    tdx_io_request(&args, 2, IO_WRITE, port, value);
    (void)tdvmcall_plain(&args);
}

u8 tdx_port_in8(u16 port)
{
    tdvmcall_args args;
    tdx_io_request(&args, 1, IO_READ, port, 0);
    // A failed request reads as all ones, the value a PC bus conventionally gives for an absent
    // device.
    if (tdvmcall_with_output(&args) != 0)
        return 0xff;
    // r11 carried the request code in and holds the data on return; only its low byte belongs to a
    // one-byte read.
    return (u8)args.r11;
}

bool tdx_signature_present()
{
    cpuid_regs r;
    // Registers hold the text little-endian: 0x65746e49 is the bytes 49 6e 74 65, "Inte".
    cpu_cpuid(TDX_CPUID_LEAF, 0, &r);
    // "IntelTDX    " in EBX, EDX, ECX.
    return r.ebx == 0x65746e49 && r.edx == 0x5844546c && r.ecx == 0x20202020;
}

void tdx_guest_probe()
{
    // Outside a TDX guest port_io_ops keeps its existing routines.
    if (!tdx_signature_present())
        return;
    port_io_ops.in8 = tdx_port_in8;
    port_io_ops.out8 = tdx_port_out8;
    port_io_ops.out16 = tdx_port_out16;
}
