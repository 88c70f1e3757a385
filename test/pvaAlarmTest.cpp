/* Honest alarms of the module's database over pvAccess (QSRV, EPICS 7), in
 * the example IOC: the group RGA:sweep posts once per sweep and once when
 * the sweep goes stale, carrying the alarm and its cause; puts over
 * pvAccess recover or are refused without a rules file; and the rules file
 * of st.cmd matches a pvAccess client by its address. Readings are fed over
 * Channel Access, as in ostrelAlarmTest. */

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsUnitTest.h>
#include <testMain.h>

/* pvData's headers leave parameters unused. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <pv/configuration.h>
#include <pv/createRequest.h>
#include <pv/pvData.h>
#include <pva/client.h>
#pragma GCC diagnostic pop

#include "ostrelAlarmFeed.h"

namespace pvd = epics::pvData;

namespace
{

// Starts the example IOC twice, first without access rules and then with st.cmd and its host
// lists, and checks what a pvAccess client sees and may write. In the first run Feed supplies
// sweeps over Channel Access while GroupWatch collects the group's updates in order, and
// testGroup() compares them by position and number. pvPut() turns an outcome into text, empty for
// success, so that both runs can test refusals alike. Each run sets up the pvAccess loopback
// before it starts the IOC and creates its client, because the client reads its configuration from
// the environment on creation.
const size_t nelm = 50; /* ostrelAlarmTest.cmd's analysers */
// In seconds; testGroup() derives from it how long to wait for the stale update.
const double stale = 2.0;

// push_env() reads the environment at the time of the call, so a later change of ports does not
// reach an existing client. Each run therefore makes its own.
std::tr1::shared_ptr<pvac::ClientProvider> newClient()
{
    return std::tr1::shared_ptr<pvac::ClientProvider>(new pvac::ClientProvider(
        "pva", epics::pvAccess::ConfigurationBuilder().push_env().build()));
}

// A failed or timed-out get ends the whole test, so callers can use the result without checking
// for null.
pvd::PVStructure::const_shared_pointer pvGet(pvac::ClientProvider &client,
                                             const std::string &name)
{
    try {
        return client.connect(name).get(5.0);
    } catch (std::exception &error) {
        testAbort("pvget %s: %s", name.c_str(), error.what());
    }
    // Not reached after testAbort(); it gives the function a return value on every path.
    return pvd::PVStructure::const_shared_pointer();
}

// The field is a dotted path from the top of the structure. Conversion to double lets one helper
// read counts, severities, enum indexes and time stamps.
double number(const pvd::PVStructure &top, const std::string &field)
{
    // The pointer is null when the field is missing and also when it is not a scalar.
    pvd::PVScalar::const_shared_pointer scalar =
        top.getSubField<pvd::PVScalar>(field);
    if (!scalar)
        testAbort("no field %s", field.c_str());
    return scalar->getAs<double>();
}

/* A pvput of the field (of an enum: value.index); "" when it was done,
 * else the server's refusal. */
template <class Value>
std::string pvPut(pvac::ClientProvider &client, const std::string &name,
                  const Value &value, const std::string &field = "value")
{
    try {
        // exec() waits up to 5 s and throws when the put fails. A timeout is an exception too, so
        // it comes back as a refusal text.
        client.connect(name).put().set(field, value).exec(5.0);
    } catch (std::exception &error) {
        // An exception with an empty message would otherwise return "", which means success here.
        return error.what()[0] ? error.what() : "refused";
    }
    return "";
}

void testDisplayForm(pvac::ClientProvider &client)
{
    static const char *const pressures[] = {
        "RGA:totalPressure", "RGA:highMassPressure", "RGA:partial18",
        "RGA:partial2Live",  "RGA:pressure",         "RGA:spectrum",
        "RGA:sweepSpectrum"};
    for (size_t i = 0; i < sizeof pressures / sizeof pressures[0]; i++) {
        pvd::PVStructure::const_shared_pointer top =
            pvGet(client, pressures[i]);
        pvd::PVStringArray::const_shared_pointer choices =
            top->getSubField<pvd::PVStringArray>("display.form.choices");
        const double index = number(*top, "display.form.index");
        std::string form = "(none)";
        // The index comes from the server, so it is checked against the list before use. A missing
        // list or an index out of range leaves "(none)", which fails the test and shows in its
        // message.
        if (choices && index >= 0 && index < choices->getLength())
            form = choices->view()[size_t(index)];
        testOk(form == "Exponential" &&
                   number(*top, "display.limitHigh") == 1e-4 &&
                   number(*top, "display.limitLow") == 1e-14 &&
                   number(*top, "display.precision") == 3,
               "%s over pvAccess: display.form %s, limits 1e-14 to 1e-4, "
               "precision 3",
               pressures[i], form.c_str());
    }
}

/* A monitor of the group RGA:sweep that keeps every update's sweep count,
 * health and alarm. */
class GroupWatch
{
  public:
    // One update's numbers, copied out of the monitor so that they outlast the next poll.
    struct Update {
        double sweepCount;
        double health;
        double severity;
        double seconds;
    };

    // The queue of 100 leaves room for updates that arrive between polls, so that they can be
    // counted one by one. The empty field() requests the whole group.
    explicit GroupWatch(pvac::ClientProvider &client)
        : monitor(
              client.connect("RGA:sweep")
                  .monitor(pvd::createRequest("record[queueSize=100]field()")))
    {
        // A new monitor first delivers the current state. Having it here guarantees that updates
        // is not empty, which testGroup() relies on for back() and for the entry before its first
        // sweep.
        if (!waitFor(1, 5.0))
            testAbort("no first update of RGA:sweep");
    }

    ~GroupWatch()
    {
        monitor.cancel();
    }

    /* Waits until count updates have come; false if they do not. */
    bool waitFor(size_t count, double timeout)
    {
        // poll() runs before the time is checked, so updates already queued count even when the
        // time is up. A timeout of 1.5 s amounts to about 30 waits of 0.05 s.
        for (double waited = 0.0; poll() < count; waited += 0.05) {
            if (waited >= timeout)
                return false;
            monitor.wait(0.05);
        }
        return true;
    }

    // Empties the monitor's queue and returns the number of updates since construction, the
    // initial one included, not just the new ones.
    size_t poll()
    {
        while (monitor.poll()) {
            // The next successful poll changes what root holds, so the numbers are taken out now.
            const pvd::PVStructure &top = *monitor.root;
            Update update;
            update.sweepCount = number(top, "sweepCount.value");
            update.health = number(top, "health.value.index");
            update.severity = number(top, "alarm.severity");
            // A double holds present-day seconds to less than a microsecond, not to the
            // nanosecond. Equal time stamps still give equal sums, which is what the stale check
            // compares.
            update.seconds = number(top, "timeStamp.secondsPastEpoch") +
                             number(top, "timeStamp.nanoseconds") * 1e-9;
            updates.push_back(update);
        }
        return updates.size();
    }

    // Entries are appended and not removed, so a position noted earlier keeps naming the same
    // update.
    std::vector<Update> updates;

  private:
    pvac::MonitorSync monitor;
};

void testGroup(pvac::ClientProvider &client, Feed &rga, Shell &shell)
{
    testDiag("pvmonitor RGA:sweep: one update per sweep, one when it goes "
             "stale");
    GroupWatch watch(client);
    // At least 1, because the constructor has waited for the initial update; this makes first - 1
    // below a valid position.
    const size_t first = watch.updates.size();
    const unsigned sweeps = 3;
    for (unsigned n = 0; n < sweeps; n++)
        rga.sweep(1e-9 * (n + 1));
    // The result is not needed: the size is compared next, and that comparison also catches an
    // update too many.
    watch.waitFor(first + sweeps, 5.0);
    bool sound = watch.updates.size() == first + sweeps;
    // Counts are relative to the update before the first sweep. If first is 1 and that update
    // shows count 7, entries 1, 2 and 3 must show 8, 9 and 10.
    for (size_t n = first; n < watch.updates.size(); n++)
        sound = sound && watch.updates[n].severity == NO_ALARM &&
                watch.updates[n].health == healthOk &&
                watch.updates[n].sweepCount ==
                    watch.updates[first - 1].sweepCount + (n - first + 1);
    testOk(sound, "%u sweeps: %u updates, each counted, no alarm", sweeps,
           (unsigned)(watch.updates.size() - first));

    // A copy, not a reference, because appending the next update may move the vector's elements.
    const GroupWatch::Update last = watch.updates.back();
    // The group turns stale without any further action here; the extra 2 s allow for the delay in
    // noticing and delivering it.
    watch.waitFor(first + sweeps + 1, stale + 2.0);
    testOk(watch.updates.size() == first + sweeps + 1 &&
               watch.updates.back().severity == INVALID_ALARM &&
               watch.updates.back().health == noRecentSweep &&
               watch.updates.back().sweepCount == last.sweepCount &&
               watch.updates.back().seconds == last.seconds,
           "no sweep for STALE s: one update, INVALID, health \"No recent "
           "sweep\", the last sweep's count and time stamp");
    // Waits for an update that must not come, so a passing run spends the full 1.5 s here.
    watch.waitFor(first + sweeps + 2, 1.5);
    testOk(watch.updates.size() == first + sweeps + 1,
           "no further update while stale");
    rga.sweep(1e-9);
    watch.waitFor(first + sweeps + 2, 5.0);
    testOk(watch.updates.size() == first + sweeps + 2 &&
               watch.updates.back().severity == NO_ALARM &&
               watch.updates.back().health == healthOk,
           "the next sweep: one update, no alarm");

    testDiag("a subroutine that writes no sums");
    // The sweep still runs with this subroutine, but the sums stay unwritten; the group must say
    // so in the sweep's own update rather than wait to go stale.
    shell.put("RGA:scan", "SNAM", "killAllZeroes");
    // Counted afresh, so the two checks below expect exactly one and then two further updates.
    const size_t before = watch.updates.size();
    rga.sweep(1e-9);
    watch.waitFor(before + 1, 5.0);
    const GroupWatch::Update broken = watch.updates.back();
    testOk(watch.updates.size() == before + 1 &&
               broken.severity == INVALID_ALARM &&
               broken.health == sumsNotWritten,
           "SNAM killAllZeroes: the sweep's update is INVALID, health \"Sums "
           "not written\"");
    // Puts the subroutine back, both to show the recovery and because later cases use the same IOC
    // and expect sound sweeps.
    shell.put("RGA:scan", "SNAM", "ArrayOut");
    rga.sweep(1e-9);
    watch.waitFor(before + 2, 5.0);
    testOk(watch.updates.size() == before + 2 &&
               watch.updates.back().severity == NO_ALARM &&
               watch.updates.back().health == healthOk,
           "SNAM ArrayOut again: the next sweep's update has no alarm");
}

// Each put is followed by a sweep that must be sound, whether the put was refused or done. A
// refusal must leave no damage, and the next sweep must recover from an accepted value.
void testPutsWithoutRules(pvac::ClientProvider &client, Feed &rga)
{
    testDiag("pvput without the rules file");
    const pvd::shared_vector<const double> empty;
    pvd::shared_vector<double> oneElement(1, 5.0);
    // freeze() turns the writable vector into a constant one and leaves oneElement empty, so only
    // the frozen vector is used from here on.
    const pvd::shared_vector<const double> one(pvd::freeze(oneElement));
    static const char *const refusedArrays[] = {"RGA:spectrum",
                                                "RGA:sweepSpectrum"};
    for (size_t i = 0; i < 2; i++) {
        const char *const pv = refusedArrays[i];
        // Pass 0 sends the empty array and pass 1 the single element 5, both shorter than the 50
        // elements of these analysers.
        for (int count = 0; count < 2; count++) {
            std::ostringstream what;
            what << "pvput " << pv << (count ? " [5]" : " []");
            const std::string refusal = pvPut(client, pv, count ? one : empty);
            testOk(!refusal.empty(), "%s: refused (%s)", what.str().c_str(),
                   refusal.c_str());
            testSoundSweep(rga, what.str() + ", then a sweep");
        }
    }
    // The refused flag is the expected outcome. The last two rows are values that a client may
    // overwrite for the moment; the sweep after each shows that they do not last.
    static const struct {
        const char *pv;
        const char *value;
        bool refused;
    } puts[] = {
        {"RGA:scan.SNAM", "killAllZeroes", true},
        {"RGA:scan.DISA", "1", true},
        {"RGA:scan.PROC", "1", true},
        {"RGA:sweepCheck.CALC", "1", true},
        {"RGA:totalHolder", "1", true},
        {"RGA:totalPressure", "5", false},
        {"RGA:sweepCount", "1000", false},
    };
    for (size_t i = 0; i < sizeof puts / sizeof puts[0]; i++) {
        const std::string what =
            std::string("pvput ") + puts[i].pv + " " + puts[i].value;
        // Sent as text for every row, so one loop serves string and numeric fields; the conversion
        // is left to the library.
        const std::string refusal =
            pvPut(client, puts[i].pv, std::string(puts[i].value));
        if (puts[i].refused)
            testOk(!refusal.empty(), "%s: refused (%s)", what.c_str(),
                   refusal.c_str());
        else
            testOk(refusal.empty(), "%s: done (%s)", what.c_str(),
                   refusal.c_str());
        testSoundSweep(rga, what + ", then a sweep");
    }
}

void withoutRulesFile()
{
    testDiag("ostrelAlarmTest.cmd: no rules file, STALE=2");
    ostrelTestPvaLoopback(OSTREL_PORT_PVA_ALARM_FAULTS_PVA,
                          OSTREL_PORT_PVA_ALARM_FAULTS_PVA_SEARCH);
    // Declared before the clients that use it, so it is destroyed after them when the function
    // returns.
    ExampleIoc ioc(OSTREL_PORT_PVA_ALARM_FAULTS);
    ioc.start(exampleFixtureDir(), "ostrelAlarmTest.cmd");
    CaClient ca;
    Shell shell(ioc, ca);
    Feed rga(ca, "RGA:", nelm);
    std::tr1::shared_ptr<pvac::ClientProvider> client = newClient();

    testDisplayForm(*client);
    // Must come before the first sweep, since it checks the state in which the IOC starts.
    pvd::PVStructure::const_shared_pointer start = pvGet(*client, "RGA:sweep");
    testOk(number(*start, "alarm.severity") == INVALID_ALARM &&
               number(*start, "health.value.index") == noRecentSweep,
           "pvget RGA:sweep before any sweep: INVALID, \"No recent sweep\"");
    // Shows that a plain sweep clears the starting alarm before testGroup() judges single updates.
    testSoundSweep(rga, "the first sweep");
    testGroup(*client, rga, shell);
    testPutsWithoutRules(*client, rga);
}

/* FEED lists this host's address, TUNE its name: QSRV matches a client's
 * address, so this client may feed and may not tune. */
void withRulesFile()
{
    testDiag("st.cmd, FEED \"127.0.0.1\", TUNE this host's name");
    ostrelTestPvaLoopback(OSTREL_PORT_PVA_ALARM_RULES_PVA,
                          OSTREL_PORT_PVA_ALARM_RULES_PVA_SEARCH);
    ExampleIoc ioc(OSTREL_PORT_PVA_ALARM_RULES);
    ioc.feedHosts = "127.0.0.1";
    ioc.tuneHosts = thisHost();
    ioc.start(exampleBootDir(), "st.cmd");
    std::tr1::shared_ptr<pvac::ClientProvider> client = newClient();

    // The permitted put comes first: it shows that the client reaches the IOC. Without it, the
    // refusals below could also be puts that failed for want of a connection.
    const std::string fed = pvPut(*client, "RGA:mass", std::string("7"));
    testOk(fed.empty(), "pvput RGA:mass from 127.0.0.1: done (%s)",
           fed.c_str());
    // Alarm limits, the subroutine's name, the disable and process fields and a calculation: a
    // host that may feed readings must still not be able to change these.
    static const struct {
        const char *pv;
        const char *value;
    } refused[] = {
        {"RGA:totalPressure.HIHI", "1"}, {"RGA:scan.SNAM", "killAllZeroes"},
        {"RGA:scan.DISA", "1"},          {"RGA:sweepCheck.CALC", "1"},
        {"RGA:reading.PROC", "1"},
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        const std::string refusal =
            pvPut(*client, refused[i].pv, std::string(refused[i].value));
        testOk(!refusal.empty(), "pvput %s %s: refused (%s)", refused[i].pv,
               refused[i].value, refusal.c_str());
    }
    // An enum is written through its index, as an integer, so the field is named instead of the
    // default "value".
    const std::string traced =
        pvPut(*client, "RGA:trace", pvd::int32(1), "value.index");
    testOk(!traced.empty(), "pvput RGA:trace On: refused (%s)", traced.c_str());
    // Permission to feed does not extend to the array of readings itself, which an empty put would
    // clear.
    const std::string emptied =
        pvPut(*client, "RGA:spectrum", pvd::shared_vector<const double>());
    testOk(!emptied.empty(), "pvput RGA:spectrum []: refused (%s)",
           emptied.c_str());
}

} // namespace

// A plan of 0 leaves the number of tests open, and testDone() reports what ran. Channel Access is
// prepared before either run creates a client, and the two runs use separate ports.
MAIN(pvaAlarmTest)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_PVA_ALARM_REPEATER);
    withoutRulesFile();
    withRulesFile();
    return testDone();
}
