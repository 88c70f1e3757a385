/* The emulator as an instrument that differs from the library the IOC fits
 * with (every fragment 10-30 % off, seeded; a transmission falling 0.1 %
 * per amu; a baseline of 1e-13 Torr), read by the driver in a real IOC:
 * a wet chamber fits without a poor fit or an unidentified peak, each gas
 * within 8 %; its mixture switched while it streams (--mixture-file read
 * again on SIGHUP) to an N2 purge and then to a mixture it refuses (kept)
 * reaches the fit without a restart. */

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <alarm.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAnalyserTestSupport.h"
#include "ostrelExampleIoc.h"

namespace
{

/* Waits (at most 60 s) until the IOC has fitted sweeps more sweeps. */
bool sweepsPass(CaClient &client, int sweeps)
{
    chid count = client.channel("RGA:sweepCount");
    const double start = caGet(count).value();
    for (int i = 0; i < 600; i++) {
        if (caGet(count).value() >= start + sweeps)
            return true;
        caSettle(0.1);
    }
    testDiag("fewer than %d sweeps in 60 s", sweeps);
    return false;
}

bool within(double value, double expected, double relative)
{
    return fabs(value - expected) <= relative * expected;
}

} // namespace

MAIN(ostrelInstrumentTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_ANALYSIS_INSTRUMENT_REPEATER);
    const std::string mixture =
        currentDirectory() + "/ostrelInstrumentTest.mixture";
    writeFile(mixture, "H2O=6e-9 H2=2e-9\nCO=3e-10 CO2=2e-10\n");
    Emulator emulator(OSTREL_PORT_ANALYSIS_INSTRUMENT_ANALYSER);
    emulator.start("--library " + exampleTop() +
                   "/db/ostrelGasLibrary.txt --mixture-file " + mixture +
                   " --fragments 0.1:0.3 --transmission 0.001 --baseline "
                   "1e-13 --instrument-seed 5");
    setenv("OSTREL_ANALYSER", emulator.address().c_str(), 1);
    {
        ExampleIoc ioc(OSTREL_PORT_ANALYSIS_INSTRUMENT_IOC);
        ioc.start(exampleTop() + "/ostrelAnalysisApp/test",
                  "ostrelInstrumentTest.cmd");
        CaClient client;
        caPut(client.channel("RGA:scanRate"), 20000);
        chid status = client.channel("RGA:fitStatus");
        chid unidentified = client.channel("RGA:fitUnidentifiedCount");
        chid h2o = client.channel("RGA:fitH2O");
        chid n2 = client.channel("RGA:fitN2");

        testDiag("a wet chamber");
        /* The first sweeps may come before the connection's state has
         * reached the core (INVALID): wait for a fitted one. */
        bool fitted = false;
        for (int i = 0; i < 300 && !fitted; i++) {
            caSettle(0.1);
            fitted = caGetString(status) == "Uncalibrated";
        }
        testOk(fitted && sweepsPass(client, 5),
               "sweeps arrive and are fitted (fitStatus %s)",
               caGetString(status).c_str());
        CaValue water = caGet(h2o),
                hydrogen = caGet(client.channel("RGA:fitH2"));
        testOk(caGetString(status) == "Uncalibrated" &&
                   caGet(status).severity == NO_ALARM &&
                   caGet(unidentified).value() == 0,
               "fitStatus %s, no unidentified peak",
               caGetString(status).c_str());
        testOk(within(water.value(), 6e-9, 0.08) &&
                   within(hydrogen.value(), 2e-9, 0.08),
               "fitH2O %g (6e-9), fitH2 %g (2e-9): within 8 %%", water.value(),
               hydrogen.value());
        double background = caGet(client.channel("RGA:fitBackground")).value();
        testOk(background > 1e-13 && background < 1e-13 + 3e-13,
               "fitBackground %g: the baseline and the floor's mean",
               background);

        testDiag("switched to an N2 purge while it streams (SIGHUP)");
        writeFile(mixture, "N2=2e-8 H2O=1e-9");
        emulator.signal(SIGHUP);
        bool switched = false;
        for (int i = 0; i < 300 && !switched; i++) {
            caSettle(0.1);
            switched = within(caGet(n2).value(), 2e-8, 0.15);
        }
        testOk(switched && sweepsPass(client, 3), "fitN2 %g (2e-8)",
               caGet(n2).value());
        CaValue purge = caGet(h2o);
        testOk(within(purge.value(), 1e-9, 0.08) &&
                   caGetString(status) == "Uncalibrated" &&
                   caGet(client.channel("RGA:airLeak")).value() == 0,
               "fitH2O %g (1e-9), fitStatus %s, no air leak", purge.value(),
               caGetString(status).c_str());

        testDiag("a mixture the emulator refuses keeps the one before");
        writeFile(mixture, "N2=2e-8 Xe=1e-9");
        emulator.signal(SIGHUP);
        bool said = false;
        for (int i = 0; i < 100 && !said; i++) {
            caSettle(0.1);
            said = emulator.log().find("no gas 'Xe' in the library; the "
                                       "mixture stays") != std::string::npos;
        }
        testOk(said && sweepsPass(client, 3) &&
                   within(caGet(n2).value(), 2e-8, 0.15),
               "refused with its reason, fitN2 still %g", caGet(n2).value());
        testOk(caGet(client.channel("RGA:fitSkipped")).value() == 0,
               "at 20 000 readings a second every sweep was fitted "
               "(fitSkipped 0)");
        int exitStatus = ioc.stop();
        testOk(exitStatus == 0, "the IOC exits cleanly (%d)", exitStatus);
    }
    emulator.stop();
    unlink(mixture.c_str());
    return testDone();
}
