/* The test harness itself: what a test program leaves behind when it ends
 * early. A program whose harness has gone (prove stops reading when a
 * program beside it bails out) ends, and its IOC with it; one that bails
 * out takes its IOC along; a save folder left in any state by an
 * interrupted run is repaired by the next. The program runs a copy of
 * itself (OSTREL_HARNESS_CHILD set) as the test program under watch. */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"

namespace
{

const char *const childVariable = "OSTREL_HARNESS_CHILD";

std::string fileText(const std::string &path)
{
    std::ifstream file(path.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

const char *const goPath = "ostrelHarnessTest-bail.go";

bool exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

void writeText(const std::string &path, const char *text)
{
    std::ofstream file(path.c_str());
    file << text;
}

/* The test program under watch: starts st.cmd, says "ready <IOC pid>" on
 * standard error once the IOC serves its PVs, then bails out or waits in
 * silence, as a test that waits for minutes would; bails out once the
 * test has seen its IOC serve (goPath made). */
int child(const std::string &mode)
{
    testPlan(0);
    exampleCaPrepare(OSTREL_PORT_HARNESS_REPEATER);
    ExampleIoc ioc(OSTREL_PORT_HARNESS_IOC);
    ioc.start(exampleBootDir(), "st.cmd");
    {
        CaClient client;
        client.channel("RGA:totalPressure");
    }
    fprintf(stderr, "ready %ld\n", (long)ioc.processId());
    if (mode == "bail") {
        for (int waited = 0; waited < 600 && !exists(goPath); waited++)
            epicsThreadSleep(0.05);
        testAbort("bailing out on purpose");
    }
    epicsThreadSleep(60.0);
    return 0;
}

bool gone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    /* A zombie that nobody reaps (in a container) holds no port. */
    char path[64];
    sprintf(path, "/proc/%ld/stat", (long)pid);
    const std::string stat = fileText(path);
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           stat[paren + 2] == 'Z';
}

/* A TCP socket listening on the port (the IOC's CA server). */
bool listening(unsigned port)
{
    std::istringstream table(fileText("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); /* the heading */
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon != std::string::npos && state == "0A" &&
            strtoul(local.c_str() + colon + 1, NULL, 16) == port)
            return true;
    }
    return false;
}

template <class Condition> bool within(double seconds, Condition done)
{
    for (double waited = 0.0; !done(); waited += 0.05) {
        if (waited >= seconds)
            return false;
        epicsThreadSleep(0.05);
    }
    return true;
}

struct Exited {
    pid_t pid;
    int *status;
    bool operator()() const
    {
        return waitpid(pid, status, WNOHANG) == pid;
    }
};

struct Gone {
    pid_t pid;
    unsigned port;
    bool operator()() const
    {
        return gone(pid) && !listening(port);
    }
};

struct Ready {
    std::string path;
    bool operator()() const
    {
        return fileText(path).find("ready ") != std::string::npos;
    }
};

/* Runs this program as the test program under watch in mode, its standard
 * output into *outputRead (a pipe) or into a file, its standard error
 * into errorPath. */
pid_t startWatched(const std::string &mode, const std::string &errorPath,
                   int *outputRead)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        testAbort("readlink /proc/self/exe: %s", strerror(errno));
    self[length] = '\0';
    int ends[2] = {-1, -1};
    if (outputRead && pipe(ends) != 0)
        testAbort("pipe: %s", strerror(errno));
    const std::string outputPath = "ostrelHarnessTest-" + mode + ".out";
    const int out = outputRead ? ends[1]
                               : open(outputPath.c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0)
        testAbort("cannot write %s", errorPath.c_str());
    setenv(childVariable, mode.c_str(), 1);
    setenv("OSTREL_TEST_TIMEOUT", "90", 1);
    const pid_t pid = fork();
    if (pid < 0)
        testAbort("fork: %s", strerror(errno));
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        if (outputRead)
            close(ends[0]);
        execl(self, self, (char *)NULL);
        _exit(127);
    }
    unsetenv(childVariable);
    close(out);
    close(err);
    if (outputRead)
        *outputRead = ends[0];
    return pid;
}

long readyPid(const std::string &errorPath)
{
    const std::string text = fileText(errorPath);
    const size_t at = text.find("ready ");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 6);
}

/* mode "silent": the harness goes (its end of the pipe closed) while the
 * program waits; "bail": the program bails out. */
void programEnds(const std::string &mode)
{
    const bool silent = mode == "silent";
    testDiag("a test program that %s",
             silent ? "waits in silence when its harness goes" : "bails out");
    const std::string errorPath = "ostrelHarnessTest-" + mode + ".err";
    remove(goPath);
    int output = -1;
    const pid_t program =
        startWatched(mode, errorPath, silent ? &output : NULL);
    const Ready ready = {errorPath};
    if (!within(60.0, ready)) {
        kill(program, SIGKILL);
        waitpid(program, NULL, 0);
        testAbort("the watched program did not start its IOC within 60 s: "
                  "%s",
                  fileText(errorPath).c_str());
    }
    const pid_t ioc = (pid_t)readyPid(errorPath);
    const unsigned port = ostrelTestPort(OSTREL_PORT_HARNESS_IOC);
    testOk(ioc > 0 && listening(port),
           "%s: its IOC (pid %ld) serves on port %u", mode.c_str(), (long)ioc,
           port);
    if (silent)
        close(output);
    else
        writeText(goPath, "");

    int status = 0;
    const Exited exited = {program, &status};
    const bool ended = within(20.0, exited);
    testOk(ended, "%s: the test program ends within 20 s", mode.c_str());
    if (!ended) {
        kill(program, SIGKILL);
        waitpid(program, &status, 0);
    } else if (silent) {
        testOk(fileText(errorPath).find("the test harness has gone") !=
                   std::string::npos,
               "silent: it says why on standard error");
    }
    const Gone iocGone = {ioc, port};
    testOk(within(10.0, iocGone), "%s: its IOC ends with it, its CA port free",
           mode.c_str());
    if (!gone(ioc))
        kill(ioc, SIGKILL);
}

bool isFolder(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

/* The save folder as an interrupted run may leave it: the folder moved
 * aside, a file in its place, either, neither. */
void interruptedSaveFolder()
{
    static const struct {
        const char *state;
        bool fileInPlace;
        bool folderInPlace;
        bool aside;
    } cases[] = {
        {"a file in the folder's place, the folder aside", true, false, true},
        {"the folder aside only", false, false, true},
        {"the folder in place and a copy aside", false, true, true},
        {"a file in the folder's place only", true, false, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string folder, aside;
        {
            ExampleIoc probe(OSTREL_PORT_HARNESS_SAVE);
            folder = probe.autosaveDirectory();
            aside = probe.autosaveAside();
        }
        if (system(("rm -rf '" + folder + "' '" + aside + "'").c_str()) != 0)
            testAbort("cannot clear %s", folder.c_str());
        if (cases[i].aside) {
            mkdir(aside.c_str(), 0755);
            writeText(aside + "/iocOstrelExample.sav", "left behind\n");
        }
        if (cases[i].fileInPlace)
            writeText(folder, "not a folder\n");
        if (cases[i].folderInPlace)
            mkdir(folder.c_str(), 0755);

        ExampleIoc ioc(OSTREL_PORT_HARNESS_SAVE);
        testOk(
            isFolder(folder) && !exists(aside) &&
                fileText(folder + "/iocOstrelExample-sim.sav").find("<END>") !=
                    std::string::npos,
            "%s: the next run has its save folder, with its save sets",
            cases[i].state);
    }
}

} // namespace

MAIN(ostrelHarnessTest)
{
    if (const char *mode = getenv(childVariable))
        return child(mode);
    testPlan(11);
    ostrelTestStartWatchdog();
    programEnds("silent");
    programEnds("bail");
    interruptedSaveFolder();
    return testDone();
}
