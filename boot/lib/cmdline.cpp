// The boot command line of the current zero page and the two scanners over
// it. The line is read byte by byte through phys_to_ptr, inside the 64 KiB
// window that cmdline_scan.h describes.
#include "boot_params.h"
#include "cmdline.h"
#include "cmdline_scan.h"
#include "phys.h"
#include "phys_addr_check.h"

namespace {

struct phys_window {
    u64 base; // command-line address rounded down to 16 bytes
};

inline u8 window_byte(const phys_window &w, u32 index)
{
    return *static_cast<const u8 *>(phys_to_ptr(w.base + index, 1));
}

} // namespace

// A line whose scan window does not lie wholly at addresses the processor
// can reach (below 2^47, or 2^56 with 5-level paging, and within its
// physical-address width) counts as none: a line without a NUL is read to
// the window's end, and a read past that limit would fault with no gate to
// report it. The window also holds the longest line that the other readers
// of this address take.
u64 cmdline_address()
{
    const u64 cmdline = boot_cmdline_phys(current_boot_params);
    return phys_range_followable(cmdline & ~(u64)15, CMDLINE_WINDOW_SIZE) ? cmdline : 0;
}

int cmdline_option_value_at(u64 cmdline, const char *name, char *buf, int size)
{
    if (!cmdline)
        return -1;
    phys_window w = {cmdline & ~(u64)15};
    return cmdline_scan_option(w, (u32)(cmdline & 15), name, buf, size);
}

int cmdline_option_value(const char *name, char *buf, int size)
{
    return cmdline_option_value_at(cmdline_address(), name, buf, size);
}

int cmdline_flag_position_at(u64 cmdline, const char *name)
{
    if (!cmdline)
        return -1;
    phys_window w = {cmdline & ~(u64)15};
    return cmdline_scan_flag(w, (u32)(cmdline & 15), name);
}

int cmdline_flag_position(const char *name)
{
    return cmdline_flag_position_at(cmdline_address(), name);
}
