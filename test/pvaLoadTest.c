/* The module database loads and starts without a complaint. Its pvAccess
 * group is declared in info(Q:group, ...) tags, which only QSRV (EPICS 7)
 * reads: every other release must accept them and go on. */
#include <string.h>

#define USE_TYPED_RSET
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsUnitTest.h>
#include <errlog.h>
#include <iocInit.h>
#include <testMain.h>

#include "ostrelTestDb.h"

int pvaLoadTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

static volatile int complaints;

/* iocInit announces its start and its end through the error log. */
static void countComplaint(void *unused, const char *message)
{
    (void)unused;
    if (strcmp(message, "Starting iocInit\n") == 0 ||
        strcmp(message, "iocRun: All initialization complete\n") == 0)
        return;
    complaints++;
    testDiag("IOC: %s", message);
}

static int hasGroupTag(const char *recordName)
{
    DBENTRY entry;
    int found;

    dbInitEntry(pdbbase, &entry);
    found = dbFindRecord(&entry, recordName) == 0 &&
            dbFindInfo(&entry, "Q:group") == 0 &&
            strstr(dbGetInfoString(&entry), "RGA:sweep") != NULL;
    dbFinishEntry(&entry);
    return found;
}

MAIN(pvaLoadTest)
{
    (void)argc;
    (void)argv;
    testPlan(4);
    ostrelTestStartWatchdog();
    testdbPrepare();
    testdbReadDatabase("pvaLoadTestIoc.dbd", NULL, NULL);
    if (pvaLoadTestIoc_registerRecordDeviceDriver(pdbbase) != 0)
        testAbort("registerRecordDeviceDriver failed");
    errlogAddListener(countComplaint, NULL);

    testOk(dbLoadRecords("../../db/ostrel.db", "P=RGA:") == 0,
           "dbLoadRecords of the module database succeeds");
    errlogFlush();
    testOk(complaints == 0, "and prints nothing");
    testOk(hasGroupTag("RGA:sweepCount") && hasGroupTag("RGA:totalPressure"),
           "the group's tags are kept on their records");

    ostrelTestServerPorts(OSTREL_PORT_PVA_LOAD_CA,
                          OSTREL_PORT_PVA_LOAD_REPEATER);
    testIocInitOk();
    errlogFlush();
    testOk(complaints == 0, "iocInit reports nothing beyond its start and end");
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
