// Network services: devices, queues, socket buffers, link kinds, and the
// host's side of device operations that tests drive.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_state.h"

using namespace kovra;

namespace {

// Free bytes left in front of the data of each new buffer, so skb->data starts 64 bytes past
// skb->head.
constexpr unsigned kSkbHeadroom = 64;

// Mirrors the layout of struct sockaddr, which is what an ndo_set_mac_address callback receives
// through its void pointer: a two-byte family, then the address bytes.
struct MacSockaddr {
    u16 family;
    u8 data[14];
};

// Accepts a unicast, nonzero address. Bit 0 of the first byte marks a group address, so
// 02:00:00:00:00:01 passes while 01:00:5e:00:00:01 and ff:ff:ff:ff:ff:ff fail.
bool valid_ether_addr(const u8 *a) {
    bool zero = true;
    for (int i = 0; i < 6; ++i) zero &= a[i] == 0;
    return !zero && !(a[0] & 1);
}

// True only when the calling thread itself holds the routing lock; a lock held by another thread
// does not count.
bool rtnl_held() {
    Host::State &s = host_state();
    return s.rtnl_depth && s.rtnl_owner == std::this_thread::get_id();
}

// Releases the device and what hangs off it: multicast entries, transmit queues and captured
// frames. Callers have to make sure the device is no longer in the registered list, because the
// pointer is dead afterwards.
void free_netdev_memory(net_device *dev) {
    Host::State &s = host_state();
    list_head *p = dev->mc_list.next;
    while (p && p != &dev->mc_list) {
        list_head *n = p->next;
        // The cast needs the list node to be the first member of netdev_hw_addr. The next pointer
        // is read before the delete for the same reason the loop keeps it in n: the node is gone
        // afterwards.
        delete (netdev_hw_addr *)p;
        p = n;
    }
    delete[] dev->tx_queue;
    // Captured frames are keyed by device pointer. Left in place, they would show up under a later
    // device that happened to get the same address.
    s.received.erase(dev);
    s.netdevs.erase(dev);
    std::free(dev);
}

sk_buff *alloc_skb(net_device *dev, unsigned length) {
    // The data area is rounded up to 64 bytes and the headroom added: a length of 100 gives 128 +
    // 64 = 192 bytes. The skb_shared_info sits directly behind that, where skb->end points.
    unsigned room = kSkbHeadroom + ((length + 63) & ~63u);
    u8 *head = (u8 *)std::calloc(1, room + sizeof(skb_shared_info));
    sk_buff *skb = (sk_buff *)std::calloc(1, sizeof(sk_buff));
    // Either allocation may be the one that failed; free(nullptr) does nothing, so both can be
    // released without a test.
    if (!head || !skb) {
        std::free(head);
        std::free(skb);
        return nullptr;
    }
    skb->dev = dev;
    skb->head = head;
    skb->data = skb->tail = head + kSkbHeadroom;
    skb->end = head + room;
    skb->truesize = room + sizeof(sk_buff);
    Host::State &s = host_state();
    std::lock_guard<std::mutex> g(s.alloc_lock);
    // Membership in this set is what makes a buffer live; free_skb refuses a pointer that is not
    // in it.
    s.skbs.insert(skb);
    return skb;
}

// Common end of every socket buffer in these services. The pointer is looked up before it is
// dereferenced, so a second free of the same buffer is logged under the name in who and leaves the
// memory alone. Null is ignored.
void free_skb(sk_buff *skb, const char *who) {
    if (!skb) return;
    Host::State &s = host_state();
    {
        std::lock_guard<std::mutex> g(s.alloc_lock);
        if (!s.skbs.erase(skb)) {
            hostlog(3, "%s of a socket buffer that is not live (%p)", who, (void *)skb);
            return;
        }
    }
    std::free(skb->head);
    std::free(skb);
}

}  // namespace

extern "C" {

// Builds an unregistered device: one zeroed block holding the net_device and its private area,
// plus a separate queue array. Bad counts, a name that does not fit IFNAMSIZ with its terminator,
// an injected failure and lack of memory all give null.
net_device *hsvc_alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                  void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs) {
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || txqs > 64 || !name || std::strlen(name) >= IFNAMSIZ) return nullptr;
    if (should_fail(FailPoint::alloc_netdev)) return nullptr;
    size_t size = sizeof(net_device) + (size_t)sizeof_priv;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up.
    size = (size + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1);
    net_device *dev = (net_device *)aligned_alloc(NETDEV_ALIGN, size);
    if (!dev) return nullptr;
    std::memset(dev, 0, size);
    std::snprintf(dev->name, IFNAMSIZ, "%s", name);
    dev->name_assign_type = name_assign_type;
    // An empty list is a head that points to itself; the list walks and dev_mc_add depend on it.
    dev->mc_list.next = dev->mc_list.prev = &dev->mc_list;
    dev->tx_queue = new netdev_queue[txqs]();
    for (unsigned i = 0; i < txqs; ++i) dev->tx_queue[i].dev = dev;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->carrier_on = 1;
    host_state().netdevs.insert(dev);
    // Runs last, so the callback sees a device with its name, queues and list in place and may
    // override the defaults set above.
    if (setup) setup(dev);
    return dev;
}

void hsvc_ether_setup(net_device *dev) {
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

int hsvc_eth_validate_addr(net_device *dev) {
    return valid_ether_addr(dev->dev_addr) ? 0 : -KOVRA_EADDRNOTAVAIL;
}

int hsvc_eth_mac_addr(net_device *dev, void *p) {
    const MacSockaddr *addr = (const MacSockaddr *)p;
    // Bit 0 of state means the device is running. A running device keeps its address unless its
    // driver declared that it can change live.
    if ((dev->state & 1) && !(dev->priv_flags & priv_live_addr_change)) return -KOVRA_EBUSY;
    if (!valid_ether_addr(addr->data)) return -KOVRA_EADDRNOTAVAIL;
    std::memcpy(dev->dev_addr, addr->data, ETH_ALEN);
    return 0;
}

void hsvc_dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t len) {
    // Written as a subtraction so that a huge len cannot wrap the sum. With MAX_ADDR_LEN 32,
    // offset 30 leaves room for 2 bytes, so len 5 is refused and nothing is written.
    if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset) {
        hostlog(3, "dev_addr_mod beyond the address of %s", dev->name);
        return;
    }
    std::memcpy(dev->dev_addr + offset, addr, len);
}

// Takes a device from reg_state 0 to 1: settles the name, runs ndo_init, then lists the device. On
// every error the state stays 0, so the caller still owns the device and can pass it to
// hsvc_free_netdev. A missing routing lock is only logged.
int hsvc_register_netdevice(net_device *dev) {
    Host::State &s = host_state();
    if (!rtnl_held()) hostlog(3, "register_netdevice without the routing lock");
    // reg_state is 0 for new, 1 for registered and 2 for unregistered, so a device that was
    // unregistered cannot be registered a second time.
    if (!s.netdevs.count(dev) || dev->reg_state != 0) {
        hostlog(3, "register_netdevice of a device that is not new");
        return -KOVRA_EINVAL;
    }
    if (should_fail(FailPoint::register_netdev)) return -KOVRA_ENOMEM;
    // Name: a pattern with %d takes the first free number.
    if (std::strchr(dev->name, '%')) {
        char pattern[IFNAMSIZ];
        std::memcpy(pattern, dev->name, IFNAMSIZ);
        for (int n = 0; n < 32768; ++n) {
            char cand[IFNAMSIZ];
            std::snprintf(cand, IFNAMSIZ, pattern, n);
            bool used = false;
            // With eth0 and eth2 registered, "eth%d" tries eth0, finds it used, and settles on
            // eth1.
            for (net_device *d : s.registered) used |= std::strcmp(d->name, cand) == 0;
            if (!used) {
                std::memcpy(dev->name, cand, IFNAMSIZ);
                break;
            }
        }
    } else {
        for (net_device *d : s.registered)
            if (std::strcmp(d->name, dev->name) == 0) return -KOVRA_EEXIST;
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        // The driver already sees the final name here, but the device is not in the registered
        // list yet, so a failure needs no removal from it.
        int err = dev->netdev_ops->ndo_init(dev);
        if (err) return err;
    }
    dev->reg_state = 1;
    s.registered.push_back(dev);
    return 0;
}

// Frees a device that was never registered or has been unregistered. The lookup comes first
// because reg_state may only be read from a device that still exists.
void hsvc_free_netdev(net_device *dev) {
    if (!dev) return;
    Host::State &s = host_state();
    if (!s.netdevs.count(dev)) {
        hostlog(3, "free_netdev of a device the host does not know");
        return;
    }
    if (dev->reg_state == 1) {
        hostlog(3, "free_netdev of %s while it is registered", dev->name);
        return;
    }
    free_netdev_memory(dev);
}

unsigned long hsvc_dev_trans_start(net_device *dev) {
    unsigned long res = 0;
    for (unsigned i = 0; i < dev->num_tx_queues; ++i) {
        unsigned long v = dev->tx_queue[i].trans_start;
        if (i == 0 || (long)(v - res) < 0) res = v;
    }
    return res;
}

void hsvc_netif_tx_wake_queue(netdev_queue *q) {
    // The atomic operation returns the old state, so a wakeup is counted only when the queue
    // really was stopped; waking a running queue changes nothing.
    if (__atomic_fetch_and(&q->state, ~(1ul << queue_stopped), __ATOMIC_SEQ_CST) & (1ul << queue_stopped))
        host_state().wakeups++;
}

void hsvc_netif_carrier_on(net_device *dev) { dev->carrier_on = 1; }
void hsvc_netif_carrier_off(net_device *dev) { dev->carrier_on = 0; }

// Sums the per-CPU packet and byte counters. A device without lstats reports zero for both.
void hsvc_dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes) {
    Host::State &s = host_state();
    u64 p = 0, b = 0;
    if (dev->lstats) {
        for (int c = 0; c < s.ncpus; ++c) {
            // The mask is an array of 64-bit words: CPU 70 is bit 6 of word 1.
            if (!((hsvc___cpu_possible_mask.bits[c / 64] >> (c % 64)) & 1)) continue;
            // The copy of CPU c lies c * kPercpuUnit bytes after the base pointer.
            const pcpu_lstats *l = (const pcpu_lstats *)((u8 *)dev->lstats + (size_t)c * kPercpuUnit);
            p += l->packets;
            b += l->bytes;
        }
    }
    *packets = p;
    *bytes = b;
}

int hsvc_ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info) {
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // An index of -1 says that the device has no PTP hardware clock.
    info->phc_index = -1;
    return 0;
}

sk_buff *hsvc___netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp) {
    if (should_fail(FailPoint::alloc_skb)) return nullptr;
    if (length > (1u << 20)) return nullptr;
    return alloc_skb(dev, length);
}

// Extends the data at the tail and returns where the new bytes start; the caller fills them in.
// Asking for more than the room left ends the process, since the caller would otherwise write into
// the skb_shared_info behind the buffer.
void *hsvc_skb_put(sk_buff *skb, unsigned int len) {
    u8 *old = skb->tail;
    if (len > (size_t)(skb->end - skb->tail)) {
        hostlog(0, "skb_put over the end of a socket buffer: %u bytes, %ld free", len, (long)(skb->end - skb->tail));
        std::fflush(stderr);
        std::abort();
    }
    skb->tail += len;
    skb->len += len;
    return old;
}

// Strips the Ethernet header from the front of the data and returns the EtherType in network byte
// order. A frame shorter than the header gives 0 and keeps its data pointer and length.
u16 hsvc_eth_type_trans(sk_buff *skb, net_device *dev) {
    skb->dev = dev;
    // Kept as an offset from head, so the header can still be found after data moves on. In a
    // fresh buffer it is 64, and data then ends up at offset 78.
    skb->mac_header = (u16)(skb->data - skb->head);
    if (skb->len < ETH_HLEN) {
        hostlog(3, "eth_type_trans of a %u-byte frame", skb->len);
        return 0;
    }
    u16 proto;
    std::memcpy(&proto, skb->data + 12, 2);
    skb->data += ETH_HLEN;
    skb->len -= ETH_HLEN;
    return proto;
}

// Returning true means the buffer has been taken over and freed here, so the caller must not touch
// it again.
bool hsvc_skb_defer_rx_timestamp(sk_buff *skb) {
    Host::State &s = host_state();
    if (!s.defer_rx) return false;
    free_skb(skb, "skb_defer_rx_timestamp");
    return true;
}

// Ends the receive path: the frame is copied into the list of its device, where
// Host::take_received picks it up, and the buffer is consumed.
int hsvc_netif_rx(sk_buff *skb) {
    Host::State &s = host_state();
    ReceivedFrame f;
    f.data.assign(skb->data, skb->data + skb->len);
    // The bytes between the recorded MAC offset and data are the header that hsvc_eth_type_trans
    // stepped over, so header and payload are stored apart.
    f.mac_header.assign(skb->head + skb->mac_header, skb->data);
    f.protocol = skb->protocol;
    s.received[skb->dev].push_back(std::move(f));
    free_skb(skb, "netif_rx");
    return 0;
}

void hsvc_skb_clone_tx_timestamp(sk_buff *skb) { host_state().tstamp_clone++; }
void hsvc_skb_tstamp_tx(sk_buff *skb, void *hwtstamps) {
    // A null hwtstamps is the request for a software time stamp; calls that bring a hardware stamp
    // are not counted.
    if (!hwtstamps) host_state().tstamp_sw++;
}

void hsvc_dev_kfree_skb_any_reason(sk_buff *skb, enum skb_drop_reason reason) {
    free_skb(skb, "dev_kfree_skb_any_reason");
}
void hsvc_consume_skb(sk_buff *skb) { free_skb(skb, "consume_skb"); }

// Adds a link kind. The ops pointer itself is stored, so the structure has to outlive its
// registration. Kinds are compared by name, and a second one of the same name gets -KOVRA_EEXIST.
int hsvc___rtnl_link_register(rtnl_link_ops *ops) {
    Host::State &s = host_state();
    if (!rtnl_held()) hostlog(3, "__rtnl_link_register without the routing lock");
    if (should_fail(FailPoint::register_link)) return -KOVRA_ENOMEM;
    if (!ops->kind || !ops->setup) return -KOVRA_EINVAL;
    for (rtnl_link_ops *k : s.kinds)
        if (std::strcmp(k->kind, ops->kind) == 0) return -KOVRA_EEXIST;
    s.kinds.push_back(ops);
    return 0;
}

void hsvc___rtnl_link_unregister(rtnl_link_ops *ops) {
    Host::State &s = host_state();
    if (!rtnl_held()) hostlog(3, "__rtnl_link_unregister without the routing lock");
    if (!s.pernet_held) hostlog(3, "__rtnl_link_unregister without pernet_ops_rwsem");
    // Collected first, because unregister_netdevice_locked erases from s.registered and would
    // upset a loop running over it.
    std::vector<net_device *> of_kind;
    for (net_device *d : s.registered)
        if (d->rtnl_link_ops == ops) of_kind.push_back(d);
    // The devices go before the kind does, while the callbacks of the module that owns them are
    // still usable.
    for (net_device *d : of_kind) unregister_netdevice_locked(d);
    for (size_t i = 0; i < s.kinds.size(); ++i)
        if (s.kinds[i] == ops) {
            s.kinds.erase(s.kinds.begin() + i);
            return;
        }
    hostlog(3, "__rtnl_link_unregister of a kind that is not registered");
}

// Takes both locks that __rtnl_link_unregister checks for, pernet_ops_rwsem outside the routing
// lock, and releases them in reverse.
void hsvc_rtnl_link_unregister(rtnl_link_ops *ops) {
    hsvc_down_write(&hsvc_pernet_ops_rwsem);
    hsvc_rtnl_lock();
    hsvc___rtnl_link_unregister(ops);
    hsvc_rtnl_unlock();
    hsvc_up_write(&hsvc_pernet_ops_rwsem);
}

}  // extern "C"

namespace kovra {

// Stops a running device, lets the driver tear down, then unlists it. The caller holds the routing
// lock. With free_on_unregister set the device is freed here and the pointer is dead on return;
// otherwise its owner still has to call hsvc_free_netdev, which accepts it because reg_state is
// now 2.
void unregister_netdevice_locked(net_device *dev) {
    Host::State &s = host_state();
    if (dev->state & 1) {
        // The running bit is cleared before ndo_close, so the driver sees the device as stopped
        // while it closes.
        __atomic_fetch_and(&dev->state, ~1ul, __ATOMIC_SEQ_CST);
        if (dev->netdev_ops && dev->netdev_ops->ndo_close) dev->netdev_ops->ndo_close(dev);
        dev->flags &= ~flag_up;
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    dev->reg_state = 2;
    for (size_t i = 0; i < s.registered.size(); ++i)
        if (s.registered[i] == dev) s.registered.erase(s.registered.begin() + i--);
    if (dev->free_on_unregister) free_netdev_memory(dev);
}

std::vector<net_device *> Host::net_devices() const { return state_->registered; }

net_device *Host::find_net_device(const std::string &name) const {
    for (net_device *d : state_->registered)
        if (name == d->name) return d;
    return nullptr;
}

std::vector<std::string> Host::link_kinds() const {
    std::vector<std::string> v;
    for (rtnl_link_ops *k : state_->kinds) v.push_back(k->kind);
    return v;
}

// Creates and registers one device of a kind, in the order lookup, validate, allocate, set
// address, register. Returns null with a negative code in *error on failure, or the device with
// *error 0. The device is registered but not opened.
net_device *Host::link_create(const std::string &kind, int *error, const std::vector<u8> *address,
                              const std::string &name) {
    int dummy_err;
    // A caller may pass no error pointer; this lets the code below store through it
    // unconditionally.
    if (!error) error = &dummy_err;
    auto find_kind = [&]() -> rtnl_link_ops * {
        for (rtnl_link_ops *k : state_->kinds)
            if (kind == k->kind) return k;
        return nullptr;
    };
    rtnl_link_ops *ops = find_kind();
    if (!ops) {
        request_module("rtnl-link-" + kind);
        // Loading the module may have registered the kind in the meantime, so the lookup is
        // repeated.
        ops = find_kind();
    }
    if (!ops) {
        *error = -KOVRA_EINVAL;
        return nullptr;
    }
    // The attribute table: IFLA_ADDRESS as a netlink attribute.
    std::vector<u8> attr;
    nlattr *tb[IFLA_MAX + 1] = {};
    if (address) {
        // Four bytes of attribute header, the address, and four spare zero bytes. A 6-byte address
        // gives a length field of 10 in a 14-byte buffer.
        attr.resize(4 + address->size() + 4);
        nlattr h{(u16)(4 + address->size()), IFLA_ADDRESS};
        std::memcpy(attr.data(), &h, 4);
        std::memcpy(attr.data() + 4, address->data(), address->size());
        tb[IFLA_ADDRESS] = (nlattr *)attr.data();
    }
    netlink_ext_ack ack{};
    if (ops->validate) {
        // Validation sees the address in its raw length, before a device exists, so a refusal has
        // nothing to undo.
        int err = ops->validate(tb, nullptr, &ack);
        if (err) {
            *error = err;
            return nullptr;
        }
    }
    // Without a name the kind becomes a numbered pattern: kind "dummy" gives "dummy%d", which
    // registration turns into dummy0 if that is free.
    std::string pattern = name.empty() ? kind + "%d" : name;
    hsvc_rtnl_lock();
    net_device *dev = hsvc_alloc_netdev_mqs((int)ops->priv_size, pattern.c_str(), name.empty() ? 1 : 3, ops->setup, 1, 1);
    if (!dev) {
        hsvc_rtnl_unlock();
        *error = -KOVRA_ENOMEM;
        return nullptr;
    }
    // Comes after the setup callback, so the given address wins over one chosen there, and before
    // registration, so ndo_init can see it.
    if (address && address->size() <= MAX_ADDR_LEN) {
        std::memcpy(dev->dev_addr, address->data(), address->size());
        dev->addr_assign_type = 3;  // set by the user
    }
    dev->rtnl_link_ops = ops;
    int err = hsvc_register_netdevice(dev);
    if (err) {
        hsvc_free_netdev(dev);
        hsvc_rtnl_unlock();
        *error = err;
        return nullptr;
    }
    hsvc_rtnl_unlock();
    *error = 0;
    return dev;
}

// Compares the pointer with the registered list without reading through it, so a device that is
// already gone yields -KOVRA_ENODEV.
int Host::link_delete(net_device *dev) {
    bool known = false;
    for (net_device *d : state_->registered) known |= d == dev;
    if (!known) return -KOVRA_ENODEV;
    hsvc_rtnl_lock();
    unregister_netdevice_locked(dev);
    hsvc_rtnl_unlock();
    return 0;
}

int Host::register_netdev(net_device *dev) {
    hsvc_rtnl_lock();
    int err = hsvc_register_netdevice(dev);
    hsvc_rtnl_unlock();
    return err;
}

void Host::unregister_netdev(net_device *dev) {
    hsvc_rtnl_lock();
    unregister_netdevice_locked(dev);
    hsvc_rtnl_unlock();
}

// Brings a device up; one that is already running is left alone and gives 0. The address is
// validated before anything changes.
int Host::dev_open(net_device *dev) {
    if (dev->state & 1) return 0;
    const net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_validate_addr) {
        int err = ops->ndo_validate_addr(dev);
        if (err) return err;
    }
    // The running bit is set before ndo_open, so the driver sees a running device while it opens;
    // a failed open takes the bit back.
    __atomic_fetch_or(&dev->state, 1ul, __ATOMIC_SEQ_CST);
    int err = ops && ops->ndo_open ? ops->ndo_open(dev) : 0;
    if (err) {
        __atomic_fetch_and(&dev->state, ~1ul, __ATOMIC_SEQ_CST);
        return err;
    }
    dev->flags |= flag_up;
    // Hands the driver the addresses and flags gathered while the device was down, when dev_mc_add
    // and dev_set_flags do not call it.
    if (ops && ops->ndo_set_multicast_list) ops->ndo_set_multicast_list(dev);
    return 0;
}

int Host::dev_close(net_device *dev) {
    if (!(dev->state & 1)) return 0;
    __atomic_fetch_and(&dev->state, ~1ul, __ATOMIC_SEQ_CST);
    const net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_close) ops->ndo_close(dev);
    dev->flags &= ~flag_up;
    return 0;
}

// Hands a frame to the driver as one socket buffer. The driver owns the buffer once it accepts it;
// it stays with this function when there is no transmit callback or the driver answers
// NETDEV_TX_BUSY, and is freed here.
int Host::dev_xmit(net_device *dev, const std::vector<u8> &frame, u8 tx_flags) {
    sk_buff *skb = alloc_skb(dev, (unsigned)frame.size());
    if (!skb) return -KOVRA_ENOMEM;
    std::memcpy(hsvc_skb_put(skb, (unsigned)frame.size()), frame.data(), frame.size());
    // The EtherType sits at bytes 12 and 13, so a frame shorter than 14 bytes leaves protocol at
    // zero.
    if (frame.size() >= 14) std::memcpy(&skb->protocol, frame.data() + 12, 2);
    skb_shinfo(skb)->tx_flags = tx_flags;
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_start_xmit) {
        free_skb(skb, "dev_xmit");
        return -KOVRA_EINVAL;
    }
    int r = ops->ndo_start_xmit(skb, dev);
    if (r == NETDEV_TX_BUSY) free_skb(skb, "dev_xmit (busy)");
    return r;
}

rtnl_link_stats64 Host::dev_stats(net_device *dev) {
    rtnl_link_stats64 st;
    std::memset(&st, 0, sizeof st);
    const net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_get_stats64) {
        ops->ndo_get_stats64(dev, &st);
    } else {
        const net_device_stats *ns = ops && ops->ndo_get_stats ? ops->ndo_get_stats(dev) : &dev->stats;
        // Copies the older counters over the start of the 64-bit structure, which relies on both
        // listing their fields in the same order and width.
        std::memcpy(&st, ns, sizeof *ns);
    }
    return st;
}

int Host::dev_set_mac_address(net_device *dev, const u8 addr[6]) {
    MacSockaddr sa{ARPHRD_ETHER, {}};
    std::memcpy(sa.data, addr, 6);
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_set_mac_address) return -KOVRA_EINVAL;
    return ops->ndo_set_mac_address(dev, &sa);
}

int Host::dev_change_carrier(net_device *dev, bool on) {
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_change_carrier) return -KOVRA_EINVAL;
    return ops->ndo_change_carrier(dev, on);
}

// Appends at the tail, just before the list head. Addresses are not compared, so adding one twice
// makes two entries and counts two.
void Host::dev_mc_add(net_device *dev, const u8 addr[6]) {
    netdev_hw_addr *ha = new netdev_hw_addr();
    std::memcpy(ha->addr, addr, 6);
    ha->list.prev = dev->mc_list.prev;
    ha->list.next = &dev->mc_list;
    dev->mc_list.prev->next = &ha->list;
    dev->mc_list.prev = &ha->list;
    dev->mc_count++;
    if ((dev->state & 1) && dev->netdev_ops && dev->netdev_ops->ndo_set_multicast_list)
        dev->netdev_ops->ndo_set_multicast_list(dev);
}

void Host::dev_mc_clear(net_device *dev) {
    list_head *p = dev->mc_list.next;
    while (p != &dev->mc_list) {
        list_head *n = p->next;
        delete (netdev_hw_addr *)p;
        p = n;
    }
    // Every node is freed by now, so the head must point to itself again before the driver is told
    // to read the list.
    dev->mc_list.next = dev->mc_list.prev = &dev->mc_list;
    dev->mc_count = 0;
    if ((dev->state & 1) && dev->netdev_ops && dev->netdev_ops->ndo_set_multicast_list)
        dev->netdev_ops->ndo_set_multicast_list(dev);
}

void Host::dev_set_flags(net_device *dev, u32 flags) {
    const u32 mask = flag_promisc | flag_allmulti;
    // Only the promiscuous and all-multicast bits follow the argument; other bits passed in are
    // ignored and the device keeps its own.
    dev->flags = (dev->flags & ~mask) | (flags & mask);
    if ((dev->state & 1) && dev->netdev_ops && dev->netdev_ops->ndo_set_multicast_list)
        dev->netdev_ops->ndo_set_multicast_list(dev);
}

int Host::ethtool_ts_info(net_device *dev, struct ethtool_ts_info *info) {
    std::memset(info, 0, sizeof *info);
    if (dev->ethtool_ops && dev->ethtool_ops->get_ts_info) return dev->ethtool_ops->get_ts_info(dev, info);
    info->phc_index = -1;
    return 0;
}

std::vector<ReceivedFrame> Host::take_received(net_device *dev) {
    std::vector<ReceivedFrame> v;
    // Swapping empties the stored list, so each frame is handed out once and a second call returns
    // only what arrived since.
    v.swap(state_->received[dev]);
    return v;
}

u64 Host::tx_timestamps_cloned() const { return state_->tstamp_clone; }
u64 Host::tx_timestamps_software() const { return state_->tstamp_sw; }
u64 Host::queue_wakeups() const { return state_->wakeups; }
u64 Host::watchdog_timeouts() const { return state_->watchdog; }
bool Host::rtnl_is_locked() const { return state_->rtnl_depth != 0; }
bool Host::pernet_is_locked() const { return state_->pernet_held; }
void Host::set_defer_rx_timestamps(bool on) { state_->defer_rx = on; }

// Moves the tick counter and runs the transmit watchdog once, however many ticks were added.
void Host::advance_jiffies(unsigned long ticks) {
    hsvc_jiffies += ticks;
    // Transmit watchdog: a running device with carrier whose first queue
    // has been stopped for longer than its period.
    std::vector<net_device *> devs = state_->registered;
    // Walks a copy of the list, since a timeout callback may change the registered one.
    for (net_device *d : devs) {
        if (!(d->state & 1) || !d->carrier_on || !d->netdev_ops || !d->netdev_ops->ndo_tx_timeout) continue;
        netdev_queue *q = &d->tx_queue[0];
        // Without a period from the driver, 1250 ticks apply: 5 seconds at the 4 ms per tick that
        // the message below uses.
        int period = d->watchdog_period > 0 ? d->watchdog_period : 5 * 250;
        // The signed difference keeps the comparison right when the tick counter wraps. With
        // trans_start 1000 and period 1250, tick 2250 is still in time and 2251 is a timeout.
        if ((q->state & (1ul << queue_stopped)) && (long)(hsvc_jiffies - (q->trans_start + period)) > 0) {
            hostlog(3, "NETDEV WATCHDOG: %s: transmit queue 0 timed out %lu ms", d->name,
                    (hsvc_jiffies - q->trans_start) * 4);
            state_->watchdog++;
            d->netdev_ops->ndo_tx_timeout(d, 0);
            // Restarts the period, so a queue that stays stopped is reported again only after
            // another full period.
            q->trans_start = hsvc_jiffies;
        }
    }
}

}  // namespace kovra
