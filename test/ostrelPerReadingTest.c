/* What one reading processes in the module database (db/ostrel.db, seven
 * gases): a record processed takes a new time stamp, so the records whose
 * TIME moved across one reading are those it processed. A reading of a
 * mass without a gas processes none of the gases' records and only a few
 * in all; a reading of a gas's mass processes that gas's live records and
 * no other gas's; the live spectrum posts at most $(P)spectrumRate times a
 * second: where sweeps are shorter than 1/rate only at sweeps' ends, where
 * they are longer at each end and within the sweeps; its last readings
 * within a second. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define USE_TYPED_RSET
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelTestDb.h"

int pvaLoadTestIoc_registerRecordDeviceDriver(struct dbBase *pdbbase);

/* A reading of a mass without a gas: the source's two records, the
 * reading's record (the check, the book), the subroutine's and the
 * spectrum when its post is due. */
#define MOST_PER_READING 5

struct record {
    dbCommon *precord;
    epicsTimeStamp time;
};

static struct record *records;
static size_t recordCount;

static void findRecords(void)
{
    DBENTRY entry;
    long status;
    size_t capacity = 0;

    dbInitEntry(pdbbase, &entry);
    for (status = dbFirstRecordType(&entry); !status;
         status = dbNextRecordType(&entry)) {
        long found;
        for (found = dbFirstRecord(&entry); !found;
             found = dbNextRecord(&entry)) {
            DBADDR addr;
            if (dbNameToAddr(dbGetRecordName(&entry), &addr))
                continue;
            if (recordCount == capacity) {
                capacity = capacity ? 2 * capacity : 256;
                records = realloc(records, capacity * sizeof *records);
                if (!records)
                    testAbort("no memory for %u records", (unsigned)capacity);
            }
            records[recordCount++].precord = addr.precord;
        }
    }
    dbFinishEntry(&entry);
}

static epicsTimeStamp timeOf(dbCommon *precord)
{
    epicsTimeStamp time;
    dbScanLock(precord);
    time = precord->time;
    dbScanUnlock(precord);
    return time;
}

static void noteTimes(void)
{
    size_t i;
    for (i = 0; i < recordCount; i++)
        records[i].time = timeOf(records[i].precord);
}

static int moved(const struct record *r)
{
    const epicsTimeStamp now = timeOf(r->precord);
    return now.secPastEpoch != r->time.secPastEpoch || now.nsec != r->time.nsec;
}

static void reading(double mass, double pressure)
{
    ostrelTestPutDouble("RGA:mass", mass);
    ostrelTestPutDouble("RGA:pressure", pressure);
}

static void sweep(void)
{
    int mass;
    for (mass = 0; mass < 101; mass++)
        if (mass != 1)
            reading(mass, 1e-10 * (1 + mass % 7));
    reading(1, 1e-10);
}

/* The records one reading moved, with the fewest over a few tries: the
 * half-second tick may process its own records during one. Their names go
 * into names, each followed by a space. */
static size_t processedBy(double mass, char *names, size_t size)
{
    size_t fewest = (size_t)-1;
    int attempt;
    for (attempt = 0; attempt < 5; attempt++) {
        size_t count = 0, i;
        char text[4096] = " ";
        noteTimes();
        /* Distinct time stamps from the previous reading's. */
        epicsThreadSleep(0.001);
        reading(mass, 2e-10);
        for (i = 0; i < recordCount; i++) {
            if (!moved(&records[i]))
                continue;
            count++;
            if (strlen(text) + strlen(records[i].precord->name) + 2 <
                sizeof text) {
                strcat(text, records[i].precord->name);
                strcat(text, " ");
            }
        }
        if (count < fewest) {
            fewest = count;
            strncpy(names, text, size - 1);
            names[size - 1] = 0;
        }
    }
    return fewest;
}

/* Does the list hold a record whose name starts with prefix? */
static int holds(const char *names, const char *prefix)
{
    char pattern[64];
    sprintf(pattern, " %s", prefix);
    return strstr(names, pattern) != NULL;
}

static void perReading(void)
{
    char names[4096];
    size_t count;

    testDiag("a reading of mass 17, which no gas has");
    count = processedBy(17, names, sizeof names);
    testDiag("processed %u:%s", (unsigned)count, names);
    testOk(count >= 4 && count <= MOST_PER_READING,
           "it processes %u records (4 to %d)", (unsigned)count,
           MOST_PER_READING);
    testOk(!holds(names, "RGA:partial"), "none of the gases' records");
    testOk(holds(names, "RGA:scan ") && holds(names, "RGA:reading "),
           "the subroutine's record and the reading's among them");

    count = processedBy(1, names, sizeof names);
    testDiag("a sweep's end (mass 1) processes %u records", (unsigned)count);

    testDiag("a reading of mass 18, water's");
    count = processedBy(18, names, sizeof names);
    testDiag("processed %u:%s", (unsigned)count, names);
    testOk(holds(names, "RGA:partial18Live ") &&
               holds(names, "RGA:partial18LiveValue "),
           "it processes water's live value");
    testOk(!holds(names, "RGA:partial2") && !holds(names, "RGA:partial28") &&
               !holds(names, "RGA:partial44") && !holds(names, "RGA:partial4L"),
           "and no other gas's records");
}

static int sameTime(epicsTimeStamp a, epicsTimeStamp b)
{
    return a.secPastEpoch == b.secPastEpoch && a.nsec == b.nsec;
}

struct posts {
    unsigned posts, ends, midSweep, sweeps; /* sweeps watched */
    double closest; /* the least time between two posts, s */
};

/* Sweeps of masses 0, 2 to last, then 1, a reading every pause seconds,
 * for at least seconds; what the live spectrum posted, seen in its time
 * stamp (a post takes the reading's), from the second sweep on (the first
 * reading after a pause may post). */
static struct posts sweepsPosting(int last, double pause, double seconds)
{
    dbCommon *spectrum = testdbRecordPtr("RGA:spectrum");
    struct posts seen = {0, 0, 0, 0, 1e9};
    int first = 1;
    epicsTimeStamp start, now, before = timeOf(spectrum), lastPost = before;
    epicsTimeGetCurrent(&start);
    do {
        int m;
        for (m = 0; m <= last; m++) {
            const int mass = m == last ? 1 : m == 1 ? last + 1 : m;
            epicsTimeStamp after;
            if (mass > last)
                continue;
            if (pause > 0)
                epicsThreadSleep(pause);
            reading(mass, 1e-10 * (1 + m % 5));
            after = timeOf(spectrum);
            if (sameTime(after, before) || first) {
                before = lastPost = after;
                continue;
            }
            if (seen.posts &&
                epicsTimeDiffInSeconds(&after, &lastPost) < seen.closest)
                seen.closest = epicsTimeDiffInSeconds(&after, &lastPost);
            seen.posts++;
            if (mass == 1)
                seen.ends++;
            else
                seen.midSweep++;
            before = lastPost = after;
        }
        seen.sweeps += !first;
        first = 0;
        epicsTimeGetCurrent(&now);
    } while (epicsTimeDiffInSeconds(&now, &start) < seconds);
    return seen;
}

static void spectrumPosts(void)
{
    dbCommon *spectrum = testdbRecordPtr("RGA:spectrum");
    epicsTimeStamp last, end;
    struct posts seen;

    testOk(ostrelTestGetDouble("RGA:spectrumRate") == 5,
           "RGA:spectrumRate is 5 posts a second");
    testDiag("whole sweeps as fast as they come for a second: each far "
             "shorter than 1/RGA:spectrumRate");
    epicsThreadSleep(0.3);
    seen = sweepsPosting(100, 0, 1.0);
    testOk(seen.posts >= 3 && seen.posts <= 6 && seen.closest >= 0.2,
           "the spectrum posted %u times in %u sweeps, at least %.3f s apart",
           seen.posts, seen.sweeps, seen.closest);
    testOk(seen.midSweep == 0, "each at a sweep's end (%u within a sweep)",
           seen.midSweep);

    testDiag("sweeps of 21 masses, a reading every 25 ms: each longer than "
             "1/RGA:spectrumRate");
    epicsThreadSleep(0.3);
    seen = sweepsPosting(20, 0.025, 1.5);
    testOk(seen.ends == seen.sweeps,
           "each sweep's end posted the spectrum (%u of %u)", seen.ends,
           seen.sweeps);
    testOk(seen.midSweep >= seen.sweeps && seen.closest >= 0.2,
           "and readings within the sweeps %u times, posts at least %.3f s "
           "apart",
           seen.midSweep, seen.closest);

    testDiag("readings of masses 2 to 100 only, then nothing for a second");
    for (int mass = 2; mass <= 100; mass++)
        reading(mass, 4e-10);
    last = timeOf(testdbRecordPtr("RGA:pressure"));
    epicsThreadSleep(1.0);
    end = timeOf(spectrum);
    testOk(sameTime(end, last), "the spectrum posted the last reading");

    reading(1, 1e-10);
    end = timeOf(spectrum);
    testOk(epicsTimeDiffInSeconds(&end, &last) > 0,
           "a sweep's end posts it at once");
}

MAIN(ostrelPerReadingTest)
{
    (void)argc;
    (void)argv;
    testPlan(12);
    ostrelTestStart();
    testdbPrepare();
    testdbReadDatabase("pvaLoadTestIoc.dbd", NULL, NULL);
    if (pvaLoadTestIoc_registerRecordDeviceDriver(pdbbase) != 0)
        testAbort("registerRecordDeviceDriver failed");
    testdbReadDatabase("../../db/ostrel.db", NULL, "P=RGA:");
    ostrelTestServerPorts(OSTREL_PORT_PER_READING_CA,
                          OSTREL_PORT_PER_READING_REPEATER);
    testIocInitOk();
    findRecords();
    sweep();
    sweep();
    perReading();
    spectrumPosts();
    testIocShutdownOk();
    testdbCleanup();
    free(records);
    return testDone();
}
