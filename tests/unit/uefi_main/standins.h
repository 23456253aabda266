// Host stand-ins for the main sequence's steps whose code is not linked into
// the host library yet (weak: a real definition that gets linked wins). Each
// records its name in step_log and returns the status a test scripts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "efi_initrd.h"
#include "efi_records.h"

struct StepScript {
    std::vector<std::string> log;
    std::map<std::string, efi_status_t> status; // missing: EFI_SUCCESS
    struct initrd_location_table initrd = {0, 0};
    bool give_initrd = false;
    bool exit_reached = false; // exit_boot's failure comes after ExitBootServices
    std::vector<std::pair<u64, u64>> exec_ranges;
    u64 initrd_soft_limit = 0, initrd_hard_limit = 0, initrd_image = ~0ull;

    efi_status_t take(const char *name)
    {
        log.push_back(name);
        auto it = status.find(name);
        return it == status.end() ? EFI_SUCCESS : it->second;
    }
    void reset() { *this = StepScript(); }
};
StepScript &steps();
