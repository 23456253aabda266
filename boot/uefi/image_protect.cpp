// Making placed code executable: read-only and executable through the
// memory attribute protocol, or, without it, system memory in the range
// freed of RO/XP protections through the DXE services.

#include "efi_image_protect.h"

#include "efi_console.h"
#include "efi_protocols_io.h"

namespace {

// 32-bit firmware takes each 64-bit argument as two words, low half first: 0x100001000 is passed
// as 0x1000 and then 0x1.
efi_status_t mem_attr_call(efi_member m, u64 base, u64 length, u64 attributes)
{
    const u64 p = mem_attr_proto;
    const u64 fn = efi_read_ptr(p, m);
    if (fw_native64)
        return efi_call_native(fn, p, base, length, attributes);
    return efi_call_fw32(fn, p, efi_lo(base), efi_hi(base), efi_lo(length), efi_hi(length), efi_lo(attributes),
                         efi_hi(attributes));
}

// Unlike the protocol members, the DXE services take no interface pointer as first argument.
efi_status_t gcd_get_descriptor(u64 base, efi_gcd_memory_space_desc *desc)
{
    const u64 fn = efi_read_ptr(dxe_services_ptr, EFI_DXE_GET_MEMORY_SPACE_DESCRIPTOR);
    if (fw_native64)
        return efi_call_native(fn, base, efi_arg(desc));
    return efi_call_fw32(fn, efi_lo(base), efi_hi(base), efi_arg(desc));
}

efi_status_t gcd_set_attributes(u64 base, u64 length, u64 attributes)
{
    const u64 fn = efi_read_ptr(dxe_services_ptr, EFI_DXE_SET_MEMORY_SPACE_ATTRIBUTES);
    if (fw_native64)
        return efi_call_native(fn, base, length, attributes);
    return efi_call_fw32(fn, efi_lo(base), efi_hi(base), efi_lo(length), efi_hi(length), efi_lo(attributes),
                         efi_hi(attributes));
}

} // namespace

// A failure of the memory attribute protocol is returned to the caller, whereas the walk through
// the DXE services only warns and still returns EFI_SUCCESS.
efi_status_t efi_make_range_executable(u64 start, u64 size)
{
    const u64 end = start + size;
    // Attributes apply to whole pages, so the range is widened on both sides: start 0x1234 with
    // size 0x1000 becomes 0x1000 to 0x3000.
    const u64 rstart = start & ~(EFI_PAGE_SIZE - 1);
    const u64 rend = (end + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    const u64 length = rend - rstart;

    if (mem_attr_proto) {
        // Read-only is set before execution is allowed, so these calls never make the range
        // writable and executable at once. Callers must have finished writing the code, as
        // efi_setup_5level_paging does by patching its copy first.
        efi_status_t status = mem_attr_call(EFI_MEMORY_ATTRIBUTE_SET, rstart, length, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            efi_stub_printk(STUB_LOG_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = mem_attr_call(EFI_MEMORY_ATTRIBUTE_CLEAR, rstart, length, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            efi_stub_printk(STUB_LOG_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (!dxe_services_ptr)
        return EFI_SUCCESS;

    for (u64 cursor = start; cursor < end;) {
        efi_gcd_memory_space_desc desc = {};
        if (gcd_get_descriptor(cursor, &desc) != EFI_SUCCESS)
            break;
        const u64 next = desc.base_address + desc.length;
        // A descriptor that does not move the cursor forward would never
        // end the walk.
        if (next <= cursor)
            break;
        // Regions that are not system memory, or that carry neither protection, are stepped over
        // unchanged.
        if (desc.gcd_memory_type != EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY ||
            !(desc.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            cursor = next;
            continue;
        }
        // Only the part shared with the page-rounded range is changed: for 0x1000 to 0x3000 and a
        // descriptor covering 0x2000 to 0x8000, that is 0x2000 to 0x3000.
        const u64 ustart = rstart > desc.base_address ? rstart : desc.base_address;
        const u64 uend = rend < next ? rend : next;
        // The call replaces the attributes rather than adding to them, so passing write-back alone
        // drops RO and XP.
        const efi_status_t status = gcd_set_attributes(ustart, uend - ustart, EFI_MEMORY_WB);
        if (status != EFI_SUCCESS) {
            efi_stub_printk(STUB_LOG_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", ustart,
                            uend, status);
            break;
        }
        cursor = next;
    }
    return EFI_SUCCESS;
}
