// Addresses of the running image that the link defines: the start of the
// protected-mode part (_head), the end of the image in memory (_image_end)
// and the 32-page page-table area after the zero-initialised data
// (pgtable_area). The image runs at whatever address it was loaded at or
// moved to, so these are always taken PC-relative at run time. Host tests
// (VMK_HOST_TEST) place the image at chosen "physical" addresses instead
// (tests/fakes/fake_image.h).
#pragma once

#include "types.h"

#ifdef VMK_HOST_TEST
u64 image_head_address();
u64 image_end_address();
u64 image_pgtable_area_address();
#else
extern "C" {
extern char _head[] __attribute__((visibility("hidden")));
extern char _image_end[] __attribute__((visibility("hidden")));
extern char pgtable_area[] __attribute__((visibility("hidden")));
}
inline u64 image_head_address() { return (u64)(uptr)_head; }
inline u64 image_end_address() { return (u64)(uptr)_image_end; }
inline u64 image_pgtable_area_address() { return (u64)(uptr)pgtable_area; }
#endif
