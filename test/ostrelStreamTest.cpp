/* The analyser over TCP through asyn and StreamDevice: ostrel-analyser and
 * the example IOC's st-stream.cmd as child processes, over Channel Access
 * on loopback. CA ports OSTREL_TEST_CA_PORT + 80 (repeater) and 81-89 (one
 * IOC each); the emulator listens on OSTREL_TEST_CA_PORT + 196 to 199. The
 * emulator is also tested on its own: bad options, hostile clients. */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelTestEnv.h"
#include "ostrelVersion.h"

namespace
{

const int nelm = 101;

/* ostrel-analyser and its options, separated by spaces. */
std::vector<std::string> analyserCommand(const std::string &options)
{
    std::vector<std::string> arguments;
    arguments.push_back(exampleTop() + "/bin/" + OSTREL_ARCH +
                        "/ostrel-analyser");
    std::istringstream words(options);
    std::string word;
    while (words >> word)
        arguments.push_back(word);
    return arguments;
}

/* ostrel-analyser as a child process; its output goes to a log file. */
class Emulator
{
  public:
    explicit Emulator(unsigned portOffset)
        : port(ostrelTestPortBase() + portOffset), pid(-1)
    {
    }
    ~Emulator()
    {
        stop();
    }
    /* options: separated by spaces. */
    void start(const std::string &options)
    {
        char number[16];
        sprintf(number, "%u", port);
        const std::vector<std::string> arguments =
            analyserCommand(std::string("--port ") + number + " " + options);
        std::string shown;
        for (size_t i = 0; i < arguments.size(); i++)
            shown += " " + arguments[i];
        logPath = std::string("ostrel-analyser-") + number + ".log";
        const size_t logged = log().size();
        pid = startChild(arguments, ".", -1, -1, logPath, true);
        testDiag("emulator:%s (pid %ld)", shown.c_str(), (long)pid);
        /* Until it listens (the log may hold earlier runs on the port). */
        for (int i = 0;
             i < 500 && log().find("listening", logged) == std::string::npos;
             i++)
            epicsThreadSleep(0.01);
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    std::string address() const
    {
        char text[32];
        sprintf(text, "127.0.0.1:%u", port);
        return text;
    }
    long residentKb() const
    {
        return ::residentKb(pid);
    }
    std::string log() const
    {
        std::ifstream file(logPath.c_str());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

  private:
    unsigned port;
    pid_t pid;
    std::string logPath;
};

struct Reading {
    double mass;
    double pressure;
};

/* A recorded scan: sweeps of masses 1 to 100 whose pressures differ from
 * sweep to sweep and need all 17 digits, masses as an instrument may give
 * them (17.6 for 18, 1e1), and readings of mass 0 and beyond the last
 * channel that ArrayOut ignores. */
std::vector<Reading> recordedScan(int sweeps)
{
    std::vector<Reading> scan;
    for (int sweep = 0; sweep < sweeps; sweep++)
        for (int mass = 1; mass <= 100; mass++) {
            const double pressure =
                std::exp(-0.37 * mass - 0.91 * sweep) * 1.234567890123e-8 +
                1e-13 / 3.0 * (sweep + 1);
            double shown = mass;
            if (mass == 18)
                shown = 17.6;
            const Reading reading = {shown, pressure};
            scan.push_back(reading);
        }
    return scan;
}

void writeScan(const std::string &path, const std::vector<Reading> &scan)
{
    FILE *file = fopen(path.c_str(), "w");
    if (!file)
        testAbort("cannot write %s", path.c_str());
    fprintf(file, "# mass pressure\n");
    for (size_t i = 0; i < scan.size(); i++) {
        if (scan[i].mass == 10)
            fprintf(file, "1e1, %.17g\n", scan[i].pressure);
        else
            fprintf(file, "%.17g %.17g\n", scan[i].mass, scan[i].pressure);
    }
    fclose(file);
}

/* What the IOC's sums must be: ArrayOut's rounding, the floor value, the
 * sums in index order at each reading of mass 1. */
struct Model {
    std::vector<double> spectrum;
    std::vector<double> totals, highs;
    Model() : spectrum(nelm, 1e-14) {}
    /* A high-mass sum is posted only when one of its masses was read in
     * its sweep. */
    void feed(const std::vector<Reading> &scan)
    {
        bool highRead = false;
        for (size_t i = 0; i < scan.size(); i++) {
            const double shifted = scan[i].mass + 0.5;
            if (!(shifted > -1.0 && shifted < nelm))
                continue;
            const long mass = long(shifted);
            spectrum[mass] = scan[i].pressure;
            highRead = highRead || mass >= 45;
            if (mass != 1)
                continue;
            double total = 0, high = 0;
            for (int m = 1; m < nelm; m++)
                total += spectrum[m];
            for (int m = 45; m < nelm; m++)
                high += spectrum[m];
            totals.push_back(total);
            if (highRead)
                highs.push_back(high);
            highRead = false;
        }
    }
};

/* The IOC's resident memory in kB: the ostrelExample child of this test. */
/* Polls pv over CA until done(value) holds or timeout seconds pass. */
template <class Condition>
bool caWaitFor(chid channel, Condition done, double timeout, CaValue &last)
{
    for (double waited = 0; waited <= timeout; waited += 0.1) {
        last = caGet(channel);
        if (done(last))
            return true;
        caSettle(0.1);
    }
    return false;
}

struct Equals {
    double value;
    bool operator()(const CaValue &v) const
    {
        return v.value() == value;
    }
};
struct SeverityIs {
    short severity;
    bool operator()(const CaValue &v) const
    {
        return v.severity == severity;
    }
};
struct AtLeast {
    double value;
    bool operator()(const CaValue &v) const
    {
        return v.value() >= value;
    }
};

Equals equals(double value)
{
    Equals condition = {value};
    return condition;
}
SeverityIs severityIs(short severity)
{
    SeverityIs condition = {severity};
    return condition;
}
AtLeast atLeast(double value)
{
    AtLeast condition = {value};
    return condition;
}

double getValue(CaClient &client, const char *pv)
{
    return caGet(client.channel(pv)).value();
}

void startIoc(ExampleIoc &ioc, const Emulator &emulator)
{
    setenv("OSTREL_ANALYSER", emulator.address().c_str(), 1);
    ioc.start(exampleBootDir(), "st-stream.cmd");
}

/* A recorded scan replayed through the emulator: every sweep's sums are,
 * bit for bit, those of the readings it sent; the settings reached the
 * analyser and came back. */
void testReplay()
{
    testDiag("--- a recorded scan replayed: the sums bit for bit");
    const std::vector<Reading> scan = recordedScan(4);
    writeScan("ostrelStreamScan.txt", scan);
    Model model;
    model.feed(scan);

    Emulator emulator(196);
    emulator.start("--readings ostrelStreamScan.txt --sweeps 1 --late 0.05");
    ExampleIoc ioc(81);
    startIoc(ioc, emulator);
    CaClient client;
    chid total = client.channel("RGA:totalPressure");
    chid high = client.channel("RGA:highMassPressure");
    CaMonitor totals(total), highs(high);
    CaValue last;
    const bool all = caWaitFor(client.channel("RGA:sweepCount"),
                               atLeast(double(model.totals.size())), 20, last);
    testOk(all, "%u sweeps arrive (sweepCount %g)",
           unsigned(model.totals.size()), last.value());
    caSettle(0.5);
    std::vector<double> gotTotals, gotHighs;
    for (size_t i = 0; i < totals.updates.size(); i++)
        if (!std::isnan(totals.updates[i].value()))
            gotTotals.push_back(totals.updates[i].value());
    for (size_t i = 0; i < highs.updates.size(); i++)
        if (!std::isnan(highs.updates[i].value()))
            gotHighs.push_back(highs.updates[i].value());
    testOk(gotTotals == model.totals,
           "every total pressure is the sum of the readings sent (%u of %u)",
           unsigned(gotTotals.size()), unsigned(model.totals.size()));
    testOk(gotHighs == model.highs,
           "every high-mass sum is the sum of the readings sent (%u of %u)",
           unsigned(gotHighs.size()), unsigned(model.highs.size()));
    for (size_t i = 0; i < gotTotals.size() && i < model.totals.size(); i++)
        if (gotTotals[i] != model.totals[i])
            testDiag("sweep %u: total %.17g, expected %.17g", unsigned(i + 1),
                     gotTotals[i], model.totals[i]);
    CaValue scanning;
    testOk(caWaitFor(client.channel("RGA:scanningRbv"), equals(0), 5, scanning),
           "the analyser says it stopped at the end of the file");
    testOk(getValue(client, "RGA:analyserReadings") == scan.size(),
           "all %u readings received (%g)", unsigned(scan.size()),
           getValue(client, "RGA:analyserReadings"));
    testOk(getValue(client, "RGA:malformedLines") == 0, "no malformed line");
    testOk(getValue(client, "RGA:readingsRejected") == 0,
           "no reading rejected");
    testOk(getValue(client, "RGA:firstMassRbv") == 1 &&
               getValue(client, "RGA:lastMassRbv") == 100 &&
               getValue(client, "RGA:scanRateRbv") == 100,
           "the readbacks show the settings sent: 1 to 100 at 100/s");
    testOk(getValue(client, "RGA:analyserConnected") == 1, "connected");
    testOk(emulator.log().find("scan ended after 1 sweeps, 400 readings") !=
               std::string::npos,
           "the emulator sent 400 readings");
    testOk(ioc.stop() == 0, "the IOC exits cleanly");
}

/* The controls command the analyser; a dropped connection raises the
 * alarms, nothing is stored, and a restarted analyser clears them without
 * an IOC restart, with the settings sent again. */
void testControlAndReconnect()
{
    testDiag("--- controls, a dropped connection and a restarted analyser");
    Emulator emulator(197);
    emulator.start("");
    ExampleIoc ioc(82);
    startIoc(ioc, emulator);
    CaClient client;
    chid first = client.channel("RGA:firstMass");
    chid last = client.channel("RGA:lastMass");
    chid rate = client.channel("RGA:scanRate");
    chid scanning = client.channel("RGA:scanning");
    chid mass = client.channel("RGA:mass");
    chid readings = client.channel("RGA:analyserReadings");
    CaValue value;

    caPut(first, 10);
    caPut(last, 20);
    caPut(rate, 50);
    testOk(
        caWaitFor(client.channel("RGA:firstMassRbv"), equals(10), 5, value) &&
            caWaitFor(client.channel("RGA:lastMassRbv"), equals(20), 5,
                      value) &&
            caWaitFor(client.channel("RGA:scanRateRbv"), equals(50), 5, value),
        "the analyser takes the range 10 to 20 and 50 readings/s");
    caSettle(0.3);
    {
        CaMonitor masses(mass);
        masses.waitFor(60, 5.0);
        bool inRange = masses.updates.size() >= 60;
        for (size_t i = 1; i < masses.updates.size(); i++)
            inRange = inRange && masses.updates[i].value() >= 10 &&
                      masses.updates[i].value() <= 20;
        testOk(inRange, "then reads masses 10 to 20 only (%u readings)",
               unsigned(masses.updates.size()));
    }
    caPut(scanning, 0);
    testOk(caWaitFor(client.channel("RGA:scanningRbv"), equals(0), 5, value),
           "scanning Stop: the analyser stops");
    caSettle(0.3);
    const double stopped = caGet(readings).value();
    caSettle(1.0);
    testOk(caGet(readings).value() == stopped,
           "and no reading arrives while stopped");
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
    testOk(caGet(mass).severity == 3,
           "the reading is INVALID (the pressure: %s)",
           caGet(pressure).status == 9 ? "COMM" : "as it was");
    testOk(caWaitFor(total, severityIs(3), 15, value),
           "the sums go INVALID (status %d)", value.status);
    const double stored = caGet(readings).value();
    const double rejected =
        caGet(client.channel("RGA:readingsRejected")).value();
    testOk(rejected >= 1, "the alarm reading was rejected (%g)", rejected);
    caSettle(2.0);
    testOk(caGet(readings).value() == stored, "nothing stored while down");

    epicsThreadSleep(1.0);
    emulator.start("");
    testDiag("the emulator is running again");
    testOk(caWaitFor(connected, equals(1), 25, value),
           "within 25 s the IOC is connected again");
    testOk(caWaitFor(total, severityIs(0), 10, value) &&
               caGet(health).value() == 0,
           "sweeps come back and the sums lose their alarm");
    testOk(caGet(client.channel("RGA:scanRateRbv")).value() == 150 &&
               caGet(client.channel("RGA:scanningRbv")).value() == 1,
           "the settings were sent again (rate 150, scanning)");
    const double malformed =
        caGet(client.channel("RGA:malformedLines")).value();
    testOk(malformed == 0 || malformed == 1,
           "no malformed line counted but the one the stop may cut (%g)",
           malformed);
    testTodoBegin("the IOC does not exit while readings stream in");
    testOk(ioc.stop() == 0, "the IOC exits cleanly");
    testTodoEnd();
}

/* Bad lines store nothing and are counted, each kind. */
void testBadLines()
{
    static const char *const kinds[] = {"malformed", "partial"};
    for (unsigned i = 0; i < 2; i++) {
        testDiag("--- %s lines", kinds[i]);
        Emulator emulator(198);
        emulator.start(std::string("--bad-every 10 --sweeps 3 --bad-line ") +
                       kinds[i]);
        ExampleIoc ioc(83 + i);
        startIoc(ioc, emulator);
        CaClient client;
        CaValue value;
        caPut(client.channel("RGA:scanRate"), 1000);
        testOk(caWaitFor(client.channel("RGA:scanningRbv"), equals(0), 10,
                         value) &&
                   caWaitFor(client.channel("RGA:analyserReadings"),
                             equals(300), 5, value),
               "%s: all 300 readings received", kinds[i]);
        caSettle(0.5);
        testOk(getValue(client, "RGA:malformedLines") == 30,
               "%s: the 30 bad lines counted (%g)", kinds[i],
               getValue(client, "RGA:malformedLines"));
        testOk(getValue(client, "RGA:readingsRejected") == 0 &&
                   getValue(client, "RGA:sweepCount") == 3,
               "%s: nothing stored from them: 3 sweeps, none rejected",
               kinds[i]);
        ioc.stop();
    }
}

/* A stalled analyser trips the staleness alarm. */
void testStall()
{
    testDiag("--- a stalled analyser");
    Emulator emulator(199);
    emulator.start("--stall-after 250");
    ExampleIoc ioc(85);
    startIoc(ioc, emulator);
    CaClient client;
    CaValue value;
    chid total = client.channel("RGA:totalPressure");
    testOk(caWaitFor(client.channel("RGA:sweepCount"), atLeast(2), 10, value),
           "sweeps arrive before the stall");
    testOk(caWaitFor(total, severityIs(3), 20, value),
           "the sums go INVALID within STALE and a sweep (status %d)",
           value.status);
    testOk(caGet(client.channel("RGA:health")).value() != 0,
           "health says why (%g)", caGet(client.channel("RGA:health")).value());
    testOk(getValue(client, "RGA:analyserConnected") == 1,
           "while the connection stays up");
    ioc.stop();
}

/* Readings flat out: every one stored at its mass, counted at both ends,
 * the IOC's memory flat. */
void testFlatOut()
{
    testDiag("--- readings flat out");
    const std::vector<Reading> scan = recordedScan(3);
    writeScan("ostrelStreamFlat.txt", scan);
    const int passes = 300;
    Model model;
    for (int pass = 0; pass < passes; pass++)
        model.feed(scan);
    Emulator emulator(196);
    emulator.start("--readings ostrelStreamFlat.txt --flat-out --sweeps 300");
    ExampleIoc ioc(86);
    startIoc(ioc, emulator);
    CaClient client;
    CaValue value;
    chid readings = client.channel("RGA:analyserReadings");
    /* Memory in the steady state: from two thirds of the readings to the
     * end (a leak of 9 bytes a reading would show). */
    const double sent = double(scan.size()) * passes;
    caWaitFor(readings, atLeast(2 * sent / 3), 60, value);
    const long before = ioc.residentKb();
    const bool all = caWaitFor(readings, equals(sent), 60, value);
    const long after = ioc.residentKb();
    testOk(all, "all %.0f readings received (%g)", sent, value.value());
    char ended[80];
    sprintf(ended, "scan ended after %d sweeps, %.0f readings", passes, sent);
    testOk(emulator.log().find(ended) != std::string::npos,
           "the emulator counts the same");
    caSettle(0.5);
    testOk(getValue(client, "RGA:sweepCount") == model.totals.size(),
           "every sweep summed (%g)", getValue(client, "RGA:sweepCount"));
    testOk(getValue(client, "RGA:readingsRejected") == 0 &&
               getValue(client, "RGA:malformedLines") == 0,
           "none rejected, no malformed line");
    const CaValue spectrum = caGet(client.channel("RGA:spectrum"));
    testOk(spectrum.values == model.spectrum,
           "the spectrum holds each mass's last reading");
    testOk(getValue(client, "RGA:totalPressure") == model.totals.back(),
           "the last sweep's sum is that of the readings sent");
    testOk(before > 0 && after - before <= 256,
           "the IOC's memory is flat: %ld kB, then %ld kB", before, after);
    ioc.stop();
}

/* ostrel-analyser run with options until it exits (at most 5 s): its exit
 * status and what it printed. */
int runToExit(const std::string &options, std::string &output)
{
    const std::string logPath = "ostrel-analyser-options.log";
    const pid_t pid =
        startChild(analyserCommand(options), ".", -1, -1, logPath, false);
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) != pid; waited++) {
        if (waited == 500) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            output = "(still running after 5 s)";
            return -1;
        }
        epicsThreadSleep(0.01);
    }
    std::ifstream file(logPath.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    output = text.str();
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
        if (n <= 0) {
            closed = true;
            return false;
        }
        if (pending.size() < 1000000)
            pending.append(buffer, size_t(n));
        else
            pending.assign(buffer, size_t(n));
        return true;
    }

    int fd;
    bool closed;
    std::string pending;
};

/* The emulator on its own: bad options, and clients that misbehave. */
void testEmulatorAlone()
{
    testDiag("--- ostrel-analyser: bad options");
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
        {"--port 4001 --readings /nonexistent/scan.txt", "/nonexistent"},
        {"4001", "unexpected argument '4001'"},
    };
    for (size_t i = 0; i < sizeof badOptions / sizeof badOptions[0]; i++) {
        std::string output;
        const int status = runToExit(badOptions[i][0], output);
        testOk(status == 2 && output.find('\n') == output.size() - 1 &&
                   output.compare(0, 17, "ostrel-analyser: ") == 0 &&
                   output.find(badOptions[i][1]) != std::string::npos,
               "'%s': exit status 2 and one line saying \"%s\" (%d: %s)",
               badOptions[i][0], badOptions[i][1], status, output.c_str());
    }

    testDiag("--- ostrel-analyser: clients that misbehave");
    Emulator emulator(197);
    emulator.start("--flat-out");
    const unsigned port = ostrelTestPortBase() + 197;
    {
        RawClient endless(port);
        endless.send(std::string(1000000, 'x') + "\nID?\n");
        testOk(!endless.lineStarting("ERR line longer than", 5.0).empty(),
               "a line of a megabyte: ERR, the line refused");
        testOk(endless.lineStarting("ID ", 5.0) == "ID ostrel-analyser " OSTREL_VERSION_STRING,
               "and the next line is served");
    }
    {
        RawClient deaf(port);
        deaf.send("SCAN 1\n");
        epicsThreadSleep(2.0);
        const long resident = emulator.residentKb();
        testOk(resident > 0 && resident < 20000,
               "a client that never reads, readings flat out: the emulator "
               "stays at %ld kB",
               resident);
        RawClient next(port);
        next.send("ID?\n");
        testOk(next.lineStarting("ID ", 5.0) == "ID ostrel-analyser " OSTREL_VERSION_STRING,
               "a new client takes over at once");
        testOk(deaf.closedWithin(5.0), "and the old one is closed");
        next.send("SCAN?\n");
        testOk(next.lineStarting("SCAN ", 5.0) == "SCAN 0",
               "the new client finds it idle");
    }
}

} // namespace

MAIN(ostrelStreamTest)
{
    testPlan(0);
    exampleCaPrepare(80);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    setenv("OSTREL_FEED_HOSTS", host, 1);
    testReplay();
    testControlAndReconnect();
    testBadLines();
    testStall();
    testFlatOut();
    testEmulatorAlone();
    return testDone();
}
