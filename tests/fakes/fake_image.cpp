/*
 * Holds the one set of image addresses that the getters read afresh on each call.
 */
#include "fake_image.h"

static FakeImage g_image;

FakeImage &fake_image() { return g_image; }
void fake_image_reset() { g_image = FakeImage{}; }

u64 image_head_address() { return g_image.head; }
u64 image_end_address() { return g_image.end; }
u64 image_pgtable_area_address() { return g_image.pgtable_area; }
