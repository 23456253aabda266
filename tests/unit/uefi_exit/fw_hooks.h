// Firmware pieces the late stub steps need beyond tests/fakes/fake_efi.h:
// ExitBootServices and DisconnectController with scripts and logs, a hook
// before each GetMemoryMap, and PCI I/O devices. Installed on a FakeEfi by
// FwHooks::install; one set exists at a time (fw_hooks()).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_efi.h"

#define MSABI __attribute__((ms_abi))

// Slot helpers of the 32-bit handlers.
u32 slot32(uptr s);
void *slot_ptr(uptr s, u64 len = 1);
u64 slot64(uptr lo, uptr hi);
// Writes a UINTN output in the firmware's width.
void put_uintn(void *p, u64 v);

struct PciDev {
    u64 handle = 0;
    u64 iface = 0;
    u16 vendor = 0x8086, devid = 0x1234, cls = 0x0200, command = 0x0007;
    u64 segment = 0, bus = 0, device = 0, function = 0;
    efi_status_t location_status = EFI_SUCCESS;
    std::map<u32, efi_status_t> read_status;  // by offset
    efi_status_t write_status = EFI_SUCCESS;
    std::vector<std::pair<u32, u16>> writes;  // offset, value
    u64 rom_size = 0;
    u64 rom_image = 0;
};

struct FwHooks {
    FakeEfi &efi;
    explicit FwHooks(FakeEfi &e);
    ~FwHooks();

    // Everything called, in order: "GetMemoryMap", "ExitBootServices",
    // "DisconnectController:<handle>", "LocateHandle".
    std::vector<std::string> trace;

    // Called before the firmware answers GetMemoryMap call n (from 1).
    std::function<void(unsigned n)> before_get_memory_map;
    unsigned get_memory_map_calls = 0;

    std::deque<efi_status_t> exit_script; // empty: success
    std::vector<std::pair<u64, u64>> exit_calls; // handle, key

    std::vector<u64> disconnects;

    std::vector<std::unique_ptr<PciDev>> pci;
    // A device with the PCI I/O protocol on a new handle.
    PciDev &add_pci(u64 bus, u16 cls, u16 command = 0x0007);
    // An option ROM of n bytes counting up from first.
    void give_rom(PciDev &d, u64 n, u8 first = 0x10);

    u64 orig_get_memory_map = 0;
    u64 orig_locate_handle = 0;
};

FwHooks &fw_hooks();

// Calls an original boot service of the fake in either layout.
efi_status_t call_original(u64 fn, const uptr *slots, int n);
