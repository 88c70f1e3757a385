/* Honest alarms in an IOC without the rules file: bad readings, broken
 * configurations, staleness and hostile puts (ostrelAlarmTest.cmd). */

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAlarmCases.h"
#include "ostrelExampleIoc.h"

MAIN(ostrelAlarmTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_ALARM_REPEATER);
    withoutRulesFile();
    return testDone();
}
