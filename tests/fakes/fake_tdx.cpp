/*
 * Logs each call's registers before its handler runs, so the record keeps the inputs even when the
 * handler changes them.
 */
#include "fake_tdx.h"

static FakeTdx g_tdx;

FakeTdx &fake_tdx() { return g_tdx; }
void fake_tdx_reset() { g_tdx = FakeTdx{}; }

u64 tdcall_plain(u64 leaf, tdcall_args *args)
{
    g_tdx.tdcalls.push_back({leaf, *args});
    return g_tdx.on_tdcall ? g_tdx.on_tdcall(leaf, *args) : 0;
}

static u64 fake_vmcall(tdvmcall_args *args, bool store)
{
    g_tdx.tdvmcalls.push_back(*args);
    // The handler works on a copy: tdvmcall_plain callers get only r10 back, and their own
    // registers stay as they were.
    tdvmcall_args regs = *args;
    u64 rax = 0;
    if (g_tdx.on_tdvmcall)
        rax = g_tdx.on_tdvmcall(regs);
    else
        regs.r10 = 0;
    if (rax != 0)
        tdx_vmcall_fault_stop();
    if (store)
        *args = regs;
    return regs.r10;
}

u64 tdvmcall_plain(tdvmcall_args *args) { return fake_vmcall(args, false); }
u64 tdvmcall_with_output(tdvmcall_args *args) { return fake_vmcall(args, true); }
