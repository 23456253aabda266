// Port-I/O trapping for host tests of module code that uses the processor's
// own in/out instructions. In user space those instructions fault; the trap
// decodes the faulting instruction, hands the access to the device model
// routed at that port range, writes the result into the saved registers and
// resumes after the instruction. An access to a port that no model claims is
// a stray: it is counted, reported through the stray hook, and reads as all
// ones.
#pragma once

#include <cstdint>

namespace port_trap {

// A device model's access routine: offset from the routed base, width in
// bytes (1, 2 or 4), direction, and the value written; returns the value read.
typedef uint32_t (*access_fn)(void *ctx, uint16_t offset, int width, bool write, uint32_t value);
typedef void (*stray_fn)(void *ctx, uint16_t port, int width, bool write);

// Installs the fault handler (once per process; later calls do nothing).
void install();

// Routes ports base .. base + count - 1 to a model. Returns a handle for
// unroute, or -1 when the range overlaps one already routed or the table is
// full.
int route(uint16_t base, uint16_t count, access_fn fn, void *ctx);
void unroute(int handle);

// Called on every stray access (may be null).
void set_stray_hook(stray_fn fn, void *ctx);
unsigned stray_count();
void reset_stray_count();

// Accesses handled by a model since install.
unsigned long trapped_count();

} // namespace port_trap
