/* The analyser path: ostrel-analyser and the example IOC's st-stream.cmd
 * and st-sweep.cmd as child processes, over Channel Access on loopback
 * (ports OSTREL_PORT_STREAM_* of ostrelTestPorts.h). A recorded scan gives
 * the same sums bit for bit in both dialects and over a serial line; the
 * controls, their refusals, a dropped connection, bad lines and a stall;
 * the emulator on its own. The rates are ostrelAnalyserRateTest's. Three
 * programs run these cases side by side: ostrelStreamTest,
 * ostrelStreamControlTest and (the stall) ostrelAnalyserLinkTest. */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsEvent.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAnalyserTestSupport.h"
#include "ostrelExampleIoc.h"
#include "ostrelStreamCases.h"
#include "ostrelTestEnv.h"
#include "ostrelVersion.h"

namespace
{

const char *scriptOf(bool sweep)
{
    return sweep ? "st-sweep.cmd" : "st-stream.cmd";
}

// Keeps the updates in their order and drops those that are NaN. A NaN is unequal to everything,
// itself included, so a single one left in would make the comparison with the model's sums fail.
std::vector<double> soundValues(const CaMonitor &monitor)
{
    std::vector<double> values;
    for (size_t i = 0; i < monitor.updates.size(); i++)
        if (!std::isnan(monitor.updates[i].value()))
            values.push_back(monitor.updates[i].value());
    return values;
}

/* The PVs the analyser page names (ostrelAnalyser.bob, read by the display
 * test's bobPvs.py) that the running IOC does not serve; "?" when the
 * display cannot be read. */
std::vector<std::string> analyserPageUnserved()
{
    // Standard error is joined to the output, so a message from the script arrives as a line that
    // does not start with "pv " and marks the whole reading as failed.
    const std::string command = "python3 '" + exampleFixtureDir() +
                                "/bobPvs.py' '" + exampleTop() +
                                "/op/bob/ostrelAnalyser.bob' P=RGA: 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::vector<std::string> names;
    char line[512];
    bool clean = pipe != NULL;
    while (pipe && fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // For a line of nothing but newlines find_last_not_of returns npos, and npos + 1 is 0, so
        // the whole text is erased and the line counts as unclean.
        text.erase(text.find_last_not_of("\n") + 1);
        // The name is whatever follows the last space: "pv RGA:health" gives RGA:health.
        const size_t name = text.rfind(' ');
        if (text.compare(0, 3, "pv ") == 0 && name != std::string::npos)
            names.push_back(text.substr(name + 1));
        else
            clean = false;
    }
    // pclose stands before the other conditions so that an open pipe is closed and its process
    // waited for whatever the lines held. The caller expects an empty list, so the "?" turns a
    // failure to read the display into a failed test. No names at all counts as a failure too.
    if (!pipe || pclose(pipe) != 0 || !clean || names.empty())
        return std::vector<std::string>(1, "?");
    std::vector<chid> channels(names.size());
    // The channels are all created first and then share one wait of at most 10 s. Creating and
    // waiting for them one at a time could cost 10 s for each missing PV.
    for (size_t i = 0; i < names.size(); i++)
        ca_create_channel(names[i].c_str(), NULL, NULL, CA_PRIORITY_DEFAULT,
                          &channels[i]);
    ca_pend_io(10.0);
    std::vector<std::string> missing;
    for (size_t i = 0; i < names.size(); i++) {
        // The state has to be read before the channel is cleared, as the id may not be used
        // afterwards.
        if (ca_state(channels[i]) != cs_conn)
            missing.push_back(names[i]);
        ca_clear_channel(channels[i]);
    }
    return missing;
}

/* A recorded scan replayed through the emulator in either dialect: every
 * sweep's sums are, bit for bit, those of the readings it holds; the
 * settings reached the analyser and came back. */
} // namespace

void testReplay(bool sweep)
{
    const char *dialect = sweep ? "sweep" : "stream";
    testDiag("--- a recorded scan, %s dialect: the sums bit for bit", dialect);
    // The same scan goes two ways: into a file that the emulator plays back, and into the model,
    // whose totals and high-mass sums are what the IOC must arrive at. To the emulator the whole
    // file of 400 readings is one sweep, hence --sweeps 1.
    const std::vector<Reading> scan = recordedScan(4);
    writeScan("ostrelStreamScan.txt", scan);
    Model model;
    model.feed(scan);

    Emulator emulator(sweep ? OSTREL_PORT_STREAM_ANALYSER_SWEEP
                            : OSTREL_PORT_STREAM_ANALYSER_REPLAY);
    emulator.start(std::string("--readings ostrelStreamScan.txt --sweeps 1 "
                               "--late 0.05 --dialect ") +
                   dialect);
    ExampleIoc ioc(sweep ? OSTREL_PORT_STREAM_SWEEP
                         : OSTREL_PORT_STREAM_REPLAY);
    startAnalyserIoc(ioc, emulator, scriptOf(sweep));
    CaClient client;
    // Monitors are used here because each sweep's sum is wanted; a get at the end would show only
    // the last.
    CaMonitor totals(client.channel("RGA:totalPressure"));
    CaMonitor highs(client.channel("RGA:highMassPressure"));
    CaValue last;
    // The readings must come to the exact number sent. The sweeps are waited for only if they did,
    // so a failure does not cost the second wait as well.
    const bool all = caWaitFor(client.channel("RGA:analyserReadings"),
                               equals(double(scan.size())), 20, last) &&
                     caWaitFor(client.channel("RGA:sweepCount"),
                               atLeast(double(model.totals.size())), 5, last);
    testOk(all, "%s: all %u readings and %u sweeps arrive (sweepCount %g)",
           dialect, unsigned(scan.size()), unsigned(model.totals.size()),
           last.value());
    // The counts may reach the client before the last sums do, so the monitors get another half
    // second.
    caSettle(0.5);
    const std::vector<double> gotTotals = soundValues(totals);
    const std::vector<double> gotHighs = soundValues(highs);
    // Comparing the vectors checks their length as well as each value, so a sweep lost or posted
    // twice fails as surely as a wrong sum.
    testOk(gotTotals == model.totals,
           "%s: every total pressure is the sum of the readings sent (%u of "
           "%u)",
           dialect, unsigned(gotTotals.size()), unsigned(model.totals.size()));
    testOk(gotHighs == model.highs,
           "%s: every high-mass sum is the sum of the readings sent (%u of "
           "%u)",
           dialect, unsigned(gotHighs.size()), unsigned(model.highs.size()));
    // Seventeen significant digits are enough to tell any two different doubles apart, so a
    // difference in the last bit shows in the output.
    for (size_t i = 0; i < gotTotals.size() && i < model.totals.size(); i++)
        if (gotTotals[i] != model.totals[i])
            testDiag("sweep %u: total %.17g, expected %.17g", unsigned(i + 1),
                     gotTotals[i], model.totals[i]);
    // The end of the file shows differently in the two dialects. In the stream dialect the
    // analyser stops by itself and the scanning readback falls to 0; in the sweep dialect each
    // sweep is asked for, so the end shows only in the answer to the next request.
    if (!sweep) {
        CaValue scanning;
        testOk(caWaitFor(client.channel("RGA:scanningRbv"), equals(0), 5,
                         scanning),
               "stream: the analyser says it stopped at the end of the file");
    } else {
        caWaitFor(client.channel("RGA:analyserError"), severityIs(2), 10, last);
        testOk(getText(client, "RGA:analyserError") == "the scan has ended" &&
                   last.severity == 2,
               "sweep: the next request's ERR is shown, MAJOR (%s)",
               getText(client, "RGA:analyserError").c_str());
    }
    // Accounts for each line received. In the stream dialect a reading is a line of its own, so
    // the lines are the replies plus 400. In the sweep dialect the readings come inside replies,
    // so lines and replies are equal.
    testOk(getValue(client, "RGA:analyserLines") ==
                   getValue(client, "RGA:analyserReplies") +
                       (sweep ? 0 : double(scan.size())) &&
               getValue(client, "RGA:malformedLines") == 0 &&
               getValue(client, "RGA:readingsRejected") == 0,
           "%s: every line a reading or a reply, none malformed, no "
           "reading rejected",
           dialect);
    static const char *const counts[] = {
        "RGA:analyserLines", "RGA:analyserReadings", "RGA:analyserReplies",
        "RGA:malformedLines"};
    std::string types;
    bool typed = true;
    for (size_t i = 0; i < sizeof counts / sizeof counts[0]; i++) {
        // The RTYP field gives the name of a record's type, which makes the type visible to a
        // Channel Access client.
        const std::string type =
            caGetString(client.channel(std::string(counts[i]) + ".RTYP"));
        typed = typed && type == OSTREL_COUNT_TYPE;
        types += " " + type;
    }
    testOk(typed, "%s: the driver's four counts are " OSTREL_COUNT_TYPE " (%s)",
           dialect, types.c_str());
    // A record that has never been given a value is in alarm, so severity 0 on each of these shows
    // that the analyser's answers really reached them.
    const char *defined[] = {"RGA:firstMassRbv", "RGA:lastMassRbv",
                             "RGA:scanRateRbv", "RGA:analyserId",
                             "RGA:scanningRbv"};
    bool allDefined = true;
    for (size_t i = 0; i < sizeof defined / sizeof defined[0]; i++)
        allDefined =
            allDefined && caGet(client.channel(defined[i])).severity == 0;
    testOk(getText(client, "RGA:analyserId") ==
               "ostrel-analyser " OSTREL_VERSION_STRING,
           "%s: the analyser's identification (%s)", dialect,
           getText(client, "RGA:analyserId").c_str());
    testOk(allDefined && getValue(client, "RGA:firstMassRbv") == 1 &&
               getValue(client, "RGA:lastMassRbv") == 100 &&
               getValue(client, "RGA:scanRateRbv") == 100,
           "%s: the readbacks show the settings sent, 1 to 100 at 100/s, "
           "without alarm",
           dialect);
    // The control structure carries units and precision along with the value. Channel Access fills
    // it only by the time ca_pend_io returns ECA_NORMAL, so the fields are read only when units is
    // true, and the message falls back to "?" and -1.
    struct dbr_ctrl_double mass, pressure;
    const bool units = ca_get(DBR_CTRL_DOUBLE, client.channel("RGA:mass"),
                              &mass) == ECA_NORMAL &&
                       ca_get(DBR_CTRL_DOUBLE, client.channel("RGA:pressure"),
                              &pressure) == ECA_NORMAL &&
                       ca_pend_io(5.0) == ECA_NORMAL;
    testOk(units && std::string(mass.units) == "amu" && mass.precision == 0 &&
               std::string(pressure.units) == "Torr",
           "%s: RGA:mass in amu, precision 0, RGA:pressure in Torr (%s, %d, "
           "%s)",
           dialect, units ? mass.units : "?", units ? mass.precision : -1,
           units ? pressure.units : "?");
    testOk(getValue(client, "RGA:analyserConnected") == 1, "%s: connected",
           dialect);
    /* Under the rules file, with this host a tuning host. */
    testOk(ca_write_access(client.channel("RGA:totalPressureHIGH")) &&
               ca_write_access(client.channel("RGA:partial4HIGH")) &&
               ca_write_access(client.channel("RGA:partial4LiveHIGH")) &&
               !ca_write_access(client.channel("RGA:partial4")),
           "%s: a tuning host may write the sums' and the gases' settings, "
           "not the gases",
           dialect);
    // The display names the same PVs whatever the dialect, so it is checked in the stream run
    // alone.
    if (!sweep) {
        const std::vector<std::string> missing = analyserPageUnserved();
        testOk(missing.empty(),
               "the IOC serves every PV of ostrelAnalyser.bob");
        for (size_t i = 0; i < missing.size(); i++)
            testDiag("  not served: %s", missing[i].c_str());
    }
    testOk(emulator.log().find("scan ended after 1 sweeps, 400 readings") !=
               std::string::npos,
           "%s: the emulator sent 400 readings", dialect);
    testOk(ioc.stop() == 0, "%s: the IOC exits cleanly", dialect);
}

/* A pseudo-terminal relayed to a TCP port in a thread of its own: the IOC
 * opens the terminal as its serial line. */
class SerialRelay
{
  public:
    // Sets up both ends completely before the thread starts, since the thread uses both
    // descriptors from its first pass. A failure at any step aborts the whole test program.
    explicit SerialRelay(unsigned port)
        : master(posix_openpt(O_RDWR | O_NOCTTY)), socketFd(-1),
          stopping(false), done(epicsEventMustCreate(epicsEventEmpty))
    {
        // The other side of a pseudo-terminal can be opened only after grantpt and unlockpt, so
        // both must be done before terminal() hands out its name.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            testAbort("no pseudo-terminal: %s", strerror(errno));
        // The IOC and the emulator run as child processes. Without this flag a child started later
        // would inherit the descriptor and hold the terminal open after the relay has closed it;
        // SOCK_CLOEXEC does the same for the socket.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        struct termios raw;
        tcgetattr(master, &raw);
        // Raw mode switches off echo, line editing and the translation of line ends. With them on,
        // the terminal would send bytes back to their sender or change them on the way.
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socketFd < 0 ||
            connect(socketFd, (sockaddr *)&address, sizeof address) != 0)
            testAbort("cannot connect to the emulator: %s", strerror(errno));
        epicsThreadMustCreate("serialRelay", epicsThreadPriorityMedium,
                              epicsThreadGetStackSize(epicsThreadStackSmall),
                              relay, this);
    }
    // The order matters: the thread is told to stop, then waited for, and only then are the
    // descriptors closed that it polls. It looks at the flag at least every 100 ms when idle, so
    // the 5 s only bound the wait for a thread that is stuck.
    ~SerialRelay()
    {
        stopping = true;
        epicsEventWaitWithTimeout(done, 5.0);
        close(socketFd);
        close(master);
    }
    std::string terminal() const
    {
        // ptsname returns a buffer of its own that a later call may overwrite; the return type
        // copies it into a string.
        return ptsname(master);
    }

  private:
    // Declared without a body to forbid copies: a second object would close the same descriptors
    // again.
    SerialRelay(const SerialRelay &);
    SerialRelay &operator=(const SerialRelay &);

    /* Bytes each way, as each side takes them. */
    static void relay(void *arg)
    {
        SerialRelay *self = static_cast<SerialRelay *>(arg);
        char buffer[4096];
        while (!self->stopping) {
            pollfd ready[2] = {{self->master, POLLIN, 0},
                               {self->socketFd, POLLIN, 0}};
            // The timeout of 100 ms lets the loop look at stopping even when no bytes come.
            if (poll(ready, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2; i++) {
                if (!(ready[i].revents & POLLIN))
                    continue;
                // Index 0 carries bytes from the terminal to the socket, index 1 from the socket
                // to the terminal. At an end or an error got is 0 or below, and the loop that
                // writes is not entered.
                const ssize_t got = read(ready[i].fd, buffer, sizeof buffer);
                const int to = i == 0 ? self->socketFd : self->master;
                for (ssize_t sent = 0; got > 0 && sent < got;) {
                    // A write may take only part of the bytes: if 1000 of 4096 are taken, the next
                    // write starts at byte 1000 with 3096 left. When a write fails the rest of
                    // this buffer is dropped.
                    const ssize_t n = write(to, buffer + sent, got - sent);
                    if (n <= 0)
                        break;
                    sent += n;
                }
            }
        }
        // This must stay the thread's last use of self, as the destructor goes on and the object
        // disappears once the event is signalled.
        epicsEventSignal(self->done);
    }

    int master;
    int socketFd;
    // Set by the destructor in one thread and read by the relay in another; volatile makes the
    // loop read it afresh on each pass.
    volatile bool stopping;
    epicsEventId done;
};

/* The same recorded scan over a serial line: the driver needs nothing of
 * TCP. */
void testSerialLine()
{
    testDiag("--- a recorded scan over a serial line");
    const std::vector<Reading> scan = recordedScan(4);
    writeScan("ostrelStreamSerialScan.txt", scan);
    Model model;
    model.feed(scan);
    Emulator emulator(OSTREL_PORT_STREAM_ANALYSER_SERIAL);
    emulator.start("--readings ostrelStreamSerialScan.txt --sweeps 1");
    SerialRelay relay(emulator.port());
    // The IOC learns the terminal's name from its environment, which it takes over when it starts.
    // So the relay has to exist, and the variable be set, before ioc.start.
    setenv("OSTREL_ANALYSER_TTY", relay.terminal().c_str(), 1);
    ExampleIoc ioc(OSTREL_PORT_STREAM_SERIAL);
    ioc.start(exampleFixtureDir(), "ostrelAnalyserSerial.cmd");
    CaClient client;
    CaMonitor totals(client.channel("RGA:totalPressure"));
    CaValue value, readings;
    const bool all = caWaitFor(client.channel("RGA:analyserReadings"),
                               equals(double(scan.size())), 20, readings);
    testOk(all && caWaitFor(client.channel("RGA:sweepCount"),
                            atLeast(double(model.totals.size())), 5, value),
           "serial: all %u readings arrive (%g, %g sweeps, %g lines, %g "
           "malformed)",
           unsigned(scan.size()), readings.value(), value.value(),
           getValue(client, "RGA:analyserLines"),
           getValue(client, "RGA:malformedLines"));
    caSettle(0.5);
    testOk(soundValues(totals) == model.totals &&
               getValue(client, "RGA:malformedLines") == 0,
           "serial: every total pressure is the sum of the readings sent");
    // The readings only prove the direction from the analyser to the IOC. A setting that comes
    // back as a readback proves the other direction too.
    caPut(client.channel("RGA:lastMass"), 50);
    testOk(caWaitFor(client.channel("RGA:lastMassRbv"), equals(50), 5, value),
           "serial: a control reaches the analyser and its readback follows");
    testOk(ioc.stop() == 0, "serial: the IOC exits cleanly");
}

/* The controls command the analyser, which refuses what it cannot do; a
 * dropped connection raises the alarms, nothing is stored, and a
 * restarted analyser clears them without an IOC restart, with the
 * settings sent again. */
void testControlAndReconnect()
{
    testDiag("--- controls, refusals, a dropped connection and a restart");
    Emulator emulator(OSTREL_PORT_STREAM_ANALYSER_CONTROL);
    emulator.start("");
    ExampleIoc ioc(OSTREL_PORT_STREAM_CONTROL);
    startAnalyserIoc(ioc, emulator, "st-stream.cmd");
    CaClient client;
    chid first = client.channel("RGA:firstMass");
    chid last = client.channel("RGA:lastMass");
    chid rate = client.channel("RGA:scanRate");
    chid scanning = client.channel("RGA:scanning");
    chid mass = client.channel("RGA:mass");
    chid readings = client.channel("RGA:analyserReadings");
    chid error = client.channel("RGA:analyserError");
    CaValue value;

    /* A rate that is not a whole number, as the analyser takes it. */
    const double fractionalRate = 50.25;
    // 50.25 is 201/4 and so exact in binary, which is why its readback can be compared with equals
    // and no tolerance.
    caPut(first, 10);
    caPut(last, 20);
    caPut(rate, fractionalRate);
    testOk(
        caWaitFor(client.channel("RGA:firstMassRbv"), equals(10), 5, value) &&
            caWaitFor(client.channel("RGA:lastMassRbv"), equals(20), 5,
                      value) &&
            caWaitFor(client.channel("RGA:scanRateRbv"), equals(fractionalRate),
                      5, value),
        "the analyser takes the range 10 to 20 and 50.25 readings/s (%.17g)",
        value.value());
    // Readings of the old range may still be on their way when the readbacks change; the pause
    // lets them pass before the masses are judged.
    caSettle(0.3);
    size_t massReadings = 0;
    testOk(readsMassesWithin(mass, 60, 5.0, 10, 20, &massReadings),
           "then reads masses 10 to 20 only (%u readings)",
           unsigned(massReadings));

    /* Refusals: each shown with MAJOR on RGA:analyserError and on its
     * control, the readback unchanged; another setting taken leaves both,
     * the refused one taken again clears them. A rate of 0 or below goes
     * to the analyser as written. */
    static const struct {
        // Each row gives a PV and the value the analyser must refuse, the exact text expected, and
        // another PV with a valid value. That other value is the one already in force, so writing
        // it changes no readback.
        const char *pv;
        double value;
        const char *error;
        const char *other;
        double otherValue;
    } refusals[] = {
        {"RGA:firstMass", 30, "FIRST 30 is above LAST 20", "RGA:scanRate",
         fractionalRate},
        {"RGA:lastMass", 5, "LAST 5 is below FIRST 10", "RGA:scanRate",
         fractionalRate},
        {"RGA:scanRate", 0,
         "RATE needs readings per second from 0.1 to 1000000, not '0'",
         "RGA:firstMass", 10},
        {"RGA:scanRate", -5,
         "RATE needs readings per second from 0.1 to 1000000, not '-5'",
         "RGA:lastMass", 20},
    };
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
        chid refused = client.channel(refusals[i].pv);
        caPut(refused, refusals[i].value);
        // The severity is waited for before the text is read, so that a text is compared only once
        // the refusal has arrived.
        const bool shown =
            caWaitFor(error, severityIs(2), 5, value) &&
            getText(client, "RGA:analyserError") == refusals[i].error;
        testOk(shown, "%s %g refused: analyserError '%s', MAJOR",
               refusals[i].pv, refusals[i].value,
               getText(client, "RGA:analyserError").c_str());
        testOk(caWaitFor(refused, severityIs(2), 5, value) &&
                   value.status == WRITE_ALARM,
               "%s MAJOR WRITE (%d)", refusals[i].pv, value.status);
        testOk(getValue(client, "RGA:firstMassRbv") == 10 &&
                   getValue(client, "RGA:lastMassRbv") == 20 &&
                   getValue(client, "RGA:scanRateRbv") == fractionalRate,
               "and the analyser keeps 10 to 20 at 50.25/s");
        caPut(client.channel(refusals[i].other), refusals[i].otherValue);
        // The check below is that something does not change, so there is no event to wait for. The
        // fixed pause gives the driver time to handle the write.
        caSettle(0.5);
        testOk(caGet(error).severity == 2 &&
                   getText(client, "RGA:analyserError") == refusals[i].error &&
                   caGet(refused).severity == 2 &&
                   caGet(client.channel(refusals[i].other)).severity == 0,
               "%s taken: the refusal of %s still shown, on it alone",
               refusals[i].other, refusals[i].pv);
        // Writing all three settings covers whichever was refused in this row. It also restores
        // the state the next row relies on: "LAST 5 is below FIRST 10" is the answer only while
        // FIRST is 10.
        caPut(first, 10);
        caPut(last, 20);
        caPut(rate, fractionalRate);
        testOk(caWaitFor(error, severityIs(0), 5, value) &&
                   getText(client, "RGA:analyserError").empty() &&
                   caWaitFor(refused, severityIs(0), 5, value),
               "taken again: the alarms clear, the text is gone");
    }
    /* Above what the IOC keeps up with: refused by the driver. */
    caPut(rate, 200000);
    // The severity tells who refused: MAJOR (2) for the analyser's refusals above, INVALID (3) for
    // the driver's. The empty analyserError and the old readback confirm that the analyser was not
    // asked.
    testOk(caWaitFor(rate, severityIs(3), 5, value) &&
               value.status == WRITE_ALARM &&
               getValue(client, "RGA:scanRateRbv") == fractionalRate &&
               getText(client, "RGA:analyserError").empty(),
           "a rate of 200000: RGA:scanRate INVALID WRITE, nothing sent");
    caPut(rate, fractionalRate);

    caPut(scanning, 0);
    testOk(caWaitFor(client.channel("RGA:scanningRbv"), equals(0), 5, value),
           "scanning Stop: the analyser stops");
    // Readings already under way are let in before the count is taken. At 50.25 a second, an
    // analyser that went on scanning would add about 50 during the following second.
    caSettle(0.3);
    const double stopped = caGet(readings).value();
    caSettle(1.0);
    testOk(caGet(readings).value() == stopped,
           "and no reading arrives while stopped");
    // The range and the rate are set before scanning starts, so no reading is taken with the old
    // ones. At 150 a second a sweep of 100 masses takes about 0.67 s.
    caPut(first, 1);
    caPut(last, 100);
    caPut(rate, 150);
    caPut(scanning, 1);
    chid total = client.channel("RGA:totalPressure");
    testOk(caWaitFor(client.channel("RGA:sweepCount"), atLeast(2), 10, value) &&
               caWaitFor(total, severityIs(0), 5, value),
           "scanning again 1 to 100: sweeps, the sums without alarm");

    chid pressure = client.channel("RGA:pressure");
    chid connected = client.channel("RGA:analyserConnected");
    chid health = client.channel("RGA:health");
    emulator.stop();
    testDiag("the emulator is stopped");
    testOk(caWaitFor(connected, equals(0), 5, value) && value.severity == 3,
           "within 5 s the connection PV reads Disconnected, INVALID");
    // In alarm.h 9 is COMM_ALARM, which sets a lost connection apart from the WRITE and STATE
    // alarms tested elsewhere.
    testOk(caWaitFor(mass, severityIs(3), 5, value) &&
               caGet(pressure).status == 9,
           "the reading is INVALID COMM");
    testOk(caWaitFor(total, severityIs(3), 15, value),
           "the sums go INVALID (status %d)", value.status);
    /* Long before it would go stale (STALE 10 s). */
    chid live = client.channel("RGA:partial18Live");
    testOk(
        caWaitFor(live, severityIs(3), 3, value) && value.status == STATE_ALARM,
        "the live values go INVALID, STATE, at once (status %d)", value.status);
    // The count is taken once the loss has shown, so readings that arrived before it are not held
    // against the check. At 150 a second, the 2 s below would otherwise have brought 300 more.
    const double stored = caGet(readings).value();
    const double rejected =
        caGet(client.channel("RGA:readingsRejected")).value();
    testOk(rejected >= 1, "the alarm reading was rejected (%g)", rejected);
    caSettle(2.0);
    testOk(caGet(readings).value() == stored, "nothing stored while down");
    testOk(caGet(rate).severity == 3 &&
               caGet(client.channel("RGA:scanRateRbv")).severity == 3,
           "the controls and readbacks are INVALID while down");
    // A write while the connection is down must keep the value in the record but leave it INVALID.
    // The kept value matters later, when the settings are sent to the restarted analyser.
    caPut(first, 1);
    testOk(caGet(first).severity == 3 && getValue(client, "RGA:firstMass") == 1,
           "a control written while down does not report success "
           "(severity %d)",
           caGet(first).severity);

    epicsThreadSleep(1.0);
    // The emulator starts again at the same address while the IOC keeps running, so finding it
    // again is left to the driver.
    emulator.start("");
    testDiag("the emulator is running again");
    testOk(caWaitFor(connected, equals(1), 25, value),
           "within 25 s the IOC is connected again");
    testOk(caWaitFor(total, severityIs(0), 10, value) &&
               caGet(health).value() == 0,
           "sweeps come back and the sums lose their alarm");
    testOk(caWaitFor(live, severityIs(0), 5, value),
           "and the live values theirs");
    // The restarted emulator begins with its own default rate of 100, so a readback of 150 can
    // only come from the IOC having sent the setting again.
    testOk(
        caWaitFor(client.channel("RGA:scanRateRbv"), equals(150), 5, value) &&
            caGet(client.channel("RGA:scanningRbv")).value() == 1 &&
            getValue(client, "RGA:firstMassRbv") == 1,
        "the settings were sent again (rate 150, scanning, the first mass "
        "written while down)");
    testOk(caGet(rate).severity == 0 && caGet(scanning).severity == 0 &&
               caGet(first).severity == 0 && caGet(last).severity == 0,
           "and the controls' alarms cleared");
    // Stopping the emulator may cut the line being sent, and the piece may be counted as
    // malformed. Whether it happens depends on timing, so 0 and 1 are both accepted.
    const double malformed =
        caGet(client.channel("RGA:malformedLines")).value();
    testOk(malformed == 0 || malformed == 1,
           "no malformed line counted but the one the stop may cut (%g)",
           malformed);
    testOk(ioc.stop() == 0, "the IOC exits cleanly");
}

/* Bad lines store nothing and are counted, each kind, in each dialect. */
/* Who may write what under the rules file: a setting, the controls and a
 * count, from a host that is only a tuning host and from one that is only
 * a control host. Scanning is put last: Stop ends the readings. */
void testControlAccess()
{
    // The first two groups match the two roles tried below. A PV in the derived group belongs to
    // neither, so a put to it must be refused in both passes.
    enum Group { tuning, control, derived };
    // Each value must differ from what the PV holds already, since a refusal is proved by the
    // value not being there afterwards: firstMass starts at 1 and not 7, and a count of readings
    // is never -1.
    static const struct {
        const char *pv;
        Group group;
        double value;
    } table[] = {
        {"RGA:partial4HIGH", tuning, 2e-7},
        {"RGA:incompleteSeverity", tuning, 2},
        {"RGA:firstMass", control, 7},
        {"RGA:scanRate", control, 77},
        {"RGA:analyserReadings", derived, -1},
        {"RGA:scanning", control, 0},
    };
    static const Group roles[] = {tuning, control};
    const std::string host = thisHost() + ",127.0.0.1";
    for (size_t r = 0; r < sizeof roles / sizeof roles[0]; r++) {
        const Group role = roles[r];
        const char *roleName = role == tuning ? "tuning" : "control";
        testDiag("--- st-stream.cmd from a host that is only a %s host",
                 roleName);
        // Each role gets a new emulator and a new IOC, so a value written in the first pass cannot
        // be found already in place in the second.
        Emulator emulator(OSTREL_PORT_STREAM_ANALYSER_CONTROL);
        emulator.start("");
        ExampleIoc ioc(OSTREL_PORT_STREAM_CONTROL);
        // With the feed hosts empty and the host named in only one of the other two lists, any
        // right it has comes from the role under test.
        ioc.feedHosts = "";
        ioc.tuneHosts = role == tuning ? host : "";
        setenv("OSTREL_ANALYSER", emulator.address().c_str(), 1);
        // The environment belongs to the whole test program and passes to each child it starts. So
        // the variable is removed for the tuning role, and again after the loop for the cases that
        // follow.
        if (role == control)
            setenv("OSTREL_CONTROL_HOSTS", host.c_str(), 1);
        else
            unsetenv("OSTREL_CONTROL_HOSTS");
        ioc.start(exampleBootDir(), "st-stream.cmd");
        CaClient client;
        for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
            const chid channel = client.channel(table[i].pv);
            const bool writable = table[i].group == role;
            // Without write access the Channel Access library itself returns ECA_NOWTACCESS from
            // ca_put. The value is read back as well, so a put must both report the right status
            // and have the right effect.
            const int status = ca_put(DBR_DOUBLE, channel, &table[i].value);
            const double after = caGet(channel).value();
            testOk(writable
                       ? status == ECA_NORMAL && after == table[i].value
                       : status == ECA_NOWTACCESS && after != table[i].value,
                   "%s host: put %s %g %s (%s, now %g)", roleName, table[i].pv,
                   table[i].value, writable ? "taken" : "refused",
                   ca_message(status), after);
        }
    }
    unsetenv("OSTREL_CONTROL_HOSTS");
}

// Runs each kind of bad line in each dialect, four runs with an emulator and an IOC of their own.
// Each run must count exactly the bad lines and keep exactly the readings of the good ones.
void testBadLines()
{
    static const char *const kinds[] = {"malformed", "partial"};
    for (unsigned sweep = 0; sweep < 2; sweep++)
        for (unsigned i = 0; i < 2; i++) {
            const char *dialect = sweep ? "sweep" : "stream";
            testDiag("--- %s lines, %s dialect", kinds[i], dialect);
            Emulator emulator(OSTREL_PORT_STREAM_ANALYSER_BAD);
            /* stream: a bad line after every 10th reading; sweep: every
             * second reply bad. */
            emulator.start(
                std::string("--sweeps 3 --bad-line ") + kinds[i] +
                (sweep ? " --bad-every 2 --dialect sweep" : " --bad-every 10"));
            // The offset runs from 0 (stream, malformed) to 3 (sweep, partial), so this name needs
            // four entries in a row in the list of ports.
            ExampleIoc ioc(OSTREL_PORT_STREAM_BAD_LINES + 2 * sweep + i);
            startAnalyserIoc(ioc, emulator, scriptOf(sweep));
            CaClient client;
            CaValue value;
            /* An operator's alarm on the count, from a tuning host. */
            caPut(client.channel("RGA:malformedLinesHIGH"), 1);
            // Severity 2 is MAJOR. With HIGH at 1 a single bad line raises the alarm, which
            // matters in the sweep dialect, where only one comes.
            caPut(client.channel("RGA:malformedLinesHSV"), 2);
            caPut(client.channel("RGA:scanRate"), 1000);
            // In the stream dialect 3 sweeps of 100 masses give 300 readings, and a bad line after
            // every 10th makes 30. In the sweep dialect the second of 3 replies is bad and its
            // whole sweep is lost, which leaves 200 readings and 1 bad line.
            const double readings = sweep ? 200 : 300;
            const double bad = sweep ? 1 : 30;
            CaValue got;
            const bool all = caWaitFor(client.channel("RGA:analyserReadings"),
                                       equals(readings), 10, got);
            testOk(all && caWaitFor(client.channel("RGA:malformedLines"),
                                    equals(bad), 5, value),
                   "%s, %s: %g readings and the %g bad lines counted (%g, "
                   "%g)",
                   dialect, kinds[i], readings, bad, got.value(),
                   value.value());
            caSettle(0.5);
            testOk(caGet(client.channel("RGA:malformedLines")).severity == 2,
                   "%s, %s: the count's HIGH alarm set over CA is raised",
                   dialect, kinds[i]);
            testOk(getValue(client, "RGA:readingsRejected") == 0 &&
                       getValue(client, "RGA:sweepCount") == (sweep ? 2 : 3) &&
                       getValue(client, "RGA:analyserReadings") == readings,
                   "%s, %s: nothing stored from them (sweeps %g, none "
                   "rejected)",
                   dialect, kinds[i], getValue(client, "RGA:sweepCount"));
            testOk(ioc.stop() == 0, "%s, %s: the IOC exits cleanly", dialect,
                   kinds[i]);
        }
}

/* An analyser whose identification is longer than a string record holds:
 * the test stands in for it, answering ID? alone. */
void testLongIdentity()
{
    testDiag("--- an identification of 200 characters");
    std::string identity = "Example Instruments RGA-200, serial 0001";
    // Each pass appends a space and a copy of the text so far, cut so that the total never passes
    // 200: 40 characters become 81, then 163, and the last pass adds a space and only 36 more. At
    // 199 the copy is empty and just the space is added.
    while (identity.size() < 200)
        identity += " " + identity.substr(0, 199 - identity.size());
    const unsigned port = ostrelTestPort(OSTREL_PORT_STREAM_ANALYSER_IDENTITY);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener is ready before the IOC starts, so its first attempt to connect is taken up.
    // SO_REUSEADDR lets bind succeed although an earlier connection on this port may still linger
    // in the system.
    if (listener < 0 ||
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, (sockaddr *)&address, sizeof address) != 0 ||
        listen(listener, 1) != 0)
        testAbort("cannot listen on port %u: %s", port, strerror(errno));
    char where[32];
    sprintf(where, "127.0.0.1:%u", port);
    setenv("OSTREL_ANALYSER", where, 1);
    ExampleIoc ioc(OSTREL_PORT_STREAM_IDENTITY);
    ioc.start(exampleBootDir(), "st-stream.cmd");

    /* The IOC's connection, and its ID? (within 20 s each). */
    pollfd ready = {listener, POLLIN, 0};
    // accept4 would wait without limit if the IOC never connected, so poll bounds the wait first.
    // A link of -1 skips the reading loop and leaves asked false.
    const int link = poll(&ready, 1, 20000) == 1
                         ? accept4(listener, NULL, NULL, SOCK_CLOEXEC)
                         : -1;
    std::string heard;
    const double until = monotonicSeconds() + 20;
    // The request may arrive in pieces or behind other commands, so it is looked for in all that
    // has been heard: "I" followed by "D?\n" is found as well. Each poll waits at most 100 ms, so
    // the deadline is noticed in time.
    while (link >= 0 && heard.find("ID?\n") == std::string::npos &&
           monotonicSeconds() < until) {
        pollfd input = {link, POLLIN, 0};
        char bytes[256];
        const ssize_t got =
            poll(&input, 1, 100) == 1 ? read(link, bytes, sizeof bytes) : 0;
        if (got < 0)
            break;
        heard.append(bytes, size_t(got));
    }
    const std::string reply = "ID " + identity + "\n";
    // Counts as asked only when the request came and the whole reply was written; a write that
    // took less is a failure.
    const bool asked =
        heard.find("ID?\n") != std::string::npos &&
        write(link, reply.data(), reply.size()) == ssize_t(reply.size());
    testOk(asked, "the IOC connects and asks ID?");
    CaClient client;
    std::string shown;
    // Reads the PV again every 0.1 s, about a hundred times at most, and stops as soon as the
    // whole text is there. If the IOC never asked there is nothing to wait for.
    for (double waited = 0; asked && waited < 10; waited += 0.1) {
        shown = getText(client, "RGA:analyserId");
        if (shown == identity)
            break;
        caSettle(0.1);
    }
    testOk(shown == identity,
           "RGA:analyserId shows all %u characters (%u: '%s')",
           unsigned(identity.size()), unsigned(shown.size()), shown.c_str());
    testOk(ioc.stop() == 0, "identity: the IOC exits cleanly");
    // The connection is kept until the IOC has exited, so that the test does not itself cause a
    // lost connection while the identification is being checked.
    if (link >= 0)
        close(link);
    close(listener);
}

/* A stalled analyser: the connection stays up, but within the reply time
 * (the default 5 s) and a reading's it reads Not answering, the sweep's
 * cause says so, a command it does not answer puts its control in alarm;
 * with $(P)reopenAfter set the driver connects again and the analyser
 * answers. */
void testStall()
{
    testDiag("--- a stalled analyser");
    Emulator emulator(OSTREL_PORT_STREAM_ANALYSER_STALL);
    // 250 readings are two and a half sweeps of 100 masses, so two sweeps are complete when the
    // stall begins in the middle of the third.
    emulator.start("--stall-after 250");
    ExampleIoc ioc(OSTREL_PORT_STREAM_STALL);
    startAnalyserIoc(ioc, emulator, "st-stream.cmd");
    CaClient client;
    CaValue value;
    chid total = client.channel("RGA:totalPressure");
    chid connected = client.channel("RGA:analyserConnected");
    chid health = client.channel("RGA:health");
    chid scanning = client.channel("RGA:scanning");
    testOk(caWaitFor(client.channel("RGA:sweepCount"), atLeast(2), 10, value),
           "sweeps arrive before the stall");
    CaValue stalled;
    caWaitFor(client.channel("RGA:analyserReadings"), atLeast(250), 10,
              stalled);
    // The clock starts when the client sees the 250th reading, the last before the stall, so the
    // time measured is that of the silence.
    const double since = monotonicSeconds();
    const bool notAnswering =
        caWaitFor(connected, equals(2), 10, value) && value.severity == 3;
    const double after = monotonicSeconds() - since;
    testOk(notAnswering,
           "RGA:analyserConnected reads Not answering, INVALID, after %.1f s",
           after);
    // The client sees the last reading a little later than the driver does, so the time measured
    // can fall short of the 5 s reply time. Half a second is allowed for that.
    testOk(after >= 4.5, "not before the reply time (%.1f s)", after);
    const bool named = caWaitFor(health, equals(15), 3, value);
    testOk(named && caGet(total).severity == 3,
           "the sums INVALID, RGA:health 'Analyser not answering' (%g), "
           "before they would go stale",
           value.value());
    caPut(scanning, 0);
    // Here the severity is MAJOR with status STATE: the command was sent and not answered, unlike
    // a refusal, which gives a WRITE alarm. The readback stays at 1 because the analyser has not
    // confirmed the Stop.
    testOk(caWaitFor(scanning, severityIs(2), 10, value) &&
               value.status == STATE_ALARM &&
               getValue(client, "RGA:scanningRbv") == 1,
           "Stop not answered: RGA:scanning MAJOR STATE after the reply time, "
           "the analyser still Scanning (status %d)",
           value.status);
    testOk(getValue(client, "RGA:firstMass") == 1 &&
               caGet(client.channel("RGA:firstMass")).severity == 0,
           "the settings it answered are not in alarm");
    caPut(client.channel("RGA:reopenAfter"), 1);
    // The waits follow the order of the recovery: the connection returns, the Stop given during
    // the stall takes effect at the analyser, and the control loses its alarm.
    testOk(
        caWaitFor(connected, equals(1), 15, value) &&
            caWaitFor(client.channel("RGA:scanningRbv"), equals(0), 5, value) &&
            caWaitFor(scanning, severityIs(0), 5, value),
        "reopenAfter 1: the driver connects again, the analyser takes "
        "Stop, the alarm clears");
    // Either line proves a new connection. Which one is logged depends on whether the emulator
    // notices the end of the old connection before or after the new one arrives.
    testOk(emulator.log().find("replaced by a new connection") !=
                   std::string::npos ||
               emulator.log().find("disconnected after 250") !=
                   std::string::npos,
           "the emulator saw a new connection");
    caPut(scanning, 1);
    testOk(caWaitFor(health, equals(0), 10, value) &&
               caGet(total).severity == 0,
           "scanning again: sweeps, RGA:health OK");
    testOk(ioc.stop() == 0, "stall: the IOC exits cleanly");
}

/* ostrel-analyser run with options until it exits (at most 5 s): its exit
 * status and what it printed. */
static int runToExit(const std::string &options, std::string &output)
{
    const std::string logPath = "ostrel-analyser-options.log";
    const pid_t pid =
        startChild(analyserCommand(options), ".", -1, -1, logPath, false);
    int status = 0;
    // WNOHANG makes each waitpid return at once, so the loop can count: 500 pauses of 10 ms are
    // the limit of 5 s.
    for (int waited = 0; waitpid(pid, &status, WNOHANG) != pid; waited++) {
        if (waited == 500) {
            // After the kill a second waitpid, this time a blocking one, collects the process so
            // that none is left behind. The -1 returned can never be taken for an exit status.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            output = "(still running after 5 s)";
            return -1;
        }
        epicsThreadSleep(0.01);
    }
    // The log is read only after the process has exited, when all its output is in the file.
    std::ifstream file(logPath.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    output = text.str();
    // A process ended by a signal has no exit status and gives -1, so a crash cannot pass for the
    // expected status 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A plain TCP client of the emulator, as a hostile one may be. */
class RawClient
{
  public:
    explicit RawClient(unsigned port)
        : fd(socket(AF_INET, SOCK_STREAM, 0)), closed(false)
    {
        sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, (sockaddr *)&address, sizeof address) != 0)
            testAbort("cannot connect to the emulator: %s", strerror(errno));
    }
    ~RawClient()
    {
        close(fd);
    }
    void send(const std::string &text)
    {
        for (size_t sent = 0; sent < text.size();) {
            // The leading :: reaches the system's send, which the method of the same name hides.
            // MSG_NOSIGNAL turns a write to a connection closed by the emulator into an error
            // return; without it the signal SIGPIPE would end the test program.
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent,
                                     MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
    }
    /* The next line whose start is prefix, within timeout seconds; empty
     * when none came or the connection closed. */
    std::string lineStarting(const std::string &prefix, double timeout)
    {
        const epicsTimeStamp start = now();
        while (secondsSince(start) < timeout) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                const std::string line = pending.substr(0, end);
                // A line is removed whether it matches or not, so replies must be asked for in the
                // order they come: a wait for "LAST" discards a "FIRST 1" ahead of it. Readings
                // between replies are skipped in the same way.
                pending.erase(0, end + 1);
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return line;
                continue;
            }
            if (!receive(0.1))
                return "";
        }
        return "";
    }
    /* Whether the emulator closed the connection within timeout seconds,
     * whatever it sent before. */
    bool closedWithin(double timeout)
    {
        const epicsTimeStamp start = now();
        while (secondsSince(start) < timeout)
            if (!receive(0.1) && closed)
                return true;
        return false;
    }

  private:
    static epicsTimeStamp now()
    {
        epicsTimeStamp stamp;
        epicsTimeGetCurrent(&stamp);
        return stamp;
    }
    static double secondsSince(const epicsTimeStamp &start)
    {
        epicsTimeStamp stamp = now();
        return epicsTimeDiffInSeconds(&stamp, &start);
    }
    /* Takes what has come within timeout; false on nothing or the end. */
    bool receive(double timeout)
    {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, int(timeout * 1000)) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // recv returns 0 when the other side has closed and a negative number on an error; both
        // count as closed here.
        if (n <= 0) {
            closed = true;
            return false;
        }
        // closedWithin never takes lines out of pending, so a flat-out emulator could fill it
        // without end. Once it holds 1000000 bytes the next block replaces it, which keeps it
        // below 1000000 + 65536 bytes.
        if (pending.size() < 1000000)
            pending.append(buffer, size_t(n));
        else
            pending.assign(buffer, size_t(n));
        return true;
    }

    int fd;
    bool closed;
    // Bytes received but not yet handed out as lines. The last of them may be an unfinished line,
    // which the next receive continues.
    std::string pending;
};

/* The emulator on its own: bad options, and clients that misbehave. */
void testEmulatorAlone()
{
    testDiag("--- ostrel-analyser: bad options");
    // Each row holds the options and a piece of the message they must produce.
    static const char *const badOptions[][2] = {
        {"", "--port is required"},
        {"--port 0", "--port needs a whole number from 1 to 65535, not '0'"},
        {"--port 70000", "--port needs a whole number"},
        {"--port 4001 --speed 5", "unknown option '--speed'"},
        {"--port 4001 --port 4002", "--port is given twice"},
        {"--port 4001 --sweeps", "--sweeps needs a value"},
        {"--port 4001 --flat-out=1", "--flat-out takes no value"},
        {"--port 4001 --bad-line odd --bad-every 2",
         "--bad-line needs malformed or partial"},
        {"--port 4001 --bad-line partial", "--bad-line needs --bad-every"},
        {"--port 4001 --late 100", "--late needs seconds from 0 to 60"},
        {"--port 4001 --dialect sweeps", "--dialect needs stream or sweep"},
        {"--port 4001 --readings /nonexistent/scan.txt", "/nonexistent"},
        {"4001", "unexpected argument '4001'"},
    };
    for (size_t i = 0; i < sizeof badOptions / sizeof badOptions[0]; i++) {
        std::string output;
        const int status = runToExit(badOptions[i][0], output);
        // The first newline must also be the last character, which proves a single line. The 17
        // characters compared are exactly the length of "ostrel-analyser: ".
        testOk(status == 2 && output.find('\n') == output.size() - 1 &&
                   output.compare(0, 17, "ostrel-analyser: ") == 0 &&
                   output.find(badOptions[i][1]) != std::string::npos,
               "'%s': exit status 2 and one line saying \"%s\" (%d: %s)",
               badOptions[i][0], badOptions[i][1], status, output.c_str());
    }

    testDiag("--- ostrel-analyser: clients that misbehave");
    Emulator emulator(OSTREL_PORT_STREAM_ANALYSER_ALONE);
    emulator.start("--flat-out");
    const unsigned port = emulator.port();
    {
        RawClient endless(port);
        // One send holds the overlong line and a good command, so the second check shows that the
        // emulator finds the end of the refused line and carries on from there.
        endless.send(std::string(1000000, 'x') + "\nID?\n");
        testOk(!endless.lineStarting("ERR line longer than", 5.0).empty(),
               "a line of a megabyte: ERR, the line refused");
        testOk(endless.lineStarting("ID ", 5.0) ==
                   "ID ostrel-analyser " OSTREL_VERSION_STRING,
               "and the next line is served");
    }
    {
        RawClient deaf(port);
        // This client starts the readings and then never reads them, so the socket's buffers fill
        // up. Two seconds flat out give an emulator that stored the rest time to grow far beyond
        // the limit of 20000 kB tested below.
        deaf.send("SCAN 1\n");
        epicsThreadSleep(2.0);
        const long resident = emulator.residentKb();
        testOk(resident > 0 && resident < 20000,
               "a client that never reads, readings flat out: the emulator "
               "stays at %ld kB",
               resident);
        RawClient next(port);
        next.send("ID?\n");
        testOk(next.lineStarting("ID ", 5.0) ==
                   "ID ostrel-analyser " OSTREL_VERSION_STRING,
               "a new client takes over at once");
        // The old client has a backlog to read before it can see the end of the connection;
        // closedWithin takes that in first.
        testOk(deaf.closedWithin(5.0), "and the old one is closed");
        // The old client had sent SCAN 1, so the answer SCAN 0 shows that scanning does not pass
        // from one client to the next.
        next.send("SCAN?\n");
        testOk(next.lineStarting("SCAN ", 5.0) == "SCAN 0",
               "the new client finds it idle");
        /* Commands it refuses, each with ERR, the setting kept. */
        static const char *const refused[][2] = {
            {"FIRST 101", "ERR FIRST 101 is above LAST 100"},
            {"LAST 0", "ERR LAST 0 is below FIRST 1"},
            {"RATE 0", "ERR RATE needs readings per second from 0.1"},
            {"RATE -5", "ERR RATE needs readings per second from 0.1"},
            {"SWEEP?", "ERR unknown command 'SWEEP?'"},
        };
        // The commands go one at a time, each waiting for its ERR, so a reply cannot be credited
        // to the wrong command. Only the start of the line is compared, which lets the table give
        // shortened messages for RATE.
        for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
            next.send(std::string(refused[i][0]) + "\n");
            const std::string line = next.lineStarting("ERR", 5.0);
            testOk(line.compare(0, strlen(refused[i][1]), refused[i][1]) == 0,
                   "%s: %s", refused[i][0], line.c_str());
        }
        // Three questions in one send must be answered in their order. The values are the
        // emulator's defaults, so none of the refused commands above left a trace.
        next.send("FIRST?\nLAST?\nRATE?\n");
        testOk(next.lineStarting("FIRST", 5.0) == "FIRST 1" &&
                   next.lineStarting("LAST", 5.0) == "LAST 100" &&
                   next.lineStarting("RATE", 5.0) == "RATE 100",
               "the settings are as they were");
    }
    // The same object is started again with other options and keeps its port, so port stays valid
    // for the client below.
    emulator.stop();
    emulator.start("--dialect sweep --sweeps 1 --flat-out");
    {
        RawClient client(port);
        client.send("SCAN 1\nSWEEP?\n");
        testOk(client.lineStarting("ERR", 5.0).find("sweep dialect") !=
                   std::string::npos,
               "the sweep dialect: SCAN 1 refused");
        const std::string sweep = client.lineStarting("SWEEP", 5.0);
        std::istringstream words(sweep);
        std::string tag;
        double first = 0, step = 0, count = 0, pressure;
        // The reply is a tag, the first mass, the step, the number of masses and then the
        // pressures. The pressures are counted until reading fails at the end of the line, so the
        // announced count is checked against what was really sent.
        words >> tag >> first >> step >> count;
        size_t pressures = 0;
        while (words >> pressure)
            pressures++;
        testOk(first == 1 && step == 1 && count == 100 && pressures == 100,
               "SWEEP?: one line of masses 1 to 100 (%g %g %g, %u values)",
               first, step, count, unsigned(pressures));
        // --sweeps 1 allows a single sweep, which the request above has used up.
        client.send("SWEEP?\n");
        testOk(client.lineStarting("ERR", 5.0) == "ERR the scan has ended",
               "and after --sweeps: ERR");
    }
}
