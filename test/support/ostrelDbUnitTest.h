/* Base's dbUnitTest.h where Base has it (3.15 and later). Base 3.14 has
 * none: there the same names, for what the tests use, are made of
 * dbStaticLib, dbAccess and iocInit. 3.14 cannot shut an IOC down, so
 * testIocShutdownOk and testdbCleanup do nothing there, and its iocInit
 * always starts a CA server (see ostrelTestServerPorts). */
#ifndef INC_ostrelDbUnitTest_H
#define INC_ostrelDbUnitTest_H

#include <epicsVersion.h>

#if EPICS_VERSION == 3 && EPICS_REVISION == 14

#include <dbAccess.h>

#ifdef __cplusplus
extern "C" {
#endif

void testdbPrepare(void);
/* path NULL: ".", "..", "../O.Common" and "O.Common", as in later Bases. */
void testdbReadDatabase(const char *file, const char *path,
                        const char *substitutions);
void testIocInitOk(void);
void testIocShutdownOk(void);
void testdbCleanup(void);

/* One value of dbrType (DBR_STRING, DBR_LONG, DBR_DOUBLE...) after pv. */
void testdbPutFieldOk(const char *pv, int dbrType, ...);
void testdbGetFieldEqual(const char *pv, int dbrType, ...);

/* Aborts the test when there is no such record. */
dbCommon *testdbRecordPtr(const char *pv);

#ifdef __cplusplus
}
#endif

#else
#include <dbUnitTest.h>
#endif

#endif /* INC_ostrelDbUnitTest_H */
