// The step of every walk of a loader's setup_data chain. The chain's links
// (the zero page's setup_data field and each record's next) are the
// loader's: a walk follows one only when the whole record it leads to may be
// read, and ends the chain there otherwise.
#pragma once

#include "boot_params.h"
#include "phys.h"
#include "phys_addr_check.h"

// The record that the link `addr` leads to, or null when the link is 0 or
// the record, its 16-byte header and its len bytes of data, does not lie
// wholly below limit (read it once per walk with phys_follow_limit). Only
// the header is read before the whole record is known to lie below limit.
inline setup_data *setup_data_follow(u64 addr, u64 limit)
{
    if (!addr || !phys_range_below(addr, sizeof(setup_data), limit))
        return nullptr;
    setup_data *sd = phys_as<setup_data>(addr);
    if (!phys_range_below(addr, sizeof(setup_data) + (u64)sd->len, limit))
        return nullptr;
    return sd;
}
