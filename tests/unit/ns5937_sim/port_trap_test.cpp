// Port instructions executed on the host reach the model routed at their
// port; any other port is a stray.
#include <gtest/gtest.h>

#include <vector>

#include "port_trap.h"

namespace {

struct Access {
    uint16_t offset;
    int width;
    bool write;
    uint32_t value;
};

std::vector<Access> log_;

// The four bytes of the answer differ, so each read width gives its own result: 0xe1, 0xb2e1 or
// the whole value.
uint32_t model(void *, uint16_t offset, int width, bool write, uint32_t value) {
    log_.push_back({offset, width, write, value});
    return 0xa5c3b2e1u;
}

struct PortTrap : ::testing::Test {
    int handle = -1;
    void SetUp() override {
        // The trap must be in place before any test runs a port instruction. The stray count and
        // the log are cleared so that no test sees an earlier one's accesses.
        port_trap::install();
        port_trap::reset_stray_count();
        log_.clear();
        handle = port_trap::route(0x300, 0x20, model, nullptr);
        ASSERT_GE(handle, 0);
    }
    // Without this the next SetUp() would be refused, because the same range would still be
    // routed.
    void TearDown() override { port_trap::unroute(handle); }
};

} // namespace

TEST_F(PortTrap, EveryInOutFormIsEmulated) {
    uint16_t port = 0x305;
    uint8_t b;
    uint16_t w;
    uint32_t d;
    asm volatile("outb %b0, %w1" ::"a"(uint8_t(0x12)), "Nd"(port));
    asm volatile("outw %w0, %w1" ::"a"(uint16_t(0x3456)), "Nd"(port));
    asm volatile("outl %0, %w1" ::"a"(0x789abcdeu), "Nd"(port));
    asm volatile("inb %w1, %b0" : "=a"(b) : "Nd"(port));
    asm volatile("inw %w1, %w0" : "=a"(w) : "Nd"(port));
    // The upper half starts as all ones and is passed in through "+a", so the test can see whether
    // the emulated read clears it.
    uint64_t rax = 0xffffffff00000000ull;
    asm volatile("inl %w1, %k0" : "+a"(rax) : "Nd"(port));
    d = uint32_t(rax);
    EXPECT_EQ(rax >> 32, 0u); // a 32-bit destination clears the upper half
    EXPECT_EQ(b, 0xe1);
    EXPECT_EQ(w, 0xb2e1);
    EXPECT_EQ(d, 0xa5c3b2e1u);
    ASSERT_EQ(log_.size(), 6u);
    // The model receives the offset within its route: 0x305 - 0x300 = 5.
    EXPECT_EQ(log_[0].offset, 5);
    EXPECT_EQ(log_[0].value, 0x12u);
    EXPECT_EQ(log_[1].width, 2);
    EXPECT_EQ(log_[1].value, 0x3456u);
    EXPECT_EQ(log_[2].width, 4);
    EXPECT_FALSE(log_[3].write);
    EXPECT_EQ(port_trap::stray_count(), 0u);
}

TEST_F(PortTrap, UnroutedPortIsAStrayAndReadsAllOnes) {
    struct Seen {
        uint16_t port = 0;
        bool write = false;
    } seen;
    port_trap::set_stray_hook(
        [](void *ctx, uint16_t p, int, bool write) {
            auto *s = static_cast<Seen *>(ctx);
            s->port = p;
            s->write = write;
        },
        &seen);
    uint8_t v;
    // Port 0x80 fits in a byte and is encoded in the instruction, while the ports held in
    // variables above 0xff go through DX.
    asm volatile("inb $0x80, %b0" : "=a"(v));
    EXPECT_EQ(v, 0xff);
    EXPECT_EQ(seen.port, 0x80);
    uint16_t edge = 0x320; // one past the routed range
    asm volatile("outb %b0, %w1" ::"a"(uint8_t(1)), "Nd"(edge));
    EXPECT_EQ(seen.port, 0x320);
    EXPECT_TRUE(seen.write);
    EXPECT_EQ(port_trap::stray_count(), 2u);
    EXPECT_TRUE(log_.empty());
    // The hook's context points at a local variable, so it must be removed before the test
    // returns.
    port_trap::set_stray_hook(nullptr, nullptr);
}

TEST_F(PortTrap, OverlappingRoutesAreRefused) {
    // 0x31f is the last port of the fixture's range, so one shared port is enough for a refusal;
    // 0x320 only touches the range and is accepted.
    EXPECT_EQ(port_trap::route(0x31f, 2, model, nullptr), -1);
    int h = port_trap::route(0x320, 2, model, nullptr);
    EXPECT_GE(h, 0);
    port_trap::unroute(h);
}
