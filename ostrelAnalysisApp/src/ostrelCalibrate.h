/* Calibration of the gas library on the analyser: a background spectrum
 * and a gas's pattern (and sensitivity) from averaged sweeps, the checks
 * that refuse a calibration, and the text of a library and a background
 * file. Plain C++98, no EPICS; the IOC side is ostrelCalibration.cpp. */
#ifndef INC_ostrelCalibrate_H
#define INC_ostrelCalibrate_H

#include <stddef.h>
#include <time.h>

#include <vector>

#include "ostrelGasLibrary.h"

/* What a gas calibration checks and uses. */
struct OstrelCalibrateSettings {
    double tolerance; /* the largest share of the signal (masses 1 and up,
                         background subtracted) at masses that are not
                         the gas's peaks */
    double minSignal; /* Torr: the base peak must be at least this */
    double stability; /* the largest relative standard deviation of the
                         sweeps' total signal */
    double reference; /* Torr, the gas's pressure: sets the sensitivity
                         when finite and above 0 */
};

/* The running sums of the sweeps being averaged. */
struct OstrelCalibrateSums {
    int sweeps;
    double totalSum; /* of each sweep's total (masses 1 and up) */
    double totalSquares;
};

/* Relative standard deviation of the sweeps' totals (0 for one sweep). */
double ostrelCalibrateSpread(const OstrelCalibrateSums *sums);

/* Refuses (false, the reason in reason) sweeps whose total varied more than
 * stability allows, or none at all. */
bool ostrelCalibrateStable(const OstrelCalibrateSums *sums, double stability,
                           char *reason, size_t reasonSize);

/* Replaces gas `gas` of *library with its pattern in mean (nelm channels,
 * background already subtracted): the heights at the gas's own masses,
 * base peak 1, its sensitivity from settings->reference if given, and
 * calibrated = stamp. The masses stay those of the library's pattern.
 * Refuses (false, library unchanged) a base peak below minSignal or a
 * spectrum the gas alone does not explain within tolerance, with the
 * reason; on success writes what changed into summary. */
bool ostrelCalibrateGas(OstrelGasLibrary *library, int gas, const double *mean,
                        int nelm, const OstrelCalibrateSettings *settings,
                        const char *stamp, char *summary, size_t summarySize,
                        char *reason, size_t reasonSize);

/* The library as the text of a library file, with header (comment lines,
 * each starting with '#', or empty) first. False when buffer is too
 * small. */
bool ostrelGasLibraryFormat(const OstrelGasLibrary *library, const char *header,
                            char *buffer, size_t size);

/* A background file: "background NELM SWEEPS STAMP" and one line "MASS
 * VALUE" per channel from 1. Parse refuses (false, "fileName:line: cause")
 * a file of another nelm or one not in this form. */
bool ostrelBackgroundFormat(const double *background, int nelm, int sweeps,
                            const char *stamp, char *buffer, size_t size);
bool ostrelBackgroundParse(const char *text, size_t length,
                           const char *fileName, int nelm, double *background,
                           int *sweeps, char *stamp, char *error,
                           size_t errorSize);

/* The whole of a file (read up to 4 MiB) into text; false with "PATH:
 * cannot open: why" in error. */
bool ostrelCalibrateReadFile(const char *path, std::vector<char> *text,
                             char *error, size_t errorSize);

/* Replaces path with length bytes of text: written to path.tmp, then
 * renamed over it, so that a reader sees the old file or the new one,
 * never a part. The old one, if any, is kept as path.YYYYMMDDTHHMMSSZ
 * (stamp, when it was replaced; one already there is kept as it is). False
 * with the reason in error, path unchanged. */
bool ostrelCalibrateReplaceFile(const char *path, const char *text,
                                size_t length, const char *stamp, char *error,
                                size_t errorSize);

/* The current UTC time, or a given one, as YYYY-MM-DDTHH:MM:SSZ (room for
 * ostrelGasStampSize). */
void ostrelCalibrateStamp(char *stamp);
void ostrelCalibrateStampOf(time_t when, char *stamp);

#endif /* INC_ostrelCalibrate_H */
