// The tests' host around the core linked directly: direct_host services and
// the port trap.
#include "core_env.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "direct_host.h"
#include "port_trap.h"

extern "C" int msg_enable;
// The core's debug-message descriptors and branch sites, linked into this
// binary.
extern "C" dyndbg_descriptor __start___dyndbg[], __stop___dyndbg[];
// The linker supplies these bounds for a section whose name is a C identifier; the stop symbol
// lies one past the last record.
extern "C" jump_entry __start___jump_table[], __stop___jump_table[];
extern "C" volatile unsigned long jiffies;

namespace tenv {
namespace {
ns5937_exports exports_;
}

// Clears the host's records before the export table is rebuilt, and zeroes the stray count last,
// so each test counts from zero.
void setup() {
    dhost::reset();
    msg_enable = 0;
    exports_ = dhost::direct_exports();
    port_trap::install();
    port_trap::reset_stray_count();
}

// Declared here because teardown() comes before the patching code, which is local to an unnamed
// namespace further down.
void disable_debug_sites();

void teardown() {
    // A hook may hold references to a finished test's locals, so it is dropped before anything
    // else.
    dhost::host().on_unlock = nullptr;
    disable_debug_sites();
}

const ns5937_exports &core() { return exports_; }
void set_msg_enable(int value) { msg_enable = value; }
unsigned long jiffies_now() { return jiffies; }
void advance_jiffies(unsigned long ticks) { jiffies += ticks; }

namespace {
struct route_rec {
    uint16_t base;
    int handle;
};
std::vector<route_rec> routes;

// Stands between the port trap and the model, whose registers are one byte wide. Any other width
// is counted as a bad access and never reaches the model; a read of that kind yields all ones.
uint32_t sim_ports(void *ctx, uint16_t offset, int width, bool write, uint32_t value) {
    auto *sim = static_cast<ns5937sim::controller *>(ctx);
    if (width != 1) {
        sim->bad_accesses++;
        return 0xffffffffu;
    }
    if (write) {
        sim->reg_write(offset, uint8_t(value));
        return 0;
    }
    return sim->reg_read(offset);
}
} // namespace

void route_ports(uint16_t base, uint16_t count, ns5937sim::controller *sim) {
    routes.push_back({base, port_trap::route(base, count, sim_ports, sim)});
}

void unroute_ports(uint16_t base) {
    for (size_t i = 0; i < routes.size(); i++)
        if (routes[i].base == base) {
            port_trap::unroute(routes[i].handle);
            // Erasing shifts the later records, so the loop ends here. One call removes one route,
            // the first with this base.
            routes.erase(routes.begin() + long(i));
            return;
        }
}

unsigned long stray_ports() { return port_trap::stray_count(); }

// Nothing to attach: deliver_irq() calls the core's handler directly with the device.
void attach_irq(unsigned, net_device *) {}
void detach_irq(unsigned) {}
int irq_depth(unsigned irq) { return dhost::host().irq_disabled[irq]; }

int deliver_irq(ns5937sim::controller &sim, net_device *dev, int max_calls) {
    return dhost::deliver_irq(sim, dev, max_calls);
}

int xmit(net_device *dev, const std::vector<uint8_t> &f, uint8_t tx_flags, bool *untouched) {
    sk_buff *skb = dhost::make_skb(f.data(), f.size(), tx_flags);
    int r = dev->netdev_ops->ndo_start_xmit(skb, dev);
    // A non-zero result means the core did not take the frame, so it is still the caller's to
    // compare and free. After success the buffer may already be gone, so it is not touched and
    // *untouched is not written.
    if (r != 0) {
        if (untouched)
            *untouched = skb->len == f.size() && std::memcmp(skb->data, f.data(), f.size()) == 0;
        // Only the live count is lowered; skb_frees is left alone because this is not a free by
        // the core.
        dhost::host().skbs_live--;
        free(skb);
    }
    return r;
}

std::vector<std::vector<uint8_t>> &received() { return dhost::host().received; }
std::vector<uint16_t> &received_protocol() { return dhost::host().received_protocol; }
void clear_received() {
    dhost::host().received.clear();
    dhost::host().received_protocol.clear();
}

int log_count(const std::string &text) { return dhost::log_count(text); }
int log_lines(int level, const std::string &line) {
    int n = 0;
    for (const auto &l : dhost::host().log) {
        std::string t = l.text;
        while (!t.empty() && t.back() == '\n')
            t.pop_back();
        // The comparison counts as 0 or 1, so n grows by one for each line that matches in both
        // level and text.
        n += l.level == level && t == line;
    }
    return n;
}
void clear_log() { dhost::host().log.clear(); }
void fail_rx_allocs(int n) { dhost::host().fail_skb_allocs = n; }
// Divides the summed loops, not each delay: 42950 loops give 10.
unsigned long delayed_us() { return dhost::host().udelay_loops / 4295; }
unsigned long tstamps_cloned() { return dhost::host().tstamp_clone; }
unsigned long tstamps_software() { return dhost::host().tstamp_sw; }
long live_frames() { return dhost::host().skbs_live; }
namespace {
struct patched_site {
    uint8_t *code;
    uint8_t original[5];
    dyndbg_descriptor *desc;
};
std::vector<patched_site> patched;

// Overwrites five bytes of running code. The length counts from the page start, so bytes that
// straddle two pages unlock both: with 4096-byte pages, code at 0x1ffe gives start 0x1000 and
// length 4099. Execute permission stays on during the write because this function may itself lie
// in the same page.
void write_code(uint8_t *code, const uint8_t bytes[5]) {
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t start = uintptr_t(code) & ~uintptr_t(page - 1);
    size_t len = size_t(uintptr_t(code) + 5 - start);
    mprotect(reinterpret_cast<void *>(start), len, PROT_READ | PROT_WRITE | PROT_EXEC);
    std::memcpy(code, bytes, 5);
    mprotect(reinterpret_cast<void *>(start), len, PROT_READ | PROT_EXEC);
}

// Every site back to its NOP, every descriptor off (the next test starts as
// after a load).
void disable_debug() {
    for (auto &p : patched) {
        write_code(p.code, p.original);
        p.desc->flags &= ~DYNDBG_FLAGS_PRINT;
        p.desc->key.enabled = 0;
    }
    patched.clear();
}
} // namespace

// Switches sites on as the host's debug-message control does: each branch
// site of a matching descriptor's key becomes a jump to its message code.
bool enable_debug(const std::string &format_part) {
    int matched = 0;
    for (dyndbg_descriptor *d = __start___dyndbg; d < __stop___dyndbg; d++) {
        // Plain substring search, so an empty text matches every descriptor.
        if (!std::strstr(d->format, format_part.c_str()))
            continue;
        matched++;
        d->flags |= DYNDBG_FLAGS_PRINT;
        d->key.enabled = 1;
        // The whole table is searched, since several branch sites can share one descriptor's key.
        for (jump_entry *j = __start___jump_table; j < __stop___jump_table; j++) {
            // Each field holds a distance from its own address, not an absolute address. The low
            // two bits of key are not part of the distance and are masked off.
            uintptr_t key = uintptr_t(&j->key) + uintptr_t(j->key & ~3ll);
            if (key != uintptr_t(&d->key))
                continue;
            uint8_t *code = reinterpret_cast<uint8_t *>(uintptr_t(&j->code) + intptr_t(j->code));
            uintptr_t target = uintptr_t(&j->target) + intptr_t(j->target);
            // A near jump counts from the end of its five bytes: code at 0x1000 and target 0x1040
            // give 0x3b.
            int32_t rel = int32_t(target - (uintptr_t(code) + 5));
            patched_site p{code, {}, d};
            std::memcpy(p.original, code, 5);
            patched.push_back(p);
            // 0xe9 is the x86 jump with a 32-bit displacement; the other four bytes are filled in
            // next.
            uint8_t jump[5] = {0xe9};
            std::memcpy(jump + 1, &rel, 4);
            write_code(code, jump);
        }
    }
    return matched > 0;
}

void disable_debug_sites() { disable_debug(); }

void add_mc(net_device *dev, const uint8_t addr[6]) { dhost::add_mc(dev, addr); }

void clear_mc(net_device *dev) {
    // Unlinks from the front until the count is zero, so count and list must agree. Passing the
    // link to free() relies on it being the first member of the entry add_mc() allocated.
    while (dev->mc_count) {
        list_head *p = dev->mc_list.next;
        p->prev->next = p->next;
        p->next->prev = p->prev;
        free(p);
        dev->mc_count--;
    }
}

void set_up(net_device *dev, bool up) { dhost::set_up(dev, up); }
void free_device(net_device *dev) { dhost::free_netdev(dev); }
unsigned lock_faults() { return dhost::host().lock_faults; }
bool lock_held() { return dhost::host().lock_held; }
void on_unlock(std::function<void()> fn) { dhost::host().on_unlock = std::move(fn); }

} // namespace tenv
