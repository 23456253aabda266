/*
 * Replaces chosen boot services of a fake EFI firmware with handlers that log their calls and can
 * be told what to answer, and builds fake PCI I/O devices. A call enters through an ms_abi wrapper
 * on 64-bit firmware or through a lambda that unpacks stack slots on 32-bit firmware, and either
 * way the same log is filled. The handlers carry no state of their own and reach it through one
 * global pointer, so an FwHooks must be alive whenever one of them runs. GetMemoryMap and
 * LocateHandle then go on to the fake's own function, whose address is saved before it is
 * replaced.
 */
#include "fw_hooks.h"

#include "efi_image_protect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

// The main sequence owns these globals; the tests here run without it.
u64 mem_attr_proto;
u64 dxe_services_ptr;

namespace {

// Null while no FwHooks exists. The handlers are plain function pointers and cannot capture an
// object, so this is their only way to the logs.
FwHooks *g_hooks = nullptr;

// Turns the self pointer of a PCI I/O call back into its device. An address that add_pci did not
// hand out throws, so a wrong interface pointer cannot pass for another device.
PciDev &pci_of(u64 iface)
{
    for (auto &d : fw_hooks().pci)
        if (d->iface == iface)
            return *d;
    throw std::logic_error("unknown PCI I/O instance");
}

efi_status_t exit_bs(u64 handle, u64 key)
{
    FwHooks &h = fw_hooks();
    h.trace.push_back("ExitBootServices");
    // The call is logged before the script is read, so failed attempts are recorded too. A script
    // of one error makes the first call fail and the second succeed.
    h.exit_calls.push_back({handle, key});
    if (h.exit_script.empty())
        return EFI_SUCCESS;
    efi_status_t s = h.exit_script.front();
    h.exit_script.pop_front();
    return s;
}

efi_status_t disconnect(u64 handle)
{
    FwHooks &h = fw_hooks();
    h.trace.push_back("DisconnectController:" + std::to_string(handle));
    h.disconnects.push_back(handle);
    return EFI_SUCCESS;
}

void before_mmap()
{
    FwHooks &h = fw_hooks();
    h.trace.push_back("GetMemoryMap");
    // Counted before the hook runs, so the first call passes 1. The hook runs ahead of the
    // original service, so what it changes in the fake is in place when the map is answered.
    h.get_memory_map_calls++;
    if (h.before_get_memory_map)
        h.before_get_memory_map(h.get_memory_map_calls);
}

efi_status_t pci_rw(u64 self, u32 width, u32 offset, u64 count, void *buf, bool write)
{
    PciDev &d = pci_of(self);
    // Width 1 with count 1 is a single 16-bit access, which is why exactly two bytes are copied
    // either way.
    EXPECT_EQ(width, 1u);
    EXPECT_EQ(count, 1u);
    if (write) {
        u16 v;
        std::memcpy(&v, buf, 2);
        // Logged before the status is checked: a refused write shows up here while command keeps
        // its old value.
        d.writes.push_back({offset, v});
        if (d.write_status != EFI_SUCCESS)
            return d.write_status;
        // The command register is the one offset that is stored, so a later read at 4 returns what
        // was written.
        if (offset == 4)
            d.command = v;
        return EFI_SUCCESS;
    }
    auto it = d.read_status.find(offset);
    if (it != d.read_status.end() && it->second != EFI_SUCCESS)
        return it->second;
    u16 v = 0xffff;
    switch (offset) {
    case 0: v = d.vendor; break;
    case 2: v = d.devid; break;
    case 4: v = d.command; break;
    case 0x0a: v = d.cls; break;
    default: ADD_FAILURE() << "PCI read at 0x" << std::hex << offset;
    }
    std::memcpy(buf, &v, 2);
    return EFI_SUCCESS;
}

efi_status_t pci_location(u64 self, void *s, void *b, void *dv, void *f)
{
    PciDev &d = pci_of(self);
    if (d.location_status != EFI_SUCCESS)
        return d.location_status;
    put_uintn(s, d.segment);
    put_uintn(b, d.bus);
    put_uintn(dv, d.device);
    put_uintn(f, d.function);
    return EFI_SUCCESS;
}

u64 MSABI ms_exit_bs(u64 h, u64 k) { return exit_bs(h, k); }
u64 MSABI ms_disconnect(u64 h, u64, u64) { return disconnect(h); }
u64 MSABI ms_get_memory_map(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    before_mmap();
    return efi_call_native(fw_hooks().orig_get_memory_map, a, b, c, d, e);
}
u64 MSABI ms_locate_handle(u64 a, u64 b, u64 c, u64 d, u64 e)
{
    fw_hooks().trace.push_back("LocateHandle");
    return efi_call_native(fw_hooks().orig_locate_handle, a, b, c, d, e);
}
u64 MSABI ms_pci_read(u64 self, u32 w, u32 off, u64 n, void *buf) { return pci_rw(self, w, off, n, buf, false); }
u64 MSABI ms_pci_write(u64 self, u32 w, u32 off, u64 n, void *buf) { return pci_rw(self, w, off, n, buf, true); }
u64 MSABI ms_pci_location(u64 self, void *s, void *b, void *d, void *f) { return pci_location(self, s, b, d, f); }

template <typename F>
u64 fnaddr(F *f)
{
    return (u64)(uptr)f;
}

} // namespace

// A 32-bit argument must leave the upper half of its slot clear. A violation marks the test as
// failed but does not stop it, and the low half is returned.
u32 slot32(uptr s)
{
    if (s >> 32)
        ADD_FAILURE() << "32-bit slot with a nonzero upper half: 0x" << std::hex << s;
    return (u32)s;
}
void *slot_ptr(uptr s, u64 len) { return s ? phys_to_ptr(s, len) : nullptr; }
// A 64-bit argument takes two slots, low half first: 0x100000000 arrives as 0 and then 1.
u64 slot64(uptr lo, uptr hi) { return (u64)slot32(lo) | (u64)slot32(hi) << 32; }
void put_uintn(void *p, u64 v)
{
    // A 32-bit caller provides only four bytes, so an eight-byte write would overwrite whatever
    // lies next to them.
    if (FakeEfi::current().native64)
        std::memcpy(p, &v, 8);
    else {
        u32 w = (u32)v;
        std::memcpy(p, &w, 4);
    }
}

efi_status_t call_original(u64 fn, const uptr *slots, int n)
{
    // Unused slots are passed as zero; n must not exceed 8.
    uptr s[8] = {};
    for (int i = 0; i < n; i++)
        s[i] = slots[i];
    return efi_status_widen(FakeEfi::current().dispatch_fw32((u32)fn, s));
}

FwHooks &fw_hooks()
{
    if (!g_hooks)
        throw std::logic_error("no FwHooks installed");
    return *g_hooks;
}

FwHooks::FwHooks(FakeEfi &e) : efi(e)
{
    g_hooks = this;
    const u64 bs = efi.boot_services;
    auto slot = [&](unsigned n) { return bs + (efi.native64 ? efi_service_slot(n).off64 : efi_service_slot(n).off32); };
    // Both originals must be read before set_fn below overwrites their slots, or the wrappers
    // would call themselves without end.
    orig_get_memory_map = efi.get_ptr(slot(EFI_BS_GET_MEMORY_MAP));
    orig_locate_handle = efi.get_ptr(slot(EFI_BS_LOCATE_HANDLE));

    efi.set_fn(bs, efi_service_slot(EFI_BS_EXIT_BOOT_SERVICES), fnaddr(ms_exit_bs),
               [](const uptr *s) { return efi_status_narrow(exit_bs(slot32(s[0]), slot32(s[1]))); });
    efi.set_fn(bs, efi_service_slot(EFI_BS_DISCONNECT_CONTROLLER), fnaddr(ms_disconnect),
               [](const uptr *s) { return efi_status_narrow(disconnect(slot32(s[0]))); });
    efi.set_fn(bs, efi_service_slot(EFI_BS_GET_MEMORY_MAP), fnaddr(ms_get_memory_map), [](const uptr *s) {
        before_mmap();
        return efi_status_narrow(call_original(fw_hooks().orig_get_memory_map, s, 5));
    });
    efi.set_fn(bs, efi_service_slot(EFI_BS_LOCATE_HANDLE), fnaddr(ms_locate_handle), [](const uptr *s) {
        fw_hooks().trace.push_back("LocateHandle");
        return efi_status_narrow(call_original(fw_hooks().orig_locate_handle, s, 5));
    });
}

FwHooks::~FwHooks() { g_hooks = nullptr; }

PciDev &FwHooks::add_pci(u64 bus, u16 cls, u16 command)
{
    auto d = std::make_unique<PciDev>();
    d->bus = bus;
    d->cls = cls;
    d->command = command;
    // Numbers devices from 1 in the order they are added, so no two share a device number.
    d->device = pci.size() + 1;
    d->function = 0;
    d->iface = efi.alloc_fw(0xa0);
    d->handle = efi.new_handle();
    efi.set_fn(d->iface, EFI_PCI_IO_PCI_READ, fnaddr(ms_pci_read), [](const uptr *s) {
        return efi_status_narrow(pci_rw(slot32(s[0]), slot32(s[1]), slot32(s[2]), slot32(s[3]), slot_ptr(s[4], 2), false));
    });
    efi.set_fn(d->iface, EFI_PCI_IO_PCI_WRITE, fnaddr(ms_pci_write), [](const uptr *s) {
        return efi_status_narrow(pci_rw(slot32(s[0]), slot32(s[1]), slot32(s[2]), slot32(s[3]), slot_ptr(s[4], 2), true));
    });
    efi.set_fn(d->iface, EFI_PCI_IO_GET_LOCATION, fnaddr(ms_pci_location), [](const uptr *s) {
        return efi_status_narrow(pci_location(slot32(s[0]), slot_ptr(s[1], 4), slot_ptr(s[2], 4), slot_ptr(s[3], 4),
                                              slot_ptr(s[4], 4)));
    });
    efi.add_protocol(d->handle, EFI_PCI_IO_PROTOCOL_GUID, d->iface);
    pci.push_back(std::move(d));
    // The list holds pointers to the devices, so this reference stays valid when more devices are
    // added.
    return *pci.back();
}

void FwHooks::give_rom(PciDev &d, u64 n, u8 first)
{
    d.rom_size = n;
    // With n of 0 the image address is null and the loop below does not run. The bytes wrap after
    // 0xff: from a first of 0x10, byte 240 is 0.
    d.rom_image = n ? efi.alloc_fw(n) : 0;
    for (u64 i = 0; i < n; i++)
        efi.bytes(d.rom_image, n)[i] = (u8)(first + i);
    *efi.at<u64>(d.iface + (efi.native64 ? EFI_PCI_IO_ROM_SIZE.off64 : EFI_PCI_IO_ROM_SIZE.off32)) = n;
    efi.put_ptr(d.iface + (efi.native64 ? EFI_PCI_IO_ROM_IMAGE.off64 : EFI_PCI_IO_ROM_IMAGE.off32), d.rom_image);
}
