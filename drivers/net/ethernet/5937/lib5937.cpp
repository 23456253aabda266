// The 5937 core: set-up, open and close, the two-buffer transmit path, the
// receive-ring drain, interrupt service with overrun recovery, transmit
// time-out recovery, statistics and the multicast hash filter of
// NS5937-class controllers. Board drivers reach it through the exports
// declared in lib5937.h.
//
// Registers are byte-wide ports at the device's io_base, reached with the
// processor's own port instructions. reg_lock serialises every register
// access; whoever holds it leaves register page 0 selected when releasing.

#include "lib5937.h"

// Register offsets from io_base. Page 0 unless marked.
enum : unsigned {
    reg_cr = 0x00,
    reg_pstart = 0x01, // write
    reg_pstop = 0x02,  // write
    reg_bnry = 0x03,
    reg_tsr = 0x04,    // read
    reg_tpsr = 0x04,   // write
    reg_tbcr0 = 0x05,
    reg_tbcr1 = 0x06,
    reg_isr = 0x07,
    reg_rbcr0 = 0x0a,
    reg_rbcr1 = 0x0b,
    reg_rcr = 0x0c,
    reg_tcr = 0x0d,    // write
    reg_cntr0 = 0x0d,  // read
    reg_dcr = 0x0e,    // write
    reg_cntr1 = 0x0e,  // read
    reg_imr = 0x0f,    // write
    reg_cntr2 = 0x0f,  // read
    reg_par0 = 0x01,   // page 1
    reg_curr = 0x07,   // page 1
    reg_mar0 = 0x08,   // page 1
};

// CR values: every one carries "remote DMA aborted" (0x20).
enum : u8 {
    cr_page0 = 0x20,
    cr_page0_stop = 0x21,
    cr_page0_start = 0x22,
    cr_page0_start_transmit = 0x26,
    cr_page1 = 0x60,
    cr_page1_stop = 0x61,
    cr_transmitting = 0x04,
};

// ISR / IMR bits.
enum : u8 {
    isr_prx = 0x01,
    isr_ptx = 0x02,
    isr_rxe = 0x04,
    isr_txe = 0x08,
    isr_ovw = 0x10,
    isr_cnt = 0x20,
    isr_rdc = 0x40,
    isr_all = 0xff,
    imr_all = 0x3f,
};

// TSR bits.
enum : u8 {
    tsr_ptx = 0x01,
    tsr_col = 0x04,
    tsr_abt = 0x08,
    tsr_crs = 0x10,
    tsr_fu = 0x20,
    tsr_cdh = 0x40,
    tsr_owc = 0x80,
};

// Receive status, receive and transmit configuration, data configuration.
enum : u8 {
    rsr_intact = 0x01,
    rsr_fifo_overrun = 0x08,
    rsr_multicast = 0x20,
    rcr_broadcast = 0x04,
    rcr_multicast = 0x08,
    rcr_promiscuous = 0x10,
    rcr_monitor = 0x20,
    tcr_normal = 0x00,
    tcr_loopback = 0x02,
    dcr_byte = 0x48,
    dcr_word = 0x49,
    dcr_word_big_endian = 0x4b,
};

#define EI_MIN_FRAME 60           // shortest frame sent
#define EI_RX_MAX_FRAMES 9        // frames examined per drain call
#define EI_INTR_PASSES 11         // passes of the interrupt loop
#define EI_WATCHDOG_TICKS 200     // transmit time-out when the board set none
#define EI_MSG_DEFAULT (NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_RX_ERR | NETIF_MSG_TX_ERR)
#define EI_UDELAY_1MS 4295000ul   // __const_udelay argument for 1 ms

#define EI_SOURCE_FILE "drivers/net/ethernet/5937/lib5937.cpp"

// Routines marked noinline below keep their own symbols in the module file,
// like every other named routine of the core.

static const char version[] =
    "lib5937.cpp: NS5937-class Ethernet controller core, version 1.0 (2026-12-18)\n";

extern "C" {

// Module parameter and the banner counter.
int msg_enable;
static int version_printed asm("version_printed");

static inline u8 ei_inb(u64 port) {
    u8 v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"((u16)port));
    return v;
}

static inline void ei_outb(u8 v, u64 port) {
    asm volatile("outb %b0, %w1" : : "a"(v), "Nd"((u16)port));
}

// Counter shared with code that runs outside reg_lock: one locked add, so
// that no count is lost.
static inline void ei_stat_add(u64 *counter, u64 n) {
    asm volatile(KOVRA_LOCK_PREFIX "addq %1, %0" : "+m"(*counter) : "er"(n) : "memory");
}

static inline void ei_copy(void *dst, const void *src, unsigned long n) {
    asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

static inline void ei_fill(void *dst, u8 v, unsigned long n) {
    asm volatile("rep stosb" : "+D"(dst), "+c"(n) : "a"(v) : "memory");
}

// Calls the board's write_tx_block hook. The call goes through the r8
// indirect-branch thunk, one of the two thunks the module imports; the
// stack-pointer operand makes the compiler set up the frame first.
static inline void ei_call_write_tx_block(struct ei_state *ei, struct net_device *dev, int count,
                                          const unsigned char *buf, int start_page) {
    register void *target asm("r8") = (void *)ei->write_tx_block;
    register struct net_device *a0 asm("rdi") = dev;
    register long a1 asm("rsi") = count;
    register const unsigned char *a2 asm("rdx") = buf;
    register long a3 asm("rcx") = start_page;
    register unsigned long sp asm("rsp");
    asm volatile("call __x86_indirect_thunk_r8"
                 : "+r"(target), "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3), "+r"(sp)
                 :
                 : "rax", "r9", "r10", "r11", "memory", "cc");
}

static inline struct ei_state *ei_priv(const struct net_device *dev) {
    return (struct ei_state *)netdev_priv(dev);
}

static inline bool ei_msg(const struct ei_state *ei, u32 cls) {
    return (ei->msg_enable & cls) != 0;
}

// A debug message: printed when its call site has been switched on through
// the host's debug-message control.
#define ei_dbg(dev, fmt, ...)                                                                      \
    do {                                                                                           \
        static struct dyndbg_descriptor ei_dbg_site                                                \
            __attribute__((section("__dyndbg"), used, aligned(8))) = {                             \
                "5937", __func__, EI_SOURCE_FILE, fmt, __LINE__, DYNDBG_CLASS_DFLT, 0, {0, 0, 0}}; \
        if (kovra_dyndbg_site_enabled(&ei_dbg_site))                                               \
            __dynamic_netdev_dbg(&ei_dbg_site, dev, fmt, ##__VA_ARGS__);                           \
    } while (0)

static inline void ei_stop_queue(struct net_device *dev) {
    netif_tx_stop_queue(&dev->tx_queue[0]);
}

static inline void ei_start_queue(struct net_device *dev) {
    netif_tx_start_queue(&dev->tx_queue[0]);
}

static void do_set_multicast_list(struct net_device *dev);
static void ei_receive(struct net_device *dev);

// Message mask from the parameter: above 31 (negative values included) the
// default classes, 0 nothing, otherwise the lowest p classes.
static u32 ei_msg_mask(int param) {
    unsigned p = (unsigned)param;
    if (p > 31)
        return EI_MSG_DEFAULT;
    if (p == 0)
        return 0;
    return (1u << p) - 1;
}

static void ethdev_setup(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);

    ether_setup(dev);
    ei->reg_lock.locked = 0;
    ei->msg_enable = ei_msg_mask(msg_enable);
    if (ei_msg(ei, NETIF_MSG_DRV) && version_printed++ == 0)
        _printk(KERN_INFO "%s", version);
}

struct net_device *__alloc_ei_netdev(int size) {
    struct net_device *dev =
        alloc_netdev_mqs((int)sizeof(struct ei_state) + size, "eth%d", 0, ethdev_setup, 1, 1);
    if (dev)
        dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

// Writes the set-up sequence. The caller holds reg_lock or owns the device.
static void __NS5937_init(struct net_device *dev, int startp) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;
    u8 dcr = dcr_byte;

    if (ei->wide_bus)
        dcr = ei->swap_bytes ? dcr_word_big_endian : dcr_word;

    ei_outb(cr_page0_stop, base + reg_cr);
    ei_outb(dcr, base + reg_dcr);
    ei_outb(0, base + reg_rbcr0);
    ei_outb(0, base + reg_rbcr1);
    ei_outb(rcr_monitor, base + reg_rcr);
    ei_outb(tcr_loopback, base + reg_tcr);
    ei_outb(ei->tx_first_page, base + reg_tpsr);
    ei->tx1 = 0;
    ei->tx2 = 0;
    ei_outb(ei->ring_first_page, base + reg_pstart);
    ei_outb((u8)(ei->ring_stop_page - 1), base + reg_bnry);
    ei->ring_read_page = ei->ring_first_page;
    ei_outb(ei->ring_stop_page, base + reg_pstop);
    ei_outb(isr_all, base + reg_isr);
    ei_outb(0x00, base + reg_imr);

    ei_outb(cr_page1_stop, base + reg_cr);
    for (int i = 0; i < ETH_ALEN; i++) {
        ei_outb(dev->dev_addr[i], base + reg_par0 + i);
        if (ei_msg(ei, NETIF_MSG_PROBE) && ei_inb(base + reg_par0 + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    ei_outb(ei->ring_first_page, base + reg_curr);
    ei_outb(cr_page0_stop, base + reg_cr);

    ei->txing = 0;
    ei->tx1 = 0;
    ei->tx2 = 0;
    if (startp) {
        ei_outb(isr_all, base + reg_isr);
        ei_outb(imr_all, base + reg_imr);
        ei_outb(cr_page0_start, base + reg_cr);
        ei_outb(tcr_normal, base + reg_tcr);
        ei_outb(rcr_broadcast, base + reg_rcr);
        do_set_multicast_list(dev);
    }
}

void NS5937_init(struct net_device *dev, int startp) {
    __NS5937_init(dev, startp);
}

int ei_open(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    unsigned long flags;

    if (dev->watchdog_period <= 0)
        dev->watchdog_period = EI_WATCHDOG_TICKS;
    flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    __NS5937_init(dev, 1);
    ei_start_queue(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    ei->irq_masked = 0;
    return 0;
}

int ei_close(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    unsigned long flags;

    flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    __NS5937_init(dev, 0);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    ei_stop_queue(dev);
    return 0;
}

// ---- transmit ----------------------------------------------------------------

// Starts sending length bytes from a card page. The caller holds reg_lock.
__attribute__((noinline)) static void NS5937_trigger_send(struct net_device *dev, unsigned int length, int start_page) {
    u64 base = dev->io_base;

    ei_outb(cr_page0, base + reg_cr);
    if (ei_inb(base + reg_cr) & cr_transmitting) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    ei_outb(length & 0xff, base + reg_tbcr0);
    ei_outb((u8)(length >> 8), base + reg_tbcr1);
    ei_outb((u8)start_page, base + reg_tpsr);
    ei_outb(cr_page0_start_transmit, base + reg_cr);
}

__attribute__((noinline)) static int __ei_start_xmit(struct sk_buff *skb, struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;
    unsigned int length = skb->len;
    unsigned int send_length = length;
    const unsigned char *data = skb->data;
    unsigned char padded[EI_MIN_FRAME];
    unsigned long flags;
    int output_page;

    // A frame longer than a transmit buffer would run into the next buffer
    // or the receive ring: it is dropped before the controller is touched.
    if (length > EI_TX_PAGES * 256) {
        dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        ei_stat_add(&dev->stats.tx_dropped, 1);
        return NETDEV_TX_OK;
    }

    if (length < EI_MIN_FRAME) {
        ei_fill(padded, 0, sizeof padded);
        ei_copy(padded, skb->data, length);
        data = padded;
        send_length = EI_MIN_FRAME;
    }

    // Mask the controller's interrupts, then the line without waiting: a
    // handler running elsewhere holds reg_lock and finishes first.
    flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    ei_outb(0x00, base + reg_imr);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);

    disable_irq_nosync(dev->irq);
    _raw_spin_lock(&ei->reg_lock);
    ei->irq_masked = 1;

    if (ei->tx1 == 0) {
        output_page = ei->tx_first_page;
        ei->tx1 = (s16)send_length;
        if (ei_msg(ei, NETIF_MSG_TX_QUEUED) && ei->tx2 > 0)
            ei_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx,
                   ei->txing);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_first_page + EI_TX_PAGES;
        ei->tx2 = (s16)send_length;
        if (ei_msg(ei, NETIF_MSG_TX_QUEUED) && ei->tx1 > 0)
            ei_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx,
                   ei->txing);
    } else {
        if (ei_msg(ei, NETIF_MSG_TX_ERR))
            ei_dbg(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2,
                   ei->lasttx);
        ei->irq_masked = 0;
        ei_stop_queue(dev);
        ei_outb(imr_all, base + reg_imr);
        _raw_spin_unlock(&ei->reg_lock);
        enable_irq(dev->irq);
        ei_stat_add(&dev->stats.tx_errors, 1);
        return NETDEV_TX_BUSY;
    }

    ei_call_write_tx_block(ei, dev, (int)send_length, data, output_page);

    if (!ei->txing) {
        ei->txing = 1;
        NS5937_trigger_send(dev, send_length, output_page);
        if (output_page == ei->tx_first_page) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ei->tx_pending++;
    }

    if (ei->tx1 && ei->tx2)
        ei_stop_queue(dev);
    else
        ei_start_queue(dev);

    ei->irq_masked = 0;
    ei_outb(imr_all, base + reg_imr);
    _raw_spin_unlock(&ei->reg_lock);
    enable_irq(dev->irq);

    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & tx_flag_sw_tstamp)
        skb_tstamp_tx(skb, 0);
    dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
    ei_stat_add(&dev->stats.tx_bytes, send_length);
    return NETDEV_TX_OK;
}

int ei_start_xmit(struct sk_buff *skb, struct net_device *dev) {
    return __ei_start_xmit(skb, dev);
}

// Transmit complete (PTX, or TXE with abort or underrun). The caller holds
// reg_lock.
static void ei_tx_intr(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;
    u8 status = ei_inb(base + reg_tsr);
    struct netdev_queue *q = &dev->tx_queue[0];

    ei_outb(isr_ptx, base + reg_isr);
    ei->tx_pending--;

    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->board_name, ei->lasttx,
                    ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->txing = 1;
            NS5937_trigger_send(dev, (unsigned int)ei->tx2, ei->tx_first_page + EI_TX_PAGES);
            if (q->trans_start != jiffies)
                q->trans_start = jiffies;
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            _printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->board_name, ei->lasttx,
                    ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            NS5937_trigger_send(dev, (unsigned int)ei->tx1, ei->tx_first_page);
            if (q->trans_start != jiffies)
                q->trans_start = jiffies;
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->txing = 0;
        }
    }

    if (status & tsr_col)
        dev->stats.collisions++;
    if (status & tsr_ptx) {
        dev->stats.tx_packets++;
    } else {
        ei_stat_add(&dev->stats.tx_errors, 1);
        if (status & tsr_abt) {
            dev->stats.tx_aborted_errors++;
            dev->stats.collisions += 16;
        }
        if (status & tsr_crs)
            dev->stats.tx_carrier_errors++;
        if (status & tsr_fu)
            dev->stats.tx_fifo_errors++;
        if (status & tsr_cdh)
            dev->stats.tx_heartbeat_errors++;
        if (status & tsr_owc)
            dev->stats.tx_window_errors++;
    }
    netif_tx_wake_queue(q);
}

void ei_tx_timeout(struct net_device *dev, unsigned int txqueue) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;
    unsigned long now = jiffies;
    unsigned long since = dev_trans_start(dev);
    unsigned long flags;
    u8 txsr, isr;

    (void)txqueue;
    ei_stat_add(&dev->stats.tx_errors, 1);

    flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    txsr = ei_inb(base + reg_tsr);
    isr = ei_inb(base + reg_isr);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);

    ei_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
           (txsr & tsr_abt) ? "excess collisions." : (isr ? "lost interrupt?" : "cable problem?"),
           txsr, isr, (int)(now - since));

    if (!isr && !dev->stats.tx_packets)
        ei->port_select ^= 1;

    disable_irq_nosync(dev->irq);
    _raw_spin_lock(&ei->reg_lock);
    ei->reset_board(dev);
    __NS5937_init(dev, 1);
    _raw_spin_unlock(&ei->reg_lock);
    enable_irq(dev->irq);
    netif_tx_wake_queue(&dev->tx_queue[0]);
}

// ---- receive -----------------------------------------------------------------

// Where BNRY goes for a ring page p: one page behind it, inside the ring.
static inline u8 ei_bnry_for(const struct ei_state *ei, u8 p) {
    return p == ei->ring_first_page ? (u8)(ei->ring_stop_page - 1) : (u8)(p - 1);
}

static inline bool ei_in_ring(const struct ei_state *ei, unsigned p) {
    return p >= ei->ring_first_page && p < ei->ring_stop_page;
}

// Whether a header at page p moves the read position on soundly: its next
// page lies inside the ring (the stop page stands for the first page),
// ahead of p by the pages its size takes, or one more when the controller
// skipped a page, wrapping at the ring's end, and no further ahead than the
// controller's current page curr (inside the ring: the drain takes nothing
// while CURR reads outside it). No frame spans more than seven pages
// that way, whatever its size field says. Any other next page would send
// the drain behind frames already taken or past curr, onto pages of
// frames taken before.
static inline bool ei_next_page_sound(const struct ei_state *ei, u8 p, u8 nxpg, unsigned size,
                                      u8 curr) {
    unsigned ring = ei->ring_stop_page - ei->ring_first_page;
    unsigned n = nxpg == ei->ring_stop_page ? ei->ring_first_page : nxpg;
    if (!ei_in_ring(ei, n) || !ei_in_ring(ei, p))
        return false;
    unsigned ahead = (n + ring - p) % ring;
    unsigned pages = 1 + (size >> 8);
    if (ahead != pages && ahead != pages + 1)
        return false;
    return ahead <= 7 && ahead <= (curr + ring - p) % ring;
}

// Drains the receive ring. The caller holds reg_lock; page 0 is selected on
// entry and on return.
static void ei_receive(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;
    u8 first = ei->ring_first_page;
    u8 stop = ei->ring_stop_page;
    int num_rx_pages = stop - first;

    for (int examined = 0; examined < EI_RX_MAX_FRAMES; examined++) {
        struct ring_frame_header hdr;
        u8 rxing, this_frame, next_frame, n;
        int size;

        ei_outb(cr_page1, base + reg_cr);
        rxing = ei_inb(base + reg_curr);
        ei_outb(cr_page0, base + reg_cr);

        this_frame = (u8)(ei_inb(base + reg_bnry) + 1);
        if (this_frame >= stop)
            this_frame = first;

        if (ei_msg(ei, NETIF_MSG_RX_STATUS) && this_frame != ei->ring_read_page &&
            !(this_frame == 0 && rxing == 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
                       ei->ring_read_page);

        // A boundary read back below the ring (a card that reads all ones
        // gives page 0) restarts at the ring's first page as well: no ring
        // header is read from outside the ring.
        if (this_frame < first)
            this_frame = first;

        // A current page outside the ring tells nothing of how far the
        // controller got: nothing is taken until it reads back inside, as
        // every page from here to the ring's end may hold a frame taken
        // before.
        if (!ei_in_ring(ei, rxing))
            break;

        if (this_frame == rxing)
            break;

        ei->read_ring_header(dev, &hdr, this_frame);
        size = hdr.size;

        next_frame = (u8)(this_frame + 1 + (size >> 8));
        bool size_ok = size >= 64 && size <= 1522;
        if ((hdr.nxpg != next_frame && hdr.nxpg != next_frame + 1 &&
             hdr.nxpg != next_frame - num_rx_pages && hdr.nxpg != next_frame + 1 - num_rx_pages) ||
            !ei_next_page_sound(ei, this_frame, hdr.nxpg, (unsigned)size, rxing)) {
            // Drop everything up to the controller's current page.
            ei->ring_read_page = rxing;
            ei_outb(ei_bnry_for(ei, rxing), base + reg_bnry);
            dev->stats.rx_errors++;
            continue;
        }

        if (!size_ok) {
            if (ei_msg(ei, NETIF_MSG_RX_STATUS))
                ei_dbg(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", size, hdr.status,
                       hdr.nxpg);
            dev->stats.rx_errors++;
            dev->stats.rx_length_errors++;
        } else if ((hdr.status & 0x0f) == rsr_intact) {
            int length = size - 4;
            struct sk_buff *skb = __netdev_alloc_skb(dev, (unsigned int)length + 2, GFP_ATOMIC);
            if (!skb) {
                if (ei_msg(ei, NETIF_MSG_RX_ERR))
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", length);
                dev->stats.rx_dropped++;
                break;
            }
            skb_reserve(skb, 2);
            skb_put(skb, (unsigned int)length);
            ei->read_rx_block(dev, length, skb, this_frame * 256 + 4);
            skb->protocol = eth_type_trans(skb, dev);
            if (!skb_defer_rx_timestamp(skb))
                netif_rx(skb);
            dev->stats.rx_packets++;
            dev->stats.rx_bytes += (u64)length;
            if (hdr.status & rsr_multicast)
                dev->stats.multicast++;
        } else {
            if (ei_msg(ei, NETIF_MSG_RX_ERR))
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", hdr.status,
                           hdr.nxpg, size);
            dev->stats.rx_errors++;
            if (hdr.status & rsr_fifo_overrun)
                dev->stats.rx_fifo_errors++;
        }

        // The stop page: the next frame is at the ring's first page.
        n = hdr.nxpg;
        if (n >= stop) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", n);
            n = first;
        }
        ei->ring_read_page = n;
        ei_outb(ei_bnry_for(ei, n), base + reg_bnry);
    }

    ei_outb(isr_prx | isr_rxe, base + reg_isr);
}

// ---- interrupt service ---------------------------------------------------------

// Receive-ring overwrite: stop, drain in loopback, restart, and resend a
// transmission that the stop cut off. The caller holds reg_lock.
__attribute__((noinline)) static void ei_rx_overrun(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;
    bool was_txing, must_resend = false;

    was_txing = (ei_inb(base + reg_cr) & cr_transmitting) != 0;
    ei_outb(cr_page0_stop, base + reg_cr);
    if (ei_msg(ei, NETIF_MSG_RX_ERR))
        ei_dbg(dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    for (int i = 0; i < 10; i++)
        __const_udelay(EI_UDELAY_1MS);

    ei_outb(0, base + reg_rbcr0);
    ei_outb(0, base + reg_rbcr1);

    if (was_txing)
        must_resend = !(ei_inb(base + reg_isr) & (isr_ptx | isr_txe));

    ei_outb(tcr_loopback, base + reg_tcr);
    ei_outb(cr_page0_start, base + reg_cr);
    ei_receive(dev);
    ei_outb(isr_ovw, base + reg_isr);
    ei_outb(tcr_normal, base + reg_tcr);
    if (must_resend)
        ei_outb(cr_page0_start_transmit, base + reg_cr);
}

// TXE without PTX. The caller holds reg_lock.
__attribute__((noinline)) static void ei_tx_error_intr(struct net_device *dev) {
    u64 base = dev->io_base;
    u8 txsr = ei_inb(base + reg_tsr);

    ei_outb(isr_txe, base + reg_isr);
    if (txsr & (tsr_abt | tsr_fu)) {
        ei_tx_intr(dev);
        return;
    }
    ei_stat_add(&dev->stats.tx_errors, 1);
    if (txsr & tsr_crs)
        dev->stats.tx_carrier_errors++;
    if (txsr & tsr_cdh)
        dev->stats.tx_heartbeat_errors++;
    if (txsr & tsr_owc)
        dev->stats.tx_window_errors++;
}

// Adds the three tally registers to the counters; page 0 must be selected.
static inline void ei_fold_tallies(struct net_device *dev) {
    u64 base = dev->io_base;
    dev->stats.rx_frame_errors += ei_inb(base + reg_cntr0);
    dev->stats.rx_crc_errors += ei_inb(base + reg_cntr1);
    dev->stats.rx_missed_errors += ei_inb(base + reg_cntr2);
}

static irqreturn_t __ei_interrupt(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;
    u8 status;

    _raw_spin_lock(&ei->reg_lock);
    if (ei->irq_masked) {
        // The transmit path holds the controller and has written IMR 0x00.
        // That value is shown; reading offset 0x0f in page 0 would take the
        // missed-frame tally instead.
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
                   ei_inb(base + reg_isr), 0x00);
        _raw_spin_unlock(&ei->reg_lock);
        return IRQ_NONE;
    }

    ei_outb(cr_page0, base + reg_cr);
    if (ei_msg(ei, NETIF_MSG_INTR))
        ei_dbg(dev, "interrupt(isr=%#2.2x)\n", ei_inb(base + reg_isr));

    status = ei_inb(base + reg_isr);
    if (!status) {
        _raw_spin_unlock(&ei->reg_lock);
        return IRQ_NONE;
    }

    for (int pass = 0; pass < EI_INTR_PASSES; pass++) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            ei_outb(status, base + reg_isr);
            _raw_spin_unlock(&ei->reg_lock);
            return IRQ_HANDLED;
        }
        if (status & isr_ovw)
            ei_rx_overrun(dev);
        else if (status & (isr_prx | isr_rxe))
            ei_receive(dev);

        if (status & isr_ptx)
            ei_tx_intr(dev);
        else if (status & isr_txe)
            ei_tx_error_intr(dev);

        if (status & isr_cnt) {
            ei_fold_tallies(dev);
            ei_outb(isr_cnt, base + reg_isr);
        }
        if (status & isr_rdc)
            ei_outb(isr_rdc, base + reg_isr);

        ei_outb(cr_page0_start, base + reg_cr);
        status = ei_inb(base + reg_isr);
        if (!status) {
            _raw_spin_unlock(&ei->reg_lock);
            return IRQ_HANDLED;
        }
    }

    if (ei_msg(ei, NETIF_MSG_INTR)) {
        ei_outb(cr_page0_start, base + reg_cr);
        if (status != 0xff)
            netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
        ei_outb(imr_all, base + reg_isr);
    }
    _raw_spin_unlock(&ei->reg_lock);
    return IRQ_HANDLED;
}

irqreturn_t ei_interrupt(int irq, void *dev_id) {
    (void)irq;
    return __ei_interrupt((struct net_device *)dev_id);
}

void ei_poll(struct net_device *dev) {
    disable_irq(dev->irq);
    __ei_interrupt(dev);
    enable_irq(dev->irq);
}

// ---- statistics and multicast filter --------------------------------------------

struct net_device_stats *ei_get_stats(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    unsigned long flags;

    if (!netif_running(dev))
        return &dev->stats;
    flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    ei_fold_tallies(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
    return &dev->stats;
}

// Sets the filter bit of one multicast address: the top six bits of the
// bit-reversed CRC-32 of the address.
static inline void make_mc_bit(u8 *bits, const u8 *addr) {
    u32 crc = crc32_le(0xffffffffu, addr, ETH_ALEN);
    unsigned top16 = ((unsigned)byte_rev_table[crc & 0xff] << 8) | byte_rev_table[(crc >> 8) & 0xff];
    unsigned index = top16 >> 10;
    bits[index >> 3] |= (u8)(1u << (index & 7));
}

static void do_set_multicast_list(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    u64 base = dev->io_base;

    if (!(dev->flags & (flag_promisc | flag_allmulti))) {
        ei_fill(ei->mc_hash, 0, sizeof ei->mc_hash);
        for (struct list_head *p = dev->mc_list.next; p != &dev->mc_list; p = p->next) {
            struct netdev_hw_addr *ha = container_of(p, struct netdev_hw_addr, list);
            make_mc_bit(ei->mc_hash, ha->addr);
        }
    } else {
        ei_fill(ei->mc_hash, 0xff, sizeof ei->mc_hash);
    }

    if (netif_running(dev))
        ei_outb(rcr_broadcast, base + reg_rcr);
    ei_outb(cr_page1, base + reg_cr);
    for (int i = 0; i < 8; i++)
        ei_outb(ei->mc_hash[i], base + reg_mar0 + i);
    ei_outb(cr_page0, base + reg_cr);

    if (dev->flags & flag_promisc)
        ei_outb(rcr_broadcast | rcr_multicast | rcr_promiscuous, base + reg_rcr);
    else if ((dev->flags & flag_allmulti) || dev->mc_count)
        ei_outb(rcr_broadcast | rcr_multicast, base + reg_rcr);
    else
        ei_outb(rcr_broadcast, base + reg_rcr);
}

void ei_set_multicast_list(struct net_device *dev) {
    struct ei_state *ei = ei_priv(dev);
    unsigned long flags = _raw_spin_lock_irqsave(&ei->reg_lock);
    do_set_multicast_list(dev);
    _raw_spin_unlock_irqrestore(&ei->reg_lock, flags);
}

const struct net_device_ops ei_netdev_ops = {
    0,                     // ndo_init
    0,                     // ndo_uninit
    ei_open,               // ndo_open
    ei_close,              // ndo_close
    ei_start_xmit,         // ndo_start_xmit
    ei_set_multicast_list, // ndo_set_multicast_list
    eth_mac_addr,          // ndo_set_mac_address
    eth_validate_addr,     // ndo_validate_addr
    ei_tx_timeout,         // ndo_tx_timeout
    0,                     // ndo_get_stats64
    ei_get_stats,          // ndo_get_stats
    ei_poll,               // ndo_poll
    0,                     // ndo_change_carrier
};

} // extern "C"
