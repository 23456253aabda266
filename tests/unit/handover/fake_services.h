// Stand-ins for the services unpack_kernel calls that reach beyond the
// zero page and the console: placement, the ACPI root search, the
// unaccepted-memory table, the payload loader and the final IDT load. Each
// records its call in one log so that tests can check the order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "types.h"

struct FakeServices {
    std::vector<std::string> calls;

    // kaslr_place: what it was given, and what it does (by default it
    // leaves output and virt alone, as with randomisation off).
    u64 place_input = 0, place_input_size = 0, place_output_in = 0, place_size = 0, place_virt_in = 0;
    std::function<void(u64 *output, u64 *virt)> on_place;

    u64 rsdp = 0;

    bool unaccepted_table = false;
    u64 accept_start = 0, accept_end = 0;

    // decompress_and_load: its arguments, and its result (or a call of
    // the error callback first).
    u64 load_output = 0, load_virt = 0;
    void (*load_error_fn)(const char *) = nullptr;
    const char *load_error = nullptr;
    u64 load_offset = 0x1000080 - 0x1000000;
};

FakeServices &fake_services();
void fake_services_reset();
