/* Between the analysis (ostrelAnalysis.cpp) and its calibration
 * (ostrelCalibration.cpp), inside libOstrelAnalysis; not installed. */
#ifndef INC_ostrelAnalysisPrivate_H
#define INC_ostrelAnalysisPrivate_H

#include <stddef.h>

#include "ostrelGasLibrary.h"

enum { ostrelAnalysisPathSize = 1024, ostrelAnalysisPrefixSize = 61 };

/* --- The analysis, for the calibration and the shell (never from record
 * processing: these allocate or wait for the analysis's lock). */

/* A copy of the library prefix's analysis runs, and the spectrum's NELM;
 * false when that analysis is off. */
bool ostrelAnalysisLibrary(const char *prefix, OstrelGasLibrary *library,
                           int *nelm);

/* Before iocInit: the library of file in place of the loaded one, the
 * same gases chosen; false with the reason, the loaded one kept. */
bool ostrelAnalysisUseFile(const char *prefix, const char *file, char *error,
                           size_t errorSize);

/* Whether library can replace the running one (the fitted gases in it,
 * their peaks below NELM); false with "file: cause" in error. */
bool ostrelAnalysisCheck(const char *prefix, const OstrelGasLibrary *library,
                         const char *file, char *error, size_t errorSize);

/* Puts library (read from file) in force from the next sweep, fitting the
 * same gases; the running one stays until then. False with the reason. */
bool ostrelAnalysisReplace(const char *prefix, const OstrelGasLibrary *library,
                           const char *file, char *error, size_t errorSize);

/* The running library's file and when it was written or loaded, as one
 * line; a gas's calibration time ("" never); false when off. */
bool ostrelAnalysisLibraryName(const char *prefix, char *text, size_t size);
bool ostrelAnalysisGasCalibrated(const char *prefix, const char *gas,
                                 char *stamp);

/* --- The calibration, for the analysis's $(P)fit. */

struct OstrelCalibration;

/* The calibration of prefix (made on first use, until iocInit ends);
 * NULL when out of memory. */
OstrelCalibration *ostrelCalibrationFor(const char *prefix);

/* From $(P)fit's init: the spectrum has nelm channels; allocates the
 * buffers and reads the kept background. */
void ostrelCalibrationBind(OstrelCalibration *calibration, int nelm);

/* From $(P)fit's processing, every time: newSweep false when no new sweep
 * was summed, invalid when the sweep's alarm is INVALID (which refuses a
 * calibration taking its sweeps either way). No allocation. */
void ostrelCalibrationSweep(OstrelCalibration *calibration,
                            const double *spectrum, int length, bool newSweep,
                            bool invalid);

/* The spectrum to fit: spectrum less the background when one is kept and
 * its subtraction is on (in a buffer of the calibration's), else spectrum
 * itself. No allocation. */
const double *ostrelCalibrationSubtract(OstrelCalibration *calibration,
                                        const double *spectrum, int length);

/* From $(P)fit's processing: a new library was taken. */
void ostrelCalibrationLibraryTaken(OstrelCalibration *calibration);

#endif /* INC_ostrelAnalysisPrivate_H */
