// Leaving 5-level paging at the end of the UEFI path. The switch runs with
// paging briefly off, so a copy of the trampoline and the new top-level
// table must lie below 4 GiB; the two pages are reserved early, while the
// firmware can still allocate.

#include "efi_5level.h"

#include "boot_string.h"
#include "cpu.h"
#include "efi_image_protect.h"
#include "efi_memory.h"
#include "paging_mode.h"

u64 la57_trampoline;

// Null; 32-bit code at 0x08 and 64-bit code at 0x10, both flat 4 GiB.
const u64 stub_gdt[3] = {
    0x0000000000000000ull,
    0x00cf9b000000ffffull,
    0x00af9b000000ffffull,
};

namespace {

constexpr u32 CPUID_LEAF7_ECX_LA57 = 1u << 16;
constexpr u64 PAGE_ADDR_MASK = 0x000ffffffffff000ull;

struct BOOT_PACKED gdt_operand {
    u16 limit;
    u64 base;
};

} // namespace

efi_status_t efi_setup_5level_paging()
{
    if (!fw_native64)
        return EFI_SUCCESS;
    cpuid_regs r;
    cpu_cpuid(0, 0, &r);
    if (r.eax < 7)
        return EFI_SUCCESS;
    cpu_cpuid(7, 0, &r);
    if (!(r.ecx & CPUID_LEAF7_ECX_LA57))
        return EFI_SUCCESS;

    u64 pages = 0;
    const efi_status_t status = efi_alloc_pages_below(2 * EFI_PAGE_SIZE, &pages, 0xffffffffull);
    if (status != EFI_SUCCESS)
        return status;

    u8 *code = static_cast<u8 *>(phys_to_ptr(pages, EFI_PAGE_SIZE));
    memcpy(code, paging_level_trampoline, PAGING_TRAMPOLINE_CODE_SIZE);
    memset(code + PAGING_TRAMPOLINE_CODE_SIZE, 0x90, EFI_PAGE_SIZE - PAGING_TRAMPOLINE_CODE_SIZE);
    la57_trampoline = pages;
    u32 target;
    memcpy(&target, code + trampoline_patch_offset, 4);
    target += (u32)pages;
    memcpy(code + trampoline_patch_offset, &target, 4);

    // The copy runs after ExitBootServices, where a fault could no longer
    // be reported. It only runs if 5-level paging is active: then a page
    // that may stay non-executable ends the boot now. With 4-level paging
    // the copy is never used, so a refusal only gives the pages back.
    const efi_status_t exec = efi_make_range_executable(pages, EFI_PAGE_SIZE);
    if (exec != EFI_SUCCESS) {
        efi_free_pages_range(2 * EFI_PAGE_SIZE, pages);
        la57_trampoline = 0;
        if (cpu_read_cr4() & CR4_LA57)
            return exec;
    }
    return EFI_SUCCESS;
}

void efi_leave_5level_paging()
{
    if (!(cpu_read_cr4() & CR4_LA57) || !la57_trampoline)
        return;

    const u64 top = cpu_read_cr3() & PAGE_ADDR_MASK;
    u64 root = *phys_as<u64>(top) & PAGE_ADDR_MASK;
    if (root > 0xffffffffull) {
        const u64 copy = la57_trampoline + EFI_PAGE_SIZE;
        memcpy(phys_to_ptr(copy, EFI_PAGE_SIZE), phys_to_ptr(root, EFI_PAGE_SIZE), EFI_PAGE_SIZE);
        root = copy;
    }

    // The firmware's interrupt table stays loaded and refers to its own
    // selectors: nothing may interrupt from the switch of descriptor tables
    // on. The kernel proper is entered with interrupts off in any case.
    cpu_disable_interrupts();
    const gdt_operand gdt = {sizeof(stub_gdt) - 1, (u64)(uptr)stub_gdt};
    cpu_lgdt(&gdt);
    cpu_call_paging_trampoline(la57_trampoline, root);
}
