/* One sweep's fit and indicators on spectra made from the default gas
 * library: exact mixtures come back exactly, noisy ones within the noise,
 * and each indicator and status says what the mixture holds. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelFit.h"

namespace
{

// Masses 0 to 100. A spectrum's index is its mass, so y[18] is mass 18. An enum can size the
// arrays below.
enum { nelm = 101 };

// Filled once by the main program before the first test and shared by the tests. A test that needs
// other contents changes its own copy.
OstrelGasLibrary library;
char error[ostrelGasErrorSize];
const char *libraryPath = "../../Db/ostrelGasLibrary.txt";

/* xorshift64* and Box-Muller: the same noise on every platform. */
unsigned long long state = 0x9E3779B97F4A7C15ULL;
// Keeps the top 53 bits of the product and divides by 2^53. The added 0.5 keeps the value above 0,
// so the logarithm in gaussian() stays finite. The state must never be 0, since the shifts would
// then leave it at 0. All tests draw from this one sequence, so an added draw changes the noise of
// whatever runs later.
double uniform()
{
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (static_cast<double>((state * 2685821657736338717ULL) >> 11) + 0.5) /
           9007199254740992.0;
}
// Mean 0 and standard deviation 1. Each call uses up two uniform draws.
double gaussian()
{
    return sqrt(-2 * log(uniform())) * cos(6.283185307179586 * uniform());
}

/* Partial pressures by gas name, e.g. "H2O 6e-9 N2 1e-9". */
void pressures(const char *mixture, double *p)
{
    // Gases the mixture does not name stay at exactly 0. The array needs room for each gas of the
    // library, whose order it follows.
    for (int g = 0; g < library.gasCount; g++)
        p[g] = 0;
    char name[ostrelGasMaxName];
    double value;
    int used;
    // %n stores the characters read but is not counted in the return value, so a full pair gives 2
    // and the end of the text ends the loop. For "H2O 6e-9 N2 1e-9" the first pass reads 8
    // characters and the next starts at " N2 1e-9". The width 31 leaves one character of a 32
    // character name for the terminator.
    while (sscanf(mixture, "%31s %lf%n", name, &value, &used) == 2) {
        int g = ostrelGasFind(&library, name);
        // A misspelt gas stops the program instead of quietly testing another mixture.
        if (g < 0)
            testAbort("no gas %s in the library", name);
        p[g] = value;
        mixture += used;
    }
}

/* The mixture's spectrum with relative noise and a noise floor. */
void spectrumOf(const char *mixture, double noise, double floor, double *y)
{
    double p[ostrelGasMaxGases];
    pressures(mixture, p);
    for (int m = 0; m < nelm; m++)
        y[m] = 0;
    ostrelMixtureSpectrum(&library, p, y, nelm);
    // Relative and floor noise are drawn separately for each mass. Where the mixture has no peak
    // only the floor noise is left, and it can be negative. With noise and floor 0 the spectrum
    // stays exact, though the random numbers are still drawn.
    for (int m = 0; m < nelm; m++)
        y[m] += noise * y[m] * gaussian() + floor * gaussian();
}

// Never returns null, as a failure aborts the test program. The caller owns the model and releases
// it with ostrelFitModelFree.
OstrelFitModel *model(const char *names)
{
    int selected[ostrelGasMaxGases], count = 0;
    if (!ostrelGasSelect(&library, names, libraryPath, selected, &count, error,
                         sizeof error))
        testAbort("%s", error);
    OstrelFitModel *m = ostrelFitModelCreate(&library, selected, count, nelm,
                                             libraryPath, error, sizeof error);
    if (!m)
        testAbort("%s", error);
    return m;
}

// The outputs of the latest sweep, shared by the tests. Each sweep overwrites them, so a value
// needed later has to be copied first.
OstrelFitResult result;
double fitted[nelm], residual[nelm], unidentified[nelm];

// Always passes the full 101 channels. Tests of other lengths call ostrelFitSweep themselves.
void fit(OstrelFitModel *m, const double *y,
         const OstrelFitSettings &settings = ostrelFitDefaults)
{
    ostrelFitSweep(m, y, nelm, &settings, &result, fitted, residual,
                   unidentified);
}

/* OK, or OK on a library not calibrated on the analyser (the default). */
bool sound(int status)
{
    return status == ostrelFitOk || status == ostrelFitUncalibrated;
}

// Looks the gas up in the model because result.pressure follows the fitted gases, which can be a
// subset of the library.
double of(OstrelFitModel *m, const char *gas)
{
    int i = ostrelFitModelFind(m, gas);
    if (i < 0)
        testAbort("gas %s not fitted", gas);
    return result.pressure[i];
}

// The pressures add up to 8.54e-9. The ratios checked in testExact follow from these numbers:
// H2/H2O is 6e-10 / 6e-9 = 0.1, O2/N2 is 2/9 and Ar/N2 is 1/90.
const char *everyGas = "H2 6e-10 He 2e-11 CH4 5e-11 H2O 6e-9 Ne 3e-11 "
                       "N2 9e-10 CO 4e-10 C2H6 2e-11 O2 2e-10 Ar 1e-11 "
                       "CO2 3e-10 oil 1e-11";

void testExact()
{
    OstrelFitModel *m = model("");
    double y[nelm], p[ostrelGasMaxGases];
    spectrumOf(everyGas, 0, 0, y);
    pressures(everyGas, p);
    fit(m, y);
    testOk(result.status == ostrelFitUncalibrated,
           "the default library: status uncalibrated (%d)", result.status);
    // A copy, so that marking N2 as calibrated does not change the status the other tests see. One
    // calibrated gas is enough for the status to become OK.
    OstrelGasLibrary site = library;
    strcpy(site.gases[ostrelGasFind(&site, "N2")].calibrated,
           "2027-01-02T21:30:05Z");
    int all[ostrelGasMaxGases];
    for (int g = 0; g < site.gasCount; g++)
        all[g] = g;
    OstrelFitModel *calibrated = ostrelFitModelCreate(
        &site, all, site.gasCount, nelm, libraryPath, error, sizeof error);
    ostrelFitSweep(calibrated, y, nelm, &ostrelFitDefaults, &result, fitted,
                   residual, unidentified);
    testOk(result.status == ostrelFitOk,
           "N2 calibrated on the analyser: status OK (%d)", result.status);
    ostrelFitModelFree(calibrated);
    // The calibrated model's sweep has overwritten the shared results, so the spectrum is fitted
    // again with m before its numbers are checked.
    fit(m, y);
    double worst = 0, sum = 0, gauge = 0;
    // The same index is used for the result, p and the library, so this relies on the model
    // keeping the library's order.
    for (int g = 0; g < 12; g++) {
        double e = fabs(result.pressure[g] - p[g]) / p[g];
        worst = e > worst ? e : worst;
        sum += p[g];
        // The gauge's reading is the sum of the partial pressures, each weighted by its gas's
        // sensitivity.
        gauge += p[g] * library.gases[g].sensitivity;
    }
    testOk(sound(result.status) && worst < 1e-6,
           "12 gases without noise: status %d, worst relative error %.1e",
           result.status, worst);
    testOk(fabs(result.pressureSum - sum) < 1e-9 * sum &&
               fabs(result.gaugePressure - gauge) < 1e-9 * gauge,
           "sum of partial pressures and the gauge's reading");
    // The fractions have to add up to 1. Index 3 is H2O, whose share is 6e-9 / 8.54e-9, about
    // 0.70.
    double fractions = 0;
    for (int g = 0; g < 12; g++)
        fractions += result.fraction[g];
    testOk(fabs(fractions - 1) < 1e-12 &&
               fabs(result.fraction[3] - 6e-9 / sum) < 1e-12,
           "fractions of the sum");
    testOk(result.unexplained < 1e-9 && result.unidentifiedCount == 0 &&
               fabs(residual[18]) < 1e-9 * y[18] && residual[0] == 0 &&
               fitted[0] == 0 && fabs(fitted[44] - y[44]) < 1e-9 * y[44],
           "fitted spectrum equals the data, residual 0 (unexplained %.1e)",
           result.unexplained);
    testOk(fabs(result.waterFraction - 6e-9 / sum) < 1e-9 &&
               fabs(result.h2h2o - 0.1) < 1e-9 &&
               fabs(result.o2n2 - 2.0 / 9) < 1e-9 &&
               fabs(result.arn2 - 1.0 / 90) < 1e-9,
           "water fraction, H2/H2O, O2/N2 and Ar/N2");
    // Taken from the data and not from the fitted spectrum, as the index is a share of the
    // measured signal.
    double family = y[41] + y[43] + y[55] + y[57];
    testOk(fabs(result.hydrocarbonIndex - family / result.totalSignal) < 1e-12,
           "hydrocarbon index: 41, 43, 55, 57 against the total signal");
    ostrelFitModelFree(m);
}

/* 1 % noise as a quadrupole gives: each gas above 1 % of the sum within 2
 * % on average (5 % for N2 and CO, which share 28). */
void testNoise()
{
    OstrelFitModel *m = model("");
    // The local error hides the message buffer of the same name. It collects each gas's mean
    // relative error, every sweep adding its share already divided by the number of sweeps.
    double p[ostrelGasMaxGases], y[nelm], error[ostrelGasMaxGases] = {0};
    pressures(everyGas, p);
    double sum = 0;
    for (int g = 0; g < 12; g++)
        sum += p[g];
    const int sweeps = 200;
    int ok = 0;
    double unexplained = 0;
    for (int s = 0; s < sweeps; s++) {
        spectrumOf(everyGas, 0.01, 3e-13, y);
        fit(m, y);
        ok += sound(result.status);
        unexplained += result.unexplained / sweeps;
        for (int g = 0; g < 12; g++)
            error[g] += fabs(result.pressure[g] - p[g]) / p[g] / sweeps;
    }
    for (int g = 0; g < 12; g++) {
        // The limit is 8.54e-11, so H2, H2O, N2, CO, O2 and CO2 are checked and the six weaker
        // gases are skipped.
        if (p[g] < 0.01 * sum)
            continue;
        const char *name = library.gases[g].name;
        double limit =
            strcmp(name, "N2") == 0 || strcmp(name, "CO") == 0 ? 0.05 : 0.02;
        testOk(error[g] <= limit, "1 %% noise, %s: mean error %.2f %%", name,
               100 * error[g]);
    }
    // 200 * 99 / 100 is 198, so two sweeps may have another status.
    testOk(ok >= sweeps * 99 / 100,
           "1 %% noise: %d of %d sweeps OK, mean unexplained fraction %.4f", ok,
           sweeps, unexplained);
    ostrelFitModelFree(m);
}

// airLeak is the value the fit should report: 1 for a leak, 0 for none.
struct AirCase {
    const char *what;
    const char *mixture;
    double airLeak;
};

// Air at 1e-9 is entered as N2 7.8e-10, O2 2.1e-10 and Ar 9.3e-12. The cases then change one part
// at a time: O2 used up gives O2/N2 = 0.13 and still counts as a leak, while a missing or far too
// large share of Ar does not. The last two lie either side of 2 * 0.2683 = 0.537.
const AirCase airCases[] = {
    {"water and 10 % air", "H2O 8e-9 H2 1e-9 N2 7.8e-10 O2 2.1e-10 Ar 9.3e-12",
     1},
    {"air with its O2 half used up", "H2O 8e-9 N2 7.8e-10 O2 1e-10 Ar 9.3e-12",
     1},
    {"unbaked, no leak: N2 and CO from outgassing",
     "H2O 8e-9 H2 1e-9 N2 5e-11 CO 4e-10 CO2 3e-10", 0},
    {"an N2 purge: N2 without Ar", "H2O 8e-9 N2 2e-9", 0},
    {"argon from a sputter source: Ar without air's N2",
     "H2O 8e-9 N2 2e-10 Ar 5e-10", 0},
    {"water outgassing, no N2, O2 or Ar at all", "H2O 8e-9 H2 2e-9 CO2 1e-10",
     0},
    {"O2 without N2: not air", "H2O 8e-9 O2 1e-10", 0},
    /* O2/N2 at most airRatioFactor (2) times air's 0.2683: 0.50 is a leak,
     * 0.58 is not. */
    {"O2/N2 at 0.50, below the limit",
     "H2O 8e-9 N2 7.8e-10 O2 3.9e-10 "
     "Ar 9.3e-12",
     1},
    {"O2/N2 at 0.58, above the limit",
     "H2O 8e-9 N2 7.8e-10 O2 4.52e-10 "
     "Ar 9.3e-12",
     0},
};

void testAir()
{
    OstrelFitModel *m = model("");
    double y[nelm];
    for (size_t c = 0; c < sizeof airCases / sizeof airCases[0]; c++) {
        int right = 0;
        for (int s = 0; s < 50; s++) {
            spectrumOf(airCases[c].mixture, 0.01, 3e-13, y);
            fit(m, y);
            // A NaN equals nothing, so an undecided leak counts as wrong.
            right += result.airLeak == airCases[c].airLeak;
        }
        testOk(right == 50, "%s: air leak %g in %d of 50 sweeps",
               airCases[c].what, airCases[c].airLeak, right);
    }
    ostrelFitModelFree(m);

    /* Without Ar in the fit the leak cannot be told. */
    m = model("H2 H2O N2 O2 CO CO2");
    // The spectrum still contains argon; only the fit leaves it out. O2/N2 and the water fraction
    // do not need it and stay finite.
    spectrumOf(airCases[0].mixture, 0, 0, y);
    fit(m, y);
    testOk(isnan(result.airLeak) && isnan(result.arn2) &&
               isnan(result.airFraction) && isfinite(result.o2n2) &&
               isfinite(result.waterFraction),
           "Ar not fitted: air leak, Ar/N2 and air fraction NaN, O2/N2 and "
           "water known");
    ostrelFitModelFree(m);
}

void testUnidentified()
{
    OstrelFitModel *m = model("");
    double y[nelm];
    int flagged = 0, alone = 0, poor = 0;
    for (int s = 0; s < 50; s++) {
        spectrumOf("H2O 6e-9 N2 8e-10 CO2 3e-10", 0.01, 3e-13, y);
        /* Acetone at 3 % of the total: 43 and 58. */
        y[43] += 2e-10;
        y[58] += 1e-10;
        fit(m, y);
        // The first unidentifiedCount entries hold the masses themselves, expected in ascending
        // order.
        bool both = result.unidentifiedCount == 2 && unidentified[0] == 43 &&
                    unidentified[1] == 58;
        flagged += both && result.status == ostrelFitUnidentifiedPeaks;
        /* A peak at 58 alone, 0.45 % of the total. */
        y[43] -= 2e-10;
        // Works on the same noisy sweep: 43 is back at its former level and 58 keeps 1e-10 - 6e-11
        // = 4e-11.
        y[58] -= 6e-11;
        fit(m, y);
        alone += result.unidentifiedCount == 1 && unidentified[0] == 58 &&
                 result.status == ostrelFitUnidentifiedPeaks;
    }
    testOk(flagged == 50,
           "acetone's 43 and 58 at 3 %% of the total: unidentified peaks "
           "(not a poor fit: the fitted gases explain the rest) in %d of 50 "
           "sweeps",
           flagged);
    testOk(alone == 50,
           "a peak at 58 alone, 0.45 %% of the total: unidentified peaks in "
           "%d of 50 sweeps",
           alone);

    /* Every fragment 20 % off the library's, as a real analyser's are: the
     * fit stays sound and close. */
    double p[ostrelGasMaxGases];
    pressures("H2O 6e-9 H2 1e-9 N2 8e-10 CO 4e-10 O2 2e-10 CO2 3e-10", p);
    // The changed copy only makes the data. The model m still fits with the unchanged library,
    // which creates the mismatch.
    OstrelGasLibrary off = library;
    // Peaks of height 1 are left alone. The others go up or down in turn, so 0.5 becomes 0.6 at an
    // odd index and 0.4 at an even one, and the error cannot pass for a common change of scale.
    for (int g = 0; g < off.gasCount; g++)
        for (int k = 0; k < off.gases[g].peakCount; k++)
            if (off.gases[g].peaks[k].height < 1)
                off.gases[g].peaks[k].height *= (k % 2) ? 1.2 : 0.8;
    int healthy = 0;
    double water = 0, deviation = 0;
    for (int s = 0; s < 50; s++) {
        for (int mass = 0; mass < nelm; mass++)
            y[mass] = 0;
        ostrelMixtureSpectrum(&off, p, y, nelm);
        // The same noise as in spectrumOf, repeated here because that function builds its spectrum
        // from the shared library.
        for (int mass = 0; mass < nelm; mass++)
            y[mass] += 0.01 * y[mass] * gaussian() + 3e-13 * gaussian();
        fit(m, y);
        healthy += sound(result.status);
        water += fabs(of(m, "H2O") / 6e-9 - 1) / 50;
        deviation += result.deviation / 50;
    }
    testOk(healthy == 50 && water < 0.03,
           "every fragment 20 %% off: sound in %d of 50 sweeps (mean "
           "deviation %.2f), H2O within %.2f %%",
           healthy, deviation, 100 * water);

    /* What the fitted gases cannot explain within the library's
     * uncertainty: water's 17 at a quarter of its height (7 sigma below),
     * and without it (no water then: 16, 18 and 19 unidentified). */
    poor = 0;
    int unexplained18 = 0;
    for (int s = 0; s < 50; s++) {
        spectrumOf("H2O 6e-9 N2 8e-10 CO2 3e-10", 0.01, 3e-13, y);
        y[17] *= 0.25;
        fit(m, y);
        poor += result.status == ostrelFitPoor;
        y[17] = 0;
        fit(m, y);
        // With 16, 18 and 19 listed in order, 18 is the second entry.
        unexplained18 += result.status == ostrelFitUnidentifiedPeaks &&
                         result.unidentifiedCount == 3 && unidentified[1] == 18;
    }
    testOk(poor == 50,
           "water's 17 at a quarter: poor fit in %d of 50 sweeps (deviation "
           "%.1f)",
           poor, result.deviation);
    testOk(unexplained18 == 50,
           "water without 17: 16, 18, 19 unidentified in %d of 50 sweeps",
           unexplained18);
    ostrelFitModelFree(m);
}

void testEdges()
{
    OstrelFitModel *m = model("H2 H2O N2");
    double y[nelm];
    spectrumOf("H2O 6e-9 N2 8e-10", 0, 0, y);

    OstrelFitSettings bad = ostrelFitDefaults;
    const double nan = strtod("NAN", 0);
    // One value for each way a floor can be unusable. The floor has to be finite and above 0.
    double floors[] = {0, -1e-13, nan, HUGE_VAL};
    bool allFailed = true;
    for (int i = 0; i < 4; i++) {
        bad.noiseFloor = floors[i];
        fit(m, y, bad);
        allFailed = allFailed && result.status == ostrelFitFailed &&
                    isnan(result.pressure[0]) && isnan(result.unexplained);
    }
    testOk(allFailed, "a floor of 0, negative, NaN or infinite: fit failed, "
                      "NaN results");
    // Restores the valid floor, so that only the relative noise can make the next fit fail.
    bad = ostrelFitDefaults;
    bad.relativeNoise = -0.01;
    fit(m, y, bad);
    testOk(result.status == ostrelFitFailed, "negative relative noise: "
                                             "fit failed");
    // Unlike the floor, the relative noise may be 0, since the floor still gives each channel a
    // finite weight.
    bad.relativeNoise = 0;
    fit(m, y, bad);
    testOk(sound(result.status) && fabs(of(m, "N2") - 8e-10) < 1e-15,
           "no relative noise: weights from the floor alone");

    double withNan[nelm];
    memcpy(withNan, y, sizeof y);
    // One bad channel out of 101 fails the whole sweep.
    withNan[50] = nan;
    fit(m, withNan);
    testOk(result.status == ostrelFitFailed, "a NaN in the spectrum: fit "
                                             "failed");

    // A sum of 0 leaves the fractions undefined, hence NaN, yet the sweep still counts as sound
    // and the unexplained share is 0.
    double zero[nelm] = {0};
    fit(m, zero);
    testOk(sound(result.status) && result.pressure[0] == 0 &&
               result.unexplained == 0 && isnan(result.fraction[0]) &&
               isnan(result.waterFraction),
           "an all-zero spectrum: nothing fitted, fractions NaN");

    fit(m, y);
    // Kept for the check of the overlong length further down, after other sweeps have replaced the
    // result.
    double n2 = of(m, "N2");
    // Length 25 covers masses 0 to 24. The full sweep just before left a fitted peak at 28, so
    // finding 0 there shows that entries past the length are cleared.
    ostrelFitSweep(m, y, 25, &ostrelFitDefaults, &result, fitted, residual,
                   unidentified);
    testOk(sound(result.status) && fabs(of(m, "N2") - 8e-10) < 1e-18 &&
               fitted[28] == 0 && residual[28] == 0 && fitted[14] > 0,
           "masses 0 to 24 only: N2 from its 14 alone, nothing at 28");
    /* What lies beyond the length is not looked at. */
    double beyond[nelm];
    memcpy(beyond, y, sizeof y);
    // Either value would show if it were read: the NaN would fail the fit, and 1e-6 is over a
    // thousand times N2's 8e-10.
    for (int mass = 25; mass < nelm; mass++)
        beyond[mass] = mass == 50 ? nan : 1e-6;
    ostrelFitSweep(m, beyond, 25, &ostrelFitDefaults, &result, fitted, residual,
                   unidentified);
    testOk(sound(result.status) && fabs(of(m, "N2") - 8e-10) < 1e-18 &&
               fabs(result.totalSignal - (y[1] + y[2] + y[14] + y[16] + y[17] +
                                          y[18] + y[19] + y[20])) < 1e-22,
           "channels beyond the length (1e-6 Torr, a NaN) stay out of the fit "
           "and the sums");
    /* Mass 0 holds the floor or an offset: never signal. */
    double atZero[nelm];
    memcpy(atZero, y, sizeof y);
    fit(m, y);
    const double total = result.totalSignal,
                 hydrocarbons = result.hydrocarbonIndex;
    atZero[0] = 1e-6;
    fit(m, atZero);
    // Compared with == on purpose: mass 0 must not enter the sums at all, so not even the last
    // digit may change.
    testOk(result.totalSignal == total &&
               result.hydrocarbonIndex == hydrocarbons &&
               fabs(of(m, "N2") - 8e-10) < 1e-15 && fitted[0] == 0 &&
               residual[0] == 0,
           "1e-6 Torr at mass 0: out of the total signal and the fit");
    // This length is 50 more than the arrays hold, so the sweep has to cut it before touching any
    // channel.
    ostrelFitSweep(m, y, nelm + 50, &ostrelFitDefaults, &result, fitted,
                   residual, unidentified);
    testOk(fabs(of(m, "N2") - n2) < 1e-15, "a length beyond NELM is cut "
                                           "to NELM");
    ostrelFitModelFree(m);

    // NELM 60 ends at mass 59, below oil's peak at 71. A refused model is null, so there is
    // nothing to free.
    int chosen[] = {ostrelGasFind(&library, "oil")};
    testOk(!ostrelFitModelCreate(&library, chosen, 1, 60, libraryPath, error,
                                 sizeof error) &&
               strstr(error, "gas oil has a peak at mass 71, at or above "
                             "NELM 60"),
           "oil with NELM 60: %s", error);
    testOk(!ostrelFitModelCreate(&library, chosen, 0, 60, libraryPath, error,
                                 sizeof error),
           "no gas chosen: %s", error);

    /* N2 and CO: a cosine of 0.9968, told apart only by 12, 14 and 16. */
    int pair[] = {ostrelGasFind(&library, "N2"), ostrelGasFind(&library, "CO")};
    OstrelFitModel *both = ostrelFitModelCreate(
        &library, pair, 2, nelm, libraryPath, error, sizeof error);
    testOk(both != 0, "N2 and CO at the default similarity limit %g: fitted",
           ostrelGasSimilarityLimit);
    ostrelFitModelFree(both);
    // The limit is a global that ostrelFitModelCreate goes by. 0.99 lies below the pair's cosine
    // of 0.996753, so the pair accepted a moment ago is now refused. The default is put back at
    // the end so that later models are not affected.
    ostrelGasSimilarityLimit = 0.99;
    char expected[200];
    // The line numbers come from the library just read, so moving gases within the file does not
    // break the comparison.
    snprintf(expected, sizeof expected,
             "ostrelGasLibrary.txt:%d: gas CO's pattern is proportional to gas "
             "N2's (line %d; cosine 0.996753, limit 0.99)",
             library.gases[pair[1]].line, library.gases[pair[0]].line);
    testOk(!ostrelFitModelCreate(&library, pair, 2, nelm, libraryPath, error,
                                 sizeof error) &&
               strstr(error, expected),
           "limit 0.99: %s", error);
    ostrelGasSimilarityLimit = OSTREL_GAS_SIMILARITY_LIMIT;
}

} // namespace

MAIN(ostrelFitTest)
{
    // 0 declares no fixed number of tests, as testNoise runs one for each gas above its limit.
    testPlan(0);
    // Has to come first, since each test builds its models and spectra from this library.
    if (!ostrelGasLibraryRead(libraryPath, &library, error, sizeof error))
        testAbort("%s", error);
    testExact();
    testNoise();
    testAir();
    testUnidentified();
    testEdges();
    return testDone();
}
