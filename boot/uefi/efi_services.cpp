// Boot and runtime services in both call forms. Each routine reads the
// service from the table of the firmware's own layout and passes the
// arguments by that layout's rules.

#include "efi_services.h"

namespace {

// Wraps each firmware service in one routine that fetches the function pointer from the boot or
// runtime table and then branches on fw_native64. The native branch passes the arguments as they
// are; the other goes through efi_call_fw32, where by-value 64-bit quantities are split in two and
// pointer-sized results fill only four bytes. The upper halves of such result cells are therefore
// cleared before the call. The boot-service routines may be used only until the firmware's boot
// services have been exited.
u64 bs_fn(unsigned slot) { return efi_read_ptr(efi_boot_services(), efi_service_slot(slot)); }
u64 rt_fn(unsigned slot) { return efi_read_ptr(efi_runtime_services(), efi_service_slot(slot)); }

// A UINTN of 32-bit firmware holds no more than this; a larger count or
// size, cut to its low half, would become a small request.
bool fits_uintn32(u64 v) { return v <= 0xffffffffull; }

} // namespace

// The address cell is both input and output: efi_alloc_pages_below passes its limit in it and
// finds the allocated base there afterwards.
efi_status_t efi_bs_allocate_pages(u32 type, u32 memory_type, u64 pages, u64 *address)
{
    const u64 fn = bs_fn(EFI_BS_ALLOCATE_PAGES);
    // The address is an EFI_PHYSICAL_ADDRESS, written whole in both forms.
    if (fw_native64)
        return efi_call_native(fn, type, memory_type, pages, efi_arg(address));
    // Without this check, 0x100000001 pages would be requested as 1, and the caller would take the
    // success for the full amount.
    if (!fits_uintn32(pages))
        return EFI_OUT_OF_RESOURCES;
    return efi_call_fw32(fn, type, memory_type, efi_lo(pages), efi_arg(address));
}

efi_status_t efi_bs_free_pages(u64 address, u64 pages)
{
    const u64 fn = bs_fn(EFI_BS_FREE_PAGES);
    if (fw_native64)
        return efi_call_native(fn, address, pages);
    if (!fits_uintn32(pages))
        return EFI_OUT_OF_RESOURCES;
    // A physical address is 64 bits wide even for 32-bit firmware and takes two argument slots,
    // low half first: 0x123456000 goes as 0x23456000 and 1.
    return efi_call_fw32(fn, efi_lo(address), efi_hi(address), efi_lo(pages));
}

efi_status_t efi_bs_get_memory_map(u64 *map_size, u64 map, u64 *key, u64 *desc_size, u32 *desc_ver)
{
    const u64 fn = bs_fn(EFI_BS_GET_MEMORY_MAP);
    if (fw_native64)
        return efi_call_native(fn, efi_arg(map_size), map, efi_arg(key), efi_arg(desc_size), efi_arg(desc_ver));
    // These three are UINTN cells, of which 32-bit firmware reads and writes the low four bytes.
    // map_size also carries the buffer size in, so its low half has to survive. The descriptor
    // version is 32 bits wide in both forms and needs no clearing.
    efi_clear_upper(map_size);
    efi_clear_upper(key);
    efi_clear_upper(desc_size);
    return efi_call_fw32(fn, efi_arg(map_size), map, efi_arg(key), efi_arg(desc_size), efi_arg(desc_ver));
}

efi_status_t efi_bs_allocate_pool(u32 pool_type, u64 size, u64 *buffer)
{
    const u64 fn = bs_fn(EFI_BS_ALLOCATE_POOL);
    if (fw_native64)
        return efi_call_native(fn, pool_type, size, efi_arg(buffer));
    if (!fits_uintn32(size))
        return EFI_OUT_OF_RESOURCES;
    // Firmware stores a four-byte pointer here. In a cell that still held 0x500000000, a result of
    // 0x1000 would read back as 0x500001000.
    efi_clear_upper(buffer);
    return efi_call_fw32(fn, pool_type, efi_lo(size), efi_arg(buffer));
}

efi_status_t efi_bs_free_pool(u64 buffer)
{
    const u64 fn = bs_fn(EFI_BS_FREE_POOL);
    if (fw_native64)
        return efi_call_native(fn, buffer);
    return efi_call_fw32(fn, buffer);
}

efi_status_t efi_bs_create_event(u32 type, u64 notify_tpl, u64 notify_fn, u64 context, u64 *event)
{
    const u64 fn = bs_fn(EFI_BS_CREATE_EVENT);
    if (fw_native64)
        return efi_call_native(fn, type, notify_tpl, notify_fn, context, efi_arg(event));
    efi_clear_upper(event);
    return efi_call_fw32(fn, type, notify_tpl, notify_fn, context, efi_arg(event));
}

efi_status_t efi_bs_set_timer(u64 event, u32 type, u64 trigger_time)
{
    const u64 fn = bs_fn(EFI_BS_SET_TIMER);
    if (fw_native64)
        return efi_call_native(fn, event, type, trigger_time);
    // The time is a 64-bit count of 100 ns units in both forms, so it is split: 500 seconds are
    // 0x12a05f200 units, passed as 0x2a05f200 and 1.
    return efi_call_fw32(fn, event, type, efi_lo(trigger_time), efi_hi(trigger_time));
}

efi_status_t efi_bs_wait_for_event(u64 count, const u64 *events, u64 *index)
{
    // The bound keeps the copy below inside its fixed array; it is tested before the branch, so
    // both forms refuse the same counts.
    if (count > EFI_WAIT_EVENTS_MAX)
        return EFI_INVALID_PARAMETER;
    const u64 fn = bs_fn(EFI_BS_WAIT_FOR_EVENT);
    if (fw_native64)
        return efi_call_native(fn, count, efi_arg(events), efi_arg(index));
    // The event array in the firmware's layout: four bytes per event.
    u32 narrow[EFI_WAIT_EVENTS_MAX];
    // Event handles made by 32-bit firmware fit in four bytes, so the cast loses nothing. Passing
    // the caller's array directly would make the firmware take each upper half for an event of its
    // own.
    for (u64 i = 0; i < count; i++)
        narrow[i] = (u32)events[i];
    efi_clear_upper(index);
    return efi_call_fw32(fn, count, efi_arg(narrow), efi_arg(index));
}

efi_status_t efi_bs_close_event(u64 event)
{
    const u64 fn = bs_fn(EFI_BS_CLOSE_EVENT);
    if (fw_native64)
        return efi_call_native(fn, event);
    return efi_call_fw32(fn, event);
}

efi_status_t efi_bs_handle_protocol(u64 handle, const u8 *guid, u64 *interface)
{
    const u64 fn = bs_fn(EFI_BS_HANDLE_PROTOCOL);
    if (fw_native64)
        return efi_call_native(fn, handle, efi_arg(guid), efi_arg(interface));
    efi_clear_upper(interface);
    return efi_call_fw32(fn, handle, efi_arg(guid), efi_arg(interface));
}

// The size is in bytes, buffer capacity on entry and space needed or used on return. The handles
// are left in the firmware's own width, so with 32-bit firmware a caller must step through the
// buffer four bytes at a time.
efi_status_t efi_bs_locate_handle(u32 search_type, const u8 *guid, u64 search_key, u64 *size, u64 buffer)
{
    const u64 fn = bs_fn(EFI_BS_LOCATE_HANDLE);
    if (fw_native64)
        return efi_call_native(fn, search_type, efi_arg(guid), search_key, efi_arg(size), buffer);
    efi_clear_upper(size);
    return efi_call_fw32(fn, search_type, efi_arg(guid), search_key, efi_arg(size), buffer);
}

efi_status_t efi_bs_locate_device_path(const u8 *guid, u64 *device_path, u64 *device)
{
    const u64 fn = bs_fn(EFI_BS_LOCATE_DEVICE_PATH);
    if (fw_native64)
        return efi_call_native(fn, efi_arg(guid), efi_arg(device_path), efi_arg(device));
    // The device path cell is input as well as output: the firmware reads the path pointer from it
    // and moves it on to the part it did not match.
    efi_clear_upper(device_path);
    efi_clear_upper(device);
    return efi_call_fw32(fn, efi_arg(guid), efi_arg(device_path), efi_arg(device));
}

// A table address of 0 removes the entry for the GUID, which efi_fetch_memory_map relies on to
// undo its installation.
efi_status_t efi_bs_install_configuration_table(const u8 *guid, u64 table)
{
    const u64 fn = bs_fn(EFI_BS_INSTALL_CONFIGURATION_TABLE);
    if (fw_native64)
        return efi_call_native(fn, efi_arg(guid), table);
    return efi_call_fw32(fn, efi_arg(guid), table);
}

efi_status_t efi_bs_exit(u64 handle, efi_status_t status, u64 data_size, u64 data)
{
    const u64 fn = bs_fn(EFI_BS_EXIT);
    if (fw_native64)
        return efi_call_native(fn, handle, status, data_size, data);
    // The error flag is the top bit of a status, bit 63 or bit 31 depending on the width. A plain
    // cut would turn 0x8000000000000001 into 1, which is a warning and no longer an error.
    return efi_call_fw32(fn, handle, efi_status_narrow(status), data_size, data);
}

// The key must come from the latest memory map; if the map has changed since, the firmware refuses
// the call and the map has to be fetched again.
efi_status_t efi_bs_exit_boot_services(u64 handle, u64 map_key)
{
    const u64 fn = bs_fn(EFI_BS_EXIT_BOOT_SERVICES);
    if (fw_native64)
        return efi_call_native(fn, handle, map_key);
    return efi_call_fw32(fn, handle, map_key);
}

efi_status_t efi_bs_stall(u64 microseconds)
{
    const u64 fn = bs_fn(EFI_BS_STALL);
    if (fw_native64)
        return efi_call_native(fn, microseconds);
    return efi_call_fw32(fn, microseconds);
}

// A driver or child of 0 stands for all drivers or all children of the controller.
efi_status_t efi_bs_disconnect_controller(u64 controller, u64 driver, u64 child)
{
    const u64 fn = bs_fn(EFI_BS_DISCONNECT_CONTROLLER);
    if (fw_native64)
        return efi_call_native(fn, controller, driver, child);
    return efi_call_fw32(fn, controller, driver, child);
}

efi_status_t efi_bs_locate_protocol(const u8 *guid, u64 registration, u64 *interface)
{
    const u64 fn = bs_fn(EFI_BS_LOCATE_PROTOCOL);
    if (fw_native64)
        return efi_call_native(fn, efi_arg(guid), registration, efi_arg(interface));
    efi_clear_upper(interface);
    return efi_call_fw32(fn, efi_arg(guid), registration, efi_arg(interface));
}

efi_status_t efi_rt_get_variable(const char16_t *name, const u8 *guid, u32 *attributes, u64 *size, u64 data)
{
    const u64 fn = rt_fn(EFI_RT_GET_VARIABLE);
    if (fw_native64)
        return efi_call_native(fn, efi_arg(name), efi_arg(guid), efi_arg(attributes), efi_arg(size), data);
    // The size goes in as the buffer's capacity and comes back as the variable's length, also when
    // the buffer was too small. The attributes are 32 bits wide in both forms.
    efi_clear_upper(size);
    return efi_call_fw32(fn, efi_arg(name), efi_arg(guid), efi_arg(attributes), efi_arg(size), data);
}

// The size is passed by value, so there is no result cell to clear.
efi_status_t efi_rt_set_variable(const char16_t *name, const u8 *guid, u32 attributes, u64 size, u64 data)
{
    const u64 fn = rt_fn(EFI_RT_SET_VARIABLE);
    if (fw_native64)
        return efi_call_native(fn, efi_arg(name), efi_arg(guid), attributes, size, data);
    return efi_call_fw32(fn, efi_arg(name), efi_arg(guid), attributes, size, data);
}
