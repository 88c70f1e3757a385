/* Honest alarms of the module's database in the example IOC, over Channel
 * Access: bad readings, broken configurations, staleness and hostile puts
 * in an IOC without the rules file (ostrelAlarmTest.cmd, STALE=2), the
 * rules file of st.cmd with different host lists, and st-sim.cmd's
 * simulated feed stopped and started again. Two programs run them side by
 * side: ostrelAlarmTest and ostrelAlarmRulesTest. */

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsMath.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <epicsVersion.h>
#include <testMain.h>

#include "ostrelAlarmCases.h"
#include "ostrelAlarmFeed.h"
#include "ostrelReference.h"

namespace
{

/* ostrelAlarmTest.cmd's analysers. */
const size_t nelm = 50;
// Must agree with the STALE that ostrelAlarmTest.cmd sets: testStoreDisabled, testStale and
// testNoSweepWhileReading derive their timeouts and the limits on when the alarm may come from it.
const double stale = 2.0;
/* STALE of st-sim.cmd's IOC: it sets none, so the default of
 * ostrelApp/Db/ostrelCore.db holds. */
const double defaultStale = 10.0;

/* $(P)pressure's alarm limits in ostrelAlarmTest.cmd's IOC, set by this
 * test: MINOR from 0.01, MAJOR from 1, INVALID at -1 and below. */
const double minorPressure = 0.05;
const double majorPressure = 5.0;
const double invalidPressure = -5.0;

// Meant for intervals and ordering at the scale of a sweep: with about 1e9 seconds in front, a
// double resolves only some tenths of a microsecond. Stamps that must be identical go through
// sameStamp instead.
double secondsOf(const epicsTimeStamp &stamp)
{
    return stamp.secPastEpoch + stamp.nsec * 1e-9;
}

// Read from the client's clock and then compared with time stamps set in the IOC, so the timing
// tests need both processes to read the same time, as they do on one host.
double now()
{
    epicsTimeStamp stamp;
    epicsTimeGetCurrent(&stamp);
    return secondsOf(stamp);
}

// Compares the integer parts, so two stamps one nanosecond apart count as different. Together with
// an equal value this tells a kept result from one published again with the same number.
bool sameStamp(const CaValue &a, const CaValue &b)
{
    return a.stamp.secPastEpoch == b.stamp.secPastEpoch &&
           a.stamp.nsec == b.stamp.nsec;
}

// Has to run before any reading reaches RGA:, because it expects both counters at exactly 0. The
// puts of alarm limits in withoutRulesFile already hand readings to the database, so this call
// stands ahead of them.
void testDisplayMetadata(CaClient &client)
{
    testDiag("display metadata");
    static const char *const pressures[] = {
        "RGA:totalPressure", "RGA:highMassPressure", "RGA:partial18",
        "RGA:partial2Live",  "RGA:pressure",         "RGA:spectrum",
        "RGA:sweepSpectrum"};
    for (size_t i = 0; i < sizeof pressures / sizeof pressures[0]; i++) {
        const chid channel = client.channel(pressures[i]);
        struct dbr_ctrl_double ctrl;
        // ca_get only queues the request; the structure is filled in by the time ca_pend_io
        // returns ECA_NORMAL. On a failure or timeout its contents would be undefined, hence the
        // abort rather than a failed test.
        if (ca_get(DBR_CTRL_DOUBLE, channel, &ctrl) != ECA_NORMAL ||
            ca_pend_io(5.0) != ECA_NORMAL)
            testAbort("ca_get DBR_CTRL_DOUBLE %s failed", pressures[i]);
        // Exact comparison is possible because DBR_CTRL_DOUBLE carries the limits as doubles, so
        // they do not pass through a shorter type or a printed form on the way.
        testOk(ctrl.upper_disp_limit == 1e-4 &&
                   ctrl.lower_disp_limit == 1e-14 && ctrl.precision == 3 &&
                   std::string(ctrl.units) == "Torr",
               "%s: display range 1e-14 to 1e-4 Torr, precision 3 (got %g to "
               "%g %s, precision %d)",
               pressures[i], ctrl.lower_disp_limit, ctrl.upper_disp_limit,
               ctrl.units, ctrl.precision);
    }
    static const char *const unlimited[] = {
        "RGA:totalPressure", "RGA:highMassPressure", "RGA:partial18",
        "RGA:partial2Live"};
    static const char *const severities[] = {"HHSV", "HSV", "LSV", "LLSV"};
    std::string limited;
    // Sixteen fields are folded into one test: each offender is appended with a space before it,
    // so the list can follow the message directly and is empty when the test passes.
    for (size_t i = 0; i < sizeof unlimited / sizeof unlimited[0]; i++)
        for (size_t j = 0; j < 4; j++) {
            const std::string name =
                std::string(unlimited[i]) + "." + severities[j];
            if (caGetString(client.channel(name)) != "NO_ALARM")
                limited += " " + name;
        }
    testOk(limited.empty(), "no alarm limit is set on the pressures%s",
           limited.c_str());

    struct dbr_ctrl_double mass;
    if (ca_get(DBR_CTRL_DOUBLE, client.channel("RGA:mass"), &mass) !=
            ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL)
        testAbort("ca_get DBR_CTRL_DOUBLE RGA:mass failed");
    testOk(std::string(mass.units) == "amu" && mass.precision == 0,
           "RGA:mass: in amu, precision 0 (got %s, precision %d)", mass.units,
           mass.precision);

    static const char *const counts[] = {"RGA:readingsRejected",
                                         "RGA:readingsIgnored"};
    for (size_t i = 0; i < sizeof counts / sizeof counts[0]; i++) {
        const CaValue count = caGet(client.channel(counts[i]));
        // NO_ALARM is 0 both as a severity and as a status, so the one constant serves for the two
        // comparisons. A counter still undefined would fail here even though its value reads 0.
        testOk(count.value() == 0 && count.severity == NO_ALARM &&
                   count.status == NO_ALARM,
               "%s starts at 0, with no alarm (%g, %s)", counts[i],
               count.value(), alarmText(count).c_str());
    }

    /* The causes as operators, alarm handlers and archivers read them, in
     * the order of enum Health. */
    static const char *const causes[] = {"OK",
                                         "MINOR reading",
                                         "MAJOR reading",
                                         "Sum negative or infinite",
                                         "Bad reading rejected",
                                         "No recent sweep",
                                         "Sums not written",
                                         "Reading not stored",
                                         "Subroutine not found",
                                         "Input link failed",
                                         "Spectrum not bound",
                                         "Store disabled",
                                         "Incomplete sweep",
                                         "Readings ignored",
                                         "Analyser disconnected",
                                         "Analyser not answering"};
    // Sixteen causes fill the structure: dbr_ctrl_enum has room for no more than 16 state strings,
    // so a further cause could not simply be appended to this list and to the record.
    const size_t causeCount = sizeof causes / sizeof causes[0];
    struct dbr_ctrl_enum states;
    if (ca_get(DBR_CTRL_ENUM, client.channel("RGA:health"), &states) !=
            ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL)
        testAbort("ca_get DBR_CTRL_ENUM RGA:health failed");
    std::string misnamed;
    // The index is compared with no_str first, so entries the server did not send are not read.
    // strnlen bounds the copy because a name that fills its 26 characters need not end in a null.
    // Position matters: a right name at the wrong number is reported as wrong.
    for (size_t i = 0; i < causeCount; i++)
        if (int(i) >= states.no_str ||
            std::string(states.strs[i],
                        strnlen(states.strs[i], MAX_ENUM_STRING_SIZE)) !=
                causes[i])
            misnamed += std::string(" ") + causes[i];
    testOk(states.no_str == int(causeCount) && misnamed.empty(),
           "RGA:health names its %u causes (%d states; wrong:%s)",
           unsigned(causeCount), states.no_str, misnamed.c_str());

    const chid trace = client.channel("RGA:trace");
    const CaValue traced = caGet(trace);
    testOk(caGetString(trace) == "Off" && traced.severity == NO_ALARM &&
               traced.status == NO_ALARM,
           "RGA:trace starts Off, with no alarm (%s)",
           alarmText(traced).c_str());
}

/* A reading of a row: stored or rejected; with a mass record in alarm
 * (massSeverity: disabled with that DISS, as a failed device leaves its
 * record). */
struct Reading {
    // Also the index of the spectrum element that testReadings inspects, so it must be a whole
    // number below nelm.
    double mass;
    double pressure;
    // Selects Feed::store or Feed::reject, and with it what is expected: the element takes the
    // pressure and readingsRejected stays, or the element stays and the count rises by one.
    bool stored;
    // 0 leaves the mass record enabled. Any other value is put into its DISS, and the record is
    // disabled for this one reading.
    short massSeverity;
};

// One row of testReadings: up to two readings laid over a background of 1e-9 Torr, and the health
// expected once a reading of mass 1 has ended that sweep.
struct ReadingCase {
    const char *what;
    Reading readings[2];
    // How many entries of readings are used; the remaining one is zero-filled and must not be
    // sent, since it would count as a reading of mass 0.
    size_t count;
    int health;
};

// Each row fills a sweep except for mass 1, adds its own readings and checks them one at a time in
// the live spectrum, then ends the sweep and checks health and sums. A sound sweep closes the row,
// so that no alarm or odd pressure carries over to the next.
void testReadings(Feed &rga, CaClient &client)
{
    testDiag("readings that are rejected, or stored with their alarm");
    const double nan = epicsNAN;
    const double inf = epicsINF;
    // The sums decide some rows. 0.009 at mass 2 with -0.005 at mass 46 leaves a total near 0.004,
    // while the high-mass sum is negative; 0.009 is also just under the MINOR limit of 0.01. Twice
    // 1e308 exceeds the largest double, about 1.8e308. Those two readings are above the MAJOR
    // limit as well, so the row also shows badSum taking precedence over majorReading, as
    // readingRejected does in the last row.
    static const ReadingCase cases[] = {
        {"a MINOR reading", {{2, minorPressure, true, 0}}, 1, minorReading},
        {"a MAJOR reading", {{28, majorPressure, true, 0}}, 1, majorReading},
        {"a MINOR and a MAJOR reading",
         {{2, minorPressure, true, 0}, {28, majorPressure, true, 0}},
         2,
         majorReading},
        {"a small negative reading", {{40, -1e-12, true, 0}}, 1, healthOk},
        {"a negative reading that makes the sums negative",
         {{46, -0.5, true, 0}},
         1,
         badSum},
        {"a negative high-mass sum with a positive total",
         {{2, 0.009, true, 0}, {46, -0.005, true, 0}},
         2,
         badSum},
        {"finite readings whose sum is infinite",
         {{46, 1e308, true, 0}, {47, 1e308, true, 0}},
         2,
         badSum},
        {"a NaN pressure", {{18, nan, false, 0}}, 1, readingRejected},
        {"an infinite pressure", {{18, inf, false, 0}}, 1, readingRejected},
        {"a pressure of -inf", {{18, -inf, false, 0}}, 1, readingRejected},
        {"an INVALID pressure record",
         {{18, invalidPressure, false, 0}},
         1,
         readingRejected},
        {"an INVALID mass record",
         {{18, 3e-9, false, INVALID_ALARM}},
         1,
         readingRejected},
        {"a MAJOR mass record",
         {{18, 3e-9, true, MAJOR_ALARM}},
         1,
         majorReading},
        /* Published INVALID at once; the sweep it ended and the next are
         * sound. */
        {"an INVALID mass record at mass 1",
         {{1, 3e-9, false, INVALID_ALARM}},
         1,
         healthOk},
        {"a rejected and a MAJOR reading",
         {{18, nan, false, 0}, {28, majorPressure, true, 0}},
         2,
         readingRejected},
    };
    /* With the database's plausible range, -1e-3 to 1e-2 Torr (the rows
     * above run with any finite pressure plausible). */
    static const ReadingCase plausibleRangeCases[] = {
        {"a pressure of 1e300", {{18, 1e300, false, 0}}, 1, readingRejected},
        {"a pressure above the plausible range",
         {{18, 2e-2, false, 0}},
         1,
         readingRejected},
        {"a pressure below the plausible range",
         {{18, -2e-3, false, 0}},
         1,
         readingRejected},
        {"pressures within the plausible range, to its lowest",
         {{2, 9e-3, true, 0}, {40, -1e-3, true, 0}},
         2,
         healthOk},
    };
    // Both tables run through one loop, the plausible-range rows after the others. Taking the
    // sizes from the arrays lets rows be added to either without touching the loop.
    const size_t caseCount = sizeof cases / sizeof cases[0];
    const size_t rangeCaseCount =
        sizeof plausibleRangeCases / sizeof plausibleRangeCases[0];
    const chid massDisabled = client.channel("RGA:mass.DISA");
    const chid massSeverity = client.channel("RGA:mass.DISS");
    const chid partial2Live = client.channel("RGA:partial2Live");
    const chid lowest = client.channel("RGA:pressureLowest");
    const chid highest = client.channel("RGA:pressureHighest");
    // Read before the loop, which overwrites both limits for each row; afterwards the database's
    // own defaults could no longer be seen.
    const double lowestDefault = caGet(lowest).value();
    const double highestDefault = caGet(highest).value();
    testOk(lowestDefault == -1e-3 && highestDefault == 1e-2,
           "the plausible range is -1e-3 to 1e-2 Torr by default (%g to %g)",
           lowestDefault, highestDefault);

    for (size_t n = 0; n < caseCount + rangeCaseCount; n++) {
        const bool databaseRange = n >= caseCount;
        // With 15 rows in cases, n from 0 to 14 picks from that table and n = 15 is the first row
        // of plausibleRangeCases.
        const ReadingCase &row =
            databaseRange ? plausibleRangeCases[n - caseCount] : cases[n];
        // Limits of -1e308 and 1e308 let the other rules be tested alone. Readings equal to a
        // limit are expected to pass: 1e308 in the first table, -1e-3 in the second. As the range
        // rows come last, the loop leaves the default range in force for the tests that follow.
        caPut(lowest, databaseRange ? -1e-3 : -1e308);
        caPut(highest, databaseRange ? 1e-2 : 1e308);
        testDiag("%s", row.what);
        // The background stops short of mass 1, so the sweep stays open while the row's readings
        // are added, and the sweep count read after the sync is a firm baseline for them.
        rga.readAllButMass1(1e-9);
        rga.sync();
        const double countBefore = rga.published().sweepCount.value();
        bool asExpected = true;
        for (size_t r = 0; r < row.count; r++) {
            const Reading &reading = row.readings[r];
            // Taken anew for each reading, not once per row, so that in a row of two readings the
            // effect of each is judged by itself.
            const double rejectedBefore = rga.rejectedCount();
            const std::vector<double> before = rga.liveSpectrum();
            if (reading.massSeverity) {
                // DISS goes first: a disabled record takes its severity from DISS when it is
                // processed, so the wanted severity has to be there before the reading arrives.
                caPut(massSeverity, reading.massSeverity);
                caPut(massDisabled, 1);
            }
            if (reading.stored)
                rga.store(reading.mass, reading.pressure);
            else
                rga.reject(reading.mass, reading.pressure);
            rga.sync();
            // Enabled again only after the sync, so the mass record is still in alarm while the
            // database handles the reading. DISS may keep its value, as it matters only while the
            // record is disabled.
            if (reading.massSeverity)
                caPut(massDisabled, 0);
            const std::vector<double> after = rga.liveSpectrum();
            const size_t m = size_t(reading.mass);
            // A stored pressure must come back bit for bit. A rejected one must leave the element
            // as the IOC last showed it, which is why the comparison is with the spectrum read
            // just before, not with the pressure that was sent.
            const bool held = reading.stored ? after[m] == reading.pressure
                                             : after[m] == before[m];
            const bool counted = rga.rejectedCount() ==
                                 rejectedBefore + (reading.stored ? 0 : 1);
            if (!held || !counted) {
                asExpected = false;
                testDiag("  mass %g pressure %g: element %.17g (was %.17g), "
                         "readingsRejected %g (was %g)",
                         reading.mass, reading.pressure, after[m], before[m],
                         rga.rejectedCount(), rejectedBefore);
            }
        }
        // The wording follows the row's first reading, but asExpected covers all of them. In the
        // mixed row the second reading is stored, and details of a mismatch come from the
        // diagnostics above.
        testOk(asExpected, "%s: %s, %s", row.what,
               row.readings[0].stored ? "stored as measured" : "not stored",
               row.readings[0].stored ? "not counted as rejected"
                                      : "counted in readingsRejected");
        // This also covers the row with a rejected reading of mass 1: a bad reading must not end a
        // sweep, even when its mass is the one that does.
        testOk(rga.published().sweepCount.value() == countBefore,
               "%s: no sweep without a stored reading of mass 1", row.what);
        // Supplies the sound mass-1 reading that closes the sweep, so the health that follows
        // reflects the row's own readings and the sums are taken over them.
        rga.endSweep(1e-9);
        const Published got = rga.published();
        testSweep(got, row.health, row.what);
        testSumsAre(got, rga, row.what);
        // Tied to the order of the table: row 0 has to remain the MINOR reading at mass 2, the
        // mass whose live value is read here.
        if (n == 0) {
            const CaValue live = caGet(partial2Live);
            testOk(live.value() == minorPressure &&
                       live.severity == MINOR_ALARM,
                   "%s at mass 2: partial2Live holds it, MINOR (%g, %s)",
                   row.what, live.value(), alarmText(live).c_str());
        }
        testSoundSweep(rga, std::string(row.what) + ", then a sound sweep");
    }
}

/* A recorded mass ends the sweep when the library rounds it to 1 (A + 0.5
 * truncated), and only then. */
void testSweepEndMasses(Feed &rga)
{
    testDiag("recorded masses around 1");
    // The edges follow from the rounding: 0.5 + 0.5 is 1.0 and 1.49 + 0.5 is 1.99, both truncated
    // to 1, whereas 0.49 + 0.5 is 0.99, giving 0, and 1.5 + 0.5 gives 2.
    static const struct {
        double mass;
        bool endsSweep;
    } masses[] = {{0.5, true},  {0.6, true},   {1.4, true},
                  {1.49, true}, {0.49, false}, {1.5, false}};
    for (size_t n = 0; n < sizeof masses / sizeof masses[0]; n++) {
        char what[64];
        sprintf(what, "a reading at mass %g", masses[n].mass);
        rga.readAllButMass1(1e-9);
        rga.sync();
        const double countBefore = rga.published().sweepCount.value();
        rga.store(masses[n].mass, 2e-9);
        rga.sync();
        const Published got = rga.published();
        // The bool adds 1 or 0, so one comparison demands exactly one more sweep for the masses
        // that end it and an unchanged count for the others.
        testOk(got.sweepCount.value() == countBefore + masses[n].endsSweep,
               "%s %s a sweep", what,
               masses[n].endsSweep ? "ends" : "does not end");
        if (masses[n].endsSweep) {
            testSweep(got, healthOk, what);
            testSumsAre(got, rga, what);
        }
        // After 0.49 and 1.5 the sweep is still open, and this call ends it; after the other
        // masses it is a whole new sweep. Either way the next row starts from a finished one.
        testSoundSweep(rga, std::string(what) + ", then a sweep");
    }
}

/* A live value posts every stored reading of its mass, the same value
 * again too. */
void testLiveRepeats(Feed &rga, CaClient &client)
{
    testDiag("a live value read twice alike");
    // Leaves partial2Live at 1e-9, so the value the monitor delivers on connecting cannot be taken
    // for one of the two readings of 4e-9.
    rga.sweep(1e-9);
    CaMonitor monitor(client.channel("RGA:partial2Live"));
    monitor.waitFor(1, 5.0);
    const double pressure = 4e-9;
    rga.store(2, pressure);
    rga.store(2, pressure);
    rga.sync();
    size_t posted = 0;
    // The first update is the value at subscription, so both readings can be in by the third.
    // Further updates may come between them, so the loop waits for up to six and recounts from
    // index 1 each time, stopping as soon as two match.
    for (size_t want = 3; posted < 2 && want <= 6; want++) {
        monitor.waitFor(want, 5.0);
        posted = 0;
        for (size_t n = 1; n < monitor.count(); n++)
            posted += monitor.updates[n].value() == pressure &&
                      monitor.updates[n].severity == NO_ALARM;
    }
    testOk(posted == 2, "partial2Live posts both readings of %g (%u posted)",
           pressure, (unsigned)posted);
}

/* A configuration broken from the IOC shell, and mended. */
struct Fault {
    // Labels the row in the messages, and names the fault again when the sweep after mending is
    // checked.
    const char *what;
    const char *field;
    const char *broken;
    // Has to restore the setting the IOC started with, since the rows after it and the later tests
    // run on the same sub record.
    const char *mended;
    int health;
};

// The changes go through the IOC's shell because clients are refused on these fields, as
// testHostilePuts checks. Each row breaks one field of RGA:scan, runs two sweeps that must alarm
// without touching the published sums, then mends the field and expects a sound sweep.
void testFaults(Feed &rga, Shell &shell)
{
    testDiag("faults of the sub record: alarm within the sweep, cleared by "
             "the next sound sweep");
    static const Fault faults[] = {
        {"another subroutine (SNAM killAllZeroes)", "SNAM", "killAllZeroes",
         "ArrayOut", sumsNotWritten},
        {"no total holder (INPD \"\")", "INPD", "", "RGA:totalHolder NPP",
         sumsNotWritten},
        {"no high-mass holder (INPE \"\")", "INPE", "",
         "RGA:highMassHolder NPP", sumsNotWritten},
        {"a subroutine that does not exist", "SNAM", "noSuchSubroutine",
         "ArrayOut", subroutineNotFound},
        {"INPC to a missing record", "INPC", "RGA:noSuchSpectrum NPP",
         "RGA:spectrum NPP", inputLinkFailed},
        {"the sub record disabled (DISA 1)", "DISA", "1", "0", storeDisabled},
    };
    for (size_t n = 0; n < sizeof faults / sizeof faults[0]; n++) {
        const Fault &fault = faults[n];
        testDiag("%s", fault.what);
        // The last sweep before the fault, read again for every row because the sound sweep that
        // closed the row before has moved the values and stamps on.
        const Published good = rga.published();
        shell.put("RGA:scan", fault.field, fault.broken);
        // The two sweeps carry different pressures, 2e-9 and 4e-9, so sums published by mistake
        // would show as changed values. The second shows that the fault stays reported and does
        // not clear by itself.
        for (int sweep = 1; sweep <= 2; sweep++) {
            char what[160];
            sprintf(what, "%s, sweep %d", fault.what, sweep);
            rga.sweep(2e-9 * sweep);
            const Published got = rga.published();
            testSweep(got, fault.health, what);
            testOk(got.total.value() == good.total.value() &&
                       sameStamp(got.total, good.total) &&
                       got.highMass.value() == good.highMass.value() &&
                       sameStamp(got.highMass, good.highMass) &&
                       got.partials[0].value() == good.partials[0].value() &&
                       sameStamp(got.partials[0], good.partials[0]) &&
                       got.sweepCount.value() == good.sweepCount.value(),
                   "%s: the last summed sweep's values and time stamps, not "
                   "counted (total %.17g, was %.17g; high mass %.17g, was "
                   "%.17g)",
                   what, got.total.value(), good.total.value(),
                   got.highMass.value(), good.highMass.value());
        }
        // Mended before the sound sweep, with no restart of the IOC between: recovery has to come
        // from the next sweep alone.
        shell.put("RGA:scan", fault.field, fault.mended);
        testSoundSweep(rga, std::string(fault.what) + " mended");
    }
}

/* The sub record disabled for part of a sweep: the reading it got then is
 * not stored, and the sweep says why though the store is enabled again
 * before it ends. Disabled while the feed stops, the stale sweep says so
 * too. */
void testStoreDisabled(Feed &rga, CaClient &client, Shell &shell)
{
    testDiag("the sub record disabled for one reading of a sweep");
    const chid scan = client.channel("RGA:scan");
    const chid spectrum = client.channel("RGA:spectrum");
    // The sweep is opened with every mass but 1, so element 18 holds 1e-9 before the store is
    // disabled and a wrongly stored 7e-9 would be noticed.
    rga.readAllButMass1(1e-9);
    rga.sync();
    shell.put("RGA:scan", "DISA", "1");
    // Sent while disabled, hence reject: the feed's own copy of the spectrum keeps the earlier
    // value, and the comparisons of the spectrum and of the sums below depend on that.
    rga.reject(18, 7e-9);
    rga.sync();
    const CaValue disabled = caGet(scan);
    const CaValue held = caGet(spectrum);
    testOk(disabled.status == DISABLE_ALARM &&
               disabled.severity == INVALID_ALARM,
           "RGA:scan disabled is DISABLE INVALID (%s)",
           alarmText(disabled).c_str());
    testOk(held.values == rga.spectrum && held.status == DISABLE_ALARM &&
               held.severity == INVALID_ALARM,
           "RGA:spectrum does not hold the reading and is DISABLE INVALID "
           "(mass 18 %g, %s)",
           held.values.at(18), alarmText(held).c_str());
    // Enabled before the mass-1 reading, so the sweep is summed normally. At its end the sub
    // record is no longer disabled, and storeDisabled can come only from what was remembered of
    // the earlier reading.
    shell.put("RGA:scan", "DISA", "0");
    rga.endSweep(1e-9);
    const Published got = rga.published();
    const std::string what =
        "a reading while disabled, the sweep ended enabled";
    testSweep(got, storeDisabled, what);
    testSumsAre(got, rga, what);
    testSoundSweep(rga, what + ", then a sound sweep");

    testDiag("the sub record disabled while the feed stops");
    // Subscribed while health is still that of a sound sweep: update 1 is the present value and
    // update 2 the change when the feed goes stale. Disabling by itself sends no reading, so the
    // wait has to outlast STALE; 3 s are added for the tick and latency.
    CaMonitor health(client.channel("RGA:health"));
    health.waitFor(1, 5.0);
    shell.put("RGA:scan", "DISA", "1");
    health.waitFor(2, stale + 3.0);
    testSweep(rga.published(), storeDisabled,
              "disabled, no reading for STALE s");
    shell.put("RGA:scan", "DISA", "0");
    testSoundSweep(rga, "enabled again after going stale");
}

/* The stale change, waited for on a monitor of the total pressure. A feed
 * that stops mid-sweep goes stale STALE s after its last reading, which
 * comes up to one sweep period (sweepSeconds) after the last sweep. */
void testStale(Feed &rga, CaClient &client, double staleSeconds,
               double sweepSeconds, const std::string &what)
{
    const chid total = client.channel(rga.prefix + "totalPressure");
    // Read before the wait and after the feed has stopped. A sweep arriving later would make the
    // comparison with the kept values and the count of updates fail.
    const Published last = rga.published();
    CaMonitor monitor(total);
    const double sweptAt = secondsOf(last.total.stamp);
    // Two updates are wanted, the value at subscription and the stale alarm. The timeout ends 2 s
    // after the latest moment accepted below, so a late alarm is measured and reported as late
    // instead of missing.
    monitor.waitFor(2, staleSeconds + sweepSeconds + 3.0);
    // Taken from the clock as soon as the update is in, because the record cannot tell: its time
    // stamp stays that of the last sweep, as checked further down. For STALE 2 and a period of 0
    // the result must lie between 2 and 3 s; for 10 and 1.01, between 10 and 12.01 s.
    const double staleAt = now();
    testOk(monitor.count() == 2 && monitor.last().severity == INVALID_ALARM &&
               monitor.last().status == STATE_ALARM,
           "%s: the total pressure goes INVALID (STATE) once", what.c_str());
    /* Not before STALE s have passed, and within a second (the 0.5 s tick
     * and the client's latency) of STALE plus the sweep period. */
    testOk(staleAt - sweptAt >= staleSeconds &&
               staleAt - sweptAt <= staleSeconds + sweepSeconds + 1.0,
           "%s: %.2f s after the last sweep (STALE %g s, sweeps of %g s)",
           what.c_str(), staleAt - sweptAt, staleSeconds, sweepSeconds);
    const Published got = rga.published();
    testSweep(got, noRecentSweep, what);
    testOk(got.total.value() == last.total.value() &&
               sameStamp(got.total, last.total) &&
               sameStamp(got.partials[0], last.partials[0]) &&
               sameStamp(got.sweepSpectrum, last.sweepSpectrum) &&
               got.sweepCount.value() == last.sweepCount.value(),
           "%s: values and time stamps of the last sweep kept", what.c_str());
    // A passing run spends the full 1.5 s here, three ticks of 0.5 s, waiting for a third update
    // that must not come. An alarm posted again at each tick would show up.
    monitor.waitFor(3, 1.5);
    testOk(monitor.count() == 2, "%s: no further update while stale",
           what.c_str());
}

/* Readings go on but no sweep ends: "No recent sweep" at STALE plus the
 * last sweep's period, not a tick (0.5 s) early; late by at most the tick
 * and a busy machine's latency. */
void testNoSweepWhileReading(Feed &rga, CaClient &client)
{
    testDiag("readings but no sweep for STALE s plus the sweep's period");
    // Two complete sweeps at least 0.8 s apart give a known period that is longer than a tick, so
    // an alarm at STALE alone could be told from one at STALE plus the period.
    rga.readAllButMass1(1e-9);
    rga.endSweep(1e-9);
    const double firstSweep = secondsOf(rga.published().total.stamp);
    caSettle(0.8);
    rga.readAllButMass1(1e-9);
    rga.endSweep(1e-9);
    const Published last = rga.published();
    const double sweptAt = secondsOf(last.total.stamp);
    // Measured from the stamps of the two sums rather than assumed to be 0.8 s, since the readings
    // and the machine's load add to it.
    const double period = sweptAt - firstSweep;
    CaMonitor monitor(client.channel(rga.prefix + "totalPressure"));
    monitor.waitFor(1, 5.0);
    // Stays 0 if the alarm does not come. The difference below is then hugely negative and fails
    // the lower bound, with no separate flag needed.
    double staleAt = 0;
    // Runs 2 s past the latest accepted moment, so that a late alarm is still timed.
    for (int n = 0; now() - sweptAt < stale + period + 5.0; n++) {
        // Masses 2 to 41 in turn, so no reading is of mass 1 and no sweep can end, while the
        // stream of readings itself does not pause for anything like STALE.
        rga.store(2 + n % 40, 1e-9);
        rga.sync();
        if (monitor.count() > 1) {
            staleAt = now();
            break;
        }
        caSettle(0.05);
    }
    const double after = staleAt - sweptAt;
    testOk(monitor.count() == 2 && monitor.last().severity == INVALID_ALARM &&
               after >= stale + period - 0.02 && after <= stale + period + 3.0,
           "no sweep while reading: stale %.2f s after the last sweep "
           "(STALE %g s plus its period %.2f s)",
           after, stale, period);
    testSweep(rga.published(), noRecentSweep, "no sweep while reading");
    testSoundSweep(rga, "no sweep while reading, then a sweep");
}

void testStaleness(Feed &rga, CaClient &client)
{
    testDiag("no sweep for STALE s");
    // The test before this one finishes with a sweep, so the last reading and the last sweep
    // practically coincide and the period passed is 0.
    testStale(rga, client, stale, 0.0, "no sweep for 2 s");
    const CaValue live = caGet(client.channel("RGA:partial2Live"));
    testOk(live.severity == INVALID_ALARM && live.status == STATE_ALARM,
           "partial2Live is INVALID (STATE) without a reading of mass 2 "
           "(%s)",
           alarmText(live).c_str());
    // The sweep contains a reading of mass 2, which is what partial2Live needs to lose its alarm;
    // the check after it relies on that.
    testSoundSweep(rga, "after going stale");
    const CaValue fresh = caGet(client.channel("RGA:partial2Live"));
    testOk(fresh.severity == NO_ALARM, "partial2Live live again (%s)",
           alarmText(fresh).c_str());
    testNoSweepWhileReading(rga, client);
}

/* One put from a client, and whether DISP must refuse it. */
struct HostilePut {
    const char *pv;
    // Used when text is NULL. An empty vector is itself a case: a put of zero elements.
    std::vector<double> values;
    const char *text; /* a string put instead when not NULL */
    // When false, the result of the put is only logged, because what counts is that the next sweep
    // comes out sound all the same.
    bool refused;
};

// Every put, refused or not, is followed by a sound sweep and a check of the spectrum's length, so
// a put that did get through is tied to its own row.
void testHostilePuts(Feed &rga, CaClient &client)
{
    testDiag("puts from a client in an IOC without the rules file");
    const std::vector<double> none;
    const std::vector<double> one(1, 5.0);
    const std::vector<double> full(nelm, 1.0);
    const HostilePut puts[] = {
        {"RGA:spectrum", none, NULL, true},
        {"RGA:spectrum", one, NULL, true},
        {"RGA:spectrum", full, NULL, true},
        {"RGA:sweepSpectrum", none, NULL, true},
        {"RGA:sweepSpectrum", one, NULL, true},
        {"RGA:scan.SNAM", none, "killAllZeroes", true},
        {"RGA:scan.INPC", none, "", true},
        {"RGA:scan.INPD", none, "", true},
        {"RGA:scan.DISA", one, NULL, true},
        {"RGA:scan.PROC", one, NULL, true},
        {"RGA:sweepCheck.CALC", none, "1", true},
        {"RGA:readingCheck.CALC", none, "1", true},
        {"RGA:reading.PROC", one, NULL, true},
        {"RGA:publishKind", one, NULL, true},
        {"RGA:totalHolder", one, NULL, true},
        {"RGA:spectrumGuard.OCAL", none, "0", true},
        {"RGA:sweepSnapshot", one, NULL, true},
        {"RGA:totalPressure", one, NULL, false},
        {"RGA:totalPressure.PROC", one, NULL, false},
        {"RGA:partial18", one, NULL, false},
        {"RGA:sweepCount", std::vector<double>(1, 1000.0), NULL, false},
        {"RGA:health", std::vector<double>(1, 0.0), NULL, false},
        {"RGA:readingsRejected", one, NULL, false},
    };
    // NORD is the number of elements in use. A put of one element that got through would leave it
    // at 1 instead of 50, a change the refusal status alone would not reveal.
    const chid nord = client.channel("RGA:spectrum.NORD");
    for (size_t n = 0; n < sizeof puts / sizeof puts[0]; n++) {
        const HostilePut &put = puts[n];
        char what[96];
        if (put.text)
            sprintf(what, "caput %s \"%s\"", put.pv, put.text);
        else
            sprintf(what, "caput -a %s %u", put.pv,
                    (unsigned)put.values.size());
        const chid channel = client.channel(put.pv);
        const int status = put.text ? caPutText(channel, put.text)
                                    : caPutValues(channel, put.values);
        // A refused row runs one testOk more than the others, so changing this flag in the table
        // also changes how many tests the program runs.
        if (put.refused)
            testOk(status != ECA_NORMAL, "%s: refused (%s)", what,
                   ca_message(status));
        else
            testDiag("%s: %s", what, ca_message(status));
        testSoundSweep(rga, std::string(what) + ", then a sweep");
        testOk(caGet(nord).value() == nelm,
               "%s: the spectrum has its %u elements", what, (unsigned)nelm);
    }
}

/* From 3.16 on a sub record cannot read an empty spectrum; the guard gives
 * it back one element, mass 0 at the floor value, before the reading is
 * stored. Only 3.16 and later take an empty array from dbpf, and 3.14 and
 * 3.15 read an empty spectrum as it is. */
void testSpectrumGuard(Feed &rga, CaClient &client, Shell &shell)
{
#if EPICS_VERSION > 3 || EPICS_REVISION >= 16
    // The condition above takes 3.16 by its revision and 7.0 by its version, though the revision
    // of 7.0 is 0; 3.15 meets neither part.
    testDiag("the spectrum emptied from inside the IOC");
    const chid spectrum = client.channel("RGA:spectrum");
    const chid nord = client.channel("RGA:spectrum.NORD");
    rga.readAllButMass1(1e-9);
    rga.sync();
    // Done from the shell because a client's put to the spectrum is refused. The sweep is still
    // open, so the next reading has to cope with the empty array.
    shell.put("RGA:spectrum", "VAL", "[]");
    testOk(caGet(nord).value() == 0, "dbpf RGA:spectrum \"[]\" empties it");
    rga.store(18, 6e-9);
    rga.sync();
    // Brings the feed's expected copy in line with what the guard writes. The other elements are
    // left alone: the test expects the readings from before the emptying to return with the full
    // length, along with 6e-9 at mass 18.
    rga.spectrum[0] = OSTREL_FLOOR_PRESSURE;
    const CaValue got = caGet(spectrum);
    testOk(got.values == rga.spectrum && got.severity == NO_ALARM,
           "the next reading is stored in all %u elements, mass 0 at the "
           "floor value (%u elements, mass 0 %g, mass 18 %g, %s)",
           (unsigned)nelm, (unsigned)got.values.size(),
           got.values.empty() ? 0.0 : got.values[0],
           got.values.size() > 18 ? got.values[18] : 0.0,
           alarmText(got).c_str());
    rga.endSweep(1e-9);
    const Published swept = rga.published();
    testSweep(swept, healthOk, "the sweep of the emptied spectrum");
    testSumsAre(swept, rga, "the sweep of the emptied spectrum");
#else
    (void)rga;
    (void)client;
    (void)shell;
    testDiag("the spectrum emptied: dbpf takes no empty array before 3.16");
#endif
}

void testFixtureFaults(CaClient &client, Shell &shell)
{
    // BAD: and LOST: are further analysers in the same IOC, each with its own feed, so their
    // lasting faults do not disturb RGA:. This is also the first time they are fed, which the
    // check before any sweep depends on.
    testDiag("a sub record that cannot bind, and a missing link target");
    Feed bad(client, "BAD:", nelm);
    testSweep(bad.published(), noRecentSweep, "BAD: before any sweep");
    bad.sweep(1e-9);
    testSweep(bad.published(), spectrumNotBound, "BAD: a sweep");

    Feed lost(client, "LOST:", nelm);
    lost.sweep(1e-9);
    testSweep(lost.published(), inputLinkFailed,
              "LOST: a sweep (INPF names no record)");
    // Unlike BAD:, this analyser is mended. NPP makes the link read its target without processing
    // it.
    shell.put("LOST:scan", "INPF", "LOST:trace NPP");
    testSoundSweep(lost, "LOST: INPF mended");
}

} // namespace

/* A stored reading of mass 1 is posted in the spectrum before the sweep it
 * ends: the spectrum holding it is no later than the sums' time stamp. */
void testSpectrumPostedFirst(Feed &rga, CaClient &client)
{
    // Valid only straight after a sweep: a later reading would post the spectrum again with a
    // newer stamp than the sums.
    const CaValue spectrum = caGet(client.channel("RGA:spectrum"));
    const CaValue total = caGet(client.channel("RGA:totalPressure"));
    // The size is tested first, so that a shorter array fails the test instead of being read past
    // its end.
    const bool holdsMass1 =
        spectrum.values.size() > 1 && spectrum.values[1] == rga.spectrum[1];
    // Seconds decide, and nanoseconds count only when the seconds are equal: 100 s and 900000000
    // ns is earlier than 101 s and 0 ns. Equal stamps pass.
    const bool notLater =
        spectrum.stamp.secPastEpoch < total.stamp.secPastEpoch ||
        (spectrum.stamp.secPastEpoch == total.stamp.secPastEpoch &&
         spectrum.stamp.nsec <= total.stamp.nsec);
    testOk(holdsMass1 && notLater,
           "the spectrum with the sweep's mass-1 reading is posted before the "
           "sweep (spectrum %.9f s, sums %.9f s)",
           spectrum.seconds(), total.seconds());
}

// The order of the calls matters: the untouched state is checked first, then the alarm limits that
// testReadings needs are put, and most tests hand on an RGA: that has just swept soundly.
void withoutRulesFile()
{
    testDiag("ostrelAlarmTest.cmd: no rules file, STALE=2");
    // Declared before the client, shell and feed, so it is destroyed after them and they do not
    // outlive the IOC they talk to.
    ExampleIoc ioc(OSTREL_PORT_ALARM_FAULTS);
    ioc.start(exampleFixtureDir(), "ostrelAlarmTest.cmd");
    CaClient client;
    Shell shell(ioc, client);
    Feed rga(client, "RGA:", nelm);

    testDisplayMetadata(client);
    testSweep(rga.published(), noRecentSweep, "before any sweep");

    /* The pressure record's alarm limits for the readings' alarms; each
     * put hands a reading of mass 0 to the database. */
    static const struct {
        const char *field;
        double value;
    } limits[] = {{"HIGH", 0.01}, {"HSV", MINOR_ALARM},
                  {"HIHI", 1.0},  {"HHSV", MAJOR_ALARM},
                  {"LOLO", -1.0}, {"LLSV", INVALID_ALARM}};
    for (size_t i = 0; i < sizeof limits / sizeof limits[0]; i++)
        caPut(client.channel(std::string("RGA:pressure.") + limits[i].field),
              limits[i].value);
    caPut(client.channel("RGA:mass.DISS"), INVALID_ALARM);
    // The pressure record is still undefined while the limits are put, so the readings they cause
    // are rejected. That is remembered until a sweep ends, and this first sweep reports it
    // although its own readings are good.
    rga.sweep(1e-9);
    testSweep(rga.published(), readingRejected,
              "a sweep after readings of a pressure never written (UDF)");
    testSoundSweep(rga, "the first sound sweep");
    testSpectrumPostedFirst(rga, client);

    testReadings(rga, client);
    testSweepEndMasses(rga);
    testLiveRepeats(rga, client);
    testFaults(rga, shell);
    testStoreDisabled(rga, client, shell);
    testSpectrumGuard(rga, client, shell);
    testStaleness(rga, client);
    testHostilePuts(rga, client);
    testFixtureFaults(client, shell);
}

/* What the rules file lets this host do, per record class. */
struct Access {
    // A record name alone means its value; with a field behind it, that field. The same record can
    // differ between the two: RGA:mass is open to feeding hosts, RGA:mass.DISA to nobody.
    const char *pv;
    bool input; /* OSTREL_INPUT: FEED hosts */
    bool tune;  /* OSTREL_TUNE: TUNE hosts; else nobody */
};

// Limits are opened through records of their own: RGA:totalPressureHIHI may be tuned, while the
// field RGA:totalPressure.HIHI is closed to all. A row with both flags false must refuse every
// host.
const Access accessTable[] = {
    {"RGA:mass", true, false},
    {"RGA:pressure", true, false},
    {"RGA:pressure.FLNK", false, false},
    {"RGA:mass.DISA", false, false},
    {"RGA:totalPressureHIHI", false, true},
    {"RGA:highMassPressureHHSV", false, true},
    {"RGA:partial18MDEL", false, true},
    {"RGA:partial2LiveHIGH", false, true},
    {"RGA:readingsIgnoredHIGH", false, true},
    {"RGA:trace", false, true},
    {"RGA:maxAge", false, true},
    {"RGA:totalPressureHIHI.OUT", false, false},
    {"RGA:totalPressure", false, false},
    {"RGA:totalPressure.HIHI", false, false},
    {"RGA:highMassPressure.HHSV", false, false},
    {"RGA:partial18.MDEL", false, false},
    {"RGA:partial2Live.HIGH", false, false},
    {"RGA:sweepCount", false, false},
    {"RGA:health", false, false},
    {"RGA:health.DISV", false, false},
    {"RGA:readingsRejected", false, false},
    {"RGA:spectrum", false, false},
    {"RGA:scan.SNAM", false, false},
    {"RGA:scan.INPC", false, false},
    {"RGA:scan.DISA", false, false},
    {"RGA:scan.PROC", false, false},
    {"RGA:sweepCheck.CALC", false, false},
    {"RGA:readingCheck", false, false},
    {"RGA:reading.PROC", false, false},
    {"RGA:ticks", false, false},
    {"RGA:sweepSnapshot", false, false},
};

static void testAccess(CaClient &client, bool feed, bool tune,
                       const std::string &what)
{
    std::string wrong;
    bool deniedAsSaid = true;
    for (size_t i = 0; i < sizeof accessTable / sizeof accessTable[0]; i++) {
        const Access &row = accessTable[i];
        const chid channel = client.channel(row.pv);
        // For a host that may feed but not tune, RGA:mass comes out writable and RGA:trace does
        // not.
        const bool writable = (row.input && feed) || (row.tune && tune);
        if (!ca_read_access(channel) ||
            bool(ca_write_access(channel)) != writable)
            wrong += std::string(" ") + row.pv;
        // Puts are tried only where they must be refused. Under rules that work, the check
        // therefore leaves the IOC unchanged and the tests after it can go on using it.
        if (!writable) {
            const int status = caPutValues(channel, std::vector<double>(1, 0));
            if (status != ECA_NOWTACCESS ||
                std::string(ca_message(status)) != "Write access denied") {
                deniedAsSaid = false;
                testDiag("  caput %s: %s", row.pv, ca_message(status));
            }
        }
    }
    testOk(wrong.empty(), "%s: everything readable, writable as listed%s%s",
           what.c_str(), wrong.empty() ? "" : "; not:", wrong.c_str());
    testOk(deniedAsSaid, "%s: every other put gets \"Write access denied\"",
           what.c_str());
}

// The two lists configure the IOC, whereas feed and tune say what the host running this test
// should be allowed under them. The caller has to keep both in step, since nothing here derives
// one from the other.
void withRulesFile(unsigned offset, const std::string &feedHosts,
                   const std::string &tuneHosts, bool feed, bool tune)
{
    const std::string what =
        "st.cmd, FEED \"" + feedHosts + "\", TUNE \"" + tuneHosts + "\"";
    testDiag("%s", what.c_str());
    ExampleIoc ioc(offset);
    // Set before start, so that the lists are in place when st.cmd is run.
    ioc.feedHosts = feedHosts;
    ioc.tuneHosts = tuneHosts;
    ioc.start(exampleBootDir(), "st.cmd");
    CaClient client;
    testAccess(client, feed, tune, what);
    // Feeding needs write access to the input records, so the sweep is tried only for a host
    // expected to have it.
    if (feed) {
        Feed rga(client, "RGA:", 101);
        testSoundSweep(rga, what + ": a sweep fed by this host");
    }
    // The 1e-3 put into the setting has to appear in a field that the table lists as closed to
    // direct puts, which shows that the IOC itself passes it on.
    if (tune) {
        const chid setting = client.channel("RGA:totalPressureHIHI");
        testOk(
            caPutValues(setting, std::vector<double>(1, 1e-3)) == ECA_NORMAL &&
                caGet(client.channel("RGA:totalPressure.HIHI")).value() == 1e-3,
            "%s: this host sets an alarm limit through its setting",
            what.c_str());
    }
}

/* st-sim.cmd as shipped: nobody may write, the simulator feeds RGA:. */
void simulatedFeed()
{
    testDiag("st-sim.cmd: the simulated feed stopped and started again");
    ExampleIoc ioc(OSTREL_PORT_ALARM_SIM);
    ioc.feedHosts = "";
    ioc.tuneHosts = "";
    ioc.start(exampleBootDir(), "st-sim.cmd");
    CaClient client;
    // Used here to read the published records and by testStale; no reading is stored through it,
    // as the simulator does the feeding.
    Feed rga(client, "RGA:", 101);
    const chid count = client.channel("RGA:sweepCount");
    CaMonitor sweeps(count);
    // The value at subscription and two sweeps: at about 1 s a sweep, 10 s leaves ample time.
    sweeps.waitFor(3, 10.0);
    testOk(sweeps.count() >= 3 && rga.published().health.value() == healthOk,
           "the simulator's sweeps arrive, health OK");
    testAccess(client, false, false, "st-sim.cmd, FEED and TUNE unset");
    // The puts just refused include ones that would disable the store or swap its subroutine, so a
    // healthy result here confirms that none took effect.
    testSweep(rga.published(), healthOk, "st-sim.cmd after the refused puts");

    ioc.command("ostrelSimulateStop RGA:");
    // The stop is confirmed by a line in the IOC's log. testStale must not start earlier, or one
    // more sweep could arrive after it has read the last one. The loop gives up after 500 waits of
    // 0.01 s, about 5 s.
    for (int waited = 0; ioc.log().find("ostrelSimulateStop: RGA: stopped") ==
                         std::string::npos;
         waited++) {
        if (waited >= 500)
            testAbort("ostrelSimulateStop did not answer");
        caSettle(0.01);
    }
    caSettle(0.1); /* the reading under way */
    /* st-sim.cmd: 101 masses at 100 readings per second. */
    testStale(rga, client, defaultStale, 101 / 100.0, "ostrelSimulateStop");
    const double countStale = caGet(count).value();
    ioc.command("ostrelSimulate RGA:, 100");
    // Counted after the command, so updates from before the restart are not taken for new ones.
    // Two more sweeps need about 2 s of the 5 s allowed.
    const size_t updates = sweeps.count();
    sweeps.waitFor(updates + 2, 5.0);
    const Published got = rga.published();
    testSweep(got, healthOk, "ostrelSimulate again");
    // Only an increase is asked for, as the number of sweeps by now depends on timing.
    testOk(got.sweepCount.value() > countStale, "the sweeps are counted again");
}
