// Test module kdemo: a small network-device module that exercises the host
// services the real modules use: a link kind ("kdemo"), devices made at
// load (parameter ndev), per-processor counters read through %gs, a spin
// lock with interrupts off, port I/O at the device's io_base, queue bits
// with LOCK prefixes, an indirect call (retpoline site), the reschedule
// static call, a stack array (stack guard) and one debug-message site.
// kdemo_hook_calls counts the bytes the r8-thunk hook saw.
#include "kovra_host_records.h"

static int ndev = 1;
KOVRA_MODULE_PARAM_INT(ndev, 0444)

static spinlock_t kdemo_lock;
static lock_class_key kdemo_busylock_key;
static unsigned long kdemo_timeouts;

KOVRA_DYNDBG_DESCRIPTOR(kdemo_dbg_xmit, "kdemo", "kdemo_xmit", "tests/modules/mods/kdemo.cpp", "xmit %u bytes\n");

// Reached through a pointer, so the call below goes through the
// indirect-branch thunk.
static u32 kdemo_bytes_of(const sk_buff *skb) { return skb->len; }
static u32 (*volatile kdemo_len_fn)(const sk_buff *) = kdemo_bytes_of;

// A hook called with its pointer as the fifth argument, so through the r8
// thunk, as a board hook would be.
static unsigned long kdemo_hook_calls;
static void kdemo_count_block(net_device *dev, int n, const void *data, int page) { kdemo_hook_calls += (unsigned)n; }
static void (*volatile kdemo_block_fn)(net_device *, int, const void *, int) = kdemo_count_block;
static __attribute__((noipa)) int kdemo_call_hook(net_device *dev, int n, const void *data, int page,
                                                     void (*fn)(net_device *, int, const void *, int)) {
    fn(dev, n, data, page);
    return 0;
}

static int kdemo_dev_init(net_device *dev) {
    dev->lstats = (pcpu_lstats *)__alloc_percpu_gfp(sizeof(pcpu_lstats), 16, GFP_KERNEL);
    if (!dev->lstats) return -KOVRA_ENOMEM;
    dev->tx_busylock_key = &kdemo_busylock_key;
    return 0;
}

static void kdemo_dev_uninit(net_device *dev) { free_percpu(dev->lstats); }

static int kdemo_xmit(sk_buff *skb, net_device *dev) {
    pcpu_lstats *l = this_cpu_ptr(dev->lstats);
    u32 len = kdemo_len_fn(skb);
    kdemo_call_hook(dev, (int)len, skb->data, 0, kdemo_block_fn);
    l->bytes += len;
    l->packets++;
    if (kovra_dyndbg_site_enabled(&kdemo_dbg_xmit)) __dynamic_netdev_dbg(&kdemo_dbg_xmit, dev, "xmit %u bytes\n", len);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

// Open: read the board's identification port and write a start command.
static int kdemo_open(net_device *dev) {
    unsigned long flags = _raw_spin_lock_irqsave(&kdemo_lock);
    u8 id = inb((u16)dev->io_base);
    outb((u8)(id ^ 0xff), (u16)(dev->io_base + 1));
    _raw_spin_unlock_irqrestore(&kdemo_lock, flags);
    if (dev->io_base && id != 0x59) {
        netdev_err(dev, "unexpected board id %#x\n", id);
        return -KOVRA_ENODEV;
    }
    netif_tx_start_queue(dev->tx_queue);
    return 0;
}

static int kdemo_close(net_device *dev) {
    netif_tx_stop_queue(dev->tx_queue);
    return 0;
}

static void kdemo_tx_timeout(net_device *dev, unsigned int txqueue) {
    kdemo_timeouts++;
    netif_tx_wake_queue(dev->tx_queue);
}

static void kdemo_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static int kdemo_change_carrier(net_device *dev, bool on) {
    if (on) netif_carrier_on(dev);
    else netif_carrier_off(dev);
    return 0;
}

static const net_device_ops kdemo_netdev_ops = {
    .ndo_init = kdemo_dev_init,
    .ndo_uninit = kdemo_dev_uninit,
    .ndo_open = kdemo_open,
    .ndo_close = kdemo_close,
    .ndo_start_xmit = kdemo_xmit,
    .ndo_set_multicast_list = nullptr,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = kdemo_tx_timeout,
    .ndo_get_stats64 = kdemo_get_stats64,
    .ndo_get_stats = nullptr,
    .ndo_poll = nullptr,
    .ndo_change_carrier = kdemo_change_carrier,
};

static const ethtool_ops kdemo_ethtool_ops = {.get_ts_info = ethtool_op_get_ts_info, .reserved = {}};

static void kdemo_setup(net_device *dev) {
    u8 addr[ETH_ALEN];
    ether_setup(dev);
    dev->netdev_ops = &kdemo_netdev_ops;
    dev->ethtool_ops = &kdemo_ethtool_ops;
    dev->free_on_unregister = 1;
    dev->watchdog_period = 50;
    get_random_bytes(addr, ETH_ALEN);
    addr[0] = (u8)((addr[0] & 0xfe) | 0x02);
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;
}

static int kdemo_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack) {
    if (tb[IFLA_ADDRESS]) {
        if (tb[IFLA_ADDRESS]->nla_len != 4 + ETH_ALEN) return -KOVRA_EINVAL;
        const u8 *a = (const u8 *)(tb[IFLA_ADDRESS] + 1);
        if ((a[0] & 1) || !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5])) return -KOVRA_EADDRNOTAVAIL;
    }
    return 0;
}

static rtnl_link_ops kdemo_link_ops = {
    .list = {}, .kind = "kdemo", .priv_size = 0, .setup = kdemo_setup, .maxtype = 0, .reserved = 0,
    .validate = kdemo_validate, .host = {},
};

extern "C" {
static int __init kdemo_init(void) {
    int err;
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    err = __rtnl_link_register(&kdemo_link_ops);
    if (err) goto out;
    for (int i = 0; i < ndev; ++i) {
        net_device *dev = alloc_netdev_mqs(0, "kdemo%d", 1, kdemo_setup, 1, 1);
        if (!dev) {
            __SCT__cond_resched();
            err = -KOVRA_ENOMEM;
            goto undo;
        }
        dev->rtnl_link_ops = &kdemo_link_ops;
        err = register_netdevice(dev);
        if (err < 0) {
            free_netdev(dev);
            __SCT__cond_resched();
            goto undo;
        }
        __SCT__cond_resched();
    }
    err = 0;
    goto out;
undo:
    __rtnl_link_unregister(&kdemo_link_ops);
out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

static void __exit kdemo_exit(void) { rtnl_link_unregister(&kdemo_link_ops); }
}

KOVRA_MODULE_INIT(kdemo_init)
KOVRA_MODULE_EXIT(kdemo_exit)
