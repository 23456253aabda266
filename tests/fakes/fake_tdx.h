// A scripted TDX module for host tests: records every TDCALL and
// TDG.VP.VMCALL and answers them from handlers. Without a handler a TDCALL
// succeeds, and a TDG.VP.VMCALL succeeds with a host status of 0.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "tdx.h"

struct FakeTdx {
    // TDCALL(leaf, registers) -> rax.
    std::function<u64(u64 leaf, const tdcall_args &)> on_tdcall;
    std::vector<std::pair<u64, tdcall_args>> tdcalls;
    // TDG.VP.VMCALL: the handler sees the twelve registers, may change them
    // (r10 = host status, r11 = value returned) and returns the TDCALL's rax.
    std::function<u64(tdvmcall_args &)> on_tdvmcall;
    std::vector<tdvmcall_args> tdvmcalls;
};

FakeTdx &fake_tdx();
void fake_tdx_reset();
