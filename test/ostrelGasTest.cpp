/* A site's own gases and their live values, in the example IOC over
 * Channel Access: ostrelGasTest.cmd loads the module's source and core
 * (NELM 101), the eight gases of ostrelGasTestGases.substitutions, the
 * default seven and Ne at mass 20 (NAME partial20), and those of
 * ostrelGasTestEdges.substitutions at masses 100 and 101, whose live values
 * go stale after 2 s without a reading of their mass. */

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsMath.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelReference.h"

namespace
{

// What the local spectrum holds for a mass until a reading of it is stored.
const double floorPressure = OSTREL_FLOOR_PRESSURE;
// Must equal the NELM that the IOC is loaded with. The spectrum then holds masses 0 to 100, and
// 101 is the first one beyond it.
const int nelm = 101;
const double staleSeconds = 2;

// One gas record: the mass is also the index into Analyser::spectrum, and the name is the record's
// name after RGA:.
struct Gas {
    int mass;
    const char *name;
    const char *label;
};

// Only gases whose mass is below nelm belong here, because gasesPerSweep uses the mass as an index
// into the spectrum. The gas at 101 is therefore checked separately.
const Gas gases[] = {
    {2, "partial2", "H2"},
    {4, "partial4", "He"},
    {18, "partial18", "H2O"},
    {20, "partial20", "Ne"},
    {28, "partial28", "N2/CO"},
    {32, "partial32", "O2"},
    {40, "partial40", "Ar"},
    {44, "partial44", "CO2"},
    {100, "partial100", "Last channel"},
};
const size_t gasCount = sizeof gases / sizeof gases[0];
const size_t neon = 3;
/* The gas whose mass the spectrum does not hold. */
const int beyondMass = nelm;

/* Updates after the value at connection. */
size_t newUpdates(const CaMonitor &monitor)
{
    // The monitor must have received its first value already; with a count of 0 the unsigned
    // subtraction would wrap round.
    return monitor.count() - 1;
}

// NaN is the only value that does not equal itself.
bool isNan(double value)
{
    return value != value;
}

// A severity outside 0 to 3 gives a question mark instead of an index past the four names.
const char *severityName(short severity)
{
    static const char *const names[] = {"NO_ALARM", "MINOR", "MAJOR",
                                        "INVALID"};
    return severity >= 0 && severity <= 3 ? names[severity] : "?";
}

class Analyser
{
  public:
    explicit Analyser(CaClient &client)
        : spectrum(nelm, floorPressure), mass(client.channel("RGA:mass")),
          pressure(client.channel("RGA:pressure"))
    {
    }

    /* A reading: the mass, then the pressure. */
    void read(double massValue, double value)
    {
        caPut(mass, massValue);
        caPut(pressure, value);
    }

    /* A reading the core stores. */
    void store(int massValue, double value)
    {
        // For masses 0 to 100 only, since the mass is used as an index here unchecked. A reading
        // beyond the spectrum, or one the IOC rejects, goes through read and leaves the copy
        // alone.
        read(massValue, value);
        spectrum[massValue] = value;
    }

    /* Writes a field of the pressure record. Its limits process it (and
     * so make a reading): with mass 0, which no gas has. */
    void tunePressure(const chid field, double value)
    {
        // Leaves RGA:mass at 0, so a test that goes on with another mass has to write it again, as
        // read and store do.
        caPut(mass, 0);
        caPut(field, value);
    }

    /* Every mass but 1, then mass 1: one sweep. */
    void sweep(double scale)
    {
        // Mass 1 is held back because its reading ends the sweep. The scale makes successive
        // sweeps differ: mass 20 reads 1e-12 * (1 + 7) = 8e-12 with scale 1 and 1.6e-11 with scale
        // 2.
        for (int m = 0; m < int(spectrum.size()); m++)
            if (m != 1)
                store(m, scale * 1e-12 * (1 + m % 13));
        store(1, scale * 5e-10);
    }

    std::vector<double> spectrum;

  private:
    chid mass;
    chid pressure;
};

void gasesPerSweep(CaClient &client, Analyser &rga)
{
    testDiag("the gases, once per sweep");
    testOk(caGetString(client.channel("RGA:partial20.DESC")) ==
               "Ne partial pressure, mass 20",
           "RGA:partial20's DESC names the gas and its mass");

    std::vector<chid> partials;
    std::vector<CaMonitor *> monitors;
    // The monitors are opened before the first sweep, so each one holds the value on connecting
    // and then one update per sweep. They are deleted at the end of this function.
    for (size_t i = 0; i < gasCount; i++) {
        partials.push_back(client.channel(std::string("RGA:") + gases[i].name));
        monitors.push_back(new CaMonitor(partials[i]));
    }
    CaMonitor neonLive(client.channel("RGA:partial20Live"));
    CaMonitor beyond(client.channel("RGA:partial101"));

    for (int sweep = 1; sweep <= 2; sweep++) {
        rga.sweep(sweep);
        // The value on connecting counts too, so after sweep 1 the second update is due and after
        // sweep 2 the third.
        beyond.waitFor(size_t(sweep) + 1, 2.0);
        const CaValue &nan = beyond.last();
        testOk(newUpdates(beyond) == size_t(sweep) && isNan(nan.value()) &&
                   nan.severity == INVALID_ALARM,
               "sweep %d: RGA:partial101 (mass 101, beyond NELM 101) posts "
               "once, NaN, INVALID (%g, severity %s)",
               sweep, nan.value(), severityName(nan.severity));
        // The results of all gases are gathered into two flags, which keeps the number of tests
        // fixed; a gas that is wrong is named in a diagnostic line.
        bool eachOnce = true, eachValue = true;
        for (size_t i = 0; i < gasCount; i++) {
            monitors[i]->waitFor(size_t(sweep) + 1, 2.0);
            eachOnce = eachOnce && newUpdates(*monitors[i]) == size_t(sweep);
            const CaValue &got = monitors[i]->last();
            // An exact comparison: the pressure is expected to come back as the very double that
            // was written.
            if (got.value() != rga.spectrum[gases[i].mass] ||
                got.severity != NO_ALARM) {
                testDiag("  %s = %g, severity %s; mass %d read %g",
                         ca_name(partials[i]), got.value(),
                         severityName(got.severity), gases[i].mass,
                         rga.spectrum[gases[i].mass]);
                eachValue = false;
            }
        }
        testOk(eachOnce,
               "sweep %d: each of the nine gases the spectrum holds posts "
               "once",
               sweep);
        testOk(eachValue,
               "sweep %d: each holds its mass's reading with no alarm, "
               "partial20 mass 20's, partial100 mass 100's",
               sweep);
    }
    /* Besides, it may post that it is stale. */
    std::vector<double> read;
    // Starts at 1 to pass over the value on connecting, and takes only updates without an alarm,
    // because a stale update repeats an old reading.
    for (size_t i = 1; i < neonLive.count(); i++)
        if (neonLive.updates[i].severity == NO_ALARM)
            read.push_back(neonLive.updates[i].value());
    // The local spectrum holds only the second sweep, 1.6e-11, so the reading of the first, 8e-12,
    // is worked out again. The last update may be a stale one, which still has to carry the second
    // reading.
    testOk(read.size() == 2 && read[0] == 1e-12 * (1 + 20 % 13) &&
               read[1] == rga.spectrum[20] &&
               neonLive.last().value() == read[1],
           "RGA:partial20Live posted each sweep's reading of mass 20, "
           "%g and %g, with no alarm (%u updates in all)",
           1e-12 * (1 + 20 % 13), rga.spectrum[20],
           (unsigned)newUpdates(neonLive));
    for (size_t i = 0; i < gasCount; i++)
        delete monitors[i];
}

// Must come before anything is read: once mass 20 has had a reading, its live value is no longer
// NaN.
void beforeReadings(CaClient &client)
{
    testDiag("before the first reading");
    const CaValue neon = caGet(client.channel("RGA:partial20Live"));
    testOk(isNan(neon.value()) && neon.severity == INVALID_ALARM,
           "RGA:partial20Live is NaN, INVALID before a reading of mass 20 "
           "(%g, severity %s)",
           neon.value(), severityName(neon.severity));
    const CaValue partial = caGet(client.channel("RGA:partial101"));
    const CaValue live = caGet(client.channel("RGA:partial101Live"));
    testOk(isNan(partial.value()) && partial.severity == INVALID_ALARM &&
               isNan(live.value()) && live.severity == INVALID_ALARM,
           "RGA:partial101 and RGA:partial101Live are NaN, INVALID (%g, %s; "
           "%g, %s)",
           partial.value(), severityName(partial.severity), live.value(),
           severityName(live.severity));
}

/* Mass 100 is the spectrum's last; a reading of mass 101 is ignored, and
 * the gas at 101 stays NaN, INVALID. */
void edgesOfTheSpectrum(CaClient &client, Analyser &rga)
{
    testDiag("mass 100, the spectrum's last, and mass %d beyond it",
             beyondMass);
    CaMonitor lastLive(client.channel("RGA:partial100Live"));
    CaMonitor beyondLive(client.channel("RGA:partial101Live"));
    const chid ignored = client.channel("RGA:readingsIgnored");
    const double ignoredBefore = caGet(ignored).value();
    rga.store(100, 6e-9);
    // Sent with read and not store, as index 101 lies past the end of the local spectrum.
    rga.read(beyondMass, 7e-9);
    caSettle(0.3);
    /* Either may have posted that it went stale meanwhile. */
    std::vector<double> read;
    // A stale update is INVALID and repeats the value, so it is left out. What remains must be the
    // one reading sent here.
    for (size_t i = 1; i < lastLive.count(); i++)
        if (lastLive.updates[i].severity != INVALID_ALARM)
            read.push_back(lastLive.updates[i].value());
    testOk(read.size() == 1 && read[0] == 6e-9 &&
               lastLive.last().severity == NO_ALARM,
           "a reading of mass 100 posts RGA:partial100Live, 6e-9 (%u "
           "updates)",
           (unsigned)newUpdates(lastLive));
    bool nanInvalid = true;
    // Starts at 0 on purpose: the value on connecting must be NaN and INVALID as well as each
    // later update.
    for (size_t i = 0; i < beyondLive.count(); i++)
        nanInvalid = nanInvalid && isNan(beyondLive.updates[i].value()) &&
                     beyondLive.updates[i].severity == INVALID_ALARM;
    testOk(caGet(ignored).value() == ignoredBefore + 1 && nanInvalid,
           "a reading of mass %d is ignored, RGA:partial101Live stays NaN, "
           "INVALID (%u updates)",
           beyondMass, (unsigned)newUpdates(beyondLive));
}

/* The database rounds a mass as the subroutine does (A + 0.5 truncated
 * toward zero): the live value at mass 0 posts a reading exactly when the
 * subroutine stores it in element 0. */
void massRounding(CaClient &client, Analyser &rga)
{
    static const double masses[] = {-1.5, -1.49, -0.6, -0.5, 0.49, 0.5};
    CaMonitor zeroLive(client.channel("RGA:partial0Live"));
    for (size_t i = 0; i < sizeof masses / sizeof masses[0]; i++) {
        const size_t before = zeroLive.count();
        const double pressure = (i + 1) * 1e-9;
        rga.read(masses[i], pressure);
        caSettle(0.3);
        const bool stored = ostrelMassElement(masses[i], nelm) == 0;
        /* It may also have posted that it went stale meanwhile. */
        bool posted = false;
        for (size_t u = before; u < zeroLive.count(); u++)
            posted = posted || (zeroLive.updates[u].value() == pressure &&
                                zeroLive.updates[u].severity == NO_ALARM);
        testOk(posted == stored, "a reading at mass %g %s RGA:partial0Live",
               masses[i], stored ? "posts" : "does not post");
    }
}

/* The partial pressure is the sweep's: a reading of its mass after the
 * mass-1 reading that ended the sweep is not in it, also when the sweep
 * is published again without being summed (a rejected mass 1). */
void sweepNotLive(CaClient &client, Analyser &rga)
{
    testDiag("a reading of mass 20 after the sweep, then a rejected mass 1");
    const chid neonPartial = client.channel("RGA:partial20");
    // Scale 3 gives mass 20 the value 3e-12 * 8 = 2.4e-11, far enough from the later 6e-9 to tell
    // which of the two was published.
    rga.sweep(3);
    const CaValue swept = caGet(neonPartial);
    CaMonitor partial(neonPartial);
    rga.store(20, 6e-9);
    // The rejected mass 1 makes the IOC publish again without a new sweep. A partial pressure
    // taken from the current spectrum would turn to 6e-9 at this point.
    rga.read(1, epicsNAN);
    partial.waitFor(2, 2.0);
    const CaValue &got = partial.last();
    // The value and the time stamp must both be those of the sweep; only the severity may change.
    testOk(swept.value() == 3e-12 * (1 + 20 % 13) && partial.count() == 2 &&
               got.value() == swept.value() && got.severity == INVALID_ALARM &&
               got.seconds() == swept.seconds(),
           "RGA:partial20 INVALID, keeping the sweep's %g and time stamp, "
           "not the later 6e-9 (%g, severity %s)",
           swept.value(), got.value(), severityName(got.severity));
    const CaValue live = caGet(client.channel("RGA:partial20Live"));
    testOk(live.value() == 6e-9 && live.severity == NO_ALARM,
           "RGA:partial20Live holds the later reading, 6e-9 (%g, severity "
           "%s)",
           live.value(), severityName(live.severity));
    // The sweep reads mass 20 again, so its partial pressure becomes 8e-12 and the 6e-9 read in
    // between never appears in it.
    rga.sweep(1);
    const CaValue next = caGet(neonPartial);
    testOk(next.value() == rga.spectrum[20] && next.severity == NO_ALARM,
           "the next sweep: RGA:partial20 %g with no alarm (%g, severity %s)",
           rga.spectrum[20], next.value(), severityName(next.severity));
}

void liveValues(CaClient &client, Analyser &rga)
{
    testDiag("the live values, on each stored reading");
    const chid neonPartial = client.channel("RGA:partial20");
    const chid rejected = client.channel("RGA:readingsRejected");
    CaMonitor partial(neonPartial);
    CaMonitor live(client.channel("RGA:partial20Live"));
    CaMonitor heliumLive(client.channel("RGA:partial4Live"));

    rga.store(20, 3e-9);
    rga.store(20, 4e-9);
    caSettle(0.2);
    /* Mass 20 was last read in the sweep: the value may have gone stale
     * (an INVALID update) since. */
    std::vector<double> read;
    for (size_t i = 1; i < live.count(); i++)
        if (live.updates[i].severity != INVALID_ALARM)
            read.push_back(live.updates[i].value());
    testOk(read.size() == 2 && read[0] == 3e-9 && read[1] == 4e-9 &&
               live.last().severity == NO_ALARM,
           "two readings of mass 20 between sweeps: two live updates, "
           "3e-9 and 4e-9 (%u updates in all)",
           (unsigned)newUpdates(live));
    /* The sweep too may have gone stale since (an INVALID update). */
    size_t sweepValues = 0, heliumReadings = 0;
    for (size_t i = 1; i < partial.count(); i++)
        sweepValues += partial.updates[i].severity != INVALID_ALARM;
    for (size_t i = 1; i < heliumLive.count(); i++)
        heliumReadings += heliumLive.updates[i].severity != INVALID_ALARM;
    testOk(sweepValues == 0 && heliumReadings == 0,
           "neither the sweep's RGA:partial20 nor mass 4's live value "
           "posts a reading (%u, %u updates)",
           (unsigned)newUpdates(partial), (unsigned)newUpdates(heliumLive));

    testDiag("a MINOR and a MAJOR reading (the pressure record's limits)");
    rga.tunePressure(client.channel("RGA:pressure.HIGH"), 1e-6);
    rga.tunePressure(client.channel("RGA:pressure.HSV"), MINOR_ALARM);
    rga.tunePressure(client.channel("RGA:pressure.HIHI"), 1e-5);
    rga.tunePressure(client.channel("RGA:pressure.HHSV"), MAJOR_ALARM);
    struct Graded {
        double pressure;
        short severity;
        short status; /* the reading's own */
    };
    static const Graded graded[] = {
        {2e-6, MINOR_ALARM, HIGH_ALARM},
        {2e-5, MAJOR_ALARM, HIHI_ALARM},
        {5e-9, NO_ALARM, NO_ALARM},
    };
    for (size_t i = 0; i < sizeof graded / sizeof graded[0]; i++) {
        const size_t count = live.count();
        rga.store(20, graded[i].pressure);
        live.waitFor(count + 1, 2.0);
        const CaValue &got = live.last();
        testOk(live.count() == count + 1 && got.value() == graded[i].pressure &&
                   got.severity == graded[i].severity &&
                   got.status == graded[i].status,
               "reading %g: live %g, severity %s, status %d (want %s, "
               "the reading's status %d)",
               graded[i].pressure, got.value(), severityName(got.severity),
               got.status, severityName(graded[i].severity), graded[i].status);
    }

    testDiag("readings that are not stored");
    const chid massHigh = client.channel("RGA:mass.HIGH");
    const chid massHsv = client.channel("RGA:mass.HSV");
    const chid pressureHhsv = client.channel("RGA:pressure.HHSV");
    struct Bad {
        const char *what;
        double pressure;
        short pressureHihiSeverity;
        short massHighSeverity;
    };
    static const Bad bad[] = {
        {"an INVALID pressure", 2e-5, INVALID_ALARM, NO_ALARM},
        {"an INVALID mass", 6e-9, MAJOR_ALARM, INVALID_ALARM},
        {"a NaN pressure", epicsNAN, MAJOR_ALARM, NO_ALARM},
        {"an infinite pressure, MAJOR", epicsINF, MAJOR_ALARM, NO_ALARM},
        {"a negative infinite pressure", -epicsINF, MAJOR_ALARM, NO_ALARM},
    };
    caPut(massHigh, 19.5);
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        /* A stored reading first, so that it does not go stale. */
        rga.store(20, 5e-9);
        rga.tunePressure(pressureHhsv, bad[i].pressureHihiSeverity);
        caPut(massHsv, bad[i].massHighSeverity);
        caSettle(0.1);
        const size_t count = live.count();
        const double rejectedBefore = caGet(rejected).value();
        rga.read(20, bad[i].pressure);
        caSettle(0.3);
        testOk(live.count() == count &&
                   caGet(rejected).value() == rejectedBefore + 1,
               "%s is rejected and the live value does not post (still %g)",
               bad[i].what, live.last().value());
    }
    caPut(massHsv, NO_ALARM);
    rga.tunePressure(pressureHhsv, MAJOR_ALARM);
    const CaValue kept = caGet(client.channel("RGA:partial20Live"));
    testOk(kept.value() == 5e-9 && kept.severity == NO_ALARM,
           "RGA:partial20Live keeps the last stored reading, 5e-9 (%g, "
           "severity %s)",
           kept.value(), severityName(kept.severity));
}

/* Staleness counts ticks, the half-seconds of RGA:ticks: a reading of
 * mass 20 at tick B goes stale at the first tick A with (A - B - 1) / 2 at
 * least STALE plus D, the last sweep's period (RGA:massBook.VALG, 0 until
 * two sweeps have ended), while other masses are read, or at least STALE
 * when nothing is read. The tick is exact whatever the load, so a limit
 * off by a tick fails; the time, which load delays, is held only to
 * that limit - 0.5 s .. limit + 0.5 s (a tick) + 3 s. */
struct StaleCase {
    const char *what;
    bool othersRead; /* mass 4 read every 0.2 s meanwhile */
    // The reading of mass 20 that goes stale. Twice this value is stored afterwards, so the
    // revived live value cannot be mistaken for the old one.
    double pressure;
};

// Seconds decide first and nanoseconds only when the seconds are equal. Equal stamps count as not
// after.
bool notAfter(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch < b.secPastEpoch ||
           (a.secPastEpoch == b.secPastEpoch && a.nsec <= b.nsec);
}

/* The first tick with (tick - readTick - 1) / 2 >= limit, computed as the
 * record computes it. */
double firstTickPast(double readTick, double limit)
{
    // For a reading at tick 10 and a limit of 2 s the result is 15, as (15 - 10 - 1) / 2 = 2 while
    // tick 14 gives only 1.5. The 1 taken off allows for the reading having come anywhere within
    // its tick.
    double tick = readTick;
    while ((tick - readTick - 1) / 2 < limit)
        tick++;
    return tick;
}

/* The tick that processed last at or before the time stamp. */
double tickAt(const CaMonitor &ticks, const epicsTimeStamp &at)
{
    // Goes through the updates in order of arrival and keeps the last that is not later. The
    // result is -1 when the monitor saw no tick that early, which matches no expected tick.
    double tick = -1;
    for (size_t i = 0; i < ticks.count(); i++)
        if (notAfter(ticks.updates[i].stamp, at))
            tick = ticks.updates[i].value();
    return tick;
}

/* The update of RGA:partial20LiveStale to Stale after one to Live, 0 for
 * none yet. */
size_t staleUpdate(const CaMonitor &stale)
{
    // The value on connecting may be Stale already, so a Live has to be seen first. The updates
    // Stale, Live, Stale give index 2. As a Live always precedes the result, index 0 is free to
    // mean none.
    bool live = false;
    for (size_t i = 0; i < stale.count(); i++) {
        if (stale.updates[i].value() == 0)
            live = true;
        else if (live)
            return i;
    }
    return 0;
}

void goesStale(CaClient &client, Analyser &rga, const StaleCase &row)
{
    testDiag("%s", row.what);
    // All four monitors are opened before the reading, so that none of the posts it causes is
    // missed.
    CaMonitor live(client.channel("RGA:partial20Live"));
    CaMonitor stale(client.channel("RGA:partial20LiveStale"));
    CaMonitor ticks(client.channel("RGA:ticks"));
    CaMonitor heliumLive(client.channel("RGA:partial4Live"));
    rga.store(20, row.pressure);
    // The number of results this function gives: the check of mass 4 is made only when others are
    // read. An early return reports one failure and skips the rest, which keeps the plan of the
    // whole test right.
    const size_t checks = row.othersRead ? 5 : 4;
    if (live.waitFor(2, 2.0) < 2) {
        testFail("%s: RGA:partial20Live did not post the reading", row.what);
        testSkip(checks - 1, "no reading posted");
        return;
    }
    // Copied, because further updates arrive in the monitor while this one is still needed.
    const CaValue fresh = live.updates[1];
    // The tick B of the reading is taken from the record itself, so the expected tick does not
    // depend on when the reading arrived.
    const double readTick =
        caGet(client.channel("RGA:partial20LiveValue.C")).value();
    const double period = caGet(client.channel("RGA:massBook.VALG")).value();
    // The limit while other masses are read; STALE counts as at least 1 s in it. With no period
    // yet it is 2 + 0 = 2 s, which makes the expected tick B + 5.
    const double limit = std::max(staleSeconds, 1.0) + period;
    double expected = firstTickPast(readTick, limit);
    double seconds = limit;
    if (!row.othersRead) {
        // With nothing read, either rule may strike, so the earlier tick counts. That is the one
        // for STALE alone, since the period only adds to the other.
        expected = std::min(expected, firstTickPast(readTick, staleSeconds));
        seconds = staleSeconds;
    }

    const epicsTime readAt = epicsTime::getCurrent();
    size_t staleIndex = 0;
    // Gives up 5 s after the limit. Each round lasts 0.2 s, which is also the pace at which mass 4
    // is read to show that the analyser still scans.
    while (staleIndex == 0 &&
           epicsTime::getCurrent() - readAt < seconds + 5.0) {
        if (row.othersRead)
            rga.store(4, 1e-10);
        caSettle(0.2);
        staleIndex = staleUpdate(stale);
    }
    /* Two more ticks: no more posts. */
    caSettle(1.2);
    // An index of 0 would select the value on connecting, so the checks below must not run with
    // it.
    if (staleIndex == 0) {
        testFail("%s: RGA:partial20Live did not go stale in %g s", row.what,
                 seconds + 5.0);
        testSkip(checks - 1, "not stale");
        return;
    }
    const CaValue &staleAt = stale.updates[staleIndex];
    const double tick = tickAt(ticks, staleAt.stamp);
    // Equality, not a range: a rule that is off by a single tick fails here even when the time in
    // seconds looks right.
    testOk(tick == expected,
           "%s: stale at tick %g, the first with (A - %g - 1) / 2 >= %g "
           "(D %.3f s)",
           row.what, tick, readTick, row.othersRead ? limit : staleSeconds,
           period);
    // Measured between the IOC's own time stamps, so the delay until the updates reach this client
    // does not enter.
    const double after = staleAt.seconds() - fresh.seconds();
    testOk(after >= seconds - 0.5 && after <= seconds + 0.5 + 3.0,
           "%s: stale %.2f s after the reading (%g s - 0.5 .. + 3.5)", row.what,
           after, seconds);
    const CaValue &last = live.last();
    // The three updates are the value on connecting, the reading and the stale post. A second
    // stale post during the two ticks waited above would make four.
    testOk(fresh.value() == row.pressure && fresh.severity == NO_ALARM &&
               live.count() == 3 && last.severity == INVALID_ALARM &&
               last.status == STATE_ALARM && last.value() == fresh.value() &&
               last.seconds() == fresh.seconds(),
           "%s: RGA:partial20Live posts %g, then once STATE INVALID keeping "
           "it and its time stamp (%u updates; status %d, severity %s, %g)",
           row.what, row.pressure, (unsigned)newUpdates(live), last.status,
           severityName(last.severity), last.value());
    if (row.othersRead)
        testOk(heliumLive.last().severity == NO_ALARM &&
                   heliumLive.last().value() == 1e-10,
               "%s: RGA:partial4Live, read meanwhile, is not stale", row.what);

    const size_t count = live.count();
    rga.store(20, 2 * row.pressure);
    live.waitFor(count + 1, 2.0);
    // Waits past two ticks, so that a second post or an early return to stale would be seen.
    caSettle(1.2);
    testOk(live.count() == count + 1 &&
               live.last().value() == 2 * row.pressure &&
               live.last().severity == NO_ALARM,
           "%s: the next reading, %g, posts once, live again (%u updates)",
           row.what, 2 * row.pressure, unsigned(live.count() - count));
}

// Holds only while fewer than two sweeps have ended, so it has to run before gasesPerSweep.
// goesStale itself reads masses 20 and 4 only and ends no sweep.
const StaleCase noPeriod = {"no sweep yet (D 0), mass 4 read", true, 9e-9};

// Comes after the sweeps of the other tests, so the period is known. The first row then has to
// wait STALE plus the period and the second STALE alone.
void staleness(CaClient &client, Analyser &rga)
{
    static const StaleCase rows[] = {
        {"after the sweeps, mass 4 read", true, 7e-9},
        {"after the sweeps, nothing read", false, 8e-9},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        goesStale(client, rga, rows[i]);
}

} // namespace

MAIN(ostrelGasTest)
{
    testPlan(48);
    exampleCaPrepare(OSTREL_PORT_GAS_REPEATER);
    ExampleIoc ioc(OSTREL_PORT_GAS_IOC);
    ioc.start(exampleFixtureDir(), "ostrelGasTest.cmd");
    {
        CaClient client;
        Analyser rga(client);
        beforeReadings(client);
        goesStale(client, rga, noPeriod);
        gasesPerSweep(client, rga);
        edgesOfTheSpectrum(client, rga);
        sweepNotLive(client, rga);
        liveValues(client, rga);
        staleness(client, rga);
        massRounding(client, rga);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    const std::vector<std::string> found = complaints(ioc.log());
    testOk(found.empty(), "no complaint on the IOC console");
    for (size_t i = 0; i < found.size(); i++)
        testDiag("  %s", found[i].c_str());
    return testDone();
}
