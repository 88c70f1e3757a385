/* ostrelAnalyserConfigure: the driver of an analyser that speaks
 * ostrel-analyser's line protocol over an asyn octet port (TCP or serial).
 *
 * One reader thread takes every line the analyser sends, in order, and
 * parses it by its tag. Each reading goes to the core at once, in the
 * reader's thread: $(P)mass and $(P)pressure are set under their lock set's
 * lock and processed, and $(P)pressure's FLNK runs the core's chain before
 * the next line is read. While the core is busy nothing is read, so the
 * analyser is held back by the line's own flow control (TCP's window)
 * instead of readings being queued or dropped. Replies update the
 * readbacks; every line is counted here, in one place.
 *
 * The controls (scanning, the mass range, the rate) are the driver's
 * parameters: a write sends its command at once, between two reads, and
 * the settings are sent again whenever the connection comes back. In the
 * sweep dialect the reader asks for each sweep ("SWEEP?") and feeds the
 * reply's readings one by one in the order of the sweep.
 *
 * The driver's port offers the parameters to asyn's device support: */
#define SCANNING_STRING "SCANNING"         /* asynInt32, 0 or 1 */
#define FIRST_STRING "FIRST"               /* asynFloat64, amu */
#define LAST_STRING "LAST"                 /* asynFloat64, amu */
#define RATE_STRING "RATE"                 /* asynFloat64, readings/s */
#define SWEEP_PERIOD_STRING "SWEEP_PERIOD" /* asynFloat64, s */
#define SCANNING_RBV_STRING "SCANNING_RBV" /* the analyser's replies */
#define FIRST_RBV_STRING "FIRST_RBV"
#define LAST_RBV_STRING "LAST_RBV"
#define RATE_RBV_STRING "RATE_RBV"
#define ID_STRING "ID"       /* asynOctet */
#define ERROR_STRING "ERROR" /* asynOctet: the last ERR reply */
#define CONNECTED_STRING "CONNECTED"
#define LINES_STRING "LINES" /* asynFloat64 counts since start */
#define READINGS_STRING "READINGS"
#define REPLIES_STRING "REPLIES"
#define MALFORMED_STRING "MALFORMED"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <alarm.h>
#include <asynCommonSyncIO.h>
#include <asynOctetSyncIO.h>
#include <asynPortDriver.h>
#include <dbAccess.h>
#include <dbScan.h>
#include <epicsEvent.h>
#include <epicsExit.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <initHooks.h>
#include <iocsh.h>
#include <recGbl.h>

#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#include "ostrelAnalyserLine.h"

namespace
{

/* The reader takes what has arrived, up to this, with the port locked
 * once, then processes it with the port free; a line may be longer. */
const size_t readBytes = 16384;
/* The longest line taken, a sweep reply included (about 40 000 masses at
 * 25 bytes each); longer lines are counted malformed and skipped. */
const size_t maxLineBytes = 1 << 20;
const size_t maxSweepReadings = maxLineBytes / 2;
/* The reader only takes what has already arrived (reads with timeout 0:
 * asyn's serial driver flushes the line's pending output whenever a read
 * times out, which would cut a command short) and sleeps this long when
 * nothing has; the port is free for commands between two reads. */
const double idleSleep = 0.005;
const double writeTimeout = 1.0;
/* While the line is down the driver asks asyn to connect this often (asyn
 * itself tries every 20 s). */
const double reconnectInterval = 2.0;
/* Counts are posted at most this often while lines stream in. */
const double postInterval = 0.1;
/* A sweep request without its reply within this (beyond the sweep's
 * time at RATE) is sent again. */
const double sweepReplyTimeout = 5.0;

class Analyser;
std::vector<Analyser *> analysers;

class Analyser : public asynPortDriver
{
  public:
    Analyser(const char *portName, const char *octetPort, const char *prefix,
             bool sweepDialect);

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    void report(FILE *fp, int details);

    bool ready() const
    {
        return commandUser != NULL && readUser != NULL;
    }
    bool feeds(const char *records) const
    {
        return prefix == records;
    }
    /* At iocRun: finds the records and starts the reader. */
    void start();
    /* At exit: the reader stops touching records. */
    static void stop(void *arg);

  private:
    static void readerThread(void *arg);
    void readLoop();
    asynStatus readAvailable(std::vector<char> &chunk, size_t &got);
    void take(const char *bytes, size_t count);
    void takeLine(char *line);
    void feed(double mass, double pressure, bool invalid);
    void connectionChanged(bool up);
    void askForSweep();
    asynStatus send(asynUser *user, const std::string &command);
    asynStatus sendSetting(asynUser *user, int param);
    void sendSettings();
    void publish(bool now);
    void reply(int param, double value);
    void notSent(asynUser *pasynUser);

    int scanningParam, firstParam, lastParam, rateParam, sweepPeriodParam;
    int scanningRbvParam, firstRbvParam, lastRbvParam, rateRbvParam;
    int idParam, errorParam, connectedParam;
    int linesParam, readingsParam, repliesParam, malformedParam;

    std::string octetPort;
    std::string prefix;
    bool sweepDialect;
    asynUser *commandUser; /* commands from the driver's port thread */
    asynUser *readUser;    /* the reader's reads and its own commands */
    asynUser *connectUser; /* the reader's connection attempts */
    asynOctet *octet;      /* the port's octet interface, interposed */
    void *octetPvt;

    /* Held from reading a setting to sending it, and over the settings
     * sent again on a connection: the analyser gets them in the order
     * they were set, whichever thread sends. */
    epicsMutexId sendLock;

    DBADDR massAddr, pressureAddr;
    volatile bool stopping;
    epicsEventId stopped;
    bool running;

    /* The reader's own state. */
    bool connected;
    std::vector<char> line;
    size_t lineLength;
    bool unusable; /* the line in progress is overlong or holds a NUL */
    std::vector<double> sweepPressures;
    double lines, readings, replies, malformed;
    bool changed;
    epicsTimeStamp lastPost;
    bool sweepAsked;
    epicsTimeStamp sweepAskedAt;
    double sweepWait;
};

double secondsSince(const epicsTimeStamp &then)
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    return epicsTimeDiffInSeconds(&now, &then);
}

Analyser::Analyser(const char *portName, const char *octetName,
                   const char *recordPrefix, bool sweep)
    : asynPortDriver(portName, 1,
                     asynInt32Mask | asynFloat64Mask | asynOctetMask |
                         asynDrvUserMask,
                     asynInt32Mask | asynFloat64Mask | asynOctetMask,
                     ASYN_CANBLOCK, 1, 0, 0),
      octetPort(octetName), prefix(recordPrefix), sweepDialect(sweep),
      commandUser(NULL), readUser(NULL), connectUser(NULL), octet(NULL),
      octetPvt(NULL), sendLock(epicsMutexMustCreate()), stopping(false),
      stopped(epicsEventMustCreate(epicsEventEmpty)), running(false),
      connected(false), line(maxLineBytes + 1), lineLength(0), unusable(false),
      lines(0), readings(0), replies(0), malformed(0), changed(true),
      sweepAsked(false), sweepWait(0)
{
    createParam(SCANNING_STRING, asynParamInt32, &scanningParam);
    createParam(FIRST_STRING, asynParamFloat64, &firstParam);
    createParam(LAST_STRING, asynParamFloat64, &lastParam);
    createParam(RATE_STRING, asynParamFloat64, &rateParam);
    createParam(SWEEP_PERIOD_STRING, asynParamFloat64, &sweepPeriodParam);
    createParam(SCANNING_RBV_STRING, asynParamInt32, &scanningRbvParam);
    createParam(FIRST_RBV_STRING, asynParamFloat64, &firstRbvParam);
    createParam(LAST_RBV_STRING, asynParamFloat64, &lastRbvParam);
    createParam(RATE_RBV_STRING, asynParamFloat64, &rateRbvParam);
    createParam(ID_STRING, asynParamOctet, &idParam);
    createParam(ERROR_STRING, asynParamOctet, &errorParam);
    createParam(CONNECTED_STRING, asynParamInt32, &connectedParam);
    createParam(LINES_STRING, asynParamFloat64, &linesParam);
    createParam(READINGS_STRING, asynParamFloat64, &readingsParam);
    createParam(REPLIES_STRING, asynParamFloat64, &repliesParam);
    createParam(MALFORMED_STRING, asynParamFloat64, &malformedParam);

    /* The settings stay undefined until their records write them (at
     * iocInit, PINI): so the records keep their own values at init. */
    setIntegerParam(connectedParam, 0);
    setStringParam(errorParam, "");
    setStringParam(idParam, "");
    setDoubleParam(linesParam, 0);
    setDoubleParam(readingsParam, 0);
    setDoubleParam(repliesParam, 0);
    setDoubleParam(malformedParam, 0);
    /* Unknown until the analyser says. */
    setIntegerParam(scanningRbvParam, 0);
    setDoubleParam(firstRbvParam, 0);
    setDoubleParam(lastRbvParam, 0);
    setDoubleParam(rateRbvParam, 0);
    const int readbacks[] = {scanningRbvParam, firstRbvParam, lastRbvParam,
                             rateRbvParam, idParam};
    for (size_t i = 0; i < sizeof readbacks / sizeof readbacks[0]; i++)
        setParamStatus(readbacks[i], asynDisconnected);

    if (pasynOctetSyncIO->connect(octetName, 0, &commandUser, NULL) !=
            asynSuccess ||
        pasynOctetSyncIO->connect(octetName, 0, &readUser, NULL) !=
            asynSuccess ||
        pasynCommonSyncIO->connect(octetName, 0, &connectUser, NULL) !=
            asynSuccess) {
        std::fprintf(stderr, "ostrelAnalyserConfigure: no asyn octet port %s\n",
                     octetName);
        if (commandUser)
            pasynOctetSyncIO->disconnect(commandUser);
        if (readUser)
            pasynOctetSyncIO->disconnect(readUser);
        commandUser = readUser = NULL;
        return;
    }
    asynInterface *found =
        pasynManager->findInterface(readUser, asynOctetType, 1);
    octet = static_cast<asynOctet *>(found->pinterface);
    octetPvt = found->drvPvt;
    sweepPressures.resize(maxSweepReadings);
    epicsTimeGetCurrent(&lastPost);
    epicsTimeGetCurrent(&sweepAskedAt);
}

void Analyser::start()
{
    const std::string mass = prefix + "mass";
    const std::string pressure = prefix + "pressure";
    if (dbNameToAddr(mass.c_str(), &massAddr) != 0 ||
        dbNameToAddr(pressure.c_str(), &pressureAddr) != 0) {
        std::fprintf(stderr,
                     "ostrelAnalyser %s: no records %s and %s; not reading "
                     "the analyser\n",
                     portName, mass.c_str(), pressure.c_str());
        return;
    }
    lock();
    callParamCallbacks();
    unlock();
    /* The settings go out before iocInit returns, so before the start-up
     * script's next command (which starts the scan) can send its own. */
    int up = 0;
    pasynManager->isConnected(readUser, &up);
    if (up)
        connectionChanged(true);
    const std::string name = std::string("ostrel") + portName;
    epicsAtExit(stop, this);
    if (!epicsThreadCreate(name.c_str(), epicsThreadPriorityMedium,
                           epicsThreadGetStackSize(epicsThreadStackMedium),
                           readerThread, this)) {
        std::fprintf(stderr, "ostrelAnalyser %s: cannot start a thread\n",
                     portName);
        return;
    }
    running = true;
}

void Analyser::stop(void *arg)
{
    Analyser *analyser = static_cast<Analyser *>(arg);
    if (!analyser->running)
        return;
    analyser->stopping = true;
    if (epicsEventWaitWithTimeout(analyser->stopped, 5.0) != epicsEventWaitOK)
        std::fprintf(stderr, "ostrelAnalyser %s: the reader did not stop\n",
                     analyser->portName);
}

void Analyser::readerThread(void *arg)
{
    Analyser *analyser = static_cast<Analyser *>(arg);
    analyser->readLoop();
    epicsEventSignal(analyser->stopped);
}

void Analyser::readLoop()
{
    std::vector<char> chunk(readBytes + 1);
    epicsTimeStamp lastAttempt;
    epicsTimeGetCurrent(&lastAttempt);
    while (!stopping) {
        int up = 0;
        pasynManager->isConnected(readUser, &up);
        if (!up && secondsSince(lastAttempt) >= reconnectInterval) {
            (void)pasynCommonSyncIO->connectDevice(connectUser);
            epicsTimeGetCurrent(&lastAttempt);
            pasynManager->isConnected(readUser, &up);
        }
        if (bool(up) != connected)
            connectionChanged(up != 0);
        if (connected && sweepDialect)
            askForSweep();
        size_t got = 0;
        const asynStatus status = readAvailable(chunk, got);
        if (got > 0)
            take(&chunk[0], got);
        publish(got == 0);
        if (got == 0)
            epicsThreadSleep(status == asynSuccess || status == asynTimeout
                                 ? idleSleep
                                 : 0.1);
    }
}

/* What has arrived, with the port locked once, up to the chunk's size. The
 * first read asks for one byte: one read of the whole size would, through
 * asyn's EOS layer, hold the port until that much had come. Where the
 * port's input EOS ended a read, the terminator it removed is put back as
 * LF. */
asynStatus Analyser::readAvailable(std::vector<char> &chunk, size_t &got)
{
    got = 0;
    asynStatus status = pasynManager->queueLockPort(readUser);
    if (status != asynSuccess)
        return status;
    const size_t size = chunk.size() - 1; /* room for one LF put back */
    for (size_t room = 1; got < size; room = size - got) {
        size_t count = 0;
        int reason = 0;
        readUser->timeout = 0;
        status =
            octet->read(octetPvt, readUser, &chunk[got], room, &count, &reason);
        got += count;
        if (reason & ASYN_EOM_EOS)
            chunk[got++] = '\n';
        if (status != asynSuccess || count == 0)
            break;
    }
    pasynManager->queueUnlockPort(readUser);
    return got > 0 ? asynSuccess : status;
}

/* Bytes as read, in lines ending at LF. */
void Analyser::take(const char *bytes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (bytes[i] != '\n') {
            if (lineLength < maxLineBytes && bytes[i] != '\0')
                line[lineLength++] = bytes[i];
            else
                unusable = true;
            continue;
        }
        line[lineLength] = '\0';
        takeLine(&line[0]);
        lineLength = 0;
    }
}

void Analyser::takeLine(char *text)
{
    lines++;
    changed = true;
    ostrelLine parsed;
    const ostrelLineKind kind =
        unusable ? ostrelLineMalformed
                 : ostrelParseLine(text, parsed, &sweepPressures[0],
                                   sweepPressures.size());
    unusable = false;
    if (kind == ostrelLineReading) {
        readings++;
        feed(parsed.mass, parsed.pressure, false);
        return;
    }
    if (kind == ostrelLineMalformed) {
        malformed++;
        return;
    }
    replies++;
    if (kind == ostrelLineSweep) {
        for (size_t i = 0; i < parsed.count; i++) {
            readings++;
            feed(parsed.first + double(i) * parsed.step, sweepPressures[i],
                 false);
        }
        sweepAsked = false;
        return;
    }
    lock();
    switch (kind) {
    case ostrelLineScan:
        setIntegerParam(scanningRbvParam, int(parsed.value));
        setParamStatus(scanningRbvParam, asynSuccess);
        break;
    case ostrelLineFirst:
        reply(firstRbvParam, parsed.value);
        break;
    case ostrelLineLast:
        reply(lastRbvParam, parsed.value);
        break;
    case ostrelLineRate:
        reply(rateRbvParam, parsed.value);
        break;
    case ostrelLineId:
        setStringParam(idParam, parsed.text);
        setParamStatus(idParam, asynSuccess);
        break;
    case ostrelLineError:
        setStringParam(errorParam, parsed.text);
        setParamAlarmStatus(errorParam, WRITE_ALARM);
        setParamAlarmSeverity(errorParam, MAJOR_ALARM);
        break;
    default:
        break;
    }
    /* A command the analyser took: its last error is past. */
    if (kind == ostrelLineScan || kind == ostrelLineFirst ||
        kind == ostrelLineLast || kind == ostrelLineRate) {
        setParamAlarmStatus(errorParam, NO_ALARM);
        setParamAlarmSeverity(errorParam, NO_ALARM);
    }
    unlock();
    publish(true);
}

/* Called with the driver locked. */
void Analyser::reply(int param, double value)
{
    setDoubleParam(param, value);
    setParamStatus(param, asynSuccess);
}

/* One reading into the core, in this thread: mass and pressure are set and
 * processed under their lock set's lock (the core's links put them in one),
 * and the pressure's FLNK hands the reading on. */
void Analyser::feed(double mass, double pressure, bool invalid)
{
    dbCommon *massRecord = massAddr.precord;
    dbCommon *pressureRecord = pressureAddr.precord;
    dbScanLock(pressureRecord);
    if (!invalid) {
        (void)dbPut(&massAddr, DBR_DOUBLE, &mass, 1);
        (void)dbPut(&pressureAddr, DBR_DOUBLE, &pressure, 1);
    } else {
        (void)recGblSetSevr(massRecord, COMM_ALARM, INVALID_ALARM);
        (void)recGblSetSevr(pressureRecord, COMM_ALARM, INVALID_ALARM);
    }
    (void)dbProcess(massRecord);
    (void)dbProcess(pressureRecord);
    dbScanUnlock(pressureRecord);
}

void Analyser::connectionChanged(bool up)
{
    connected = up;
    lineLength = 0;
    unusable = false;
    sweepAsked = false;
    if (!up) {
        /* The reading in progress fails: the core rejects it and the sums
         * go INVALID. */
        feed(0, 0, true);
        lock();
        setIntegerParam(connectedParam, 0);
        const int settings[] = {scanningParam, firstParam,       lastParam,
                                rateParam,     scanningRbvParam, firstRbvParam,
                                lastRbvParam,  rateRbvParam,     idParam};
        for (size_t i = 0; i < sizeof settings / sizeof settings[0]; i++)
            setParamStatus(settings[i], asynDisconnected);
        callParamCallbacks();
        unlock();
        return;
    }
    lock();
    setIntegerParam(connectedParam, 1);
    callParamCallbacks();
    unlock();
    sendSettings();
}

/* The settings, sent again on every connection; the analyser may have
 * forgotten them. FIRST 0 first, so that no order of the range is refused
 * whatever range the analyser had. */
void Analyser::sendSettings()
{
    epicsMutexMustLock(sendLock);
    send(readUser, "ID?");
    send(readUser, "FIRST 0");
    sendSetting(readUser, lastParam);
    sendSetting(readUser, firstParam);
    sendSetting(readUser, rateParam);
    if (!sweepDialect) {
        sendSetting(readUser, scanningParam);
    } else {
        lock();
        setParamStatus(scanningParam, asynSuccess);
        callParamCallbacks();
        unlock();
    }
    epicsMutexUnlock(sendLock);
}

/* Sends a setting's command through user (the reader's, or the port
 * thread's) and sets the parameter's status; locks the driver itself, and
 * never holds it while writing. */
asynStatus Analyser::sendSetting(asynUser *user, int param)
{
    char command[64];
    epicsMutexMustLock(sendLock);
    lock();
    int on = 0;
    double value = 0;
    /* A parameter's get returns its status (asynDisconnected while the
     * line is down) with its value; undefined: never written. */
    if ((param == scanningParam
             ? getIntegerParam(param, &on)
             : getDoubleParam(param, &value)) == asynParamUndefined) {
        unlock();
        epicsMutexUnlock(sendLock);
        return asynSuccess;
    }
    if (param == scanningParam) {
        epicsSnprintf(command, sizeof command, "SCAN %d", on ? 1 : 0);
    } else {
        const char *name = param == firstParam  ? "FIRST"
                           : param == lastParam ? "LAST"
                                                : "RATE";
        if (param == rateParam)
            epicsSnprintf(command, sizeof command, "%s %.17g", name, value);
        else
            epicsSnprintf(command, sizeof command, "%s %.0f", name, value);
    }
    unlock();
    const asynStatus status = send(user, command);
    epicsMutexUnlock(sendLock);
    lock();
    setParamStatus(param, status);
    callParamCallbacks();
    unlock();
    return status;
}

asynStatus Analyser::send(asynUser *user, const std::string &command)
{
    const std::string line = command + "\n";
    size_t written = 0;
    return pasynOctetSyncIO->write(user, line.c_str(), line.size(),
                                   writeTimeout, &written);
}

/* The sweep dialect: the next sweep is asked for when the last has been
 * fed and the period since the last request has passed. */
void Analyser::askForSweep()
{
    lock();
    int scanning = 0;
    double period = 0, rate = 100, first = 1, last = 100;
    getIntegerParam(scanningParam, &scanning);
    getDoubleParam(sweepPeriodParam, &period);
    getDoubleParam(rateParam, &rate);
    getDoubleParam(firstParam, &first);
    getDoubleParam(lastParam, &last);
    unlock();
    const double since = secondsSince(sweepAskedAt);
    if (!scanning || (sweepAsked && since < sweepWait) ||
        (!sweepAsked && since < period))
        return;
    const double masses = std::fabs(last - first) + 1;
    sweepWait = sweepReplyTimeout + (rate > 0 ? masses / rate : 0);
    epicsTimeGetCurrent(&sweepAskedAt);
    sweepAsked = send(readUser, "SWEEP?") == asynSuccess;
}

/* The counts, posted at most every postInterval while lines stream in,
 * at once when now or when no line came. */
void Analyser::publish(bool now)
{
    if (!changed || (!now && secondsSince(lastPost) < postInterval))
        return;
    lock();
    setDoubleParam(linesParam, lines);
    setDoubleParam(readingsParam, readings);
    setDoubleParam(repliesParam, replies);
    setDoubleParam(malformedParam, malformed);
    callParamCallbacks();
    unlock();
    changed = false;
    epicsTimeGetCurrent(&lastPost);
}

/* A control written: kept, and sent at once when connected. Runs in the
 * driver's port thread with the driver locked. */
asynStatus Analyser::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int param = pasynUser->reason;
    if (param != scanningParam)
        return asynPortDriver::writeInt32(pasynUser, value);
    setIntegerParam(param, value ? 1 : 0);
    if (sweepDialect) {
        setIntegerParam(scanningRbvParam, value ? 1 : 0);
        setParamStatus(scanningRbvParam, asynSuccess);
        callParamCallbacks();
        return asynSuccess;
    }
    unlock();
    const asynStatus status = sendSetting(commandUser, param);
    lock();
    if (status != asynSuccess)
        notSent(pasynUser);
    return status;
}

/* Why a control's write failed, for its record. Called locked. */
void Analyser::notSent(asynUser *pasynUser)
{
    int up = 0;
    getIntegerParam(connectedParam, &up);
    epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                  "%s: not sent (%s)", portName,
                  up ? "write failed" : "not connected");
}

asynStatus Analyser::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int param = pasynUser->reason;
    if (param != firstParam && param != lastParam && param != rateParam)
        return asynPortDriver::writeFloat64(pasynUser, value);
    setDoubleParam(param, value);
    unlock();
    const asynStatus status = sendSetting(commandUser, param);
    lock();
    if (status != asynSuccess)
        notSent(pasynUser);
    return status;
}

void Analyser::report(FILE *fp, int details)
{
    std::fprintf(fp,
                 "%s: analyser on %s for %s, %s dialect, %s; %.0f lines, "
                 "%.0f readings, %.0f replies, %.0f malformed\n",
                 portName, octetPort.c_str(), prefix.c_str(),
                 sweepDialect ? "sweep" : "stream",
                 connected ? "connected" : "not connected", lines, readings,
                 replies, malformed);
    asynPortDriver::report(fp, details);
}

void atIocRun(initHookState state)
{
    if (state != initHookAfterIocRunning)
        return;
    for (size_t i = 0; i < analysers.size(); i++)
        analysers[i]->start();
}

void ostrelAnalyserConfigure(const char *portName, const char *octetPort,
                             const char *prefix, const char *dialect)
{
    if (!portName || !*portName || !octetPort || !*octetPort || !prefix ||
        !*prefix) {
        std::fprintf(stderr,
                     "Usage: ostrelAnalyserConfigure port octetPort prefix "
                     "[stream|sweep]\n");
        return;
    }
    const std::string chosen = dialect && *dialect ? dialect : "stream";
    if (chosen != "stream" && chosen != "sweep") {
        std::fprintf(stderr,
                     "ostrelAnalyserConfigure: the dialect is stream or "
                     "sweep, not '%s'\n",
                     chosen.c_str());
        return;
    }
    if (interruptAccept) {
        std::fprintf(stderr,
                     "ostrelAnalyserConfigure: call it before iocInit\n");
        return;
    }
    for (size_t i = 0; i < analysers.size(); i++)
        if (analysers[i]->feeds(prefix)) {
            std::fprintf(stderr,
                         "ostrelAnalyserConfigure: %s is already read by "
                         "%s\n",
                         prefix, analysers[i]->portName);
            return;
        }
    asynUser *probe = NULL;
    if (pasynOctetSyncIO->connect(octetPort, 0, &probe, NULL) != asynSuccess) {
        std::fprintf(stderr, "ostrelAnalyserConfigure: no asyn octet port %s\n",
                     octetPort);
        return;
    }
    pasynOctetSyncIO->disconnect(probe);
    if (findAsynPortDriver(portName)) {
        std::fprintf(stderr,
                     "ostrelAnalyserConfigure: there is a port %s already\n",
                     portName);
        return;
    }
    Analyser *analyser =
        new Analyser(portName, octetPort, prefix, chosen == "sweep");
    if (analyser->ready())
        analysers.push_back(analyser);
}

const iocshArg portArg = {"port", iocshArgString};
const iocshArg octetArg = {"asyn octet port of the analyser", iocshArgString};
const iocshArg prefixArg = {"record prefix", iocshArgString};
const iocshArg dialectArg = {"dialect: stream (default) or sweep",
                             iocshArgString};
const iocshArg *const configureArgs[] = {&portArg, &octetArg, &prefixArg,
                                         &dialectArg};
#ifdef IOCSHFUNCDEF_HAS_USAGE
const iocshFuncDef configureDef = {
    "ostrelAnalyserConfigure", 4, configureArgs,
    "Reads an analyser on an asyn octet port into the records of prefix.\n"};
#else
const iocshFuncDef configureDef = {"ostrelAnalyserConfigure", 4, configureArgs};
#endif

void configureCall(const iocshArgBuf *args)
{
    ostrelAnalyserConfigure(args[0].sval, args[1].sval, args[2].sval,
                            args[3].sval);
}

void ostrelAnalyserRegister(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    initHookRegister(atIocRun);
    iocshRegister(&configureDef, configureCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(ostrelAnalyserRegister);
}
