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
 * the settings are sent again on every new connection, also one that asyn
 * made again between two reads. In the sweep dialect the reader asks for
 * each sweep ("SWEEP?") and feeds the reply's readings one by one in the
 * order of the sweep.
 *
 * Every command sent waits for its reply, in order: a command not answered
 * within the reply time, or a stream that stops while scanning, makes the
 * connection "not answering" until the analyser sends again. An ERR reply
 * belongs to the setting whose command it answered, and a setting that
 * differs from its readback for longer than the reply time is in alarm.
 *
 * The driver's port offers the parameters to asyn's device support: */
#define SCANNING_STRING "SCANNING"           /* asynInt32, 0 or 1 */
#define FIRST_STRING "FIRST"                 /* asynFloat64, amu */
#define LAST_STRING "LAST"                   /* asynFloat64, amu */
#define RATE_STRING "RATE"                   /* asynFloat64, readings/s */
#define SWEEP_PERIOD_STRING "SWEEP_PERIOD"   /* asynFloat64, s */
#define REPLY_TIMEOUT_STRING "REPLY_TIMEOUT" /* asynFloat64, s */
#define REOPEN_AFTER_STRING "REOPEN_AFTER"   /* asynFloat64, s; 0 never */
#define SCANNING_RBV_STRING "SCANNING_RBV"   /* the analyser's replies */
#define FIRST_RBV_STRING "FIRST_RBV"
#define LAST_RBV_STRING "LAST_RBV"
#define RATE_RBV_STRING "RATE_RBV"
#define ID_STRING "ID"               /* asynOctet */
#define ERROR_STRING "ERROR"         /* asynOctet: the last ERR reply */
#define CONNECTED_STRING "CONNECTED" /* 0 down, 1 up, 2 not answering */
#define LINES_STRING "LINES"         /* asynInt64 counts since start */
#define READINGS_STRING "READINGS"
#define REPLIES_STRING "REPLIES"
#define MALFORMED_STRING "MALFORMED"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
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
#include <errlog.h>
#include <initHooks.h>
#include <iocsh.h>
#include <recGbl.h>

#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#include "ostrelIocsh.h"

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
/* The reply time's default; a sweep request also has the sweep's time at
 * RATE, and a stream the time between two readings. */
const double defaultReplyTimeout = 5.0;
/* After a drop the connection reads Disconnected at least this long, so
 * that the core sees it however soon asyn connects again. */
const double downAtLeast = 0.5;
/* The highest rate the IOC takes (docs/analyser.md); lower ones the
 * analyser itself refuses or takes. */
const double maxRate = 100000;

/* A command waiting for its reply: the setting it sends, or one of these. */
const int queryCommand = -1;    /* ID? */
const int sweepCommand = -2;    /* SWEEP? */
const int internalCommand = -3; /* FIRST 0: its refusal shown nowhere */
struct Pending {
    int param;
    epicsTimeStamp due;
};
struct Refusal {
    int param;
    std::string text;
};

class Analyser;
std::vector<Analyser *> analysers;

class Analyser : public asynPortDriver
{
  public:
    /* The users are connected to the octet port already: nothing here can
     * fail once the port is registered. */
    Analyser(const char *portName, const char *octetPort, const char *prefix,
             bool sweepDialect, asynUser *commandUser, asynUser *readUser,
             asynUser *connectUser);

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    void report(FILE *fp, int details);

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
    asynStatus send(asynUser *user, const std::string &command, int param,
                    double allowance = 0);
    asynStatus sendSetting(asynUser *user, int param);
    void sendSettings();
    void publish(bool now);
    void reply(int param, double value);
    void notSent(asynUser *pasynUser);
    static void connectionException(asynUser *user, asynException exception);
    int connectionChanges();
    void answered(ostrelLineKind kind, const char *text);
    void checkAnswering();
    void checkSettings();
    void showRefusal();
    double replyTimeout();

    int scanningParam, firstParam, lastParam, rateParam, sweepPeriodParam;
    int replyTimeoutParam, reopenAfterParam;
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
    epicsEventId stopRequest;
    epicsEventId stopped;
    bool running;

    /* Changes of the octet port's connection, from asyn's exception
     * callback in whichever thread connects or disconnects. */
    epicsMutexId changesLock;
    int changes;

    /* Under the driver's lock: the commands awaiting replies, oldest
     * first, and the settings the analyser refused, latest last. */
    std::deque<Pending> pending;
    std::vector<Refusal> refusals;

    /* The reader's own state. */
    bool connected;
    bool answering;
    int changesSeen;
    epicsTimeStamp downAt;
    epicsTimeStamp lastLineAt;
    epicsTimeStamp lastReplyAt;
    epicsTimeStamp silentSince;
    std::vector<epicsTimeStamp> differsSince; /* by setting; 0: agrees */
    std::vector<char> line;
    size_t lineLength;
    bool unusable; /* the line in progress is overlong or holds a NUL */
    std::vector<double> sweepPressures;
    epicsInt64 lines, readings, replies, malformed;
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

epicsTimeStamp secondsFromNow(double seconds)
{
    epicsTimeStamp when;
    epicsTimeGetCurrent(&when);
    epicsTimeAddSeconds(&when, seconds);
    return when;
}

bool isFinite(double value)
{
    return value == value && value - value == 0.0;
}

Analyser::Analyser(const char *portName, const char *octetName,
                   const char *recordPrefix, bool sweep, asynUser *command,
                   asynUser *reader, asynUser *connector)
    : asynPortDriver(portName, 1,
                     asynInt32Mask | asynInt64Mask | asynFloat64Mask |
                         asynOctetMask | asynDrvUserMask,
                     asynInt32Mask | asynInt64Mask | asynFloat64Mask |
                         asynOctetMask,
                     ASYN_CANBLOCK, 1, 0, 0),
      octetPort(octetName), prefix(recordPrefix), sweepDialect(sweep),
      commandUser(command), readUser(reader), connectUser(connector),
      octet(NULL), octetPvt(NULL), sendLock(epicsMutexMustCreate()),
      stopRequest(epicsEventMustCreate(epicsEventEmpty)),
      stopped(epicsEventMustCreate(epicsEventEmpty)), running(false),
      changesLock(epicsMutexMustCreate()), changes(0), connected(false),
      answering(true), changesSeen(0), line(maxLineBytes + 1), lineLength(0),
      unusable(false), lines(0), readings(0), replies(0), malformed(0),
      changed(true), sweepAsked(false), sweepWait(0)
{
    createParam(SCANNING_STRING, asynParamInt32, &scanningParam);
    createParam(FIRST_STRING, asynParamFloat64, &firstParam);
    createParam(LAST_STRING, asynParamFloat64, &lastParam);
    createParam(RATE_STRING, asynParamFloat64, &rateParam);
    createParam(SWEEP_PERIOD_STRING, asynParamFloat64, &sweepPeriodParam);
    createParam(REPLY_TIMEOUT_STRING, asynParamFloat64, &replyTimeoutParam);
    createParam(REOPEN_AFTER_STRING, asynParamFloat64, &reopenAfterParam);
    createParam(SCANNING_RBV_STRING, asynParamInt32, &scanningRbvParam);
    createParam(FIRST_RBV_STRING, asynParamFloat64, &firstRbvParam);
    createParam(LAST_RBV_STRING, asynParamFloat64, &lastRbvParam);
    createParam(RATE_RBV_STRING, asynParamFloat64, &rateRbvParam);
    createParam(ID_STRING, asynParamOctet, &idParam);
    createParam(ERROR_STRING, asynParamOctet, &errorParam);
    createParam(CONNECTED_STRING, asynParamInt32, &connectedParam);
    createParam(LINES_STRING, asynParamInt64, &linesParam);
    createParam(READINGS_STRING, asynParamInt64, &readingsParam);
    createParam(REPLIES_STRING, asynParamInt64, &repliesParam);
    createParam(MALFORMED_STRING, asynParamInt64, &malformedParam);

    /* The settings stay undefined until their records write them (at
     * iocInit, PINI): so the records keep their own values at init. */
    setIntegerParam(connectedParam, 0);
    setStringParam(errorParam, "");
    setStringParam(idParam, "");
    setInteger64Param(linesParam, 0);
    setInteger64Param(readingsParam, 0);
    setInteger64Param(repliesParam, 0);
    setInteger64Param(malformedParam, 0);
    setDoubleParam(replyTimeoutParam, defaultReplyTimeout);
    setDoubleParam(reopenAfterParam, 0);
    /* Unknown until the analyser says. */
    setIntegerParam(scanningRbvParam, 0);
    setDoubleParam(firstRbvParam, 0);
    setDoubleParam(lastRbvParam, 0);
    setDoubleParam(rateRbvParam, 0);
    const int readbacks[] = {scanningRbvParam, firstRbvParam, lastRbvParam,
                             rateRbvParam, idParam};
    for (size_t i = 0; i < sizeof readbacks / sizeof readbacks[0]; i++)
        setParamStatus(readbacks[i], asynDisconnected);

    asynInterface *found =
        pasynManager->findInterface(readUser, asynOctetType, 1);
    octet = static_cast<asynOctet *>(found->pinterface);
    octetPvt = found->drvPvt;
    sweepPressures.resize(maxSweepReadings);
    differsSince.resize(size_t(malformedParam) + 1);
    epicsTimeGetCurrent(&lastPost);
    epicsTimeGetCurrent(&sweepAskedAt);
    epicsTimeGetCurrent(&lastLineAt);
    epicsTimeGetCurrent(&lastReplyAt);
    epicsTimeGetCurrent(&silentSince);
    downAt = secondsFromNow(-downAtLeast);
}

void Analyser::connectionException(asynUser *user, asynException exception)
{
    if (exception != asynExceptionConnect)
        return;
    Analyser *analyser = static_cast<Analyser *>(user->userPvt);
    epicsMutexMustLock(analyser->changesLock);
    analyser->changes++;
    epicsMutexUnlock(analyser->changesLock);
}

int Analyser::connectionChanges()
{
    epicsMutexMustLock(changesLock);
    const int count = changes;
    epicsMutexUnlock(changesLock);
    return count;
}

void Analyser::start()
{
    const std::string mass = prefix + "mass";
    const std::string pressure = prefix + "pressure";
    if (dbNameToAddr(mass.c_str(), &massAddr) != 0 ||
        dbNameToAddr(pressure.c_str(), &pressureAddr) != 0) {
        errlogPrintf("ostrelAnalyser %s: no records %s and %s; not reading "
                     "the analyser\n",
                     portName, mass.c_str(), pressure.c_str());
        return;
    }
    /* A user of its own: the syncIO users keep their state in userPvt. */
    asynUser *watcher = pasynManager->createAsynUser(NULL, NULL);
    watcher->userPvt = this;
    if (pasynManager->connectDevice(watcher, octetPort.c_str(), 0) !=
            asynSuccess ||
        pasynManager->exceptionCallbackAdd(watcher, connectionException) !=
            asynSuccess) {
        errlogPrintf("ostrelAnalyser %s: cannot follow the connection of %s: "
                     "%s; not reading the analyser\n",
                     portName, octetPort.c_str(), watcher->errorMessage);
        pasynManager->disconnect(watcher);
        pasynManager->freeAsynUser(watcher);
        return;
    }
    lock();
    callParamCallbacks();
    unlock();
    /* The settings go out before iocInit returns, so before the start-up
     * script's next command (which starts the scan) can send its own. */
    int up = 0;
    pasynManager->isConnected(readUser, &up);
    changesSeen = connectionChanges();
    if (up)
        connectionChanged(true);
    const std::string name = std::string("ostrel") + portName;
    epicsAtExit(stop, this);
    if (!epicsThreadCreate(name.c_str(), epicsThreadPriorityMedium,
                           epicsThreadGetStackSize(epicsThreadStackMedium),
                           readerThread, this)) {
        errlogPrintf("ostrelAnalyser %s: cannot start a thread\n", portName);
        return;
    }
    running = true;
}

void Analyser::stop(void *arg)
{
    Analyser *analyser = static_cast<Analyser *>(arg);
    if (!analyser->running)
        return;
    epicsEventSignal(analyser->stopRequest);
    if (epicsEventWaitWithTimeout(analyser->stopped, 5.0) != epicsEventWaitOK)
        errlogPrintf("ostrelAnalyser %s: the reader did not stop\n",
                     analyser->portName);
}

void Analyser::readerThread(void *arg)
{
    Analyser *analyser = static_cast<Analyser *>(arg);
    analyser->readLoop();
    epicsEventSignal(analyser->stopped);
}

/* The reply time, at least a millisecond whatever was written. */
double Analyser::replyTimeout()
{
    double timeout = defaultReplyTimeout;
    lock();
    getDoubleParam(replyTimeoutParam, &timeout);
    unlock();
    return timeout > 0.001 ? timeout : 0.001;
}

void Analyser::readLoop()
{
    std::vector<char> chunk(readBytes + 1);
    epicsTimeStamp lastAttempt = secondsFromNow(-reconnectInterval);
    double pause = 0;
    while (epicsEventWaitWithTimeout(stopRequest, pause) != epicsEventWaitOK) {
        pause = 0;
        int up = 0;
        pasynManager->isConnected(readUser, &up);
        /* A change since the last look is a drop, even when asyn has
         * connected again meanwhile: the new connection starts afresh. */
        const int seen = connectionChanges();
        if (connected && (!up || seen != changesSeen))
            connectionChanged(false);
        changesSeen = seen;
        if (!connected) {
            if (!up && secondsSince(lastAttempt) >= reconnectInterval) {
                (void)pasynCommonSyncIO->connectDevice(connectUser);
                epicsTimeGetCurrent(&lastAttempt);
                pasynManager->isConnected(readUser, &up);
                changesSeen = connectionChanges();
            }
            if (!up || secondsSince(downAt) < downAtLeast) {
                publish(true); /* the counts up to the drop */
                pause = idleSleep;
                continue;
            }
            connectionChanged(true);
        }
        if (sweepDialect)
            askForSweep();
        size_t got = 0;
        const asynStatus status = readAvailable(chunk, got);
        if (got > 0)
            take(&chunk[0], got);
        checkAnswering();
        checkSettings();
        publish(got == 0);
        if (got == 0)
            pause = status == asynSuccess || status == asynTimeout ? idleSleep
                                                                   : 0.1;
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

bool isReadingLine(const char *text)
{
    return text[0] == 'R' && (text[1] == '\0' || text[1] == ' ' ||
                              text[1] == '\t' || text[1] == '\r');
}

void Analyser::takeLine(char *text)
{
    lines++;
    changed = true;
    epicsTimeGetCurrent(&lastLineAt);
    ostrelLine parsed;
    const bool reading = isReadingLine(text);
    const ostrelLineKind kind =
        unusable ? ostrelLineMalformed
                 : ostrelParseLine(text, parsed, &sweepPressures[0],
                                   sweepPressures.size());
    unusable = false;
    /* Every line but a reading answers the oldest command, a malformed
     * reply too. */
    if (!reading)
        answered(kind, parsed.text);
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
    default:
        break;
    }
    unlock();
    publish(true);
}

/* A reply (or a malformed line in its place) for the oldest command
 * waiting: an ERR becomes that setting's refusal, a setting's own reply
 * ends its refusal. Commands overdue by now lost their replies. */
void Analyser::answered(ostrelLineKind kind, const char *text)
{
    lock();
    epicsTimeGetCurrent(&lastReplyAt);
    int param = queryCommand;
    if (!pending.empty()) {
        param = pending.front().param;
        pending.pop_front();
    }
    while (!pending.empty() &&
           epicsTimeDiffInSeconds(&lastReplyAt, &pending.front().due) > 0)
        pending.pop_front();
    /* A refused or broken sweep is asked for again only after the reply
     * time, as one never answered. */
    if (kind == ostrelLineSweep)
        sweepAsked = false;
    const int setting = kind == ostrelLineFirst  ? firstParam
                        : kind == ostrelLineLast ? lastParam
                        : kind == ostrelLineRate ? rateParam
                        : kind == ostrelLineScan ? scanningParam
                                                 : -1;
    bool shown = false;
    for (size_t i = 0; i < refusals.size();) {
        /* A setting taken, or refused again; a query's refusal lasts
         * until the next command taken. */
        const bool over =
            refusals[i].param == setting ||
            (kind == ostrelLineError && refusals[i].param == param) ||
            (setting >= 0 && refusals[i].param < 0);
        if (over) {
            refusals.erase(refusals.begin() + long(i));
            shown = true;
        } else {
            i++;
        }
    }
    if (kind == ostrelLineError && param != internalCommand) {
        Refusal refusal;
        refusal.param = param;
        refusal.text = text;
        refusals.push_back(refusal);
        shown = true;
    }
    if (shown)
        showRefusal();
    unlock();
}

/* The latest refusal standing on $(P)analyserError, MAJOR, and on its
 * setting; called locked. */
void Analyser::showRefusal()
{
    if (refusals.empty()) {
        setStringParam(errorParam, "");
        setParamAlarmStatus(errorParam, NO_ALARM);
        setParamAlarmSeverity(errorParam, NO_ALARM);
    } else {
        setStringParam(errorParam, refusals.back().text.c_str());
        setParamAlarmStatus(errorParam, WRITE_ALARM);
        setParamAlarmSeverity(errorParam, MAJOR_ALARM);
    }
    callParamCallbacks();
}

/* Answering: no command waits beyond its time without any reply since,
 * and while the analyser says it scans, a reading comes within the reply
 * time and the time between two readings. Not answering for the reopen
 * time, the connection is dropped and made again. */
void Analyser::checkAnswering()
{
    const double timeout = replyTimeout();
    lock();
    int scanning = 0, scanningRbv = 0;
    double rate = 0, reopenAfter = 0;
    getIntegerParam(scanningParam, &scanning);
    const bool confirmed =
        getIntegerParam(scanningRbvParam, &scanningRbv) == asynSuccess;
    getDoubleParam(rateRbvParam, &rate);
    getDoubleParam(reopenAfterParam, &reopenAfter);
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    const bool overdue =
        !pending.empty() &&
        epicsTimeDiffInSeconds(&now, &pending.front().due) > 0 &&
        epicsTimeDiffInSeconds(&lastReplyAt, &pending.front().due) < 0;
    const double between = rate > 0 ? 1 / rate : 0;
    const bool silent =
        !sweepDialect && scanning && confirmed && scanningRbv &&
        epicsTimeDiffInSeconds(&now, &lastLineAt) > timeout + between;
    const bool nowAnswering = !overdue && !silent;
    if (nowAnswering != answering) {
        answering = nowAnswering;
        silentSince = now;
        setIntegerParam(connectedParam, answering ? 1 : 2);
        callParamCallbacks();
    }
    unlock();
    if (!answering && reopenAfter > 0 && isFinite(reopenAfter) &&
        secondsSince(silentSince) >= reopenAfter) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: the analyser has not answered for %g s: connecting "
                  "again\n",
                  portName, secondsSince(silentSince));
        (void)pasynCommonSyncIO->disconnectDevice(connectUser);
        epicsTimeGetCurrent(&silentSince); /* once per reopen time */
    }
}

/* Each setting against its readback, on its own: in alarm (MAJOR, STATE)
 * once they differ for longer than the reply time; WRITE while the
 * analyser refuses it. */
void Analyser::checkSettings()
{
    const double timeout = replyTimeout();
    const int settings[] = {scanningParam, firstParam, lastParam, rateParam};
    const int readbacks[] = {scanningRbvParam, firstRbvParam, lastRbvParam,
                             rateRbvParam};
    lock();
    bool changedAlarm = false;
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; i++) {
        const int param = settings[i];
        double wanted = 0, said = 0;
        asynStatus wantedStatus, saidStatus;
        if (param == scanningParam) {
            int on = 0, onRbv = 0;
            wantedStatus = getIntegerParam(param, &on);
            saidStatus = getIntegerParam(readbacks[i], &onRbv);
            wanted = on;
            said = onRbv;
        } else {
            wantedStatus = getDoubleParam(param, &wanted);
            saidStatus = getDoubleParam(readbacks[i], &said);
            if (param != rateParam)
                wanted = std::floor(wanted + 0.5); /* as sent */
        }
        epicsTimeStamp &since = differsSince[size_t(param)];
        const bool differs =
            wantedStatus != asynParamUndefined && connected &&
            (saidStatus != asynSuccess ||
             !(std::fabs(wanted - said) <= 1e-9 * std::fabs(wanted)));
        if (!differs)
            since.secPastEpoch = since.nsec = 0;
        else if (since.secPastEpoch == 0 && since.nsec == 0)
            epicsTimeGetCurrent(&since);
        bool refused = false;
        for (size_t r = 0; r < refusals.size(); r++)
            refused = refused || refusals[r].param == param;
        const bool late = differs && secondsSince(since) > timeout;
        if (wantedStatus == asynParamUndefined || !connected)
            continue;
        int status = 0, severity = 0;
        getParamAlarmStatus(param, &status);
        getParamAlarmSeverity(param, &severity);
        const int newStatus = refused ? WRITE_ALARM
                              : late  ? STATE_ALARM
                                      : NO_ALARM;
        const int newSeverity = refused || late ? MAJOR_ALARM : NO_ALARM;
        if (status != newStatus || severity != newSeverity) {
            setParamAlarmStatus(param, newStatus);
            setParamAlarmSeverity(param, newSeverity);
            changedAlarm = true;
        }
    }
    if (changedAlarm)
        callParamCallbacks();
    unlock();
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
    answering = true;
    lineLength = 0;
    unusable = false;
    sweepAsked = false;
    epicsTimeGetCurrent(&lastLineAt);
    if (!up) {
        /* What was in flight is lost with the connection; commands sent
         * on a new one before the reader saw it keep their places. */
        lock();
        pending.clear();
        refusals.clear();
        showRefusal();
        unlock();
        epicsTimeGetCurrent(&downAt);
        /* The reading in progress fails: the core rejects it and the sums
         * go INVALID. */
        feed(0, 0, true);
        /* The counts as they stand, not as last posted. */
        publish(true);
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
 * forgotten them, or kept others. FIRST 0 first, so that no order of the
 * range is refused whatever range the analyser had. */
void Analyser::sendSettings()
{
    epicsMutexMustLock(sendLock);
    send(readUser, "ID?", queryCommand);
    send(readUser, "FIRST 0", internalCommand);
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
    const asynStatus status = send(user, command, param);
    epicsMutexUnlock(sendLock);
    lock();
    setParamStatus(param, status);
    callParamCallbacks();
    unlock();
    return status;
}

/* A command, and its place among those waiting for replies: the reply is
 * due within the reply time and allowance. */
asynStatus Analyser::send(asynUser *user, const std::string &command, int param,
                          double allowance)
{
    const std::string line = command + "\n";
    size_t written = 0;
    const double timeout = replyTimeout();
    lock();
    /* Listed first: the reply may come before the write returns. */
    Pending waiting;
    waiting.param = param;
    waiting.due = secondsFromNow(timeout + allowance);
    pending.push_back(waiting);
    unlock();
    const asynStatus status = pasynOctetSyncIO->write(
        user, line.c_str(), line.size(), writeTimeout, &written);
    if (status != asynSuccess) {
        lock();
        for (size_t i = pending.size(); i-- > 0;)
            if (pending[i].param == param) {
                pending.erase(pending.begin() + long(i));
                break;
            }
        unlock();
    }
    return status;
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
    const bool asked = sweepAsked;
    unlock();
    const double since = secondsSince(sweepAskedAt);
    if (!scanning || (asked && since < sweepWait) || (!asked && since < period))
        return;
    const double masses = std::fabs(last - first) + 1;
    const double sweepTime = rate > 0 ? masses / rate : 0;
    sweepWait = replyTimeout() + sweepTime;
    epicsTimeGetCurrent(&sweepAskedAt);
    lock();
    sweepAsked = true;
    unlock();
    if (send(readUser, "SWEEP?", sweepCommand, sweepTime) != asynSuccess) {
        lock();
        sweepAsked = false;
        unlock();
    }
}

/* The counts, posted under the driver's lock at most every postInterval
 * while lines stream in, at once when now or when no line came. */
void Analyser::publish(bool now)
{
    if (!changed || (!now && secondsSince(lastPost) < postInterval))
        return;
    lock();
    setInteger64Param(linesParam, lines);
    setInteger64Param(readingsParam, readings);
    setInteger64Param(repliesParam, replies);
    setInteger64Param(malformedParam, malformed);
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
    if (param == replyTimeoutParam || param == reopenAfterParam) {
        if (!isFinite(value) || value < 0 ||
            (param == replyTimeoutParam && value == 0)) {
            epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                          "%s: %g s refused: a time is a positive number",
                          portName, value);
            return asynError;
        }
        return asynPortDriver::writeFloat64(pasynUser, value);
    }
    if (param != firstParam && param != lastParam && param != rateParam)
        return asynPortDriver::writeFloat64(pasynUser, value);
    /* A rate the analyser cannot take it refuses itself, naming it; above
     * what the IOC keeps up with, or not a number, none is sent. */
    if (!isFinite(value) || (param == rateParam && value > maxRate)) {
        epicsSnprintf(pasynUser->errorMessage, pasynUser->errorMessageSize,
                      "%s: %g refused: %s", portName, value,
                      param == rateParam ? "above 100000 readings/s, or "
                                           "not a number"
                                         : "not a number");
        return asynError;
    }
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
    lock();
    int up = 0;
    epicsInt64 counts[4] = {0, 0, 0, 0};
    getIntegerParam(connectedParam, &up);
    getInteger64Param(linesParam, &counts[0]);
    getInteger64Param(readingsParam, &counts[1]);
    getInteger64Param(repliesParam, &counts[2]);
    getInteger64Param(malformedParam, &counts[3]);
    const size_t waiting = pending.size();
    unlock();
    std::fprintf(fp,
                 "%s: analyser on %s for %s, %s dialect, %s; %lld lines, "
                 "%lld readings, %lld replies, %lld malformed; %u replies "
                 "awaited\n",
                 portName, octetPort.c_str(), prefix.c_str(),
                 sweepDialect ? "sweep" : "stream",
                 up == 1   ? "connected"
                 : up == 2 ? "connected, not answering"
                           : "not connected",
                 (long long)counts[0], (long long)counts[1],
                 (long long)counts[2], (long long)counts[3], unsigned(waiting));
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
        errlogPrintf("Usage: ostrelAnalyserConfigure port octetPort prefix "
                     "[stream|sweep]\n");
        return;
    }
    const std::string chosen = dialect && *dialect ? dialect : "stream";
    if (chosen != "stream" && chosen != "sweep") {
        errlogPrintf("ostrelAnalyserConfigure: the dialect is stream or "
                     "sweep, not '%s'\n",
                     chosen.c_str());
        return;
    }
    if (interruptAccept) {
        errlogPrintf("ostrelAnalyserConfigure: call it before iocInit\n");
        return;
    }
    for (size_t i = 0; i < analysers.size(); i++)
        if (analysers[i]->feeds(prefix)) {
            errlogPrintf("ostrelAnalyserConfigure: %s is already read by "
                         "%s\n",
                         prefix, analysers[i]->portName);
            return;
        }
    if (findAsynPortDriver(portName)) {
        errlogPrintf("ostrelAnalyserConfigure: there is a port %s already\n",
                     portName);
        return;
    }
    /* Every connection is made before the driver's port is registered: a
     * refusal leaves nothing behind. */
    asynUser *commandUser = NULL, *readUser = NULL, *connectUser = NULL;
    if (pasynOctetSyncIO->connect(octetPort, 0, &commandUser, NULL) !=
            asynSuccess ||
        pasynOctetSyncIO->connect(octetPort, 0, &readUser, NULL) !=
            asynSuccess ||
        pasynCommonSyncIO->connect(octetPort, 0, &connectUser, NULL) !=
            asynSuccess ||
        !pasynManager->findInterface(readUser, asynOctetType, 1)) {
        errlogPrintf("ostrelAnalyserConfigure: no asyn octet port %s\n",
                     octetPort);
        if (commandUser)
            pasynOctetSyncIO->disconnect(commandUser);
        if (readUser)
            pasynOctetSyncIO->disconnect(readUser);
        if (connectUser)
            pasynCommonSyncIO->disconnect(connectUser);
        return;
    }
    analysers.push_back(new Analyser(portName, octetPort, prefix,
                                     chosen == "sweep", commandUser, readUser,
                                     connectUser));
}

const iocshArg portArg = {"port", iocshArgString};
const iocshArg octetArg = {"asyn octet port of the analyser", iocshArgString};
const iocshArg prefixArg = {"record prefix", iocshArgString};
const iocshArg dialectArg = {"dialect: stream (default) or sweep",
                             iocshArgString};
const iocshArg *const configureArgs[] = {&portArg, &octetArg, &prefixArg,
                                         &dialectArg};
const iocshFuncDef configureDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelAnalyserConfigure", 4, configureArgs,
    "Reads an analyser on an asyn octet port into the records of prefix.\n");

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
