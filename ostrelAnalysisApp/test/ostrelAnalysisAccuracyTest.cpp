/* The fit's accuracy on simulated mixtures through a real IOC: the example
 * IOC's simulated analyser reads a mixture of the default gas library's
 * gases (ostrelSimulateMixture, 1 % noise, the floor's noise) fast, and
 * tally records loaded beside the analysis count in the IOC, once per
 * fitted sweep, what the fit reported against what was mixed: each gas's
 * relative error and bias, absent gases reported, the air-leak indicator,
 * unidentified peaks, poor fits. At least 1 000 sweeps per mixture,
 * counted in the IOC, so that no sweep is missed or counted twice.
 *
 * Most runs read an instrument that differs from the library the IOC fits
 * with, as every real analyser does (ostrelSimulateInstrument: each
 * fragment 10-30 % off, seeded; a transmission falling 0.1 % per amu; a
 * baseline of 1e-13 Torr), the library uncalibrated; the others read the
 * library itself. */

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
#include "ostrelTallyRecords.h"

namespace
{

const int sweepsWanted = 1000;
/* The tallies start after the first sweeps: the simulator starts at mass
 * 0, so the first sweep holds masses 0 and 1 only. */
const int sweepsSkipped = 2;
/* A run fails when its sweep count stands still this long (s). */
const double noSweepTimeout = 20;

/* What a run must reach. */
struct Goal {
    double shareMin;    /* gases from this fraction of the sum are checked */
    double errorMax;    /* their mean relative error at most this */
    double sharedMax;   /* for N2 and CO, which share 28 */
    double absentShare; /* an absent gas above this fraction of the sum */
    double absentMax;   /* in at most this fraction of the sweeps */
};
const Goal matched = {0.01, 0.02, 0.05, 0.01, 0.01};
const Goal differing = {0.05, 0.08, 0.15, 0.02, 0.01};

struct Run {
    const char *name;
    unsigned serverOffset;
    const char *mixture;
    int airLeak;          /* expected in every sweep; -1 not checked */
    bool unexplainedPeak; /* a peak no library gas explains is mixed in */
    bool instrument;      /* the simulator differs from the library */
    unsigned seed;        /* the instrument's */
    const char *traceGas; /* its bias checked within 2 % */
};

const char airAndWater[] = "H2O=6e-9 H2=1e-9 N2=1.56e-9 O2=4.2e-10 "
                           "Ar=1.86e-11 CO2=2e-10 CO=2e-10";
const char wet[] = "H2O=6e-9 H2=2e-9 CO=3e-10 CO2=2e-10 CH4=5e-11";
/* Acetone: 43 and 58, which no gas of the library explains, at 3 % of the
 * total signal. */
const char acetone[] =
    "H2O=6e-9 H2=2e-9 CO=3e-10 CO2=2e-10 CH4=5e-11 43:1.8e-10 58:5e-11";

const Run runs[] = {
    {"wet", OSTREL_PORT_ANALYSIS_ACCURACY_WATER, wet, 0, false, true, 11, 0},
    {"air", OSTREL_PORT_ANALYSIS_ACCURACY_AIR, airAndWater, 1, false, true, 12,
     0},
    {"baked", OSTREL_PORT_ANALYSIS_ACCURACY_BAKED,
     "H2=4e-9 CO=4e-10 H2O=3e-10 CO2=1.5e-10 CH4=5e-11", 0, false, true, 13, 0},
    {"purge", OSTREL_PORT_ANALYSIS_ACCURACY_PURGE,
     "N2=2e-8 H2O=1e-9 H2=2e-10 CO2=1e-10", 0, false, true, 14, 0},
    {"helium", OSTREL_PORT_ANALYSIS_ACCURACY_HELIUM,
     "He=5e-9 H2O=2e-9 H2=5e-10 CO=1e-10 CO2=1e-10", 0, false, true, 15, 0},
    {"acetone", OSTREL_PORT_ANALYSIS_ACCURACY_ACETONE, acetone, -1, true, true,
     16, 0},
    /* The library itself: every gas, a small leak (air 5.3 % of the sum),
     * trace argon near the floor, a contaminant. */
    {"every", OSTREL_PORT_ANALYSIS_ACCURACY_EVERY,
     "H2=2e-9 He=5e-10 CH4=3e-10 H2O=3e-9 Ne=4e-10 N2=1e-9 CO=8e-10 "
     "C2H6=2e-10 O2=1.5e-10 Ar=3e-10 CO2=6e-10 oil=1.5e-10",
     -1, false, false, 0, 0},
    {"air5", OSTREL_PORT_ANALYSIS_ACCURACY_AIR5,
     "H2O=8e-9 H2=1e-9 N2=3.9e-10 O2=1.05e-10 Ar=4.65e-12", 1, false, false, 0,
     0},
    {"trace", OSTREL_PORT_ANALYSIS_ACCURACY_TRACE,
     "H2O=6e-9 H2=1e-9 CO=3e-10 CO2=2e-10 Ar=4e-12", -1, false, false, 0, "Ar"},
    {"acetone-matched", OSTREL_PORT_ANALYSIS_ACCURACY_ACETONE_MATCHED, acetone,
     -1, true, false, 0, 0},
};

/* The tally records of a run: after the last fitted gas, tallyGate is 1
 * for a sweep that counts (fitted, not one of the first), and each tally
 * adds that sweep's share. */
std::string tallyDatabase(const OstrelGasLibrary &library,
                          const OstrelMixture &mixture, double absentShare)
{
    std::string db = "record(fanout, \"$(P)fitGasesDone\") {\n"
                     "    field(FLNK, \"$(P)tallyGate\")\n}\n";
    /* Fitted: OK, unidentified peaks, poor fit, uncalibrated. */
    char gate[64];
    snprintf(gate, sizeof gate, "A>=%d&&(B<3||B=8)", sweepsSkipped);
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
        {"tallyOk", "$(P)fitStatus", "B?A+(C=0||C=8):A"},
        {"tallyAirLeak", "$(P)airLeak", "B?A+(C=1):A"},
        {"tallyFlagged", "$(P)fitUnidentifiedCount", "B?A+(C>0):A"},
        {"tallyUnexplained", "$(P)fitUnexplained", "B?A+C:A"},
        {"tallyPoor", "$(P)fitStatus", "B?A+(C=2):A"},
        {"tallyDeviation", "$(P)fitDeviation", "B?A+C:A"},
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < sizeof tallies / sizeof tallies[0]; i++)
        names.push_back(tallies[i].name);
    for (int g = 0; g < library.gasCount; g++)
        names.push_back("tally" + recordOf(library.gases[g].name));
    for (int g = 0; g < library.gasCount; g++)
        if (mixture.pressure[g] > 0)
            names.push_back("bias" + recordOf(library.gases[g].name));
    names.push_back("");
    for (size_t i = 0; i + 1 < names.size(); i++) {
        std::string inputs =
            input('A', "$(P)" + names[i]) + input('B', "$(P)tallyGate");
        std::string expression;
        if (i < sizeof tallies / sizeof tallies[0]) {
            if (tallies[i].link)
                inputs += input('C', tallies[i].link);
            expression = tallies[i].expression;
        } else if (names[i].compare(0, 4, "bias") == 0) {
            /* A mixed gas's signed relative error. */
            int g = 0;
            while ("bias" + recordOf(library.gases[g].name) != names[i])
                g++;
            std::string gas = names[i].substr(4);
            double p = mixture.pressure[g];
            char text[96];
            inputs += input('C', "$(P)" + gas);
            snprintf(text, sizeof text, "B?A+(C-%.6g)/%.6g:A", p, p);
            expression = text;
        } else {
            /* A gas: its relative error when mixed in, else whether it is
             * reported above the goal's share of the sum. */
            int g = static_cast<int>(i - sizeof tallies / sizeof tallies[0]);
            std::string gas = recordOf(library.gases[g].name);
            double p = mixture.pressure[g];
            char text[96];
            if (p > 0) {
                inputs += input('C', "$(P)" + gas);
                snprintf(text, sizeof text, "B?A+ABS(C-%.6g)/%.6g:A", p, p);
            } else {
                inputs += input('C', "$(P)" + gas + "Fraction");
                snprintf(text, sizeof text, "B?A+(C>%g):A", absentShare);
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

/* Polls name until it has not changed for settle seconds; NaN after 30 s
 * of changes. */
double settled(CaClient &client, const std::string &name, double settle)
{
    double last = valueOf(client, name);
    for (int i = 0; i * settle < 30; i++) {
        caSettle(settle);
        double now = valueOf(client, name);
        if (now == last)
            return now;
        last = now;
    }
    testDiag("%s still changes", name.c_str());
    return strtod("NAN", 0);
}

/* Waits until the IOC has tallied wanted sweeps; false, saying so, when
 * its count stands still for noSweepTimeout s. */
bool waitForSweeps(CaClient &client, const char *run)
{
    chid sweeps = client.channel("RGA:tallySweeps");
    double count = caGet(sweeps).value(), still = 0;
    while (count < sweepsWanted) {
        caSettle(0.05);
        double now = caGet(sweeps).value();
        still = now == count ? still + 0.05 : 0;
        count = now;
        if (still >= noSweepTimeout) {
            testDiag("%s: no sweep tallied for %g s (%.0f so far)", run,
                     noSweepTimeout, count);
            return false;
        }
    }
    return true;
}

void checkGases(CaClient &client, const Run &run, const Goal &goal,
                const OstrelGasLibrary &library, const OstrelMixture &mixture,
                double n)
{
    double sum = 0;
    for (int g = 0; g < library.gasCount; g++)
        sum += mixture.pressure[g];
    for (int g = 0; g < library.gasCount; g++) {
        const char *gas = library.gases[g].name;
        const double share = valueOf(client, "RGA:tally" + recordOf(gas)) / n;
        const double p = mixture.pressure[g];
        if (p == 0) {
            testOk(share <= goal.absentMax,
                   "%s: %s absent, above %g %% of the sum in %.2f %% of sweeps",
                   run.name, gas, 100 * goal.absentShare, 100 * share);
            continue;
        }
        const double bias = valueOf(client, "RGA:bias" + recordOf(gas)) / n;
        if (run.traceGas && std::string(gas) == run.traceGas)
            testOk(fabs(bias) <= 0.02,
                   "%s: %s at %.2g Torr (%.2f %% of the sum), mean %+.2f %%",
                   run.name, gas, p, 100 * p / sum, 100 * bias);
        if (p < goal.shareMin * sum)
            continue;
        const bool shared =
            std::string(gas) == "N2" || std::string(gas) == "CO";
        testOk(share <= (shared ? goal.sharedMax : goal.errorMax),
               "%s: %s at %.1f %% of the sum, mean error %.2f %% (bias %+.2f "
               "%%)",
               run.name, gas, 100 * p / sum, 100 * share, 100 * bias);
    }
}

void checkStatus(CaClient &client, const Run &run, double n)
{
    const double poor = valueOf(client, "RGA:tallyPoor") / n;
    const double flagged = valueOf(client, "RGA:tallyFlagged") / n;
    const double deviation = valueOf(client, "RGA:tallyDeviation") / n;
    const double unexplained = valueOf(client, "RGA:tallyUnexplained") / n;
    if (run.unexplainedPeak) {
        testOk(flagged >= 0.95,
               "%s: unidentified peaks in %.2f %% of sweeps (poor fit in %.2f "
               "%%)",
               run.name, 100 * flagged, 100 * poor);
        CaValue masses = caGet(client.channel("RGA:fitUnidentified"));
        size_t count = static_cast<size_t>(
            caGet(client.channel("RGA:fitUnidentified.NORD")).value());
        bool has43 = false, has58 = false;
        for (size_t i = 0; i < masses.values.size() && i < count; i++) {
            has43 = has43 || masses.values[i] == 43;
            has58 = has58 || masses.values[i] == 58;
        }
        testOk(has43 && has58,
               "%s: the last sweep's unidentified peaks name 43 and 58",
               run.name);
        return;
    }
    const double ok = valueOf(client, "RGA:tallyOk") / n;
    testOk(poor == 0 && flagged == 0 && ok == 1,
           "%s: no poor fit and no unidentified peak in any sweep (poor %.2f "
           "%%, unidentified %.2f %%; mean deviation %.2f, unexplained "
           "fraction %.4f)",
           run.name, 100 * poor, 100 * flagged, deviation, unexplained);
}

void check(const Run &run, const OstrelGasLibrary &library,
           const std::string &dir)
{
    const Goal &goal = run.instrument ? differing : matched;
    OstrelMixture mixture;
    char error[ostrelGasErrorSize];
    if (!ostrelMixtureParse(&library, run.mixture, run.name, &mixture, error,
                            sizeof error))
        testAbort("%s", error);
    writeFile(dir + "/" + run.name + ".db",
              tallyDatabase(library, mixture, goal.absentShare));
    /* The instrument: fragments 10-30 % off, transmission falling 0.1 % per
     * amu, a baseline of 1e-13 Torr; or none. */
    char instrument[160] = "";
    if (run.instrument)
        snprintf(instrument, sizeof instrument,
                 "ostrelSimulateInstrument(\"RGA:\", 0.1, 0.3, 0.001, "
                 "1e-13, %u)",
                 run.seed);
    setenv("OSTREL_TEST_RUN", run.name, 1);
    setenv("OSTREL_TEST_MIXTURE", run.mixture, 1);
    setenv("OSTREL_TEST_INSTRUMENT", instrument, 1);

    testDiag("%s: %s%s", run.name, run.mixture,
             run.instrument ? ", an instrument that differs from the library"
                            : ", the library's own patterns");
    ExampleIoc ioc(run.serverOffset);
    ioc.start(exampleTop() + "/ostrelAnalysisApp/test",
              "ostrelAnalysisAccuracyTest.cmd");
    CaClient client;
    const bool arrived = waitForSweeps(client, run.name);
    ioc.command("ostrelSimulateStop RGA:");
    const double n = settled(client, "RGA:tallySweeps", 0.3);
    testOk(arrived && n >= sweepsWanted, "%s: %.0f sweeps fitted", run.name, n);
    if (arrived && n >= 1) {
        checkGases(client, run, goal, library, mixture, n);
        const double airLeak = valueOf(client, "RGA:tallyAirLeak") / n;
        if (run.airLeak == 1)
            testOk(airLeak >= 0.99, "%s: air leak in %.2f %% of sweeps",
                   run.name, 100 * airLeak);
        else if (run.airLeak == 0)
            testOk(airLeak <= 0.01, "%s: air leak in %.2f %% of sweeps",
                   run.name, 100 * airLeak);
        checkStatus(client, run, n);
    }
    int exitStatus = ioc.stop();
    testOk(exitStatus == 0, "%s: the IOC exits cleanly (%d)", run.name,
           exitStatus);
}

} // namespace

MAIN(ostrelAnalysisAccuracyTest)
{
    testPlan(0);
    /* Ten IOCs of 1 000 sweeps each: more than the default watchdog on a
     * busy machine. Each run fails on its own within noSweepTimeout when
     * no sweep comes. */
    setenv("OSTREL_TEST_TIMEOUT", "600", 0);
    exampleCaPrepare(OSTREL_PORT_ANALYSIS_ACCURACY_REPEATER);
    OstrelGasLibrary library;
    char error[ostrelGasErrorSize];
    std::string path = exampleTop() + "/db/ostrelGasLibrary.txt";
    if (!ostrelGasLibraryRead(path.c_str(), &library, error, sizeof error))
        testAbort("%s", error);
    std::string dir = currentDirectory();
    setenv("OSTREL_TEST_DIR", dir.c_str(), 1);
    for (size_t r = 0; r < sizeof runs / sizeof runs[0]; r++)
        check(runs[r], library, dir);
    return testDone();
}
