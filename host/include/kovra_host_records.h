// Records that the kernel proper (here: the module host) shares with the
// loadable modules, and the declarations a module source needs to call the
// host's exported services.
//
// This header is compiled twice: by the module host and its tests (ordinary
// hosted C++), and by every module source (freestanding, kernel code model;
// cmake/modules.cmake defines KOVRA_MODULE=1 there). Records are laid out so
// that both builds agree byte for byte; the static_asserts at the end pin the
// offsets that the module file format fixes.
//
// Only the fields the modules touch carry meaning for them, in the order
// given here; the host keeps its own bookkeeping in the fields marked
// "host". A change of any record must come with a change of the checksum
// strings in kovra_exports.def (they are what a module's __versions entries
// are checked against).
#pragma once

#include "kovra_types.h"

#ifdef __cplusplus
#define KOVRA_C extern "C"
#define KOVRA_ALIGNAS(n) alignas(n)
#else
#define KOVRA_C
#define KOVRA_ALIGNAS(n) _Alignas(n)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- error numbers, allocation flags, small constants ----------------------

enum {
    KOVRA_ENOENT = 2,
    KOVRA_ENOEXEC = 8,
    KOVRA_ENOMEM = 12,
    KOVRA_EBUSY = 16,
    KOVRA_EEXIST = 17,
    KOVRA_ENODEV = 19,
    KOVRA_EINVAL = 22,
    KOVRA_ENOSPC = 28,
    KOVRA_ERANGE = 34,
    KOVRA_ELOOP = 40,
    KOVRA_EADDRNOTAVAIL = 99,
};

typedef unsigned int gfp_t;
#define GFP_KERNEL 0xcc0u
#define GFP_ATOMIC 0xa20u

#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_MIN_MTU 68
#define ARPHRD_ETHER 1

#define NR_CPUS 64

// Reason codes for dev_kfree_skb_any_reason.
enum skb_drop_reason {
    SKB_NOT_DROPPED_YET = 0,
    SKB_CONSUMED = 1,
    SKB_DROP_REASON_NOT_SPECIFIED = 2,
};

// net_device.flags
#define flag_up 0x1u
#define flag_broadcast 0x2u
#define flag_noarp 0x80u
#define flag_promisc 0x100u
#define flag_allmulti 0x200u
#define flag_multicast 0x1000u

// net_device.priv_flags
#define priv_live_addr_change 0x8000ull
#define priv_no_queue 0x80000ull

// net_device.state bits
#define netdev_state_up 0

// netdev_queue.state bits
#define queue_stopped 0

// skb_shared_info.tx_flags
#define tx_flag_hw_tstamp 1
#define tx_flag_sw_tstamp 2

// net_device.addr_assign_type
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1

// Message classes of a device's msg_enable mask.
enum {
    NETIF_MSG_DRV = 1 << 0,
    NETIF_MSG_PROBE = 1 << 1,
    NETIF_MSG_LINK = 1 << 2,
    NETIF_MSG_TIMER = 1 << 3,
    NETIF_MSG_IFDOWN = 1 << 4,
    NETIF_MSG_IFUP = 1 << 5,
    NETIF_MSG_RX_ERR = 1 << 6,
    NETIF_MSG_TX_ERR = 1 << 7,
    NETIF_MSG_TX_QUEUED = 1 << 8,
    NETIF_MSG_INTR = 1 << 9,
    NETIF_MSG_TX_DONE = 1 << 10,
    NETIF_MSG_RX_STATUS = 1 << 11,
    NETIF_MSG_PKTDATA = 1 << 12,
    NETIF_MSG_HW = 1 << 13,
    NETIF_MSG_WOL = 1 << 14,
};

// Log level prefixes understood by _printk: SOH then a digit.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

// ---- generic records --------------------------------------------------------

struct list_head {
    struct list_head *next;
    struct list_head *prev;
};

// A spin lock: 0 free, 1 held.
typedef struct spinlock {
    volatile u32 locked;
} spinlock_t;

// A reader/writer semaphore (the host's pernet_ops_rwsem is one).
struct rw_semaphore {
    volatile long count;  // host
    u64 host[3];
};

// A lock-class object; only its address matters.
struct lock_class_key {
    u64 unused;
};

struct cpumask {
    unsigned long bits[NR_CPUS / 64];
};

// ---- the module record and the module file's records ------------------------

#define KOVRA_MODULE_RECORD_SIZE 1216
#define KOVRA_MODULE_NAME_LEN 56
#define KOVRA_MODULE_NAME_OFFSET 0x18
#define KOVRA_MODULE_INIT_OFFSET 0x138
#define KOVRA_MODULE_EXIT_OFFSET 0x470

// The module record `module`. A module file stores it (section
// .gnu.linkonce.this_module, symbol __this_module) all zero except the name
// and the init and exit slots; the host fills the rest at load.
struct module {
    u32 state;                            // host: 0 loading, 1 live, 2 going
    u32 host_flags;                       // host
    struct list_head list;                // host
    char name[KOVRA_MODULE_NAME_LEN];     // 0x18
    void *host_private;                   // host: the loader's own record
    u8 host_area0[KOVRA_MODULE_INIT_OFFSET - 0x58];
    int (*init)(void);                    // 0x138
    u8 host_area1[KOVRA_MODULE_EXIT_OFFSET - 0x140];
    void (*exit)(void);                   // 0x470
    u8 host_area2[KOVRA_MODULE_RECORD_SIZE - 0x478];
} __attribute__((aligned(64)));

// One __versions entry.
struct symbol_version_entry {
    u64 crc;
    char name[56];
};

// One __ksymtab entry: three self-relative offsets.
struct ksymtab_entry {
    s32 value_offset;
    s32 name_offset;
    s32 namespace_offset;
};

// One __jump_table entry.
struct jump_entry {
    s32 code;
    s32 target;
    s64 key;
};

// One .static_call_sites entry.
struct static_call_site {
    s32 addr;
    s32 key;
};

// Static key (the enable key of a debug-message descriptor).
struct static_key {
    int enabled;
    u32 reserved;
    u64 entries;  // host
};

// One __dyndbg descriptor (56 bytes).
struct dyndbg_descriptor {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    u32 line : 18;
    u32 class_id : 6;
    u32 flags : 8;
    struct static_key key;
};
#define DYNDBG_FLAGS_PRINT 0x1u
#define DYNDBG_CLASS_DFLT 63u

struct kernel_param;

// Parameter operations (the host's param_ops_int is one).
struct kernel_param_ops {
    u32 flags;
    int (*set)(const char *val, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};

// One __param record (40 bytes).
struct kernel_param {
    const char *name;
    struct module *mod;
    const struct kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    u32 reserved;
    void *arg;
};

// ---- network records --------------------------------------------------------

struct net_device;
struct sk_buff;
struct ethtool_ts_info;
struct nlattr;
struct netlink_ext_ack;

struct net_device_stats {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
};

struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
    u64 rx_nohandler;
    u64 rx_otherhost_dropped;
};
typedef struct rtnl_link_stats64 link_stats64;

// Per-processor packet counters of a device (dummy's lstats).
struct pcpu_lstats {
    u64 packets;
    u64 bytes;
} __attribute__((aligned(16)));

// Operation table of a device. Slot order is part of the interface.
struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_close)(struct net_device *dev);
    int (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    void (*ndo_set_multicast_list)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);
    void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *stats);
    struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
    void (*ndo_poll)(struct net_device *dev);
    int (*ndo_change_carrier)(struct net_device *dev, bool on);
};

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};
// so_timestamping bits reported for software timestamping.
#define SOF_TIMESTAMPING_TX_SOFTWARE 0x2u
#define SOF_TIMESTAMPING_RX_SOFTWARE 0x8u
#define SOF_TIMESTAMPING_SOFTWARE 0x10u

struct ethtool_ops {
    int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
    void *reserved[7];
};

// Netlink attribute header; the payload follows the 4 header bytes.
struct nlattr {
    u16 nla_len;
    u16 nla_type;
};
#define IFLA_ADDRESS 1
#define IFLA_MAX 64

struct netlink_ext_ack {
    const char *msg;
    const struct nlattr *bad_attr;
};

// A link kind.
struct rtnl_link_ops {
    struct list_head list;  // host
    const char *kind;
    u64 priv_size;
    void (*setup)(struct net_device *dev);
    u32 maxtype;
    u32 reserved;
    int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
    void *host[6];
};

// One transmit queue of a device.
struct netdev_queue {
    struct net_device *dev;
    unsigned long trans_start;  // tick of the last transmit start
    unsigned long state;        // bit queue_stopped
    u64 host[2];
};

// One entry of a device's multicast list.
struct netdev_hw_addr {
    struct list_head list;
    u8 addr[MAX_ADDR_LEN];
    u8 type;
    u8 reserved[7];
};

#define NETDEV_ALIGN 32

struct net_device {
    char name[IFNAMSIZ];                  // host: "dummy0", "eth0", ...
    u64 io_base;
    unsigned long state;                  // bit 0: up
    u32 flags;
    u32 mtu;                              // host
    u64 priv_flags;
    const struct net_device_ops *netdev_ops;
    u64 features;
    u64 hw_features;
    u64 hw_enc_features;
    u32 min_mtu;
    u32 max_mtu;
    u16 type;                             // host
    u16 hard_header_len;                  // host
    u32 tx_queue_len;                     // host
    struct net_device_stats stats;
    const struct ethtool_ops *ethtool_ops;
    u8 addr_assign_type;
    u8 addr_len;                          // host
    u8 carrier_on;                        // host
    u8 reg_state;                         // host: 0 new, 1 registered, 2 unregistered
    u32 irq;
    struct list_head mc_list;             // of netdev_hw_addr
    int mc_count;
    u8 dev_addr[MAX_ADDR_LEN];
    u8 broadcast[MAX_ADDR_LEN];           // host
    struct netdev_queue *tx_queue;        // first transmit queue
    u32 num_tx_queues;                    // host
    u32 num_rx_queues;                    // host
    int watchdog_period;                  // ticks
    u8 free_on_unregister;
    u8 name_assign_type;                  // host
    u8 reserved0[2];
    struct pcpu_lstats *lstats;           // per-processor pointer
    const struct rtnl_link_ops *rtnl_link_ops;
    struct lock_class_key *tx_busylock_key;
    void *host_private;                   // host
    u64 reserved1[3];
    KOVRA_ALIGNAS(NETDEV_ALIGN) u8 dev_private[];
};

struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    u32 reserved[7];
};

// A socket buffer: linear data only.
struct sk_buff {
    struct sk_buff *next;                 // host
    struct sk_buff *prev;                 // host
    struct net_device *dev;
    u32 len;
    u32 data_len;                         // host: always 0
    u16 protocol;                         // network byte order
    u16 mac_header;                       // offset from head
    u32 truesize;                         // host
    u8 *head;                             // start of the buffer
    u8 *data;                             // start of the data
    u8 *tail;                             // end of the data
    u8 *end;                              // end of the room; skb_shared_info follows
    void *host_private;                   // host
};

// ---- crypto records ---------------------------------------------------------

#define CRYPTO_ALG_TYPE_MASK 0xfu
#define CRYPTO_ALG_TYPE_COMPRESS 0x2u
#define CRYPTO_ALG_TYPE_SCOMPRESS 0xbu

struct crypto_tfm;
struct crypto_scomp;

struct crypto_alg {
    struct list_head cra_list;  // host
    u32 type_flags;
    u32 blocksize;
    u32 ctxsize;
    u32 alignmask;
    int priority;
    int refcnt;                 // host
    char name[128];
    char driver[128];
    int (*compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                    unsigned int *dlen);
    int (*decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                      unsigned int *dlen);
    int (*init)(struct crypto_tfm *tfm);
    void (*exit)(struct crypto_tfm *tfm);
    struct module *owner;
    void *host[2];
};

// A transform; its context area of the algorithm's ctxsize bytes follows the
// record (crypto_tfm_ctx).
struct crypto_tfm {
    u32 flags;
    u32 reserved;
    struct crypto_alg *alg;
    void *host_private;
    u64 reserved1;
};

struct crypto_scomp {
    struct crypto_tfm base;
};

struct scomp_alg {
    void *(*alloc_ctx)(struct crypto_scomp *tfm);
    void (*free_ctx)(struct crypto_scomp *tfm, void *ctx);
    int (*compress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                    unsigned int *dlen, void *ctx);
    int (*decompress)(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                      unsigned int *dlen, void *ctx);
    struct crypto_alg base;
};

// ---- interrupt lines ---------------------------------------------------------

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
typedef irqreturn_t (*irq_handler_t)(int irq, void *cookie);

#ifdef __cplusplus
}  // extern "C"
#endif

// ---- inline helpers usable on both sides ------------------------------------

static inline void *netdev_priv(const struct net_device *dev) {
    return (void *)dev->dev_private;
}

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb) {
    return (struct skb_shared_info *)skb->end;
}

static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) {
    return (void *)(tfm + 1);
}

static inline struct crypto_tfm *crypto_scomp_tfm(struct crypto_scomp *tfm) {
    return &tfm->base;
}

static inline void *ERR_PTR(long error) {
    return (void *)error;
}
static inline long PTR_ERR(const void *ptr) {
    return (long)ptr;
}
static inline bool IS_ERR(const void *ptr) {
    return (unsigned long)ptr >= (unsigned long)-4095;
}

// Reserve n bytes at the head of an empty buffer.
static inline void skb_reserve(struct sk_buff *skb, int n) {
    skb->data += n;
    skb->tail += n;
}

// ---- module side --------------------------------------------------------------
#ifdef KOVRA_MODULE

#define __init __attribute__((section(".init.text"), aligned(16)))
#define __exit __attribute__((section(".exit.text"), aligned(16), no_instrument_function))
#define notrace __attribute__((no_instrument_function))

#define container_of(ptr, type, member) ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

extern "C" {
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

// Imported services of the host, by name. Checksums: kovra_exports.def.
void __fentry__(void);
void __x86_return_thunk(void);
void __x86_indirect_thunk_rax(void);
void __x86_indirect_thunk_r8(void);
void __stack_chk_fail(void) __attribute__((noreturn));

int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void netdev_err(const struct net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_warn(const struct net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void netdev_notice(const struct net_device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void __dynamic_netdev_dbg(struct dyndbg_descriptor *desc, const struct net_device *dev, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

extern const struct kernel_param_ops param_ops_int;

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs);
void ether_setup(struct net_device *dev);
int eth_mac_addr(struct net_device *dev, void *addr);
int eth_validate_addr(struct net_device *dev);
int register_netdevice(struct net_device *dev);
void free_netdev(struct net_device *dev);
void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len);
unsigned long dev_trans_start(struct net_device *dev);
void netif_tx_wake_queue(struct netdev_queue *queue);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);
int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
void *skb_put(struct sk_buff *skb, unsigned int len);
u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
bool skb_defer_rx_timestamp(struct sk_buff *skb);
int netif_rx(struct sk_buff *skb);
void skb_clone_tx_timestamp(struct sk_buff *skb);
void skb_tstamp_tx(struct sk_buff *orig_skb, void *hwtstamps);
void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason);
void consume_skb(struct sk_buff *skb);

void rtnl_lock(void);
void rtnl_unlock(void);
int __rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
extern struct rw_semaphore pernet_ops_rwsem;
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);

unsigned long _raw_spin_lock_irqsave(spinlock_t *lock);
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void _raw_spin_lock(spinlock_t *lock);
void _raw_spin_unlock(spinlock_t *lock);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);

extern volatile unsigned long jiffies;
void __const_udelay(unsigned long xloops);
void __SCT__cond_resched(void);

u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
extern const u8 byte_rev_table[256];
void get_random_bytes(void *buf, size_t len);

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);
extern unsigned int nr_cpu_ids;
extern struct cpumask __cpu_possible_mask;
unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start);
extern unsigned long this_cpu_off;  // a per-processor variable: read through %gs

void *kmalloc_large(size_t size, gfp_t flags);
void kfree(const void *ptr);

int crypto_register_alg(struct crypto_alg *alg);
void crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_scomp(struct scomp_alg *alg);
void crypto_unregister_scomp(struct scomp_alg *alg);
}  // extern "C"

// The running processor's per-processor offset; add it to a per-processor
// pointer to reach this processor's copy.
static inline unsigned long kovra_this_cpu_off(void) {
    unsigned long off;
    asm volatile("movq %%gs:%c1, %0" : "=r"(off) : "i"(&this_cpu_off));
    return off;
}
#define this_cpu_ptr(ptr) ((__typeof__(ptr))((unsigned long)(ptr) + kovra_this_cpu_off()))

// Atomic bit operations; each LOCK prefix is recorded in .smp_locks.
#define KOVRA_LOCK_PREFIX                                  \
    ".pushsection .smp_locks,\"a\"\n\t.balign 4\n\t"       \
    ".long 671f - .\n\t.popsection\n671:\n\tlock "
static inline void set_bit(long nr, volatile unsigned long *addr) {
    asm volatile(KOVRA_LOCK_PREFIX "btsq %1,%0" : "+m"(*addr) : "Ir"(nr) : "memory");
}
static inline void clear_bit(long nr, volatile unsigned long *addr) {
    asm volatile(KOVRA_LOCK_PREFIX "btrq %1,%0" : "+m"(*addr) : "Ir"(nr) : "memory");
}
static inline bool test_and_clear_bit(long nr, volatile unsigned long *addr) {
    bool old;
    asm volatile(KOVRA_LOCK_PREFIX "btrq %2,%1" : "=@ccc"(old), "+m"(*addr) : "Ir"(nr) : "memory");
    return old;
}
static inline bool test_bit(long nr, const volatile unsigned long *addr) {
    return (addr[nr / 64] >> (nr % 64)) & 1;
}

// Queue stop and start: stop stamps trans_start, then sets the bit.
static inline void netif_tx_stop_queue(struct netdev_queue *q) {
    q->trans_start = jiffies;
    set_bit(queue_stopped, &q->state);
}
static inline void netif_tx_start_queue(struct netdev_queue *q) {
    clear_bit(queue_stopped, &q->state);
}
static inline bool netif_running(const struct net_device *dev) {
    return test_bit(netdev_state_up, &dev->state);
}

// A debug-message branch: a 5-byte NOP that the host turns into a jump to
// the message code when the descriptor's key is enabled. One __jump_table
// entry per site; the key field points at the descriptor's enable key with
// flag value 2.
static __attribute__((always_inline)) inline bool kovra_dyndbg_site_enabled(struct dyndbg_descriptor *d) {
    asm goto("1: .byte 0x0f,0x1f,0x44,0x00,0x00\n\t"
             ".pushsection __jump_table, \"aw\"\n\t"
             ".balign 8\n\t"
             ".long 1b - .\n\t"
             ".long %l[l_yes] - .\n\t"
             ".quad %c0 + 2 - .\n\t"
             ".popsection\n\t"
             :
             : "i"(&d->key)
             :
             : l_yes);
    return false;
l_yes:
    return true;
}

// A debug-message descriptor in __dyndbg (printing off at load).
#define KOVRA_DYNDBG_DESCRIPTOR(var, modname_, function_, filename_, format_)                   \
    static struct dyndbg_descriptor var __attribute__((section("__dyndbg"), used, aligned(8))) = { \
        modname_, function_, filename_, format_, __LINE__, DYNDBG_CLASS_DFLT, 0, {0, 0, 0}}

// Port I/O. In the module host these instructions fault and the host
// emulates them (Host::register_ports).
static inline u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u16 inw(u16 port) {
    u16 v;
    asm volatile("inw %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u32 inl(u16 port) {
    u32 v;
    asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outb(u8 v, u16 port) { asm volatile("outb %0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outw(u16 v, u16 port) { asm volatile("outw %0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }

// Module entry points: init_module and cleanup_module are global aliases of
// the module's own init and exit functions; .init.data and .exit.data hold
// one pointer to each. The aliased functions need C linkage (an alias names
// the unmangled symbol): define them inside extern "C" { }, static or not:
//   extern "C" {
//   static int __init dummy_init_module(void) { ... }
//   static void __exit dummy_cleanup_module(void) { ... }
//   }
//   KOVRA_MODULE_INIT(dummy_init_module)
//   KOVRA_MODULE_EXIT(dummy_cleanup_module)
#define KOVRA_MODULE_INIT(fn)                                                     \
    extern "C" int init_module(void) noexcept __attribute__((alias(#fn)));              \
    extern "C" {                                                               \
    static __attribute__((section(".init.data"), used, aligned(8)))            \
    int (*__kovra_initcall_ptr)(void) = &init_module;                          \
    }
#define KOVRA_MODULE_EXIT(fn)                                                     \
    extern "C" void cleanup_module(void) noexcept __attribute__((alias(#fn)));          \
    extern "C" {                                                               \
    static __attribute__((section(".exit.data"), used, aligned(8)))            \
    void (*__kovra_exitcall_ptr)(void) = &cleanup_module;                      \
    }

// An int module parameter: one __param record naming the variable.
#define KOVRA_MODULE_PARAM_INT(var, permission)                                         \
    static const char __param_str_##var[] = #var;                                       \
    extern "C" __attribute__((section("__param"), used, aligned(8)))                  \
    const struct kernel_param __param_##var = {__param_str_##var, THIS_MODULE, &param_ops_int, \
                                               (u16)(permission), -1, 0, 0, (void *)&var};

#endif  // KOVRA_MODULE

// ---- layout checks -------------------------------------------------------------
#ifdef __cplusplus
static_assert(sizeof(struct module) == KOVRA_MODULE_RECORD_SIZE, "module record size");
static_assert(__builtin_offsetof(struct module, name) == KOVRA_MODULE_NAME_OFFSET, "module name");
static_assert(__builtin_offsetof(struct module, init) == KOVRA_MODULE_INIT_OFFSET, "module init slot");
static_assert(__builtin_offsetof(struct module, exit) == KOVRA_MODULE_EXIT_OFFSET, "module exit slot");
static_assert(sizeof(struct symbol_version_entry) == 64, "__versions entry");
static_assert(sizeof(struct ksymtab_entry) == 12, "__ksymtab entry");
static_assert(sizeof(struct jump_entry) == 16, "__jump_table entry");
static_assert(sizeof(struct dyndbg_descriptor) == 56, "__dyndbg descriptor");
static_assert(sizeof(struct kernel_param) == 40, "__param record");
static_assert(__builtin_offsetof(struct kernel_param, arg) == 32, "__param arg");
static_assert(sizeof(struct net_device_stats) == 23 * 8, "net_device_stats");
static_assert(sizeof(struct pcpu_lstats) == 16, "pcpu_lstats");
static_assert(sizeof(struct net_device_ops) == 13 * 8, "net_device_ops slots");
static_assert(__builtin_offsetof(struct net_device, dev_private) % NETDEV_ALIGN == 0, "dev_private");
static_assert(sizeof(struct crypto_tfm) % 16 == 0, "crypto_tfm context alignment");
#endif
