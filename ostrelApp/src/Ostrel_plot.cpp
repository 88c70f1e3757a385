/* Record subroutines that store a mass-scanning gas analyser's readings in
 * a waveform and write the total and high-mass pressures once per sweep. */

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The library uses no record support table; from 3.16 on only the typed
 * one is free of deprecation warnings. */
#define USE_TYPED_RSET

#include <epicsVersion.h>

/* The IOC's link interface changed twice: 3.15 writes links with dbPutLink,
 * and from 3.16 on a database link resolves to a dbChannel. */
#if EPICS_VERSION > 3 || EPICS_REVISION >= 16
#define OSTREL_LINK_WRITE dbPutLink
#define OSTREL_LINK_CHANNEL 1
#elif EPICS_REVISION == 15
#define OSTREL_LINK_WRITE dbPutLink
#define OSTREL_LINK_CHANNEL 0
#else
#define OSTREL_LINK_WRITE dbPutLinkValue
#define OSTREL_LINK_CHANNEL 0
#endif

/* 3.14's epicsTime.h predates C++11's deprecated implicit copy. */
#if EPICS_VERSION == 3 && EPICS_REVISION == 14 && __cplusplus >= 201103L &&    \
    (__GNUC__ >= 9 || __clang_major__ >= 10)
#define OSTREL_QUIET_BASE_HEADERS 1
#else
#define OSTREL_QUIET_BASE_HEADERS 0
#endif
#if OSTREL_QUIET_BASE_HEADERS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-copy"
#endif
#include <dbAccess.h>
#include <dbBase.h>
#include <dbFldTypes.h>
#include <devSup.h>
#include <epicsMutex.h>
#include <epicsTypes.h>
#include <link.h>
#include <recGbl.h>
#include <recSup.h>
#include <registryFunction.h>
#include <subRecord.h>
#include <waveformRecord.h>
#if EPICS_VERSION > 3 || EPICS_REVISION >= 15
#include <dbLink.h>
#endif
#if OSTREL_LINK_CHANNEL
#include <dbChannel.h>
#endif
#include <epicsExport.h>
#if OSTREL_QUIET_BASE_HEADERS
#pragma GCC diagnostic pop
#endif

typedef struct intArrayOut_s {
    epicsMutexId lock;
    double *preadings;
    epicsUInt32 *pnord;
    epicsUInt32 nelem;
} intArrayOut_ts;

static const double floorPressure = 1e-14;
static const epicsInt32 massOutOfRange = -2147483647 - 1;
static const char initContext[] = "sub: init_record";

static DBADDR *databaseAddress(DBLINK *plink)
{
    if (plink->type != DB_LINK)
        return NULL;
#if OSTREL_LINK_CHANNEL
    dbChannel *pchan = (dbChannel *)plink->value.pv_link.pvt;
    return pchan ? &pchan->addr : NULL;
#else
    return (DBADDR *)plink->value.pv_link.pvt;
#endif
}

static bool isWaveformValue(const DBADDR *pAddr)
{
    const dbFldDes *pfldDes = pAddr->pfldDes;
    if (!pfldDes || !pfldDes->name || !pfldDes->pdbRecordType ||
        !pfldDes->pdbRecordType->name || !pAddr->precord)
        return false;
    return strcmp(pfldDes->pdbRecordType->name, "waveform") == 0 &&
           strcmp(pfldDes->name, "VAL") == 0;
}

static long InitArrayOut(subRecord *psub)
{
    if (psub->dpvt)
        return -1;
    psub->dpvt = NULL;

    if (psub->inpc.type == CONSTANT) {
        recGblRecordError(S_dev_noDeviceFound, psub, initContext);
        return -1;
    }
    DBADDR *pAddr = databaseAddress(&psub->inpc);
    if (!pAddr || pAddr->field_type != DBF_DOUBLE)
        return -1;
    if (!isWaveformValue(pAddr)) {
        recGblRecordError(S_db_badField, psub, initContext);
        return -1;
    }

    intArrayOut_ts *pdev = (intArrayOut_ts *)calloc(1, sizeof(intArrayOut_ts));
    if (!pdev) {
        recGblRecordError(S_rec_outMem, psub, initContext);
        return -1;
    }

    /* The value buffer is bptr on every release; from 3.15 on the resolved
     * pfield is not yet pointed at it while links are being resolved. */
    waveformRecord *pwf = (waveformRecord *)pAddr->precord;
    pdev->preadings = (double *)pwf->bptr;
    pdev->pnord = &pwf->nord;
    pdev->nelem = (epicsUInt32)pAddr->no_elements;
    pdev->lock = epicsMutexOsiMustCreate(__FILE__, __LINE__);

    if (pdev->preadings) {
        (void)epicsMutexLock(pdev->lock);
        for (epicsUInt32 index = 0; index < pdev->nelem; index++)
            pdev->preadings[index] = floorPressure;
        epicsMutexUnlock(pdev->lock);
    }

    psub->dpvt = pdev;
    return 0;
}

/* A + 0.5 truncated toward zero; NaN and values outside the 32-bit range
 * give the smallest 32-bit integer. */
static epicsInt32 massNumber(double a)
{
    const double shifted = a + 0.5;
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0))
        return massOutOfRange;
    return (epicsInt32)shifted;
}

static long ArrayOut(subRecord *psub)
{
    if (!psub)
        return 0;
    intArrayOut_ts *pdev = (intArrayOut_ts *)psub->dpvt;
    if (!pdev || !pdev->preadings)
        return -1;

    const bool trace = psub->f != 0.0;
    if (pdev->nelem == 0) {
        if (trace)
            printf("ArrayOut: No data in waveform (INPC) %s\n", psub->name);
        return 0;
    }

    const epicsInt32 mass = massNumber(psub->a);
    const double pressure = psub->b;
    if (trace)
        printf("\n\nmass=%d\tpressure=%e  NELM=%ld  NORD=%ld\n\n", (int)mass,
               pressure, (long)pdev->nelem, (long)*pdev->pnord);
    if (mass < 0 || (epicsUInt32)mass >= pdev->nelem) {
        if (trace)
            printf("Mass (%d) is out-of-range (0-100)\n", (int)mass);
        return 0;
    }

    *pdev->pnord = pdev->nelem;
    (void)epicsMutexLock(pdev->lock);
    pdev->preadings[mass] = pressure;
    epicsMutexUnlock(pdev->lock);

    if (mass != 1)
        return 0;

    /* Sum in locals: the link writes take the totals' addresses, which
     * would otherwise keep them in memory through the loop. */
    const double *preadings = pdev->preadings;
    const epicsUInt32 nelem = pdev->nelem;
    double runningTotal = 0.0;
    double runningHigh = 0.0;
    for (epicsUInt32 index = 1; index < nelem; index++) {
        const double reading = preadings[index];
        if (trace) {
            printf("%e", reading);
            if (index % 10 != 0)
                putchar('\n');
        }
        runningTotal += reading;
        if (index > 44)
            runningHigh += reading;
    }
    double totalpressure = runningTotal;
    double hydropressure = runningHigh;

    /* A request count of 1: a channel-access link delivers nothing for 0. */
    if (psub->inpd.type != CONSTANT)
        (void)OSTREL_LINK_WRITE(&psub->inpd, DBR_DOUBLE, &totalpressure, 1);
    if (psub->inpe.type != CONSTANT)
        (void)OSTREL_LINK_WRITE(&psub->inpe, DBR_DOUBLE, &hydropressure, 1);
    return 0;
}

static long killAllZeroes(subRecord *)
{
    return 0;
}

epicsRegisterFunction(InitArrayOut);
epicsRegisterFunction(ArrayOut);
epicsRegisterFunction(killAllZeroes);
