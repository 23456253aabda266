// The UEFI stub's way to its firmware, in both bitnesses.
//
// Interface for stub code (read this instead of the sources):
//
// State
//   fw_native64        u8, 1 on 64-bit firmware (its value in the image as
//                      loaded), 0 after a 32-bit UEFI entry. Initialised data;
//                      nothing sets it back to 1.
//   fw32_saved_state   the 32-bit firmware's descriptor tables, selectors,
//                      stack and entry arguments; written once by a 32-bit
//                      entry, read by fw32_call_thunk. Initialised data, zero
//                      as loaded; fw_native64 follows it directly.
//   efi_systab_ptr     address of the system table in use (layout chosen by
//                      fw_native64). Zero-initialised data: an entry stores
//                      it after it has cleared that data.
//
// Addresses
//   Firmware memory (tables, protocols, pool, pages) is held as u64
//   addresses and reached with phys_to_ptr (phys.h). Arguments to the
//   firmware are passed as u64: efi_arg(p) for a pointer to the stub's own
//   memory (stack, image data), the u64 itself for firmware memory.
//
// Reading firmware records
//   efi_read_ptr(addr, member)    pointer-sized member: 8 bytes, or 4 bytes
//                                 zero-extended on 32-bit firmware
//   efi_read_u32/u64(addr, member) fixed-width members at the layout's offset
//   efi_systab_read(member)       a member of the system table
//   efi_boot_services(), efi_runtime_services()
//   efi_ptr_size()                8 or 4 (stride of handle buffers)
//
// Calling
//   Each service has one routine in efi_services.h with both call forms.
//   For a protocol member, write both forms at the call site:
//     fw_native64 ? efi_call_native(efi_read_ptr(obj, M), obj, a, ...)
//                 : efi_call_fw32(efi_read_ptr(obj, M), obj, a, ...)
//   efi_call_native   the UEFI x64 convention (ms_abi); every argument u64
//   efi_call_fw32     up to eight 32-bit slots through fw32_call_thunk; the
//                     32-bit status comes back widened (bit 31 -> bit 63)
//   Rules of the 32-bit form: a pointer, handle, UINTN or 32-bit value is one
//   slot; a UINT64 is two slots, low half first (efi_lo, efi_hi); every
//   pointer addresses memory below 4 GiB. Before a call that writes a
//   pointer, handle or UINTN into a u64 of the stub, clear the u64's upper
//   half (efi_clear_upper), since the firmware writes only four bytes.
//
// Status
//   Every status is compared in its 64-bit form (efi_records.h) on both
//   firmwares. efi_status_widen / efi_status_narrow convert.
//
// Leaving
//   efi_exit_to_firmware(handle, status) calls Exit and halts for good if
//   Exit returns.
//
// The stub's other lower layers, one header each:
//   efi_records.h      status codes, table and protocol member offsets in
//                      both layouts, memory descriptor, efi_mmap_record, GUIDs
//   efi_services.h     every boot and runtime service used (efi_bs_*, efi_rt_*)
//   efi_memory.h       efi_find_config_table, efi_fetch_memory_map,
//                      efi_alloc_pages_below, efi_free_pages_range
//   efi_console.h      efi_stub_printk with STUB_LOG_* marks, stub_loglevel,
//                      efi_puts_utf8, efi_out_utf16
//   efi_options.h      efi_parse_cmdline_options, stub_opt_*, efi_soft_reserve_on
//   efi_load_options.h efi_load_options_to_cmdline, efi_load_option_unwrap
//   efi_tpm.h          efi_tcg2_measure_event
//   efi_random.h       efi_rng_bytes, efi_install_random_seed,
//                      efi_random_place_alloc
//   efi_secure_boot.h  efi_secure_boot_state, efi_read_variable
//   efi_graphics.h     efi_setup_graphics (the whole graphics step),
//                      efi_parse_video_options, video_request
//   unaccepted_memory.h efi_setup_unaccepted_table
//
// Host tests: tests/fakes/fake_efi.h is a fake firmware in either layout;
// constructing a FakeEfi installs it (fw_native64, efi_systab_ptr).
#pragma once

#include "efi_records.h"
#include "phys.h"
#include "types.h"
#include "unaligned.h"

struct BOOT_PACKED fw32_state {
    u8 firmware_gdtr[10]; // u16 limit, then the base (upper half stays 0)
    u8 firmware_idtr[10];
    u16 firmware_cs;
    u16 firmware_ds;
    u32 firmware_esp;
    u32 entry_handle;
    u32 entry_systab;
    u32 entry_boot_params;
};
static_assert(sizeof(fw32_state) == 40, "fw32_state size");
// The thunk (fw32_thunk.S) reads these offsets.
EFI_OFFSET_CHECK(fw32_state, firmware_idtr, 10);
EFI_OFFSET_CHECK(fw32_state, firmware_cs, 20);
EFI_OFFSET_CHECK(fw32_state, firmware_ds, 22);
EFI_OFFSET_CHECK(fw32_state, firmware_esp, 24);
EFI_OFFSET_CHECK(fw32_state, entry_boot_params, 36);

BOOT_C struct fw32_state fw32_saved_state;
BOOT_C u8 fw_native64;
extern u64 efi_systab_ptr;

// The 64-to-32-bit thunk: calls the 32-bit firmware function at `function`
// with the low 32 bits of a1..a8 as its stack arguments and returns its
// 32-bit result. Interrupts are off afterwards. In host tests the fake
// firmware (tests/fakes/fake_efi.h) supplies it.
BOOT_C u32 fw32_call_thunk(u32 function, uptr a1, uptr a2, uptr a3, uptr a4, uptr a5, uptr a6,
                           uptr a7, uptr a8);

BOOT_NORETURN void efi_exit_to_firmware(u64 handle, efi_status_t status);

inline efi_status_t efi_status_widen(u32 s)
{
    return (efi_status_t)(s & 0x7fffffffu) | ((efi_status_t)(s & 0x80000000u) << 32);
}
inline u32 efi_status_narrow(efi_status_t s) { return (u32)s | (u32)(s >> 32); }

inline u64 efi_arg(const void *p) { return (u64)(uptr)p; }
inline u32 efi_lo(u64 v) { return (u32)v; }
inline u32 efi_hi(u64 v) { return (u32)(v >> 32); }
inline void efi_clear_upper(u64 *v) { *v = (u32)*v; }

inline u64 efi_ptr_size() { return fw_native64 ? 8 : 4; }

// Members are loaded at any address: a table the firmware placed at an odd
// address is read as it lies.
inline u64 efi_read_ptr(u64 addr, efi_member m)
{
    if (fw_native64)
        return load_u64(phys_to_ptr(addr + m.off64, 8));
    return load_u32(phys_to_ptr(addr + m.off32, 4));
}
inline u32 efi_read_u32(u64 addr, efi_member m)
{
    return load_u32(phys_to_ptr(addr + (fw_native64 ? m.off64 : m.off32), 4));
}
inline u64 efi_read_u64(u64 addr, efi_member m)
{
    return load_u64(phys_to_ptr(addr + (fw_native64 ? m.off64 : m.off32), 8));
}
inline u64 efi_systab_read(efi_member m) { return efi_read_ptr(efi_systab_ptr, m); }
inline u64 efi_boot_services() { return efi_systab_read(EFI_ST_BOOT_SERVICES); }
inline u64 efi_runtime_services() { return efi_systab_read(EFI_ST_RUNTIME_SERVICES); }

namespace efi_detail {
template <typename T>
using as_u64 = u64;
} // namespace efi_detail

// A native call with the UEFI x64 convention. Arguments are integers or
// addresses (efi_arg); each goes as a 64-bit register or stack slot.
template <typename... A>
inline efi_status_t efi_call_native(u64 fn, A... args)
{
    typedef u64 __attribute__((ms_abi)) (*native_fn)(efi_detail::as_u64<A>...);
    return reinterpret_cast<native_fn>((uptr)fn)(static_cast<u64>(args)...);
}

// A thunked call to 32-bit firmware: each argument is one 32-bit slot.
template <typename... S>
inline efi_status_t efi_call_fw32(u64 fn, S... slots)
{
    static_assert(sizeof...(S) <= 8, "at most eight argument slots");
    uptr s[8] = {static_cast<uptr>(slots)...};
    return efi_status_widen(fw32_call_thunk((u32)fn, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]));
}
