// Initrd loading: the LoadFile2 provider, the "initrd=" files of the load
// options (item search, names, volumes, block growth, chunked reads), the
// published table and every failure message.

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "efi_console.h"
#include "efi_initrd.h"
#include "efi_options.h"
#include "efi_protocols_io.h"
#include "fake_phys.h"
#include "fw_hooks.h"
#include "../uefi/uefi_fixture.h"

namespace {

// Reads UTF-16 text up to its zero unit, which must be present. Each unit is copied bytewise
// because the text may lie at an odd address, as inside a device path node.
std::u16string str16_at(const void *p)
{
    std::u16string s;
    const u8 *b = static_cast<const u8 *>(p);
    for (;; b += 2) {
        char16_t c;
        std::memcpy(&c, b, 2);
        if (!c)
            return s;
        s.push_back(c);
    }
}

struct FileObj {
    u64 iface = 0;
    int fs = 0;              // volume of this object
    bool is_volume = false;
    std::u16string name;
    u64 pos = 0;
    bool closed = false;
    bool from_failed_open = false; // handed out by an Open that failed
};

struct Fs {
    u64 handle = 0, iface = 0;
    // Keyed by the exact name given to Open. Nothing is normalised, so "a" and "\a" are different
    // files and a test can tell which spelling was asked for.
    std::map<std::u16string, std::vector<u8>> files;
    efi_status_t open_volume_status = EFI_SUCCESS;
};

struct World {
    // Provider.
    u64 provider_handle = 0, loader = 0;
    std::deque<efi_status_t> load_status; // per LoadFile call; empty: normal
    std::vector<u8> initrd;
    std::vector<u64> load_sizes_offered;
    bool load_reports_zero = false; // the loading call reports size 0
    u64 load_reports = ~0ull;       // else this size, unless all ones
    // Device paths from text.
    u64 dp_proto = 0;
    std::vector<std::u16string> converted;
    std::vector<std::unique_ptr<std::vector<u8>>> paths;
    // File systems: 0 the image's volume, 1 "fs1:".
    std::vector<std::unique_ptr<Fs>> fs;
    std::vector<std::unique_ptr<FileObj>> objs;
    std::vector<std::u16string> opened;
    std::vector<u64> reads;      // sizes asked for
    u64 max_piece = ~0ull;       // the firmware delivers at most this much
    bool read_nothing = false;
    efi_status_t get_info_status = EFI_SUCCESS, read_status = EFI_SUCCESS;
    std::vector<u64> info_sizes;
    std::map<std::u16string, u64> reported_size; // GetInfo's FileSize instead of the real one
    bool failed_open_writes_handle = false; // a failing Open or OpenVolume still writes a handle
} *w;

FileObj &obj(u64 iface)
{
    for (auto &o : w->objs)
        if (o->iface == iface)
            return *o;
    throw std::logic_error("unknown file object");
}

// Declared early because opening a volume or a file creates an object whose function table points
// back to these same handlers.
u64 new_file_obj(int fs, bool volume, const std::u16string &name);

// What a failing Open leaves in its out parameter.
efi_status_t failed_open(efi_status_t status, void *out, int fs, bool volume, const std::u16string &name)
{
    if (w->failed_open_writes_handle) {
        put_uintn(out, new_file_obj(fs, volume, name));
        obj(w->objs.back()->iface).from_failed_open = true;
    }
    return status;
}

// Works like LocateDevicePath: the path pointer is both input and output, and on a match it is
// moved to the part of the path that was not consumed. On EFI_NOT_FOUND both outputs stay as they
// were.
efi_status_t locate_device_path(const void *guid, void *path_p, void *handle_p)
{
    const Guid g = guid_of(static_cast<const u8 *>(guid));
    u64 path = FakeEfi::current().native64 ? *static_cast<u64 *>(path_p) : *static_cast<u32 *>(path_p);
    if (g == guid_of(EFI_LOAD_FILE2_PROTOCOL_GUID)) {
        if (!w->provider_handle)
            return EFI_NOT_FOUND;
        EXPECT_EQ(std::memcmp(phys_to_ptr(path, 24), initrd_media_device_path, 24), 0);
        // The vendor node takes 20 of the 24 bytes, so the remaining path is the 4-byte end node.
        // load_file checks that exactly this is handed on to it.
        put_uintn(path_p, path + 20);
        put_uintn(handle_p, w->provider_handle);
        return EFI_SUCCESS;
    }
    if (g == guid_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
        const u8 *n = static_cast<const u8 *>(phys_to_ptr(path, 4));
        // A leading node of type 1 is what convert() puts in front for a named volume. It is 4
        // bytes long, so the remaining path starts at the file node, and the match is volume 1.
        if (n[0] != 1) // no volume node in front
            return EFI_NOT_FOUND;
        put_uintn(path_p, path + 4);
        put_uintn(handle_p, w->fs[1]->handle);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// Follows the two-step use of LoadFile2: a call without a buffer reports the size with
// EFI_BUFFER_TOO_SMALL, and a second call with enough room copies the data.
efi_status_t load_file(u64 self, u64 path, void *size_p, u64 buf_addr)
{
    EXPECT_EQ(self, w->loader);
    EXPECT_EQ(std::memcmp(phys_to_ptr(path, 4), "\x7f\xff\x04\x00", 4), 0);
    const u64 size = FakeEfi::current().native64 ? *static_cast<u64 *>(size_p) : *static_cast<u32 *>(size_p);
    w->load_sizes_offered.push_back(size);
    const bool buf = buf_addr != 0;
    if (!w->load_status.empty()) {
        efi_status_t s = w->load_status.front();
        w->load_status.pop_front();
        // A success without a buffer is returned as it is, which is the wrong answer to a size
        // query. A success with a buffer falls through to the real copy, so the script can let a
        // load succeed after a scripted size query.
        if (s != EFI_SUCCESS || !buf) {
            put_uintn(size_p, w->initrd.size());
            return s;
        }
    }
    if (!buf || size < w->initrd.size()) {
        put_uintn(size_p, w->initrd.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!w->initrd.empty())
        std::memcpy(phys_to_ptr(buf_addr, w->initrd.size()), w->initrd.data(), w->initrd.size());
    // The whole initrd has been copied by now; only the size told to the caller varies. The zero
    // flag wins over load_reports, and all ones in load_reports means the true size.
    put_uintn(size_p, w->load_reports_zero ? 0 : w->load_reports != ~0ull ? w->load_reports : w->initrd.size());
    return EFI_SUCCESS;
}

// "fs1:\name" gives [volume node][file node "\name"][end]; "net:x" gives a
// messaging node where the file node belongs; anything else a file node
// without a volume in front.
u64 convert(const void *text)
{
    const std::u16string t = str16_at(text);
    w->converted.push_back(t);
    std::vector<u8> p;
    auto file_node = [&](const std::u16string &s) {
        // The length covers the 4-byte header and the closing zero unit, and is stored low byte
        // first. "a.img" gives 4 + 2 * 6 = 16.
        const u16 len = (u16)(4 + 2 * (s.size() + 1));
        p.insert(p.end(), {4, 4, (u8)len, (u8)(len >> 8)});
        for (char16_t c : s) {
            p.push_back((u8)c);
            p.push_back((u8)(c >> 8));
        }
        p.insert(p.end(), {0, 0});
    };
    if (t.rfind(u"fs1:", 0) == 0) {
        p.insert(p.end(), {1, 1, 4, 0});
        file_node(t.substr(4));
    } else if (t.rfind(u"net:", 0) == 0) {
        // The volume node makes the file system lookup succeed, so the stub gets as far as the
        // node of type 3 and subtype 11 that stands in the file node's place.
        p.insert(p.end(), {1, 1, 4, 0, 3, 11, 4, 0});
    } else {
        file_node(t);
    }
    p.insert(p.end(), {0x7f, 0xff, 4, 0});
    FakeEfi &e = FakeEfi::current();
    // Placed in the fake firmware's memory, because the 32-bit handler returns this address cut to
    // 32 bits.
    const u64 a = e.alloc_fw(p.size());
    std::memcpy(e.bytes(a, p.size()), p.data(), p.size());
    return a;
}

efi_status_t open_volume(u64 self, void *out)
{
    for (size_t i = 0; i < w->fs.size(); i++)
        if (w->fs[i]->iface == self) {
            if (w->fs[i]->open_volume_status != EFI_SUCCESS)
                return failed_open(w->fs[i]->open_volume_status, out, (int)i, true, u"");
            put_uintn(out, new_file_obj((int)i, true, u""));
            return EFI_SUCCESS;
        }
    throw std::logic_error("unknown file system");
}

efi_status_t file_open(u64 self, void *out, const void *name, u64 mode, u64 attr)
{
    FileObj &v = obj(self);
    EXPECT_TRUE(v.is_volume);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(attr, 0u);
    const std::u16string n = str16_at(name);
    w->opened.push_back(n);
    auto &files = w->fs[v.fs]->files;
    if (!files.count(n))
        return failed_open(EFI_NOT_FOUND, out, v.fs, false, n);
    put_uintn(out, new_file_obj(v.fs, false, n));
    return EFI_SUCCESS;
}

efi_status_t file_close(u64 self)
{
    obj(self).closed = true;
    return EFI_SUCCESS;
}

efi_status_t file_get_info(u64 self, const void *guid, void *size_p, void *buf)
{
    EXPECT_EQ(guid_of(static_cast<const u8 *>(guid)), guid_of(EFI_FILE_INFO_ID));
    const u64 size = FakeEfi::current().native64 ? *static_cast<u64 *>(size_p) : *static_cast<u32 *>(size_p);
    w->info_sizes.push_back(size);
    if (w->get_info_status != EFI_SUCCESS)
        return w->get_info_status;
    FileObj &f = obj(self);
    // 80 bytes is the fixed part of the file information ahead of the name. FileSize is the second
    // 64-bit field, hence offset 8, and it is 64 bits wide on 32-bit firmware too.
    std::memset(buf, 0, 80);
    const auto r = w->reported_size.find(f.name);
    const u64 n = r != w->reported_size.end() ? r->second : w->fs[f.fs]->files[f.name].size();
    std::memcpy(static_cast<u8 *>(buf) + 8, &n, 8);
    return EFI_SUCCESS;
}

// Delivers the smallest of the size asked for, the bytes left and max_piece, and writes that count
// back. At the end of the file this is a success with 0 bytes. The position never passes the end,
// so the subtraction cannot wrap.
efi_status_t file_read(u64 self, void *size_p, u64 buf)
{
    FileObj &f = obj(self);
    const u64 size = FakeEfi::current().native64 ? *static_cast<u64 *>(size_p) : *static_cast<u32 *>(size_p);
    w->reads.push_back(size);
    if (w->read_status != EFI_SUCCESS)
        return w->read_status;
    const auto &data = w->fs[f.fs]->files[f.name];
    u64 n = std::min<u64>({size, data.size() - f.pos, w->max_piece});
    if (w->read_nothing)
        n = 0;
    if (n)
        std::memcpy(phys_to_ptr(buf, n), data.data() + f.pos, n);
    f.pos += n;
    put_uintn(size_p, n);
    return EFI_SUCCESS;
}

u64 MSABI ms_locate_device_path(void *g, void *p, void *h) { return locate_device_path(g, p, h); }
u64 MSABI ms_load_file(u64 self, u64 path, u64, void *size, u64 buf) { return load_file(self, path, size, buf); }
u64 MSABI ms_convert(void *text) { return convert(text); }
u64 MSABI ms_open_volume(u64 self, void *out) { return open_volume(self, out); }
u64 MSABI ms_file_open(u64 self, void *out, void *name, u64 mode, u64 attr) { return file_open(self, out, name, mode, attr); }
u64 MSABI ms_file_close(u64 self) { return file_close(self); }
u64 MSABI ms_file_get_info(u64 self, void *g, void *size, void *buf) { return file_get_info(self, g, size, buf); }
u64 MSABI ms_file_read(u64 self, void *size, u64 buf) { return file_read(self, size, buf); }

u32 N(efi_status_t s) { return efi_status_narrow(s); }

// AllocatePages that lowers each limit by 16 MiB more than the last, so that
// the fake's page blocks of one test never overlap.
u64 g_orig_allocate_pages = 0;
// Incremented after use: the first allocation keeps its limit and the second is lowered by 16 MiB.
// A test must reset it to 0 before installing the hook.
unsigned g_page_spread = 0;
u64 MSABI ms_allocate_pages_spread(u64 t, u64 m, u64 p, u64 *a)
{
    *a -= (u64)g_page_spread++ * 0x1000000;
    return efi_call_native(g_orig_allocate_pages, t, m, p, efi_arg(a));
}

// TCG2 HashLogExtendEvent: records what was measured and the event.
struct Measure {
    u64 addr, len;
    std::vector<u8> event;
};
std::vector<Measure> g_measures;
efi_status_t g_measure_status = EFI_SUCCESS;
efi_status_t hash_log_extend(u64 flags, u64 addr, u64 len, const void *event)
{
    EXPECT_EQ(flags, 0u);
    u32 size;
    // The event begins with its own total size, which decides how many bytes are kept. It is
    // copied out because the event need not be aligned.
    std::memcpy(&size, event, 4);
    const u8 *e = static_cast<const u8 *>(event);
    // The event is copied, since the caller may reuse or release its memory after the call. The
    // measured data is recorded by address and length only.
    g_measures.push_back({addr, len, std::vector<u8>(e, e + size)});
    return g_measure_status;
}
u64 MSABI ms_hash_log_extend(u64, u64 flags, u64 addr, u64 len, void *event)
{
    return hash_log_extend(flags, addr, len, event);
}

// Makes a handle with a function table of its own, because the table's address is what identifies
// the object: each handler gets it as self and looks it up with obj(). The object is added to the
// world and its interface address is returned.
u64 new_file_obj(int fs, bool volume, const std::u16string &name)
{
    FakeEfi &e = FakeEfi::current();
    auto o = std::make_unique<FileObj>();
    o->iface = e.alloc_fw(0x50);
    o->fs = fs;
    o->is_volume = volume;
    o->name = name;
    e.set_fn(o->iface, EFI_FILE_OPEN, (u64)(uptr)ms_file_open, [](const uptr *s) {
        // Mode and attributes are 64-bit values and take two slots each, so a call with five
        // arguments fills seven slots.
        return N(file_open(slot32(s[0]), slot_ptr(s[1], 4), slot_ptr(s[2]), slot64(s[3], s[4]), slot64(s[5], s[6])));
    });
    e.set_fn(o->iface, EFI_FILE_CLOSE, (u64)(uptr)ms_file_close, [](const uptr *s) { return N(file_close(slot32(s[0]))); });
    e.set_fn(o->iface, EFI_FILE_GET_INFO, (u64)(uptr)ms_file_get_info, [](const uptr *s) {
        return N(file_get_info(slot32(s[0]), slot_ptr(s[1], 16), slot_ptr(s[2], 4), slot_ptr(s[3], 80)));
    });
    e.set_fn(o->iface, EFI_FILE_READ, (u64)(uptr)ms_file_read,
             [](const uptr *s) { return N(file_read(slot32(s[0]), slot_ptr(s[1], 4), slot32(s[2]))); });
    // Ownership moves to the world here, so the address is read back from the list and not from
    // the moved pointer.
    w->objs.push_back(std::move(o));
    return w->objs.back()->iface;
}

// Runs each test on both firmware layouts with two empty volumes and nothing else. Provider, path
// converter and load options are added by the tests that need them, and image stays 0 until
// options are set.
class Initrd : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    World world;
    u64 image = 0;

    void SetUp() override
    {
        w = &world;
        stub_loglevel = 7;
        stub_opt_noinitrd = false;
        stub_opt_nochunk = false;
        // The stub keeps the protocol address it once found. An address from an earlier test's
        // fake would point into memory that is gone, so it is cleared before and after each test.
        dp_from_text_cache = 0;
        // The tests read the loaded bytes back, so allocated pages need real memory behind them.
        efi.back_pages = true;
        efi.set_fn(efi.boot_services, efi_service_slot(EFI_BS_LOCATE_DEVICE_PATH), (u64)(uptr)ms_locate_device_path,
                   [](const uptr *s) {
                       return N(locate_device_path(slot_ptr(s[0], 16), slot_ptr(s[1], 4), slot_ptr(s[2], 4)));
                   });
        // The image is loaded from volume 0. Volume 1 is reached only when a device path names a
        // volume in front of the file.
        for (int i = 0; i < 2; i++) {
            auto f = std::make_unique<Fs>();
            f->handle = efi.new_handle();
            f->iface = efi.alloc_fw(0x10);
            efi.set_fn(f->iface, EFI_SIMPLE_FS_OPEN_VOLUME, (u64)(uptr)ms_open_volume,
                       [](const uptr *s) { return N(open_volume(slot32(s[0]), slot_ptr(s[1], 4))); });
            efi.add_protocol(f->handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, f->iface);
            world.fs.push_back(std::move(f));
        }
    }
    void TearDown() override
    {
        stub_opt_noinitrd = false;
        stub_opt_nochunk = false;
        dp_from_text_cache = 0;
    }

    // Offers an initrd of n bytes through LoadFile2. The pattern steps by 3, so bytes that are
    // shifted or missing show up in a comparison.
    void add_provider(size_t n)
    {
        world.initrd.resize(n);
        for (size_t i = 0; i < n; i++)
            world.initrd[i] = (u8)(i * 3);
        // 32-bit firmware reads the path pointer as four bytes: the image's
        // copy of the path is given a 32-bit alias, as it lies below 4 GiB
        // in the image.
        if (!efi.native64)
            fake_phys_map((u32)(uptr)initrd_media_device_path, (void *)initrd_media_device_path, 24);
        world.provider_handle = efi.new_handle();
        world.loader = efi.alloc_fw(8);
        efi.set_fn(world.loader, EFI_LOAD_FILE2_LOAD_FILE, (u64)(uptr)ms_load_file, [](const uptr *s) {
            // The third argument is the boot policy, which LoadFile2 requires to be false. Only
            // this 32-bit handler checks it; the 64-bit wrapper ignores it.
            EXPECT_EQ(s[2], 0u);
            return N(load_file(slot32(s[0]), slot32(s[1]), slot_ptr(s[3], 4), slot32(s[4])));
        });
        efi.add_protocol(world.provider_handle, EFI_LOAD_FILE2_PROTOCOL_GUID, world.loader);
    }
    // Not part of SetUp, because names are loaded both with and without a converter: without one
    // they go straight to Open on the image's volume.
    void add_dp_from_text()
    {
        world.dp_proto = efi.alloc_fw(0x10);
        efi.set_fn(world.dp_proto, EFI_DEVICE_PATH_FROM_TEXT_CONVERT, (u64)(uptr)ms_convert,
                   [](const uptr *s) { return (u32)convert(slot_ptr(s[0])); });
        efi.add_protocol(efi.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, world.dp_proto);
    }
    // Makes a new loaded image on volume 0 and points image at it, so a test can change its
    // options by calling this again.
    void set_options(const std::u16string &text) { image = efi.add_loaded_image(utf16le(text, false), world.fs[0]->handle); }
    // Creates or replaces a file and returns its contents for comparison. Different seeds keep
    // files apart, so data joined in the wrong order is noticed.
    std::vector<u8> file(int fs, const std::u16string &name, size_t n, u8 seed)
    {
        std::vector<u8> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = (u8)(seed + i * 7);
        world.fs[fs]->files[name] = v;
        return v;
    }
    std::vector<u8> at(u64 a, u64 n) { return std::vector<u8>(efi.bytes(a, n), efi.bytes(a, n) + n); }
};

TEST_P(Initrd, ProviderIsLoadedMeasuredAndPublished)
{
    add_provider(10000);
    // The options name a file that exists as well, so the empty opened list below proves that the
    // provider is taken first.
    set_options(u"initrd=\\a.img");
    file(0, u"\\a.img", 100, 1);
    initrd_location_table *t = nullptr;
    ASSERT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 10000u);
    EXPECT_EQ(at(t->base, 10000), world.initrd);
    // The table is the last pool block allocated and holds two 64-bit values, base and size, hence
    // 16 bytes.
    EXPECT_EQ(efi.table_for(KOVRA_EFI_INITRD_MEDIA_GUID), efi.pool.back().addr);
    EXPECT_EQ(efi.pool.back().size, 16u);
    EXPECT_EQ(efi.pool.back().type, EFI_LOADER_DATA);
    ASSERT_EQ(efi.page_calls.size(), 1u);
    // 10000 bytes do not fit in two pages (8192), so three are requested. The provider route goes
    // straight to the hard limit, which 32-bit firmware sees cut to the last byte below 4 GiB.
    EXPECT_EQ(efi.page_calls[0].pages, 3u);
    EXPECT_EQ(efi.page_calls[0].address_in, GetParam() ? ~0ull : 0xffffffffull);
    EXPECT_TRUE(world.opened.empty()); // the files are not looked at
    // Without a TCG2 protocol nothing is measured.
    EXPECT_EQ(efi.console_text(), "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_P(Initrd, ProviderInitrdIsMeasuredIntoPcr9)
{
    g_measures.clear();
    g_measure_status = EFI_SUCCESS;
    const u64 tcg2 = efi.alloc_fw(0x40);
    efi.set_fn(tcg2, EFI_TCG2_HASH_LOG_EXTEND_EVENT, (u64)(uptr)ms_hash_log_extend, [](const uptr *s) {
        // Flags, address and length are 64-bit pairs after the self pointer, which puts the event
        // pointer in slot 7, the last of the eight.
        return N(hash_log_extend(slot64(s[1], s[2]), slot64(s[3], s[4]), slot64(s[5], s[6]), slot_ptr(s[7], 39)));
    });
    efi.add_protocol(efi.new_handle(), EFI_TCG2_PROTOCOL_GUID, tcg2);
    add_provider(5000);
    initrd_location_table *t = nullptr;
    // An image of 0 is enough here, as the load options are not needed once the provider has
    // answered.
    ASSERT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(g_measures.size(), 1u);
    EXPECT_EQ(g_measures[0].addr, t->base);
    EXPECT_EQ(g_measures[0].len, 5000u);
    // The first four bytes hold 39, the size of the whole event, and the recorder copies just that
    // many bytes.
    const std::vector<u8> want = {39, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xec, 0x22, 0x3b, 0x8f,
                                  13, 0, 0, 0, 'K', 'o', 'v', 'r', 'a', ' ', 'i', 'n', 'i', 't', 'r', 'd', 0};
    EXPECT_EQ(g_measures[0].event, want);
    EXPECT_EQ(efi.console_text(), "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\r\n"
                                  "EFI stub: Measured initrd data into PCR 9\r\n");

    // A failed measurement warns and the initrd is still loaded.
    efi.output.clear();
    // Only the measurement fails from here on. The first message is the same as before and the
    // load still returns success.
    g_measure_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    EXPECT_EQ(efi.console_text(), "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\r\n"
                                  "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");

    // An empty initrd is not measured.
    g_measures.clear();
    // The size reported by the loading call counts, not the one from the size query: 5000 bytes
    // were announced, yet nothing is measured.
    world.load_reports_zero = true;
    ASSERT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    EXPECT_TRUE(g_measures.empty());
}

TEST_P(Initrd, ProviderMisbehaviourFailsWithLoadError)
{
    // 10000 bytes asked for: three pages, freed whenever the loading call
    // does not give back an initrd that lies within what it was asked for.
    const struct {
        const char *what;
        std::deque<efi_status_t> status;
        u64 reported;
        size_t freed_pages;
    } cases[] = {
        {"size query answers success", {EFI_SUCCESS, EFI_SUCCESS}, ~0ull, 0},
        {"loading call fails", {EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR}, ~0ull, 3},
        {"loaded size past the pages", {}, 20000, 3},
        {"loaded size one byte past the size asked", {}, 10001, 3},
    };
    add_provider(10000);
    for (const auto &c : cases) {
        world.load_status = c.status;
        world.load_reports = c.reported;
        efi.output.clear();
        efi.freed_pages.clear();
        initrd_location_table *t = nullptr;
        EXPECT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_LOAD_ERROR) << c.what;
        EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n") << c.what;
        EXPECT_EQ(t, nullptr) << c.what;
        EXPECT_TRUE(efi.tables.empty()) << c.what;
        if (c.freed_pages) {
            ASSERT_EQ(efi.freed_pages.size(), 1u) << c.what;
            EXPECT_EQ(efi.freed_pages[0].second, c.freed_pages) << c.what;
        } else {
            EXPECT_TRUE(efi.freed_pages.empty()) << c.what;
        }
    }
}

TEST_P(Initrd, ProviderWithoutMemoryUnderTheLimitFallsBackToTheFiles)
{
    add_provider(100);
    set_options(u"initrd=a");
    file(0, u"a", 10, 1);
    // Pages fail with EFI_NOT_FOUND: the provider counts as missing, the
    // files route opens the file and then reports its own failure.
    efi.page_status = EFI_NOT_FOUND;
    initrd_location_table *t = nullptr;
    EXPECT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_NOT_FOUND);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n"
                                  "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n");
    // Not a missing provider: other allocation failures end the boot.
    efi.output.clear();
    efi.page_status = EFI_OUT_OF_RESOURCES;
    // Without an image there are no options to search, so going on to the files would have ended
    // as "no initrd" with success. The error shows that this status does not count as a missing
    // provider.
    EXPECT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
    const std::vector<std::u16string> opened = {u"a"};
    EXPECT_EQ(world.opened, opened); // the first call went on to the files
}

TEST_P(Initrd, EmptyProviderInitrdIsPublishedWithSizeZero)
{
    add_provider(100);
    // The size query still announces 100 bytes; only the loading call says 0. The table is
    // published all the same, unlike the route over files, where empty files give no table.
    world.load_reports_zero = true;
    initrd_location_table *t = nullptr;
    ASSERT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 0u);
}

TEST_P(Initrd, NoInitrdAnywhere)
{
    // Having no initrd is not an error: the result is EFI_SUCCESS and the pointer stays null. A
    // caller has to test the pointer, not the status.
    initrd_location_table *t = nullptr;
    // No provider, no image (hand-over path).
    EXPECT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    // No item in the options.
    set_options(u"root=/dev/sda1 quiet");
    EXPECT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    // "noinitrd" looks at nothing.
    add_provider(100);
    // The provider added above would answer, so the empty list of offered sizes proves that the
    // option is checked before any firmware lookup.
    stub_opt_noinitrd = true;
    EXPECT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    EXPECT_TRUE(world.load_sizes_offered.empty());
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(efi.tables.empty());
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(Initrd, NullLoadOptionsWithASizeAreNoOptions)
{
    add_dp_from_text();
    // A null options pointer with a size of 64: reading by the size alone would go through address
    // 0.
    image = efi.add_loaded_image_raw(0, 64);
    // Starting at 1 shows that both outputs are cleared even when no file is found.
    u64 addr = 1, size = 1;
    // The 14 is the prefix length in bytes: seven UTF-16 units of two bytes each. EFI_NOT_READY
    // means that no file data was loaded, which efi_load_initrd_image turns into success without a
    // table.
    EXPECT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_NOT_READY);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    initrd_location_table *t = nullptr;
    EXPECT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(world.converted.empty());
    EXPECT_TRUE(efi.page_calls.empty());
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(Initrd, OptionsAtAnOddAddressAreSearchedAsTheyLie)
{
    const std::vector<u8> text = utf16le(u"x initrd=/a initrd=b", false);
    // One extra byte leaves room to start the text at base + 1. UTF-16 text at an odd address must
    // be read without assuming alignment.
    const u64 base = efi.alloc_fw(text.size() + 1);
    std::memcpy(efi.bytes(base + 1, text.size()), text.data(), text.size());
    image = efi.add_loaded_image_raw(base + 1, (u32)text.size());
    // The raw image is made without a device, so the handle of volume 0 is written in by hand at
    // the offset for the layout in use; the stub needs it to find the file system.
    efi.put_ptr(image + (efi.native64 ? EFI_LOADED_IMAGE_DEVICE_HANDLE.off64 : EFI_LOADED_IMAGE_DEVICE_HANDLE.off32),
                world.fs[0]->handle);
    file(0, u"a", 10, 1);
    file(0, u"b", 20, 2);
    u64 addr = 0, size = 0;
    ASSERT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 30u);
    const std::vector<std::u16string> opened = {u"a", u"b"};
    EXPECT_EQ(world.opened, opened);
}

TEST_P(Initrd, TwoFilesConcatenatedOnTheImagesVolume)
{
    add_dp_from_text();
    // The two items use different separators in front of the name. Both are dropped, so the files
    // are stored without them.
    set_options(u"root=x initrd=\\a.img initrd=/b.img");
    const auto a = file(0, u"a.img", 5000, 1), b = file(0, u"b.img", 3000, 2);
    initrd_location_table *t = nullptr;
    stub_loglevel = 10;
    ASSERT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->size, 8000u);
    std::vector<u8> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(at(t->base, 8000), want);
    // Leading separators are skipped; the name then goes to the converter.
    const std::vector<std::u16string> conv = {u"a.img", u"b.img"};
    EXPECT_EQ(world.converted, conv);
    const std::vector<std::u16string> opened = {u"a.img", u"b.img"};
    EXPECT_EQ(world.opened, opened);
    // 5000 bytes take two pages; 3000 more still fit in them.
    ASSERT_EQ(efi.page_calls.size(), 1u);
    // The files route tries the soft limit first, unlike the provider route, and here that
    // succeeds at once.
    EXPECT_EQ(efi.page_calls[0].address_in, 0x7fffffffu);
    EXPECT_EQ(efi.console_text(), "EFI stub: Loaded initrd from command line option\r\n");
    // Covers the volume handle as well as both file handles, as each of them is an object in the
    // world.
    for (auto &o : world.objs)
        EXPECT_TRUE(o->closed);
}

TEST_P(Initrd, BlockGrowsOnlyWhenTheLastPageIsFull)
{
    const u64 slot = efi.boot_services + (efi.native64 ? efi_service_slot(EFI_BS_ALLOCATE_PAGES).off64
                                                        : efi_service_slot(EFI_BS_ALLOCATE_PAGES).off32);
    // Saved before set_fn replaces the slot, since the hook passes each call on to the original.
    g_orig_allocate_pages = efi.get_ptr(slot);
    g_page_spread = 0;
    efi.set_fn(efi.boot_services, efi_service_slot(EFI_BS_ALLOCATE_PAGES), (u64)(uptr)ms_allocate_pages_spread,
               [](const uptr *s) {
                   // On 32-bit firmware the address is still a 64-bit value behind a pointer, so
                   // the hook lowers it in place and the original then reads the lowered limit.
                   u64 *a = static_cast<u64 *>(slot_ptr(s[3], 8));
                   *a -= (u64)g_page_spread++ * 0x1000000;
                   return N(call_original(g_orig_allocate_pages, s, 4));
               });
    set_options(u"initrd=a initrd=b initrd=c");
    file(0, u"a", 5000, 1);
    file(0, u"b", 3000, 2);
    file(0, u"c", 200, 3);
    u64 addr = 0, size = 0;
    // Files a and b make 8000 bytes and stay within two pages (8192). Adding c gives 8200, so a
    // block of three pages is allocated and the old two pages are freed after the copy.
    ASSERT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 8200u);
    ASSERT_EQ(efi.page_calls.size(), 2u);
    EXPECT_EQ(efi.page_calls[0].pages, 2u);
    EXPECT_EQ(efi.page_calls[1].pages, 3u);
    ASSERT_EQ(efi.freed_pages.size(), 1u);
    EXPECT_EQ(efi.freed_pages[0].second, 2u);
    // The freed block must be the old one. The spread of 16 MiB keeps the blocks apart, so stale
    // data in the old place cannot pass for a successful copy.
    EXPECT_NE(efi.freed_pages[0].first, addr);
    // The data loaded before the move came along with it.
    std::vector<u8> want = world.fs[0]->files[u"a"];
    for (auto n : {u"b", u"c"})
        want.insert(want.end(), world.fs[0]->files[n].begin(), world.fs[0]->files[n].end());
    EXPECT_EQ(at(addr, 8200), want);
}

TEST_P(Initrd, FileSizesThatCannotFitAreRefusedBeforeAllocating)
{
    // "a" loads 5000 bytes into two pages; "b" reports a size that wraps the
    // block's growth test or lies beyond any block under the limit.
    const struct {
        const char *what;
        // Whether file a is loaded ahead of b, so that the new size is added to 5000 bytes already
        // held.
        bool first;
        // 5000 + (2^64 - 101) wraps in the sum itself. 5000 + (2^64 - 5011) is 2^64 - 11, which
        // fits but wraps when rounded up to a page. A limit of 0xffffff is the last usable
        // address, so 0x1000000 bytes fit, and both limit cases ask for one byte more.
        u64 size, limit;
    } cases[] = {
        {"sum wraps", true, ~0ull - 100, ~0ull},
        {"page rounding wraps", true, ~0ull - 5000 - 10, ~0ull},
        {"the largest size alone", false, ~0ull, ~0ull},
        {"rounding of one file wraps", false, ~0ull - 10, ~0ull},
        {"beyond the limit", true, 0x1000000 - 5000 + 1, 0xffffff},
        {"beyond the limit alone", false, 0x1000001, 0xffffff},
    };
    for (const auto &c : cases) {
        set_options(c.first ? u"initrd=a initrd=b" : u"initrd=b");
        file(0, u"a", 5000, 1);
        file(0, u"b", 16, 2);
        // Only the reported size is false; b really holds 16 bytes. The refusal therefore has to
        // come from the reported number, before any read.
        world.reported_size = {{u"b", c.size}};
        world.reads.clear();
        efi.page_calls.clear();
        efi.freed_pages.clear();
        efi.output.clear();
        u64 addr = 1, size = 1;
        // Soft and hard limit are equal, so a retry at the hard limit cannot let a refused size
        // through.
        EXPECT_EQ(efi_load_option_files(image, u"initrd=", 14, c.limit, c.limit, &addr, &size), EFI_OUT_OF_RESOURCES)
            << c.what;
        EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n") << c.what;
        // Only the first file's block was allocated, and it alone is freed.
        ASSERT_EQ(efi.page_calls.size(), c.first ? 1u : 0u) << c.what;
        if (c.first) {
            EXPECT_EQ(efi.page_calls[0].pages, 2u) << c.what;
            ASSERT_EQ(efi.freed_pages.size(), 1u) << c.what;
            EXPECT_EQ(efi.freed_pages[0].second, 2u) << c.what;
        } else {
            EXPECT_TRUE(efi.freed_pages.empty()) << c.what;
        }
        EXPECT_EQ(world.reads.size(), c.first ? 1u : 0u) << c.what << ": nothing of b is read";
        for (auto &o : world.objs)
            EXPECT_TRUE(o->closed) << c.what;
    }
}

TEST_P(Initrd, LargestBlockUnderTheLimitIsStillAllocated)
{
    // Exactly the bytes below a limit of 16 MiB - 1: allowed, and asked for.
    set_options(u"initrd=b");
    file(0, u"b", 16, 2);
    // Addresses 0 to 0xffffff are exactly 0x1000000 bytes, or 0x1000 pages. One byte more is
    // refused in the test above, so the two tests fix the boundary from both sides.
    world.reported_size = {{u"b", 0x1000000}};
    // The allocation is made to fail so that no block of this size is needed; the request itself
    // is what counts. With equal limits it is made only once.
    efi.page_status = EFI_OUT_OF_RESOURCES;
    u64 addr = 1, size = 1;
    EXPECT_EQ(efi_load_option_files(image, u"initrd=", 14, 0xffffff, 0xffffff, &addr, &size), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(efi.page_calls.size(), 1u);
    EXPECT_EQ(efi.page_calls[0].pages, 0x1000u);
}

TEST_P(Initrd, ItemSearchAndNames)
{
    // Each case pairs an option text with the names that must reach Open, in that order. The files
    // are created from the expected names, so a wrongly cut name fails to open.
    struct {
        std::u16string options;
        std::vector<std::u16string> opened;
    } cases[] = {
        {u"initrd=", {}},                          // nothing after the prefix
        {u"xinitrd=a", {u"a"}},                    // inside a longer word
        {u"initrd=a\nb initrd=c", {u"a", u"c"}},   // line feed ends a name
        {std::u16string(u"initrd=a") + u'\0' + u"initrd=b", {u"a", u"b"}},
        {u"initrd=//\\\\d/e", {u"d\\e"}},          // separators skipped, '/' becomes '\'
    };
    for (auto &c : cases) {
        world.opened.clear();
        world.fs[0]->files.clear();
        // Three bytes in each file, so the total size gives the number of files loaded.
        for (auto &n : c.opened)
            world.fs[0]->files[n] = {1, 2, 3};
        set_options(c.options);
        u64 addr = 1, size = 1;
        const efi_status_t s = efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size);
        // A prefix with no name after it opens nothing and counts as no file at all, not as an
        // error of its own.
        EXPECT_EQ(s, c.opened.empty() ? EFI_NOT_READY : EFI_SUCCESS);
        EXPECT_EQ(world.opened, c.opened);
        EXPECT_EQ(size, 3 * c.opened.size());
    }
}

TEST_P(Initrd, LongNameIsCutAt255UnitsAndTheSearchResumesAfterThem)
{
    const std::u16string name(300, u'n');
    // The rest of the long name holds an item of its own.
    std::u16string opts = u"initrd=" + name.substr(0, 255) + u"initrd=z";
    set_options(opts + std::u16string(u" "));
    // Keyed by exactly 255 units: a name that is one unit longer or shorter would not be found.
    // The two one-byte files keep the load itself trivial.
    world.fs[0]->files[name.substr(0, 255)] = {9};
    world.fs[0]->files[u"z"] = {8};
    u64 addr = 0, size = 0;
    ASSERT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_SUCCESS);
    const std::vector<std::u16string> want = {name.substr(0, 255), u"z"};
    EXPECT_EQ(world.opened, want);
}

TEST_P(Initrd, FilePathOnAnotherVolume)
{
    add_dp_from_text();
    set_options(u"initrd=fs1:\\boot\\x.img");
    // The name keeps its leading separator here, because "fs1:" comes first in the item and the
    // converter puts the rest into the file node unchanged.
    const auto x = file(1, u"\\boot\\x.img", 10, 4);
    u64 addr = 0, size = 0;
    // The image lies on volume 0, where no such file exists, so success means that the volume node
    // of the converted path was followed.
    ASSERT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_SUCCESS);
    EXPECT_EQ(at(addr, 10), x);
    // The device-path-from-text protocol is looked up once.
    EXPECT_NE(dp_from_text_cache, 0u);
}

TEST_P(Initrd, ChunkedReadsUnlessNochunk)
{
    set_options(u"initrd=big");
    file(0, u"big", 3 * 0x100000, 5);
    u64 addr = 0, size = 0;
    ASSERT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_SUCCESS);
    // By default a read asks for at most 1 MiB, so 3 MiB take three calls. With the nochunk option
    // the whole rest is asked for at once.
    const std::vector<u64> three = {0x100000, 0x100000, 0x100000};
    EXPECT_EQ(world.reads, three);
    EXPECT_EQ(at(addr, size), world.fs[0]->files[u"big"]);

    world.reads.clear();
    stub_opt_nochunk = true;
    ASSERT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_SUCCESS);
    const std::vector<u64> one = {3 * 0x100000};
    EXPECT_EQ(world.reads, one);

    // Short reads go on from where the firmware stopped.
    world.reads.clear();
    // The firmware delivers at most 1.5 MiB. The first read asks for 3 MiB and gets half, so the
    // second must ask for the remaining 0x180000 at the advanced buffer address.
    world.max_piece = 0x180000;
    ASSERT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_SUCCESS);
    const std::vector<u64> two = {0x300000, 0x180000};
    EXPECT_EQ(world.reads, two);
    EXPECT_EQ(at(addr, size), world.fs[0]->files[u"big"]);
}

TEST_P(Initrd, SoftLimitFallsBackToTheHardLimitOnlyWhenOutOfResources)
{
    set_options(u"initrd=a");
    file(0, u"a", 10, 1);
    u64 addr = 0, size = 0;
    efi.page_status = EFI_OUT_OF_RESOURCES;
    // The first attempt is made under 0x7fffffff and the second under the hard limit, which 32-bit
    // firmware gets cut to 0xffffffff. When both fail, only one message is printed.
    EXPECT_EQ(efi_load_option_files(image, u"initrd=", 14, 0x7fffffff, ~0ull, &addr, &size), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(efi.page_calls.size(), 2u);
    EXPECT_EQ(efi.page_calls[0].address_in, 0x7fffffffu);
    EXPECT_EQ(efi.page_calls[1].address_in, GetParam() ? ~0ull : 0xffffffffull);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");

    efi.page_calls.clear();
    // Any other status is final: a single attempt is made even though the hard limit is higher.
    efi.page_status = EFI_NOT_FOUND;
    EXPECT_EQ(efi_load_option_files(image, u"initrd=", 14, 0x7fffffff, ~0ull, &addr, &size), EFI_NOT_FOUND);
    EXPECT_EQ(efi.page_calls.size(), 1u);
}

TEST_P(Initrd, FileFailuresPrintTheirMessageThenTheInitrdLine)
{
    struct {
        const char *what;
        const char *message;
        efi_status_t status;
    } cases[] = {
        {"open", "EFI stub: ERROR: Failed to open file: missing\r\n", EFI_NOT_FOUND},
        // Firmware that writes a handle where its Open fails: the handle is
        // not the stub's to close.
        {"open writes a handle", "EFI stub: ERROR: Failed to open file: missing\r\n", EFI_NOT_FOUND},
        {"open volume writes a handle", "EFI stub: ERROR: Failed to open volume\r\n", EFI_DEVICE_ERROR},
        {"info", "EFI stub: ERROR: Failed to get file info\r\n", EFI_DEVICE_ERROR},
        {"read", "EFI stub: ERROR: Failed to read file\r\n", EFI_DEVICE_ERROR},
        {"empty read", "EFI stub: ERROR: Failed to read file\r\n", EFI_DEVICE_ERROR},
        {"bad node", "EFI stub: WARNING: Unexpected device path node type: (3, b)\r\n", EFI_LOAD_ERROR},
    };
    for (auto &c : cases) {
        const std::string what = c.what;
        efi.output.clear();
        efi.freed_pages.clear();
        world.objs.clear();
        world.get_info_status = what == "info" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        world.read_status = what == "read" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        world.read_nothing = what == "empty read";
        world.failed_open_writes_handle = what.find("writes a handle") != std::string::npos;
        world.fs[0]->open_volume_status = what == "open volume writes a handle" ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        if (what == "bad node" && !world.dp_proto)
            add_dp_from_text();
        file(0, u"ok", 5000, 1);
        file(0, u"b", 10, 1);
        set_options(what.rfind("open", 0) == 0 ? u"initrd=ok initrd=missing"
                                   : what == "bad node" ? u"initrd=ok initrd=net:x" : u"initrd=ok initrd=b");
        initrd_location_table *t = nullptr;
        const efi_status_t s = efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t);
        EXPECT_EQ(s, c.status) << what;
        char line[96];
        std::snprintf(line, sizeof line, "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n",
                      (unsigned long long)c.status);
        EXPECT_EQ(efi.console_text(), std::string(c.message) + line) << what;
        EXPECT_EQ(t, nullptr);
        size_t handed_out = 0;
        for (auto &o : world.objs) {
            EXPECT_EQ(o->closed, !o->from_failed_open) << what;
            handed_out += o->from_failed_open;
        }
        EXPECT_EQ(handed_out, world.failed_open_writes_handle ? 1u : 0u) << what;
    }
}

TEST_P(Initrd, NoFileSystemOnTheImagesDeviceIsNoInitrd)
{
    set_options(u"initrd=a");
    // Replaces the image made above by one on a new handle that carries no file system protocol.
    // The message is printed, yet the outcome is that of a boot without an initrd.
    image = efi.add_loaded_image(utf16le(u"initrd=a", false), efi.new_handle()); // a device without a file system
    initrd_location_table *t = nullptr;
    EXPECT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    EXPECT_EQ(t, nullptr);
}

TEST_P(Initrd, AllFilesEmptyIsNoInitrd)
{
    set_options(u"initrd=e1 initrd=e2");
    world.fs[0]->files[u"e1"] = {};
    world.fs[0]->files[u"e2"] = {};
    initrd_location_table *t = nullptr;
    // Empty files are opened but need no pages, so nothing is allocated and no table is published.
    EXPECT_EQ(efi_load_initrd_image(image, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);
    EXPECT_TRUE(efi.page_calls.empty());
    EXPECT_EQ(t, nullptr);
    u64 addr = 1, size = 1;
    EXPECT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, &addr, &size), EFI_NOT_READY);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(size, 0u);
    // Both output pointers are required; a null one is refused before anything is loaded.
    EXPECT_EQ(efi_load_option_files(image, u"initrd=", 14, ~0ull, ~0ull, nullptr, &size), EFI_INVALID_PARAMETER);
}

TEST_P(Initrd, TableFailuresFreeTheInitrd)
{
    add_provider(100);
    initrd_location_table *t = nullptr;
    // The initrd and the table's pool block both exist when publishing fails, so both must be
    // released. The check for live pool blocks covers the table and the freed pages cover the
    // data.
    efi.install_script = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.freed_pages.size(), 1u);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
    EXPECT_EQ(efi.console_text(), "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\r\n"
                                  "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
    // Now the table's own allocation fails after the initrd has been loaded. Only the pages are
    // left to free, which brings the count to two.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.freed_pages.size(), 2u);
    EXPECT_EQ(t, nullptr);
}

TEST_P(Initrd, TableFailuresFreeTheProvidersPagesAsAllocated)
{
    // 10000 bytes asked for: three pages, whatever size up to that the
    // loading call reports afterwards.
    const struct {
        bool zero;
        u64 reported;
    } cases[] = {{true, ~0ull}, {false, 100}, {false, 5000}, {false, 10000}};
    add_provider(10000);
    for (const auto &c : cases) {
        world.load_reports_zero = c.zero;
        world.load_reports = c.reported;
        efi.freed_pages.clear();
        efi.page_calls.clear();
        efi.install_script = {EFI_OUT_OF_RESOURCES};
        initrd_location_table *t = nullptr;
        EXPECT_EQ(efi_load_initrd_image(0, 0x7fffffff, ~0ull, &t), EFI_OUT_OF_RESOURCES) << c.reported;
        ASSERT_EQ(efi.page_calls.size(), 1u);
        EXPECT_EQ(efi.page_calls[0].pages, 3u);
        ASSERT_EQ(efi.freed_pages.size(), 1u) << c.reported;
        EXPECT_EQ(efi.freed_pages[0].second, 3u) << c.reported;
    }
}

INSTANTIATE_BOTH_LAYOUTS(Initrd);

} // namespace
