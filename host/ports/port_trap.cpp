/*
 * Emulates port I/O by catching the SIGSEGV that an in or out instruction raises in user space.
 * install() hooks the signal and route() claims port ranges in a fixed table; on_fault then
 * decodes the instruction, calls the matching model, patches the saved RAX and RIP and lets
 * execution resume. The table, the stray hook and the counters are file-level state shared by the
 * handler and the public functions.
 */
#include "port_trap.h"

#include <csignal>
#include <cstring>
#include <ucontext.h>

namespace port_trap {
namespace {

// The index of an entry in routes is the handle that route() returns, so entries never move while
// in use.
struct route_entry {
    bool used;
    uint16_t base;
    uint16_t count;
    access_fn fn;
    void *ctx;
};

const int max_routes = 16;
route_entry routes[max_routes];
stray_fn stray_hook;
void *stray_ctx;
unsigned strays;
unsigned long trapped;
bool installed;
struct sigaction previous;

// Decoded in/out instruction.
struct port_insn {
    int length;  // bytes, prefixes included
    int width;   // 1, 2 or 4
    bool write;  // out
    bool imm;    // port in an 8-bit immediate, else in dx
    uint8_t port8;
};

// Leaves *out untouched when it returns false. For the bytes 66 e5 60 the loop stops at i = 1,
// giving length 3, width 2 and port8 0x60.
bool decode(const uint8_t *ip, port_insn *out) {
    int i = 0;
    bool opsize = false;
    // Operand-size prefix and REX prefixes; a repeat prefix means a string
    // instruction, which the models do not take.
    for (; i < 4; i++) {
        if (ip[i] == 0x66)
            opsize = true;
        else if ((ip[i] & 0xf0) == 0x40)
            continue;
        else
            break;
    }
    uint8_t op = ip[i];
    int wide = opsize ? 2 : 4;
    switch (op) {
    case 0xe4: *out = {i + 2, 1, false, true, ip[i + 1]}; return true;
    case 0xe5: *out = {i + 2, wide, false, true, ip[i + 1]}; return true;
    case 0xe6: *out = {i + 2, 1, true, true, ip[i + 1]}; return true;
    case 0xe7: *out = {i + 2, wide, true, true, ip[i + 1]}; return true;
    case 0xec: *out = {i + 1, 1, false, false, 0}; return true;
    case 0xed: *out = {i + 1, wide, false, false, 0}; return true;
    case 0xee: *out = {i + 1, 1, true, false, 0}; return true;
    case 0xef: *out = {i + 1, wide, true, false, 0}; return true;
    default: return false;
    }
}

void on_fault(int sig, siginfo_t *si, void *uc_void) {
    auto *uc = static_cast<ucontext_t *>(uc_void);
    greg_t *regs = uc->uc_mcontext.gregs;
    const uint8_t *ip = reinterpret_cast<const uint8_t *>(regs[REG_RIP]);
    port_insn insn;
    // Port instructions without I/O permission raise a general protection
    // fault, which the kernel reports with SI_KERNEL.
    if (si->si_code != SI_KERNEL || !decode(ip, &insn)) {
        // A genuine fault: put the previous disposition back and let the
        // instruction fault again.
        sigaction(SIGSEGV, &previous, nullptr);
        return;
    }
    uint16_t port = insn.imm ? insn.port8 : uint16_t(regs[REG_RDX] & 0xffff);
    uint32_t value = uint32_t(regs[REG_RAX]);
    // Only the bits the instruction really transfers reach the model; on a read they are the old
    // accumulator contents.
    if (insn.width == 1)
        value &= 0xff;
    else if (insn.width == 2)
        value &= 0xffff;
    uint32_t result = 0xffffffffu;
    bool routed = false;
    for (auto &r : routes) {
        // The whole access must fit in the range: with base 0x60 and count 4, a 4-byte access at
        // 0x60 fits, but at 0x61 it gives 1 + 4 > 4 and is a stray.
        if (r.used && port >= r.base && port - r.base + insn.width <= r.count) {
            result = r.fn(r.ctx, uint16_t(port - r.base), insn.width, insn.write, value);
            routed = true;
            trapped++;
            break;
        }
    }
    if (!routed) {
        strays++;
        if (stray_hook)
            stray_hook(stray_ctx, port, insn.width, insn.write);
    }
    if (!insn.write) {
        uint64_t rax = uint64_t(regs[REG_RAX]);
        if (insn.width == 1)
            rax = (rax & ~0xffull) | (result & 0xff);
        else if (insn.width == 2)
            rax = (rax & ~0xffffull) | (result & 0xffff);
        else
            rax = result; // a 32-bit destination clears the upper half
        regs[REG_RAX] = greg_t(rax);
    }
    // Without this step the same instruction would fault again on return.
    regs[REG_RIP] += insn.length;
    (void)sig;
}

} // namespace

void install() {
    if (installed)
        return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    // SA_NODEFER leaves SIGSEGV unblocked while the handler runs, so a model may itself fault or
    // use port instructions.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous);
    installed = true;
}

int route(uint16_t base, uint16_t count, access_fn fn, void *ctx) {
    // Widening to unsigned lets a range end exactly at the top: 0xfff8 + 8 = 0x10000 passes, a
    // count of 9 does not.
    if (count == 0 || unsigned(base) + count > 0x10000u)
        return -1;
    for (auto &r : routes)
        if (r.used && base < r.base + r.count && r.base < base + count)
            return -1;
    for (int i = 0; i < max_routes; i++) {
        if (!routes[i].used) {
            routes[i] = {true, base, count, fn, ctx};
            return i;
        }
    }
    return -1;
}

// Ignores handles out of range, including the -1 of a failed route().
void unroute(int handle) {
    if (handle >= 0 && handle < max_routes)
        routes[handle].used = false;
}

void set_stray_hook(stray_fn fn, void *ctx) {
    stray_hook = fn;
    stray_ctx = ctx;
}

unsigned stray_count() { return strays; }
void reset_stray_count() { strays = 0; }
unsigned long trapped_count() { return trapped; }

} // namespace port_trap
