/* Calibration on the analyser, from the IOC: the iocsh command that names
 * an analyser's calibration files, the device support of the records of
 * db/ostrelCalibration.db (DTYP "Ostrel calibration") and the thread that
 * finishes each calibration.
 *
 * $(P)fit hands every sweep to ostrelCalibrationSweep, which adds it to
 * the running sums (no allocation, a short lock); once the sweeps asked
 * for are in, this file's thread checks them, writes the file (a
 * temporary file renamed over the old one, the old one kept under a dated
 * name) and hands a new library to the analysis, which takes it at its
 * next sweep. A refusal writes nothing and changes nothing. File paths
 * come from the start-up script only, never from Channel Access. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <alarm.h>
#include <aoRecord.h>
#include <boRecord.h>
#include <dbAccess.h>
#include <dbDefs.h>
#include <dbScan.h>
#include <devSup.h>
#include <epicsEvent.h>
#include <epicsMutex.h>
#include <epicsThread.h>
#include <errlog.h>
#include <iocsh.h>
#include <link.h>
#include <longinRecord.h>
#include <longoutRecord.h>
#include <mbbiRecord.h>
#include <menuFtype.h>
#include <recGbl.h>
#include <stringinRecord.h>
#include <stringoutRecord.h>
#include <waveformRecord.h>

#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#include "ostrelIocsh.h"
#include "ostrelLog.h"

#include "ostrelAnalysisPrivate.h"
#include "ostrelCalibrate.h"

namespace
{

enum {
    prefixSize = ostrelAnalysisPrefixSize,
    pathSize = ostrelAnalysisPathSize,
    textSize = 320
};

/* $(P)calState */
enum State {
    // Zero on purpose: ostrelCalibrationFor takes the structure from calloc, so a new calibration
    // starts idle without being set.
    stateIdle = 0,
    stateBackground = 1, /* taking the background's sweeps */
    stateGas = 2,        /* taking the gas's sweeps */
    stateWorking = 3,    /* checking and writing */
    stateDone = 4,
    stateRefused = 5,
    stateAborted = 6
};

/* $(P)calCommand */
enum Command { commandBackground = 1, commandGas = 2, commandAbort = 3 };

} // namespace

// One per analyser prefix, made by ostrelCalibrationFor and kept in the list for the IOC's life.
// It is shared by the record support, the analysis that delivers sweeps and the finishing thread,
// so the fields below the lock are changed under it once the IOC runs.
struct OstrelCalibration {
    OstrelCalibration *next;
    char prefix[prefixSize];
    // Filled only after both files passed every check at start-up, so an empty string also means
    // that no thread runs and start refuses each calibration.
    char libraryPath[pathSize]; /* "" until ostrelCalibrationFiles */
    char backgroundPath[pathSize];
    /* The two files as the system names them (links resolved), to tell
     * that two analysers name one file; the refusal when they do. */
    char libraryFile[PATH_MAX], backgroundFile[PATH_MAX];
    // Kept from start-up so that a later command can tell the operator why; empty when nothing was
    // refused.
    char filesRefused[textSize];
    epicsMutexId lock; /* everything below */
    epicsEventId wake; /* the thread: sweeps are in */
    IOSCANPVT changed; /* state, progress, result, reason, background */
    IOSCANPVT libraryChanged;
    // Set once by ostrelCalibrationBind before the thread exists and fixed from then on, which is
    // why the code reads it without the lock.
    int nelm; /* 0 until bound: the analysis is off */
    /* The settings. */
    int sweeps;
    char gas[ostrelGasMaxName];
    // What the records write at any time. A run works on the copy in runSettings, so an edit
    // during a run counts from the next one.
    OstrelCalibrateSettings settings;
    bool subtract;
    /* The calibration under way. */
    int state;
    bool background; /* a background, not a gas */
    char runGas[ostrelGasMaxName];
    OstrelCalibrateSettings runSettings;
    int wanted;
    // The number of sweeps so far, the sum of their totals and the sum of the squares of those
    // totals, for the stability check.
    OstrelCalibrateSums sums;
    // Running sum for each element. Element 0 is cleared with the others but never added to, so it
    // stays 0.
    double *sum; /* nelm */
    char result[textSize], reason[textSize];
    /* The background kept. */
    double *kept; /* nelm */
    // Guards kept: while false, the contents of kept mean nothing and are not subtracted.
    bool haveBackground;
    int keptSweeps;
    char keptStamp[ostrelGasStampSize];
    // Returned to the caller of ostrelCalibrationSubtract and overwritten by its next call for the
    // same analyser.
    double *work; /* nelm: the spectrum less the background */
};

namespace
{

// Grows only before the IOC accepts interrupts and never shrinks, so it is walked without a lock.
OstrelCalibration *calibrations;

// Looks up only and gives null for an unknown prefix; ostrelCalibrationFor is the one that makes a
// new entry.
OstrelCalibration *findCalibration(const char *prefix)
{
    for (OstrelCalibration *c = calibrations; c; c = c->next)
        if (strcmp(c->prefix, prefix) == 0)
            return c;
    return 0;
}

/* text into a field of textSize, cut short when longer. */
void setText(char *field, const char *text)
{
    size_t n = strlen(text);
    // One byte is left for the terminator: a text of 400 characters keeps its first 319.
    if (n > textSize - 1)
        n = textSize - 1;
    memcpy(field, text, n);
    field[n] = '\0';
}

/* Under c->lock. */
void refuse(OstrelCalibration *c, const char *reason)
{
    // Takes the run's name from background and runGas, so both must be set before a refusal. It
    // leaves the sums as they are, and the caller has to request the scan that shows the new
    // state.
    c->state = stateRefused;
    setText(c->reason, reason);
    char result[textSize];
    snprintf(result, sizeof result, "%s refused; nothing changed",
             c->background ? "Background" : c->runGas);
    setText(c->result, result);
}

/* --- Files ------------------------------------------------------------ */

/* Replaces path with text (ostrelCalibrateReplaceFile). */
bool replaceFile(const char *path, const std::vector<char> &text,
                 const char *stamp, char *error, size_t errorSize)
{
    // An empty vector has no element 0 to take the address of, hence the literal.
    return ostrelCalibrateReplaceFile(path, text.empty() ? "" : &text[0],
                                      text.size(), stamp, error, errorSize);
}

// Called from ostrelCalibrationBind before the thread is created and after nelm and kept are set.
// It takes no lock.
void loadBackground(OstrelCalibration *c)
{
    // A missing file is the normal case before the first background calibration, so it is passed
    // over without a message.
    if (!c->backgroundPath[0] || access(c->backgroundPath, F_OK) != 0)
        return;
    std::vector<char> text;
    char error[textSize] = "";
    int sweeps = 0;
    char stamp[ostrelGasStampSize] = "";
    // The parser runs only when the read succeeded, so error holds the reason of the step that
    // failed. The parser is given kept itself; after a failure haveBackground stays false and
    // whatever it left there is not used.
    if (ostrelCalibrateReadFile(c->backgroundPath, &text, error,
                                sizeof error) &&
        ostrelBackgroundParse(text.empty() ? "" : &text[0], text.size(),
                              c->backgroundPath, c->nelm, c->kept, &sweeps,
                              stamp, error, sizeof error)) {
        c->haveBackground = true;
        c->keptSweeps = sweeps;
        strcpy(c->keptStamp, stamp);
        ostrelLogLine("%s background of %d sweeps from %s (%s)\n", c->prefix,
                      sweeps, c->backgroundPath, stamp);
    } else {
        ostrelLogLine("%s background refused, none subtracted: %s\n", c->prefix,
                      error);
    }
}

/* --- The thread that finishes a calibration ------------------------------ */

void finishBackground(OstrelCalibration *c, const std::vector<double> &mean,
                      int sweeps)
{
    char stamp[ostrelGasStampSize], error[textSize] = "";
    ostrelCalibrateStamp(stamp);
    // Room for a heading of 256 bytes and 40 bytes for each element: 100 elements give 4256 bytes.
    // Text that does not fit is reported as an error and not written.
    std::vector<char> text(256 + 40 * static_cast<size_t>(c->nelm));
    if (!ostrelBackgroundFormat(&mean[0], c->nelm, sweeps, stamp, &text[0],
                                text.size()))
        snprintf(error, sizeof error, "background too large to write");
    // Cut to the length of the text, so that the unused rest of the buffer does not go into the
    // file.
    text.resize(strlen(&text[0]));
    // The disk is written without the lock, since ostrelCalibrationSweep takes the same lock for
    // every sweep and would wait for the disk. A formatting error skips the write.
    bool written = !*error && replaceFile(c->backgroundPath, text, stamp, error,
                                          sizeof error);
    // Starts at element 1, as the totals of the sweeps do.
    double total = 0;
    for (int m = 1; m < c->nelm; m++)
        total += mean[m];
    // The background in memory changes only after the file is written, and under the lock, so
    // ostrelCalibrationSubtract sees either the old spectrum or the new one, never a mixture.
    epicsMutexMustLock(c->lock);
    if (c->state == stateWorking) {
        if (!written) {
            refuse(c, error);
        } else {
            memcpy(c->kept, &mean[0], sizeof(double) * c->nelm);
            c->haveBackground = true;
            c->keptSweeps = sweeps;
            strcpy(c->keptStamp, stamp);
            c->state = stateDone;
            c->reason[0] = '\0';
            // Larger than the field so that a long path is formatted whole; setText then cuts the
            // end if needed.
            char result[textSize + pathSize];
            snprintf(result, sizeof result,
                     "Background of %d sweeps, %s: %.3g Torr in all, "
                     "written to %s",
                     sweeps, stamp, total, c->backgroundPath);
            setText(c->result, result);
        }
    }
    epicsMutexUnlock(c->lock);
}

// Works on a copy of the running library in the thread's buffer: calibrate one gas in it, check
// it, format it, write the file, then hand it to the analysis. Each step runs only if those before
// it succeeded, so reason comes from the first that failed.
void finishGas(OstrelCalibration *c, std::vector<double> &mean, int sweeps,
               const char *gas, const OstrelCalibrateSettings &settings,
               OstrelGasLibrary *library)
{
    char reason[textSize] = "", summary[textSize] = "";
    char stamp[ostrelGasStampSize];
    // One stamp is passed to the gas calibration, the file's heading and the replacement of the
    // old file, so all three work with the same time.
    ostrelCalibrateStamp(stamp);
    int nelm = 0;
    bool ok = ostrelAnalysisLibrary(c->prefix, library, &nelm);
    if (!ok)
        snprintf(reason, sizeof reason, "the analysis is off");
    // start has already looked for the gas, but the sweeps take time and the running library may
    // have been replaced since, so it is looked up again in this copy.
    int g = ok ? ostrelGasFind(library, gas) : -1;
    if (ok && g < 0) {
        snprintf(reason, sizeof reason, "no gas %s in the library", gas);
        ok = false;
    }
    epicsMutexMustLock(c->lock);
    // A kept background is taken off whatever the subtract setting says; that setting acts only in
    // ostrelCalibrationSubtract. The flag is copied because the heading and the result text need
    // it after the lock is released.
    bool background = c->haveBackground;
    if (background)
        for (int m = 0; m < c->nelm; m++)
            mean[m] -= c->kept[m];
    epicsMutexUnlock(c->lock);
    ok = ok &&
         ostrelCalibrateGas(library, g, &mean[0], c->nelm, &settings, stamp,
                            summary, sizeof summary, reason, sizeof reason);
    // Asked before anything is written, so a library that the analysis would not accept does not
    // replace the file.
    ok = ok && ostrelAnalysisCheck(c->prefix, library, c->libraryPath, reason,
                                   sizeof reason);
    std::vector<char> text;
    if (ok) {
        char header[512];
        snprintf(header, sizeof header,
                 "# Ostrel gas library of %s, written by the IOC's "
                 "calibration %s\n# (%s from %d sweeps%s). Format: "
                 "db/ostrelGasLibrary.txt.\n",
                 c->prefix, stamp, gas, sweeps,
                 background ? ", background subtracted" : ", no background");
        // Sized for the largest library file allowed, then cut to the real length once formatted.
        text.resize(ostrelGasMaxFileBytes);
        if (!ostrelGasLibraryFormat(library, header, &text[0], text.size())) {
            snprintf(reason, sizeof reason, "library too large to write");
            ok = false;
        }
        text.resize(strlen(&text[0]));
    }
    // The state is read under the lock but the lock is dropped before the write, so that sweeps
    // are not held up by the disk.
    epicsMutexMustLock(c->lock);
    bool current = c->state == stateWorking;
    epicsMutexUnlock(c->lock);
    ok = ok && current &&
         replaceFile(c->libraryPath, text, stamp, reason, sizeof reason);
    // Comes after the write, so that the analysis is not given a calibration that failed to reach
    // the file and would be gone after a restart.
    ok = ok && ostrelAnalysisReplace(c->prefix, library, c->libraryPath, reason,
                                     sizeof reason);
    epicsMutexMustLock(c->lock);
    if (c->state == stateWorking) {
        if (!ok) {
            refuse(c, reason);
        } else {
            c->state = stateDone;
            c->reason[0] = '\0';
            char result[textSize];
            snprintf(result, sizeof result, "%d sweeps%s. %s", sweeps,
                     background ? ", background subtracted" : "", summary);
            setText(c->result, result);
        }
    }
    epicsMutexUnlock(c->lock);
}

// One thread for each analyser that has files. It sleeps until ostrelCalibrationSweep signals that
// the last sweep is in, copies the run under the lock, and leaves the slow work to
// finishBackground or finishGas. It never returns, so its buffers are reused for every run and not
// freed.
void calibrationThread(void *arg)
{
    OstrelCalibration *c = static_cast<OstrelCalibration *>(arg);
    std::vector<double> mean(c->nelm);
    // A failed allocation does not end the thread: it stays to refuse the run with a reason
    // instead of leaving the state at working.
    OstrelGasLibrary *library =
        static_cast<OstrelGasLibrary *>(malloc(sizeof(OstrelGasLibrary)));
    for (;;) {
        epicsEventMustWait(c->wake);
        epicsMutexMustLock(c->lock);
        // The state decides, not the event: a wake-up with nothing to finish goes back to waiting.
        if (c->state != stateWorking) {
            epicsMutexUnlock(c->lock);
            continue;
        }
        // Copies are taken so that the rest can run without the lock.
        OstrelCalibrateSums sums = c->sums;
        bool background = c->background;
        char gas[ostrelGasMaxName];
        strcpy(gas, c->runGas);
        OstrelCalibrateSettings settings = c->runSettings;
        // sums.sweeps is at least 1 here, because the sweep is counted before the state becomes
        // working. With 20 sweeps, each element is its sum divided by 20.
        for (int m = 0; m < c->nelm; m++)
            mean[m] = c->sum[m] / sums.sweeps;
        char reason[textSize];
        if (!ostrelCalibrateStable(&sums, settings.stability, reason,
                                   sizeof reason))
            refuse(c, reason);
        else if (!library)
            refuse(c, "out of memory");
        // refuse has changed the state if a check failed, so the state itself tells whether to go
        // on.
        bool go = c->state == stateWorking;
        epicsMutexUnlock(c->lock);
        if (go && background)
            finishBackground(c, mean, sums.sweeps);
        else if (go)
            finishGas(c, mean, sums.sweeps, gas, settings, library);
        // Requested after success and refusal alike, and outside the lock, so the records show how
        // the run ended.
        scanIoRequest(c->changed);
    }
}

/* --- Commands from the records ------------------------------------------- */

/* Under c->lock. */
void start(OstrelCalibration *c, int command)
{
    // Only a run still collecting can be aborted. In any other state the command does nothing and
    // the last result stays readable. The partial sums are left, since the next start clears them.
    if (command == commandAbort) {
        /* Once the sweeps are in, the check and the write finish. */
        if (c->state == stateBackground || c->state == stateGas) {
            c->state = stateAborted;
            setText(c->result, "Aborted; nothing changed");
            setText(c->reason, "aborted by the operator");
        }
        return;
    }
    // Any other number, 0 included, is ignored without an alarm or a change of state.
    if (command != commandBackground && command != commandGas)
        return;
    if (c->state == stateBackground || c->state == stateGas ||
        c->state == stateWorking) {
        // Only the reason changes: calling refuse here would end the run that is under way.
        setText(c->reason, "a calibration is under way: abort it first");
        return;
    }
    // The run's identity is set before the checks below, because refuse puts it into its message.
    c->background = command == commandBackground;
    strcpy(c->runGas, c->gas);
    // Frozen for the run, as is the gas name above, so that writes to the setting records cannot
    // mix two sets of values in one calibration.
    c->runSettings = c->settings;
    char reason[textSize];
    if (!c->nelm) {
        snprintf(reason, sizeof reason,
                 "the analysis is off (see %sfitMessage)", c->prefix);
        refuse(c, reason);
        return;
    }
    // Tested before the empty path below: refused files leave the path empty too, and this text
    // gives the real cause.
    if (c->filesRefused[0]) {
        refuse(c, c->filesRefused);
        return;
    }
    if (!c->libraryPath[0]) {
        refuse(c, "no calibration files for this analyser "
                  "(ostrelCalibrationFiles in the start-up script)");
        return;
    }
    char stamp[ostrelGasStampSize];
    // Asked now so that a wrong gas name is refused at once and not after all the sweeps. A
    // background needs no gas, and the stamp returned here is not used.
    if (!c->background &&
        !ostrelAnalysisGasCalibrated(c->prefix, c->gas, stamp)) {
        snprintf(reason, sizeof reason,
                 "no gas '%s' in the running library (calGas)", c->gas);
        refuse(c, reason);
        return;
    }
    // Copied, so that a write to the sweeps record does not move the end of a run already started.
    c->wanted = c->sweeps;
    c->sums.sweeps = 0;
    c->sums.totalSum = c->sums.totalSquares = 0;
    for (int m = 0; m < c->nelm; m++)
        c->sum[m] = 0;
    // The caller holds the lock throughout, so no sweep can be added before the sums are cleared.
    c->state = c->background ? stateBackground : stateGas;
    c->reason[0] = '\0';
    char result[textSize];
    snprintf(result, sizeof result, "%s: taking %d sweeps",
             c->background ? "Background" : c->runGas, c->wanted);
    setText(c->result, result);
}

/* --- Device support ------------------------------------------------------ */

enum What {
    whatSweeps,
    whatCommand,
    whatGas,
    whatTolerance,
    whatMinSignal,
    whatStability,
    whatReference,
    whatSubtract,
    whatState,
    whatProgress,
    whatResult,
    whatReason,
    whatBackground,
    whatLibrary,
    whatCalibrated
};

// Maps the word in a record's link to the value the read and write functions test.
struct Name {
    const char *word;
    What what;
};
const Name names[] = {{"sweeps", whatSweeps},
                      {"command", whatCommand},
                      {"gas", whatGas},
                      {"tolerance", whatTolerance},
                      {"minSignal", whatMinSignal},
                      {"stability", whatStability},
                      {"reference", whatReference},
                      {"subtract", whatSubtract},
                      {"state", whatState},
                      {"progress", whatProgress},
                      {"result", whatResult},
                      {"reason", whatReason},
                      {"background", whatBackground},
                      {"library", whatLibrary},
                      {"calibrated", whatCalibrated}};

// One for each record, held in dpvt for the IOC's life. An empty gas means the one currently in
// the gas setting, looked up at each read.
struct Binding {
    OstrelCalibration *c;
    What what;
    char gas[ostrelGasMaxName];
};

/* "@PREFIX WHAT" ("@PREFIX calibrated GAS"), from INP or OUT. */
long bindRecord(dbCommon *prec, const DBLINK &link)
{
    // Cleared first, so that a record whose link is refused has no binding and goes into alarm
    // when processed.
    prec->dpvt = 0;
    if (link.type != INST_IO) {
        recGblRecordError(S_db_badField, prec,
                          "Ostrel calibration: the link is not \"@P WHAT\"");
        return S_db_badField;
    }
    const char *text = link.value.instio.string;
    char prefix[prefixSize], word[16] = "", gas[ostrelGasMaxName] = "";
    // "RGA: sweeps" gives two fields and an empty gas; "RGA: calibrated N2" gives three. A third
    // field is accepted only after "calibrated".
    int fields = sscanf(text, "%60s %15s %31s", prefix, word, gas);
    int found = -1;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(word, names[i].word) == 0)
            found = static_cast<int>(i);
    /* "calibrated" alone: the gas of $(P)calGas. */
    bool gasAllowed = found >= 0 && names[found].what == whatCalibrated;
    if (fields < 2 || found < 0 || (fields == 3 && !gasAllowed)) {
        errlogPrintf("%s: \"@%s\" is not \"@P WHAT\" as "
                     "db/ostrelCalibration.db has it\n",
                     prec->name, text);
        return S_db_badField;
    }
    // Makes the calibration if the start-up script named no files for this prefix, so the records
    // still connect and a command can answer with the reason.
    OstrelCalibration *c = ostrelCalibrationFor(prefix);
    Binding *b = c ? static_cast<Binding *>(calloc(1, sizeof(Binding))) : 0;
    if (!b) {
        errlogPrintf("%s: out of memory\n", prec->name);
        return S_db_noMemory;
    }
    b->c = c;
    b->what = names[found].what;
    strcpy(b->gas, gas);
    prec->dpvt = b;
    return 0;
}

// Serves SCAN "I/O Intr". Records showing the library or a gas's calibration date follow the event
// raised when the analysis takes a library; all others follow the progress of the run.
long ioInfo(int, dbCommon *prec, IOSCANPVT *scan)
{
    const Binding *b = static_cast<const Binding *>(prec->dpvt);
    if (!b)
        return -1;
    *scan = b->what == whatLibrary || b->what == whatCalibrated
                ? b->c->libraryChanged
                : b->c->changed;
    return 0;
}

// A null return means the record was never bound. The alarm is already raised then, and the caller
// only has to leave.
Binding *bindingOf(dbCommon *prec)
{
    Binding *b = static_cast<Binding *>(prec->dpvt);
    if (!b)
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    return b;
}

// Used when a write is refused: the setting keeps its old value while the record goes INVALID.
void badValue(dbCommon *prec)
{
    recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
}

long aoInit(aoRecord *prec)
{
    long status = bindRecord(reinterpret_cast<dbCommon *>(prec), prec->out);
    return status ? status : 2; /* no conversion */
}

// Checks the range before storing, so the settings never hold a refused value. NaN fails each of
// the range comparisons and is refused with the rest, except for the reference.
long aoWrite(aoRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    if (!b)
        return 0;
    double v = prec->val;
    OstrelCalibration *c = b->c;
    epicsMutexMustLock(c->lock);
    bool ok = true;
    switch (b->what) {
    case whatTolerance:
        ok = v >= 0 && v <= 1;
        if (ok)
            c->settings.tolerance = v;
        break;
    case whatMinSignal:
        // Infinity passes the comparison, hence the separate test.
        ok = v > 0 && isfinite(v);
        if (ok)
            c->settings.minSignal = v;
        break;
    case whatStability:
        ok = v >= 0 && isfinite(v);
        if (ok)
            c->settings.stability = v;
        break;
    case whatReference:
        /* Not finite or not above 0: no reference, the sensitivity kept. */
        c->settings.reference = v;
        break;
    // A word that is not one of these analog settings, such as "sweeps" on an ao record, ends here
    // and gives the write alarm.
    default:
        ok = false;
    }
    epicsMutexUnlock(c->lock);
    if (!ok)
        badValue(reinterpret_cast<dbCommon *>(prec));
    return 0;
}

long longoutInit(longoutRecord *prec)
{
    return bindRecord(reinterpret_cast<dbCommon *>(prec), prec->out);
}

long longoutWrite(longoutRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    if (!b)
        return 0;
    OstrelCalibration *c = b->c;
    bool ok = true;
    epicsMutexMustLock(c->lock);
    if (b->what == whatSweeps) {
        // The lower limit also keeps the thread from dividing by zero when it takes the mean.
        ok = prec->val >= 1 && prec->val <= 100000;
        if (ok)
            c->sweeps = prec->val;
    } else if (b->what == whatCommand) {
        // A command processed while the IOC is still starting, for example through PINI, is
        // dropped, so a restart does not begin a calibration.
        if (interruptAccept)
            start(c, prec->val);
    } else {
        ok = false;
    }
    epicsMutexUnlock(c->lock);
    if (!ok)
        badValue(reinterpret_cast<dbCommon *>(prec));
    // Every command posts the records, even a refused one, since start may have changed only the
    // reason. This is done after the lock is released.
    if (b->what == whatCommand && interruptAccept)
        scanIoRequest(c->changed);
    return 0;
}

long stringoutInit(stringoutRecord *prec)
{
    return bindRecord(reinterpret_cast<dbCommon *>(prec), prec->out);
}

long stringoutWrite(stringoutRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    if (!b)
        return 0;
    // The name must leave room for its terminator, which makes the strcpy below fit.
    if (b->what != whatGas || strlen(prec->val) >= ostrelGasMaxName) {
        badValue(reinterpret_cast<dbCommon *>(prec));
        return 0;
    }
    epicsMutexMustLock(b->c->lock);
    strcpy(b->c->gas, prec->val);
    epicsMutexUnlock(b->c->lock);
    // A "calibrated" record without a gas of its own shows the date of this gas, so it has to be
    // read again.
    if (interruptAccept)
        scanIoRequest(b->c->libraryChanged);
    return 0;
}

long boInit(boRecord *prec)
{
    long status = bindRecord(reinterpret_cast<dbCommon *>(prec), prec->out);
    // For a bo record too, 2 tells the record support not to derive VAL from RVAL, which this
    // support does not set.
    return status ? status : 2;
}

long boWrite(boRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    if (!b)
        return 0;
    if (b->what != whatSubtract) {
        badValue(reinterpret_cast<dbCommon *>(prec));
        return 0;
    }
    epicsMutexMustLock(b->c->lock);
    // Takes effect at the next call of ostrelCalibrationSubtract; the kept background stays in
    // memory either way.
    b->c->subtract = prec->val != 0;
    epicsMutexUnlock(b->c->lock);
    return 0;
}

long mbbiInit(mbbiRecord *prec)
{
    return bindRecord(reinterpret_cast<dbCommon *>(prec), prec->inp);
}

long mbbiRead(mbbiRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    if (!b)
        return 2;
    epicsMutexMustLock(b->c->lock);
    prec->val = static_cast<epicsEnum16>(b->c->state);
    epicsMutexUnlock(b->c->lock);
    prec->udf = 0;
    // VAL is set directly, and 2 tells the record support not to convert RVAL over it.
    return 2;
}

long longinInit(longinRecord *prec)
{
    return bindRecord(reinterpret_cast<dbCommon *>(prec), prec->inp);
}

long longinRead(longinRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    if (!b)
        return 0;
    epicsMutexMustLock(b->c->lock);
    // The count stays at its last value after a run ends, is refused or is aborted; the next
    // accepted start sets it to 0.
    prec->val = b->c->sums.sweeps;
    epicsMutexUnlock(b->c->lock);
    prec->udf = 0;
    return 0;
}

long waveformInit(waveformRecord *prec)
{
    // At least one character and its terminator must fit, as waveformRead writes both.
    if (prec->ftvl != menuFtypeCHAR || prec->nelm < 2) {
        errlogPrintf("%s: FTVL must be CHAR, NELM at least 2\n", prec->name);
        return S_db_badField;
    }
    return bindRecord(reinterpret_cast<dbCommon *>(prec), prec->inp);
}

long waveformRead(waveformRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    char *text = static_cast<char *>(prec->bptr);
    if (!b)
        return 0;
    char line[textSize] = "";
    if (b->what == whatLibrary) {
        // The name comes from the analysis and not from this structure, so the lock is not taken
        // here.
        if (!ostrelAnalysisLibraryName(b->c->prefix, line, sizeof line)) {
            strcpy(line, "no library");
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        }
    } else {
        // Copied to the stack under the lock, so a text being rewritten by another thread is not
        // read half changed.
        epicsMutexMustLock(b->c->lock);
        strcpy(line, b->what == whatResult ? b->c->result : b->c->reason);
        epicsMutexUnlock(b->c->lock);
    }
    // strncpy adds no terminator when it cuts, so one is set by hand. NORD counts it as well: "no
    // library" has 10 characters and gives 11.
    strncpy(text, line, prec->nelm - 1);
    text[prec->nelm - 1] = '\0';
    prec->nord = static_cast<epicsUInt32>(strlen(text) + 1);
    prec->udf = 0;
    return 0;
}

long stringinInit(stringinRecord *prec)
{
    return bindRecord(reinterpret_cast<dbCommon *>(prec), prec->inp);
}

long stringinRead(stringinRecord *prec)
{
    Binding *b = bindingOf(reinterpret_cast<dbCommon *>(prec));
    if (!b)
        return 0;
    char stamp[ostrelGasStampSize] = "";
    if (b->what == whatCalibrated) {
        char gas[ostrelGasMaxName];
        epicsMutexMustLock(b->c->lock);
        // The lock is needed for the second case only: the record's own gas never changes, while
        // the gas setting can be written at any time.
        strcpy(gas, b->gas[0] ? b->gas : b->c->gas);
        epicsMutexUnlock(b->c->lock);
        if (!ostrelAnalysisGasCalibrated(b->c->prefix, gas, stamp)) {
            strcpy(prec->val, "not in the library");
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            return 0;
        }
    } else {
        epicsMutexMustLock(b->c->lock);
        strcpy(stamp, b->c->haveBackground ? b->c->keptStamp : "");
        epicsMutexUnlock(b->c->lock);
    }
    // An empty stamp means a gas that is in the library without a calibration date, or no
    // background at all.
    strcpy(prec->val, stamp[0] ? stamp : "never");
    prec->udf = 0;
    return 0;
}

// Laid out as record support expects a device support table: the number of functions, then the
// functions in this fixed order. The template parameters give each record type its own pointer
// types, so the functions need no casts.
template <class Init, class Io> struct Dset6 {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    Init initRecord;
    long (*ioint)(int, dbCommon *, IOSCANPVT *);
    Io io;
    DEVSUPFUN special;
};

/* --- ostrelCalibrationFiles -------------------------------------------- */

/* The folder a file is to be written in, made when missing (not its
 * parents). */
void makeFolderOf(const char *path)
{
    std::string folder(path);
    size_t slash = folder.rfind('/');
    // Nothing to make for a bare name or a file directly under the root.
    if (slash == std::string::npos || slash == 0)
        return;
    folder.erase(slash);
    // Only the last folder is made: for /data/rga/gases.txt that is /data/rga, and /data must
    // exist. A failure is logged and start-up goes on.
    if (access(folder.c_str(), F_OK) != 0 && mkdir(folder.c_str(), 0755) != 0)
        ostrelLogLine("ostrelCalibrationFiles: cannot make the folder %s: %s\n",
                      folder.c_str(), strerror(errno));
}

/* path as the system names it into resolved (PATH_MAX): the file's own
 * links resolved when it exists, else its folder's. */
void fileName(const char *path, char *resolved)
{
    // realpath needs an existing file, and before the first calibration there is none. The folder
    // is then resolved and the name added: cal/bg.txt in /ioc becomes /ioc/cal/bg.txt.
    if (realpath(path, resolved))
        return;
    std::string folder(path), name(path);
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
    } else {
        // For a file directly under the root the slash itself is the folder and has to stay.
        folder.erase(slash == 0 ? 1 : slash);
        name.erase(0, slash + 1);
    }
    // The 1 is for the slash, and the strict comparison leaves a byte for the terminator.
    if (realpath(folder.c_str(), resolved) &&
        strlen(resolved) + 1 + name.size() < PATH_MAX) {
        strcat(resolved, "/");
        strcat(resolved, name.c_str());
        return;
    }
    // Last resort when the folder cannot be resolved either: the path as given, cut to fit. It
    // also replaces whatever the failed realpath left in the buffer.
    snprintf(resolved, PATH_MAX, "%s", path);
}

/* Whether c's files are another analyser's too, or one file for both:
 * a calibration would overwrite the other's. Why, into reason. */
bool filesShared(const OstrelCalibration *c, std::string *reason)
{
    if (strcmp(c->libraryFile, c->backgroundFile) == 0) {
        *reason = std::string("the library and the background are one "
                              "file, ") +
                  c->libraryFile;
        return true;
    }
    for (const OstrelCalibration *o = calibrations; o; o = o->next) {
        // Analysers without accepted files claim none, so they are passed over.
        if (o == c || !o->libraryPath[0])
            continue;
        const char *mine[] = {c->libraryFile, c->backgroundFile};
        const char *theirs[] = {o->libraryFile, o->backgroundFile};
        const char *role[] = {"calibrated library", "background"};
        // All four pairs are compared, since one analyser's background could also be another's
        // library.
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                if (strcmp(mine[i], theirs[j]) == 0) {
                    *reason = std::string(mine[i]) + " is " + o->prefix +
                              "'s " + role[j] + " too";
                    return true;
                }
    }
    return false;
}

/* Holds an advisory lock on file + ".lock" for the IOC's life: false
 * (why, into reason) when another process holds it. */
bool lockFiles(const char *library, std::string *reason)
{
    // The lock sits on a file of its own because a calibration renames a new file over the old
    // one; a lock on the data file would stay with the file that was replaced.
    const std::string lockPath = std::string(library) + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return true; /* a folder it cannot write: the calibration says so */
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true; /* kept open: released when the IOC exits */
    // Saved first, because close may change errno.
    const int error = errno;
    close(fd);
    // Only a lock held elsewhere refuses the files. Other errors, such as a file system without
    // such locks, do not stop the analyser from being calibrated.
    if (error != EWOULDBLOCK)
        return true;
    *reason = std::string(library) + " is in use by another IOC (it holds " +
              lockPath + ")";
    return false;
}

void calibrationFiles(const char *prefix, const char *library,
                      const char *background)
{
    // The paths and the list are used without a lock later on, so they may only be set while the
    // IOC is still starting.
    if (interruptAccept) {
        errlogPrintf("ostrelCalibrationFiles: only before iocInit\n");
        return;
    }
    if (!prefix || !*prefix || strlen(prefix) >= prefixSize || !library ||
        !*library || strlen(library) >= pathSize - 32 || !background ||
        !*background || strlen(background) >= pathSize - 32) {
        errlogPrintf("ostrelCalibrationFiles prefix library background: the "
                     "analyser's prefix (e.g. RGA:) and the two files the "
                     "calibration writes (at most %d characters each)\n",
                     pathSize - 33);
        return;
    }
    OstrelCalibration *c = ostrelCalibrationFor(prefix);
    if (!c) {
        errlogPrintf("ostrelCalibrationFiles %s: out of memory\n", prefix);
        return;
    }
    if (c->libraryPath[0]) {
        errlogPrintf("ostrelCalibrationFiles %s: already given\n", prefix);
        return;
    }
    // The folders come first, because fileName can resolve the path of a new file only if its
    // folder exists.
    makeFolderOf(library);
    makeFolderOf(background);
    fileName(library, c->libraryFile);
    fileName(background, c->backgroundFile);
    std::string why;
    // The comparison within this IOC comes first: a second open of the same lock file conflicts
    // within one process too, and would wrongly be blamed on another IOC.
    if (filesShared(c, &why) || !lockFiles(c->libraryFile, &why) ||
        !lockFiles(c->backgroundFile, &why)) {
        why = "calibration files refused at start: " + why +
              "; each analyser needs files of its own";
        // The paths stay empty, so no thread is started, and start answers each command with this
        // text.
        setText(c->filesRefused, why.c_str());
        ostrelLogLine("%s %s\n", prefix, why.c_str());
        return;
    }
    // The paths are kept as the script gave them; the resolved names serve for the comparison and
    // the locks.
    strcpy(c->libraryPath, library);
    strcpy(c->backgroundPath, background);
    if (access(library, F_OK) != 0) {
        ostrelLogLine("%s calibrated library %s: none yet (the first gas "
                      "calibration writes it)\n",
                      prefix, library);
        return;
    }
    char error[ostrelGasErrorSize];
    // Puts the last calibration back in force after a restart. If the file is refused, the library
    // loaded before stays, and the paths remain set, so a new calibration can still write them.
    if (ostrelAnalysisUseFile(prefix, library, error, sizeof error))
        ostrelLogLine("%s calibrated library %s in force\n", prefix, library);
    else
        ostrelLogLine("%s calibrated library refused, the loaded one kept: "
                      "%s\n",
                      prefix, error);
}

// iocsh keeps pointers to these definitions, so they need static lifetime.
const iocshArg filesArg0 = {"prefix", iocshArgString};
const iocshArg filesArg1 = {"calibrated library file", iocshArgString};
const iocshArg filesArg2 = {"background file", iocshArgString};
const iocshArg *const filesArgs[] = {&filesArg0, &filesArg1, &filesArg2};
const iocshFuncDef filesDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelCalibrationFiles", 3, filesArgs,
    "Names the files the calibration of the analyser of prefix writes: its\n"
    "calibrated gas library (in force from now on if it exists) and its\n"
    "background. After ostrelGasLibraryLoad, before iocInit.\n");

void filesCall(const iocshArgBuf *args)
{
    calibrationFiles(args[0].sval, args[1].sval, args[2].sval);
}

void ostrelCalibrationRegistrar()
{
    iocshRegister(&filesDef, filesCall);
}

} // namespace

/* --- For the analysis ----------------------------------------------------- */

OstrelCalibration *ostrelCalibrationFor(const char *prefix)
{
    // Finds the calibration of a prefix or makes it, so the start-up command, the records and the
    // analysis share one whichever comes first. The caller must allow for null and must not free
    // the result.
    if (OstrelCalibration *c = findCalibration(prefix))
        return c;
    // No new entries once the IOC runs, which is what lets other threads walk the list without a
    // lock. Records bind earlier during iocInit and are not affected.
    if (interruptAccept || strlen(prefix) >= prefixSize)
        return 0;
    // Zeroed memory is the wanted starting point: idle, not bound, no files, no background.
    OstrelCalibration *c =
        static_cast<OstrelCalibration *>(calloc(1, sizeof(OstrelCalibration)));
    if (!c)
        return 0;
    c->lock = epicsMutexCreate();
    c->wake = epicsEventCreate(epicsEventEmpty);
    if (!c->lock || !c->wake) {
        free(c);
        return 0;
    }
    strcpy(c->prefix, prefix);
    scanIoInit(&c->changed);
    scanIoInit(&c->libraryChanged);
    // Defaults that hold until the records write their own values.
    c->sweeps = 20;
    c->settings.tolerance = 0.03;
    c->settings.minSignal = 1e-10;
    c->settings.stability = 0.05;
    c->settings.reference = 0;
    c->subtract = true;
    setText(c->result, "No calibration since the IOC started");
    // Linked in last, so that the list never holds an entry that is only partly set up.
    c->next = calibrations;
    calibrations = c;
    return c;
}

// Gives the calibration its spectrum length and buffers. It acts once; later calls return at once,
// as does a length below 2, which would leave no element from 1 on to sum.
void ostrelCalibrationBind(OstrelCalibration *c, int nelm)
{
    if (c->nelm || nelm < 2)
        return;
    c->sum = static_cast<double *>(calloc(nelm, sizeof(double)));
    c->kept = static_cast<double *>(calloc(nelm, sizeof(double)));
    c->work = static_cast<double *>(calloc(nelm, sizeof(double)));
    // nelm is still 0 on this path, so sweeps are ignored and start refuses every command.
    if (!c->sum || !c->kept || !c->work) {
        errlogPrintf("%s calibration: out of memory\n", c->prefix);
        return;
    }
    // Set before the two steps below that depend on it: loadBackground passes it to the parser,
    // and the thread sizes its mean by it.
    c->nelm = nelm;
    if (!c->libraryPath[0])
        return; /* no files: every calibration is refused, no thread */
    loadBackground(c);
    if (!epicsThreadCreate("ostrelCalibration", epicsThreadPriorityLow,
                           epicsThreadGetStackSize(epicsThreadStackMedium),
                           calibrationThread, c)) {
        errlogPrintf("%s calibration: no thread\n", c->prefix);
        // Back to unbound: without the thread a run would collect its sweeps and then stay at
        // working for good.
        c->nelm = 0;
    }
}

void ostrelCalibrationSweep(OstrelCalibration *c, const double *spectrum,
                            int length, bool newSweep, bool invalid)
{
    // Returns before taking the lock, so an analyser that is not bound costs nothing here.
    if (!c || !c->nelm)
        return;
    epicsMutexMustLock(c->lock);
    // Remembered before the state changes, so that the sweep which ends or refuses the run also
    // updates the records.
    bool collecting = c->state == stateBackground || c->state == stateGas;
    /* An INVALID sweep refuses, published again or gone stale too. */
    if (collecting && invalid) {
        // With 4 sweeps already taken of 20, the text names sweep 5 of 20.
        char reason[textSize];
        snprintf(reason, sizeof reason,
                 "sweep %d of %d was INVALID (see %shealth)",
                 c->sums.sweeps + 1, c->wanted, c->prefix);
        refuse(c, reason);
    } else if (collecting && newSweep) {
        // Reached only for a new sweep, so a spectrum published again is not counted twice.
        double total = 0;
        // Bounded by both lengths: a short spectrum adds nothing to the remaining elements, and a
        // long one is cut at nelm.
        for (int m = 1; m < length && m < c->nelm; m++) {
            c->sum[m] += spectrum[m];
            total += spectrum[m];
        }
        c->sums.sweeps++;
        // These two sums are enough for mean and variance without keeping each sweep. Totals of 2
        // and 4 give 6 and 20: a mean of 3, and 20/2 - 9 = 1 for the variance.
        c->sums.totalSum += total;
        c->sums.totalSquares += total * total;
        if (c->sums.sweeps >= c->wanted) {
            // From here on sweeps are no longer added, so the sums stay as they are until the
            // thread has read them. The state is set before the signal because the thread tests it
            // on waking.
            c->state = stateWorking;
            epicsEventSignal(c->wake);
        }
    }
    epicsMutexUnlock(c->lock);
    if (collecting)
        scanIoRequest(c->changed);
}

// Returns the spectrum itself or the work buffer, neither of which the caller may free. The buffer
// is valid until the next call for this analyser, so calls for one analyser must not overlap.
const double *ostrelCalibrationSubtract(OstrelCalibration *c,
                                        const double *spectrum, int length)
{
    if (!c || !c->nelm)
        return spectrum;
    epicsMutexMustLock(c->lock);
    bool subtract = c->subtract && c->haveBackground;
    // Differences below zero are kept, not clipped. Elements beyond the shorter of the two lengths
    // are not written.
    if (subtract)
        for (int m = 0; m < length && m < c->nelm; m++)
            c->work[m] = spectrum[m] - c->kept[m];
    epicsMutexUnlock(c->lock);
    return subtract ? c->work : spectrum;
}

// Called when a library has been taken into use, which is later than the end of the calibration,
// so the library records have an event of their own.
void ostrelCalibrationLibraryTaken(OstrelCalibration *c)
{
    if (c)
        scanIoRequest(c->libraryChanged);
}

extern "C" {
// The first number is the count of function slots in use by the record type: ao has a sixth for
// linear conversion, left null here as aoInit asks for no conversion.
Dset6<long (*)(aoRecord *), long (*)(aoRecord *)> devAoOstrelCalibration = {
    6, 0, 0, aoInit, ioInfo, aoWrite, 0};
Dset6<long (*)(longoutRecord *), long (*)(longoutRecord *)>
    devLongoutOstrelCalibration = {5, 0, 0, longoutInit, ioInfo, longoutWrite,
                                   0};
Dset6<long (*)(stringoutRecord *), long (*)(stringoutRecord *)>
    devStringoutOstrelCalibration = {
        5, 0, 0, stringoutInit, ioInfo, stringoutWrite, 0};
Dset6<long (*)(boRecord *), long (*)(boRecord *)> devBoOstrelCalibration = {
    5, 0, 0, boInit, ioInfo, boWrite, 0};
Dset6<long (*)(mbbiRecord *), long (*)(mbbiRecord *)> devMbbiOstrelCalibration =
    {5, 0, 0, mbbiInit, ioInfo, mbbiRead, 0};
Dset6<long (*)(longinRecord *), long (*)(longinRecord *)>
    devLonginOstrelCalibration = {5, 0, 0, longinInit, ioInfo, longinRead, 0};
Dset6<long (*)(waveformRecord *), long (*)(waveformRecord *)>
    devWaveformOstrelCalibration = {5, 0, 0, waveformInit, ioInfo, waveformRead,
                                    0};
Dset6<long (*)(stringinRecord *), long (*)(stringinRecord *)>
    devStringinOstrelCalibration = {5, 0, 0, stringinInit, ioInfo, stringinRead,
                                    0};
// These names are how the IOC finds the tables, so each must match the device entry in the
// database definition.
epicsExportAddress(dset, devAoOstrelCalibration);
epicsExportAddress(dset, devLongoutOstrelCalibration);
epicsExportAddress(dset, devStringoutOstrelCalibration);
epicsExportAddress(dset, devBoOstrelCalibration);
epicsExportAddress(dset, devMbbiOstrelCalibration);
epicsExportAddress(dset, devLonginOstrelCalibration);
epicsExportAddress(dset, devWaveformOstrelCalibration);
epicsExportAddress(dset, devStringinOstrelCalibration);
epicsExportRegistrar(ostrelCalibrationRegistrar);
}
