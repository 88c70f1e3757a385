/* A simulated gas analyser for the example IOC. ostrelSimulate starts a
 * thread that sweeps masses 0 to NELM-1 endlessly and, for each reading,
 * writes the mass and then the pressure into an analyser's records, as
 * device support would; the pressure record's FLNK does the rest.
 * ostrelSimulateStop pauses one analyser's feed, as a dead instrument
 * would, and ostrelSimulate starts it again from mass 0, at once.
 * ostrelSimulateMixture, given before ostrelSimulate or while it is
 * stopped, makes an analyser's readings the spectrum of a mixture of a gas
 * library's gases (and of peaks no gas explains) with seeded noise, in
 * place of residualGas.h. */

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrelBaseHeaders.h"

// Shell commands fill two lists keyed by record prefix, one of mixtures and one of simulators, and
// each simulator has its own thread that turns its settings into readings. A command changes those
// settings under the simulator's lock; the thread takes what it needs under the same lock and
// writes to the database after releasing it. A mixture needs only the loaded database, so it may
// come before its simulator, which needs a running IOC; an instrument needs a mixture first. The
// lists themselves have no lock: the commands walk them, the threads never do.
OSTREL_BASE_HEADERS_BEGIN
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsEvent.h>
#include <epicsExit.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsTypes.h>
#include <iocsh.h>

#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#include "ostrelIocsh.h"

#include "ostrelGasLibrary.h"
#include "residualGas.h"

namespace
{

const double peakNoise = 0.02; /* relative standard deviation */
/* Readings per second: the default, and the range given rates must be in
 * (below one a second, every staleness alarm would fire). */
const double defaultRate = 100.0;
const double minRate = 1.0;
const double maxRate = 1.0e6;
/* Pacing: sleep once this far ahead of the rate; start afresh when this
 * far behind it (the IOC cannot keep up) rather than rush. */
const double minSleep = 1.0e-3;
const double maxLag = 0.1;

/* xorshift32: small, and the same on every platform. */
class Noise
{
  public:
    // A state of 0 would stay 0 through every shift and exclusive or, so a seed of 0 becomes 1.
    explicit Noise(epicsUInt32 seed) : state(seed ? seed : 1) {}

    /* A standard normal deviate (Box-Muller). */
    double gaussian()
    {
        // Drawn in two statements, since the order of two calls within one expression is the
        // compiler's choice and would make the sequence differ between platforms.
        const double u1 = uniform();
        const double u2 = uniform();
        // u1 is never 0, so the logarithm is finite. The smallest u1, 1/16777216, gives sqrt(2 *
        // 16.64), so no deviate is further than about 5.77 from 0.
        return std::sqrt(-2.0 * std::log(u1)) *
               std::cos(6.283185307179586 * u2);
    }

  private:
    /* Uniform in (0, 1]. */
    double uniform()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The upper 24 bits, 0 to 16777215, plus 1, over 2 to the 24th: the result runs from
        // 1/16777216 to exactly 1.
        return ((state >> 8) + 1) / 16777216.0;
    }

    epicsUInt32 state;
};

// The height is a percentage of the water pressure: a relative height of 50 gives half of
// residualGasWaterPressure. The first entry for a mass wins, and a mass without an entry has no
// peak.
double peakHeight(int mass)
{
    for (size_t i = 0; i < sizeof residualGas / sizeof residualGas[0]; i++)
        if (residualGas[i].mass == mass)
            return residualGasWaterPressure * residualGas[i].relativeHeight /
                   100.0;
    return 0.0;
}

/* What ostrelSimulateMixture gave for a prefix. */
struct Mixture {
    std::string prefix;
    // The mixture's own copy of the library, which ostrelSimulateInstrument may alter without
    // touching another prefix's mixture.
    OstrelGasLibrary library;
    OstrelMixture mixture;
    double relativeNoise;
    double noiseFloor;
    unsigned long seed;
    bool differs; /* ostrelSimulateInstrument gave an instrument */
    // Meaningful only while differs is true; kept so that a later mixture for the prefix can be
    // given the same instrument.
    OstrelInstrument instrument;
    Mixture *next;
};

// A mixture given again for a prefix overwrites its node in place, and a listed node is never
// freed, so a pointer from findMixture stays valid.
Mixture *mixtures = NULL;

Mixture *findMixture(const char *prefix)
{
    for (Mixture *mix = mixtures; mix; mix = mix->next)
        if (mix->prefix == prefix)
            return mix;
    return NULL;
}

// The prefix, the two addresses and nelm are set before the thread starts and do not change
// afterwards, so they are read without the lock. Once the thread runs, a Simulator is never
// deleted: the thread and the exit hook both hold its address.
struct Simulator {
    std::string prefix;
    DBADDR mass;
    DBADDR pressure;
    long nelm;
    Noise noise;
    /* lock guards what follows it; wake tells the thread of a change. */
    epicsMutexId lock;
    epicsEventId wake;
    double period;
    /* A mixture's noiseless spectrum, NELM long; empty: residualGas.h. */
    std::vector<double> clean;
    double relativeNoise;
    double noiseFloor;
    unsigned long mixtureState;
    bool stopping;
    bool paused;
    bool restart; /* from mass 0, pacing afresh */
    // Signalled when the thread has left its loop, or by ostrelSimulate when no thread could be
    // created; stop waits for it.
    epicsEventId stopped;
    Simulator *next;

    Simulator(const char *name, epicsUInt32 seed)
        : prefix(name), nelm(0), noise(seed), lock(epicsMutexMustCreate()),
          wake(epicsEventMustCreate(epicsEventEmpty)), period(0.0),
          relativeNoise(0.0), noiseFloor(0.0), mixtureState(0), stopping(false),
          paused(false), restart(false),
          stopped(epicsEventMustCreate(epicsEventEmpty)), next(NULL)
    {
    }

    // Reached only when a record lookup fails in ostrelSimulate, before a thread or exit hook
    // knows the object.
    ~Simulator()
    {
        epicsMutexDestroy(lock);
        epicsEventDestroy(wake);
        epicsEventDestroy(stopped);
    }

    // Call it with nelm already set, since that sizes the spectrum, and without holding the lock,
    // which it takes itself. The baseline goes on after the mixture's peaks because it is added to
    // the finished spectrum.
    void useMixture(const Mixture &mix)
    {
        std::vector<double> spectrum(size_t(nelm), 0.0);
        ostrelMixtureSpectrumOf(&mix.library, &mix.mixture, &spectrum[0],
                                int(nelm));
        if (mix.differs)
            ostrelInstrumentBaseline(&mix.instrument, &spectrum[0], int(nelm));
        // The spectrum is worked out before the lock is taken, so a running thread waits only for
        // a swap and a few assignments. It sees either the old settings or the new ones, never a
        // mix, and the old spectrum is freed after the lock is released.
        epicsMutexMustLock(lock);
        clean.swap(spectrum);
        relativeNoise = mix.relativeNoise;
        noiseFloor = mix.noiseFloor;
        // Setting the state back to the seed starts the mixture's noise sequence again from its
        // beginning.
        mixtureState = mix.seed;
        epicsMutexUnlock(lock);
    }

    // The caller holds the lock, as a command may swap the spectrum and noise settings at the same
    // time. massNumber must be from 0 to nelm - 1, the range of clean.
    double reading(int massNumber)
    {
        if (!clean.empty())
            return ostrelMixtureReading(clean[massNumber], relativeNoise,
                                        noiseFloor, &mixtureState);
        const double floor = noiseFloor * std::exp(0.6 * noise.gaussian());
        return peakHeight(massNumber) * (1.0 + peakNoise * noise.gaussian()) +
               floor;
    }
};

// Holds the simulators whose thread was started, paused ones included; pausing does not remove
// one, which is how ostrelSimulate knows to resume it.
Simulator *simulators = NULL;

/* Waits are on sim->wake, so that a stop, a resume or the IOC's exit
 * takes effect at once, whatever the rate. */
void run(void *arg)
{
    Simulator *sim = static_cast<Simulator *>(arg);
    epicsTimeStamp due; /* of the next reading */
    epicsTimeGetCurrent(&due);
    long mass = 0;
    for (;;) {
        epicsMutexMustLock(sim->lock);
        if (sim->stopping) {
            epicsMutexUnlock(sim->lock);
            break;
        }
        if (sim->paused) {
            epicsMutexUnlock(sim->lock);
            // A signal left over from an earlier change only causes one more turn of the loop,
            // which finds paused still set and waits again.
            epicsEventMustWait(sim->wake);
            continue;
        }
        // Taking the time afresh matters after a pause: due would otherwise lie as far back as the
        // pause was long.
        if (sim->restart) {
            sim->restart = false;
            mass = 0;
            epicsTimeGetCurrent(&due);
        }
        const double period = sim->period;
        double pressure = sim->reading(int(mass));
        // Released before the puts, so that the record processing they set off never runs with the
        // lock held and a command need not wait for it.
        epicsMutexUnlock(sim->lock);

        double value = double(mass);
        (void)dbPutField(&sim->mass, DBR_DOUBLE, &value, 1);
        (void)dbPutField(&sim->pressure, DBR_DOUBLE, &pressure, 1);
        // With 50 elements, mass 48 is followed by 49, and 49 by 0.
        mass = mass + 1 < sim->nelm ? mass + 1 : 0;
        // Due times advance by whole periods from the last due time, not from now, so the time a
        // put takes does not slow the average rate. At 10000 readings a second the period is 0.1
        // ms: the thread writes about ten readings, is then 1 ms ahead, and sleeps.
        epicsTimeAddSeconds(&due, period);
        epicsTimeStamp now;
        epicsTimeGetCurrent(&now);
        const double ahead = epicsTimeDiffInSeconds(&due, &now);
        if (ahead >= minSleep)
            (void)epicsEventWaitWithTimeout(sim->wake, ahead);
        else if (ahead < -maxLag)
            due = now;
    }
    // The last thing done with sim, so that once stop has seen this event no further put can come
    // from the thread.
    epicsEventSignal(sim->stopped);
}

/* The IOC is going down: no writes into records from here on. */
void stop(void *arg)
{
    // An exit hook registered by ostrelSimulate, one per simulator. It works on a paused simulator
    // too, because the loop tests stopping before paused. The wait is bounded so that a put that
    // hangs cannot hold up the exit for ever.
    Simulator *sim = static_cast<Simulator *>(arg);
    epicsMutexMustLock(sim->lock);
    sim->stopping = true;
    epicsMutexUnlock(sim->lock);
    epicsEventSignal(sim->wake);
    if (epicsEventWaitWithTimeout(sim->stopped, 5.0) != epicsEventWaitOK)
        fprintf(stderr, "ostrelSimulate: %s did not stop within 5 s\n",
                sim->prefix.c_str());
}

bool findField(const std::string &name, DBADDR *paddr)
{
    if (dbNameToAddr(name.c_str(), paddr) == 0)
        return true;
    fprintf(stderr, "ostrelSimulate: no record %s\n", name.c_str());
    return false;
}

// The same prefix gives the same seed in every run, and analysers with different prefixes get
// different noise. The cast to unsigned char keeps characters above 127 from being sign-extended,
// which would change the hash where char is signed.
epicsUInt32 seedFrom(const std::string &text)
{
    epicsUInt32 hash = 2166136261u; /* FNV-1a */
    for (size_t i = 0; i < text.size(); i++)
        hash = (hash ^ (unsigned char)text[i]) * 16777619u;
    return hash;
}

Simulator *findSimulator(const char *prefix)
{
    for (Simulator *sim = simulators; sim; sim = sim->next)
        if (sim->prefix == prefix)
            return sim;
    return NULL;
}

/* The rate as given: none for the default, or a number from minRate to
 * maxRate. The one rule for a first start and a resume alike. */
bool rateFrom(const char *text, double *rate)
{
    if (!text || !*text) {
        *rate = defaultRate;
        return true;
    }
    char *end = NULL;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // refuse a good rate.
    errno = 0;
    const double value = strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t'))
        end++;
    // Accepts "50" and "50 " but refuses "50x", "0.5" and blank text. NaN is refused as well,
    // since it fails both comparisons. On refusal *rate is left as it was.
    if (end != text && !*end && errno != ERANGE && value >= minRate &&
        value <= maxRate) {
        *rate = value;
        return true;
    }
    fprintf(stderr,
            "ostrelSimulate: readings per second must be from %g to %g "
            "(default %g), not %s\n",
            minRate, maxRate, defaultRate, text);
    return false;
}

void ostrelSimulate(const char *prefix, const char *rateText)
{
    if (!prefix || !*prefix) {
        fprintf(stderr,
                "Usage: ostrelSimulate prefix [readings per second, "
                "%g to %g, default %g]\n",
                minRate, maxRate, defaultRate);
        return;
    }
    // interruptAccept becomes true late in iocInit; before that the records are not ready for puts
    // from a thread.
    if (!interruptAccept) {
        fprintf(stderr, "ostrelSimulate: call it after iocInit\n");
        return;
    }
    double rate = defaultRate;
    if (!rateFrom(rateText, &rate))
        return;
    if (Simulator *known = findSimulator(prefix)) {
        // The three fields change together under the lock, so the thread cannot resume with the
        // old period or in mid-sweep. A mixture given during the pause was already applied by
        // ostrelSimulateMixture.
        epicsMutexMustLock(known->lock);
        const bool resumes = known->paused;
        if (resumes) {
            known->period = 1.0 / rate;
            known->paused = false;
            known->restart = true;
        }
        epicsMutexUnlock(known->lock);
        if (!resumes) {
            fprintf(stderr, "ostrelSimulate: %s is already simulated\n",
                    prefix);
            return;
        }
        epicsEventSignal(known->wake);
        printf("ostrelSimulate: %s resumes, %g readings per second\n", prefix,
               rate);
        return;
    }

    Simulator *sim = new Simulator(prefix, seedFrom(prefix));
    DBADDR spectrum;
    // The spectrum record is looked up only for its element count, which sets how many masses a
    // sweep has.
    if (!findField(sim->prefix + "mass", &sim->mass) ||
        !findField(sim->prefix + "pressure", &sim->pressure) ||
        !findField(sim->prefix + "spectrum", &spectrum)) {
        delete sim;
        return;
    }
    sim->nelm = spectrum.no_elements;
    sim->period = 1.0 / rate;
    // Applied before the thread exists, so that even the first reading comes from the mixture.
    if (const Mixture *mix = findMixture(prefix))
        sim->useMixture(*mix);

    const std::string threadName = "sim" + sim->prefix;
    // Registered before the thread is created, and sim must not be deleted from here on, even if
    // that creation fails.
    epicsAtExit(stop, sim);
    if (!epicsThreadCreate(threadName.c_str(), epicsThreadPriorityMedium,
                           epicsThreadGetStackSize(epicsThreadStackMedium), run,
                           sim)) {
        fprintf(stderr, "ostrelSimulate: cannot start a thread\n");
        // No thread will signal this, so without it the exit hook would wait its full 5 s.
        epicsEventSignal(sim->stopped);
        return;
    }
    // Listed only once its thread runs, so that a failed start can be tried again with the same
    // prefix.
    sim->next = simulators;
    simulators = sim;
    printf("ostrelSimulate: %s sweeps masses 0 to %ld, %g readings per "
           "second\n",
           prefix, sim->nelm - 1, rate);
}

// The argument and command definitions are at file scope because iocshRegister keeps pointers to
// them for the life of the IOC.
const iocshArg prefixArg = {"record prefix", iocshArgString};
// Taken as text, because an omitted iocshArgDouble arrives as 0 and could not be told from a rate
// of 0.
const iocshArg rateArg = {"readings per second (1 to 1e6, default 100)",
                          iocshArgString};
const iocshArg *const simulateArgs[] = {&prefixArg, &rateArg};
const iocshFuncDef simulateDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelSimulate", 2, simulateArgs,
    "Feeds a simulated gas analyser into the records of prefix.\n");

void simulateCall(const iocshArgBuf *args)
{
    ostrelSimulate(args[0].sval, args[1].sval);
}

void ostrelSimulateStop(const char *prefix)
{
    if (!prefix || !*prefix) {
        fprintf(stderr, "Usage: ostrelSimulateStop prefix\n");
        return;
    }
    Simulator *sim = findSimulator(prefix);
    bool pauses = false;
    if (sim) {
        epicsMutexMustLock(sim->lock);
        // True only when this call does the pausing, so an unknown prefix and one already stopped
        // get the same message.
        pauses = !sim->paused;
        sim->paused = true;
        epicsMutexUnlock(sim->lock);
    }
    if (!pauses) {
        fprintf(stderr, "ostrelSimulateStop: %s is not being simulated\n",
                prefix);
        return;
    }
    // Cuts short the thread's sleep, which at one reading a second could last most of a second.
    epicsEventSignal(sim->wake);
    printf("ostrelSimulateStop: %s stopped; ostrelSimulate resumes it\n",
           prefix);
}

const iocshArg *const stopArgs[] = {&prefixArg};
const iocshFuncDef stopDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelSimulateStop", 1, stopArgs,
    "Stops the simulated gas analyser of prefix, as a dead instrument.\n");

void stopCall(const iocshArgBuf *args)
{
    ostrelSimulateStop(args[0].sval);
}

/* The NELM of a waveform record, before iocInit as after; -1 when there
 * is no such record. */
long elementsOf(const std::string &record)
{
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    long nelm = -1;
    // dbFindField looks in the record the entry was just placed on, so the order of the two calls
    // matters.
    if (dbFindRecord(&entry, record.c_str()) == 0 &&
        dbFindField(&entry, "NELM") == 0) {
        const char *text = dbGetString(&entry);
        nelm = text ? std::atol(text) : -1;
    }
    dbFinishEntry(&entry);
    return nelm;
}

void ostrelSimulateMixture(const char *prefix, const char *file,
                           const char *text, double relativeNoise,
                           double noiseFloor, int seed)
{
    if (!prefix || !*prefix || !file || !*file) {
        fprintf(stderr, "Usage: ostrelSimulateMixture prefix library "
                        "\"gas=pressure ... mass:pressure ...\" "
                        "[relative noise] [floor, Torr] [seed]\n");
        return;
    }
    /* Each refusal: "ostrelSimulateMixture RGA: refused: why". */
    const std::string refused =
        std::string("ostrelSimulateMixture ") + prefix + " refused";
    Simulator *sim = findSimulator(prefix);
    if (sim) {
        epicsMutexMustLock(sim->lock);
        const bool running = !sim->paused;
        epicsMutexUnlock(sim->lock);
        if (running) {
            fprintf(stderr,
                    "%s: it is being simulated; stop it first "
                    "(ostrelSimulateStop)\n",
                    refused.c_str());
            return;
        }
    }
    // Written as negated ranges so that NaN is refused too.
    if (!(relativeNoise >= 0.0 && relativeNoise <= 1.0) ||
        !(noiseFloor >= 0.0 && noiseFloor <= 1.0)) {
        fprintf(stderr,
                "%s: the relative noise and the floor must be from 0 to 1, "
                "not %g and %g\n",
                refused.c_str(), relativeNoise, noiseFloor);
        return;
    }
    const std::string spectrumName = std::string(prefix) + "spectrum";
    const long nelm = elementsOf(spectrumName);
    if (nelm < 0) {
        fprintf(stderr, "%s: no record %s\n", refused.c_str(),
                spectrumName.c_str());
        return;
    }
    Mixture *mix = new Mixture;
    char error[ostrelGasErrorSize];
    if (!ostrelGasLibraryRead(file, &mix->library, error, sizeof error)) {
        fprintf(stderr, "%s: %s\n", refused.c_str(), error);
        delete mix;
        return;
    }
    if (!ostrelMixtureParse(&mix->library, text, refused.c_str(), &mix->mixture,
                            error, sizeof error)) {
        fprintf(stderr, "%s\n", error);
        delete mix;
        return;
    }
    // With 100 elements a peak at mass 99 is accepted and one at 100 refused. Only the peaks given
    // by mass are checked here, not those of the library's gases.
    for (int i = 0; i < mix->mixture.peakCount; i++)
        if (mix->mixture.peaks[i].mass >= nelm) {
            fprintf(stderr,
                    "%s: the peak at mass %d is beyond %s, masses 0 to "
                    "%ld\n",
                    refused.c_str(), mix->mixture.peaks[i].mass,
                    spectrumName.c_str(), nelm - 1);
            delete mix;
            return;
        }
    mix->prefix = prefix;
    mix->relativeNoise = relativeNoise;
    mix->noiseFloor = noiseFloor;
    // By way of unsigned, a seed of -1 becomes 4294967295 whether long has 32 or 64 bits; a direct
    // cast would give a different seed where it has 64.
    mix->seed = static_cast<unsigned long>(static_cast<unsigned>(seed));
    mix->differs = false;
    if (Mixture *old = findMixture(prefix)) {
        if (old->differs) { /* the same instrument, the new mixture */
            mix->differs = true;
            mix->instrument = old->instrument;
            // The library was just read from its file and so lacks the instrument's changes, which
            // must be made again before a spectrum is computed from it.
            ostrelInstrumentLibrary(&mix->instrument, &mix->library);
        }
        // Set before the whole struct is copied, so that the copy keeps the rest of the list
        // attached to the old node.
        mix->next = old->next;
        *old = *mix;
        delete mix;
        mix = old;
    } else {
        mix->next = mixtures;
        mixtures = mix;
    }
    // Without a simulator yet, ostrelSimulate finds the listed mixture and applies it when it
    // starts one.
    if (sim)
        sim->useMixture(*mix);
    printf("ostrelSimulateMixture: %s will read a mixture of %s%s\n", prefix,
           file, sim ? " when it resumes" : "");
}

const iocshArg fileArg = {"gas library file", iocshArgString};
const iocshArg mixtureArg = {"gas=pressure ... mass:pressure ...",
                             iocshArgString};
// Omitted numbers arrive as 0, which the range checks accept: no relative noise, no floor and a
// seed of 0.
const iocshArg noiseArg = {"relative noise", iocshArgDouble};
const iocshArg floorArg = {"noise floor, Torr", iocshArgDouble};
const iocshArg seedArg = {"seed", iocshArgInt};
const iocshArg *const mixtureArgs[] = {&prefixArg, &fileArg,  &mixtureArg,
                                       &noiseArg,  &floorArg, &seedArg};
const iocshFuncDef mixtureDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelSimulateMixture", 6, mixtureArgs,
    "Makes the simulated analyser of prefix read the spectrum of a mixture\n"
    "of the gas library's gases (gas=pressure, Torr) and of peaks no gas\n"
    "explains (mass:pressure), each reading clean * (1 + noise * g1) +\n"
    "floor * |g2| with seeded normal deviates g. Before ostrelSimulate,\n"
    "or while ostrelSimulateStop has stopped it.\n");

// The indexes and the sval, dval or ival member must match the order and types in mixtureArgs.
void mixtureCall(const iocshArgBuf *args)
{
    ostrelSimulateMixture(args[0].sval, args[1].sval, args[2].sval,
                          args[3].dval, args[4].dval, args[5].ival);
}

void ostrelSimulateInstrument(const char *prefix, double fragmentMin,
                              double fragmentMax, double transmission,
                              double baseline, int seed)
{
    Mixture *mix = prefix ? findMixture(prefix) : NULL;
    // One instrument per prefix, because it is worked into the stored library itself and a second
    // would come on top of the first.
    if (!mix || mix->differs) {
        fprintf(stderr,
                "ostrelSimulateInstrument: %s needs a mixture first "
                "(ostrelSimulateMixture), and takes one instrument\n",
                prefix ? prefix : "the analyser");
        return;
    }
    OstrelInstrument instrument;
    instrument.fragmentMin = fragmentMin;
    instrument.fragmentMax = fragmentMax;
    instrument.transmission = transmission;
    instrument.baseline = baseline;
    instrument.seed = static_cast<unsigned long>(static_cast<unsigned>(seed));
    char error[ostrelGasErrorSize];
    // Checked on a local copy before the library is touched, so a refused instrument leaves the
    // mixture as it was and the command can be given again.
    if (!ostrelInstrumentCheck(&instrument, "ostrelSimulateInstrument", error,
                               sizeof error)) {
        fprintf(stderr, "%s\n", error);
        return;
    }
    ostrelInstrumentLibrary(&instrument, &mix->library);
    mix->instrument = instrument;
    mix->differs = true;
    // Unlike a new mixture, this may reach a simulator that is running; the lock in useMixture
    // makes the change fall between two readings.
    if (Simulator *sim = findSimulator(prefix))
        sim->useMixture(*mix);
    printf("ostrelSimulateInstrument: %s's fragments %g to %g off, "
           "transmission falling %g per amu, baseline %g Torr\n",
           prefix, fragmentMin, fragmentMax, transmission, baseline);
}

const iocshArg fragmentMinArg = {"least fragment deviation", iocshArgDouble};
const iocshArg fragmentMaxArg = {"largest fragment deviation", iocshArgDouble};
const iocshArg transmissionArg = {"transmission fall per amu", iocshArgDouble};
const iocshArg baselineArg = {"baseline, Torr", iocshArgDouble};
const iocshArg *const instrumentArgs[] = {&prefixArg,      &fragmentMinArg,
                                          &fragmentMaxArg, &transmissionArg,
                                          &baselineArg,    &seedArg};
const iocshFuncDef instrumentDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelSimulateInstrument", 6, instrumentArgs,
    "Makes the simulated analyser of prefix an instrument that differs from\n"
    "its mixture's library: each fragment (not the base peaks) off by a\n"
    "seeded deviation within the range, a transmission falling with mass\n"
    "(1 - fall * (mass - 28)), a baseline under every channel. Once, after\n"
    "ostrelSimulateMixture; later mixtures keep it.\n");

void instrumentCall(const iocshArgBuf *args)
{
    ostrelSimulateInstrument(args[0].sval, args[1].dval, args[2].dval,
                             args[3].dval, args[4].dval, args[5].ival);
}

void ostrelSimRegister(void)
{
    iocshRegister(&simulateDef, simulateCall);
    iocshRegister(&stopDef, stopCall);
    iocshRegister(&mixtureDef, mixtureCall);
    iocshRegister(&instrumentDef, instrumentCall);
}

} // namespace

extern "C" {
// Makes the registrar available to a registrar() entry of the same name in the IOC's database
// definition, through which the commands get registered.
epicsExportRegistrar(ostrelSimRegister);
}
