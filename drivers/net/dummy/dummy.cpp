// dummy: network devices that count every frame sent to them and discard it.
//
// At load the module registers the link kind "dummy" (more devices can then
// be created through the host's link interface) and creates `numdummies`
// devices named "dummy%d". Every device counts its transmitted frames per
// processor, has a random locally administered address and a carrier that
// can be switched on and off.
#include "kovra_host_records.h"

// Module objects carry their plain names in the symbol table (asm labels:
// C++ would otherwise mangle the names of objects with internal linkage).

// Number of devices created at load; no control file (permission 0).
static int numdummies __asm__("numdummies") = 1;
KOVRA_MODULE_PARAM_INT(numdummies, 0)

// Features of every dummy device: scatter-gather, generic IP checksum, high
// DMA, fragment lists, lockless transmit and the segmentation offloads (TCP,
// TCP ECN, TCP mangle-ID, TCP6, GRE, GRE checksum, IPXIP4, IPXIP6, UDP
// tunnel, UDP tunnel checksum, SCTP, UDP, GSO list).
#define DUMMY_FEATURES 0x64fdd1069ull

// Lock class of the transmit busy lock of every dummy device.
static struct lock_class_key qdisc_tx_busylock_key __asm__("qdisc_tx_busylock_key");

extern "C" {

static void set_multicast_list(struct net_device *dev) {}

// Running processor's counters: bytes, then packets; the transmit path of
// one processor is the only writer of its copy, so no lock is taken.
static int dummy_xmit(struct sk_buff *skb, struct net_device *dev) {
    struct pcpu_lstats *lstats = this_cpu_ptr(dev->lstats);
    lstats->bytes += skb->len;
    lstats->packets++;

    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & tx_flag_sw_tstamp) skb_tstamp_tx(skb, nullptr);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static int dummy_dev_init(struct net_device *dev) {
    dev->lstats = (struct pcpu_lstats *)__alloc_percpu_gfp(sizeof(struct pcpu_lstats), 16, GFP_KERNEL);
    if (!dev->lstats) return -KOVRA_ENOMEM;

    // Per-processor set-up of the fresh counters: on a 64-bit machine the
    // counters need no sequence counter, so the walk over the possible
    // processors has nothing to initialise (the area is zeroed already).
    for (unsigned long cpu = _find_next_bit(__cpu_possible_mask.bits, nr_cpu_ids, 0); cpu < nr_cpu_ids;
         cpu = _find_next_bit(__cpu_possible_mask.bits, nr_cpu_ids, cpu + 1)) {
    }

    dev->tx_busylock_key = &qdisc_tx_busylock_key;
    return 0;
}

static void dummy_dev_uninit(struct net_device *dev) { free_percpu(dev->lstats); }

static void dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats) {
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static int dummy_change_carrier(struct net_device *dev, bool on) {
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

}  // extern "C"

static const struct net_device_ops dummy_netdev_ops __asm__("dummy_netdev_ops") = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_open = nullptr,
    .ndo_close = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_multicast_list = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_get_stats = nullptr,
    .ndo_poll = nullptr,
    .ndo_change_carrier = dummy_change_carrier,
};

static const struct ethtool_ops dummy_ethtool_ops __asm__("dummy_ethtool_ops") = {
    .get_ts_info = ethtool_op_get_ts_info,
    .reserved = {},
};

extern "C" {

static void dummy_setup(struct net_device *dev) {
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->free_on_unregister = 1;  // the host frees the device after unregistering it

    dev->flags |= flag_noarp;
    dev->flags &= ~flag_multicast;
    dev->priv_flags |= priv_live_addr_change | priv_no_queue;
    dev->features |= DUMMY_FEATURES;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    // Random unicast, locally administered station address.
    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe;
    addr[0] |= 0x02;
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    // No MTU limits.
    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

// A link-creation request may carry the station address (attribute
// IFLA_ADDRESS): it must be exactly six bytes and a usable unicast address.
static int dummy_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack) {
    if (tb[IFLA_ADDRESS]) {
        if (tb[IFLA_ADDRESS]->nla_len != sizeof(struct nlattr) + ETH_ALEN) return -KOVRA_EINVAL;
        const u8 *a = (const u8 *)(tb[IFLA_ADDRESS] + 1);
        if ((a[0] & 1) || !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5])) return -KOVRA_EADDRNOTAVAIL;
    }
    return 0;
}

}  // extern "C"

static struct rtnl_link_ops dummy_link_ops __asm__("dummy_link_ops") = {
    .list = {},
    .kind = "dummy",
    .priv_size = 0,
    .setup = dummy_setup,
    .maxtype = 0,
    .reserved = 0,
    .validate = dummy_validate,
    .host = {},
};

extern "C" {

// Registers the kind and creates the load-time devices, both under the
// namespace-operations semaphore and the routing lock. On any failure the
// kind and every device made so far are removed again.
static int __init dummy_init_module(void) {
    int i, err = 0;

    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    err = __rtnl_link_register(&dummy_link_ops);
    if (err) goto out;

    for (i = 0; i < numdummies; i++) {
        struct net_device *dev = alloc_netdev_mqs(0, "dummy%d", 1, dummy_setup, 1, 1);
        if (!dev) {
            __SCT__cond_resched();
            err = -KOVRA_ENOMEM;
            goto undo;
        }
        dev->rtnl_link_ops = &dummy_link_ops;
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
    __rtnl_link_unregister(&dummy_link_ops);
out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

// Removes the kind and every device of it, those made at load and those
// made through the kind; the host frees each device after its uninit.
static void __exit dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

}  // extern "C"

KOVRA_MODULE_INIT(dummy_init_module)
KOVRA_MODULE_EXIT(dummy_cleanup_module)
