// A fake UEFI firmware for host tests of the stub: a system table with boot
// and runtime services, a memory map, pool and page allocation on host
// buffers, variables, configuration tables, handles with protocols, events,
// a console that records its output, and the protocols the stub calls (RNG,
// GOP, UGA, simple text input and output, LOADED_IMAGE).
//
// In the 64-bit layout the services are ms_abi functions that the stub calls
// natively, and firmware memory is host memory (addresses are host
// pointers). In the 32-bit layout every table and every allocation lives in
// a host buffer mapped at a 32-bit address through fake_phys, function
// pointers are 32-bit codes, and fw32_call_thunk (defined here for host
// builds) dispatches a code to its handler with the eight slots. A slot that
// the handler takes as a 32-bit value must have a zero upper half; a slot
// taken as a pointer is either a mapped 32-bit address or a host pointer to
// the stub's own stack or data.
//
// One FakeEfi exists at a time; constructing it installs it (fw_native64,
// efi_systab_ptr, fake_phys) and destroying it restores the defaults.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi_call.h"

using Guid = std::array<u8, 16>;
inline Guid guid_of(const u8 *g)
{
    Guid r;
    std::memcpy(r.data(), g, 16);
    return r;
}

class FakeEfi {
public:
    explicit FakeEfi(bool native64 = true);
    ~FakeEfi();
    FakeEfi(const FakeEfi &) = delete;
    FakeEfi &operator=(const FakeEfi &) = delete;

    static FakeEfi &current();

    const bool native64;

    // Firmware memory: zeroed, kept until the fake is destroyed. In the
    // 32-bit layout its address is below 4 GiB.
    u64 alloc_fw(size_t size);
    template <typename T>
    T *at(u64 addr)
    {
        return static_cast<T *>(phys_to_ptr(addr, sizeof(T)));
    }
    u8 *bytes(u64 addr, u64 len) { return static_cast<u8 *>(phys_to_ptr(addr, len)); }
    // Writes / reads a pointer-sized value in the firmware's layout.
    void put_ptr(u64 addr, u64 v);
    u64 get_ptr(u64 addr);

    u64 systab = 0;
    u64 boot_services = 0;
    u64 runtime_services = 0;

    // ---- Console (ConOut): every OutputString call, as UTF-16 units.
    std::vector<std::u16string> output;
    // All output as one string; units above 0xff are written as "\u{...}".
    std::string console_text() const;
    // ConIn: removed with set_con_in(false).
    void set_con_in(bool present);
    u64 con_in = 0;
    u64 wait_for_key_event = 0;
    efi_status_t read_key_status = EFI_SUCCESS;
    efi_input_key next_key = {0, 'x'};
    unsigned read_key_calls = 0;

    // ---- Memory map.
    std::vector<efi_memory_desc> memmap;
    u64 desc_size = 48; // wider than the descriptor, as real firmware does
    u32 desc_ver = 1;
    u64 map_key = 0x5a5a;
    // Statuses returned by the next GetMemoryMap calls instead of their
    // normal result (size is still reported for EFI_BUFFER_TOO_SMALL).
    std::deque<efi_status_t> mmap_script;
    // Descriptors added to the map right after the next size query.
    std::vector<efi_memory_desc> grow_after_query;
    unsigned get_memory_map_calls = 0;
    void add_desc(u32 type, u64 start, u64 pages, u64 attr = 0);

    // ---- Pool. Blocks stay readable after FreePool.
    struct PoolBlock {
        u64 addr;
        u32 type;
        u64 size;
        bool freed;
    };
    std::vector<PoolBlock> pool;
    // Statuses of the next AllocatePool calls (EFI_SUCCESS: allocate).
    std::deque<efi_status_t> pool_script;
    const PoolBlock *pool_block(u64 addr) const;
    size_t live_pool_blocks() const;
    std::vector<u64> bad_frees;

    // ---- Pages.
    struct PageCall {
        u32 type;
        u32 memory_type;
        u64 pages;
        u64 address_in;
    };
    std::vector<PageCall> page_calls;
    efi_status_t page_status = EFI_SUCCESS;
    // Result of AllocateAnyPages / AllocateMaxAddress (0: the highest page
    // run ending at the limit).
    u64 page_result = 0;
    // Backs allocated pages with host memory so the stub can touch them.
    bool back_pages = false;
    std::vector<std::pair<u64, u64>> freed_pages; // address, pages

    // ---- Configuration tables, kept in the system table.
    std::vector<std::pair<Guid, u64>> tables;
    std::deque<efi_status_t> install_script;
    std::vector<std::pair<Guid, u64>> install_log;
    void set_tables(const std::vector<std::pair<Guid, u64>> &t);
    u64 table_for(const u8 *guid) const;

    // ---- Variables.
    struct Var {
        u32 attributes = 0;
        std::vector<u8> data;
        efi_status_t get_status = EFI_SUCCESS; // forced result of GetVariable
        efi_status_t set_status = EFI_SUCCESS; // forced result of SetVariable
    };
    std::map<std::pair<std::u16string, Guid>, Var> vars;
    void set_var(const std::u16string &name, const u8 *guid, u32 attributes, std::vector<u8> data);
    Var *find_var(const std::u16string &name, const u8 *guid);
    std::vector<std::u16string> get_var_log;
    std::vector<std::u16string> set_var_log;

    // ---- Handles and protocols (in installation order).
    u64 new_handle();
    void add_protocol(u64 handle, const u8 *guid, u64 interface);
    std::vector<std::pair<u64, std::vector<std::pair<Guid, u64>>>> handles;
    std::deque<efi_status_t> locate_handle_script;
    // Statuses that the next LocateHandle calls return as they stand, success
    // and warnings included, without writing the size or the buffer.
    std::deque<efi_status_t> locate_handle_answers;

    // ---- Events, timers, stall, exit.
    std::vector<u32> created_events; // types
    efi_status_t create_event_status = EFI_SUCCESS;
    struct TimerCall {
        u64 event;
        u32 type;
        u64 trigger;
    };
    std::vector<TimerCall> timer_calls;
    efi_status_t set_timer_status = EFI_SUCCESS;
    std::vector<std::vector<u64>> wait_calls;
    efi_status_t wait_status = EFI_SUCCESS;
    u64 wait_index = 1; // the event that fires
    std::vector<u64> closed_events;
    std::vector<u64> stalls;
    struct ExitCall {
        u64 handle;
        efi_status_t status;
        u64 data_size;
        u64 data;
    };
    std::vector<ExitCall> exit_calls;
    // ExitBootServices: every call's (handle, key); the statuses of the next
    // calls (empty: success when the key is map_key, else
    // EFI_INVALID_PARAMETER).
    std::vector<std::pair<u64, u64>> exit_boot_services_calls;
    std::deque<efi_status_t> exit_boot_services_script;
    // LocateDevicePath: the protocol asked for and the device path passed;
    // answers with locate_device_path_status and, on success, the handle.
    std::vector<std::pair<Guid, u64>> locate_device_path_calls;
    efi_status_t locate_device_path_status = EFI_NOT_FOUND;
    u64 locate_device_path_handle = 0;
    struct DisconnectCall {
        u64 controller, driver, child;
    };
    std::vector<DisconnectCall> disconnect_calls;

    // ---- RNG protocol.
    u64 add_rng();
    std::deque<efi_status_t> rng_script; // GetRNG results; empty: success
    struct RngCall {
        bool raw; // algorithm = EFI_RNG_ALGORITHM_RAW, else default (null)
        u64 size;
    };
    std::vector<RngCall> rng_calls;
    u8 rng_next = 0xa0; // bytes delivered count up from here

    // ---- Graphics output protocol.
    struct GopMode {
        efi_gop_mode_info info;
        bool query_fails = false;
    };
    struct Gop {
        u64 iface;
        u64 mode_record;
        u64 info_record;
        std::vector<GopMode> modes;
        u32 current;
        u64 fb_base, fb_size;
        std::vector<u32> queries, set_modes;
        efi_status_t set_mode_status = EFI_SUCCESS;
    };
    std::vector<std::unique_ptr<Gop>> gops;
    Gop &add_gop(u64 handle, std::vector<GopMode> modes, u32 current, u64 fb_base, u64 fb_size);

    // ---- UGA draw protocol.
    struct Uga {
        u64 iface;
        efi_status_t status;
        u32 width, height, depth, refresh;
    };
    std::vector<std::unique_ptr<Uga>> ugas;
    Uga &add_uga(u64 handle, efi_status_t status, u32 width, u32 height);

    // ---- LOADED_IMAGE with the given load options (bytes as they are).
    u64 add_loaded_image(const std::vector<u8> &options, u64 device_handle = 0);
    u64 add_loaded_image_raw(u64 options_addr, u32 options_size);

    // ---- Thunked calls (32-bit layout): function code and the 8 slots.
    struct ThunkCall {
        u32 function;
        std::array<uptr, 8> slots;
    };
    std::vector<ThunkCall> thunk_calls;
    // Registers a 32-bit function code; the handler gets the eight slots.
    u32 add_fw32_function(std::function<u32(const uptr *)> handler);
    u32 dispatch_fw32(u32 function, const uptr *slots);

    // Stores a function member of a record: native_fn (an ms_abi function's
    // address) in the 64-bit layout, a new 32-bit code for handler32 in the
    // 32-bit one.
    void set_fn(u64 table, efi_member m, u64 native_fn, std::function<u32(const uptr *)> handler32);

    // Implementation hooks (the services in one form for both layouts).
    struct Impl;

private:
    std::vector<std::unique_ptr<u8[]>> buffers_;
    u64 next32_ = 0x10000000;
    u64 next_handle_ = 0;
    u64 next_event_ = 0;
    std::vector<std::function<u32(const uptr *)>> fw32_handlers_;

    void build_system_table();
    void sync_tables();
};
