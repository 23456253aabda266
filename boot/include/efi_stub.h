// The UEFI stub's entries and its main sequence.
//
// Ways in (boot/uefi/stub_entry.S): efi_image_entry (the PE entry point,
// UEFI x64 convention), handover64_entry (System V, loader's zero page),
// pe32_entry and handover32_entry (32-bit cdecl, for 32-bit firmware), which
// pass through the 32-bit head _head and come back at mixed_mode_resume64.
// All of them end in efi_stub_entry.
#pragma once

#include "boot_params.h"
#include "efi_call.h"
#include "phys_addr_check.h"

// The LOADED_IMAGE protocol of the image; set only by the PE entry, 0 on
// the hand-over paths.
extern u64 efi_loaded_image;
// The first word, in this order, that vetoes physical randomisation
// ("mem=", "memmap=", "efi_fake_mem=", "hugepages=") found anywhere on the
// command line at the start of a word, or null.
extern const char *kaslr_veto_option;

// The first address of a loader's records (its setup_data chain, its
// command line) that the stub may not follow: the processor's limit, and
// on 32-bit firmware 4 GiB, since the stub then runs on the 32-bit head's
// identity map of the first 4 GiB with the firmware's interrupt table
// loaded, where a read above faults without a word.
inline u64 efi_stub_follow_limit()
{
    const u64 limit = phys_follow_limit();
    return !fw_native64 && limit > (1ull << 32) ? 1ull << 32 : limit;
}

// The C half of the PE entry: builds a fresh zero page from the load options
// and continues in efi_stub_entry. The assembly entry has cleared the
// zero-initialised data first on 64-bit firmware.
BOOT_C BOOT_NORETURN __attribute__((ms_abi)) void efi_pe_main(u64 handle, u64 systab);

// The main sequence; never returns (the kernel proper, or Exit).
BOOT_C BOOT_NORETURN void efi_stub_entry(u64 handle, u64 systab, struct boot_params *bp);

// The error callback handed to decompress_and_load.
void efi_decompress_error(const char *msg);

// The first veto word of the command line (see kaslr_veto_option), or null.
const char *efi_find_kaslr_veto(const char *cmdline);

// The virtual base chosen by the high half of seed for an image whose memory
// span is mem_size: a multiple of 16 MiB from 0x1000000 up.
u64 efi_kaslr_virt_base(u64 seed, u64 mem_size);

// Jumps to the kernel proper's entry with rsi = bp (stub_entry.S). Host
// builds record the two values and halt instead.
BOOT_C BOOT_NORETURN void efi_stub_jump_to_kernel(u64 entry, struct boot_params *bp);
#ifdef VMK_HOST_TEST
extern u64 host_kernel_jump_entry;
extern struct boot_params *host_kernel_jump_bp;
#endif
