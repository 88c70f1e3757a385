// Benchmarks of libOstrel, loaded as an IOC loads it, each beside a
// baseline that does only what the path inherently needs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "epicsMutex.h"
#include "ostrelReference.h"
#include "standinIoc.h"

namespace
{

// Looks up a library routine by name, loading the library on the first call.
standin::Subroutine subroutine(const char *name)
{
    // A static's initialiser runs once, so later calls skip the load. A failed load ends the
    // program, since there would be nothing to measure.
    static const bool loaded = [] {
        std::string error;
        if (!standin::loadOstrel(OSTREL_LIBRARY, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        return true;
    }();
    (void)loaded;
    return standin::findSubroutine(name);
}

// A spectrum's records already bound by InitArrayOut, ready for ArrayOut. Members are initialised
// in the order declared, so db, records and sub must keep theirs.
struct Bound {
    explicit Bound(epicsUInt32 nelm) : records(db.addSpectrum("B:", nelm))
    {
        if (subroutine("InitArrayOut")(&sub) != 0)
            std::abort();
    }
    standin::Database db;
    standin::SpectrumRecords records; // after db, which makes them
    subRecord &sub = records.sub;
};

// Times a reading of mass 18, whose baseline is one store under a mutex; sweepPath uses mass 1,
// whose baseline adds up the spectrum.
void storePath(benchmark::State &state)
{
    const standin::Subroutine arrayOut = subroutine("ArrayOut");
    Bound bound(101);
    bound.sub.a = 18.0;
    bound.sub.b = 2e-9;
    for (auto _ : state) {
        benchmark::DoNotOptimize(arrayOut(&bound.sub));
        benchmark::ClobberMemory();
    }
}

void storeBaseline(benchmark::State &state)
{
    epicsMutexId lock = epicsMutexMustCreate();
    std::vector<double> spectrum(101, OSTREL_FLOOR_PRESSURE);
    double *element = &spectrum[18];
    double pressure = 2e-9;
    for (auto _ : state) {
        // Hides the value from the optimiser, which could otherwise treat it as a known constant.
        benchmark::DoNotOptimize(pressure);
        epicsMutexLock(lock);
        *element = pressure;
        epicsMutexUnlock(lock);
        benchmark::ClobberMemory();
    }
}

// The counter divides elements times 1e-9 by the time per iteration, then inverts: 1001 elements
// in 500 ns give 2.002, inverted about 0.5 ns per element. Zero elements would have no meaningful
// result.
void perElement(benchmark::State &state)
{
    state.counters["ns_per_element"] =
        benchmark::Counter(double(state.range(0)) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate |
                               benchmark::Counter::kInvert);
}

void sweepPath(benchmark::State &state)
{
    const standin::Subroutine arrayOut = subroutine("ArrayOut");
    Bound bound(epicsUInt32(state.range(0)));
    bound.sub.a = 1.0;
    bound.sub.b = 2e-9;
    for (auto _ : state) {
        benchmark::DoNotOptimize(arrayOut(&bound.sub));
        benchmark::ClobberMemory();
    }
    perElement(state);
}

void sweepBaseline(benchmark::State &state)
{
    const epicsUInt32 nelem = epicsUInt32(state.range(0));
    std::vector<double> spectrum(nelem, OSTREL_FLOOR_PRESSURE);
    for (auto _ : state) {
        double total = 0.0, high = 0.0;
        // Starts at 1 because element 0 belongs to neither sum.
        for (epicsUInt32 index = 1; index < nelem; index++) {
            total += spectrum[index];
            if (index >= OSTREL_FIRST_HIGH_MASS)
                high += spectrum[index];
        }
        // Without a use of both sums the compiler could drop the whole loop.
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(high);
        benchmark::ClobberMemory();
    }
    perElement(state);
}

// Each iteration binds a fresh record; the state it allocates is freed
// here, inside the timing, since nothing in the library frees it.
void fillPath(benchmark::State &state)
{
    const standin::Subroutine initArrayOut = subroutine("InitArrayOut");
    Bound bound(epicsUInt32(state.range(0)));
    // Releases the state that Bound's constructor had allocated, before the loop overwrites the
    // pointer to it.
    std::free(bound.sub.dpvt);
    for (auto _ : state) {
        bound.sub.dpvt = nullptr;
        benchmark::DoNotOptimize(initArrayOut(&bound.sub));
        std::free(bound.sub.dpvt);
        benchmark::ClobberMemory();
    }
    // The last iteration freed this state, so the pointer must not be left behind.
    bound.sub.dpvt = nullptr;
    // The run with no elements has no cost per element to report.
    if (state.range(0) > 0)
        perElement(state);
}

// Fills a waveform buffer of the same kind as the library fills.
void fillBaseline(benchmark::State &state)
{
    const epicsUInt32 nelem = epicsUInt32(state.range(0));
    standin::Database db;
    double *values = standin::Database::values(db.addWaveform("F:wf", nelem));
    for (auto _ : state) {
        // Lets the pointer escape, so that ClobberMemory forces the fill to be written out on each
        // pass.
        benchmark::DoNotOptimize(values);
        for (epicsUInt32 index = 0; index < nelem; index++)
            values[index] = OSTREL_FLOOR_PRESSURE;
        benchmark::ClobberMemory();
    }
    perElement(state);
}

} // namespace

BENCHMARK(storePath);
BENCHMARK(storeBaseline);
// Path and baseline take the same sizes, each about ten times the last, so that their costs per
// element can be compared directly.
BENCHMARK(sweepPath)->Arg(101)->Arg(1001)->Arg(10001)->Arg(100001);
BENCHMARK(sweepBaseline)->Arg(101)->Arg(1001)->Arg(10001)->Arg(100001);
// NELM 0: the binding's fixed cost (allocation, mutex) without a fill.
BENCHMARK(fillPath)->Arg(0)->Arg(101)->Arg(100001);
BENCHMARK(fillBaseline)->Arg(101)->Arg(100001);

BENCHMARK_MAIN();
