/*
 * Turns physical addresses into host pointers by trying the mapped ranges in order, then identity
 * mode, then the unmapped handler, and otherwise failing the test.
 */
#include "fake_phys.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {
struct Range {
    u64 phys;
    u8 *host;
    u64 len;
};
std::vector<Range> g_ranges;
bool g_identity = false;
void (*g_on_unmapped)(u64, u64) = nullptr;
} // namespace

void fake_phys_map(u64 phys, void *host, u64 len) { g_ranges.push_back({phys, static_cast<u8 *>(host), len}); }
void fake_phys_reset()
{
    g_ranges.clear();
    g_identity = false;
}
void fake_phys_identity(bool on) { g_identity = on; }
void fake_phys_on_unmapped(void (*fn)(u64, u64)) { g_on_unmapped = fn; }

void *phys_to_ptr(u64 addr, u64 len)
{
    // The subtractions can't wrap, as addr + len could: with 0x100 bytes mapped at 0x1000, a
    // request for 0x20 at 0x10f0 misses because only 0x10 remain.
    for (const Range &r : g_ranges)
        if (addr >= r.phys && addr - r.phys <= r.len && len <= r.len - (addr - r.phys))
            return r.host + (addr - r.phys);
    if (g_identity)
        return reinterpret_cast<void *>(static_cast<uptr>(addr));
    if (g_on_unmapped)
        g_on_unmapped(addr, len);
    ADD_FAILURE() << "boot code touched unmapped physical memory at 0x" << std::hex << addr << " (+0x" << len << ")";
    // ADD_FAILURE only records the failure; the throw keeps the caller from going on without a
    // pointer.
    throw std::runtime_error("unmapped physical access");
}
