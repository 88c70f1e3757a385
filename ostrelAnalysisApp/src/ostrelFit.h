/* The composition of one sweep: a weighted non-negative least-squares fit
 * of the chosen gases of a gas library to the spectrum, and the indicators
 * computed from it. Plain C++98. A model is made once (it holds every
 * buffer the fit needs); fitting a sweep allocates nothing.
 *
 * The fit: spectrum element m (N2-equivalent Torr at mass m, masses 1 and
 * up) is modelled as a background b, the same at every mass, plus the sum
 * over the chosen gases of x_g * h_g(m), h_g the gas's pattern with base
 * peak 1. b is the mean of the channels where no chosen gas has a peak,
 * those far above the rest (a peak no gas explains) left out. The x_g are
 * fitted with weights 1 / sigma(m)^2,
 *   sigma(m)^2 = (relativeNoise * mu(m))^2 + (patternUncertainty * phi(m))^2
 *                + noiseFloor^2,
 * mu the model's value at m and phi the part of it that comes from
 * fragments (peaks other than a gas's base peak), whose heights a real
 * analyser's differ from a library's: the first pass takes mu from the
 * spectrum and phi 0, the next from the fit before (iteratively
 * re-weighted), so that a small fragment never outweighs a base peak; a
 * third leaves out the masses far above the second's fit. A
 * gas's partial pressure is x_g divided by its sensitivity. */
#ifndef INC_ostrelFit_H
#define INC_ostrelFit_H

#include "ostrelGasLibrary.h"

/* Air, by partial pressure (dry air: N2 78.08 %, O2 20.95 %, Ar 0.93 %). */
#define OSTREL_AIR_O2_N2 0.2683
#define OSTREL_AIR_AR_N2 0.01196

/* A residual must also be this many sigma above the fit to count as an
 * unidentified peak, so that noise on a large peak is never one. */
#define OSTREL_PEAK_SIGMAS 5.0

struct OstrelFitSettings {
    double relativeNoise;      /* above, at least 0 */
    double noiseFloor;         /* Torr, above 0 */
    double peakThreshold;      /* an unidentified peak's residual, as a
                                  fraction of the total signal */
    double poorFitLimit;       /* deviation (see OstrelFitResult) above
                                  which the fit is poor */
    double airFractionMin;     /* N2+O2+Ar fraction from which air may leak */
    double airRatioFactor;     /* Ar/N2 within air's ratio times or divided
                                  by this, O2/N2 at most air's ratio times
                                  it */
    double patternUncertainty; /* relative, of a fragment's height; at
                                  least 0 */
};

/* Default settings, as the database's records start. */
extern const OstrelFitSettings ostrelFitDefaults;

enum OstrelFitStatus {
    ostrelFitOk = 0,
    ostrelFitUnidentifiedPeaks = 1,
    ostrelFitPoor = 2,
    ostrelFitFailed = 3, /* settings or spectrum not usable, or no
                            convergence */
    ostrelFitSweepInvalid = 4,
    ostrelFitNoSweep = 5,
    ostrelFitNoLibrary = 6,
    ostrelFitNeverRuns = 7,   /* nothing in the database processes the fit */
    ostrelFitUncalibrated = 8 /* OK, but no chosen gas's pattern has been
                                 calibrated on the analyser */
};

/* What one fit found. Per gas in the model's order; ratios and fractions
 * that have no denominator (the gas is not chosen, or fitted 0) are NaN. */
struct OstrelFitResult {
    int status;
    int iterations;
    double height[ostrelGasMaxGases];   /* x_g, Torr at the base peak */
    double pressure[ostrelGasMaxGases]; /* partial pressure, Torr */
    double fraction[ostrelGasMaxGases]; /* of pressureSum */
    double sigma[ostrelGasMaxGases];    /* one standard deviation of the
                                           partial pressure, from the fit's
                                           weights; infinite where the
                                           gases cannot be told apart */
    double pressureSum;                 /* of the partial pressures */
    double gaugePressure;    /* what an ion gauge reads: sum of sensitivity *
                                pressure */
    double totalSignal;      /* sum of |y|, masses 1 and up */
    double unexplained;      /* sum of |residual| / totalSignal */
    double deviation;        /* the largest |residual| / sigma at the
                                masses of the chosen gases' peaks (the
                                unidentified ones left out): below about 4
                                when the spectrum is as the library, its
                                uncertainty and the noise predict */
    double background;       /* b above, Torr */
    double o2n2, arn2;       /* fitted ratios of partial pressures */
    double airFraction;      /* (N2 + O2 + Ar) / pressureSum */
    double airLeak;          /* 1 air leak, 0 none, NaN unknown */
    double waterFraction;    /* H2O / pressureSum */
    double hydrocarbonIndex; /* signal at 41, 43, 55, 57 / totalSignal */
    double h2h2o;            /* H2 / H2O */
    int unidentifiedCount;
};

/* The chosen gases on the masses they have peaks at, and the fit's work
 * space. Opaque: made by ostrelFitModelCreate, one block of memory. */
struct OstrelFitModel;

/* Two chosen gases whose patterns have a cosine at or above this (as
 * vectors of heights over the masses) cannot be told apart by a fit: the
 * model refuses them. Above 1: not checked. The IOC shell sets it as the
 * variable ostrelGasSimilarityLimit. */
extern double ostrelGasSimilarityLimit;
#define OSTREL_GAS_SIMILARITY_LIMIT 0.999

/* A model of the gases library->gases[selected[i]] for a spectrum of nelm
 * channels; NULL with a message in error when a peak is at or above nelm,
 * two patterns are proportional within ostrelGasSimilarityLimit ("FILE:LINE:
 * ..." naming both gases), count is not in [1, ostrelGasMaxGases] or memory
 * is short. */
OstrelFitModel *ostrelFitModelCreate(const OstrelGasLibrary *library,
                                     const int *selected, int count, int nelm,
                                     const char *fileName, char *error,
                                     size_t errorSize);
void ostrelFitModelFree(OstrelFitModel *model);

int ostrelFitModelGasCount(const OstrelFitModel *model);
/* Whether the library has been calibrated on the analyser: a chosen gas
 * has a calibration time (a site calibrates the gases it has, the others
 * keep the library's typical patterns). Otherwise, as the shipped library,
 * a sound fit's status is ostrelFitUncalibrated. */
bool ostrelFitModelCalibrated(const OstrelFitModel *model);
int ostrelFitModelNelm(const OstrelFitModel *model);
/* The i-th chosen gas's name, or NULL; the index of a chosen gas, or -1. */
const char *ostrelFitModelGasName(const OstrelFitModel *model, int i);
int ostrelFitModelFind(const OstrelFitModel *model, const char *name);

/* Fits spectrum[0..length-1] (length at most the model's nelm; channels
 * beyond it count as not measured). Writes fitted (the background and the
 * gases) and residual (nelm each, element 0 and elements not measured 0)
 * and the masses of the unidentified peaks, in rising order, into
 * unidentified (room for nelm); the rest into *result. An unidentified
 * peak is a mass whose residual is above peakThreshold of the total signal
 * and OSTREL_PEAK_SIGMAS sigma. Status: failed when the settings or the
 * spectrum are not usable; else poor when the deviation is above
 * poorFitLimit; else unidentified peaks when there are; else OK, or
 * uncalibrated (see ostrelFitModelCalibrated). */
void ostrelFitSweep(OstrelFitModel *model, const double *spectrum, int length,
                    const OstrelFitSettings *settings, OstrelFitResult *result,
                    double *fitted, double *residual, double *unidentified);

#endif /* INC_ostrelFit_H */
