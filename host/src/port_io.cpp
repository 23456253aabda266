// Port I/O of module code. The host never raises its I/O privilege, so an
// IN or OUT instruction faults; the fault handler decodes the instruction,
// hands the access to the handler registered for the port and resumes after
// the instruction. Unclaimed reads return all ones, unless a fault handler
// installed before the host's takes them.
#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "host_state.h"

namespace kovra {

namespace {
struct sigaction g_old_segv;
bool g_installed = false;

PortHandler *handler_for(u16 port, u16 *base) {
    Host::State &s = host_state();
    for (const PortRange &r : s.ports)
        if (port >= r.base && (u32)(port - r.base) < r.count) {
            *base = r.base;
            return r.handler;
        }
    return nullptr;
}

void on_segv(int sig, siginfo_t *info, void *ctx) {
    ucontext_t *uc = (ucontext_t *)ctx;
    greg_t *g = uc->uc_mcontext.gregs;
    const u8 *ip = (const u8 *)g[REG_RIP];
    // Only a general-protection fault (no faulting address) on an I/O
    // instruction is emulated; anything else is a real crash.
    if (!host_exists() || info->si_code != SI_KERNEL) goto crash;
    {
        int len = 0;
        bool opsize = false;
        if (ip[0] == 0x66) {
            opsize = true;
            len = 1;
        }
        u8 op = ip[len];
        int size;
        u16 port;
        bool in;
        switch (op) {
        case 0xe4: case 0xe5: case 0xe6: case 0xe7:
            port = ip[len + 1];
            len += 2;
            break;
        case 0xec: case 0xed: case 0xee: case 0xef:
            port = (u16)g[REG_RDX];
            len += 1;
            break;
        default:
            goto crash;
        }
        in = (op & 0x02) == 0;
        size = (op & 1) ? (opsize ? 2 : 4) : 1;
        u16 base = 0;
        PortHandler *h = handler_for(port, &base);
        // A port nobody registered here may belong to a fault handler that
        // was installed before the host's: let that one emulate it.
        if (!h && (g_old_segv.sa_flags & SA_SIGINFO) && g_old_segv.sa_sigaction) {
            g_old_segv.sa_sigaction(sig, info, ctx);
            return;
        }
        u64 rax = (u64)g[REG_RAX];
        if (in) {
            u32 v = h ? h->port_read(port, size) : 0xffffffffu;
            if (!h) host_state().unclaimed_ports++;
            if (size == 1) rax = (rax & ~0xfful) | (v & 0xff);
            else if (size == 2) rax = (rax & ~0xfffful) | (v & 0xffff);
            else rax = v;
            g[REG_RAX] = (greg_t)rax;
        } else {
            u32 v = size == 1 ? (u32)(rax & 0xff) : size == 2 ? (u32)(rax & 0xffff) : (u32)rax;
            if (h) h->port_write(port, size, v);
            else host_state().unclaimed_ports++;
        }
        g[REG_RIP] += len;
        return;
    }
crash:
    sigaction(SIGSEGV, &g_old_segv, nullptr);
}
}  // namespace

void install_port_trap() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &g_old_segv) == 0) g_installed = true;
}

void remove_port_trap() {
    if (g_installed) sigaction(SIGSEGV, &g_old_segv, nullptr);
    g_installed = false;
}

void Host::register_ports(u16 base, u32 count, PortHandler *handler) {
    unregister_ports(base);
    state_->ports.push_back({base, count, handler});
}

void Host::unregister_ports(u16 base) {
    auto &v = state_->ports;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].base == base) v.erase(v.begin() + i--);
}

u64 Host::unclaimed_port_accesses() const { return state_->unclaimed_ports; }

}  // namespace kovra
