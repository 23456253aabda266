// The q59 module, loaded from its module file into the module host beside
// the two provider modules q59_compress and q59_decompress: its two
// registrations, round trips through both forms with a workspace per
// transform or context, errors passed through, refusal without the
// providers, failed loads and the order of unregistration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kovra_elf.h"
#include "kovra_host.h"
#include "kovra_host_interpose.h"

namespace {

// The size of one compression workspace in bytes, 60 KiB or 15 pages of 4 KiB. Both forms must ask
// for exactly this much.
constexpr size_t kWorkspace = 61440;

// ---- a trace of the services the module calls --------------------------

struct Allocation {
    // The pointer is kept besides the request so that a test can look into the workspace and see
    // which transform or context wrote there. It is null when the allocation failed.
    size_t size;
    gfp_t flags;
    void *ptr;
};

// The first two vectors grow together in note(), so index i in both describes the same call.
// Allocations are kept apart, which lets a test check the order of registrations without regard to
// memory requests.
struct Trace {
    std::vector<std::string> calls;
    std::vector<const void *> records;  // the record each (un)registration named
    std::vector<Allocation> allocations;
};
// The wrappers below are plain functions that stand in for host exports and have no object to
// reach the fixture through, so they find the current trace here. While it is null they still
// forward their calls but record nothing.
Trace *g_trace;

// The host's own services, as returned when the fixture swaps in the wrappers. Each wrapper
// forwards through its pointer, so these must be set before module code can call one.
int (*orig_register_alg)(crypto_alg *);
void (*orig_unregister_alg)(crypto_alg *);
int (*orig_register_scomp)(scomp_alg *);
void (*orig_unregister_scomp)(scomp_alg *);
void *(*orig_kmalloc_large)(size_t, gfp_t);

// Called before the service itself runs, so a registration that goes on to fail still appears in
// the trace. The failure test depends on that.
void note(const char *what, const void *record) {
    if (!g_trace) return;
    g_trace->calls.push_back(what);
    g_trace->records.push_back(record);
}
int t_register_alg(crypto_alg *a) {
    note("crypto_register_alg", a);
    return orig_register_alg(a);
}
void t_unregister_alg(crypto_alg *a) {
    note("crypto_unregister_alg", a);
    orig_unregister_alg(a);
}
int t_register_scomp(scomp_alg *a) {
    note("crypto_register_scomp", a);
    return orig_register_scomp(a);
}
void t_unregister_scomp(scomp_alg *a) {
    note("crypto_unregister_scomp", a);
    orig_unregister_scomp(a);
}
// Unlike the registration wrappers this one records after the call, because the returned pointer
// is part of the entry.
void *t_kmalloc_large(size_t size, gfp_t flags) {
    void *p = orig_kmalloc_large(size, flags);
    if (g_trace) g_trace->allocations.push_back({size, flags, p});
    return p;
}

// ---- fixture ---------------------------------------------------------------

class Q59Module : public ::testing::Test {
protected:
    // The wrappers are put in place here, before a test loads a module file, so that the module's
    // calls to these five services go through them from its first instruction on.
    Q59Module() : host_(options()) {
        g_trace = &trace_;
        orig_register_alg = kovra::interpose_export_as(host_, "crypto_register_alg", &t_register_alg);
        orig_unregister_alg = kovra::interpose_export_as(host_, "crypto_unregister_alg", &t_unregister_alg);
        orig_register_scomp = kovra::interpose_export_as(host_, "crypto_register_scomp", &t_register_scomp);
        orig_unregister_scomp = kovra::interpose_export_as(host_, "crypto_unregister_scomp", &t_unregister_scomp);
        orig_kmalloc_large = kovra::interpose_export_as(host_, "kmalloc_large", &t_kmalloc_large);
    }
    // Members are destroyed in reverse order, trace_ before host_. Clearing the pointer first
    // keeps a service call made while the host is torn down from writing into a trace that no
    // longer exists.
    ~Q59Module() override { g_trace = nullptr; }

    static kovra::Host::Options options() {
        kovra::Host::Options o;
        o.echo_log = false;
        return o;
    }

    // A failed assertion returns from this helper alone; the calling test carries on and fails at
    // its own load of q59.
    void load_providers() {
        kovra::LoadResult c = host_.load_file(KO_Q59_COMPRESS);
        ASSERT_TRUE(c) << c.message;
        kovra::LoadResult d = host_.load_file(KO_Q59_DECOMPRESS);
        ASSERT_TRUE(d) << d.message;
    }

    // The function returns a value, so it can use EXPECT but not ASSERT. After a failed load the
    // result may be null, which is why callers check it before they use the module.
    kovra::LoadedModule *load_all() {
        load_providers();
        kovra::LoadResult r = host_.load_file(KO_Q59);
        EXPECT_TRUE(r) << r.message;
        return r.module;
    }

    // Looks at the whole algorithm list and not just at q59 entries, so it also holds that the
    // providers register nothing themselves. The allocation count catches a workspace left behind.
    void expect_nothing_registered() {
        EXPECT_TRUE(host_.crypto_algs().empty());
        EXPECT_EQ(host_.find_module("q59"), nullptr);
        EXPECT_EQ(host_.live_kmalloc(), 0);
    }

    void expect_no_host_errors() {
        // Kernel log levels 0 to 3 run from emergency to error, so a warning (4) or anything
        // milder is accepted.
        for (const kovra::LogLine &l : host_.log()) EXPECT_GT(l.level, 3) << l.text;
    }

    kovra::Host host_;
    Trace trace_;
};

// Makes repeatable data with runs in it, so that there is something to compress. The run length is
// 1 + seed % 7 and the step between runs is the seed made odd: seed 1 gives 0 0 1 1 2 2, seed 4
// gives five 0s, five 5s, five 10s. The odd step keeps 256 successive runs distinct.
std::vector<u8> sample(size_t n, unsigned seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (u8)((i / (1 + seed % 7)) * (seed | 1));
    return v;
}

// Splits the .modinfo section into its key=value strings, in file order. Index 0 is the null
// section of an ELF file and stands for "not found".
std::vector<std::string> modinfo_of(const char *path) {
    std::vector<u8> bytes;
    std::string err;
    EXPECT_TRUE(kelf::read_file(path, &bytes, &err)) << err;
    kelf::Reader r;
    EXPECT_TRUE(r.parse(std::move(bytes), &err)) << err;
    size_t i = r.find_section(".modinfo");
    EXPECT_NE(i, 0u);
    std::vector<std::string> v;
    const char *p = (const char *)r.section_data(i);
    size_t n = r.section_file_size(i);
    for (size_t k = 0; k < n;) {
        // The length is bounded by the rest of the section, so a last string without its
        // terminator is not read past the end. An empty string is padding and is skipped, and the
        // extra 1 steps over the terminator.
        size_t len = strnlen(p + k, n - k);
        if (len) v.emplace_back(p + k, len);
        k += len + 1;
    }
    return v;
}

// ---- the module file and its registrations ----------------------------------

TEST(Q59ModuleFile, CarriesAliasesDescriptionAndDependencies) {
    std::vector<std::string> mi = modinfo_of(KO_Q59);
    std::vector<std::string> aliases, depends, description, names;
    for (const std::string &s : mi) {
        // rfind with position 0 can match at the start of the string alone, which makes it a
        // prefix test.
        if (s.rfind("alias=", 0) == 0) aliases.push_back(s.substr(6));
        if (s.rfind("depends=", 0) == 0) depends.push_back(s.substr(8));
        if (s.rfind("description=", 0) == 0) description.push_back(s.substr(12));
        if (s.rfind("name=", 0) == 0) names.push_back(s.substr(5));
    }
    EXPECT_EQ(aliases, (std::vector<std::string>{"crypto-q59-generic", "q59-generic", "crypto-q59", "q59"}));
    EXPECT_EQ(depends, std::vector<std::string>{"q59_decompress,q59_compress"});
    EXPECT_EQ(description, std::vector<std::string>{"q59 Software Compression Algorithm"});
    EXPECT_EQ(names, std::vector<std::string>{"q59"});

    // The whole run of strings in its order; srcversion is a digest of the
    // source and the author's contact is not part of the format, so only
    // their form is fixed.
    for (std::string &s : mi) {
        // The prefix has 11 characters and 23 digits must follow. A value of another length or
        // with other characters is left as it is and then fails the comparison below.
        if (s.rfind("srcversion=", 0) == 0 && s.size() == 11 + 23 &&
            s.find_first_not_of("0123456789ABCDEF", 11) == std::string::npos)
            s = "srcversion=<23 hex digits>";
        // The prefix is 7 characters long, so an empty author value is not replaced and shows up
        // as a difference.
        if (s.rfind("author=", 0) == 0 && s.size() > 7) s = "author=<contact>";
    }
    // The trailing space in the vermagic string belongs to the value and has to stay.
    EXPECT_EQ(mi, (std::vector<std::string>{"alias=crypto-q59-generic", "alias=q59-generic", "alias=crypto-q59",
                                            "alias=q59", "description=q59 Software Compression Algorithm",
                                            "author=<contact>", "srcversion=<23 hex digits>",
                                            "depends=q59_decompress,q59_compress", "retpoline=Y", "intree=Y",
                                            "name=q59",
                                            "vermagic=6.6.83-1.kz9.zumaris.x86_64 SMP preempt mod_unload modversions "}));
}

// Compares the complete set of imports, so a service the module newly depends on fails the test
// just as a dropped one does.
TEST(Q59ModuleFile, ImportsTheCryptoServicesAndBothProviders) {
    std::vector<u8> bytes;
    std::string err;
    ASSERT_TRUE(kelf::read_file(KO_Q59, &bytes, &err)) << err;
    kelf::Reader r;
    ASSERT_TRUE(r.parse(std::move(bytes), &err)) << err;
    size_t i = r.find_section("__versions");
    ASSERT_NE(i, 0u);
    std::vector<std::string> imports;
    const char *p = (const char *)r.section_data(i);
    // Each entry takes 64 bytes: an 8-byte checksum, then the symbol name in a field of 56. An
    // incomplete entry at the end of the section is not read.
    for (size_t k = 0; k + 64 <= r.section_file_size(i); k += 64) imports.emplace_back(p + k + 8, strnlen(p + k + 8, 56));
    ASSERT_FALSE(imports.empty());
    // This has to be checked before the sort below, which loses the file order. For the other
    // names the order is not fixed, so both lists are sorted before they are compared.
    EXPECT_EQ(imports.back(), "module_layout");
    std::vector<std::string> want = {"__fentry__", "__x86_return_thunk", "crypto_register_alg",
                                     "crypto_unregister_alg", "crypto_register_scomp", "crypto_unregister_scomp",
                                     "kmalloc_large", "kfree", "swq59_compress", "swq59_decompress",
                                     "module_layout"};
    std::sort(imports.begin(), imports.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(imports, want);
}

TEST_F(Q59Module, RegistersBothFormsInOrder) {
    kovra::LoadedModule *m = load_all();
    ASSERT_NE(m, nullptr);
    // The addresses of the module's own records, to show that these very objects were handed to
    // the services and in which order.
    const void *alg = (const void *)host_.module_symbol(m, "alg");
    const void *scomp = (const void *)host_.module_symbol(m, "scomp");
    ASSERT_TRUE(alg && scomp);
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"crypto_register_alg", "crypto_register_scomp"}));
    EXPECT_EQ(trace_.records, (std::vector<const void *>{alg, scomp}));
    EXPECT_TRUE(trace_.allocations.empty()) << "loading allocates no workspace";
    // Ten functions with their pads, all but the exit function entering
    // through the entry hook.
    EXPECT_EQ(host_.patch_counts(m).pads, 10);
    EXPECT_EQ(host_.patch_counts(m).mcount, 9);

    // Both forms share the name q59 and differ in driver name and type, so a lookup by name has to
    // return two entries, in the order of registration.
    std::vector<kovra::CryptoAlgInfo> algs = host_.crypto_algs("q59");
    ASSERT_EQ(algs.size(), 2u);
    EXPECT_EQ(algs[0].driver, "q59-generic");
    EXPECT_EQ(algs[0].type, CRYPTO_ALG_TYPE_COMPRESS);
    EXPECT_EQ(algs[1].driver, "q59-scomp");
    EXPECT_EQ(algs[1].type, CRYPTO_ALG_TYPE_SCOMPRESS);
    for (const kovra::CryptoAlgInfo &a : algs) {
        EXPECT_EQ(a.name, "q59");
        EXPECT_EQ(a.priority, 100);
        EXPECT_EQ(a.owner, "q59");
    }
    const crypto_alg *rec = (const crypto_alg *)alg;
    // The generic form keeps one 8-byte pointer per transform, its workspace. The synchronous form
    // is given its context with each call and so reserves nothing.
    EXPECT_EQ(rec->ctxsize, 8u);
    EXPECT_EQ(rec->blocksize, 0u);
    EXPECT_EQ(rec->alignmask, 0u);
    EXPECT_EQ(((const scomp_alg *)scomp)->base.ctxsize, 0u);
}

// ---- round trips --------------------------------------------------------------

// Each transform of "q59-generic" owns one workspace of 61440 bytes, and
// its compression works in that workspace alone (the test compressor builds
// its output there before copying it out).
TEST_F(Q59Module, GenericRoundTripsWithAWorkspacePerTransform) {
    ASSERT_NE(load_all(), nullptr);
    // Starting from 1 shows that the call really stores 0 on success.
    int err = 1;
    kovra::Host::CompTfm *a = host_.crypto_alloc_comp("q59-generic", &err);
    ASSERT_EQ(err, 0);
    // Asked for by the shared name instead of the driver name. The second workspace counted below
    // shows that this also yields the form with a workspace per transform.
    kovra::Host::CompTfm *b = host_.crypto_alloc_comp("q59", &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(trace_.allocations.size(), 2u);
    for (const Allocation &al : trace_.allocations) {
        EXPECT_EQ(al.size, kWorkspace);
        EXPECT_EQ(al.flags, GFP_KERNEL);
    }
    // The allocations were recorded in the order the transforms were made, so the first belongs to
    // a and the second to b.
    const u8 *ws_a = (const u8 *)trace_.allocations[0].ptr;
    const u8 *ws_b = (const u8 *)trace_.allocations[1].ptr;
    ASSERT_NE(ws_a, ws_b);

    // The inputs differ in length and pattern, so their outputs differ too, and a workspace with
    // the wrong contents cannot pass for the right one.
    std::vector<u8> xa = sample(3000, 1), xb = sample(500, 4);
    std::vector<u8> ca, cb, out;
    ASSERT_EQ(host_.crypto_compress(a, xa, &ca, 8192), 0);
    ASSERT_EQ(host_.crypto_compress(b, xb, &cb, 8192), 0);
    ASSERT_FALSE(ca.empty());
    ASSERT_NE(ca, cb);
    // Both comparisons come after both compressions. If the transforms shared a workspace, b's run
    // would have overwritten what a left there.
    EXPECT_EQ(std::memcmp(ws_a, ca.data(), ca.size()), 0) << "transform a compressed in its own workspace";
    EXPECT_EQ(std::memcmp(ws_b, cb.data(), cb.size()), 0) << "transform b compressed in its own workspace";

    // Each transform decompresses what the other one compressed, so the output must not depend on
    // state held in the transform that made it.
    ASSERT_EQ(host_.crypto_decompress(b, ca, &out, 8192), 0);
    EXPECT_EQ(out, xa);
    ASSERT_EQ(host_.crypto_decompress(a, cb, &out, 8192), 0);
    EXPECT_EQ(out, xb);

    host_.crypto_free_comp(a);
    // Freeing a must release its own workspace and leave b's alone, so one allocation is still
    // live here.
    EXPECT_EQ(host_.live_kmalloc(), 1);
    host_.crypto_free_comp(b);
    EXPECT_EQ(host_.live_kmalloc(), 0);
    expect_no_host_errors();
}

TEST_F(Q59Module, ScompRoundTripsWithAWorkspacePerContext) {
    ASSERT_NE(load_all(), nullptr);
    int err = 1;
    kovra::Host::ScompTfm *t = host_.crypto_alloc_scomp("q59-scomp", &err);
    ASSERT_EQ(err, 0);
    ASSERT_NE(t, nullptr);
    // The generic form allocates together with the transform; here the workspace appears with the
    // context, so nothing has been requested yet.
    EXPECT_TRUE(trace_.allocations.empty()) << "a synchronous transform owns no workspace";
    u8 *c1 = (u8 *)host_.crypto_scomp_alloc_ctx(t, &err);
    ASSERT_EQ(err, 0);
    u8 *c2 = (u8 *)host_.crypto_scomp_alloc_ctx(t, &err);
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(c1 && c2);
    ASSERT_NE(c1, c2);
    ASSERT_EQ(trace_.allocations.size(), 2u);
    // The context is the workspace pointer itself, with no header in front, which is why the
    // output can be compared at c1 and c2 directly below.
    EXPECT_EQ(trace_.allocations[0].ptr, c1);
    EXPECT_EQ(trace_.allocations[1].ptr, c2);
    for (const Allocation &al : trace_.allocations) {
        EXPECT_EQ(al.size, kWorkspace);
        EXPECT_EQ(al.flags, GFP_KERNEL);
    }

    std::vector<u8> x1 = sample(4096, 2), x2 = sample(100, 5), y1, y2, out;
    ASSERT_EQ(host_.crypto_scompress(t, x1, &y1, 16384, c1), 0);
    ASSERT_EQ(host_.crypto_scompress(t, x2, &y2, 16384, c2), 0);
    // As with the generic form, the check waits until both contexts have been used, so that a
    // mix-up between them would show.
    EXPECT_EQ(std::memcmp(c1, y1.data(), y1.size()), 0);
    EXPECT_EQ(std::memcmp(c2, y2.data(), y2.size()), 0);

    // Decompression does not use the context: any will do, none too.
    ASSERT_EQ(host_.crypto_sdecompress(t, y1, &out, 16384, c2), 0);
    EXPECT_EQ(out, x1);
    ASSERT_EQ(host_.crypto_sdecompress(t, y2, &out, 16384, nullptr), 0);
    EXPECT_EQ(out, x2);

    // The two forms speak the same format.
    kovra::Host::CompTfm *g = host_.crypto_alloc_comp("q59-generic", &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(host_.crypto_decompress(g, y1, &out, 16384), 0);
    EXPECT_EQ(out, x1);
    host_.crypto_free_comp(g);

    // Contexts are given back through the transform they came from, so they go before the
    // transform itself.
    host_.crypto_scomp_free_ctx(t, c1);
    host_.crypto_scomp_free_ctx(t, c2);
    host_.crypto_free_scomp(t);
    EXPECT_EQ(host_.live_kmalloc(), 0);
    expect_no_host_errors();
}

// The compressor's and decompressor's results come back unchanged, with
// dlen as the service left it.
TEST_F(Q59Module, ServiceResultsPassThroughUnchanged) {
    ASSERT_NE(load_all(), nullptr);
    int err = 1;
    kovra::Host::CompTfm *g = host_.crypto_alloc_comp("q59-generic", &err);
    ASSERT_EQ(err, 0);
    kovra::Host::ScompTfm *s = host_.crypto_alloc_scomp("q59-scomp", &err);
    ASSERT_EQ(err, 0);
    void *ctx = host_.crypto_scomp_alloc_ctx(s, &err);
    ASSERT_EQ(err, 0);

    std::vector<u8> x = sample(1000, 3), y, out;
    // This first run has ample room and yields the exact compressed size, from which the limits
    // below are derived.
    ASSERT_EQ(host_.crypto_compress(g, x, &y, 4096), 0);
    // Too little room: the compressor's -28.
    EXPECT_EQ(host_.crypto_compress(g, x, &out, (unsigned)y.size() - 1), -28);
    EXPECT_EQ(host_.crypto_scompress(s, x, &out, (unsigned)y.size() - 1, ctx), -28);
    EXPECT_EQ(host_.crypto_decompress(g, y, &out, (unsigned)x.size() - 1), -28);
    EXPECT_EQ(host_.crypto_sdecompress(s, y, &out, (unsigned)x.size() - 1, ctx), -28);
    // Malformed input: the decompressor's -22.
    std::vector<u8> bad = y;
    // Inverting the first byte is sure to change it, whatever the compressor wrote there.
    bad[0] ^= 0xff;
    EXPECT_EQ(host_.crypto_decompress(g, bad, &out, 4096), -22);
    EXPECT_EQ(host_.crypto_sdecompress(s, bad, &out, 4096, ctx), -22);
    // Exactly enough room works, and dlen is the produced length.
    EXPECT_EQ(host_.crypto_compress(g, x, &out, (unsigned)y.size()), 0);
    EXPECT_EQ(out, y);
    EXPECT_EQ(host_.crypto_sdecompress(s, y, &out, (unsigned)x.size(), ctx), 0);
    EXPECT_EQ(out, x);

    host_.crypto_scomp_free_ctx(s, ctx);
    host_.crypto_free_scomp(s);
    host_.crypto_free_comp(g);
}

// ---- loading and unloading ------------------------------------------------------

struct ProviderCase {
    // Also becomes the suffix of the test name, so it may hold letters, digits and underscores but
    // no spaces or dashes.
    const char *name;
    bool compress, decompress;
};

// Found by the test framework through argument lookup; a failure then shows the case name instead
// of raw bytes.
void PrintTo(const ProviderCase &c, std::ostream *os) { *os << c.name; }

// Adds the parameter to the ordinary fixture, so the host, the wrappers and the trace work as in
// the other tests.
class Q59WithoutProviders : public Q59Module, public ::testing::WithParamInterface<ProviderCase> {};

// Without both providers the imports stay unresolved: the host refuses the
// file before any of the module's code runs, so nothing is registered or
// allocated.
TEST_P(Q59WithoutProviders, IsRefusedBeforeItsCodeRuns) {
    const ProviderCase &c = GetParam();
    if (c.compress) {
        ASSERT_TRUE(host_.load_file(KO_Q59_COMPRESS));
    }
    if (c.decompress) {
        ASSERT_TRUE(host_.load_file(KO_Q59_DECOMPRESS));
    }
    kovra::LoadResult r = host_.load_file(KO_Q59);
    EXPECT_FALSE(r);
    // This is -ENOENT, the error for a symbol that cannot be resolved.
    EXPECT_EQ(r.error, -2);
    // The text stops at the common prefix of the two provider functions, so it matches whichever
    // of them is reported.
    EXPECT_NE(r.message.find("Unknown symbol swq59_"), std::string::npos) << r.message;
    EXPECT_TRUE(trace_.calls.empty());
    EXPECT_TRUE(trace_.allocations.empty());
    expect_nothing_registered();
}

// Covers the three combinations in which a provider is absent; the fourth, with both present, is
// what the other tests load.
INSTANTIATE_TEST_SUITE_P(Missing, Q59WithoutProviders,
                         ::testing::Values(ProviderCase{"neither", false, false},
                                           ProviderCase{"no_decompressor", true, false},
                                           ProviderCase{"no_compressor", false, true}),
                         [](const ::testing::TestParamInfo<ProviderCase> &i) { return std::string(i.param.name); });

// A registration that fails for want of memory fails the load with -12 and
// leaves nothing registered: a failed second registration takes the first
// back.
TEST_F(Q59Module, RegistrationFailureLeavesNothingRegistered) {
    load_providers();
    // A count of 0 makes the very next call fail. The first registration has succeeded by then, so
    // the module has something to undo.
    host_.fail_after(kovra::FailPoint::register_scomp, 0);
    kovra::LoadResult r = host_.load_file(KO_Q59);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, -12);
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"crypto_register_alg", "crypto_register_scomp",
                                                      "crypto_unregister_alg"}));
    ASSERT_EQ(trace_.records.size(), 3u);
    // The record taken back has to be the one that was registered first, not the one whose
    // registration failed.
    EXPECT_EQ(trace_.records[0], trace_.records[2]);
    expect_nothing_registered();
    EXPECT_FALSE(host_.log_contains("left registrations behind"));

    // Clears the first attempt from the trace, so the next comparison sees this load alone. With
    // the first registration failing, the second must not be tried and nothing needs undoing.
    trace_ = Trace{};
    host_.fail_after(kovra::FailPoint::register_alg, 0);
    r = host_.load_file(KO_Q59);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, -12);
    EXPECT_EQ(trace_.calls, std::vector<std::string>{"crypto_register_alg"});
    expect_nothing_registered();

    // The providers are still loaded from the start of the test. A load that now succeeds shows
    // that the two failed attempts left nothing in the way of a later one.
    host_.clear_failures();
    ASSERT_TRUE(host_.load_file(KO_Q59));
    EXPECT_EQ(host_.crypto_algs("q59").size(), 2u);
}

// No memory for a workspace: the transform is not made (-12), and a
// context allocation reports -12 as well.
TEST_F(Q59Module, WorkspaceAllocationFailureGivesMinus12) {
    ASSERT_NE(load_all(), nullptr);
    host_.fail_after(kovra::FailPoint::kmalloc, 0);
    // Starts at 0 here, so the -12 below must have been stored by the call.
    int err = 0;
    EXPECT_EQ(host_.crypto_alloc_comp("q59-generic", &err), nullptr);
    EXPECT_EQ(err, -12);

    // This succeeds because a synchronous transform needs no workspace. The failure is then armed
    // again so that it meets the context allocation.
    kovra::Host::ScompTfm *s = host_.crypto_alloc_scomp("q59-scomp", &err);
    ASSERT_EQ(err, 0);
    host_.fail_after(kovra::FailPoint::kmalloc, 0);
    EXPECT_EQ(host_.crypto_scomp_alloc_ctx(s, &err), nullptr);
    EXPECT_EQ(err, -12);
    host_.crypto_free_scomp(s);
    EXPECT_EQ(host_.live_kmalloc(), 0);

    // No transform is left behind: the module unloads.
    EXPECT_EQ(host_.unload("q59"), 0);
    expect_nothing_registered();
}

TEST_F(Q59Module, UnloadUnregistersInOrder) {
    kovra::LoadedModule *m = load_all();
    ASSERT_NE(m, nullptr);
    // Read before the unload, since the module handle is no use afterwards. From then on the two
    // addresses are compared but never read through.
    const void *alg = (const void *)host_.module_symbol(m, "alg");
    const void *scomp = (const void *)host_.module_symbol(m, "scomp");
    // Drops the calls made while loading and leaves those of the unload.
    trace_ = Trace{};
    EXPECT_EQ(host_.unload(m), 0);
    // Unregistration runs in the same order as registration, not in reverse.
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"crypto_unregister_alg", "crypto_unregister_scomp"}));
    EXPECT_EQ(trace_.records, (std::vector<const void *>{alg, scomp}));
    expect_nothing_registered();
    expect_no_host_errors();
    // The providers are free to go now.
    EXPECT_EQ(host_.unload("q59_compress"), 0);
    EXPECT_EQ(host_.unload("q59_decompress"), 0);
}

// Asking the crypto interface for "q59" loads the module through its alias.
TEST_F(Q59Module, AlgorithmRequestLoadsTheModuleByAlias) {
    load_providers();
    // Makes the file known to the host without loading it; the load itself has to come from the
    // algorithm request.
    host_.add_module_file(KO_Q59);
    int err = 1;
    kovra::Host::CompTfm *t = host_.crypto_alloc_comp("q59", &err);
    EXPECT_EQ(err, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(host_.find_module("q59"), nullptr);
    host_.crypto_free_comp(t);
}

// An on-demand load brings in the modules that "depends" names first.
TEST_F(Q59Module, AliasRequestLoadsTheProvidersFirst) {
    host_.add_module_file(KO_Q59);
    // The alias leads to q59, but its two dependencies cannot be found, so the request fails as a
    // whole and q59 must not stay loaded.
    EXPECT_EQ(host_.request_module("crypto-q59"), -KOVRA_ENOENT) << "no provider file known";
    EXPECT_EQ(host_.find_module("q59"), nullptr);

    host_.add_module_file(KO_Q59_COMPRESS);
    host_.add_module_file(KO_Q59_DECOMPRESS);
    // The same request on the same host now succeeds, so the earlier failure is not remembered.
    // None of the three modules was loaded by hand.
    EXPECT_EQ(host_.request_module("crypto-q59"), 0);
    EXPECT_NE(host_.find_module("q59_compress"), nullptr);
    EXPECT_NE(host_.find_module("q59_decompress"), nullptr);
    EXPECT_NE(host_.find_module("q59"), nullptr);
}

}  // namespace
