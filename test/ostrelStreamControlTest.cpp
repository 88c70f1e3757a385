/* The analyser path's controls, their refusals and a dropped connection,
 * who may write them, bad lines and a long identification. */

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelStreamCases.h"

MAIN(ostrelStreamControlTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_STREAM_CONTROL_REPEATER);
    testControlAndReconnect();
    testControlAccess();
    testBadLines();
    testLongIdentity();
    return testDone();
}
