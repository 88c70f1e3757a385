/* The analyser path's sums: a recorded scan bit for bit in both dialects
 * and over a serial line; the emulator on its own. */

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelStreamCases.h"

MAIN(ostrelStreamTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_STREAM_REPEATER);
    testReplay(false);
    testReplay(true);
    testSerialLine();
    testEmulatorAlone();
    return testDone();
}
