/* Routines for aSub records of the module's database, beside libOstrel:
 *
 * ostrelSweepBook (INAM ostrelSweepInit) keeps, for each mass, when the
 * spectrum last took a reading of it, and at each stored reading of mass 1
 * says how much of the sweep just ended was measured in it:
 *   A  the reading's mass, as libOstrel got it ($(P)scan.A)
 *   B  $(P)scan's severity (INVALID: nothing was stored)
 *   C  the spectrum's NELM; one that is not NOVC (a site's database) is
 *      reported once, and the record is INVALID and books nothing
 *   D  seconds: a stored reading older than D plus the previous sweep's
 *      period is old
 *   VALA  1 when this reading's mass is outside 0 to NELM-1 (ignored)
 *   VALB  sweeps ended since start (stored readings of mass 1)
 *   VALC  NELM elements: 1 for each mass measured in the last sweep, else 0
 *   VALD  masses 1 to NELM-1 not measured in the last sweep
 *   VALE  1 unless the high-mass sum's masses (45 and up) were all
 *         unmeasured in the last sweep
 *   VALF  readings ignored in the last sweep
 *   VALG  seconds between the last two sweeps' ends, 0 until there are two
 * A mass is measured in a sweep when a reading of it was stored since the
 * previous stored reading of mass 1 (or since start) and is not old, so
 * that a pause within a sweep shows while sweeps of any length do not.
 * Every reading libOstrel stored counts, whatever its severity below
 * INVALID: a MINOR or MAJOR reading is in the sums, so it is measured.
 * Masses are rounded as libOstrel rounds them.
 *
 * ostrelSweepCopy copies array A into VALA: an aSub record whose links
 * carry an alarm (MS, MSS) thus gives an array that alarm. */

#include <cstdlib>
#include <cstring>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <aSubRecord.h>
#include <alarm.h>
#include <dbAccess.h>
#include <epicsExport.h>
#include <epicsTime.h>
#include <epicsTypes.h>
#include <errlog.h>
#include <menuFtype.h>
#include <recGbl.h>
#include <recSup.h>
#include <registryFunction.h>
OSTREL_BASE_HEADERS_END

namespace
{

/* libOstrel's sums: the total over masses 1 and up, the high-mass sum over
 * masses above 44. */
const epicsUInt32 firstSummedMass = 1;
const epicsUInt32 firstHighMass = 45;

struct MassBook {
    epicsUInt32 nelm;
    /* The sweep each mass was last stored in (0: never) and when. */
    epicsUInt32 *storedIn;
    epicsTimeStamp *storedAt;
    /* The sweep being read: sweeps ended so far, plus 1. */
    epicsUInt32 sweep;
    epicsUInt32 ignored;
    /* Sweeps ended (0, 1, 2: two or more), the time between the last two. */
    epicsUInt32 ends;
    epicsTimeStamp lastEnd;
    double lastPeriod;
    bool nelmReported;
};

/* A + 0.5 truncated toward zero, as libOstrel rounds a mass; -1 for NaN
 * and for values outside the 32-bit range. */
long massNumber(double a)
{
    const double shifted = a + 0.5;
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0))
        return -1;
    return (long)(epicsInt32)shifted;
}

bool typesAre(const epicsEnum16 *types, const epicsUInt32 *counts, int first,
              int last, epicsUInt32 count)
{
    for (int i = first; i <= last; i++)
        if (types[i] != menuFtypeDOUBLE || counts[i] < count)
            return false;
    return true;
}

long refuse(aSubRecord *prec, const char *why)
{
    errlogPrintf("%s: %s\n", prec->name, why);
    recGblRecordError(S_db_badField, prec, "ostrelSweepInit");
    return S_db_badField;
}

long ostrelSweepInit(aSubRecord *prec)
{
    if (prec->dpvt)
        return refuse(prec, "ostrelSweepInit runs once per record");
    const epicsEnum16 *inTypes = &prec->fta;
    const epicsUInt32 *inCounts = &prec->noa;
    const epicsEnum16 *outTypes = &prec->ftva;
    const epicsUInt32 *outCounts = &prec->nova;
    if (!typesAre(inTypes, inCounts, 0, 3, 1) ||
        !typesAre(outTypes, outCounts, 0, 6, 1))
        return refuse(prec, "A to D and VALA to VALG must be DOUBLE");
    if (prec->novc < 2)
        return refuse(prec, "NOVC must be the spectrum's NELM, at least 2");

    MassBook *book = (MassBook *)calloc(1, sizeof(MassBook));
    epicsUInt32 *storedIn =
        (epicsUInt32 *)calloc(prec->novc, sizeof(epicsUInt32));
    epicsTimeStamp *storedAt =
        (epicsTimeStamp *)calloc(prec->novc, sizeof(epicsTimeStamp));
    if (!book || !storedIn || !storedAt) {
        free(book);
        free(storedIn);
        free(storedAt);
        recGblRecordError(S_rec_outMem, prec, "ostrelSweepInit");
        return S_rec_outMem;
    }
    book->nelm = prec->novc;
    book->storedIn = storedIn;
    book->storedAt = storedAt;
    book->sweep = 1;
    prec->dpvt = book;
    prec->nevc = 0;
    return 0;
}

double input(const void *field)
{
    return *(const double *)field;
}

void setOutput(void *field, double value)
{
    *(double *)field = value;
}

/* The sweep ends with the reading just stored. */
void endSweep(aSubRecord *prec, MassBook *book, const epicsTimeStamp &now,
              double maxAge)
{
    double *measured = (double *)prec->valc;
    /* Until a period is known, the sweep's own length. */
    const double sinceEnd =
        book->ends ? epicsTimeDiffInSeconds(&now, &book->lastEnd) : 0.0;
    const double oldAge =
        maxAge + (book->ends >= 2 ? book->lastPeriod : sinceEnd);
    epicsUInt32 unmeasured = 0;
    bool highMeasured = book->nelm <= firstHighMass;
    for (epicsUInt32 m = 0; m < book->nelm; m++) {
        const bool fresh =
            book->storedIn[m] == book->sweep &&
            !(epicsTimeDiffInSeconds(&now, &book->storedAt[m]) > oldAge);
        measured[m] = fresh ? 1.0 : 0.0;
        if (m >= firstSummedMass && !fresh)
            unmeasured++;
        if (m >= firstHighMass && fresh)
            highMeasured = true;
    }
    prec->nevc = book->nelm;
    setOutput(prec->valb, book->sweep);
    setOutput(prec->vald, unmeasured);
    setOutput(prec->vale, highMeasured ? 1.0 : 0.0);
    setOutput(prec->valf, book->ignored);
    book->lastPeriod = sinceEnd;
    setOutput(prec->valg, book->lastPeriod);
    book->lastEnd = now;
    if (book->ends < 2)
        book->ends++;
    book->ignored = 0;
    book->sweep++;
}

long ostrelSweepBook(aSubRecord *prec)
{
    MassBook *book = (MassBook *)prec->dpvt;
    if (!book)
        return -1;
    const double nelm = input(prec->c);
    if (!(nelm == book->nelm)) {
        if (!book->nelmReported)
            errlogPrintf("%s: the spectrum's NELM %g (INPC) is not NOVC %u; "
                         "nothing is booked\n",
                         prec->name, nelm, (unsigned)book->nelm);
        book->nelmReported = true;
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    setOutput(prec->vala, 0.0);
    if (!(input(prec->b) < double(INVALID_ALARM)))
        return 0; /* libOstrel stored nothing */

    const long mass = massNumber(input(prec->a));
    if (mass < 0 || mass >= (long)book->nelm) {
        setOutput(prec->vala, 1.0);
        book->ignored++;
        return 0;
    }
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    book->storedIn[mass] = book->sweep;
    book->storedAt[mass] = now;
    if (mass == 1)
        endSweep(prec, book, now, input(prec->d));
    return 0;
}

long ostrelSweepCopy(aSubRecord *prec)
{
    if (prec->fta != prec->ftva || prec->fta != menuFtypeDOUBLE) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    const epicsUInt32 count = prec->nea < prec->nova ? prec->nea : prec->nova;
    memcpy(prec->vala, prec->a, count * sizeof(double));
    prec->neva = count;
    return 0;
}

} // namespace

epicsRegisterFunction(ostrelSweepInit);
epicsRegisterFunction(ostrelSweepBook);
epicsRegisterFunction(ostrelSweepCopy);
