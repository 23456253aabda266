// The UEFI memory map as the stub reads it: the randomised allocation of
// the kernel's place (slot counting over conventional memory, mirrored,
// soft-reserved and hot-pluggable descriptors) and the e820 conversion of
// the final map (merging, the SETUP_E820_EXT overflow). The slot chosen must
// be free conventional memory inside the bounds asked for; every e820 entry
// must be covered by descriptors of that kind.
//
// Input: layout byte (bit 0: 32-bit firmware), the firmware's descriptor
// stride (a byte, added to the descriptor's size: any stride up to 120
// bytes wider, odd ones too), allocation size,
// alignment (log2), seed and bounds, then descriptors (type byte,
// attribute byte, address, pages).
#include <cstring>

#include "boot_params.h"
#include "efi_exit_boot.h"
#include "efi_memory.h"
#include "efi_random.h"
#include "fake_cpu.h"
#include "fake_efi.h"
#include "fuzz_support.h"
#include "unaccepted_memory.h"

namespace {
constexpr u64 U64_MAX = ~0ull;
u64 end_of(u64 s, u64 z) { return z > U64_MAX - s ? U64_MAX : s + z; }
u64 bytes_of(u64 pages) { return pages > (U64_MAX >> 12) ? U64_MAX : pages << 12; }

u64 attr_of(u8 b)
{
    u64 a = 0;
    if (b & 1) a |= EFI_MEMORY_MORE_RELIABLE;
    if (b & 2) a |= EFI_MEMORY_SP;
    if (b & 4) a |= EFI_MEMORY_HOT_PLUGGABLE;
    if (b & 8) a |= 0xf; // cacheability bits
    return a;
}

void check_e820(const std::vector<efi_memory_desc> &map, const boot_params &bp, const std::vector<u8> &ext)
{
    std::vector<e820_entry> out(bp.e820_table, bp.e820_table + bp.e820_entries);
    if (bp.hdr.setup_data) {
        const setup_data *sd = reinterpret_cast<const setup_data *>(ext.data());
        FUZZ_CHECK(sd->type == SETUP_E820_EXT && sd->len % sizeof(e820_entry) == 0 &&
                       sizeof(setup_data) + sd->len <= ext.size(), "extension record");
        const e820_entry *e = reinterpret_cast<const e820_entry *>(ext.data() + sizeof(setup_data));
        out.insert(out.end(), e, e + sd->len / sizeof(e820_entry));
    }
    for (const e820_entry &e : out) {
        // Walk the entry's range through descriptors of its kind.
        u64 at = e.addr;
        const u64 end = end_of(e.addr, e.size);
        for (bool moved = true; at < end && moved;) {
            moved = false;
            for (const efi_memory_desc &d : map) {
                if (efi_e820_type(d.type, d.attribute) != e.type)
                    continue;
                u64 de = end_of(d.phys_addr, bytes_of(d.num_pages));
                if (d.phys_addr <= at && at < de) {
                    at = de;
                    moved = true;
                }
            }
        }
        FUZZ_CHECK(at >= end, "e820 entry [0x%llx +0x%llx) type %u covers 0x%llx, which no descriptor of its kind does",
                   (unsigned long long)e.addr, (unsigned long long)e.size, e.type, (unsigned long long)at);
    }
}
} // namespace

FUZZ_TARGET(0, 16384, nullptr)
{
    fuzz::Input in(data, size);
    const bool native = !(in.u8() & 1);
    const u64 stride = (u64)(in.u8() % 121) + sizeof(efi_memory_desc);
    const u64 alloc_size = ((u64)in.u32() + 1) * 4096; // the caller never asks for 0 bytes
    const u64 align = 1ull << (12 + in.u8() % 20);
    const u32 seed = in.u32();
    const u64 lo = in.u64(), hi = in.u64();
    std::vector<efi_memory_desc> map;
    while (in.left() && map.size() < 300) {
        efi_memory_desc d{};
        d.type = in.u8() % 16;
        d.attribute = attr_of(in.u8());
        d.phys_addr = in.u64() & ~0xfffull;
        d.num_pages = in.u64();
        map.push_back(d);
    }

    {
        FakeEfi efi(native);
        efi.desc_size = stride;
        efi.memmap = map;
        u64 addr = 0x1234;
        efi_status_t s = efi_random_place_alloc(alloc_size, align, &addr, seed, EFI_LOADER_CODE, lo, hi);
        if (s == EFI_SUCCESS) {
            FUZZ_CHECK(addr % align == 0 && addr >= lo, "slot 0x%llx", (unsigned long long)addr);
            const u64 pages = (alloc_size + 4095) / 4096;
            FUZZ_CHECK(bytes_of(pages) - 1 <= U64_MAX - addr && addr + bytes_of(pages) - 1 <= hi,
                       "slot 0x%llx + 0x%llx pages past the bound", (unsigned long long)addr, (unsigned long long)pages);
            bool inside = false;
            for (const efi_memory_desc &d : map)
                inside |= d.type == EFI_CONVENTIONAL_MEMORY && !(d.attribute & (EFI_MEMORY_SP | EFI_MEMORY_HOT_PLUGGABLE)) &&
                          addr >= d.phys_addr && end_of(addr, bytes_of(pages)) <= end_of(d.phys_addr, bytes_of(d.num_pages));
            FUZZ_CHECK(inside, "slot 0x%llx not in free conventional memory", (unsigned long long)addr);
        } else {
            FUZZ_CHECK(addr == 0x1234, "address written on failure");
        }
        FUZZ_CHECK(efi.live_pool_blocks() == 0, "map record kept");
    }

    // The e820 conversion of the same map (stride as the firmware gave it).
    std::vector<u8> raw(map.size() * stride + 1);
    for (size_t i = 0; i < map.size(); i++)
        std::memcpy(&raw[i * stride], &map[i], sizeof(efi_memory_desc));
    static boot_params bp;
    std::memset(&bp, 0, sizeof(bp));
    bp.efi_info.efi_memdesc_size = (u32)stride;
    bp.efi_info.efi_memmap_size = (u32)(map.size() * stride);
    bp.efi_info.efi_memmap = (u32)(uptr)raw.data();
    bp.efi_info.efi_memmap_hi = (u32)((uptr)raw.data() >> 32);
    std::vector<u8> ext(sizeof(setup_data) + map.size() * sizeof(e820_entry));
    fake_phys_reset();
    fake_phys_identity(true);
    unaccepted_table = nullptr;
    fake_cpu_reset();
    try {
        efi_status_t s = efi_setup_e820(&bp, (u64)(uptr)ext.data(), (u32)ext.size());
        if (s == EFI_SUCCESS)
            check_e820(map, bp, ext);
    } catch (const CpuHalted &) {
        // Unaccepted memory with no table to record it and no way to accept
        // it here: the boot stops with its report, as it must.
    }
    fake_phys_identity(false);
    return 0;
}
