// Where host tests place the running image: the addresses that the link
// defines in the real image (image_symbols.h). All three start at 0; a test
// sets them and maps the ranges it touches with fake_phys_map.
#pragma once

#include "image_symbols.h"

struct FakeImage {
    u64 head = 0;
    u64 end = 0;
    u64 pgtable_area = 0;
};

FakeImage &fake_image();
void fake_image_reset();
