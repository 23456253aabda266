// vmk_modhost: loads module files into the module host, lists what they
// registered, and unloads them in reverse order.
//   vmk_modhost [--cpus N] FILE ["name=value ..."] [FILE [...]]
// A word after a file that does not end in ".ko" holds that file's
// parameters. Exit status 0 when every module loaded and unloaded.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovra_host.h"

int main(int argc, char **argv) {
    kovra::Host::Options opt;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cpus" && i + 1 < argc) {
            opt.cpus = std::atoi(argv[++i]);
        } else if (a.size() > 3 && a.compare(a.size() - 3, 3, ".ko") == 0) {
            files.push_back({a, ""});
        } else if (!files.empty()) {
            files.back().second = a;
        } else {
            std::fprintf(stderr, "usage: vmk_modhost [--cpus N] FILE.ko [\"params\"] ...\n");
            return 2;
        }
    }
    kovra::Host host(opt);
    int status = 0;
    std::vector<kovra::LoadedModule *> loaded;
    for (auto &f : files) {
        kovra::LoadResult r = host.load_file(f.first, f.second);
        if (!r) {
            std::printf("%s: refused (%d): %s\n", f.first.c_str(), r.error, r.message.c_str());
            status = 1;
            continue;
        }
        loaded.push_back(r.module);
        std::printf("%s: loaded\n", f.first.c_str());
    }
    for (net_device *d : host.net_devices()) std::printf("net device %s\n", d->name);
    for (const std::string &k : host.link_kinds()) std::printf("link kind %s\n", k.c_str());
    for (auto &a : host.crypto_algs()) std::printf("crypto %s driver %s type %u priority %d\n", a.name.c_str(), a.driver.c_str(), a.type, a.priority);
    for (size_t i = loaded.size(); i-- > 0;) {
        int err = host.unload(loaded[i]);
        if (err) {
            std::printf("unload failed (%d)\n", err);
            status = 1;
        }
    }
    return status;
}
