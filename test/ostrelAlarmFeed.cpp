/* A manual feed of the example IOC's analyser: see ostrelAlarmFeed.h. */

#include <cstdio>
#include <cstring>

#include <alarm.h>
#include <epicsUnitTest.h>

#include "ostrelAlarmFeed.h"
#include "ostrelDefaultGases.h"
#include "ostrelReference.h"

// Feeds one analyser of the example IOC by hand over Channel Access and checks what its records
// then show. A Feed sends each reading as a put of the mass and then of the pressure, and keeps
// its own copy of the readings that should be stored in spectrum. The expected sums come from that
// copy, and the test functions compare them with the values read back in a Published. Single
// readings are only queued, so results count only after endSweep or sync. Shell goes through the
// IOC's own shell instead and waits on a step counter.
const std::vector<int> partialMasses = ostrelDefaultGasMasses();
// Must stay below partialMasses: the two are initialised in the order they stand here, and the
// size is taken from the finished vector.
const size_t partialCount = partialMasses.size();

namespace
{

const double floorPressure = OSTREL_FLOOR_PRESSURE;

struct Request {
    bool done;
    int status;
};

// The status is set before done, since waitFor reads it as soon as it sees done.
void putDone(struct event_handler_args args)
{
    Request *request = static_cast<Request *>(args.usr);
    request->status = args.status;
    request->done = true;
}

/* Waits up to 5 s for the request's callback. */
int waitFor(Request &request, int status, const char *what, chid channel)
{
    // A request refused here gets no callback, so waiting for one would end in the abort.
    if (status != ECA_NORMAL)
        return status;
    ca_flush_io();
    for (int waited = 0; !request.done; waited++) {
        // 500 turns of 0.01 s make the 5 s. It aborts rather than returns because the Request
        // lives in the caller's frame, where a late callback would still write.
        if (waited >= 500)
            testAbort("%s %s: no answer in 5 s", what, ca_name(channel));
        ca_pend_event(0.01);
    }
    return request.status;
}

} // namespace

// A state not listed falls through to INVALID, so a new one counts as INVALID until it is added
// here: incompleteSweep (12) gives MINOR, storeDisabled (11) INVALID.
short healthSeverity(int health)
{
    return health == healthOk ? NO_ALARM
           : health == minorReading || health == incompleteSweep ||
                   health == readingsIgnored
               ? MINOR_ALARM
           : health == majorReading ? MAJOR_ALARM
                                    : INVALID_ALARM;
}

int caPutValues(chid channel, const std::vector<double> &values)
{
    Request request = {false, ECA_NORMAL};
    // An empty vector has no element to point at, so the put of zero values gets the address of
    // this one.
    const double none = 0.0;
    return waitFor(request,
                   ca_array_put_callback(DBR_DOUBLE, values.size(), channel,
                                         values.empty() ? &none : &values[0],
                                         putDone, &request),
                   "ca_put", channel);
}

int caPutText(chid channel, const std::string &text)
{
    Request request = {false, ECA_NORMAL};
    char value[MAX_STRING_SIZE] = {0};
    // Longer text is cut to MAX_STRING_SIZE - 1 characters; the zeroed last byte keeps it
    // terminated.
    strncpy(value, text.c_str(), sizeof value - 1);
    return waitFor(
        request,
        ca_array_put_callback(DBR_STRING, 1, channel, value, putDone, &request),
        "ca_put", channel);
}

// The spectrum starts with every mass at the floor pressure, so a mass that was never stored
// enters the expected sums at that value.
Feed::Feed(CaClient &client, const std::string &prefix, size_t nelm)
    : prefix(prefix), spectrum(nelm, floorPressure), client(client),
      mass(client.channel(prefix + "mass")),
      pressure(client.channel(prefix + "pressure")),
      spectrumChannel(client.channel(prefix + "spectrum")),
      health(client.channel(prefix + "health")),
      totalChannel(client.channel(prefix + "totalPressure")),
      highMassChannel(client.channel(prefix + "highMassPressure")),
      sweepSpectrum(client.channel(prefix + "sweepSpectrum")),
      sweepCount(client.channel(prefix + "sweepCount")),
      rejected(client.channel(prefix + "readingsRejected"))
{
    for (size_t i = 0; i < partialCount; i++) {
        char name[16];
        sprintf(name, "partial%d", partialMasses[i]);
        partials.push_back(client.channel(prefix + name));
    }
}

void Feed::read(double massValue, double value)
{
    // These puts have no callback: only a refusal by the client library shows here, not one by the
    // server.
    if (ca_put(DBR_DOUBLE, mass, &massValue) != ECA_NORMAL ||
        ca_put(DBR_DOUBLE, pressure, &value) != ECA_NORMAL)
        testAbort("cannot feed %s", prefix.c_str());
}

void Feed::sync()
{
    /* The server answers a client's requests in the order they came. */
    ca_flush_io();
    (void)caGet(health);
}

void Feed::store(double massValue, double value)
{
    read(massValue, value);
    // Recorded without waiting for the IOC. A mass number outside the spectrum throws from at(),
    // after the puts have been made.
    spectrum.at(size_t(ostrelMassNumber(massValue))) = value;
}

// The spectrum stays as it was, so if the IOC did store the reading, a later comparison of the
// sums can show it.
void Feed::reject(double massValue, double value)
{
    read(massValue, value);
}

// The factor runs from 1/4 at mass 0 to 7/4 at mass 6 and starts again at mass 7, so neighbouring
// masses differ and a value stored at the wrong mass can show.
void Feed::readAllButMass1(double base)
{
    for (size_t m = 0; m < spectrum.size(); m++)
        if (m != 1)
            store(double(m), base * (1 + m % 7) / 4);
}

void Feed::endSweep(double value)
{
    ca_flush_io();
    // Mass 1 comes last because its reading ends the sweep. The spectrum needs at least two
    // elements.
    caPut(mass, 1.0);
    caPut(pressure, value);
    spectrum[1] = value;
}

double Feed::total() const
{
    return ostrelTotalPressure(&spectrum[0], spectrum.size());
}

double Feed::highMass() const
{
    return ostrelHighMassPressure(&spectrum[0], spectrum.size());
}

std::vector<double> Feed::liveSpectrum()
{
    return caGet(spectrumChannel).values;
}

// The records are read one after another, not as one snapshot, so no sweep may end meanwhile.
// partials and partialNames share their index.
Published Feed::published()
{
    Published got;
    got.health = caGet(health);
    got.total = caGet(totalChannel);
    got.highMass = caGet(highMassChannel);
    got.sweepSpectrum = caGet(sweepSpectrum);
    got.sweepCount = caGet(sweepCount);
    for (size_t i = 0; i < partials.size(); i++) {
        got.partials.push_back(caGet(partials[i]));
        got.partialNames.push_back(ca_name(partials[i]));
    }
    return got;
}

double Feed::rejectedCount()
{
    return caGet(rejected).value();
}

Shell::Shell(ExampleIoc &ioc, CaClient &client)
    : ioc(ioc), step(client.channel("TEST:step")), steps(0)
{
}

void Shell::put(const std::string &record, const std::string &field,
                const std::string &value)
{
    ioc.command("dbpf " + record + ".DISP 0");
    // The quotes keep a value with spaces one argument of dbpf.
    ioc.command("dbpf " + record + "." + field + " \"" + value + "\"");
    ioc.command("dbpf " + record + ".DISP 1");
    done();
}

void Shell::run(const std::string &line)
{
    ioc.command(line);
    done();
}

// Each call writes a number not used before by this Shell, so an old value cannot pass for the new
// one. A second Shell on the same IOC would start again at 1 and could match too early.
void Shell::done()
{
    char text[16];
    sprintf(text, "%u", ++steps);
    ioc.command(std::string("dbpf TEST:step ") + text);
    for (int waited = 0; caGetString(step) != text; waited++) {
        if (waited >= 500)
            testAbort("the IOC shell did not get to step %s", text);
        caSettle(0.01);
    }
}

void testSumsAre(const Published &got, const Feed &feed,
                 const std::string &what)
{
    // Compared exactly, without a tolerance; 17 significant digits tell any two different doubles
    // apart in the message.
    testOk(got.total.value() == feed.total() &&
               got.highMass.value() == feed.highMass(),
           "%s: the sums are the spectrum's (total %.17g, high mass %.17g; "
           "got %.17g, %.17g)",
           what.c_str(), feed.total(), feed.highMass(), got.total.value(),
           got.highMass.value());
}

void testSoundSweep(Feed &feed, const std::string &what)
{
    // Read before the sweep, as the count must rise by exactly one and the time stamp must be
    // later than this one.
    const Published before = feed.published();
    feed.sweep(1e-9);
    const Published got = feed.published();
    testSweep(got, healthOk, what);
    testSumsAre(got, feed, what);
    testOk(got.sweepCount.value() == before.sweepCount.value() + 1 &&
               got.total.seconds() > before.total.seconds(),
           "%s: counted, with a new time stamp", what.c_str());
}

std::string alarmText(const CaValue &value)
{
    char text[64];
    sprintf(text, "status %d, severity %d", value.status, value.severity);
    return text;
}

void testSweep(const Published &got, int health, const std::string &what)
{
    const short severity = healthSeverity(health);
    // Without an alarm both are NO_ALARM; minorReading, for example, expects MINOR with STATE.
    const short status = severity == NO_ALARM ? NO_ALARM : STATE_ALARM;
    testOk(got.health.value() == health && got.health.severity == severity &&
               got.health.status == status,
           "%s: health is state %d (got %g, %s)", what.c_str(), health,
           got.health.value(), alarmText(got.health).c_str());

    /* Until a sweep is summed they are undefined (UDF, or LINK from an
     * empty snapshot), whatever the cause. */
    const bool neverSummed = got.sweepCount.value() == 0;
    std::string wrong;
    std::vector<const CaValue *> values;
    std::vector<std::string> names;
    values.push_back(&got.total);
    names.push_back("totalPressure");
    values.push_back(&got.highMass);
    names.push_back("highMassPressure");
    values.push_back(&got.sweepCount);
    names.push_back("sweepCount");
    for (size_t i = 0; i < got.partials.size(); i++) {
        values.push_back(&got.partials[i]);
        names.push_back(got.partialNames[i]);
    }
    // Every record that differs is gathered into one string, so a single test names them all.
    // Before the first sum only the severity has to match.
    for (size_t i = 0; i < values.size(); i++)
        if (values[i]->severity != severity ||
            (values[i]->status != status && !neverSummed))
            wrong += " " + names[i] + " (" + alarmText(*values[i]) + ")";
    testOk(wrong.empty(),
           "%s: the sums, sweepCount and every partial pressure have "
           "severity %d%s%s%s",
           what.c_str(), severity, neverSummed ? "" : ", status STATE",
           wrong.empty() ? "" : "; not:", wrong.c_str());

    // Only the severity is tested; the status just appears in the message.
    testOk(got.sweepSpectrum.severity == severity,
           "%s: sweepSpectrum has severity %d (%s)", what.c_str(), severity,
           alarmText(got.sweepSpectrum).c_str());
}
