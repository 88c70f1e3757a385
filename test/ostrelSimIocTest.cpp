/* The example IOC with its simulated analyser: st-sim.cmd must produce
 * sweeps with no input at all, and ostrelSimulate must refuse what it
 * cannot do with a message that says why. */

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelReference.h"

namespace
{

// Three sweeps are checked in detail, but five updates are waited for, as checking starts at index
// 2: the loop in shippedSimulator covers updates 2, 3 and 4.
const size_t sweepsWatched = 3;

bool noAlarm(const CaValue &value)
{
    return value.status == NO_ALARM && value.severity == NO_ALARM;
}

/* The update of monitor taken in the same sweep as at, if any. */
const CaValue *sameSweep(const CaMonitor &monitor, const CaValue &at)
{
    // Updates are matched by time stamp and not by index, since two channels need not have the
    // same number of updates. Sweeps come about a second apart, so a window of 0.05 s cannot reach
    // the neighbouring one. The pointer goes into monitor.updates, so use it before more updates
    // are added.
    for (size_t i = 0; i < monitor.updates.size(); i++)
        if (std::fabs(monitor.updates[i].seconds() - at.seconds()) < 0.05)
            return &monitor.updates[i];
    return NULL;
}

// A plain search of the whole log. Only a text that ends in a newline is tied to the end of its
// line.
bool hasLine(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

// Runs the shipped script without sending it anything, collects updates by monitors, then judges
// the collected sweeps one by one. The console log is judged last.
void shippedSimulator()
{
    testDiag("st-sim.cmd: RGA: fed by the simulated analyser");
    ExampleIoc ioc(OSTREL_PORT_SIM_IOC_SHIPPED);
    ioc.start(exampleBootDir(), "st-sim.cmd");
    {
        // This block destroys the client and its monitors before the IOC is told to stop.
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
        // The total has already set the pace, so the other channels need only a short wait for
        // what belongs to the same sweeps.
        sweepSpectrum.waitFor(wanted, 2.0);
        partial18.waitFor(wanted, 2.0);
        sweepCount.waitFor(wanted, 2.0);

        bool counted = true;
        // Neighbours are compared, not absolute numbers, as sweeps may have been counted before
        // the client connected: 4, 5, 6 passes, while 4, 6 or 5, 5 fails.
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
            // The pointers and the array's size are tested before anything is read through them.
            // The sums are worked out again from the very values of RGA:sweepSpectrum, so they are
            // compared with == and no tolerance. The array is indexed by mass from 0, so
            // values[18] is mass 18.
            if (snapshot && high && water && !snapshot->values.empty() &&
                sum.value() == ostrelTotalPressure(&snapshot->values[0],
                                                   snapshot->values.size()) &&
                high->value() ==
                    ostrelHighMassPressure(&snapshot->values[0],
                                           snapshot->values.size()) &&
                water->value() == snapshot->values[18])
                consistent++;
            // The limits themselves are excluded: a total of 2e-8 with water at 1e-8 counts, a
            // total of exactly 1e-8 does not.
            if (water && sum.value() > 1e-8 && sum.value() < 3e-8 &&
                water->value() > 5e-9 && water->value() < 2e-8)
                plausible++;
            if (noAlarm(sum) && high && noAlarm(*high) && water &&
                noAlarm(*water))
                quiet++;
            // Only posts strictly between the previous sum's time stamp and this one are counted,
            // which leaves out a post stamped together with either sum. The index i - 1 is valid
            // because i starts at 2.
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
    // The log is read after the IOC has exited, so anything printed during its shutdown is judged
    // too.
    const std::vector<std::string> found = complaints(ioc.log());
    testOk(found.empty(), "st-sim.cmd: no complaint on the IOC console");
    for (size_t i = 0; i < found.size(); i++)
        testDiag("  %s", found[i].c_str());
}

// The start-up script issues the commands, good and bad, at the IOC's own shell. This function
// checks their effect over Channel Access while the IOC runs, then looks for each expected message
// in the log after it has stopped.
void commands()
{
    testDiag("ostrelSimulate's and ostrelSimulateMixture's arguments");
    ExampleIoc ioc(OSTREL_PORT_SIM_IOC_COMMANDS);
    ioc.start(exampleFixtureDir(), "ostrelSimIocTestCommands.cmd");
    {
        CaClient client;
        CaMonitor sweepCount(client.channel("SIM:sweepCount"));
        // At 1000 readings per second a sweep of 11 masses takes 11 ms, so nearly all of the 20 s
        // is there for the start-up and the commands in the script.
        testOk(sweepCount.waitFor(4, 20.0) >= 4,
               "the simulator, stopped, refused a rate of 1e-9 and resumed, "
               "sweeps SIM:'s 11 masses");
        const CaValue sweep = caGet(client.channel("SIM:sweepSpectrum"));
        // Mass 10 is the last of the 11 masses 0 to 10. An array of another length gives 0, which
        // fails the range check below.
        const double peak = sweep.values.size() == 11 ? sweep.values[10] : 0;
        testOk(peak > 4.5e-9 && peak < 5.5e-9,
               "it reads the mixture given while it was stopped: mass 10 "
               "%g Torr (5e-9 given)",
               peak);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0, simulator running");

    // The expected text goes on to the refused number and the newline. Without that newline the
    // message for 0 would also be found in the one for 0.5.
    const std::string rates = "ostrelSimulate: readings per second must be "
                              "from 1 to 1e+06 (default 100), not ";
    const std::string mixture = "ostrelSimulateMixture SIM: refused: ";
    const std::string library = exampleTop() + "/db/ostrelGasLibrary.txt";
    const struct {
        std::string message;
        const char *what;
    } expected[] = {
        {"ostrelSimulate: call it after iocInit", "before iocInit"},
        {"Usage: ostrelSimulate prefix", "no prefix"},
        {"ostrelSimulate: no record NONE:mass", "an unknown prefix"},
        {rates + "-5\n", "a negative rate"},
        {rates + "nan\n", "a NaN rate"},
        {rates + "2e6\n", "a rate too high"},
        {rates + "0\n", "a rate of 0"},
        {rates + "0.5\n", "a rate below 1"},
        {rates + "1e-9\n", "a rate below 1 while stopped"},
        {"ostrelSimulate: SIM: sweeps masses 0 to 10, 1000 readings per "
         "second",
         "good arguments"},
        {"ostrelSimulate: SIM: is already simulated", "a second simulator"},
        {mixture + "it is being simulated; stop it first "
                   "(ostrelSimulateStop)\n",
         "a mixture while it runs"},
        {mixture + "cannot open " + exampleTop() +
             "/db/nosuch.txt: No such file or directory\n",
         "a missing library"},
        {mixture + "no gas 'Zz' in the library\n", "an unknown gas"},
        {mixture + "'N2=-1e-9': the pressure is not a finite number of at "
                   "least 0\n",
         "a negative pressure"},
        {mixture + "gas N2 given twice\n", "a gas given twice"},
        {mixture + "the peak at mass 11 is beyond SIM:spectrum, masses 0 to "
                   "10\n",
         "a peak at NELM"},
        {mixture + "the peak at mass 12 is beyond SIM:spectrum, masses 0 to "
                   "10\n",
         "a peak beyond NELM, before iocInit"},
        {"ostrelSimulateMixture: SIM: will read a mixture of " + library +
             " when it resumes\n",
         "a mixture while stopped"},
        {"ostrelSimulate: SIM: resumes, 1000 readings per second",
         "the resume"},
    };
    const std::string log = ioc.log();
    const size_t count = sizeof expected / sizeof expected[0];
    // Each message may stand anywhere in the log; their order is not checked.
    for (size_t i = 0; i < count; i++) {
        /* A message that ends in \n must be the whole end of its line. */
        const std::string &message = expected[i].message;
        // The newline is cut off so that the test's description stays on one line. A message
        // without one is shown whole, as find then returns npos and substr takes everything.
        const std::string shown = message.substr(0, message.find('\n'));
        testOk(hasLine(log, message), "%s: \"%s\"", expected[i].what,
               shown.c_str());
    }
    testOk(log.find("ostrelSimulateMixture SIM:: ") == std::string::npos &&
               log.find(":0: ") == std::string::npos,
           "no message names its command twice or a line 0");
}

/* The shipped scripts that need asyn name it with ostrelRequire, which
 * stops an IOC that lacks a module in one line. */
void requiredModule()
{
    testDiag("ostrelRequire: a module the IOC lacks");
    ExampleIoc ioc(OSTREL_PORT_SIM_IOC_REQUIRE);
    ioc.start(exampleFixtureDir(), "ostrelSimIocTestRequire.cmd");
    testOk(ioc.stop() == 1, "the IOC stops with status 1");
    const std::string log = ioc.log();
    // The second half makes sure the script really ended there: a later iocInit would leave its
    // name in the log.
    testOk(hasLine(log, "ostrelRequire: this start-up script needs "
                        "frobnicator, which this IOC does not know (it knows "
                        "asyn and autosave); stopping\n") &&
               !hasLine(log, "iocInit"),
           "it says why in one line, and nothing after it runs");
    static const char *const needAsyn[] = {"st-stream.cmd", "st-sweep.cmd",
                                           "st-analysis-tcp.cmd"};
    for (size_t i = 0; i < 3; i++) {
        // The shipped scripts are read as text and not run. A script that cannot be opened gives
        // an empty string, in which the search below finds nothing, so its test fails.
        std::ifstream file((exampleBootDir() + "/" + needAsyn[i]).c_str());
        std::ostringstream text;
        text << file.rdbuf();
        const std::string script = text.str();
        // The newlines at both ends demand a line that holds this command alone, so a mention in a
        // comment or an indented one does not count.
        const size_t require = script.find("\nostrelRequire \"asyn\"\n");
        // Where a script has no drvAsynIPPortConfigure, find returns npos, the largest size_t, and
        // the position of ostrelRequire is still below it.
        testOk(require != std::string::npos &&
                   require < script.find("drvAsynIPPortConfigure"),
               "%s requires asyn before its first asyn command", needAsyn[i]);
    }
}

} // namespace

MAIN(ostrelSimIocTest)
{
    // The plan must equal the number of testOk calls made: 8 in shippedSimulator, 24 in commands
    // (4 of its own and one for each of 20 messages) and 5 in requiredModule, 37 in all. A new
    // message in the table raises it by one.
    testPlan(37);
    exampleCaPrepare(OSTREL_PORT_SIM_IOC_REPEATER);
    shippedSimulator();
    commands();
    requiredModule();
    return testDone();
}
