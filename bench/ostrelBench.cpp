/* Times the path an analyser's device support drives, in an IOC run in this
 * process: put the mass, put the pressure, whose FLNK processes the sub
 * record. Each analyser is the module's database at one NELM; its sub
 * record's SNAM is switched between ArrayOut and killAllZeroes (the
 * baseline) from one timed block to the next, so that both run through the
 * same records. The medians go to a JSON file. */

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define USE_TYPED_RSET

#include <epicsVersion.h>

/* 3.14's epicsTime.h predates C++11's deprecated implicit copy. */
#if EPICS_VERSION == 3 && EPICS_REVISION == 14 && __cplusplus >= 201103L &&    \
    (__GNUC__ >= 9 || __clang_major__ >= 10)
#pragma GCC diagnostic ignored "-Wdeprecated-copy"
#endif

#include <dbAccess.h>
#include <dbStaticLib.h>
#include <envDefs.h>
#include <epicsExit.h>
#include <epicsMutex.h>
#include <epicsUnitTest.h>
#include <iocInit.h>
#include <subRecord.h>
#include <waveformRecord.h>

#include "ostrelReference.h"
#include "ostrelTestEnv.h"

extern "C" int ostrelBench_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace
{

const double blockSeconds = 0.01;
const double warmUpSeconds = 1.0;
const char arrayOut[] = "ArrayOut";
const char baseline[] = "killAllZeroes";

void fail(const std::string &message)
{
    std::fprintf(stderr, "ostrelBench: %s\n", message.c_str());
    std::exit(1);
}

std::string number(double value)
{
    char text[32];
    std::sprintf(text, "%.17g", value);
    return text;
}

double now()
{
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return double(time.tv_sec) + 1e-9 * double(time.tv_nsec);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle]
                             : (values[middle - 1] + values[middle]) / 2;
}

void lookUp(const std::string &name, DBADDR &addr)
{
    if (dbNameToAddr(name.c_str(), &addr))
        fail("no field " + name);
}

void putDouble(DBADDR &addr, double value)
{
    if (dbPutField(&addr, DBR_DOUBLE, &value, 1))
        fail("cannot write " + std::string(addr.precord->name));
}

double getDouble(DBADDR &addr)
{
    double value = 0.0;
    long count = 1;
    if (dbGetField(&addr, DBR_DOUBLE, &value, NULL, &count, NULL))
        fail("cannot read " + std::string(addr.precord->name));
    return value;
}

/* One analyser: the module's database loaded with P=prefix and NELM. */
struct Analyser {
    explicit Analyser(epicsUInt32 nelm)
        : prefix("bench" + number(nelm) + ":"), nelm(nelm)
    {
    }

    void load(const char *moduleDb, const char *sameWorkDb)
    {
        const std::string macros = "P=" + prefix + ",NELM=" + number(nelm);
        if (dbLoadRecords(moduleDb, macros.c_str()))
            fail(std::string("cannot load ") + moduleDb + " with " + macros);
        if (dbLoadRecords(sameWorkDb, ("P=" + prefix).c_str()))
            fail(std::string("cannot load ") + sameWorkDb);
    }

    void lookUpRecords()
    {
        lookUp(prefix + "mass", mass);
        lookUp(prefix + "pressure", pressure);
        lookUp(prefix + "spectrum", spectrum);
        lookUp(prefix + "totalPressure", total);
        lookUp(prefix + "highMassPressure", high);
        lookUp(prefix + "scan.SNAM", subroutine);
        lookUp(prefix + "scan.DISP", putsDisabled);
        lookUp(prefix + "scan.SEVR", severity);
        if (std::strcmp(spectrum.precord->rdes->name, "waveform") != 0 ||
            spectrum.field_type != DBF_DOUBLE ||
            spectrum.no_elements != long(nelm))
            fail(prefix + "spectrum is not a waveform of NELM doubles");
    }

    void use(const char *name)
    {
        char text[MAX_STRING_SIZE] = {0};
        std::strncpy(text, name, sizeof text - 1);
        /* The sub record refuses client puts (DISP) until told not to. */
        epicsUInt8 allowPuts = 0;
        if (dbPutField(&putsDisabled, DBR_UCHAR, &allowPuts, 1) ||
            dbPutField(&subroutine, DBR_STRING, text, 1))
            fail("cannot set " + prefix + "scan.SNAM to " + name);
    }

    void feed(double massNumber, double pressureValue)
    {
        putDouble(mass, massNumber);
        putDouble(pressure, pressureValue);
    }

    /* The whole array, whatever its NORD. */
    std::vector<double> readSpectrum() const
    {
        const waveformRecord *pwf =
            reinterpret_cast<const waveformRecord *>(spectrum.precord);
        const double *values = static_cast<const double *>(pwf->bptr);
        std::vector<double> copy(nelm);
        std::copy(values, values + nelm, copy.begin());
        return copy;
    }

    /* Readings through both subroutines before timing: ArrayOut must store
     * them and write the sums of its spectrum, killAllZeroes must leave the
     * spectrum alone, and neither may raise an alarm. */
    void checkWorking()
    {
        lookUpRecords();
        use(arrayOut);
        /* A whole sweep: the high-mass sum is published only when its
         * masses were measured. */
        for (epicsUInt32 m = 2; m < nelm; m++)
            feed(double(m), m == 18 ? 3e-9 : 1e-12);
        if (readSpectrum().at(18) != 3e-9)
            fail(prefix + "spectrum did not store the reading");
        feed(OSTREL_SWEEP_MASS, 2e-9);
        const std::vector<double> values = readSpectrum();
        if (getDouble(total) != ostrelTotalPressure(&values[0], nelm) ||
            getDouble(high) != ostrelHighMassPressure(&values[0], nelm))
            fail(prefix + "sums differ from the spectrum's");
        if (getDouble(severity) != 0.0)
            fail(prefix + "scan is in alarm with ArrayOut");
        use(baseline);
        feed(18.0, 4e-9);
        feed(OSTREL_SWEEP_MASS, 5e-9);
        if (readSpectrum() != values)
            fail(prefix + "spectrum changed with killAllZeroes");
        if (getDouble(severity) != 0.0)
            fail(prefix + "scan is in alarm with killAllZeroes");
    }

    /* Nanoseconds per reading over count readings: mass 1 each time for a
     * sweep, otherwise masses 2 to NELM-1 in turn. */
    double timeReadings(long count, bool sweep)
    {
        double massNumber = 2.0;
        const double start = now();
        for (long reading = 0; reading < count; reading++) {
            if (sweep) {
                feed(OSTREL_SWEEP_MASS, 2e-9);
            } else {
                feed(massNumber, 2e-9);
                massNumber =
                    massNumber + 1.0 < double(nelm) ? massNumber + 1.0 : 2.0;
            }
        }
        return (now() - start) * 1e9 / double(count);
    }

    double timeWith(const char *name, long count, bool sweep)
    {
        use(name);
        return timeReadings(count, sweep);
    }

    void warmUp()
    {
        timeWith(arrayOut, 100, false);
        timeWith(baseline, 100, false);
        timeWith(arrayOut, 10, true);
        timeWith(baseline, 10, true);
    }

    /* Times both subroutines in alternation, in blocks of about
     * blockSeconds, and returns the medians as one JSON object. */
    std::string measure(bool sweep, int repetitions)
    {
        use(arrayOut);
        long count = 1;
        while (timeReadings(count, sweep) * 1e-9 * double(count) <
               blockSeconds / 4)
            count *= 2;
        count *= 4;
        std::vector<double> moduleTimes, baselineTimes, ratios, differences;
        for (int repetition = 0; repetition < repetitions; repetition++) {
            double moduleTime, baselineTime;
            if (repetition % 2) {
                baselineTime = timeWith(baseline, count, sweep);
                moduleTime = timeWith(arrayOut, count, sweep);
            } else {
                moduleTime = timeWith(arrayOut, count, sweep);
                baselineTime = timeWith(baseline, count, sweep);
            }
            moduleTimes.push_back(moduleTime);
            baselineTimes.push_back(baselineTime);
            ratios.push_back(moduleTime / baselineTime);
            differences.push_back(moduleTime - baselineTime);
        }
        const std::string json =
            std::string("{\"path\": \"") + (sweep ? "sweep" : "reading") +
            "\", \"nelm\": " + number(nelm) +
            ", \"readings_per_block\": " + number(double(count)) +
            ", \"arrayout_ns\": " + number(median(moduleTimes)) +
            ", \"killallzeroes_ns\": " + number(median(baselineTimes)) +
            ", \"ratio\": " + number(median(ratios)) +
            ", \"difference_ns\": " + number(median(differences)) + "}";
        std::fprintf(stderr, "ostrelBench: %s\n", json.c_str());
        return json;
    }

    /* Nanoseconds per call of the subroutine alone, called as the sub
     * record calls it: masses 2 to NELM-1 in turn. */
    double timeSubroutine(const char *name, long count)
    {
        use(name);
        subRecord *psub = reinterpret_cast<subRecord *>(severity.precord);
        const SUBFUNCPTR call = psub->sadr;
        dbScanLock(severity.precord);
        double massNumber = 2.0;
        const double start = now();
        for (long reading = 0; reading < count; reading++) {
            psub->a = massNumber;
            psub->b = 2e-9;
            (void)call(psub);
            massNumber =
                massNumber + 1.0 < double(nelm) ? massNumber + 1.0 : 2.0;
        }
        const double elapsed = now() - start;
        dbScanUnlock(severity.precord);
        return elapsed * 1e9 / double(count);
    }

    /* What ArrayOut costs beyond killAllZeroes on its own, outside the
     * path: the part of the per-reading difference that is the library's
     * code. */
    std::string measureSubroutine(int repetitions)
    {
        const long count = 1 << 16;
        std::vector<double> moduleTimes, baselineTimes, differences;
        for (int repetition = 0; repetition < repetitions; repetition++) {
            const double moduleTime = timeSubroutine(arrayOut, count);
            const double baselineTime = timeSubroutine(baseline, count);
            moduleTimes.push_back(moduleTime);
            baselineTimes.push_back(baselineTime);
            differences.push_back(moduleTime - baselineTime);
        }
        const std::string json =
            "{\"path\": \"subroutine\", \"nelm\": " + number(nelm) +
            ", \"arrayout_ns\": " + number(median(moduleTimes)) +
            ", \"killallzeroes_ns\": " + number(median(baselineTimes)) +
            ", \"difference_ns\": " + number(median(differences)) + "}";
        std::fprintf(stderr, "ostrelBench: %s\n", json.c_str());
        return json;
    }

    std::string prefix;
    epicsUInt32 nelm;
    DBADDR mass, pressure, spectrum, total, high, subroutine, putsDisabled,
        severity;
};

/* For callgrind (--toggle-collect=ostrelBenchCount*): readings of masses
 * 2 to 100 in turn, none ending a sweep, at the analyser of NELM
 * OSTREL_BENCH_COUNT_NELM; without it, whole sweeps of the first analyser
 * (masses 0 to NELM-1 in order). */
extern "C" __attribute__((noinline)) void
ostrelBenchCountReadings(Analyser *analyser, long count)
{
    double massNumber = 2.0;
    for (long reading = 0; reading < count; reading++) {
        analyser->feed(massNumber, 2e-9);
        massNumber = massNumber + 1.0 < 101.0 ? massNumber + 1.0 : 2.0;
    }
}

extern "C" __attribute__((noinline)) void
ostrelBenchCountSweeps(Analyser *analyser, long sweeps)
{
    for (long sweep = 0; sweep < sweeps; sweep++)
        for (epicsUInt32 m = 0; m < analyser->nelm; m++)
            analyser->feed(double(m), 2e-9);
}

/* One lock and unlock of an IOC mutex, which ArrayOut takes around every
 * store. */
std::string timeMutex(int repetitions)
{
    const epicsMutexId lock = epicsMutexMustCreate();
    const long count = 1 << 16;
    std::vector<double> times;
    for (int repetition = 0; repetition < repetitions; repetition++) {
        const double start = now();
        for (long call = 0; call < count; call++) {
            epicsMutexLock(lock);
            epicsMutexUnlock(lock);
        }
        times.push_back((now() - start) * 1e9 / double(count));
    }
    const std::string json =
        "{\"path\": \"mutex\", \"ns\": " + number(median(times)) + "}";
    std::fprintf(stderr, "ostrelBench: %s\n", json.c_str());
    return json;
}

/* Channel Access on loopback only, on this program's ports of
 * ostrelTestPorts.h, with the CA repeater in this process. ostrelTestEnv
 * reports through epicsUnitTest, which testPlan(0) sets up, planning no
 * test. */
void useLoopback()
{
    testPlan(0);
    ostrelTestCaLoopback(OSTREL_PORT_BENCH_REPEATER);
    ostrelTestCaServer(OSTREL_PORT_BENCH_CA);
}

const char usage[] =
    "usage: ostrelBench DBD MODULE_DB SAME_WORK_DB OUTPUT REPETITIONS\n"
    "With OSTREL_BENCH_COUNT=N in the environment, only feeds N readings\n"
    "to the analyser of NELM OSTREL_BENCH_COUNT_NELM, or without it N/101\n"
    "whole sweeps to the first (for callgrind).\n"
    "Loads MODULE_DB (macros P and NELM) at NELM 101, 1001, 10001 and "
    "100001 (the largest),\n"
    "each followed by SAME_WORK_DB (macro P),\n"
    "times readings through ArrayOut and killAllZeroes and writes the\n"
    "medians to OUTPUT (JSON).\n";

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char *dbd = argv[1], *moduleDb = argv[2], *sameWorkDb = argv[3],
               *output = argv[4];
    const int repetitions = std::atoi(argv[5]);
    if (repetitions < 1)
        fail("REPETITIONS must be at least 1");

    useLoopback();
    if (dbLoadDatabase(dbd, NULL, NULL))
        fail(std::string("cannot load ") + dbd);
    ostrelBench_registerRecordDeviceDriver(pdbbase);

    const epicsUInt32 sizes[] = {101, 1001, 10001, 100001};
    std::vector<Analyser> analysers;
    for (std::size_t size = 0; size < sizeof sizes / sizeof sizes[0]; size++)
        analysers.push_back(Analyser(sizes[size]));
    for (std::size_t index = 0; index < analysers.size(); index++)
        analysers[index].load(moduleDb, sameWorkDb);
    if (iocInit())
        fail("iocInit failed");

    for (std::size_t index = 0; index < analysers.size(); index++)
        analysers[index].checkWorking();
    const char *counted = std::getenv("OSTREL_BENCH_COUNT");
    if (counted) {
        const long count = std::atol(counted);
        const char *nelm = std::getenv("OSTREL_BENCH_COUNT_NELM");
        for (std::size_t index = 0; nelm && index < analysers.size(); index++)
            if (analysers[index].nelm == epicsUInt32(std::atol(nelm)))
                ostrelBenchCountReadings(&analysers[index], count);
        if (!nelm)
            ostrelBenchCountSweeps(&analysers[0], count / 101);
        epicsExit(0);
    }
    /* A second of readings first: an idle CPU takes a while to reach its
     * full clock, which would slow the first figure. */
    const double warmUpEnd = now() + warmUpSeconds;
    while (now() < warmUpEnd)
        for (std::size_t index = 0; index < analysers.size(); index++)
            analysers[index].warmUp();

    std::vector<std::string> results;
    results.push_back(analysers[0].measure(false, repetitions));
    results.push_back(analysers[0].measureSubroutine(repetitions));
    for (std::size_t index = 0; index < analysers.size(); index++)
        results.push_back(analysers[index].measure(true, repetitions));
    results.push_back(timeMutex(repetitions));

    FILE *file = std::fopen(output, "w");
    if (!file)
        fail(std::string("cannot write ") + output);
    std::fprintf(file,
                 "{\"release\": \"%s\", \"repetitions\": %d, "
                 "\"measurements\": [\n",
                 std::string(EPICS_VERSION_STRING).substr(6).c_str(),
                 repetitions);
    for (std::size_t index = 0; index < results.size(); index++)
        std::fprintf(file, "  %s%s\n", results[index].c_str(),
                     index + 1 < results.size() ? "," : "");
    std::fprintf(file, "]}\n");
    if (std::fclose(file))
        fail(std::string("cannot write ") + output);
    epicsExit(0);
    return 0;
}
