/* The example IOC as a child process, over Channel Access: see
 * ostrelExampleIoc.h. */

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <epicsMath.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <epicsVersion.h>

#include "ostrelExampleIoc.h"

namespace
{

/* Polls CA until done() holds or timeout seconds pass. */
template <class Condition> bool pendUntil(Condition done, double timeout)
{
    // The client context runs without preemptive callbacks, so the request and monitor callbacks
    // that make done() true run inside ca_pend_event, in this thread. A loop that merely slept
    // would never see its condition change.
    const double step = 0.01;
    // done() is tested before the deadline, so a condition that already holds succeeds even with
    // timeout 0. waited adds up steps, not clock time: a timeout of 5.0 allows about 500 waits of
    // 0.01 s, plus whatever the callbacks take.
    for (double waited = 0.0; !done(); waited += step) {
        if (waited >= timeout)
            return false;
        ca_pend_event(step);
    }
    return true;
}

struct Flag {
    const bool *set;
    bool operator()() const
    {
        return *set;
    }
};

// Points at the live vector, not a copy, because monitorUpdate appends to it while pendUntil is
// waiting.
struct Enough {
    const std::vector<CaValue> *updates;
    size_t count;
    bool operator()() const
    {
        return updates->size() >= count;
    }
};

// Copies everything out of args.dbr, since CA lends that buffer only for the duration of the
// callback.
CaValue fromDbr(const struct event_handler_args &args)
{
    CaValue value;
    const struct dbr_time_double *pdbr =
        static_cast<const struct dbr_time_double *>(args.dbr);
    value.status = pdbr->status;
    value.severity = pdbr->severity;
    value.stamp = pdbr->stamp;
    // A DBR_TIME_DOUBLE buffer holds its elements one after another from value on, so a waveform
    // of args.count elements is read from the address of the first.
    const dbr_double_t *first = &pdbr->value;
    value.values.assign(first, first + args.count);
    return value;
}

struct GetRequest {
    CaValue value;
    bool done;
    int status;
};

// A failed get carries no usable data, so args.dbr is touched only under ECA_NORMAL. done is set
// either way, which ends the wait at once and leaves the caller to judge status.
void getDone(struct event_handler_args args)
{
    GetRequest *request = static_cast<GetRequest *>(args.usr);
    request->status = args.status;
    if (args.status == ECA_NORMAL)
        request->value = fromDbr(args);
    request->done = true;
}

struct PutRequest {
    bool done;
    int status;
};

void putDone(struct event_handler_args args)
{
    PutRequest *request = static_cast<PutRequest *>(args.usr);
    request->status = args.status;
    request->done = true;
}

// args.usr is the updates vector of a CaMonitor. Appending may move its elements, so a reference
// from CaMonitor::last() holds only until CA next runs callbacks.
void monitorUpdate(struct event_handler_args args)
{
    if (args.status != ECA_NORMAL)
        return;
    static_cast<std::vector<CaValue> *>(args.usr)->push_back(fromDbr(args));
}

std::string lowerCase(std::string text)
{
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)tolower((unsigned char)text[i]);
    return text;
}

void setOrUnset(const char *name, const std::string &value)
{
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

/* An IOC of EPICS 7 also serves pvAccess. A test that speaks it gives its
 * ports (ostrelTestPvaLoopback); otherwise the IOC's server stays on
 * loopback, on a TCP port the system picks and without beacons, rather
 * than on every interface at the default ports. */
void pvaOnLoopbackUnlessSet()
{
    // This one variable stands for the whole set: a test that sets it must supply the others it
    // needs too. After the first start() has set it here, later starts in the same program return
    // at this line.
    if (getenv("EPICS_PVAS_INTF_ADDR_LIST"))
        return;
    setenv("EPICS_PVAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_PVA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_PVA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    setenv("EPICS_PVAS_BEACON_ADDR_LIST", "", 1);
    setenv("EPICS_PVAS_SERVER_PORT", "0", 1);
    setenv("EPICS_PVAS_BROADCAST_PORT", "0", 1);
    setenv("EPICS_PVA_BROADCAST_PORT", "0", 1);
}

// Called by nftw for each entry; remove() takes files and empty folders alike, and a nonzero
// result stops the walk and becomes nftw's own result.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

/* Removes path, whatever it is (a file, a folder and what it holds);
 * nothing there is no error. */
void removeAll(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    // FTW_DEPTH visits a folder's contents before the folder, which is then empty when remove()
    // reaches it. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        testAbort("cannot remove %s: %s", path.c_str(), strerror(errno));
}

bool isFolder(const std::string &path)
{
    struct stat status;
    // lstat does not follow links, so a symbolic link to a folder counts as no folder, and the
    // constructor replaces it with a real one.
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::string currentDirectory()
{
    char path[4096];
    if (!getcwd(path, sizeof path))
        testAbort("getcwd: %s", strerror(errno));
    return path;
}

void exampleCaPrepare(unsigned repeaterOffset)
{
    ostrelTestStartWatchdog();
    ostrelTestCaLoopback(repeaterOffset);
}

std::string exampleTop()
{
    return OSTREL_TOP;
}

std::string exampleBootDir()
{
    return exampleTop() + "/iocBoot/iocOstrelExample";
}

std::string exampleFixtureDir()
{
    return exampleTop() + "/test";
}

// tuneHosts copies feedHosts, which works because the class declares feedHosts first: members are
// initialised in declaration order, not in the order of this list.
ExampleIoc::ExampleIoc(unsigned serverOffset)
    : feedHosts(thisHost() + ",127.0.0.1"), tuneHosts(feedHosts),
      port(ostrelTestPort(serverOffset)), pid(-1), input(-1)
{
    char name[32];
    sprintf(name, "autosave-%u", port);
    autosaveDir = currentDirectory() + "/" + name;
    /* A run interrupted while it tested an unwritable folder may have left
     * a file in the folder's place and the folder beside it: every file
     * here is made afresh below, so clear whatever is in the way. */
    removeAll(autosaveAside());
    if (!isFolder(autosaveDir))
        removeAll(autosaveDir);
    // A folder kept from an earlier run gives EEXIST, which is fine here: the save files in it are
    // truncated and rewritten below.
    if (mkdir(autosaveDir.c_str(), 0755) != 0 && errno != EEXIST)
        testAbort("cannot make %s: %s", autosaveDir.c_str(), strerror(errno));
    /* The shipped scripts' save sets, empty, as make leaves them in the
     * boot directory: autosave complains of a missing file. */
    static const char *const saveSets[] = {
        "iocOstrelExample",       "iocOstrelExample-sim",
        "iocOstrelExample-two",   "iocOstrelExample-stream",
        "iocOstrelExample-sweep", "iocOstrelExample-analysis",
    };
    static const char *const suffixes[] = {".sav", ".savB"};
    for (size_t i = 0; i < sizeof saveSets / sizeof saveSets[0]; i++) {
        for (size_t j = 0; j < sizeof suffixes / sizeof suffixes[0]; j++) {
            const std::string path =
                autosaveDir + "/" + saveSets[i] + suffixes[j];
            std::ofstream file(path.c_str());
            file << "# autosave R5.11 empty save file\n<END>\n";
            if (!file.flush())
                testAbort("cannot write %s", path.c_str());
        }
    }
}

ExampleIoc::~ExampleIoc()
{
    stop();
}

// Returns as soon as fork has succeeded. A program that cannot be run shows up only later, as a
// child with exit status 127. The caller owns the returned pid and must reap it, and inputFd stays
// open in the parent.
pid_t startChild(const std::vector<std::string> &arguments,
                 const std::string &dir, int inputFd, int parentFd,
                 const std::string &logPath, bool append)
{
    /* Everything the child needs is made before fork: the child only
     * redirects, changes directory and runs the program. */
    std::vector<char *> argv;
    // argv borrows the strings of arguments, so arguments must stay unchanged until execv. The
    // cast is only for execv's signature, which does not modify them.
    for (size_t i = 0; i < arguments.size(); i++)
        argv.push_back(const_cast<char *>(arguments[i].c_str()));
    argv.push_back(NULL);
    // Opened in the parent, so a failure can abort the test with a message and a relative logPath
    // is resolved against the test's directory, before the child's chdir.
    const int logFd =
        open(logPath.c_str(),
             O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (logFd < 0)
        testAbort("cannot write %s: %s", logPath.c_str(), strerror(errno));
    const int nullFd = inputFd < 0 ? open("/dev/null", O_RDONLY) : -1;
    const pid_t parent = getpid();

    const pid_t child = fork();
    if (child < 0)
        testAbort("fork: %s", strerror(errno));
    if (child == 0) {
        // The death signal covers only a parent that dies after this call. If it died between fork
        // and here, the child already has another parent, which the getppid check below detects.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(inputFd < 0 ? nullFd : inputFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        // A child that kept the write end of its own input pipe would never see end of file,
        // because a pipe ends only when its last writer closes.
        if (parentFd >= 0)
            close(parentFd);
        // execv does not search PATH, and a relative arguments[0] would be looked up in dir, as
        // the directory has changed by then. _exit, unlike exit, leaves alone the stdio buffers
        // and exit handlers copied from the test program.
        if (chdir(dir.c_str()) == 0)
            execv(argv[0], &argv[0]);
        _exit(127);
    }
    close(logFd);
    if (nullFd >= 0)
        close(nullFd);
    return child;
}

long residentKb(pid_t pid)
{
    char path[64];
    sprintf(path, "/proc/%ld/status", (long)pid);
    std::ifstream status(path);
    std::string line;
    // The offset 6 is the length of "VmRSS:", and atol skips the blanks after it and stops at the
    // unit: "VmRSS:    5120 kB" gives 5120. For a process that is gone the file does not open, the
    // loop never runs and the result is -1.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

long ExampleIoc::residentKb() const
{
    // The :: is needed: inside the class the plain name finds this member, which takes no
    // argument.
    return pid > 0 ? ::residentKb(pid) : -1;
}

std::string thisHost()
{
    // gethostname need not terminate a name it truncates; the zeroed last byte, kept out of its
    // reach, does so.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0)
        testAbort("gethostname: %s", strerror(errno));
    return name;
}

void ExampleIoc::start(const std::string &dir, const std::string &script)
{
    if (pid > 0)
        testAbort("ExampleIoc::start: the IOC is running already");

    char name[64];
    sprintf(name, "-%u.log", port);
    // For script "st.cmd" and port 7001 this gives "st.cmd-7001.log". Two IOCs on different ports
    // can thus run the same script without sharing a log.
    logPath = script + name;
    const std::string program =
        exampleTop() + "/bin/" + OSTREL_ARCH + "/ostrelExample";

    // The ports and the variables below are set in the test program's own environment, which the
    // child inherits at fork. They stay set afterwards, so a second ExampleIoc's start() replaces
    // them for whatever is started later.
    ostrelTestSetPort("EPICS_CA_SERVER_PORT", port);
    ostrelTestSetPort("EPICS_CAS_SERVER_PORT", port);
    setenv("TOP", exampleTop().c_str(), 1);
    pvaOnLoopbackUnlessSet();
    setOrUnset("OSTREL_FEED_HOSTS", feedHosts);
    setOrUnset("OSTREL_TUNE_HOSTS", tuneHosts);
    setenv("OSTREL_AUTOSAVE_DIR", autosaveDir.c_str(), 1);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        testAbort("pipe: %s", strerror(errno));
    /* Children started later (an emulator) must not hold the IOC's input
     * open: stop() ends it by closing this end. */
    fcntl(pipeEnds[1], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> arguments;
    arguments.push_back(program);
    arguments.push_back(script);
    // The log is truncated, not appended to, so log() covers the latest start() only.
    pid = startChild(arguments, dir, pipeEnds[0], pipeEnds[1], logPath, false);
    close(pipeEnds[0]);
    input = pipeEnds[1];
    testDiag("%s %s in %s: pid %ld, CA server port %u, output in %s",
             program.c_str(), script.c_str(), dir.c_str(), (long)pid, port,
             logPath.c_str());
}

int ExampleIoc::stop()
{
    // Makes a second call harmless: after an explicit stop(), the destructor's call ends here.
    if (pid <= 0)
        return -1;
    close(input);
    input = -1;
    int status = 0;
    // 1000 polls 0.01 s apart make the 10 s limit. With WNOHANG waitpid returns 0 while the IOC
    // still runs, and its pid once it has been reaped.
    for (int waited = 0; waited < 1000; waited++) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            // An IOC that a signal ended has no exit status, so it gives -1 as well.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        epicsThreadSleep(0.01);
    }
    testDiag("the IOC (pid %ld) did not exit within 10 s: killing it",
             (long)pid);
    kill(pid, SIGKILL);
    // Waits without a limit, as SIGKILL cannot be caught, and reaps the child so that no zombie
    // stays behind.
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

std::string ExampleIoc::log() const
{
    std::ifstream file(logPath.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void ExampleIoc::command(const std::string &line)
{
    if (pid <= 0)
        testAbort("ExampleIoc::command: the IOC is not running");
    // The shell runs a line only once it is complete, hence the newline. write returns when the
    // text is in the pipe, before the IOC has read it; a short write counts as failure.
    const std::string text = line + "\n";
    if (write(input, text.data(), text.size()) != (ssize_t)text.size())
        testAbort("cannot send \"%s\" to the IOC: %s", line.c_str(),
                  strerror(errno));
}

std::vector<std::string> complaints(const std::string &log)
{
    // Matched as substrings of the lower-cased line, so entries must be lower case here. "fail"
    // also finds "Failed" and "failure", and "error" finds a harmless "0 errors" too.
    static const char *const words[] = {
        "error",  "warning", "illegal", "fail",      "undefined",
        "cannot", "can't",   "unknown", "duplicate", "not found",
    };
    std::vector<std::string> found;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::string lower = lowerCase(line);
        for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
            if (lower.find(words[i]) != std::string::npos) {
                // Keeps the line in its original spelling, and once only, however many of the
                // words it contains.
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

// No alarm status or severity is negative, so -1 marks a value that no server has filled in.
CaValue::CaValue() : status(-1), severity(-1)
{
    stamp.secPastEpoch = 0;
    stamp.nsec = 0;
}

double CaValue::value() const
{
    // NaN compares false with everything, so a wait for Equals or AtLeast goes on when a value has
    // no elements.
    return values.empty() ? epicsNAN : values[0];
}

double CaValue::seconds() const
{
    return stamp.secPastEpoch + stamp.nsec * 1e-9;
}

CaClient::CaClient()
{
    // Without preemptive callbacks, CA calls back only while this thread is in a CA wait. The
    // requests' flags and the monitors' vectors therefore need no lock.
    if (ca_context_create(ca_disable_preemptive_callback) != ECA_NORMAL)
        testAbort("ca_context_create failed");
}

CaClient::~CaClient()
{
    // Clearing a channel also ends its subscriptions, so a CaMonitor must be destroyed before its
    // CaClient: declare it after the client in the same scope.
    for (size_t i = 0; i < channels.size(); i++)
        ca_clear_channel(channels[i]);
    ca_context_destroy();
}

chid CaClient::channel(const std::string &name)
{
    // Created without a connection callback, so ca_pend_io waits for the connection itself.
    chid id = NULL;
    if (ca_create_channel(name.c_str(), NULL, NULL, CA_PRIORITY_DEFAULT, &id) !=
            ECA_NORMAL ||
        ca_pend_io(10.0) != ECA_NORMAL)
        testAbort("cannot connect to %s", name.c_str());
    channels.push_back(id);
    return id;
}

CaValue caGet(chid channel)
{
    GetRequest request;
    request.done = false;
    request.status = ECA_NORMAL;
    Flag done = {&request.done};
    // The order of these tests matters: the request is queued, ca_flush_io sends it, pendUntil
    // waits for the callback, and only then does request.status hold the server's answer.
    if (ca_array_get_callback(DBR_TIME_DOUBLE, ca_element_count(channel),
                              channel, getDone, &request) != ECA_NORMAL ||
        ca_flush_io() != ECA_NORMAL || !pendUntil(done, 5.0) ||
        request.status != ECA_NORMAL)
        testAbort("ca_get %s failed", ca_name(channel));
    return request.value;
}

struct StringRequest {
    std::string text;
    bool done;
    int status;
};

void getStringDone(struct event_handler_args args)
{
    StringRequest *request = static_cast<StringRequest *>(args.usr);
    request->status = args.status;
    if (args.status == ECA_NORMAL) {
        const char *text = static_cast<const char *>(args.dbr);
        // A string that fills all MAX_STRING_SIZE bytes may lack a NUL, so the search is bounded
        // and the full length taken when none is found.
        const void *end = memchr(text, '\0', MAX_STRING_SIZE);
        request->text.assign(text, end ? static_cast<const char *>(end) - text
                                       : MAX_STRING_SIZE);
    }
    request->done = true;
}

std::string caGetString(chid channel)
{
    StringRequest request;
    request.done = false;
    request.status = ECA_NORMAL;
    Flag done = {&request.done};
    if (ca_array_get_callback(DBR_STRING, 1, channel, getStringDone,
                              &request) != ECA_NORMAL ||
        ca_flush_io() != ECA_NORMAL || !pendUntil(done, 5.0) ||
        request.status != ECA_NORMAL)
        testAbort("ca_get %s as a string failed", ca_name(channel));
    return request.text;
}

std::string caGetText(chid channel)
{
    // The extra zero byte ends the text even when the waveform is filled to its last element; the
    // return then copies up to the first NUL.
    std::vector<char> text(ca_element_count(channel) + 1, '\0');
    if (ca_array_get(DBR_CHAR, ca_element_count(channel), channel, &text[0]) !=
            ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL)
        testAbort("ca_get %s failed", ca_name(channel));
    return &text[0];
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream file(path.c_str(), std::ios::binary);
    file << text;
    // Flushing here brings out a write error, which the stream's destructor would swallow.
    if (!file.flush())
        testAbort("cannot write %s", path.c_str());
}

int caPutStatus(chid channel, double value)
{
    PutRequest request;
    request.done = false;
    // Preset so that the absence of any answer reads as a timeout; putDone overwrites it with the
    // server's status.
    request.status = ECA_TIMEOUT;
    Flag done = {&request.done};
    if (ca_array_put_callback(DBR_DOUBLE, 1, channel, &value, putDone,
                              &request) != ECA_NORMAL ||
        ca_flush_io() != ECA_NORMAL)
        return ECA_PUTFAIL;
    pendUntil(done, 5.0);
    return request.status;
}

void caPut(chid channel, double value)
{
    if (caPutStatus(channel, value) != ECA_NORMAL)
        testAbort("ca_put %s %g failed", ca_name(channel), value);
}

void caSettle(double seconds)
{
    ca_pend_event(seconds);
}

CaMonitor::CaMonitor(chid channel) : subscription(NULL)
{
    // CA keeps the address of updates until the subscription is cleared, so the object must not
    // move or be copied, which is why its copy operations are private.
    if (ca_create_subscription(DBR_TIME_DOUBLE, ca_element_count(channel),
                               channel, DBE_VALUE | DBE_ALARM, monitorUpdate,
                               &updates, &subscription) != ECA_NORMAL ||
        ca_flush_io() != ECA_NORMAL)
        testAbort("cannot monitor %s", ca_name(channel));
    // The server sends the current value on subscribing. Waiting for it here means updates has an
    // element from the start, which last() relies on.
    if (waitFor(1, 5.0) < 1)
        testAbort("no first update from %s", ca_name(channel));
}

CaMonitor::~CaMonitor()
{
    ca_clear_subscription(subscription);
}

size_t CaMonitor::waitFor(size_t count, double timeout)
{
    // count is a total since the monitor was made, first value included: to see 3 changes after
    // construction, wait for 4. On a timeout the size returned is simply below count, and the
    // caller must check it.
    Enough enough = {&updates, count};
    pendUntil(enough, timeout);
    return updates.size();
}
