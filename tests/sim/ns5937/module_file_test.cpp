// The 5937 module file as the module host loads it: its parameter, its
// records and the module state that lives only while it is loaded.
#include <gtest/gtest.h>

#include <string>

#include "kovra_host.h"
#include "lib5937.h"

namespace {

// The test framework builds a new fixture for each test, so each starts with its own host and an
// empty log. opts() is static because it runs while the host member is being initialized.
struct ModuleFile : ::testing::Test {
    kovra::Host host{opts()};
    static kovra::Host::Options opts() {
        kovra::Host::Options o;
        o.cpus = 1;
        return o;
    }
    kovra::LoadedModule *load(const std::string &params = "") {
        kovra::LoadResult r = host.load_file(NS5937_MODULE_FILE, params);
        // A fatal assertion needs a void function, so this only records the failure; callers check
        // the result for null before using it.
        EXPECT_TRUE(r) << r.message;
        return r.module;
    }
    // Allocates a device with no board bytes behind the core record and returns the message mask
    // the core gave it. It also checks that the device uses the operations table of this same
    // module.
    u32 new_device_mask(kovra::LoadedModule *m) {
        auto alloc = reinterpret_cast<net_device *(*)(int)>(host.module_symbol(m, "__alloc_ei_netdev"));
        net_device *dev = alloc(0);
        EXPECT_NE(dev, nullptr);
        EXPECT_EQ(dev->netdev_ops,
                  reinterpret_cast<const net_device_ops *>(host.module_symbol(m, "ei_netdev_ops")));
        return static_cast<ei_state *>(netdev_priv(dev))->msg_enable;
    }
    int banners() {
        int n = 0;
        for (const auto &l : host.log())
            n += l.level == 6 && l.text.find("NS5937-class Ethernet controller core") != std::string::npos;
        return n;
    }
};

} // namespace

TEST_F(ModuleFile, ParameterSetsTheMaskOfNewDevices) {
    kovra::LoadedModule *m = load("msg_enable=3");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(host.module_info(m, "name"), "5937");
    EXPECT_EQ(host.module_info(m, "parm"), "msg_enable:Debug message level (see kovra/netdevice.h for bitmap)");
    EXPECT_EQ(host.module_info(m, "parmtype"), "msg_enable:int");
    EXPECT_EQ(host.module_param_perm(m, "msg_enable"), 0444);
    std::string value;
    ASSERT_TRUE(host.module_param(m, "msg_enable", &value));
    EXPECT_EQ(value, "3");
    // The parameter works as a count of low bits: 3 gives (1 << 3) - 1 = 0x7.
    EXPECT_EQ(new_device_mask(m), 0x7u);
    EXPECT_TRUE(host.net_devices().empty()) << "the core registers nothing";
    ASSERT_EQ(host.unload(m), 0);

    m = load("msg_enable=-1");
    ASSERT_NE(m, nullptr);
    // -1 is not taken as a bit count; the device gets the mask 0xc3, bits 0, 1, 6 and 7.
    EXPECT_EQ(new_device_mask(m), 0xc3u);
}

TEST_F(ModuleFile, BannerOncePerLoad) {
    kovra::LoadedModule *m = load("msg_enable=1");
    ASSERT_NE(m, nullptr);
    new_device_mask(m);
    new_device_mask(m);
    // Two devices were allocated, yet there is one banner. The host's log outlives the unload, so
    // the count after the second load covers both loads and becomes 2.
    EXPECT_EQ(banners(), 1);
    ASSERT_EQ(host.unload(m), 0);
    m = load("msg_enable=1");
    ASSERT_NE(m, nullptr);
    new_device_mask(m);
    EXPECT_EQ(banners(), 2) << "the banner counter belongs to the loaded module";
}
