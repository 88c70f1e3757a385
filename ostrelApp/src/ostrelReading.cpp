/* ostrelReading (INAM ostrelReadingInit), the routine of the aSub record
 * $(P)reading, the core's entry: the reading's source sets its mass and
 * pressure, then processes it. Per reading it does only what the reading
 * needs, and reads the fields it needs in place rather than through links:
 *   - the check, on what $(P)readingCheck's inputs A to E name: the mass's
 *     and the pressure's severity below INVALID, the pressure finite and
 *     within $(P)pressureLowest to $(P)pressureHighest. The verdict goes
 *     into $(P)readingCheck's VAL: 1 sound, 2 rejected;
 *   - $(P)readingTick, when the tick its INPA reads has moved;
 *   - a rejected reading: $(P)reject (the sweep's flags, the count, the
 *     sweep's end at mass 1);
 *   - a sound one: $(P)spectrumGuard while the spectrum its INPA counts is
 *     empty, $(P)scan (libOstrel's ArrayOut), then the book of
 *     $(P)massBook (ostrelSweep.cpp), with what that record's inputs A to E
 *     name, at the reading's time (the pressure's); $(P)sweepFlags when the
 *     reading may raise them, and $(P)sweepCheck when $(P)sweepCheck's INPA
 *     (the mass) rounds to 1, as libOstrel rounds.
 * It returns the verdict, which the record keeps in VAL; the record has no
 * outputs, and a status above 0 spares it writing them.
 * $(P) is this record's name without its last word "reading". Once the
 * database is initialised every one of these records and every field read
 * must be in this record's lock set (database links join them); otherwise,
 * or when one is missing, the record is refused with one line on the
 * console and each processing raises SOFT INVALID and takes nothing. */

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <aSubRecord.h>
#include <alarm.h>
#include <dbAccess.h>
#include <dbLock.h>
#include <epicsExport.h>
#include <epicsMath.h>
#include <epicsStdio.h>
#include <epicsTime.h>
#include <errlog.h>
#include <initHooks.h>
#include <link.h>
#include <recGbl.h>
#include <recSup.h>
#include <registryFunction.h>
OSTREL_BASE_HEADERS_END

#include "ostrelMassBook.h"

namespace
{

/* $(P)sweepFlags' highest code (the store disabled): a sweep flagged so
 * high takes nothing more from an INVALID store. */
const double highestFlag = 11;

/* A field read in place. */
struct Field {
    dbCommon *record;
    const void *value;
    short type;
    DBADDR addr;
};

struct Reading {
    aSubRecord *record;
    /* The next record awaiting its binding. */
    Reading *next;
    bool bound;
    /* readingCheck's A to E: mass SEVR, pressure SEVR, pressure, the
     * lowest and the highest plausible pressure. */
    Field check[5];
    double *verdict;
    dbCommon *tickRecord;
    Field tick;
    const double *noted;
    dbCommon *reject;
    dbCommon *guard;
    Field spectrumCount;
    dbCommon *scan;
    dbCommon *book;
    Field bookInput[5];
    dbCommon *flags;
    const double *flagged;
    dbCommon *sweepCheck;
    Field mass;
};

Reading *awaiting;

double valueThroughDbGet(const Field &field)
{
    double value = epicsNAN;
    long count = 1;
    DBADDR addr = field.addr;
    if (dbGet(&addr, DBR_DOUBLE, &value, NULL, &count, NULL) || count < 1)
        return epicsNAN;
    return value;
}

inline double valueOf(const Field &field)
{
    switch (field.type) {
    case DBF_DOUBLE:
        return *(const epicsFloat64 *)field.value;
    case DBF_FLOAT:
        return *(const epicsFloat32 *)field.value;
    case DBF_LONG:
        return *(const epicsInt32 *)field.value;
    case DBF_ULONG:
        return *(const epicsUInt32 *)field.value;
    case DBF_SHORT:
        return *(const epicsInt16 *)field.value;
    case DBF_USHORT:
    case DBF_ENUM:
    case DBF_MENU:
        return *(const epicsUInt16 *)field.value;
    default:
        return valueThroughDbGet(field);
    }
}

bool bindField(Field &field, const char *name)
{
    if (dbNameToAddr(name, &field.addr))
        return false;
    field.record = field.addr.precord;
    field.value = field.addr.pfield;
    field.type = field.addr.field_type;
    return true;
}

/* Not NaN and not infinite. */
bool finite(double x)
{
    return x - x == 0.0;
}

/* A binding under way: the first fault found, if any. */
struct Binding {
    Reading *reading;
    unsigned long lockId;
    char prefix[256];
    char fault[320];
};

void failed(Binding &binding, const char *format, const char *what)
{
    if (!binding.fault[0])
        epicsSnprintf(binding.fault, sizeof binding.fault, format, what);
}

bool joined(Binding &binding, dbCommon *record)
{
    if (dbLockGetLockId(record) == binding.lockId)
        return true;
    failed(binding, "%s is not in this record's lock set", record->name);
    return false;
}

void startBinding(Binding &binding, Reading *reading)
{
    binding.reading = reading;
    binding.lockId = dbLockGetLockId((dbCommon *)reading->record);
    binding.fault[0] = 0;
    const char *name = reading->record->name;
    const size_t length = strlen(name);
    const size_t word = strlen("reading");
    binding.prefix[0] = 0;
    if (length < word || strcmp(name + length - word, "reading") != 0)
        failed(binding, "%s is not named $(P)reading", name);
    else
        epicsSnprintf(binding.prefix, sizeof binding.prefix, "%.*s",
                      int(length - word), name);
}

/* The record $(P)suffix, in the reading's lock set. */
dbCommon *recordOf(Binding &binding, const char *suffix)
{
    char name[300];
    Field field;
    epicsSnprintf(name, sizeof name, "%s%s", binding.prefix, suffix);
    if (!bindField(field, name)) {
        failed(binding, "%s does not exist", name);
        return NULL;
    }
    return joined(binding, field.record) ? field.record : NULL;
}

/* What the input link field of record reads, in the reading's lock set. */
void inputOf(Binding &binding, dbCommon *record, const char *field,
             Field &target)
{
    if (!record)
        return;
    char name[300];
    DBADDR addr;
    epicsSnprintf(name, sizeof name, "%s.%s", record->name, field);
    const DBLINK *link = NULL;
    if (!dbNameToAddr(name, &addr) && addr.field_type == DBF_INLINK)
        link = (const DBLINK *)addr.pfield;
    if (!link || link->type != DB_LINK || !link->value.pv_link.pvname) {
        failed(binding, "%s is not a database link", name);
        return;
    }
    if (!bindField(target, link->value.pv_link.pvname)) {
        failed(binding, "%s names no field", name);
        return;
    }
    joined(binding, target.record);
}

/* The record's VAL, which must be a DOUBLE. */
double *valueOfRecord(Binding &binding, dbCommon *record)
{
    Field field;
    if (!record)
        return NULL;
    if (!bindField(field, record->name) || field.type != DBF_DOUBLE) {
        failed(binding, "%s's VAL is not a DOUBLE", record->name);
        return NULL;
    }
    return (double *)field.value;
}

const char *const inputNames[] = {"INPA", "INPB", "INPC", "INPD", "INPE"};

void bind(Reading *reading)
{
    Binding binding;
    startBinding(binding, reading);
    dbCommon *check = recordOf(binding, "readingCheck");
    for (int i = 0; i < 5; i++)
        inputOf(binding, check, inputNames[i], reading->check[i]);
    reading->verdict = valueOfRecord(binding, check);
    reading->tickRecord = recordOf(binding, "readingTick");
    inputOf(binding, reading->tickRecord, "INPA", reading->tick);
    reading->noted = valueOfRecord(binding, reading->tickRecord);
    reading->reject = recordOf(binding, "reject");
    reading->guard = recordOf(binding, "spectrumGuard");
    inputOf(binding, reading->guard, "INPA", reading->spectrumCount);
    reading->scan = recordOf(binding, "scan");
    reading->book = recordOf(binding, "massBook");
    if (reading->book && !ostrelIsMassBook(reading->book))
        failed(binding, "%s is not a book of ostrelSweepInit",
               reading->book->name);
    for (int i = 0; i < 5; i++)
        inputOf(binding, reading->book, inputNames[i], reading->bookInput[i]);
    reading->flags = recordOf(binding, "sweepFlags");
    reading->flagged = valueOfRecord(binding, reading->flags);
    reading->sweepCheck = recordOf(binding, "sweepCheck");
    inputOf(binding, reading->sweepCheck, "INPA", reading->mass);
    if (binding.fault[0]) {
        errlogPrintf("%s: %s; it takes no readings\n", reading->record->name,
                     binding.fault);
        return;
    }
    ostrelMassBookTakeOver(reading->book);
    reading->bound = true;
}

void bindAll(initHookState state)
{
    if (state != initHookAfterInitDatabase)
        return;
    while (awaiting) {
        Reading *reading = awaiting;
        awaiting = reading->next;
        bind(reading);
    }
}

long ostrelReadingInit(aSubRecord *prec)
{
    if (prec->dpvt) {
        errlogPrintf("%s: ostrelReadingInit runs once per record\n",
                     prec->name);
        return S_db_badField;
    }
    Reading *reading = (Reading *)calloc(1, sizeof(Reading));
    if (!reading) {
        recGblRecordError(S_rec_outMem, prec, "ostrelReadingInit");
        return S_rec_outMem;
    }
    reading->record = prec;
    reading->next = awaiting;
    awaiting = reading;
    prec->dpvt = reading;
    return 0;
}

/* The reading's time stamp, the pressure's; the clock when it has none. */
epicsTimeStamp readingTime(const Reading *reading)
{
    epicsTimeStamp time = reading->check[2].record->time;
    if (!time.secPastEpoch && !time.nsec)
        epicsTimeGetCurrent(&time);
    return time;
}

void book(Reading *reading)
{
    OstrelBookInput input;
    input.mass = valueOf(reading->bookInput[0]);
    input.severity = valueOf(reading->bookInput[1]);
    input.nelm = valueOf(reading->bookInput[2]);
    input.maxAge = valueOf(reading->bookInput[3]);
    input.rate = valueOf(reading->bookInput[4]);
    input.time = ((dbCommon *)reading->record)->time;
    ostrelMassBookReading(reading->book, (dbCommon *)reading->record, input);
}

long ostrelReading(aSubRecord *prec)
{
    Reading *reading = (Reading *)prec->dpvt;
    if (!reading || !reading->bound) {
        epicsTimeGetCurrent(&prec->time);
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    dbCommon *self = (dbCommon *)prec;
    /* TSE -2: the record takes the reading's time stamp from here. */
    self->time = readingTime(reading);
    const double pressure = valueOf(reading->check[2]);
    const bool sound = valueOf(reading->check[0]) < double(INVALID_ALARM) &&
                       valueOf(reading->check[1]) < double(INVALID_ALARM) &&
                       finite(pressure) &&
                       pressure >= valueOf(reading->check[3]) &&
                       pressure <= valueOf(reading->check[4]);
    const long verdict = sound ? 1 : 2;
    *reading->verdict = verdict;
    if (!(valueOf(reading->tick) == *reading->noted) ||
        reading->tickRecord->udf)
        dbScanPassive(self, reading->tickRecord);
    if (!sound) {
        dbScanPassive(self, reading->reject);
        return verdict;
    }
    if (!(valueOf(reading->spectrumCount) >= 1))
        dbScanPassive(self, reading->guard);
    dbScanPassive(self, reading->scan);
    book(reading);
    /* The flags take the store's severity, or for an INVALID store a code
     * of its status. */
    const double flagged = *reading->flagged;
    const epicsEnum16 severity = reading->scan->sevr;
    if (severity >= INVALID_ALARM ? !(flagged >= highestFlag)
                                  : !(flagged >= severity))
        dbScanPassive(self, reading->flags);
    if (ostrelMassNumber(valueOf(reading->mass)) == 1)
        dbScanPassive(self, reading->sweepCheck);
    return verdict;
}

/* Registered with every database definition loaded: a test program that
 * starts a second IOC has had the hooks freed. A second registration in one
 * IOC runs bindAll again, which then finds nothing awaiting. */
void ostrelReadingRegister()
{
    initHookRegister(bindAll);
}

} // namespace

epicsRegisterFunction(ostrelReadingInit);
epicsRegisterFunction(ostrelReading);
epicsExportRegistrar(ostrelReadingRegister);
