// Makes the library's zero-filled allocation fail: this program defines
// calloc, so the library's call resolves here first.
#include <atomic>
#include <cstdlib>

#include "ostrelFixture.h"
#include "recSup.h"

// This is glibc's own entry to the allocator; forwarding to calloc by name would recurse into the
// replacement below.
extern "C" void *__libc_calloc(size_t count, size_t size);

namespace
{
std::atomic<bool> failNextCalloc{false};
}

extern "C" void *calloc(size_t count, size_t size)
{
    // Testing and clearing the flag in one step makes exactly one call fail, so later allocations,
    // gtest's among them, succeed.
    if (failNextCalloc.exchange(false))
        return nullptr;
    return __libc_calloc(count, size);
}

TEST_F(OstrelTest, FailedAllocationIsReportedAndLeavesTheRecordUnbound)
{
    Spectrum spectrum(defaultNelm);
    failNextCalloc = true;
    const long status = spectrum.bind();
    // A flag still set means that bind's allocation never came through here, so no failure was
    // injected and the checks below would prove nothing.
    if (failNextCalloc.exchange(false))
        GTEST_SKIP() << "calloc is replaced by the tool running this test";

    EXPECT_EQ(status, -1);
    EXPECT_EQ(spectrum.sub.dpvt, nullptr);
    EXPECT_EQ(spectrum.values()[0], 0.0);
    const auto reports = standin::errorReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, S_rec_outMem);
    EXPECT_EQ(reports[0].context, "sub: init_record");
    EXPECT_EQ(spectrum.read(1, 2e-9), -1);
}
