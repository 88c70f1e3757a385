/* The Channel Access side of scripts/load: a client of the load IOC's
 * analysers (record prefixes as loaded with the module's database and
 * load.db). One command per run; each prints one JSON object per line.
 *
 *   monitor PREFIX...      subscribes to every analyser's spectrum and sums
 *                          until standard input ends, then prints the
 *                          updates received; hosts the CA repeater
 *   stress PREFIX          feeds sweeps of masses 0 to NELM-1 into one
 *                          analyser as fast as the IOC takes them until
 *                          standard input ends, then prints the readings
 *                          and sweeps it sent
 *   counters PREFIX...     prints each analyser's counters
 *   freeze PREFIX...       disables puts to each analyser's pressure
 *                          record, which ends the feed
 */

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <epicsVersion.h>

/* 3.14's epicsTime.h predates C++11's deprecated implicit copy. */
#if EPICS_VERSION == 3 && EPICS_REVISION == 14 && __cplusplus >= 201103L &&    \
    (__GNUC__ >= 9 || __clang_major__ >= 10)
#pragma GCC diagnostic ignored "-Wdeprecated-copy"
#endif

#include <cadef.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsThread.h>

/* The CA repeater's body, exported by libca (its header is private). */
extern "C" void caRepeaterThread(void *);

namespace
{

// One ca_pend_io wait covers all of a run's channels, so this is the limit for the whole set, not
// for each channel.
const double connectSeconds = 30.0;
// For stress this also has to cover the puts the IOC still has to work through before it answers
// the final get.
const double replySeconds = 60.0;

// Ends the process with status 1, so callers need no path for a failed step. Status 2 is kept for
// wrong usage in main.
void fail(const std::string &message)
{
    std::fprintf(stderr, "ostrelLoadClient: %s\n", message.c_str());
    std::exit(1);
}

// Takes ca_pend_io results as well as request results: a timeout there is not ECA_NORMAL either
// and ends the run.
void check(int status, const std::string &what)
{
    if (status != ECA_NORMAL)
        fail(what + ": " + ca_message(status));
}

/* Connects to every name at once; fails unless all connect in time. */
std::vector<chid> connect(const std::vector<std::string> &names)
{
    // The result has the order of names, which callers rely on when they index channels by
    // position. The vector gets its full size first because ca_create_channel writes each chid
    // into its element.
    std::vector<chid> channels(names.size());
    for (std::size_t index = 0; index < names.size(); index++)
        check(ca_create_channel(names[index].c_str(), NULL, NULL,
                                CA_PRIORITY_DEFAULT, &channels[index]),
              "cannot create a channel for " + names[index]);
    // The channels have no connection callback, so ca_pend_io waits for them to connect. If it
    // gives up, the loop looks for the first channel still unconnected to name it in the message.
    if (ca_pend_io(connectSeconds) != ECA_NORMAL)
        for (std::size_t index = 0; index < names.size(); index++)
            if (ca_state(channels[index]) != cs_conn)
                fail("cannot connect to " + names[index]);
    return channels;
}

/* Each prefix's fields in turn: prefix 0's, then prefix 1's, ... */
std::vector<std::string> names(char **prefixes, int count,
                               const char *const *fields,
                               std::size_t fieldCount)
{
    // Field f of prefix p lands at p * fieldCount + f, and monitor and counters find their results
    // with the same formula. With three fields, field 2 of prefix 1 is at 1 * 3 + 2 = 5.
    std::vector<std::string> result;
    for (int prefix = 0; prefix < count; prefix++)
        for (std::size_t field = 0; field < fieldCount; field++)
            result.push_back(std::string(prefixes[prefix]) + fields[field]);
    return result;
}

/* Updates received on one channel. */
struct Subscription {
    Subscription() : lock(NULL), updates(0) {}
    // One mutex shared by all subscriptions, set by monitor before it subscribes.
    epicsMutexId lock;
    // Guarded by lock, since onUpdate increments it on a CA library thread while monitor prints
    // from the main thread.
    unsigned long updates;
};

// Runs on a thread of the CA library, because monitor's context enables preemptive callbacks.
// Events with an error status are not counted. The first event of a new subscription carries the
// current value and does count, so a record that never changes still shows one update.
void onUpdate(struct event_handler_args args)
{
    Subscription *subscription = static_cast<Subscription *>(args.usr);
    if (args.status != ECA_NORMAL)
        return;
    epicsMutexLock(subscription->lock);
    subscription->updates++;
    epicsMutexUnlock(subscription->lock);
}

int monitor(char **prefixes, int count)
{
    // Started before the context is created, so that the client library can register with a
    // repeater in this process.
    if (!epicsThreadCreate("caRepeater", epicsThreadPriorityLow,
                           epicsThreadGetStackSize(epicsThreadStackMedium),
                           caRepeaterThread, NULL))
        fail("cannot start the CA repeater thread");
    check(ca_context_create(ca_enable_preemptive_callback),
          "cannot create a CA context");
    const char *fields[] = {"spectrum", "totalPressure", "highMassPressure"};
    const std::size_t fieldCount = sizeof fields / sizeof fields[0];
    const std::vector<std::string> channelNames =
        names(prefixes, count, fields, fieldCount);
    const std::vector<chid> channels = connect(channelNames);
    // Sized once and not resized later: each subscription keeps a pointer to its element, and
    // growing the vector would move the elements under the callbacks.
    std::vector<Subscription> subscriptions(channels.size());
    const epicsMutexId lock = epicsMutexMustCreate();
    // Asking for the channel's own element count makes each spectrum update carry the whole array,
    // while the two sums have one element. The mutex is stored first because the callback may run
    // as soon as the subscription exists.
    for (std::size_t index = 0; index < channels.size(); index++) {
        subscriptions[index].lock = lock;
        check(ca_create_subscription(DBR_DOUBLE,
                                     ca_element_count(channels[index]),
                                     channels[index], DBE_VALUE | DBE_ALARM,
                                     onUpdate, &subscriptions[index], NULL),
              "cannot subscribe to " + channelNames[index]);
    }
    // Subscription requests are only buffered until now; the main thread makes no other CA call
    // that would send them before it blocks on standard input.
    check(ca_flush_io(), "cannot subscribe");
    std::printf("{\"connected\": %lu}\n", (unsigned long)channels.size());
    // Standard output to a pipe is buffered, so without the flush a parent waiting for this line
    // would not see it while monitor runs.
    std::fflush(stdout);

    char line[256];
    // The text read is ignored and only end of input matters, so a line longer than the buffer
    // just takes more passes.
    while (std::fgets(line, sizeof line, stdin))
        ;

    // Held over the whole printout so that all counts belong to one moment. It is released before
    // the context is destroyed, since a callback waiting for it could otherwise hold up the
    // shutdown.
    epicsMutexLock(lock);
    for (int prefix = 0; prefix < count; prefix++) {
        std::printf("{\"prefix\": \"%s\"", prefixes[prefix]);
        for (std::size_t field = 0; field < fieldCount; field++)
            std::printf(", \"%s\": %lu", fields[field],
                        subscriptions[prefix * fieldCount + field].updates);
        std::printf("}\n");
    }
    epicsMutexUnlock(lock);
    std::fflush(stdout);
    // Comes before the return, which frees the subscriptions the callbacks point to.
    ca_context_destroy();
    return 0;
}

/* A pressure for each mass that changes from sweep to sweep, so that both
 * sums of every sweep differ from those of the sweep before. */
double stressPressure(long mass, unsigned long sweep)
{
    // The mass term grows by a thousandth per mass and the sweep term by a thousandth per sweep,
    // repeating after 1000 sweeps. At mass 0, sweep 999 gives 1.999e-9 and sweep 1000 gives 1e-9
    // again, so neighbouring sweeps differ at the wrap too.
    return 1e-9 * (1.0 + 1e-3 * double(mass)) *
           (1.0 + 1e-3 * double(sweep % 1000));
}

// Reads on a thread of its own because fgets blocks, while stress has to keep putting.
void signalAtEndOfInput(void *stopEvent)
{
    char line[256];
    while (std::fgets(line, sizeof line, stdin))
        ;
    epicsEventSignal(static_cast<epicsEventId>(stopEvent));
}

int stress(const char *prefix)
{
    check(ca_context_create(ca_enable_preemptive_callback),
          "cannot create a CA context");
    std::vector<std::string> channelNames;
    channelNames.push_back(std::string(prefix) + "mass");
    channelNames.push_back(std::string(prefix) + "pressure");
    channelNames.push_back(std::string(prefix) + "loadReadings");
    channelNames.push_back(std::string(prefix) + "spectrum");
    const std::vector<chid> channels = connect(channelNames);
    // The spectrum channel is opened only for its element count, which sets the range of masses.
    const long nelm = long(ca_element_count(channels[3]));

    const epicsEventId stop = epicsEventMustCreate(epicsEventEmpty);
    if (!epicsThreadCreate("stdin", epicsThreadPriorityLow,
                           epicsThreadGetStackSize(epicsThreadStackSmall),
                           signalAtEndOfInput, stop))
        fail("cannot start a thread");
    unsigned long readings = 0, sweeps = 0;
    // The stop event is tested between passes, so a started pass is always finished and readings
    // is a multiple of nelm. Three passes at nelm 101 give 303 readings and 3 sweeps.
    while (epicsEventTryWait(stop) != epicsEventWaitOK) {
        for (long mass = 0; mass < nelm; mass++) {
            const double massNumber = double(mass);
            const double pressure = stressPressure(mass, sweeps);
            // The mass goes before the pressure, as it says which reading the pressure belongs to.
            check(ca_put(DBR_DOUBLE, channels[0], &massNumber),
                  "cannot put the mass");
            check(ca_put(DBR_DOUBLE, channels[1], &pressure),
                  "cannot put the pressure");
            readings++;
            // Mass 1 ends a sweep, so the count moves on here and not at the end of the pass.
            // Masses 2 to nelm-1 of this pass and masses 0 and 1 of the next then share one sweep
            // number in stressPressure.
            if (mass == 1)
                sweeps++;
        }
    }
    /* The IOC answers after it has processed every put before. */
    double iocReadings = 0.0;
    check(ca_get(DBR_DOUBLE, channels[2], &iocReadings), "cannot get");
    // Also sends what is still buffered. iocReadings holds the reply only once this has succeeded.
    check(ca_pend_io(replySeconds), "no reply from the IOC");
    std::printf("{\"prefix\": \"%s\", \"readings\": %lu, \"sweeps\": %lu, "
                "\"ioc_readings\": %.0f}\n",
                prefix, readings, sweeps, iocReadings);
    ca_context_destroy();
    return 0;
}

int counters(char **prefixes, int count)
{
    check(ca_context_create(ca_enable_preemptive_callback),
          "cannot create a CA context");
    const char *fields[] = {"loadReadings", "loadSweepsFed", "sweepCount",
                            "loadSums"};
    const std::size_t fieldCount = sizeof fields / sizeof fields[0];
    const std::vector<std::string> channelNames =
        names(prefixes, count, fields, fieldCount);
    const std::vector<chid> channels = connect(channelNames);
    // Must keep its size until ca_pend_io returns, because the replies are written straight into
    // its elements.
    std::vector<double> values(channels.size());
    // The gets are queued and completed by one wait, instead of a round trip each. They remain
    // separate reads, so counters of a running feed may be some readings apart.
    for (std::size_t index = 0; index < channels.size(); index++)
        check(ca_get(DBR_DOUBLE, channels[index], &values[index]),
              "cannot get " + channelNames[index]);
    check(ca_pend_io(replySeconds), "no reply from the IOC");
    for (int prefix = 0; prefix < count; prefix++) {
        std::printf("{\"prefix\": \"%s\"", prefixes[prefix]);
        for (std::size_t field = 0; field < fieldCount; field++)
            std::printf(", \"%s\": %.0f", fields[field],
                        values[prefix * fieldCount + field]);
        std::printf("}\n");
    }
    ca_context_destroy();
    return 0;
}

// Shared by freeze and the callbacks of its puts: lock guards pending and failed, and done is
// signalled once by the last callback.
struct PutsPending {
    PutsPending()
        : lock(epicsMutexMustCreate()),
          done(epicsEventMustCreate(epicsEventEmpty)), pending(0), failed(false)
    {
    }
    epicsMutexId lock;
    epicsEventId done;
    std::size_t pending;
    bool failed;
};

// A refused put is recorded but still counted down, so freeze can tell a refusal from an IOC that
// does not answer. With three puts, pending goes 3, 2, 1, 0 and only the third callback signals.
void onPut(struct event_handler_args args)
{
    PutsPending *puts = static_cast<PutsPending *>(args.usr);
    epicsMutexLock(puts->lock);
    if (args.status != ECA_NORMAL)
        puts->failed = true;
    if (--puts->pending == 0)
        epicsEventSignal(puts->done);
    epicsMutexUnlock(puts->lock);
}

int freeze(char **prefixes, int count)
{
    check(ca_context_create(ca_enable_preemptive_callback),
          "cannot create a CA context");
    // A record with DISP set refuses client puts to its other fields, but DISP itself stays
    // writable, so the feed can be allowed again.
    const char *const disableField = "pressure.DISP";
    const std::vector<chid> channels =
        connect(names(prefixes, count, &disableField, 1));
    PutsPending puts;
    // Set before the first put is issued: a callback may run at once, and decrementing an unsigned
    // zero would wrap.
    puts.pending = channels.size();
    const dbr_char_t disabled = 1;
    for (std::size_t index = 0; index < channels.size(); index++)
        check(ca_array_put_callback(DBR_CHAR, 1, channels[index], &disabled,
                                    onPut, &puts),
              "cannot put");
    check(ca_flush_io(), "cannot put");
    if (epicsEventWaitWithTimeout(puts.done, replySeconds) != epicsEventWaitOK)
        fail("the IOC did not complete the puts");
    // Read without the lock because the event says that the last callback has made its change.
    if (puts.failed)
        fail("the IOC refused a put");
    ca_context_destroy();
    return 0;
}

const char usage[] = "usage: ostrelLoadClient monitor PREFIX...\n"
                     "       ostrelLoadClient stress PREFIX\n"
                     "       ostrelLoadClient counters PREFIX...\n"
                     "       ostrelLoadClient freeze PREFIX...\n";

} // namespace

int main(int argc, char *argv[])
{
    // Without arguments the command is empty and matches nothing, so the usage is printed. A
    // command with the wrong number of prefixes ends there too; stress takes exactly one.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "monitor" && argc > 2)
        return monitor(argv + 2, argc - 2);
    if (command == "stress" && argc == 3)
        return stress(argv[2]);
    if (command == "counters" && argc > 2)
        return counters(argv + 2, argc - 2);
    if (command == "freeze" && argc > 2)
        return freeze(argv + 2, argc - 2);
    std::fputs(usage, stderr);
    return 2;
}
