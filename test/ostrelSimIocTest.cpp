/* The example IOC with its simulated analyser: st-sim.cmd must produce
 * sweeps with no input at all, and ostrelSimulate must refuse what it
 * cannot do with a message that says why. */

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelReference.h"

namespace
{

const size_t sweepsWatched = 3;

bool noAlarm(const CaValue &value)
{
    return value.status == NO_ALARM && value.severity == NO_ALARM;
}

/* The update of monitor taken in the same sweep as at, if any. */
const CaValue *sameSweep(const CaMonitor &monitor, const CaValue &at)
{
    for (size_t i = 0; i < monitor.updates.size(); i++)
        if (std::fabs(monitor.updates[i].seconds() - at.seconds()) < 0.05)
            return &monitor.updates[i];
    return NULL;
}

bool hasLine(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

void shippedSimulator()
{
    testDiag("st-sim.cmd: RGA: fed by the simulated analyser");
    ExampleIoc ioc(OSTREL_PORT_SIM_IOC_SHIPPED);
    ioc.start(exampleBootDir(), "st-sim.cmd");
    {
        CaClient client;
        CaMonitor spectrum(client.channel("RGA:spectrum"));
        CaMonitor sweepSpectrum(client.channel("RGA:sweepSpectrum"));
        CaMonitor total(client.channel("RGA:totalPressure"));
        CaMonitor highMass(client.channel("RGA:highMassPressure"));
        CaMonitor partial18(client.channel("RGA:partial18"));
        CaMonitor sweepCount(client.channel("RGA:sweepCount"));

        /* The first sweep covers a spectrum the simulator has only begun
         * to fill; watch the ones after the next. */
        const size_t wanted = sweepsWatched + 2;
        testOk(total.waitFor(wanted, 20.0) >= wanted,
               "the simulated analyser completes sweeps with no input");
        sweepSpectrum.waitFor(wanted, 2.0);
        partial18.waitFor(wanted, 2.0);
        sweepCount.waitFor(wanted, 2.0);

        bool counted = true;
        for (size_t i = 1; i < sweepCount.updates.size(); i++)
            counted = counted && sweepCount.updates[i].value() ==
                                     sweepCount.updates[i - 1].value() + 1;
        testOk(counted, "RGA:sweepCount counts each sweep once");

        size_t consistent = 0, plausible = 0, quiet = 0, spectrumPosts = 0;
        for (size_t i = 2; i < wanted; i++) {
            const CaValue &sum = total.updates[i];
            const CaValue *snapshot = sameSweep(sweepSpectrum, sum);
            const CaValue *high = sameSweep(highMass, sum);
            const CaValue *water = sameSweep(partial18, sum);
            if (snapshot && high && water && !snapshot->values.empty() &&
                sum.value() == ostrelTotalPressure(&snapshot->values[0],
                                                   snapshot->values.size()) &&
                high->value() ==
                    ostrelHighMassPressure(&snapshot->values[0],
                                           snapshot->values.size()) &&
                water->value() == snapshot->values[18])
                consistent++;
            if (water && sum.value() > 1e-8 && sum.value() < 3e-8 &&
                water->value() > 5e-9 && water->value() < 2e-8)
                plausible++;
            if (noAlarm(sum) && high && noAlarm(*high) && water &&
                noAlarm(*water))
                quiet++;
            const double from = total.updates[i - 1].seconds();
            for (size_t j = 0; j < spectrum.updates.size(); j++) {
                const double at = spectrum.updates[j].seconds();
                if (at > from && at < sum.seconds())
                    spectrumPosts++;
            }
        }
        testOk(consistent == sweepsWatched,
               "each sweep's sums and partial pressure are those of its "
               "RGA:sweepSpectrum, bit for bit (%u of %u)",
               (unsigned)consistent, (unsigned)sweepsWatched);
        testOk(plausible == sweepsWatched,
               "each sweep reads a residual gas: total 1e-8 to 3e-8 Torr, "
               "water 5e-9 to 2e-8 Torr (%u of %u); last %g and %g",
               (unsigned)plausible, (unsigned)sweepsWatched,
               total.last().value(), partial18.last().value());
        testOk(quiet == sweepsWatched,
               "the sums and partial pressure carry no alarm (%u of %u)",
               (unsigned)quiet, (unsigned)sweepsWatched);
        /* About a second a sweep, at RGA:spectrumRate's 5 posts a
         * second. */
        testOk(spectrumPosts >= sweepsWatched * 2,
               "RGA:spectrum posts the readings between sweeps (%u updates "
               "in %u sweeps of 101 readings)",
               (unsigned)spectrumPosts, (unsigned)sweepsWatched);
    }
    testOk(ioc.stop() == 0,
           "the IOC, simulator running, exits with status 0 when its "
           "shell's input ends");
    const std::vector<std::string> found = complaints(ioc.log());
    testOk(found.empty(), "st-sim.cmd: no complaint on the IOC console");
    for (size_t i = 0; i < found.size(); i++)
        testDiag("  %s", found[i].c_str());
}

void commands()
{
    testDiag("ostrelSimulate's arguments");
    ExampleIoc ioc(OSTREL_PORT_SIM_IOC_COMMANDS);
    ioc.start(exampleFixtureDir(), "ostrelSimIocTestCommands.cmd");
    {
        CaClient client;
        CaMonitor sweepCount(client.channel("SIM:sweepCount"));
        testOk(sweepCount.waitFor(4, 10.0) >= 4,
               "the one simulator started sweeps SIM:'s 11 masses");
    }
    ioc.stop();

    static const struct {
        const char *message;
        const char *what;
    } expected[] = {
        {"ostrelSimulate: call it after iocInit", "before iocInit"},
        {"Usage: ostrelSimulate prefix", "no prefix"},
        {"ostrelSimulate: no record NONE:mass", "an unknown prefix"},
        {"at most 1e+06, not -5", "a negative rate"},
        {"at most 1e+06, not nan", "a NaN rate"},
        {"at most 1e+06, not 2e+06", "a rate too high"},
        {"ostrelSimulate: SIM: sweeps masses 0 to 10, 1000 readings per "
         "second",
         "good arguments"},
        {"ostrelSimulate: SIM: is already simulated", "a second simulator"},
    };
    const std::string log = ioc.log();
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; i++)
        testOk(hasLine(log, expected[i].message), "%s: \"%s\"",
               expected[i].what, expected[i].message);
}

} // namespace

MAIN(ostrelSimIocTest)
{
    testPlan(17);
    exampleCaPrepare(OSTREL_PORT_SIM_IOC_REPEATER);
    shippedSimulator();
    commands();
    return testDone();
}
