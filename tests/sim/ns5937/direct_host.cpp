/*
 * Stands in for the kernel functions and variables the core links against, so that the core runs
 * as ordinary process code. Each service does just enough real work, such as building buffers,
 * linking lists or computing a CRC, and notes what happened in one shared state record. Tests call
 * reset() first, drive the core, and then read the counters, log and received frames from that
 * record. A received frame passes through allocation, skb_put, eth_type_trans and netif_rx, which
 * copies it into the record and frees it. There is no locking here, so one thread is assumed.
 */
#include "direct_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// The indirect-branch thunk the core calls a board hook through.
asm(".text\n"
    ".globl __x86_indirect_thunk_r8\n"
    "__x86_indirect_thunk_r8:\n"
    "\tjmp *%r8\n");

// ---- records the core imports by name ----
volatile unsigned long jiffies;
u8 byte_rev_table[256];
struct module __this_module;

// These do nothing, because the tests assign the parameter's variable directly.
static int param_set_int(const char *, const struct kernel_param *) { return 0; }
static int param_get_int(char *, const struct kernel_param *) { return 0; }
const struct kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};

} // extern "C"

namespace dhost {
namespace {

state the_host;

// Its constructor fills the table before main() runs. Bit b of the index becomes bit 7 - b of the
// entry, so 0x01 maps to 0x80 and 0x06 to 0x60.
struct rev_table_filler {
    rev_table_filler() {
        for (int i = 0; i < 256; i++) {
            u8 r = 0;
            for (int b = 0; b < 8; b++)
                if (i & (1 << b))
                    r |= u8(0x80 >> b);
            byte_rev_table[i] = r;
        }
    }
} rev_table_filler_instance;

void vlog(int level, const char *prefix, const char *fmt, va_list ap) {
    // Longer messages are cut to 511 characters. The newline added below goes to stderr only; the
    // log keeps the text as it was given.
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::string line = std::string(prefix) + buf;
    the_host.log.push_back({level, line});
    fprintf(stderr, "<%d>%s", level, line.c_str());
    if (line.empty() || line.back() != '\n')
        fputc('\n', stderr);
}

std::string dev_prefix(const net_device *dev) {
    return std::string(dev ? dev->name : "(null)") + ": ";
}

// One zeroed block holds the header, 16 bytes of headroom, the data and the shared info, so a
// single free() releases it all. For a length of 100, data is at head + 16 and end at head + 116,
// where the shared info starts.
sk_buff *alloc_skb_room(unsigned length) {
    const unsigned headroom = 16;
    size_t total = sizeof(sk_buff) + headroom + length + sizeof(skb_shared_info);
    auto *raw = static_cast<uint8_t *>(calloc(1, total));
    auto *skb = reinterpret_cast<sk_buff *>(raw);
    skb->head = raw + sizeof(sk_buff);
    skb->data = skb->tail = skb->head + headroom;
    skb->end = skb->data + length;
    the_host.skb_allocs++;
    the_host.skbs_live++;
    return skb;
}

void free_skb(sk_buff *skb) {
    the_host.skb_frees++;
    the_host.skbs_live--;
    free(skb);
}

} // namespace

state &host() { return the_host; }

void reset() {
    // Assigning a fresh state clears counters, log, received frames and the unlock hook together.
    // Buffers still alive are not freed.
    the_host = state();
    jiffies = 1000;
}

sk_buff *make_skb(const uint8_t *data, size_t len, uint8_t tx_flags) {
    sk_buff *skb = alloc_skb_room(unsigned(len));
    std::memcpy(skb->data, data, len);
    skb->tail = skb->data + len;
    skb->len = unsigned(len);
    skb_shinfo(skb)->tx_flags = tx_flags;
    the_host.skb_allocs--; // count only the core's allocations
    return skb;
}

void add_mc(net_device *dev, const uint8_t addr[6]) {
    auto *ha = static_cast<netdev_hw_addr *>(calloc(1, sizeof(netdev_hw_addr)));
    std::memcpy(ha->addr, addr, 6);
    // Links the entry at the tail. The head's prev is changed last, because the line before still
    // needs it to reach the old tail.
    ha->list.prev = dev->mc_list.prev;
    ha->list.next = &dev->mc_list;
    dev->mc_list.prev->next = &ha->list;
    dev->mc_list.prev = &ha->list;
    dev->mc_count++;
}

void set_up(net_device *dev, bool up) {
    if (up)
        dev->state |= 1ul << netdev_state_up;
    else
        dev->state &= ~(1ul << netdev_state_up);
}

void free_netdev(net_device *dev) {
    list_head *p = dev->mc_list.next;
    while (p != &dev->mc_list) {
        // The next link is read before its entry is freed.
        list_head *n = p->next;
        free(p);
        p = n;
    }
    free(dev->tx_queue);
    free(dev);
}

int deliver_irq(ns5937sim::controller &sim, net_device *dev, int max_calls) {
    int calls = 0;
    // All conditions are tested again before each call, since the handler may lower the line or
    // disable the interrupt. max_calls ends the loop if the line never drops.
    while (calls < max_calls && the_host.irq_disabled[dev->irq] == 0 && sim.irq_line()) {
        ei_interrupt(int(dev->irq), dev);
        calls++;
    }
    return calls;
}

ns5937_exports direct_exports() {
    // The values are matched to the fields by position, so this order must follow the declaration
    // of ns5937_exports.
    return {__alloc_ei_netdev, NS5937_init,    ei_open,  ei_close,
            ei_start_xmit,     ei_tx_timeout,  ei_get_stats,
            ei_set_multicast_list, ei_interrupt, ei_poll, &ei_netdev_ops};
}

// Counts log lines that contain the text; a line containing it twice counts once.
int log_count(const std::string &text) {
    int n = 0;
    for (const auto &l : the_host.log)
        if (l.text.find(text) != std::string::npos)
            n++;
    return n;
}

} // namespace dhost

using dhost::the_host;

extern "C" {

void _raw_spin_lock(spinlock_t *lock);
void _raw_spin_unlock(spinlock_t *lock);

int _printk(const char *fmt, ...) {
    // A message may start with byte 1 and a digit giving its level: "\001" "3" means level 3 and
    // both are skipped. Without them the level is 4.
    int level = 4;
    if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
        level = fmt[1] - '0';
        fmt += 2;
    }
    va_list ap;
    va_start(ap, fmt);
    dhost::vlog(level, "", fmt, ap);
    va_end(ap);
    return 0;
}

// Defines one logger per level. The temporary prefix string lives until the vlog call ends, so its
// c_str() stays valid.
#define DEV_LOG(name, level)                                          \
    void name(const net_device *dev, const char *fmt, ...) {          \
        va_list ap;                                                   \
        va_start(ap, fmt);                                            \
        dhost::vlog(level, dhost::dev_prefix(dev).c_str(), fmt, ap);  \
        va_end(ap);                                                   \
    }
DEV_LOG(netdev_err, 3)
DEV_LOG(netdev_warn, 4)
DEV_LOG(netdev_notice, 5)

void __dynamic_netdev_dbg(dyndbg_descriptor *, const net_device *dev, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dhost::vlog(7, dhost::dev_prefix(dev).c_str(), fmt, ap);
    va_end(ap);
}

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char, void (*setup)(net_device *),
                             unsigned txqs, unsigned) {
    if (sizeof_priv < 0)
        return nullptr;
    size_t size = sizeof(net_device) + size_t(sizeof_priv);
    // aligned_alloc wants a size that is a multiple of the alignment: 2500 is rounded up to 2560.
    // The private area is counted directly after the device record.
    size = (size + 63) & ~size_t(63);
    auto *dev = static_cast<net_device *>(aligned_alloc(64, size));
    // aligned_alloc does not clear its memory, and the fields not set below are expected to start
    // at zero.
    std::memset(dev, 0, size);
    // The name pattern stays until the device is registered.
    snprintf(dev->name, sizeof dev->name, "%s", name);
    // An empty list points at its own head; add_mc() and free_netdev() depend on that.
    dev->mc_list.next = dev->mc_list.prev = &dev->mc_list;
    dev->tx_queue = static_cast<netdev_queue *>(calloc(txqs, sizeof(netdev_queue)));
    for (unsigned i = 0; i < txqs; i++)
        dev->tx_queue[i].dev = dev;
    dev->num_tx_queues = txqs;
    // Runs last, so the callback sees the queues and the list ready and may override what was set.
    setup(dev);
    return dev;
}

void ether_setup(net_device *dev) {
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = flag_broadcast | flag_multicast;
    std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

int eth_mac_addr(net_device *, void *) { return 0; }
int eth_validate_addr(net_device *) { return 0; }

unsigned long _raw_spin_lock_irqsave(spinlock_t *lock) {
    _raw_spin_lock(lock);
    return 0x200;
}

// The flags are ignored; no interrupt state is simulated by these locks.
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long) { _raw_spin_unlock(lock); }

void _raw_spin_lock(spinlock_t *lock) {
    // A second lock is counted as a fault and then goes ahead, because waiting would hang a single
    // thread.
    if (lock->locked)
        the_host.lock_faults++;
    lock->locked = 1;
    the_host.lock_held = true;
}

void _raw_spin_unlock(spinlock_t *lock) {
    if (!lock->locked)
        the_host.lock_faults++;
    // The hook runs before the lock is marked free, so lock_held still reads true inside it.
    if (the_host.on_unlock)
        the_host.on_unlock();
    lock->locked = 0;
    the_host.lock_held = false;
}

void disable_irq_nosync(unsigned irq) { the_host.irq_disabled[irq]++; }
void disable_irq(unsigned irq) { the_host.irq_disabled[irq]++; }
// Disables nest, so each needs its own enable. An enable with nothing disabled counts as a fault
// and leaves the depth at zero.
void enable_irq(unsigned irq) {
    if (the_host.irq_disabled[irq] <= 0)
        the_host.lock_faults++;
    else
        the_host.irq_disabled[irq]--;
}

unsigned long dev_trans_start(net_device *dev) { return dev->tx_queue[0].trans_start; }

void netif_tx_wake_queue(netdev_queue *q) {
    the_host.wakes++;
    q->state &= ~(1ul << queue_stopped);
}

// Bitwise CRC with the reflected polynomial, low bit first. Neither the start value nor the result
// is inverted; that is left to the caller. From crc 0, the single byte 0x80 gives 0xedb88320.
u32 crc32_le(u32 crc, const unsigned char *p, size_t len) {
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    }
    return crc;
}

sk_buff *__netdev_alloc_skb(net_device *dev, unsigned length, gfp_t) {
    // Each failed request uses up one of the ordered failures; afterwards allocation works again.
    if (the_host.fail_skb_allocs > 0) {
        the_host.fail_skb_allocs--;
        return nullptr;
    }
    sk_buff *skb = dhost::alloc_skb_room(length);
    skb->dev = dev;
    return skb;
}

void *skb_put(sk_buff *skb, unsigned len) {
    u8 *old = skb->tail;
    // Stops the whole process, since writing on would overwrite the shared info behind the data.
    if (skb->tail + len > skb->end) {
        fprintf(stderr, "skb_put beyond the buffer\n");
        abort();
    }
    skb->tail += len;
    skb->len += len;
    // The old tail is where the caller writes its new bytes.
    return old;
}

u16 eth_type_trans(sk_buff *skb, net_device *) {
    // Saved before data moves past the header, so netif_rx() can find the frame's start again.
    skb->mac_header = u16(skb->data - skb->head);
    u16 proto;
    // The type field follows two 6-byte addresses. It is copied unconverted, so the value stays in
    // network byte order.
    std::memcpy(&proto, skb->data + 12, 2);
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    return proto;
}

bool skb_defer_rx_timestamp(sk_buff *) { return false; }

int netif_rx(sk_buff *skb) {
    const u8 *mac = skb->head + skb->mac_header;
    // The length no longer includes the Ethernet header, so it is added back: a 60-byte frame has
    // len 46 here, and 46 + 14 restores 60. This relies on eth_type_trans() having run on the
    // buffer.
    the_host.received.emplace_back(mac, mac + skb->len + ETH_HLEN);
    the_host.received_protocol.push_back(skb->protocol);
    // The buffer belongs to this function now, so it is freed once its bytes are copied.
    dhost::free_skb(skb);
    return 0;
}

void skb_clone_tx_timestamp(sk_buff *) { the_host.tstamp_clone++; }
void skb_tstamp_tx(sk_buff *, void *) { the_host.tstamp_sw++; }

void dev_kfree_skb_any_reason(sk_buff *skb, enum skb_drop_reason reason) {
    // Separates frames reported as sent from dropped ones; both are freed.
    if (reason == SKB_CONSUMED)
        the_host.consumed++;
    dhost::free_skb(skb);
}

void __const_udelay(unsigned long xloops) { the_host.udelay_loops += xloops; }

} // extern "C"
