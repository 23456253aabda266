// Loading, binding, parameters and unloading of real module files.
#include <sys/mman.h>

#include <cstring>

#include "host_test_util.h"
#include "kovra_modversions.h"

using kovra::Host;
using kovra::LoadResult;

namespace {

// googletest builds a new fixture for each test, so each one starts with its own empty host:
// modules, armed failures and log lines do not carry over. Within a test the host is shared, and a
// test that loads the same module twice has to unload it in between.
class LoaderTest : public ::testing::Test {
protected:
    Host host;

    // A refusal is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value. The test goes on with whatever pointer the result holds, so callers check it with
    // ASSERT_TRUE before they use it.
    kovra::LoadedModule *load(const char *path, const std::string &params = "") {
        LoadResult r = host.load_file(path, params);
        EXPECT_TRUE(r) << path << ": " << r.message;
        return r.module;
    }
    // Has to come before swq59_user is loaded, because that module imports a function from each of
    // the two.
    void load_providers() {
        load(KO_Q59_COMPRESS);
        load(KO_Q59_DECOMPRESS);
    }
};

TEST_F(LoaderTest, ModulesBindAcrossExportsAndCompressRoundTrip) {
    load_providers();
    kovra::LoadedModule *user = load(KO_SWQ59_USER);
    ASSERT_TRUE(user);
    // Both registrations under one name, told apart by driver.
    auto algs = host.crypto_algs("q59t");
    ASSERT_EQ(algs.size(), 2u);
    EXPECT_EQ(algs[0].driver, "q59t-generic");
    EXPECT_EQ(algs[0].type, CRYPTO_ALG_TYPE_COMPRESS);
    EXPECT_EQ(algs[1].driver, "q59t-scomp");
    EXPECT_EQ(algs[1].type, CRYPTO_ALG_TYPE_SCOMPRESS);
    EXPECT_EQ(algs[0].owner, "swq59_user");

    std::vector<u8> src(5000, 'a');
    // Every seventh byte is replaced by the low byte of its index: 0, 7, 14 up to 252, and then 3
    // for index 259. Runs of six 'a' remain in between, so the data shrinks without being one
    // single run.
    for (size_t i = 0; i < src.size(); i += 7) src[i] = (u8)i;
    int err;
    Host::CompTfm *tfm = host.crypto_alloc_comp("q59t-generic", &err);
    ASSERT_TRUE(tfm) << err;
    EXPECT_EQ(host.live_kmalloc(), 1);  // the transform's workspace
    std::vector<u8> packed, unpacked;
    ASSERT_EQ(host.crypto_compress(tfm, src, &packed, 20000), 0);
    EXPECT_LT(packed.size(), src.size());
    // 5000 is exactly the original length, so this call has no byte to spare; the call with 4999
    // below is one short and must fail.
    ASSERT_EQ(host.crypto_decompress(tfm, packed, &unpacked, 5000), 0);
    EXPECT_EQ(unpacked, src);
    // Too little room comes back from the provider unchanged.
    EXPECT_EQ(host.crypto_decompress(tfm, packed, &unpacked, 4999), -KOVRA_ENOSPC);

    Host::ScompTfm *s = host.crypto_alloc_scomp("q59t", &err);
    ASSERT_TRUE(s);
    void *ctx = host.crypto_scomp_alloc_ctx(s, &err);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(host.crypto_scompress(s, src, &packed, 20000, ctx), 0);
    // Decompression does not read the context.
    ASSERT_EQ(host.crypto_sdecompress(s, packed, &unpacked, 5000, nullptr), 0);
    EXPECT_EQ(unpacked, src);
    host.crypto_scomp_free_ctx(s, ctx);

    // Providers stay while their user is loaded; the user stays while a
    // transform exists.
    EXPECT_EQ(host.unload("q59_compress"), -KOVRA_EBUSY);
    EXPECT_EQ(host.unload(user), -KOVRA_EBUSY);
    host.crypto_free_comp(tfm);
    host.crypto_free_scomp(s);
    EXPECT_EQ(host.live_kmalloc(), 0);
    EXPECT_EQ(host.unload(user), 0);
    EXPECT_TRUE(host.crypto_algs("q59t").empty());
    EXPECT_EQ(host.unload("q59_compress"), 0);
    EXPECT_EQ(host.unload("q59_decompress"), 0);
    EXPECT_TRUE(host.module_names().empty());
}

TEST_F(LoaderTest, PlacesBelow2GiBAndFillsTheModuleRecord) {
    kovra::LoadedModule *m = load(KO_KDEMO);
    ASSERT_TRUE(m);
    u64 rec = host.module_symbol(m, "__this_module");
    ASSERT_NE(rec, 0u);
    // Below 2 GiB an address fits a signed 32-bit relocation field unchanged. The end of the
    // record is compared, so the whole record has to lie there.
    EXPECT_LT(rec + KOVRA_MODULE_RECORD_SIZE, 0x80000000ull);
    const module *mod = (const module *)rec;
    EXPECT_STREQ(mod->name, "kdemo");
    EXPECT_EQ(mod->state, 1u);
    EXPECT_EQ((u64)(void *)mod->exit, host.module_symbol(m, "cleanup_module"));
    // Adding the two lookups accepts either name: the sum is zero when neither symbol is found.
    EXPECT_NE(host.module_symbol(m, "__pfx_cleanup_module") + host.module_symbol(m, "__pfx_kdemo_exit"), 0u);
    EXPECT_EQ(host.module_info(m, "vermagic"), KOVRA_VERMAGIC);
}

TEST_F(LoaderTest, AppliesEveryPatchList) {
    kovra::LoadedModule *m = load(KO_KDEMO);
    ASSERT_TRUE(m);
    Host::PatchCounts c = host.patch_counts(m);
    // One pad per function; every function but the exit function has an
    // entry hook.
    EXPECT_GT(c.mcount, 5);
    EXPECT_EQ(c.pads, c.mcount + 1);
    EXPECT_GT(c.returns, 0);
    EXPECT_EQ(c.retpolines, 2);      // the calls through kdemo_len_fn (rax) and the hook (r8)
    EXPECT_EQ(c.static_calls, 3);    // __SCT__cond_resched in init
    EXPECT_EQ(c.locks, 2);           // set_bit and clear_bit
    EXPECT_EQ(c.jumps, 1);           // the debug-message site
    EXPECT_GT(c.calls, c.retpolines);
    // The entry hook of a live function is now a 5-byte NOP after ENDBR64.
    const u8 *fn = (const u8 *)host.module_symbol(m, "_ZL10kdemo_xmitP7sk_buffP10net_device");
    ASSERT_TRUE(fn);
    // Nine bytes are compared: four of ENDBR64 and five of the NOP. memcmp is needed because the
    // NOP ends in zero bytes, at which a string comparison would stop.
    EXPECT_EQ(0, std::memcmp(fn, "\xf3\x0f\x1e\xfa\x0f\x1f\x44\x00\x00", 9));
}

TEST_F(LoaderTest, ParametersAreSetBeforeInitAndReadable) {
    kovra::LoadedModule *m = load(KO_KDEMO, "ndev=3 unknown=1");
    ASSERT_TRUE(m);
    EXPECT_EQ(host.net_devices().size(), 3u);
    std::string v;
    ASSERT_TRUE(host.module_param(m, "ndev", &v));
    EXPECT_EQ(v, "3");
    EXPECT_EQ(host.module_param_perm(m, "ndev"), 0444);
    EXPECT_TRUE(host.log_contains("unknown parameter 'unknown' ignored"));
    ASSERT_EQ(host.unload(m), 0);
    EXPECT_TRUE(host.net_devices().empty());
    EXPECT_EQ(host.live_netdevs(), 0);
    EXPECT_EQ(host.live_percpu(), 0);

    // 99999999999 is a well-formed number that does not fit in 32 bits, though it would fit in 64,
    // so it gives ERANGE, while text that is no number and an empty value give EINVAL.
    struct Case {
        const char *params;
        int error;
    } cases[] = {{"ndev=abc", -KOVRA_EINVAL}, {"ndev=", -KOVRA_EINVAL}, {"ndev=99999999999", -KOVRA_ERANGE}};
    for (const Case &c : cases) {
        LoadResult r = host.load_file(KO_KDEMO, c.params);
        EXPECT_FALSE(r) << c.params;
        EXPECT_EQ(r.error, c.error) << c.params;
    }
    // Zero and negative counts make no device and still load.
    for (const char *p : {"ndev=0", "ndev=-4", "ndev=0x0"}) {
        kovra::LoadedModule *z = load(KO_KDEMO, p);
        ASSERT_TRUE(z) << p;
        EXPECT_TRUE(host.net_devices().empty()) << p;
        EXPECT_EQ(host.link_kinds(), std::vector<std::string>{"kdemo"});
        // The next count loads the same module again, which is refused while this one is still
        // loaded.
        EXPECT_EQ(host.unload(z), 0);
    }
}

TEST_F(LoaderTest, FailedInitLeavesNothingRegistered) {
    struct Case {
        kovra::FailPoint point;
        // Calls of that kind that succeed before one fails: with alloc_netdev and 2, two devices
        // are allocated and the third allocation fails, so init has two to undo.
        int skip;
        int error;
    } cases[] = {
        {kovra::FailPoint::register_link, 0, -KOVRA_ENOMEM},
        {kovra::FailPoint::alloc_netdev, 0, -KOVRA_ENOMEM},
        {kovra::FailPoint::alloc_netdev, 2, -KOVRA_ENOMEM},
        {kovra::FailPoint::alloc_percpu, 1, -KOVRA_ENOMEM},  // ndo_init of the second device
        {kovra::FailPoint::register_netdev, 2, -KOVRA_ENOMEM},
    };
    for (const Case &c : cases) {
        host.clear_failures();
        host.fail_after(c.point, c.skip);
        // Four devices are more than the largest skip of 2, so every armed failure is reached.
        LoadResult r = host.load_file(KO_KDEMO, "ndev=4");
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(host.module_names().empty());
        EXPECT_TRUE(host.link_kinds().empty());
        EXPECT_TRUE(host.net_devices().empty());
        EXPECT_EQ(host.live_netdevs(), 0);
        EXPECT_EQ(host.live_percpu(), 0);
        EXPECT_FALSE(host.rtnl_is_locked());
        EXPECT_FALSE(host.pernet_is_locked());
        EXPECT_FALSE(host.log_contains("left registrations behind"));
    }
    host.clear_failures();
    // A failing second registration of the crypto user undoes the first.
    load_providers();
    host.fail_after(kovra::FailPoint::register_scomp, 0);
    LoadResult r = host.load_file(KO_SWQ59_USER);
    EXPECT_EQ(r.error, -KOVRA_ENOMEM);
    EXPECT_TRUE(host.crypto_algs().empty());
}

TEST_F(LoaderTest, LoadsOnDemandByAlias) {
    host.add_module_file(KO_KDEMO);
    // An alias no file carries loads nothing, and says so.
    EXPECT_EQ(host.request_module("rtnl-link-nosuchkind"), -KOVRA_ENOENT);
    EXPECT_TRUE(host.module_names().empty());
    int err = 1;
    net_device *dev = host.link_create("kdemo", &err);
    ASSERT_TRUE(dev) << err;
    EXPECT_TRUE(host.find_module("kdemo"));
    // ndev defaults to 1: kdemo0 at load, then the new one.
    EXPECT_STREQ(dev->name, "kdemo1");
    EXPECT_EQ(host.link_create("nosuchkind", &err), nullptr);
    EXPECT_EQ(err, -KOVRA_EINVAL);
}

TEST_F(LoaderTest, ExportsAreCallableAndAlgorithmsLoadOnDemand) {
    load_providers();
    kovra::LoadedModule *c = host.find_module("q59_compress");
    auto compress = (int (*)(const u8 *, u32, u8 *, u32 *, void *))host.module_export(c, "swq59_compress");
    ASSERT_TRUE(compress);
    // The lookup is limited to the given module: q59_decompress is loaded too and exports this
    // name, but q59_compress does not, so the result is 0.
    EXPECT_EQ(host.module_export(c, "swq59_decompress"), 0u);
    std::vector<u8> ws(61440), out(16);
    const u8 in[4] = {7, 7, 7, 9};
    // Goes in as the room in out and comes back as the length written, here 16 and then 10.
    u32 len = (u32)out.size();
    ASSERT_EQ(compress(in, 4, out.data(), &len, ws.data()), 0);
    // The four input bytes become two pairs of count and value, 3 times 7 and once 9, behind a
    // six-byte header that holds the input length 4 in little-endian order: 6 + 2 * 2 = 10 bytes.
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + len), (std::vector<u8>{'q', '9', 4, 0, 0, 0, 3, 7, 1, 9}));
    // One byte less than the 10 needed. It has to be set again because the first call overwrote
    // it.
    len = 9;
    EXPECT_EQ(compress(in, 4, out.data(), &len, ws.data()), -KOVRA_ENOSPC);
    // The crypto user comes in through its alias when its algorithm is asked for.
    host.add_module_file(KO_SWQ59_USER);
    int err;
    Host::CompTfm *tfm = host.crypto_alloc_comp("q59t", &err);
    ASSERT_TRUE(tfm) << err;
    EXPECT_TRUE(host.find_module("swq59_user"));
    host.crypto_free_comp(tfm);
}

TEST_F(LoaderTest, PublishesTheChecksumsOfItsExports) {
    // The host binary's own export table agrees with the build's checksums.
    u32 crc;
    ASSERT_TRUE(host.export_crc("module_layout", &crc));
    EXPECT_EQ(crc, kovra_module_layout_crc());
    ASSERT_TRUE(host.export_crc("ether_setup", &crc));
    // No module is loaded in this test, so a module's export must be absent while the host's own
    // are found.
    EXPECT_FALSE(host.export_crc("swq59_compress", &crc));
}

}  // namespace
