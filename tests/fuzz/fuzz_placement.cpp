// Placement's reading of what the boot loader hands over: the memory
// options of the command line ("mem", "memmap" in all its forms,
// "efi_fake_mem", "hugepagesz", "hugepages"), the e820 table or the EFI
// memory map, the initrd and the setup_data chain (indirect records
// included). Every slot the scan records must lie in usable memory below the
// memory limit and clear of every avoided range and setup_data record.
//
// Input: flags (bit 0: EFI memory map instead of e820), the initrd's range,
// the offset of the first setup_data node in the records area (0xffff:
// none), the command line (length, bytes), the records area (4 KiB of
// setup_data nodes and indirect records), then memory entries.
#include <cstring>

#include "boot_params.h"
#include "console.h"
#include "cpu_features.h"
#include "efi_records.h"
#include "fake_cpu.h"
#include "fake_ports.h"
#include "fuzz_support.h"
#include "heap.h"
#include "kaslr.h"
#include "placement_state.h"

namespace {

constexpr u64 CMDLINE_PHYS = 0x90000;
constexpr u64 RECORDS_PHYS = 0x7f000;
constexpr u64 RECORDS_SIZE = 0x1000;
constexpr u64 EFI_MAP_PHYS = 0x60000;
constexpr u64 SLOT_ALIGN = 0x1000000;
constexpr u64 U64_MAX = ~0ull;

u64 end_of(u64 s, u64 z) { return z > U64_MAX - s ? U64_MAX : s + z; }
bool overlaps(u64 a, u64 ae, u64 s, u64 z) { return (s || z) && s < ae && a < end_of(s, z); }

struct Memory {
    bool efi;
    std::vector<e820_entry> e820;
    std::vector<efi_memory_desc> efi_map;
};

// [a, ae) lies inside one usable entry.
bool usable(const Memory &m, u64 a, u64 ae)
{
    if (!m.efi) {
        for (const e820_entry &e : m.e820)
            if (e.type == E820_TYPE_RAM && a >= e.addr && ae <= end_of(e.addr, e.size))
                return true;
        return false;
    }
    bool mirror = false;
    for (const efi_memory_desc &d : m.efi_map)
        mirror |= (d.attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
    for (const efi_memory_desc &d : m.efi_map) {
        if (d.type != EFI_CONVENTIONAL_MEMORY && d.type != EFI_UNACCEPTED_MEMORY)
            continue;
        if ((d.attribute & EFI_MEMORY_SP) || (mirror && !(d.attribute & EFI_MEMORY_MORE_RELIABLE)))
            continue;
        u64 size = d.num_pages > (U64_MAX >> 12) ? U64_MAX : d.num_pages << 12;
        if (a >= d.phys_addr && ae <= end_of(d.phys_addr, size))
            return true;
    }
    return false;
}

// [a, ae) is clear of every setup_data node and indirect record.
void check_clear_of_setup_data(const boot_params &bp, u64 a, u64 ae)
{
    u64 node_addr = bp.hdr.setup_data;
    for (int n = 0; node_addr && n < SETUP_DATA_MAX_NODES; n++) {
        const setup_data *node = static_cast<const setup_data *>(phys_to_ptr(node_addr, sizeof(setup_data)));
        FUZZ_CHECK(!overlaps(a, ae, node_addr, sizeof(setup_data) + (u64)node->len), "slot over setup_data at 0x%llx",
                   (unsigned long long)node_addr);
        if (node->type == SETUP_INDIRECT && node->len >= sizeof(setup_indirect)) {
            const setup_indirect *ind =
                static_cast<const setup_indirect *>(phys_to_ptr(node_addr + sizeof(setup_data), sizeof(setup_indirect)));
            if (ind->type != SETUP_INDIRECT)
                FUZZ_CHECK(!overlaps(a, ae, ind->addr, ind->len), "slot over an indirect record");
        }
        node_addr = node->next;
    }
}

} // namespace

FUZZ_TARGET(0, 16384, nullptr)
{
    fuzz::Input in(data, size);
    Memory m;
    m.efi = in.u8() & 1;

    static boot_params bp;
    std::memset(&bp, 0, sizeof(bp));
    bp.hdr.init_size = 0x3000000;
    u64 rd = in.u64(), rd_size = in.u64();
    bp.hdr.ramdisk_image = (u32)rd;
    bp.ext_ramdisk_image = (u32)(rd >> 32);
    bp.hdr.ramdisk_size = (u32)rd_size;
    bp.ext_ramdisk_size = (u32)(rd_size >> 32);
    u16 first = in.u16();

    u16 cl = in.u16() % 2048;
    std::vector<u8> cmd = in.bytes(cl);
    cmd.push_back(0);
    std::vector<u8> records = in.bytes(RECORDS_SIZE);
    records.resize(RECORDS_SIZE);
    if (first != 0xffff)
        bp.hdr.setup_data = RECORDS_PHYS + first % (RECORDS_SIZE - sizeof(setup_data) + 1);

    if (m.efi) {
        while (in.left() && m.efi_map.size() < 256) {
            efi_memory_desc d{};
            d.type = in.u8() % 16;
            d.phys_addr = in.u64();
            d.num_pages = in.u64();
            d.attribute = in.u8() & 1 ? EFI_MEMORY_MORE_RELIABLE : 0;
            d.attribute |= in.u8() & 1 ? EFI_MEMORY_SP : 0;
            m.efi_map.push_back(d);
        }
        bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
        bp.efi_info.efi_memdesc_size = sizeof(efi_memory_desc);
        bp.efi_info.efi_memmap = (u32)EFI_MAP_PHYS;
        bp.efi_info.efi_memmap_size = (u32)(m.efi_map.size() * sizeof(efi_memory_desc));
    } else {
        while (in.left() && m.e820.size() < 128) {
            e820_entry e{};
            e.addr = in.u64();
            e.size = in.u64();
            e.type = in.u8() % 4 == 0 ? 2 : E820_TYPE_RAM;
            m.e820.push_back(e);
        }
        for (size_t i = 0; i < m.e820.size(); i++)
            bp.e820_table[i] = m.e820[i];
        bp.e820_entries = (u8)m.e820.size();
    }

    fake_phys_reset();
    fake_phys_map(CMDLINE_PHYS, cmd.data(), cmd.size());
    fake_phys_map(RECORDS_PHYS, records.data(), records.size());
    if (m.efi)
        fake_phys_map(EFI_MAP_PHYS, m.efi_map.empty() ? (void *)records.data() : m.efi_map.data(), m.efi_map.size() * sizeof(efi_memory_desc));
    bp.hdr.cmd_line_ptr = (u32)CMDLINE_PHYS;
    current_boot_params = &bp;
    fake_cpu_reset();
    cpu_features_done = 0;
    fake_ports_install();
    uart_base = 0;
    screen_lines = screen_cols = 0;
    heap_base = heap_next = 0;
    heap_limit = 0;
    heap_live = 0;
    heap_setup_default();
    placement_state_reset();

    const u64 input = 0x1000000, output_size = 0x2000000;
    u64 output = 0x1000000, virt = 0;
    try {
        kaslr_place(input, 0x800000, &output, output_size, &virt);
        const u64 minimum = 0x1000000;
        for (int r = 0; r < slot_run_count; r++) {
            const slot_run &run = slot_runs[r];
            FUZZ_CHECK(run.count > 0 && run.addr % SLOT_ALIGN == 0 && run.addr >= minimum, "run %d at 0x%llx", r,
                       (unsigned long long)run.addr);
            FUZZ_CHECK(run.count - 1 <= (U64_MAX - run.addr - output_size) / SLOT_ALIGN, "run %d wraps", r);
            const u64 a = run.addr, ae = run.addr + (run.count - 1) * SLOT_ALIGN + output_size;
            FUZZ_CHECK(ae <= memory_limit, "run %d ends at 0x%llx past the limit 0x%llx", r, (unsigned long long)ae,
                       (unsigned long long)memory_limit);
            FUZZ_CHECK(usable(m, a, ae), "run %d [0x%llx, 0x%llx) not in usable memory", r, (unsigned long long)a,
                       (unsigned long long)ae);
            for (int i = 0; i < MEM_AVOID_MAX; i++)
                FUZZ_CHECK(!overlaps(a, ae, avoid_table[i].start, avoid_table[i].size),
                           "run %d [0x%llx, 0x%llx) over avoided range %d", r, (unsigned long long)a,
                           (unsigned long long)ae, i);
            check_clear_of_setup_data(bp, a, ae);
        }
        if (output != 0x1000000) {
            bool in_run = false;
            for (int r = 0; r < slot_run_count; r++)
                in_run |= output >= slot_runs[r].addr && (output - slot_runs[r].addr) % SLOT_ALIGN == 0 &&
                          (output - slot_runs[r].addr) / SLOT_ALIGN < slot_runs[r].count;
            FUZZ_CHECK(in_run, "chosen 0x%llx is no recorded slot", (unsigned long long)output);
        }
        FUZZ_CHECK(virt % SLOT_ALIGN == 0 && virt >= SLOT_ALIGN && virt + output_size <= 0x40000000,
                   "virtual base 0x%llx", (unsigned long long)virt);
    } catch (const fuzz::unmapped_access &) {
        // A setup_data pointer or an address outside the mapped records:
        // memory this fake does not have.
    }
    return 0;
}
