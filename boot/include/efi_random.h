// Randomness from the firmware, the random-seed table for the kernel proper,
// and the randomised allocation of the kernel's physical place.
#pragma once

#include "efi_call.h"

// Fills size bytes at buffer from EFI_RNG_PROTOCOL (default algorithm).
efi_status_t efi_rng_bytes(u64 size, void *buffer);

// Installs random_seed_table: 32 RNG bytes, then the "RandomSeed" variable
// (deleted once read), then a previous table's bytes (at most 512), in
// EfiACPIReclaimMemory. Seed material not handed on is cleared before its
// memory is freed. The result is informational.
efi_status_t efi_install_random_seed();

// Allocates size bytes (rounded up to pages) at an align-aligned address
// (align a power of two, at least 4096) inside free conventional memory
// between alloc_min and alloc_max (last byte, inclusive), choosing the slot
// with random_seed (0: the first slot). Mirrored memory is preferred when
// it has any slot; soft-reserved and hot-pluggable memory is never used.
// EFI_NOT_FOUND without a slot; otherwise the status of AllocatePages, with
// *addr written on success only.
efi_status_t efi_random_place_alloc(u64 size, u64 align, u64 *addr, u32 random_seed, u32 memory_type,
                                    u64 alloc_min, u64 alloc_max);
