/* The analysis in an IOC: the iocsh command that loads a gas library for
 * one analyser's prefix, the aSub subroutines that fit each sweep
 * ($(P)fit of db/ostrelAnalysis.db) and the device support of the per-gas
 * records (db/ostrelAnalysisGas.template).
 *
 * Everything is made before or during iocInit: the command refuses to run
 * after it, and $(P)fit's init makes the fit's buffers, so records
 * allocate nothing while they process. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <aSubRecord.h>
#include <aiRecord.h>
#include <alarm.h>
#include <dbAccess.h>
#include <dbDefs.h>
#include <devSup.h>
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

enum { prefixSize = 61, pathSize = 256 };

/* One analyser's analysis, found by its record-name prefix. */
struct Analysis {
    Analysis *next;
    char prefix[prefixSize];
    char file[pathSize];
    OstrelGasLibrary library;
    int selected[ostrelGasMaxGases];
    int count;
    bool loaded;           /* library read and gases chosen */
    OstrelFitModel *model; /* made by $(P)fit's init: loaded and NELM fits */
    char message[ostrelGasErrorSize]; /* what was loaded, or why not */
    OstrelFitResult result;
    /* The alarm of the last fit, which the per-gas records take. */
    epicsEnum16 status, severity;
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

/* --- ostrelGasLibraryLoad ------------------------------------------------ */

void gasLibraryLoad(const char *prefix, const char *file, const char *gases)
{
    if (interruptAccept) {
        errlogPrintf("ostrelGasLibraryLoad: only before iocInit\n");
        return;
    }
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
    if (findAnalysis(prefix)) {
        errlogPrintf("ostrelGasLibraryLoad %s: a library is already loaded "
                     "for this prefix\n",
                     prefix);
        return;
    }
    Analysis *a = static_cast<Analysis *>(calloc(1, sizeof(Analysis)));
    if (!a) {
        errlogPrintf("ostrelGasLibraryLoad %s: out of memory\n", prefix);
        return;
    }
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
        errlogPrintf("%s gas library refused, analysis off: %s\n", prefix,
                     error);
        return;
    }
    a->loaded = true;
    int length = snprintf(a->message, sizeof a->message, "%s: fitting", file);
    for (int i = 0; i < a->count; i++)
        if (length > 0 && static_cast<size_t>(length) < sizeof a->message)
            length += snprintf(a->message + length, sizeof a->message - length,
                               " %s", a->library.gases[a->selected[i]].name);
    errlogPrintf("%s gas library %s\n", prefix, a->message);
}

const iocshArg loadArg0 = {"prefix", iocshArgString};
const iocshArg loadArg1 = {"file", iocshArgString};
const iocshArg loadArg2 = {"gases", iocshArgString};
const iocshArg *const loadArgs[] = {&loadArg0, &loadArg1, &loadArg2};
#ifdef IOCSHFUNCDEF_HAS_USAGE
const iocshFuncDef loadDef = {
    "ostrelGasLibraryLoad", 3, loadArgs,
    "Loads the gas library file for the analyser of prefix and chooses the\n"
    "gases to fit (names separated by spaces or commas; empty: all).\n"
    "Before iocInit.\n"};
#else
const iocshFuncDef loadDef = {"ostrelGasLibraryLoad", 3, loadArgs};
#endif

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
 * Outputs: A  fitted spectrum  B  residual  C  unidentified masses (NOVA,
 *          NOVB, NOVC = NELM)  D  status (LONG)  E  unexplained fraction
 *          F  fit time (us)  G  sum of partial pressures  H  gauge
 *          I  O2/N2  J  Ar/N2  K  air fraction  L  air leak
 *          M  water fraction  N  hydrocarbon index  O  H2/H2O
 *          P  number of unidentified peaks (LONG)  Q  the library's message
 *          (CHAR, NOVQ at least 2) */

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
    for (int i = 0; i < 10; i++)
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
           prec->ftvq == menuFtypeCHAR && prec->novq >= 2;
}

void setMessage(aSubRecord *prec, const char *message)
{
    char *text = static_cast<char *>(prec->valq);
    size_t size = prec->novq;
    strncpy(text, message, size - 1);
    text[size - 1] = '\0';
    prec->nevq = static_cast<epicsUInt32>(strlen(text) + 1);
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
    Analysis *a = findAnalysis(prefix);
    if (!a) {
        errlogPrintf("%s: no gas library for %s (ostrelGasLibraryLoad "
                     "before iocInit); analysis off\n",
                     prec->name, prefix);
        setMessage(prec, "No gas library loaded (ostrelGasLibraryLoad)");
        return 0;
    }
    prec->dpvt = a;
    if (a->loaded && !a->model) {
        char error[ostrelGasErrorSize];
        a->model = ostrelFitModelCreate(&a->library, a->selected, a->count,
                                        static_cast<int>(prec->noa), a->file,
                                        error, sizeof error);
        if (!a->model) {
            snprintf(a->message, sizeof a->message, "%s", error);
            errlogPrintf("%s gas library refused, analysis off: %s\n", prefix,
                         error);
        }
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
    *static_cast<epicsInt32 *>(prec->valp) = r.unidentifiedCount;
}

void clearResult(OstrelFitResult *r, int status)
{
    r->status = status;
    r->iterations = 0;
    r->unidentifiedCount = 0;
    r->pressureSum = r->gaugePressure = r->totalSignal = r->unexplained =
        r->o2n2 = r->arn2 = r->airFraction = r->airLeak = r->waterFraction =
            r->hydrocarbonIndex = r->h2h2o = notANumber;
    for (int g = 0; g < ostrelGasMaxGases; g++)
        r->height[g] = r->pressure[g] = r->fraction[g] = notANumber;
}

long fitProcess(aSubRecord *prec)
{
    Analysis *a = static_cast<Analysis *>(prec->dpvt);
    const double *in[10];
    for (int i = 0; i < 10; i++)
        in[i] = static_cast<const double *>((&prec->a)[i]);
    double *fitted = static_cast<double *>(prec->vala);
    double *residual = static_cast<double *>(prec->valb);
    double *unidentified = static_cast<double *>(prec->valc);
    epicsInt32 *status = static_cast<epicsInt32 *>(prec->vald);
    const int nelm = static_cast<int>(prec->noa);

    if (!a || !a->model) {
        if (!typesRight(prec)) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            return 0;
        }
        /* Off: NaN, INVALID, every time. */
        OstrelFitResult off;
        clearResult(&off, ostrelFitNoLibrary);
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
        return 0;
    }

    const double healthSeverity = *in[2];
    const bool newSweep = !isnan(*in[3]);
    if (!newSweep || !(healthSeverity < static_cast<int>(INVALID_ALARM))) {
        /* The values of the last fit stay, INVALID with the sweep's alarm
         * (B's MSS), as the core's per-sweep records do. */
        *status = newSweep ? ostrelFitSweepInvalid : ostrelFitNoSweep;
        a->result.status = *status;
        recGblSetSevr(prec,
                      prec->nsta ? prec->nsta
                                 : static_cast<epicsEnum16>(STATE_ALARM),
                      INVALID_ALARM);
        a->status = prec->nsta;
        a->severity = prec->nsev;
        return 0;
    }

    OstrelFitSettings settings;
    settings.relativeNoise = *in[4];
    settings.noiseFloor = *in[5];
    settings.peakThreshold = *in[6];
    settings.poorFitLimit = *in[7];
    settings.airFractionMin = *in[8];
    settings.airRatioFactor = *in[9];
    int length = static_cast<int>(prec->nea);
    if (length > nelm)
        length = nelm;

    epicsTimeStamp start;
    epicsTimeGetCurrent(&start);
    ostrelFitSweep(a->model, in[0], length, &settings, &a->result, fitted,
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
    if (a->result.status == ostrelFitFailed)
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    a->status = prec->nsta;
    a->severity = prec->nsev;
    return 0;
}

/* --- Per-gas records: ai, DTYP "Ostrel fitted gas" -------------------------
 * INP "@$(P) GAS" for the partial pressure, "@$(P) GAS fraction" for its
 * fraction of the sum. */

struct GasBinding {
    Analysis *analysis;
    int gas;       /* index among the chosen gases */
    bool fraction; /* the fraction, not the pressure */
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
    bool fraction = strcmp(what, "fraction") == 0;
    if (fields < 2 || (fields == 3 && !fraction)) {
        errlogPrintf("%s: INP \"@%s\" is not \"@P GAS\" or \"@P GAS "
                     "fraction\"\n",
                     prec->name, text);
        return 0;
    }
    Analysis *a = findAnalysis(prefix);
    if (!a) {
        errlogPrintf("%s: no gas library for %s (ostrelGasLibraryLoad "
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
        errlogPrintf("%s: gas %s is not fitted (not chosen from %s)\n",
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
    binding->fraction = fraction;
    prec->dpvt = binding;
    return 0;
}

long gasRead(void *record)
{
    aiRecord *prec = static_cast<aiRecord *>(record);
    const GasBinding *binding = static_cast<const GasBinding *>(prec->dpvt);
    const Analysis *a = binding ? binding->analysis : 0;
    if (!a || !a->model) {
        prec->val = notANumber;
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    } else {
        const OstrelFitResult &r = a->result;
        prec->val = binding->fraction ? r.fraction[binding->gas]
                                      : r.pressure[binding->gas];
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
epicsExportRegistrar(ostrelAnalysisRegistrar);
}
