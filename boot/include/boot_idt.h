// The interrupt descriptor table of the boot-protocol path: 32 gates in the
// image's initialised data, of which only the NMI (2) and page-fault (14)
// gates are ever filled, and the loads of the 64-bit entry, the moved image
// and the unpacker.
#pragma once

#include "types.h"

// Every symbol here is the image's own: referenced PC-relative, never
// through a global offset table.
#pragma GCC visibility push(hidden)

constexpr int BOOT_IDT_VECTORS = 32;
constexpr u16 BOOT_IDT_LIMIT = BOOT_IDT_VECTORS * 16 - 1; // 0x1ff
constexpr int IDT_VECTOR_NMI = 2;
constexpr int IDT_VECTOR_PF = 14;
constexpr u16 IDT_GATE_SELECTOR = 0x10;  // 64-bit code segment of the head's table
constexpr u8 IDT_GATE_TRAP64 = 0x8f;     // present, privilege 0, 64-bit trap gate

// The x86-64 gate descriptor.
struct BOOT_PACKED idt_gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type_attr;
    u16 offset_mid;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(idt_gate) == 16, "idt_gate size");

// The operand of LIDT.
struct BOOT_PACKED idt_desc {
    u16 limit;
    u64 base;
};
static_assert(sizeof(idt_desc) == 10, "idt_desc size");

// The frame the entry stubs build on the stack, lowest address first.
struct int_frame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    u64 error_code;  // the processor's for a page fault, 0 for an NMI
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(__builtin_offsetof(int_frame, error_code) == 15 * 8, "int_frame error code slot");
static_assert(__builtin_offsetof(int_frame, rip) == 16 * 8, "int_frame rip slot");
static_assert(sizeof(int_frame) == 21 * 8, "int_frame size");

extern struct idt_gate boot_idt[BOOT_IDT_VECTORS];
extern struct idt_desc boot_idt_desc;

// Builds one gate for handler into boot_idt[vector], vector 0 to 31.
void idt_gate_write(int vector, u64 handler);
// Loads boot_idt with no gate written (64-bit entry, before the move).
BOOT_C void idt_load_initial();
// Writes the page-fault and NMI gates and loads boot_idt (moved image).
BOOT_C void idt_install_handlers();
// Loads a zero-length table (limit 0, base 0) before the hand-over.
BOOT_C void idt_drop();

// Entry stubs (assembly in the image).
BOOT_C void pf_entry_stub();
BOOT_C void nmi_entry_stub();
BOOT_C void boot_nmi_handler(struct int_frame *frame, u64 error_code);

#pragma GCC visibility pop
