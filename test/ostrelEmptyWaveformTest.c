/* The sub record reads INPC, like every input link, before it calls
 * ArrayOut. From 3.16 on that read fails on a waveform with no elements
 * (NORD 0): the record raises a LINK alarm and skips the call, so no
 * reading is ever stored. A waveform INP of "1e-14" starts the array with
 * one element there and avoids it; 3.14 and 3.15 read an empty waveform
 * without complaint and start NORD at 0 whatever INP says. */

#define USE_TYPED_RSET

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dbAccess.h>
#include <epicsUnitTest.h>
#include <epicsVersion.h>
#include <testMain.h>
#include <waveformRecord.h>

#include "ostrelReference.h"
#include "ostrelTestDb.h"

/* Runs an IOC inside the test program and gives each of two record sets, "empty:" and "primed:",
   readings of mass 18 to show when the sub record gets as far as ArrayOut. reading() sets the
   inputs, processes the sub record and measures what it printed; alarmIs() and element() then look
   at the alarm and the waveform's buffer. The expected results are chosen at compile time by
   EMPTY_READ_FAILS. The tests rely on the order in MAIN: definitions, registration, records,
   ports, then IOC start. */
int ostrelTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

/* Both halves are needed: 3.15 gives 0 and 3.16 gives 1, while 7.0 has revision 0 and counts only
   through its version. */
#define EMPTY_READ_FAILS (EPICS_VERSION > 3 || EPICS_REVISION >= 16)

static const double floorPressure = OSTREL_FLOOR_PRESSURE;

static waveformRecord *waveform(const char *name)
{
    return (waveformRecord *)testdbRecordPtr(name);
}

/* Reads the record's buffer directly, without regard to NORD, so element 18 can be checked even
   while NORD is 0. The waveform must hold doubles and index must be below NELM; neither is
   checked. */
static double element(const char *name, unsigned index)
{
    return ((const double *)waveform(name)->bptr)[index];
}

/* A reading of mass 18 with trace on; returns the number of bytes
 * printed. */
static size_t reading(const char *prefix, double pressure)
{
    char name[80], *output;
    size_t length;
    /* The prefix brings its own colon: "empty:" gives "empty:scan.A". */
    sprintf(name, "%sscan.A", prefix);
    ostrelTestSetDouble(name, 18.0);
    sprintf(name, "%sscan.B", prefix);
    ostrelTestSetDouble(name, pressure);
    sprintf(name, "%sscan.F", prefix);
    ostrelTestSetDouble(name, 1.0);
    sprintf(name, "%sscan", prefix);
    /* Capture starts after the three inputs are set, so the length covers the processing alone. */
    ostrelTestStdoutBegin();
    ostrelTestProcess(name);
    output = ostrelTestStdoutEnd(&length);
    free(output);
    return length;
}

/* Reports what it found before comparing, so a failed test shows the actual alarm. */
static int alarmIs(const char *record, const char *stat, const char *sevr)
{
    char pv[80], gotStat[40], gotSevr[40];
    sprintf(pv, "%s.STAT", record);
    ostrelTestGetString(pv, gotStat);
    sprintf(pv, "%s.SEVR", record);
    ostrelTestGetString(pv, gotSevr);
    testDiag("%s: STAT %s, SEVR %s", record, gotStat, gotSevr);
    return strcmp(gotStat, stat) == 0 && strcmp(gotSevr, sevr) == 0;
}

static void testEmptyWaveform(void)
{
    size_t printed;

    testDiag("A waveform without INP");
    testOk(waveform("empty:spectrum")->nord == 0 &&
               testdbRecordPtr("empty:scan")->dpvt != NULL,
           "starts with NORD 0, and the sub record is bound to it");
    /* Two readings show that the first does not prime the waveform for the second. With the byte
       counts added up, 0 means that neither printed; where both are stored, element 18 ends with
       the later 3e-9. */
    printed = reading("empty:", 2e-9);
    printed += reading("empty:", 3e-9);
#if EMPTY_READ_FAILS
    testOk(alarmIs("empty:scan", "LINK", "INVALID"),
           "a reading raises a LINK alarm on the sub record");
    testOk(printed == 0 && element("empty:spectrum", 18) == floorPressure &&
               waveform("empty:spectrum")->nord == 0,
           "ArrayOut is not called: nothing printed, stored or counted, "
           "reading after reading");
#else
    testOk(alarmIs("empty:scan", "NO_ALARM", "NO_ALARM"),
           "a reading raises no alarm");
    testOk(printed > 0 && element("empty:spectrum", 18) == 3e-9 &&
               waveform("empty:spectrum")->nord ==
                   waveform("empty:spectrum")->nelm,
           "ArrayOut stores it and sets NORD to NELM (%u)",
           (unsigned)waveform("empty:spectrum")->nelm);
#endif
}

static void testPrimedWaveform(void)
{
    size_t printed;

    testDiag("A waveform with INP \"1e-14\"");
#if EMPTY_READ_FAILS
    /* NORD has to be checked before the reading below, which raises it to NELM. */
    testOk(waveform("primed:spectrum")->nord == 1, "starts with NORD 1 (%u)",
           (unsigned)waveform("primed:spectrum")->nord);
#else
    testOk(waveform("primed:spectrum")->nord == 0,
           "starts with NORD 0 all the same (%u)",
           (unsigned)waveform("primed:spectrum")->nord);
#endif
    printed = reading("primed:", 4e-9);
    testOk(alarmIs("primed:scan", "NO_ALARM", "NO_ALARM"),
           "a reading raises no alarm");
    testOk(printed > 0 && element("primed:spectrum", 18) == 4e-9 &&
               waveform("primed:spectrum")->nord ==
                   waveform("primed:spectrum")->nelm,
           "ArrayOut stores it and sets NORD to NELM (%u)",
           (unsigned)waveform("primed:spectrum")->nelm);
    testOk(element("primed:spectrum", 0) == floorPressure,
           "element 0 holds %g, from the binding and from INP alike",
           floorPressure);
}

MAIN(ostrelEmptyWaveformTest)
{
    (void)argc;
    (void)argv;
    /* Either branch of the version switch runs the same number of tests: 3 for the empty waveform
       and 4 for the primed one. */
    testPlan(7);
    ostrelTestStart();
    testdbPrepare();
    testdbReadDatabase("ostrelTestIoc.dbd", NULL, NULL);
    if (ostrelTestIoc_registerRecordDeviceDriver(pdbbase))
        testAbort("registerRecordDeviceDriver failed");
    testdbReadDatabase("ostrelEmptyWaveformTest.db", NULL, NULL);
    ostrelTestServerPorts(OSTREL_PORT_EMPTY_WAVEFORM_CA,
                          OSTREL_PORT_EMPTY_WAVEFORM_REPEATER);
    testIocInitOk();

    testEmptyWaveform();
    testPrimedWaveform();
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
