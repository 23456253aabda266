// Imports a service that nobody exports: the module build must refuse it.
#include "kovra_host_records.h"

extern "C" void *memset(void *s, int c, size_t n);
static char buf[128];

extern "C" {
static int __init bad_init(void) {
    memset(buf, 0, sizeof buf);
    return 0;
}
}
KOVRA_MODULE_INIT(bad_init)
