/* InitArrayOut in a real IOC: what iocInit binds, what it refuses and
 * reports, and what unbound records and killAllZeroes do afterwards. */

#define USE_TYPED_RSET

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dbAccess.h>
#include <devSup.h>
#include <epicsUnitTest.h>
#include <errMdef.h>
#include <errlog.h>
#include <link.h>
#include <subRecord.h>
#include <testMain.h>
#include <waveformRecord.h>

#include "ostrelReference.h"
#include "ostrelTestDb.h"

/* Runs one IOC inside the test process, built from a single database, and checks the state iocInit
   left in its records before driving them further. MAIN loads the definitions, registers the
   support code, loads the records and initialises. The test functions then share that IOC and its
   captured error log, so their order matters: the checks that expect iocInit's messages come
   before testBound clears the log. Helpers read DPVT, NORD and array elements straight from record
   memory, while fields are set and subroutines called by record name. */
int ostrelTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

static const double floorPressure = OSTREL_FLOOR_PRESSURE;

static waveformRecord *waveform(const char *name)
{
    /* testdbRecordPtr aborts the test when the name is unknown, so callers need no null check. The
       cast is unchecked: name must be that of a waveform record. */
    return (waveformRecord *)testdbRecordPtr(name);
}

static void *privateState(const char *subName)
{
    return testdbRecordPtr(subName)->dpvt;
}

/* Elements of the waveform's own buffer that hold exactly value. */
static long elementsHolding(const char *name, double value)
{
    const waveformRecord *pwf = waveform(name);
    /* FTVL must be DOUBLE here; an array of longs is examined with bufferUntouched instead. The
       loop runs to NELM, so the whole buffer is judged whatever NORD says. */
    const double *values = (const double *)pwf->bptr;
    long count = 0;
    epicsUInt32 index;
    for (index = 0; index < pwf->nelm; index++)
        count += values[index] == value;
    return count;
}

/* 1 while every byte of the waveform's buffer is still zero. */
static int bufferUntouched(const char *name)
{
    const waveformRecord *pwf = waveform(name);
    const unsigned char *bytes = (const unsigned char *)pwf->bptr;
    /* dbValueSize gives the bytes of one element, so the same scan serves longs (4 bytes each) and
       doubles (8 bytes each). */
    size_t size = (size_t)pwf->nelm * (size_t)dbValueSize(pwf->ftvl);
    size_t index;
    for (index = 0; index < size; index++)
        if (bytes[index])
            return 0;
    return 1;
}

static const char *statusText(long status, char text[128])
{
    /* An array parameter is a pointer, so sizeof text would give the pointer's size; the length is
       written out and must match the callers' buffers. */
    errSymLookup(status, text, 128);
    return text;
}

static double element(const char *name, unsigned index)
{
    return ((const double *)waveform(name)->bptr)[index];
}

static void testBound(void)
{
    void *pdev = privateState("bound:scan");
    const unsigned nelm = waveform("bound:spectrum")->nelm;

    testDiag("A waveform of %u doubles is bound", nelm);
    testOk(pdev != NULL, "bound:scan holds its binding in DPVT");
    testOk(elementsHolding("bound:spectrum", floorPressure) == (long)nelm,
           "all %u elements read %g", nelm, floorPressure);
    /* NORD is compared with a twin record's, so the check holds whatever value the waveform record
       gives NORD at initialisation. */
    testOk(waveform("bound:spectrum")->nord == waveform("bound:twin")->nord,
           "NORD is what an unbound twin waveform has (%u)",
           (unsigned)waveform("bound:twin")->nord);
    testOk(ostrelTestErrlogCount("bound:scan", NULL) == 0,
           "the binding is not reported");

    testDiag("A second InitArrayOut on the bound record changes nothing");
    /* A reading is put into element 5 first. If the second InitArrayOut filled the array again,
       that element would go from 2e-9 back to the floor pressure. */
    ostrelTestSetDouble("bound:scan.A", 5.0);
    ostrelTestSetDouble("bound:scan.B", 2e-9);
    testOk(ostrelTestCallSubroutine("ArrayOut", "bound:scan") == 0,
           "ArrayOut stores a reading of mass 5");
    /* Cleared here so that the last count below covers the second InitArrayOut alone. */
    ostrelTestErrlogClear();
    testOk(ostrelTestCallSubroutine("InitArrayOut", "bound:scan") == -1,
           "InitArrayOut on the bound record returns -1");
    testOk(privateState("bound:scan") == pdev, "DPVT is kept");
    testOk(element("bound:spectrum", 5) == 2e-9,
           "the array is not filled again");
    testOk(ostrelTestErrlogCount("bound:scan", NULL) == 0, "nothing reported");
}

/* An element count of 0 cannot reach InitArrayOut: the waveform record
 * makes NELM at least 1 before links are resolved. */
static void testZeroElements(void)
{
    testDiag("A waveform given NELM 0");
    testOk(waveform("zero:spectrum")->nelm == 1 &&
               privateState("zero:scan") != NULL &&
               element("zero:spectrum", 0) == floorPressure,
           "has NELM 1 and is bound, its one element filled");
    /* With NELM 1 the one valid index is 0. Mass 1 with 3e-9 has no element to go to, and mass 0
       then puts 2e-9 in element 0; both calls are judged together from the array's state
       afterwards. */
    ostrelTestSetDouble("zero:scan.A", 1.0);
    ostrelTestSetDouble("zero:scan.B", 3e-9);
    ostrelTestCallSubroutine("ArrayOut", "zero:scan");
    ostrelTestSetDouble("zero:scan.A", 0.0);
    ostrelTestSetDouble("zero:scan.B", 2e-9);
    ostrelTestCallSubroutine("ArrayOut", "zero:scan");
    testOk(element("zero:spectrum", 0) == 2e-9 &&
               waveform("zero:spectrum")->nord == 1,
           "mass 1 is out of range, mass 0 is stored and NORD becomes 1");
}

static void testReportedRefusals(void)
{
    static const struct {
        const char *record;
        long status;
        const char *what;
    } cases[] = {
        {"constant:scan", S_dev_noDeviceFound, "a constant INPC"},
        {"aiValue:scan", S_db_badField, "INPC naming an ai record's VAL"},
        {"hopr:scan", S_db_badField, "INPC naming a waveform's HOPR"},
    };
    size_t index;
    for (index = 0; index < sizeof cases / sizeof cases[0]; index++) {
        char text[128];
        statusText(cases[index].status, text);
        testDiag("%s: %s", cases[index].record, cases[index].what);
        testOk(ostrelTestErrlogCount(cases[index].record, "sub: init_record",
                                     text, NULL) == 1,
               "reported once with the record's name, \"sub: init_record\" "
               "and \"%s\"",
               text);
        testOk(privateState(cases[index].record) == NULL, "DPVT is empty");
        testOk(ostrelTestCallSubroutine("ArrayOut", cases[index].record) == -1,
               "ArrayOut returns -1");
    }
    /* The link targets are read after the loop, so they show that neither iocInit nor the ArrayOut
       calls wrote through a refused link. */
    testOk(ostrelTestGetDouble("aiValue:target") == 7.5,
           "the ai record's VAL is untouched");
    testOk(ostrelTestGetDouble("hopr:spectrum.HOPR") == 3.25,
           "the waveform's HOPR is untouched");
    testOk(bufferUntouched("hopr:spectrum") &&
               waveform("hopr:spectrum")->nord == 0,
           "and so are its array and NORD");
}

static void testSilentRefusals(void)
{
    static const struct {
        const char *record;
        const char *spectrum;
        const char *what;
    } cases[] = {
        {"long:scan", "long:spectrum", "INPC naming a waveform of longs"},
        {"ca:scan", "ca:spectrum", "a channel-access INPC"},
    };
    const struct link *plink = &((subRecord *)testdbRecordPtr("ca:scan"))->inpc;
    size_t index;

    /* A resolved database link has a private part too, so a set pvt alone does not mean a local
       waveform. This check makes sure that ca:scan really presents that case before the loop looks
       at how it was refused. */
    testOk(plink->type == CA_LINK && plink->value.pv_link.pvt != NULL,
           "ca:scan's INPC is a channel-access link with a private part");
    for (index = 0; index < sizeof cases / sizeof cases[0]; index++) {
        testDiag("%s: %s", cases[index].record, cases[index].what);
        testOk(ostrelTestErrlogCount(cases[index].record, NULL) == 0,
               "not reported");
        testOk(privateState(cases[index].record) == NULL, "DPVT is empty");
        testOk(bufferUntouched(cases[index].spectrum),
               "the array is untouched");
        testOk(ostrelTestCallSubroutine("ArrayOut", cases[index].record) == -1,
               "ArrayOut returns -1");
    }
}

static void checkAlarm(const char *record, const char *stat, const char *sevr)
{
    /* Record names have at most 60 characters, so name, dot, field and terminator fit in 80 bytes;
       40 bytes is the size of an EPICS string value. */
    char pv[80], gotStat[40], gotSevr[40];
    sprintf(pv, "%s.STAT", record);
    ostrelTestGetString(pv, gotStat);
    sprintf(pv, "%s.SEVR", record);
    ostrelTestGetString(pv, gotSevr);
    testOk(strcmp(gotStat, stat) == 0 && strcmp(gotSevr, sevr) == 0,
           "%s shows STAT %s, SEVR %s (expected %s, %s)", record, gotStat,
           gotSevr, stat, sevr);
}

/* A -1 from ArrayOut raises a SOFT alarm of BRSV's severity; a record whose
 * UDF was never cleared also raises the UDF alarm, INVALID, which outranks
 * every BRSV below INVALID. */
static void testUnbound(void)
{
    /* A later alarm replaces a pending one only if it is more severe. The subroutine's result is
       handled before the UDF check, so unbound:udfInvalid, with INVALID from both, keeps SOFT,
       while for unbound:udfMajor INVALID outranks MAJOR and UDF takes over. */
    static const struct {
        const char *record;
        const char *stat;
        const char *sevr;
    } cases[] = {
        {"unbound:udf", "UDF", "INVALID"},
        {"unbound:udfInvalid", "SOFT", "INVALID"},
        {"unbound:udfMajor", "UDF", "INVALID"},
        {"unbound:defined", "NO_ALARM", "NO_ALARM"},
        {"unbound:definedMajor", "SOFT", "MAJOR"},
        {"kill:init", "SOFT", "INVALID"},
    };
    size_t index;
    char *output;
    size_t length;

    for (index = 0; index < sizeof cases / sizeof cases[0]; index++) {
        const char *record = cases[index].record;
        long first = ostrelTestCallSubroutine("ArrayOut", record);
        long second;
        ostrelTestProcess(record);
        second = ostrelTestCallSubroutine("ArrayOut", record);
        ostrelTestProcess(record);
        testOk(first == -1 && second == -1,
               "%s: ArrayOut returns -1 on every call (%ld, %ld)", record,
               first, second);
        checkAlarm(record, cases[index].stat, cases[index].sevr);
    }

    /* F = 1 asks for the trace, and A = 1 makes it a mass 1 reading, whose trace on a bound record
       includes the spectrum. Only the processing sits between Begin and End, because testOk also
       writes to standard output. The returned buffer is the caller's to free. */
    ostrelTestSetDouble("unbound:udf.F", 1.0);
    ostrelTestSetDouble("unbound:udf.A", 1.0);
    ostrelTestStdoutBegin();
    ostrelTestProcess("unbound:udf");
    output = ostrelTestStdoutEnd(&length);
    testOk(length == 0,
           "an unbound record prints nothing with F = 1 (%u bytes)",
           (unsigned)length);
    free(output);
}

static void testKillAllZeroes(void)
{
    epicsUInt32 nord = waveform("kill:spectrum")->nord;

    testDiag("killAllZeroes as INAM and SNAM");
    testOk(privateState("kill:both") == NULL &&
               ostrelTestErrlogCount("kill:both", NULL) == 0,
           "as INAM it binds nothing and reports nothing");
    testOk(ostrelTestCallSubroutine("killAllZeroes", "kill:both") == 0,
           "it returns 0");
    ostrelTestProcess("kill:both");
    checkAlarm("kill:both", "NO_ALARM", "NO_ALARM");
    /* The sub record clears UDF after a subroutine result that is not negative, provided VAL is a
       number. */
    testOk(ostrelTestGetDouble("kill:both") == 5.0 &&
               ostrelTestGetLong("kill:both.UDF") == 0,
           "the record processes normally: VAL 5 kept, UDF cleared");

    testDiag("InitArrayOut as INAM, killAllZeroes as SNAM");
    testOk(elementsHolding("kill:spectrum", floorPressure) ==
               (long)waveform("kill:spectrum")->nelm,
           "the binding fills the array");
    /* ArrayOut would store this reading in element 3, and the count of floor elements would then
       fall short of NELM. */
    ostrelTestSetDouble("kill:process.A", 3.0);
    ostrelTestSetDouble("kill:process.B", 2e-9);
    ostrelTestProcess("kill:process");
    checkAlarm("kill:process", "NO_ALARM", "NO_ALARM");
    testOk(elementsHolding("kill:spectrum", floorPressure) ==
                   (long)waveform("kill:spectrum")->nelm &&
               waveform("kill:spectrum")->nord == nord,
           "processing stores nothing and leaves NORD at %u", (unsigned)nord);
}

MAIN(ostrelBindingTest)
{
    (void)argc;
    (void)argv;
    /* 1 check here, 12 for the reported refusals, 9 silent, 9 bound, 2 zero elements, 13 unbound
       and 7 killAllZeroes make 53. A new row in a table changes the sum, by 3 for a reported
       refusal. */
    testPlan(53);
    ostrelTestStart();
    testdbPrepare();
    /* The definitions come first: loading them sets pdbbase, which registration needs, and
       supplies the record types that the database file uses. */
    testdbReadDatabase("ostrelTestIoc.dbd", NULL, NULL);
    if (ostrelTestIoc_registerRecordDeviceDriver(pdbbase))
        testAbort("registerRecordDeviceDriver failed");
    testdbReadDatabase("ostrelBindingTest.db", NULL, NULL);
    ostrelTestServerPorts(OSTREL_PORT_BINDING_CA, OSTREL_PORT_BINDING_REPEATER);
    testIocInitOk();

    /* Counting without a record name also catches a report from an unexpected record. Three of the
       8 are examined one by one in testReportedRefusals. */
    testOk(ostrelTestErrlogCount("sub: init_record", NULL) == 8,
           "iocInit reported exactly the 8 records that have a constant INPC "
           "or name a double that is not a waveform's VAL");
    testReportedRefusals();
    testSilentRefusals();
    testBound();
    testZeroElements();
    testUnbound();
    testKillAllZeroes();
    testIocShutdownOk();
    /* Cleanup frees the records, so no pointer from waveform or privateState may be used after it. */
    testdbCleanup();
    return testDone();
}
