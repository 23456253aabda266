// Physical memory for host tests: a test maps chosen physical ranges onto
// its own buffers; boot code reaches them through phys_to_ptr. A range no
// buffer backs fails the test with the address in the message.
#pragma once

#include <cstdint>

#include "phys.h"

void fake_phys_map(u64 phys, void *host, u64 len);
void fake_phys_reset();
// When set, addresses outside every mapped range are taken as host pointers
// (for code whose "physical" addresses are host buffers already).
void fake_phys_identity(bool on);
// Called (instead of failing the test) for an access that no range backs;
// it must not return (a fuzz target throws). Kept across fake_phys_reset.
void fake_phys_on_unmapped(void (*fn)(u64 addr, u64 len));
