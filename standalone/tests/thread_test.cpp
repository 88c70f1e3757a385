/*
 * Checks how the library uses the mutex of a binding, first by counting and then with real
 * threads. One test compares lock and unlock counts after the fill and after single readings.
 * Another holds the mutex itself and observes a reader thread stuck behind it. The last runs two
 * bindings in parallel and checks that each waveform and its sums hold only their own data.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "ostrelFixture.h"

namespace
{

// Polls every millisecond and gives up after ten seconds with false, so a condition that stays
// unmet fails the test instead of hanging it.
bool waitUntil(const std::function<bool()> &condition)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// The fill and every store take the binding's mutex once.
TEST_F(OstrelTest, FillAndStoresTakeTheBindingsMutex)
{
    Spectrum spectrum(defaultNelm);
    ASSERT_EQ(spectrum.bind(), 0);
    const epicsMutexId lock = binding(spectrum.sub)->lock;
    EXPECT_EQ(standin::mutexUse(lock).lockCalls, 1u);
    EXPECT_EQ(standin::mutexUse(lock).unlockCalls, 1u);

    spectrum.read(18, 2e-9);
    spectrum.read(1, 2e-9);
    spectrum.read(500, 2e-9); // out of range: not stored
    EXPECT_EQ(standin::mutexUse(lock).lockCalls, 3u);
    EXPECT_EQ(standin::mutexUse(lock).unlockCalls, 3u);
}

// A store waits while another thread holds the binding's mutex.
TEST_F(OstrelTest, AStoreWaitsForTheBindingsMutex)
{
    Spectrum spectrum(defaultNelm);
    ASSERT_EQ(spectrum.bind(), 0);
    const epicsMutexId lock = binding(spectrum.sub)->lock;
    epicsMutexLock(lock);
    // Taken after this thread's own lock call, so a later rise can only come from the reader.
    const unsigned long before = standin::mutexUse(lock).lockCalls;
    std::thread reader([&] { spectrum.read(18, 2e-9); });
    const bool waiting =
        waitUntil([&] { return standin::mutexUse(lock).lockCalls > before; });
    // Read before the unlock, because afterwards the store may land at any moment.
    const double whileHeld = spectrum.values()[18];
    epicsMutexUnlock(lock);
    reader.join();

    EXPECT_TRUE(waiting) << "ArrayOut never asked for the mutex";
    EXPECT_EQ(whileHeld, OSTREL_FLOOR_PRESSURE);
    EXPECT_EQ(spectrum.values()[18], 2e-9);
}

// Two records bound to two waveforms, processed at once from two threads.
TEST_F(OstrelTest, TwoBindingsProcessConcurrently)
{
    Spectrum first(defaultNelm, "A:"), second(501, "B:");
    ASSERT_EQ(first.bind(), 0);
    ASSERT_EQ(second.bind(), 0);

    auto sweep = [](Spectrum &spectrum, double scale) {
        const epicsUInt32 nelm = spectrum.waveform.nelm;
        for (int pass = 0; pass < 20; pass++)
            for (epicsUInt32 mass = 1; mass < nelm; mass++)
                spectrum.read(mass, scale * mass);
        // Repeats the value mass 1 already holds, so the array stays as the passes left it.
        spectrum.read(1, scale);
    };
    std::thread a(sweep, std::ref(first), 1e-9);
    std::thread b(sweep, std::ref(second), 1e-7);
    a.join();
    b.join();

    for (Spectrum *spectrum : {&first, &second}) {
        const double *values = spectrum->values();
        const epicsUInt32 nelm = spectrum->waveform.nelm;
        EXPECT_EQ(spectrum->total.val, ostrelTotalPressure(values, nelm));
        EXPECT_EQ(spectrum->high.val, ostrelHighMassPressure(values, nelm));
    }
    EXPECT_EQ(first.values()[100], 1e-9 * 100);
    EXPECT_EQ(second.values()[500], 1e-7 * 500);
}
