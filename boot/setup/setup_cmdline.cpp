// The setup's command-line look-ups. The line is read through a segment
// register: segment = address >> 4, and the scan runs from offset
// address & 15 to the end of that segment, the same 64 KiB window the
// long-mode scanners use (cmdline_scan.h).
#include "boot_params.h"
#include "cmdline_scan.h"
#include "setup_console.h"
#include "setup_platform.h"
#include "setup_services.h"

namespace {

struct segment_window {
    u16 seg;
};

inline u8 window_byte(const segment_window &w, u32 index)
{
    return far_read8(w.seg, (u16)index);
}

} // namespace

namespace setup {

int cmdline_option_value_at(u32 address, const char *name, char *buf, int size)
{
    if (!address)
        return -1;
    segment_window w = {(u16)(address >> 4)};
    return cmdline_scan_option(w, address & 15, name, buf, size);
}

int cmdline_flag_position_at(u32 address, const char *name)
{
    if (!address)
        return -1;
    segment_window w = {(u16)(address >> 4)};
    return cmdline_scan_flag(w, address & 15, name);
}

} // namespace setup

int setup_option_value(const char *name, char *buf, int size)
{
    u32 line = boot_params.hdr.cmd_line_ptr;
    if (line >= SETUP_CMDLINE_LIMIT)
        return -1;
    return setup::cmdline_option_value_at(line, name, buf, size);
}

int setup_flag_position(const char *name)
{
    u32 line = boot_params.hdr.cmd_line_ptr;
    if (line >= SETUP_CMDLINE_LIMIT)
        return -1;
    return setup::cmdline_flag_position_at(line, name);
}
