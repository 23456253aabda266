// Internal state of the module host, shared by its sources.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kovra_elf.h"
#include "kovra_host.h"
#include "exports.h"

namespace kovra {

// The block that a processor's GS base points at. Module code reads the
// processor's per-processor offset at %gs:8 (the value of the export
// this_cpu_off) and the stack guard at %gs:40.
struct PerCpuArea {
    u64 self;           // 0
    u64 this_cpu_off;   // 8
    u64 cpu;            // 16
    u64 irqs_off;       // 24: local interrupts disabled
    u64 in_irq;         // 32
    u64 stack_canary;   // 40
    u64 reserved[2];
};
static_assert(__builtin_offsetof(PerCpuArea, this_cpu_off) == 8, "this_cpu_off");
static_assert(__builtin_offsetof(PerCpuArea, stack_canary) == 40, "stack guard at %gs:40");


struct LoadedModule {
    std::string name;
    std::vector<u8> file;
    kelf::Reader elf;
    u8 *core = nullptr;
    size_t core_size = 0;
    size_t core_text_end = 0;   // [core, core + core_text_end) is code
    size_t core_ro_end = 0;     // then read-only data up to here
    u8 *init = nullptr;
    size_t init_size = 0;
    std::vector<u64> sec_addr;  // load address per section, 0 when not loaded
    std::vector<u64> sym_addr;  // per symbol
    module *record = nullptr;
    std::vector<ExportEntry> exports;
    std::vector<std::string> modinfo;
    std::vector<LoadedModule *> uses;
    int users = 0;
    kernel_param *params = nullptr;
    size_t nparams = 0;
    dyndbg_descriptor *dyndbg = nullptr;
    size_t ndyndbg = 0;
    jump_entry *jumps = nullptr;
    size_t njumps = 0;
    Host::PatchCounts counts;
    bool live = false;

    bool contains(u64 addr) const {
        return (addr >= (u64)core && addr < (u64)core + core_size) ||
               (init && addr >= (u64)init && addr < (u64)init + init_size);
    }
};

struct IrqLine {
    std::atomic<irq_handler_t> handler{nullptr};
    void *cookie = nullptr;
    std::atomic<int> depth{0};
    std::atomic<bool> pending{false};
    std::atomic<int> running{0};
};

struct PortRange {
    u16 base;
    u32 count;
    PortHandler *handler;
};

struct FailRule {
    int skip = 0;
    int count = 0;
};

struct AlgEntry {
    crypto_alg *alg;
    scomp_alg *scomp;  // null for a compression-type algorithm
    int tfms = 0;
};

struct Host::CompTfm {
    AlgEntry *entry;
    crypto_tfm *tfm;
};
struct Host::ScompTfm {
    AlgEntry *entry;
    crypto_scomp *tfm;
};

struct Host::State {
    Options options;
    int ncpus = 1;
    std::vector<PerCpuArea *> areas;
    u8 *percpu_base = nullptr;     // unit of processor 0; processor c at + c * kPercpuUnit
    size_t percpu_next = 0;
    std::map<size_t, size_t> percpu_allocs;  // offset -> size

    std::vector<std::unique_ptr<LoadedModule>> modules;
    std::vector<std::string> module_files;
    std::vector<ExportEntry> host_exports;

    std::map<unsigned, IrqLine> irqs;  // nodes stay put; irq_line() inserts under irq_lock
    std::mutex irq_lock;
    std::vector<PortRange> ports;
    std::atomic<u64> unclaimed_ports{0};

    FailRule fail[(int)FailPoint::count_];

    std::mutex alloc_lock;
    std::map<const void *, size_t> kmallocs;
    std::set<sk_buff *> skbs;
    std::set<net_device *> netdevs;       // allocated
    std::vector<net_device *> registered;
    std::vector<rtnl_link_ops *> kinds;
    std::map<net_device *, std::vector<ReceivedFrame>> received;
    std::vector<std::unique_ptr<AlgEntry>> algs;

    std::vector<LogLine> log;
    std::mutex log_lock;

    std::thread::id rtnl_owner;
    int rtnl_depth = 0;
    std::mutex rtnl_mutex;
    std::thread::id pernet_owner;
    bool pernet_held = false;

    u64 udelay_us = 0;
    u64 resched = 0;
    u64 tstamp_clone = 0, tstamp_sw = 0, wakeups = 0, watchdog = 0;
    bool defer_rx = false;
    u64 random_state = 0;
    std::function<void(void *, size_t)> random_source;
};

constexpr size_t kPercpuUnit = 1 << 20;

Host::State &host_state();
bool host_exists();
// True when the next call at the point is to fail (and counts the call).
bool should_fail(FailPoint point);
// Processor area of the calling thread (entering processor 0 if it has none).
PerCpuArea *this_cpu_area();
void local_irq_restore_state(bool was_off);
// The record of an interrupt line (made on first use; safe from any thread).
IrqLine &irq_line(unsigned irq);
void deliver_pending_irqs();
void install_port_trap();
void remove_port_trap();
// Removes every registration whose records lie in the module's memory.
int drop_registrations_of(LoadedModule *m);
void unregister_netdevice_locked(net_device *dev);
void hostlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kovra

// Host implementations of the exported services (names hsvc_<export>).
extern "C" {
extern volatile unsigned long hsvc_jiffies;
extern unsigned int hsvc_nr_cpu_ids;
extern struct cpumask hsvc___cpu_possible_mask;
extern struct rw_semaphore hsvc_pernet_ops_rwsem;
extern const kernel_param_ops hsvc_param_ops_int;
extern const u8 hsvc_byte_rev_table[256];
void hsvc___fentry__(void);
void hsvc___x86_return_thunk(void);
void hsvc___x86_indirect_thunk_rax(void);
void hsvc___x86_indirect_thunk_r8(void);
void hsvc___SCT__cond_resched(void);
void kovra_cond_resched_impl(void);
void hsvc_rtnl_lock(void);
void hsvc_rtnl_unlock(void);
void hsvc_down_write(struct rw_semaphore *sem);
void hsvc_up_write(struct rw_semaphore *sem);
}
