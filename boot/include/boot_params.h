// The zero page: the 4096-byte boot parameters record of the x86 boot
// protocol 2.15, with the sub-records that the image touches. One definition
// serves 16-, 32- and 64-bit boot code and host tests.
#pragma once

#include "types.h"

#define BOOT_OFFSET_CHECK(type, field, off) \
    static_assert(__builtin_offsetof(type, field) == (off), #type "." #field)

struct BOOT_PACKED screen_info {
    u8 orig_x;                // 0x00
    u8 orig_y;                // 0x01
    u16 ext_mem_k;            // 0x02
    u16 orig_video_page;      // 0x04
    u8 orig_video_mode;       // 0x06
    u8 orig_video_cols;       // 0x07
    u8 flags;                 // 0x08
    u8 unused2;               // 0x09
    u16 orig_video_ega_bx;    // 0x0a
    u16 unused3;              // 0x0c
    u8 orig_video_lines;      // 0x0e
    u8 orig_video_isVGA;      // 0x0f
    u16 orig_video_points;    // 0x10
    u16 lfb_width;            // 0x12
    u16 lfb_height;           // 0x14
    u16 lfb_depth;            // 0x16
    u32 lfb_base;             // 0x18
    u32 lfb_size;             // 0x1c
    u16 cl_magic;             // 0x20
    u16 cl_offset;            // 0x22
    u16 lfb_linelength;       // 0x24
    u8 red_size;              // 0x26
    u8 red_pos;
    u8 green_size;
    u8 green_pos;
    u8 blue_size;
    u8 blue_pos;
    u8 rsvd_size;
    u8 rsvd_pos;
    u16 vesapm_seg;           // 0x2e
    u16 vesapm_off;           // 0x30
    u16 pages;                // 0x32
    u16 vesa_attributes;      // 0x34
    u32 capabilities;         // 0x36
    u32 ext_lfb_base;         // 0x3a
    u8 reserved[2];           // 0x3e
};
static_assert(sizeof(screen_info) == 64, "screen_info size");
BOOT_OFFSET_CHECK(screen_info, orig_y, 0x01);
BOOT_OFFSET_CHECK(screen_info, orig_video_mode, 0x06);
BOOT_OFFSET_CHECK(screen_info, orig_video_cols, 0x07);
BOOT_OFFSET_CHECK(screen_info, orig_video_lines, 0x0e);
BOOT_OFFSET_CHECK(screen_info, lfb_base, 0x18);
BOOT_OFFSET_CHECK(screen_info, vesapm_seg, 0x2e);
BOOT_OFFSET_CHECK(screen_info, capabilities, 0x36);
BOOT_OFFSET_CHECK(screen_info, lfb_linelength, 0x24);
BOOT_OFFSET_CHECK(screen_info, ext_lfb_base, 0x3a);

// Monochrome text adapter mode in orig_video_mode.
constexpr u8 VIDEO_MODE_MONO = 7;

struct BOOT_PACKED efi_info {
    u32 efi_loader_signature; // 0x1c0
    u32 efi_systab;           // 0x1c4
    u32 efi_memdesc_size;     // 0x1c8
    u32 efi_memdesc_version;  // 0x1cc
    u32 efi_memmap;           // 0x1d0
    u32 efi_memmap_size;      // 0x1d4
    u32 efi_systab_hi;        // 0x1d8
    u32 efi_memmap_hi;        // 0x1dc
};
static_assert(sizeof(efi_info) == 32, "efi_info size");

// efi_loader_signature values, as the four bytes read little-endian.
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45; // "EL64"
constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45; // "EL32"

struct BOOT_PACKED setup_header {
    u8 setup_sects;           // 0x1f1
    u16 root_flags;           // 0x1f2
    u32 syssize;              // 0x1f4
    u16 ram_size;             // 0x1f8
    u16 vid_mode;             // 0x1fa
    u16 root_dev;             // 0x1fc
    u16 boot_flag;            // 0x1fe
    u16 jump;                 // 0x200
    u32 header;               // 0x202
    u16 version;              // 0x206
    u32 realmode_swtch;       // 0x208
    u16 start_sys_seg;        // 0x20c
    u16 kernel_version;       // 0x20e
    u8 type_of_loader;        // 0x210
    u8 loadflags;             // 0x211
    u16 setup_move_size;      // 0x212
    u32 code32_start;         // 0x214
    u32 ramdisk_image;        // 0x218
    u32 ramdisk_size;         // 0x21c
    u32 bootsect_kludge;      // 0x220
    u16 heap_end_ptr;         // 0x224
    u8 ext_loader_ver;        // 0x226
    u8 ext_loader_type;       // 0x227
    u32 cmd_line_ptr;         // 0x228
    u32 initrd_addr_max;      // 0x22c
    u32 kernel_alignment;     // 0x230
    u8 relocatable_kernel;    // 0x234
    u8 min_alignment;         // 0x235
    u16 xloadflags;           // 0x236
    u32 cmdline_size;         // 0x238
    u32 hardware_subarch;     // 0x23c
    u64 hardware_subarch_data;// 0x240
    u32 payload_offset;       // 0x248
    u32 payload_length;       // 0x24c
    u64 setup_data;           // 0x250
    u64 pref_address;         // 0x258
    u32 init_size;            // 0x260
    u32 handover_offset;      // 0x264
    u32 kernel_info_offset;   // 0x268
};
static_assert(sizeof(setup_header) == 123, "setup_header size");

// Offset of the setup header in the image file and in the zero page.
constexpr u32 SETUP_HEADER_OFFSET = 0x1f1;

constexpr u16 BOOT_FLAG_MAGIC = 0xAA55;
constexpr u32 SETUP_HEADER_MAGIC = 0x53726448; // "HdrS"

// loadflags
constexpr u8 LOADED_HIGH = 1u << 0;
constexpr u8 KASLR_FLAG = 1u << 1;
constexpr u8 QUIET_FLAG = 1u << 5;
constexpr u8 KEEP_SEGMENTS = 1u << 6;
constexpr u8 CAN_USE_HEAP = 1u << 7;

// xloadflags
constexpr u16 XLF_KERNEL_64 = 1u << 0;
constexpr u16 XLF_CAN_BE_LOADED_ABOVE_4G = 1u << 1;
constexpr u16 XLF_EFI_HANDOVER_32 = 1u << 2;
constexpr u16 XLF_EFI_HANDOVER_64 = 1u << 3;
constexpr u16 XLF_EFI_KEXEC = 1u << 4;
constexpr u16 XLF_5LEVEL = 1u << 5;
constexpr u16 XLF_5LEVEL_ENABLED = 1u << 6;
constexpr u16 XLF_MEM_ENCRYPTION = 1u << 7;

struct BOOT_PACKED e820_entry {
    u64 addr;
    u64 size;
    u32 type;
};
static_assert(sizeof(e820_entry) == 20, "e820_entry size");

constexpr int E820_MAX_ENTRIES_ZEROPAGE = 128;

enum : u32 {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
    E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

struct BOOT_PACKED setup_data {
    u64 next;
    u32 type;
    u32 len;
    u8 data[];
};
static_assert(sizeof(setup_data) == 16, "setup_data header size");

enum : u32 {
    SETUP_NONE = 0,
    SETUP_E820_EXT = 1,
    SETUP_DTB = 2,
    SETUP_PCI = 3,
    SETUP_EFI = 4,
    SETUP_APPLE_PROPERTIES = 5,
    SETUP_JAILHOUSE = 6,
    SETUP_CC_BLOB = 7,
    SETUP_IMA = 8,
    SETUP_RNG_SEED = 9,
    SETUP_ENUM_MAX = SETUP_RNG_SEED,
    SETUP_INDIRECT = 1u << 31,
    SETUP_TYPE_MAX = SETUP_ENUM_MAX | SETUP_INDIRECT,
};

// Walks of a loader's setup_data chain stop after this many nodes, so that a
// chain that loops back on itself cannot hang the boot.
constexpr int SETUP_DATA_MAX_NODES = 4096;

struct BOOT_PACKED setup_indirect {
    u32 type;
    u32 reserved;
    u64 len;
    u64 addr;
};
static_assert(sizeof(setup_indirect) == 24, "setup_indirect size");

struct BOOT_PACKED edd_info {
    u8 bytes[82];
};

struct BOOT_PACKED boot_params {
    struct screen_info screen_info;     // 0x000
    u8 apm_bios_info[0x14];             // 0x040
    u8 _pad2[4];                        // 0x054
    u64 tboot_addr;                     // 0x058
    u32 ist_info[4];                    // 0x060
    u64 acpi_rsdp_addr;                 // 0x070
    u8 _pad3[8];                        // 0x078
    u8 hd0_info[16];                    // 0x080
    u8 hd1_info[16];                    // 0x090
    u8 sys_desc_table[0x10];            // 0x0a0
    u8 olpc_ofw_header[0x10];           // 0x0b0
    u32 ext_ramdisk_image;              // 0x0c0
    u32 ext_ramdisk_size;               // 0x0c4
    u32 ext_cmd_line_ptr;               // 0x0c8
    u8 _pad4[112];                      // 0x0cc
    u32 cc_blob_address;                // 0x13c
    u8 edid_info[0x80];                 // 0x140
    struct efi_info efi_info;           // 0x1c0
    u32 alt_mem_k;                      // 0x1e0
    u32 scratch;                        // 0x1e4
    u8 e820_entries;                    // 0x1e8
    u8 eddbuf_entries;                  // 0x1e9
    u8 edd_mbr_sig_buf_entries;         // 0x1ea
    u8 kbd_status;                      // 0x1eb
    u8 secure_boot;                     // 0x1ec
    u8 _pad5[2];                        // 0x1ed
    u8 sentinel;                        // 0x1ef
    u8 _pad6[1];                        // 0x1f0
    struct setup_header hdr;            // 0x1f1
    u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)]; // 0x26c
    u32 edd_mbr_sig_buffer[16];         // 0x290
    struct e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; // 0x2d0
    u8 _pad8[48];                       // 0xcd0
    struct edd_info eddbuf[6];          // 0xd00
    u8 _pad9[276];                      // 0xeec
};
static_assert(sizeof(boot_params) == 4096, "boot_params size");
BOOT_OFFSET_CHECK(boot_params, apm_bios_info, 0x040);
BOOT_OFFSET_CHECK(boot_params, tboot_addr, 0x058);
BOOT_OFFSET_CHECK(boot_params, ist_info, 0x060);
BOOT_OFFSET_CHECK(boot_params, acpi_rsdp_addr, 0x070);
BOOT_OFFSET_CHECK(boot_params, hd0_info, 0x080);
BOOT_OFFSET_CHECK(boot_params, ext_ramdisk_image, 0x0c0);
BOOT_OFFSET_CHECK(boot_params, ext_cmd_line_ptr, 0x0c8);
BOOT_OFFSET_CHECK(boot_params, cc_blob_address, 0x13c);
BOOT_OFFSET_CHECK(boot_params, edid_info, 0x140);
BOOT_OFFSET_CHECK(boot_params, efi_info, 0x1c0);
BOOT_OFFSET_CHECK(boot_params, alt_mem_k, 0x1e0);
BOOT_OFFSET_CHECK(boot_params, scratch, 0x1e4);
BOOT_OFFSET_CHECK(boot_params, e820_entries, 0x1e8);
BOOT_OFFSET_CHECK(boot_params, kbd_status, 0x1eb);
BOOT_OFFSET_CHECK(boot_params, secure_boot, 0x1ec);
BOOT_OFFSET_CHECK(boot_params, sentinel, 0x1ef);
BOOT_OFFSET_CHECK(boot_params, hdr, 0x1f1);
BOOT_OFFSET_CHECK(boot_params, hdr.jump, 0x200);
BOOT_OFFSET_CHECK(boot_params, hdr.header, 0x202);
BOOT_OFFSET_CHECK(boot_params, hdr.loadflags, 0x211);
BOOT_OFFSET_CHECK(boot_params, hdr.code32_start, 0x214);
BOOT_OFFSET_CHECK(boot_params, hdr.cmd_line_ptr, 0x228);
BOOT_OFFSET_CHECK(boot_params, hdr.kernel_alignment, 0x230);
BOOT_OFFSET_CHECK(boot_params, hdr.xloadflags, 0x236);
BOOT_OFFSET_CHECK(boot_params, hdr.payload_offset, 0x248);
BOOT_OFFSET_CHECK(boot_params, hdr.setup_data, 0x250);
BOOT_OFFSET_CHECK(boot_params, hdr.init_size, 0x260);
BOOT_OFFSET_CHECK(boot_params, hdr.kernel_info_offset, 0x268);
BOOT_OFFSET_CHECK(boot_params, edd_mbr_sig_buffer, 0x290);
BOOT_OFFSET_CHECK(boot_params, e820_table, 0x2d0);
BOOT_OFFSET_CHECK(boot_params, eddbuf, 0xd00);

// The zero page in use; set by the entry paths, read by the console, the
// command-line helpers and the early-environment readers.
extern struct boot_params *current_boot_params;

// Physical address of the boot command line, 0 when there is none.
inline u64 boot_cmdline_phys(const struct boot_params *bp)
{
    return (u64)bp->hdr.cmd_line_ptr | ((u64)bp->ext_cmd_line_ptr << 32);
}

// A byte range of the zero page.
struct boot_params_range {
    u32 offset;
    u32 length;
};

// The ranges of the zero page that survive a scrub, in stored order.
constexpr int BOOT_PARAMS_KEEP_COUNT = 20;
extern const struct boot_params_range boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT];

// If the sentinel is set, clears every byte of the zero page outside
// boot_params_keep_list (the sentinel included), gathering the kept ranges
// in the 4096-byte scratch_page first. A page with sentinel 0 is untouched.
void scrub_boot_params(struct boot_params *bp, void *scratch_page);
