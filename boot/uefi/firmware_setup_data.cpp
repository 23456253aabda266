// setup_data records that carry firmware-held data to the kernel proper
// (PCI option ROMs, Apple device properties), and the memory-acceptance
// protocol call. Each step reports what fails and goes on.

#include "efi_setup_data.h"

#include "boot_string.h"
#include "efi_console.h"
#include "efi_exit_boot.h"
#include "efi_pci_io.h"
#include "efi_services.h"
#include "unaligned.h"

namespace {

// Fetches of the properties blob before the step gives up on firmware that
// keeps answering EFI_BUFFER_TOO_SMALL.
constexpr unsigned APPLE_PROPERTIES_ROUNDS = 4;

// One device's ROM as a SETUP_PCI record, or 0.
u64 pci_rom_record(u64 pci)
{
    const u64 rom_size = efi_read_u64(pci, EFI_PCI_IO_ROM_SIZE);
    const u64 rom_image = efi_read_ptr(pci, EFI_PCI_IO_ROM_IMAGE);
    if (!rom_size || rom_size > PCI_ROM_SIZE_MAX || !rom_image)
        return 0;

    u64 rec = 0;
    if (efi_bs_allocate_pool(EFI_LOADER_DATA, rom_size + sizeof(pci_setup_rom), &rec) != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to allocate memory for 'rom'\n");
        return 0;
    }
    pci_setup_rom *rom = static_cast<pci_setup_rom *>(phys_to_ptr(rec, sizeof(pci_setup_rom) + rom_size));
    memset(rom, 0, sizeof(pci_setup_rom));
    rom->type = SETUP_PCI;
    rom->len = (u32)(rom_size + sizeof(pci_setup_rom) - sizeof(setup_data));
    rom->rom_size = rom_size;

    u16 vendor = 0, devid = 0;
    if (efi_pci_read16(pci, PCI_VENDOR_ID, &vendor) != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to read rom->vendor\n");
        efi_bs_free_pool(rec);
        return 0;
    }
    if (efi_pci_read16(pci, PCI_DEVICE_ID, &devid) != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to read rom->devid\n");
        efi_bs_free_pool(rec);
        return 0;
    }
    u64 segment = 0, bus = 0, device = 0, function = 0;
    if (efi_pci_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        efi_bs_free_pool(rec);
        return 0;
    }
    rom->vendor = vendor;
    rom->devid = devid;
    rom->pci_segment = segment;
    rom->pci_bus = bus;
    rom->pci_device = device;
    rom->pci_function = function;
    memcpy(rom->romdata, phys_to_ptr(rom_image, rom_size), rom_size);
    return rec;
}

// The vendor string is "Apple" with its terminator. Compared unit by unit,
// so that nothing past the firmware's own terminator is read.
bool firmware_is_apple()
{
    static const char16_t apple[] = u"Apple";
    const u64 vendor = efi_systab_read(EFI_ST_FW_VENDOR);
    if (!vendor)
        return false;
    for (u64 i = 0; i < sizeof(apple) / 2; i++)
        if (load_u16(phys_to_ptr(vendor + 2 * i, 2)) != apple[i])
            return false;
    return true;
}

} // namespace

void efi_setup_pci_roms(struct boot_params *bp)
{
    u64 size = 0, buffer = 0;
    efi_status_t status = efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_PCI_IO_PROTOCOL_GUID, 0, &size, 0);
    if (status == EFI_BUFFER_TOO_SMALL) {
        if (efi_bs_allocate_pool(EFI_LOADER_DATA, size, &buffer) != EFI_SUCCESS) {
            efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
            return;
        }
        status = efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_PCI_IO_PROTOCOL_GUID, 0, &size, buffer);
    }
    if (status != EFI_SUCCESS) {
        if (buffer)
            efi_bs_free_pool(buffer);
        return;
    }

    const u64 count = size / efi_ptr_size();
    for (u64 i = 0; i < count; i++) {
        u64 pci = 0;
        if (efi_bs_handle_protocol(efi_handle_at(buffer, i), EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS || !pci)
            continue;
        const u64 rec = pci_rom_record(pci);
        if (rec)
            setup_data_append(bp, rec);
    }
    efi_bs_free_pool(buffer);
}

void efi_setup_apple_properties(struct boot_params *bp)
{
    if (!firmware_is_apple())
        return;

    u64 p = 0;
    if (efi_bs_locate_protocol(APPLE_PROPERTIES_PROTOCOL_GUID, 0, &p) != EFI_SUCCESS || !p)
        return;
    if (efi_read_ptr(p, EFI_APPLE_PROPERTIES_VERSION) != APPLE_PROPERTIES_VERSION) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Unsupported properties proto version\n");
        return;
    }

    const u64 get_all = efi_read_ptr(p, EFI_APPLE_PROPERTIES_GET_ALL);
    u32 size = 0;
    if (fw_native64)
        efi_call_native(get_all, p, 0u, efi_arg(&size));
    else
        efi_call_fw32(get_all, p, 0u, efi_arg(&size));
    if (!size)
        return;

    u64 rec = 0;
    u32 allocated;
    efi_status_t status;
    for (unsigned round = 1;; round++) {
        if (efi_bs_allocate_pool(EFI_LOADER_DATA, (u64)size + sizeof(setup_data), &rec) != EFI_SUCCESS) {
            efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        allocated = size;
        if (fw_native64)
            status = efi_call_native(get_all, p, rec + sizeof(setup_data), efi_arg(&size));
        else
            status = efi_call_fw32(get_all, p, rec + sizeof(setup_data), efi_arg(&size));
        if (status != EFI_BUFFER_TOO_SMALL)
            break;
        efi_bs_free_pool(rec);
        // A size that does not grow would be refused again, and a blob
        // that keeps growing is never caught: nothing is handed on.
        if (size <= allocated || round == APPLE_PROPERTIES_ROUNDS)
            return;
    }
    // Only properties the firmware really delivered, within the buffer it
    // was given, reach the kernel: after an error the buffer holds nothing.
    if (status != EFI_SUCCESS || size > allocated) {
        efi_bs_free_pool(rec);
        return;
    }

    setup_data *sd = phys_as<setup_data>(rec);
    sd->next = 0;
    sd->type = SETUP_APPLE_PROPERTIES;
    sd->len = size;
    setup_data_append(bp, rec);
}

void efi_memory_acceptance_call()
{
    u64 proto = 0;
    if (efi_bs_locate_protocol(EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID, 0, &proto) != EFI_SUCCESS || !proto)
        return;
    const u64 fn = efi_read_ptr(proto, EFI_MEMORY_ACCEPT_FIRST);
    const efi_status_t status = fw_native64 ? efi_call_native(fn, proto) : efi_call_fw32(fn, proto);
    if (status != EFI_SUCCESS)
        efi_stub_printk(STUB_LOG_ERR "ERROR: Memory acceptance protocol failed\n");
}
