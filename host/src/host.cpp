// The host object: processors, time, interrupt lines, failure injection,
// the log, and the small services (logging, locks, delays, per-processor
// memory, allocation, CRC, random bytes, integer parameters).
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_state.h"

namespace kovra {

// Builds the process-wide environment that module code runs in and serves the calls it makes. The
// constructor maps per-processor memory, makes an area per processor, publishes the object through
// g_host and enters processor 0; the services then reach the same state through host_state(),
// which aborts without a host. Interrupt masking is a plain flag in the processor area: an
// interrupt raised while masked stays pending and is delivered when the flag is restored or the
// line's disable depth falls to zero. Separate mutexes guard the log, the interrupt map and the
// allocation tables.
std::vector<ExportEntry> make_host_exports();

namespace {
// Set by the constructor once the processor areas exist and cleared by the destructor. It does not
// own the host.
Host *g_host = nullptr;
// The processor this thread acts as, or -1 before it has entered one. It must agree with the
// thread's GS base, so enter_cpu changes both.
thread_local int tl_cpu = -1;

// The GS base belongs to the calling thread, so a second thread that runs module code has to enter
// a processor itself before it reads %gs-relative fields.
void set_gs_base(u64 base) {
    // ARCH_SET_GS
    if (syscall(SYS_arch_prctl, 0x1001, base) != 0) {
        std::fprintf(stderr, "kovra host: cannot set the GS base\n");
        std::abort();
    }
}
}  // namespace

Host::State &host_state() {
    if (!g_host) {
        std::fprintf(stderr, "kovra host: a module service was called with no host\n");
        std::abort();
    }
    return g_host->state();
}

bool host_exists() { return g_host != nullptr; }

void hostlog(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(level, "", fmt, ap);
    va_end(ap);
}

// Text beyond 1023 formatted characters is cut, while the prefix is added afterwards and does not
// count towards that limit. Trailing newlines are dropped, so "up\n" is stored as "up". Without a
// host the line goes to stderr, because host_state() would abort.
void vlog(int level, const char *prefix, const char *fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text = std::string(prefix) + buf;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!host_exists()) {
        std::fprintf(stderr, "<%d>%s\n", level, text.c_str());
        return;
    }
    Host::State &s = host_state();
    std::lock_guard<std::mutex> g(s.log_lock);
    s.log.push_back({level, text});
    if (s.options.echo_log) std::fprintf(stderr, "<%d>%s\n", level, text.c_str());
}

Host::Host() : Host(Options()) {}

Host::Host(const Options &options) : state_(new State) {
    if (g_host) {
        std::fprintf(stderr, "kovra host: only one host may exist at a time\n");
        std::abort();
    }
    State &s = *state_;
    s.options = options;
    s.ncpus = options.cpus < 1 ? 1 : (options.cpus > NR_CPUS ? NR_CPUS : options.cpus);
    // The built-in generator only shifts and xors its state, so a zero state would give zeros for
    // ever; seed 0 therefore becomes 1.
    s.random_state = options.random_seed ? options.random_seed : 1;
    s.host_exports = make_host_exports();
    // One mapping holds a unit for each processor, so the copies of a variable lie exactly
    // kPercpuUnit (1 MiB) apart. Four processors take 4 MiB, which starts zeroed.
    void *pc = mmap(nullptr, kPercpuUnit * s.ncpus, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pc == MAP_FAILED) {
        std::fprintf(stderr, "kovra host: no memory for per-processor data\n");
        std::abort();
    }
    s.percpu_base = (u8 *)pc;
    for (int c = 0; c < s.ncpus; ++c) {
        // aligned_alloc wants a size that is a multiple of the alignment. The area is 64 bytes, so
        // this asks for 64 + 64 - 0 = 128.
        PerCpuArea *a = (PerCpuArea *)aligned_alloc(64, sizeof(PerCpuArea) + 64 - sizeof(PerCpuArea) % 64);
        std::memset(a, 0, sizeof *a);
        a->self = (u64)a;
        // Added to a processor 0 address, this gives the processor's own copy; for processor 2 it
        // is 0x200000.
        a->this_cpu_off = (u64)c * kPercpuUnit;
        a->cpu = (u64)c;
        // One guard value for all processors: a function may be entered on one
        // processor and return on another (a test switching processors).
        a->stack_canary = 0x5ca1ab1e00c0ffeeull ^ (options.random_seed << 8);
        s.areas.push_back(a);
    }
    // Published after the areas are filled in, since this_cpu_area() indexes them through this
    // pointer.
    g_host = this;
    std::memset(&hsvc___cpu_possible_mask, 0, sizeof hsvc___cpu_possible_mask);
    // Processor c is bit c % 64 of word c / 64, so three processors make the first word 7.
    for (int c = 0; c < s.ncpus; ++c) hsvc___cpu_possible_mask.bits[c / 64] |= 1ul << (c % 64);
    hsvc_nr_cpu_ids = (unsigned)s.ncpus;
    hsvc_jiffies = 0xfffb6c20ul;  // a few minutes before the 32-bit wrap, as a fresh kernel starts
    enter_cpu(0);
    install_port_trap();
}

Host::~Host() {
    State &s = *state_;
    // Unload in reverse order of loading; users first.
    for (int pass = 0; pass < 8 && !s.modules.empty(); ++pass) {
        // Walking backwards lets unload() erase entry i without moving the ones still to be
        // visited. Unloading a user lowers the counts of the modules it uses, which a later step
        // or pass can then take; the limit of 8 passes ends the loop when a module refuses to go.
        for (size_t i = s.modules.size(); i-- > 0;) {
            if (s.modules[i]->users == 0) unload(s.modules[i].get());
        }
    }
    remove_port_trap();
    // The base is cleared before the areas are freed, so this thread's GS does not point at
    // released memory.
    set_gs_base(0);
    tl_cpu = -1;
    g_host = nullptr;
    for (PerCpuArea *a : s.areas) std::free(a);
    munmap(s.percpu_base, kPercpuUnit * s.ncpus);
}

Host &Host::current() {
    if (!g_host) std::abort();
    return *g_host;
}

int Host::cpus() const { return state_->ncpus; }

void Host::enter_cpu(int cpu) {
    if (cpu < 0 || cpu >= state_->ncpus) {
        std::fprintf(stderr, "kovra host: no processor %d\n", cpu);
        std::abort();
    }
    set_gs_base((u64)state_->areas[cpu]);
    tl_cpu = cpu;
}

int Host::current_cpu() const { return tl_cpu; }

// Runs fn on the calling thread under another processor's identity; no other thread is involved. A
// thread that had no processor before stays on the new one, as there is none to go back to.
void Host::run_on_cpu(int cpu, const std::function<void()> &fn) {
    int old = tl_cpu;
    enter_cpu(cpu);
    fn();
    if (old >= 0) enter_cpu(old);
}

PerCpuArea *this_cpu_area() {
    Host::State &s = host_state();
    // host_state() above has already aborted if there is no host, so g_host is not null here.
    if (tl_cpu < 0) g_host->enter_cpu(0);
    return s.areas[tl_cpu];
}

// The reference lets a caller change the value that module code reads at %gs:40. Changing it while
// a guarded function is active makes that function's return check fail. A processor number out of
// range, negative ones included, makes at() throw.
u64 &Host::stack_guard(int cpu) { return state_->areas.at((size_t)cpu)->stack_canary; }

// An empty function brings the built-in seeded generator back.
void Host::set_random_source(std::function<void(void *, size_t)> source) { state_->random_source = std::move(source); }

bool Host::local_irqs_enabled() const { return !this_cpu_area()->irqs_off; }

// Plain address arithmetic: ptr is the processor 0 address that the per-processor allocator
// returned, and cpu must be below cpus().
void *Host::per_cpu_ptr(const void *ptr, int cpu) const {
    return (void *)((u64)ptr + (u64)cpu * kPercpuUnit);
}

// ---- log ------------------------------------------------------------------

const std::vector<LogLine> &Host::log() const { return state_->log; }
void Host::clear_log() {
    std::lock_guard<std::mutex> g(state_->log_lock);
    state_->log.clear();
}
bool Host::log_contains(const std::string &text) const {
    std::lock_guard<std::mutex> g(state_->log_lock);
    for (const LogLine &l : state_->log)
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}
// The text is passed as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void Host::log_line(int level, const std::string &text) { hostlog(level, "%s", text.c_str()); }

// ---- failures -------------------------------------------------------------

void Host::fail_after(FailPoint point, int skip, int count) {
    // Replaces the point's earlier rule. With skip 2 and count 1, the first two calls succeed, the
    // third fails and later ones succeed again.
    state_->fail[(int)point] = FailRule{skip, count};
}
void Host::clear_failures() {
    for (FailRule &r : state_->fail) r = FailRule{};
}
// Asking uses up the rule, first skip and then count, so a service must ask once per attempt.
// While count is 0 the rule is idle and skip stays as it is.
bool should_fail(FailPoint point) {
    FailRule &r = host_state().fail[(int)point];
    if (r.count <= 0) return false;
    if (r.skip > 0) {
        --r.skip;
        return false;
    }
    --r.count;
    return true;
}

long Host::live_kmalloc() const { return (long)state_->kmallocs.size(); }
long Host::live_percpu() const { return (long)state_->percpu_allocs.size(); }
long Host::live_skbs() const { return (long)state_->skbs.size(); }
long Host::live_netdevs() const { return (long)state_->netdevs.size(); }

// ---- time -----------------------------------------------------------------

unsigned long Host::jiffies() const { return hsvc_jiffies; }
u64 Host::delayed_microseconds() const { return state_->udelay_us; }
u64 Host::cond_resched_calls() const { return state_->resched; }

// ---- interrupt lines ------------------------------------------------------

IrqLine &irq_line(unsigned irq) {
    Host::State &s = host_state();
    std::lock_guard<std::mutex> g(s.irq_lock);
    // The first use of a number inserts a line with no handler and depth 0. The reference outlives
    // the lock because std::map does not move its nodes.
    return s.irqs[irq];
}

int Host::request_irq(unsigned int irq, irq_handler_t handler, void *cookie) {
    IrqLine &l = irq_line(irq);
    if (l.handler) return -KOVRA_EBUSY;
    // The cookie is stored before the handler, whose atomic store publishes it: a thread that sees
    // the new handler also sees its cookie.
    l.cookie = cookie;
    l.handler = handler;
    return 0;
}

// The disable depth is kept, so a line freed while disabled is still disabled for its next
// handler.
void Host::free_irq(unsigned int irq) {
    IrqLine &l = irq_line(irq);
    l.handler = nullptr;
    l.pending = false;
}

namespace {
// Runs the handler of a line if it may run now on this processor: the line
// unmasked, local interrupts on, no handler of the line running. Otherwise
// the interrupt stays pending. The running count is raised before the mask
// is tested, so that disable_irq on another processor either sees this
// handler running or this processor sees the mask.
int try_run_handler(unsigned irq, IrqLine &l) {
    PerCpuArea *a = this_cpu_area();
    if (a->irqs_off) {
        l.pending = true;
        return -1;
    }
    // fetch_add returns the old count, so a value other than 0 means that a handler of this line
    // is already running. The count is given back before leaving.
    if (l.running.fetch_add(1) != 0 || l.depth > 0) {
        l.running--;
        l.pending = true;
        return -1;
    }
    // Read once, so that the null test and the call use the same pointer even if free_irq clears
    // the line in between.
    irq_handler_t h = l.handler;
    if (!h) {
        l.running--;
        return -1;
    }
    u64 was_off = a->irqs_off;
    // With the flag set, a line that the handler raises on this processor becomes pending instead
    // of nesting inside it.
    a->irqs_off = 1;
    a->in_irq++;
    // Cleared before the call, so that an interrupt raised while the handler runs is remembered
    // and not wiped out afterwards.
    l.pending = false;
    int r = h((int)irq, l.cookie);
    a->in_irq--;
    a->irqs_off = was_off;
    l.running--;
    return r;
}
}  // namespace

// Returns the handler's result, or -1 when the handler did not run, either because there is none
// or because the interrupt was left pending.
int Host::raise_irq(unsigned int irq) {
    IrqLine &l = irq_line(irq);
    if (!l.handler) {
        hostlog(3, "irq %u: nobody cared", irq);
        return -1;
    }
    return try_run_handler(irq, l);
}

void deliver_pending_irqs() {
    Host::State &s = host_state();
    if (this_cpu_area()->irqs_off) return;
    // Lines are collected under irq_lock but run after it is dropped: a handler may call
    // irq_line(), which takes the same non-recursive mutex.
    std::vector<std::pair<unsigned, IrqLine *>> lines;
    {
        std::lock_guard<std::mutex> g(s.irq_lock);
        for (auto &kv : s.irqs)
            if (kv.second.pending && kv.second.handler) lines.push_back({kv.first, &kv.second});
    }
    for (auto &p : lines)
        if (p.second->pending && p.second->depth == 0) try_run_handler(p.first, *p.second);
}

int Host::irq_disable_depth(unsigned int irq) const { return irq_line(irq).depth; }
bool Host::irq_pending(unsigned int irq) const { return irq_line(irq).pending; }

void local_irq_restore_state(bool was_off) {
    PerCpuArea *a = this_cpu_area();
    a->irqs_off = was_off ? 1 : 0;
    // The flag must be written first, since delivery returns at once while it is set.
    if (!was_off) deliver_pending_irqs();
}

}  // namespace kovra

using namespace kovra;

// ---- exported services ------------------------------------------------------

extern "C" {

volatile unsigned long hsvc_jiffies;
unsigned int hsvc_nr_cpu_ids = 1;
struct cpumask hsvc___cpu_possible_mask;
struct rw_semaphore hsvc_pernet_ops_rwsem;

// The macros give every index its bit-reversed value. R2 turns the two lowest index bits into
// value bits 7 and 6, so entries 0 to 3 are 0, 128, 64 and 192.
const u8 hsvc_byte_rev_table[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R2
#undef R4
#undef R6
};

// Does not return, because the caller's stack frame is already damaged.
void hsvc___stack_chk_fail(void) {
    hostlog(0, "stack guard mismatch in module code");
    std::fflush(stderr);
    std::abort();
}

// The loader points a module's static call sites straight at this function, which just counts the
// call.
void kovra_cond_resched_impl(void) {
    host_state().resched++;
}

// Strips leading pairs of byte 1 and a level character and moves *fmt past them. Byte 1, '3',
// "text" gives level 3 and "text"; the last digit wins, another character leaves the level alone,
// and no pair means 4. Testing f[1] keeps a lone byte 1 at the end from carrying the pointer past
// the terminator.
static int level_of(const char **fmt) {
    const char *f = *fmt;
    int level = 4;
    while (f[0] == '\001' && f[1]) {
        if (f[1] >= '0' && f[1] <= '7') level = f[1] - '0';
        f += 2;
    }
    *fmt = f;
    return level;
}

int hsvc__printk(const char *fmt, ...) {
    int level = level_of(&fmt);
    va_list ap;
    va_start(ap, fmt);
    vlog(level, "", fmt, ap);
    va_end(ap);
    return 0;
}

static void netdev_log(int level, const net_device *dev, const char *fmt, va_list ap) {
    // The device name travels as the prefix, outside the format, so a percent sign in it has no
    // effect.
    std::string prefix = dev ? std::string(dev->name[0] ? dev->name : "(unnamed net_device)") + ": " : "(NULL net_device): ";
    vlog(level, prefix.c_str(), fmt, ap);
}

void hsvc_netdev_err(const net_device *dev, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    netdev_log(3, dev, fmt, ap);
    va_end(ap);
}
void hsvc_netdev_warn(const net_device *dev, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    netdev_log(4, dev, fmt, ap);
    va_end(ap);
}
void hsvc_netdev_notice(const net_device *dev, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    netdev_log(5, dev, fmt, ap);
    va_end(ap);
}
void hsvc___dynamic_netdev_dbg(dyndbg_descriptor *desc, const net_device *dev, const char *fmt, ...) {
    // The flag is the one that dyndbg_set switches together with the jumps in the module's code.
    if (!desc || !(desc->flags & DYNDBG_FLAGS_PRINT)) return;
    va_list ap;
    va_start(ap, fmt);
    netdev_log(7, dev, fmt, ap);
    va_end(ap);
}

// ---- locks ----
static void spin_acquire(spinlock_t *lock) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // An old value of 0 means the lock was free and is now ours. The inner loop waits with
        // plain reads, which keeps waiters from pulling the cache line away from the holder.
        if (__atomic_exchange_n(&lock->locked, 1u, __ATOMIC_ACQUIRE) == 0) return;
        while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) {
            __builtin_ia32_pause();
            // A thread that takes the same lock twice would spin for ever; after five seconds this
            // becomes a message and an abort.
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
                hostlog(0, "spin lock %p held for 5 s: a lock taken twice?", (void *)lock);
                std::fflush(stderr);
                std::abort();
            }
        }
    }
}
// A release of a free lock is logged and otherwise goes ahead. The release store pairs with the
// acquiring exchange, so the next holder sees what was written under the lock.
static void spin_release(spinlock_t *lock) {
    if (!__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) hostlog(3, "spin lock %p released while free", (void *)lock);
    __atomic_store_n(&lock->locked, 0u, __ATOMIC_RELEASE);
}

unsigned long hsvc__raw_spin_lock_irqsave(spinlock_t *lock) {
    PerCpuArea *a = this_cpu_area();
    unsigned long flags = a->irqs_off ? 0 : 0x200;  // the interrupt flag as pushf shows it
    // Interrupts go off before the lock is taken, because a handler run on this processor
    // meanwhile could spin on the very lock this thread holds.
    a->irqs_off = 1;
    spin_acquire(lock);
    return flags;
}
void hsvc__raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    // The lock is dropped before interrupts come back, since a pending handler delivered by the
    // next call may want it.
    spin_release(lock);
    local_irq_restore_state(!(flags & 0x200));
}
void hsvc__raw_spin_lock(spinlock_t *lock) { spin_acquire(lock); }
void hsvc__raw_spin_unlock(spinlock_t *lock) { spin_release(lock); }

void hsvc_rtnl_lock(void) {
    Host::State &s = host_state();
    // The mutex is not recursive, so a second lock by its owner would not return; it is reported
    // instead.
    if (s.rtnl_depth && s.rtnl_owner == std::this_thread::get_id()) {
        hostlog(0, "rtnl_lock taken twice by one thread");
        std::abort();
    }
    s.rtnl_mutex.lock();
    // The owner is recorded while the mutex is held and cleared before it is released.
    s.rtnl_owner = std::this_thread::get_id();
    s.rtnl_depth = 1;
}
void hsvc_rtnl_unlock(void) {
    Host::State &s = host_state();
    if (!s.rtnl_depth) {
        hostlog(3, "rtnl_unlock without rtnl_lock");
        return;
    }
    s.rtnl_depth = 0;
    s.rtnl_owner = std::thread::id();
    s.rtnl_mutex.unlock();
}
// Models one known semaphore as a flag, not as a blocking lock: a second down_write aborts, even
// from another thread.
void hsvc_down_write(rw_semaphore *sem) {
    Host::State &s = host_state();
    if (sem != &hsvc_pernet_ops_rwsem) {
        hostlog(3, "down_write of an unknown semaphore");
        return;
    }
    if (s.pernet_held) {
        hostlog(0, "pernet_ops_rwsem taken twice");
        std::abort();
    }
    s.pernet_held = true;
    s.pernet_owner = std::this_thread::get_id();
    sem->count = -1;
}
void hsvc_up_write(rw_semaphore *sem) {
    Host::State &s = host_state();
    if (sem != &hsvc_pernet_ops_rwsem || !s.pernet_held) {
        hostlog(3, "up_write without down_write");
        return;
    }
    s.pernet_held = false;
    sem->count = 0;
}

// ---- interrupt lines ----
void hsvc_disable_irq_nosync(unsigned int irq) { irq_line(irq).depth++; }
void hsvc_disable_irq(unsigned int irq) {
    IrqLine &l = irq_line(irq);
    // The depth goes up before the wait, so no new handler can start once the running one has
    // finished.
    l.depth++;
    // Wait for a handler running on another processor (thread).
    auto start = std::chrono::steady_clock::now();
    // A handler that disables its own line would wait for itself, so there is no wait in interrupt
    // context.
    while (l.running && this_cpu_area()->in_irq == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
            hostlog(0, "disable_irq(%u) waits for a handler that does not finish", irq);
            std::abort();
        }
        std::this_thread::yield();
    }
}
void hsvc_enable_irq(unsigned int irq) {
    IrqLine &l = irq_line(irq);
    // The compare-and-exchange loop applies the test and the decrement to the same value, so
    // racing enables cannot take the depth below zero. A failed exchange reloads d.
    int d = l.depth.load();
    do {
        if (d <= 0) {
            hostlog(4, "Unbalanced enable for IRQ %u", irq);
            return;
        }
    } while (!l.depth.compare_exchange_weak(d, d - 1));
    // d is the old depth: going from 1 to 0 unmasks the line, while going from 2 to 1 leaves it
    // masked.
    if (d == 1) deliver_pending_irqs();
}

// ---- time ----
void hsvc___const_udelay(unsigned long xloops) {
    // xloops = microseconds * 4295 (2^32 / 10^6, rounded up).
    host_state().udelay_us += (xloops + 4294) / 4295;
}

// ---- CRC, random ----
u32 hsvc_crc32_le(u32 crc, const unsigned char *p, size_t len) {
    // zlib's crc32 inverts before and after; crc32_le does neither.
    return ~(u32)crc32(~crc & 0xffffffffu, p, (uInt)len);
}

void hsvc_get_random_bytes(void *buf, size_t len) {
    Host::State &s = host_state();
    if (s.random_source) {
        s.random_source(buf, len);
        return;
    }
    u8 *b = (u8 *)buf;
    for (size_t i = 0; i < len; ++i) {
        // One generator step per byte, of which bits 24 to 31 are used. The same seed and the same
        // sequence of requests give the same bytes.
        s.random_state ^= s.random_state << 13;
        s.random_state ^= s.random_state >> 7;
        s.random_state ^= s.random_state << 17;
        b[i] = (u8)(s.random_state >> 24);
    }
}

// ---- memory ----
void *hsvc_kmalloc_large(size_t size, gfp_t flags) {
    if (should_fail(FailPoint::kmalloc)) return nullptr;
    if (size == 0) return nullptr;
    // Rounds up to whole pages, as the alignment demands: 5000 becomes 8192, while the table keeps
    // the requested 5000.
    void *p = aligned_alloc(4096, (size + 4095) & ~(size_t)4095);
    if (!p) return nullptr;
    Host::State &s = host_state();
    std::lock_guard<std::mutex> g(s.alloc_lock);
    s.kmallocs[p] = size;
    return p;
}
void hsvc_kfree(const void *ptr) {
    if (!ptr || IS_ERR(ptr)) return;
    Host::State &s = host_state();
    {
        std::lock_guard<std::mutex> g(s.alloc_lock);
        auto it = s.kmallocs.find(ptr);
        if (it == s.kmallocs.end()) {
            hostlog(3, "kfree of %p, which kmalloc_large did not return (or freed twice)", ptr);
            return;
        }
        // The entry goes before the memory does; otherwise another thread could be given the same
        // address and have its new entry erased.
        s.kmallocs.erase(it);
    }
    std::free(const_cast<void *>(ptr));
}

void *hsvc___alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) {
    if (should_fail(FailPoint::alloc_percpu)) return nullptr;
    Host::State &s = host_state();
    // A power of two shares no bit with itself minus one, so 8 & 7 is 0 while 12 & 11 is 8 and is
    // refused.
    if (size == 0 || align == 0 || (align & (align - 1)) || align > 4096) return nullptr;
    std::lock_guard<std::mutex> g(s.alloc_lock);
    // Offsets are handed out upwards within the unit: with 10 bytes used and alignment 8 the next
    // block starts at 16. Freed blocks leave the table, but percpu_next does not move back.
    size_t off = (s.percpu_next + align - 1) & ~(align - 1);
    if (off + size > kPercpuUnit) return nullptr;
    s.percpu_next = off + size;
    s.percpu_allocs[off] = size;
    for (int c = 0; c < s.ncpus; ++c) std::memset(s.percpu_base + (size_t)c * kPercpuUnit + off, 0, size);
    // The result is the processor 0 address; module code adds its this_cpu_off to reach its own
    // copy.
    return s.percpu_base + off;
}
void hsvc_free_percpu(void *ptr) {
    if (!ptr) return;
    Host::State &s = host_state();
    std::lock_guard<std::mutex> g(s.alloc_lock);
    // Blocks are known by their offset in processor 0's unit, so the pointer must be the one the
    // allocation returned, not a per_cpu_ptr result for another processor.
    size_t off = (u8 *)ptr - s.percpu_base;
    auto it = s.percpu_allocs.find(off);
    if ((u8 *)ptr < s.percpu_base || it == s.percpu_allocs.end()) {
        hostlog(3, "free_percpu of %p, which __alloc_percpu_gfp did not return (or freed twice)", ptr);
        return;
    }
    s.percpu_allocs.erase(it);
}

// Returns nbits when no bit is set, and also, without reading memory, when start is at or beyond
// nbits.
unsigned long hsvc__find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start) {
    for (unsigned long i = start; i < nbits; ++i)
        if ((addr[i / 64] >> (i % 64)) & 1) return i;
    return nbits;
}

// ---- parameters ----
static int param_set_int(const char *val, const kernel_param *kp) {
    if (!val || !*val) return -KOVRA_EINVAL;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, hexadecimal and octal: 10, 0x10 and 010 give 10, 16 and 8.
    long v = std::strtol(val, &end, 0);
    if (*end == '\n') ++end;
    if (end == val || *end) return -KOVRA_EINVAL;
    // long has 64 bits here, so strtol accepts values that do not fit an int; 2147483648 is
    // refused by the comparison, not by errno.
    if (errno == ERANGE || v < -2147483648L || v > 2147483647L) return -KOVRA_ERANGE;
    *(int *)kp->arg = (int)v;
    return 0;
}
static int param_get_int(char *buffer, const kernel_param *kp) {
    return std::snprintf(buffer, 4096, "%d\n", *(const int *)kp->arg);
}
const kernel_param_ops hsvc_param_ops_int = {0, param_set_int, param_get_int, nullptr};

}  // extern "C"
