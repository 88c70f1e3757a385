/* A simulated gas analyser for the example IOC. ostrelSimulate starts a
 * thread that sweeps masses 0 to NELM-1 endlessly and, for each reading,
 * writes the mass and then the pressure into an analyser's records, as
 * device support would; the pressure record's FLNK does the rest.
 * ostrelSimulateStop pauses one analyser's feed, as a dead instrument
 * would, and ostrelSimulate starts it again from mass 0.
 * ostrelSimulateMixture, given before ostrelSimulate, makes an analyser's
 * readings the spectrum of a mixture of a gas library's gases (and of
 * peaks no gas explains) with seeded noise, in place of residualGas.h. */

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <dbAccess.h>
#include <epicsEvent.h>
#include <epicsExit.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsTypes.h>
#include <iocsh.h>

#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#include "ostrelGasLibrary.h"
#include "residualGas.h"

namespace
{

const double peakNoise = 0.02;    /* relative standard deviation */
const double defaultRate = 100.0; /* readings per second */
const double maxRate = 1.0e6;
/* Pacing: sleep once this far ahead of the rate; start afresh when this
 * far behind it (the IOC cannot keep up) rather than rush. */
const double minSleep = 1.0e-3;
const double maxLag = 0.1;

/* xorshift32: small, and the same on every platform. */
class Noise
{
  public:
    explicit Noise(epicsUInt32 seed) : state(seed ? seed : 1) {}

    /* A standard normal deviate (Box-Muller). */
    double gaussian()
    {
        const double u1 = uniform();
        const double u2 = uniform();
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
        return ((state >> 8) + 1) / 16777216.0;
    }

    epicsUInt32 state;
};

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
    OstrelGasLibrary library;
    OstrelMixture mixture;
    double relativeNoise;
    double noiseFloor;
    unsigned long seed;
    Mixture *next;
};

Mixture *mixtures = NULL;

Mixture *findMixture(const char *prefix)
{
    for (Mixture *mix = mixtures; mix; mix = mix->next)
        if (mix->prefix == prefix)
            return mix;
    return NULL;
}

struct Simulator {
    std::string prefix;
    DBADDR mass;
    DBADDR pressure;
    long nelm;
    double period;
    Noise noise;
    /* A mixture's noiseless spectrum, NELM long; empty: residualGas.h. */
    std::vector<double> clean;
    double relativeNoise;
    double noiseFloor;
    unsigned long mixtureState;
    volatile bool stopping;
    volatile bool paused;
    epicsEventId stopped;
    Simulator *next;

    Simulator(const char *name, epicsUInt32 seed)
        : prefix(name), nelm(0), period(0.0), noise(seed), relativeNoise(0.0),
          noiseFloor(0.0), mixtureState(0), stopping(false), paused(false),
          stopped(epicsEventMustCreate(epicsEventEmpty)), next(NULL)
    {
    }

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

Simulator *simulators = NULL;

void run(void *arg)
{
    Simulator *sim = static_cast<Simulator *>(arg);
    epicsTimeStamp due; /* of the next reading */
    epicsTimeGetCurrent(&due);
    while (!sim->stopping) {
        if (sim->paused) {
            epicsThreadSleep(0.05);
            epicsTimeGetCurrent(&due);
            continue;
        }
        for (long mass = 0; mass < sim->nelm && !sim->stopping && !sim->paused;
             mass++) {
            double value = double(mass);
            (void)dbPutField(&sim->mass, DBR_DOUBLE, &value, 1);
            value = sim->reading(int(mass));
            (void)dbPutField(&sim->pressure, DBR_DOUBLE, &value, 1);
            epicsTimeAddSeconds(&due, sim->period);
            epicsTimeStamp now;
            epicsTimeGetCurrent(&now);
            const double ahead = epicsTimeDiffInSeconds(&due, &now);
            if (ahead >= minSleep)
                epicsThreadSleep(ahead);
            else if (ahead < -maxLag)
                due = now;
        }
    }
    epicsEventSignal(sim->stopped);
}

/* The IOC is going down: no writes into records from here on. */
void stop(void *arg)
{
    Simulator *sim = static_cast<Simulator *>(arg);
    sim->stopping = true;
    (void)epicsEventWaitWithTimeout(sim->stopped, 5.0);
}

bool findField(const std::string &name, DBADDR *paddr)
{
    if (dbNameToAddr(name.c_str(), paddr) == 0)
        return true;
    fprintf(stderr, "ostrelSimulate: no record %s\n", name.c_str());
    return false;
}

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

void ostrelSimulate(const char *prefix, double rate)
{
    if (!prefix || !*prefix) {
        fprintf(stderr, "Usage: ostrelSimulate prefix [readings per second, "
                        "default 100]\n");
        return;
    }
    if (!interruptAccept) {
        fprintf(stderr, "ostrelSimulate: call it after iocInit\n");
        return;
    }
    if (rate == 0.0)
        rate = defaultRate;
    if (!(rate > 0.0 && rate <= maxRate)) {
        fprintf(stderr,
                "ostrelSimulate: readings per second must be above 0 and at "
                "most %g, not %g\n",
                maxRate, rate);
        return;
    }
    Simulator *known = findSimulator(prefix);
    if (known && !known->paused) {
        fprintf(stderr, "ostrelSimulate: %s is already simulated\n", prefix);
        return;
    }
    if (known) {
        known->period = 1.0 / rate;
        known->paused = false;
        printf("ostrelSimulate: %s resumes, %g readings per second\n", prefix,
               rate);
        return;
    }

    Simulator *sim = new Simulator(prefix, seedFrom(prefix));
    DBADDR spectrum;
    if (!findField(sim->prefix + "mass", &sim->mass) ||
        !findField(sim->prefix + "pressure", &sim->pressure) ||
        !findField(sim->prefix + "spectrum", &spectrum)) {
        epicsEventDestroy(sim->stopped);
        delete sim;
        return;
    }
    sim->nelm = spectrum.no_elements;
    sim->period = 1.0 / rate;
    if (const Mixture *mix = findMixture(prefix)) {
        sim->clean.resize(size_t(sim->nelm));
        ostrelMixtureSpectrumOf(&mix->library, &mix->mixture, &sim->clean[0],
                                int(sim->nelm));
        sim->relativeNoise = mix->relativeNoise;
        sim->noiseFloor = mix->noiseFloor;
        sim->mixtureState = mix->seed;
    }

    const std::string threadName = "sim" + sim->prefix;
    epicsAtExit(stop, sim);
    if (!epicsThreadCreate(threadName.c_str(), epicsThreadPriorityMedium,
                           epicsThreadGetStackSize(epicsThreadStackMedium), run,
                           sim)) {
        fprintf(stderr, "ostrelSimulate: cannot start a thread\n");
        epicsEventSignal(sim->stopped);
        return;
    }
    sim->next = simulators;
    simulators = sim;
    printf("ostrelSimulate: %s sweeps masses 0 to %ld, %g readings per "
           "second\n",
           prefix, sim->nelm - 1, rate);
}

const iocshArg prefixArg = {"record prefix", iocshArgString};
const iocshArg rateArg = {"readings per second (default 100)", iocshArgDouble};
const iocshArg *const simulateArgs[] = {&prefixArg, &rateArg};
#ifdef IOCSHFUNCDEF_HAS_USAGE
const iocshFuncDef simulateDef = {
    "ostrelSimulate", 2, simulateArgs,
    "Feeds a simulated gas analyser into the records of prefix.\n"};
#else
const iocshFuncDef simulateDef = {"ostrelSimulate", 2, simulateArgs};
#endif

void simulateCall(const iocshArgBuf *args)
{
    ostrelSimulate(args[0].sval, args[1].dval);
}

void ostrelSimulateStop(const char *prefix)
{
    if (!prefix || !*prefix) {
        fprintf(stderr, "Usage: ostrelSimulateStop prefix\n");
        return;
    }
    Simulator *sim = findSimulator(prefix);
    if (!sim || sim->paused) {
        fprintf(stderr, "ostrelSimulateStop: %s is not being simulated\n",
                prefix);
        return;
    }
    sim->paused = true;
    printf("ostrelSimulateStop: %s stopped; ostrelSimulate resumes it\n",
           prefix);
}

const iocshArg *const stopArgs[] = {&prefixArg};
#ifdef IOCSHFUNCDEF_HAS_USAGE
const iocshFuncDef stopDef = {
    "ostrelSimulateStop", 1, stopArgs,
    "Stops the simulated gas analyser of prefix, as a dead instrument.\n"};
#else
const iocshFuncDef stopDef = {"ostrelSimulateStop", 1, stopArgs};
#endif

void stopCall(const iocshArgBuf *args)
{
    ostrelSimulateStop(args[0].sval);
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
    if (findSimulator(prefix)) {
        fprintf(stderr,
                "ostrelSimulateMixture: %s is already simulated; give its "
                "mixture before ostrelSimulate\n",
                prefix);
        return;
    }
    if (!(relativeNoise >= 0.0 && relativeNoise <= 1.0) ||
        !(noiseFloor >= 0.0 && noiseFloor <= 1.0)) {
        fprintf(stderr,
                "ostrelSimulateMixture: the relative noise and the floor "
                "must be from 0 to 1, not %g and %g\n",
                relativeNoise, noiseFloor);
        return;
    }
    Mixture *mix = new Mixture;
    char error[ostrelGasErrorSize];
    if (!ostrelGasLibraryRead(file, &mix->library, error, sizeof error) ||
        !ostrelMixtureParse(&mix->library, text, "ostrelSimulateMixture",
                            &mix->mixture, error, sizeof error)) {
        fprintf(stderr, "ostrelSimulateMixture %s: %s\n", prefix, error);
        delete mix;
        return;
    }
    mix->prefix = prefix;
    mix->relativeNoise = relativeNoise;
    mix->noiseFloor = noiseFloor;
    mix->seed = static_cast<unsigned long>(static_cast<unsigned>(seed));
    if (Mixture *old = findMixture(prefix)) {
        mix->next = old->next;
        *old = *mix;
        delete mix;
    } else {
        mix->next = mixtures;
        mixtures = mix;
    }
    printf("ostrelSimulateMixture: %s will read a mixture of %s\n", prefix,
           file);
}

const iocshArg fileArg = {"gas library file", iocshArgString};
const iocshArg mixtureArg = {"gas=pressure ... mass:pressure ...",
                             iocshArgString};
const iocshArg noiseArg = {"relative noise", iocshArgDouble};
const iocshArg floorArg = {"noise floor, Torr", iocshArgDouble};
const iocshArg seedArg = {"seed", iocshArgInt};
const iocshArg *const mixtureArgs[] = {&prefixArg, &fileArg,  &mixtureArg,
                                       &noiseArg,  &floorArg, &seedArg};
#ifdef IOCSHFUNCDEF_HAS_USAGE
const iocshFuncDef mixtureDef = {
    "ostrelSimulateMixture", 6, mixtureArgs,
    "Makes the simulated analyser of prefix read the spectrum of a mixture\n"
    "of the gas library's gases (gas=pressure, Torr) and of peaks no gas\n"
    "explains (mass:pressure), each reading clean * (1 + noise * g1) +\n"
    "floor * |g2| with seeded normal deviates g. Before ostrelSimulate.\n"};
#else
const iocshFuncDef mixtureDef = {"ostrelSimulateMixture", 6, mixtureArgs};
#endif

void mixtureCall(const iocshArgBuf *args)
{
    ostrelSimulateMixture(args[0].sval, args[1].sval, args[2].sval,
                          args[3].dval, args[4].dval, args[5].ival);
}

void ostrelSimRegister(void)
{
    iocshRegister(&simulateDef, simulateCall);
    iocshRegister(&stopDef, stopCall);
    iocshRegister(&mixtureDef, mixtureCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(ostrelSimRegister);
}
