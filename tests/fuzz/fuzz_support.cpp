#include "fuzz_support.h"

namespace fuzz {
namespace {

// A fake that finds a fault reports it as a gtest failure; outside a test
// run nothing would stop, so the listener stops the process.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &r) override
    {
        if (!r.failed())
            return;
        std::fprintf(stderr, "fake reported a failure at %s:%d: %s\n", r.file_name() ? r.file_name() : "?",
                     r.line_number(), r.message());
        std::abort();
    }
};

void on_unmapped(u64 addr, u64 len) { throw unmapped_access{addr, len}; }

} // namespace

void init(void (*setup)())
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
    fake_phys_on_unmapped(on_unmapped);
    if (setup)
        setup();
}

} // namespace fuzz
