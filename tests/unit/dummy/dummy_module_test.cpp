// The dummy module, loaded from its module file into the module host:
// devices made at load and through the link kind, the undoing of a failed
// load, the lock order, transmit counting on several processors, carrier
// and unloading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovra_elf.h"
#include "kovra_host.h"
#include "kovra_host_interpose.h"

namespace {

// The same mask is expected in features, hw_features and hw_enc_features of a device made at load,
// so a change of the module's feature set needs changing here once.
constexpr u64 kDummyFeatures = 0x64fdd1069ull;

// ---- a trace of the services the module calls --------------------------

struct Trace {
    // Names in the order of the calls. Each wrapper adds its name before it does anything else, so
    // a call that is made to fail, or that the host refuses, still appears. The tests compare the
    // whole list, so an extra call fails them as surely as a missing one.
    std::vector<std::string> calls;
    // Lock state seen at each device registration: routing lock and
    // namespace-operations semaphore both held.
    int registrations_unlocked = 0;
    // t_register_netdevice asks this host for the lock state without a null check, so it must be
    // set whenever g_trace points here, also after the trace has been reset.
    kovra::Host *host = nullptr;
    // Forced results: the kind's registration, and the register_error_at-th
    // device registration (counted from 1).
    int link_error = 0;
    int register_error = 0;
    // The counter is raised before the comparison, so the first registration is number 1 and the
    // default 0 matches none.
    int register_error_at = 0;
    int registrations = 0;
};
// The wrappers have the plain signatures of the services they replace and get no context argument,
// so they reach the running test's trace through this pointer. While it is null they record
// nothing, force no result and only pass the call on.
Trace *g_trace;

void note(const char *what) {
    if (g_trace) g_trace->calls.push_back(what);
}

// The orig_ pointers are what interpose_export_as returned for each service. The wrappers call
// through them without a check, so the fixture must have filled them before the module makes its
// first call.
void (*orig_down_write)(rw_semaphore *);
void (*orig_up_write)(rw_semaphore *);
void (*orig_rtnl_lock)();
void (*orig_rtnl_unlock)();
int (*orig_link_register)(rtnl_link_ops *);
void (*orig_link_unregister_locked)(rtnl_link_ops *);
void (*orig_link_unregister)(rtnl_link_ops *);
net_device *(*orig_alloc_netdev)(int, const char *, unsigned char, void (*)(net_device *), unsigned, unsigned);
int (*orig_register_netdevice)(net_device *);
void (*orig_free_netdev)(net_device *);

void t_down_write(rw_semaphore *s) { note("down_write"); orig_down_write(s); }
void t_up_write(rw_semaphore *s) { note("up_write"); orig_up_write(s); }
void t_rtnl_lock() { note("rtnl_lock"); orig_rtnl_lock(); }
void t_rtnl_unlock() { note("rtnl_unlock"); orig_rtnl_unlock(); }
int t_link_register(rtnl_link_ops *o) {
    note("__rtnl_link_register");
    // A forced error returns before the host sees the kind. Nothing is registered then, and the
    // module has only its locks to give back.
    if (g_trace && g_trace->link_error) return g_trace->link_error;
    return orig_link_register(o);
}
void t_link_unregister_locked(rtnl_link_ops *o) { note("__rtnl_link_unregister"); orig_link_unregister_locked(o); }
void t_link_unregister(rtnl_link_ops *o) { note("rtnl_link_unregister"); orig_link_unregister(o); }
net_device *t_alloc_netdev(int priv, const char *name, unsigned char assign, void (*setup)(net_device *), unsigned tx,
                           unsigned rx) {
    note("alloc_netdev_mqs");
    return orig_alloc_netdev(priv, name, assign, setup, tx, rx);
}
// The lock state is sampled first, so a registration that is then forced to fail is checked too.
// With register_error_at = 3 the first two devices reach the host and the third gets
// register_error instead; that third device stays allocated but unregistered, which leaves it to
// the module to free.
int t_register_netdevice(net_device *d) {
    note("register_netdevice");
    if (g_trace && !(g_trace->host->rtnl_is_locked() && g_trace->host->pernet_is_locked()))
        g_trace->registrations_unlocked++;
    if (g_trace && ++g_trace->registrations == g_trace->register_error_at) return g_trace->register_error;
    return orig_register_netdevice(d);
}
void t_free_netdev(net_device *d) { note("free_netdev"); orig_free_netdev(d); }

// ---- fixture ---------------------------------------------------------------

class DummyModule : public ::testing::Test {
protected:
    // The wrappers go in before any test loads the module, which is what brings the calls made
    // during the load itself into the trace.
    DummyModule() : host_(options()) {
        trace_.host = &host_;
        g_trace = &trace_;
        orig_down_write = kovra::interpose_export_as(host_, "down_write", &t_down_write);
        orig_up_write = kovra::interpose_export_as(host_, "up_write", &t_up_write);
        orig_rtnl_lock = kovra::interpose_export_as(host_, "rtnl_lock", &t_rtnl_lock);
        orig_rtnl_unlock = kovra::interpose_export_as(host_, "rtnl_unlock", &t_rtnl_unlock);
        orig_link_register = kovra::interpose_export_as(host_, "__rtnl_link_register", &t_link_register);
        orig_link_unregister_locked =
            kovra::interpose_export_as(host_, "__rtnl_link_unregister", &t_link_unregister_locked);
        orig_link_unregister = kovra::interpose_export_as(host_, "rtnl_link_unregister", &t_link_unregister);
        orig_alloc_netdev = kovra::interpose_export_as(host_, "alloc_netdev_mqs", &t_alloc_netdev);
        orig_register_netdevice = kovra::interpose_export_as(host_, "register_netdevice", &t_register_netdevice);
        orig_free_netdev = kovra::interpose_export_as(host_, "free_netdev", &t_free_netdev);
    }
    // This body runs before the members are destroyed, and trace_ goes before host_, being
    // declared after it. Clearing the pointer here keeps a wrapper that is called while the host
    // is torn down from writing into a trace that no longer exists.
    ~DummyModule() override { g_trace = nullptr; }

    // Static, because it supplies the argument for host_ before that member exists. The transmit
    // tests use processors 0 to 3 and arrays of four, so cpus must not drop below 4.
    static kovra::Host::Options options() {
        kovra::Host::Options o;
        o.cpus = 4;
        o.echo_log = false;
        return o;
    }

    // The fatal ASSERT macros cannot be used in a function that returns a value, so a failed load
    // is only recorded here and the caller must check the pointer before using it.
    kovra::LoadedModule *load(const std::string &params = "") {
        kovra::LoadResult r = host_.load_file(KO_DUMMY, params);
        EXPECT_TRUE(r) << r.message;
        return r.module;
    }

    void expect_nothing_left() {
        EXPECT_TRUE(host_.net_devices().empty());
        EXPECT_TRUE(host_.link_kinds().empty());
        // Counted apart from the device list above: a device whose registration was refused is not
        // in that list but may still be allocated.
        EXPECT_EQ(host_.live_netdevs(), 0);
        EXPECT_EQ(host_.live_percpu(), 0);
        EXPECT_FALSE(host_.rtnl_is_locked());
        EXPECT_FALSE(host_.pernet_is_locked());
        EXPECT_EQ(host_.find_module("dummy"), nullptr);
    }

    // Host error lines ("left registered", frees of unknown memory, locks
    // released while free) show a module that did not clean up after itself.
    void expect_no_host_errors() {
        // Lower levels are more severe, as in the kernel's log: 3 is an error and 4 a warning, so
        // warnings pass and levels 0 to 3 fail the test with their text.
        for (const kovra::LogLine &l : host_.log()) EXPECT_GT(l.level, 3) << l.text;
    }

    // Keeps the order of the host's list. The callers compare against an ordered vector, so they
    // check the order of the devices as well as their names.
    std::vector<std::string> device_names() const {
        std::vector<std::string> v;
        for (net_device *d : host_.net_devices()) v.push_back(d->name);
        return v;
    }

    kovra::Host host_;
    Trace trace_;
};

std::vector<u8> frame_of(size_t len, u8 fill) {
    std::vector<u8> f(len, fill);
    return f;
}

// ---- the module file ----------------------------------------------------

kelf::Reader read_module(const char *path) {
    std::vector<u8> bytes;
    std::string err;
    EXPECT_TRUE(kelf::read_file(path, &bytes, &err)) << err;
    kelf::Reader r;
    EXPECT_TRUE(r.parse(std::move(bytes), &err)) << err;
    return r;
}

// Reads a section in one of two layouts: stride 0 means strings packed one after another, any
// other stride means records of that size with a name after 8 leading bytes. A stride must be
// larger than 8, since stride - 8 is unsigned. Index 0 is ELF's null section and stands for "not
// found", which gives an empty result.
std::vector<std::string> strings_of(const kelf::Reader &r, const char *section, size_t stride) {
    std::vector<std::string> v;
    size_t i = r.find_section(section);
    if (!i) return v;
    const char *p = (const char *)r.section_data(i);
    size_t n = r.section_file_size(i);
    if (stride == 0) {
        for (size_t k = 0; k < n;) {
            // The length is bounded by what is left of the section, so a last string without its
            // terminator does not run past the end. Empty strings are dropped: for the five bytes
            // a, 0, 0, b, 0 the offset goes 0, 2, 3, 5 and the result is "a" and "b".
            size_t len = strnlen(p + k, n - k);
            if (len) v.emplace_back(p + k, len);
            k += len + 1;
        }
    } else {
        // A __versions record of 64 bytes is an 8-byte checksum followed by a name of up to 56
        // bytes. A shorter remainder at the end of the section is not read.
        for (size_t k = 0; k + stride <= n; k += stride) v.emplace_back(p + k + 8, strnlen(p + k + 8, stride - 8));
    }
    return v;
}

// The imports are exactly the services the module is written against, the
// possible-processor walk and the stack guard included; the keys are those
// the host's tools read.
TEST(DummyModuleFile, ImportsAndKeys) {
    kelf::Reader r = read_module(KO_DUMMY);
    std::vector<std::string> imports = strings_of(r, "__versions", 64);
    std::vector<std::string> want = {
        "__fentry__", "__x86_return_thunk", "__stack_chk_fail", "down_write", "up_write", "pernet_ops_rwsem",
        "rtnl_lock", "rtnl_unlock", "__rtnl_link_register", "__rtnl_link_unregister", "rtnl_link_unregister",
        "alloc_netdev_mqs", "register_netdevice", "free_netdev", "__SCT__cond_resched", "ether_setup",
        "get_random_bytes", "dev_addr_mod", "__alloc_percpu_gfp", "free_percpu", "nr_cpu_ids",
        "__cpu_possible_mask", "_find_next_bit", "this_cpu_off", "dev_lstats_read", "netif_carrier_on",
        "netif_carrier_off", "skb_clone_tx_timestamp", "skb_tstamp_tx", "consume_skb", "eth_mac_addr",
        "eth_validate_addr", "ethtool_op_get_ts_info", "param_ops_int", "module_layout"};
    ASSERT_FALSE(imports.empty());
    // This must come before the sort, which loses the order of the file. The sorted lists are
    // compared without removing duplicates, so a service imported twice would also fail.
    EXPECT_EQ(imports.back(), "module_layout");
    std::sort(imports.begin(), imports.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(imports, want);

    std::vector<std::string> mi = strings_of(r, ".modinfo", 0);
    auto has = [&](const std::string &s) { return std::find(mi.begin(), mi.end(), s) != mi.end(); };
    EXPECT_TRUE(has("alias=rtnl-link-dummy"));
    EXPECT_TRUE(has("parm=numdummies:Number of dummy pseudo devices"));
    EXPECT_TRUE(has("parmtype=numdummies:int"));
    EXPECT_TRUE(has("depends="));
    EXPECT_TRUE(has("name=dummy"));

    // The whole run of strings in its order; srcversion is a digest of the
    // source, so only its form is fixed.
    for (std::string &s : mi)
        if (s.rfind("srcversion=", 0) == 0 && s.size() == 11 + 23 &&
            s.find_first_not_of("0123456789ABCDEF", 11) == std::string::npos)
            s = "srcversion=<23 hex digits>";
    // Unlike the single lookups above, this checks the order and that no further string is
    // present. A srcversion of another form was not replaced by the placeholder and so fails here
    // with its own text. The blank at the end of vermagic belongs to the string.
    EXPECT_EQ(mi, (std::vector<std::string>{"alias=rtnl-link-dummy", "parm=numdummies:Number of dummy pseudo devices",
                                            "parmtype=numdummies:int", "srcversion=<23 hex digits>", "depends=",
                                            "retpoline=Y", "intree=Y", "name=dummy",
                                            "vermagic=6.6.83-1.kz9.zumaris.x86_64 SMP preempt mod_unload modversions "}));
}

// Ten functions, each with its pad; all but the exit function enter through
// the entry hook; three yields at load go through the static call.
TEST_F(DummyModule, LoaderPatchesEveryListedSite) {
    kovra::LoadedModule *m = load();
    ASSERT_NE(m, nullptr);
    kovra::Host::PatchCounts c = host_.patch_counts(m);
    EXPECT_EQ(c.pads, 10);
    EXPECT_EQ(c.mcount, 9);
    EXPECT_EQ(c.static_calls, 3);
    EXPECT_EQ(c.retpolines, 0);
    EXPECT_EQ(c.locks, 0);
    EXPECT_EQ(c.jumps, 0);
}

// ---- loading -----------------------------------------------------------

struct LoadCase {
    const char *name;
    const char *params;
    int devices;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter, which would
// otherwise appear as the raw bytes of the struct. The other case types below have one for the
// same reason.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class DummyLoad : public DummyModule, public ::testing::WithParamInterface<LoadCase> {};

// For "three" the expected trace is three calls to open, three pairs of allocation and
// registration, and two calls to release: 11 names. For 0 and -4 there are no pairs, but the load
// still succeeds and the kind is registered.
TEST_P(DummyLoad, CreatesNumdummiesDevicesUnderBothLocks) {
    const LoadCase &c = GetParam();
    kovra::LoadedModule *m = load(c.params);
    ASSERT_NE(m, nullptr);

    std::vector<std::string> want;
    for (int i = 0; i < c.devices; ++i) want.push_back("dummy" + std::to_string(i));
    EXPECT_EQ(device_names(), want);
    EXPECT_EQ(host_.link_kinds(), std::vector<std::string>{"dummy"});
    // Each device owns one per-processor allocation, its transmit counters, so the two counts must
    // agree.
    EXPECT_EQ(host_.live_percpu(), c.devices);
    // One yield after every device made at load.
    EXPECT_EQ(host_.cond_resched_calls(), (u64)c.devices);

    // Locks: semaphore, then routing lock; released in reverse; every
    // device registered while both are held.
    std::vector<std::string> want_calls = {"down_write", "rtnl_lock", "__rtnl_link_register"};
    for (int i = 0; i < c.devices; ++i) {
        want_calls.push_back("alloc_netdev_mqs");
        want_calls.push_back("register_netdevice");
    }
    want_calls.push_back("rtnl_unlock");
    want_calls.push_back("up_write");
    // Equality of the whole list also shows that a successful load frees no device and does not
    // unregister the kind.
    EXPECT_EQ(trace_.calls, want_calls);
    EXPECT_EQ(trace_.registrations_unlocked, 0);
    EXPECT_FALSE(host_.rtnl_is_locked());
    EXPECT_FALSE(host_.pernet_is_locked());
    expect_no_host_errors();
}

INSTANTIATE_TEST_SUITE_P(Counts, DummyLoad,
                         ::testing::Values(LoadCase{"zero", "numdummies=0", 0}, LoadCase{"default", "", 1},
                                           LoadCase{"three", "numdummies=3", 3},
                                           LoadCase{"negative", "numdummies=-4", 0}),
                         [](const ::testing::TestParamInfo<LoadCase> &i) { return std::string(i.param.name); });

TEST_F(DummyModule, ParameterHasNoControlFileAndDefaultsToOne) {
    kovra::LoadedModule *m = load();
    ASSERT_NE(m, nullptr);
    std::string v;
    ASSERT_TRUE(host_.module_param(m, "numdummies", &v));
    EXPECT_EQ(v, "1");
    // A permission of 0 means that the parameter gets no file in sysfs, so its value can be given
    // only at load.
    EXPECT_EQ(host_.module_param_perm(m, "numdummies"), 0);
}

TEST_F(DummyModule, DevicesAreSetUpAsDummies) {
    kovra::LoadedModule *m = load("numdummies=3");
    ASSERT_NE(m, nullptr);
    const void *ops = (const void *)host_.module_symbol(m, "dummy_netdev_ops");
    const void *link_ops = (const void *)host_.module_symbol(m, "dummy_link_ops");
    const void *busylock = (const void *)host_.module_symbol(m, "qdisc_tx_busylock_key");
    // Without this check a symbol that was not found would be null and would compare equal to a
    // field the module never set.
    ASSERT_TRUE(ops && link_ops && busylock);

    std::vector<std::vector<u8>> addrs;
    for (net_device *d : host_.net_devices()) {
        SCOPED_TRACE(d->name);
        EXPECT_EQ(d->netdev_ops, ops);
        EXPECT_EQ(d->rtnl_link_ops, link_ops);
        EXPECT_EQ(d->tx_busylock_key, busylock);
        EXPECT_NE(d->lstats, nullptr);
        EXPECT_EQ(d->free_on_unregister, 1);
        EXPECT_TRUE(d->flags & flag_noarp);
        EXPECT_FALSE(d->flags & flag_multicast);
        EXPECT_TRUE(d->flags & flag_broadcast);  // left from the Ethernet defaults
        // Only these two bits are looked at; other private flags may be set without failing the
        // test.
        EXPECT_EQ(d->priv_flags & (priv_live_addr_change | priv_no_queue), priv_live_addr_change | priv_no_queue);
        EXPECT_EQ(d->features, kDummyFeatures);
        EXPECT_EQ(d->hw_features, kDummyFeatures);
        EXPECT_EQ(d->hw_enc_features, kDummyFeatures);
        // ether_setup sets limits of 68 and 1500. Zero in both shows that the module cleared them
        // afterwards, and a max_mtu of 0 means no upper limit to the kernel. The mtu itself keeps
        // the Ethernet default.
        EXPECT_EQ(d->min_mtu, 0u);
        EXPECT_EQ(d->max_mtu, 0u);
        EXPECT_EQ(d->mtu, 1500u);
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
        EXPECT_EQ(d->dev_addr[0] & 0x03, 0x02) << "unicast, locally administered";
        addrs.emplace_back(d->dev_addr, d->dev_addr + 6);

        struct ethtool_ts_info info;
        EXPECT_EQ(host_.ethtool_ts_info(d, &info), 0);
        EXPECT_TRUE(info.so_timestamping & SOF_TIMESTAMPING_TX_SOFTWARE);
    }
    ASSERT_EQ(addrs.size(), 3u);
    EXPECT_NE(addrs[0], addrs[1]);
    EXPECT_NE(addrs[1], addrs[2]);
}

// The random bytes are taken as they come, except the two bits of byte 0.
TEST_F(DummyModule, RandomAddressClearsGroupBitAndSetsLocalBit) {
    ASSERT_NE(load("numdummies=0"), nullptr);
    // The expected first byte is (random & 0xfe) | 0x02. So 0xff loses bit 0 and becomes 0xfe,
    // 0x01 becomes 0x00 and then 0x02, and 0x5d becomes 0x5c and then 0x5e.
    struct Case {
        u8 random;
        u8 first;
    } cases[] = {{0xff, 0xfe}, {0x00, 0x02}, {0x01, 0x02}, {0x5d, 0x5e}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.random);
        host_.set_random_source([&](void *buf, size_t len) { std::memset(buf, c.random, len); });
        // 1 is neither success nor a negative error code, so a call that never wrote its result
        // would be noticed.
        int err = 1;
        net_device *d = host_.link_create("dummy", &err);
        ASSERT_EQ(err, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->dev_addr[0], c.first);
        for (int i = 1; i < 6; ++i) EXPECT_EQ(d->dev_addr[i], c.random);
        EXPECT_EQ(host_.link_delete(d), 0);
    }
}

// ---- failed loads --------------------------------------------------------

struct FailCase {
    const char *name;
    kovra::FailPoint point;
    // How many calls at the point succeed before one fails: 0 fails the first, 1 the second, 2 the
    // third.
    int skip;
    int error;
    std::vector<std::string> calls;  // after down_write, rtnl_lock, __rtnl_link_register
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class DummyFailedLoad : public DummyModule, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DummyFailedLoad, LeavesNothingRegisteredAndLocksReleased) {
    const FailCase &c = GetParam();
    host_.fail_after(c.point, c.skip);
    // Called directly because load() reports a failed load as a test failure.
    kovra::LoadResult r = host_.load_file(KO_DUMMY, "numdummies=3");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, c.error);

    std::vector<std::string> want = {"down_write", "rtnl_lock", "__rtnl_link_register"};
    // Only the middle of the trace differs between the cases. The same start and end are put
    // around it, so every case demands that both locks are released in reverse order.
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    want.push_back("rtnl_unlock");
    want.push_back("up_write");
    EXPECT_EQ(trace_.calls, want);
    expect_nothing_left();
    // An empty host does not by itself show that the module undid its own work; these messages
    // would tell that it left something behind.
    EXPECT_FALSE(host_.log_contains("left registrations behind"));
    EXPECT_FALSE(host_.log_contains("left registered"));

    // Nothing stale is in the way of a second load.
    host_.clear_failures();
    ASSERT_NE(load("numdummies=3"), nullptr);
    // The names start from dummy0 again, so the failed load left none of them taken.
    EXPECT_EQ(device_names(), (std::vector<std::string>{"dummy0", "dummy1", "dummy2"}));
}

// The single free_netdev in the first two cases is for the device just refused. The device
// registered before it has no such call and goes with __rtnl_link_unregister. When the allocation
// itself fails there is nothing to free, and when the kind fails there is nothing to unregister,
// so that list is empty.
INSTANTIATE_TEST_SUITE_P(
    Points, DummyFailedLoad,
    ::testing::Values(
        // The host refuses the second of three registrations.
        FailCase{"second_registration", kovra::FailPoint::register_netdev, 1, -12,
                 {"alloc_netdev_mqs", "register_netdevice", "alloc_netdev_mqs", "register_netdevice", "free_netdev",
                  "__rtnl_link_unregister"}},
        // The second device's counters cannot be allocated: its ndo_init fails.
        FailCase{"second_counters", kovra::FailPoint::alloc_percpu, 1, -12,
                 {"alloc_netdev_mqs", "register_netdevice", "alloc_netdev_mqs", "register_netdevice", "free_netdev",
                  "__rtnl_link_unregister"}},
        // The third device cannot be allocated.
        FailCase{"third_allocation", kovra::FailPoint::alloc_netdev, 2, -12,
                 {"alloc_netdev_mqs", "register_netdevice", "alloc_netdev_mqs", "register_netdevice",
                  "alloc_netdev_mqs", "__rtnl_link_unregister"}},
        // The kind itself cannot be registered: no device is tried.
        FailCase{"kind", kovra::FailPoint::register_link, 0, -12, {}}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

// The errors of the kind's and of a device's registration come back from
// the load as they were (not turned into -12).
TEST_F(DummyModule, RegistrationErrorsAreReturnedAsTheyCame) {
    // A value other than the -12 of the cases above, so that a module returning one fixed error
    // could not pass. The trace must hold no __rtnl_link_unregister, as the kind was never
    // registered.
    trace_.link_error = -17;
    kovra::LoadResult r = host_.load_file(KO_DUMMY, "numdummies=3");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, -17);
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"down_write", "rtnl_lock", "__rtnl_link_register",
                                                      "rtnl_unlock", "up_write"}));
    expect_nothing_left();

    // Resetting clears the recorded calls, the forced link error and the registration count, so
    // that the third registration is counted from 1 again. It also nulls the host pointer, which
    // must be set before the next load. g_trace stays valid, since trace_ is assigned in place.
    trace_ = Trace{};
    trace_.host = &host_;
    trace_.register_error = -19;
    // Fails the last of the three, when two devices are already registered and have to be removed
    // again.
    trace_.register_error_at = 3;
    r = host_.load_file(KO_DUMMY, "numdummies=3");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, -19);
    EXPECT_EQ(trace_.calls.back(), "up_write");
    expect_nothing_left();
}

// ---- link creation through the kind ---------------------------------------

struct LinkCase {
    const char *name;
    std::vector<u8> address;
    // Tells a request without the attribute from one with an empty attribute. "none" and "empty"
    // hold the same empty vector, yet the first succeeds with a random address and the second is
    // refused.
    bool with_address;
    int error;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class DummyLink : public DummyModule, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DummyLink, ValidatesTheAddressAttribute) {
    const LinkCase &c = GetParam();
    ASSERT_NE(load(), nullptr);
    // Taken after the load, so dummy0 is included. An unchanged count after a refused request
    // shows that no device was left allocated.
    long netdevs = host_.live_netdevs();
    int err = 1;
    net_device *d = host_.link_create("dummy", &err, c.with_address ? &c.address : nullptr);
    EXPECT_EQ(err, c.error);
    if (c.error) {
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(host_.live_netdevs(), netdevs) << "no device is made for a refused request";
        EXPECT_EQ(device_names(), std::vector<std::string>{"dummy0"});
        return;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "dummy1");
    EXPECT_EQ(d->netdev_ops, (const void *)host_.module_symbol(host_.find_module("dummy"), "dummy_netdev_ops"));
    EXPECT_NE(d->lstats, nullptr);
    if (c.with_address) {
        EXPECT_EQ(std::vector<u8>(d->dev_addr, d->dev_addr + 6), c.address);
    } else {
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
        EXPECT_EQ(d->dev_addr[0] & 0x03, 0x02);
    }
}

// -22 (EINVAL) is for a length other than 6, and -99 (EADDRNOTAVAIL) for six bytes that cannot be
// a station address: all zero, or bit 0 of the first byte set. 0x03 fails for that bit although it
// is also locally administered, while the universal address starting with 0x00 passes because
// other bytes are not zero.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DummyLink,
    ::testing::Values(LinkCase{"none", {}, false, 0},
                      LinkCase{"good", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true, 0},
                      LinkCase{"universal", {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}, true, 0},
                      LinkCase{"five_bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, true, -22},
                      LinkCase{"seven_bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, true, -22},
                      LinkCase{"empty", {}, true, -22},
                      LinkCase{"group", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, true, -99},
                      LinkCase{"local_group", {0x03, 0x11, 0x22, 0x33, 0x44, 0x55}, true, -99},
                      LinkCase{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, -99},
                      LinkCase{"zero", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true, -99}),
    [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

// Asking for a link of kind "dummy" loads the module through its alias.
TEST_F(DummyModule, KindRequestLoadsTheModuleByAlias) {
    // This does not load the module; the request for the kind below does.
    host_.add_module_file(KO_DUMMY);
    int err = 1;
    net_device *d = host_.link_create("dummy", &err);
    EXPECT_EQ(err, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(host_.find_module("dummy"), nullptr);
    // The module's own device (numdummies 1) came first.
    EXPECT_EQ(device_names(), (std::vector<std::string>{"dummy0", "dummy1"}));
    EXPECT_EQ(d, host_.find_net_device("dummy1"));
}

// ---- transmit and statistics ------------------------------------------------

TEST_F(DummyModule, TransmitFromSeveralProcessorsAddsUp) {
    ASSERT_NE(load("numdummies=2"), nullptr);
    net_device *d = host_.find_net_device("dummy0");
    // This device sends nothing. Its zero totals at the end show that the counters belong to one
    // device and are not shared.
    net_device *other = host_.find_net_device("dummy1");
    ASSERT_TRUE(d && other);

    u64 packets = 0, bytes = 0;
    u64 per_cpu[4] = {};
    for (int round = 0; round < 5; ++round)
        for (int cpu = 0; cpu < 4; ++cpu) {
            // round * 4 + cpu runs from 0 to 19, so the lengths go from 60 to 1903 and no two are
            // alike. The byte totals of the processors then differ too (4180 for processor 0, 4665
            // for processor 1), and a frame counted on the wrong processor would show.
            size_t len = 60 + 97 * (size_t)(round * 4 + cpu);
            host_.run_on_cpu(cpu, [&] { EXPECT_EQ(host_.dev_xmit(d, frame_of(len, (u8)cpu)), NETDEV_TX_OK); });
            ++packets;
            bytes += len;
            per_cpu[cpu] += len;
        }
    EXPECT_EQ(host_.live_skbs(), 0) << "every frame is freed";

    // Each processor's counters hold what it sent.
    for (int cpu = 0; cpu < 4; ++cpu) {
        // d->lstats is the handle of a per-processor allocation, not a usable address; per_cpu_ptr
        // turns it into the copy of the given processor.
        const pcpu_lstats *l = (const pcpu_lstats *)host_.per_cpu_ptr(d->lstats, cpu);
        EXPECT_EQ(l->packets, 5u) << cpu;
        EXPECT_EQ(l->bytes, per_cpu[cpu]) << cpu;
    }

    rtnl_link_stats64 st = host_.dev_stats(d);
    EXPECT_EQ(st.tx_packets, packets);
    EXPECT_EQ(st.tx_bytes, bytes);
    EXPECT_EQ(st.rx_packets, 0u);
    EXPECT_EQ(st.rx_bytes, 0u);
    rtnl_link_stats64 none = host_.dev_stats(other);
    EXPECT_EQ(none.tx_packets, 0u);
    EXPECT_EQ(none.tx_bytes, 0u);
}

TEST_F(DummyModule, TransmitOnParallelProcessorsLosesNoCount) {
    ASSERT_NE(load(), nullptr);
    net_device *d = host_.find_net_device("dummy0");
    ASSERT_NE(d, nullptr);
    const int kFrames = 2000;
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < 4; ++cpu)
        threads.emplace_back([&, cpu] {
            // Binds the thread to its own processor before the first frame, so that each thread
            // adds to its own copy of the counters.
            host_.enter_cpu(cpu);
            std::vector<u8> f = frame_of(64 + (size_t)cpu, 0xa5);
            for (int i = 0; i < kFrames; ++i) host_.dev_xmit(d, f);
        });
    // The totals are read only after all threads have ended, so no count is still in progress.
    for (std::thread &t : threads) t.join();
    rtnl_link_stats64 st = host_.dev_stats(d);
    EXPECT_EQ(st.tx_packets, 4u * kFrames);
    // Each processor sends its own length, 64 to 67 bytes, so the sum is 2000 * 262 = 524000.
    EXPECT_EQ(st.tx_bytes, (u64)kFrames * (64 + 65 + 66 + 67));
    EXPECT_EQ(host_.live_skbs(), 0);
}

// The sums are 64-bit: counters past 2^32 on one processor carry into the
// total, and the total of several processors may exceed what any one holds.
TEST_F(DummyModule, StatisticsAreSixtyFourBit) {
    ASSERT_NE(load(), nullptr);
    net_device *d = host_.find_net_device("dummy0");
    ASSERT_NE(d, nullptr);
    pcpu_lstats *l1 = (pcpu_lstats *)host_.per_cpu_ptr(d->lstats, 1);
    pcpu_lstats *l3 = (pcpu_lstats *)host_.per_cpu_ptr(d->lstats, 3);
    // The counters are set just below the 32-bit limit before anything is sent. One frame of 100
    // bytes takes l1->bytes to 0x100000054 and l1->packets to 0x100000000, and with l3 the byte
    // total is 0x200000044. A 32-bit sum would give 0x44 bytes and 0 packets.
    l1->bytes = 0xfffffff0ull;
    l1->packets = 0xffffffffull;
    l3->bytes = 0xfffffff0ull;
    host_.run_on_cpu(1, [&] { host_.dev_xmit(d, frame_of(100, 0)); });
    rtnl_link_stats64 st = host_.dev_stats(d);
    EXPECT_EQ(l1->bytes, 0xfffffff0ull + 100);
    EXPECT_EQ(l1->packets, 0x100000000ull);
    EXPECT_EQ(st.tx_packets, 0x100000000ull);
    EXPECT_EQ(st.tx_bytes, 2 * 0xfffffff0ull + 100);
}

// Only the two transmit counters are filled in; the rest stays as given.
TEST_F(DummyModule, Stats64LeavesOtherFieldsAsPassed) {
    ASSERT_NE(load(), nullptr);
    net_device *d = host_.find_net_device("dummy0");
    ASSERT_NE(d, nullptr);
    host_.dev_xmit(d, frame_of(77, 1));
    rtnl_link_stats64 st;
    // Both structures are filled completely, padding included, so that memcmp can compare them
    // whole. The pattern also shows that the two transmit fields are overwritten and not added to.
    std::memset(&st, 0xab, sizeof st);
    // Called through the device's own table, so that the filled structure reaches the module's
    // method as it is.
    d->netdev_ops->ndo_get_stats64(d, &st);
    rtnl_link_stats64 want;
    std::memset(&want, 0xab, sizeof want);
    want.tx_packets = 1;
    want.tx_bytes = 77;
    EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0);
}

TEST_F(DummyModule, SoftwareTimestampOnlyWhenRequested) {
    ASSERT_NE(load(), nullptr);
    net_device *d = host_.find_net_device("dummy0");
    ASSERT_NE(d, nullptr);
    host_.dev_xmit(d, frame_of(60, 0));
    // The clone hook runs for every frame, whether or not a timestamp was asked for; only the
    // software stamp depends on the flag.
    EXPECT_EQ(host_.tx_timestamps_cloned(), 1u);
    EXPECT_EQ(host_.tx_timestamps_software(), 0u);
    host_.dev_xmit(d, frame_of(60, 0), tx_flag_sw_tstamp);
    EXPECT_EQ(host_.tx_timestamps_cloned(), 2u);
    EXPECT_EQ(host_.tx_timestamps_software(), 1u);
    // A request for a hardware stamp alone must not produce a software one, so that count stays at
    // 1. The frame itself is still counted like the others.
    host_.dev_xmit(d, frame_of(60, 0), tx_flag_hw_tstamp);
    EXPECT_EQ(host_.tx_timestamps_software(), 1u);
    EXPECT_EQ(host_.dev_stats(d).tx_packets, 3u);
}

// ---- carrier and address --------------------------------------------------

TEST_F(DummyModule, CarrierFollowsChangeCarrier) {
    ASSERT_NE(load(), nullptr);
    net_device *d = host_.find_net_device("dummy0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->carrier_on, 1);
    EXPECT_EQ(host_.dev_change_carrier(d, false), 0);
    EXPECT_EQ(d->carrier_on, 0);
    // Setting the state the device already has is no error and changes nothing.
    EXPECT_EQ(host_.dev_change_carrier(d, false), 0);
    EXPECT_EQ(d->carrier_on, 0);
    EXPECT_EQ(host_.dev_change_carrier(d, true), 0);
    EXPECT_EQ(d->carrier_on, 1);
}

TEST_F(DummyModule, AddressChangesWhileUp) {
    ASSERT_NE(load(), nullptr);
    net_device *d = host_.find_net_device("dummy0");
    ASSERT_NE(d, nullptr);
    // The device must be up for this test to mean anything: eth_mac_addr refuses a running device
    // with a busy error unless it has priv_live_addr_change.
    ASSERT_EQ(host_.dev_open(d), 0);
    const u8 good[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    EXPECT_EQ(host_.dev_set_mac_address(d, good), 0);
    EXPECT_EQ(std::memcmp(d->dev_addr, good, 6), 0);
    const u8 group[6] = {0x01, 0, 0, 0, 0, 1};
    // A refused address must leave the earlier one in place, which the comparison after it checks.
    EXPECT_EQ(host_.dev_set_mac_address(d, group), -99);
    EXPECT_EQ(std::memcmp(d->dev_addr, good, 6), 0);
    // Transmit works whether the device is up or not.
    EXPECT_EQ(host_.dev_xmit(d, frame_of(60, 0)), NETDEV_TX_OK);
}

// ---- unloading -----------------------------------------------------------

TEST_F(DummyModule, UnloadRemovesDevicesMadeBothWays) {
    kovra::LoadedModule *m = load("numdummies=2");
    ASSERT_NE(m, nullptr);
    int err = 1;
    net_device *a = host_.link_create("dummy", &err);
    ASSERT_EQ(err, 0);
    net_device *b = host_.link_create("dummy", &err, nullptr, "dmy-named");
    ASSERT_EQ(err, 0);
    ASSERT_TRUE(a && b);
    // Created and deleted before the unload, so the kind must cope with a device that is already
    // gone. The live_percpu count of 4 below, for five devices made, shows that its counters were
    // freed with it.
    net_device *gone = host_.link_create("dummy", &err);
    ASSERT_EQ(host_.link_delete(gone), 0);
    ASSERT_EQ(host_.dev_open(a), 0);
    host_.dev_xmit(a, frame_of(80, 3));
    EXPECT_EQ(device_names(), (std::vector<std::string>{"dummy0", "dummy1", "dummy2", "dmy-named"}));
    EXPECT_EQ(host_.live_percpu(), 4);

    // Drops the calls of the load and of the link requests, so that only those of the unload are
    // compared.
    trace_.calls.clear();
    EXPECT_EQ(host_.unload(m), 0);
    // The module makes a single call: it takes no lock and frees no device itself. The failed
    // loads above use __rtnl_link_unregister instead, because there the module already holds both
    // locks.
    EXPECT_EQ(trace_.calls, std::vector<std::string>{"rtnl_link_unregister"});
    expect_nothing_left();
    expect_no_host_errors();
}

TEST_F(DummyModule, UnloadWithNoDevicesRemovesTheKind) {
    kovra::LoadedModule *m = load("numdummies=0");
    ASSERT_NE(m, nullptr);
    // With no device to remove, the kind is all that is left to undo; expect_nothing_left checks
    // that it is gone as well.
    EXPECT_EQ(host_.unload(m), 0);
    expect_nothing_left();
    expect_no_host_errors();
}

}  // namespace
