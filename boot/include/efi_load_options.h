// The image's load options and the boot command line made from them.
#pragma once

#include "efi_call.h"

// Once-flags of the two firmware-bug warnings (false at entry).
extern bool load_option_warned_descriptor;
extern bool load_option_warned_workaround;

// When *options (an address) holding *size bytes is a whole EFI_LOAD_OPTION
// record, replaces both by its OptionalData (address 0 when it has no
// bytes) and that byte count, and warns once per boot; otherwise leaves both.
void efi_load_option_unwrap(u64 *options, u32 *size);

// Converts the UTF-16 load options of the LOADED_IMAGE protocol at `image`
// into a NUL-terminated UTF-8 command line of at most 2047 bytes in
// EfiLoaderData pool (never freed: it goes to the kernel proper). The raw
// options are measured into the TPM first. Returns the command line's
// address and stores its buffer size (length + 1) in *cmd_line_len, or
// returns 0 when the pool allocation fails.
u64 efi_load_options_to_cmdline(u64 image, int *cmd_line_len);
