// Files named by prefix items ("initrd=...") of the image's load options,
// read from a simple-file-system volume and concatenated in one block of
// pages that grows only when a file does not fit the free end of its last
// page.

#include "efi_initrd.h"

#include "boot_string.h"
#include "efi_console.h"
#include "efi_load_options.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_protocols_io.h"
#include "efi_services.h"
#include "unaligned.h"

u64 dp_from_text_cache;

namespace {

constexpr u64 NAME_UNITS = 256;
constexpr u64 FILE_INFO_SIZE = EFI_FILE_INFO_HEADER_SIZE + 2 * NAME_UNITS; // 592
constexpr u64 READ_CHUNK = 0x100000;

// The file-info record; the name to open is built in its name buffer.
struct file_info_record {
    u8 header[EFI_FILE_INFO_HEADER_SIZE];
    u16 name[NAME_UNITS];
};
static_assert(sizeof(file_info_record) == FILE_INFO_SIZE, "file-info record size");

u64 round_page(u64 v) { return (v + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

u64 text_to_device_path(const u16 *text)
{
    const u64 fn = efi_read_ptr(dp_from_text_cache, EFI_DEVICE_PATH_FROM_TEXT_CONVERT);
    if (fw_native64)
        return efi_call_native(fn, efi_arg(text));
    // A pointer comes back, not a status: no widening.
    return fw32_call_thunk((u32)fn, (uptr)efi_arg(text), 0, 0, 0, 0, 0, 0, 0);
}

efi_status_t open_volume(u64 fs, u64 *volume)
{
    const u64 fn = efi_read_ptr(fs, EFI_SIMPLE_FS_OPEN_VOLUME);
    if (fw_native64)
        return efi_call_native(fn, fs, efi_arg(volume));
    efi_clear_upper(volume);
    return efi_call_fw32(fn, fs, efi_arg(volume));
}

efi_status_t file_open(u64 dir, u64 *file, const u16 *name)
{
    const u64 fn = efi_read_ptr(dir, EFI_FILE_OPEN);
    if (fw_native64)
        return efi_call_native(fn, dir, efi_arg(file), efi_arg(name), EFI_FILE_MODE_READ, 0u);
    efi_clear_upper(file);
    return efi_call_fw32(fn, dir, efi_arg(file), efi_arg(name), efi_lo(EFI_FILE_MODE_READ), efi_hi(EFI_FILE_MODE_READ),
                         0u, 0u);
}

efi_status_t file_close(u64 file)
{
    const u64 fn = efi_read_ptr(file, EFI_FILE_CLOSE);
    return fw_native64 ? efi_call_native(fn, file) : efi_call_fw32(fn, file);
}

efi_status_t file_get_info(u64 file, u64 *size, void *buffer)
{
    const u64 fn = efi_read_ptr(file, EFI_FILE_GET_INFO);
    if (fw_native64)
        return efi_call_native(fn, file, efi_arg(EFI_FILE_INFO_ID), efi_arg(size), efi_arg(buffer));
    efi_clear_upper(size);
    return efi_call_fw32(fn, file, efi_arg(EFI_FILE_INFO_ID), efi_arg(size), efi_arg(buffer));
}

efi_status_t file_read(u64 file, u64 *size, u64 buffer)
{
    const u64 fn = efi_read_ptr(file, EFI_FILE_READ);
    if (fw_native64)
        return efi_call_native(fn, file, efi_arg(size), buffer);
    efi_clear_upper(size);
    return efi_call_fw32(fn, file, efi_arg(size), buffer);
}

// Opens the volume that holds the named file. When the name resolves to a
// device path on a file system, the name becomes the path's file part;
// otherwise the image's own volume is used with the name as it stands.
efi_status_t open_volume_for(u64 image, u16 *name, u64 *volume)
{
    efi_status_t status = EFI_SUCCESS;
    if (!dp_from_text_cache &&
        (efi_bs_locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, 0, &dp_from_text_cache) != EFI_SUCCESS ||
         !dp_from_text_cache)) {
        dp_from_text_cache = 0;
        status = EFI_UNSUPPORTED;
    }
    if (status == EFI_SUCCESS) {
        u64 path = text_to_device_path(name);
        u64 handle = 0, fs = 0;
        if (!path || efi_bs_locate_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) != EFI_SUCCESS ||
            efi_bs_handle_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs) != EFI_SUCCESS) {
            status = EFI_NOT_FOUND;
        } else {
            const efi_device_path_node *node = phys_as<efi_device_path_node>(path);
            if (node->type != EFI_DEV_MEDIA || node->sub_type != EFI_DEV_MEDIA_FILE) {
                efi_stub_printk(STUB_LOG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", node->type,
                                node->sub_type);
                return EFI_LOAD_ERROR;
            }
            // The node's text, kept terminated inside the name buffer.
            u64 units = node->length >= 4 ? (u64)(node->length - 4) / 2 : 0;
            if (units > NAME_UNITS - 1)
                units = NAME_UNITS - 1;
            memcpy(name, phys_to_ptr(path + 4, 2 * units), 2 * units);
            name[units] = 0;
            status = open_volume(fs, volume);
            if (status != EFI_SUCCESS)
                efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to open volume\n");
        }
    }
    if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND)
        return status;

    u64 fs = 0;
    const u64 device = efi_read_ptr(image, EFI_LOADED_IMAGE_DEVICE_HANDLE);
    status = efi_bs_handle_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    if (status != EFI_SUCCESS) {
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = open_volume(fs, volume);
    if (status != EFI_SUCCESS)
        efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to open volume\n");
    return status;
}

} // namespace

efi_status_t efi_load_option_files(u64 image, const char16_t *prefix, u64 prefix_bytes, u64 soft_limit,
                                   u64 hard_limit, u64 *load_addr, u64 *load_size)
{
    if (!load_addr || !load_size)
        return EFI_INVALID_PARAMETER;

    u64 options = efi_read_ptr(image, EFI_LOADED_IMAGE_LOAD_OPTIONS);
    u32 bytes = efi_read_u32(image, EFI_LOADED_IMAGE_LOAD_OPTIONS_SIZE);
    efi_load_option_unwrap(&options, &bytes);
    // A size without options is no options.
    u64 units = options ? bytes / 2 : 0;
    const u64 chunk = stub_opt_nochunk ? ~0ull : READ_CHUNK;
    const u64 p = prefix_bytes / 2;
    u64 block = 0, total = 0;
    u64 volume = 0, file = 0;
    // The most bytes a block below the hard limit can hold, in whole pages;
    // with no limit at all, all but the last page, so that rounding a
    // total to pages cannot wrap.
    const u64 cap = !fw_native64 && hard_limit > 0xffffffffull ? 0xffffffffull : hard_limit;
    const u64 max_block = cap == ~0ull ? ~(EFI_PAGE_SIZE - 1) : (cap + 1) & ~(EFI_PAGE_SIZE - 1);
    efi_status_t status = EFI_SUCCESS;
    file_info_record info;

    for (;;) {
        // The next item: the prefix with at least one unit after it.
        u64 i = p;
        for (; i < units; i++)
            if (memcmp(phys_to_ptr(options + 2 * (i - p), prefix_bytes), prefix, prefix_bytes) == 0)
                break;
        if (i >= units)
            break;
        const u16 *opt = static_cast<const u16 *>(phys_to_ptr(options, 2 * units));
        while (i < units && (load_u16(opt + i) == '/' || load_u16(opt + i) == '\\'))
            i++;
        u64 n = 0;
        while (i < units && n < NAME_UNITS - 1) {
            const u16 c = load_u16(opt + i);
            if (c == 0 || c == ' ' || c == '\n') {
                i++;
                break;
            }
            info.name[n++] = c;
            i++;
        }
        info.name[n] = 0;
        options += 2 * i;
        units -= i;

        status = open_volume_for(image, info.name, &volume);
        if (status != EFI_SUCCESS) {
            volume = 0;
            goto abort;
        }

        for (u64 k = 0; info.name[k]; k++)
            if (info.name[k] == '/')
                info.name[k] = '\\';
        status = file_open(volume, &file, info.name);
        if (status != EFI_SUCCESS) {
            efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to open file: %ls\n", info.name);
            file = 0;
            goto abort;
        }
        u64 info_size = FILE_INFO_SIZE;
        status = file_get_info(file, &info_size, &info);
        if (status != EFI_SUCCESS) {
            efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to get file info\n");
            goto abort;
        }
        u64 left;
        memcpy(&left, info.header + EFI_FILE_INFO_FILE_SIZE_OFFSET, 8);

        // A size that no block below the limit can hold, or whose sum with
        // the data loaded so far (or its rounding to pages) would wrap, is
        // refused before anything is allocated or read.
        if (left > max_block || total > max_block - left) {
            efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to allocate memory for files\n");
            status = EFI_OUT_OF_RESOURCES;
            goto abort;
        }
        if (round_page(total + left) > round_page(total)) {
            u64 fresh = 0;
            if (soft_limit < hard_limit) {
                status = efi_alloc_pages_below(total + left, &fresh, soft_limit);
                if (status == EFI_OUT_OF_RESOURCES)
                    status = efi_alloc_pages_below(total + left, &fresh, hard_limit);
            } else {
                status = efi_alloc_pages_below(total + left, &fresh, hard_limit);
            }
            if (status != EFI_SUCCESS) {
                efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to allocate memory for files\n");
                goto abort;
            }
            if (block) {
                memcpy(phys_to_ptr(fresh, total), phys_to_ptr(block, total), total);
                efi_free_pages_range(total, block);
            }
            block = fresh;
        }

        u64 dst = block + total;
        total += left;
        while (left > 0) {
            const u64 want = left < chunk ? left : chunk;
            u64 piece = want;
            status = file_read(file, &piece, dst);
            // A read that delivers nothing (or more than asked) before the
            // file's end would never finish the loop.
            if (status == EFI_SUCCESS && (piece == 0 || piece > want))
                status = EFI_DEVICE_ERROR;
            if (status != EFI_SUCCESS) {
                efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to read file\n");
                goto abort;
            }
            dst += piece;
            left -= piece;
        }
        file_close(file);
        file = 0;
        file_close(volume);
        volume = 0;
    }

    *load_addr = block;
    *load_size = total;
    return total ? EFI_SUCCESS : EFI_NOT_READY;

abort:
    if (file)
        file_close(file);
    if (volume)
        file_close(volume);
    efi_free_pages_range(total, block);
    return status;
}
