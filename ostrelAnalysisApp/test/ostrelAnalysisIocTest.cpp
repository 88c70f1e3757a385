/* The analysis in a real IOC, over Channel Access: the example IOC's binary
 * runs ostrelAnalysisIocTest.cmd. Refused gas libraries each print their
 * one line and leave their analyser's analysis off, while the IOC runs on;
 * a known mixture fed reading by reading comes back from the fit, once per
 * sweep, with the sweep's time stamp; an INVALID sweep and a stale one are
 * not fitted. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsMath.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelFit.h"
#include "ostrelReference.h"

namespace
{

// One analyser whose library must be refused. testRefusals builds both the expected log line and
// the expected fitMessage from these fields, and entry i belongs to the file bad<i+1>.gases, so
// the table's order has to match the startup script.
struct Refusal {
    const char *prefix;
    const char *file; /* NULL: no file */
    // Starts with the number of the offending line, as in "2: gas N2 defined twice", because it is
    // glued to "FILE:". A text that begins with "cannot open:" is rearranged in testRefusals
    // instead.
    const char *cause;
};

std::string thirtyThreeGases()
{
    std::string text;
    char line[64];
    for (int g = 1; g <= 33; g++) {
        snprintf(line, sizeof line, "gas G%d sensitivity 1 peaks %d:100\n", g,
                 g);
        text += line;
    }
    return text;
}

/* The analysers of ostrelAnalysisIocTest.cmd whose library is refused:
 * bad<N>.gases in the test's directory, and the cause after "FILE:". */
const Refusal refusals[] = {
    {"BAD1:",
     "gas N2 sensitivity 1 peaks 28:100\ngas N2 sensitivity 1 peaks 14:1\n",
     "2: gas N2 defined twice (first on line 1)"},
    {"BAD2:", "gas N2 sensitivity 1 peaks 28:100 colour blue\n",
     "1: unknown token 'colour' in gas N2 (expected 'sensitivity', "
     "'peaks' or 'calibrated')"},
    {"BAD3:", "# N+\ngas N2 sensitivity 1 peaks 28:100 14:-6\n",
     "2: peak '14:-6' of gas N2: negative height"},
    {"BAD4:", "gas N2 sensitivity one peaks 28:100\n",
     "1: gas N2: sensitivity 'one' is not a finite number above 0"},
    {"BAD5:",
     "gas Ar sensitivity 1.4 peaks 40:100 20:10\ngas X sensitivity 1 peaks "
     "41:1\n",
     "2: gas X has a peak at mass 41, at or above NELM 41"},
    {"BAD6:", 0, "33: more than 32 gases (library too large)"},
    {"BAD7:", 0, "cannot open: No such file or directory"},
    {"BAD8:", "gas N2 sensitivity 1 peaks 28:100\n",
     " no gas 'Xe' to fit in it"},
    {"BAD9:",
     "gas A sensitivity 1 peaks 28:100 14:10\n"
     "gas B sensitivity 2 peaks 14:5 28:50\n",
     "2: gas B's pattern is proportional to gas A's (line 1; cosine "
     "1.000000, limit 0.999): the fit cannot tell them apart, choose one of "
     "them"},
};
// The file names are made with char('1' + i), one digit, so the table can hold at most nine
// entries: index 8 gives bad9.gases.
const size_t refusalCount = sizeof refusals / sizeof refusals[0];

// Puts the directory into the state the refusals expect, and has to run before the IOC starts. An
// entry without text is either generated (BAD6:) or has its file removed (BAD7:), since a file
// left there would open and BAD7:'s cause would not come up.
void writeLibraries(const std::string &dir)
{
    for (size_t i = 0; i < refusalCount; i++) {
        // The cast makes the sum a character again; '1' + i is a size_t, which cannot be appended
        // to a string.
        std::string path = dir + "/bad" + char('1' + i) + ".gases";
        if (refusals[i].file)
            writeFile(path, refusals[i].file);
        else if (std::string(refusals[i].prefix) == "BAD6:")
            writeFile(path, thirtyThreeGases());
        else
            unlink(path.c_str());
    }
}

// The newline added to the search text demands that the message ends there, so a longer message
// with the same beginning does not pass. What stands before it on the line is not checked.
bool logHas(const ExampleIoc &ioc, const std::string &line)
{
    return ioc.log().find(line + "\n") != std::string::npos;
}

// Checks what the IOC said and published while starting, then two loads tried after iocInit. It
// works from the whole log so far and leaves BAD1: off, which testRunsOn relies on.
void testRefusals(ExampleIoc &ioc, CaClient &client, const std::string &dir)
{
    testDiag("refused gas libraries: one line each, the analysis off");
    for (size_t i = 0; i < refusalCount; i++) {
        const Refusal &r = refusals[i];
        std::string file = dir + "/bad" + char('1' + i) + ".gases";
        /* A file that cannot be opened is named after the words. */
        const std::string cannotOpen = "cannot open:";
        // The usual form is "DIR/bad1.gases:2: gas N2 defined twice...". For BAD7: the file name
        // goes in before the colon: the pointer moves on by the 12 characters of "cannot open:"
        // less one, so it stands on the colon and the result is "cannot open DIR/bad7.gases: No
        // such file or directory".
        std::string cause =
            std::string(r.cause).compare(0, cannotOpen.size(), cannotOpen) == 0
                ? "cannot open " + file + (r.cause + cannotOpen.size() - 1)
                : file + ":" + r.cause;
        std::string line = std::string(r.prefix) +
                           " gas library refused, analysis off: " + cause;
        testOk(logHas(ioc, line), "%s", line.c_str());
        std::string prefix = r.prefix;
        chid status = client.channel(prefix + "fitStatus");
        CaValue value = caGet(status);
        testOk(caGetString(status) == "Library not loaded" &&
                   value.severity == INVALID_ALARM,
               "%sfitStatus: Library not loaded, INVALID", r.prefix);
        // The message record carries the cause alone, without the prefix and the words "gas
        // library refused" that the log line has.
        testOk(caGetText(client.channel(prefix + "fitMessage")) == cause,
               "%sfitMessage: the same cause", r.prefix);
    }
    // Collected over all entries and reported as one test: a refused library must not also have a
    // "fitting" line anywhere in the log, before or after its refusal.
    bool fittedFirst = false;
    for (size_t i = 0; i < refusalCount; i++)
        fittedFirst =
            fittedFirst ||
            ioc.log().find(std::string(refusals[i].prefix) + " gas library " +
                           dir + "/bad" + char('1' + i) + ".gases: fitting") !=
                std::string::npos;
    testOk(!fittedFirst, "no refused library is first said to be fitted");
    const std::string fitting = "RGA: gas library " + exampleTop() +
                                "/db/ostrelGasLibrary.txt: fitting";
    // One copy of the log serves all the searches, so the positions compared below belong to the
    // same text.
    const std::string log = ioc.log();
    const size_t first = log.find(fitting);
    // The first condition guards the second, where first + 1 would wrap to 0 had nothing been
    // found. If "Starting iocInit" is absent, find gives npos, no position is greater than that,
    // and the test fails as it should.
    testOk(first != std::string::npos &&
               log.find(fitting, first + 1) == std::string::npos &&
               first > log.find("Starting iocInit"),
           "a library that is fitted is said so once, at iocInit");
    std::string noLibrary = "NOLIB:fit: no gas library for NOLIB: "
                            "(ostrelGasLibraryLoad before iocInit); "
                            "analysis off";
    testOk(logHas(ioc, noLibrary), "%s", noLibrary.c_str());
    testOk(caGetString(client.channel("NOLIB:fitStatus")) ==
               "Library not loaded",
           "NOLIB:fitStatus: Library not loaded");
    // The same text is expected twice, as a line in the log and as the content of fitMessage.
    std::string unwired = "UNWIRED: analysis never runs: no record "
                          "processes UNWIRED:gasesDone (load "
                          "db/ostrelCore.db with FIRST=gasesDone, or end the "
                          "gases' NEXT at gasesDone)";
    testOk(logHas(ioc, unwired), "%s", unwired.c_str());
    chid unwiredStatus = client.channel("UNWIRED:fitStatus");
    testOk(caGetString(unwiredStatus) == "Never runs" &&
               caGet(unwiredStatus).severity == INVALID_ALARM &&
               caGetText(client.channel("UNWIRED:fitMessage")) == unwired,
           "UNWIRED:fitStatus: Never runs, INVALID; fitMessage says why");
    std::string notFitted = "RGA:fitXe: gas Xe is not fitted (not chosen "
                            "from " +
                            exampleTop() + "/db/ostrelGasLibrary.txt)";
    testOk(logHas(ioc, notFitted), "%s", notFitted.c_str());
    std::string typo = "RGA:fitN2Typo: INP \"@RGA: N2 fracton\" is not "
                       "\"@P GAS\", \"@P GAS fraction\" or \"@P GAS "
                       "sigma\"";
    testOk(logHas(ioc, typo), "%s", typo.c_str());
    chid typoRecord = client.channel("RGA:fitN2Typo");
    // Writing to PROC makes the record process, so the value and severity read next come from an
    // attempt to use the wrong INP.
    caPut(client.channel("RGA:fitN2Typo.PROC"), 1);
    CaValue typoValue = caGet(typoRecord);
    testOk(isnan(typoValue.value()) && typoValue.severity == INVALID_ALARM,
           "RGA:fitN2Typo: NaN, INVALID");
    std::string twice = "ostrelGasLibraryLoad RGA:: a library is already "
                        "loaded for this prefix";
    testOk(logHas(ioc, twice), "a second load for RGA: is refused: %s",
           twice.c_str());

    ioc.command("ostrelGasLibraryLoad(\"LATE:\", \"" + exampleTop() +
                "/db/ostrelGasLibrary.txt\", \"\")");
    const std::string late = "ostrelGasLibraryLoad LATE:: no analysis for "
                             "this prefix was loaded before iocInit";
    // The command's output reaches the log some time after the command is sent, so the log is
    // polled, for up to 50 times 0.1 s, and the loop ends as soon as the line is there.
    for (int i = 0; i < 50 && !logHas(ioc, late); i++)
        caSettle(0.1);
    testOk(logHas(ioc, late), "after iocInit a new prefix is refused");
    // The library named here is the one RGA: fits with, so the refusal can only come from the
    // analysis being off, not from the file.
    ioc.command("ostrelGasLibraryLoad(\"BAD1:\", \"" + exampleTop() +
                "/db/ostrelGasLibrary.txt\", \"\")");
    const std::string off = "ostrelGasLibraryLoad BAD1:: the analysis has "
                            "been off since iocInit; restart the IOC to load "
                            "a library";
    for (int i = 0; i < 50 && !logHas(ioc, off); i++)
        caSettle(0.1);
    testOk(logHas(ioc, off) && caGetString(client.channel("BAD1:fitStatus")) ==
                                   "Library not loaded",
           "after iocInit an analysis off since start stays off");
}

/* One analyser fed reading by reading. */
class Analyser
{
  public:
    // The channels are opened once and kept for all sweeps. nelm has to be the analyser's number
    // of masses, otherwise mass 1 is not the last one put or masses are missing.
    Analyser(CaClient &client, const std::string &prefix, int nelm)
        : nelm(nelm), mass(client.channel(prefix + "mass")),
          pressure(client.channel(prefix + "pressure"))
    {
    }

    /* Masses 2 to NELM-1, 0, then 1, which ends the sweep; NaN at
     * badMass (rejected: the sweep goes INVALID); skippedMass not read. */
    void sweep(const std::vector<double> &spectrum, int badMass = -1,
               int skippedMass = -1)
    {
        for (int i = 0; i < nelm; i++) {
            // With nelm 101, i = 0 to 98 gives masses 2 to 100, i = 99 gives 0 and i = 100 gives
            // 1.
            int m = i < nelm - 2 ? i + 2 : i - (nelm - 2);
            // Neither the mass nor a pressure is written, so the sweep is one reading short but
            // still ends at mass 1. The default -1 matches no mass; 1 itself must not be skipped,
            // as it ends the sweep.
            if (m == skippedMass)
                continue;
            // The mass goes first, so that the pressure put next belongs to it. spectrum is
            // indexed by mass and needs at least nelm values.
            caPut(mass, m);
            caPut(pressure, m == badMass ? epicsNAN : spectrum[m]);
        }
    }

  private:
    int nelm;
    chid mass;
    chid pressure;
};

struct Mixture {
    const char *gas;
    double pressure;
};

// Turns named partial pressures into a spectrum of 101 masses, 0 to 100, without noise. The gases
// may be given in any order, and those not named stay at 0; an unknown name aborts the test, since
// an expectation built without it would be wrong.
std::vector<double> spectrumOf(const OstrelGasLibrary &library,
                               const Mixture *mixture, size_t count)
{
    // p is indexed by the gas's place in the library, not in the mixture, hence its size. y starts
    // at the floor pressure, which testFit later expects back as fitBackground.
    std::vector<double> p(ostrelGasMaxGases, 0.0),
        y(101, OSTREL_FLOOR_PRESSURE);
    for (size_t i = 0; i < count; i++) {
        int g = ostrelGasFind(&library, mixture[i].gas);
        if (g < 0)
            testAbort("no %s in the library", mixture[i].gas);
        p[g] = mixture[i].pressure;
    }
    ostrelMixtureSpectrum(&library, &p[0], &y[0], 101);
    return y;
}

/* In the order of RGA:'s gases. */
const Mixture airAndWater[] = {{"H2", 1e-9},    {"H2O", 6e-9},
                               {"N2", 7.8e-10}, {"O2", 2.1e-10},
                               {"Ar", 9.3e-12}, {"CO2", 3e-10}};
// The order is free here, because spectrumOf looks gases up by name. It holds no N2, which lets
// testFit tell whether a sweep of it was fitted.
const Mixture waterOnly[] = {{"H2O", 6e-9}, {"H2", 2e-9}, {"CO2", 1e-10}};

// The tolerance scales with expected, so an expected 0 would accept only 0. A NaN value makes the
// comparison false and fails the test.
bool near(double value, double expected, double relative)
{
    return fabs(value - expected) <= relative * fabs(expected);
}

// A sequence in which each step starts from the state the one before left: the kept values checked
// after an INVALID or stale sweep are those of the last fit. The part before the first sweep works
// only if nothing was fed to RGA: earlier.
void testFit(CaClient &client)
{
    OstrelGasLibrary library;
    char error[ostrelGasErrorSize];
    std::string path = exampleTop() + "/db/ostrelGasLibrary.txt";
    if (!ostrelGasLibraryRead(path.c_str(), &library, error, sizeof error))
        testAbort("%s", error);
    Analyser rga(client, "RGA:", 101);
    chid status = client.channel("RGA:fitStatus");
    chid count = client.channel("RGA:sweepCount");
    chid total = client.channel("RGA:totalPressure");
    chid airLeak = client.channel("RGA:airLeak");
    chid water = client.channel("RGA:waterFraction");
    chid unexplained = client.channel("RGA:fitUnexplained");
    chid fitTime = client.channel("RGA:fitTime");
    chid spectrum = client.channel("RGA:fitSpectrum");
    // Must stay in the order of airAndWater, because the loop below compares the two by index.
    // Later steps use gas[1] for H2O and gas[2] for N2.
    const char *gases[] = {"H2", "H2O", "N2", "O2", "Ar", "CO2"};
    chid gas[6];
    for (int g = 0; g < 6; g++)
        gas[g] = client.channel(std::string("RGA:fit") + gases[g]);

    testDiag("before the first sweep");
    testOk(caGetString(status) == "No sweep" &&
               caGet(status).severity == INVALID_ALARM,
           "fitStatus: No sweep, INVALID");
    CaValue n2 = caGet(gas[2]);
    testOk(isnan(n2.value()) && n2.severity == INVALID_ALARM,
           "fitN2: NaN, INVALID");

    testDiag("a known mixture: water and an air leak");
    std::vector<double> y = spectrumOf(library, airAndWater, 6);
    rga.sweep(y);
    testOk(caGet(count).value() == 1, "one sweep summed");
    testOk(caGetString(status) == "Uncalibrated" &&
               caGet(status).severity == NO_ALARM,
           "fitStatus: Uncalibrated (the default library), no alarm");
    // The six comparisons make one test result; the diagnostic inside the loop names the gas that
    // is off.
    bool right = true;
    for (int g = 0; g < 6; g++) {
        CaValue v = caGet(gas[g]);
        bool ok = near(v.value(), airAndWater[g].pressure, 1e-3) &&
                  v.severity == NO_ALARM;
        if (!ok)
            testDiag("fit%s = %g (severity %d), mixture %g", gases[g],
                     v.value(), v.severity, airAndWater[g].pressure);
        right = right && ok;
    }
    testOk(right, "each gas's partial pressure within 0.1 %%");
    // The stamps are compared for exact equality: the results must carry the sweep's own time, not
    // the time at which the fit ran.
    CaValue totalValue = caGet(total), n2Value = caGet(gas[2]);
    testOk(n2Value.seconds() == totalValue.seconds(),
           "fitN2 has the sweep's time stamp");
    testOk(caGet(airLeak).value() == 1 &&
               caGet(airLeak).severity == MAJOR_ALARM,
           "airLeak: 1, MAJOR");
    // The sum is 8.2993e-9 Torr, so water's share is 6e-9 / 8.2993e-9 = 0.723.
    double sum = 0;
    for (int g = 0; g < 6; g++)
        sum += airAndWater[g].pressure;
    testOk(near(caGet(water).value(), 6e-9 / sum, 1e-3), "waterFraction %g",
           caGet(water).value());
    testOk(caGet(unexplained).value() < 1e-3, "fitUnexplained %g",
           caGet(unexplained).value());
    CaValue fitted = caGet(spectrum);
    // The size is checked before element 28 is used, here and again in the message's argument.
    testOk(fitted.values.size() == 101 && near(fitted.values[28], y[28], 1e-3),
           "fitSpectrum at 28: %g",
           fitted.values.size() == 101 ? fitted.values[28] : 0);
    testOk(caGet(fitTime).value() > 0, "fitTime %g us", caGet(fitTime).value());
    CaValue n2Sigma = caGet(client.channel("RGA:fitN2Sigma"));
    testOk(n2Sigma.value() > 0 && n2Sigma.value() < 0.05 * 7.8e-10 &&
               n2Sigma.seconds() == totalValue.seconds(),
           "fitN2Sigma %g Torr, with the sweep's time stamp", n2Sigma.value());
    double deviation = caGet(client.channel("RGA:fitDeviation")).value();
    double background = caGet(client.channel("RGA:fitBackground")).value();
    testOk(deviation < 0.5 && near(background, OSTREL_FLOOR_PRESSURE, 1e-6),
           "fitDeviation %g, fitBackground %g (the floor under every mass)",
           deviation, background);
    // Read as a string to test what a display would show. At 0.1 % the string needs three
    // decimals: "0.723" passes, while "0.72" is 0.4 % off and fails.
    std::string fraction = caGetString(client.channel("RGA:fitH2OFraction"));
    testOk(near(atof(fraction.c_str()), 6e-9 / sum, 1e-3), "fitH2OFraction %s",
           fraction.c_str());

    testDiag("a sweep with a rejected reading (INVALID) is not fitted");
    // Mass 30 is sent as NaN. The mixture is water without N2, so fitN2 still at 7.8e-10
    // afterwards shows that this sweep did not reach the fit.
    rga.sweep(spectrumOf(library, waterOnly, 3), 30);
    testOk(caGetString(status) == "Sweep INVALID" &&
               caGet(status).severity == INVALID_ALARM,
           "fitStatus: Sweep INVALID");
    n2 = caGet(gas[2]);
    testOk(near(n2.value(), 7.8e-10, 1e-3) && n2.severity == INVALID_ALARM,
           "fitN2 keeps the last fit's value, INVALID");
    testOk(caGet(airLeak).severity == INVALID_ALARM, "airLeak INVALID");

    testDiag("water alone, no air");
    rga.sweep(spectrumOf(library, waterOnly, 3));
    testOk(caGetString(status) == "Uncalibrated", "fitStatus: Uncalibrated");
    testOk(caGet(airLeak).value() == 0 && caGet(airLeak).severity == 0,
           "airLeak: 0");
    // The same mixture as in the rejected sweep now brings N2 down from 7.8e-10 to practically
    // nothing, so fitting has resumed.
    n2 = caGet(gas[2]);
    testOk(n2.value() < 1e-14 && n2.severity == NO_ALARM, "fitN2 %g",
           n2.value());

    CaValue none = caGet(client.channel("RGA:fitUnidentified"));
    // NORD is 1 both here and for a single real peak, so fitUnidentifiedCount is what tells the
    // two cases apart.
    testOk(caGet(client.channel("RGA:fitUnidentified.NORD")).value() == 1 &&
               none.values[0] == 0 &&
               caGet(client.channel("RGA:fitUnidentifiedCount")).value() == 0,
           "no unidentified peak: fitUnidentified is one element, 0");

    testDiag("a MAJOR sweep (incomplete, incompleteSeverity MAJOR) is fitted "
             "and its results carry its alarm");
    chid incomplete = client.channel("RGA:incompleteSeverity");
    // In EPICS's order of severities 2 is MAJOR and 1, put back at the end of this step, is MINOR.
    caPut(incomplete, 2);
    // Mass 50 is left out and no reading is rejected, so 100 of the 101 masses arrive.
    rga.sweep(spectrumOf(library, airAndWater, 6), -1, 50);
    n2 = caGet(gas[2]);
    testOk(caGetString(status) == "Uncalibrated" &&
               near(n2.value(), 7.8e-10, 1e-3) && n2.severity == MAJOR_ALARM &&
               caGet(airLeak).value() == 1,
           "fitN2 %g fitted, severity %d (MAJOR)", n2.value(), n2.severity);
    const short unexplainedSeverity = caGet(unexplained).severity;
    const short deviationSeverity =
        caGet(client.channel("RGA:fitDeviation")).severity;
    testOk(unexplainedSeverity == MAJOR_ALARM &&
               deviationSeverity == MAJOR_ALARM,
           "fitUnexplained and fitDeviation carry it (%d, %d)",
           unexplainedSeverity, deviationSeverity);
    caPut(incomplete, 1);

    testDiag("a fit that fails is INVALID, not MAJOR");
    std::vector<double> huge = spectrumOf(library, waterOnly, 3);
    // 1e300 is a finite double, so the reading is accepted, unlike the NaN above, and the failure
    // has to show up in the fit: the status is "Fit failed", not "Sweep INVALID".
    huge[18] = 1e300;
    rga.sweep(huge);
    n2 = caGet(gas[2]);
    // A failed fit replaces the results with NaN, whereas an INVALID or stale sweep leaves the
    // last values in place.
    testOk(caGetString(status) == "Fit failed" &&
               caGet(status).severity == INVALID_ALARM && isnan(n2.value()) &&
               n2.severity == INVALID_ALARM &&
               caGet(airLeak).severity == INVALID_ALARM,
           "1e300 Torr at 18: fitStatus %s, results NaN, INVALID",
           caGetString(status).c_str());

    testDiag("an unidentified peak at 58");
    std::vector<double> acetone = spectrumOf(library, waterOnly, 3);
    // Added on top of the floor, at one mass only, so exactly one mass may be reported.
    acetone[58] += 5e-11;
    rga.sweep(acetone);
    testOk(caGetString(status) == "Unidentified peaks" &&
               caGet(status).severity == MINOR_ALARM,
           "fitStatus: Unidentified peaks, MINOR");
    CaValue masses = caGet(client.channel("RGA:fitUnidentified"));
    testOk(caGet(client.channel("RGA:fitUnidentified.NORD")).value() == 1 &&
               masses.values[0] == 58 &&
               caGet(client.channel("RGA:fitUnidentifiedCount")).value() == 1,
           "fitUnidentified: 58, one element");

    testDiag("no sweep for 3 s: stale");
    double before = caGet(count).value();
    bool stale = false;
    // Nothing is fed during the wait. The loop allows 10 s, well beyond the 3 s, and leaves as
    // soon as the status changes.
    for (int i = 0; i < 100 && !stale; i++) {
        caSettle(0.1);
        stale = caGetString(status) == "No sweep";
    }
    testOk(stale && caGet(status).severity == INVALID_ALARM,
           "fitStatus: No sweep, INVALID");
    CaValue h2o = caGet(gas[1]);
    // The value kept is from the acetone sweep, whose water was 6e-9. The unchanged count shows
    // that going stale is not itself counted as a sweep.
    testOk(near(h2o.value(), 6e-9, 1e-3) && h2o.severity == INVALID_ALARM &&
               caGet(count).value() == before,
           "fitH2O keeps its value, INVALID");
}

/* The simulated analyser at 200 sweeps a second: at the default
 * fitRateMax (1000) every sweep is fitted; at 5, about 5 a second are
 * (after a burst of 5), the others counted in fitSkipped, and the
 * results, all of one fitted sweep (its time stamp), are never older than
 * 1 / fitRateMax and a sweep. */
void testRateMax(ExampleIoc &ioc, CaClient &client)
{
    testDiag("at most fitRateMax fits a second");
    chid count = client.channel("SIM:sweepCount");
    chid skipped = client.channel("SIM:fitSkipped");
    chid rateMax = client.channel("SIM:fitRateMax");
    chid n2 = client.channel("SIM:fitN2");
    chid water = client.channel("SIM:fitH2O");
    chid spectrum = client.channel("SIM:fitSpectrum");
    chid snapshot = client.channel("SIM:sweepSnapshot");
    // The mixture is set before the simulator starts, so that the first simulated sweep already
    // holds it.
    ioc.command("ostrelSimulateMixture(\"SIM:\", \"" + exampleTop() +
                "/db/ostrelGasLibrary.txt\", \"N2=1e-9 H2O=5e-9\", 0.01, "
                "3e-13, 1)");
    ioc.command("ostrelSimulate \"SIM:\", 20000");
    bool running = false;
    // Waits up to 10 s for more than 20 sweeps and a fitted status; on a timeout running stays
    // false and fails the next test.
    for (int i = 0; i < 100 && !running; i++) {
        caSettle(0.1);
        running =
            caGet(count).value() > 20 &&
            caGetString(client.channel("SIM:fitStatus")) == "Uncalibrated";
    }
    // Both hold starting counts here, and sweeps then becomes the difference over the 2 s. About
    // 400 sweeps are expected, so the limit of 200 leaves room for a machine at half speed.
    double sweeps = caGet(count).value(), before = caGet(skipped).value();
    caSettle(2);
    sweeps = caGet(count).value() - sweeps;
    testOk(running && sweeps > 200 && caGet(skipped).value() == before,
           "fitRateMax 1000: each of %g sweeps fitted (fitSkipped %g)", sweeps,
           caGet(skipped).value() - before);
    testOk(caGetString(client.channel("SIM:fitSkipped.RTYP")) ==
               OSTREL_COUNT_TYPE,
           "fitSkipped is a count, an " OSTREL_COUNT_TYPE);

    caPut(rateMax, 5);
    // Lets the burst of 5 pass before counting: at 200 sweeps a second it is used up in about 25
    // ms.
    caSettle(0.5);
    CaMonitor fits(client.channel("SIM:fitTime"));
    sweeps = caGet(count).value();
    before = caGet(skipped).value();
    caSettle(2);
    sweeps = caGet(count).value() - sweeps;
    // A Channel Access monitor delivers the current value once on subscribing, and that event is
    // not a fit.
    const double fitted = static_cast<double>(fits.count()) - 1;
    const double notFitted = caGet(skipped).value() - before;
    // At 5 a second, 2 s give about 10 fits, and 6 to 13 are accepted. The skipped count must
    // agree on its own: of 400 sweeps, 386 to 395 not fitted, that is 5 to 14 fitted. The slack
    // covers the counters being read one after another.
    testOk(fitted >= 6 && fitted <= 13 && notFitted > sweeps - 15 &&
               notFitted < sweeps - 4,
           "fitRateMax 5: %g fits in 2 s, %g of %g sweeps not fitted", fitted,
           notFitted, sweeps);
    bool sameSweep = true, fresh = true;
    for (int i = 0; i < 20; i++) {
        CaValue a = caGet(n2), b = caGet(water), c = caGet(spectrum),
                latest = caGet(snapshot);
        // The four gets are separate, so a fit may land between them and mix two sweeps' stamps.
        // Reading fitN2 again shows this, and such a round is not judged.
        if (caGet(n2).seconds() != a.seconds())
            continue; /* a fit came between the gets */
        sameSweep = sameSweep && a.seconds() == b.seconds() &&
                    a.seconds() == c.seconds();
        // 0.2 s is 1 / fitRateMax at 5; the other 0.25 s covers a sweep and the time the gets
        // take.
        fresh = fresh && latest.seconds() - a.seconds() <
                             0.2 + 0.25; /* and the gets between */
        caSettle(0.05);
    }
    testOk(sameSweep && fresh,
           "fitN2, fitH2O and fitSpectrum have one fitted sweep's time "
           "stamp, at most 0.45 s older than the latest sweep's");
    caPut(rateMax, 1000);
    ioc.command("ostrelSimulateStop SIM:");
}

// Needs BAD1: as the refusal tests left it, with no sweep fed yet, because the count is expected
// to be exactly 1.
void testRunsOn(CaClient &client)
{
    testDiag("an analyser whose library was refused still sums its sweeps");
    Analyser bad(client, "BAD1:", 101);
    std::vector<double> y(101, 1e-12);
    bad.sweep(y);
    // 101 readings of 1e-12 are put but 100e-12 is expected, so one mass is kept out of the total.
    // The tolerance of 1e-9 is tight enough to reject 101e-12.
    testOk(caGet(client.channel("BAD1:sweepCount")).value() == 1 &&
               near(caGet(client.channel("BAD1:totalPressure")).value(),
                    100e-12, 1e-9),
           "BAD1:totalPressure from its sweep");
    chid status = client.channel("BAD1:fitStatus");
    testOk(caGetString(status) == "Library not loaded" &&
               caGet(status).severity == INVALID_ALARM,
           "BAD1:fitStatus still Library not loaded");
    CaValue o2 = caGet(client.channel("BAD1:airO2N2"));
    testOk(isnan(o2.value()) && o2.severity == INVALID_ALARM,
           "BAD1:airO2N2 NaN, INVALID");
}

} // namespace

// The library files and OSTREL_TEST_DIR have to be in place before the IOC starts, since a child
// process gets its environment when it is created. The tests then run in a fixed order: the
// refusals examine the startup log, and testRunsOn comes last on an analyser nobody has fed.
MAIN(ostrelAnalysisIocTest)
{
    // With a plan of 0 the number of tests is not fixed in advance, so entries can be added to the
    // tables without keeping a count.
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_ANALYSIS_IOC_REPEATER);
    std::string dir = currentDirectory();
    writeLibraries(dir);
    setenv("OSTREL_TEST_DIR", dir.c_str(), 1);
    {
        ExampleIoc ioc(OSTREL_PORT_ANALYSIS_IOC);
        ioc.start(exampleTop() + "/ostrelAnalysisApp/test",
                  "ostrelAnalysisIocTest.cmd");
        CaClient client;
        client.channel("RGA:fitStatus");
        testRefusals(ioc, client, dir);
        testFit(client);
        testRateMax(ioc, client);
        testRunsOn(client);
        // Stopped explicitly, while the client still exists, so that the exit status can be
        // tested; the end of the block then destroys the client before the IOC object.
        int exitStatus = ioc.stop();
        testOk(exitStatus == 0, "the IOC exits cleanly (%d)", exitStatus);
    }
    return testDone();
}
