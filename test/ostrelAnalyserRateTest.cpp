/* The analyser path flat out: ostrel-analyser with --flat-out into the
 * example IOC's st-stream.cmd for over ten seconds. Every reading sent is
 * handed to the core (the emulator's own count against the IOC's, more
 * than a million, far more than every buffer on the way holds); resident
 * memory stays flat while it streams; the controls answer and exit
 * returns while it streams. Ports OSTREL_PORT_RATE_* (ostrelTestPorts.h). */

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAnalyserTestSupport.h"
#include "ostrelExampleIoc.h"
#include "ostrelTestEnv.h"

namespace
{

/* Seconds a put takes to complete: the driver has then written the
 * command to the analyser. */
double timedPut(chid channel, double value)
{
    const double start = monotonicSeconds();
    caPut(channel, value);
    return monotonicSeconds() - start;
}

/* Waits until the count stops changing (posted at least every 0.1 s while
 * it does); false if it still changes after timeout seconds. */
bool settled(chid channel, double timeout, double &count)
{
    count = caGet(channel).value();
    for (double waited = 0; waited < timeout; waited += 1.0) {
        caSettle(1.0);
        const double now = caGet(channel).value();
        if (now == count)
            return true;
        count = now;
    }
    return false;
}

void testFlatOut()
{
    testDiag("--- flat out: every reading kept, memory flat, controls");
    Emulator emulator(OSTREL_PORT_RATE_ANALYSER);
    emulator.start("--flat-out");
    ExampleIoc ioc(OSTREL_PORT_RATE_IOC);
    startAnalyserIoc(ioc, emulator, "st-stream.cmd");
    CaClient client;
    chid readings = client.channel("RGA:analyserReadings");
    chid scanning = client.channel("RGA:scanning");
    chid last = client.channel("RGA:lastMass");
    CaValue value;
    testOk(caWaitFor(readings, atLeast(1000), 10, value), "readings stream in");

    /* Resident memory once a second for 20 s after 5 s of streaming,
     * and the driver's report (dbior's) each time: its counts are one
     * posting's, whole. */
    epicsThreadSleep(5.0);
    std::vector<long> resident;
    for (int second = 0; second <= 20; second++) {
        resident.push_back(ioc.residentKb());
        ioc.command("asynReport 1 analyser");
        epicsThreadSleep(1.0);
    }
    const std::string log = ioc.log();
    unsigned reports = 0, whole = 0;
    for (size_t at = log.find("stream dialect, "); at != std::string::npos;
         at = log.find("stream dialect, ", at + 1)) {
        double lines = 0, readings = 0, replies = 0, malformed = 0;
        const size_t counts = log.find("; ", at);
        if (counts == std::string::npos)
            break;
        reports++;
        if (sscanf(log.c_str() + counts,
                   "; %lf lines, %lf readings, %lf replies, %lf malformed",
                   &lines, &readings, &replies, &malformed) == 4 &&
            lines == readings + replies + malformed && readings > 0)
            whole++;
    }
    testOk(reports >= 20 && whole == reports,
           "asynReport while flat out: %u reports, %u with whole counts",
           reports, whole);
    long highest = resident[0];
    for (size_t i = 0; i < resident.size(); i++)
        highest = resident[i] > highest ? resident[i] : highest;
    testOk(resident[0] > 0 && highest - resident[0] <= 1024,
           "resident memory over 20 s flat out: %ld kB, at most %ld kB",
           resident[0], highest);

    /* The range while flat out: the put is written at once, the readback
     * follows once the readings before it are in. */
    const double lastTook = timedPut(last, 50);
    testOk(lastTook < 0.5, "LAST 50 sent within 0.5 s while flat out (%.3f s)",
           lastTook);
    testOk(caWaitFor(client.channel("RGA:lastMassRbv"), equals(50), 5, value),
           "and its readback follows");
    const double stopTook = timedPut(scanning, 0);
    testOk(stopTook < 0.5, "Stop sent within 0.5 s while flat out (%.3f s)",
           stopTook);
    testOk(caWaitFor(client.channel("RGA:scanningRbv"), equals(0), 5, value),
           "and the analyser says it stopped");

    double stored = 0;
    testOk(settled(readings, 20, stored), "the readings in flight arrive");
    /* Before the emulator goes: its loss is a rejected reading. */
    const double rejected = getValue(client, "RGA:readingsRejected");
    const double malformed = getValue(client, "RGA:malformedLines");
    const double lines = getValue(client, "RGA:analyserLines");
    const double replies = getValue(client, "RGA:analyserReplies");
    emulator.stop();
    const double sent = emulator.sentInAll();
    testOk(sent >= 1e6 && stored == sent,
           "every reading sent was handed to the core: sent %.0f, stored "
           "%.0f, %.0f lost",
           sent, stored, sent - stored);
    testOk(rejected == 0 && malformed == 0,
           "none rejected (%g), no malformed line (%g)", rejected, malformed);
    testOk(lines == stored + replies, "lines = readings + replies");
    testOk(ioc.stop() == 0, "the IOC exits cleanly");
}

void testExitWhileFlatOut()
{
    testDiag("--- exit while flat out");
    Emulator emulator(OSTREL_PORT_RATE_EXIT_ANALYSER);
    emulator.start("--flat-out");
    ExampleIoc ioc(OSTREL_PORT_RATE_EXIT);
    startAnalyserIoc(ioc, emulator, "st-stream.cmd");
    {
        /* Streaming is what matters, not how fast a loaded machine is. */
        CaClient client;
        CaValue value;
        testOk(caWaitFor(client.channel("RGA:analyserReadings"), atLeast(20000),
                         60, value),
               "readings stream in (%g)", value.value());
    }
    const double start = monotonicSeconds();
    const int status = ioc.stop();
    const double took = monotonicSeconds() - start;
    testOk(status == 0 && took < 5.0,
           "exit returns within 5 s, status 0 (%.2f s, %d)", took, status);
    /* The IOC went with readings unread: a reset, which is its leaving. */
    std::string log;
    for (int waited = 0; waited < 100; waited++) {
        log = emulator.log();
        if (log.find(" disconnected after ") != std::string::npos ||
            log.find(" failed after ") != std::string::npos)
            break;
        epicsThreadSleep(0.05);
    }
    testOk(log.find(" disconnected after ") != std::string::npos &&
               log.find(" failed") == std::string::npos,
           "the emulator calls the IOC's exit a disconnection, not a "
           "failure");
}

} // namespace

MAIN(ostrelAnalyserRateTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_RATE_REPEATER);
    testFlatOut();
    testExitWhileFlatOut();
    return testDone();
}
