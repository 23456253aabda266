// The tests' host around the core loaded from its module file: the module
// host loads 5937.ko afresh for every test, binds its imports and routes the
// board's ports to the model through its port trap.
#include "core_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "kovra_host.h"

#ifndef NS5937_MODULE_FILE
#error NS5937_MODULE_FILE names the module file under test
#endif

// The host's own implementations of two exported services, used to build a
// frame whose fate after a refused transmit the test can see.
extern "C" {
sk_buff *hsvc___netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp);
void *hsvc_skb_put(sk_buff *skb, unsigned int len);
void hsvc_dev_kfree_skb_any_reason(sk_buff *skb, enum skb_drop_reason reason);
}

namespace tenv {
namespace {

// Lives from setup() to teardown(). The module pointer, the entries of exports_ and msg_enable_var
// refer to what this host loaded, so they are good only until the host is reset and are looked up
// again by the next setup().
std::unique_ptr<kovra::Host> host;
kovra::LoadedModule *module;
ns5937_exports exports_;
int *msg_enable_var;
// The device whose received frames collect() fetches. attach_irq() sets it; until then collect()
// returns at once and received() stays empty.
net_device *current_dev;
std::vector<std::vector<uint8_t>> frames;
std::vector<uint16_t> protocols;

// Turns a port number into a register offset: with base 0x300, port 0x307 becomes offset 7. The
// model has byte-wide registers, so an access of another width never reaches it: it counts as a
// bad access, and a read of that kind yields all ones.
struct sim_ports : kovra::PortHandler {
    ns5937sim::controller *sim;
    uint16_t base;
    u32 port_read(u16 port, int size) override {
        if (size != 1) {
            sim->bad_accesses++;
            return 0xffffffffu;
        }
        return sim->reg_read(port - base);
    }
    void port_write(u16 port, int size, u32 value) override {
        if (size != 1) {
            sim->bad_accesses++;
            return;
        }
        sim->reg_write(port - base, uint8_t(value));
    }
};
// Owns the handlers, keyed by base port. The host is given only a raw pointer, so an entry has to
// stay here as long as its ports are registered.
std::map<uint16_t, std::unique_ptr<sim_ports>> handlers;

// Aborts on an absent name, so a wrong module file stops the run in setup() and not later in a
// call through a null pointer. The caller chooses T, and nothing checks it against the symbol's
// real type.
template <typename T> T symbol(const char *name) {
    u64 addr = host->module_symbol(module, name);
    if (!addr) {
        fprintf(stderr, "5937.ko has no symbol %s\n", name);
        abort();
    }
    return reinterpret_cast<T>(addr);
}

// Appends what the host recorded for current_dev. The host keeps the MAC header apart from the
// data, so the two are joined to make a frame start at its destination address. Both vectors grow
// together: protocols[i] belongs to frames[i].
void collect() {
    if (!host || !current_dev)
        return;
    for (auto &f : host->take_received(current_dev)) {
        std::vector<uint8_t> full(f.mac_header.begin(), f.mac_header.end());
        full.insert(full.end(), f.data.begin(), f.data.end());
        frames.push_back(std::move(full));
        protocols.push_back(f.protocol);
    }
}

} // namespace

void setup() {
    kovra::Host::Options o;
    o.cpus = 1;
    host = std::make_unique<kovra::Host>(o);
    kovra::LoadResult r = host->load_file(NS5937_MODULE_FILE);
    if (!r) {
        fprintf(stderr, "loading %s failed: %s\n", NS5937_MODULE_FILE, r.message.c_str());
        abort();
    }
    // Has to be set before the lookups below, because symbol() reads the globals host and module.
    module = r.module;
    exports_.alloc_ei_netdev = symbol<net_device *(*)(int)>("__alloc_ei_netdev");
    exports_.init = symbol<void (*)(net_device *, int)>("NS5937_init");
    exports_.open = symbol<int (*)(net_device *)>("ei_open");
    exports_.close = symbol<int (*)(net_device *)>("ei_close");
    exports_.start_xmit = symbol<int (*)(sk_buff *, net_device *)>("ei_start_xmit");
    exports_.tx_timeout = symbol<void (*)(net_device *, unsigned)>("ei_tx_timeout");
    exports_.get_stats = symbol<net_device_stats *(*)(net_device *)>("ei_get_stats");
    exports_.set_multicast_list = symbol<void (*)(net_device *)>("ei_set_multicast_list");
    exports_.interrupt = symbol<irqreturn_t (*)(int, void *)>("ei_interrupt");
    exports_.poll = symbol<void (*)(net_device *)>("ei_poll");
    exports_.netdev_ops = symbol<const net_device_ops *>("ei_netdev_ops");
    msg_enable_var = symbol<int *>("msg_enable");
    frames.clear();
    protocols.clear();
    current_dev = nullptr;
}

// The module is unloaded while its host still exists. Clearing current_dev makes a later collect()
// return early, without asking for a device that went with the host.
void teardown() {
    handlers.clear();
    current_dev = nullptr;
    if (host && module)
        host->unload(module);
    module = nullptr;
    host.reset();
}

const ns5937_exports &core() { return exports_; }
// Writes the module's own variable through its looked-up address, so the value can change after
// loading, unlike the load parameter.
void set_msg_enable(int value) { *msg_enable_var = value; }
unsigned long jiffies_now() { return host->jiffies(); }
void advance_jiffies(unsigned long ticks) { host->advance_jiffies(ticks); }

// The handler is filled in before it is registered, since the host may call it from then on.
// Moving the unique_ptr into the map leaves the object in place, so the pointer given to the host
// stays valid.
void route_ports(uint16_t base, uint16_t count, ns5937sim::controller *sim) {
    auto h = std::make_unique<sim_ports>();
    h->sim = sim;
    h->base = base;
    host->register_ports(base, count, h.get());
    handlers[base] = std::move(h);
}

void unroute_ports(uint16_t base) {
    // Unregister first: erasing the entry destroys the handler the host would otherwise still
    // point to.
    host->unregister_ports(base);
    handlers.erase(base);
}

unsigned long stray_ports() { return host->unclaimed_port_accesses(); }

void attach_irq(unsigned irq, net_device *dev) {
    current_dev = dev;
    host->request_irq(irq, exports_.interrupt, dev);
}

void detach_irq(unsigned irq) {
    // Fetches waiting frames before the line is freed. current_dev stays set, so received() keeps
    // working after the detach.
    collect();
    host->free_irq(irq);
}

int irq_depth(unsigned irq) { return host->irq_disable_depth(irq); }

int deliver_irq(ns5937sim::controller &sim, net_device *dev, int max_calls) {
    int calls = 0;
    // The level is sampled again before each call: a status bit the handler leaves set and enabled
    // brings another call, and max_calls ends the loop if the line never drops. A disabled line
    // gets no calls, and a raise_irq() that fails is not counted.
    while (calls < max_calls && host->irq_disable_depth(dev->irq) == 0 && sim.irq_line()) {
        if (host->raise_irq(dev->irq) < 0)
            break;
        calls++;
    }
    return calls;
}

// Ownership follows the result. On 0 the core has taken the buffer and it is not touched again
// here; otherwise it is still the caller's, so it is compared with the original frame and then
// freed. *untouched is written only on a refusal, so callers should set it beforehand.
int xmit(net_device *dev, const std::vector<uint8_t> &f, uint8_t tx_flags, bool *untouched) {
    sk_buff *skb = hsvc___netdev_alloc_skb(dev, unsigned(f.size()), GFP_ATOMIC);
    if (!skb)
        return -KOVRA_ENOMEM;
    std::memcpy(hsvc_skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb_shinfo(skb)->tx_flags = tx_flags;
    // Goes through the device's operations table and not exports_.start_xmit, so the table is
    // exercised too.
    int r = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (r != 0) {
        if (untouched)
            *untouched = skb->len == f.size() && std::memcmp(skb->data, f.data(), f.size()) == 0;
        hsvc_dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    }
    return r;
}

std::vector<std::vector<uint8_t>> &received() {
    collect();
    return frames;
}

std::vector<uint16_t> &received_protocol() {
    collect();
    return protocols;
}

void clear_received() {
    // Fetch first, so frames still waiting in the host are dropped as well and do not turn up in
    // the next received().
    collect();
    frames.clear();
    protocols.clear();
}

int log_count(const std::string &text) {
    int n = 0;
    for (const auto &l : host->log())
        if (l.text.find(text) != std::string::npos)
            n++;
    return n;
}

// Compares the whole text and the level, while log_count() accepts any line that contains the
// text.
int log_lines(int level, const std::string &line) {
    int n = 0;
    for (const auto &l : host->log())
        n += l.level == level && l.text == line;
    return n;
}

void clear_log() { host->clear_log(); }
void fail_rx_allocs(int n) { host->fail_after(kovra::FailPoint::alloc_skb, 0, n); }
unsigned long delayed_us() { return host->delayed_microseconds(); }
unsigned long tstamps_cloned() { return host->tx_timestamps_cloned(); }
unsigned long tstamps_software() { return host->tx_timestamps_software(); }
long live_frames() { return host->live_skbs(); }

bool enable_debug(const std::string &format_part) {
    return host->dyndbg_set(module, format_part, true) > 0;
}

void add_mc(net_device *dev, const uint8_t addr[6]) { host->dev_mc_add(dev, addr); }
void clear_mc(net_device *dev) { host->dev_mc_clear(dev); }

void set_up(net_device *dev, bool up) {
    // Only the one bit changes, atomically; the other state bits are kept.
    if (up)
        __atomic_fetch_or(&dev->state, 1ul << netdev_state_up, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&dev->state, ~(1ul << netdev_state_up), __ATOMIC_SEQ_CST);
}

// Devices the tests allocate stay unregistered; the host frees them when it
// goes.
void free_device(net_device *) {}

// Fixed answers: this environment keeps no lock records, and on_unlock() discards its callback. A
// test cannot conclude anything about locking from them here.
unsigned lock_faults() { return 0; }
bool lock_held() { return false; }
void on_unlock(std::function<void()>) {}

} // namespace tenv
