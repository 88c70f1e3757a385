/* The analyser over pvAccess (QSRV, EPICS 7), in a real IOC running the
 * module database: its records read over pvAccess as over Channel Access,
 * and a monitor of the group RGA:sweep receives one update per sweep, each
 * carrying the spectrum that sweep's sums were taken from, while readings
 * arrive at an analyser's pace and flat out. */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#define USE_TYPED_RSET
#include <dbAccess.h>
#include <epicsEvent.h>
#include <epicsExit.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <iocInit.h>
#include <testMain.h>

/* pvData's headers leave parameters unused. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <pv/createRequest.h>
#include <pv/pvData.h>
#include <pva/client.h>
#pragma GCC diagnostic pop

#include "pvaTestCa.h"
#include "pvaTestIoc.h"

// Feeds a running IOC with generated mass and pressure readings and checks what pvAccess delivers,
// both against Channel Access and against a local copy of the spectrum. An Analyser writes the
// readings into the database and, in sweep(), stores the spectrum as it stands at the start of a
// sweep. monitorSweeps runs that feed on a second thread, turns monitor events into SweepUpdate
// objects, pairs them with the stored spectra by sweep count and tallies the differences, which
// reportMonitor turns into test results. The environment must be prepared before the IOC starts,
// and the IOC must run before the clients and the Analyser are created.
extern "C" int pvaSweepTestIoc_registerRecordDeviceDriver(struct dbBase *);

namespace pvd = epics::pvData;

namespace
{

// Must agree with the NELM=101 passed to dbLoadRecords. An element's index is its mass, so 101
// elements span masses 0 to 100, of which the analyser feeds 1 to 100.
const unsigned nelm = 101;
// The high-mass sum covers elements 45 to 100.
const unsigned firstHighMass = 45;
// Each mass serves both as an index into the spectrum and as the number in a member's name: 18
// stands for element 18 and for partial18. They must stay below nelm.
const unsigned partialMasses[] = {2, 4, 18, 28, 32, 40, 44};
const unsigned partialCount = sizeof partialMasses / sizeof partialMasses[0];

std::string pvName(const char *record)
{
    return std::string("RGA:") + record;
}

/* Elements first..end-1 added in increasing order, as the library sums. */
double sumFrom(const std::vector<double> &spectrum, unsigned first)
{
    // Floating-point rounding depends on the order of the additions, and inconsistency() compares
    // the sums exactly, so this loop must keep its order. A first at or past the end gives 0.
    double sum = 0.0;
    for (size_t index = first; index < spectrum.size(); index++)
        sum += spectrum[index];
    return sum;
}

bool sameValue(double a, double b)
{
    // NaN differs from itself under ==, so without the second test a spectrum holding one would
    // not even match its own copy.
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool sameValues(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t index = 0; index < a.size(); index++)
        if (!sameValue(a[index], b[index]))
            return false;
    return true;
}

/* A field's value as doubles, scalar or array. */
std::vector<double> valuesOf(const pvd::PVStructure &top,
                             const std::string &field)
{
    std::vector<double> values;
    // A missing field gives a null pointer, which fails both casts below and ends in the abort, as
    // does a field of another kind, such as a structure.
    pvd::PVField::const_shared_pointer value = top.getSubField(field);
    if (pvd::PVScalar::const_shared_pointer scalar =
            std::tr1::dynamic_pointer_cast<const pvd::PVScalar>(value)) {
        values.push_back(scalar->getAs<double>());
    } else if (pvd::PVScalarArray::const_shared_pointer array =
                   std::tr1::dynamic_pointer_cast<const pvd::PVScalarArray>(
                       value)) {
        // The elements are converted to double and then copied, so the result does not depend on
        // the structure it was read from.
        pvd::shared_vector<const double> view;
        array->getAs<double>(view);
        values.assign(view.begin(), view.end());
    } else {
        testAbort("no numeric field %s", field.c_str());
    }
    return values;
}

double valueOf(const pvd::PVStructure &top, const std::string &field)
{
    std::vector<double> values = valuesOf(top, field);
    // An array of exactly one element passes as well as a scalar; an empty one aborts here instead
    // of being read out of bounds.
    if (values.size() != 1)
        testAbort("%s has %u elements, not one", field.c_str(),
                  (unsigned)values.size());
    return values[0];
}

/* The NT value, alarm and time stamp under prefix ("" or "field."). */
Reading readingOf(const pvd::PVStructure &top, const std::string &prefix)
{
    Reading reading;
    reading.values = valuesOf(top, prefix + "value");
    reading.severity = (int)valueOf(top, prefix + "alarm.severity");
    reading.status = (int)valueOf(top, prefix + "alarm.status");
    // pvAccess counts seconds from 1970 and epicsTimeStamp from 1990, hence the subtraction of
    // 631152000: a field of 631152100 becomes 100, directly comparable with a stamp from Channel
    // Access.
    pvd::PVScalar::const_shared_pointer seconds =
        top.getSubFieldT<pvd::PVScalar>(prefix + "timeStamp.secondsPastEpoch");
    reading.stamp.secPastEpoch =
        (epicsUInt32)(seconds->getAs<pvd::int64>() - POSIX_TIME_AT_EPICS_EPOCH);
    reading.stamp.nsec =
        (epicsUInt32)valueOf(top, prefix + "timeStamp.nanoseconds");
    return reading;
}

// Created in the main routine once the IOC is up and deleted there after the last monitor;
// getOverPva and monitorSweeps may only be called in between.
pvac::ClientProvider *pva;

pvd::PVStructure::const_shared_pointer getOverPva(const std::string &name)
{
    try {
        // get() throws on a timeout or a remote error, which ends the test here with the channel's
        // name in the message.
        return pva->connect(name).get(5.0);
    } catch (std::exception &error) {
        testAbort("pvAccess get of %s: %s", name.c_str(), error.what());
    }
    // Not reached, since testAbort ends the process.
    return pvd::PVStructure::const_shared_pointer();
}

/* Feeds readings through the database as a client writing the mass and
 * then the pressure would, masses 1 to NELM-1 in order, and keeps the
 * spectrum each sweep's sums should be taken from. */
class Analyser
{
  public:
    /* Starts with one sweep, after which every element of the spectrum
     * is known. */
    Analyser() : state(12345)
    {
        lookUp("mass", massAddress);
        lookUp("pressure", pressureAddress);
        spectrum.resize(nelm);
        for (unsigned mass = 1; mass < nelm; mass++)
            read(mass, nextPressure());
        // Reading the record back supplies element 0, which no reading ever sets. count goes in as
        // the room available and comes back as the number of elements delivered, so a shorter
        // record is caught too.
        DBADDR spectrumAddress;
        lookUp("spectrum", spectrumAddress);
        long count = nelm;
        if (dbGetField(&spectrumAddress, DBR_DOUBLE, &spectrum[0], NULL, &count,
                       NULL) ||
            count != (long)nelm)
            testAbort("cannot read RGA:spectrum");
    }

    /* The readings of count sweeps, secondsPerReading apart (0: flat
     * out). */
    void sweep(unsigned count, double secondsPerReading)
    {
        for (unsigned done = 0; done < count; done++) {
            for (unsigned mass = 1; mass < nelm; mass++) {
                read(mass, nextPressure());
                // The copy is taken right after the reading at mass 1, because that reading closes
                // the sums: they cover the new element 1 together with elements 2 to 100 of the
                // sweep before. Copying at the end of the loop would pair the sums with the wrong
                // readings.
                if (mass == 1)
                    sweepSpectra.push_back(spectrum);
                if (secondsPerReading > 0.0)
                    epicsThreadSleep(secondsPerReading);
            }
        }
    }

    /* The spectrum that the n-th sweep fed (from 0) was summed from. */
    const std::vector<double> &sweepSpectrum(size_t n) const
    {
        // Counts only sweeps fed through sweep(). The constructor calls read() directly and stores
        // nothing, so index 0 is the first of the three sweeps fed before the monitors start.
        return sweepSpectra.at(n);
    }
    size_t sweepsFed() const
    {
        return sweepSpectra.size();
    }

  private:
    static void lookUp(const char *record, DBADDR &address)
    {
        if (dbNameToAddr(pvName(record).c_str(), &address))
            testAbort("no record RGA:%s", record);
    }

    void read(unsigned mass, double pressure)
    {
        double massValue = mass;
        // The mass has to be written first, since the pressure that follows belongs to it. The
        // local spectrum changes only when both writes have succeeded.
        if (dbPutField(&massAddress, DBR_DOUBLE, &massValue, 1) ||
            dbPutField(&pressureAddress, DBR_DOUBLE, &pressure, 1))
            testAbort("cannot write the reading at mass %u", mass);
        spectrum[mass] = pressure;
    }

    /* Pressures from 1e-12 to 1e-7 Torr with full mantissas, so that a sum
     * taken in another order or over another spectrum differs. */
    double nextPressure()
    {
        // A linear congruential step that relies on unsigned arithmetic wrapping around. With the
        // fixed seed from the constructor, every run feeds the same pressures.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 24 bits divided by 2^24 give a fraction from 0 up to but not including 1; 0.5
        // leads to a power of ten of -12 + 2.5 = -9.5.
        const double exponent = (double)(state >> 40) / (double)(1 << 24);
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 fill the whole precision of a double, and the added 1
        // keeps the factor from being zero.
        const double mantissa =
            1.0 + (double)(state >> 11) / 9007199254740992.0;
        return mantissa * std::pow(10.0, -12.0 + 5.0 * exponent);
    }

    DBADDR massAddress;
    DBADDR pressureAddress;
    std::vector<double> spectrum;
    std::vector<std::vector<double>> sweepSpectra;
    unsigned long long state;
};

// Lives on the stack of monitorSweeps, which therefore must not return before done has been
// signalled.
struct Feed {
    Analyser *analyser;
    unsigned sweeps;
    double secondsPerReading;
    epicsEventId done;
};

void runFeed(void *arg)
{
    Feed *feed = static_cast<Feed *>(arg);
    feed->analyser->sweep(feed->sweeps, feed->secondsPerReading);
    // Comes last, as the waiting thread may drop the Feed once it sees the signal.
    epicsEventSignal(feed->done);
}

/* One update of RGA:sweep. */
struct SweepUpdate {
    double sweepCount;
    double total;
    double highMass;
    std::vector<double> spectrum;
    std::vector<double> masses;
    double partials[partialCount];
    epicsTimeStamp stamp;

    // Copies everything out of the structure, so that an update stays intact when the monitor
    // moves on to the next one.
    explicit SweepUpdate(const pvd::PVStructure &top)
    {
        sweepCount = valueOf(top, "sweepCount.value");
        total = valueOf(top, "totalPressure.value");
        highMass = valueOf(top, "highMassPressure.value");
        spectrum = valuesOf(top, "spectrum.value");
        masses = valuesOf(top, "mass.value");
        for (unsigned n = 0; n < partialCount; n++) {
            std::ostringstream field;
            field << "partial" << partialMasses[n] << ".value";
            partials[n] = valueOf(top, field.str());
        }
        // This is the time stamp of the group itself, at the top of the structure, not that of a
        // member.
        stamp.secPastEpoch = (epicsUInt32)(top.getSubFieldT<pvd::PVScalar>(
                                                  "timeStamp.secondsPastEpoch")
                                               ->getAs<pvd::int64>() -
                                           POSIX_TIME_AT_EPICS_EPOCH);
        stamp.nsec = (epicsUInt32)valueOf(top, "timeStamp.nanoseconds");
    }

    /* Empty when the update holds together, else what is wrong. */
    std::string inconsistency() const
    {
        std::ostringstream problem;
        // 17 significant digits tell any two different doubles apart, so a mismatch in the last
        // bit shows in the message.
        problem.precision(17);
        // The sums and partial pressures are checked only for a full spectrum, because a shorter
        // one might not have an element 44 to index.
        if (spectrum.size() != nelm)
            problem << "spectrum of " << spectrum.size() << " elements; ";
        else {
            // Compared without a tolerance on purpose: a sum over even slightly different readings
            // has to show. Element 0 is left out, as masses start at 1.
            if (sumFrom(spectrum, 1) != total)
                problem << "total " << total << " but the spectrum sums to "
                        << sumFrom(spectrum, 1) << "; ";
            if (sumFrom(spectrum, firstHighMass) != highMass)
                problem << "high-mass sum " << highMass << " but "
                        << sumFrom(spectrum, firstHighMass) << "; ";
            for (unsigned n = 0; n < partialCount; n++)
                if (!sameValue(partials[n], spectrum[partialMasses[n]]))
                    problem << "partial" << partialMasses[n] << " "
                            << partials[n] << " but the spectrum has "
                            << spectrum[partialMasses[n]] << "; ";
        }
        for (size_t index = 0; index < masses.size(); index++)
            if (masses[index] != (double)index) {
                problem << "mass axis element " << index << " is "
                        << masses[index] << "; ";
                // One wrong element is enough; a shifted axis would otherwise fill the message
                // with a hundred entries.
                break;
            }
        if (masses.size() != nelm)
            problem << "mass axis of " << masses.size() << " elements; ";
        return problem.str();
    }
};

// Strict, so equal stamps are later in neither direction; monitorSweeps uses that to recognise
// equality.
bool later(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch > b.secPastEpoch ||
           (a.secPastEpoch == b.secPastEpoch && a.nsec > b.nsec);
}

/* Monitors RGA:sweep while the analyser feeds sweeps, and reports what the
 * updates that followed the initial one showed. */
struct MonitorResult {
    unsigned updates;
    unsigned inconsistent;
    unsigned notTheirSweep;
    unsigned outOfOrder;
    unsigned repeated;
    // Counts gaps, not missing sweeps: going from sweep 7 to sweep 12 adds one.
    unsigned skipped;
    unsigned overruns;
    bool sawLastSweep;
    std::string firstProblem;
};

MonitorResult monitorSweeps(Analyser &analyser, unsigned sweeps,
                            double secondsPerReading)
{
    MonitorResult result = MonitorResult();
    // The empty field() asks for the whole group. The long queue lets updates wait while this
    // thread is busy comparing earlier ones.
    pvac::MonitorSync monitor =
        pva->connect(pvName("sweep"))
            .monitor(pvd::createRequest("record[queueSize=1000]field()"));
    /* The initial update: the group as it is before the feed. */
    double lastCount = -1.0;
    epicsTimeStamp lastStamp = epicsTimeStamp();
    // -1 stands for no update yet. Waiting for the initial update before starting the feed fixes
    // the baseline that later counts are measured from.
    while (lastCount < 0.0) {
        if (!monitor.wait(10.0))
            testAbort("no initial update of RGA:sweep within 10 s");
        // Events without data, such as a disconnect, carry nothing to compare, so the loop waits
        // again.
        if (monitor.event.event != pvac::MonitorEvent::Data)
            continue;
        while (monitor.poll()) {
            SweepUpdate initial(*monitor.root);
            lastCount = initial.sweepCount;
            lastStamp = initial.stamp;
        }
    }
    const double countBefore = lastCount;
    // Spectra from earlier feeds stay in the Analyser, so this offset leads to the first one of
    // the coming feed: 3 for the paced run and 23 for the one after it.
    const size_t sweepsBefore = analyser.sweepsFed();

    Feed feed = {&analyser, sweeps, secondsPerReading,
                 epicsEventMustCreate(epicsEventEmpty)};
    epicsThreadMustCreate("pvaTestAnalyser", epicsThreadPriorityMedium,
                          epicsThreadGetStackSize(epicsThreadStackMedium),
                          runFeed, &feed);

    const double lastSweep = countBefore + sweeps;
    while (lastCount < lastSweep) {
        // Ten seconds of silence end the loop without aborting. sawLastSweep then stays false and
        // the report shows the failure along with the other counts.
        if (!monitor.wait(10.0))
            break;
        if (monitor.event.event != pvac::MonitorEvent::Data)
            continue;
        while (monitor.poll()) {
            SweepUpdate update(*monitor.root);
            result.updates++;
            // A non-empty overrun set means that changes were merged into this update because the
            // queue was full.
            if (!monitor.overrun.isEmpty())
                result.overruns++;
            std::string problem = update.inconsistency();
            if (!problem.empty()) {
                result.inconsistent++;
            }
            // Turns the sweep count into an index within this feed: with countBefore 4, count 5
            // gives 0 and count 6 gives 1. The range test comes first, so a count from outside the
            // feed is never used as an index.
            const double n = update.sweepCount - countBefore - 1.0;
            if (n < 0.0 || n >= (double)sweeps ||
                !sameValues(update.spectrum,
                            analyser.sweepSpectrum(sweepsBefore + (size_t)n))) {
                result.notTheirSweep++;
                if (problem.empty())
                    problem = "not the spectrum of the sweep it counts; ";
            }
            // The order of the tests matters. The same count with the same stamp is a repeat; the
            // same count with a different stamp, or a higher count whose stamp has not advanced,
            // is out of order; only an update that moves forward in both can count as skipping.
            if (update.sweepCount == lastCount &&
                !later(update.stamp, lastStamp) &&
                !later(lastStamp, update.stamp))
                result.repeated++;
            else if (update.sweepCount <= lastCount ||
                     !later(update.stamp, lastStamp))
                result.outOfOrder++;
            else if (update.sweepCount > lastCount + 1.0)
                result.skipped++;
            if (!problem.empty() && result.firstProblem.empty()) {
                std::ostringstream where;
                where << "sweep " << update.sweepCount << ": " << problem;
                result.firstProblem = where.str();
            }
            lastCount = update.sweepCount;
            lastStamp = update.stamp;
        }
    }
    // Equality also fails when the count has run past the expected last sweep.
    result.sawLastSweep = lastCount == lastSweep;
    // The last update is due after the reading at mass 1, while the feeding thread still has
    // masses 2 to 100 to write, so its end has to be awaited separately.
    if (epicsEventWaitWithTimeout(feed.done, 60.0) != epicsEventWaitOK)
        testAbort("the analyser did not finish its sweeps");
    epicsEventDestroy(feed.done);
    monitor.cancel();
    return result;
}

void reportMonitor(const char *pace, unsigned sweeps,
                   const MonitorResult &result, bool everySweep)
{
    testDiag("%s: %u sweeps, %u updates (%u repeated, %u skipped, %u with "
             "queue overrun)",
             pace, sweeps, result.updates, result.repeated, result.skipped,
             result.overruns);
    if (!result.firstProblem.empty())
        testDiag("first fault: %s", result.firstProblem.c_str());
    testOk(result.sawLastSweep, "%s: the update of the last sweep arrives",
           pace);
    testOk(result.inconsistent == 0,
           "%s: every update's spectrum sums to its totals and holds its "
           "partial pressures",
           pace);
    testOk(result.notTheirSweep == 0,
           "%s: every update carries the spectrum its sweep was summed from",
           pace);
    testOk(result.outOfOrder == 0,
           "%s: sweep counts and time stamps never go back", pace);
    // Required only of the paced run. Flat out, updates may be merged, so gaps and repeats are
    // reported in the diagnostics but do not fail the test.
    if (everySweep)
        testOk(result.updates == sweeps && result.repeated == 0 &&
                   result.skipped == 0,
               "%s: exactly one update per sweep", pace);
}

/* Every record a display or the archiver would read, over both protocols
 * while no readings arrive. */
void testRecordsReadAsOverCa()
{
    static const char *const records[] = {
        "spectrum",         "sweepSpectrum", "massAxis",  "totalPressure",
        "highMassPressure", "partial18",     "partial44", "sweepCount"};
    for (size_t n = 0; n < sizeof records / sizeof records[0]; n++) {
        const std::string name = pvName(records[n]);
        // The two reads happen one after the other, so they can only agree if no record changes in
        // between.
        const Reading overPva = readingOf(*getOverPva(name), "");
        const Reading overCa = readOverCa(name);
        if (!testOk(overPva == overCa, "%s reads over pvAccess as over CA",
                    name.c_str())) {
            testDiag("pvAccess: %s", describe(overPva).c_str());
            testDiag("CA:       %s", describe(overCa).c_str());
        }
    }
}

/* The group's members against their records over CA. */
void testGroupMembers()
{
    // Pairs of group member and record. The spectrum member belongs to sweepSpectrum, since
    // RGA:spectrum goes on changing with the readings after mass 1.
    static const char *const members[][2] = {
        {"spectrum", "sweepSpectrum"},
        {"mass", "massAxis"},
        {"totalPressure", "totalPressure"},
        {"highMassPressure", "highMassPressure"},
        {"partial2", "partial2"},
        {"partial4", "partial4"},
        {"partial18", "partial18"},
        {"partial28", "partial28"},
        {"partial32", "partial32"},
        {"partial40", "partial40"},
        {"partial44", "partial44"},
        {"sweepCount", "sweepCount"}};
    pvd::PVStructure::const_shared_pointer group = getOverPva(pvName("sweep"));
    std::string wrong;
    for (size_t n = 0; n < sizeof members / sizeof members[0]; n++) {
        const std::string field = members[n][0];
        // Checked first because readingOf would abort the whole test on a missing member; this way
        // the remaining members are still compared and listed.
        if (!group->getSubField(field)) {
            wrong += " " + field + " (missing)";
            continue;
        }
        if (!(readingOf(*group, field + ".") ==
              readOverCa(pvName(members[n][1]))))
            wrong += " " + field;
    }
    testOk(wrong.empty(),
           "RGA:sweep's members read as their records over CA%s%s",
           wrong.empty() ? "" : ": not", wrong.c_str());
}

} // namespace

MAIN(pvaSweepTest)
{
    // 0 leaves the number of tests open; it varies with the everySweep argument of reportMonitor.
    testPlan(0);
    // Sets ports and addresses through environment variables, so it must precede iocInit and the
    // creation of either client.
    pvaTestIocPrepare(pvaSweepTestPortOffset);

    // Each call returns 0 on success and needs the one before it: the definitions are loaded, then
    // their support registered, then records created, then the IOC started.
    if (dbLoadDatabase("pvaSweepTestIoc.dbd", "../O.Common", NULL) ||
        pvaSweepTestIoc_registerRecordDeviceDriver(pdbbase) ||
        dbLoadRecords("../../db/ostrel.db", "P=RGA:,NELM=101") || iocInit())
        testAbort("cannot start the IOC");
    caClientStart();
    pva = new pvac::ClientProvider("pva");

    Analyser analyser;
    // Returns only when all its readings are written, which leaves the database idle for the two
    // comparisons that follow.
    analyser.sweep(3, 0.0);
    testRecordsReadAsOverCa();
    testGroupMembers();

    // At 0.5 ms or more per reading a sweep of 100 readings takes at least 50 ms, and the 20
    // sweeps at least a second.
    const unsigned pacedSweeps = 20;
    reportMonitor("at an analyser's pace", pacedSweeps,
                  monitorSweeps(analyser, pacedSweeps, 0.0005), true);
    // 2000 sweeps are 200,000 readings without a pause, twice as many sweeps as the monitor's
    // queue has places.
    const unsigned fastSweeps = 2000;
    reportMonitor("flat out", fastSweeps,
                  monitorSweeps(analyser, fastSweeps, 0.0), false);

    delete pva;
    caClientStop();
    /* The pvAccess server stops in an epicsAtExit handler, which must run
     * before static destructors do. */
    const int failed = testDone();
    epicsExit(failed);
    return failed;
}
