/* The module's database in the example IOC, as operators' displays and
 * archivers see it over Channel Access: st.cmd as shipped, a sub record
 * that cannot bind beside an analyser with a short spectrum, and st-two.cmd's
 * two analysers. st.cmd's trace switch prints what the subroutine does on
 * the IOC console, which the test reads once the IOC has exited (its
 * standard output, a file, is flushed then). */

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelDefaultGases.h"
#include "ostrelExampleIoc.h"
#include "ostrelReference.h"

namespace
{

// The value a mass holds until its first reading; Analyser fills its expected spectrum with it, so
// a test can compare whole spectra before each mass has been read.
const double floorPressure = OSTREL_FLOOR_PRESSURE;
// shippedExample takes the entry at index 2 for mass 18, so the order of this list matters and not
// just its content. Each mass here must also have a partial record in the databases the tests
// load.
const std::vector<int> partialMasses = ostrelDefaultGasMasses();
// Initialised after partialMasses because it stands below it in the same file; moved above, it
// would take the size of a vector not yet constructed.
const size_t partialCount = partialMasses.size();

// Mass 18 with prefix "RGA:" gives "RGA:partial18". The buffer holds "partial", up to eight digits
// and the terminating null.
std::string partialName(const std::string &prefix, int mass)
{
    char name[16];
    sprintf(name, "partial%d", mass);
    return prefix + name;
}

/* One analyser's mass and pressure records, and the spectrum the library
 * should hold after the readings fed through them. */
class Analyser
{
  public:
    // The initialisers read the parameter prefix, which hides the member of that name. nelm must
    // be the NELM the IOC really uses, for the sums and the trace are worked out over that many
    // elements.
    Analyser(CaClient &client, const std::string &prefix, size_t nelm)
        : prefix(prefix), spectrum(nelm, floorPressure),
          mass(client.channel(prefix + "mass")),
          pressure(client.channel(prefix + "pressure"))
    {
    }

    /* A reading as device support makes it: the mass, then the pressure.
     * The library stores it at the mass rounded to the nearest integer. */
    void read(double massValue, double value)
    {
        // The pressure put is the one that completes a reading, so the mass has to be in place
        // first; the other way round the value would be stored at the previous reading's mass.
        caPut(mass, massValue);
        caPut(pressure, value);
        // Keeps the expected spectrum in step with the IOC: a mass of 1.49 rounds to 1 and changes
        // element 1. The rounded mass must be from 0 to nelm - 1, as the index is not checked.
        spectrum[size_t(ostrelMassNumber(massValue))] = value;
    }

    /* Masses 0 and 2 to NELM-1, with pressure(mass); no sweep. */
    template <class Pressure> void readAllButMass1(Pressure pressureAt)
    {
        // Mass 1 is left to the caller because reading it ends the sweep: a test can look at the
        // records before that, then call read(1, ...) to have the sums made.
        for (size_t m = 0; m < spectrum.size(); m++)
            if (m != 1)
                read(int(m), pressureAt(int(m)));
    }

    /* The sums the library writes, in its order. */
    double total() const
    {
        // Worked out from the expected spectrum at the time of the call, so take it after the
        // reading that ends the sweep and before the next one. Adding in the library's order gives
        // the same rounding, which lets the tests compare with == instead of a tolerance.
        return ostrelTotalPressure(&spectrum[0], spectrum.size());
    }
    double highMass() const
    {
        return ostrelHighMassPressure(&spectrum[0], spectrum.size());
    }

    const std::string prefix;
    // Public because the tests compare it, whole or by element, with what the IOC serves; read()
    // is what changes it.
    std::vector<double> spectrum;

  private:
    // Looked up once in the constructor and used again for each reading.
    chid mass;
    chid pressure;
};

// Pressures for a sweep with four large peaks over a small background, each a fixed function of
// its mass so that a run can be repeated exactly.
double residualGas(int mass)
{
    switch (mass) {
    case 2:
        return 2.2e-9;
    case 18:
        return 1.0e-8;
    case 28:
        return 1.6e-9;
    case 44:
        return 5.0e-10;
    default:
        // Neighbouring masses differ, so a value stored one element off shows: mass 45 gives 3e-13
        // * (1 + 3) = 1.2e-12 and mass 46 gives 1.5e-12.
        return 3e-13 * (1 + mass % 7);
    }
}

double otherGas(int mass)
{
    // Chosen apart from residualGas so that a mix-up between two analysers shows: mass 18 is 1e-12
    // * (1 + 7) = 8e-12 here and 1.0e-8 there.
    return 1e-12 * (1 + mass % 11);
}

bool isNan(double value)
{
    // NaN is the one double that is not equal to itself, so an == test against an expected value
    // can never find it.
    return value != value;
}

bool noAlarm(const CaValue &value)
{
    return value.status == NO_ALARM && value.severity == NO_ALARM;
}

bool udfInvalid(const CaValue &value)
{
    // The alarm of a record that has had no value yet. Status and severity are both asked for,
    // since a record can be INVALID for other reasons, as those in failedBinding are.
    return value.status == UDF_ALARM && value.severity == INVALID_ALARM;
}

void testNoComplaints(const ExampleIoc &ioc, const char *script)
{
    // One test however many complaints there are, so the plan's count holds; the complaints
    // themselves are printed as diagnostics. Call it after ioc.stop(), when the log is complete.
    const std::vector<std::string> found = complaints(ioc.log());
    testOk(found.empty(), "%s: no complaint on the IOC console", script);
    for (size_t i = 0; i < found.size(); i++)
        testDiag("  %s", found[i].c_str());
}

void testHolds(const CaValue &got, double expected, const std::string &name)
{
    // Exact equality is meant: the value passes as a double, and %.17g prints enough digits to
    // tell two neighbouring doubles apart when it fails.
    testOk(got.value() == expected && noAlarm(got),
           "%s = %.17g with no alarm (got %.17g, status %d, severity %d)",
           name.c_str(), expected, got.value(), got.status, got.severity);
}

/* A sweep that did not read every mass again: "Incomplete sweep". */
void testHoldsIncomplete(const CaValue &got, double expected,
                         const std::string &name)
{
    // The right value with no alarm fails here, just as a value with this alarm fails in
    // testHolds, so each sweep in a test must be known to be complete or not.
    testOk(got.value() == expected && got.status == STATE_ALARM &&
               got.severity == MINOR_ALARM,
           "%s = %.17g, STATE MINOR (got %.17g, status %d, severity %d)",
           name.c_str(), expected, got.value(), got.status, got.severity);
}

void testUdfInvalid(chid channel)
{
    // Looks once and does not wait: right for a record that should not have changed, but after a
    // reading that might change it let the updates settle first.
    const CaValue got = caGet(channel);
    testOk(udfInvalid(got), "%s is UDF INVALID (status %d, severity %d)",
           ca_name(channel), got.status, got.severity);
}

/* RGA:health's states that these tests reach. */
enum { healthOk = 0, spectrumNotBound = 10, storeDisabled = 11 };

void testHealth(chid health, int expected)
{
    // Compares the state number alone; a caller that cares for the severity checks it separately,
    // as refusedSizes does.
    const CaValue got = caGet(health);
    testOk(got.value() == expected, "%s is state %d (got %g)", ca_name(health),
           expected, got.value());
}

/* ArrayOut's trace of a reading: its header, and for mass 1 the spectrum
 * after it (a line break after each value whose index is not a multiple
 * of 10). */
std::string traceOf(int mass, double pressure, const Analyser &analyser)
{
    // Uses the analyser's expected spectrum as it is now, so call it straight after the reading it
    // describes; a later reading would change the values in the text.
    const size_t nelm = analyser.spectrum.size();
    char text[128];
    // NORD is expected to equal NELM at each reading, even when few masses have been read.
    sprintf(text, "\n\nmass=%d\tpressure=%e  NELM=%u  NORD=%u\n\n", mass,
            pressure, (unsigned)nelm, (unsigned)nelm);
    std::string trace = text;
    // For other masses the condition fails at once and the header is the whole text. Element 0 is
    // not printed.
    for (size_t index = 1; mass == 1 && index < nelm; index++) {
        sprintf(text, "%e", analyser.spectrum[index]);
        trace += text;
        // Value 9 ends its line, but value 10 has no break after it, so values 10 and 11 stand on
        // one line with nothing between them.
        if (index % 10 != 0)
            trace += '\n';
    }
    return trace;
}

/* Updates after the value at connection. */
size_t newUpdates(const CaMonitor &monitor)
{
    // A monitor's first event is the value at connection, so a count of 4 means three updates.
    // That event must have come: at a count of 0 the unsigned result would wrap to a huge number.
    return monitor.count() - 1;
}

/* The channel's value once it is at least least (within 10 s). */
double valueOnceAtLeast(chid channel, double least)
{
    double value = caGet(channel).value();
    // 200 tries of 0.05 s make the 10 s. On a timeout the last value is returned, not an error, so
    // the caller has to compare it; a NaN ends the wait at once, as it is not less than anything.
    for (int tries = 0; value < least && tries < 200; tries++) {
        caSettle(0.05);
        value = caGet(channel).value();
    }
    return value;
}

/* What a client prints of a count, with the Base's caget. */
std::string cagetPrints(const std::string &options, const std::string &pv)
{
    // The command goes through the shell unquoted, so options and pv must hold no characters that
    // the shell treats specially.
    const std::string command =
        std::string(OSTREL_BASE_BIN "/caget ") + options + " " + pv;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        testAbort("cannot run %s", command.c_str());
    std::string printed;
    // An int and not a char, so that EOF stays distinct from any byte that is read.
    int c;
    // Keeps the first line without its line break. If caget fails it prints no value to this pipe,
    // and the caller's comparison fails.
    while ((c = fgetc(pipe)) != EOF && c != '\n')
        printed += char(c);
    pclose(pipe);
    return printed;
}

/* A count as the IOC reaches it after 2^33 sweeps (its counter set from the
 * shell, which DISP refuses too, then one sweep): every digit in every client,
 * as an int64in where Base has one. */
void testCountPast32Bits(ExampleIoc &ioc, CaClient &client, Analyser &rga)
{
    testDiag("a count past 2^32 (no 32-bit integer holds it)");
    // Call this after the checks of small counts: it leaves RGA:sweepCount at 2^33 + 1 for the
    // rest of the run.
    const chid sweepCount = client.channel("RGA:sweepCount");
    // The three commands go in this order: DISP off to let the value in, the value, then DISP on
    // again so that the record refuses puts as before.
    ioc.command("dbpf RGA:sweepCounter.DISP 0");
    ioc.command("dbpf RGA:sweepCounter 8589934592");
    ioc.command("dbpf RGA:sweepCounter.DISP 1");
    // The shell works on its own time, so wait until the counter holds 2^33 before the sweep.
    // Otherwise the sweep could be counted on the old value and then be overwritten.
    valueOnceAtLeast(client.channel("RGA:sweepCounter"), 8589934592.0);
    // Mass 1 ends a sweep and adds one: 8589934592 becomes 8589934593.
    rga.read(1, 5e-10);
    const double count = valueOnceAtLeast(sweepCount, 8589934593.0);
    // A double holds whole numbers exactly up to 2^53. Cut to 32 bits this count would be 1, and a
    // single-precision float would round it to 8589934592, so either loss shows.
    testOk(count == 8589934593.0,
           "RGA:sweepCount counts on from 2^33 to 2^33 + 1 exactly (%.0f)",
           count);
    const char *const digits = "8589934593";
    testOk(caGetString(sweepCount) == digits,
           "as a string from the IOC it shows every digit: %s",
           caGetString(sweepCount).c_str());
    // Two routes to the digits: with -s the IOC makes the string, with -f0 caget formats the
    // number itself.
    static const char *const forms[] = {"-t -s", "-t -f0"};
    for (size_t i = 0; i < sizeof forms / sizeof forms[0]; i++) {
        const std::string printed = cagetPrints(forms[i], "RGA:sweepCount");
        testOk(printed == digits, "caget %s RGA:sweepCount prints %s", forms[i],
               printed.c_str());
    }
    static const char *const counts[] = {
        "RGA:sweepCount", "RGA:readingsRejected", "RGA:readingsIgnored"};
    for (size_t i = 0; i < sizeof counts / sizeof counts[0]; i++) {
        const std::string type =
            caGetString(client.channel(std::string(counts[i]) + ".RTYP"));
        testOk(type == OSTREL_COUNT_TYPE, "%s is an " OSTREL_COUNT_TYPE " (%s)",
               counts[i], type.c_str());
    }
}

void shippedExample()
{
    testDiag("st.cmd: RGA:, 101 masses, fed over CA");
    ExampleIoc ioc(OSTREL_PORT_DATABASE_SHIPPED);
    ioc.start(exampleBootDir(), "st.cmd");
    // Outlives the block below, because the trace texts are gathered while the client runs and
    // looked for in the log after the IOC has stopped.
    std::vector<std::string> traced;
    {
        CaClient client;
        Analyser rga(client, "RGA:", 101);
        const chid spectrum = client.channel("RGA:spectrum");
        const chid sweepSpectrum = client.channel("RGA:sweepSpectrum");
        const chid total = client.channel("RGA:totalPressure");
        const chid highMass = client.channel("RGA:highMassPressure");
        const chid sweepCount = client.channel("RGA:sweepCount");
        std::vector<chid> partials(partialCount);
        for (size_t i = 0; i < partialCount; i++)
            partials[i] = client.channel(partialName("RGA:", partialMasses[i]));

        /* Every reading posts the spectrum here; ostrelPerReadingTest
         * checks the default rate. */
        caPut(client.channel("RGA:spectrumRate"), 0);

        testDiag("before the first reading");
        testUdfInvalid(spectrum);
        testUdfInvalid(sweepSpectrum);
        testUdfInvalid(sweepCount);
        for (size_t i = 0; i < partialCount; i++)
            testUdfInvalid(partials[i]);

        // Subscribed before the first reading, so that each monitor's first event is the value at
        // connection and what follows comes from the readings.
        CaMonitor spectrumMonitor(spectrum);
        CaMonitor totalMonitor(total);
        CaMonitor highMassMonitor(highMass);
        // Index 2 is mass 18 in partialMasses.
        CaMonitor partial18Monitor(partials[2]);
        CaMonitor sweepCountMonitor(sweepCount);

        testDiag("the first sweep's readings, mass 1 last");
        rga.read(18, 2e-9);
        // Two events: the one at connection and the one this reading posts.
        spectrumMonitor.waitFor(2, 2.0);
        testOk(newUpdates(spectrumMonitor) == 1 &&
                   spectrumMonitor.last().values[18] == 2e-9 &&
                   noAlarm(spectrumMonitor.last()),
               "the first reading posts the spectrum, with no alarm");
        testUdfInvalid(total);
        testUdfInvalid(highMass);

        // Starts at 1 for mass 18, already read. With 101 masses the loop adds 99, leaving 100;
        // mass 1 is not counted in it.
        size_t readings = 1;
        bool eachPosted = true;
        for (size_t m = 0; m < rga.spectrum.size(); m++) {
            if (m == 1 || m == 18)
                continue;
            rga.read(int(m), residualGas(int(m)));
            readings++;
            // Each update is awaited before the next reading, so it can be matched to its mass.
            // The first time round 2 readings are done and 3 events expected, one being the
            // connection's. After a failure the && skips the remaining waits of 2 s, while the
            // readings go on.
            eachPosted =
                eachPosted &&
                spectrumMonitor.waitFor(readings + 1, 2.0) == readings + 1 &&
                spectrumMonitor.last().values[m] == rga.spectrum[m] &&
                noAlarm(spectrumMonitor.last());
        }
        testOk(eachPosted,
               "each of the other %u readings posts one spectrum update, "
               "holding it, with no alarm",
               (unsigned)readings - 1);
        testOk(spectrumMonitor.last().values == rga.spectrum,
               "the spectrum holds every reading, the floor at mass 1");
        // An update that should not come cannot be waited for; this gives a wrong one time to
        // arrive before the counts are checked.
        caSettle(0.2);
        testOk(newUpdates(totalMonitor) == 0 &&
                   newUpdates(highMassMonitor) == 0 &&
                   newUpdates(partial18Monitor) == 0,
               "no sum or partial pressure updates before the first sweep");
        testUdfInvalid(total);
        testUdfInvalid(highMass);

        testDiag("mass 1: the first sweep");
        // Every mass has now been read, so the sweep is complete and its records are expected with
        // no alarm.
        rga.read(1, 5e-10);
        totalMonitor.waitFor(2, 2.0);
        highMassMonitor.waitFor(2, 2.0);
        partial18Monitor.waitFor(2, 2.0);
        testOk(newUpdates(totalMonitor) == 1 &&
                   newUpdates(highMassMonitor) == 1,
               "each sum posts one update");
        testHolds(totalMonitor.last(), rga.total(), "RGA:totalPressure");
        testHolds(highMassMonitor.last(), rga.highMass(),
                  "RGA:highMassPressure");
        for (size_t i = 0; i < partialCount; i++)
            testHolds(caGet(partials[i]), rga.spectrum[partialMasses[i]],
                      ca_name(partials[i]));
        const CaValue snapshot = caGet(sweepSpectrum);
        testOk(snapshot.values == rga.spectrum && noAlarm(snapshot),
               "RGA:sweepSpectrum is the spectrum the sums were taken from");
        testHolds(caGet(sweepCount), 1.0, "RGA:sweepCount");

        testDiag("a reading mid-sweep, then two more sweeps");
        rga.read(18, 3e-9);
        // 103 events: the connection's, the 100 counted in readings, mass 1 of the first sweep and
        // this reading.
        spectrumMonitor.waitFor(readings + 3, 2.0);
        caSettle(0.2);
        testOk(spectrumMonitor.last().values[18] == 3e-9 &&
                   newUpdates(totalMonitor) == 1 &&
                   newUpdates(partial18Monitor) == 1,
               "it posts the spectrum but not the sweep's records");
        // This sweep read masses 18 and 1 alone. The other masses keep the first sweep's values,
        // which rga.total() includes too, but the records say the sweep was incomplete.
        rga.read(1, 5e-10);
        totalMonitor.waitFor(3, 2.0);
        partial18Monitor.waitFor(3, 2.0);
        testHoldsIncomplete(totalMonitor.last(), rga.total(),
                            "the second sweep's RGA:totalPressure");
        testHoldsIncomplete(partial18Monitor.last(), 3e-9,
                            "the second sweep's RGA:partial18");
        // 1.49 rounds to 1 and so ends a sweep. With the pressure unchanged no value differs,
        // which shows that the records post once a sweep and not just on a change.
        rga.read(1.49, 5e-10);
        // Four events: the one at connection and one for each of the three sweeps.
        totalMonitor.waitFor(4, 2.0);
        highMassMonitor.waitFor(4, 2.0);
        partial18Monitor.waitFor(4, 2.0);
        sweepCountMonitor.waitFor(4, 2.0);
        testOk(newUpdates(totalMonitor) == 3 &&
                   newUpdates(highMassMonitor) == 3 &&
                   newUpdates(partial18Monitor) == 3 &&
                   newUpdates(sweepCountMonitor) == 3,
               "a sweep that changes nothing (mass 1.49, the same pressure) "
               "still posts each sweep's record");
        testHoldsIncomplete(sweepCountMonitor.last(), 3.0, "RGA:sweepCount");

        testCountPast32Bits(ioc, client, rga);

        testDiag("RGA:trace On for a reading and a sweep, then Off");
        const chid trace = client.channel("RGA:trace");
        caPut(trace, 1);
        rga.read(18, 4.5e-9);
        // Taken at once, while the expected spectrum is what the IOC has just printed; the text
        // for mass 1 below then includes this 4.5e-9 at mass 18.
        traced.push_back(traceOf(18, 4.5e-9, rga));
        rga.read(1, 5.5e-10);
        traced.push_back(traceOf(1, 5.5e-10, rga));
        caPut(trace, 0);
        // These two pressures are used nowhere else in this run, so finding either in the log
        // would mean that a reading was traced with the switch Off.
        rga.read(18, 6.5e-9);
        rga.read(1, 7.5e-10);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0 when its shell's "
                            "input ends");
    const std::string log = ioc.log();
    bool printed = true;
    for (size_t i = 0; i < traced.size(); i++)
        printed = printed && log.find(traced[i]) != std::string::npos;
    testOk(printed,
           "with RGA:trace On the subroutine prints each reading and, at "
           "mass 1, the spectrum on the IOC console");
    // The search texts are the pressures as %e prints them in traceOf: 6.5e-9 becomes
    // 6.500000e-09.
    testOk(log.find("pressure=6.500000e-09") == std::string::npos &&
               log.find("pressure=7.500000e-10") == std::string::npos,
           "with RGA:trace Off again it prints nothing");
    testNoComplaints(ioc, "st.cmd");
}

/* The NELMs ostrelDatabaseTestFaults.cmd loads that are refused. */
const struct {
    // Looked for anywhere in a console line, so no other analyser's prefix may end in one of
    // these: a "NONE:" would be counted as "ONE:" too.
    const char *prefix;
    // Text, not a number, because the console line quotes it as it was given. 1 and 100002 lie
    // just outside the range of 2 to 100001.
    const char *nelm;
} refusedNelms[] = {{"NEG:", "-5"},
                    {"ZERO:", "0"},
                    {"ONE:", "1"},
                    {"OVER:", "100002"},
                    {"HUGE:", "2000000000"}};

/* A binding that fails: the record and the sweep's records say so, and
 * no sum is ever written. */
void failedBinding(CaClient &client)
{
    CaValue got;
    Analyser bad(client, "BAD:", 101);
    const chid badScan = client.channel("BAD:scan");
    const chid badSpectrum = client.channel("BAD:spectrum");

    // The subroutine has to be asked to run before its record can show the alarm, hence a reading
    // first.
    bad.read(18, 2e-9);
    got = caGet(badScan);
    testOk(got.status == SOFT_ALARM && got.severity == INVALID_ALARM,
           "BAD:scan is SOFT INVALID after a reading (status %d, "
           "severity %d)",
           got.status, got.severity);
    got = caGet(badSpectrum);
    testOk(got.status == DISABLE_ALARM && got.severity == INVALID_ALARM,
           "BAD:spectrum is DISABLE INVALID (status %d, severity %d)",
           got.status, got.severity);
    // Mass 1 would end the sweep on a working analyser, so the checks below show that the sums
    // stay unwritten even then.
    bad.read(1, 5e-10);
    testHealth(client.channel("BAD:health"), spectrumNotBound);
    const char *const neverSummed[] = {"BAD:totalPressure",
                                       "BAD:highMassPressure", "BAD:partial18"};
    for (size_t i = 0; i < sizeof neverSummed / sizeof neverSummed[0]; i++) {
        got = caGet(client.channel(neverSummed[i]));
        // NaN needs isNan, as an == would fail. The status is printed but not checked.
        testOk(isNan(got.value()) && got.severity == INVALID_ALARM,
               "%s is NaN, INVALID (status %d, severity %d)", neverSummed[i],
               got.status, got.severity);
    }
    got = caGet(client.channel("BAD:sweepCount"));
    testOk(got.value() == 0.0 && got.status == STATE_ALARM &&
               got.severity == INVALID_ALARM,
           "BAD:sweepCount is 0, STATE INVALID (status %d, severity %d)",
           got.status, got.severity);
}

/* A reading's record that cannot bind its records takes no readings. */
void refusedReadings(CaClient &client)
{
    Analyser split(client, "SPLIT:", 101);
    split.read(18, 2e-9);
    const CaValue reading = caGet(client.channel("SPLIT:reading"));
    testOk(reading.status == SOFT_ALARM && reading.severity == INVALID_ALARM,
           "SPLIT:reading is SOFT INVALID after a reading (status %d, "
           "severity %d)",
           reading.status, reading.severity);
    const CaValue spectrum = caGet(client.channel("SPLIT:spectrum"));
    // The size is checked first, so that element 18 is not looked up in a shorter array.
    testOk(spectrum.values.size() == 101 && spectrum.values[18] != 2e-9,
           "and SPLIT:spectrum did not take it");
}

/* Spectra of 30, 2 and 100001 elements: the sums, and the gases beyond
 * the spectrum. */
void otherSizes(CaClient &client)
{
    CaValue got;
    Analyser small(client, "SMALL:", 30);
    // All 30 masses are read, 0 to 29, so the sweep is complete and testHolds can ask for no
    // alarm.
    small.readAllButMass1(residualGas);
    small.read(1, 5e-10);
    testHolds(caGet(client.channel("SMALL:totalPressure")), small.total(),
              "SMALL:totalPressure");
    testHolds(caGet(client.channel("SMALL:highMassPressure")), 0.0,
              "SMALL:highMassPressure, with no mass from 45 up,");
    for (size_t i = 0; i < partialCount; i++) {
        const int mass = partialMasses[i];
        const chid partial = client.channel(partialName("SMALL:", mass));
        // Element 29 is the last; a gas at mass 30 or above has no element to take its value from.
        if (mass < 30) {
            testHolds(caGet(partial), small.spectrum[mass], ca_name(partial));
        } else {
            got = caGet(partial);
            testOk(got.status == LINK_ALARM && got.severity == INVALID_ALARM &&
                       isNan(got.value()),
                   "%s, beyond the spectrum, is NaN, LINK INVALID",
                   ca_name(partial));
        }
    }

    Analyser smallest(client, "MIN:", 2);
    // With two elements, masses 0 and 1 are a complete sweep.
    smallest.read(0, 3e-9);
    smallest.read(1, 5e-10);
    testHolds(caGet(client.channel("MIN:totalPressure")), smallest.total(),
              "MIN:totalPressure, at NELM 2,");
    Analyser largest(client, "MAX:", 100001);
    // Steps of 997 sample the spectrum with 101 readings, from mass 2 to 99702, instead of 100001;
    // the last element, 100000, is read on its own below.
    for (int mass = 2; mass < 100001; mass += 997)
        largest.read(mass, 1e-12 * mass);
    largest.read(100000, 2e-9);
    largest.read(1, 5e-10);
    testOk(ca_element_count(client.channel("MAX:spectrum")) == 100001,
           "MAX:spectrum has 100001 elements");
    // Compared by value alone, since testHolds would also ask for no alarm and this sweep left
    // most masses unread.
    testOk(caGet(client.channel("MAX:totalPressure")).value() ==
               largest.total(),
           "MAX:totalPressure, at NELM 100001, is the sum of its spectrum");
}

/* NELMs out of range: the store disabled, the health says so. */
void refusedSizes(CaClient &client)
{
    CaValue got;
    for (size_t i = 0; i < sizeof refusedNelms / sizeof refusedNelms[0]; i++) {
        const std::string prefix = refusedNelms[i].prefix;
        // Two elements, as the refused analysers' spectra have, which is just enough for read() to
        // keep mass 1.
        Analyser refused(client, prefix, 2);
        refused.read(1, 5e-10);
        got = caGet(client.channel(prefix + "health"));
        testOk(got.value() == storeDisabled && got.severity == INVALID_ALARM &&
                   ca_element_count(client.channel(prefix + "spectrum")) == 2,
               "%shealth reads Store disabled, INVALID, its spectrum 2 "
               "elements (got state %g, severity %d)",
               prefix.c_str(), got.value(), got.severity);
    }
}

/* The console: one line refuses each NELM, and the failed binding is
 * reported at start-up. */
void faultsOnConsole(const ExampleIoc &ioc)
{
    std::vector<std::string> lines;
    std::istringstream log(ioc.log());
    // Lines that begin with the 14 characters "dbLoadRecords ", blank included, are left out: one
    // that holds a prefix would be counted below as a line naming the analyser.
    for (std::string line; std::getline(log, line);)
        if (line.compare(0, 14, "dbLoadRecords ") != 0)
            lines.push_back(line);
    for (size_t i = 0; i < sizeof refusedNelms / sizeof refusedNelms[0]; i++) {
        const std::string prefix = refusedNelms[i].prefix;
        const std::string expected =
            "ostrel: analyser " + prefix + " refused: NELM \"" +
            refusedNelms[i].nelm +
            "\" is not a whole number from 2 to 100001; " + prefix +
            "scan is disabled and stores nothing";
        // Both conditions are needed: exact finds the expected line, and naming == 1 shows that no
        // second line mentions the analyser.
        size_t naming = 0;
        bool exact = false;
        for (size_t j = 0; j < lines.size(); j++)
            if (lines[j].find(prefix) != std::string::npos) {
                naming++;
                exact = exact || lines[j] == expected;
            }
        testOk(naming == 1 && exact,
               "one console line refuses %s's NELM %s (%u lines name it)",
               prefix.c_str(), refusedNelms[i].nelm, unsigned(naming));
    }
    const std::vector<std::string> found = complaints(ioc.log());
    bool reported = false;
    // Both texts must be in the same complaint; two separate ones do not count.
    for (size_t i = 0; i < found.size(); i++)
        reported = reported ||
                   (found[i].find("BAD:scan") != std::string::npos &&
                    found[i].find("sub: init_record") != std::string::npos);
    testOk(reported, "the refused binding was reported at start-up");
    // Two messages, each of two literals joined by the compiler; the comma between them matters,
    // and the loop's bound of 2 goes with it. In this function the name hides the function
    // refusedReadings.
    const char *const refusedReadings[] = {
        "SPLIT:reading: SPLIT:readingCheck.INPD is not a database link; it "
        "takes no readings",
        "SOLO:reading: SOLO:readingCheck is not in this record's lock set; it "
        "takes no readings"};
    for (size_t i = 0; i < 2; i++) {
        /* "P:reading:" */
        const std::string prefix(refusedReadings[i],
                                 strchr(refusedReadings[i], ' '));
        // The prefix runs to the first blank, as "SPLIT:reading:". Its last colon keeps lines that
        // name just SPLIT:readingCheck from being counted.
        size_t naming = 0;
        bool exact = false;
        for (size_t j = 0; j < lines.size(); j++)
            if (lines[j].find(prefix) != std::string::npos) {
                naming++;
                exact = exact || lines[j] == refusedReadings[i];
            }
        testOk(naming == 1 && exact, "one console line: %s (%u lines name %s)",
               refusedReadings[i], unsigned(naming), prefix.c_str());
    }
}

void faults()
{
    testDiag("a binding that fails, and NELM=30");
    ExampleIoc ioc(OSTREL_PORT_DATABASE_FAULTS);
    ioc.start(exampleFixtureDir(), "ostrelDatabaseTestFaults.cmd");
    {
        CaClient client;
        // Each of these four uses analysers with prefixes of their own, so the readings of one do
        // not disturb the checks of another.
        failedBinding(client);
        refusedReadings(client);
        otherSizes(client);
        refusedSizes(client);
    }
    testOk(ioc.stop() == 0, "the IOC exits when asked, NELMs out of range "
                            "or not");
    faultsOnConsole(ioc);
}

void twoAnalysers()
{
    testDiag("st-two.cmd: RGA1: and RGA2: from one substitutions file");
    ExampleIoc ioc(OSTREL_PORT_DATABASE_TWO);
    ioc.start(exampleBootDir(), "st-two.cmd");
    {
        CaClient client;
        // The sizes must match the NELMs in st-two.cmd's database; as they differ, a spectrum
        // bound to the wrong analyser would show in its element count.
        Analyser first(client, "RGA1:", 101);
        Analyser second(client, "RGA2:", 201);
        const chid firstSpectrum = client.channel("RGA1:spectrum");
        const chid secondSpectrum = client.channel("RGA2:spectrum");
        const chid firstTotal = client.channel("RGA1:totalPressure");
        const chid secondTotal = client.channel("RGA2:totalPressure");
        testOk(ca_element_count(firstSpectrum) == 101 &&
                   ca_element_count(secondSpectrum) == 201,
               "RGA1:spectrum has 101 elements, RGA2:spectrum 201");

        // Subscribed before RGA1: is fed, so that anything posted on RGA2: by mistake is seen.
        CaMonitor secondSpectrumMonitor(secondSpectrum);
        CaMonitor secondTotalMonitor(secondTotal);
        CaMonitor secondPartialMonitor(client.channel("RGA2:partial18"));
        first.readAllButMass1(residualGas);
        first.read(1, 5e-10);
        testHolds(caGet(firstTotal), first.total(), "RGA1:totalPressure");
        caSettle(0.2);
        testOk(newUpdates(secondSpectrumMonitor) == 0 &&
                   newUpdates(secondTotalMonitor) == 0 &&
                   newUpdates(secondPartialMonitor) == 0,
               "RGA1:'s sweep posts nothing of RGA2:'s");
        testUdfInvalid(secondTotal);

        // Subscribed after RGA1:'s sweep, so its values are in the connection event and any later
        // update would come from RGA2:'s readings.
        CaMonitor firstSpectrumMonitor(firstSpectrum);
        CaMonitor firstTotalMonitor(firstTotal);
        second.readAllButMass1(otherGas);
        second.read(1, 7e-10);
        testHolds(caGet(secondTotal), second.total(), "RGA2:totalPressure");
        // otherGas gives 8e-12 at mass 18, while RGA1: was fed 1.0e-8 there.
        testHolds(caGet(client.channel("RGA2:partial18")), second.spectrum[18],
                  "RGA2:partial18");
        caSettle(0.2);
        testOk(newUpdates(firstSpectrumMonitor) == 0 &&
                   newUpdates(firstTotalMonitor) == 0,
               "RGA2:'s sweep posts nothing of RGA1:'s");
        testOk(caGet(firstSpectrum).values == first.spectrum &&
                   caGet(firstTotal).value() == first.total(),
               "RGA1:'s spectrum and sums are as RGA1:'s readings left them");
    }
    testOk(ioc.stop() == 0, "st-two.cmd: the IOC exits with status 0");
    testNoComplaints(ioc, "st-two.cmd");
}

} // namespace

MAIN(ostrelDatabaseTest)
{
    // Has to equal the number of tests run, here 91: 46 in shippedExample, 35 in faults and 10 in
    // twoAnalysers. Each default gas is tested three times, twice on RGA: and once on SMALL:, so
    // the total rests on there being seven; one more gas needs 3 more.
    testPlan(65 + 2 + 3 + 5 + 1 + 5 + 1 + 4 + 5);
    exampleCaPrepare(OSTREL_PORT_DATABASE_REPEATER);
    // Each scenario starts and stops an IOC of its own on its own port, so none depends on the
    // records another left.
    shippedExample();
    faults();
    twoAnalysers();
    return testDone();
}
