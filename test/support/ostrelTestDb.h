/* A real IOC inside a test program, the way Base tests its own records:
 * dbUnitTest (ostrelDbUnitTest.h) loads and starts it, and these helpers
 * do what dbUnitTest does not: read a value back, set a field without
 * processing, process a record, call a subroutine, wait for links and
 * values, and capture standard output and the error log.
 *
 *   MAIN(myTest)
 *   {
 *       testPlan(N);
 *       ostrelTestStart();
 *       testdbPrepare();
 *       testdbReadDatabase("ostrelTestIoc.dbd", NULL, NULL);
 *       ostrelTestIoc_registerRecordDeviceDriver(pdbbase);
 *       testdbReadDatabase("myTest.db", NULL, "P=X:");
 *       ostrelTestServerPorts(OSTREL_PORT_MY_CA, OSTREL_PORT_MY_REPEATER);
 *       testIocInitOk();
 *       ...
 *       testIocShutdownOk();
 *       testdbCleanup();
 *       return testDone();
 *   }
 *
 * Every helper that names a PV ("REC" or "REC.FIELD") aborts the test with
 * the name when the PV does not exist: that is a fault of the test. */
#ifndef INC_ostrelTestDb_H
#define INC_ostrelTestDb_H

#include <stddef.h>

#include <dbCommon.h>

#include "ostrelDbUnitTest.h"
#include "ostrelTestEnv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The watchdog, and capture of the error log from here on, so that
 * reports made during iocInit can be checked afterwards. */
void ostrelTestStart(void);

/* For an IOC that uses no Channel Access: 3.15 and later start no CA
 * server in testIocInitOk, so this does nothing there; 3.14's iocInit
 * always starts one, which this puts on loopback at these ports. */
void ostrelTestServerPorts(unsigned serverOffset, unsigned repeaterOffset);

/* testIocInitOk for a database with channel-access links (CA, CP, CPP):
 * the isolated IOC of 7.0 connects them within the process, with no
 * port; 3.14 and 3.15 run the CA server and client on loopback at these
 * ports, and iocInit. */
void ostrelTestIocInitWithCaLinks(unsigned serverOffset,
                                  unsigned repeaterOffset);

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

/* The error log's messages since ostrelTestStart or the last clear, after
 * errlogFlush (bounded by a timeout). The text is valid until the next
 * call of either. */
const char *ostrelTestErrlogText(void);
void ostrelTestErrlogClear(void);
/* The number of captured messages that contain every one of the given
 * strings (a NULL ends the list). */
int ostrelTestErrlogCount(const char *first, ...);

#ifdef __cplusplus
}
#endif

#endif /* INC_ostrelTestDb_H */
