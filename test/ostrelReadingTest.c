/* ArrayOut in a real IOC: where each reading goes, NORD, the array kept
 * between sweeps, the sums on mass 1, and the exact trace on standard
 * output. */

#define USE_TYPED_RSET

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dbAccess.h>
#include <epicsUnitTest.h>
#include <testMain.h>
#include <waveformRecord.h>

#include "ostrelReference.h"
#include "ostrelTestDb.h"

int ostrelTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

#define NELM 101
#define SMALL_NELM 20
#define NO_ELEMENT -1

static const double floorPressure = OSTREL_FLOOR_PRESSURE;
/* What read:total and read:high hold until a sweep writes them. */
static const double unwritten = -1.0;

static double model[NELM];

static waveformRecord *waveform(const char *name)
{
    return (waveformRecord *)testdbRecordPtr(name);
}

static int arrayIs(const char *name, const double *expected, unsigned nelm)
{
    return memcmp(waveform(name)->bptr, expected, nelm * sizeof(double)) == 0;
}

/* The trace's text is pinned byte for byte: ArrayOut in
 * ostrelApp/src/Ostrel_plot.cpp prints it so by design, the fixed
 * "(0-100)" whatever NELM is, the blank lines around the header and the
 * dump's line breaks included. It is the library's behaviour, not a fault
 * to mend. */

/* The first trace line of a reading, as ArrayOut prints it. */
static char *appendHeader(char *out, const char *mass, double pressure,
                          unsigned nelm, unsigned nord)
{
    return out + sprintf(out, "\n\nmass=%s\tpressure=%e  NELM=%u  NORD=%u\n\n",
                         mass, pressure, nelm, nord);
}

/* The spectrum dump of a mass-1 reading: a newline after every value
 * whose index is not a multiple of 10. */
static char *appendDump(char *out, const double *values, unsigned nelm)
{
    unsigned index;
    for (index = 1; index < nelm; index++) {
        out += sprintf(out, "%e", values[index]);
        if (index % 10 != 0)
            *out++ = '\n';
    }
    *out = '\0';
    return out;
}

static char *appendOutOfRange(char *out, const char *mass)
{
    return out + sprintf(out, "Mass (%s) is out-of-range (0-100)\n", mass);
}

static int sameOutput(const char *got, const char *expected, const char *what)
{
    size_t at = 0;
    int same = strcmp(got, expected) == 0;
    testOk(same, "%s: the trace is exactly as expected", what);
    if (same)
        return 1;
    while (got[at] && got[at] == expected[at])
        at++;
    testDiag("first difference at byte %u: got \"%.40s\", expected \"%.40s\"",
             (unsigned)at, got + at, expected + at);
    return 0;
}

static char *readingOutput(double mass, double pressure)
{
    ostrelTestPutDouble("read:mass", mass);
    ostrelTestStdoutBegin();
    ostrelTestPutDouble("read:pressure", pressure);
    return ostrelTestStdoutEnd(NULL);
}

/* Each row is fed to read:scan in order, with trace on. */
static const struct reading {
    double mass;
    double pressure;
    const char *printedMass;
    int element;
} readings[] = {
    /* Rejected first, so that NORD can be seen to stay as it started. */
    {-1.5, 1.01e-9, "-1", NO_ELEMENT},
    {NELM - 0.5, 1.02e-9, "101", NO_ELEMENT},
    {2147483646.5, 1.03e-9, "2147483647", NO_ELEMENT},
    {2147483647.5, 1.04e-9, "-2147483648", NO_ELEMENT},
    {-2147483647.5, 1.05e-9, "-2147483647", NO_ELEMENT},
    {-2147483648.5, 1.06e-9, "-2147483648", NO_ELEMENT},
    {-2147483649.5, 1.07e-9, "-2147483648", NO_ELEMENT},
    {4294967297.5, 1.08e-9, "-2147483648", NO_ELEMENT},
    {NAN, 1.09e-9, "-2147483648", NO_ELEMENT},
    {INFINITY, 1.10e-9, "-2147483648", NO_ELEMENT},
    {-INFINITY, 1.11e-9, "-2147483648", NO_ELEMENT},
    /* Accepted. */
    {0.4, 2.01e-9, "0", 0},
    {-0.6, 2.02e-9, "0", 0},
    {0.5, 2.03e-9, "1", 1},
    {17.5, 2.04e-9, "18", 18},
    {NELM - 0.51, 2.05e-9, "100", 100},
    {1.49, 2.06e-9, "1", 1},
    {45.0, 2.07e-9, "45", 45},
    {1.0, 2.08e-9, "1", 1},
};

static void testReadings(void)
{
    const unsigned nordAtStart = waveform("read:spectrum")->nord;
    unsigned nord = nordAtStart;
    size_t row;

    for (row = 0; row < sizeof readings / sizeof readings[0]; row++) {
        const struct reading *r = &readings[row];
        char what[80], expected[4096];
        char *end =
            appendHeader(expected, r->printedMass, r->pressure, NELM, nord);
        char *output;

        sprintf(what, "A = %.10g", r->mass);
        if (r->element == NO_ELEMENT) {
            appendOutOfRange(end, r->printedMass);
        } else {
            model[r->element] = r->pressure;
            nord = NELM;
            if (r->element == 1)
                appendDump(end, model, NELM);
        }
        ostrelTestSetDouble("read:total", unwritten);
        ostrelTestSetDouble("read:high", unwritten);
        output = readingOutput(r->mass, r->pressure);

        if (r->element == NO_ELEMENT)
            testOk(arrayIs("read:spectrum", model, NELM) &&
                       waveform("read:spectrum")->nord == nord,
                   "%s is out of range: nothing stored, NORD stays %u", what,
                   nord);
        else
            testOk(arrayIs("read:spectrum", model, NELM) &&
                       waveform("read:spectrum")->nord == NELM,
                   "%s stores the pressure in element %d only, NORD %u", what,
                   r->element, (unsigned)NELM);
        sameOutput(output, expected, what);
        free(output);
        if (r->element == 1)
            testOk(ostrelTestGetDouble("read:total") ==
                           ostrelTotalPressure(model, NELM) &&
                       ostrelTestGetDouble("read:high") ==
                           ostrelHighMassPressure(model, NELM),
                   "%s writes the sums of masses 1 and up and 45 and up", what);
        else
            testOk(ostrelTestGetDouble("read:total") == unwritten &&
                       ostrelTestGetDouble("read:high") == unwritten,
                   "%s writes no sums", what);
    }
    testOk(nordAtStart != NELM, "(the waveform started with NORD %u)",
           nordAtStart);
}

static void testArrayRead(void)
{
    double values[NELM];
    long count = ostrelTestGetDoubles("read:spectrum", values, NELM);
    testOk(count == NELM && memcmp(values, model, sizeof values) == 0,
           "a client reads the whole spectrum: %ld elements, every reading "
           "kept in place across the sweeps",
           count);
}

static void testTraceSwitch(void)
{
    static const double masses[] = {5.0, -3.0, 1.0};
    char expected[256], *output;
    size_t index, length, total = 0;

    ostrelTestPutDouble("read:trace", 0.0);
    for (index = 0; index < sizeof masses / sizeof masses[0]; index++) {
        if (masses[index] >= 0.0)
            model[(int)masses[index]] = 3.0e-9;
        ostrelTestPutDouble("read:mass", masses[index]);
        ostrelTestStdoutBegin();
        ostrelTestPutDouble("read:pressure", 3.0e-9);
        output = ostrelTestStdoutEnd(&length);
        total += length;
        free(output);
    }
    testOk(total == 0,
           "F = 0: readings of mass 5, -3 and 1 print nothing "
           "(%u bytes)",
           (unsigned)total);
    testOk(arrayIs("read:spectrum", model, NELM) &&
               ostrelTestGetDouble("read:total") ==
                   ostrelTotalPressure(model, NELM),
           "and are stored and summed all the same");

    ostrelTestPutDouble("read:trace", NAN);
    model[7] = 3.5e-9;
    appendHeader(expected, "7", 3.5e-9, NELM, NELM);
    output = readingOutput(7.0, 3.5e-9);
    sameOutput(output, expected, "F = NaN turns the trace on");
    free(output);
}

static void smallReading(double mass, double pressure)
{
    ostrelTestSetDouble("small:scan.A", mass);
    ostrelTestSetDouble("small:scan.B", pressure);
    ostrelTestProcess("small:scan");
}

static void testSmallWaveform(void)
{
    double small[SMALL_NELM];
    char expected[2048], *end, *output;
    unsigned index;
    const unsigned nord = waveform("small:spectrum")->nord;

    for (index = 0; index < SMALL_NELM; index++)
        small[index] = floorPressure;
    ostrelTestSetDouble("small:scan.F", 1.0);

    end = appendHeader(expected, "25", 4e-9, SMALL_NELM, nord);
    appendOutOfRange(end, "25");
    ostrelTestStdoutBegin();
    smallReading(25.0, 4e-9);
    output = ostrelTestStdoutEnd(NULL);
    sameOutput(output, expected,
               "NELM 20, mass 25: the out-of-range text still says (0-100)");
    free(output);

    ostrelTestSetDouble("small:scan.F", 0.0);
    smallReading(SMALL_NELM - 0.5, 4e-9);
    testOk(arrayIs("small:spectrum", small, SMALL_NELM),
           "NELM 20: A = 19.5 is out of range");

    small[19] = 4.5e-9;
    smallReading(SMALL_NELM - 0.51, 4.5e-9);
    testOk(arrayIs("small:spectrum", small, SMALL_NELM),
           "NELM 20: A = 19.49 stores in the last element");

    small[1] = 5e-9;
    ostrelTestSetDouble("small:scan.F", 1.0);
    end = appendHeader(expected, "1", 5e-9, SMALL_NELM, SMALL_NELM);
    appendDump(end, small, SMALL_NELM);
    ostrelTestStdoutBegin();
    smallReading(1.0, 5e-9);
    output = ostrelTestStdoutEnd(NULL);
    testOk(arrayIs("small:spectrum", small, SMALL_NELM),
           "NELM 20: mass 1 stores in element 1");
    sameOutput(output, expected,
               "NELM 20, mass 1: 19 values, the dump ending in a newline");
    free(output);
}

MAIN(ostrelReadingTest)
{
    size_t index;

    (void)argc;
    (void)argv;
    testPlan(3 * (sizeof readings / sizeof readings[0]) + 10);
    for (index = 0; index < NELM; index++)
        model[index] = floorPressure;

    ostrelTestStart();
    testdbPrepare();
    testdbReadDatabase("ostrelTestIoc.dbd", NULL, NULL);
    if (ostrelTestIoc_registerRecordDeviceDriver(pdbbase))
        testAbort("registerRecordDeviceDriver failed");
    testdbReadDatabase("ostrelReadingTest.db", NULL, NULL);
    ostrelTestServerPorts(OSTREL_PORT_READING_CA, OSTREL_PORT_READING_REPEATER);
    testIocInitOk();

    ostrelTestPutDouble("read:trace", 1.0);
    testReadings();
    testArrayRead();
    testTraceSwitch();
    testSmallWaveform();
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
