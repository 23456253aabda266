// A global object with a constructor: module code has none, so the module
// build must refuse it.
#include "kovra_host_records.h"

struct counter {
    int n;
    counter() : n((int)jiffies) {}
};
static counter c;

extern "C" {
static int __init bad_init(void) { return c.n; }
}
KOVRA_MODULE_INIT(bad_init)
