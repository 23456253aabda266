// The ACPI root pointer (the zero page's value, the UEFI configuration
// tables the early environment finds through the system table or a
// SETUP_EFI record of the setup_data chain, the EBDA and BIOS-area scans),
// the root table (RSDT or XSDT, "acpi=rsdt", "acpi_rsdp=") and the
// SRAT walk over fake physical memory that the input fills.
//
// Input: flags (bit 0: the zero page names the root pointer found by the
// search, bit 1: it names the one at the input's offset; bits 2-3: the zero
// page says 64- or 32-bit UEFI; bit 4: a setup_data chain), the EBDA
// segment, offsets into the tables area of a root pointer, the system table
// and the first setup_data record, a command line (length, bytes), then the
// tables area (at most 64 KiB at 0xf0000; the BIOS area, the EBDA page and
// 64 KiB above 1 MiB are memory, the rest of the address space is not).
#include <cstring>

#include "acpi.h"
#include "boot_params.h"
#include "fake_cpu.h"
#include "fuzz_support.h"

namespace {
constexpr u64 LOW_PHYS = 0x0;
constexpr u64 LOW_SIZE = 0x1000;
constexpr u64 AREA_PHYS = 0x80000;
constexpr u64 AREA_SIZE = 0x90000; // 0x80000 .. 0x110000
constexpr u64 TABLES_PHYS = 0xf0000;
constexpr u64 TABLES_MAX = 0x10000;
constexpr u64 CMDLINE_PHYS = 0x20000;
} // namespace

FUZZ_TARGET(0, TABLES_MAX + 4096, nullptr)
{
    fuzz::Input in(data, size);
    const u8 flags = in.u8();
    const u16 ebda = in.u16();
    const u16 at = in.u16();
    const u16 systab = in.u16();
    const u16 chain = in.u16();
    std::vector<u8> cmd = in.bytes(in.u8());
    cmd.push_back(0);
    std::vector<u8> tables = in.rest();

    static std::vector<u8> low(LOW_SIZE), area(AREA_SIZE);
    std::memset(low.data(), 0, low.size());
    std::memset(area.data(), 0, area.size());
    std::memcpy(&low[0x40e], &ebda, 2);
    if (!tables.empty())
        std::memcpy(&area[TABLES_PHYS - AREA_PHYS], tables.data(), tables.size());

    fake_phys_reset();
    fake_phys_map(LOW_PHYS, low.data(), low.size());
    fake_phys_map(AREA_PHYS, area.data(), area.size());
    fake_phys_map(CMDLINE_PHYS, cmd.data(), cmd.size());
    static boot_params bp;
    std::memset(&bp, 0, sizeof(bp));
    bp.hdr.cmd_line_ptr = (u32)CMDLINE_PHYS;
    if (flags & 4)
        std::memcpy(&bp.efi_info.efi_loader_signature, flags & 8 ? "EL32" : "EL64", 4);
    bp.efi_info.efi_systab = (u32)(TABLES_PHYS + systab % TABLES_MAX);
    if (flags & 16)
        bp.hdr.setup_data = TABLES_PHYS + chain % TABLES_MAX;
    current_boot_params = &bp;

    fake_cpu_reset();
    try {
        u64 rsdp = rsdp_locate();
        // Without UEFI the pointer comes from the scans of the EBDA and the
        // BIOS area; UEFI's configuration table may name any address.
        if (!(flags & 4))
            FUZZ_CHECK(rsdp == 0 || (rsdp % 16 == 0 && rsdp >= 0x400 && rsdp < 0x100000), "root pointer at 0x%llx",
                       (unsigned long long)rsdp);
        if (flags & 1)
            bp.acpi_rsdp_addr = rsdp;
        else if (flags & 2)
            bp.acpi_rsdp_addr = TABLES_PHYS + at % TABLES_MAX;
        int n = srat_immovable_regions_collect();
        FUZZ_CHECK(n >= 0 && n < IMMOVABLE_REGIONS_MAX, "%d ranges", n);
        for (int i = 0; i < n; i++)
            FUZZ_CHECK(immovable_regions[i].size != 0, "empty range %d", i);
    } catch (const fuzz::unmapped_access &) {
        // A table pointer to memory this fake does not have.
    } catch (const CpuHalted &) {
        // UEFI named with no system or configuration table: the boot stops
        // with its report, as it must.
    }
    return 0;
}
