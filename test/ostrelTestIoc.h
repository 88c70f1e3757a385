/* ostrelTestIoc: a real IOC inside a test program, for epicsUnitTest tests
 * that build and run on EPICS Base 3.14.12, 3.15 and 7.0 alike.
 *
 * The IOC is driven in-process through the plain dbAccess API. Base 3.14
 * cannot shut an IOC down, so a test program starts one IOC and puts all of
 * its scenarios into the databases it loads (one record-name prefix each).
 *
 *   testPlan(N);
 *   ostrelTestIocPrepare(4);   CA ports: OSTREL_TEST_CA_PORT (21000) + 4, +5
 *   ostrelTestIocLoadDbd("../O.Common/ostrelTestIoc.dbd",
 *                        ostrelTestIoc_registerRecordDeviceDriver);
 *   ostrelTestIocLoadRecords("../myTest.db", "P=X:");
 *   ostrelTestIocInit();
 *   ... ostrelTestSetDouble, ostrelTestProcess, ostrelTestGetDouble ...
 *   return ostrelTestIocDone();
 *
 * ostrelTestIocPrepare keeps Channel Access on loopback: the IOC's server
 * and its client (CA links) use port OSTREL_TEST_CA_PORT + portOffset, and
 * the CA repeater, which it runs as a thread of the test program so that no
 * caRepeater process outlives the test, port + portOffset + 1. Give each
 * test program its own even offset. It also starts a watchdog that bails
 * the test out after OSTREL_TEST_TIMEOUT seconds (default 120) and begins
 * capturing the IOC's error log, so that reports made during iocInit can be
 * checked afterwards.
 *
 * Every helper that names a PV ("REC" or "REC.FIELD") aborts the test with
 * the name when the PV does not exist: that is a fault of the test. Test
 * databases are found relative to the O.<arch> directory the test runs in.
 */
#ifndef INC_ostrelTestIoc_H
#define INC_ostrelTestIoc_H

#include <stddef.h>

#include <dbCommon.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dbBase;
typedef int (*ostrelTestRegisterFunction)(struct dbBase *pdbbase);

/* Pieces of ostrelTestIocPrepare, for tests that run the IOC as a child
 * process: the port base from OSTREL_TEST_CA_PORT, the watchdog, and the
 * CA repeater as a thread (none if something holds its UDP port). */
unsigned ostrelTestPortBase(void);
/* Sets the environment variable to the port number. */
void ostrelTestSetPort(const char *name, unsigned port);
void ostrelTestStartWatchdog(void);
void ostrelTestStartCaRepeater(unsigned port);

/* Start-up, in this order; any failure aborts the test. */
void ostrelTestIocPrepare(unsigned portOffset);
void ostrelTestIocLoadDbd(
    const char *dbdFile, ostrelTestRegisterFunction registerRecordDeviceDriver);
void ostrelTestIocLoadRecords(const char *dbFile, const char *macros);
void ostrelTestIocInit(void);
/* testDone()'s result, for main to return. */
int ostrelTestIocDone(void);

/* The CA server port in use (both the server's and the clients'). */
unsigned ostrelTestCaServerPort(void);

dbCommon *ostrelTestRecord(const char *recordName);

/* dbGetField of one element; NaN, -1 or "" after a failed get (reported). */
double ostrelTestGetDouble(const char *pv);
long ostrelTestGetLong(const char *pv);
/* The field as text (at most 39 characters) into text[40]. */
const char *ostrelTestGetString(const char *pv, char text[40]);
/* Up to capacity elements; returns the count the IOC delivered, or -1. */
long ostrelTestGetDoubles(const char *pv, double *values, long capacity);

/* dbPutField: processes the record as a put from a client would. */
long ostrelTestPutDouble(const char *pv, double value);
long ostrelTestPutString(const char *pv, const char *text);
/* dbPut under the record's lock: sets the field without processing. */
long ostrelTestSetDouble(const char *pv, double value);
/* dbProcess under the record's lock; returns dbProcess's status. */
long ostrelTestProcess(const char *recordName);
/* Calls the subroutine registered under registeredName on the sub record,
 * under its lock, and returns the subroutine's status. */
long ostrelTestCallSubroutine(const char *registeredName,
                              const char *recordName);

/* Polls every 10 ms until condition(arg) is non-zero or timeout seconds
 * pass; returns the condition's last result. */
int ostrelTestWaitFor(int (*condition)(void *arg), void *arg, double timeout);
/* Waits until the channel-access link in linkField ("REC.INPD") is
 * connected; returns 1 when it is. */
int ostrelTestWaitLinkConnected(const char *linkField, double timeout);
/* Waits until pv reads exactly value; returns 1 when it does. */
int ostrelTestWaitDouble(const char *pv, double value, double timeout);

/* Waits until pv has kept one value for quiet seconds (updates from monitors
 * have stopped arriving); returns 1 when it has, 0 after timeout seconds. */
int ostrelTestWaitSettled(const char *pv, double quiet, double timeout);

/* Standard output, file descriptor 1, goes to a temporary file between
 * Begin and End (stdio flushed at both). End returns what was written
 * (a zero byte appended, the length in *length unless NULL); free() it.
 * Call no test function in between: its output would be captured too. */
void ostrelTestStdoutBegin(void);
char *ostrelTestStdoutEnd(size_t *length);

/* The error log's messages since the last clear, after errlogFlush (bounded
 * by a timeout). The text is valid until the next call of either. */
const char *ostrelTestErrlogText(void);
void ostrelTestErrlogClear(void);
/* The number of captured messages that contain every one of the given
 * strings (a NULL ends the list). */
int ostrelTestErrlogCount(const char *first, ...);

#ifdef __cplusplus
}
#endif

#endif /* INC_ostrelTestIoc_H */
