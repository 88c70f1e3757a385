/* The names of Base's dbUnitTest.h on Base 3.14: see ostrelDbUnitTest.h. */

#include <stdarg.h>
#include <string.h>

#include <epicsVersion.h>

#if EPICS_VERSION == 3 && EPICS_REVISION == 14

#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsUnitTest.h>
#include <iocInit.h>

#include "ostrelDbUnitTest.h"

/* Nothing to prepare: testdbReadDatabase loads straight into the global pdbbase. */
void testdbPrepare(void) {}

void testdbReadDatabase(const char *file, const char *path,
                        const char *substitutions)
{
    if (!path)
        path = ".:..:../O.Common:O.Common";
    /* substitutions may be NULL; only the message needs a real string for its %s. */
    if (dbReadDatabase(&pdbbase, file, path, substitutions))
        testAbort("Failed to load test database\ndbReadDatabase(%s,%s,%s)",
                  file, path, substitutions ? substitutions : "");
}

void testIocInitOk(void)
{
    if (iocInit())
        testAbort("Failed to start up test database");
}

void testIocShutdownOk(void) {}

void testdbCleanup(void) {}

static void address(const char *pv, DBADDR *paddr)
{
    /* Aborting here lets the callers use the address without a check. */
    if (dbNameToAddr(pv, paddr))
        testAbort("Missing PV \"%s\"", pv);
}

dbCommon *testdbRecordPtr(const char *pv)
{
    DBADDR addr;
    address(pv, &addr);
    return addr.precord;
}

/* Room for one value of any DBR type up to a string. */
union anyValue {
    /* The DBR type alone tells which member is in use. All members start at the union's address,
       which is what dbPutField and dbGetField are given. */
    epicsInt32 int32;
    epicsUInt32 uInt32;
    epicsFloat64 float64;
    char text[MAX_STRING_SIZE];
};

/* The next variadic argument as a value of dbrType; 0 for a type the
 * tests do not use (reported). */
static int argumentValue(short dbrType, va_list *args, union anyValue *value)
{
    /* args is a pointer so that va_arg advances the caller's own list. The argument must have the
       promoted type exactly: for DBR_DOUBLE pass 1.0, since an int 1 would be undefined behaviour. */
    switch (dbrType) {
    case DBR_STRING:
        strncpy(value->text, va_arg(*args, const char *),
                sizeof value->text - 1);
        /* strncpy leaves no terminator when the text fills the space; longer text is cut. */
        value->text[sizeof value->text - 1] = '\0';
        return 1;
    case DBR_LONG:
        value->int32 = va_arg(*args, int);
        return 1;
    case DBR_ULONG:
        value->uInt32 = va_arg(*args, unsigned int);
        return 1;
    case DBR_DOUBLE:
        value->float64 = va_arg(*args, double);
        return 1;
    default:
        testDiag("DBR type %d: not in the 3.14 shim", (int)dbrType);
        return 0;
    }
}

void testdbPutFieldOk(const char *pv, int dbrType, ...)
{
    DBADDR addr;
    union anyValue value;
    va_list args;
    /* Stays -1 for a type argumentValue does not know, so the call still reports one test, a
       failed one, and the plan's count holds. */
    long status = -1;
    int known;
    address(pv, &addr);
    va_start(args, dbrType);
    known = argumentValue((short)dbrType, &args, &value);
    va_end(args);
    if (known)
        status = dbPutField(&addr, (short)dbrType, &value, 1);
    testOk(status == 0, "dbPutField(%s, %d, ...) == %ld", pv, dbrType, status);
}

void testdbGetFieldEqual(const char *pv, int dbrType, ...)
{
    DBADDR addr;
    union anyValue expected, got;
    /* Room for one element on entry, the number read on return; an empty array gives 0 and fails
       the test. */
    long count = 1;
    long status = -1;
    int equal = 0;
    va_list args;
    address(pv, &addr);
    va_start(args, dbrType);
    if (argumentValue((short)dbrType, &args, &expected))
        status = dbGetField(&addr, (short)dbrType, &got, NULL, &count, NULL);
    va_end(args);
    if (status == 0 && count == 1) {
        switch (dbrType) {
        case DBR_STRING:
            equal = strcmp(got.text, expected.text) == 0;
            break;
        case DBR_LONG:
            equal = got.int32 == expected.int32;
            break;
        case DBR_ULONG:
            equal = got.uInt32 == expected.uInt32;
            break;
        case DBR_DOUBLE:
            /* Exact comparison without a tolerance; an expected NaN never matches. */
            equal = got.float64 == expected.float64;
            break;
        }
    }
    testOk(equal, "dbGetField(\"%s\", %d) matches", pv, dbrType);
}

#endif
