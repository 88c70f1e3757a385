/* The rules file of st.cmd with different host lists, and st-sim.cmd's
 * simulated feed stopped and started again. */

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAlarmCases.h"
#include "ostrelExampleIoc.h"

MAIN(ostrelAlarmRulesTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_ALARM_RULES_REPEATER);
    withRulesFile(OSTREL_PORT_ALARM_FEED_ONLY, thisHost(), "", true, false);
    /* Channel Access matches the host name the client claims, not its
     * address. */
    withRulesFile(OSTREL_PORT_ALARM_TUNE_ONLY, "127.0.0.1", thisHost(), false,
                  true);
    simulatedFeed();
    return testDone();
}
