// Firmware random bytes and the random-seed configuration table.

#include "efi_random.h"

#include "boot_string.h"
#include "efi_console.h"
#include "efi_memory.h"
#include "efi_services.h"

namespace {

// Builds one random-seed configuration table from up to three sources: the firmware's RNG, a seed
// variable, and a table installed earlier. Each source is sized first, one buffer is allocated for
// the sum, and the sources are packed into it in that order. The new table replaces the old one
// only if the RNG or the variable gave something. A separate entry point hands out RNG bytes
// directly.
const char16_t RANDOM_SEED_VARIABLE[] = u"RandomSeed";
constexpr u32 RNG_SEED_BYTES = 32;
constexpr u32 PREVIOUS_SEED_MAX = 512;

efi_status_t get_rng(u64 rng, const u8 *algorithm, u64 size, void *buffer)
{
    const u64 fn = efi_read_ptr(rng, EFI_RNG_GET_RNG);
    if (fw_native64)
        return efi_call_native(fn, rng, efi_arg(algorithm), size, efi_arg(buffer));
    return efi_call_fw32(fn, rng, efi_arg(algorithm), efi_lo(size), efi_arg(buffer));
}

} // namespace

// The null algorithm leaves the choice to the firmware's default; a missing protocol is returned
// as the locate error with the buffer untouched.
efi_status_t efi_rng_bytes(u64 size, void *buffer)
{
    u64 rng = 0;
    efi_status_t status = efi_bs_locate_protocol(EFI_RNG_PROTOCOL_GUID, 0, &rng);
    if (status != EFI_SUCCESS)
        return status;
    return get_rng(rng, nullptr, size, buffer);
}

efi_status_t efi_install_random_seed()
{
    u64 rng = 0;
    const u32 rng_size = efi_bs_locate_protocol(EFI_RNG_PROTOCOL_GUID, 0, &rng) == EFI_SUCCESS ? RNG_SEED_BYTES : 0;

    u64 var_size = 0;
    // A read with no room only asks for the length; if the variable does not exist, var_size stays
    // 0 and the source drops out.
    efi_rt_get_variable(RANDOM_SEED_VARIABLE, RANDOM_SEED_TABLE_GUID, nullptr, &var_size, 0);
    if (!rng_size && !var_size)
        return EFI_NOT_FOUND;

    const u64 prev_addr = efi_find_config_table(RANDOM_SEED_TABLE_GUID);
    efi_random_seed_table *prev = nullptr;
    // A previous table of at most 512 bytes is merged, an empty one too:
    // it is then replaced and freed like any other merged table.
    bool merge_prev = false;
    u32 prev_size = 0;
    if (prev_addr) {
        // Only the header is mapped at first, because the size it holds decides how much more to
        // map.
        prev = static_cast<efi_random_seed_table *>(phys_to_ptr(prev_addr, sizeof(efi_random_seed_table)));
        if (prev->size <= PREVIOUS_SEED_MAX) {
            merge_prev = true;
            prev_size = prev->size;
            prev = static_cast<efi_random_seed_table *>(phys_to_ptr(prev_addr, sizeof(efi_random_seed_table) + prev_size));
        }
    }

    const u64 total = rng_size + var_size + prev_size;
    u64 seed_addr = 0;
    efi_status_t status = efi_bs_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, total + sizeof(efi_random_seed_table), &seed_addr);
    if (status != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        if (prev)
            efi_stub_printk(STUB_LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
        return status;
    }
    efi_random_seed_table *seed =
        static_cast<efi_random_seed_table *>(phys_to_ptr(seed_addr, total + sizeof(efi_random_seed_table)));

    u64 filled = 0;
    if (rng_size) {
        status = get_rng(rng, EFI_RNG_ALGORITHM_RAW_GUID, RNG_SEED_BYTES, seed->bits);
        if (status == EFI_UNSUPPORTED)
            status = get_rng(rng, nullptr, RNG_SEED_BYTES, seed->bits);
        if (status == EFI_SUCCESS)
            filled = RNG_SEED_BYTES;
    }

    // The variable's bytes count only once it has also been deleted, so that the same seed is not
    // used again on a later boot. If the read or the deletion fails, the area is zeroed and filled
    // stays put, letting the previous seed overwrite it.
    if (var_size) {
        u64 size = var_size;
        status = efi_rt_get_variable(RANDOM_SEED_VARIABLE, RANDOM_SEED_TABLE_GUID, nullptr, &size,
                                     efi_arg(seed->bits + filled));
        if (status == EFI_SUCCESS)
            status = efi_rt_set_variable(RANDOM_SEED_VARIABLE, RANDOM_SEED_TABLE_GUID, 0, 0, 0);
        if (status == EFI_SUCCESS)
            filled += size;
        else
            memset(seed->bits + filled, 0, var_size);
    }

    if (filled) {
        if (merge_prev) {
            memcpy(seed->bits + filled, prev->bits, prev_size);
            filled += prev_size;
        }
        // The size is what was really gathered, not what was allocated: with 32 RNG bytes, a
        // failed 32-byte variable and 64 previous bytes, it is 96 out of 128.
        seed->size = (u32)filled;
        status = efi_bs_install_configuration_table(RANDOM_SEED_TABLE_GUID, seed_addr);
        if (status == EFI_SUCCESS) {
            if (merge_prev) {
                // The old seed is wiped and freed only after the new table is installed; until
                // then it must stay intact, as a failed installation leaves it in use.
                memset(prev->bits, 0, prev_size);
                efi_bs_free_pool(prev_addr);
            }
            return EFI_SUCCESS;
        }
    } else {
        status = EFI_NOT_FOUND;
    }

    memset(seed, 0, total + sizeof(efi_random_seed_table));
    efi_bs_free_pool(seed_addr);
    efi_stub_printk(STUB_LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    if (prev)
        efi_stub_printk(STUB_LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
    return status;
}
