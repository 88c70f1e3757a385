/* Times the path an analyser's device support drives, in an IOC run in this
 * process: put the mass, put the pressure, whose FLNK processes the sub
 * record. Each spectrum is loaded from the module's database as it is and
 * again with the sub record's SNAM set to killAllZeroes (the baseline), and
 * the two are timed in alternation. A second such pair has constant sum
 * links, which leaves the sweep's loop without its link writes. The medians
 * go to a JSON file. */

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
#include <iocInit.h>
#include <waveformRecord.h>

// Compares pairs of record sets in one IOC and reports what the module's subroutine costs per
// reading. main loads every Pair, starts the IOC, and then checks, warms up and measures the pairs
// in that order. A Pair owns two Analysers under separate prefixes; timeReadings drives one of
// them through feed, and measure turns the block times into medians. The field addresses are
// filled in by checkWorking, so nothing may feed an Analyser before it has run. Results are
// collected as JSON text and OUTPUT is opened only at the end, so an earlier failure leaves it
// untouched.
extern "C" int ostrelBench_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace
{

// What an element nobody has written must hold after loading. checkWorking compares it exactly, so
// it has to be the very value the database puts there.
const double floorPressure = 1e-14;
// The target length of one timed block, from which measure works out its number of readings.
const double blockSeconds = 0.01;

void fail(const std::string &message)
{
    std::fprintf(stderr, "ostrelBench: %s\n", message.c_str());
    std::exit(1);
}

// Seventeen significant digits let a double be read back unchanged. Whole numbers of the sizes
// used here come out without point or exponent, 100001 as "100001", which record prefixes, the
// NELM macro and port numbers depend on.
std::string number(double value)
{
    char text[32];
    std::sprintf(text, "%.17g", value);
    return text;
}

// The monotonic clock is not set back or forward with the time of day. Only differences between
// two calls have a meaning.
double now()
{
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return double(time.tv_sec) + 1e-9 * double(time.tv_nsec);
}

// Takes a copy because it sorts. The list must not be empty, which main ensures by requiring at
// least one repetition. {4, 1, 3} gives 3 and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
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

// dbPutField locks the record and, where the field calls for it, processes a passive record within
// the call. The time of a put to pressure therefore includes the processing it sets off.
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

void loadRecords(const char *file, const std::string &macros)
{
    if (dbLoadRecords(file, macros.c_str()))
        fail(std::string("cannot load ") + file + " with " + macros);
}

/* One analyser's records, loaded from the module's database under prefix. */
struct Analyser {
    Analyser(const std::string &prefix, epicsUInt32 nelm)
        : prefix(prefix), nelm(nelm)
    {
    }

    // Needs the IOC initialised. The closing check is what permits readSpectrum to cast the record
    // and read nelm doubles from its buffer; another type or a shorter array would be read
    // wrongly.
    void lookUpRecords()
    {
        lookUp(prefix + "mass", mass);
        lookUp(prefix + "pressure", pressure);
        lookUp(prefix + "spectrum", spectrum);
        lookUp(prefix + "totalPressure", total);
        lookUp(prefix + "highMassPressure", high);
        lookUp(prefix + "scan.SEVR", severity);
        if (std::strcmp(spectrum.precord->rdes->name, "waveform") != 0 ||
            spectrum.field_type != DBF_DOUBLE ||
            spectrum.no_elements != long(nelm))
            fail(prefix + "spectrum is not a waveform of NELM doubles");
    }

    // The mass must be in place first, since the put to pressure is what starts the processing.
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
        return std::vector<double>(values, values + nelm);
    }

    // SEVR is 0 when a record has no alarm. It is the scan record's severity, so a failing
    // subroutine shows here.
    void checkNoAlarm()
    {
        if (getDouble(severity) != 0.0)
            fail(prefix + "scan is in alarm");
    }

    std::string prefix;
    epicsUInt32 nelm;
    DBADDR mass, pressure, spectrum, total, high, severity;
};

/* Nanoseconds per reading over count readings: mass 1 each time for a
 * sweep, otherwise masses 2 to NELM-1 in turn. */
double timeReadings(Analyser &analyser, long count, bool sweep)
{
    // Starts at 2 because mass 1 would trigger the sums and turn a plain reading into a sweep.
    double mass = 2.0;
    const double start = now();
    for (long reading = 0; reading < count; reading++) {
        if (sweep) {
            analyser.feed(1.0, 2e-9);
        } else {
            analyser.feed(mass, 2e-9);
            // At NELM 101 the masses run from 2 to 100; 101 is not below NELM, so the next is 2
            // again.
            mass = mass + 1.0 < double(analyser.nelm) ? mass + 1.0 : 2.0;
        }
    }
    // Includes the loop's own cost, which is the same for module and baseline and so drops out of
    // their difference. 0.01 s for 1000 readings gives 10000 ns.
    return (now() - start) * 1e9 / double(count);
}

/* The module's database at one NELM and its baseline, with the sum links
 * as loaded or made constant. */
struct Pair {
    // All pairs live in one database, so each prefix must be unique. NELM 101 without sum links
    // gives "noSumsArrayOut101:" and "noSumskillAllZeroes101:".
    Pair(epicsUInt32 nelm, bool sumLinks)
        : module(std::string(sumLinks ? "" : "noSums") + "ArrayOut" +
                     number(nelm) + ":",
                 nelm),
          baseline(std::string(sumLinks ? "" : "noSums") + "killAllZeroes" +
                       number(nelm) + ":",
                   nelm),
          sumLinks(sumLinks)
    {
    }

    void load(const char *moduleDb, const char *baselineDb,
              const char *noSumLinksDb, const std::string &macros)
    {
        // macros is empty or begins with a comma, so it can be appended as it is.
        const std::string nelm = ",NELM=" + number(module.nelm) + macros;
        loadRecords(moduleDb, "P=" + module.prefix + nelm);
        loadRecords(moduleDb, "P=" + baseline.prefix + nelm);
        // Loaded after the module's database under the same prefix: loading a record again changes
        // the fields it names and keeps the rest. In the other order the module's values would
        // win.
        loadRecords(baselineDb, "P=" + baseline.prefix);
        // Both sides get the constant links, so the pair still differs only in its subroutine.
        if (!sumLinks) {
            loadRecords(noSumLinksDb, "P=" + module.prefix);
            loadRecords(noSumLinksDb, "P=" + baseline.prefix);
        }
    }

    /* Readings through both before timing: the module must store them and,
     * with its sum links, write the sums of its spectrum; the baseline must
     * leave its spectrum alone; neither may raise an alarm. */
    void checkWorking()
    {
        module.lookUpRecords();
        baseline.lookUpRecords();
        module.feed(18.0, 3e-9);
        baseline.feed(18.0, 3e-9);
        if (module.readSpectrum().at(18) != 3e-9)
            fail(module.prefix + "spectrum did not store the reading");
        if (baseline.readSpectrum().at(18) != floorPressure)
            fail(baseline.prefix + "spectrum changed");
        // Mass 1 closes the sweep and makes the module write its sums, which the next block reads
        // back.
        module.feed(1.0, 2e-9);
        baseline.feed(1.0, 2e-9);
        if (sumLinks) {
            const std::vector<double> values = module.readSpectrum();
            double total = 0.0, high = 0.0;
            // Element 0 belongs to neither sum, and the high sum starts at element 45. The
            // comparison is exact and floating-point sums depend on the order of addition, so this
            // loop must add upwards like the module.
            for (std::size_t index = 1; index < values.size(); index++) {
                total += values[index];
                if (index > 44)
                    high += values[index];
            }
            if (getDouble(module.total) != total ||
                getDouble(module.high) != high)
                fail(module.prefix + " sums differ from the spectrum's");
        }
        module.checkNoAlarm();
        baseline.checkNoAlarm();
    }

    // Drops the times; the rounds only bring code and records into the caches before the first
    // timed block. Each side gets 20 * (100 + 10) = 2200 readings.
    void warmUp()
    {
        for (int round = 0; round < 20; round++) {
            timeReadings(module, 100, false);
            timeReadings(baseline, 100, false);
            timeReadings(module, 10, true);
            timeReadings(baseline, 10, true);
        }
    }

    /* Times both in alternation, blocks of about blockSeconds, and returns
     * the medians as one JSON object. */
    std::string measure(bool sweep, int repetitions)
    {
        // Doubles the count until a trial lasts a quarter of a block, then takes four times that.
        // At a steady 1000 ns per reading, 2048 readings take 2.05 ms and are too few, 4096
        // suffice, and a block has 16384 readings or about 16 ms. A single reading slower than 2.5
        // ms gives blocks of 4.
        long count = 1;
        while (timeReadings(module, count, sweep) * 1e-9 * double(count) <
               blockSeconds / 4)
            count *= 2;
        count *= 4;
        std::vector<double> moduleTimes, baselineTimes, ratios, perElement;
        for (int repetition = 0; repetition < repetitions; repetition++) {
            double moduleTime, baselineTime;
            // Swapping the order every repetition keeps a drift in machine speed from always
            // falling on the same side.
            if (repetition % 2) {
                baselineTime = timeReadings(baseline, count, sweep);
                moduleTime = timeReadings(module, count, sweep);
            } else {
                moduleTime = timeReadings(module, count, sweep);
                baselineTime = timeReadings(baseline, count, sweep);
            }
            moduleTimes.push_back(moduleTime);
            baselineTimes.push_back(baselineTime);
            // Ratio and difference are taken within one repetition, whose two blocks ran close
            // together. Their medians therefore need not equal the ratio or difference of the
            // median times.
            ratios.push_back(moduleTime / baselineTime);
            // Spreads the extra time over the array: 2002 ns more at NELM 1001 is 2 ns per
            // element.
            perElement.push_back((moduleTime - baselineTime) / module.nelm);
        }
        const std::string json =
            std::string("{\"path\": \"") + (sweep ? "sweep" : "reading") +
            "\", \"sum_links\": " + (sumLinks ? "true" : "false") +
            ", \"nelm\": " + number(module.nelm) +
            ", \"readings_per_block\": " + number(double(count)) +
            ", \"arrayout_ns\": " + number(median(moduleTimes)) +
            ", \"killallzeroes_ns\": " + number(median(baselineTimes)) +
            ", \"ratio\": " + number(median(ratios)) +
            ", \"difference_ns_per_element\": " + number(median(perElement)) +
            "}";
        // Shows each result as it is ready, long before the file is written.
        std::fprintf(stderr, "ostrelBench: %s\n", json.c_str());
        return json;
    }

    Analyser module, baseline;
    // Decides in load whether the links are overridden, and in checkWorking whether there are sums
    // to compare.
    bool sumLinks;
};

/* One lock and unlock of an IOC mutex: what ArrayOut adds to every
 * reading beyond killAllZeroes, the store aside. */
std::string timeMutex(int repetitions)
{
    // No other thread takes this mutex, so the figure is the cost without contention.
    const epicsMutexId lock = epicsMutexMustCreate();
    long count = 1 << 16;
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

/* Channel Access on loopback only, on this program's own ports. */
void useLoopback()
{
    // An unset or empty variable gives 43000, hence ports 43050 and 43051. Text that is not a
    // number becomes 0 and is refused, and the upper bound keeps base + 51 within the 16-bit port
    // range.
    const char *text = std::getenv("OSTREL_TEST_CA_PORT");
    const long base = text && *text ? std::atol(text) : 43000;
    if (base < 1024 || base > 65000)
        fail("OSTREL_TEST_CA_PORT must be a port number from 1024 to 65000");
    // These must be set before iocInit, because the CA server reads them when it starts.
    epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_CA_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_CA_SERVER_PORT", number(double(base + 50)).c_str());
    epicsEnvSet("EPICS_CA_REPEATER_PORT", number(double(base + 51)).c_str());
}

const char usage[] =
    "usage: ostrelBench DBD MODULE_DB BASELINE_DB NO_SUM_LINKS_DB OUTPUT "
    "REPETITIONS [MACROS]\n"
    "Loads MODULE_DB (macros P, NELM and MACROS) as it is and with the\n"
    "override BASELINE_DB, each also with NO_SUM_LINKS_DB, times readings\n"
    "through them and writes the medians to OUTPUT (JSON).\n";

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 7 || argc > 8) {
        std::fputs(usage, stderr);
        return 2;
    }
    const char *dbd = argv[1], *moduleDb = argv[2], *baselineDb = argv[3];
    const char *noSumLinksDb = argv[4], *output = argv[5];
    const int repetitions = std::atoi(argv[6]);
    // The leading comma joins the optional macros to the list built in Pair::load.
    const std::string macros = argc == 8 ? std::string(",") + argv[7] : "";
    if (repetitions < 1)
        fail("REPETITIONS must be at least 1");

    useLoopback();
    if (dbLoadDatabase(dbd, NULL, NULL))
        fail(std::string("cannot load ") + dbd);
    // Needs the definitions just loaded, and has to come before iocInit, which looks up the
    // registered support and functions.
    ostrelBench_registerRecordDeviceDriver(pdbbase);

    const epicsUInt32 sizes[] = {101, 1001, 100001};
    std::vector<Pair> pairs;
    // Puts the pair with sum links before the one without at each size, so pairs[0] is NELM 101
    // with sum links.
    for (std::size_t size = 0; size < sizeof sizes / sizeof sizes[0]; size++) {
        pairs.push_back(Pair(sizes[size], true));
        pairs.push_back(Pair(sizes[size], false));
    }
    // Every record has to be loaded before iocInit; none can be added afterwards.
    for (std::size_t pair = 0; pair < pairs.size(); pair++)
        pairs[pair].load(moduleDb, baselineDb, noSumLinksDb, macros);
    if (iocInit())
        fail("iocInit failed");

    for (std::size_t pair = 0; pair < pairs.size(); pair++)
        pairs[pair].checkWorking();
    for (std::size_t pair = 0; pair < pairs.size(); pair++)
        pairs[pair].warmUp();

    std::vector<std::string> results;
    // Plain readings are timed on pairs[0] alone, sweeps on all six pairs. With the mutex that
    // makes eight results.
    results.push_back(pairs[0].measure(false, repetitions));
    for (std::size_t pair = 0; pair < pairs.size(); pair++)
        results.push_back(pairs[pair].measure(true, repetitions));
    results.push_back(timeMutex(repetitions));

    FILE *file = std::fopen(output, "w");
    if (!file)
        fail(std::string("cannot write ") + output);
    // EPICS_VERSION_STRING starts with "EPICS ", and the pointer offset skips that, so "EPICS 7.0"
    // would be written as "7.0".
    std::fprintf(file,
                 "{\"release\": \"%s\", \"repetitions\": %d, "
                 "\"measurements\": [\n",
                 EPICS_VERSION_STRING + std::strlen("EPICS "), repetitions);
    // JSON allows no comma after the last element, so the last result goes without one.
    for (std::size_t index = 0; index < results.size(); index++)
        std::fprintf(file, "  %s%s\n", results[index].c_str(),
                     index + 1 < results.size() ? "," : "");
    std::fprintf(file, "]}\n");
    // Buffered text may reach the disk only here, so a full disk can show up first as a failing
    // fclose.
    if (std::fclose(file))
        fail(std::string("cannot write ") + output);
    // Runs the exit handlers the IOC has registered and ends the process, so the return below is
    // not reached.
    epicsExit(0);
    return 0;
}
