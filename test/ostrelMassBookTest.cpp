/* libOstrelSweep's mass book in a real IOC: which masses a sweep measured,
 * with the high-mass sum's first mass as its only high mass (NELM 46), a
 * reading of each severity, and a spectrum NELM that is not the book's. */

#include <math.h>
#include <string.h>

#include <string>

/* No record support table is used. */
#define USE_TYPED_RSET
#include <dbAccess.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelTestDb.h"

// Drives the BOOK: records of an in-process test IOC one reading at a time and checks what the
// book record's outputs say after each sweep. Readings go in through the mass, severity and nelm
// PVs, and processing the book takes them up. The cases share one running IOC, so each starts from
// the state the last one left, and a reading of mass 1 closes a sweep before its results are
// checked.
extern "C" int
ostrelMassBookTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

namespace
{

// Must equal the NELM macro given to the database at load; masses run from 0 to 45.
const int nelm = 46;

std::string pv(const char *field)
{
    return std::string("BOOK:") + field;
}

// Both inputs are set before the book is processed, so that it sees the mass and its severity
// together.
void read(int mass, int severity)
{
    ostrelTestSetDouble(pv("mass").c_str(), mass);
    ostrelTestSetDouble(pv("severity").c_str(), severity);
    ostrelTestProcess(pv("book").c_str());
}

/* One sweep, masses 2 to NELM-1, 0 and then 1 (which ends it), each at
 * severity 0 but for the mass given a severity, and without skipped. */
void sweep(int skipped, int marked, int severity)
{
    // The two steps past mass 45 stand for masses 0 and 1: m 46 reads mass 0 and m 47 reads mass
    // 1. A skipped or marked of -1 matches no mass.
    for (int m = 2; m <= nelm + 1; m++) {
        const int mass = m == nelm ? 0 : m == nelm + 1 ? 1 : m;
        if (mass != skipped)
            read(mass, mass == marked ? severity : 0);
    }
}

// VALC is indexed by mass, so mass must lie below nelm. A short array gives -1, which equals
// neither 0 nor 1 and so fails the caller's check.
double measured(int mass)
{
    double values[nelm];
    if (ostrelTestGetDoubles(pv("book.VALC").c_str(), values, nelm) != nelm)
        return -1;
    return values[mass];
}

void highMass()
{
    testDiag("NELM 46: mass 45 is the high-mass sum's only mass");
    read(1, 0); /* the first sweep ends at once */
    sweep(-1, -1, 0);
    testOk(ostrelTestGetDouble(pv("book.VALE").c_str()) == 1 &&
               ostrelTestGetDouble(pv("book.VALD").c_str()) == 0,
           "a sweep that read mass 45: high masses measured, none unmeasured");
    sweep(45, -1, 0);
    testOk(ostrelTestGetDouble(pv("book.VALE").c_str()) == 0 &&
               ostrelTestGetDouble(pv("book.VALD").c_str()) == 1,
           "a sweep without mass 45: high masses not measured, one "
           "unmeasured");
}

void severities()
{
    static const struct {
        int severity;
        double measured;
        const char *name;
    } cases[] = {
        {0, 1, "NO_ALARM"},
        {1, 1, "MINOR"},
        {2, 1, "MAJOR"},
        {3, 0, "INVALID"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        sweep(-1, 10, cases[i].severity);
        // With severity 3, mass 10 is expected as 0 in VALC and as the one unmeasured mass in VALD
        // (1 - 0).
        testOk(measured(10) == cases[i].measured &&
                   ostrelTestGetDouble(pv("book.VALD").c_str()) ==
                       1 - cases[i].measured,
               "a %s reading of mass 10 is %s", cases[i].name,
               cases[i].measured ? "measured (libOstrel stored it)"
                                 : "not measured (nothing was stored)");
    }
}

void otherNelm()
{
    testDiag("the spectrum's NELM 50 given to a book of NOVC 46");
    // Taken before the mismatch, since earlier sweeps have already raised the count.
    const double sweeps = ostrelTestGetDouble(pv("book.VALB").c_str());
    ostrelTestErrlogClear();
    ostrelTestSetDouble(pv("nelm").c_str(), 50);
    read(5, 0);
    read(1, 0);
    testOk(ostrelTestGetLong(pv("book.SEVR").c_str()) == 3 &&
               ostrelTestGetDouble(pv("book.VALB").c_str()) == sweeps,
           "the book is INVALID and ends no sweep");
    // Two readings were processed under the wrong NELM, yet one message is expected.
    testOk(ostrelTestErrlogCount("BOOK:book: the spectrum's NELM 50 (INPC) is "
                                 "not NOVC 46; nothing is booked",
                                 (const char *)NULL) == 1,
           "it says so once on the console");
    ostrelTestSetDouble(pv("nelm").c_str(), nelm);
    // Mass 1 alone ends a sweep, hence exactly one more in VALB.
    read(1, 0);
    testOk(ostrelTestGetLong(pv("book.SEVR").c_str()) == 0 &&
               ostrelTestGetDouble(pv("book.VALB").c_str()) == sweeps + 1,
           "with NELM 46 again it books the next sweep");
}

} // namespace

MAIN(ostrelMassBookTest)
{
    // Two checks in highMass, four in severities and three in otherNelm.
    testPlan(9);
    ostrelTestStart();
    testdbPrepare();
    testdbReadDatabase("ostrelMassBookTestIoc.dbd", NULL, NULL);
    ostrelMassBookTestIoc_registerRecordDeviceDriver(pdbbase);
    // P must match the prefix that pv() puts before each name.
    testdbReadDatabase("ostrelMassBookTest.db", NULL, "P=BOOK:,NELM=46");
    ostrelTestServerPorts(OSTREL_PORT_MASS_BOOK_CA,
                          OSTREL_PORT_MASS_BOOK_REPEATER);
    testIocInitOk();
    highMass();
    severities();
    otherNelm();
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
