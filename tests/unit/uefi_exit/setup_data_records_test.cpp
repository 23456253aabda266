// Option-ROM and Apple-properties records and their place in the chain,
// and the memory-acceptance call.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "boot_params.h"
#include "efi_console.h"
#include "efi_exit_boot.h"
#include "efi_protocols_io.h"
#include "efi_setup_data.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fw_hooks.h"
#include "unaccepted_memory.h"
#include "../uefi/uefi_fixture.h"

namespace {

// Apple properties protocol: get_all reports the sizes in `sizes`, one per
// call, and answers EFI_BUFFER_TOO_SMALL while the caller's size is short.
struct Apple {
    u64 iface = 0;
    std::deque<u32> sizes;
    std::vector<u32> calls; // the size the caller offered
    u8 fill = 0x5a;
    efi_status_t fail = EFI_SUCCESS; // returned instead of filling the buffer
    bool always_too_small = false;   // EFI_BUFFER_TOO_SMALL whatever the size
} *g_apple;

// Both layouts end up here: ms_apple_get_all is the entry with the Microsoft calling convention,
// and the lambda in add_apple unpacks the argument slots for the other one.
efi_status_t apple_get_all(void *buf, u32 *size)
{
    Apple &a = *g_apple;
    a.calls.push_back(*size);
    // A caller that retries without end would hang the test run, so after 50 calls this becomes an
    // ordinary failure.
    if (a.calls.size() > 50) {
        ADD_FAILURE() << "get_all called without end";
        return EFI_DEVICE_ERROR;
    }
    // The last size stays in the queue and answers all later calls: {100, 120} gives 100, 120, 120
    // and so on. The queue must hold at least one entry when the caller gets here, since front()
    // on an empty deque is undefined.
    const u32 need = a.sizes.front();
    if (a.sizes.size() > 1)
        a.sizes.pop_front();
    if (!buf || *size < need || a.always_too_small) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    // The size check comes first, so a scripted failure leaves the size query working and hits the
    // fetch into a real buffer.
    if (a.fail != EFI_SUCCESS)
        return a.fail;
    std::memset(buf, a.fill, need);
    *size = need;
    return EFI_SUCCESS;
}
u64 MSABI ms_apple_get_all(void *, void *buf, u32 *size) { return apple_get_all(buf, size); }

// Answers the memory-acceptance call with a chosen status and records the self pointer of each
// call.
struct Accept {
    u64 iface = 0;
    efi_status_t status = EFI_SUCCESS;
    std::vector<u64> calls;
} *g_accept;
u64 MSABI ms_accept(u64 self)
{
    g_accept->calls.push_back(self);
    return g_accept->status;
}

class SetupData : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    FwHooks hooks{efi};
    std::unique_ptr<boot_params> bp{new boot_params()};
    Apple apple;
    Accept accept;

    void SetUp() override
    {
        stub_loglevel = 7;
        unaccepted_table = nullptr;
        // The protocol callbacks are plain functions that capture nothing, so they reach the state
        // of the running test through these globals. They have to be set before any protocol call
        // is made.
        g_apple = &apple;
        g_accept = &accept;
    }

    // Stores the string as UTF-16LE in firmware memory and points the system table's vendor field
    // at it. The field's offset depends on the layout.
    void set_vendor(const std::u16string &v)
    {
        const std::vector<u8> b = utf16le(v);
        const u64 s = efi.alloc_fw(b.size());
        std::memcpy(efi.bytes(s, b.size()), b.data(), b.size());
        efi.put_ptr(efi.systab + (efi.native64 ? EFI_ST_FW_VENDOR.off64 : EFI_ST_FW_VENDOR.off32), s);
    }
    void add_apple(u64 version, std::deque<u32> sizes)
    {
        apple.iface = efi.alloc_fw(0x28);
        apple.sizes = std::move(sizes);
        // The version is at offset 0 of the interface, which lets ApplePropertiesRefusals change
        // it later by writing to apple.iface again.
        efi.put_ptr(apple.iface, version);
        efi.set_fn(apple.iface, EFI_APPLE_PROPERTIES_GET_ALL, (u64)(uptr)ms_apple_get_all, [](const uptr *s) {
            // Slot 0 holds the self pointer, so the buffer and the size pointer are in slots 1 and
            // 2.
            return efi_status_narrow(apple_get_all(slot_ptr(s[1]), (u32 *)slot_ptr(s[2], 4)));
        });
        efi.add_protocol(efi.new_handle(), APPLE_PROPERTIES_PROTOCOL_GUID, apple.iface);
    }
    const setup_data *node(u64 a) { return efi.at<setup_data>(a); }
};

TEST_P(SetupData, RomRecordsFollowTheLoadersNodeInHandleOrderThenAppleThenE820)
{
    // 16 bytes are a bare setup_data header (next, type, len), so the loader's node has no
    // payload. The new records must be hung behind it, not put in its place.
    const u64 loader = efi.alloc_fw(16);
    bp->hdr.setup_data = loader;

    PciDev &a = hooks.add_pci(1, 0x0300);
    a.vendor = 0x1af4;
    a.devid = 0x1050;
    a.segment = 0;
    a.bus = 1;
    a.device = 2;
    a.function = 3;
    hooks.give_rom(a, 0x200, 0x40);
    hooks.add_pci(0, 0x0600); // no ROM
    PciDev &b = hooks.add_pci(2, 0x0200);
    b.segment = 1;
    b.bus = 0x20;
    b.device = 0x1f;
    b.function = 7;
    hooks.give_rom(b, 0x1000000); // exactly the limit
    PciDev &big = hooks.add_pci(3, 0x0200);
    // One byte over the limit, so this device gets no record. The check is that the second
    // record's next leads straight to the Apple node.
    hooks.give_rom(big, 0x1000001);

    efi_setup_pci_roms(bp.get());
    set_vendor(u"Apple");
    add_apple(0x10000, {100});
    efi_setup_apple_properties(bp.get());
    // An exit with 130 entries appends the e820 extension last.
    for (unsigned i = 0; i < 130; i++)
        efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x1000000 + 2 * i * 0x1000, 1);
    // The one-page regions lie on every second page and cannot be merged, so all 130 stay
    // separate. The e820 table inside boot_params holds 128 entries, and the rest has to go into
    // the extension node.
    ASSERT_EQ(exit_boot(bp.get(), 1), EFI_SUCCESS);

    const u64 r1 = node(loader)->next;
    ASSERT_NE(r1, 0u);
    const auto *rom1 = efi.at<pci_setup_rom>(r1);
    EXPECT_EQ(rom1->type, SETUP_PCI);
    // len leaves out the 16-byte setup_data header. The record's own fields take 0x30 bytes and
    // the image starts at 0x40, so a 0x200-byte image gives len 0x230 and a pool block of 0x240
    // bytes.
    EXPECT_EQ(rom1->len, 0x200u + 0x30u);
    EXPECT_EQ(rom1->vendor, 0x1af4u);
    EXPECT_EQ(rom1->devid, 0x1050u);
    EXPECT_EQ(rom1->reserved, 0u);
    EXPECT_EQ(rom1->rom_size, 0x200u);
    EXPECT_EQ(rom1->pci_segment, 0u);
    EXPECT_EQ(rom1->pci_bus, 1u);
    EXPECT_EQ(rom1->pci_device, 2u);
    EXPECT_EQ(rom1->pci_function, 3u);
    EXPECT_EQ(std::memcmp(efi.bytes(r1 + 0x40, 0x200), efi.bytes(a.rom_image, 0x200), 0x200), 0);
    EXPECT_EQ(efi.pool_block(r1)->size, 0x240u);
    EXPECT_EQ(efi.pool_block(r1)->type, EFI_LOADER_DATA);

    const u64 r2 = rom1->next;
    ASSERT_NE(r2, 0u);
    const auto *rom2 = efi.at<pci_setup_rom>(r2);
    EXPECT_EQ(rom2->rom_size, 0x1000000u);
    EXPECT_EQ(rom2->len, 0x1000030u);
    // Upper halves are zero also where the firmware wrote 32-bit values.
    EXPECT_EQ(rom2->pci_segment, 1u);
    EXPECT_EQ(rom2->pci_bus, 0x20u);
    EXPECT_EQ(rom2->pci_device, 0x1fu);
    EXPECT_EQ(rom2->pci_function, 7u);

    const u64 props = rom2->next;
    ASSERT_NE(props, 0u);
    EXPECT_EQ(node(props)->type, SETUP_APPLE_PROPERTIES);
    EXPECT_EQ(node(props)->len, 100u);
    // The payload follows the 16-byte header, and index 99 is its last byte, so this shows that
    // the fetch filled all 100 bytes.
    EXPECT_EQ(efi.bytes(props + 16, 100)[99], 0x5au);

    const u64 ext = node(props)->next;
    ASSERT_NE(ext, 0u);
    EXPECT_EQ(node(ext)->type, SETUP_E820_EXT);
    EXPECT_EQ(node(ext)->next, 0u);
    EXPECT_TRUE(efi.output.empty());
}

// The chain is the loader's: a link to a record that may not be followed
// ends it, and the stub's record takes that link's place. Nothing is mapped
// at the refused addresses (on the identity-mapped fake a read there
// faults). With no address width reported the limit is 2^47 on 64-bit
// firmware; on 32-bit firmware it is 4 GiB, as the stub then runs on the
// 32-bit head's identity map of the first 4 GiB.
TEST_P(SetupData, AppendEndsTheLoadersChainAtTheLastRecordThatMayBeFollowed)
{
    const u64 TOP = GetParam() ? 1ull << 47 : 1ull << 32;
    constexpr u64 GARBAGE = 0x4141414141414141ull;
    const u64 HIGH = TOP - 0x100;
    constexpr u64 LOADER = 1; // the loader's record below
    const struct {
        const char *name;
        u64 head;     // LOADER, HIGH or an address of its own
        u64 next;     // the loader's record's next
        u32 high_len; // len of the record at HIGH
        u64 want_at;  // the link that takes the stub's record: 0 the head, else the record's
    } cases[] = {
        {"head not canonical", GARBAGE, 0, 0, 0},
        {"head at the limit", TOP, 0, 0, 0},
        {"head whose data runs past the limit", HIGH, 0, 0x100 - 15, 0},
        {"next not canonical", LOADER, GARBAGE, 0, LOADER},
        {"next beyond the limit", LOADER, TOP + 0x1000, 0, LOADER},
        {"next whose data runs past the limit", LOADER, HIGH, 0x100 - 15, LOADER},
        {"next that ends at the limit, then garbage", LOADER, HIGH, 0x100 - 16, HIGH},
        {"the chain's end", LOADER, 0, 0, LOADER},
    };
    fake_cpu_reset();
    std::vector<u8> high(0x100);
    fake_phys_map(HIGH, high.data(), high.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(high.begin(), high.end(), 0);
        auto *hi = reinterpret_cast<setup_data *>(high.data());
        hi->len = c.high_len;
        hi->next = GARBAGE;
        const u64 loader = efi.alloc_fw(16);
        const_cast<setup_data *>(node(loader))->next = c.next;
        bp->hdr.setup_data = c.head == LOADER ? loader : c.head;
        const u64 rec = efi.alloc_fw(16);
        setup_data_append(bp.get(), rec);
        const u64 at = c.want_at == LOADER ? loader : c.want_at;
        EXPECT_EQ(at ? node(at)->next : bp->hdr.setup_data, rec);
        if (at != loader && c.head == LOADER) {
            EXPECT_EQ(node(loader)->next, c.next);
        }
    }
}

TEST_P(SetupData, RomDeviceFailuresSkipOnlyThatDevice)
{
    struct {
        // The config-space offset whose read fails: 0 is the vendor ID and 2 the device ID.
        u32 bad_read; // 0xffff: none
        bool bad_location;
        bool bad_alloc;
        const char *message;
    } cases[] = {
        {0, false, false, "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {2, false, false, "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {0xffff, true, false, ""},
        {0xffff, false, true, "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
    };
    for (auto &c : cases) {
        FwHooks &h = hooks;
        // Each case starts with just its own two devices. Clearing the list destroys the PciDev
        // objects of the case before, so no reference to them may be kept across this line.
        h.pci.clear();
        efi.handles.clear();
        efi.output.clear();
        bp->hdr.setup_data = 0;
        PciDev &bad = h.add_pci(1, 0x0200);
        h.give_rom(bad, 0x100);
        if (c.bad_read != 0xffff)
            bad.read_status[c.bad_read] = EFI_DEVICE_ERROR;
        bad.location_status = c.bad_location ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        PciDev &good = h.add_pci(1, 0x0200);
        // The two images differ in size, so a rom_size of 0x80 proves that the surviving record
        // belongs to the good device.
        h.give_rom(good, 0x80);
        // Pool calls: the handle buffer, then the first record.
        efi.pool_script = c.bad_alloc ? std::deque<efi_status_t>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES}
                                      : std::deque<efi_status_t>{};
        // The records of earlier cases are still allocated, because only the chain head was reset.
        // The count is therefore compared with this starting value and not with zero.
        const size_t live = efi.live_pool_blocks();
        efi_setup_pci_roms(bp.get());
        EXPECT_EQ(efi.console_text(), c.message);
        ASSERT_NE(bp->hdr.setup_data, 0u);
        EXPECT_EQ(efi.at<pci_setup_rom>(bp->hdr.setup_data)->rom_size, 0x80u);
        EXPECT_EQ(node(bp->hdr.setup_data)->next, 0u);
        // Only the good record stays allocated.
        EXPECT_EQ(efi.live_pool_blocks(), live + 1);
    }
}

TEST_P(SetupData, RomHandleBufferFailures)
{
    PciDev &d = hooks.add_pci(1, 0x0200);
    hooks.give_rom(d, 0x10);
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    efi_setup_pci_roms(bp.get());
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
    efi.output.clear();
    // Here a failure of the second lookup prints nothing, unlike in efi_pci_quiesce_dma(), but the
    // handle buffer must still be freed.
    efi.locate_handle_script = {EFI_SUCCESS, EFI_DEVICE_ERROR};
    efi_setup_pci_roms(bp.get());
    EXPECT_TRUE(efi.output.empty());
    EXPECT_EQ(bp->hdr.setup_data, 0u);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
}

TEST_P(SetupData, ApplePropertiesOnlyOnApplesFirmware)
{
    add_apple(0x10000, {64});
    // "Apple Inc." begins with the wanted name and "Appl" is the beginning of it, so a comparison
    // of prefixes in either direction would let one of them through.
    for (const std::u16string v : {u"Apple Inc.", u"Appl", u"EDK II"}) {
        set_vendor(v);
        efi_setup_apple_properties(bp.get());
        EXPECT_EQ(bp->hdr.setup_data, 0u);
    }
    // The vendor is checked before the protocol is asked for anything.
    EXPECT_TRUE(apple.calls.empty());
    set_vendor(u"Apple");
    efi_setup_apple_properties(bp.get());
    ASSERT_NE(bp->hdr.setup_data, 0u);
    EXPECT_EQ(node(bp->hdr.setup_data)->len, 64u);
}

TEST_P(SetupData, ApplePropertiesGrowingBlob)
{
    set_vendor(u"Apple");
    // The query reports 100, so 16 + 100 = 116 bytes are allocated. The fetch is refused with 120,
    // that block is freed, and 16 + 120 = 136 bytes hold the second try, which succeeds.
    add_apple(0x10000, {100, 120});
    efi_setup_apple_properties(bp.get());
    ASSERT_NE(bp->hdr.setup_data, 0u);
    EXPECT_EQ(node(bp->hdr.setup_data)->len, 120u);
    EXPECT_EQ(node(bp->hdr.setup_data)->next, 0u);
    ASSERT_EQ(efi.pool.size(), 2u);
    EXPECT_EQ(efi.pool[0].size, 116u);
    EXPECT_TRUE(efi.pool[0].freed);
    EXPECT_EQ(efi.pool[1].size, 136u);
    EXPECT_FALSE(efi.pool[1].freed);
    EXPECT_EQ(efi.pool[1].addr, bp->hdr.setup_data);
    const std::vector<u32> calls = {0, 100, 120};
    EXPECT_EQ(apple.calls, calls);
}

TEST_P(SetupData, ApplePropertiesThatNeverFitAreGivenUp)
{
    set_vendor(u"Apple");
    const struct {
        const char *what;
        std::deque<u32> sizes; // reported by the size query, then per fetch
        // Needed for the shrinking case: a buffer of 64 bytes would otherwise satisfy a need of 32
        // and the fetch would succeed.
        bool always_too_small;
        // Leaves out the size query, hence the 1 + below. For the growing sizes the query gives
        // 10, and fetches with 10, 20, 30 and 40 are each refused with a larger size before the
        // caller gives up.
        size_t fetches;
    } cases[] = {
        {"the same size refused again", {64}, true, 1},
        {"a smaller size", {64, 32}, true, 1},
        {"a size that keeps growing", {10, 20, 30, 40, 50, 60, 70}, false, 4},
    };
    // The empty queue is filled by each case before the first call reads it.
    add_apple(0x10000, {});
    for (const auto &c : cases) {
        apple.sizes = c.sizes;
        apple.always_too_small = c.always_too_small;
        apple.calls.clear();
        efi_setup_apple_properties(bp.get());
        EXPECT_EQ(apple.calls.size(), 1 + c.fetches) << c.what;
        EXPECT_EQ(bp->hdr.setup_data, 0u) << c.what;
        EXPECT_EQ(efi.live_pool_blocks(), 0u) << c.what;
        EXPECT_TRUE(efi.output.empty()) << c.what;
    }
}

TEST_P(SetupData, ApplePropertiesRefusals)
{
    set_vendor(u"Apple");
    efi_setup_apple_properties(bp.get()); // no protocol: silent
    EXPECT_TRUE(efi.output.empty());

    add_apple(0x20000, {10});
    efi_setup_apple_properties(bp.get());
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Unsupported properties proto version\r\n");
    efi.output.clear();

    efi.put_ptr(apple.iface, 0x10000);
    // The size query still answers 10, so the failure hits the allocation of the properties
    // buffer.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    efi_setup_apple_properties(bp.get());
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n");
    efi.output.clear();

    // A size of zero means there are no properties: no node is added and nothing is printed.
    apple.sizes = {0};
    efi_setup_apple_properties(bp.get());
    EXPECT_TRUE(efi.output.empty());
    EXPECT_EQ(bp->hdr.setup_data, 0u);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);

    // A failed fetch hands nothing on: the buffer holds no properties.
    apple.sizes = {64};
    apple.fail = EFI_DEVICE_ERROR;
    efi_setup_apple_properties(bp.get());
    EXPECT_EQ(bp->hdr.setup_data, 0u);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
}

TEST_P(SetupData, MemoryAcceptanceProtocol)
{
    efi_memory_acceptance_call(); // none: nothing printed
    EXPECT_TRUE(efi.output.empty());

    accept.iface = efi.alloc_fw(8);
    efi.set_fn(accept.iface, EFI_MEMORY_ACCEPT_FIRST, (u64)(uptr)ms_accept, [](const uptr *s) {
        g_accept->calls.push_back(slot32(s[0]));
        return efi_status_narrow(g_accept->status);
    });
    efi.add_protocol(efi.new_handle(), EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID, accept.iface);
    efi_memory_acceptance_call();
    EXPECT_TRUE(efi.output.empty());
    accept.status = EFI_DEVICE_ERROR;
    efi_memory_acceptance_call();
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
    // The call made before the protocol was added left no entry. The two later ones each pass the
    // interface's own address as self.
    const std::vector<u64> calls = {accept.iface, accept.iface};
    EXPECT_EQ(accept.calls, calls);
}

INSTANTIATE_BOTH_LAYOUTS(SetupData);

} // namespace
