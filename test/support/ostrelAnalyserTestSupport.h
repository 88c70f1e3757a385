/* What the analyser path's tests share: ostrel-analyser as a child
 * process, a recorded scan and the sums it must give, CA waits, and a
 * process's descriptors and threads. */
#ifndef INC_ostrelAnalyserTestSupport_H
#define INC_ostrelAnalyserTestSupport_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "ostrelExampleIoc.h"

/* ostrel-analyser and its options, separated by spaces. */
std::vector<std::string> analyserCommand(const std::string &options);

/* ostrel-analyser as a child process on the port at an offset of
 * ostrelTestPorts.h; its output goes to a log file. */
class Emulator
{
  public:
    explicit Emulator(unsigned portOffset);
    ~Emulator();
    /* options: separated by spaces. Returns once it listens. */
    void start(const std::string &options);
    /* SIGTERM (it then says how many readings it sent), or another
     * signal; waits until it has exited. */
    void stop(int signal = 15);
    /* Sends a signal (SIGHUP: read --mixture-file again). */
    void signal(int signal) const;
    std::string address() const;
    unsigned port() const
    {
        return port_;
    }
    long residentKb() const;
    /* What it printed since the last start. */
    std::string log() const;
    /* After stop(): the readings it sent in all, -1 when it did not say. */
    double sentInAll() const;

  private:
    Emulator(const Emulator &);
    Emulator &operator=(const Emulator &);

    unsigned port_;
    pid_t pid;
    std::string logPath;
    size_t logStart;
};

/* The example IOC from script (st-stream.cmd, st-sweep.cmd), reading the
 * emulator. */
void startAnalyserIoc(ExampleIoc &ioc, const Emulator &emulator,
                      const std::string &script);

struct Reading {
    double mass;
    double pressure;
};

/* A recorded scan: sweeps of masses 1 to 100 whose pressures differ from
 * sweep to sweep and need all 17 digits, masses as an instrument may give
 * them (17.6 for 18, 1e1 for 10). */
std::vector<Reading> recordedScan(int sweeps);
void writeScan(const std::string &path, const std::vector<Reading> &scan);

/* What the IOC's sums must be (ostrelReference.h's rounding and sums) for
 * the default NELM, at each reading of mass 1: the total, and the high-mass
 * sum where one of its masses was stored since the last (the core keeps
 * an unmeasured one INVALID at its old value). */
struct Model {
    std::vector<double> spectrum;
    std::vector<double> totals, highs;
    bool highMeasured;
    Model();
    void feed(const std::vector<Reading> &scan);
};

/* Polls a channel until done(value) holds or timeout seconds pass. */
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
Equals equals(double value);
SeverityIs severityIs(short severity);
AtLeast atLeast(double value);

double getValue(CaClient &client, const char *pv);
/* A CHAR waveform's text. */
std::string getText(CaClient &client, const char *pv);

/* Monitors the mass channel until count readings came or timeout seconds
 * passed: true when they came and each (after the value the monitor
 * starts with) is within first to last; *readings: how many came. */
bool readsMassesWithin(chid mass, size_t count, double timeout, double first,
                       double last, size_t *readings);

/* Seconds on a monotonic clock. */
double monotonicSeconds();

/* The ostrelExample child of this program (-1: none), its open file
 * descriptors and its threads (-1 when it does not run). */
pid_t exampleIocPid();
int openDescriptors(pid_t pid);
int threadCount(pid_t pid);

#endif /* INC_ostrelAnalyserTestSupport_H */
