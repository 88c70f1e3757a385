/* ostrelExampleIoc: the example IOC as operators meet it, for epicsUnitTest
 * tests. ostrelExample, as this module's make built it, runs as a child
 * process from a start-up script, and the test feeds and watches it over
 * Channel Access on loopback.
 *
 *   testPlan(N);
 *   exampleCaPrepare(OSTREL_PORT_MY_REPEATER);   (ostrelTestPorts.h)
 *   {
 *       ExampleIoc ioc(OSTREL_PORT_MY_IOC);      its CA server
 *       ioc.start(exampleBootDir(), "st.cmd");
 *       CaClient client;
 *       chid total = client.channel("RGA:totalPressure");
 *       ...
 *   }                            the client goes, then the IOC is stopped
 *   return testDone();
 *
 * exampleCaPrepare runs the CA repeater as a thread of the test program,
 * so that no caRepeater process outlives the test, and arms a watchdog
 * (OSTREL_TEST_TIMEOUT seconds, default 120) that ends the test program;
 * the IOC gets SIGKILL whenever the test program ends. Every helper that
 * cannot do its job (no IOC, no channel, no answer) aborts the test.
 */
#ifndef INC_ostrelExampleIoc_H
#define INC_ostrelExampleIoc_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <cadef.h>
#include <epicsTime.h>
#include <epicsVersion.h>

#include "ostrelTestEnv.h"

/* The watchdog, and loopback CA for the whole test program with the
 * repeater at repeaterOffset (ostrelTestPorts.h). */
void exampleCaPrepare(unsigned repeaterOffset);

/* The module's top directory, iocBoot/iocOstrelExample in it, and the
 * directory of the test fixtures (test). */
/* The test's working directory, or aborts the test. */
std::string currentDirectory();
std::string exampleTop();
std::string exampleBootDir();
std::string exampleFixtureDir();

/* One run of ostrelExample. Its standard input is a pipe from the test, so
 * the IOC shell stays up until stop() closes it; its standard output and
 * error go to <script>-<port>.log in the current directory. */
class ExampleIoc
{
  public:
    /* The CA server's port is at serverOffset (ostrelTestPorts.h). */
    explicit ExampleIoc(unsigned serverOffset);
    ~ExampleIoc();

    /* Runs ostrelExample script in dir, with TOP set to the module's top
     * for fixture scripts. */
    void start(const std::string &dir, const std::string &script);
    /* Ends the IOC shell's input; returns the exit status once the IOC has
     * exited, or -1 when it had to be killed after 10 s. */
    int stop();
    /* Everything the IOC printed so far. */
    std::string log() const;
    /* The IOC's resident memory in kB, -1 when it does not run. */
    long residentKb() const;
    /* Sends one line to the IOC shell, e.g. "dbpf RGA:scan.DISP 0"; it
     * runs when the shell gets to it, so wait for its effect. */
    void command(const std::string &line);
    /* Where its autosave keeps the settings (OSTREL_AUTOSAVE_DIR):
     * autosave-<port> in the current directory. Its save files are made
     * empty when this object is made and kept across its starts. */
    const std::string &autosaveDirectory() const
    {
        return autosaveDir;
    }
    /* Where a test may move that folder aside for a while; whatever an
     * interrupted run left there or in the folder's place is cleared when
     * an ExampleIoc is made. */
    std::string autosaveAside() const
    {
        return autosaveDir + ".moved";
    }
    /* The IOC's process id, -1 when it does not run. */
    pid_t processId() const
    {
        return pid;
    }

    /* OSTREL_FEED_HOSTS and OSTREL_TUNE_HOSTS for the rules file of the
     * next start(): this host's name and 127.0.0.1 unless changed; empty
     * leaves the variable unset (nobody may write). */
    std::string feedHosts;
    std::string tuneHosts;

  private:
    ExampleIoc(const ExampleIoc &);
    ExampleIoc &operator=(const ExampleIoc &);

    unsigned port;
    pid_t pid;
    int input;
    std::string logPath;
    std::string autosaveDir;
};

/* Starts arguments[0] with arguments in dir as a child process that dies
 * with the test program: standard input from inputFd (-1: /dev/null; the
 * child closes parentFd, the other end of a pipe, if not -1), standard
 * output and error to logPath, truncated or appended to. */
pid_t startChild(const std::vector<std::string> &arguments,
                 const std::string &dir, int inputFd, int parentFd,
                 const std::string &logPath, bool append);
/* A process's resident memory in kB, -1 when it has none. */
long residentKb(pid_t pid);

/* This machine's host name, as a CA client claims it. */
std::string thisHost();

/* The lines of an IOC's output that complain: errors, warnings and the
 * like, other than echoed comment lines. */
std::vector<std::string> complaints(const std::string &log);

/* One value as a CA client receives it (DBR_TIME_DOUBLE). */
struct CaValue {
    std::vector<double> values;
    short status;
    short severity;
    epicsTimeStamp stamp;

    CaValue();
    double value() const;
    double seconds() const; /* the time stamp as seconds */
};

/* A CA client context for one IOC; callbacks run only while a helper
 * waits. The EPICS_CA_SERVER_PORT of the ExampleIoc made last is used. */
class CaClient
{
  public:
    CaClient();
    ~CaClient();

    /* Connects within 10 s or aborts the test. */
    chid channel(const std::string &name);

  private:
    CaClient(const CaClient &);
    CaClient &operator=(const CaClient &);

    std::vector<chid> channels;
};

/* ca_get of every element; aborts the test without an answer in 5 s. */
CaValue caGet(chid channel);
/* ca_get as DBR_STRING (a menu's state, a string record); aborts the test
 * without an answer in 5 s. */
std::string caGetString(chid channel);

/* The record type of a count (the database's and the driver's): int64in
 * where Base has it, ai with PREC 0 before 3.16. */
#if EPICS_VERSION > 3 || EPICS_REVISION >= 16
#define OSTREL_COUNT_TYPE "int64in"
#else
#define OSTREL_COUNT_TYPE "ai"
#endif
/* A CHAR waveform's elements as text, up to the first NUL (caget -S). */
std::string caGetText(chid channel);
/* ca_put with completion: returns once the IOC has processed the put and
 * everything it processes in turn, or aborts the test after 5 s. */
void caPut(chid channel, double value);
/* The status the server gives a put with callback (ECA_TIMEOUT if it
 * gives none within 5 s). */
int caPutStatus(chid channel, double value);
/* Lets CA deliver what is due for the given time. */
void caSettle(double seconds);
/* Writes text to the file at path (replacing it), or aborts the test. */
void writeFile(const std::string &path, const std::string &text);

/* A subscription (DBE_VALUE | DBE_ALARM) that keeps every update. */
class CaMonitor
{
  public:
    explicit CaMonitor(chid channel);
    ~CaMonitor();

    /* Waits until at least count updates have come (the first is the value
     * at connection); returns how many have. */
    size_t waitFor(size_t count, double timeout);
    size_t count() const
    {
        return updates.size();
    }
    const CaValue &last() const
    {
        return updates.back();
    }

    std::vector<CaValue> updates;

  private:
    CaMonitor(const CaMonitor &);
    CaMonitor &operator=(const CaMonitor &);

    evid subscription;
};

#endif /* INC_ostrelExampleIoc_H */
