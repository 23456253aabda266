// The early interrupt descriptor table. boot_idt is placed in the
// initialised data, all zero in the file: the 64-bit entry loads it in the
// image as loaded, whose zero-initialised data is never cleared, so its
// gates must come from the file to read as not present.
#include "boot_idt.h"

#include "boot_string.h"
#include "cpu.h"

__attribute__((section(".data.boot_idt"), aligned(16))) struct idt_gate boot_idt[BOOT_IDT_VECTORS] = {};
// The base is stored at run time before each load: the image runs at the
// address it was loaded at and then at the move target.
__attribute__((section(".data.boot_idt_desc"), aligned(16))) struct idt_desc boot_idt_desc = {BOOT_IDT_LIMIT, 0};

void idt_gate_write(int vector, u64 handler)
{
    struct idt_gate gate;
    memset(&gate, 0, sizeof(gate));
    gate.offset_low = (u16)(handler & 0xffff);
    gate.selector = IDT_GATE_SELECTOR;
    gate.ist = 0;
    gate.type_attr = IDT_GATE_TRAP64;
    gate.offset_mid = (u16)((handler >> 16) & 0xffff);
    gate.offset_high = (u32)(handler >> 32);
    memcpy(&boot_idt[vector], &gate, sizeof(gate));
}

void idt_load_initial()
{
    boot_idt_desc.base = (u64)(uptr)boot_idt;
    cpu_lidt(&boot_idt_desc);
}

void idt_install_handlers()
{
    boot_idt_desc.base = (u64)(uptr)boot_idt;
    idt_gate_write(IDT_VECTOR_PF, (u64)(uptr)pf_entry_stub);
    idt_gate_write(IDT_VECTOR_NMI, (u64)(uptr)nmi_entry_stub);
    cpu_lidt(&boot_idt_desc);
}

void idt_drop()
{
    boot_idt_desc.limit = 0;
    boot_idt_desc.base = 0;
    cpu_lidt(&boot_idt_desc);
}

void boot_nmi_handler(struct int_frame *frame, u64 error_code) {}
