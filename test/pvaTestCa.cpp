/*
 * Reads a PV's value, alarm and time stamp over Channel Access, compares two such readings and
 * turns one into text. caClientStart has to come before readOverCa: it enables preemptive
 * callbacks, so getDone can run on a CA thread while the test thread sleeps on an event. A Get on
 * the stack of readOverCa carries the result from one thread to the other.
 */
#include <cmath>
#include <sstream>

#include <cadef.h>
#include <epicsEvent.h>
#include <epicsUnitTest.h>

#include "pvaTestCa.h"

static bool sameValue(double a, double b)
{
    // NaN counts as equal to NaN, so two readings of the same undefined value match.
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool operator==(const Reading &a, const Reading &b)
{
    if (a.values.size() != b.values.size())
        return false;
    for (size_t index = 0; index < a.values.size(); index++)
        if (!sameValue(a.values[index], b.values[index]))
            return false;
    return a.severity == b.severity && a.status == b.status &&
           a.stamp.secPastEpoch == b.stamp.secPastEpoch &&
           a.stamp.nsec == b.stamp.nsec;
}

std::string describe(const Reading &reading)
{
    std::ostringstream text;
    // 17 significant digits tell any two different doubles apart.
    text.precision(17);
    text << reading.values.size() << " values [";
    for (size_t index = 0; index < reading.values.size() && index < 3; index++)
        text << (index ? ", " : "") << reading.values[index];
    // Values 1 to 5 print as "5 values [1, 2, 3, ...]"; exactly three close without the dots.
    text << (reading.values.size() > 3 ? ", ...]" : "]") << " severity "
         << reading.severity << " status " << reading.status << " time "
         << reading.stamp.secPastEpoch << "." << reading.stamp.nsec;
    return text.str();
}

void caClientStart()
{
    if (ca_context_create(ca_enable_preemptive_callback) != ECA_NORMAL)
        testAbort("cannot start a CA client");
}

void caClientStop()
{
    ca_context_destroy();
}

namespace
{
struct Get {
    epicsEventId done;
    Reading reading;
    bool ok;
};

void getDone(struct event_handler_args args)
{
    Get *get = static_cast<Get *>(args.usr);
    get->ok = args.status == ECA_NORMAL && args.dbr;
    if (get->ok) {
        const struct dbr_time_double *value =
            static_cast<const struct dbr_time_double *>(args.dbr);
        // The elements lie one after another from value on, so its address starts an array of
        // args.count.
        const dbr_double_t *first = &value->value;
        get->reading.values.assign(first, first + args.count);
        get->reading.severity = value->severity;
        get->reading.status = value->status;
        get->reading.stamp = value->stamp;
    }
    // Signalled after a failure too, so the waiting thread wakes at once and finds ok false.
    epicsEventSignal(get->done);
}
} // namespace

Reading readOverCa(const std::string &pv)
{
    chid channel;
    // With no connection handler given, ca_pend_io itself waits for the channel to connect.
    if (ca_create_channel(pv.c_str(), NULL, NULL, CA_PRIORITY_DEFAULT,
                          &channel) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL)
        testAbort("no CA connection to %s", pv.c_str());
    Get get;
    get.done = epicsEventMustCreate(epicsEventEmpty);
    get.ok = false;
    /* A count of 0 asks for the current length. */
    if (ca_array_get_callback(DBR_TIME_DOUBLE, 0, channel, getDone, &get) !=
            ECA_NORMAL ||
        ca_flush_io() != ECA_NORMAL ||
        epicsEventWaitWithTimeout(get.done, 5.0) != epicsEventWaitOK || !get.ok)
        testAbort("CA get of %s failed", pv.c_str());
    epicsEventDestroy(get.done);
    ca_clear_channel(channel);
    return get.reading;
}
