/*
 * Plays UEFI firmware for host tests, in a 64-bit or a 32-bit table layout. The constructor builds
 * a system table whose slots hold ms_abi functions in the first case and made-up 32-bit addresses
 * in the second; calls to those addresses arrive through fw32_call_thunk and dispatch_fw32. Both
 * routes convert their arguments and meet in FakeEfi::Impl, which works on the one installed
 * FakeEfi, logs calls there and follows the statuses and scripts set by the test. Firmware memory
 * comes from alloc_fw and stays owned by the FakeEfi until it is destroyed.
 */
#include "fake_efi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "fake_phys.h"

// UEFI on x86-64 uses the Microsoft calling convention. Without this attribute a System V host
// would look for the arguments in other registers.
#define MSABI __attribute__((ms_abi))

namespace {

// Firmware entry points are plain functions and receive no FakeEfi argument, so they find the
// object here. The constructor sets it and the destructor clears it.
FakeEfi *g_current = nullptr;

// Function addresses in the 32-bit layout are numbers, not code: handler i has this base plus 16 *
// i, and dispatch_fw32 turns the number back into i.
constexpr u32 FW32_CODE_BASE = 0xfe000000;

} // namespace

FakeEfi &FakeEfi::current()
{
    if (!g_current)
        throw std::logic_error("no FakeEfi installed");
    return *g_current;
}

// The services, written once against host pointers; the ms_abi entry points
// and the 32-bit handlers convert their arguments and call these.
struct FakeEfi::Impl {
    static FakeEfi &f() { return FakeEfi::current(); }

    // Writes a UINTN, pointer or handle in the width of the layout. Eight bytes written for a
    // 32-bit caller would run over whatever follows its 4-byte variable.
    static void wr_uintn(void *p, u64 v)
    {
        if (f().native64)
            std::memcpy(p, &v, 8);
        else {
            u32 w = (u32)v;
            std::memcpy(p, &w, 4);
        }
    }
    static u64 rd_uintn(const void *p)
    {
        if (f().native64) {
            u64 v;
            std::memcpy(&v, p, 8);
            return v;
        }
        u32 w;
        std::memcpy(&w, p, 4);
        return w;
    }
    static std::u16string str16(const void *p)
    {
        std::u16string s;
        const u8 *b = static_cast<const u8 *>(p);
        // Units are copied out two bytes at a time, so the string need not be aligned. The ending
        // zero is required and is not part of the result.
        for (;; b += 2) {
            char16_t c;
            std::memcpy(&c, b, 2);
            if (!c)
                break;
            s.push_back(c);
        }
        return s;
    }
    static Guid guid(const void *p) { return guid_of(static_cast<const u8 *>(p)); }

    // ---- boot services
    static efi_status_t allocate_pages(u32 type, u32 memory_type, u64 pages, void *address)
    {
        FakeEfi &e = f();
        u64 in;
        // A physical address has 64 bits in both layouts, so this does not go through rd_uintn.
        std::memcpy(&in, address, 8);
        // Logged before the status check, so refused requests show up too.
        e.page_calls.push_back({type, memory_type, pages, in});
        if (e.page_status != EFI_SUCCESS)
            return e.page_status;
        u64 out = in;
        if (type != EFI_ALLOCATE_ADDRESS) {
            out = e.page_result;
            // The incoming address is taken as an inclusive upper limit. For 2 pages below
            // 0x3fffffff this gives 0x40000000 - 0x2000 = 0x3fffe000, the highest block that fits.
            if (!out)
                out = ((in + 1) & ~(EFI_PAGE_SIZE - 1)) - pages * EFI_PAGE_SIZE;
        }
        // With back_pages set, the address gets zeroed host memory behind it, so the code under
        // test can use the pages. Otherwise the result is merely a number.
        if (e.back_pages) {
            e.buffers_.emplace_back(new u8[pages * EFI_PAGE_SIZE]());
            fake_phys_map(out, e.buffers_.back().get(), pages * EFI_PAGE_SIZE);
        }
        std::memcpy(address, &out, 8);
        return EFI_SUCCESS;
    }
    static efi_status_t free_pages(u64 address, u64 pages)
    {
        f().freed_pages.push_back({address, pages});
        return EFI_SUCCESS;
    }
    static efi_status_t get_memory_map(void *size_p, void *map, void *key_p, void *dsize_p, u32 *ver)
    {
        FakeEfi &e = f();
        e.get_memory_map_calls++;
        const u64 need = e.memmap.size() * e.desc_size;
        const u64 have = rd_uintn(size_p);
        // A scripted status ends the call, success included: no descriptors or key are written. A
        // scripted EFI_BUFFER_TOO_SMALL still reports the sizes, which the caller needs for its
        // next try.
        if (!e.mmap_script.empty()) {
            efi_status_t s = e.mmap_script.front();
            e.mmap_script.pop_front();
            if (s == EFI_BUFFER_TOO_SMALL) {
                wr_uintn(size_p, need);
                wr_uintn(dsize_p, e.desc_size);
            }
            return s;
        }
        wr_uintn(dsize_p, e.desc_size);
        *ver = e.desc_ver;
        if (have < need) {
            // The size is reported before the map grows, so a buffer of exactly that size is too
            // small the next time. With 48-byte descriptors, 3 entries report 144, and one added
            // entry makes the next call need 192. Clearing the list makes this happen once.
            wr_uintn(size_p, need);
            for (const efi_memory_desc &d : e.grow_after_query)
                e.memmap.push_back(d);
            e.grow_after_query.clear();
            return EFI_BUFFER_TOO_SMALL;
        }
        u8 *out = static_cast<u8 *>(map);
        // desc_size may exceed the structure. The filler then shows in the gaps, so a caller that
        // steps by the structure size instead of the reported size reads 0xee bytes. A desc_size
        // below the structure size would make the last copy overrun the buffer.
        if (need)
            std::memset(out, 0xee, need);
        for (size_t i = 0; i < e.memmap.size(); i++)
            std::memcpy(out + i * e.desc_size, &e.memmap[i], sizeof(efi_memory_desc));
        wr_uintn(size_p, need);
        // exit_boot_services compares its key with this value.
        wr_uintn(key_p, e.map_key);
        return EFI_SUCCESS;
    }
    static efi_status_t allocate_pool(u32 type, u64 size, void *buffer)
    {
        FakeEfi &e = f();
        // Here a scripted success does not end the call but goes on to a real allocation, so a
        // script can let the first request pass and fail the second.
        if (!e.pool_script.empty()) {
            efi_status_t s = e.pool_script.front();
            e.pool_script.pop_front();
            if (s != EFI_SUCCESS)
                return s;
        }
        // A request for 0 bytes still gets an address of its own, while the log keeps the size 0.
        u64 a = e.alloc_fw(size ? size : 1);
        std::memset(e.bytes(a, size ? size : 1), 0xcd, size ? size : 1); // pool is not zeroed
        e.pool.push_back({a, type, size, false});
        wr_uintn(buffer, a);
        return EFI_SUCCESS;
    }
    static efi_status_t free_pool(u64 buffer)
    {
        FakeEfi &e = f();
        // Freed blocks stay in the list with a mark. A second free of the same address therefore
        // finds no live block and lands in bad_frees, as does an address that was never handed
        // out.
        for (PoolBlock &b : e.pool)
            if (b.addr == buffer && !b.freed) {
                b.freed = true;
                return EFI_SUCCESS;
            }
        e.bad_frees.push_back(buffer);
        return EFI_INVALID_PARAMETER;
    }
    static efi_status_t create_event(u32 type, void *event)
    {
        FakeEfi &e = f();
        e.created_events.push_back(type);
        if (e.create_event_status != EFI_SUCCESS)
            return e.create_event_status;
        // An event is just a number above 0xe000; nothing in the fake ever signals it.
        wr_uintn(event, 0xe000 + ++e.next_event_);
        return EFI_SUCCESS;
    }
    static efi_status_t set_timer(u64 event, u32 type, u64 trigger)
    {
        f().timer_calls.push_back({event, type, trigger});
        return f().set_timer_status;
    }
    static efi_status_t wait_for_event(u64 n, const void *events, void *index)
    {
        FakeEfi &e = f();
        std::vector<u64> ev;
        const u8 *p = static_cast<const u8 *>(events);
        // Array elements have the layout's width, so the step is 8 or 4 bytes.
        for (u64 i = 0; i < n; i++)
            ev.push_back(rd_uintn(p + i * (e.native64 ? 8 : 4)));
        e.wait_calls.push_back(ev);
        if (e.wait_status != EFI_SUCCESS)
            return e.wait_status;
        // The index is written on success alone; after an error the caller's variable keeps its
        // old value.
        wr_uintn(index, e.wait_index);
        return EFI_SUCCESS;
    }
    static efi_status_t close_event(u64 event)
    {
        f().closed_events.push_back(event);
        return EFI_SUCCESS;
    }
    static efi_status_t handle_protocol(u64 handle, const void *g, void *iface)
    {
        for (auto &h : f().handles)
            if (h.first == handle)
                for (auto &p : h.second)
                    if (p.first == guid(g)) {
                        wr_uintn(iface, p.second);
                        return EFI_SUCCESS;
                    }
        // An unknown handle and a known one without the protocol get the same answer.
        return EFI_UNSUPPORTED;
    }
    static efi_status_t locate_handle(u32 type, const void *g, void *size_p, void *buffer)
    {
        FakeEfi &e = f();
        // The two queues differ on success. An entry of locate_handle_answers is returned as it
        // stands, with size and buffer untouched, even if it is EFI_SUCCESS; an entry of
        // locate_handle_script only injects errors, and a success there continues with the real
        // search.
        if (!e.locate_handle_answers.empty()) {
            const efi_status_t s = e.locate_handle_answers.front();
            e.locate_handle_answers.pop_front();
            return s;
        }
        if (!e.locate_handle_script.empty()) {
            efi_status_t s = e.locate_handle_script.front();
            e.locate_handle_script.pop_front();
            if (s != EFI_SUCCESS)
                return s;
        }
        if (type != EFI_LOCATE_BY_PROTOCOL)
            return EFI_INVALID_PARAMETER;
        std::vector<u64> found;
        for (auto &h : e.handles)
            for (auto &p : h.second)
                if (p.first == guid(g))
                    found.push_back(h.first);
        if (found.empty())
            return EFI_NOT_FOUND;
        const u64 w = e.native64 ? 8 : 4;
        const u64 need = found.size() * w;
        // Supports the usual two calls: one to learn the size, one to fetch. Three handles need 24
        // bytes in the 64-bit layout and 12 in the 32-bit one, and a null buffer counts as too
        // small whatever size is given.
        if (rd_uintn(size_p) < need || !buffer) {
            wr_uintn(size_p, need);
            return EFI_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < found.size(); i++)
            wr_uintn(static_cast<u8 *>(buffer) + i * w, found[i]);
        wr_uintn(size_p, need);
        return EFI_SUCCESS;
    }
    static efi_status_t install_configuration_table(const void *g, u64 table)
    {
        FakeEfi &e = f();
        e.install_log.push_back({guid(g), table});
        if (!e.install_script.empty()) {
            efi_status_t s = e.install_script.front();
            e.install_script.pop_front();
            if (s != EFI_SUCCESS)
                return s;
        }
        auto it = std::find_if(e.tables.begin(), e.tables.end(), [&](auto &t) { return t.first == guid(g); });
        // A null table removes the entry for this GUID. Otherwise an entry with the same GUID is
        // replaced in place, so a GUID installed this way never appears twice.
        if (!table) {
            if (it == e.tables.end())
                return EFI_NOT_FOUND;
            e.tables.erase(it);
        } else if (it != e.tables.end()) {
            it->second = table;
        } else {
            e.tables.push_back({guid(g), table});
        }
        // The system table holds its own count and array, which would keep showing the old set
        // without this.
        e.sync_tables();
        return EFI_SUCCESS;
    }
    static efi_status_t exit(u64 handle, efi_status_t status, u64 size, u64 data)
    {
        f().exit_calls.push_back({handle, status, size, data});
        return EFI_SUCCESS; // and returns, which the stub must survive
    }
    static efi_status_t exit_boot_services(u64 handle, u64 key)
    {
        FakeEfi &e = f();
        e.exit_boot_services_calls.push_back({handle, key});
        // A scripted status is final, even a success with a wrong key. With no script left, the
        // key must equal the current map_key, so a test can make a key stale by changing map_key
        // after the caller has read the map.
        if (!e.exit_boot_services_script.empty()) {
            efi_status_t s = e.exit_boot_services_script.front();
            e.exit_boot_services_script.pop_front();
            return s;
        }
        return key == e.map_key ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    static efi_status_t locate_device_path(const void *g, void *path_p, void *device)
    {
        FakeEfi &e = f();
        // Logs the path pointer itself, not the variable that holds it. That variable is not
        // changed.
        e.locate_device_path_calls.push_back({guid(g), rd_uintn(path_p)});
        if (e.locate_device_path_status == EFI_SUCCESS)
            wr_uintn(device, e.locate_device_path_handle);
        return e.locate_device_path_status;
    }
    static efi_status_t disconnect_controller(u64 controller, u64 driver, u64 child)
    {
        f().disconnect_calls.push_back({controller, driver, child});
        return EFI_SUCCESS;
    }
    static efi_status_t stall(u64 us)
    {
        f().stalls.push_back(us);
        return EFI_SUCCESS;
    }
    static efi_status_t locate_protocol(const void *g, void *iface)
    {
        // The first match wins, in the order in which handles were created and protocols added.
        for (auto &h : f().handles)
            for (auto &p : h.second)
                if (p.first == guid(g)) {
                    wr_uintn(iface, p.second);
                    return EFI_SUCCESS;
                }
        return EFI_NOT_FOUND;
    }

    // ---- runtime services
    static efi_status_t get_variable(const void *name, const void *g, u32 *attr, void *size_p, void *data)
    {
        FakeEfi &e = f();
        const std::u16string n = str16(name);
        e.get_var_log.push_back(n);
        Var *v = e.find_var(n, static_cast<const u8 *>(g));
        if (!v)
            return EFI_NOT_FOUND;
        if (v->get_status != EFI_SUCCESS)
            return v->get_status;
        const u64 have = rd_uintn(size_p);
        // The real size is written before the comparison, so a call with size 0 learns how much to
        // allocate. An empty variable succeeds even with a null data pointer.
        wr_uintn(size_p, v->data.size());
        if (have < v->data.size() || (!data && !v->data.empty()))
            return EFI_BUFFER_TOO_SMALL;
        if (!v->data.empty())
            std::memcpy(data, v->data.data(), v->data.size());
        if (attr)
            *attr = v->attributes;
        return EFI_SUCCESS;
    }
    static efi_status_t set_variable(const void *name, const void *g, u32 attr, u64 size, const void *data)
    {
        FakeEfi &e = f();
        const std::u16string n = str16(name);
        e.set_var_log.push_back(n);
        Var *v = e.find_var(n, static_cast<const u8 *>(g));
        // The status belongs to a stored variable, so a test that wants a write refused has to
        // create the variable first.
        if (v && v->set_status != EFI_SUCCESS)
            return v->set_status;
        // Size 0 or attributes 0 means deletion, which is an error if the variable does not exist.
        if (size == 0 || attr == 0) {
            if (!v)
                return EFI_NOT_FOUND;
            e.vars.erase({n, guid(g)});
            return EFI_SUCCESS;
        }
        const u8 *b = static_cast<const u8 *>(data);
        // An existing entry keeps its get_status and set_status, as set_var replaces just the
        // attributes and the data.
        e.set_var(n, static_cast<const u8 *>(g), attr, std::vector<u8>(b, b + size));
        return EFI_SUCCESS;
    }

    // ---- protocols
    static efi_status_t output_string(const void *s)
    {
        f().output.push_back(str16(s));
        return EFI_SUCCESS;
    }
    static efi_status_t read_key_stroke(efi_input_key *key)
    {
        FakeEfi &e = f();
        e.read_key_calls++;
        if (e.read_key_status == EFI_SUCCESS)
            *key = e.next_key;
        return e.read_key_status;
    }
    static efi_status_t get_rng(const void *alg, u64 size, void *buf)
    {
        FakeEfi &e = f();
        const bool raw = alg && guid(alg) == guid_of(EFI_RNG_ALGORITHM_RAW_GUID);
        if (alg && !raw)
            ADD_FAILURE() << "GetRNG with an unexpected algorithm";
        e.rng_calls.push_back({raw, size});
        efi_status_t s = EFI_SUCCESS;
        if (!e.rng_script.empty()) {
            s = e.rng_script.front();
            e.rng_script.pop_front();
        }
        // The bytes come from a counter that runs on across calls, so they are predictable and two
        // draws in a row differ: from 0, two 4-byte requests give 0 1 2 3 and then 4 5 6 7. A
        // failed call leaves the buffer alone.
        if (s == EFI_SUCCESS)
            for (u64 i = 0; i < size; i++)
                static_cast<u8 *>(buf)[i] = e.rng_next++;
        return s;
    }
    static Gop &gop_of(u64 iface)
    {
        for (auto &g : f().gops)
            if (g->iface == iface)
                return *g;
        throw std::logic_error("unknown GOP instance");
    }
    static void gop_write_mode(Gop &g)
    {
        FakeEfi &e = f();
        // Rewrites the record in place, so a pointer to it that the caller already holds shows the
        // new mode. current must index an existing entry of modes.
        const u64 m = g.mode_record;
        *e.at<u32>(m + 0) = (u32)g.modes.size();
        *e.at<u32>(m + 4) = g.current;
        *e.at<efi_gop_mode_info>(g.info_record) = g.modes[g.current].info;
        // The info pointer and the two sizes follow the layout's width, but the framebuffer base
        // has 64 bits in both. That is why it sits at 0x18 in one layout and 0x10 in the other.
        if (e.native64) {
            *e.at<u64>(m + 0x08) = g.info_record;
            *e.at<u64>(m + 0x10) = sizeof(efi_gop_mode_info);
            *e.at<u64>(m + 0x18) = g.fb_base;
            *e.at<u64>(m + 0x20) = g.fb_size;
        } else {
            *e.at<u32>(m + 0x08) = (u32)g.info_record;
            *e.at<u32>(m + 0x0c) = sizeof(efi_gop_mode_info);
            *e.at<u64>(m + 0x10) = g.fb_base;
            *e.at<u32>(m + 0x18) = (u32)g.fb_size;
        }
    }
    static efi_status_t gop_query_mode(u64 self, u32 mode, void *size_p, void *info_p)
    {
        Gop &g = gop_of(self);
        g.queries.push_back(mode);
        if (mode >= g.modes.size())
            return EFI_INVALID_PARAMETER;
        // Such a mode is still counted in the mode record, so callers that walk the modes do meet
        // the error.
        if (g.modes[mode].query_fails)
            return EFI_DEVICE_ERROR;
        u64 info = 0;
        u64 sz = sizeof(efi_gop_mode_info);
        // The information is a fresh pool block, which the caller has to free; until then
        // live_pool_blocks counts it.
        allocate_pool(EFI_BOOT_SERVICES_DATA, sz, &info); // written in the layout's width
        // allocate_pool stored 4 or 8 bytes here, so the value is read back in the same width.
        info = rd_uintn(&info);
        *f().at<efi_gop_mode_info>(info) = g.modes[mode].info;
        wr_uintn(size_p, sz);
        wr_uintn(info_p, info);
        return EFI_SUCCESS;
    }
    static efi_status_t gop_set_mode(u64 self, u32 mode)
    {
        Gop &g = gop_of(self);
        g.set_modes.push_back(mode);
        if (g.set_mode_status != EFI_SUCCESS)
            return g.set_mode_status;
        if (mode >= g.modes.size())
            return EFI_UNSUPPORTED;
        // Reached after all checks, so a refused mode leaves current and the mode record as they
        // were.
        g.current = mode;
        gop_write_mode(g);
        return EFI_SUCCESS;
    }
    static efi_status_t uga_get_mode(u64 self, u32 *w, u32 *h, u32 *d, u32 *r)
    {
        for (auto &u : f().ugas)
            if (u->iface == self) {
                if (u->status != EFI_SUCCESS)
                    return u->status;
                *w = u->width;
                *h = u->height;
                *d = u->depth;
                *r = u->refresh;
                return EFI_SUCCESS;
            }
        throw std::logic_error("unknown UGA instance");
    }
};

namespace {

using I = FakeEfi::Impl;

// Slot conversions of the 32-bit handlers.
u32 V(uptr s)
{
    // A 32-bit callee receives the low half alone, so upper bits mean that the caller passed
    // something wider, such as a host pointer. The test is marked as failed, and the call
    // continues with the cut value.
    if (s >> 32)
        ADD_FAILURE() << "32-bit slot with a nonzero upper half: 0x" << std::hex << s;
    return (u32)s;
}
// A zero slot stays a null pointer, which keeps optional arguments optional. len is the number of
// bytes to be reached; handlers that cannot tell the size here leave it at 1.
void *P(uptr s, u64 len = 1) { return s ? phys_to_ptr(s, len) : nullptr; }
// A 64-bit argument takes two slots, low half first: 0x1000 and 0x1 make 0x100001000.
u64 Q(uptr lo, uptr hi) { return (u64)V(lo) | (u64)V(hi) << 32; }
u32 N(efi_status_t s) { return efi_status_narrow(s); }

// ms_abi entry points of the 64-bit layout.
u64 MSABI ms_allocate_pages(u32 t, u32 m, u64 p, u64 *a) { return I::allocate_pages(t, m, p, a); }
u64 MSABI ms_free_pages(u64 a, u64 p) { return I::free_pages(a, p); }
u64 MSABI ms_get_memory_map(u64 *s, void *m, u64 *k, u64 *d, u32 *v) { return I::get_memory_map(s, m, k, d, v); }
u64 MSABI ms_allocate_pool(u32 t, u64 s, u64 *b) { return I::allocate_pool(t, s, b); }
u64 MSABI ms_free_pool(void *b) { return I::free_pool((u64)(uptr)b); }
// The unnamed parameters are ignored but must stay, since they hold the places before the event
// pointer, which is the fifth argument.
u64 MSABI ms_create_event(u32 t, u64, void *, void *, u64 *e) { return I::create_event(t, e); }
u64 MSABI ms_set_timer(u64 e, u32 t, u64 tr) { return I::set_timer(e, t, tr); }
u64 MSABI ms_wait_for_event(u64 n, u64 *ev, u64 *i) { return I::wait_for_event(n, ev, i); }
u64 MSABI ms_close_event(u64 e) { return I::close_event(e); }
u64 MSABI ms_handle_protocol(u64 h, void *g, u64 *i) { return I::handle_protocol(h, g, i); }
u64 MSABI ms_locate_handle(u32 t, void *g, void *, u64 *s, void *b) { return I::locate_handle(t, g, s, b); }
u64 MSABI ms_exit_boot_services(u64 h, u64 k) { return I::exit_boot_services(h, k); }
u64 MSABI ms_locate_device_path(void *g, u64 *p, u64 *d) { return I::locate_device_path(g, p, d); }
u64 MSABI ms_disconnect_controller(u64 c, u64 d, u64 ch) { return I::disconnect_controller(c, d, ch); }
u64 MSABI ms_install_configuration_table(void *g, void *t) { return I::install_configuration_table(g, (u64)(uptr)t); }
u64 MSABI ms_exit(u64 h, u64 s, u64 n, void *d) { return I::exit(h, s, n, (u64)(uptr)d); }
u64 MSABI ms_stall(u64 us) { return I::stall(us); }
u64 MSABI ms_locate_protocol(void *g, void *, u64 *i) { return I::locate_protocol(g, i); }
u64 MSABI ms_get_variable(void *n, void *g, u32 *a, u64 *s, void *d) { return I::get_variable(n, g, a, s, d); }
u64 MSABI ms_set_variable(void *n, void *g, u32 a, u64 s, void *d) { return I::set_variable(n, g, a, s, d); }
u64 MSABI ms_output_string(void *, void *s) { return I::output_string(s); }
u64 MSABI ms_read_key_stroke(void *, efi_input_key *k) { return I::read_key_stroke(k); }
u64 MSABI ms_get_rng(void *, void *alg, u64 n, void *b) { return I::get_rng(alg, n, b); }
u64 MSABI ms_gop_query_mode(void *self, u32 m, u64 *s, u64 *i) { return I::gop_query_mode((u64)(uptr)self, m, s, i); }
u64 MSABI ms_gop_set_mode(void *self, u32 m) { return I::gop_set_mode((u64)(uptr)self, m); }
u64 MSABI ms_uga_get_mode(void *self, u32 *w, u32 *h, u32 *d, u32 *r)
{
    return I::uga_get_mode((u64)(uptr)self, w, h, d, r);
}

// F is deduced from each entry point's own signature, so functions of any type can be stored in a
// table slot without a cast at the call.
template <typename F>
u64 fnaddr(F *f)
{
    return (u64)(uptr)f;
}

} // namespace

// The host build's stand-in for the 64-to-32-bit thunk.
u32 fw32_call_thunk(u32 function, uptr a1, uptr a2, uptr a3, uptr a4, uptr a5, uptr a6, uptr a7, uptr a8)
{
    // Eight slots are passed on whatever the service takes; its handler reads the ones it needs.
    const uptr slots[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return FakeEfi::current().dispatch_fw32(function, slots);
}

FakeEfi::FakeEfi(bool native64_) : native64(native64_)
{
    // Thrown before anything is changed, so the FakeEfi already installed keeps working.
    if (g_current)
        throw std::logic_error("a FakeEfi is installed already");
    g_current = this;
    // Comes before build_system_table, which adds new mappings through alloc_fw in the 32-bit
    // layout.
    fake_phys_reset();
    fake_phys_identity(true);
    fw_native64 = native64 ? 1 : 0;
    build_system_table();
    efi_systab_ptr = systab;
}

FakeEfi::~FakeEfi()
{
    // Puts the globals back to the 64-bit layout with no system table, so they do not point into
    // buffers that are about to be freed.
    g_current = nullptr;
    fw_native64 = 1;
    efi_systab_ptr = 0;
    fake_phys_reset();
}

u64 FakeEfi::alloc_fw(size_t size)
{
    buffers_.emplace_back(new u8[size + 16]());
    u8 *p = buffers_.back().get();
    // In the 64-bit layout firmware addresses are host addresses. A host pointer may not fit in 4
    // bytes, so the 32-bit layout hands out small numbers and maps them to the buffer.
    if (native64)
        return (u64)(uptr)p;
    const u64 a = next32_;
    // The step is a multiple of 16 and leaves at least 16 unmapped bytes after the block: size 20
    // advances by 48, size 16 by 32.
    next32_ += (size + 15 + 16) & ~(u64)15;
    fake_phys_map(a, p, size);
    return a;
}

void FakeEfi::put_ptr(u64 addr, u64 v)
{
    if (native64)
        *at<u64>(addr) = v;
    else
        *at<u32>(addr) = (u32)v;
}

u64 FakeEfi::get_ptr(u64 addr) { return native64 ? *at<u64>(addr) : *at<u32>(addr); }

u32 FakeEfi::add_fw32_function(std::function<u32(const uptr *)> handler)
{
    fw32_handlers_.push_back(std::move(handler));
    // The third handler gets 0xfe000020. Handlers are never removed, so an address keeps its
    // meaning.
    return FW32_CODE_BASE + (u32)(fw32_handlers_.size() - 1) * 16;
}

u32 FakeEfi::dispatch_fw32(u32 function, const uptr *slots)
{
    ThunkCall c{function, {}};
    std::copy(slots, slots + 8, c.slots.begin());
    // Logged before the check, so a bad address can be seen in the log as well.
    thunk_calls.push_back(c);
    // For an address below the base the subtraction wraps; the test below catches that before the
    // index is used.
    const u32 i = (function - FW32_CODE_BASE) / 16;
    if (native64 || function < FW32_CODE_BASE || (function - FW32_CODE_BASE) % 16 || i >= fw32_handlers_.size()) {
        ADD_FAILURE() << "thunked call to an unknown function 0x" << std::hex << function;
        // A recorded test failure does not stop the function, and without the throw the lookup
        // would use a bad index.
        throw std::runtime_error("bad thunked call");
    }
    return fw32_handlers_[i](slots);
}

void FakeEfi::set_fn(u64 table, efi_member m, u64 native_fn, std::function<u32(const uptr *)> handler32)
{
    // A member has a different offset in each layout. One of the two implementations is installed
    // and the other is dropped.
    if (native64)
        *at<u64>(table + m.off64) = native_fn;
    else
        *at<u32>(table + m.off32) = add_fw32_function(std::move(handler32));
}

void FakeEfi::build_system_table()
{
    const size_t w = native64 ? 8 : 4;
    systab = alloc_fw(native64 ? sizeof(efi_system_table_64) : sizeof(efi_system_table_32));
    // The services follow a 24-byte table header in both layouts. alloc_fw zeroes the block, so a
    // service that is not set below remains a null entry.
    boot_services = alloc_fw(24 + w * EFI_BS_SLOT_COUNT);
    runtime_services = alloc_fw(24 + w * EFI_RT_SLOT_COUNT);
    *at<u64>(systab) = EFI_SYSTEM_TABLE_SIGNATURE;
    *at<u32>(systab + 8) = 0x00020046;
    put_ptr(systab + (native64 ? EFI_ST_BOOT_SERVICES.off64 : EFI_ST_BOOT_SERVICES.off32), boot_services);
    put_ptr(systab + (native64 ? EFI_ST_RUNTIME_SERVICES.off64 : EFI_ST_RUNTIME_SERVICES.off32), runtime_services);

    // Each service is given twice: the ms_abi function and a handler that picks its arguments out
    // of the thunk's slots. The two must agree on the order of arguments.
    auto bs = [&](unsigned slot, u64 native_fn, std::function<u32(const uptr *)> h) {
        set_fn(boot_services, efi_service_slot(slot), native_fn, std::move(h));
    };
    // The address variable has 8 bytes even for a 32-bit caller, unlike the 4-byte outputs of most
    // other services here.
    bs(EFI_BS_ALLOCATE_PAGES, fnaddr(ms_allocate_pages),
       [](const uptr *s) { return N(I::allocate_pages(V(s[0]), V(s[1]), V(s[2]), P(s[3], 8))); });
    // The 64-bit address fills slots 0 and 1, which moves the page count to slot 2.
    bs(EFI_BS_FREE_PAGES, fnaddr(ms_free_pages),
       [](const uptr *s) { return N(I::free_pages(Q(s[0], s[1]), V(s[2]))); });
    bs(EFI_BS_GET_MEMORY_MAP, fnaddr(ms_get_memory_map), [](const uptr *s) {
        return N(I::get_memory_map(P(s[0], 4), P(s[1]), P(s[2], 4), P(s[3], 4), (u32 *)P(s[4], 4)));
    });
    bs(EFI_BS_ALLOCATE_POOL, fnaddr(ms_allocate_pool),
       [](const uptr *s) { return N(I::allocate_pool(V(s[0]), V(s[1]), P(s[2], 4))); });
    bs(EFI_BS_FREE_POOL, fnaddr(ms_free_pool), [](const uptr *s) { return N(I::free_pool(V(s[0]))); });
    bs(EFI_BS_CREATE_EVENT, fnaddr(ms_create_event),
       [](const uptr *s) { return N(I::create_event(V(s[0]), P(s[4], 4))); });
    // The trigger time is 64 bits wide and arrives in slots 2 and 3.
    bs(EFI_BS_SET_TIMER, fnaddr(ms_set_timer),
       [](const uptr *s) { return N(I::set_timer(V(s[0]), V(s[1]), Q(s[2], s[3]))); });
    bs(EFI_BS_WAIT_FOR_EVENT, fnaddr(ms_wait_for_event),
       [](const uptr *s) { return N(I::wait_for_event(V(s[0]), P(s[1]), P(s[2], 4))); });
    bs(EFI_BS_CLOSE_EVENT, fnaddr(ms_close_event), [](const uptr *s) { return N(I::close_event(V(s[0]))); });
    bs(EFI_BS_HANDLE_PROTOCOL, fnaddr(ms_handle_protocol),
       [](const uptr *s) { return N(I::handle_protocol(V(s[0]), P(s[1], 16), P(s[2], 4))); });
    // Slot 2 holds the search key, which the fake ignores, so the size is in slot 3.
    bs(EFI_BS_LOCATE_HANDLE, fnaddr(ms_locate_handle),
       [](const uptr *s) { return N(I::locate_handle(V(s[0]), P(s[1], 16), P(s[3], 4), P(s[4]))); });
    bs(EFI_BS_LOCATE_DEVICE_PATH, fnaddr(ms_locate_device_path),
       [](const uptr *s) { return N(I::locate_device_path(P(s[0], 16), P(s[1], 4), P(s[2], 4))); });
    bs(EFI_BS_INSTALL_CONFIGURATION_TABLE, fnaddr(ms_install_configuration_table),
       [](const uptr *s) { return N(I::install_configuration_table(P(s[0], 16), V(s[1]))); });
    bs(EFI_BS_EXIT, fnaddr(ms_exit), [](const uptr *s) {
        // The 32-bit status is widened so that tests compare 64-bit codes.
        return N(I::exit(V(s[0]), efi_status_widen(V(s[1])), V(s[2]), V(s[3])));
    });
    bs(EFI_BS_EXIT_BOOT_SERVICES, fnaddr(ms_exit_boot_services),
       [](const uptr *s) { return N(I::exit_boot_services(V(s[0]), V(s[1]))); });
    bs(EFI_BS_STALL, fnaddr(ms_stall), [](const uptr *s) { return N(I::stall(V(s[0]))); });
    bs(EFI_BS_DISCONNECT_CONTROLLER, fnaddr(ms_disconnect_controller),
       [](const uptr *s) { return N(I::disconnect_controller(V(s[0]), V(s[1]), V(s[2]))); });
    bs(EFI_BS_LOCATE_PROTOCOL, fnaddr(ms_locate_protocol),
       [](const uptr *s) { return N(I::locate_protocol(P(s[0], 16), P(s[2], 4))); });

    set_fn(runtime_services, efi_service_slot(EFI_RT_GET_VARIABLE), fnaddr(ms_get_variable), [](const uptr *s) {
        return N(I::get_variable(P(s[0]), P(s[1], 16), (u32 *)P(s[2], 4), P(s[3], 4), P(s[4])));
    });
    set_fn(runtime_services, efi_service_slot(EFI_RT_SET_VARIABLE), fnaddr(ms_set_variable), [](const uptr *s) {
        return N(I::set_variable(P(s[0]), P(s[1], 16), V(s[2]), V(s[3]), P(s[4])));
    });

    // ConOut: the simple text output protocol with OutputString only.
    const u64 con_out = alloc_fw(0x50);
    // Slot 0 is the protocol's own pointer, so the string is in slot 1.
    set_fn(con_out, EFI_TEXT_OUT_OUTPUT_STRING, fnaddr(ms_output_string),
           [](const uptr *s) { return N(I::output_string(P(s[1]))); });
    put_ptr(systab + (native64 ? EFI_ST_CON_OUT.off64 : EFI_ST_CON_OUT.off32), con_out);

    con_in = alloc_fw(0x20);
    // Code that waits for a key reads this number from the protocol, and wait_for_event then logs
    // it in wait_calls.
    wait_for_key_event = 0xe0ff;
    set_fn(con_in, EFI_TEXT_IN_READ_KEY_STROKE, fnaddr(ms_read_key_stroke),
           [](const uptr *s) { return N(I::read_key_stroke((efi_input_key *)P(s[1], 4))); });
    put_ptr(con_in + (native64 ? EFI_TEXT_IN_WAIT_FOR_KEY.off64 : EFI_TEXT_IN_WAIT_FOR_KEY.off32),
            wait_for_key_event);
    set_con_in(true);
    // Needed even with no tables yet: it stores the count 0 and a valid array address.
    sync_tables();
}

void FakeEfi::set_con_in(bool present)
{
    // Only the system table's pointer changes. The protocol itself stays, so input can be taken
    // away and brought back during a test.
    put_ptr(systab + (native64 ? EFI_ST_CON_IN.off64 : EFI_ST_CON_IN.off32), present ? con_in : 0);
}

void FakeEfi::sync_tables()
{
    // An entry is a 16-byte GUID followed by a pointer of 8 or 4 bytes, without padding.
    const size_t entry = native64 ? 24 : 20;
    // Each call builds a new array, and the old one stays allocated, so a pointer read earlier
    // still shows the old set. The extra entry keeps the array from being empty.
    const u64 arr = alloc_fw(entry * (tables.size() + 1));
    for (size_t i = 0; i < tables.size(); i++) {
        std::memcpy(bytes(arr + i * entry, 16), tables[i].first.data(), 16);
        put_ptr(arr + i * entry + 16, tables[i].second);
    }
    if (native64) {
        at<efi_system_table_64>(systab)->nr_tables = tables.size();
        at<efi_system_table_64>(systab)->tables = arr;
    } else {
        at<efi_system_table_32>(systab)->nr_tables = (u32)tables.size();
        at<efi_system_table_32>(systab)->tables = (u32)arr;
    }
}

void FakeEfi::set_tables(const std::vector<std::pair<Guid, u64>> &t)
{
    // Replaces the whole set directly, so neither install_log nor install_script is involved.
    tables = t;
    sync_tables();
}

u64 FakeEfi::table_for(const u8 *guid) const
{
    // The first match wins; 0 means that the GUID is not installed.
    for (auto &t : tables)
        if (t.first == guid_of(guid))
            return t.second;
    return 0;
}

std::string FakeEfi::console_text() const
{
    std::string s;
    for (const std::u16string &o : output)
        for (char16_t c : o) {
            if (c < 0x100) {
                s.push_back((char)c);
            } else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", (unsigned)c);
                s += buf;
            }
        }
    return s;
}

void FakeEfi::add_desc(u32 type, u64 start, u64 pages, u64 attr)
{
    // Fields that are not set here stay zero. The map keeps the order of the calls and is not
    // sorted or checked for overlaps.
    efi_memory_desc d{};
    d.type = type;
    d.phys_addr = start;
    d.num_pages = pages;
    d.attribute = attr;
    memmap.push_back(d);
}

const FakeEfi::PoolBlock *FakeEfi::pool_block(u64 addr) const
{
    // Finds freed blocks too, so callers must look at the freed flag to tell whether the block is
    // still live.
    for (const PoolBlock &b : pool)
        if (b.addr == addr)
            return &b;
    return nullptr;
}

size_t FakeEfi::live_pool_blocks() const
{
    // Zero means that each pool allocation was given back, including the blocks made by
    // gop_query_mode.
    return (size_t)std::count_if(pool.begin(), pool.end(), [](const PoolBlock &b) { return !b.freed; });
}

void FakeEfi::set_var(const std::u16string &name, const u8 *guid, u32 attributes, std::vector<u8> data)
{
    // Creates the variable if it is absent. This path is not logged in set_var_log, which records
    // the service calls alone.
    Var &v = vars[{name, guid_of(guid)}];
    v.attributes = attributes;
    v.data = std::move(data);
}

FakeEfi::Var *FakeEfi::find_var(const std::u16string &name, const u8 *guid)
{
    auto it = vars.find({name, guid_of(guid)});
    return it == vars.end() ? nullptr : &it->second;
}

u64 FakeEfi::new_handle()
{
    // Handles are small numbers that fit both layouts and are not addresses to read from.
    const u64 h = 0x4000 + 0x10 * ++next_handle_;
    handles.push_back({h, {}});
    return h;
}

void FakeEfi::add_protocol(u64 handle, const u8 *guid, u64 interface)
{
    for (auto &h : handles)
        if (h.first == handle) {
            // Protocols are appended, so if a GUID is added twice to a handle, handle_protocol
            // returns the first one.
            h.second.push_back({guid_of(guid), interface});
            return;
        }
    throw std::logic_error("unknown handle");
}

u64 FakeEfi::add_rng()
{
    const u64 rng = alloc_fw(0x10);
    // The algorithm pointer in slot 1 may be null, which P passes on as null.
    set_fn(rng, EFI_RNG_GET_RNG, fnaddr(ms_get_rng),
           [](const uptr *s) { return N(I::get_rng(P(s[1], 16), V(s[2]), P(s[3]))); });
    add_protocol(new_handle(), EFI_RNG_PROTOCOL_GUID, rng);
    return rng;
}

FakeEfi::Gop &FakeEfi::add_gop(u64 handle, std::vector<GopMode> modes, u32 current, u64 fb_base, u64 fb_size)
{
    // Each Gop is allocated on its own, so the returned reference stays valid when gops grows.
    auto g = std::make_unique<Gop>();
    g->iface = alloc_fw(0x20);
    g->mode_record = alloc_fw(0x28);
    g->info_record = alloc_fw(sizeof(efi_gop_mode_info));
    g->modes = std::move(modes);
    g->current = current;
    g->fb_base = fb_base;
    g->fb_size = fb_size;
    set_fn(g->iface, EFI_GOP_QUERY_MODE, fnaddr(ms_gop_query_mode),
           [](const uptr *s) { return N(I::gop_query_mode(V(s[0]), V(s[1]), P(s[2], 4), P(s[3], 4))); });
    set_fn(g->iface, EFI_GOP_SET_MODE, fnaddr(ms_gop_set_mode),
           [](const uptr *s) { return N(I::gop_set_mode(V(s[0]), V(s[1]))); });
    put_ptr(g->iface + (native64 ? EFI_GOP_MODE.off64 : EFI_GOP_MODE.off32), g->mode_record);
    gops.push_back(std::move(g));
    Gop &r = *gops.back();
    // Has to wait until modes, current and the framebuffer values are set, because it copies them
    // into the record. g was moved from above, hence the use of r.
    Impl::gop_write_mode(r);
    add_protocol(handle, EFI_GOP_GUID, r.iface);
    return r;
}

FakeEfi::Uga &FakeEfi::add_uga(u64 handle, efi_status_t status, u32 width, u32 height)
{
    auto u = std::make_unique<Uga>();
    u->iface = alloc_fw(0x20);
    // Anything but EFI_SUCCESS makes GetMode return that status and leave the four outputs
    // unwritten.
    u->status = status;
    u->width = width;
    u->height = height;
    u->depth = 32;
    u->refresh = 60;
    set_fn(u->iface, EFI_UGA_GET_MODE, fnaddr(ms_uga_get_mode), [](const uptr *s) {
        return N(I::uga_get_mode(V(s[0]), (u32 *)P(s[1], 4), (u32 *)P(s[2], 4), (u32 *)P(s[3], 4),
                                 (u32 *)P(s[4], 4)));
    });
    ugas.push_back(std::move(u));
    add_protocol(handle, EFI_UGA_DRAW_GUID, ugas.back()->iface);
    return *ugas.back();
}

u64 FakeEfi::add_loaded_image_raw(u64 options_addr, u32 options_size)
{
    // Address and size are stored as given, so a test can describe options that do not match each
    // other. The result is just an interface address; it belongs to no handle until the test
    // passes it to add_protocol.
    const u64 li = alloc_fw(0x60);
    *at<u32>(li + (native64 ? EFI_LOADED_IMAGE_LOAD_OPTIONS_SIZE.off64 : EFI_LOADED_IMAGE_LOAD_OPTIONS_SIZE.off32)) =
        options_size;
    put_ptr(li + (native64 ? EFI_LOADED_IMAGE_LOAD_OPTIONS.off64 : EFI_LOADED_IMAGE_LOAD_OPTIONS.off32),
            options_addr);
    return li;
}

u64 FakeEfi::add_loaded_image(const std::vector<u8> &options, u64 device_handle)
{
    // Empty options give a null pointer and size 0. Otherwise the bytes are copied into firmware
    // memory, so the caller's vector need not outlive the call.
    u64 opt = 0;
    if (!options.empty()) {
        opt = alloc_fw(options.size());
        std::memcpy(bytes(opt, options.size()), options.data(), options.size());
    }
    const u64 li = add_loaded_image_raw(opt, (u32)options.size());
    put_ptr(li + (native64 ? EFI_LOADED_IMAGE_DEVICE_HANDLE.off64 : EFI_LOADED_IMAGE_DEVICE_HANDLE.off32),
            device_handle);
    return li;
}
