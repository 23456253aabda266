// Interposed host services for tests: a test can bind the modules it loads
// to a function of its own in place of one of the host's exported services,
// to see the order in which a module calls the services, the state it calls
// them in, or to change a result. The replacement usually records the call
// and then calls the host's own implementation, which interpose_export
// returns.
#pragma once

#include <string>

#include "kovra_host.h"

namespace kovra {

// From now on, imports of the host export `name` by modules loaded later
// are bound to `replacement` (modules already loaded keep their binding).
// The checksum is unchanged. Only ordinary function exports can be
// interposed: not data, not the per-processor offset, and not the entry
// hook, the return and indirect-branch thunks or the reschedule static call,
// whose call sites the loader patches by their address. Returns the host's
// own implementation, or nullptr (and changes nothing) when the name is not
// such an export.
void *interpose_export(Host &host, const std::string &name, void *replacement);

// Binds later loads to the host's own implementation again.
void restore_export(Host &host, const std::string &name);

// Typed form: auto *orig = interpose_export_as(host, "rtnl_lock", &my_rtnl_lock);
template <typename F>
F *interpose_export_as(Host &host, const std::string &name, F *replacement) {
    return reinterpret_cast<F *>(interpose_export(host, name, reinterpret_cast<void *>(replacement)));
}

}  // namespace kovra
