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
 *   E  the live spectrum's posts per second at most (not above 0, NaN: on
 *      every stored reading)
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
 * ostrelReading (ostrelReading.cpp) books each reading into the book of the
 * database's record itself, through ostrelMassBookReading, with what the
 * record's inputs name; the record is then not processed, and processing it
 * does nothing.
 *
 * Each reading processes only what it needs, from here rather than through
 * a chain of records: the gases' live records of its mass (records with
 * info(ostrelMassBook, "<this record>") and info(ostrelLiveMass, "<mass>")),
 * info(ostrelIgnoredCount) for a reading ignored, and the live spectrum,
 * info(ostrelSpectrum) (each optional), at most E times a second
 * (storedInSpectrum says when) and whenever its alarm may change.
 * ostrelSpectrumFlush (an aSub record with info(ostrelMassBook), processed on
 * a timer) posts a spectrum that took readings since its last post. Every such
 * record is in this record's lock set: each reads a field of the chain through
 * a database link.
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
#include <dbStaticLib.h>
#include <epicsExport.h>
#include <epicsTime.h>
#include <epicsTypes.h>
#include <errlog.h>
#include <menuFtype.h>
#include <recGbl.h>
#include <recSup.h>
#include <registryFunction.h>
OSTREL_BASE_HEADERS_END

#include "ostrelMassBook.h"

namespace
{

/* libOstrel's sums: the total over masses 1 and up, the high-mass sum over
 * masses above 44. */
const epicsUInt32 firstSummedMass = 1;
const epicsUInt32 firstHighMass = 45;

/* A gas's live record, and the next gas of the same mass (-1: none). */
struct LiveGas {
    dbCommon *record;
    epicsInt32 next;
};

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
    /* Per mass, the first of its gases (-1: none). */
    epicsInt32 *firstGas;
    LiveGas *gases;
    epicsUInt32 gasCount;
    dbCommon *spectrum;
    dbCommon *ignoredCount;
    epicsTimeStamp lastPost;
    /* The last stored reading, and the least time between posts then. */
    epicsTimeStamp lastStored;
    double postInterval;
    /* Readings stored in the sweep being read and in the last one, and
     * how long after the last stored reading the sweep should end at the
     * pace of its readings (s). */
    epicsUInt32 sweepReadings;
    epicsUInt32 lastSweepReadings;
    double untilEnd;
    /* The spectrum took readings since its last post; that post showed it
     * disabled (the store failed). */
    bool postPending;
    bool postedDisabled;
    bool nelmReported;
    /* A reading's routine books into it (ostrelMassBookTakeOver). */
    bool takenOver;
};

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

/* The info item of the named record, copied into text (empty: none). */
void infoOf(const char *record, const char *item, char *text, size_t size)
{
    DBENTRY entry;
    text[0] = 0;
    dbInitEntry(pdbbase, &entry);
    if (!dbFindRecord(&entry, record) && !dbFindInfo(&entry, item)) {
        strncpy(text, dbGetInfoString(&entry), size - 1);
        text[size - 1] = 0;
    }
    dbFinishEntry(&entry);
}

dbCommon *recordNamed(const char *name)
{
    DBADDR addr;
    if (!name[0] || dbNameToAddr(name, &addr))
        return NULL;
    return addr.precord;
}

/* The record named by info item of prec: NULL without the item, and
 * *bad set when it names no record. */
dbCommon *infoRecord(aSubRecord *prec, const char *item, bool *bad)
{
    char name[PVNAME_STRINGSZ + 8];
    infoOf(prec->name, item, name, sizeof name);
    if (!name[0])
        return NULL;
    dbCommon *record = recordNamed(name);
    if (!record) {
        errlogPrintf("%s: info(%s) names no record (\"%s\")\n", prec->name,
                     item, name);
        *bad = true;
    }
    return record;
}

bool addGas(MassBook *book, dbCommon *record, epicsUInt32 mass)
{
    LiveGas *gases =
        (LiveGas *)realloc(book->gases, (book->gasCount + 1) * sizeof(LiveGas));
    if (!gases)
        return false;
    book->gases = gases;
    /* Appended: a mass's gases run in the order they were loaded. */
    gases[book->gasCount].record = record;
    gases[book->gasCount].next = -1;
    epicsInt32 *link = &book->firstGas[mass];
    while (*link >= 0)
        link = &gases[*link].next;
    *link = epicsInt32(book->gasCount++);
    return true;
}

/* The live records that name this record in info(ostrelMassBook). A gas
 * whose mass is not below NELM is never read; a malformed one is left out
 * with a message. */
bool findGases(aSubRecord *prec, MassBook *book)
{
    DBENTRY entry;
    bool fine = true;
    dbInitEntry(pdbbase, &entry);
    for (long type = dbFirstRecordType(&entry); fine && !type;
         type = dbNextRecordType(&entry)) {
        for (long record = dbFirstRecord(&entry); fine && !record;
             record = dbNextRecord(&entry)) {
            if (dbFindInfo(&entry, "ostrelMassBook") ||
                strcmp(dbGetInfoString(&entry), prec->name) != 0)
                continue;
            const char *name = dbGetRecordName(&entry);
            if (dbFindInfo(&entry, "ostrelLiveMass"))
                continue; /* not a live record (ostrelSpectrumFlush) */
            const char *text = dbGetInfoString(&entry);
            char *end = NULL;
            const long mass = strtol(text, &end, 10);
            dbCommon *live = recordNamed(name);
            if (!text[0] || *end || mass < 0 || !live) {
                errlogPrintf("%s: %s left out: info(ostrelLiveMass, \"%s\") "
                             "is not a mass number\n",
                             prec->name, name, text);
                continue;
            }
            if (mass < (long)book->nelm)
                fine = addGas(book, live, epicsUInt32(mass));
        }
    }
    dbFinishEntry(&entry);
    return fine;
}

void freeBook(MassBook *book)
{
    if (!book)
        return;
    free(book->storedIn);
    free(book->storedAt);
    free(book->firstGas);
    free(book->gases);
    free(book);
}

long ostrelSweepInit(aSubRecord *prec)
{
    if (prec->dpvt)
        return refuse(prec, "ostrelSweepInit runs once per record");
    const epicsEnum16 *inTypes = &prec->fta;
    const epicsUInt32 *inCounts = &prec->noa;
    const epicsEnum16 *outTypes = &prec->ftva;
    const epicsUInt32 *outCounts = &prec->nova;
    if (!typesAre(inTypes, inCounts, 0, 4, 1) ||
        !typesAre(outTypes, outCounts, 0, 6, 1))
        return refuse(prec, "A to E and VALA to VALG must be DOUBLE");
    if (prec->novc < 2)
        return refuse(prec, "NOVC must be the spectrum's NELM, at least 2");
    /* Optional: a database may keep the book without them. */
    bool bad = false;
    dbCommon *spectrum = infoRecord(prec, "ostrelSpectrum", &bad);
    dbCommon *ignoredCount = infoRecord(prec, "ostrelIgnoredCount", &bad);
    if (bad)
        return refuse(prec, "info(ostrelSpectrum) and info(ostrelIgnoredCount) "
                            "must name records");

    MassBook *book = (MassBook *)calloc(1, sizeof(MassBook));
    if (book) {
        book->storedIn = (epicsUInt32 *)calloc(prec->novc, sizeof(epicsUInt32));
        book->storedAt =
            (epicsTimeStamp *)calloc(prec->novc, sizeof(epicsTimeStamp));
        book->firstGas = (epicsInt32 *)malloc(prec->novc * sizeof(epicsInt32));
    }
    if (!book || !book->storedIn || !book->storedAt || !book->firstGas) {
        freeBook(book);
        recGblRecordError(S_rec_outMem, prec, "ostrelSweepInit");
        return S_rec_outMem;
    }
    book->nelm = prec->novc;
    for (epicsUInt32 m = 0; m < book->nelm; m++)
        book->firstGas[m] = -1;
    if (!findGases(prec, book)) {
        freeBook(book);
        recGblRecordError(S_rec_outMem, prec, "ostrelSweepInit");
        return S_rec_outMem;
    }
    book->spectrum = spectrum;
    book->ignoredCount = ignoredCount;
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

void postSpectrum(dbCommon *from, MassBook *book, const epicsTimeStamp &now,
                  bool disabled)
{
    book->lastPost = now;
    book->postPending = false;
    book->postedDisabled = disabled;
    if (book->spectrum)
        dbScanPassive(from, book->spectrum);
}

/* Within a sweep the spectrum may post unless the sweep's end is due within
 * a quarter more than the interval, so that the end, which posts once the
 * interval has passed, finds it passed; a sweep overdue by the interval (its
 * readings paused) may post again. The end is expected after as many
 * readings as the last sweep had, at the pace of the last two. */
bool midSweepPost(const MassBook *book, const epicsTimeStamp &now,
                  double interval)
{
    if (!book->lastSweepReadings)
        return true;
    const double untilEnd =
        book->untilEnd - epicsTimeDiffInSeconds(&now, &book->lastStored);
    return !(untilEnd < 1.25 * interval) || -untilEnd > interval;
}

void noteStored(MassBook *book, const epicsTimeStamp &now, bool sweepEnd)
{
    const double pace = book->sweepReadings || book->lastSweepReadings
                            ? epicsTimeDiffInSeconds(&now, &book->lastStored)
                            : 0.0;
    book->lastStored = now;
    book->sweepReadings++;
    if (sweepEnd) {
        book->lastSweepReadings = book->sweepReadings;
        book->sweepReadings = 0;
    }
    const double left =
        double(book->lastSweepReadings) - double(book->sweepReadings);
    book->untilEnd = left > 0 && pace > 0 ? left * pace : 0.0;
}

/* A stored reading posts the spectrum at most once an interval (1/rate):
 * at a sweep's end, or within a sweep where midSweepPost allows; at once
 * after a post that showed it disabled, and at every reading for a rate not
 * above 0. Where sweeps end more often than the interval only their ends
 * post; where they are slower, each end and mid-sweep posts between. */
void storedInSpectrum(dbCommon *from, MassBook *book, const epicsTimeStamp &now,
                      double rate, bool sweepEnd)
{
    noteStored(book, now, sweepEnd);
    book->postInterval = rate > 0 ? 1.0 / rate : 0.0;
    const double interval = book->postInterval;
    const bool due =
        !(epicsTimeDiffInSeconds(&now, &book->lastPost) < interval);
    if (book->postedDisabled || !(rate > 0) ||
        (due && (sweepEnd || midSweepPost(book, now, interval))))
        postSpectrum(from, book, now, false);
    else
        book->postPending = true;
}

/* The reading's time stamp, which the record takes through TSEL (the
 * pressure's); the clock when that gives none. */
epicsTimeStamp readingTime(aSubRecord *prec)
{
    recGblGetTimeStamp(prec);
    epicsTimeStamp now = prec->time;
    if (!now.secPastEpoch && !now.nsec)
        epicsTimeGetCurrent(&now);
    return now;
}

/* One reading into the book of prec; from processes what it updates. */
long bookReading(aSubRecord *prec, MassBook *book, dbCommon *from,
                 const OstrelBookInput &in)
{
    if (!(in.nelm == book->nelm)) {
        if (!book->nelmReported)
            errlogPrintf("%s: the spectrum's NELM %g (INPC) is not NOVC %u; "
                         "nothing is booked\n",
                         prec->name, in.nelm, (unsigned)book->nelm);
        book->nelmReported = true;
        return -1;
    }
    setOutput(prec->vala, 0.0);
    const epicsTimeStamp &now = in.time;
    if (!(in.severity < double(INVALID_ALARM))) {
        /* libOstrel stored nothing: the spectrum shows it disabled. */
        postSpectrum(from, book, now, true);
        return 0;
    }

    const long mass = ostrelMassNumber(in.mass);
    if (mass < 0 || mass >= (long)book->nelm) {
        setOutput(prec->vala, 1.0);
        book->ignored++;
        if (book->ignoredCount)
            dbScanPassive(from, book->ignoredCount);
        return 0;
    }
    book->storedIn[mass] = book->sweep;
    book->storedAt[mass] = now;
    if (mass == 1)
        endSweep(prec, book, now, in.maxAge);
    for (epicsInt32 gas = book->firstGas[mass]; gas >= 0;
         gas = book->gases[gas].next)
        dbScanPassive(from, book->gases[gas].record);
    storedInSpectrum(from, book, now, in.rate, mass == 1);
    return 0;
}

long ostrelSweepBook(aSubRecord *prec)
{
    MassBook *book = (MassBook *)prec->dpvt;
    if (!book)
        return -1;
    if (book->takenOver)
        return 0;
    OstrelBookInput in;
    in.mass = input(prec->a);
    in.severity = input(prec->b);
    in.nelm = input(prec->c);
    in.maxAge = input(prec->d);
    in.rate = input(prec->e);
    in.time = readingTime(prec);
    const long status = bookReading(prec, book, (dbCommon *)prec, in);
    if (status)
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    return status;
}

/* INAM: the massBook record named by info(ostrelMassBook), which must be
 * an ostrelSweepBook record; A must read a field of it, so that both are
 * in one lock set. */
long ostrelSpectrumFlushInit(aSubRecord *prec)
{
    bool bad = false;
    dbCommon *book = infoRecord(prec, "ostrelMassBook", &bad);
    if (!book || strcmp(book->rdes->name, "aSub") != 0 ||
        strcmp(((aSubRecord *)book)->snam, "ostrelSweepBook") != 0)
        return refuse(prec, "info(ostrelMassBook) must name the record of "
                            "ostrelSweepBook");
    prec->dpvt = book;
    return 0;
}

long ostrelSpectrumFlush(aSubRecord *prec)
{
    dbCommon *bookRecord = (dbCommon *)prec->dpvt;
    MassBook *book = bookRecord ? (MassBook *)bookRecord->dpvt : NULL;
    if (!book)
        return -1;
    if (!book->postPending)
        return 0;
    /* Readings the spectrum took since its last post: posted once the
     * interval has passed, when a post within the sweep is allowed or no
     * reading came for the interval. */
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    const double interval = book->postInterval;
    if (!(epicsTimeDiffInSeconds(&now, &book->lastPost) < interval) &&
        (midSweepPost(book, now, interval) ||
         !(epicsTimeDiffInSeconds(&now, &book->lastStored) < interval)))
        postSpectrum((dbCommon *)prec, book, now, false);
    return 0;
}

bool isMassBook(dbCommon *record)
{
    return record && strcmp(record->rdes->name, "aSub") == 0 &&
           strcmp(((aSubRecord *)record)->inam, "ostrelSweepInit") == 0 &&
           record->dpvt;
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

bool ostrelIsMassBook(dbCommon *record)
{
    return isMassBook(record);
}

void ostrelMassBookTakeOver(dbCommon *book)
{
    ((MassBook *)book->dpvt)->takenOver = true;
}

long ostrelMassBookReading(dbCommon *book, dbCommon *from,
                           const OstrelBookInput &input)
{
    return bookReading((aSubRecord *)book, (MassBook *)book->dpvt, from, input);
}

epicsRegisterFunction(ostrelSweepInit);
epicsRegisterFunction(ostrelSweepBook);
epicsRegisterFunction(ostrelSweepCopy);
epicsRegisterFunction(ostrelSpectrumFlushInit);
epicsRegisterFunction(ostrelSpectrumFlush);
