// The payload as host tests see it: they point these at payloads of their
// own before calling decompress_and_load.
#include "payload.h"

const u8 *payload_data;
u64 payload_mem_size;
u64 payload_text_size;
u32 payload_input_size;
u32 payload_output_size;
u64 payload_bss_offset;
