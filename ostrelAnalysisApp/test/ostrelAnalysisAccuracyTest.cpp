/* The fit's accuracy on simulated mixtures through a real IOC: the example
 * IOC's simulated analyser reads a mixture of the default gas library's
 * gases (ostrelSimulateMixture, 1 % noise) fast, and tally records loaded
 * beside the analysis count in the IOC, once per fitted sweep, what the
 * fit reported against what was mixed: each gas's relative error, absent
 * gases reported above 1 % of the sum, the air-leak indicator, unidentified
 * peaks, poor fits. At least 1 000 sweeps per mixture, counted in the IOC,
 * so that no sweep is missed or counted twice. */

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelGasLibrary.h"

namespace
{

const int sweepsWanted = 1000;
/* The tallies start after the first sweeps: the simulator starts at mass
 * 0, so the first sweep holds masses 0 and 1 only. */
const int sweepsSkipped = 2;

struct Run {
    const char *name;
    unsigned serverOffset;
    const char *mixture;
    int airLeak;          /* expected in every sweep; -1 not checked */
    bool unexplainedPeak; /* a peak no library gas explains is mixed in */
    bool libraryOff;      /* the IOC's fragments 10 % above the simulator's */
};

const char airAndWater[] = "H2O=6e-9 H2=1e-9 N2=1.56e-9 O2=4.2e-10 "
                           "Ar=1.86e-11 CO2=2e-10 CO=2e-10";
const char waterOnly[] = "H2O=6e-9 H2=2e-9 CO=3e-10 CO2=2e-10 CH4=5e-11";

const Run runs[] = {
    {"air", OSTREL_PORT_ANALYSIS_ACCURACY_AIR, airAndWater, 1, false, false},
    /* A small leak: air 5.3 % of the sum. */
    {"air5", OSTREL_PORT_ANALYSIS_ACCURACY_AIR5,
     "H2O=8e-9 H2=1e-9 N2=3.9e-10 O2=1.05e-10 Ar=4.65e-12", 1, false, false},
    {"water", OSTREL_PORT_ANALYSIS_ACCURACY_WATER, waterOnly, 0, false, false},
    {"every", OSTREL_PORT_ANALYSIS_ACCURACY_EVERY,
     "H2=2e-9 He=5e-10 CH4=3e-10 H2O=3e-9 Ne=4e-10 N2=1e-9 CO=8e-10 "
     "C2H6=2e-10 O2=1.5e-10 Ar=3e-10 CO2=6e-10 oil=1.5e-10",
     -1, false, false},
    /* Acetone: 43 and 58, which no gas of the library explains. */
    {"acetone", OSTREL_PORT_ANALYSIS_ACCURACY_ACETONE,
     "H2O=6e-9 H2=2e-9 CO=3e-10 CO2=2e-10 CH4=5e-11 43:1.8e-10 58:5e-11", -1,
     true, false},
    {"off", OSTREL_PORT_ANALYSIS_ACCURACY_OFF, airAndWater, -1, false, true},
};

std::string here()
{
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer))
        testAbort("getcwd failed");
    return buffer;
}

/* The record name of a gas after P, as db/ostrelAnalysisGases.substitutions
 * names it: fit and the gas with a capital. */
std::string recordOf(const char *gas)
{
    std::string name = std::string("fit") + gas;
    name[3] = static_cast<char>(toupper(static_cast<unsigned char>(name[3])));
    return name;
}

/* The library with every peak but each gas's base peak 10 % higher. */
std::string libraryOff(const OstrelGasLibrary &library)
{
    std::ostringstream text;
    text.precision(17);
    for (int g = 0; g < library.gasCount; g++) {
        const OstrelGas &gas = library.gases[g];
        text << "gas " << gas.name << " sensitivity " << gas.sensitivity
             << " peaks";
        for (int p = 0; p < gas.peakCount; p++) {
            double height = gas.peaks[p].height;
            text << " " << gas.peaks[p].mass << ":"
                 << 100 * (height < 1 ? 1.1 * height : height);
        }
        text << "\n";
    }
    return text.str();
}

std::string calc(const std::string &name, const std::string &inputs,
                 const std::string &expression, const std::string &next)
{
    return "record(calc, \"$(P)" + name + "\") {\n" + inputs +
           "    field(CALC, \"" + expression + "\")\n" +
           (next.empty() ? "" : "    field(FLNK, \"$(P)" + next + "\")\n") +
           "}\n";
}

std::string input(char which, const std::string &link)
{
    return std::string("    field(INP") + which + ", \"" + link + " NPP\")\n";
}

/* The tally records of a run: after the last fitted gas, tallyGate is 1
 * for a sweep that counts (fitted, not one of the first), and each tally
 * adds that sweep's share. */
std::string tallyDatabase(const OstrelGasLibrary &library,
                          const OstrelMixture &mixture)
{
    std::string db = "record(fanout, \"$(P)fitGasesDone\") {\n"
                     "    field(FLNK, \"$(P)tallyGate\")\n}\n";
    char gate[64];
    snprintf(gate, sizeof gate, "A>=%d&&B<3", sweepsSkipped);
    db += calc("tallyGate",
               input('A', "$(P)sweepCount") + input('B', "$(P)fitStatus"), gate,
               "tallySweeps");
    struct Tally {
        const char *name;
        const char *link;
        const char *expression;
    };
    const Tally tallies[] = {
        {"tallySweeps", 0, "B?A+1:A"},
        {"tallyOk", "$(P)fitStatus", "B?A+(C=0):A"},
        {"tallyAirLeak", "$(P)airLeak", "B?A+(C=1):A"},
        {"tallyFlagged", "$(P)fitUnidentifiedCount", "B?A+(C>0):A"},
        {"tallyUnexplained", "$(P)fitUnexplained", "B?A+C:A"},
        {"tallyPoor", "$(P)fitUnexplained", "B?A+(C>D):A"},
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < sizeof tallies / sizeof tallies[0]; i++)
        names.push_back(tallies[i].name);
    for (int g = 0; g < library.gasCount; g++)
        names.push_back("tally" + recordOf(library.gases[g].name));
    names.push_back("");
    for (size_t i = 0; i + 1 < names.size(); i++) {
        std::string inputs =
            input('A', "$(P)" + names[i]) + input('B', "$(P)tallyGate");
        std::string expression;
        if (i < sizeof tallies / sizeof tallies[0]) {
            if (tallies[i].link)
                inputs += input('C', tallies[i].link);
            if (names[i] == "tallyPoor")
                inputs += input('D', "$(P)fitPoorLimit");
            expression = tallies[i].expression;
        } else {
            /* A gas: its relative error when mixed in, else whether it is
             * reported above 1 % of the sum. */
            int g = static_cast<int>(i - sizeof tallies / sizeof tallies[0]);
            std::string gas = recordOf(library.gases[g].name);
            double p = mixture.pressure[g];
            char text[96];
            if (p > 0) {
                inputs += input('C', "$(P)" + gas);
                snprintf(text, sizeof text, "B?A+ABS(C-%.6g)/%.6g:A", p, p);
            } else {
                inputs += input('C', "$(P)" + gas + "Fraction");
                snprintf(text, sizeof text, "B?A+(C>0.01):A");
            }
            expression = text;
        }
        db += calc(names[i], inputs, expression, names[i + 1]);
    }
    return db;
}

double valueOf(CaClient &client, const std::string &name)
{
    return caGet(client.channel(name)).value();
}

/* Polls name until it has not changed for settle seconds. */
double settled(CaClient &client, const std::string &name, double settle)
{
    double last = valueOf(client, name);
    for (int i = 0; i < 100; i++) {
        caSettle(settle);
        double now = valueOf(client, name);
        if (now == last)
            return now;
        last = now;
    }
    testAbort("%s still changes", name.c_str());
    return last;
}

void check(const Run &run, const OstrelGasLibrary &library,
           const std::string &dir)
{
    OstrelMixture mixture;
    char error[ostrelGasErrorSize];
    if (!ostrelMixtureParse(&library, run.mixture, run.name, &mixture, error,
                            sizeof error))
        testAbort("%s", error);
    writeFile(dir + "/" + run.name + ".db", tallyDatabase(library, mixture));
    std::string fitLibrary = exampleTop() + "/db/ostrelGasLibrary.txt";
    if (run.libraryOff) {
        fitLibrary = dir + "/" + run.name + ".gases";
        writeFile(fitLibrary, libraryOff(library));
    }
    setenv("OSTREL_TEST_RUN", run.name, 1);
    setenv("OSTREL_TEST_MIXTURE", run.mixture, 1);
    setenv("OSTREL_TEST_FIT_LIBRARY", fitLibrary.c_str(), 1);

    testDiag("%s: %s%s", run.name, run.mixture,
             run.libraryOff ? ", fitted with a library 10 % off" : "");
    ExampleIoc ioc(run.serverOffset);
    ioc.start(exampleTop() + "/ostrelAnalysisApp/test",
              "ostrelAnalysisAccuracyTest.cmd");
    CaClient client;
    chid sweeps = client.channel("RGA:tallySweeps");
    for (int i = 0; i < 1200 && caGet(sweeps).value() < sweepsWanted; i++)
        caSettle(0.05);
    ioc.command("ostrelSimulateStop RGA:");
    const double n = settled(client, "RGA:tallySweeps", 0.3);
    testOk(n >= sweepsWanted, "%s: %.0f sweeps fitted", run.name, n);
    if (n < 1)
        return;

    const double unexplained = valueOf(client, "RGA:tallyUnexplained") / n;
    const double poor = valueOf(client, "RGA:tallyPoor") / n;
    const double limit = valueOf(client, "RGA:fitPoorLimit");
    if (run.libraryOff) {
        testOk(unexplained > limit && poor >= 0.95,
               "%s: mean unexplained fraction %.4f above the poor-fit limit "
               "%g, poor fit in %.1f %% of sweeps",
               run.name, unexplained, limit, 100 * poor);
    } else {
        if (!run.unexplainedPeak)
            testOk(poor <= 0.01,
                   "%s: mean unexplained fraction %.4f, poor fit (above %g) in "
                   "%.1f "
                   "%% of sweeps",
                   run.name, unexplained, limit, 100 * poor);

        double sum = 0;
        for (int g = 0; g < library.gasCount; g++)
            sum += mixture.pressure[g];
        for (int g = 0; g < library.gasCount; g++) {
            const char *gas = library.gases[g].name;
            const double share =
                valueOf(client, "RGA:tally" + recordOf(gas)) / n;
            const double p = mixture.pressure[g];
            if (p > 0.01 * sum) {
                const bool shared =
                    std::string(gas) == "N2" || std::string(gas) == "CO";
                testOk(share <= (shared ? 0.05 : 0.02),
                       "%s: %s at %.1f %% of the sum, mean error %.2f %%",
                       run.name, gas, 100 * p / sum, 100 * share);
            } else if (p == 0) {
                testOk(
                    share <= 0.01,
                    "%s: %s absent, above 1 %% of the sum in %.2f %% of sweeps",
                    run.name, gas, 100 * share);
            }
        }
        const double airLeak = valueOf(client, "RGA:tallyAirLeak") / n;
        if (run.airLeak == 1)
            testOk(airLeak >= 0.99, "%s: air leak in %.2f %% of sweeps",
                   run.name, 100 * airLeak);
        else if (run.airLeak == 0)
            testOk(airLeak <= 0.01, "%s: air leak in %.2f %% of sweeps",
                   run.name, 100 * airLeak);
        const double flagged = valueOf(client, "RGA:tallyFlagged") / n;
        if (run.unexplainedPeak) {
            testOk(flagged >= 0.95,
                   "%s: unidentified peaks in %.2f %% of sweeps", run.name,
                   100 * flagged);
            CaValue masses = caGet(client.channel("RGA:fitUnidentified"));
            bool has58 = false;
            for (size_t i = 0; i < masses.values.size(); i++)
                has58 = has58 || masses.values[i] == 58;
            testOk(has58, "%s: the last sweep's unidentified peaks include 58",
                   run.name);
        } else {
            const double ok = valueOf(client, "RGA:tallyOk") / n;
            testOk(ok >= 0.99,
                   "%s: status OK in %.2f %% of sweeps (unidentified peaks in "
                   "%.2f %%)",
                   run.name, 100 * ok, 100 * flagged);
        }
    }
    int exitStatus = ioc.stop();
    testOk(exitStatus == 0, "%s: the IOC exits cleanly (%d)", run.name,
           exitStatus);
}

} // namespace

MAIN(ostrelAnalysisAccuracyTest)
{
    testPlan(0);
    /* Six IOCs of 1 000 sweeps each: more than the default watchdog on a
     * busy machine. */
    setenv("OSTREL_TEST_TIMEOUT", "300", 0);
    exampleCaPrepare(OSTREL_PORT_ANALYSIS_ACCURACY_REPEATER);
    OstrelGasLibrary library;
    char error[ostrelGasErrorSize];
    std::string path = exampleTop() + "/db/ostrelGasLibrary.txt";
    if (!ostrelGasLibraryRead(path.c_str(), &library, error, sizeof error))
        testAbort("%s", error);
    std::string dir = here();
    setenv("OSTREL_TEST_DIR", dir.c_str(), 1);
    for (size_t r = 0; r < sizeof runs / sizeof runs[0]; r++)
        check(runs[r], library, dir);
    return testDone();
}
