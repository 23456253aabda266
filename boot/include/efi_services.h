// Boot and runtime services of the UEFI firmware, one routine each, with the
// native and the thunked form inside (efi_call.h has the rules). Addresses
// are u64 (efi_arg for the stub's own memory); every result is a 64-bit
// status. Outputs that 32-bit firmware writes as four bytes (pointers,
// handles, UINTN) have their upper half cleared before the call.
#pragma once

#include "efi_call.h"

// On 32-bit firmware a page count or pool size above 0xffffffff is refused
// with EFI_OUT_OF_RESOURCES before the firmware is called.
efi_status_t efi_bs_allocate_pages(u32 type, u32 memory_type, u64 pages, u64 *address);
efi_status_t efi_bs_free_pages(u64 address, u64 pages);
// map_size is in/out; key and desc_size are outputs.
efi_status_t efi_bs_get_memory_map(u64 *map_size, u64 map, u64 *key, u64 *desc_size, u32 *desc_ver);
efi_status_t efi_bs_allocate_pool(u32 pool_type, u64 size, u64 *buffer);
efi_status_t efi_bs_free_pool(u64 buffer);
efi_status_t efi_bs_create_event(u32 type, u64 notify_tpl, u64 notify_fn, u64 context, u64 *event);
efi_status_t efi_bs_set_timer(u64 event, u32 type, u64 trigger_time);
// count events (at most EFI_WAIT_EVENTS_MAX); index receives the one that fired.
constexpr u64 EFI_WAIT_EVENTS_MAX = 4;
efi_status_t efi_bs_wait_for_event(u64 count, const u64 *events, u64 *index);
efi_status_t efi_bs_close_event(u64 event);
efi_status_t efi_bs_handle_protocol(u64 handle, const u8 *guid, u64 *interface);
// size is in/out (bytes of the handle buffer).
efi_status_t efi_bs_locate_handle(u32 search_type, const u8 *guid, u64 search_key, u64 *size, u64 buffer);
efi_status_t efi_bs_locate_device_path(const u8 *guid, u64 *device_path, u64 *device);
efi_status_t efi_bs_install_configuration_table(const u8 *guid, u64 table);
// The status goes to 32-bit firmware narrowed (bit 63 -> bit 31).
efi_status_t efi_bs_exit(u64 handle, efi_status_t status, u64 data_size, u64 data);
efi_status_t efi_bs_exit_boot_services(u64 handle, u64 map_key);
efi_status_t efi_bs_stall(u64 microseconds);
efi_status_t efi_bs_disconnect_controller(u64 controller, u64 driver, u64 child);
efi_status_t efi_bs_locate_protocol(const u8 *guid, u64 registration, u64 *interface);

// name: NUL-terminated UTF-16. size is in/out.
efi_status_t efi_rt_get_variable(const char16_t *name, const u8 *guid, u32 *attributes, u64 *size, u64 data);
efi_status_t efi_rt_set_variable(const char16_t *name, const u8 *guid, u32 attributes, u64 size, u64 data);

// Element i of a handle buffer returned by LocateHandle (8 or 4 bytes wide).
inline u64 efi_handle_at(u64 buffer, u64 i)
{
    if (fw_native64)
        return *static_cast<const u64 *>(phys_to_ptr(buffer + 8 * i, 8));
    return *static_cast<const u32 *>(phys_to_ptr(buffer + 4 * i, 4));
}
