// The host's export table: every name of kovra_exports.def with its
// checksum and the address of its implementation hsvc_<name>.
#include "exports.h"
#include "kovra_host.h"
#include "kovra_modversions.h"

// Declarations by kind only: the real prototypes live with the
// implementations; here only the addresses are taken.
#define KOVRA_EXPORT_FUNC(n, sig) extern "C" void hsvc_##n(void);
#define KOVRA_EXPORT_DATA(n, sig) extern "C" char hsvc_##n##_data_tag __asm__("hsvc_" #n);
#define KOVRA_EXPORT_ABS(n, sig)
#include "kovra_exports.def"
#undef KOVRA_EXPORT_FUNC
#undef KOVRA_EXPORT_DATA
#undef KOVRA_EXPORT_ABS

namespace kovra {

std::vector<ExportEntry> make_host_exports() {
    std::vector<ExportEntry> v;
#define KOVRA_EXPORT_FUNC(n, sig) v.push_back({#n, (u64)(void *)&hsvc_##n, kovra_symbol_crc(#n, sig)});
#define KOVRA_EXPORT_DATA(n, sig) v.push_back({#n, (u64)(void *)&hsvc_##n##_data_tag, kovra_symbol_crc(#n, sig)});
#define KOVRA_EXPORT_ABS(n, sig) v.push_back({#n, kThisCpuOffOffset, kovra_symbol_crc(#n, sig)});
#include "kovra_exports.def"
#undef KOVRA_EXPORT_FUNC
#undef KOVRA_EXPORT_DATA
#undef KOVRA_EXPORT_ABS
    v.push_back({"module_layout", 0, kovra_module_layout_crc()});
    return v;
}

std::vector<std::pair<std::string, u32>> published_exports() {
    std::vector<std::pair<std::string, u32>> v;
    for (const ExportEntry &e : make_host_exports()) v.push_back({e.name, e.crc});
    return v;
}

}  // namespace kovra
