// The module host's loader on module files that the fuzzer mutates from the
// built ones: ELF headers and sections, relocations, symbols, versions,
// .modinfo, the module record, __param, __dyndbg, __jump_table and the
// patch lists. The loader does all its checks and work but runs no module
// code; after each load that succeeds every parameter is set and read back,
// the debug messages are switched on and off, and the module is unloaded.
//
// Input: a module file.
#include <cstring>

#include "fuzz_support.h"
#include "host_state.h"
#include "kovra_host.h"

namespace {
kovra::Host *host;
}

static void start_host()
{
    kovra::Host::Options o;
    o.echo_log = false;
    o.run_module_code = false;
    host = new kovra::Host(o);
}

FUZZ_TARGET(0, 4u << 20, start_host)
{
    kovra::LoadResult r = host->load_image(std::vector<u8>(data, data + size));
    if (!r) {
        FUZZ_CHECK(r.error < 0 && !r.message.empty(), "refusal without an error (%d)", r.error);
        return 0;
    }
    kovra::LoadedModule *m = r.module;
    for (size_t k = 0; k < m->nparams; ++k) {
        kernel_param *kp = &m->params[k];
        FUZZ_CHECK(kp->ops == &hsvc_param_ops_int, "parameter with foreign ops");
        std::string before, after;
        FUZZ_CHECK(host->module_param(m, kp->name, &before), "parameter %s unreadable", kp->name);
        FUZZ_CHECK(kp->ops->set("7", kp) == 0, "parameter %s refuses 7", kp->name);
        FUZZ_CHECK(host->module_param(m, kp->name, &after) && after == "7", "parameter %s reads back %s", kp->name,
                   after.c_str());
    }
    host->dyndbg_set(m, "", true);
    host->dyndbg_set(m, "", false);
    const std::string name = m->name;
    FUZZ_CHECK(host->unload(m) == 0, "module %s would not unload", name.c_str());
    FUZZ_CHECK(host->find_module(name) == nullptr, "module %s still loaded", name.c_str());
    return 0;
}
