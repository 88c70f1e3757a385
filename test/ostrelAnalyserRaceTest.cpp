/* The driver's own state under valgrind's helgrind: the example IOC's
 * analyser path (the fixture ostrelAnalyserLinkTest.cmd) read flat out
 * under helgrind while its report (asynReport, dbior) is printed and its
 * counts and the reading's pressure are read over CA, then Stop and exit. No
 * race helgrind reports may have the driver's code at its top: the reader's
 * counts are posted and reported under the driver's lock, the records fed under
 * their lock set's. Skipped where valgrind is not installed. Ports
 * OSTREL_PORT_RACE_* (ostrelTestPorts.h). */

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAnalyserTestSupport.h"
#include "ostrelExampleIoc.h"
#include "ostrelTestEnv.h"

namespace
{

std::string fileText(const std::string &path)
{
    std::ifstream file(path.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void say(int fd, const std::string &command)
{
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
        testDiag("the IOC did not take '%s'", command.c_str());
}

/* The races of a helgrind log that are the driver's: the frame at the top
 * is in its sources, or a reading it feeds takes part (its records
 * written without their lock set's lock); and how many races the log
 * reports in all. Helgrind ends each report with a line of dashes. */
unsigned driverRaces(const std::string &log, unsigned &all)
{
    unsigned driver = 0;
    all = 0;
    for (size_t at = log.find("Possible data race"); at != std::string::npos;
         at = log.find("Possible data race", at + 1)) {
        all++;
        const size_t end = log.find("------", at);
        const std::string race = log.substr(at, end - at);
        const size_t top = race.find("   at 0x");
        const std::string frame =
            top == std::string::npos
                ? ""
                : race.substr(top, race.find('\n', top) - top);
        if (frame.find("ostrelAnalyser") != std::string::npos ||
            race.find("feed (ostrelAnalyserDriver") != std::string::npos) {
            driver++;
            testDiag("%s", race.substr(0, 1500).c_str());
        }
    }
    return driver;
}

} // namespace

MAIN(ostrelAnalyserRaceTest)
{
    testPlan(0);
    /* Under helgrind the IOC is slow: a longer watchdog unless one is
     * set. */
    setenv("OSTREL_TEST_TIMEOUT", "300", 0);
    exampleCaPrepare(OSTREL_PORT_RACE_REPEATER);
    std::string valgrind;
    if (FILE *found = popen("command -v valgrind", "r")) {
        char path[512] = "";
        if (fgets(path, sizeof path, found))
            valgrind = path;
        pclose(found);
        valgrind.erase(valgrind.find_last_not_of("\n") + 1);
    }
    if (valgrind.empty()) {
        testSkip(3, "valgrind is not installed");
        return testDone();
    }
    Emulator emulator(OSTREL_PORT_RACE_ANALYSER);
    emulator.start("--flat-out");
    setenv("OSTREL_ANALYSER", emulator.address().c_str(), 1);
    const unsigned port = ostrelTestPort(OSTREL_PORT_RACE_IOC);
    ostrelTestSetPort("EPICS_CA_SERVER_PORT", port);
    ostrelTestSetPort("EPICS_CAS_SERVER_PORT", port);
    setenv("TOP", exampleTop().c_str(), 1);
    char here[4096];
    if (!getcwd(here, sizeof here))
        testAbort("getcwd failed");
    const std::string helgrindLog =
        std::string(here) + "/ostrelAnalyserRaceTest-helgrind.log";
    std::vector<std::string> arguments;
    arguments.push_back(valgrind);
    arguments.push_back("--tool=helgrind");
    arguments.push_back("--log-file=" + helgrindLog);
    arguments.push_back(exampleTop() + "/bin/" + OSTREL_ARCH +
                        "/ostrelExample");
    arguments.push_back("ostrelAnalyserLinkTest.cmd");
    int input[2];
    if (pipe(input) != 0)
        testAbort("pipe failed");
    const pid_t pid =
        startChild(arguments, exampleFixtureDir(), input[0], input[1],
                   "ostrelAnalyserRaceTest-ioc.log", false);
    close(input[0]);
    testDiag("the IOC under helgrind: pid %ld, CA port %u, log %s", (long)pid,
             port, helgrindLog.c_str());

    /* Helgrind starts slowly: the IOC serves once the script is done. */
    const double until = monotonicSeconds() + 150;
    while (fileText("ostrelAnalyserRaceTest-ioc.log").find("\"Scan\"") ==
               std::string::npos &&
           monotonicSeconds() < until)
        epicsThreadSleep(0.5);
    CaClient client;
    chid readings = client.channel("RGA:analyserReadings");
    CaValue value;
    /* The script's Scan may meet a readback still on its way under
     * helgrind's pace; the test asks again. */
    caPut(client.channel("RGA:scanning"), 1);
    const bool streaming = caWaitFor(readings, atLeast(2000), 90, value);
    testOk(streaming, "readings stream in under helgrind (%g)", value.value());
    unsigned whole = 0;
    const int rounds = 8;
    for (int round = 0; round < rounds; round++) {
        say(input[1], "asynReport 1 analyser");
        say(input[1], "dbior");
        getValue(client, "RGA:pressure");
        const double taken = getValue(client, "RGA:analyserReadings");
        const double lines = getValue(client, "RGA:analyserLines");
        whole += lines >= taken;
        epicsThreadSleep(1.0);
    }
    testOk(whole == rounds, "the counts read over CA meanwhile (%u of %d)",
           whole, rounds);
    say(input[1], "dbpf RGA:scanning 0");
    epicsThreadSleep(2.0);
    say(input[1], "exit");
    close(input[1]);
    int status = 0;
    bool exited = false;
    for (int waited = 0; waited < 600 && !exited; waited++) {
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!exited)
            epicsThreadSleep(0.1);
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    unsigned all = 0;
    const std::string log = fileText(helgrindLog);
    const unsigned driver = driverRaces(log, all);
    testOk(exited && log.find("ERROR SUMMARY") != std::string::npos &&
               driver == 0,
           "helgrind: no race at the driver's code (%u of %u races reported "
           "there; the others are asyn's and Base's own)",
           driver, all);
    return testDone();
}
