// The unpacker's main sequence on the boot-protocol paths: prepare the zero
// page and the console, ask placement for the final addresses, check them,
// accept the destination when memory must be accepted first, inflate and
// load the kernel proper, and return its entry address to the 64-bit entry.
#include "unpack_kernel.h"

#include "acpi.h"
#include "boot_idt.h"
#include "boot_params.h"
#include "cmdline.h"
#include "console.h"
#include "early_serial.h"
#include "efi_facts.h"
#include "heap.h"
#include "kaslr.h"
#include "payload.h"
#include "port_io.h"
#include "tdx.h"
#include "unaccepted_memory.h"

namespace {

constexpr u64 DESTINATION_ALIGN = 0x200000; // 2 MiB
constexpr u32 MONO_TEXT_MEMORY = 0xb0000;
constexpr u16 MONO_CRTC_PORT = 0x3b4;
constexpr u32 COLOUR_TEXT_MEMORY = 0xb8000;
constexpr u16 COLOUR_CRTC_PORT = 0x3d4;

// The unpacker's own page for gathering the kept ranges of a scrub.
alignas(16) u8 scrub_scratch[4096];

constexpr u64 round_up_2m(u64 v) { return (v + DESTINATION_ALIGN - 1) & ~(DESTINATION_ALIGN - 1); }

uptr heap_area()
{
#ifdef VMK_HOST_TEST
    if (unpack_heap_test_address)
        return unpack_heap_test_address;
#endif
    return reinterpret_cast<uptr>(unpack_heap_area);
}

} // namespace

#ifdef VMK_HOST_TEST
uptr unpack_heap_test_address;
#endif

u64 unpack_kernel(struct boot_params *bp, u64 output)
{
    bp->hdr.loadflags &= u8(~KASLR_FLAG);
    current_boot_params = bp;
    u64 virt = PAYLOAD_PHYS_BASE;

    // Positions: 0 absent, -1 no command line. The later of the two first
    // occurrences wins; with no command line the flag stays clear.
    int on = cmdline_flag_position("mem_encrypt=on");
    int off = cmdline_flag_position("mem_encrypt=off");
    if (on > off)
        bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

    // The 64-bit entry has scrubbed already; a second look costs nothing
    // and covers every way in.
    if (current_boot_params->sentinel)
        scrub_boot_params(current_boot_params, scrub_scratch);

    if (bp->screen_info.orig_video_mode == VIDEO_MODE_MONO) {
        text_memory = MONO_TEXT_MEMORY;
        crtc_port = MONO_CRTC_PORT;
    } else {
        text_memory = COLOUR_TEXT_MEMORY;
        crtc_port = COLOUR_CRTC_PORT;
    }
    screen_lines = bp->screen_info.orig_video_lines;
    screen_cols = bp->screen_info.orig_video_cols;

    port_io_install_native();
    tdx_guest_probe();
    early_console_init();

    bp->acpi_rsdp_addr = rsdp_locate();

    heap_base = heap_area();
    heap_limit = heap_base + UNPACK_HEAP_SIZE;

    u64 needed = round_up_2m(payload_output_size > payload_mem_size ? u64(payload_output_size) : payload_mem_size);

    kaslr_place(reinterpret_cast<uptr>(payload_data), payload_input_size, &output, needed, &virt);

    if (output & (DESTINATION_ALIGN - 1))
        report_fatal("Destination physical address inappropriately aligned");
    if (virt & (DESTINATION_ALIGN - 1))
        report_fatal("Destination virtual address inappropriately aligned");
    if (heap_base > UNPACK_HEAP_ADDRESS_MAX)
        report_fatal("Destination address too large");
    if (virt + needed > KERNEL_MAP_SIZE)
        report_fatal("Destination virtual address is beyond the kernel mapping area");

    if (unaccepted_table_find())
        unaccepted_accept_range(output, output + needed);

    u64 offset = decompress_and_load(reinterpret_cast<u8 *>(uptr(output)), virt, report_fatal);

    idt_drop();
    return output + offset;
}
