/* A manual feed of one analyser of the example IOC over Channel Access, and
 * what its per-sweep records show, for the alarm tests (ostrelAlarmTest and
 * pvaAlarmTest). Built on ostrelExampleIoc.h.
 *
 *   ExampleIoc ioc(51);
 *   ioc.start(exampleFixtureDir(), "ostrelAlarmTest.cmd");
 *   CaClient client;
 *   Feed rga(client, "RGA:", 50);
 *   rga.sweep(1e-9);                   one sweep, mass 1 last
 *   testSweep(rga.published(), healthOk, "a sound sweep");
 */
#ifndef INC_ostrelAlarmFeed_H
#define INC_ostrelAlarmFeed_H

#include <string>
#include <vector>

#include "ostrelExampleIoc.h"

/* $(P)health's states. */
enum Health {
    healthOk = 0,
    minorReading = 1,
    majorReading = 2,
    badSum = 3,
    readingRejected = 4,
    noRecentSweep = 5,
    sumsNotWritten = 6,
    readingNotStored = 7,
    subroutineNotFound = 8,
    inputLinkFailed = 9,
    spectrumNotBound = 10,
    storeDisabled = 11,
    incompleteSweep = 12,
    readingsIgnored = 13,
    analyserDisconnected = 14
};

/* The severity $(P)health gives a state. */
short healthSeverity(int health);

/* The partial pressures of db/ostrelGases.substitutions. */
extern const std::vector<int> partialMasses;
extern const size_t partialCount;

/* Where ca_get and ca_put end up, for puts that may be refused: caGetString
 * (ostrelExampleIoc.h) and these. */
/* ca_array_put_callback of the values (none for an empty array); returns
 * ECA_NORMAL or why the put failed: the client's refusal (ECA_NOWTACCESS,
 * ECA_BADCOUNT) or the server's (ECA_PUTFAIL). */
int caPutValues(chid channel, const std::vector<double> &values);
int caPutText(chid channel, const std::string &text);

/* The records one sweep updates, as a client reads them after it. */
struct Published {
    CaValue health;
    CaValue total;
    CaValue highMass;
    CaValue sweepSpectrum;
    CaValue sweepCount;
    std::vector<CaValue> partials;
    std::vector<std::string> partialNames;
};

/* One analyser fed by hand: each reading is a put of the mass and then of
 * the pressure. spectrum is what the library holds after the readings that
 * were stored. */
class Feed
{
  public:
    Feed(CaClient &client, const std::string &prefix, size_t nelm);

    /* A reading, not waited for (CA delivers the puts in order). */
    void read(double mass, double pressure);
    /* Waits until the IOC has handled every reading sent. */
    void sync();
    /* A reading the library should store, and one it should not get. */
    void store(double mass, double pressure);
    void reject(double mass, double pressure);
    /* Masses 0 and 2 to NELM-1 stored, pressures around base; no sweep. */
    void readAllButMass1(double base);
    /* Mass 1 stored: the sweep ends; returns once it is published. */
    void endSweep(double pressure);
    void sweep(double base)
    {
        readAllButMass1(base);
        endSweep(base);
    }

    double total() const;
    double highMass() const;
    /* The spectrum as the IOC holds it now. */
    std::vector<double> liveSpectrum();
    Published published();
    double rejectedCount();

    const std::string prefix;
    std::vector<double> spectrum;
    CaClient &client;

  private:
    chid mass;
    chid pressure;
    chid spectrumChannel;
    chid health;
    chid totalChannel;
    chid highMassChannel;
    chid sweepSpectrum;
    chid sweepCount;
    chid rejected;
    std::vector<chid> partials;
};

/* The alarm a sweep in the given state shows: the state on $(P)health, its
 * severity (status STATE) on the sums, the partial pressures and
 * sweepCount, and INVALID on the sweep spectrum while INVALID. */
void testSweep(const Published &got, int health, const std::string &what);

/* Commands for the IOC shell, which alone may write the records that no
 * client may (DISP 1, lifted for the command). Each call returns once the
 * IOC has run it: a step counter (TEST:step of ostrelAlarmTestStep.db) is
 * written last and read back over CA. */
class Shell
{
  public:
    Shell(ExampleIoc &ioc, CaClient &client);

    void put(const std::string &record, const std::string &field,
             const std::string &value);
    void run(const std::string &line);

  private:
    void done();

    ExampleIoc &ioc;
    chid step;
    unsigned steps;
};

/* The sums are those of the feed's spectrum. */
void testSumsAre(const Published &got, const Feed &feed,
                 const std::string &what);
/* A sound sweep: no alarm anywhere, the sums fresh and right, one more
 * sweep counted. */
void testSoundSweep(Feed &feed, const std::string &what);

/* Channel Access status and severity names, for diagnostics. */
std::string alarmText(const CaValue &value);

#endif /* INC_ostrelAlarmFeed_H */
