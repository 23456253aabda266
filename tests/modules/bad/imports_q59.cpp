// Imports swq59_compress only: a "depends" naming both providers does not
// match what the module imports.
#include "kovra_host_records.h"

extern "C" int swq59_compress(const u8 *src, u32 slen, u8 *dst, u32 *dlen, void *workspace);

extern "C" {
static int __init bad_init(void) { return swq59_compress(nullptr, 0, nullptr, nullptr, nullptr); }
}
KOVRA_MODULE_INIT(bad_init)
