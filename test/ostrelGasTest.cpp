/* A site's own gases and their live values, in the example IOC over
 * Channel Access: ostrelGasTest.cmd loads the module's source and core and
 * the eight gases of ostrelGasTestGases.substitutions, the default seven
 * and Ne at mass 20 (NAME partial20), whose live values go stale after 2 s
 * without a reading of their mass. */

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

const double floorPressure = OSTREL_FLOOR_PRESSURE;
const double staleSeconds = 2;

struct Gas {
    int mass;
    const char *name;
    const char *label;
};

const Gas gases[] = {
    {2, "partial2", "H2"},      {4, "partial4", "He"},
    {18, "partial18", "H2O"},   {20, "partial20", "Ne"},
    {28, "partial28", "N2/CO"}, {32, "partial32", "O2"},
    {40, "partial40", "Ar"},    {44, "partial44", "CO2"},
};
const size_t gasCount = sizeof gases / sizeof gases[0];
const size_t neon = 3;

std::string caGetString(chid channel)
{
    char value[MAX_STRING_SIZE] = {0};
    if (ca_get(DBR_STRING, channel, value) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL)
        testAbort("ca_get %s failed", ca_name(channel));
    return value;
}

/* Updates after the value at connection. */
size_t newUpdates(const CaMonitor &monitor)
{
    return monitor.count() - 1;
}

bool isNan(double value)
{
    return value != value;
}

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
        : spectrum(101, floorPressure), mass(client.channel("RGA:mass")),
          pressure(client.channel("RGA:pressure"))
    {
    }

    /* A reading: the mass, then the pressure. */
    void read(int massValue, double value)
    {
        caPut(mass, massValue);
        caPut(pressure, value);
    }

    /* A reading the core stores. */
    void store(int massValue, double value)
    {
        read(massValue, value);
        spectrum[massValue] = value;
    }

    /* Writes a field of the pressure record. Its limits process it (and
     * so make a reading): with mass 0, which no gas has. */
    void tunePressure(const chid field, double value)
    {
        caPut(mass, 0);
        caPut(field, value);
    }

    /* Every mass but 1, then mass 1: one sweep. */
    void sweep(double scale)
    {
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
    for (size_t i = 0; i < gasCount; i++) {
        partials.push_back(client.channel(std::string("RGA:") + gases[i].name));
        monitors.push_back(new CaMonitor(partials[i]));
    }
    CaMonitor neonLive(client.channel("RGA:partial20Live"));
    const CaValue before = neonLive.last();
    testOk(isNan(before.value()) && before.severity == INVALID_ALARM,
           "RGA:partial20Live is NaN, INVALID before a reading of mass 20 "
           "(%g, severity %s)",
           before.value(), severityName(before.severity));

    for (int sweep = 1; sweep <= 2; sweep++) {
        rga.sweep(sweep);
        bool eachOnce = true, eachValue = true;
        for (size_t i = 0; i < gasCount; i++) {
            monitors[i]->waitFor(size_t(sweep) + 1, 2.0);
            eachOnce = eachOnce && newUpdates(*monitors[i]) == size_t(sweep);
            const CaValue &got = monitors[i]->last();
            if (got.value() != rga.spectrum[gases[i].mass] ||
                got.severity != NO_ALARM) {
                testDiag("  %s = %g, severity %s; mass %d read %g",
                         ca_name(partials[i]), got.value(),
                         severityName(got.severity), gases[i].mass,
                         rga.spectrum[gases[i].mass]);
                eachValue = false;
            }
        }
        testOk(eachOnce, "sweep %d: each of the eight gases posts once", sweep);
        testOk(eachValue,
               "sweep %d: each holds its mass's reading with no alarm, "
               "partial20 mass 20's",
               sweep);
    }
    /* Besides, it may post that it is stale before its first reading. */
    std::vector<double> read;
    for (size_t i = 1; i < neonLive.count(); i++)
        if (neonLive.updates[i].severity == NO_ALARM)
            read.push_back(neonLive.updates[i].value());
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
    };
    static const Graded graded[] = {
        {2e-6, MINOR_ALARM},
        {2e-5, MAJOR_ALARM},
        {5e-9, NO_ALARM},
    };
    for (size_t i = 0; i < sizeof graded / sizeof graded[0]; i++) {
        const size_t count = live.count();
        rga.store(20, graded[i].pressure);
        live.waitFor(count + 1, 2.0);
        const CaValue &got = live.last();
        testOk(live.count() == count + 1 && got.value() == graded[i].pressure &&
                   got.severity == graded[i].severity,
               "reading %g: live %g, severity %s (want %s)", graded[i].pressure,
               got.value(), severityName(got.severity),
               severityName(graded[i].severity));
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

void staleness(CaClient &client, Analyser &rga)
{
    testDiag("mass 20 not read for %g s, mass 4 read every 0.5 s",
             staleSeconds);
    CaMonitor live(client.channel("RGA:partial20Live"));
    CaMonitor heliumLive(client.channel("RGA:partial4Live"));
    rga.store(20, 7e-9);
    live.waitFor(2, 2.0);
    const CaValue fresh = live.last();
    const epicsTime readAt = epicsTime::getCurrent();

    double staleAfter = -1;
    while (staleAfter < 0) {
        const double waited = epicsTime::getCurrent() - readAt;
        if (waited > staleSeconds + 3)
            break;
        rga.store(4, 1e-10);
        caSettle(0.5);
        for (size_t i = 2; i < live.count() && staleAfter < 0; i++)
            if (live.updates[i].severity == INVALID_ALARM)
                staleAfter = waited;
    }
    testOk(staleAfter >= staleSeconds - 0.5,
           "RGA:partial20Live goes stale after about %g s (%.1f s)",
           staleSeconds, staleAfter);
    const CaValue &stale = live.last();
    testOk(stale.severity == INVALID_ALARM && stale.status == STATE_ALARM &&
               stale.value() == fresh.value() &&
               stale.seconds() == fresh.seconds(),
           "stale: STATE INVALID, keeping %g and its time stamp (status %d, "
           "severity %s, %g)",
           fresh.value(), stale.status, severityName(stale.severity),
           stale.value());
    testOk(heliumLive.last().severity == NO_ALARM &&
               heliumLive.last().value() == 1e-10,
           "RGA:partial4Live, read meanwhile, is not stale");

    const size_t count = live.count();
    rga.store(20, 8e-9);
    live.waitFor(count + 1, 2.0);
    testOk(live.last().value() == 8e-9 && live.last().severity == NO_ALARM,
           "the next reading of mass 20 is live again, with no alarm");
}

} // namespace

MAIN(ostrelGasTest)
{
    testPlan(24);
    exampleCaPrepare(OSTREL_PORT_GAS_REPEATER);
    ExampleIoc ioc(OSTREL_PORT_GAS_IOC);
    ioc.start(exampleFixtureDir(), "ostrelGasTest.cmd");
    {
        CaClient client;
        Analyser rga(client);
        gasesPerSweep(client, rga);
        liveValues(client, rga);
        staleness(client, rga);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    const std::vector<std::string> found = complaints(ioc.log());
    testOk(found.empty(), "no complaint on the IOC console");
    for (size_t i = 0; i < found.size(); i++)
        testDiag("  %s", found[i].c_str());
    return testDone();
}
