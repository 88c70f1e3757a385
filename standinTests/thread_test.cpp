/*
 * Runs two Spectrum objects of different sizes from two threads at once, each thread touching only
 * its own object, and checks that both end with their own readings and sums.
 */
#include <thread>

#include "ostrelFixture.h"

// Two records bound to two waveforms, processed at once from two threads.
TEST_F(OstrelTest, TwoBindingsProcessConcurrently)
{
    Spectrum first(101, "A:"), second(501, "B:");
    ASSERT_EQ(first.bind(), 0);
    ASSERT_EQ(second.bind(), 0);

    auto sweep = [](Spectrum &spectrum, double scale) {
        const epicsUInt32 nelm = spectrum.waveform.nelm;
        for (int pass = 0; pass < 20; pass++)
            for (epicsUInt32 mass = 1; mass < nelm; mass++)
                spectrum.read(mass, scale * mass);
        // The last pass stops at the highest mass, so one more mass 1 closes it.
        spectrum.read(1, scale);
    };
    std::thread a(sweep, std::ref(first), 1e-9);
    std::thread b(sweep, std::ref(second), 1e-7);
    a.join();
    b.join();

    EXPECT_EQ(first.values()[100], 1e-9 * 100);
    EXPECT_EQ(second.values()[500], 1e-7 * 500);
    EXPECT_GT(first.total.val, 0.0);
    EXPECT_GT(second.high.val, first.high.val);
}
