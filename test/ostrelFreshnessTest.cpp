/* How fresh each published value is, in the example IOC over Channel
 * Access (ostrelFreshnessTest.cmd): the first sweep after start, a narrowed
 * mass range, a pause and resume, a rejected reading of mass 1 and a sweep
 * of rejected readings, a lost connection, readings whose mass is out of
 * range, readings the subroutine does not store, and a spectrum of 1001
 * masses whose sweeps last longer than STALE.
 * A value whose masses were not all measured again never posts fresh and
 * without an alarm.
 *
 * OSTREL_FRESHNESS_MINUTE=1 runs the long spectrum for a minute at 100
 * readings per second with STALE 10 (set OSTREL_TEST_TIMEOUT to 200). */

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsMath.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAlarmFeed.h"
#include "ostrelTestEnv.h"

namespace
{

/* RGA: of ostrelFreshnessTest.cmd. */
const size_t nelm = 50;
// Seconds. The pauses and time limits below are scaled from it, and pauseAndResume writes it back
// to RGA:maxAge as the normal setting, so it has to agree with the STALE the database is loaded
// with.
const double stale = 2.0;
// Masses 45 to 49 form highMassPressure: with nelm 50, a range that stops at 44 leaves exactly
// these five unmeasured.
const size_t firstHighMass = 45;

// Subtracting a default epicsTime, the EPICS epoch, turns the wall clock into plain seconds. Only
// differences between two calls are used.
double now()
{
    return epicsTime::getCurrent() - epicsTime();
}

// Exact to the nanosecond, with no tolerance: equal stamps are how the tests tell a kept value
// from one measured again that happens to read the same.
bool sameStamp(const CaValue &a, const CaValue &b)
{
    return a.stamp.secPastEpoch == b.stamp.secPastEpoch &&
           a.stamp.nsec == b.stamp.nsec;
}

// The status is checked along with the severity, so an alarm of the right severity raised for
// another reason does not pass.
bool stateAlarm(const CaValue &value, short severity)
{
    return value.severity == severity && value.status == STATE_ALARM;
}

// The index into partialMasses, which also serves for Published::partials and partialNames. A mass
// that has no gas ends the whole test program, so callers need not check the result.
size_t partialIndex(int mass)
{
    for (size_t i = 0; i < partialCount; i++)
        if (partialMasses[i] == mass)
            return i;
    testAbort("no partial pressure at mass %d", mass);
    return 0;
}

// Channels looked up once and shared by the tests. They belong to the client's Channel Access
// context, so a Records must not be used after its CaClient is gone.
struct Records {
    chid unmeasured;
    chid ignored;
    chid connected;
    chid maxAge;
    chid incompleteSeverity;
    chid spectrum;
    chid live18;

    explicit Records(CaClient &client)
        : unmeasured(client.channel("RGA:sweepUnmeasured")),
          ignored(client.channel("RGA:readingsIgnored")),
          connected(client.channel("TEST:connected")),
          maxAge(client.channel("RGA:maxAge")),
          incompleteSeverity(client.channel("RGA:incompleteSeverity")),
          spectrum(client.channel("RGA:spectrum")),
          live18(client.channel("RGA:partial18Live"))
    {
    }
};

/* Masses first to last stored, pressures around base. */
void storeMasses(Feed &rga, size_t first, size_t last, double base)
{
    // The last mass is included. Mass 1 is skipped because its reading ends the sweep, which
    // callers do themselves with endSweep. The pressure cycles every five masses: with base 2e-9,
    // mass 44 gets 2e-9 * (1 + 4) / 3 = 3.33e-9 and mass 18 gets 2e-9 * (1 + 3) / 3 = 2.67e-9.
    for (size_t m = first; m <= last; m++)
        if (m != 1)
            rga.store(double(m), base * (1 + m % 5) / 3);
}

/* An incomplete sweep as published: the cause, the count, the total
 * fresh with the cause's severity, the sweep spectrum too. */
void testIncomplete(Feed &rga, Records &records, const Published &before,
                    double unmeasured, const std::string &what)
{
    // Call this right after the sweep ends, with a snapshot taken before it: sweepCount must be
    // exactly one higher, so a second sweep in between would fail the test.
    const Published got = rga.published();
    testOk(got.health.value() == incompleteSweep &&
               stateAlarm(got.health, MINOR_ALARM),
           "%s: health \"Incomplete sweep\", MINOR (got %g, %s)", what.c_str(),
           got.health.value(), alarmText(got.health).c_str());
    const CaValue count = caGet(records.unmeasured);
    testOk(count.value() == unmeasured && stateAlarm(count, MINOR_ALARM),
           "%s: sweepUnmeasured %g, MINOR (got %g, %s)", what.c_str(),
           unmeasured, count.value(), alarmText(count).c_str());
    // The total is compared with the feed's own sum without tolerance, hence the 17 digits in the
    // message: a difference in the last bit fails.
    testOk(got.total.value() == rga.total() &&
               stateAlarm(got.total, MINOR_ALARM) &&
               got.total.seconds() > before.total.seconds() &&
               got.sweepCount.value() == before.sweepCount.value() + 1,
           "%s: the total is the spectrum's, fresh, MINOR, counted (%.17g, "
           "%s)",
           what.c_str(), got.total.value(), alarmText(got.total).c_str());
    testOk(got.sweepSpectrum.severity == MINOR_ALARM &&
               sameStamp(got.sweepSpectrum, got.total),
           "%s: sweepSpectrum MINOR, with the sweep's time stamp (%s)",
           what.c_str(), alarmText(got.sweepSpectrum).c_str());
}

/* A value not measured in the sweep: INVALID, its last value and time
 * stamp. */
void testKept(const CaValue &got, const CaValue &before,
              const std::string &what)
{
    // NaN never equals itself, so a value that was NaN before and still is needs its own case;
    // otherwise a value never yet measured could not count as kept.
    const bool bothNan = std::isnan(got.value()) && std::isnan(before.value());
    testOk(got.severity == INVALID_ALARM &&
               (got.value() == before.value() || bothNan) &&
               sameStamp(got, before),
           "%s: INVALID, keeping %g and its time stamp (got %g, %s)",
           what.c_str(), before.value(), got.value(), alarmText(got).c_str());
}

// Has to run before the other tests: it expects every partial pressure still to be NaN, which no
// longer holds once a whole sweep has been read.
void firstSweepAfterStart(Feed &rga, Records &records)
{
    testDiag("the first sweep after start: masses 0 and 1 only");
    const Published before = rga.published();
    rga.store(0, 2e-12);
    rga.endSweep(3e-10);
    // Two of the 50 masses were read, 0 and 1, so 48 are expected as unmeasured.
    testIncomplete(rga, records, before, double(nelm - 2), "first sweep");
    const Published got = rga.published();
    testKept(got.highMass, before.highMass,
             "first sweep: highMassPressure (masses 45 and up not read)");
    // Gathers the names of the gases that fail, so that one test covers them all and its message
    // still says which were wrong.
    std::string wrong;
    for (size_t i = 0; i < partialCount; i++)
        if (!(got.partials[i].severity == INVALID_ALARM &&
              std::isnan(got.partials[i].value())))
            wrong += " " + got.partialNames[i];
    testOk(wrong.empty(), "first sweep: every partial pressure NaN, INVALID%s",
           wrong.c_str());
    testSoundSweep(rga, "the next whole sweep");
    testOk(caGet(records.unmeasured).value() == 0,
           "a whole sweep: sweepUnmeasured 0");
}

void narrowedRange(Feed &rga, Records &records)
{
    testDiag("the mass range narrowed to 2-44, then to 2-17");
    testSoundSweep(rga, "before narrowing");
    const Published whole = rga.published();
    // Masses 0 to 44 here and mass 1 from endSweep make 45 readings, which leaves 50 - 45 = 5
    // unmeasured.
    storeMasses(rga, 0, firstHighMass - 1, 2e-9);
    rga.endSweep(1e-9);
    testIncomplete(rga, records, whole, double(nelm - firstHighMass),
                   "masses 2-44");
    Published got = rga.published();
    testKept(got.highMass, whole.highMass, "masses 2-44: highMassPressure");
    const size_t p44 = partialIndex(44);
    testOk(got.partials[p44].value() == rga.spectrum[44] &&
               stateAlarm(got.partials[p44], MINOR_ALARM) &&
               sameStamp(got.partials[p44], got.total),
           "masses 2-44: partial44 fresh, with the sweep's MINOR (%s)",
           alarmText(got.partials[p44]).c_str());

    // The reference moves with what was last measured. Mass 18 was read in the 2-44 sweep, so its
    // partial pressure must keep the value from there, while highMassPressure was last measured in
    // the whole sweep and is still compared with that one.
    const Published to44 = got;
    // Taken before the narrower sweep: testKept wants this value and time stamp unchanged
    // afterwards, with the severity now INVALID.
    const CaValue live18 = caGet(records.live18);
    storeMasses(rga, 0, 17, 3e-9);
    rga.endSweep(1e-9);
    // Masses 0 to 17 are 18 readings, so 50 - 18 = 32 are unmeasured.
    testIncomplete(rga, records, to44, double(nelm - 18), "masses 2-17");
    got = rga.published();
    const size_t p18 = partialIndex(18);
    testKept(got.partials[p18], to44.partials[p18], "masses 2-17: partial18");
    testKept(got.highMass, whole.highMass, "masses 2-17: highMassPressure");
    testKept(caGet(records.live18), live18,
             "masses 2-17: partial18Live, not read since");
    // One stored reading must clear the alarm of the live value by itself, with no mass-1 reading
    // to end a sweep.
    rga.store(18, 4e-9);
    rga.sync();
    const CaValue read = caGet(records.live18);
    testOk(read.value() == 4e-9 && read.severity == NO_ALARM,
           "a reading of mass 18: partial18Live live again (%g, %s)",
           read.value(), alarmText(read).c_str());
    testSoundSweep(rga, "the whole range again");
    got = rga.published();
    testOk(got.highMass.severity == NO_ALARM &&
               got.highMass.value() == rga.highMass() &&
               sameStamp(got.highMass, got.total),
           "the whole range again: highMassPressure fresh");
}

void pauseAndResume(Feed &rga, Records &records)
{
    testDiag("a pause of %g s within a sweep (maxAge = STALE)", stale + 1.5);
    testSoundSweep(rga, "before the pause");
    const Published before = rga.published();
    rga.readAllButMass1(5e-9);
    rga.sync();
    // 3.5 s against a maxAge of 2 s: the readings taken before the pause are too old by the time
    // mass 1 ends the sweep, so they count as unmeasured although each was stored.
    caSettle(stale + 1.5);
    testSweep(rga.published(), noRecentSweep, "during the pause");
    rga.endSweep(1e-9);
    testIncomplete(rga, records, before, double(nelm - 2),
                   "resumed with mass 1");
    const Published got = rga.published();
    testKept(got.partials[partialIndex(18)], before.partials[partialIndex(18)],
             "resumed: partial18 (read before the pause)");

    testDiag("maxAge 10 s: the same pause keeps the readings fresh");
    // The pause that follows lasts 3 s, longer than STALE but well within 10 s, so the same order
    // of readings now makes a whole sweep. This shows that maxAge decides it and not the pause as
    // such.
    caPut(records.maxAge, 10);
    rga.readAllButMass1(5e-9);
    rga.sync();
    caSettle(stale + 1);
    rga.endSweep(1e-9);
    testSweep(rga.published(), healthOk, "maxAge 10 s, resumed");
    // The tests that follow use the same IOC and expect the normal limit.
    caPut(records.maxAge, stale);
    testSoundSweep(rga, "maxAge back to STALE");
}

void rejectedMass1(Feed &rga, Records &records)
{
    (void)records;
    testDiag("a rejected reading of mass 1, and a sweep of rejected readings");
    testSoundSweep(rga, "before");
    const Published before = rga.published();
    rga.readAllButMass1(1e-9);
    rga.reject(1, epicsNAN);
    rga.sync();
    Published got = rga.published();
    testSweep(got, readingRejected, "a rejected mass 1, at once");
    // Every other mass was read, yet without an accepted mass-1 reading nothing is summed: the
    // count, the total and its time stamp must all be those of the sweep before.
    testOk(got.sweepCount.value() == before.sweepCount.value() &&
               got.total.value() == before.total.value() &&
               sameStamp(got.total, before.total),
           "a rejected mass 1: not counted, the last sums and time stamps");
    testSoundSweep(rga, "the next sweep");

    const double rejectedBefore = rga.rejectedCount();
    // The time is taken because a total that has gone stale is INVALID too. Only if everything
    // finishes within STALE can the alarm be put down to the rejected readings.
    const double startedAt = now();
    for (size_t m = 2; m < nelm; m++)
        rga.reject(double(m), epicsNAN);
    // Mass 1 comes last, since its reading is what makes the sweep's result appear, and it is
    // infinite rather than NaN so that both kinds of rejected value are covered.
    rga.reject(1, epicsINF);
    rga.sync();
    got = rga.published();
    testSweep(got, readingRejected, "every reading rejected");
    // Masses 2 to 49 are 48 readings and mass 1 is one more: 49, or nelm - 1.
    testOk(rga.rejectedCount() == rejectedBefore + double(nelm - 1) &&
               now() - startedAt < stale,
           "every reading rejected: all counted, INVALID when mass 1 came "
           "(%.2f s, before STALE)",
           now() - startedAt);
    testSoundSweep(rga, "a sound sweep after it");
}

void lostConnection(Feed &rga, Records &records, CaClient &client)
{
    testDiag("the analyser's connection lost and back");
    testSoundSweep(rga, "connected");
    // Leaves a rejected reading pending when the connection drops. The first sweep after
    // reconnection must come out sound all the same, which the last check of this function tests.
    rga.reject(18, epicsNAN);
    rga.sync();
    CaMonitor total(client.channel("RGA:totalPressure"));
    const double lostAt = now();
    caPut(records.connected, 0);
    // The first update is the value at connection, so the loss itself is the second. The wait
    // allows 2 s although the limit is 1 s, so that a late update is reported with its actual
    // delay.
    total.waitFor(2, 2.0);
    testOk(total.count() == 2 && total.last().severity == INVALID_ALARM &&
               now() - lostAt < 1.0,
           "disconnected: the total INVALID within 1 s (%.2f s)",
           now() - lostAt);
    testSweep(rga.published(), analyserDisconnected, "disconnected");
    // Outlasts STALE to check that the cause stays "disconnected" and is not replaced by the lack
    // of a recent sweep.
    caSettle(stale + 1);
    testSweep(rga.published(), analyserDisconnected,
              "disconnected for longer than STALE");
    caPut(records.connected, 1);
    // Gives the records time to react: reconnection alone must not clear the alarm, only a sweep
    // may.
    caSettle(0.3);
    testSweep(rga.published(), analyserDisconnected,
              "reconnected, no sweep yet");
    testSoundSweep(rga, "the first sweep after reconnection (a reading "
                        "rejected before the loss)");
}

struct OutOfRange {
    double mass;
    bool ignored;
};

void ignoredReadings(Feed &rga, Records &records)
{
    testDiag("readings whose mass is out of range");
    // The element is mass + 0.5 truncated toward zero. 49.5 gives 50, one past the last element
    // 49; -1.6 gives -1.1 and so -1; but -1.0 gives -0.5, which truncates to 0 and is stored. The
    // two huge masses do not fit a 32-bit integer, so they must be turned away before any
    // conversion to one.
    static const OutOfRange readings[] = {
        {double(nelm), true}, {nelm - 0.5, true}, {-1.6, true},
        {1e12, true},         {-2e12, true},      {-1.0, false},
    };
    testSoundSweep(rga, "before");
    CaMonitor spectrum(records.spectrum);
    for (size_t i = 0; i < sizeof readings / sizeof readings[0]; i++) {
        const OutOfRange &row = readings[i];
        const double before = caGet(records.ignored).value();
        const size_t posts = spectrum.count();
        rga.read(row.mass, 7e-9);
        rga.sync();
        // An update that should not come cannot be waited for, so this leaves a moment for an
        // unwanted one to arrive before the counts are compared.
        caSettle(0.05);
        const double after = caGet(records.ignored).value();
        if (row.ignored)
            testOk(after == before + 1 && spectrum.count() == posts,
                   "mass %g: counted in readingsIgnored (%g), no spectrum "
                   "update",
                   row.mass, after);
        else
            testOk(after == before && spectrum.count() == posts + 1 &&
                       spectrum.last().values[0] == 7e-9,
                   "mass %g: stored at mass 0 as the library rounds it, not "
                   "ignored",
                   row.mass);
    }
    // Brings the expected spectrum in line with the last row, whose 7e-9 went into element 0.
    rga.spectrum[0] = 7e-9;
    rga.sweep(1e-9);
    testSweep(rga.published(), readingsIgnored,
              "the sweep with the ignored readings");
    testSoundSweep(rga, "the next sweep");
}

void severitySetting(Feed &rga, Records &records)
{
    testDiag("the severity of \"Incomplete sweep\"");
    caPut(records.incompleteSeverity, INVALID_ALARM);
    // A mass-1 reading on its own, with no other mass read since the sweep before, is the shortest
    // way to an incomplete sweep.
    rga.endSweep(1e-9);
    Published got = rga.published();
    testOk(got.health.value() == incompleteSweep &&
               got.health.severity == INVALID_ALARM &&
               got.total.severity == INVALID_ALARM,
           "incompleteSeverity 3: an incomplete sweep is INVALID (%s)",
           alarmText(got.total).c_str());
    // Both halves matter: the write must report an error to the client, and reading the setting
    // back must show that it did not change.
    const bool refused =
        caPutText(records.incompleteSeverity, "0") != ECA_NORMAL;
    testOk(refused &&
               caGet(records.incompleteSeverity).value() == INVALID_ALARM,
           "incompleteSeverity 0 is refused, the setting keeps 3: never none");
    // Also restores the setting for the rest of the run; testIncomplete, for one, expects MINOR.
    caPut(records.incompleteSeverity, MINOR_ALARM);
    rga.endSweep(1e-9);
    got = rga.published();
    testOk(got.health.value() == incompleteSweep &&
               got.health.severity == MINOR_ALARM,
           "incompleteSeverity 1: an incomplete sweep is MINOR (%s)",
           alarmText(got.health).c_str());
    testSoundSweep(rga, "a whole sweep");
}

// A way to stop RGA:scan from storing readings: the field to write, the value that breaks it and
// the value that mends it. The mended value must really restore storing, because the next row and
// the later tests use the same record.
struct Unstored {
    const char *what;
    const char *field;
    const char *broken;
    const char *mended;
};

/* A reading the sub record takes but does not store neither posts the live
 * value of its mass nor changes it: it goes stale keeping the last stored
 * reading and its time stamp. */
void unstoredReadings(Feed &rga, Records &records, Shell &shell)
{
    testDiag("readings the subroutine does not store, and the live value");
    static const Unstored faults[] = {
        {"a subroutine that stores nothing (SNAM killAllZeroes)", "SNAM",
         "killAllZeroes", "ArrayOut"},
        {"the sub record disabled (DISA 1)", "DISA", "1", "0"},
    };
    for (size_t n = 0; n < sizeof faults / sizeof faults[0]; n++) {
        const Unstored &fault = faults[n];
        testSoundSweep(rga, std::string(fault.what) + ": before");
        rga.store(18, 3e-9);
        rga.sync();
        // Created only after the 3e-9 reading has been taken, so that its first update, the value
        // at connection, is that reading and any later update is news.
        CaMonitor live(records.live18);
        const CaValue stored = live.last();
        shell.put("RGA:scan", fault.field, fault.broken);
        rga.read(18, 4e-9);
        rga.sync();
        // Long enough for a wrong update to arrive, yet well short of STALE, so the live value
        // cannot have gone stale by now and the count must still be 1.
        caSettle(0.3);
        testOk(stored.value() == 3e-9 && stored.severity == NO_ALARM &&
                   live.count() == 1,
               "%s: a reading of mass 18 does not post RGA:partial18Live "
               "(%u updates)",
               fault.what, unsigned(live.count() - 1));
        shell.put("RGA:scan", fault.field, fault.mended);
        // The second update must be the stale one. Mending the record must not post by itself, or
        // the count and the kept time stamp below would be wrong.
        live.waitFor(2, stale + 5.0);
        const CaValue &got = live.last();
        testOk(live.count() == 2 && stateAlarm(got, INVALID_ALARM) &&
                   got.value() == stored.value() && sameStamp(got, stored),
               "%s: RGA:partial18Live goes stale keeping 3e-9 and its time "
               "stamp (%g, %s)",
               fault.what, got.value(), alarmText(got).c_str());
        /* The sweep the unstored reading spoiled, then a sound one. */
        rga.sweep(1e-9);
        testSoundSweep(rga, std::string(fault.what) + ": mended");
    }
}

/* BIG: sweeps 1001 masses, each sweep longer than its STALE. */
void longSweeps(ExampleIoc &ioc, CaClient &client)
{
    const bool minute = getenv("OSTREL_FRESHNESS_MINUTE") != NULL;
    const double rate = minute ? 100 : 400;
    // Has to match the STALE the IOC gives BIG:, which for the one-minute run MAIN sets through
    // OSTREL_BIG_STALE.
    const double bigStale = minute ? 10 : 2;
    const double watched = minute ? 60 : 8;
    // Seconds per sweep, just over STALE in both modes: 1001 / 400 = 2.50 s against 2 s, and 1001
    // / 100 = 10.01 s against 10 s. The oldest reading of a sweep is thus older than STALE when
    // the sweep ends, and still no alarm may appear.
    const double period = 1001 / rate;
    testDiag("1001 masses at %g readings per second (%.2f s a sweep), STALE "
             "%g s, for %g s",
             rate, period, bigStale, watched);
    char command[64];
    sprintf(command, "ostrelSimulate BIG:, %g", rate);
    ioc.command(command);
    CaMonitor total(client.channel("BIG:totalPressure"));
    total.waitFor(3, 3 * period + 5);
    // Updates up to here are left out: the value at connection and the first sweeps may still
    // carry an alarm from before the simulation ran.
    const size_t start = total.count();
    caSettle(watched);
    size_t sweeps = 0, alarmed = 0;
    for (size_t i = start; i < total.updates.size(); i++) {
        sweeps++;
        if (total.updates[i].severity != NO_ALARM) {
            alarmed++;
            testDiag("  update %u: %s", (unsigned)i,
                     alarmText(total.updates[i]).c_str());
        }
    }
    // One sweep fewer than fits is accepted, as the watch starts anywhere within a sweep: 8 / 2.50
    // truncates to 3, so at least 2 are needed, and 60 / 10.01 truncates to 5, so at least 4.
    testOk(sweeps >= size_t(watched / period) - 1 && alarmed == 0,
           "%u sweeps in %g s, none with an alarm (%u)", (unsigned)sweeps,
           watched, (unsigned)alarmed);

    ioc.command("ostrelSimulateStop BIG:");
    const double stoppedAt = now();
    double staleAfter = -1;
    // Polls for longer than the check below allows, about 10 s against 5.5 s in the short run, so
    // that a late alarm fails with its measured time and -1 means that none came.
    while (staleAfter < 0 && now() - stoppedAt < bigStale + 2 * period + 3) {
        total.waitFor(total.count() + 1, 0.05);
        if (total.last().severity == INVALID_ALARM)
            staleAfter = now() - stoppedAt;
    }
    testOk(staleAfter > 0 && staleAfter <= bigStale + period + 1.0,
           "stopped: INVALID within STALE plus a sweep period (%.2f s)",
           staleAfter);
}

} // namespace

MAIN(ostrelFreshnessTest)
{
    // A plan of 0 means that the number of tests is not fixed in advance.
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_FRESHNESS_REPEATER);
    // Must come before the IOC starts, since it takes its environment at that moment.
    if (getenv("OSTREL_FRESHNESS_MINUTE"))
        setenv("OSTREL_BIG_STALE", "10", 1);
    ExampleIoc ioc(OSTREL_PORT_FRESHNESS_IOC);
    ioc.start(exampleFixtureDir(), "ostrelFreshnessTest.cmd");
    {
        // The inner block closes the Channel Access client, with its channels and monitors, before
        // the IOC is told to stop.
        CaClient client;
        Feed rga(client, "RGA:", nelm);
        Records records(client);
        Shell shell(ioc, client);
        // The tests share one IOC and build on each other: this one needs a freshly started IOC,
        // and those after it on RGA: end with a sound sweep, so that the next begins without an
        // alarm.
        firstSweepAfterStart(rga, records);
        narrowedRange(rga, records);
        pauseAndResume(rga, records);
        rejectedMass1(rga, records);
        lostConnection(rga, records, client);
        ignoredReadings(rga, records);
        severitySetting(rga, records);
        unstoredReadings(rga, records, shell);
        longSweeps(ioc, client);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    // Read after the stop, so that messages printed during shutdown are searched as well.
    const std::vector<std::string> found = complaints(ioc.log());
    testOk(found.empty(), "no complaint on the IOC console");
    for (size_t i = 0; i < found.size(); i++)
        testDiag("  %s", found[i].c_str());
    return testDone();
}
