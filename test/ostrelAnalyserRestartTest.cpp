/* The analyser killed and restarted ten times under the example IOC's
 * st-stream.cmd, streaming flat out: each time the IOC sees the loss,
 * connects again within 25 s and sends its settings again, and after the
 * ten the IOC holds no more descriptors, threads or memory than after the
 * first connection. Ports OSTREL_PORT_RESTART_* (ostrelTestPorts.h). */

#include <signal.h>

#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAnalyserTestSupport.h"
#include "ostrelExampleIoc.h"
#include "ostrelTestEnv.h"

namespace
{

const int cycles = 10;

struct Channels {
    chid connected, rateRbv, readings, rate, scanning;
    explicit Channels(CaClient &client)
        : connected(client.channel("RGA:analyserConnected")),
          rateRbv(client.channel("RGA:scanRateRbv")),
          readings(client.channel("RGA:analyserReadings")),
          rate(client.channel("RGA:scanRate")),
          scanning(client.channel("RGA:scanning"))
    {
    }
};

/* Connected, streaming at the rate set, the controls without alarm. */
bool streaming(const Channels &pv, double timeout)
{
    CaValue value;
    const double before = caGet(pv.readings).value();
    return caWaitFor(pv.connected, equals(1), timeout, value) &&
           caWaitFor(pv.rateRbv, equals(20000), 5, value) &&
           caWaitFor(pv.readings, atLeast(before + 1000), 5, value) &&
           caGet(pv.rate).severity == 0 && caGet(pv.scanning).severity == 0;
}

/* Kills the emulator and starts it again: true when the IOC saw the loss
 * and streams again within 25 s. */
bool restart(Emulator &emulator, const Channels &pv, int cycle)
{
    emulator.stop(SIGKILL);
    CaValue value;
    const bool lost = caWaitFor(pv.connected, equals(0), 5, value);
    emulator.start("");
    if (lost && streaming(pv, 25))
        return true;
    testDiag("cycle %d: %s", cycle,
             lost ? "not streaming again within 25 s"
                  : "the loss not seen within 5 s");
    return false;
}

void testRestarts()
{
    Emulator emulator(OSTREL_PORT_RESTART_ANALYSER);
    emulator.start("");
    ExampleIoc ioc(OSTREL_PORT_RESTART_IOC);
    startAnalyserIoc(ioc, emulator, "st-stream.cmd");
    CaClient client;
    const Channels pv(client);
    caPut(pv.rate, 20000);
    testOk(streaming(pv, 10), "streaming at 20000 readings/s");
    /* The baseline after one restart: what the first one makes for good
     * (asyn's reconnection) is not left behind. */
    testOk(restart(emulator, pv, 0), "a first restart");
    const pid_t pid = exampleIocPid();
    const int descriptors = openDescriptors(pid);
    const int threads = threadCount(pid);
    const long resident = ioc.residentKb();
    testDiag("IOC pid %ld: %d descriptors, %d threads, %ld kB", (long)pid,
             descriptors, threads, resident);

    int reconnected = 0;
    for (int cycle = 1; cycle <= cycles; cycle++)
        reconnected += restart(emulator, pv, cycle);
    testOk(reconnected == cycles,
           "%d kills: each seen, each connected again within 25 s with the "
           "settings sent again (%d)",
           cycles, reconnected);
    testOk(openDescriptors(pid) == descriptors,
           "no descriptor left behind (%d, then %d)", descriptors,
           openDescriptors(pid));
    testOk(threadCount(pid) == threads, "no thread left behind (%d, then %d)",
           threads, threadCount(pid));
    const long after = ioc.residentKb();
    testOk(after - resident <= 256,
           "no memory left behind (%ld kB, then %ld kB)", resident, after);
    testOk(ioc.stop() == 0, "the IOC exits cleanly");
}

} // namespace

MAIN(ostrelAnalyserRestartTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_RESTART_REPEATER);
    testRestarts();
    return testDone();
}
