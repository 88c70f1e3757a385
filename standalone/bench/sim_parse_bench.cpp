// ostrel-sim's reading of a recorded scan from a file, beside the library
// taking the same readings through ArrayOut.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "readings.h"
#include "standinIoc.h"

namespace
{

// Doubles as the NELM of simFeed's spectrum, so the masses 0 to 100 that scan() produces all lie
// below it.
constexpr epicsUInt32 channels = 101;
// Not a multiple of 101: 9900 whole sweeps make 999900 readings, and the last sweep stops at mass
// 99.
constexpr long readingCount = 1000000;

// Sweeps of a 101-channel scan with noisy pressures.
const std::vector<sim::Reading> &scan()
{
    // Built on the first call, which writeScanFile makes before any benchmark runs, so no timed
    // loop pays for it.
    static const std::vector<sim::Reading> readings = [] {
        std::mt19937_64 random(1);
        // The parameters belong to the logarithm: the median pressure is 3e-11 and one standard
        // deviation is a factor of e squared, about 7.4.
        std::lognormal_distribution<double> pressure(std::log(3e-11), 2.0);
        std::vector<sim::Reading> made;
        for (long i = 0; i < readingCount; i++)
            made.push_back({double(i % channels), pressure(random)});
        return made;
    }();
    return readings;
}

// The scan as --csv writes a spectrum: "mass,pressure" with every digit.
std::string writeScanFile()
{
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("ostrel-sim-bench-" + std::to_string(getpid()) + ".csv"))
            .string();
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        std::exit(1);
    std::fputs("mass,pressure\n", file);
    for (const sim::Reading &reading : scan()) {
        // to_chars may use 31 bytes at most, which leaves one for the terminator written through
        // ptr.
        char pressure[32];
        *std::to_chars(pressure, pressure + 31, reading.pressure).ptr = '\0';
        std::fprintf(file, "%d,%s\n", int(reading.mass), pressure);
    }
    // Buffered lines may reach the disk only here, so a full disk can show up as a failed close.
    if (std::fclose(file) != 0)
        std::exit(1);
    return path;
}

std::string scanFile;

void perReading(benchmark::State &state)
{
    state.counters["readings"] = double(readingCount);
    // The rate is iterations times 0.001 per second and kInvert turns it over: at 20 ms an
    // iteration, 0.001 / 0.02 = 0.05 inverts to 20 ns per reading.
    state.counters["ns_per_reading"] =
        benchmark::Counter(double(readingCount) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
}

// Reads and checks the whole file, as ostrel-sim's first pass does.
void simParse(benchmark::State &state)
{
    for (auto _ : state) {
        // Opened anew for each iteration because the last one read it to the end; the open and
        // close are timed too.
        const int fd = open(scanFile.c_str(), O_RDONLY);
        sim::ReadingReader reader(fd, scanFile);
        sim::Reading reading;
        long count = 0;
        while (reader.next(reading) == sim::ReadingReader::gotReading) {
            benchmark::DoNotOptimize(reading);
            count++;
        }
        close(fd);
        if (count != readingCount)
            state.SkipWithError("the scan file did not read back");
    }
    perReading(state);
}

// The same readings through ArrayOut on a bound 101-channel spectrum.
void simFeed(benchmark::State &state)
{
    std::string error;
    if (!standin::loadOstrel(OSTREL_LIBRARY, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    standin::Database db;
    const standin::SpectrumRecords records = db.addSpectrum("B:", channels);
    if (db.initialise() != 0) {
        state.SkipWithError("InitArrayOut failed");
        return;
    }
    // Looked up once here so that the registry's lock and search stay out of the timed loop.
    const standin::Subroutine arrayOut = standin::findSubroutine("ArrayOut");
    subRecord &sub = records.sub;
    for (auto _ : state) {
        for (const sim::Reading &reading : scan()) {
            sub.a = reading.mass;
            sub.b = reading.pressure;
            benchmark::DoNotOptimize(arrayOut(&sub));
        }
        benchmark::ClobberMemory();
    }
    perReading(state);
}

} // namespace

BENCHMARK(simParse)->Unit(benchmark::kMillisecond);
BENCHMARK(simFeed)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    scanFile = writeScanFile();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(scanFile.c_str());
    return 0;
}
