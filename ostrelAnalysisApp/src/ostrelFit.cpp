/* One sweep's fit and indicators. Only the masses where a chosen gas has a
 * peak enter the normal equations, each with the few gases that have a
 * peak there, so the fit's cost hardly grows with NELM; the residual and
 * the sums run over the whole spectrum. */
#include "ostrelFit.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ostrelNnls.h"

const OstrelFitSettings ostrelFitDefaults = {
    0.01,  /* relativeNoise */
    3e-13, /* noiseFloor, Torr */
    0.003, /* peakThreshold */
    6.0,   /* poorFitLimit, deviation */
    0.03,  /* airFractionMin */
    2.0,   /* airRatioFactor */
    0.1    /* patternUncertainty */
};

double ostrelGasSimilarityLimit = OSTREL_GAS_SIMILARITY_LIMIT;

struct OstrelFitModel {
    int gasCount;
    int nelm;
    int massCount;
    bool calibrated;
    char names[ostrelGasMaxGases][ostrelGasMaxName];
    double sensitivity[ostrelGasMaxGases];
    int n2, o2, ar, h2o, h2; /* indices of the indicators' gases, or -1 */
    int *masses;             /* [massCount], rising */
    /* The peaks at masses[i]: entries rowStart[i] to rowStart[i + 1] - 1,
     * gas entryGas[e] (rising) with height entryHeight[e] > 0. */
    int *rowStart; /* [massCount + 1] */
    int *entryGas;
    double *entryHeight;
    unsigned char *hasPeak; /* [nelm]: a chosen gas has a peak there */
    unsigned char *outlier; /* [massCount]: left out of the last pass */
    double *variance;       /* [massCount]: sigma^2 / floor^2 */
    double *floors;         /* [nelm]: the spectrum in floors */
    double *scratch;        /* [nelm] */
    double *G, *b, *x;      /* normal equations and solution */
    double *nnlsWork;
    int *nnlsIWork;
};

namespace
{

const double notANumber = strtod("NAN", 0);

/* Passes of the fit: one weighted from the spectrum, then two from the
 * model, the last without the masses the one before finds far above it
 * (peaks no gas explains, which would pull a gas that has a peak there);
 * when there is none, the second pass's solution stands. */
const int fitPasses = 3;

/* A channel more than this many floors above the median of the channels
 * without a peak is a peak, not background. */
const double backgroundClip = 5.0;

// The test is false for a NaN denominator too, so zero, negative and NaN denominators all give
// NaN; a NaN numerator passes through.
double ratio(double numerator, double denominator)
{
    return denominator > 0 ? numerator / denominator : notANumber;
}

double pressureOf(const OstrelFitResult &result, int gas)
{
    return gas >= 0 ? result.pressure[gas] : notANumber;
}

/* Rounds a size up to a multiple of 8 bytes. */
size_t aligned(size_t bytes)
{
    // 13 gives 20 / 8 * 8 = 16, while 16 stays 16.
    return (bytes + 7) / 8 * 8;
}

double heightAt(const OstrelGas &gas, int mass)
{
    for (int p = 0; p < gas.peakCount; p++)
        if (gas.peaks[p].mass == mass)
            return gas.peaks[p].height;
    return 0;
}

/* The cosine of two gases' patterns. */
double patternCosine(const OstrelGas &a, const OstrelGas &b)
{
    double ab = 0, aa = 0, bb = 0;
    for (int p = 0; p < a.peakCount; p++) {
        aa += a.peaks[p].height * a.peaks[p].height;
        ab += a.peaks[p].height * heightAt(b, a.peaks[p].mass);
    }
    for (int p = 0; p < b.peakCount; p++)
        bb += b.peaks[p].height * b.peaks[p].height;
    return aa > 0 && bb > 0 ? ab / sqrt(aa * bb) : 0;
}

/* Refuses the first pair of chosen gases whose patterns are proportional
 * within ostrelGasSimilarityLimit. */
bool patternsDistinct(const OstrelGasLibrary *library, const int *selected,
                      int count, const char *fileName, char *error,
                      size_t errorSize)
{
    const double limit = ostrelGasSimilarityLimit;
    if (!(limit <= 1))
        return true;
    for (int j = 1; j < count; j++)
        for (int i = 0; i < j; i++) {
            const OstrelGas &a = library->gases[selected[i]];
            const OstrelGas &b = library->gases[selected[j]];
            double cosine = patternCosine(a, b);
            if (cosine >= limit) {
                snprintf(error, errorSize,
                         "%s:%d: gas %s's pattern is proportional to gas "
                         "%s's (line %d; cosine %.6f, limit %g): the fit "
                         "cannot tell them apart, choose one of them",
                         fileName, b.line, b.name, a.name, a.line, cosine,
                         limit);
                return false;
            }
        }
    return true;
}

bool checkArguments(const OstrelGasLibrary *library, const int *selected,
                    int count, int nelm, const char *fileName, char *error,
                    size_t errorSize)
{
    if (count < 1 || count > ostrelGasMaxGases) {
        snprintf(error, errorSize, "%s: %d gases chosen, 1 to %d fit", fileName,
                 count, static_cast<int>(ostrelGasMaxGases));
        return false;
    }
    for (int i = 0; i < count; i++)
        if (selected[i] < 0 || selected[i] >= library->gasCount) {
            snprintf(error, errorSize, "%s: gas index %d not in the library",
                     fileName, selected[i]);
            return false;
        }
    if (nelm < 2 || nelm > ostrelGasMaxMass + 1) {
        snprintf(error, errorSize, "%s: NELM %d not in [2, %d]", fileName, nelm,
                 static_cast<int>(ostrelGasMaxMass) + 1);
        return false;
    }
    return ostrelGasCheckMasses(library, selected, count, nelm, fileName, error,
                                errorSize) &&
           patternsDistinct(library, selected, count, fileName, error,
                            errorSize);
}

/* One block for the model and its arrays; NULL when memory is short. */
OstrelFitModel *allocateModel(int count, int nelm, int massCount, int entries)
{
    size_t n = static_cast<size_t>(count), m = static_cast<size_t>(massCount);
    size_t e = static_cast<size_t>(entries), all = static_cast<size_t>(nelm);
    size_t head = aligned(sizeof(OstrelFitModel));
    size_t intBytes = aligned((2 * m + 1 + e) * sizeof(int));
    size_t charBytes = aligned(all + m);
    size_t doubles =
        e + m + 2 * all + n * n + 2 * n + ostrelNnlsWorkDoubles(count);
    size_t ints = ostrelNnlsWorkInts(count);
    char *block = static_cast<char *>(calloc(1, head + intBytes + charBytes +
                                                    doubles * sizeof(double) +
                                                    ints * sizeof(int)));
    if (!block)
        return 0;
    OstrelFitModel *model = reinterpret_cast<OstrelFitModel *>(block);
    model->masses = reinterpret_cast<int *>(block + head);
    model->rowStart = model->masses + m;
    model->entryGas = model->rowStart + m + 1;
    model->hasPeak = reinterpret_cast<unsigned char *>(block + head + intBytes);
    model->outlier = model->hasPeak + all;
    double *d = reinterpret_cast<double *>(block + head + intBytes + charBytes);
    model->entryHeight = d;
    model->variance = d + e;
    model->floors = model->variance + m;
    model->scratch = model->floors + all;
    model->G = model->scratch + all;
    model->b = model->G + n * n;
    model->x = model->b + n;
    model->nnlsWork = model->x + n;
    model->nnlsIWork =
        reinterpret_cast<int *>(model->nnlsWork + ostrelNnlsWorkDoubles(count));
    model->gasCount = count;
    model->nelm = nelm;
    model->massCount = massCount;
    return model;
}

/* The rows: each mass's entries counted into rowStart[row + 1], summed
 * into the rows' starts, then filled gas by gas (so rising by gas). */
void fillRows(OstrelFitModel *model, const OstrelGasLibrary *library,
              const int *selected)
{
    int k = 0;
    for (int mass = 0; mass < model->nelm; mass++)
        if (model->hasPeak[mass])
            model->masses[k++] = mass;
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < model->gasCount; i++) {
            const OstrelGas &gas = library->gases[selected[i]];
            for (int p = 0; p < gas.peakCount; p++) {
                if (!(gas.peaks[p].height > 0))
                    continue;
                int row = 0;
                while (model->masses[row] != gas.peaks[p].mass)
                    row++;
                if (pass == 0) {
                    model->rowStart[row + 1]++;
                } else {
                    int entry = model->rowStart[row]++;
                    model->entryGas[entry] = i;
                    model->entryHeight[entry] = gas.peaks[p].height;
                }
            }
        }
        if (pass == 0)
            for (int row = 0; row < model->massCount; row++)
                model->rowStart[row + 1] += model->rowStart[row];
        else /* each start moved to the next row's: shift them back */
            for (int row = model->massCount; row > 0; row--)
                model->rowStart[row] = model->rowStart[row - 1];
        model->rowStart[0] = 0;
    }
}

} // namespace

OstrelFitModel *ostrelFitModelCreate(const OstrelGasLibrary *library,
                                     const int *selected, int count, int nelm,
                                     const char *fileName, char *error,
                                     size_t errorSize)
{
    if (!checkArguments(library, selected, count, nelm, fileName, error,
                        errorSize))
        return 0;
    /* The masses with a peak of a chosen gas. */
    unsigned char *used =
        static_cast<unsigned char *>(calloc(static_cast<size_t>(nelm), 1));
    if (!used) {
        snprintf(error, errorSize, "%s: out of memory", fileName);
        return 0;
    }
    int massCount = 0, entries = 0;
    for (int i = 0; i < count; i++) {
        const OstrelGas &gas = library->gases[selected[i]];
        for (int p = 0; p < gas.peakCount; p++) {
            if (!used[gas.peaks[p].mass]) {
                used[gas.peaks[p].mass] = 1;
                massCount++;
            }
            if (gas.peaks[p].height > 0)
                entries++;
        }
    }
    OstrelFitModel *model = allocateModel(count, nelm, massCount, entries);
    if (!model) {
        free(used);
        snprintf(error, errorSize, "%s: out of memory", fileName);
        return 0;
    }
    memcpy(model->hasPeak, used, static_cast<size_t>(nelm));
    free(used);
    fillRows(model, library, selected);
    model->calibrated = false;
    for (int i = 0; i < count; i++) {
        const OstrelGas &gas = library->gases[selected[i]];
        strcpy(model->names[i], gas.name);
        model->sensitivity[i] = gas.sensitivity;
        model->calibrated = model->calibrated || gas.calibrated[0] != '\0';
    }
    model->n2 = ostrelFitModelFind(model, "N2");
    model->o2 = ostrelFitModelFind(model, "O2");
    model->ar = ostrelFitModelFind(model, "Ar");
    model->h2o = ostrelFitModelFind(model, "H2O");
    model->h2 = ostrelFitModelFind(model, "H2");
    return model;
}

void ostrelFitModelFree(OstrelFitModel *model)
{
    free(model);
}

int ostrelFitModelGasCount(const OstrelFitModel *model)
{
    return model->gasCount;
}

bool ostrelFitModelCalibrated(const OstrelFitModel *model)
{
    return model->calibrated;
}

int ostrelFitModelNelm(const OstrelFitModel *model)
{
    return model->nelm;
}

const char *ostrelFitModelGasName(const OstrelFitModel *model, int i)
{
    // The name lies inside the model and is valid until ostrelFitModelFree.
    return i >= 0 && i < model->gasCount ? model->names[i] : 0;
}

int ostrelFitModelFind(const OstrelFitModel *model, const char *name)
{
    for (int i = 0; i < model->gasCount; i++)
        if (strcmp(model->names[i], name) == 0)
            return i;
    return -1;
}

namespace
{

/* Every value NaN, status failed. */
void clear(const OstrelFitModel *model, OstrelFitResult &r, double *fitted,
           double *residual)
{
    r.status = ostrelFitFailed;
    r.iterations = 0;
    r.unidentifiedCount = 0;
    for (int m = 0; m < model->nelm; m++)
        fitted[m] = residual[m] = 0;
    r.pressureSum = r.gaugePressure = r.totalSignal = r.unexplained =
        r.deviation = r.background = r.o2n2 = r.arn2 = r.airFraction =
            r.airLeak = r.waterFraction = r.hydrocarbonIndex = r.h2h2o =
                notANumber;
    for (int g = 0; g < model->gasCount; g++)
        r.height[g] = r.pressure[g] = r.fraction[g] = r.sigma[g] = notANumber;
}

bool usable(const OstrelFitSettings &s)
{
    return isfinite(s.relativeNoise) && s.relativeNoise >= 0 &&
           isfinite(s.noiseFloor) && s.noiseFloor > 0 &&
           isfinite(s.patternUncertainty) && s.patternUncertainty >= 0;
}

/* The background, in floors: the mean of the channels 1 to length - 1 where
 * no chosen gas has a peak, those more than backgroundClip floors above
 * their median left out; 0 when there is no such channel. */
double background(OstrelFitModel *model, const double *y, int length)
{
    double *values = model->scratch;
    int count = 0;
    for (int m = 1; m < length; m++)
        if (!model->hasPeak[m])
            values[count++] = y[m];
    if (count == 0)
        return 0;
    std::nth_element(values, values + count / 2, values + count);
    const double limit = values[count / 2] + backgroundClip;
    double sum = 0;
    int kept = 0;
    for (int i = 0; i < count; i++)
        if (values[i] <= limit) {
            sum += values[i];
            kept++;
        }
    return sum / kept;
}

/* The model's value at row i from x (floors, background not included),
 * and the part of it from fragments. */
void modelAt(const OstrelFitModel *model, int i, const double *x, double *mu,
             double *phi)
{
    double all = 0, fragments = 0;
    for (int e = model->rowStart[i]; e < model->rowStart[i + 1]; e++) {
        double part = model->entryHeight[e] * x[model->entryGas[e]];
        all += part;
        if (model->entryHeight[e] < 1)
            fragments += part;
    }
    *mu = all;
    *phi = fragments;
}

/* Each measured row's variance (floors^2): from the spectrum in the first
 * pass, from the model (or the reading, where larger) and the model's
 * fragments after. */
void setVariances(OstrelFitModel *model, const double *y, double bg, int length,
                  const OstrelFitSettings &s, bool fromModel)
{
    for (int i = 0; i < model->massCount; i++) {
        int mass = model->masses[i];
        if (mass >= length)
            break;
        double mu = y[mass] - bg, phi = 0;
        if (fromModel)
            modelAt(model, i, model->x, &mu, &phi);
        /* The larger of the model and the reading: a peak the model does
         * not expect must not weigh more than its own noise says. */
        double level = mu + bg > y[mass] ? mu + bg : y[mass];
        double rel = s.relativeNoise * level, pat = s.patternUncertainty * phi;
        model->variance[i] = rel * rel + pat * pat + 1;
    }
}

/* The weighted normal equations of the gases on y - bg (floors). */
void normalEquations(OstrelFitModel *model, const double *y, double bg,
                     int length)
{
    const int n = model->gasCount;
    double *G = model->G, *b = model->b;
    for (int j = 0; j < n * n; j++)
        G[j] = 0;
    for (int j = 0; j < n; j++)
        b[j] = 0;
    const int *gasOf = model->entryGas;
    const double *height = model->entryHeight;
    for (int i = 0; i < model->massCount; i++) {
        int mass = model->masses[i];
        if (mass >= length)
            break; /* not measured: weight 0 from here on */
        if (mass == 0 || model->outlier[i])
            continue;
        double w = 1 / model->variance[i];
        double data = y[mass] - bg;
        for (int e = model->rowStart[i]; e < model->rowStart[i + 1]; e++) {
            double we = w * height[e];
            double *Grow = G + gasOf[e] * n;
            for (int f = e; f < model->rowStart[i + 1]; f++)
                Grow[gasOf[f]] += we * height[f];
            b[gasOf[e]] += we * data;
        }
    }
    for (int j = 0; j < n; j++) /* the upper triangle's mirror */
        for (int k = 0; k < j; k++)
            G[j * n + k] = G[k * n + j];
}

/* Marks the rows whose reading is above the model by more than the
 * unidentified peaks' threshold (floors) and OSTREL_PEAK_SIGMAS sigma. */
bool markOutliers(OstrelFitModel *model, const double *y, double bg, int length,
                  double threshold)
{
    bool any = false;
    for (int i = 0; i < model->massCount; i++) {
        int mass = model->masses[i];
        if (mass >= length)
            break;
        double mu, phi;
        modelAt(model, i, model->x, &mu, &phi);
        double excess = y[mass] - bg - mu;
        model->outlier[i] =
            excess > threshold && excess * excess > OSTREL_PEAK_SIGMAS *
                                                        OSTREL_PEAK_SIGMAS *
                                                        model->variance[i];
        any = any || model->outlier[i];
    }
    return any;
}

/* Passes of weighted NNLS on y (floors); false when the solver fails. */
bool solve(OstrelFitModel *model, const double *y, double bg, int length,
           const OstrelFitSettings &s, double threshold, int *iterations)
{
    *iterations = 0;
    for (int i = 0; i < model->massCount; i++)
        model->outlier[i] = 0;
    for (int pass = 0; pass < fitPasses; pass++) {
        setVariances(model, y, bg, length, s, pass > 0);
        if (pass == fitPasses - 1 &&
            !markOutliers(model, y, bg, length, threshold))
            break; /* nothing to leave out: the pass before's solution */
        normalEquations(model, y, bg, length);
        int taken = ostrelNnls(model->gasCount, model->G, model->b, model->x,
                               model->nnlsWork, model->nnlsIWork);
        if (taken < 0)
            return false;
        *iterations += taken;
    }
    /* The variances of the last solution, for the residuals' test (its
     * uncertainty comes from the last pass's equations). */
    setVariances(model, y, bg, length, s, true);
    return true;
}

/* Partial pressures, their sums and uncertainties from the solution. */
void gasResults(OstrelFitModel *model, double noiseFloor, OstrelFitResult &r)
{
    const int n = model->gasCount;
    double *variance = model->scratch; /* n of them */
    ostrelNnlsVariance(n, model->G, model->x, variance, model->nnlsWork,
                       model->nnlsIWork);
    double pressureSum = 0, gauge = 0;
    for (int g = 0; g < n; g++) {
        r.height[g] = model->x[g] * noiseFloor;
        r.pressure[g] = r.height[g] / model->sensitivity[g];
        r.sigma[g] = sqrt(variance[g]) * noiseFloor / model->sensitivity[g];
        pressureSum += r.pressure[g];
        gauge += r.height[g];
    }
    r.pressureSum = pressureSum;
    r.gaugePressure = gauge;
    for (int g = 0; g < n; g++)
        r.fraction[g] = ratio(r.pressure[g], pressureSum);
}

/* sigma (Torr) of a channel without a chosen gas's peak. */
double emptySigma(double level, const OstrelFitSettings &s)
{
    double rel = s.relativeNoise * level;
    return sqrt(rel * rel + s.noiseFloor * s.noiseFloor);
}

/* Fitted, residual, unexplained, the unidentified peaks and the
 * deviation. */
void residuals(OstrelFitModel *model, const double *spectrum, int length,
               const OstrelFitSettings &s, OstrelFitResult &r, double *fitted,
               double *residual, double *unidentified)
{
    const double noiseFloor = s.noiseFloor;
    const double bg = r.background;
    for (int m = 1; m < length; m++)
        fitted[m] = bg;
    for (int i = 0; i < model->massCount; i++) {
        int mass = model->masses[i];
        if (mass >= length)
            break;
        if (mass == 0)
            continue;
        double mu, phi;
        modelAt(model, i, model->x, &mu, &phi);
        fitted[mass] = mu * noiseFloor + bg;
    }
    double unexplained = 0;
    for (int m = 1; m < length; m++) {
        residual[m] = spectrum[m] - fitted[m];
        unexplained += fabs(residual[m]);
    }
    r.unexplained = r.totalSignal > 0 ? unexplained / r.totalSignal : 0;

    const double threshold = s.peakThreshold * r.totalSignal;
    int row = 0;
    double worst = 0; /* the largest (residual / sigma)^2 */
    for (int m = 1; m < length; m++) {
        while (row < model->massCount && model->masses[row] < m)
            row++;
        const bool peak = row < model->massCount && model->masses[row] == m;
        if (residual[m] > threshold) { /* most masses: no root taken */
            const double sigma = peak ? sqrt(model->variance[row]) * noiseFloor
                                      : emptySigma(fitted[m], s);
            if (residual[m] > OSTREL_PEAK_SIGMAS * sigma) {
                unidentified[r.unidentifiedCount++] = m;
                continue;
            }
        }
        if (peak) {
            const double z = residual[m] / noiseFloor;
            if (z * z > worst * model->variance[row])
                worst = z * z / model->variance[row];
        }
    }
    r.deviation = sqrt(worst);
}

void indicators(const OstrelFitModel *model, const double *spectrum, int length,
                const OstrelFitSettings &s, OstrelFitResult &r)
{
    const double n2 = pressureOf(r, model->n2);
    const double o2 = pressureOf(r, model->o2);
    const double ar = pressureOf(r, model->ar);
    const double h2o = pressureOf(r, model->h2o);
    r.o2n2 = ratio(o2, n2);
    r.arn2 = ratio(ar, n2);
    r.airFraction = ratio(n2 + o2 + ar, r.pressureSum);
    /* No N2 fitted is no air: the ratios are NaN then, the leak is not. */
    if (isfinite(r.airFraction)) {
        const double factor = s.airRatioFactor;
        r.airLeak = r.airFraction >= s.airFractionMin && isfinite(r.o2n2) &&
                    isfinite(r.arn2) && r.arn2 >= OSTREL_AIR_AR_N2 / factor &&
                    r.arn2 <= OSTREL_AIR_AR_N2 * factor &&
                    r.o2n2 <= OSTREL_AIR_O2_N2 * factor;
    }
    r.waterFraction = ratio(h2o, r.pressureSum);
    r.h2h2o = ratio(pressureOf(r, model->h2), h2o);
    static const int family[] = {41, 43, 55, 57};
    double hydrocarbons = 0;
    for (int i = 0; i < 4; i++)
        if (family[i] < length)
            hydrocarbons += spectrum[family[i]];
    r.hydrocarbonIndex = ratio(hydrocarbons, r.totalSignal);
}

} // namespace

void ostrelFitSweep(OstrelFitModel *model, const double *spectrum, int length,
                    const OstrelFitSettings *settings, OstrelFitResult *result,
                    double *fitted, double *residual, double *unidentified)
{
    const OstrelFitSettings &s = *settings;
    OstrelFitResult &r = *result;
    if (length > model->nelm)
        length = model->nelm;
    if (length < 0)
        length = 0;
    clear(model, r, fitted, residual);
    if (!usable(s))
        return;
    /* The fit in floors, so that its numbers are near 1 whatever the
     * pressure; a spectrum too large for that fails. */
    double *floors = model->floors;
    double totalSignal = 0;
    for (int m = 1; m < length; m++) {
        floors[m] = spectrum[m] / s.noiseFloor;
        if (!isfinite(floors[m]))
            return;
        totalSignal += fabs(spectrum[m]);
    }
    if (!isfinite(totalSignal))
        return;
    r.totalSignal = totalSignal;
    const double bg = background(model, floors, length);
    if (!solve(model, floors, bg, length, s,
               s.peakThreshold * totalSignal / s.noiseFloor, &r.iterations))
        return;
    r.background = bg * s.noiseFloor;
    gasResults(model, s.noiseFloor, r);
    residuals(model, spectrum, length, s, r, fitted, residual, unidentified);
    indicators(model, spectrum, length, s, r);

    if (!(r.deviation <= s.poorFitLimit))
        r.status = ostrelFitPoor;
    else if (r.unidentifiedCount > 0)
        r.status = ostrelFitUnidentifiedPeaks;
    else
        r.status = model->calibrated ? ostrelFitOk : ostrelFitUncalibrated;
}
