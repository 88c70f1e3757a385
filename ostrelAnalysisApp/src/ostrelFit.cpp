/* One sweep's fit and indicators. Only the masses where a chosen gas has a
 * peak enter the normal equations, each with the few gases that have a
 * peak there, so the fit's cost hardly grows with NELM; the residual and
 * the sums run over the whole spectrum. */
#include "ostrelFit.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrelNnls.h"

const OstrelFitSettings ostrelFitDefaults = {
    0.01,  /* relativeNoise */
    3e-13, /* noiseFloor, Torr */
    0.003, /* peakThreshold */
    0.03,  /* poorFitLimit */
    0.03,  /* airFractionMin */
    2.0    /* airRatioFactor */
};

double ostrelGasSimilarityLimit = OSTREL_GAS_SIMILARITY_LIMIT;

struct OstrelFitModel {
    int gasCount;
    int nelm;
    int massCount;
    char names[ostrelGasMaxGases][ostrelGasMaxName];
    double sensitivity[ostrelGasMaxGases];
    int n2, o2, ar, h2o, h2; /* indices of the indicators' gases, or -1 */
    int *masses;             /* [massCount], rising */
    /* The peaks at masses[i]: entries rowStart[i] to rowStart[i + 1] - 1,
     * gas entryGas[e] (rising) with height entryHeight[e] > 0. */
    int *rowStart; /* [massCount + 1] */
    int *entryGas;
    double *entryHeight;
    double *weight;    /* [massCount] */
    double *G, *b, *x; /* normal equations and solution */
    double *nnlsWork;
    int *nnlsIWork;
};

namespace
{

const double notANumber = strtod("NAN", 0);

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

} // namespace

OstrelFitModel *ostrelFitModelCreate(const OstrelGasLibrary *library,
                                     const int *selected, int count, int nelm,
                                     const char *fileName, char *error,
                                     size_t errorSize)
{
    if (count < 1 || count > ostrelGasMaxGases) {
        snprintf(error, errorSize, "%s: %d gases chosen, 1 to %d fit", fileName,
                 count, static_cast<int>(ostrelGasMaxGases));
        return 0;
    }
    for (int i = 0; i < count; i++)
        if (selected[i] < 0 || selected[i] >= library->gasCount) {
            snprintf(error, errorSize, "%s: gas index %d not in the library",
                     fileName, selected[i]);
            return 0;
        }
    if (nelm < 2 || nelm > ostrelGasMaxMass + 1) {
        snprintf(error, errorSize, "%s: NELM %d not in [2, %d]", fileName, nelm,
                 static_cast<int>(ostrelGasMaxMass) + 1);
        return 0;
    }
    if (!ostrelGasCheckMasses(library, selected, count, nelm, fileName, error,
                              errorSize) ||
        !patternsDistinct(library, selected, count, fileName, error, errorSize))
        return 0;

    /* The masses with a peak of a chosen gas. */
    char *used = static_cast<char *>(calloc(static_cast<size_t>(nelm), 1));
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

    size_t n = static_cast<size_t>(count), m = static_cast<size_t>(massCount);
    size_t e = static_cast<size_t>(entries);
    size_t head = aligned(sizeof(OstrelFitModel));
    size_t intBytes = aligned((2 * m + 1 + e) * sizeof(int));
    size_t doubles = e + m + n * n + 2 * n + ostrelNnlsWorkDoubles(count);
    size_t ints = ostrelNnlsWorkInts(count);
    char *block = static_cast<char *>(calloc(
        1, head + intBytes + doubles * sizeof(double) + ints * sizeof(int)));
    if (!block) {
        free(used);
        snprintf(error, errorSize, "%s: out of memory", fileName);
        return 0;
    }
    OstrelFitModel *model = reinterpret_cast<OstrelFitModel *>(block);
    model->masses = reinterpret_cast<int *>(block + head);
    model->rowStart = model->masses + m;
    model->entryGas = model->rowStart + m + 1;
    double *d = reinterpret_cast<double *>(block + head + intBytes);
    model->entryHeight = d;
    model->weight = d + e;
    model->G = model->weight + m;
    model->b = model->G + n * n;
    model->x = model->b + n;
    model->nnlsWork = model->x + n;
    model->nnlsIWork =
        reinterpret_cast<int *>(model->nnlsWork + ostrelNnlsWorkDoubles(count));

    model->gasCount = count;
    model->nelm = nelm;
    model->massCount = massCount;
    int k = 0;
    for (int mass = 0; mass < nelm; mass++)
        if (used[mass])
            model->masses[k++] = mass;
    free(used);
    /* Each row's entries counted into rowStart[row + 1], summed into the
     * rows' starts, then filled gas by gas (so rising by gas). */
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < count; i++) {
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
            for (int row = 0; row < massCount; row++)
                model->rowStart[row + 1] += model->rowStart[row];
        else /* each start moved to the next row's: shift them back */
            for (int row = massCount; row > 0; row--)
                model->rowStart[row] = model->rowStart[row - 1];
        model->rowStart[0] = 0;
    }
    for (int i = 0; i < count; i++) {
        const OstrelGas &gas = library->gases[selected[i]];
        strcpy(model->names[i], gas.name);
        model->sensitivity[i] = gas.sensitivity;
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

int ostrelFitModelNelm(const OstrelFitModel *model)
{
    return model->nelm;
}

const char *ostrelFitModelGasName(const OstrelFitModel *model, int i)
{
    return i >= 0 && i < model->gasCount ? model->names[i] : 0;
}

int ostrelFitModelFind(const OstrelFitModel *model, const char *name)
{
    for (int i = 0; i < model->gasCount; i++)
        if (strcmp(model->names[i], name) == 0)
            return i;
    return -1;
}

void ostrelFitSweep(OstrelFitModel *model, const double *spectrum, int length,
                    const OstrelFitSettings *settings, OstrelFitResult *result,
                    double *fitted, double *residual, double *unidentified)
{
    const int n = model->gasCount;
    const int nelm = model->nelm;
    if (length > nelm)
        length = nelm;
    if (length < 0)
        length = 0;
    OstrelFitResult &r = *result;
    r.status = ostrelFitFailed;
    r.iterations = 0;
    r.unidentifiedCount = 0;
    for (int m = 0; m < nelm; m++)
        fitted[m] = residual[m] = 0;
    r.pressureSum = r.gaugePressure = r.totalSignal = r.unexplained = r.o2n2 =
        r.arn2 = r.airFraction = r.airLeak = r.waterFraction =
            r.hydrocarbonIndex = r.h2h2o = notANumber;
    for (int g = 0; g < n; g++)
        r.height[g] = r.pressure[g] = r.fraction[g] = notANumber;

    const double noise = settings->relativeNoise;
    const double noiseFloor = settings->noiseFloor;
    bool usable =
        isfinite(noise) && noise >= 0 && isfinite(noiseFloor) && noiseFloor > 0;
    double totalSignal = 0;
    for (int m = 1; m < length; m++) {
        usable = usable && isfinite(spectrum[m]);
        totalSignal += fabs(spectrum[m]);
    }
    if (!usable || !isfinite(totalSignal))
        return;

    /* Weights relative to the floor's (1 at y = 0); the fit does not
     * depend on their scale. */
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
        double y = spectrum[mass] / noiseFloor;
        double ry = noise * y;
        double w = 1 / (ry * ry + 1);
        for (int e = model->rowStart[i]; e < model->rowStart[i + 1]; e++) {
            double we = w * height[e];
            double *Grow = G + gasOf[e] * n;
            for (int f = e; f < model->rowStart[i + 1]; f++)
                Grow[gasOf[f]] += we * height[f];
            b[gasOf[e]] += we * y;
        }
    }
    for (int j = 0; j < n; j++) /* the upper triangle's mirror */
        for (int k = 0; k < j; k++)
            G[j * n + k] = G[k * n + j];
    r.iterations = ostrelNnls(n, model->G, model->b, model->x, model->nnlsWork,
                              model->nnlsIWork);
    if (r.iterations < 0)
        return;

    double pressureSum = 0, gauge = 0;
    for (int g = 0; g < n; g++) {
        r.height[g] = model->x[g] * noiseFloor;
        r.pressure[g] = r.height[g] / model->sensitivity[g];
        pressureSum += r.pressure[g];
        gauge += r.height[g];
    }
    r.pressureSum = pressureSum;
    r.gaugePressure = gauge;
    for (int g = 0; g < n; g++)
        r.fraction[g] = ratio(r.pressure[g], pressureSum);

    for (int i = 0; i < model->massCount; i++) {
        int mass = model->masses[i];
        if (mass >= length)
            break;
        if (mass == 0)
            continue;
        double f = 0;
        for (int e = model->rowStart[i]; e < model->rowStart[i + 1]; e++)
            f += height[e] * r.height[gasOf[e]];
        fitted[mass] = f;
    }
    double unexplained = 0;
    for (int m = 1; m < length; m++) {
        residual[m] = spectrum[m] - fitted[m];
        unexplained += fabs(residual[m]);
    }
    r.totalSignal = totalSignal;
    r.unexplained = totalSignal > 0 ? unexplained / totalSignal : 0;
    const double threshold = settings->peakThreshold * totalSignal;
    for (int m = 1; m < length; m++) {
        if (!(residual[m] > threshold))
            continue; /* most masses: no root taken */
        double ry = noise * spectrum[m];
        double sigma = sqrt(ry * ry + noiseFloor * noiseFloor);
        if (residual[m] > OSTREL_PEAK_SIGMAS * sigma)
            unidentified[r.unidentifiedCount++] = m;
    }

    const double n2 = pressureOf(r, model->n2);
    const double o2 = pressureOf(r, model->o2);
    const double ar = pressureOf(r, model->ar);
    const double h2o = pressureOf(r, model->h2o);
    r.o2n2 = ratio(o2, n2);
    r.arn2 = ratio(ar, n2);
    r.airFraction = ratio(n2 + o2 + ar, pressureSum);
    /* No N2 fitted is no air: the ratios are NaN then, the leak is not. */
    if (isfinite(r.airFraction)) {
        const double factor = settings->airRatioFactor;
        r.airLeak = r.airFraction >= settings->airFractionMin &&
                    isfinite(r.o2n2) && isfinite(r.arn2) &&
                    r.arn2 >= OSTREL_AIR_AR_N2 / factor &&
                    r.arn2 <= OSTREL_AIR_AR_N2 * factor &&
                    r.o2n2 <= OSTREL_AIR_O2_N2 * factor;
    }
    r.waterFraction = ratio(h2o, pressureSum);
    r.h2h2o = ratio(pressureOf(r, model->h2), h2o);
    static const int family[] = {41, 43, 55, 57};
    double hydrocarbons = 0;
    for (int i = 0; i < 4; i++)
        if (family[i] < length)
            hydrocarbons += spectrum[family[i]];
    r.hydrocarbonIndex = ratio(hydrocarbons, totalSignal);

    if (!(r.unexplained <= settings->poorFitLimit))
        r.status = ostrelFitPoor;
    else if (r.unidentifiedCount > 0)
        r.status = ostrelFitUnidentifiedPeaks;
    else
        r.status = ostrelFitOk;
}
