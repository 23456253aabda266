// The payload the image carries: one gzip member holding the kernel proper's
// ELF image followed by its three relocation lists, and the routine that
// turns it into a runnable kernel.
#pragma once

#include "types.h"

// Link constants of the kernel proper.
constexpr u64 PAYLOAD_PHYS_BASE = 0x1000000;          // first load segment's physical address
constexpr u64 KERNEL_MAP_BASE = 0xffffffff80000000ull; // start of the kernel's virtual mapping
constexpr u64 KERNEL_MAP_SIZE = 0x40000000;           // 1 GiB

// ELF program-header type of a loadable segment (unless an ELF header of
// the host already named it).
#ifndef PT_LOAD
constexpr u32 PT_LOAD = 1;
#endif

#ifdef VMK_HOST_TEST
// Host tests point these at payloads of their own (payload_hostonly.cpp).
extern const u8 *payload_data;
extern u64 payload_mem_size;
extern u64 payload_text_size;
extern u32 payload_input_size;
extern u32 payload_output_size;
// Highest offset from the output that a relocation may touch (the image
// takes PAYLOAD_BSS_OFFSET from the payload build instead).
extern u64 payload_bss_offset;
#else
// Defined by the image build: the gzip member, and the four payload
// constants in its read-only data in this order.
#define PAYLOAD_SYMBOL BOOT_C __attribute__((visibility("hidden")))
PAYLOAD_SYMBOL const u8 payload_data[];
PAYLOAD_SYMBOL const u64 payload_mem_size;
PAYLOAD_SYMBOL const u64 payload_text_size;
PAYLOAD_SYMBOL const u32 payload_input_size;
PAYLOAD_SYMBOL const u32 payload_output_size;
#undef PAYLOAD_SYMBOL
// PAYLOAD_BSS_OFFSET comes from the payload build's generated constants.
#if __has_include("payload_constants.h")
#include "payload_constants.h"
#endif
#endif

// Error callback of decompress_and_load: takes one message, may return.
typedef void (*decompress_error_fn)(const char *msg);

// Inflates the payload to output, moves its load segments into place and
// relocates it for the virtual base virt. Returns the entry point's offset
// from output, or all ones when the gzip stage failed and error returned.
u64 decompress_and_load(u8 *output, u64 virt, decompress_error_fn error);

// The gzip reader's input-refill callback: the whole payload is the input,
// so asking for more always fails (-1).
long refill_none(void *buffer, unsigned long length);

// Sizes of the inflater's stream record and its working state (state record
// and history window), from the zlib that the image is built with.
BOOT_C const unsigned inflate_stream_size;
BOOT_C const unsigned inflate_workspace_size;
