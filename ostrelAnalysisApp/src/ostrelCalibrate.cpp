/* Calibration from averaged sweeps, and the files it writes. */
#include "ostrelCalibrate.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace
{

/* Appends to buffer[*length..size); false once it no longer fits. */
bool append(char *buffer, size_t size, size_t *length, const char *format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Calls can be chained without checking each one. The first piece that does not fit sets *length
// to size, and from then on each call returns false at once, leaving the truncated but terminated
// text in place.
bool append(char *buffer, size_t size, size_t *length, const char *format, ...)
{
    if (*length >= size)
        return false;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer + *length, size - *length, format, args);
    va_end(args);
    // vsnprintf returns the length it needed, without the terminator, so n equal to the space left
    // is already a cut. With size 10 and *length 6, four characters do not fit, since the
    // terminator takes one of the four bytes.
    if (n < 0 || static_cast<size_t>(n) >= size - *length) {
        *length = size;
        return false;
    }
    *length += static_cast<size_t>(n);
    return true;
}

bool isPeakMass(const OstrelGas &gas, int mass)
{
    for (int p = 0; p < gas.peakCount; p++)
        if (gas.peaks[p].mass == mass)
            return true;
    return false;
}

// Subtracting a background can leave a channel below zero. Such a channel counts as no signal
// here, and so does NaN, for which the comparison is false.
double positive(double value)
{
    return value > 0 ? value : 0;
}

} // namespace

// Sample standard deviation (n - 1) over the mean, from the running sums alone, so no sweep has to
// be stored. Totals 9, 10 and 11 give totalSum 30 and totalSquares 302: the variance is (302 - 3 *
// 100) / 2 = 1 and the result 1 / 10 = 0.1.
double ostrelCalibrateSpread(const OstrelCalibrateSums *sums)
{
    if (sums->sweeps < 2)
        return 0;
    double n = sums->sweeps;
    double mean = sums->totalSum / n;
    double variance = (sums->totalSquares - n * mean * mean) / (n - 1);
    if (isnan(variance))
        return variance; /* never stable */
    // Nearly equal totals can give a tiny negative difference by rounding, for which sqrt would
    // return NaN and refuse perfectly steady sweeps.
    if (variance <= 0)
        return 0;
    return sqrt(variance) / fabs(mean);
}

bool ostrelCalibrateStable(const OstrelCalibrateSums *sums, double stability,
                           char *reason, size_t reasonSize)
{
    if (sums->sweeps < 1) {
        snprintf(reason, reasonSize, "no sweep was taken");
        return false;
    }
    double spread = ostrelCalibrateSpread(sums);
    // Written as a negated <= so that a NaN spread, from a NaN total, is refused too; spread >
    // stability would let it pass. Both numbers are fractions, shown as percentages in the reason.
    if (!(spread <= stability)) {
        snprintf(reason, reasonSize,
                 "unstable: the total signal varied by %.3g %% over %d "
                 "sweeps (standard deviation), above the %.3g %% allowed",
                 100 * spread, sums->sweeps, 100 * stability);
        return false;
    }
    return true;
}

// Runs in three stages: find the base peak, check that the gas explains the spectrum, then build
// the new entry in a copy. Both refusals return before *library is touched. summary and reason may
// be cut short when their buffers are small, which does not change the result.
bool ostrelCalibrateGas(OstrelGasLibrary *library, int gas, const double *mean,
                        int nelm, const OstrelCalibrateSettings *settings,
                        const char *stamp, char *summary, size_t summarySize,
                        char *reason, size_t reasonSize)
{
    if (gas < 0 || gas >= library->gasCount) {
        snprintf(reason, reasonSize, "no such gas in the library");
        return false;
    }
    const OstrelGas &old = library->gases[gas];
    int baseMass = 0;
    double base = 0;
    // The base peak is searched among the gas's own masses, so a stronger foreign peak cannot
    // become the base; it counts against the tolerance below instead. The new base may be at
    // another mass than the library's. Masses from nelm up lie outside mean.
    for (int p = 0; p < old.peakCount; p++) {
        int m = old.peaks[p].mass;
        if (m < nelm && mean[m] > base) {
            base = mean[m];
            baseMass = m;
        }
    }
    // The negated comparison also refuses when minSignal is NaN, and isfinite stops an infinite
    // reading from becoming the divisor of the heights.
    if (!(base >= settings->minSignal) || !isfinite(base)) {
        snprintf(reason, reasonSize,
                 "signal too low: %s's largest peak is %.3g Torr, below the "
                 "minimum %.3g Torr",
                 old.name, base, settings->minSignal);
        return false;
    }

    /* The signal at masses the gas has no peak at, and its three largest
     * masses for the reason. */
    double total = 0, outside = 0;
    int largest[3] = {0, 0, 0};
    // Channel 0 is left out, as masses start at 1. That also lets 0 mark an empty slot in largest.
    for (int m = 1; m < nelm; m++) {
        double y = positive(mean[m]);
        total += y;
        if (isPeakMass(old, m))
            continue;
        outside += y;
        // Insertion into a list kept in falling order of signal. With largest {18, 32, 0} and a
        // stronger signal at 44, the loop stops at k = 0, shifts the others down and leaves {44,
        // 18, 32}. On a tie the lower mass stays ahead.
        for (int k = 0; k < 3; k++) {
            if (largest[k] == 0 || y > positive(mean[largest[k]])) {
                for (int j = 2; j > k; j--)
                    largest[j] = largest[j - 1];
                largest[k] = m;
                break;
            }
        }
    }
    // With 3e-7 Torr outside the gas's peaks and 2.5e-6 Torr in total the share is 0.12, refused
    // at a tolerance of 0.1. A spectrum with no signal counts as wholly unexplained.
    double share = total > 0 ? outside / total : 1;
    if (!(share <= settings->tolerance)) {
        size_t length = 0;
        append(reason, reasonSize, &length,
               "not %s alone: %.3g %% of the signal is at masses %s has no "
               "peak at (largest:",
               old.name, 100 * share, old.name);
        // Empty slots, and masses that got a slot without any signal, are not worth naming.
        for (int k = 0; k < 3; k++)
            if (largest[k] && mean[largest[k]] > 0)
                append(reason, reasonSize, &length, " %d", largest[k]);
        append(reason, reasonSize, &length, "), above the %.3g %% tolerance",
               100 * settings->tolerance);
        return false;
    }

    // old still refers to the entry in the library, so the summary can show old and new values
    // side by side until the copy is stored at the end.
    OstrelGas updated = old;
    size_t length = 0;
    append(summary, summarySize, &length, "%s: base peak %d at %.3g Torr;",
           old.name, baseMass, base);
    for (int p = 0; p < updated.peakCount; p++) {
        OstrelPeak &peak = updated.peaks[p];
        if (peak.mass >= nelm)
            continue; /* not measured: the library's value stays */
        // Relative to the base peak, so the base itself becomes exactly 1. With 2e-6 Torr at the
        // base and 2e-7 Torr here the height is 0.1, shown as 10 in the summary.
        double height = positive(mean[peak.mass]) / base;
        if (peak.mass != baseMass)
            append(summary, summarySize, &length, " %d: %.3g -> %.3g",
                   peak.mass, 100 * peak.height, 100 * height);
        peak.height = height;
    }
    // A base peak of 2e-6 Torr at a reference of 4e-6 Torr gives sensitivity 0.5. Without a usable
    // reference the new pattern is stored with the old sensitivity.
    if (isfinite(settings->reference) && settings->reference > 0) {
        updated.sensitivity = base / settings->reference;
        append(summary, summarySize, &length,
               "; sensitivity %.3g -> %.3g (reference %.3g Torr)",
               old.sensitivity, updated.sensitivity, settings->reference);
    } else {
        append(summary, summarySize, &length, "; sensitivity %.3g kept",
               old.sensitivity);
    }
    // strncpy adds no terminator when stamp fills the field, hence the explicit one.
    strncpy(updated.calibrated, stamp, sizeof updated.calibrated - 1);
    updated.calibrated[sizeof updated.calibrated - 1] = '\0';
    library->gases[gas] = updated;
    return true;
}

// One line per gas, heights as percentages of the base peak (0.1 is written as 10), six
// significant digits. A gas without a calibration time gets no "calibrated" word. On false, buffer
// holds an incomplete library and must not be written out.
bool ostrelGasLibraryFormat(const OstrelGasLibrary *library, const char *header,
                            char *buffer, size_t size)
{
    size_t length = 0;
    if (size)
        buffer[0] = '\0';
    if (header && !append(buffer, size, &length, "%s", header))
        return false;
    for (int g = 0; g < library->gasCount; g++) {
        const OstrelGas &gas = library->gases[g];
        if (!append(buffer, size, &length, "gas %s sensitivity %.6g", gas.name,
                    gas.sensitivity))
            return false;
        if (gas.calibrated[0] &&
            !append(buffer, size, &length, " calibrated %s", gas.calibrated))
            return false;
        if (!append(buffer, size, &length, " peaks"))
            return false;
        for (int p = 0; p < gas.peakCount; p++)
            if (!append(buffer, size, &length, " %d:%.6g", gas.peaks[p].mass,
                        100 * gas.peaks[p].height))
                return false;
        if (!append(buffer, size, &length, "\n"))
            return false;
    }
    return true;
}

bool ostrelBackgroundFormat(const double *background, int nelm, int sweeps,
                            const char *stamp, char *buffer, size_t size)
{
    size_t length = 0;
    if (!append(buffer, size, &length,
                "# Ostrel background: the mean of %d sweeps with the inlet "
                "closed, Torr per mass\nbackground %d %d %s\n",
                sweeps, nelm, sweeps, stamp))
        return false;
    // 17 significant digits bring back the same double when read. Channel 0 is not written; the
    // parser sets it to 0.
    for (int m = 1; m < nelm; m++)
        if (!append(buffer, size, &length, "%d %.17g\n", m, background[m]))
            return false;
    return true;
}

// Reads line by line, with next as the state: 0 until the header is accepted, then the mass the
// next line must carry. Output is filled in as lines are accepted, so after false background,
// sweeps and stamp may already hold part of the refused file.
bool ostrelBackgroundParse(const char *text, size_t length,
                           const char *fileName, int nelm, double *background,
                           int *sweeps, char *stamp, char *error,
                           size_t errorSize)
{
    int line = 0, next = 0; /* next: 0 the header, then the mass expected */
    const char *p = text, *end = text + length;
    while (p < end) {
        const char *lineEnd =
            static_cast<const char *>(memchr(p, '\n', end - p));
        if (!lineEnd)
            lineEnd = end;
        line++;
        char buffer[160];
        size_t n = static_cast<size_t>(lineEnd - p);
        if (n >= sizeof buffer) {
            snprintf(error, errorSize, "%s:%d: line too long", fileName, line);
            return false;
        }
        memcpy(buffer, p, n);
        buffer[n] = '\0';
        p = lineEnd < end ? lineEnd + 1 : end;
        if (buffer[0] == '#' || buffer[0] == '\0')
            continue;
        if (next == 0) {
            int fileNelm = 0, count = 0, used = 0;
            char when[ostrelGasStampSize + 1] = "";
            // %n is not counted in sscanf's result, so 3 means all fields were read, and used then
            // shows whether anything follows them. when has one character more than a valid stamp
            // needs, so an overlong stamp is caught by its length instead of being cut to fit;
            // that check also makes the strcpy below fit.
            if (sscanf(buffer, "background %d %d %21s%n", &fileNelm, &count,
                       when, &used) != 3 ||
                buffer[used] != '\0' || count < 1 ||
                strlen(when) != ostrelGasStampSize - 1) {
                snprintf(error, errorSize,
                         "%s:%d: not 'background NELM SWEEPS TIME'", fileName,
                         line);
                return false;
            }
            if (fileNelm != nelm) {
                snprintf(error, errorSize,
                         "%s:%d: a background of NELM %d, not %d", fileName,
                         line, fileNelm, nelm);
                return false;
            }
            *sweeps = count;
            strcpy(stamp, when);
            background[0] = 0;
            next = 1;
            continue;
        }
        char *afterMass = buffer, *afterValue = buffer;
        errno = 0;
        long mass = strtol(buffer, &afterMass, 10);
        double value = strtod(afterMass, &afterValue);
        // Masses must run 1, 2, 3 and so on without gap or repeat, so a missing line for mass 5 is
        // reported at the line for mass 6. The next >= nelm test keeps surplus lines from writing
        // past background.
        if (afterMass == buffer || afterValue == afterMass || mass != next ||
            next >= nelm || *afterValue != '\0' || errno == ERANGE ||
            !isfinite(value)) {
            snprintf(error, errorSize,
                     "%s:%d: expected 'MASS VALUE' for mass %d", fileName, line,
                     next);
            return false;
        }
        background[next++] = value;
    }
    // A file that ends early passes each line check, so the count is checked here; line is then
    // the last one read.
    if (next != nelm) {
        snprintf(error, errorSize, "%s:%d: %s", fileName, line,
                 next == 0 ? "no 'background' line" : "masses missing");
        return false;
    }
    return true;
}

void ostrelCalibrateStampOf(time_t when, char *stamp)
{
    struct tm utc;
#ifdef _WIN32
    // The Windows function takes its arguments in the opposite order.
    gmtime_s(&utc, &when);
#else
    gmtime_r(&when, &utc);
#endif
    strftime(stamp, ostrelGasStampSize, "%Y-%m-%dT%H:%M:%SZ", &utc);
}

void ostrelCalibrateStamp(char *stamp)
{
    ostrelCalibrateStampOf(time(0), stamp);
}

bool ostrelCalibrateReadFile(const char *path, std::vector<char> *text,
                             char *error, size_t errorSize)
{
    FILE *file = fopen(path, "rb");
    if (!file) {
        snprintf(error, errorSize, "%s: cannot open: %s", path,
                 strerror(errno));
        return false;
    }
    text->clear();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 &&
           text->size() < 4u << 20)
        text->insert(text->end(), buffer, buffer + n);
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed)
        snprintf(error, errorSize, "%s: read error", path);
    return !failed;
}

namespace
{

bool writeFile(const char *path, const char *text, size_t length, char *error,
               size_t errorSize)
{
    FILE *file = fopen(path, "wb");
    if (!file) {
        snprintf(error, errorSize, "cannot write %s: %s", path,
                 strerror(errno));
        return false;
    }
    // fflush hands the stdio buffer to the system and fsync then forces it to disk, so the order
    // matters. The data is on disk before the caller renames the file into place.
    bool ok = (length == 0 || fwrite(text, 1, length, file) == length) &&
              fflush(file) == 0 && fsync(fileno(file)) == 0;
    int cause = errno;
    // fclose comes first in the expression so that the file is closed even when writing failed.
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        snprintf(error, errorSize, "cannot write %s: %s", path,
                 strerror(cause ? cause : errno));
        remove(path);
    }
    return ok;
}

} // namespace

bool ostrelCalibrateReplaceFile(const char *path, const char *text,
                                size_t length, const char *stamp, char *error,
                                size_t errorSize)
{
    // Left empty unless writeFile gives a cause, which is how the step keeping the old file tells
    // whether it still needs a message of its own.
    error[0] = '\0';
    std::string temporary = std::string(path) + ".tmp";
    if (!writeFile(temporary.c_str(), text, length, error, errorSize))
        return false;
    // The new text is already complete in the temporary file, so a full disk shows up before the
    // old file is dealt with. With no file at path there is nothing to keep.
    if (access(path, F_OK) == 0) {
        std::string dated = std::string(path) + ".";
        // Drops the separators: 2024-05-06T07:08:09Z becomes the suffix 20240506T070809Z.
        for (const char *p = stamp; *p; p++)
            if (*p != '-' && *p != ':')
                dated += *p;
        std::vector<char> old;
        char ignored[ostrelGasErrorSize];
        if (access(dated.c_str(), F_OK) != 0 &&
            !(ostrelCalibrateReadFile(path, &old, ignored, sizeof ignored) &&
              writeFile(dated.c_str(), old.empty() ? "" : &old[0], old.size(),
                        error, errorSize))) {
            if (!*error)
                snprintf(error, errorSize, "cannot keep %s as %s", path,
                         dated.c_str());
            remove(temporary.c_str());
            return false;
        }
    }
    // The temporary file is in the same directory, hence on the same file system, as a rename
    // needs. If it fails, path is untouched, though the dated copy stays.
    if (rename(temporary.c_str(), path) != 0) {
        snprintf(error, errorSize, "cannot rename %s to %s: %s",
                 temporary.c_str(), path, strerror(errno));
        remove(temporary.c_str());
        return false;
    }
    return true;
}
