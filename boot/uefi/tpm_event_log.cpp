// The firmware's TPM event log, copied into a configuration table of the
// image's own that outlives boot services.

#include "efi_tpm_log.h"

#include "boot_string.h"
#include "efi_console.h"
#include "efi_memory.h"
#include "efi_protocols_io.h"
#include "efi_services.h"
#include "unaligned.h"

namespace {

constexpr u32 EV_NO_ACTION = 3;
constexpr u64 TCG_PCR_EVENT_HEAD = 32;  // PCRIndex, EventType, SHA-1 digest, EventSize
constexpr u64 SPEC_ID_ALGORITHMS = 56; // numberOfAlgorithms in the first event
constexpr u64 SPEC_ID_DIGEST_SIZES = 60;
// Bytes of the Spec ID event's data before its algorithm list.
constexpr u64 SPEC_ID_LIST_OFFSET = SPEC_ID_DIGEST_SIZES - TCG_PCR_EVENT_HEAD;
// The largest event taken, and the most the final events may add up to.
// Nothing but the events' own size fields says where the log or the
// final-events table ends, so a larger claim is not believed: it would copy
// or walk whatever memory follows, or ask for gigabytes of pool.
constexpr u64 TPM_EVENT_MAX = 0x100000;
// The most algorithms a Spec ID event may list. A TPM keeps one bank of PCRs
// per algorithm and real logs list one to five; the bound keeps each digest's
// look-up in the list, and so the whole walk, linear in the bytes it reads.
constexpr u32 TPM_ALGORITHMS_MAX = 16;

// Log fields lie at whatever address the events' sizes put them.
u32 rd32(u64 a) { return load_u32(phys_to_ptr(a, 4)); }
u16 rd16(u64 a) { return load_u16(phys_to_ptr(a, 2)); }

efi_status_t get_event_log(u64 tcg2, u32 format, u64 *first, u64 *last)
{
    u8 truncated = 0;
    const u64 fn = efi_read_ptr(tcg2, EFI_TCG2_GET_EVENT_LOG);
    if (fw_native64)
        return efi_call_native(fn, tcg2, format, efi_arg(first), efi_arg(last), efi_arg(&truncated));
    return efi_call_fw32(fn, tcg2, format, efi_arg(first), efi_arg(last), efi_arg(&truncated));
}

} // namespace

u64 tpm2_event_size(u64 event, u64 first)
{
    static const char spec_id[16] = "Spec ID Event03";
    if (rd32(first) != 0 || rd32(first + 4) != EV_NO_ACTION)
        return 0;
    const u8 *digest = static_cast<const u8 *>(phys_to_ptr(first + 8, 20));
    for (int i = 0; i < 20; i++)
        if (digest[i])
            return 0;
    if (memcmp(phys_to_ptr(first + TCG_PCR_EVENT_HEAD, 16), spec_id, 16) != 0)
        return 0;
    const u32 algorithms = rd32(first + SPEC_ID_ALGORITHMS);
    const u32 count = rd32(event + 8);
    if (!algorithms || algorithms > TPM_ALGORITHMS_MAX || algorithms != count)
        return 0;
    // The algorithm list lies inside the Spec ID event: a count its bytes
    // cannot hold would send every look-up below past the log's first event.
    const u64 spec_data = rd32(first + TCG_PCR_EVENT_HEAD - 4);
    if (spec_data < SPEC_ID_LIST_OFFSET || spec_data > TPM_EVENT_MAX ||
        (spec_data - SPEC_ID_LIST_OFFSET) / 4 < algorithms)
        return 0;

    u64 at = event + 12;
    for (u32 d = 0; d < count; d++) {
        const u16 alg = rd16(at);
        u32 j = 0;
        for (; j < algorithms; j++)
            if (rd16(first + SPEC_ID_DIGEST_SIZES + 4 * j) == alg)
                break;
        if (j == algorithms)
            return 0;
        at += 2 + rd16(first + SPEC_ID_DIGEST_SIZES + 4 * j + 2);
        if (at - event > TPM_EVENT_MAX)
            return 0;
    }
    const u32 event_size = rd32(at);
    if (rd32(event + 4) == 0 && event_size == 0)
        return 0;
    const u64 size = at + 4 + event_size - event;
    return size <= TPM_EVENT_MAX ? size : 0;
}

void efi_save_tpm_event_log()
{
    u64 tcg2 = 0;
    if (efi_bs_locate_protocol(EFI_TCG2_PROTOCOL_GUID, 0, &tcg2) != EFI_SUCCESS || !tcg2)
        return;

    u64 first = 0, last = 0;
    u8 version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    if (get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &first, &last) != EFI_SUCCESS || !first) {
        first = last = 0;
        if (get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &first, &last) != EFI_SUCCESS || !first)
            return;
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }

    u64 log_size = 0;
    if (last) {
        // A last event before the first, or a log too large for the
        // table's u32 size (which also keeps 12 + size from wrapping), is
        // no log.
        if (last < first || last - first > 0xffffffffull)
            return;
        u64 last_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                            ? TCG_PCR_EVENT_HEAD + rd32(last + TCG_PCR_EVENT_HEAD - 4)
                            : tpm2_event_size(last, first);
        // A last event past the bound is left out, as one that does not
        // parse is.
        if (last_size > TPM_EVENT_MAX)
            last_size = 0;
        if (last_size > 0xffffffffull - (last - first))
            return;
        log_size = last - first + last_size;
    }

    u64 table = 0;
    if (efi_bs_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 12 + log_size, &table) != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    u32 final_events_size = 0;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        const u64 final_table = efi_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        if (final_table) {
            const u64 number = load_u64(phys_to_ptr(final_table + 8, 8));
            // An event that does not parse ends the sum (every later round
            // would read the same place again), as does one that would take
            // it past the bound.
            for (s32 count = (s32)(u32)number; number && count > 0; count--) {
                const u64 n = tpm2_event_size(final_table + 16 + final_events_size, first);
                if (!n || n > TPM_EVENT_MAX - final_events_size)
                    break;
                final_events_size += (u32)n;
            }
        }
    }

    tpm_event_log_table *t = static_cast<tpm_event_log_table *>(phys_to_ptr(table, 12 + log_size));
    memset(t, 0, 12 + log_size);
    t->size = (u32)log_size;
    t->final_events_size = final_events_size;
    t->version = version;
    memcpy(t->log, phys_to_ptr(first, log_size), log_size);

    if (efi_bs_install_configuration_table(TPM_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
        efi_bs_free_pool(table);
}
