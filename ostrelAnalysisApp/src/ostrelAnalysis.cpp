/* The analysis in an IOC: the iocsh command that loads a gas library for
 * one analyser's prefix, the aSub subroutines that fit each sweep
 * ($(P)fit of db/ostrelAnalysis.db) and the device support of the per-gas
 * records (db/ostrelAnalysisGas.template).
 *
 * Everything the records use is made before or during iocInit ($(P)fit's
 * init makes the fit's buffers), so records allocate nothing while they
 * process. A library loaded after iocInit (the command, or a calibration)
 * is made beside the running one and taken by $(P)fit at its next sweep,
 * under the analysis's lock; the one it replaces is freed by the next
 * load, never by a record. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <aSubRecord.h>
#include <aiRecord.h>
#include <alarm.h>
#include <dbAccess.h>
#include <dbBase.h>
#include <dbDefs.h>
#include <dbStaticLib.h>
#include <devSup.h>
#include <epicsMutex.h>
#include <epicsTime.h>
#include <epicsVersion.h>
#include <errlog.h>
#include <iocsh.h>
#include <link.h>
#include <menuFtype.h>
#include <recGbl.h>
#include <registryFunction.h>

#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#include "ostrelIocsh.h"
#include "ostrelLog.h"

#include "ostrelAnalysisPrivate.h"
#include "ostrelCalibrate.h"
#include "ostrelFit.h"

#ifndef VERSION_INT
#define VERSION_INT(V, R, M, P) (((V) << 24) | ((R) << 16) | ((M) << 8) | (P))
#endif
#ifndef EPICS_VERSION_INT
#define EPICS_VERSION_INT                                                      \
    VERSION_INT(EPICS_VERSION, EPICS_REVISION, EPICS_MODIFICATION,             \
                EPICS_PATCH_LEVEL)
#endif

namespace
{

enum {
    prefixSize = ostrelAnalysisPrefixSize,
    pathSize = ostrelAnalysisPathSize
};

/* A library loaded after iocInit, waiting for the next sweep. */
struct Pending {
    OstrelFitModel *model;
    OstrelGasLibrary library;
    char file[pathSize];
    char date[ostrelGasStampSize];
    char message[ostrelGasErrorSize];
};

/* One analyser's analysis, found by its record-name prefix. */
struct Analysis {
    Analysis *next;
    char prefix[prefixSize];
    char file[pathSize];
    OstrelGasLibrary library;
    int selected[ostrelGasMaxGases];
    int count;
    bool loaded;           /* library read and gases chosen */
    bool wired;            /* a database link processes $(P)gasesDone */
    OstrelFitModel *model; /* made by $(P)fit's init: loaded and NELM fits */
    char message[ostrelGasErrorSize]; /* what was loaded, or why not */
    OstrelFitResult result;
    /* The alarm of the last fit, which the per-gas records take. */
    epicsEnum16 status, severity;
    double credit;           /* fits allowed now (fitRateMax a second, at most a
                                second's worth) */
    epicsTimeStamp credited; /* when credit was last added to */
    double skipped;          /* sound sweeps not fitted (fitRateMax) */
    char date[ostrelGasStampSize]; /* the library file's time, UTC */
    OstrelCalibration *calibration;
    /* Guards pending, spent and, after iocInit, library, file, date and
     * message against the shell and the calibration. */
    epicsMutexId lock;
    Pending *pending; /* to take at the next sweep */
    Pending *spent;   /* what the last swap replaced, for the next load */
};

Analysis *analyses;

Analysis *findAnalysis(const char *prefix)
{
    for (Analysis *a = analyses; a; a = a->next)
        if (strcmp(a->prefix, prefix) == 0)
            return a;
    return 0;
}

const double notANumber = strtod("NAN", 0);

void clearResult(OstrelFitResult *r, int status);

/* The file's modification time (UTC), or "" when it has none. */
void fileDate(const char *path, char *date)
{
    date[0] = '\0';
    struct stat info;
    if (stat(path, &info) == 0)
        ostrelCalibrateStampOf(info.st_mtime, date);
}

/* "FILE: fitting GAS GAS ..." into message. */
void describe(const char *file, const OstrelGasLibrary &library,
              const int *selected, int count, char *message, size_t size)
{
    int length = snprintf(message, size, "%s: fitting", file);
    for (int i = 0; i < count; i++)
        if (length > 0 && static_cast<size_t>(length) < size)
            length += snprintf(message + length, size - length, " %s",
                               library.gases[selected[i]].name);
}

OstrelFitModel *makeModel(const OstrelGasLibrary &library, const int *selected,
                          int count, int nelm, const char *file, char *error,
                          size_t errorSize)
{
    return ostrelFitModelCreate(&library, selected, count, nelm, file, error,
                                errorSize);
}

/* The gases a running analysis fits, in its order, chosen from library. */
bool sameGases(const Analysis *a, const OstrelGasLibrary &library,
               const char *file, int *selected, int *count, char *error,
               size_t errorSize)
{
    char names[ostrelGasMaxGases * ostrelGasMaxName] = "";
    size_t length = 0;
    for (int i = 0; i < a->count; i++) {
        const char *name = a->library.gases[a->selected[i]].name;
        memcpy(names + length, name, strlen(name));
        length += strlen(name);
        names[length++] = ' ';
        names[length] = '\0';
    }
    return ostrelGasSelect(&library, names, file, selected, count, error,
                           errorSize);
}

/* A library for a running analysis, its model made off to the side; NULL
 * with the reason. */
Pending *prepare(Analysis *a, const OstrelGasLibrary &library, const char *file,
                 char *error, size_t errorSize)
{
    if (!a->model) {
        snprintf(error, errorSize,
                 "the analysis has been off since iocInit (%s); restart the "
                 "IOC to load a library",
                 a->message);
        return 0;
    }
    if (strlen(file) >= pathSize) {
        snprintf(error, errorSize, "file name longer than %d characters",
                 pathSize - 1);
        return 0;
    }
    Pending *p = static_cast<Pending *>(calloc(1, sizeof(Pending)));
    if (!p) {
        snprintf(error, errorSize, "out of memory");
        return 0;
    }
    p->library = library;
    int selected[ostrelGasMaxGases], count = 0;
    epicsMutexMustLock(a->lock);
    bool chosen =
        sameGases(a, library, file, selected, &count, error, errorSize);
    int nelm = ostrelFitModelNelm(a->model);
    epicsMutexUnlock(a->lock);
    if (chosen)
        p->model = makeModel(p->library, selected, count, nelm, file, error,
                             errorSize);
    if (!p->model) {
        free(p);
        return 0;
    }
    strcpy(p->file, file);
    fileDate(file, p->date);
    describe(file, p->library, selected, count, p->message, sizeof p->message);
    return p;
}

void discard(Pending *p)
{
    if (!p)
        return;
    ostrelFitModelFree(p->model);
    free(p);
}

/* The library prepared for the analysis of prefix (found in *a); 0 with
 * the reason when there is none or the library does not fit it. */
Pending *prepareFor(const char *prefix, const OstrelGasLibrary &library,
                    const char *file, Analysis **a, char *error,
                    size_t errorSize)
{
    *a = findAnalysis(prefix);
    if (!*a) {
        snprintf(error, errorSize, "no analysis for %s", prefix);
        return 0;
    }
    return prepare(*a, library, file, error, errorSize);
}

/* Queues p for the next sweep; frees what an earlier swap left. */
void queue(Analysis *a, Pending *p)
{
    epicsMutexMustLock(a->lock);
    Pending *old = a->pending, *spent = a->spent;
    a->pending = p;
    a->spent = 0;
    epicsMutexUnlock(a->lock);
    discard(old);
    discard(spent);
}

/* In $(P)fit's processing: takes a queued library (no allocation). The
 * gases and their order are the running ones, so the per-gas records'
 * indices stay right. */
bool takePending(Analysis *a)
{
    epicsMutexMustLock(a->lock);
    Pending *p = a->pending;
    if (p) {
        a->pending = 0;
        OstrelFitModel *old = a->model;
        a->model = p->model;
        p->model = old;
        a->library = p->library;
        strcpy(a->file, p->file);
        strcpy(a->date, p->date);
        strcpy(a->message, p->message);
        a->spent = p;
    }
    epicsMutexUnlock(a->lock);
    return p != 0;
}

void runtimeLoad(Analysis *a, const char *file, const char *gases)
{
    if (gases && *gases) {
        errlogPrintf("ostrelGasLibraryLoad %s: after iocInit the gases "
                     "fitted stay those chosen at start; leave the third "
                     "argument empty\n",
                     a->prefix);
        return;
    }
    if (!a->model) {
        errlogPrintf("ostrelGasLibraryLoad %s: the analysis has been off "
                     "since iocInit; restart the IOC to load a library\n",
                     a->prefix);
        return;
    }
    char error[ostrelGasErrorSize];
    OstrelGasLibrary *library =
        static_cast<OstrelGasLibrary *>(malloc(sizeof(OstrelGasLibrary)));
    if (!library) {
        errlogPrintf("ostrelGasLibraryLoad %s: out of memory\n", a->prefix);
        return;
    }
    Pending *p = 0;
    if (ostrelGasLibraryRead(file, library, error, sizeof error))
        p = prepare(a, *library, file, error, sizeof error);
    free(library);
    if (!p) {
        ostrelLogLine("%s gas library refused, the running one kept: %s\n",
                      a->prefix, error);
        return;
    }
    ostrelLogLine("%s gas library %s (from the next sweep)\n", a->prefix,
                  p->message);
    queue(a, p);
}

/* --- ostrelGasLibraryLoad ------------------------------------------------ */

void gasLibraryLoad(const char *prefix, const char *file, const char *gases)
{
    if (!prefix || !*prefix || strlen(prefix) >= prefixSize) {
        errlogPrintf("ostrelGasLibraryLoad: the first argument is the "
                     "analyser's record-name prefix, e.g. RGA:\n");
        return;
    }
    if (!file || !*file || strlen(file) >= pathSize) {
        errlogPrintf("ostrelGasLibraryLoad %s: the second argument is the "
                     "gas library file (at most %d characters)\n",
                     prefix, pathSize - 1);
        return;
    }
    if (Analysis *running = findAnalysis(prefix)) {
        if (interruptAccept) {
            runtimeLoad(running, file, gases);
            return;
        }
        errlogPrintf("ostrelGasLibraryLoad %s: a library is already loaded "
                     "for this prefix\n",
                     prefix);
        return;
    }
    if (interruptAccept) {
        errlogPrintf("ostrelGasLibraryLoad %s: no analysis for this prefix "
                     "was loaded before iocInit\n",
                     prefix);
        return;
    }
    Analysis *a = static_cast<Analysis *>(calloc(1, sizeof(Analysis)));
    epicsMutexId lock = a ? epicsMutexCreate() : 0;
    if (!lock) {
        free(a);
        errlogPrintf("ostrelGasLibraryLoad %s: out of memory\n", prefix);
        return;
    }
    a->lock = lock;
    strcpy(a->prefix, prefix);
    strcpy(a->file, file);
    a->status = SOFT_ALARM;
    a->severity = INVALID_ALARM;
    clearResult(&a->result, ostrelFitNoSweep);
    a->next = analyses;
    analyses = a;
    char error[ostrelGasErrorSize];
    if (!ostrelGasLibraryRead(file, &a->library, error, sizeof error) ||
        !ostrelGasSelect(&a->library, gases, file, a->selected, &a->count,
                         error, sizeof error)) {
        snprintf(a->message, sizeof a->message, "%s", error);
        ostrelLogLine("%s gas library refused, analysis off: %s\n", prefix,
                      error);
        return;
    }
    a->loaded = true;
    fileDate(file, a->date);
    describe(file, a->library, a->selected, a->count, a->message,
             sizeof a->message);
    /* Said at iocInit, once the gases are checked against the spectrum:
     * "fitting" or "refused", not both. */
}

const iocshArg loadArg0 = {"prefix", iocshArgString};
const iocshArg loadArg1 = {"file", iocshArgString};
const iocshArg loadArg2 = {"gases", iocshArgString};
const iocshArg *const loadArgs[] = {&loadArg0, &loadArg1, &loadArg2};
const iocshFuncDef loadDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelGasLibraryLoad", 3, loadArgs,
    "Loads the gas library file for the analyser of prefix and chooses the\n"
    "gases to fit (names separated by spaces or commas; empty: all).\n"
    "After iocInit: replaces the running library from the next sweep, the\n"
    "gases fitted staying those chosen at start (gases empty).\n");

void loadCall(const iocshArgBuf *args)
{
    gasLibraryLoad(args[0].sval, args[1].sval, args[2].sval);
}

/* --- $(P)fit --------------------------------------------------------------
 * Inputs:  A  the sweep's snapshot (NOA = NELM)
 *          B  $(P)health NPP MSS: the sweep's alarm
 *          C  $(P)health.SEVR   D  $(P)totalHolder (NaN: no new sweep)
 *          E  relative noise  F  noise floor  G  peak threshold
 *          H  poor-fit limit  I  air fraction min  J  air ratio factor
 *          K  pattern uncertainty  L  most fits a second
 * Outputs: A  fitted spectrum  B  residual  C  unidentified masses (NOVA,
 *          NOVB, NOVC = NELM)  D  status (LONG)  E  unexplained fraction
 *          F  fit time (us)  G  sum of partial pressures  H  gauge
 *          I  O2/N2  J  Ar/N2  K  air fraction  L  air leak
 *          M  water fraction  N  hydrocarbon index  O  H2/H2O
 *          P  number of unidentified peaks (LONG)  Q  the library's message
 *          (CHAR, NOVQ at least 2)  R  deviation  S  background
 *          T  1 when the results are to process, 0 after a sweep not
 *          fitted (fitRateMax), which each result then keeps the last
 *          fit's values and time stamp through (LONG, $(P)fitResults' SELL)
 *          U  sweeps not fitted */

const char *prefixOf(const aSubRecord *prec, char *buffer, size_t size)
{
    size_t length = strlen(prec->name);
    if (length >= 3 && strcmp(prec->name + length - 3, "fit") == 0)
        length -= 3;
    if (length >= size)
        length = size - 1;
    memcpy(buffer, prec->name, length);
    buffer[length] = '\0';
    return buffer;
}

bool typesRight(const aSubRecord *prec)
{
    const epicsEnum16 *inTypes = &prec->fta;
    for (int i = 0; i < 12; i++)
        if (inTypes[i] != menuFtypeDOUBLE)
            return false;
    const epicsEnum16 *outTypes = &prec->ftva;
    const epicsUInt32 *outCounts = &prec->nova;
    for (int i = 0; i < 16; i++) {
        epicsEnum16 want = i == 3 || i == 15 ? menuFtypeLONG : menuFtypeDOUBLE;
        if (outTypes[i] != want)
            return false;
        if (i >= 3 && outCounts[i] < 1)
            return false;
    }
    return prec->noa >= 2 && prec->nova == prec->noa &&
           prec->novb == prec->noa && prec->novc == prec->noa &&
           prec->ftvq == menuFtypeCHAR && prec->novq >= 2 &&
           prec->ftvr == menuFtypeDOUBLE && prec->novr >= 1 &&
           prec->ftvs == menuFtypeDOUBLE && prec->novs >= 1 &&
           prec->ftvt == menuFtypeLONG && prec->novt >= 1 &&
           prec->ftvu == menuFtypeDOUBLE && prec->novu >= 1;
}

void setMessage(aSubRecord *prec, const char *message)
{
    char *text = static_cast<char *>(prec->valq);
    size_t size = prec->novq;
    strncpy(text, message, size - 1);
    text[size - 1] = '\0';
    prec->nevq = static_cast<epicsUInt32>(strlen(text) + 1);
}

/* Marks each analysis whose $(P)gasesDone a database link processes (a
 * forward link, or an input or output link with PP): without one, the fit
 * never runs. One pass over every record's links, once, at iocInit (links
 * are resolved before the second pass of record initialisation). */
void findWiring()
{
    static bool done;
    if (done)
        return;
    done = true;
    static const char end[] = "gasesDone";
    const size_t endLength = sizeof end - 1;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long type = dbFirstRecordType(&entry); !type;
         type = dbNextRecordType(&entry)) {
        const dbRecordType *recordType = entry.precordType;
        for (long record = dbFirstRecord(&entry); !record;
             record = dbNextRecord(&entry)) {
            const char *base =
                static_cast<const char *>(entry.precnode->precord);
            for (short j = 0; j < recordType->no_links; j++) {
                const dbFldDes *field =
                    recordType->papFldDes[recordType->link_ind[j]];
                const DBLINK *link =
                    reinterpret_cast<const DBLINK *>(base + field->offset);
                if (link->type != DB_LINK || !link->value.pv_link.pvname)
                    continue;
                if (field->field_type != DBF_FWDLINK &&
                    !(link->value.pv_link.pvlMask & pvlOptPP))
                    continue;
                const char *name = link->value.pv_link.pvname;
                const char *dot = strchr(name, '.');
                size_t length =
                    dot ? static_cast<size_t>(dot - name) : strlen(name);
                if (length < endLength ||
                    strncmp(name + length - endLength, end, endLength) != 0)
                    continue;
                for (Analysis *a = analyses; a; a = a->next)
                    if (strlen(a->prefix) == length - endLength &&
                        strncmp(a->prefix, name, length - endLength) == 0)
                        a->wired = true;
            }
        }
    }
    dbFinishEntry(&entry);
}

long fitInit(aSubRecord *prec)
{
    char prefix[prefixSize];
    prefixOf(prec, prefix, sizeof prefix);
    prec->dpvt = 0;
    if (!typesRight(prec)) {
        errlogPrintf("%s: input or output fields not as db/ostrelAnalysis.db "
                     "has them; analysis off\n",
                     prec->name);
        return 0;
    }
    *static_cast<epicsInt32 *>(prec->valt) = 1;
    Analysis *a = findAnalysis(prefix);
    if (!a) {
        ostrelLogLine("%s: no gas library for %s (ostrelGasLibraryLoad "
                      "before iocInit); analysis off\n",
                      prec->name, prefix);
        setMessage(prec, "No gas library loaded (ostrelGasLibraryLoad)");
        return 0;
    }
    prec->dpvt = a;
    a->calibration = ostrelCalibrationFor(prefix);
    if (a->loaded && !a->model) {
        char error[ostrelGasErrorSize];
        a->model = makeModel(a->library, a->selected, a->count,
                             static_cast<int>(prec->noa), a->file, error,
                             sizeof error);
        if (!a->model) {
            snprintf(a->message, sizeof a->message, "%s", error);
            ostrelLogLine("%s gas library refused, analysis off: %s\n", prefix,
                          error);
        } else {
            ostrelLogLine("%s gas library %s\n", prefix, a->message);
        }
    }
    if (a->model && a->calibration)
        ostrelCalibrationBind(a->calibration, static_cast<int>(prec->noa));
    findWiring();
    if (a->model && !a->wired) {
        snprintf(a->message, sizeof a->message,
                 "%s analysis never runs: no record processes %sgasesDone "
                 "(load db/ostrelCore.db with FIRST=gasesDone, or end the "
                 "gases' NEXT at gasesDone)",
                 prefix, prefix);
        ostrelLogLine("%s\n", a->message);
    }
    setMessage(prec, a->message);
    return 0;
}

double microsecondsSince(const epicsTimeStamp &start)
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    double us = epicsTimeDiffInSeconds(&now, &start) * 1e6;
    return us > 0 ? us : 0;
}

void setDouble(void *field, double value)
{
    *static_cast<double *>(field) = value;
}

/* The scalar outputs from a result. */
void publish(aSubRecord *prec, const OstrelFitResult &r)
{
    *static_cast<epicsInt32 *>(prec->vald) = r.status;
    setDouble(prec->vale, r.unexplained);
    setDouble(prec->valg, r.pressureSum);
    setDouble(prec->valh, r.gaugePressure);
    setDouble(prec->vali, r.o2n2);
    setDouble(prec->valj, r.arn2);
    setDouble(prec->valk, r.airFraction);
    setDouble(prec->vall, r.airLeak);
    setDouble(prec->valm, r.waterFraction);
    setDouble(prec->valn, r.hydrocarbonIndex);
    setDouble(prec->valo, r.h2h2o);
    setDouble(prec->valr, r.deviation);
    setDouble(prec->vals, r.background);
    *static_cast<epicsInt32 *>(prec->valp) = r.unidentifiedCount;
}

void clearResult(OstrelFitResult *r, int status)
{
    r->status = status;
    r->iterations = 0;
    r->unidentifiedCount = 0;
    r->pressureSum = r->gaugePressure = r->totalSignal = r->unexplained =
        r->deviation = r->background = r->o2n2 = r->arn2 = r->airFraction =
            r->airLeak = r->waterFraction = r->hydrocarbonIndex = r->h2h2o =
                notANumber;
    for (int g = 0; g < ostrelGasMaxGases; g++)
        r->height[g] = r->pressure[g] = r->fraction[g] = r->sigma[g] =
            notANumber;
}

/* Analysis off (no library, never run by the database, or the record's
 * fields not as the database has them): NaN, INVALID, every time. */
void publishOff(aSubRecord *prec, Analysis *a)
{
    if (!typesRight(prec)) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return;
    }
    double *fitted = static_cast<double *>(prec->vala);
    double *residual = static_cast<double *>(prec->valb);
    double *unidentified = static_cast<double *>(prec->valc);
    const int nelm = static_cast<int>(prec->noa);
    OstrelFitResult off;
    clearResult(&off, a && a->model ? ostrelFitNeverRuns : ostrelFitNoLibrary);
    for (int m = 0; m < nelm; m++)
        fitted[m] = residual[m] = notANumber;
    prec->neva = prec->nevb = static_cast<epicsUInt32>(nelm);
    prec->nevc = 1;
    unidentified[0] = notANumber;
    setDouble(prec->valf, notANumber);
    publish(prec, off);
    recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    if (a) {
        a->result = off;
        a->status = SOFT_ALARM;
        a->severity = INVALID_ALARM;
    }
}

/* No new sweep, or an INVALID one: the values of the last fit stay,
 * INVALID with the sweep's alarm (B's MSS), as the core's per-sweep
 * records do. */
void holdLastFit(aSubRecord *prec, Analysis *a, bool newSweep)
{
    epicsInt32 *status = static_cast<epicsInt32 *>(prec->vald);
    *status = newSweep ? ostrelFitSweepInvalid : ostrelFitNoSweep;
    a->result.status = *status;
    recGblSetSevr(
        prec, prec->nsta ? prec->nsta : static_cast<epicsEnum16>(STATE_ALARM),
        INVALID_ALARM);
    a->status = prec->nsta;
    a->severity = prec->nsev;
}

/* The first double of the record's input i (0 is A). */
double input(const aSubRecord *prec, int i)
{
    return *static_cast<const double *>((&prec->a)[i]);
}

/* The settings from the record's inputs E to K. */
OstrelFitSettings fitSettings(const aSubRecord *prec)
{
    OstrelFitSettings settings;
    settings.relativeNoise = input(prec, 4);
    settings.noiseFloor = input(prec, 5);
    settings.peakThreshold = input(prec, 6);
    settings.poorFitLimit = input(prec, 7);
    settings.airFractionMin = input(prec, 8);
    settings.airRatioFactor = input(prec, 9);
    settings.patternUncertainty = input(prec, 10);
    return settings;
}

/* Whether a sound sweep at now is beyond rateMax fits a second: a token
 * bucket that fills at rateMax a second up to a second's worth, so that
 * sweeps that come in a burst (a backlog read at once) are all fitted
 * while the mean stays within the rate. */
bool tooSoon(Analysis *a, double rateMax, const epicsTimeStamp &now)
{
    if (!(rateMax > 0) || !isfinite(rateMax))
        return false;
    const double burst = rateMax > 1 ? rateMax : 1;
    if (a->credited.secPastEpoch == 0 && a->credited.nsec == 0) {
        a->credit = burst; /* the first sound sweep since start */
    } else {
        const double since = epicsTimeDiffInSeconds(&now, &a->credited);
        if (since > 0)
            a->credit += since * rateMax;
        if (a->credit > burst)
            a->credit = burst;
    }
    a->credited = now;
    if (a->credit < 1)
        return true;
    a->credit -= 1;
    return false;
}

/* Fits a sound sweep of length masses and publishes the results. */
void fitAndPublish(aSubRecord *prec, Analysis *a, const double *spectrum,
                   int length, const epicsTimeStamp &start)
{
    double *fitted = static_cast<double *>(prec->vala);
    double *residual = static_cast<double *>(prec->valb);
    double *unidentified = static_cast<double *>(prec->valc);
    const int nelm = static_cast<int>(prec->noa);
    const OstrelFitSettings settings = fitSettings(prec);

    ostrelFitSweep(a->model, spectrum, length, &settings, &a->result, fitted,
                   residual, unidentified);
    setDouble(prec->valf, microsecondsSince(start));

    prec->neva = prec->nevb = static_cast<epicsUInt32>(nelm);
    /* An empty array would fail the link that reads it on some releases:
     * no unidentified peak is one element, 0. */
    if (a->result.unidentifiedCount > 0) {
        prec->nevc = static_cast<epicsUInt32>(a->result.unidentifiedCount);
    } else {
        prec->nevc = 1;
        unidentified[0] = 0;
    }
    publish(prec, a->result);
    setDouble(prec->valu, a->skipped);
    if (a->result.status == ostrelFitFailed)
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    a->status = prec->nsta;
    a->severity = prec->nsev;
}

long fitProcess(aSubRecord *prec)
{
    Analysis *a = static_cast<Analysis *>(prec->dpvt);
    if (!a || !a->model || !a->wired) {
        publishOff(prec, a);
        return 0;
    }
    if (takePending(a)) {
        setMessage(prec, a->message);
        ostrelCalibrationLibraryTaken(a->calibration);
    }
    const double *sweep = static_cast<const double *>(prec->a);
    const double healthSeverity = input(prec, 2);
    const bool newSweep = !isnan(input(prec, 3));
    const bool sound = healthSeverity < static_cast<int>(INVALID_ALARM);
    int length = static_cast<int>(prec->nea);
    if (length > static_cast<int>(prec->noa))
        length = static_cast<int>(prec->noa);
    ostrelCalibrationSweep(a->calibration, sweep, length, newSweep, !sound);
    epicsInt32 *publishResults = static_cast<epicsInt32 *>(prec->valt);
    *publishResults = 1;
    if (!newSweep || !sound) {
        holdLastFit(prec, a, newSweep);
        return 0;
    }
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    if (tooSoon(a, input(prec, 11), now)) {
        *publishResults = 0;
        a->skipped++;
        return 0;
    }
    fitAndPublish(prec, a,
                  ostrelCalibrationSubtract(a->calibration, sweep, length),
                  length, now);
    return 0;
}

/* --- Per-gas records: ai, DTYP "Ostrel fitted gas" -------------------------
 * INP "@$(P) GAS" for the partial pressure, "@$(P) GAS fraction" for its
 * fraction of the sum, "@$(P) GAS sigma" for the pressure's one standard
 * deviation. */

enum GasValue { gasPressure, gasFraction, gasSigma };

struct GasBinding {
    Analysis *analysis;
    int gas; /* index among the chosen gases */
    GasValue value;
};

long gasInitRecord(void *record)
{
    aiRecord *prec = static_cast<aiRecord *>(record);
    prec->dpvt = 0;
    if (prec->inp.type != INST_IO) {
        recGblRecordError(S_db_badField, prec,
                          "Ostrel fitted gas: INP is not \"@P GAS\"");
        return S_db_badField;
    }
    const char *text = prec->inp.value.instio.string;
    char prefix[prefixSize], gas[ostrelGasMaxName], what[16] = "";
    int fields = sscanf(text, "%60s %31s %15s", prefix, gas, what);
    const bool known = fields < 3 || strcmp(what, "fraction") == 0 ||
                       strcmp(what, "sigma") == 0;
    if (fields < 2 || !known) {
        errlogPrintf("%s: INP \"@%s\" is not \"@P GAS\", \"@P GAS "
                     "fraction\" or \"@P GAS sigma\"\n",
                     prec->name, text);
        return 0;
    }
    Analysis *a = findAnalysis(prefix);
    if (!a) {
        ostrelLogLine("%s: no gas library for %s (ostrelGasLibraryLoad "
                      "before iocInit)\n",
                      prec->name, prefix);
        return 0;
    }
    if (!a->loaded)
        return 0; /* its refusal said why */
    int index = -1;
    for (int i = 0; i < a->count; i++)
        if (strcmp(a->library.gases[a->selected[i]].name, gas) == 0)
            index = i;
    if (index < 0) {
        ostrelLogLine("%s: gas %s is not fitted (not chosen from %s)\n",
                      prec->name, gas, a->file);
        return 0;
    }
    GasBinding *binding =
        static_cast<GasBinding *>(calloc(1, sizeof(GasBinding)));
    if (!binding) {
        errlogPrintf("%s: out of memory\n", prec->name);
        return 0;
    }
    binding->analysis = a;
    binding->gas = index;
    binding->value = fields < 3                      ? gasPressure
                     : strcmp(what, "fraction") == 0 ? gasFraction
                                                     : gasSigma;
    prec->dpvt = binding;
    return 0;
}

long gasRead(void *record)
{
    aiRecord *prec = static_cast<aiRecord *>(record);
    const GasBinding *binding = static_cast<const GasBinding *>(prec->dpvt);
    const Analysis *a = binding ? binding->analysis : 0;
    if (!a || !a->model || !a->wired) {
        prec->val = notANumber;
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    } else {
        const OstrelFitResult &r = a->result;
        const int g = binding->gas;
        prec->val = binding->value == gasFraction ? r.fraction[g]
                    : binding->value == gasSigma  ? r.sigma[g]
                                                  : r.pressure[g];
        if (a->severity)
            recGblSetSevr(prec, a->status, a->severity);
    }
    prec->udf = isnan(prec->val);
    return 2; /* no conversion */
}

struct AiDset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_ai;
    DEVSUPFUN special_linconv;
};
AiDset devAiOstrelFittedGas = {6, 0,
                               0, reinterpret_cast<DEVSUPFUN>(gasInitRecord),
                               0, reinterpret_cast<DEVSUPFUN>(gasRead),
                               0};

} // namespace

bool ostrelAnalysisLibrary(const char *prefix, OstrelGasLibrary *library,
                           int *nelm)
{
    Analysis *a = findAnalysis(prefix);
    if (!a || !a->model)
        return false;
    epicsMutexMustLock(a->lock);
    *library = a->library;
    *nelm = ostrelFitModelNelm(a->model);
    epicsMutexUnlock(a->lock);
    return true;
}

bool ostrelAnalysisCheck(const char *prefix, const OstrelGasLibrary *library,
                         const char *file, char *error, size_t errorSize)
{
    Analysis *a;
    Pending *p = prepareFor(prefix, *library, file, &a, error, errorSize);
    discard(p);
    return p != 0;
}

bool ostrelAnalysisReplace(const char *prefix, const OstrelGasLibrary *library,
                           const char *file, char *error, size_t errorSize)
{
    Analysis *a;
    Pending *p = prepareFor(prefix, *library, file, &a, error, errorSize);
    if (!p)
        return false;
    ostrelLogLine("%s gas library %s (from the next sweep)\n", a->prefix,
                  p->message);
    queue(a, p);
    return true;
}

bool ostrelAnalysisUseFile(const char *prefix, const char *file, char *error,
                           size_t errorSize)
{
    Analysis *a = findAnalysis(prefix);
    if (!a || !a->loaded) {
        snprintf(error, errorSize,
                 "no library loaded for %s (ostrelGasLibraryLoad first)",
                 prefix);
        return false;
    }
    if (strlen(file) >= pathSize) {
        snprintf(error, errorSize, "file name longer than %d characters",
                 pathSize - 1);
        return false;
    }
    OstrelGasLibrary *library =
        static_cast<OstrelGasLibrary *>(malloc(sizeof(OstrelGasLibrary)));
    if (!library) {
        snprintf(error, errorSize, "out of memory");
        return false;
    }
    int selected[ostrelGasMaxGases], count = 0;
    bool ok = ostrelGasLibraryRead(file, library, error, errorSize) &&
              sameGases(a, *library, file, selected, &count, error, errorSize);
    if (ok) {
        a->library = *library;
        memcpy(a->selected, selected, sizeof selected);
        a->count = count;
        strcpy(a->file, file);
        fileDate(file, a->date);
        describe(file, a->library, a->selected, a->count, a->message,
                 sizeof a->message);
    }
    free(library);
    return ok;
}

bool ostrelAnalysisLibraryName(const char *prefix, char *text, size_t size)
{
    Analysis *a = findAnalysis(prefix);
    if (!a || !a->loaded)
        return false;
    epicsMutexMustLock(a->lock);
    snprintf(text, size, "%s (%s)", a->file, a->date[0] ? a->date : "no date");
    epicsMutexUnlock(a->lock);
    return true;
}

bool ostrelAnalysisGasCalibrated(const char *prefix, const char *gas,
                                 char *stamp)
{
    Analysis *a = findAnalysis(prefix);
    if (!a || !a->loaded)
        return false;
    epicsMutexMustLock(a->lock);
    int g = ostrelGasFind(&a->library, gas);
    if (g >= 0)
        strcpy(stamp, a->library.gases[g].calibrated);
    epicsMutexUnlock(a->lock);
    return g >= 0;
}

namespace
{

void ostrelAnalysisRegistrar()
{
    iocshRegister(&loadDef, loadCall);
}

} // namespace

extern "C" {
/* Registered by name for $(P)fit's INAM and SNAM. */
static long ostrelFitInit(aSubRecord *prec)
{
    return fitInit(prec);
}
static long ostrelFit(aSubRecord *prec)
{
    return fitProcess(prec);
}
epicsRegisterFunction(ostrelFitInit);
epicsRegisterFunction(ostrelFit);
epicsExportAddress(dset, devAiOstrelFittedGas);
epicsExportAddress(double, ostrelGasSimilarityLimit);
epicsExportRegistrar(ostrelAnalysisRegistrar);
}
