// TDX guest services: the two calling primitives of the TDX module (TDCALL
// and its TDG.VP.VMCALL leaf, in assembly in the image and scripted by
// tests/fakes/fake_tdx.h in host tests), port I/O by hypercall and memory
// acceptance.
#pragma once

#include "types.h"

// Registers of a TDCALL, in this order.
struct tdcall_args {
    u64 rcx, rdx, r8, r9, r10, r11;
};

// Registers of a TDG.VP.VMCALL, in this order.
struct tdvmcall_args {
    u64 r8, r9, r10, r11, r12, r13, r14, r15, rdi, rsi, rbx, rdx;
};

constexpr u64 TDX_LEAF_VP_VMCALL = 0;
constexpr u64 TDX_LEAF_MEM_PAGE_ACCEPT = 6;
// Registers exposed to the host by a TDG.VP.VMCALL: rdx, rbx, rsi, rdi, r8-r15.
constexpr u64 TDVMCALL_EXPOSE_REGS_MASK = 0xffcc;
constexpr u64 TDVMCALL_INSTRUCTION_IO = 30;

constexpr u32 TDX_CPUID_LEAF = 0x21;

// TDCALL with rax = leaf and the six registers loaded from args; returns
// rax. Output registers are not stored.
BOOT_C u64 tdcall_plain(u64 leaf, struct tdcall_args *args);
// TDG.VP.VMCALL with the twelve registers from args; returns the host's
// status (r10). A failing TDCALL itself does not return.
BOOT_C u64 tdvmcall_plain(struct tdvmcall_args *args);
// The same, storing all twelve registers back into args first.
BOOT_C u64 tdvmcall_with_output(struct tdvmcall_args *args);
BOOT_C BOOT_NORETURN void tdx_vmcall_fault_stop();

void tdx_port_out8(u8 value, u16 port);
void tdx_port_out16(u16 value, u16 port);
u8 tdx_port_in8(u16 port);
// In a TDX guest, routes port_io_ops through the host.
void tdx_guest_probe();
// Whether CPUID leaf 0x21 carries the TDX guest signature.
bool tdx_signature_present();

// Bytes accepted by one TDG.MEM.PAGE.ACCEPT at level 1 (4 KiB), 2 (2 MiB) or
// 3 (1 GiB), or 0.
u64 tdx_accept_chunk(u64 start, u64 length, int level);
bool tdx_accept_range(u64 start, u64 end);
// Accepts [start, end) or stops the machine.
void memory_accept_range(u64 start, u64 end);

// Cache of memory_accept_range's platform check.
extern u8 tdx_detect_done;
extern u8 tdx_detected;
