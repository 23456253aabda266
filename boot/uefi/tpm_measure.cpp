// Measurement of data the stub brings in from outside (load options, an
// initrd from a provider) as tagged events in PCR 9.

#include "efi_tpm.h"

#include "boot_string.h"
#include "efi_console.h"
#include "efi_services.h"

namespace {

// Builds a tagged TCG2 event in pool memory and has the firmware hash a caller's range into the
// PCR, logging the event. The table row supplies PCR, id and text; the pool block lives only for
// the call.
struct tcg2_event_row {
    u32 pcr;
    u32 event_id;
    u32 size; // text bytes with the NUL
    char text[52];
};
static_assert(sizeof(tcg2_event_row) == 64, "tcg2_event_row size");

const tcg2_event_row tcg2_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Kovra initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

// EFI_TCG2_EVENT with a tagged-event body.
struct BOOT_PACKED tcg2_tagged_event {
    u32 size;
    u32 header_size;
    u16 header_version;
    u32 pcr_index;
    u32 event_type;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
    u8 data[];
};
// The packed layout matters because the firmware reads these bytes directly: 4+4+2+4+4+4+4 = 26,
// with the text following at once.
static_assert(sizeof(tcg2_tagged_event) == 26, "tcg2_tagged_event size");

constexpr u32 EV_EVENT_TAG = 6;

} // namespace

efi_status_t efi_tcg2_measure_event(u64 address, u64 size, int event)
{
    u64 tcg2 = 0;
    efi_bs_locate_protocol(EFI_TCG2_PROTOCOL_GUID, 0, &tcg2);
    // Without the protocol there is nothing to measure into, so this returns without the warning
    // printed for later failures.
    if (!tcg2)
        return EFI_UNSUPPORTED;

    const tcg2_event_row &row = tcg2_event_table[event == TCG2_EVENT_INITRD ? 0 : 1];
    // For the initrd row this is 26 + 13 = 39 bytes.
    const u64 total = sizeof(tcg2_tagged_event) + row.size;
    u64 ev_addr = 0;
    efi_status_t status = efi_bs_allocate_pool(EFI_LOADER_DATA, total, &ev_addr);
    if (status == EFI_SUCCESS) {
        tcg2_tagged_event *ev = static_cast<tcg2_tagged_event *>(phys_to_ptr(ev_addr, total));
        ev->size = (u32)total;
        // The event header counts itself but not the leading size field: 4+2+4+4 = 14.
        ev->header_size = 14;
        ev->header_version = 1;
        ev->pcr_index = row.pcr;
        ev->event_type = EV_EVENT_TAG;
        ev->tagged_event_id = row.event_id;
        ev->tagged_event_data_size = row.size;
        memcpy(ev->data, row.text, row.size);

        const u64 fn = efi_read_ptr(tcg2, EFI_TCG2_HASH_LOG_EXTEND_EVENT);
        if (fw_native64)
            status = efi_call_native(fn, tcg2, 0u, address, size, ev_addr);
        else
            status = efi_call_fw32(fn, tcg2, 0u, 0u, efi_lo(address), 0u, efi_lo(size), 0u, ev_addr);
        efi_bs_free_pool(ev_addr);
    }
    if (status != EFI_SUCCESS)
        efi_stub_printk(STUB_LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", event, status);
    return status;
}
