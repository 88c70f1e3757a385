/* The sums of a sweep in a real IOC: bit for bit the sums in increasing
 * index order, delivered through database links with PP (the targets
 * process and post monitors) and through channel-access links, and the
 * other sum still written when INPD or INPE is constant. */

#define USE_TYPED_RSET

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dbAccess.h>
#include <epicsUnitTest.h>
#include <testMain.h>
#include <waveformRecord.h>

#include "ostrelReference.h"
#include "ostrelTestDb.h"

/* Drives one in-process IOC through three scenarios and compares its records with sums computed in
   the test. reading() gives a mass and a pressure to the scan record, processes it and stores the
   same pressure in a model array, so the model follows what the record was told. A reading of mass
   1 makes the record write its sums, so fillSpectrum() supplies the other masses first. Each
   scenario has its own record-name prefix and model; the IOC is started once before them and shut
   down once after them. */
int ostrelTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

/* The model's value for a mass that has had no reading; the expected sums include it. */
static const double floorPressure = OSTREL_FLOOR_PRESSURE;
/* The upper limit in seconds for every wait here, for values and counters as well as for
   connections. */
static const double connectTimeout = 10.0;

/* The model of PREFIXspectrum, of the NELM ostrelSweepTest.db gives it. */
struct spectrum {
    /* Not owned: the callers pass string literals. */
    const char *prefix;
    unsigned nelm;
    /* Owned, nelm elements indexed by mass; initSpectrum() allocates them and freeSpectrum()
       releases them. */
    double *values;
};

/* Returns the caller's buffer so that a call can stand as an argument. The prefix and name
   together must fit in 79 characters. */
static const char *pv(const struct spectrum *s, const char *name, char text[80])
{
    sprintf(text, "%s%s", s->prefix, name);
    return text;
}

/* Takes the length from the loaded waveform record, so a different NELM in the database needs no
   change here. The records must be loaded before the call. */
static void initSpectrum(struct spectrum *s, const char *prefix)
{
    char name[80];
    unsigned index;
    s->prefix = prefix;
    s->nelm =
        ((waveformRecord *)testdbRecordPtr(pv(s, "spectrum", name)))->nelm;
    s->values = calloc(s->nelm, sizeof *s->values);
    if (!s->values)
        testAbort("no memory for %u values", s->nelm);
    for (index = 0; index < s->nelm; index++)
        s->values[index] = floorPressure;
}

static void freeSpectrum(struct spectrum *s)
{
    free(s->values);
    s->values = NULL;
}

/* The mass must be below nelm, because it indexes the model. Both inputs are set before the single
   processing, so the subroutine sees them as one reading. */
static void reading(struct spectrum *s, unsigned mass, double pressure)
{
    char name[80];
    ostrelTestSetDouble(pv(s, "scan.A", name), mass);
    ostrelTestSetDouble(pv(s, "scan.B", name), pressure);
    ostrelTestProcess(pv(s, "scan", name));
    s->values[mass] = pressure;
}

/* Readings at every mass but 1, of magnitudes from 1e-7 down to 1e-15 so
 * that the sums depend on the order of addition; mass 0, which neither sum
 * includes, gets the largest. */
static void fillSpectrum(struct spectrum *s, double scale)
{
    unsigned mass;
    /* At 1.0 this dwarfs the other readings, so a sum that wrongly included mass 0 would be
       plainly different. */
    reading(s, 0, 1.0);
    /* Starts at 2 because mass 1 would write the sums. With scale 1, mass 2 gets 9/7 * 1e-2 *
       1e-7, about 1.3e-9, and mass 9 gets 16/7 * 1e-7, about 2.3e-7. */
    for (mass = 2; mass < s->nelm; mass++)
        reading(s, mass,
                scale * (1.0 + mass / 7.0) * pow(10.0, -(double)(mass % 9)) *
                    1e-7);
}

/* The library's order of addition. */
static double sumUp(const struct spectrum *s, unsigned first)
{
    return ostrelSumFrom(s->values, first, s->nelm);
}

/* The same terms as sumUp() in the opposite order, used to show that the readings can tell the two
   orders apart. */
static double sumDown(const struct spectrum *s, unsigned first)
{
    double sum = 0.0;
    unsigned index;
    /* The test compares before it decrements, so with nelm 4 and first 1 the body sees 3, 2 and 1. */
    for (index = s->nelm; index-- > first;)
        sum += s->values[index];
    return sum;
}

static double get(const struct spectrum *s, const char *name)
{
    char text[80];
    return ostrelTestGetDouble(pv(s, name, text));
}

static int waitFor(const struct spectrum *s, const char *name, double value)
{
    char text[80];
    return ostrelTestWaitDouble(pv(s, name, text), value, connectTimeout);
}

/* Running out of time is only reported as a diagnostic; the callers' later checks decide the
   result. */
static void settle(const char *counter)
{
    if (!ostrelTestWaitSettled(counter, 0.3, connectTimeout))
        testDiag("%s kept changing for %g s", counter, connectTimeout);
}

/* Has the signature ostrelTestWaitFor() wants, and takes a full PV name. More than one count is
   accepted, since connecting may bring several updates. */
static int counted(void *counter)
{
    return ostrelTestGetDouble((const char *)counter) >= 1.0;
}

/* The sub record reads every input link before it calls ArrayOut, so
 * INPD and INPE, with PP, process their targets on every reading; a sweep's
 * write processes them once more. */
static void testDatabaseLinks(void)
{
    struct spectrum s;
    int sweep;

    initSpectrum(&s, "sum:");
    testDiag("INPD and INPE are database links with PP");
    testOk(
        ostrelTestWaitLinkConnected("sum:totalMonitors.INPA", connectTimeout) &&
            ostrelTestWaitLinkConnected("sum:highMonitors.INPA",
                                        connectTimeout),
        "the monitor counters' CP links are connected");
    testOk(ostrelTestWaitFor(counted, "sum:totalMonitors", connectTimeout) &&
               ostrelTestWaitFor(counted, "sum:highMonitors", connectTimeout),
           "and have counted the first monitor of each target");
    /* On 7.0 the first processing of a target clears its UDF alarm and
     * posts that; let it and any further updates of the connection pass. */
    ostrelTestProcess("sum:total");
    ostrelTestProcess("sum:high");
    settle("sum:totalMonitors");
    settle("sum:highMonitors");

    for (sweep = 1; sweep <= 2; sweep++) {
        /* The counters keep running between sweeps, so each pass checks increments from these
           starting values. */
        const double total = get(&s, "total"), high = get(&s, "high");
        const double totalCount = get(&s, "totalCount");
        const double highCount = get(&s, "highCount");
        const double totalMonitors = get(&s, "totalMonitors");
        const double highMonitors = get(&s, "highMonitors");

        fillSpectrum(&s, sweep);
        /* fillSpectrum() makes one reading of mass 0 and nelm - 2 of masses 2 and up, nelm - 1 in
           all. */
        testOk(get(&s, "total") == total && get(&s, "high") == high &&
                   get(&s, "totalCount") == totalCount + s.nelm - 1 &&
                   get(&s, "highCount") == highCount + s.nelm - 1,
               "sweep %d: %u readings of masses other than 1 write no sums; "
               "each processes each target once",
               sweep, s.nelm - 1);
        /* If both orders gave the same bits, the comparisons below could not detect a wrong order
           of addition. */
        if (sweep == 1)
            testOk(sumUp(&s, 1) != sumDown(&s, 1) &&
                       sumUp(&s, OSTREL_FIRST_HIGH_MASS) !=
                           sumDown(&s, OSTREL_FIRST_HIGH_MASS),
                   "(the fixture's sums differ when added in decreasing "
                   "order)");

        /* Scaled by the sweep number like the other readings, so the second sweep's sums cannot be
           mistaken for the first's. */
        reading(&s, 1, 3.3e-7 * sweep);
        testOk(get(&s, "total") == sumUp(&s, 1),
               "sweep %d: the total is the sum of masses 1 to %u in "
               "increasing order, bit for bit",
               sweep, s.nelm - 1);
        testOk(get(&s, "high") == sumUp(&s, OSTREL_FIRST_HIGH_MASS),
               "sweep %d: the high-mass sum is that of masses %d to %u", sweep,
               OSTREL_FIRST_HIGH_MASS, s.nelm - 1);
        /* The nelm - 1 earlier readings count once each and this one twice: nelm - 1 + 2 = nelm +
           1. */
        testOk(get(&s, "totalCount") == totalCount + s.nelm + 1 &&
                   get(&s, "highCount") == highCount + s.nelm + 1,
               "sweep %d: the mass-1 reading processes each target twice: "
               "read, then written",
               sweep);
        /* The results are ignored because the counters are checked below. Settling after the wait
           gives a surplus monitor time to arrive, which reaching the expected count alone would
           miss. */
        waitFor(&s, "totalMonitors", totalMonitors + 1);
        waitFor(&s, "highMonitors", highMonitors + 1);
        settle("sum:totalMonitors");
        settle("sum:highMonitors");
        testOk(get(&s, "totalMonitors") == totalMonitors + 1 &&
                   get(&s, "highMonitors") == highMonitors + 1,
               "sweep %d: each target posted exactly one monitor", sweep);
    }
    freeSpectrum(&s);
}

static void testChannelAccessLinks(void)
{
    struct spectrum s;

    initSpectrum(&s, "ca:");
    testDiag("INPD and INPE are channel-access links");
    /* Without this wait the mass-1 reading could come before the links can carry the sums. */
    testOk(ostrelTestWaitLinkConnected("ca:scan.INPD", connectTimeout) &&
               ostrelTestWaitLinkConnected("ca:scan.INPE", connectTimeout),
           "the links connect");
    fillSpectrum(&s, 2.0);
    reading(&s, 1, 4.4e-7);
    /* Channel-access writes arrive some time after the record has processed, so the values are
       polled. */
    testOk(waitFor(&s, "total", sumUp(&s, 1)) &&
               waitFor(&s, "high", sumUp(&s, OSTREL_FIRST_HIGH_MASS)),
           "both sums arrive, bit for bit");
    /* Unlike the database links with PP, these links do not process their targets on each reading,
       so the count is 1 despite the nelm readings. */
    testOk(waitFor(&s, "totalCount", 1) && waitFor(&s, "highCount", 1),
           "and each target processed once");
    freeSpectrum(&s);
}

static void testConstantLinks(void)
{
    struct spectrum d, e;
    char name[80], stat[40];

    testDiag("A constant INPD or INPE is skipped");
    initSpectrum(&d, "constD:");
    reading(&d, 1, 5.5e-9);
    /* The count is 2 after one reading because the remaining link still processes its target when
       read and again when written. */
    testOk(get(&d, "high") == sumUp(&d, OSTREL_FIRST_HIGH_MASS) &&
               get(&d, "highCount") == 2,
           "constant INPD: the high-mass sum is written through INPE");
    testOk(strcmp(ostrelTestGetString(pv(&d, "scan.STAT", name), stat),
                  "NO_ALARM") == 0,
           "and the sub record shows no alarm");

    initSpectrum(&e, "constE:");
    reading(&e, 1, 6.5e-9);
    testOk(get(&e, "total") == sumUp(&e, 1) && get(&e, "totalCount") == 2,
           "constant INPE: the total is written through INPD");
    freeSpectrum(&d);
    freeSpectrum(&e);
}

MAIN(ostrelSweepTest)
{
    (void)argc;
    (void)argv;
    /* Database links give 2 + 2 * 5 + 1 = 13 tests, channel-access links 3 and constant links 3. */
    testPlan(19);
    ostrelTestStart();
    testdbPrepare();
    testdbReadDatabase("ostrelTestIoc.dbd", NULL, NULL);
    /* Needs the definitions read above, and must come before the records that use the registered
       types are loaded. */
    if (ostrelTestIoc_registerRecordDeviceDriver(pdbbase))
        testAbort("registerRecordDeviceDriver failed");
    testdbReadDatabase("ostrelSweepTest.db", NULL, NULL);
    ostrelTestIocInitWithCaLinks(OSTREL_PORT_SWEEP_CA,
                                 OSTREL_PORT_SWEEP_REPEATER);

    testDatabaseLinks();
    testChannelAccessLinks();
    testConstantLinks();
    testIocShutdownOk();
    testdbCleanup();
    return testDone();
}
