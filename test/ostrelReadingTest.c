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

/* Feeds readings to two sets of records and compares the waveform, the sums and the captured
   standard output with a model kept in the test. The model starts at the floor pressure, and each
   accepted reading is written to it as well as to the IOC, so the two must agree at every check.
   The test functions share that model and the state of the IOC, so their order matters:
   testReadings needs the waveform's initial NORD, and the later ones build on the array it leaves
   behind. */
int ostrelTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

#define NO_ELEMENT -1

static const double floorPressure = OSTREL_FLOOR_PRESSURE;
/* What read:total and read:high hold until a sweep writes them. */
static const double unwritten = -1.0;

/* The NELM of read:spectrum, as ostrelReadingTest.db loads it. */
static unsigned nelm;
/* The expected contents of read:spectrum, nelm doubles long. A test that sends an accepted reading
   must update it too, or later comparisons fail. */
static double *model;

static waveformRecord *waveform(const char *name)
{
    return (waveformRecord *)testdbRecordPtr(name);
}

/* Compares the record's own buffer bit for bit, with no tolerance and without going through a
   client. The nelm parameter hides the file's variable of that name, so the small waveform can be
   checked too. */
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
    /* sprintf returns the number of characters written, so the result points at the terminating
       null, and the next append carries on from there. The caller's buffer must hold everything
       appended. */
    return out + sprintf(out, "\n\nmass=%s\tpressure=%e  NELM=%u  NORD=%u\n\n",
                         mass, pressure, nelm, nord);
}

/* The spectrum dump of a mass-1 reading: a newline after every value
 * whose index is not a multiple of 10. */
static char *appendDump(char *out, const double *values, unsigned nelm)
{
    unsigned index;
    /* Element 0 is not dumped. With nelm 20 the values are 1 to 19: the tenth is followed directly
       by the eleventh, and the last, 19, ends in a newline. */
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

/* Counts as one test and returns 1 on a match. On a mismatch it also prints up to 40 characters of
   each text from the first difference. */
static int sameOutput(const char *got, const char *expected, const char *what)
{
    size_t at = 0;
    int same = strcmp(got, expected) == 0;
    testOk(same, "%s: the trace is exactly as expected", what);
    if (same)
        return 1;
    /* Checking got for its end is enough: if expected ends first, its null differs from got's
       character and stops the loop. */
    while (got[at] && got[at] == expected[at])
        at++;
    testDiag("first difference at byte %u: got \"%.40s\", expected \"%.40s\"",
             (unsigned)at, got + at, expected + at);
    return 0;
}

/* Sets the mass before capturing starts, because the pressure's put is what sets off the reading.
   The caller frees the returned text. */
static char *readingOutput(double mass, double pressure)
{
    ostrelTestPutDouble("read:mass", mass);
    ostrelTestStdoutBegin();
    ostrelTestPutDouble("read:pressure", pressure);
    return ostrelTestStdoutEnd(NULL);
}

/* A reading of the rounding's edge cases (ostrelMassCases): where it is
 * stored in read:spectrum, and the mass the trace prints. */
struct reading {
    double mass;
    double pressure;
    /* Holds the decimal text of the case's whole number, at most 15 characters and the null. */
    char printedMass[16];
    /* Index into read:spectrum, or NO_ELEMENT for a mass that must be rejected. */
    long element;
};

static struct reading *readings;
static size_t readingCount;

/* Every edge case, in the order fed to read:scan: the rejected first, so
 * that NORD can be seen to stay as it started, then the accepted; each
 * with a pressure of its own. */
static void makeReadings(void)
{
    size_t count, row, pass;
    const struct ostrelMassCase *cases = ostrelMassCases(&count);

    /* Room for every case: each one is taken in exactly one of the two passes, so readingCount
       ends equal to count. */
    readings = calloc(count, sizeof *readings);
    if (!readings)
        testAbort("no memory for %u readings", (unsigned)count);
    for (pass = 0; pass < 2; pass++) {
        for (row = 0; row < count; row++) {
            const long element = ostrelMassElement(cases[row].mass, nelm);
            struct reading *r = &readings[readingCount];
            /* Pass 0 keeps the rejected cases and pass 1 the accepted ones; whatever does not
               belong to the current pass is left to the other. */
            if ((element == NO_ELEMENT) != (pass == 0))
                continue;
            r->mass = cases[row].mass;
            /* readingCount runs on across the passes, so the pressures strictly increase and no
               two are equal. The first reading gets 1e-9 + 1e-11 = 1.01e-9, and a value stored in
               the wrong element or left from an earlier reading shows up in the comparison. */
            r->pressure = (pass + 1) * 1e-9 + (readingCount + 1) * 1e-11;
            sprintf(r->printedMass, "%ld", cases[row].number);
            r->element = element;
            readingCount++;
        }
    }
}

/* Makes three checks per reading (array and NORD, trace, sums) and one at the end; the plan in
   MAIN counts on this. */
static void testReadings(void)
{
    const unsigned nordAtStart = waveform("read:spectrum")->nord;
    unsigned nord = nordAtStart;
    size_t row;

    for (row = 0; row < readingCount; row++) {
        const struct reading *r = &readings[row];
        char what[80], expected[4096];
        /* Built before nord is updated, since the trace shows NORD as it was before the reading.
           The first accepted reading therefore still prints the starting value. */
        char *end =
            appendHeader(expected, r->printedMass, r->pressure, nelm, nord);
        char *output;

        sprintf(what, "A = %.12g", r->mass);
        if (r->element == NO_ELEMENT) {
            appendOutOfRange(end, r->printedMass);
        } else {
            /* The model has to be updated before appendDump, because the dump of a mass-1 reading
               includes the value just stored. */
            model[r->element] = r->pressure;
            nord = nelm;
            if (r->element == 1)
                appendDump(end, model, nelm);
        }
        /* Pressures are positive, so no sum can equal -1. If either record still holds it after
           the reading, no sum was written there. */
        ostrelTestSetDouble("read:total", unwritten);
        ostrelTestSetDouble("read:high", unwritten);
        output = readingOutput(r->mass, r->pressure);

        if (r->element == NO_ELEMENT)
            testOk(arrayIs("read:spectrum", model, nelm) &&
                       waveform("read:spectrum")->nord == nord,
                   "%s is out of range: nothing stored, NORD stays %u", what,
                   nord);
        else
            testOk(arrayIs("read:spectrum", model, nelm) &&
                       waveform("read:spectrum")->nord == nelm,
                   "%s stores the pressure in element %ld only, NORD %u", what,
                   r->element, nelm);
        sameOutput(output, expected, what);
        free(output);
        if (r->element == 1)
            testOk(ostrelTestGetDouble("read:total") ==
                           ostrelTotalPressure(model, nelm) &&
                       ostrelTestGetDouble("read:high") ==
                           ostrelHighMassPressure(model, nelm),
                   "%s writes the sums of masses 1 and up and 45 and up", what);
        else
            testOk(ostrelTestGetDouble("read:total") == unwritten &&
                       ostrelTestGetDouble("read:high") == unwritten,
                   "%s writes no sums", what);
    }
    /* Had NORD started at NELM, the checks that a rejected reading leaves it alone could not tell
       a change from none. */
    testOk(nordAtStart != nelm, "(the waveform started with NORD %u)",
           nordAtStart);
}

/* Reads the array as a client would, where arrayIs looks at the record's buffer. The model still
   holds the readings of testReadings, so this has to run before anything else changes it. */
static void testArrayRead(void)
{
    double *values = calloc(nelm, sizeof *values);
    long count;
    if (!values)
        testAbort("no memory for %u values", nelm);
    count = ostrelTestGetDoubles("read:spectrum", values, nelm);
    testOk(count == (long)nelm &&
               memcmp(values, model, nelm * sizeof *values) == 0,
           "a client reads the whole spectrum: %ld elements, every reading "
           "kept in place across the sweeps",
           count);
    free(values);
}

static void testTraceSwitch(void)
{
    /* An accepted mass, a rejected one and mass 1, so that each kind of trace text has its chance
       to appear. Mass 1 comes last because it writes the sums, which then include the new value
       for mass 5. */
    static const double masses[] = {5.0, -3.0, 1.0};
    char expected[256], *output;
    size_t index, length, total = 0;

    ostrelTestPutDouble("read:trace", 0.0);
    for (index = 0; index < sizeof masses / sizeof masses[0]; index++) {
        /* The rejected mass -3 changes nothing in the model, and it would be an index before the
           array. */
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
    testOk(arrayIs("read:spectrum", model, nelm) &&
               ostrelTestGetDouble("read:total") ==
                   ostrelTotalPressure(model, nelm),
           "and are stored and summed all the same");

    /* NaN compares unequal to zero, so the trace is expected to be on. */
    ostrelTestPutDouble("read:trace", NAN);
    model[7] = 3.5e-9;
    /* NORD is expected to be NELM already, since earlier readings were accepted. */
    appendHeader(expected, "7", 3.5e-9, nelm, nelm);
    output = readingOutput(7.0, 3.5e-9);
    sameOutput(output, expected, "F = NaN turns the trace on");
    free(output);
}

/* Sets both inputs first and then processes the record once, so one call makes one reading. */
static void smallReading(double mass, double pressure)
{
    ostrelTestSetDouble("small:scan.A", mass);
    ostrelTestSetDouble("small:scan.B", pressure);
    ostrelTestProcess("small:scan");
}

/* Repeats the range checks on a waveform shorter than the trace's 0-100, with a local model of its
   own. The readings build on each other: the one stored in the last element reappears in the final
   dump. */
static void testSmallWaveform(void)
{
    const unsigned smallNelm = waveform("small:spectrum")->nelm;
    const unsigned nord = waveform("small:spectrum")->nord;
    double *small = calloc(smallNelm, sizeof *small);
    char expected[2048], *end, *output;
    unsigned index;

    if (!small)
        testAbort("no memory for %u values", smallNelm);
    for (index = 0; index < smallNelm; index++)
        small[index] = floorPressure;
    ostrelTestSetDouble("small:scan.F", 1.0);

    /* Mass 25 lies inside the printed range but beyond the 20 elements, so it must be rejected.
       nord is the value read before any reading was made. */
    end = appendHeader(expected, "25", 4e-9, smallNelm, nord);
    appendOutOfRange(end, "25");
    ostrelTestStdoutBegin();
    smallReading(25.0, 4e-9);
    output = ostrelTestStdoutEnd(NULL);
    sameOutput(output, expected,
               "NELM 20, mass 25: the out-of-range text still says (0-100)");
    free(output);

    /* The next two readings are not captured, and with the trace on their text would mix with the
       test's own output. */
    ostrelTestSetDouble("small:scan.F", 0.0);
    /* With NELM 20 this is 19.5, which rounds to 20, one past the last element. The 19.49 used
       below rounds to 19 and is stored. */
    smallReading(smallNelm - 0.5, 4e-9);
    testOk(arrayIs("small:spectrum", small, smallNelm),
           "NELM %u: A = %g is out of range", smallNelm, smallNelm - 0.5);

    small[smallNelm - 1] = 4.5e-9;
    smallReading(smallNelm - 0.51, 4.5e-9);
    testOk(arrayIs("small:spectrum", small, smallNelm),
           "NELM %u: A = %g stores in the last element", smallNelm,
           smallNelm - 0.51);

    small[1] = 5e-9;
    ostrelTestSetDouble("small:scan.F", 1.0);
    /* NORD is now NELM because the reading before this one was accepted. */
    end = appendHeader(expected, "1", 5e-9, smallNelm, smallNelm);
    appendDump(end, small, smallNelm);
    ostrelTestStdoutBegin();
    smallReading(1.0, 5e-9);
    output = ostrelTestStdoutEnd(NULL);
    testOk(arrayIs("small:spectrum", small, smallNelm),
           "NELM %u: mass 1 stores in element 1", smallNelm);
    sameOutput(output, expected,
               "NELM 20, mass 1: 19 values, the dump ending in a newline");
    free(output);
    free(small);
}

MAIN(ostrelReadingTest)
{
    size_t caseCount, index;

    (void)argc;
    (void)argv;
    ostrelMassCases(&caseCount);
    /* Three checks per mass case in testReadings. The other ten are one more there, one in
       testArrayRead, three in testTraceSwitch and five in testSmallWaveform. */
    testPlan(3 * (int)caseCount + 10);

    ostrelTestStart();
    testdbPrepare();
    testdbReadDatabase("ostrelTestIoc.dbd", NULL, NULL);
    if (ostrelTestIoc_registerRecordDeviceDriver(pdbbase))
        testAbort("registerRecordDeviceDriver failed");
    testdbReadDatabase("ostrelReadingTest.db", NULL, NULL);
    ostrelTestServerPorts(OSTREL_PORT_READING_CA, OSTREL_PORT_READING_REPEATER);
    testIocInitOk();

    nelm = waveform("read:spectrum")->nelm;
    model = calloc(nelm, sizeof *model);
    if (!model)
        testAbort("no memory for %u values", nelm);
    for (index = 0; index < nelm; index++)
        model[index] = floorPressure;
    /* Needs nelm, which decides which cases are in range. */
    makeReadings();

    ostrelTestPutDouble("read:trace", 1.0);
    testReadings();
    testArrayRead();
    testTraceSwitch();
    testSmallWaveform();
    testIocShutdownOk();
    testdbCleanup();
    free(model);
    free(readings);
    return testDone();
}
