// Interposed host services (kovra_host_interpose.h).
#include "kovra_host_interpose.h"

#include <cstring>

#include "host_state.h"

namespace kovra {

namespace {

// Function exports whose call sites the loader rewrites by target address.
bool patched_by_address(const std::string &name) {
    return name == "__fentry__" || name == "__x86_return_thunk" || name == "__x86_indirect_thunk_rax" ||
           name == "__x86_indirect_thunk_r8" || name == "__SCT__cond_resched";
}

bool is_function_export(const std::string &name) {
// A function line in the list becomes a name comparison, while data and absolute lines expand to
// nothing, so those names are not accepted.
#define KOVRA_EXPORT_FUNC(n, sig) \
    if (name == #n) return true;
#define KOVRA_EXPORT_DATA(n, sig)
#define KOVRA_EXPORT_ABS(n, sig)
#include "kovra_exports.def"
#undef KOVRA_EXPORT_FUNC
#undef KOVRA_EXPORT_DATA
#undef KOVRA_EXPORT_ABS
    return false;
}

u64 own_address(const std::string &name) {
    // Builds a fresh table, because the entry in the host's state may already hold a replacement.
    for (const ExportEntry &e : make_host_exports())
        if (e.name == name) return e.addr;
    return 0;
}

}  // namespace

void *interpose_export(Host &host, const std::string &name, void *replacement) {
    if (!replacement || !is_function_export(name) || patched_by_address(name)) return nullptr;
    for (ExportEntry &e : host.state().host_exports)
        if (e.name == name) {
            // The loader reads this address when it resolves symbols, so modules loaded from now
            // on bind to the replacement. A module that is already relocated keeps the address it
            // was given.
            e.addr = (u64)replacement;
            return (void *)own_address(name);
        }
    return nullptr;
}

void restore_export(Host &host, const std::string &name) {
    u64 own = own_address(name);
    if (!own) return;
    for (ExportEntry &e : host.state().host_exports)
        if (e.name == name) e.addr = own;
}

}  // namespace kovra
