/* The operator's walk-through of docs/analysis.md: ostrel-analyser as an
 * instrument that differs from the library (fragments 10-30 % off,
 * seeded; a transmission falling 0.1 % per amu; a baseline of 1e-13 Torr)
 * read over TCP by the example IOC's st-analysis-tcp.cmd, everything
 * through CA puts as the panel makes them, under the rules file. A healthy
 * chamber is not in MAJOR alarm on the shipped library; the background
 * (inlet closed) and each gas of the chamber (that gas admitted alone,
 * its pressure the reference) are calibrated, each exposure switched
 * while the emulator streams (--mixture-file, SIGHUP); the chamber's
 * mixture then reads within the calibrated figures (each gas of 1 % of
 * the total within 3 %, N2 and CO within 8 %, no absent gas above 0.5 %,
 * status OK), and still does after a restart of the IOC, the calibrated
 * library and the background in force. */

#include <epicsUnitTest.h>
#include <testMain.h>

#ifdef OSTREL_WITHOUT_ASYN
MAIN(ostrelWalkThroughTest)
{
    testPlan(1);
    testSkip(1, "this build has no asyn (ASYN in configure/RELEASE): the "
                "walk-through reads the emulator through the driver");
    return testDone();
}
#else

#include <ctype.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <alarm.h>
#include <cadef.h>

#include "ostrelAnalyserTestSupport.h"
#include "ostrelExampleIoc.h"
#include "ostrelGasLibrary.h"

namespace
{

struct Admitted {
    const char *gas;
    double pressure;
    double tolerance; /* relative, once calibrated */
};

/* The chamber with the inlet closed: what the background takes away. */
const Admitted residual[] = {
    {"H2", 3e-11, 0}, {"H2O", 8e-11, 0}, {"CO", 1e-11, 0}};
const size_t residualCount = sizeof residual / sizeof residual[0];

/* A wet chamber with an air leak, on top of the residual gas. */
const Admitted chamber[] = {
    {"H2O", 6e-9, 0.03},   {"H2", 1e-9, 0.03},    {"CO", 2e-10, 0.08},
    {"CO2", 2e-10, 0.03},  {"N2", 7.8e-10, 0.08}, {"O2", 2.1e-10, 0.03},
    {"Ar", 9.3e-12, 0.03},
};
const size_t chamberCount = sizeof chamber / sizeof chamber[0];

/* The emulator's mixture: the residual gas and count gases admitted. */
std::string mixtureOf(const Admitted *admitted, size_t count)
{
    std::vector<Admitted> all(residual, residual + residualCount);
    for (size_t i = 0; i < count; i++) {
        size_t j = 0;
        while (j < all.size() && std::string(all[j].gas) != admitted[i].gas)
            j++;
        if (j == all.size())
            all.push_back(admitted[i]);
        else
            all[j].pressure += admitted[i].pressure;
    }
    std::string text;
    for (size_t i = 0; i < all.size(); i++) {
        char item[64];
        sprintf(item, "%s%s=%.6g", i ? " " : "", all[i].gas, all[i].pressure);
        text += item;
    }
    return text + "\n";
}

/* A gas's record, as db/ostrelAnalysisGases.substitutions names it
 * (fitN2, fitOil). */
std::string recordOf(const char *gas)
{
    std::string name = std::string("RGA:fit") + gas;
    name[7] = static_cast<char>(toupper(name[7]));
    return name;
}

void caPutText(chid channel, const char *value)
{
    if (ca_put(DBR_STRING, channel, value) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL)
        testAbort("ca_put %s failed", ca_name(channel));
    caSettle(0.1);
}

/* The IOC and the emulator, with the waits an operator makes. */
struct Walk {
    Walk(ExampleIoc &ioc, Emulator &emulator, const std::string &mixtureFile)
        : ioc(ioc), emulator(emulator), mixtureFile(mixtureFile), client(0)
    {
    }
    ~Walk()
    {
        delete client;
    }

    void startIoc()
    {
        startAnalyserIoc(ioc, emulator, "st-analysis-tcp.cmd");
        client = new CaClient;
        count = channel("RGA:sweepCount");
        status = channel("RGA:fitStatus");
        state = channel("RGA:calState");
        caPut(channel("RGA:scanRate"), 20000);
        /* The first sweeps may come before the connection's state has
         * reached the core (INVALID): wait for fitted ones. */
        bool fitted = false;
        for (int i = 0; i < 300 && !fitted; i++) {
            caSettle(0.1);
            fitted = caGet(status).severity < INVALID_ALARM;
        }
        if (!fitted)
            testAbort("no sweep fitted within 30 s (fitStatus %s)",
                      caGetString(status).c_str());
        sweeps(5);
    }
    int stopIoc()
    {
        delete client;
        client = 0;
        return ioc.stop();
    }

    chid channel(const std::string &name)
    {
        return client->channel(name);
    }

    /* Until n sweeps more have been summed (at most 30 s). */
    void sweeps(int n)
    {
        const double until = caGet(count).value() + n;
        for (int i = 0; i < 600 && caGet(count).value() < until; i++)
            caSettle(0.05);
    }

    /* The emulator reads mixture from the next reading on; a few sweeps
     * of it before anything is measured. */
    void admit(const std::string &mixture)
    {
        writeFile(mixtureFile, mixture);
        emulator.signal(SIGHUP);
        caSettle(0.1);
        sweeps(5);
    }

    /* As the panel: the gas, its reference, the sweeps, then the start
     * (1 Background, 2 Gas); the state it ends in. */
    std::string calibrate(int what, const char *gas, double reference)
    {
        caPutText(channel("RGA:calGas"), gas);
        caPut(channel("RGA:calReference"), reference);
        caPut(channel("RGA:calSweeps"), 30);
        caPut(channel("RGA:calStart"), what);
        std::string now;
        for (int i = 0; i < 600; i++) {
            now = caGetString(state);
            if (now == "Done" || now == "Refused" || now == "Aborted")
                break;
            caSettle(0.05);
        }
        caSettle(0.2); /* the result and the reason post after the state */
        return now;
    }

    std::string text(const char *pv)
    {
        return caGetText(channel(pv));
    }

    ExampleIoc &ioc;
    Emulator &emulator;
    std::string mixtureFile;
    CaClient *client;
    chid count, status, state;
};

/* What an operator reads off the composition panel over some seconds:
 * each gas's mean, the sweeps' statuses. */
struct Composition {
    std::vector<double> mean; /* per gas of the library, in its order */
    int samples;
    int notOk; /* samples whose fitStatus was not the state expected */
    int major; /* samples in MAJOR alarm or worse */
};

Composition readComposition(Walk &walk, const OstrelGasLibrary &library,
                            const char *okState, int samples)
{
    Composition r;
    r.mean.assign(library.gasCount, 0.0);
    r.samples = samples;
    r.notOk = r.major = 0;
    std::vector<chid> gases;
    for (int g = 0; g < library.gasCount; g++)
        gases.push_back(walk.channel(recordOf(library.gases[g].name)));
    for (int s = 0; s < samples; s++) {
        const CaValue status = caGet(walk.status);
        if (caGetString(walk.status) != okState)
            r.notOk++;
        if (status.severity >= MAJOR_ALARM)
            r.major++;
        for (int g = 0; g < library.gasCount; g++)
            r.mean[g] += caGet(gases[g]).value() / samples;
        caSettle(0.05);
    }
    return r;
}

/* The calibrated figures: each chamber gas of at least 1 % of the total
 * within its tolerance, no absent gas above 0.5 % of it. */
bool withinFigures(const Composition &r, const OstrelGasLibrary &library,
                   std::string *report)
{
    double total = 0;
    for (size_t i = 0; i < chamberCount; i++)
        total += chamber[i].pressure;
    bool right = true;
    for (int g = 0; g < library.gasCount; g++) {
        const char *name = library.gases[g].name;
        double admitted = 0, tolerance = 0;
        for (size_t i = 0; i < chamberCount; i++)
            if (std::string(chamber[i].gas) == name) {
                admitted = chamber[i].pressure;
                tolerance = chamber[i].tolerance;
            }
        char line[96];
        if (admitted >= 0.01 * total) {
            const double error = r.mean[g] / admitted - 1;
            sprintf(line, " %s %+.2f%%", name, 100 * error);
            right = right && fabs(error) <= tolerance;
        } else if (admitted == 0) {
            sprintf(line, " %s %.2g%%", name, 100 * r.mean[g] / total);
            right = right && r.mean[g] <= 0.005 * total;
        } else {
            sprintf(line, " %s %+.1f%%", name,
                    100 * (r.mean[g] / admitted - 1));
        }
        *report += line;
    }
    return right;
}

} // namespace

MAIN(ostrelWalkThroughTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_WALK_THROUGH_REPEATER);
    const std::string shipped = exampleTop() + "/db/ostrelGasLibrary.txt";
    OstrelGasLibrary library;
    char error[ostrelGasErrorSize];
    if (!ostrelGasLibraryRead(shipped.c_str(), &library, error, sizeof error))
        testAbort("%s", error);
    const std::string dir = currentDirectory() + "/ostrelWalkThroughTest.files";
    mkdir(dir.c_str(), 0755);
    const std::string cleanup = "rm -rf '" + dir + "/calibration'";
    if (system(cleanup.c_str()) != 0)
        testAbort("cannot empty %s", dir.c_str());
    const std::string calibration = dir + "/calibration";
    setenv("OSTREL_CALIBRATION_DIR", calibration.c_str(), 1);
    const std::string mixtureFile = dir + "/chamber.mixture";
    writeFile(mixtureFile, mixtureOf(chamber, chamberCount));

    Emulator emulator(OSTREL_PORT_WALK_THROUGH_ANALYSER);
    emulator.start("--library " + shipped + " --mixture-file " + mixtureFile +
                   " --fragments 0.1:0.3 --transmission 0.001 --baseline "
                   "1e-13 --instrument-seed 11 --seed 5");
    {
        ExampleIoc ioc(OSTREL_PORT_WALK_THROUGH_IOC);
        Walk walk(ioc, emulator, mixtureFile);
        walk.startIoc();

        testDiag("the chamber on the shipped library");
        Composition before = readComposition(walk, library, "Uncalibrated", 40);
        const CaValue leak = caGet(walk.channel("RGA:airLeak"));
        testOk(before.notOk == 0 && before.major == 0,
               "fitStatus Uncalibrated, no MAJOR alarm, in each of %d "
               "samples",
               before.samples);
        testOk(leak.value() == 1, "airLeak 1: the chamber leaks air");

        testDiag("the background, inlet closed");
        walk.admit(mixtureOf(0, 0));
        const std::string background = walk.calibrate(1, "", 0);
        testOk(background == "Done" &&
                   !caGetString(walk.channel("RGA:calBackgroundTime")).empty(),
               "Take background: %s, calBackgroundTime %s (%s)",
               background.c_str(),
               caGetString(walk.channel("RGA:calBackgroundTime")).c_str(),
               walk.text("RGA:calReason").c_str());

        testDiag("each gas of the chamber admitted alone");
        std::string failed;
        for (size_t i = 0; i < chamberCount; i++) {
            const double pressure = 1e-9;
            const Admitted alone = {chamber[i].gas, pressure, 0};
            walk.admit(mixtureOf(&alone, 1));
            const std::string end = walk.calibrate(2, chamber[i].gas, pressure);
            const std::string when = caGetString(walk.channel(
                std::string("RGA:fit") + chamber[i].gas + "Calibrated"));
            if (end != "Done" || when == "never")
                failed += std::string(" ") + chamber[i].gas + " (" + end +
                          ": " + walk.text("RGA:calReason") + ")";
        }
        testOk(failed.empty(), "each of the %u gases calibrated%s",
               (unsigned)chamberCount, failed.c_str());

        testDiag("the chamber's gases back");
        walk.admit(mixtureOf(chamber, chamberCount));
        Composition after = readComposition(walk, library, "OK", 100);
        std::string report;
        const bool right = withinFigures(after, library, &report);
        testOk(right, "within the calibrated figures:%s", report.c_str());
        testOk(after.notOk <= after.samples / 100,
               "fitStatus OK in %d of %d samples", after.samples - after.notOk,
               after.samples);
        const std::string inForce = walk.text("RGA:fitLibrary");
        testOk(inForce.find(calibration + "/gasLibrary.txt") == 0,
               "fitLibrary: %s", inForce.c_str());
        const std::string backgroundTime =
            caGetString(walk.channel("RGA:calBackgroundTime"));
        testOk(walk.stopIoc() == 0, "the IOC exits cleanly");

        testDiag("after a restart");
        walk.startIoc();
        Composition restarted = readComposition(walk, library, "OK", 100);
        report.clear();
        const bool still = withinFigures(restarted, library, &report);
        testOk(still && restarted.notOk <= restarted.samples / 100,
               "the calibrated library in force (%s), within the figures:%s",
               walk.text("RGA:fitLibrary").c_str(), report.c_str());
        testOk(caGetString(walk.channel("RGA:calBackgroundTime")) ==
                       backgroundTime &&
                   caGetString(walk.channel("RGA:fitBackgroundOn")) == "On",
               "the background of %s subtracted", backgroundTime.c_str());
        testOk(caGet(walk.channel("RGA:fitSkipped")).value() == 0,
               "every sweep fitted (fitSkipped 0)");
        testOk(walk.stopIoc() == 0, "the IOC exits cleanly");
    }
    emulator.stop();
    return testDone();
}

#endif /* OSTREL_WITHOUT_ASYN */
