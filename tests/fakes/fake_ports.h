// A port-I/O table for host tests: records every write and answers reads
// from a per-port script or a default.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "port_io.h"

struct PortWrite {
    u16 port;
    u16 value;
    int width; // 8 or 16
    bool operator==(const PortWrite &o) const { return port == o.port && value == o.value && width == o.width; }
};

struct FakePorts {
    std::vector<PortWrite> writes;
    std::vector<u16> reads;
    std::map<u16, std::deque<u8>> scripted; // consumed first
    std::function<u8(u16)> on_read;         // then this, else 0xff
};

FakePorts &fake_ports();
// Resets the record and points port_io_ops at the fake.
void fake_ports_install();
// The bytes written to one port, in order.
std::vector<u8> fake_port_bytes(u16 port);
