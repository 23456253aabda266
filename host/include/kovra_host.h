// The module host: a stand-in for the kernel proper's module loader and the
// services that modules import. It loads real module files into the low
// 2 GiB of this process (so that their sign-extended 32-bit relocations
// reach), binds their imports by name and version checksum, applies their
// patch lists and parameters, calls init and exit, and offers tests a C++
// interface to drive what the modules registered.
//
// One Host exists at a time (the exported services are plain C functions).
// The thread that creates it runs as processor 0; other threads call
// enter_cpu() before they call into module code. The host binary must be
// linked without PIE (the kovra_host library arranges this).
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovra_host_records.h"

namespace kovra {

struct LoadedModule;

// Result of a load: the module, or an error number and the reason.
struct LoadResult {
    LoadedModule *module = nullptr;
    int error = 0;
    std::string message;
    explicit operator bool() const { return module != nullptr; }
};

// Points where the host can be told to fail an allocation.
enum class FailPoint {
    alloc_netdev,   // alloc_netdev_mqs
    alloc_skb,      // __netdev_alloc_skb
    alloc_percpu,   // __alloc_percpu_gfp
    kmalloc,        // kmalloc_large
    register_link,  // __rtnl_link_register
    register_netdev,  // register_netdevice (before ndo_init)
    register_alg,   // crypto_register_alg
    register_scomp, // crypto_register_scomp
    count_
};

// Emulates the I/O ports of a range. Sizes are 1, 2 or 4 bytes.
class PortHandler {
public:
    virtual ~PortHandler() = default;
    virtual u32 port_read(u16 port, int size) = 0;
    virtual void port_write(u16 port, int size, u32 value) = 0;
};

// One log line as a module or the host wrote it.
struct LogLine {
    int level;          // 0..7 (7 debug); 4 when no prefix was given
    std::string text;   // without the level prefix
};

// A frame handed to the network stack by netif_rx.
struct ReceivedFrame {
    std::vector<u8> data;  // from the network header on (eth_type_trans pulled 14 bytes)
    std::vector<u8> mac_header;
    u16 protocol;
};

struct CryptoAlgInfo {
    std::string name, driver;
    u32 type;
    int priority;
    std::string owner;
};

class Host {
public:
    struct Options {
        int cpus = 4;
        bool echo_log = true;   // copy log lines to stderr
        u64 random_seed = 0x5eed;
        // When false the loader does all its checks and work but calls no
        // init or exit (for feeding it damaged files).
        bool run_module_code = true;
        // With run_module_code false: called with the address of each init
        // and exit function where the host would have called it (exit: at
        // unload), for tests that check what a load would run.
        std::function<void(bool exit, const void *function)> skipped_call;
    };
    Host();
    explicit Host(const Options &options);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
    static Host &current();

    // ---- modules ----
    LoadResult load_file(const std::string &path, const std::string &params = "");
    LoadResult load_image(std::vector<u8> bytes, const std::string &params = "");
    // Calls exit and removes the module; -16 while another module uses its
    // exports or a transform of its algorithms exists.
    int unload(LoadedModule *module);
    int unload(const std::string &name);
    LoadedModule *find_module(const std::string &name) const;
    std::vector<std::string> module_names() const;
    // Module files the host may load on demand by alias or name
    // (request_module); the modules a file's "depends" names are loaded
    // from the same files first.
    void add_module_file(const std::string &path);
    int request_module(const std::string &alias);

    // Reads a parameter through its ops->get (as text without the newline).
    bool module_param(LoadedModule *module, const std::string &name, std::string *value) const;
    // Sets a parameter of a loaded module through its ops->set; the error
    // of ops->set, or -KOVRA_ENOENT when the module has no such parameter.
    int set_module_param(LoadedModule *module, const std::string &name, const std::string &value);
    u16 module_param_perm(LoadedModule *module, const std::string &name) const;
    std::string module_info(LoadedModule *module, const std::string &key) const;  // first value
    // Address of a symbol of a loaded module (0 when absent).
    u64 module_symbol(LoadedModule *module, const std::string &name) const;
    // A symbol of a loaded module as a typed pointer, e.g.
    //   auto init = host.module_symbol_as<void(net_device *, int)>(m, "NS5937_init");
    // Functions are called on the calling thread's processor.
    template <typename T>
    T *module_symbol_as(LoadedModule *module, const std::string &name) const {
        return reinterpret_cast<T *>(module_symbol(module, name));
    }
    // Address of an export of a loaded module (its __ksymtab), 0 when absent.
    u64 module_export(LoadedModule *module, const std::string &name) const;
    // Published checksum of a host export (false when not exported).
    bool export_crc(const std::string &name, u32 *crc) const;
    // Counts of what the loader patched in a module.
    struct PatchCounts {
        int mcount = 0, pads = 0, returns = 0, retpolines = 0, calls = 0, static_calls = 0, locks = 0, jumps = 0;
    };
    PatchCounts patch_counts(LoadedModule *module) const;

    // Debug messages: switch the descriptors of a module whose format
    // contains the text (empty: all) on or off; returns how many matched.
    int dyndbg_set(LoadedModule *module, const std::string &format_part, bool on);

    // ---- processors ----
    int cpus() const;
    // Makes the calling thread processor cpu (GS base, interrupt state).
    void enter_cpu(int cpu);
    int current_cpu() const;
    // Runs fn as processor cpu on the calling thread, then switches back.
    void run_on_cpu(int cpu, const std::function<void()> &fn);
    bool local_irqs_enabled() const;
    // The stack guard that module code reads at %gs:40 on processor cpu.
    u64 &stack_guard(int cpu);
    // Address of processor cpu's copy of a per-processor pointer.
    void *per_cpu_ptr(const void *ptr, int cpu) const;

    // ---- time ----
    unsigned long jiffies() const;
    // Advances the tick counter and runs the transmit watchdog of every
    // running device.
    void advance_jiffies(unsigned long ticks);
    u64 delayed_microseconds() const;  // sum of busy waits
    u64 cond_resched_calls() const;

    // ---- interrupt lines ----
    int request_irq(unsigned int irq, irq_handler_t handler, void *cookie);
    void free_irq(unsigned int irq);
    // Raises the line: the handler runs now if the line and the local
    // interrupts are enabled, else when they are enabled again. Returns the
    // handler's result, or -1 when the interrupt is left pending.
    int raise_irq(unsigned int irq);
    int irq_disable_depth(unsigned int irq) const;
    bool irq_pending(unsigned int irq) const;

    // ---- port I/O ----
    // Routes the ports [base, base + count) to handler (not owned).
    void register_ports(u16 base, u32 count, PortHandler *handler);
    void unregister_ports(u16 base);
    u64 unclaimed_port_accesses() const;

    // ---- random bytes ----
    // Where get_random_bytes takes its bytes from (default: a generator
    // seeded with Options::random_seed); an empty function restores it.
    void set_random_source(std::function<void(void *buf, size_t len)> source);

    // ---- allocation failures ----
    // The next `skip` calls at the point succeed, the `count` after them fail.
    void fail_after(FailPoint point, int skip, int count = 1);
    void clear_failures();
    // Live allocations made through kmalloc_large, percpu and skbs.
    long live_kmalloc() const;
    long live_percpu() const;
    long live_skbs() const;
    long live_netdevs() const;

    // ---- network ----
    std::vector<net_device *> net_devices() const;  // registered, in order
    net_device *find_net_device(const std::string &name) const;
    std::vector<std::string> link_kinds() const;
    // Creates a device of a kind (loading "rtnl-link-<kind>" if needed),
    // optionally with an IFLA_ADDRESS attribute of these bytes.
    net_device *link_create(const std::string &kind, int *error, const std::vector<u8> *address = nullptr,
                            const std::string &name = "");
    int link_delete(net_device *dev);
    int register_netdev(net_device *dev);       // takes the routing lock itself
    void unregister_netdev(net_device *dev);    // takes the routing lock itself
    int dev_open(net_device *dev);
    int dev_close(net_device *dev);
    // Builds a frame and passes it to ndo_start_xmit, whatever the state of
    // the queue (so that tests reach a driver's busy path); returns its
    // result. On busy the host keeps and frees the frame itself.
    int dev_xmit(net_device *dev, const std::vector<u8> &frame, u8 tx_flags = 0);
    rtnl_link_stats64 dev_stats(net_device *dev);
    int dev_set_mac_address(net_device *dev, const u8 addr[6]);
    int dev_change_carrier(net_device *dev, bool on);
    void dev_mc_add(net_device *dev, const u8 addr[6]);
    void dev_mc_clear(net_device *dev);
    void dev_set_flags(net_device *dev, u32 flags);  // promisc/allmulti, then the multicast hook
    int ethtool_ts_info(net_device *dev, struct ethtool_ts_info *info);
    std::vector<ReceivedFrame> take_received(net_device *dev);
    u64 tx_timestamps_cloned() const;
    u64 tx_timestamps_software() const;
    u64 queue_wakeups() const;
    u64 watchdog_timeouts() const;
    bool rtnl_is_locked() const;
    bool pernet_is_locked() const;
    // Whether skb_defer_rx_timestamp takes frames.
    void set_defer_rx_timestamps(bool on);

    // ---- crypto ----
    std::vector<CryptoAlgInfo> crypto_algs(const std::string &name = "") const;
    // A transform of a compression-type algorithm (by driver or name; an
    // unknown name first has the host load the module of alias
    // "crypto-<name>", as the crypto interface does).
    struct CompTfm;
    CompTfm *crypto_alloc_comp(const std::string &name, int *error);
    int crypto_compress(CompTfm *tfm, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room);
    int crypto_decompress(CompTfm *tfm, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room);
    void crypto_free_comp(CompTfm *tfm);
    // A synchronous-compression algorithm: transforms and contexts.
    struct ScompTfm;
    ScompTfm *crypto_alloc_scomp(const std::string &name, int *error);
    void *crypto_scomp_alloc_ctx(ScompTfm *tfm, int *error);
    void crypto_scomp_free_ctx(ScompTfm *tfm, void *ctx);
    int crypto_scompress(ScompTfm *tfm, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room, void *ctx);
    int crypto_sdecompress(ScompTfm *tfm, const std::vector<u8> &src, std::vector<u8> *dst, unsigned room, void *ctx);
    void crypto_free_scomp(ScompTfm *tfm);

    // ---- log ----
    const std::vector<LogLine> &log() const;
    void clear_log();
    bool log_contains(const std::string &text) const;
    void log_line(int level, const std::string &text);  // the host's own lines

    struct State;
    State &state() { return *state_; }

private:
    int request_module_at(const std::string &alias, int depth);

    std::unique_ptr<State> state_;
};

// The checksums the host publishes for its exports (name, checksum),
// module_layout included. Needs no Host.
std::vector<std::pair<std::string, u32>> published_exports();

// Internal: parts of the host shared between its sources.
void vlog(int level, const char *prefix, const char *fmt, va_list ap);

}  // namespace kovra
