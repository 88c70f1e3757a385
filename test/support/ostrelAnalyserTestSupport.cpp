/*
 * Runs the analyser emulator as a child process for the tests, works out the results expected from
 * a scan, and reads values and process figures to check against. Emulator sends its child's output
 * to a log file and learns the child's state from that text alone, so start must come before log()
 * or sentInAll() can tell anything. One list of readings from recordedScan can go both to
 * writeScan and to Model::feed, so the file and the expected totals rest on the same numbers.
 */
#include "ostrelAnalyserTestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <epicsThread.h>
#include <epicsUnitTest.h>

#include "ostrelReference.h"

namespace
{

const unsigned nelm = 101;

// A missing file reads as empty text, so a log not yet written has length 0.
std::string fileText(const std::string &path)
{
    std::ifstream file(path.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns -1 when the directory cannot be opened, for instance because the process has ended.
// Skipping names with a leading dot drops "." and "..".
int entries(const std::string &dir)
{
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(listing))
        if (entry->d_name[0] != '.')
            count++;
    closedir(listing);
    return count;
}

} // namespace

// Options are split at white space with no quoting, so a single argument cannot contain a space.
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

Emulator::Emulator(unsigned portOffset)
    : port_(ostrelTestPort(portOffset)), pid(-1), logStart(0)
{
    char name[48];
    sprintf(name, "ostrel-analyser-%u.log", port_);
    logPath = name;
}

Emulator::~Emulator()
{
    stop();
}

void Emulator::start(const std::string &options)
{
    char number[16];
    sprintf(number, "%u", port_);
    const std::vector<std::string> arguments =
        analyserCommand(std::string("--port ") + number + " " + options);
    std::string shown;
    for (size_t i = 0; i < arguments.size(); i++)
        shown += " " + arguments[i];
    // Measured before the child starts, so that "listening" from an earlier run in the same log
    // cannot end the wait below.
    logStart = fileText(logPath).size();
    pid = startChild(arguments, ".", -1, -1, logPath, true);
    testDiag("emulator:%s (pid %ld)", shown.c_str(), (long)pid);
    // Polls every 10 ms, for about 10 s at most.
    for (int i = 0; i < 1000 && log().find("listening") == std::string::npos;
         i++) {
        if (log().find("cannot listen") != std::string::npos)
            testAbort("the emulator cannot listen on port %u (taken, perhaps "
                      "as a client's ephemeral port: choose an "
                      "OSTREL_TEST_CA_PORT below 32768)",
                      port_);
        epicsThreadSleep(0.01);
    }
}

// Waits until the child has exited, so the signal must be one that ends it. Resetting pid makes a
// second stop, or the destructor after it, do nothing.
void Emulator::stop(int signal)
{
    if (pid <= 0)
        return;
    kill(pid, signal);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}

void Emulator::signal(int signal) const
{
    if (pid > 0)
        kill(pid, signal);
}

std::string Emulator::address() const
{
    char text[32];
    sprintf(text, "127.0.0.1:%u", port_);
    return text;
}

long Emulator::residentKb() const
{
    return ::residentKb(pid);
}

std::string Emulator::log() const
{
    const std::string text = fileText(logPath);
    return text.size() >= logStart ? text.substr(logStart) : text;
}

// Takes the word before the first " readings in all": in "sent 4200 readings in all", at is 9 and
// begin 4, which gives 4200. Returns -1 while the log has no such text.
double Emulator::sentInAll() const
{
    const std::string text = log();
    const size_t at = text.find(" readings in all");
    if (at == std::string::npos)
        return -1;
    const size_t begin = text.rfind(' ', at - 1);
    return std::atof(text.substr(begin + 1, at - begin - 1).c_str());
}

void startAnalyserIoc(ExampleIoc &ioc, const Emulator &emulator,
                      const std::string &script)
{
    setenv("OSTREL_ANALYSER", emulator.address().c_str(), 1);
    setenv("OSTREL_CONTROL_HOSTS", (thisHost() + ",127.0.0.1").c_str(), 1);
    ioc.start(exampleBootDir(), script);
}

std::vector<Reading> recordedScan(int sweeps)
{
    std::vector<Reading> scan;
    for (int sweep = 0; sweep < sweeps; sweep++)
        for (int mass = 1; mass <= 100; mass++) {
            // The exponential is down to about 1e-24 by mass 100, so there the second term
            // decides: 3.3e-14 in the first sweep, 6.7e-14 in the second.
            const double pressure =
                std::exp(-0.37 * mass - 0.91 * sweep) * 1.234567890123e-8 +
                1e-13 / 3.0 * (sweep + 1);
            const Reading reading = {mass == 18 ? 17.6 : double(mass),
                                     pressure};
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
        // Mass 10 gets an exponent and a comma, so the file holds two line formats. The 17 digits
        // let a double be read back exactly.
        if (scan[i].mass == 10)
            fprintf(file, "1e1, %.17g\n", scan[i].pressure);
        else
            fprintf(file, "%.17g %.17g\n", scan[i].mass, scan[i].pressure);
    }
    fclose(file);
}

Model::Model() : spectrum(nelm, OSTREL_FLOOR_PRESSURE), highMeasured(false) {}

// The spectrum and highMeasured carry over between calls, so a sweep may be split. A mass not
// measured again keeps its last pressure in the next total.
void Model::feed(const std::vector<Reading> &scan)
{
    for (size_t i = 0; i < scan.size(); i++) {
        const long mass = ostrelMassElement(scan[i].mass, nelm);
        if (mass < 0)
            continue;
        spectrum[mass] = scan[i].pressure;
        highMeasured = highMeasured || mass >= OSTREL_FIRST_HIGH_MASS;
        if (mass != OSTREL_SWEEP_MASS)
            continue;
        totals.push_back(ostrelTotalPressure(&spectrum[0], nelm));
        // Without a high mass since the last sweep mass nothing is added, so highs can be shorter
        // than totals.
        if (highMeasured)
            highs.push_back(ostrelHighMassPressure(&spectrum[0], nelm));
        highMeasured = false;
    }
}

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

std::string getText(CaClient &client, const char *pv)
{
    const CaValue value = caGet(client.channel(pv));
    std::string text;
    for (size_t i = 0; i < value.values.size() && value.values[i] != 0; i++)
        text += char(value.values[i]);
    return text;
}

bool readsMassesWithin(chid mass, size_t count, double timeout, double first,
                       double last, size_t *readings)
{
    CaMonitor masses(mass);
    masses.waitFor(count, timeout);
    bool within = masses.updates.size() >= count;
    // Starts at 1 because the first update is the value at subscription, which may lie outside the
    // range. It still counts towards count.
    for (size_t i = 1; i < masses.updates.size(); i++)
        within = within && masses.updates[i].value() >= first &&
                 masses.updates[i].value() <= last;
    *readings = masses.updates.size();
    return within;
}

double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + now.tv_nsec * 1e-9;
}

pid_t exampleIocPid()
{
    DIR *processes = opendir("/proc");
    if (!processes)
        return -1;
    pid_t found = -1;
    while (struct dirent *entry = readdir(processes)) {
        const long pid = std::atol(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string stat =
            fileText(std::string("/proc/") + entry->d_name + "/stat");
        // The command name may itself hold spaces or brackets, so fields are read after the last
        // ')': from "812 (ostrelExample) S 640" the parent is 640.
        const size_t close = stat.rfind(')');
        long parent = 0;
        if (stat.find("(ostrelExample)") != std::string::npos &&
            close != std::string::npos &&
            sscanf(stat.c_str() + close + 1, " %*c %ld", &parent) == 1 &&
            parent == long(getpid()))
            found = pid_t(pid);
    }
    closedir(processes);
    return found;
}

int openDescriptors(pid_t pid)
{
    char dir[32];
    sprintf(dir, "/proc/%ld/fd", (long)pid);
    return entries(dir);
}

int threadCount(pid_t pid)
{
    char dir[32];
    sprintf(dir, "/proc/%ld/task", (long)pid);
    return entries(dir);
}
