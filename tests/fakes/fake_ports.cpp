/*
 * Routes both port_io_ops and the native port functions into one shared record, so a test sees the
 * same reads and writes whichever path the code takes.
 */
#include "fake_ports.h"

static FakePorts g_ports;

FakePorts &fake_ports() { return g_ports; }

static u8 fake_in8(u16 port)
{
    g_ports.reads.push_back(port);
    auto it = g_ports.scripted.find(port);
    // A drained queue stays in the map, so the empty check lets later reads fall through to
    // on_read or 0xff.
    if (it != g_ports.scripted.end() && !it->second.empty()) {
        u8 v = it->second.front();
        it->second.pop_front();
        return v;
    }
    return g_ports.on_read ? g_ports.on_read(port) : 0xff;
}
static void fake_out8(u8 value, u16 port) { g_ports.writes.push_back({port, value, 8}); }
static void fake_out16(u16 value, u16 port) { g_ports.writes.push_back({port, value, 16}); }

void fake_ports_install()
{
    // Drops scripts and on_read too, so a test sets them after this call.
    g_ports = FakePorts{};
    port_io_ops.in8 = fake_in8;
    port_io_ops.out8 = fake_out8;
    port_io_ops.out16 = fake_out16;
}

std::vector<u8> fake_port_bytes(u16 port)
{
    std::vector<u8> out;
    // 16-bit writes to the port are left out, not split into bytes.
    for (const PortWrite &w : g_ports.writes)
        if (w.port == port && w.width == 8)
            out.push_back(static_cast<u8>(w.value));
    return out;
}

// Host stand-ins for the processor's port instructions: they reach the same
// record, so a test can check what port_io_install_native installs.
u8 port_in8(u16 port) { return fake_in8(port); }
void port_out8(u8 value, u16 port) { fake_out8(value, port); }
void port_out16(u16 value, u16 port) { fake_out16(value, port); }
