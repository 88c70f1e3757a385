/* InitArrayOut in a real IOC when its allocation fails. The program's own
 * calloc stands in for the C library's and, while iocInit runs, refuses
 * every allocation made directly from libOstrel; all others go through. */

#define USE_TYPED_RSET

#include <errno.h>
#include <stddef.h>

#include <dbAccess.h>
#include <epicsUnitTest.h>
#include <errMdef.h>
#include <errlog.h>
#include <recSup.h>
#include <registryFunction.h>
#include <testMain.h>
#include <waveformRecord.h>

#include "ostrelTestDb.h"

/* Brings up an IOC inside the test process and checks how the library behaves when it cannot get
   memory. The calloc defined here is steered by a flag that is raised just around iocInit and by
   the load address of the library, which has to be found before the flag goes up. After iocInit
   the test reads the error log, the records and their waveforms, then processes an unrelated
   record. Where allocations cannot be refused selectively, the whole plan is skipped, but the IOC
   is still started and shut down. */
int ostrelTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

#if defined(__GLIBC__)
#define HAVE_CALLOC_OVERRIDE 1
#include <dlfcn.h>

void *__libc_calloc(size_t count, size_t size);

static const void *libraryBase;
static volatile int refuseLibraryAllocations;
static volatile int refusedAllocations;

void *calloc(size_t count, size_t size)
{
    /* Testing the flag first keeps dladdr out of every calloc made outside iocInit. */
    if (refuseLibraryAllocations) {
        Dl_info caller;
        /* Return address 0 lies in the direct caller, so a calloc that another library makes on
           libOstrel's behalf has a different base and goes through. */
        if (dladdr(__builtin_return_address(0), &caller) &&
            caller.dli_fbase == libraryBase) {
            refusedAllocations++;
            errno = ENOMEM;
            return NULL;
        }
    }
    /* This is glibc's own entry point; calling calloc here would recurse without end. */
    return __libc_calloc(count, size);
}

/* The load address of the object that holds code, or NULL. */
static const void *objectBase(const void *code)
{
    Dl_info info;
    return dladdr(code, &info) ? info.dli_fbase : NULL;
}
#else
#define HAVE_CALLOC_OVERRIDE 0
#endif

/* Reads bptr as doubles, so the waveform must hold doubles and iocInit must already have run. One
   nonzero element or a nonzero NORD makes the result 0. */
static int bufferUntouched(const char *name)
{
    const waveformRecord *pwf = (const waveformRecord *)testdbRecordPtr(name);
    const double *values = (const double *)pwf->bptr;
    epicsUInt32 index;
    for (index = 0; index < pwf->nelm; index++)
        if (values[index] != 0.0)
            return 0;
    return pwf->nord == 0;
}

MAIN(ostrelNoMemoryTest)
{
    static const char *const records[] = {"nomem:scan", "nomem:otherScan"};
    static const char *const spectra[] = {"nomem:spectrum", "nomem:other"};
    char text[128];
    size_t index;

    (void)argc;
    (void)argv;
    testPlan(10);
    ostrelTestStart();
    testdbPrepare();
    testdbReadDatabase("ostrelTestIoc.dbd", NULL, NULL);
    if (ostrelTestIoc_registerRecordDeviceDriver(pdbbase))
        testAbort("registerRecordDeviceDriver failed");
    testdbReadDatabase("ostrelNoMemoryTest.db", NULL, NULL);
    ostrelTestServerPorts(OSTREL_PORT_NO_MEMORY_CA,
                          OSTREL_PORT_NO_MEMORY_REPEATER);

#if HAVE_CALLOC_OVERRIDE
    /* The lookup goes by registered name, so it has to follow registerRecordDeviceDriver. */
    libraryBase =
        objectBase((const void *)registryFunctionFind("InitArrayOut"));
    /* A base equal to main's means the library is linked into the program, where the address could
       not tell its callocs from the test's own. */
    if (!libraryBase || libraryBase == objectBase((const void *)main)) {
        testIocInitOk();
        testSkip(10, "libOstrel is not a shared library of its own here");
        testIocShutdownOk();
        testdbCleanup();
        return testDone();
    }
    refuseLibraryAllocations = 1;
    testIocInitOk();
    refuseLibraryAllocations = 0;
#else
    testIocInitOk();
    testSkip(10, "no way to make only libOstrel's allocations fail here");
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
#endif

    /* One refusal for each name in records. A count of 0 would mean the override never took hold,
       and the checks below would say nothing about failed allocations. */
    testOk(refusedAllocations == 2,
           "(iocInit made %d allocations from libOstrel, each refused)",
           (int)refusedAllocations);
    /* Taking the text from the status code lets the log search follow whatever wording the symbol
       table holds. */
    errSymLookup(S_rec_outMem, text, sizeof text);
    for (index = 0; index < 2; index++) {
        testDiag("%s", records[index]);
        testOk(ostrelTestErrlogCount(records[index], "sub: init_record", text,
                                     NULL) == 1,
               "reported once with the record's name, \"sub: init_record\" "
               "and \"%s\"",
               text);
        testOk(testdbRecordPtr(records[index])->dpvt == NULL, "DPVT is empty");
        testOk(bufferUntouched(spectra[index]),
               "the waveform's array and NORD are untouched");
        testOk(ostrelTestCallSubroutine("ArrayOut", records[index]) == -1,
               "ArrayOut returns -1");
    }
    ostrelTestProcess("nomem:alive");
    testOk(ostrelTestGetDouble("nomem:alive") == 1.0,
           "the IOC runs on: another record processes");
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
