// Host services as module code uses them: devices, per-processor counters,
// port I/O, locks and interrupt lines, debug messages, the watchdog, link
// creation, and the small library services.
#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <thread>

#include "host_test_util.h"

using kovra::Host;

// With C linkage the linker matches these by name alone, so each signature must agree by hand with
// its definition. The tests call them directly, without a loaded module in between.
extern "C" u32 hsvc_crc32_le(u32 crc, const unsigned char *p, size_t len);
extern "C" const u8 hsvc_byte_rev_table[256];
extern "C" unsigned long hsvc__raw_spin_lock_irqsave(spinlock_t *lock);
extern "C" void hsvc__raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
extern "C" void hsvc_disable_irq_nosync(unsigned int irq);
extern "C" void hsvc_enable_irq(unsigned int irq);
extern "C" void hsvc_disable_irq(unsigned int irq);

namespace {

// queue_stopped is a bit number, not a mask, so it has to be shifted before it is tested.
bool test_bit_set(unsigned long state) { return state & (1ul << queue_stopped); }
// Writes the state word directly, so a test can fake a stalled queue without sending. The OR keeps
// the other state bits.
void set_queue_stopped(net_device *d) { d->tx_queue->state |= 1ul << queue_stopped; }

// A board with an identification port and a command port.
struct Board : kovra::PortHandler {
    u8 id = 0x59;
    std::vector<std::pair<u16, u32>> writes;
    int reads = 0;
    // Counts a read of any port in the range but answers with the id at 0x300 alone. The access
    // size plays no part.
    u32 port_read(u16 port, int size) override {
        ++reads;
        return port == 0x300 ? id : 0;
    }
    void port_write(u16 port, int size, u32 value) override { writes.push_back({port, value}); }
};

class ServicesTest : public ::testing::Test {
protected:
    Host host;
    kovra::LoadedModule *kdemo = nullptr;
    // ndev=2 gives the devices that the tests index as [0] and [1]. A fatal failure here keeps the
    // test body from running with a null kdemo.
    void SetUp() override {
        kovra::LoadResult r = host.load_file(KO_KDEMO, "ndev=2");
        ASSERT_TRUE(r) << r.message;
        kdemo = r.module;
    }
    // n must be at least 14, because bytes 12 and 13 are written unchecked. 08 00 there is the
    // EtherType of IPv4.
    std::vector<u8> frame(size_t n) {
        std::vector<u8> f(n, 0x11);
        f[12] = 0x08;
        f[13] = 0x00;
        return f;
    }
};

TEST_F(ServicesTest, DevicesMadeAtLoadCarryTheSetup) {
    auto devs = host.net_devices();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_STREQ(devs[0]->name, "kdemo0");
    EXPECT_STREQ(devs[1]->name, "kdemo1");
    for (net_device *d : devs) {
        EXPECT_EQ(d->mtu, 1500u);
        EXPECT_EQ(d->flags, flag_broadcast | flag_multicast);
        // The mask keeps the two low bits of the first byte: bit 0 marks a group address and bit 1
        // a local one. The value 2 means local and not group.
        EXPECT_EQ(d->dev_addr[0] & 3, 2) << "locally administered, not a group address";
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
        EXPECT_NE(d->lstats, nullptr);
        EXPECT_NE(d->tx_busylock_key, nullptr);
        ethtool_ts_info ti;
        EXPECT_EQ(host.ethtool_ts_info(d, &ti), 0);
        EXPECT_EQ(ti.phc_index, -1);
    }
    // Catches a setup that gives each device the same random address.
    EXPECT_NE(0, std::memcmp(devs[0]->dev_addr, devs[1]->dev_addr, 6));
}

TEST_F(ServicesTest, PerProcessorCountersSumOverProcessors) {
    net_device *d = host.net_devices()[0];
    u64 bytes = 0;
    for (int cpu = 0; cpu < host.cpus(); ++cpu)
        host.run_on_cpu(cpu, [&] {
            // Processor n sends n + 1 frames of 60 + n bytes, so every processor ends up with
            // different counts and a mix-up shows. Processor 2, for example, sends three frames of
            // 62 bytes.
            for (int k = 0; k <= cpu; ++k) {
                EXPECT_EQ(host.dev_xmit(d, frame(60 + cpu)), NETDEV_TX_OK);
                bytes += 60 + cpu;
            }
        });
    // Each processor's copy holds its own share.
    for (int cpu = 0; cpu < host.cpus(); ++cpu) {
        const pcpu_lstats *l = (const pcpu_lstats *)host.per_cpu_ptr(d->lstats, cpu);
        EXPECT_EQ(l->packets, (u64)cpu + 1);
    }
    rtnl_link_stats64 st = host.dev_stats(d);
    // The sum 1 + 2 + ... + cpus: with 4 processors, 4 * 5 / 2 = 10 packets.
    EXPECT_EQ(st.tx_packets, (u64)(host.cpus() * (host.cpus() + 1) / 2));
    EXPECT_EQ(st.tx_bytes, bytes);
    // The hook reached through the patched r8 call saw every byte.
    EXPECT_EQ(*(unsigned long *)host.module_symbol(kdemo, "_ZL16kdemo_hook_calls"), bytes);
    EXPECT_EQ(st.rx_packets, 0u);
    // Every buffer handed to the transmit path must have been freed by now.
    EXPECT_EQ(host.live_skbs(), 0);
    // A second thread is a processor of its own.
    std::thread t([&] {
        host.enter_cpu(2);
        EXPECT_EQ(host.dev_xmit(d, frame(100)), NETDEV_TX_OK);
    });
    // The join orders the other thread's counter update before the read below. Processor 2 then
    // holds 3 * 62 + 100 = 286 bytes.
    t.join();
    EXPECT_EQ(((const pcpu_lstats *)host.per_cpu_ptr(d->lstats, 2))->bytes, 3u * 62 + 100);
}

TEST_F(ServicesTest, PortAccessesReachTheRegisteredHandler) {
    Board board;
    net_device *d = host.net_devices()[0];
    // Set before the open, which takes its ports from here. The watchdog test leaves it alone and
    // opens its device with no board registered.
    d->io_base = 0x300;
    host.register_ports(0x300, 0x20, &board);
    ASSERT_EQ(host.dev_open(d), 0);
    EXPECT_EQ(board.reads, 1);
    ASSERT_EQ(board.writes.size(), 1u);
    // One identification read and then one command write at base + 1 make up a successful open.
    EXPECT_EQ(board.writes[0], (std::pair<u16, u32>{0x301, 0xa6}));
    EXPECT_FALSE(test_bit_set(d->tx_queue->state));
    EXPECT_TRUE(host.local_irqs_enabled());
    host.dev_close(d);
    // A board that answers wrongly makes open fail and leaves it down.
    board.id = 0x12;
    EXPECT_EQ(host.dev_open(d), -KOVRA_ENODEV);
    // Bit 0 of the device state is the running flag, so a failed open must leave it clear.
    EXPECT_FALSE(d->state & 1);
    EXPECT_TRUE(host.log_contains("kdemo0: unexpected board id 0x12"));
    // Nobody at the ports: reads see all ones.
    host.unregister_ports(0x300);
    // Taken just before the open, so that only accesses made by this open count towards the two
    // expected.
    u64 before = host.unclaimed_port_accesses();
    EXPECT_EQ(host.dev_open(d), -KOVRA_ENODEV);
    EXPECT_EQ(host.unclaimed_port_accesses(), before + 2);
    EXPECT_TRUE(host.log_contains("unexpected board id 0xff"));
}

TEST_F(ServicesTest, WatchdogCallsTheTimeoutOfAStoppedQueue) {
    net_device *d = host.net_devices()[1];
    ASSERT_EQ(host.dev_open(d), 0);
    host.advance_jiffies(1000);
    EXPECT_EQ(host.watchdog_timeouts(), 0u);
    // Closing stops the queue, but a closed device has no watchdog.
    d->tx_queue->trans_start = host.jiffies();
    set_queue_stopped(d);
    host.advance_jiffies(d->watchdog_period);
    EXPECT_EQ(host.watchdog_timeouts(), 0u);
    host.advance_jiffies(1);
    EXPECT_EQ(host.watchdog_timeouts(), 1u);
    // The module's timeout handler wakes the queue, which is why the stopped bit is clear again
    // below.
    EXPECT_EQ(host.queue_wakeups(), 1u);
    EXPECT_FALSE(test_bit_set(d->tx_queue->state));
    EXPECT_TRUE(host.log_contains("NETDEV WATCHDOG: kdemo1: transmit queue 0 timed out"));
}

TEST_F(ServicesTest, DebugMessagesFollowTheirSwitch) {
    net_device *d = host.net_devices()[0];
    // The switch shows in the descriptor too: its printing flag and key.
    const dyndbg_descriptor *desc = (const dyndbg_descriptor *)host.module_symbol(kdemo, "_ZL14kdemo_dbg_xmit");
    ASSERT_TRUE(desc);
    host.clear_log();
    host.dev_xmit(d, frame(70));
    EXPECT_FALSE(host.log_contains("xmit"));
    EXPECT_EQ(host.dyndbg_set(kdemo, "xmit %u", true), 1);
    EXPECT_EQ(desc->key.enabled, 1);
    EXPECT_EQ(desc->flags & DYNDBG_FLAGS_PRINT, DYNDBG_FLAGS_PRINT);
    host.dev_xmit(d, frame(70));
    EXPECT_TRUE(host.log_contains("kdemo0: xmit 70 bytes"));
    EXPECT_EQ(host.log().back().level, 7);
    host.clear_log();
    host.dyndbg_set(kdemo, "", false);
    EXPECT_EQ(desc->key.enabled, 0);
    EXPECT_EQ(desc->flags & DYNDBG_FLAGS_PRINT, 0u);
    host.dev_xmit(d, frame(70));
    EXPECT_FALSE(host.log_contains("xmit"));
}

TEST_F(ServicesTest, LinkCreationValidatesTheAddress) {
    struct Case {
        std::vector<u8> addr;
        int error;
    } cases[] = {
        {{0x02, 1, 2, 3, 4}, -KOVRA_EINVAL},
        {{0x01, 0, 0, 0, 0, 0}, -KOVRA_EADDRNOTAVAIL},
        {{0, 0, 0, 0, 0, 0}, -KOVRA_EADDRNOTAVAIL},
        {{0x02, 0, 0, 0, 0, 9}, 0},
    };
    for (const Case &c : cases) {
        // Starts at a value that no case expects, so a call that leaves err untouched can't pass
        // as success.
        int err = 1;
        net_device *d = host.link_create("kdemo", &err, &c.addr);
        EXPECT_EQ(err, c.error);
        // Deleting the device made by the good case keeps the later count simple: two from loading
        // plus "mine" makes three.
        if (!c.error) {
            ASSERT_TRUE(d);
            EXPECT_EQ(0, std::memcmp(d->dev_addr, c.addr.data(), 6));
            EXPECT_EQ(host.link_delete(d), 0);
        }
    }
    int err;
    net_device *d = host.link_create("kdemo", &err, nullptr, "mine");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->name, "mine");
    EXPECT_EQ(host.dev_change_carrier(d, false), 0);
    EXPECT_FALSE(d->carrier_on);
    const u8 mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    EXPECT_EQ(host.dev_set_mac_address(d, mac), 0);
    EXPECT_EQ(0, std::memcmp(d->dev_addr, mac, 6));
    const u8 group[6] = {0x01, 0, 0, 0, 0, 1};
    EXPECT_EQ(host.dev_set_mac_address(d, group), -KOVRA_EADDRNOTAVAIL);
    // Unloading removes the kind and every device of it.
    EXPECT_EQ(host.net_devices().size(), 3u);
    // The device pointers taken above are dead after this call, as the zero count of live devices
    // shows.
    EXPECT_EQ(host.unload(kdemo), 0);
    EXPECT_TRUE(host.net_devices().empty());
    EXPECT_EQ(host.live_netdevs(), 0);
}

TEST(HostServices, RandomAddressesComeFromTheRandomSource) {
    Host host;
    // Must come before the load, since the module draws its addresses while it loads.
    host.set_random_source([](void *buf, size_t len) { std::memset(buf, 0xab, len); });
    ASSERT_TRUE(host.load_file(KO_KDEMO));
    // 0xab is 10101011 in binary. Clearing bit 0 gives 0xaa, and bit 1 was set already.
    const u8 want[6] = {0xaa, 0xab, 0xab, 0xab, 0xab, 0xab};  // group bit cleared, local bit set
    EXPECT_EQ(0, std::memcmp(host.net_devices()[0]->dev_addr, want, 6));
}

// Module code checks the guard at %gs:40 on return from a frame that holds
// an array; a guard changed under it ends in __stack_chk_fail.
TEST(HostServicesDeathTest, StackGuardMismatchIsFatal) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Host host;
            host.set_random_source([&host](void *buf, size_t len) {
                std::memset(buf, 2, len);
                // The random source runs while that frame is live, after its entry code saved the
                // guard, so the flipped bit makes the saved copy differ on return.
                host.stack_guard(0) ^= 1;  // kdemo_setup's frame holds u8 addr[6]
            });
            host.load_file(KO_KDEMO);
        },
        "stack guard mismatch");
}

TEST(HostServices, InterruptLinesNestAndDeliverWhenEnabled) {
    Host host;
    // Static because a lambda that captures can't become a plain function pointer. It is reset
    // below since it outlives one run of the test.
    static int calls;
    calls = 0;
    irq_handler_t h = [](int irq, void *cookie) -> irqreturn_t {
        ++calls;
        return IRQ_HANDLED;
    };
    ASSERT_EQ(host.request_irq(5, h, nullptr), 0);
    EXPECT_EQ(host.raise_irq(5), IRQ_HANDLED);
    // Two disables need two enables. The interrupt raised in between stays pending through the
    // first enable and is delivered by the second, taking calls from 1 to 2.
    hsvc_disable_irq_nosync(5);
    hsvc_disable_irq_nosync(5);
    EXPECT_EQ(host.raise_irq(5), -1);
    EXPECT_TRUE(host.irq_pending(5));
    hsvc_enable_irq(5);
    EXPECT_EQ(calls, 1);
    hsvc_enable_irq(5);
    EXPECT_EQ(calls, 2);
    // Local interrupts off under a lock: delivered when the lock is released.
    spinlock_t lock{0};
    unsigned long flags = hsvc__raw_spin_lock_irqsave(&lock);
    EXPECT_FALSE(host.local_irqs_enabled());
    EXPECT_EQ(host.raise_irq(5), -1);
    EXPECT_EQ(calls, 2);
    hsvc__raw_spin_unlock_irqrestore(&lock, flags);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(host.local_irqs_enabled());
    EXPECT_EQ(lock.locked, 0u);
}

// disable_irq on one processor: once it returns, no handler of the line
// runs on another until enable_irq.
TEST(HostServices, DisableIrqWaitsForAHandlerOnAnotherProcessor) {
    Host host;
    static std::atomic<bool> masked;
    static std::atomic<int> violations, runs;
    masked = false;
    violations = 0;
    runs = 0;
    // Looks at masked on entry and again after a short spin, so a disable that returns while the
    // handler is still running is also caught.
    irq_handler_t h = [](int, void *) -> irqreturn_t {
        if (masked) violations++;
        runs++;
        for (volatile int k = 0; k < 200; ++k) {
        }
        if (masked) violations++;
        return IRQ_HANDLED;
    };
    ASSERT_EQ(host.request_irq(7, h, nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        // Makes this thread processor 1, so its handlers run on a different processor from the one
        // that disables the line.
        host.enter_cpu(1);
        while (!stop) host.raise_irq(7);
    });
    auto start = std::chrono::steady_clock::now();
    // Runs at least 3000 rounds, then goes on until 1000 handlers have run or five seconds have
    // passed, so a slow machine still gets some overlap.
    for (int i = 0; i < 3000 || (runs < 1000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)); ++i) {
        hsvc_disable_irq(7);
        // Raised only after the disable has returned and lowered before the enable, so a handler
        // that sees it set has broken the promise.
        masked = true;
        for (volatile int k = 0; k < 100; ++k) {
        }
        masked = false;
        hsvc_enable_irq(7);
    }
    stop = true;
    raiser.join();
    EXPECT_EQ(violations, 0);
    // Without a single handler run, zero violations would prove nothing.
    EXPECT_GT(runs, 0);
    EXPECT_EQ(host.irq_disable_depth(7), 0);
}

TEST(HostServices, LibraryServices) {
    // crc32_le: no inversion on either side. The CRC of the bytes
    // 01:00:5e:00:00:01 seeded with all ones selects multicast hash bit 31.
    const unsigned char a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    u32 crc = hsvc_crc32_le(0xffffffffu, a, 6);
    // Mirrors the low 16 bits of the CRC, so the top six bits of the result are CRC bits 0 to 5 in
    // reverse. 31 is 011111: bit 0 clear, bits 1 to 5 set.
    u32 top = (u32)hsvc_byte_rev_table[crc & 0xff] << 8 | hsvc_byte_rev_table[(crc >> 8) & 0xff];
    EXPECT_EQ(top >> 10, 31u);
    const unsigned char check[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Seeding with all ones and inverting the result here gives the common CRC-32, whose check
    // value for these nine digits is 0xcbf43926.
    EXPECT_EQ(~hsvc_crc32_le(0xffffffffu, check, 9), 0xcbf43926u);
    for (int i = 0; i < 256; ++i) {
        // Bit b moves to bit 7 - b; 6 (00000110) becomes 0x60 (01100000).
        u8 r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= (u8)(0x80 >> b);
        ASSERT_EQ(hsvc_byte_rev_table[i], r) << i;
    }
}

TEST(HostServices, PortInstructionsOfAnyCallerAreEmulated) {
    Host host;
    Board board;
    host.register_ports(0x300, 4, &board);
    u8 v;
    // Port instructions fault in an ordinary process, and the host's fault handler carries them
    // out. 0x300 is too big for an immediate port number, so it travels in dx.
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"((u16)0x300));
    EXPECT_EQ(v, 0x59);
    u16 w = 0x1234;
    asm volatile("outw %0, %w1" : : "a"(w), "Nd"((u16)0x302));
    ASSERT_EQ(board.writes.size(), 1u);
    EXPECT_EQ(board.writes[0], (std::pair<u16, u32>{0x302, 0x1234}));
    u32 l;
    asm volatile("inl %w1, %0" : "=a"(l) : "Nd"((u16)0x80));
    EXPECT_EQ(l, 0xffffffffu);
}

// A fault handler installed before the host keeps the ports the host does
// not know.
void earlier_trap(int, siginfo_t *, void *ctx) {
    ucontext_t *uc = (ucontext_t *)ctx;
    greg_t *g = uc->uc_mcontext.gregs;
    // A byte read changes al alone, so the rest of rax is kept.
    g[REG_RAX] = (g[REG_RAX] & ~0xffll) | 0x42;
    // The opcode is one byte long. Without the step past it, the same instruction would fault
    // again on return.
    g[REG_RIP] += 1;  // in al, dx
}

TEST(HostServices, PortsNobodyRegisteredGoToAnEarlierFaultHandler) {
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = earlier_trap;
    sa.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGSEGV, &sa, &old), 0);
    {
        Host host;
        Board board;
        host.register_ports(0x300, 4, &board);
        u8 v;
        asm volatile("inb %w1, %0" : "=a"(v) : "Nd"((u16)0x300));
        EXPECT_EQ(v, 0x59);
        asm volatile("inb %w1, %0" : "=a"(v) : "Nd"((u16)0x500));
        EXPECT_EQ(v, 0x42);
    }
    sigaction(SIGSEGV, &old, nullptr);
}

}  // namespace
