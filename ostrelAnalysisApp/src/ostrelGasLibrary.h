/* The gas library of the composition analysis: each gas's fragmentation
 * pattern and its sensitivity relative to N2, read from a text file a site
 * can edit, and the spectrum a mixture of those gases gives. Plain C++98,
 * no allocation: a library is one fixed-size struct.
 *
 * The file, one gas per line ('#' starts a comment, blank lines are
 * skipped):
 *
 *   gas N2 sensitivity 1.00 peaks 28:100 14:6 29:0.8
 *   gas CO sensitivity 1.02 calibrated 2027-01-02T21:30:05Z peaks 28:100 12:4.6
 *
 * a name (letters, digits, '_', '+', '-'; case matters), its sensitivity
 * (finite, above 0), optionally when it was calibrated on the analyser
 * (UTC), and one or more peaks mass:height (mass a whole number from 1,
 * height finite and not negative, at least one above 0, each mass
 * once). Heights are relative: the highest peak is the gas's base peak.
 *
 * The model: a gas at partial pressure p gives sensitivity * p at its base
 * peak (the spectrum is in N2-equivalent Torr) and the same fraction of
 * that at its other peaks as in its pattern. */
#ifndef INC_ostrelGasLibrary_H
#define INC_ostrelGasLibrary_H

#include <stddef.h>

enum {
    ostrelGasMaxGases = 32,
    ostrelGasMaxPeaks = 32,
    ostrelGasMaxName = 32, /* with its terminating NUL */
    ostrelGasMaxMass = 100000,
    ostrelGasMaxFileBytes = 65536,
    ostrelGasErrorSize = 1024, /* a message with a long path */
    ostrelGasStampSize = 21    /* YYYY-MM-DDTHH:MM:SSZ and its NUL */
};

struct OstrelPeak {
    int mass;
    double height; /* relative to the base peak: the highest is 1 */
};

struct OstrelGas {
    char name[ostrelGasMaxName];
    double sensitivity;
    char calibrated[ostrelGasStampSize]; /* UTC, "" when never */
    int line;                            /* where the file defines it */
    int peakCount;
    OstrelPeak peaks[ostrelGasMaxPeaks];
};

struct OstrelGasLibrary {
    int gasCount;
    OstrelGas gases[ostrelGasMaxGases];
};

/* Parses length bytes of text read from fileName (used in messages only).
 * On success fills *library and returns true; otherwise returns false,
 * leaves *library empty and writes one line "fileName:line: cause" (no
 * newline) into error. */
bool ostrelGasLibraryParse(const char *text, size_t length,
                           const char *fileName, OstrelGasLibrary *library,
                           char *error, size_t errorSize);

/* Reads and parses the file at path; refuses a file it cannot read
 * ("cannot open path: reason") or one longer than ostrelGasMaxFileBytes
 * ("path: cause"), and one it cannot parse, with a message as above. */
bool ostrelGasLibraryRead(const char *path, OstrelGasLibrary *library,
                          char *error, size_t errorSize);

/* Index of the gas called name, or -1. */
int ostrelGasFind(const OstrelGasLibrary *library, const char *name);

/* The gases to fit: names separated by spaces or commas, each in the
 * library and each once; NULL or an empty list chooses every gas in file
 * order. Writes their indices into selected (room for ostrelGasMaxGases)
 * and their number into *count. On a name it refuses, returns false with
 * "fileName: cause" in error. */
bool ostrelGasSelect(const OstrelGasLibrary *library, const char *names,
                     const char *fileName, int *selected, int *count,
                     char *error, size_t errorSize);

/* Refuses (false, "fileName:line: cause") a selected gas with a peak at or
 * above nelm, the spectrum's number of channels. */
bool ostrelGasCheckMasses(const OstrelGasLibrary *library, const int *selected,
                          int count, int nelm, const char *fileName,
                          char *error, size_t errorSize);

/* Adds the spectrum of a mixture to spectrum[0..nelm-1]: partial pressure
 * partialPressures[g] (Torr) of library gas g for every g; peaks at or above
 * nelm are left out. */
void ostrelMixtureSpectrum(const OstrelGasLibrary *library,
                           const double *partialPressures, double *spectrum,
                           int nelm);

/* A mixture to simulate, as text: gas=pressure for library gases (Torr,
 * each gas at most once, the others absent) and mass:pressure for peaks no
 * library gas explains (N2-equivalent Torr at that mass), separated by
 * spaces or commas, e.g. "N2=7.8e-10 O2=2.1e-10 H2O=6e-9 58:2e-11". */
enum { ostrelMixtureMaxPeaks = 32 };
struct OstrelMixture {
    double pressure[ostrelGasMaxGases]; /* per library gas */
    int peakCount;
    OstrelPeak peaks[ostrelMixtureMaxPeaks]; /* height in Torr */
};

/* Parses a mixture of the library's gases; false with "name: cause" in
 * error on a gas not in the library, a gas given twice, a pressure that is
 * negative or not finite, a mass not in 1 to 100000 or too many peaks. */
bool ostrelMixtureParse(const OstrelGasLibrary *library, const char *text,
                        const char *name, OstrelMixture *mixture, char *error,
                        size_t errorSize);

/* Sets spectrum[0..nelm-1] to the mixture's noiseless spectrum. */
void ostrelMixtureSpectrumOf(const OstrelGasLibrary *library,
                             const OstrelMixture *mixture, double *spectrum,
                             int nelm);

/* One noisy reading of a channel whose noiseless value is clean:
 * clean * (1 + relativeNoise * g1) + noiseFloor * |g2|, not below 0, g1 and g2
 * standard normal deviates drawn from *state (a seeded xorshift32, the
 * same sequence on every platform; 0 is taken as 1). */
double ostrelMixtureReading(double clean, double relativeNoise,
                            double noiseFloor, unsigned long *state);

/* An emulated instrument that differs from a library, as every real one
 * does: each peak but a gas's base peak off by a factor 1 + d or 1 - d, d
 * uniform in [fragmentMin, fragmentMax] and the sign drawn too (seeded as
 * ostrelMixtureReading); a transmission falling with mass, the signal at
 * mass m times 1 - transmission * (m - 28) (at least 0.05; N2's base peak
 * as in the library); a baseline (Torr) under every channel from mass 1. */
struct OstrelInstrument {
    double fragmentMin, fragmentMax; /* relative, 0 to 1 */
    double transmission;             /* per amu, 0 to 0.009 */
    double baseline;                 /* Torr, 0 to 1 */
    unsigned long seed;
};

/* Makes *library the instrument's: patterns off and transmission folded
 * into heights (normalised to the new base peak) and sensitivities. */
void ostrelInstrumentLibrary(const OstrelInstrument *instrument,
                             OstrelGasLibrary *library);

/* Adds the instrument's baseline to spectrum[1..nelm-1]. */
void ostrelInstrumentBaseline(const OstrelInstrument *instrument,
                              double *spectrum, int nelm);

/* Refuses (false, "name: cause") settings out of the ranges above. */
bool ostrelInstrumentCheck(const OstrelInstrument *instrument, const char *name,
                           char *error, size_t errorSize);

#endif /* INC_ostrelGasLibrary_H */
