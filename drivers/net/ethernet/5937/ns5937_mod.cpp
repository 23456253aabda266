// The 5937 module: its parameter and its entry points. The core itself
// (lib5937.cpp) registers nothing; board drivers bind its exports.

#include "lib5937.h"

extern "C" {

extern int msg_enable;
KOVRA_MODULE_PARAM_INT(msg_enable, 0444)

static int __init ns5937_module_init(void) {
    return 0;
}

static void __exit ns5937_module_exit(void) {}

} // extern "C"

KOVRA_MODULE_INIT(ns5937_module_init)
KOVRA_MODULE_EXIT(ns5937_module_exit)
