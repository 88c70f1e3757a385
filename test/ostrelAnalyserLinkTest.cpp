/* The analyser's line as it fails: an analyser that drops the connection
 * again and again (each drop seen, each new connection given the settings
 * and streaming again), a stalled analyser (ostrelStreamCases.cpp), the
 * sweep dialect's period and Stop, and an
 * analyser the test stands in for, sending what no analyser should (a NUL
 * byte, a line over the driver's limit, a line cut by a drop). Ports
 * OSTREL_PORT_LINK_* (ostrelTestPorts.h). */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAnalyserTestSupport.h"
#include "ostrelExampleIoc.h"
#include "ostrelStreamCases.h"
#include "ostrelTestEnv.h"

namespace
{

/* How many times text holds word. */
size_t occurrences(const std::string &text, const std::string &word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + 1))
        count++;
    return count;
}

/* The readings the emulator's log says each ended connection had. */
std::vector<double> readingsPerConnection(const std::string &log)
{
    std::vector<double> counts;
    const char *const ends[] = {" dropped after ", " closed at exit after ",
                                " disconnected after ", " failed after "};
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        for (size_t i = 0; i < sizeof ends / sizeof ends[0]; i++) {
            const size_t at = line.find(ends[i]);
            if (line.find("client ") != std::string::npos &&
                at != std::string::npos)
                counts.push_back(
                    std::atof(line.c_str() + at + std::strlen(ends[i])));
        }
        start = end + 1;
    }
    return counts;
}

size_t countValue(const CaMonitor &monitor, double value)
{
    size_t count = 0;
    for (size_t i = 1; i < monitor.updates.size(); i++)
        count += monitor.updates[i].value() == value;
    return count;
}

/* The analyser closes the connection after every 300 readings: each drop
 * is posted as Disconnected and as the sweep's cause, each new connection
 * gets the settings and streams, and every reading sent arrives. */
void testDrops()
{
    testDiag("--- an analyser that drops the line after every 300 readings");
    Emulator emulator(OSTREL_PORT_LINK_DROPS_ANALYSER);
    emulator.start("--drop-after 300");
    ExampleIoc ioc(OSTREL_PORT_LINK_DROPS);
    startAnalyserIoc(ioc, emulator, "st-stream.cmd");
    CaClient client;
    CaValue value;
    chid connectedChannel = client.channel("RGA:analyserConnected");
    testOk(caWaitFor(connectedChannel, equals(1), 10, value),
           "connected at start");
    CaMonitor connected(connectedChannel);
    CaMonitor health(client.channel("RGA:health"));
    caPut(client.channel("RGA:scanRate"), 3000);
    const unsigned drops = 5;
    const double until = monotonicSeconds() + 30;
    while (occurrences(emulator.log(), " dropped after ") < drops &&
           monotonicSeconds() < until)
        caSettle(0.2);
    /* The last connection streams, then ends. */
    testOk(caWaitFor(connectedChannel, equals(1), 10, value),
           "connected again after %u drops",
           unsigned(occurrences(emulator.log(), " dropped after ")));
    caSettle(0.5);
    emulator.stop();
    caWaitFor(connectedChannel, equals(0), 5, value);
    caSettle(1.0);
    const std::vector<double> perConnection =
        readingsPerConnection(emulator.log());
    /* The last, ended by the test, may have ended before it began. */
    std::string shown;
    bool eachStreamed = perConnection.size() > drops;
    for (size_t i = 0; i < perConnection.size(); i++) {
        char number[32];
        sprintf(number, " %g", perConnection[i]);
        shown += number;
        eachStreamed = eachStreamed && (perConnection[i] == 300 ||
                                        i + 1 == perConnection.size());
    }
    testOk(eachStreamed,
           "every connection got the settings and streamed (readings per "
           "connection:%s)",
           shown.c_str());
    const size_t ended = perConnection.size();
    testOk(countValue(connected, 0) >= ended,
           "each of the %u ends posted Disconnected (%u times)",
           unsigned(ended), unsigned(countValue(connected, 0)));
    /* Between two drops sweeps made it OK; so it was for all but the
     * last. */
    testOk(countValue(health, 14) >= ended - 1,
           "and RGA:health 'Analyser disconnected' (%u times)",
           unsigned(countValue(health, 14)));
    const double sent = emulator.sentInAll();
    testOk(sent > 0 && getValue(client, "RGA:analyserReadings") == sent &&
               getValue(client, "RGA:malformedLines") == 0,
           "every reading sent arrived (%g sent, %g arrived, %g malformed)",
           sent, getValue(client, "RGA:analyserReadings"),
           getValue(client, "RGA:malformedLines"));

    /* A range above the analyser's own: LAST first, so that the analyser,
     * at 1 to 100 on each new connection, takes it. */
    emulator.start("--drop-after 300");
    testOk(caWaitFor(connectedChannel, equals(1), 15, value),
           "connected to the analyser started again");
    caPut(client.channel("RGA:lastMass"), 200);
    caPut(client.channel("RGA:firstMass"), 150);
    const size_t before = occurrences(emulator.log(), " dropped after ");
    const double later = monotonicSeconds() + 20;
    while (occurrences(emulator.log(), " dropped after ") < before + 2 &&
           monotonicSeconds() < later)
        caSettle(0.2);
    testOk(
        caWaitFor(client.channel("RGA:firstMassRbv"), equals(150), 10, value) &&
            caWaitFor(client.channel("RGA:lastMassRbv"), equals(200), 5,
                      value) &&
            getText(client, "RGA:analyserError").empty(),
        "after the drops the analyser has 150 to 200 again, nothing "
        "refused ('%s')",
        getText(client, "RGA:analyserError").c_str());
    size_t readings = 0;
    testOk(readsMassesWithin(client.channel("RGA:mass"), 50, 10, 150, 200,
                             &readings),
           "and sends masses 150 to 200 only (%u readings)",
           unsigned(readings));
    testOk(ioc.stop() == 0, "drops: the IOC exits cleanly");
}

/* The sweep dialect: requests every $(P)sweepPeriod, none after Stop. */
void testSweepPeriod()
{
    testDiag("--- the sweep dialect's period and Stop");
    Emulator emulator(OSTREL_PORT_LINK_SWEEP_ANALYSER);
    emulator.start("--dialect sweep --flat-out");
    ExampleIoc ioc(OSTREL_PORT_LINK_SWEEP);
    startAnalyserIoc(ioc, emulator, "st-sweep.cmd");
    CaClient client;
    CaValue value;
    chid sweeps = client.channel("RGA:sweepCount");
    testOk(caWaitFor(sweeps, atLeast(2), 10, value), "sweeps arrive");
    caPut(client.channel("RGA:sweepPeriod"), 1.0);
    caSettle(1.5);
    const double start = caGet(sweeps).value();
    const double from = monotonicSeconds();
    caSettle(6.0);
    const double seconds = monotonicSeconds() - from;
    const double made = caGet(sweeps).value() - start;
    testOk(made >= seconds - 2 && made <= seconds + 1,
           "a period of 1 s: %g sweeps in %.1f s", made, seconds);
    caPut(client.channel("RGA:scanning"), 0);
    caSettle(1.5);
    const double stopped = getValue(client, "RGA:analyserReadings");
    caSettle(3.0);
    testOk(getValue(client, "RGA:analyserReadings") == stopped,
           "Stop: no sweep after it (%g readings, then %g)", stopped,
           getValue(client, "RGA:analyserReadings"));
    testOk(ioc.stop() == 0, "sweep: the IOC exits cleanly");
}

/* One client of a listening socket: the IOC's connection to the analyser
 * the test stands in for. */
class StandIn
{
  public:
    explicit StandIn(unsigned port)
        : listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), link(-1)
    {
        const int on = 1;
        sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 ||
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) !=
                0 ||
            bind(listener, (sockaddr *)&address, sizeof address) != 0 ||
            listen(listener, 1) != 0)
            testAbort("cannot listen on port %u: %s", port, strerror(errno));
    }
    ~StandIn()
    {
        hangUp();
        close(listener);
    }
    /* The IOC's next connection, within 20 s, once it has sent what. */
    bool accept(const std::string &what)
    {
        hangUp();
        pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, 20000) != 1)
            return false;
        link = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        std::string heard;
        const double until = monotonicSeconds() + 20;
        while (link >= 0 && heard.find(what) == std::string::npos &&
               monotonicSeconds() < until) {
            pollfd input = {link, POLLIN, 0};
            char bytes[256];
            const ssize_t got =
                poll(&input, 1, 100) == 1 ? read(link, bytes, sizeof bytes) : 0;
            if (got < 0)
                return false;
            heard.append(bytes, size_t(got));
        }
        return heard.find(what) != std::string::npos;
    }
    bool send(const std::string &bytes)
    {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(link, bytes.data() + sent,
                                     bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    void hangUp()
    {
        if (link >= 0)
            close(link);
        link = -1;
    }

  private:
    StandIn(const StandIn &);
    StandIn &operator=(const StandIn &);

    int listener;
    int link;
};

/* Lines no analyser should send, each refused and counted, none joined to
 * another; and the configurations the driver refuses at start. */
void testHostileLines()
{
    testDiag("--- an analyser sending NUL bytes, overlong and cut lines");
    StandIn analyser(ostrelTestPort(OSTREL_PORT_LINK_STANDIN_ANALYSER));
    char where[32];
    sprintf(where, "127.0.0.1:%u",
            ostrelTestPort(OSTREL_PORT_LINK_STANDIN_ANALYSER));
    setenv("OSTREL_ANALYSER", where, 1);
    ExampleIoc ioc(OSTREL_PORT_LINK_STANDIN);
    ioc.start(exampleFixtureDir(), "ostrelAnalyserLinkTest.cmd");
    testOk(analyser.accept("SCAN 1\n"), "the IOC connects and starts the scan");
    CaClient client;
    CaValue value;
    chid readings = client.channel("RGA:analyserReadings");
    chid malformed = client.channel("RGA:malformedLines");
    chid mass = client.channel("RGA:mass");
    CaMonitor masses(mass);
    /* A NUL byte after a reading (cut there, the line would read as a
     * sound one), a reading over the driver's 1 MB, then a sound
     * reading. */
    const std::string nul("R 5 1e-9\0 7\n", 13);
    const std::string overlong =
        "R 6 1e-9" + std::string((1 << 20) + 10, ' ') + "\n";
    testOk(analyser.send(nul + overlong + "R 8 2e-9\n"), "lines sent");
    testOk(caWaitFor(readings, equals(1), 10, value) &&
               caWaitFor(malformed, equals(2), 5, value),
           "the NUL line and the overlong line refused, the sound one taken "
           "(%g readings, %g malformed)",
           getValue(client, "RGA:analyserReadings"),
           getValue(client, "RGA:malformedLines"));
    /* Without the rules file a client's put to the source's records is
     * still refused (DISP): between the driver's mass and pressure it would
     * store the reading at the client's mass. */
    const int massPut = caPutStatus(mass, 50);
    const int pressurePut = caPutStatus(client.channel("RGA:pressure"), 4e-9);
    testOk(massPut != ECA_NORMAL && massPut != ECA_TIMEOUT &&
               pressurePut != ECA_NORMAL && pressurePut != ECA_TIMEOUT,
           "a client's puts to RGA:mass and RGA:pressure refused without "
           "the rules file (%s, %s)",
           ca_message(massPut), ca_message(pressurePut));
    testOk(getValue(client, "RGA:mass") == 8 &&
               getValue(client, "RGA:analyserReadings") == 1,
           "nothing stored by them (RGA:mass %g, %g readings)",
           getValue(client, "RGA:mass"),
           getValue(client, "RGA:analyserReadings"));
    /* A reading cut by a drop: the rest on the next connection would make
     * "R 7 1.5e-9" if joined. */
    testOk(analyser.send("R 7 1.5e-"), "a line cut short");
    caSettle(0.5);
    analyser.hangUp();
    testOk(
        caWaitFor(client.channel("RGA:analyserConnected"), equals(0), 5, value),
        "the drop seen");
    testOk(analyser.accept("SCAN 1\n"), "the IOC connects again");
    testOk(analyser.send("9\nR 9 3e-9\n"), "the rest of the cut line sent");
    testOk(caWaitFor(readings, equals(2), 10, value) &&
               caWaitFor(malformed, equals(3), 5, value),
           "the rest is a malformed line of its own (%g readings, %g "
           "malformed)",
           getValue(client, "RGA:analyserReadings"),
           getValue(client, "RGA:malformedLines"));
    bool seven = false;
    for (size_t i = 0; i < masses.updates.size(); i++)
        seven = seven || masses.updates[i].value() == 7 ||
                masses.updates[i].value() == 5 ||
                masses.updates[i].value() == 6;
    testOk(!seven, "no reading at mass 5, 6 or 7 reached the core");

    /* The start-up script's refusals. */
    ioc.command("asynReport 0");
    caSettle(1.0);
    const std::string log = ioc.log();
    testOk(log.find("ostrelAnalyserConfigure: RGA: is already read by "
                    "analyser") != std::string::npos,
           "a second driver for RGA: is refused");
    testOk(log.find("ostrelAnalyserConfigure: no asyn octet port "
                    "noSuchLine") != std::string::npos,
           "a driver on a port that does not exist is refused");
    testOk(log.find("\nanalyser2 multiDevice") == std::string::npos &&
               log.find("\nanalyser3 multiDevice") == std::string::npos &&
               log.find("\nanalyser multiDevice") != std::string::npos,
           "and neither leaves a port behind");
    testOk(ioc.stop() == 0, "hostile lines: the IOC exits cleanly");
}

} // namespace

MAIN(ostrelAnalyserLinkTest)
{
    testPlan(0);
    /* Its cases wait for drops and stalls, slower still when they fail. */
    setenv("OSTREL_TEST_TIMEOUT", "240", 0);
    exampleCaPrepare(OSTREL_PORT_LINK_REPEATER);
    testDrops();
    testStall();
    testSweepPeriod();
    testHostileLines();
    return testDone();
}
