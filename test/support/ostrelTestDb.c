/* An IOC inside a test program, beside Base's dbUnitTest: see
 * ostrelTestDb.h. */

/* From 3.16 on only the typed record support table is free of deprecation
 * warnings; older releases ignore this. */
#define USE_TYPED_RSET

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dbAccess.h>
#include <dbCa.h>
#include <dbDefs.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <epicsVersion.h>
#include <errlog.h>
#include <iocInit.h>
#include <link.h>
#include <registryFunction.h>
#include <subRecord.h>

#include "ostrelDbUnitTest.h"
#include "ostrelTestDb.h"
#include "ostrelTestEnv.h"

/* Guards the message array, its count and its capacity: the error log's thread appends while the
   test's thread reads or clears. */
static epicsMutexId errlogLock;
static char **errlogMessages;
static size_t errlogMessageCount;
static size_t errlogMessageCapacity;
/* Owned here: the text last returned by ostrelTestErrlogText, freed by its next call. */
static char *errlogJoined;

/* Not NULL exactly while a capture runs; Begin and End check it to refuse a wrong order of calls. */
static FILE *captureFile;
static int savedStdout = -1;

/* Runs as an errlog listener and keeps its own copy, since the message buffer belongs to errlog.
   Without memory the new message is dropped and the earlier ones stay. */
static void errlogCapture(void *unused, const char *message)
{
    char *copy;
    (void)unused;
    epicsMutexMustLock(errlogLock);
    if (errlogMessageCount == errlogMessageCapacity) {
        size_t capacity =
            errlogMessageCapacity ? 2 * errlogMessageCapacity : 64;
        /* Held apart from errlogMessages, because a failed realloc leaves the old array valid and
           still needed. */
        char **grown =
            (char **)realloc(errlogMessages, capacity * sizeof *grown);
        if (!grown) {
            epicsMutexUnlock(errlogLock);
            return;
        }
        errlogMessages = grown;
        errlogMessageCapacity = capacity;
    }
    copy = (char *)malloc(strlen(message) + 1);
    if (copy) {
        strcpy(copy, message);
        errlogMessages[errlogMessageCount++] = copy;
    }
    epicsMutexUnlock(errlogLock);
}

/* Call this before the other error log functions, which lock errlogLock. The mutex exists before
   the listener is added, as a message may arrive right after. */
void ostrelTestStart(void)
{
    ostrelTestStartWatchdog();
    errlogLock = epicsMutexMustCreate();
    errlogAddListener(errlogCapture, NULL);
}

#if EPICS_VERSION == 3 && EPICS_REVISION <= 15
/* The CA server and client on loopback at the two offsets. */
static void caOnLoopback(unsigned serverOffset, unsigned repeaterOffset)
{
    ostrelTestCaLoopback(repeaterOffset);
    ostrelTestCaServer(serverOffset);
    testDiag("CA server port %u", ostrelTestPort(serverOffset));
}
#endif

void ostrelTestServerPorts(unsigned serverOffset, unsigned repeaterOffset)
{
#if EPICS_VERSION == 3 && EPICS_REVISION == 14
    /* Only here does a plain test start also bring up a CA server, so the ports matter; later
       Bases ignore both offsets. */
    caOnLoopback(serverOffset, repeaterOffset);
#else
    (void)serverOffset;
    (void)repeaterOffset;
#endif
}

void ostrelTestIocInitWithCaLinks(unsigned serverOffset,
                                  unsigned repeaterOffset)
{
#if EPICS_VERSION == 3 && EPICS_REVISION <= 15
    /* The ports must be in the environment before iocInit, which starts the server that reads
       them. */
    caOnLoopback(serverOffset, repeaterOffset);
    if (iocInit())
        testAbort("iocInit failed");
#else
    (void)serverOffset;
    (void)repeaterOffset;
    testIocInitOk();
#endif
}

static void address(const char *pv, DBADDR *paddr)
{
    if (dbNameToAddr(pv, paddr))
        testAbort("no PV named \"%s\"", pv);
}

/* Reads up to capacity elements, converted to dbrType, and returns how many came, or -1 on
   failure. With room for 10 and 5 elements present, it returns 5. buffer must hold capacity
   elements of that type. */
static long getField(const char *pv, short dbrType, void *buffer, long capacity)
{
    DBADDR addr;
    long count = capacity;
    long status;
    address(pv, &addr);
    status = dbGetField(&addr, dbrType, buffer, NULL, &count, NULL);
    if (status) {
        testDiag("dbGetField(%s) failed with status %#lx", pv,
                 (unsigned long)status);
        return -1;
    }
    return count;
}

double ostrelTestGetDouble(const char *pv)
{
    double value = 0.0;
    /* An empty array reads 0 elements and gives NAN just as a failure does. */
    if (getField(pv, DBR_DOUBLE, &value, 1) != 1)
        return NAN;
    return value;
}

long ostrelTestGetLong(const char *pv)
{
    epicsInt32 value = 0;
    if (getField(pv, DBR_LONG, &value, 1) != 1)
        return -1;
    return value;
}

const char *ostrelTestGetString(const char *pv, char text[40])
{
    text[0] = '\0';
    if (getField(pv, DBR_STRING, text, 1) != 1)
        text[0] = '\0';
    /* The array has to hold 40 characters, the size of a DBR_STRING; the last is kept for the
       terminator. */
    text[39] = '\0';
    return text;
}

long ostrelTestGetDoubles(const char *pv, double *values, long capacity)
{
    return getField(pv, DBR_DOUBLE, values, capacity);
}

long ostrelTestPutDouble(const char *pv, double value)
{
    DBADDR addr;
    address(pv, &addr);
    /* dbPutField takes the record's lock itself and processes the record where the field and its
       scan setting call for it; ostrelTestSetDouble does not process. */
    return dbPutField(&addr, DBR_DOUBLE, &value, 1);
}

long ostrelTestPutString(const char *pv, const char *text)
{
    DBADDR addr;
    char buffer[MAX_STRING_SIZE];
    address(pv, &addr);
    /* Text beyond 39 characters is cut, as a DBR_STRING has no room for more. */
    strncpy(buffer, text, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    return dbPutField(&addr, DBR_STRING, buffer, 1);
}

long ostrelTestSetDouble(const char *pv, double value)
{
    DBADDR addr;
    long status;
    address(pv, &addr);
    /* dbPut, unlike dbPutField, expects the caller to hold the lock. It stores the value without
       processing the record. */
    dbScanLock(addr.precord);
    status = dbPut(&addr, DBR_DOUBLE, &value, 1);
    dbScanUnlock(addr.precord);
    return status;
}

long ostrelTestProcess(const char *recordName)
{
    dbCommon *precord = testdbRecordPtr(recordName);
    long status;
    dbScanLock(precord);
    /* Processes in the calling thread. A record with asynchronous support may still be active when
       this returns. */
    status = dbProcess(precord);
    dbScanUnlock(precord);
    return status;
}

long ostrelTestCallSubroutine(const char *registeredName,
                              const char *recordName)
{
    SUBFUNCPTR subroutine = (SUBFUNCPTR)registryFunctionFind(registeredName);
    dbCommon *precord = testdbRecordPtr(recordName);
    long status;
    if (!subroutine)
        testAbort("no subroutine registered as \"%s\"", registeredName);
    /* Checked before the cast below: a record of another type has a different layout after the
       common fields. */
    if (strcmp(precord->rdes->name, "sub") != 0)
        testAbort("\"%s\" is a %s record, not a sub record", recordName,
                  precord->rdes->name);
    dbScanLock(precord);
    /* Called directly, not through dbProcess, so the record's input links are not fetched first. */
    status = subroutine((subRecord *)precord);
    dbScanUnlock(precord);
    return status;
}

/* Tests the condition before every sleep and once after the last, so a timeout of 0 still tests
   once. With 0.025 there are three sleeps and up to four tests. Only the sleeps count as waited; a
   slow condition makes the call longer. */
int ostrelTestWaitFor(int (*condition)(void *arg), void *arg, double timeout)
{
    double waited = 0.0;
    int result;
    while (!(result = condition(arg)) && waited < timeout) {
        epicsThreadSleep(0.01);
        waited += 0.01;
    }
    return result;
}

static int linkConnected(void *arg)
{
    return dbCaIsLinkConnected((struct link *)arg) != 0;
}

int ostrelTestWaitLinkConnected(const char *linkField, double timeout)
{
    DBADDR addr;
    struct link *plink;
    address(linkField, &addr);
    /* The link field types are consecutive numbers. Only for these does pfield point to a struct
       link. */
    if (addr.field_type < DBF_INLINK || addr.field_type > DBF_FWDLINK)
        testAbort("\"%s\" is not a link field", linkField);
    plink = (struct link *)addr.pfield;
    /* A link resolved inside the IOC, or a constant, never gets a CA connection, so this returns
       at once instead of using up the timeout. The type is settled by iocInit, which must have
       run. */
    if (plink->type != CA_LINK) {
        testDiag("%s is not a channel-access link (type %d)", linkField,
                 (int)plink->type);
        return 0;
    }
    return ostrelTestWaitFor(linkConnected, plink, timeout);
}

struct expectedValue {
    const char *pv;
    double value;
};

static int readsValue(void *arg)
{
    const struct expectedValue *expected = (const struct expectedValue *)arg;
    /* Exact equality. A failed read gives NAN, which equals nothing, so the polling goes on. */
    return ostrelTestGetDouble(expected->pv) == expected->value;
}

int ostrelTestWaitDouble(const char *pv, double value, double timeout)
{
    struct expectedValue expected;
    expected.pv = pv;
    expected.value = value;
    return ostrelTestWaitFor(readsValue, &expected, timeout);
}

/* Waits until the value has stayed the same for quiet seconds. With quiet 0.025, three equal polls
   in a row are needed, and a change at the third starts the count again at zero. A change that
   reverts between two polls is not seen. A failing read gives NAN, never equal to itself, and so
   ends in 0 at the timeout. */
int ostrelTestWaitSettled(const char *pv, double quiet, double timeout)
{
    double value = ostrelTestGetDouble(pv), unchanged = 0.0, waited = 0.0;
    while (unchanged < quiet) {
        double now;
        if (waited >= timeout)
            return 0;
        epicsThreadSleep(0.01);
        waited += 0.01;
        now = ostrelTestGetDouble(pv);
        if (now == value) {
            unchanged += 0.01;
        } else {
            value = now;
            unchanged = 0.0;
        }
    }
    return 1;
}

void ostrelTestStdoutBegin(void)
{
    if (captureFile)
        testAbort("ostrelTestStdoutBegin: a capture is already running");
    /* Text buffered so far belongs to the real output and must leave before the descriptor
       changes. */
    fflush(stdout);
    captureFile = tmpfile();
    if (!captureFile)
        testAbort("tmpfile: %s", strerror(errno));
    /* Redirects the descriptor, not the stream, so output written past stdio is caught as well.
       testOk lines printed before ostrelTestStdoutEnd would land in the capture too. */
    savedStdout = dup(STDOUT_FILENO);
    if (savedStdout < 0 || dup2(fileno(captureFile), STDOUT_FILENO) < 0)
        testAbort("cannot redirect standard output: %s", strerror(errno));
}

char *ostrelTestStdoutEnd(size_t *length)
{
    char *bytes;
    long size = -1;
    size_t got;
    if (!captureFile)
        testAbort("ostrelTestStdoutEnd: no capture is running");
    /* The rest of the captured text is still in stdio's buffer; flushed after dup2 it would go to
       the real output. */
    fflush(stdout);
    if (dup2(savedStdout, STDOUT_FILENO) < 0)
        testAbort("cannot restore standard output: %s", strerror(errno));
    close(savedStdout);
    savedStdout = -1;

    if (fseek(captureFile, 0, SEEK_END) == 0)
        size = ftell(captureFile);
    if (size < 0 || fseek(captureFile, 0, SEEK_SET) != 0)
        testAbort("cannot read the captured output: %s", strerror(errno));
    bytes = (char *)malloc((size_t)size + 1);
    if (!bytes)
        testAbort("no memory for %ld bytes of captured output", size);
    got = fread(bytes, 1, (size_t)size, captureFile);
    /* The terminator lets the bytes be used as a string; length also covers output with zero bytes
       in it. The caller frees the result. */
    bytes[got] = '\0';
    fclose(captureFile);
    captureFile = NULL;
    if (length)
        *length = got;
    return bytes;
}

static epicsEventId flushDone;

static void flushErrlog(void *unused)
{
    (void)unused;
    /* errlogFlush has no timeout of its own, so it runs in a helper thread and the test's thread
       does the bounded wait. */
    errlogFlush();
    epicsEventSignal(flushDone);
}

/* errlogFlush waits for the error log's thread; give it 10 s. */
static void boundedErrlogFlush(void)
{
    if (!flushDone)
        flushDone = epicsEventMustCreate(epicsEventEmpty);
    if (!epicsThreadCreate("ostrelErrlogFlush", epicsThreadPriorityMedium,
                           epicsThreadGetStackSize(epicsThreadStackSmall),
                           flushErrlog, NULL))
        testAbort("cannot start a thread for errlogFlush");
    /* A timeout ends the program, so a late signal cannot satisfy a later wait. */
    if (epicsEventWaitWithTimeout(flushDone, 10.0) != epicsEventWaitOK)
        testAbort("errlogFlush did not return within 10 s");
}

const char *ostrelTestErrlogText(void)
{
    size_t total = 1, index;
    /* Flush before locking: the flush waits for errlogCapture, which needs errlogLock, so holding
       the lock here would block both until the 10 s run out. */
    boundedErrlogFlush();
    epicsMutexMustLock(errlogLock);
    for (index = 0; index < errlogMessageCount; index++)
        total += strlen(errlogMessages[index]);
    free(errlogJoined);
    errlogJoined = (char *)malloc(total);
    if (!errlogJoined)
        testAbort("no memory for the captured error log");
    errlogJoined[0] = '\0';
    for (index = 0; index < errlogMessageCount; index++)
        strcat(errlogJoined, errlogMessages[index]);
    epicsMutexUnlock(errlogLock);
    return errlogJoined;
}

void ostrelTestErrlogClear(void)
{
    size_t index;
    /* Messages logged earlier but not yet delivered would otherwise turn up after the clearing.
       The array itself keeps its capacity for reuse. */
    boundedErrlogFlush();
    epicsMutexMustLock(errlogLock);
    for (index = 0; index < errlogMessageCount; index++)
        free(errlogMessages[index]);
    errlogMessageCount = 0;
    epicsMutexUnlock(errlogLock);
}

/* Counts the messages that contain all the given strings, in any order; the list must end with a
   null char pointer. For "put failed: X" and "put failed: Y", the strings "failed" and "X" give 1,
   "failed" alone gives 2. A null first counts every message. */
int ostrelTestErrlogCount(const char *first, ...)
{
    int matches = 0;
    size_t index;
    boundedErrlogFlush();
    epicsMutexMustLock(errlogLock);
    for (index = 0; index < errlogMessageCount; index++) {
        const char *needle = first;
        int all = 1;
        va_list needles;
        /* Restarted for each message, because va_arg uses the list up. */
        va_start(needles, first);
        while (needle && all) {
            all = strstr(errlogMessages[index], needle) != NULL;
            needle = va_arg(needles, const char *);
        }
        va_end(needles);
        matches += all;
    }
    epicsMutexUnlock(errlogLock);
    return matches;
}
