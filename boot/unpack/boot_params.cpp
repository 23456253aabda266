// The zero page in use, and the scrub of a zero page whose sentinel a
// loader left set.
#include "boot_params.h"

#include "boot_string.h"

struct boot_params *current_boot_params;

#define KEEP(field) {__builtin_offsetof(struct boot_params, field), sizeof(((struct boot_params *)0)->field)}

// The ranges that survive a scrub, in their stored order.
const struct boot_params_range boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT] = {
    KEEP(screen_info),
    KEEP(apm_bios_info),
    KEEP(tboot_addr),
    KEEP(ist_info),
    KEEP(hd0_info),
    KEEP(hd1_info),
    KEEP(sys_desc_table),
    KEEP(olpc_ofw_header),
    KEEP(efi_info),
    KEEP(alt_mem_k),
    KEEP(scratch),
    KEEP(e820_entries),
    KEEP(eddbuf_entries),
    KEEP(edd_mbr_sig_buf_entries),
    KEEP(edd_mbr_sig_buffer),
    KEEP(secure_boot),
    KEEP(hdr),
    KEEP(e820_table),
    KEEP(eddbuf),
    KEEP(cc_blob_address),
};

void scrub_boot_params(struct boot_params *bp, void *scratch_page)
{
    if (bp->sentinel == 0)
        return;
    u8 *page = reinterpret_cast<u8 *>(bp);
    u8 *scratch = static_cast<u8 *>(scratch_page);
    memset(scratch, 0, sizeof(*bp));
    for (const struct boot_params_range &r : boot_params_keep_list)
        memcpy(scratch + r.offset, page + r.offset, r.length);
    memcpy(page, scratch, sizeof(*bp));
}
