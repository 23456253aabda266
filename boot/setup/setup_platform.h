// What the real-mode setup needs of the machine beyond BIOS calls and ports:
// memory outside its own segment (reached through FS), its own segment and
// stack, and the few instructions of the switch to protected mode. In the
// image these are inline instructions; host tests (VMK_HOST_TEST) link a
// simulated real-mode machine from tests/fakes/fake_bios.cpp instead.
//
// Every pointer of the setup is a 16-bit offset in the setup segment;
// setup_offset and setup_ptr convert between the two views.
#pragma once

#include "types.h"

#ifdef VMK_HOST_TEST

u8 far_read8(u16 seg, u16 off);
u16 far_read16(u16 seg, u16 off);
u32 far_read32(u16 seg, u16 off);
void far_write16(u16 seg, u16 off, u16 v);
void far_write32(u16 seg, u16 off, u32 v);
// The setup segment (DS = ES = SS = CS after the entry), FS and GS.
u16 setup_segment();
u16 read_fs();
u16 read_gs();
u16 setup_offset(const void *p);
void *setup_ptr(u16 off);
// The offset of _setup_end, where the heap starts.
u16 setup_end_offset();
u16 setup_stack_pointer();
void setup_cli();
void setup_load_idt(const void *pseudo_descriptor);
void setup_load_gdt(const void *pseudo_descriptor);
// Far call of a real-mode routine given as segment:offset (segment in the
// upper half).
void setup_far_call(u32 seg_off);

#else

extern "C" char _setup_end[];

inline u8 far_read8(u16 seg, u16 off)
{
    u8 v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "rm"(seg), "r"((u32)off) : "memory");
    return v;
}
inline u16 far_read16(u16 seg, u16 off)
{
    u16 v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "rm"(seg), "r"((u32)off) : "memory");
    return v;
}
inline u32 far_read32(u16 seg, u16 off)
{
    u32 v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "rm"(seg), "r"((u32)off) : "memory");
    return v;
}
inline void far_write16(u16 seg, u16 off, u16 v)
{
    asm volatile("movw %w0, %%fs\n\tmovw %1, %%fs:(%2)" : : "rm"(seg), "r"(v), "r"((u32)off) : "memory");
}
inline void far_write32(u16 seg, u16 off, u32 v)
{
    asm volatile("movw %w0, %%fs\n\tmovl %1, %%fs:(%2)" : : "rm"(seg), "r"(v), "r"((u32)off) : "memory");
}
inline u16 setup_segment()
{
    u16 s;
    asm volatile("movw %%ds, %0" : "=rm"(s));
    return s;
}
inline u16 read_fs()
{
    u16 s;
    asm volatile("movw %%fs, %0" : "=rm"(s));
    return s;
}
inline u16 read_gs()
{
    u16 s;
    asm volatile("movw %%gs, %0" : "=rm"(s));
    return s;
}
inline u16 setup_offset(const void *p) { return (u16)(uptr)p; }
inline void *setup_ptr(u16 off) { return (void *)(uptr)off; }
inline u16 setup_end_offset() { return (u16)(uptr)_setup_end; }
inline u16 setup_stack_pointer()
{
    u16 sp;
    asm volatile("movw %%sp, %0" : "=rm"(sp));
    return sp;
}
inline void setup_cli() { asm volatile("cli" : : : "memory"); }
inline void setup_load_idt(const void *pd) { asm volatile("lidtl %0" : : "m"(*(const u8(*)[6])pd)); }
inline void setup_load_gdt(const void *pd) { asm volatile("lgdtl %0" : : "m"(*(const u8(*)[6])pd)); }
inline void setup_far_call(u32 seg_off)
{
    // The hook may change any general register.
    asm volatile("lcallw *%0"
                 :
                 : "m"(seg_off)
                 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

#endif
