// The module host's loader on module files that the fuzzer mutates from the
// built ones: ELF headers and sections, relocations, symbols, versions,
// .modinfo, the module record, __param, __dyndbg, __jump_table and the
// patch lists. The loader does all its checks and work but runs no module
// code; after each load that succeeds every parameter is set and read back,
// the debug messages are switched on and off, and the module is unloaded.
// None of that may change a parameter name or a debug-message format. Now
// and then a mutation is one of the random-damage test's edits of the
// file's structure (a parameter's variable on a name or a format among
// them) in place of the fuzzer's own.
//
// Input: a module file.
#include <cstring>

#include "fuzz_support.h"
#include "host_state.h"
#include "kovra_host.h"
#include "module_damage.h"

namespace {
kovra::Host *host;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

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
    const std::vector<std::string> texts = moddamage::read_texts(*m);
    // A value without a zero byte: written over a name, it would leave the
    // name unterminated.
    const std::string value = std::to_string(0x41414141);
    for (size_t k = 0; k < m->nparams; ++k) {
        kernel_param *kp = &m->params[k];
        FUZZ_CHECK(kp->ops == &hsvc_param_ops_int, "parameter with foreign ops");
        const std::string name = kp->name;
        std::string before, after;
        FUZZ_CHECK(host->module_param(m, name, &before), "parameter %s unreadable", name.c_str());
        FUZZ_CHECK(kp->ops->set(value.c_str(), kp) == 0, "parameter %s refuses %s", name.c_str(), value.c_str());
        FUZZ_CHECK(moddamage::read_texts(*m) == texts, "setting parameter %s changed a name or a format", name.c_str());
        FUZZ_CHECK(host->module_param(m, name, &after) && after == value, "parameter %s reads back %s", name.c_str(),
                   after.c_str());
    }
    host->dyndbg_set(m, "", true);
    host->dyndbg_set(m, "", false);
    FUZZ_CHECK(moddamage::read_texts(*m) == texts, "switching the debug messages changed a name or a format");
    const std::string name = m->name;
    FUZZ_CHECK(host->unload(m) == 0, "module %s would not unload", name.c_str());
    FUZZ_CHECK(host->find_module(name) == nullptr, "module %s still loaded", name.c_str());
    return 0;
}

// One of the random-damage test's edits (one to three of them, chosen from
// the seed) for a quarter of the mutations of a file that parses, the
// fuzzer's own for the rest.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    if (seed % 4 == 0) {
        moddamage::Target target(std::vector<u8>(data, data + size));
        if (target.valid()) {
            u64 state = 0x9e3779b97f4a7c15ull ^ seed;
            auto next = [&state]() {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                return state;
            };
            std::vector<u8> d = target.damaged(next, 1 + (int)(next() % 3));
            if (d.size() <= max_size) {
                std::memcpy(data, d.data(), d.size());
                return d.size();
            }
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}
