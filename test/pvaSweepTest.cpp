/* The analyser over pvAccess (QSRV, EPICS 7), in a real IOC that runs the
 * module database three times:
 *   RGA:   fed by this test, which knows every sweep's spectrum;
 *   SIM:   fed by the example IOC's simulated analyser at its own rate;
 *   FAST:  the same simulator a hundred times faster.
 * Its records read over pvAccess as over Channel Access, and monitors of
 * the groups <P>sweep receive one update per sweep, each carrying the
 * spectrum that sweep's sums were taken from, also while RGA: is fed flat
 * out, and every update holds together while RGA: sweeps mass 1 alone.
 * The counts read as 64-bit integers. */
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#define USE_TYPED_RSET
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsEvent.h>
#include <epicsExit.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <iocInit.h>
#include <iocsh.h>
#include <testMain.h>

/* pvData's headers leave parameters unused. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <pv/createRequest.h>
#include <pv/pvData.h>
#include <pva/client.h>
#pragma GCC diagnostic pop

#include "ostrelDbUnitTest.h"
#include "ostrelDefaultGases.h"
#include "ostrelReference.h"
#include "ostrelTestEnv.h"
#include "pvaTestCa.h"

extern "C" int pvaSweepTestIoc_registerRecordDeviceDriver(struct dbBase *);

namespace pvd = epics::pvData;

namespace
{

const unsigned nelm = 101;
const std::vector<int> partialMasses = ostrelDefaultGasMasses();
const unsigned partialCount = partialMasses.size();

/* The simulator's readings per second, as st-sim.cmd runs it. */
const double simulatorRate = 100.0;
const unsigned simulatedSweeps = 8;
const unsigned fastSweeps = 200;
const unsigned flatOutSweeps = 2000;
/* Sweeps of mass 1 alone: publishes back to back, so that a get of the
 * group that reads its members one at a time ("+atomic": false) mixes two
 * sweeps. */
const unsigned mass1Sweeps = 5000;

bool sameValue(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool sameValues(const std::vector<double> &a, const std::vector<double> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t index = 0; index < a.size(); index++)
        if (!sameValue(a[index], b[index]))
            return false;
    return true;
}

/* A field's value as doubles, scalar or array. */
std::vector<double> valuesOf(const pvd::PVStructure &top,
                             const std::string &field)
{
    std::vector<double> values;
    pvd::PVField::const_shared_pointer value = top.getSubField(field);
    if (pvd::PVScalar::const_shared_pointer scalar =
            std::tr1::dynamic_pointer_cast<const pvd::PVScalar>(value)) {
        values.push_back(scalar->getAs<double>());
    } else if (pvd::PVScalarArray::const_shared_pointer array =
                   std::tr1::dynamic_pointer_cast<const pvd::PVScalarArray>(
                       value)) {
        pvd::shared_vector<const double> view;
        array->getAs<double>(view);
        values.assign(view.begin(), view.end());
    } else {
        testAbort("no numeric field %s", field.c_str());
    }
    return values;
}

double valueOf(const pvd::PVStructure &top, const std::string &field)
{
    std::vector<double> values = valuesOf(top, field);
    if (values.size() != 1)
        testAbort("%s has %u elements, not one", field.c_str(),
                  (unsigned)values.size());
    return values[0];
}

/* The alarm and time stamp under prefix ("" or "field."). */
Reading metadataOf(const pvd::PVStructure &top, const std::string &prefix)
{
    Reading reading;
    reading.severity = (int)valueOf(top, prefix + "alarm.severity");
    reading.status = (int)valueOf(top, prefix + "alarm.status");
    pvd::PVScalar::const_shared_pointer seconds =
        top.getSubFieldT<pvd::PVScalar>(prefix + "timeStamp.secondsPastEpoch");
    reading.stamp.secPastEpoch =
        (epicsUInt32)(seconds->getAs<pvd::int64>() - POSIX_TIME_AT_EPICS_EPOCH);
    reading.stamp.nsec =
        (epicsUInt32)valueOf(top, prefix + "timeStamp.nanoseconds");
    return reading;
}

/* An NT structure's value, alarm and time stamp. */
Reading readingOf(const pvd::PVStructure &top, const std::string &prefix)
{
    Reading reading = metadataOf(top, prefix);
    const bool isEnum = bool(top.getSubField(prefix + "value.index"));
    reading.values = valuesOf(top, prefix + (isEnum ? "value.index" : "value"));
    return reading;
}

bool later(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch > b.secPastEpoch ||
           (a.secPastEpoch == b.secPastEpoch && a.nsec > b.nsec);
}

pvac::ClientProvider *pva;

pvd::PVStructure::const_shared_pointer getOverPva(const std::string &name)
{
    try {
        return pva->connect(name).get(5.0);
    } catch (std::exception &error) {
        testAbort("pvAccess get of %s: %s", name.c_str(), error.what());
    }
    return pvd::PVStructure::const_shared_pointer();
}

/* Feeds RGA: through the database as a client writing the mass and then
 * the pressure would, masses 1 to NELM-1 in order. Every sweep is planned
 * beforehand, with the spectrum its sums must be taken from. */
class Analyser
{
  public:
    /* Starts with one whole sweep, mass 1 last, after which every element
     * is known. */
    Analyser() : state(12345)
    {
        lookUp("mass", massAddress);
        lookUp("pressure", pressureAddress);
        spectrum.resize(nelm);
        for (unsigned mass = 2; mass < nelm; mass++)
            read(mass, nextPressure());
        read(1, nextPressure());
        DBADDR spectrumAddress;
        lookUp("spectrum", spectrumAddress);
        long count = nelm;
        if (dbGetField(&spectrumAddress, DBR_DOUBLE, &spectrum[0], NULL, &count,
                       NULL) ||
            count != (long)nelm)
            testAbort("cannot read RGA:spectrum");
    }

    void plan(unsigned sweeps)
    {
        for (unsigned n = 0; n < sweeps; n++) {
            std::vector<double> pressures(nelm);
            for (unsigned mass = 1; mass < nelm; mass++)
                pressures[mass] = nextPressure();
            planned.push_back(pressures);
            spectrum[1] = pressures[1];
            summed.push_back(spectrum);
            for (unsigned mass = 2; mass < nelm; mass++)
                spectrum[mass] = pressures[mass];
        }
    }

    /* The planned sweeps, as fast as the IOC takes them. */
    void feed()
    {
        for (size_t n = 0; n < planned.size(); n++)
            for (unsigned mass = 1; mass < nelm; mass++)
                read(mass, planned[n][mass]);
    }

    /* Sweeps of mass 1 alone, each a new pressure, as fast as the IOC
     * takes them: a publish follows another with nothing between but a
     * yield, so that gets of the group get their turn at its records. */
    void feedMass1(unsigned sweeps)
    {
        for (unsigned n = 0; n < sweeps; n++) {
            read(1, nextPressure());
            epicsThreadSleep(0.0);
        }
    }

    /* What the n-th planned sweep's sums are taken from. */
    const std::vector<double> &summedSpectrum(size_t n) const
    {
        return summed.at(n);
    }
    size_t sweepsPlanned() const
    {
        return planned.size();
    }

  private:
    static void lookUp(const char *record, DBADDR &address)
    {
        const std::string name = std::string("RGA:") + record;
        if (dbNameToAddr(name.c_str(), &address))
            testAbort("no record %s", name.c_str());
    }

    void read(unsigned mass, double pressure)
    {
        double massValue = mass;
        if (dbPutField(&massAddress, DBR_DOUBLE, &massValue, 1) ||
            dbPutField(&pressureAddress, DBR_DOUBLE, &pressure, 1))
            testAbort("cannot write the reading at mass %u", mass);
        spectrum[mass] = pressure;
    }

    /* Pressures from 1e-12 to 1e-7 Torr with full mantissas, so that a sum
     * taken in another order or over another spectrum differs. */
    double nextPressure()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double exponent = (double)(state >> 40) / (double)(1 << 24);
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double mantissa =
            1.0 + (double)(state >> 11) / 9007199254740992.0;
        return mantissa * std::pow(10.0, -12.0 + 5.0 * exponent);
    }

    DBADDR massAddress;
    DBADDR pressureAddress;
    std::vector<double> spectrum;
    std::vector<std::vector<double>> planned;
    std::vector<std::vector<double>> summed;
    unsigned long long state;
};

void runAnalyser(void *arg)
{
    static_cast<Analyser *>(arg)->feed();
}

void runMass1Sweeps(void *arg)
{
    static_cast<Analyser *>(arg)->feedMass1(mass1Sweeps);
}

/* A further round of mass-1 sweeps, which says when it is over. */
struct Mass1Round {
    Analyser *analyser;
    epicsEvent over;
};

void runMass1Round(void *arg)
{
    Mass1Round *round = static_cast<Mass1Round *>(arg);
    round->analyser->feedMass1(mass1Sweeps);
    round->over.signal();
}

/* One update of a group <P>sweep. */
struct SweepUpdate {
    double sweepCount;
    double total;
    double highMass;
    std::vector<double> spectrum;
    std::vector<double> partials;
    epicsTimeStamp stamp;

    explicit SweepUpdate(const pvd::PVStructure &top) : partials(partialCount)
    {
        sweepCount = valueOf(top, "sweepCount.value");
        total = valueOf(top, "totalPressure.value");
        highMass = valueOf(top, "highMassPressure.value");
        spectrum = valuesOf(top, "spectrum.value");
        for (unsigned n = 0; n < partialCount; n++) {
            std::ostringstream field;
            field << "partial" << partialMasses[n] << ".value";
            partials[n] = valueOf(top, field.str());
        }
        stamp = metadataOf(top, "").stamp;
    }

    /* Empty when the update holds together, else what is wrong. */
    std::string inconsistency() const
    {
        std::ostringstream problem;
        problem.precision(17);
        if (spectrum.size() != nelm) {
            problem << "a spectrum of " << spectrum.size() << " elements; ";
            return problem.str();
        }
        if (ostrelTotalPressure(&spectrum[0], spectrum.size()) != total)
            problem << "total " << total << " but the spectrum sums to "
                    << ostrelTotalPressure(&spectrum[0], spectrum.size())
                    << "; ";
        if (ostrelHighMassPressure(&spectrum[0], spectrum.size()) != highMass)
            problem << "high-mass sum " << highMass << " but "
                    << ostrelHighMassPressure(&spectrum[0], spectrum.size())
                    << "; ";
        for (unsigned n = 0; n < partialCount; n++)
            if (!sameValue(partials[n], spectrum[partialMasses[n]]))
                problem << "partial" << partialMasses[n] << " " << partials[n]
                        << " but the spectrum has "
                        << spectrum[partialMasses[n]] << "; ";
        return problem.str();
    }
};

/* A get of the group, read as a monitor reads it; counts the torn. */
void getGroup(pvac::ClientChannel &group, unsigned &gets, unsigned &torn,
              std::string &firstTorn)
{
    std::string problem;
    try {
        problem = SweepUpdate(*group.get(5.0)).inconsistency();
    } catch (std::exception &error) {
        testAbort("pvAccess get of RGA:sweep: %s", error.what());
    }
    gets++;
    if (!problem.empty() && torn++ == 0)
        firstTorn = problem;
}

/* A monitor of <P>sweep, from its initial update until it has seen the
 * update of the given number of further sweeps. */
class SweepWatch
{
  public:
    SweepWatch(const std::string &prefix, unsigned sweeps,
               epicsEvent &updateArrived, const Analyser *analyser = NULL)
        : name(prefix + "sweep"), sweeps(sweeps), analyser(analyser),
          firstPlanned(analyser ? analyser->sweepsPlanned() : 0),
          monitor(pva->connect(name).monitor(
              pvd::createRequest("record[queueSize=1000]field()"),
              &updateArrived)),
          countBefore(-1.0), lastCount(-1.0), updates(0), inconsistent(0),
          notTheirSweep(0), outOfOrder(0), repeated(0), skipped(0)
    {
        lastStamp = epicsTimeStamp();
    }

    ~SweepWatch()
    {
        monitor.cancel();
    }

    bool hasInitialUpdate() const
    {
        return countBefore >= 0.0;
    }
    bool done() const
    {
        return hasInitialUpdate() && lastCount >= countBefore + sweeps;
    }

    void poll()
    {
        while (monitor.poll()) {
            if (done())
                continue;
            const SweepUpdate update(*monitor.root);
            if (!hasInitialUpdate())
                countBefore = update.sweepCount;
            else
                check(update);
            lastCount = update.sweepCount;
            lastStamp = update.stamp;
        }
    }

    /* Every update consistent and in order; with everySweep, exactly one
     * update per sweep. QSRV reads a group when it gets round to the
     * trigger's event, so an IOC fed far faster than an analyser sweeps can
     * fall a sweep behind: an update then repeats the latest sweep in place
     * of the one it missed. */
    void report(bool everySweep) const
    {
        const char *group = name.c_str();
        testDiag("%s: %u updates for %u sweeps (%u repeated, %u skipped)",
                 group, updates, sweeps, repeated, skipped);
        if (!firstProblem.empty())
            testDiag("%s: first fault: %s", group, firstProblem.c_str());
        testOk(done(), "%s: the update of the last sweep arrives", group);
        testOk(updates > 0 && inconsistent == 0,
               "%s: every spectrum sums to its totals and holds its "
               "partial pressures",
               group);
        if (analyser)
            testOk(notTheirSweep == 0,
                   "%s: every spectrum is the one its sweep was summed from",
                   group);
        testOk(outOfOrder == 0, "%s: sweep counts and time stamps advance",
               group);
        if (everySweep)
            testOk(updates == sweeps && repeated == 0 && skipped == 0,
                   "%s: one update per sweep", group);
    }

  private:
    void check(const SweepUpdate &update)
    {
        updates++;
        std::string problem = update.inconsistency();
        if (!problem.empty())
            inconsistent++;
        if (analyser && !isTheirSweep(update)) {
            notTheirSweep++;
            problem += "not the spectrum of the sweep it counts; ";
        }
        const bool sameStamp =
            !later(update.stamp, lastStamp) && !later(lastStamp, update.stamp);
        if (update.sweepCount == lastCount && sameStamp)
            repeated++;
        else if (update.sweepCount <= lastCount ||
                 !later(update.stamp, lastStamp))
            outOfOrder++;
        else if (update.sweepCount > lastCount + 1.0)
            skipped++;
        if (!problem.empty() && firstProblem.empty()) {
            std::ostringstream where;
            where << "sweep " << update.sweepCount << ": " << problem;
            firstProblem = where.str();
        }
    }

    bool isTheirSweep(const SweepUpdate &update) const
    {
        const double n = update.sweepCount - countBefore - 1.0;
        return n >= 0.0 && n < (double)sweeps &&
               sameValues(update.spectrum,
                          analyser->summedSpectrum(firstPlanned + (size_t)n));
    }

    const std::string name;
    const unsigned sweeps;
    const Analyser *const analyser;
    const size_t firstPlanned;
    pvac::MonitorSync monitor;
    double countBefore;
    double lastCount;
    epicsTimeStamp lastStamp;
    unsigned updates;
    unsigned inconsistent;
    unsigned notTheirSweep;
    unsigned outOfOrder;
    unsigned repeated;
    unsigned skipped;
    std::string firstProblem;
};

/* What a display or the archiver reads, over both protocols, while no
 * readings arrive. */
void testRecordsReadAsOverCa()
{
    static const char *const records[] = {
        "spectrum",  "sweepSpectrum", "totalPressure", "highMassPressure",
        "partial18", "partial44",     "sweepCount"};
    for (size_t n = 0; n < sizeof records / sizeof records[0]; n++) {
        const std::string name = std::string("RGA:") + records[n];
        const Reading overPva = readingOf(*getOverPva(name), "");
        const Reading overCa = readOverCa(name);
        if (!testOk(overPva == overCa, "%s reads over pvAccess as over CA",
                    name.c_str())) {
            testDiag("pvAccess: %s", describe(overPva).c_str());
            testDiag("CA:       %s", describe(overCa).c_str());
        }
    }
}

/* A member of RGA:sweep as the database's info(Q:group) tags make it: its
 * field ("" for the group's own alarm and time stamp) and its record. */
struct GroupMember {
    std::string field;
    std::string record;
    std::string recordType;
};

/* The member names of one Q:group tag: every quoted key followed by an
 * object but the group's own name (the first). */
std::vector<std::string> memberKeys(const std::string &json)
{
    std::vector<std::string> keys;
    size_t at = 0;
    bool groupName = true;
    while ((at = json.find('"', at)) != std::string::npos) {
        const size_t close = json.find('"', at + 1);
        if (close == std::string::npos)
            break;
        const size_t next = json.find_first_not_of(" :", close + 1);
        if (next != std::string::npos && json[next] == '{' &&
            json.compare(close + 1, 1, ":") == 0) {
            if (!groupName)
                keys.push_back(json.substr(at + 1, close - at - 1));
            groupName = false;
        }
        at = close + 1;
    }
    return keys;
}

/* The members of RGA:sweep that the loaded database declares. */
std::vector<GroupMember> databaseMembers()
{
    std::vector<GroupMember> members;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long status = dbFirstRecordType(&entry); !status;
         status = dbNextRecordType(&entry)) {
        for (status = dbFirstRecord(&entry); !status;
             status = dbNextRecord(&entry)) {
            const std::string record = dbGetRecordName(&entry);
            if (record.compare(0, 4, "RGA:") != 0 ||
                dbFindInfo(&entry, "Q:group"))
                continue;
            const std::string json = dbGetInfoString(&entry);
            if (json.find("\"RGA:sweep\"") == std::string::npos)
                continue;
            const std::vector<std::string> keys = memberKeys(json);
            for (size_t n = 0; n < keys.size(); n++) {
                GroupMember member = {keys[n], record,
                                      dbGetRecordTypeName(&entry)};
                members.push_back(member);
            }
        }
    }
    dbFinishEntry(&entry);
    return members;
}

/* The group's members, as the database declares them, and its own alarm
 * and time stamp, against their records over CA; and no field served that
 * the database does not declare. */
void testGroupMembers()
{
    const std::vector<GroupMember> members = databaseMembers();
    testOk(members.size() >= 5 + partialCount,
           "the database declares %u members of RGA:sweep",
           (unsigned)members.size());
    pvd::PVStructure::const_shared_pointer group = getOverPva("RGA:sweep");
    std::string wrong;
    std::vector<std::string> declared;
    for (size_t n = 0; n < members.size(); n++) {
        const std::string &field = members[n].field;
        const Reading overCa = readOverCa(members[n].record);
        if (field.empty()) {
            Reading top = metadataOf(*group, "");
            top.values = overCa.values;
            if (!(top == overCa))
                wrong += " (its alarm or time stamp)";
            declared.push_back("alarm");
            declared.push_back("timeStamp");
            continue;
        }
        declared.push_back(field);
        const std::string &type = members[n].recordType;
        const char *const id = type == "waveform" ? "epics:nt/NTScalarArray:1.0"
                               : type == "mbbi"   ? "epics:nt/NTEnum:1.0"
                                                  : "epics:nt/NTScalar:1.0";
        pvd::PVStructure::const_shared_pointer member =
            group->getSubField<pvd::PVStructure>(field);
        if (!member || member->getStructure()->getID() != id)
            wrong += " " + field + " (missing, or not " + id + ")";
        else if (!(readingOf(*group, field + ".") == overCa))
            wrong += " " + field;
    }
    const pvd::StringArray &served = group->getStructure()->getFieldNames();
    for (size_t n = 0; n < served.size(); n++)
        if (served[n] != "record" && std::find(declared.begin(), declared.end(),
                                               served[n]) == declared.end())
            wrong += " " + served[n] + " (served, not declared)";
    testOk(wrong.empty(), "RGA:sweep reads as its records over CA%s%s",
           wrong.empty() ? "" : ", but not:", wrong.c_str());
}

void startSimulator(const char *prefix, double rate)
{
    std::ostringstream command;
    command << "ostrelSimulate " << prefix << " " << rate;
    if (iocshCmd(command.str().c_str()))
        testAbort("%s failed", command.str().c_str());
}

/* One update per sweep, each consistent: the simulator at its rate and a
 * hundred times faster, and RGA: fed flat out. */
void testSweepUpdates(Analyser &analyser)
{
    epicsEvent updateArrived;
    startSimulator("SIM:", simulatorRate);
    startSimulator("FAST:", 100.0 * simulatorRate);
    SweepWatch simulated("SIM:", simulatedSweeps, updateArrived);
    SweepWatch fast("FAST:", fastSweeps, updateArrived);
    SweepWatch flatOut("RGA:", flatOutSweeps, updateArrived, &analyser);
    analyser.plan(flatOutSweeps);
    SweepWatch *const watches[] = {&simulated, &fast, &flatOut};
    const size_t watchCount = sizeof watches / sizeof watches[0];

    bool feeding = false;
    const double timeout = 20.0 + simulatedSweeps * nelm / simulatorRate;
    epicsTime deadline = epicsTime::getCurrent() + timeout;
    for (;;) {
        bool allDone = true;
        for (size_t n = 0; n < watchCount; n++) {
            watches[n]->poll();
            allDone = allDone && watches[n]->done();
        }
        if (allDone || epicsTime::getCurrent() > deadline)
            break;
        if (!feeding && flatOut.hasInitialUpdate()) {
            epicsThreadMustCreate(
                "pvaTestAnalyser", epicsThreadPriorityMedium,
                epicsThreadGetStackSize(epicsThreadStackMedium), runAnalyser,
                &analyser);
            feeding = true;
        }
        updateArrived.wait(0.1);
    }
    simulated.report(true);
    fast.report(false);
    flatOut.report(false);
}

/* Sweeps of mass 1 alone, back to back: every update and every get of the
 * group holds together. */
void testMass1Sweeps(Analyser &analyser)
{
    testDiag("RGA: fed sweeps of mass 1 alone");
    epicsEvent updateArrived;
    SweepWatch mass1("RGA:", mass1Sweeps, updateArrived);
    bool feeding = false;
    pvac::ClientChannel group = pva->connect("RGA:sweep");
    /* Connected before the sweeps start: each get falls among them. */
    try {
        group.get(5.0);
    } catch (std::exception &error) {
        testAbort("pvAccess get of RGA:sweep: %s", error.what());
    }
    unsigned gets = 0, tornGets = 0;
    std::string firstTorn;
    epicsTime deadline = epicsTime::getCurrent() + 30.0;
    while (!mass1.done() && epicsTime::getCurrent() < deadline) {
        mass1.poll();
        if (!feeding && mass1.hasInitialUpdate()) {
            epicsThreadMustCreate(
                "pvaTestMass1", epicsThreadPriorityMedium,
                epicsThreadGetStackSize(epicsThreadStackMedium), runMass1Sweeps,
                &analyser);
            feeding = true;
        }
        if (feeding)
            getGroup(group, gets, tornGets, firstTorn);
        else
            updateArrived.wait(0.1);
    }
    mass1.report(false);
    /* A get takes as long as many sweeps: more rounds until enough
     * gets fell among them to see a torn one. */
    const unsigned enoughGets = 20;
    while (gets < enoughGets && epicsTime::getCurrent() < deadline) {
        Mass1Round round;
        round.analyser = &analyser;
        epicsThreadMustCreate("pvaTestMass1", epicsThreadPriorityMedium,
                              epicsThreadGetStackSize(epicsThreadStackMedium),
                              runMass1Round, &round);
        while (!round.over.tryWait())
            getGroup(group, gets, tornGets, firstTorn);
    }
    testOk(gets > 0 && tornGets == 0,
           "RGA:sweep: %u gets while it sweeps, %u torn %s", gets, tornGets,
           firstTorn.c_str());
}

/* A value field's integer and its type's name. */
pvd::int64 integerOf(const pvd::PVStructure &top, const std::string &field,
                     std::string &type)
{
    pvd::PVScalar::const_shared_pointer value =
        top.getSubFieldT<pvd::PVScalar>(field);
    type = pvd::ScalarTypeFunc::name(value->getScalar()->getScalarType());
    return value->getAs<pvd::int64>();
}

/* The counts are 64-bit integers over pvAccess, alone and in the group, and
 * a count past 2^32, as the IOC reaches it (its counter at 2^33, then a
 * sweep), reads exactly over both protocols. */
void testCountsAreIntegers(Analyser &analyser)
{
    testDiag("the counts as integers");
    static const char *const counts[] = {
        "RGA:sweepCount", "RGA:readingsRejected", "RGA:readingsIgnored"};
    std::string type;
    for (size_t n = 0; n < sizeof counts / sizeof counts[0]; n++) {
        integerOf(*getOverPva(counts[n]), "value", type);
        testOk(type == "long", "%s is a 64-bit integer over pvAccess (%s)",
               counts[n], type.c_str());
    }

    DBADDR counter;
    if (dbNameToAddr("RGA:sweepCounter", &counter))
        testAbort("no record RGA:sweepCounter");
    const double past32Bits = 8589934592.0;
    dbScanLock(counter.precord);
    const long put = dbPut(&counter, DBR_DOUBLE, &past32Bits, 1);
    dbScanUnlock(counter.precord);
    if (put)
        testAbort("cannot set RGA:sweepCounter");
    analyser.feedMass1(1);
    const pvd::int64 alone =
        integerOf(*getOverPva("RGA:sweepCount"), "value", type);
    std::string groupType;
    const pvd::int64 inGroup =
        integerOf(*getOverPva("RGA:sweep"), "sweepCount.value", groupType);
    const pvd::int64 expected = 8589934593LL;
    testOk(alone == expected && inGroup == expected && groupType == "long",
           "pvAccess: RGA:sweepCount %lld, RGA:sweep's sweepCount %lld (%s)",
           (long long)alone, (long long)inGroup, groupType.c_str());
    const Reading overCa = readOverCa("RGA:sweepCount");
    testOk(overCa.values.size() == 1 && overCa.values[0] == 8589934593.0,
           "Channel Access: RGA:sweepCount %.0f",
           overCa.values.empty() ? -1.0 : overCa.values[0]);
}

} // namespace

MAIN(pvaSweepTest)
{
    testPlan(24 + 5);
    ostrelTestStartWatchdog();
    ostrelTestCaLoopback(OSTREL_PORT_PVA_SWEEP_REPEATER);
    ostrelTestCaServer(OSTREL_PORT_PVA_SWEEP_CA);
    ostrelTestPvaLoopback(OSTREL_PORT_PVA_SWEEP_PVA,
                          OSTREL_PORT_PVA_SWEEP_PVA_SEARCH);

    testdbPrepare();
    testdbReadDatabase("pvaSweepTestIoc.dbd", NULL, NULL);
    if (pvaSweepTestIoc_registerRecordDeviceDriver(pdbbase))
        testAbort("registerRecordDeviceDriver failed");
    static const char *const prefixes[] = {"RGA:", "SIM:", "FAST:"};
    for (size_t n = 0; n < sizeof prefixes / sizeof prefixes[0]; n++) {
        const std::string macros =
            std::string("P=") + prefixes[n] + ",NELM=101";
        testdbReadDatabase("ostrel.db", "../../db", macros.c_str());
    }
    /* Not testIocInitOk: its isolated IOC would serve neither CA nor
     * pvAccess. */
    if (iocInit())
        testAbort("iocInit failed");
    caClientStart();
    pva = new pvac::ClientProvider("pva");

    Analyser analyser;
    testRecordsReadAsOverCa();
    testGroupMembers();

    testSweepUpdates(analyser);
    testMass1Sweeps(analyser);
    testCountsAreIntegers(analyser);

    delete pva;
    caClientStop();
    /* The pvAccess server stops in an epicsAtExit handler, which must run
     * before static destructors do. */
    const int failed = testDone();
    epicsExit(failed);
    return failed;
}
