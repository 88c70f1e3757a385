/* The fit's cost per sweep: 12 gases of the default gas library on a
 * noisy mixture, NELM 101, 1001 and 10001. Prints one line per NELM, the
 * median of 7 runs of a few thousand fits each. Usage:
 *   ostrelFitBench [gas library file]   (default ../../Db/ostrelGasLibrary.txt)
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include <epicsTime.h>

#include "ostrelFit.h"

namespace
{

// Returns the mean time of one fit over many fits of the same spectrum. The output vectors are
// allocated before the clock starts, so only the sweeps are timed. The length comes from the
// model, so y must hold at least that many values, and fits must be at least 1 because the time is
// divided by it.
double fitMicroseconds(OstrelFitModel *model, const std::vector<double> &y,
                       int fits)
{
    int nelm = ostrelFitModelNelm(model);
    std::vector<double> fitted(nelm), residual(nelm), unidentified(nelm);
    OstrelFitResult result;
    epicsTimeStamp start, end;
    epicsTimeGetCurrent(&start);
    for (int i = 0; i < fits; i++)
        ostrelFitSweep(model, &y[0], nelm, &ostrelFitDefaults, &result,
                       &fitted[0], &residual[0], &unidentified[0]);
    epicsTimeGetCurrent(&end);
    // Checks the last fit only, which is enough because each pass gets the same input. The time is
    // still returned.
    if (result.status == ostrelFitFailed)
        fprintf(stderr, "ostrelFitBench: the fit failed\n");
    return epicsTimeDiffInSeconds(&end, &start) * 1e6 / fits;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "../../Db/ostrelGasLibrary.txt";
    OstrelGasLibrary library;
    char error[ostrelGasErrorSize];
    int selected[ostrelGasMaxGases], count = 0;
    if (!ostrelGasLibraryRead(path, &library, error, sizeof error) ||
        !ostrelGasSelect(&library, "", path, selected, &count, error,
                         sizeof error)) {
        fprintf(stderr, "ostrelFitBench: %s\n", error);
        return 1;
    }
    /* An unbaked system's mixture, each gas present. */
    double pressures[ostrelGasMaxGases];
    // Runs through 1e-11 to 5e-11 and starts again at the sixth gas, so no gas is zero.
    for (int g = 0; g < library.gasCount; g++)
        pressures[g] = 1e-11 * (1 + g % 5);
    pressures[ostrelGasFind(&library, "H2O")] = 6e-9;
    pressures[ostrelGasFind(&library, "N2")] = 9e-10;
    srand(1);
    static const int sizes[] = {101, 1001, 10001};
    printf("gases nelm  us_per_fit\n");
    for (int s = 0; s < 3; s++) {
        int nelm = sizes[s];
        OstrelFitModel *model = ostrelFitModelCreate(
            &library, selected, count, nelm, path, error, sizeof error);
        if (!model) {
            fprintf(stderr, "ostrelFitBench: %s\n", error);
            return 1;
        }
        std::vector<double> y(nelm, 0.0);
        ostrelMixtureSpectrum(&library, pressures, &y[0], nelm);
        // The first term spreads evenly over plus or minus 0.25 % of the peak, the second adds 0
        // to 1e-13. Adding 1.0 makes the divisor a double, so RAND_MAX cannot overflow.
        for (int m = 0; m < nelm; m++)
            y[m] += 0.005 * y[m] * (rand() / (RAND_MAX + 1.0) - 0.5) +
                    1e-13 * (rand() / (RAND_MAX + 1.0));
        int fits = nelm > 5000 ? 2000 : 20000;
        std::vector<double> runs;
        // A warm-up of a tenth of the fits, its time discarded.
        fitMicroseconds(model, y, fits / 10);
        for (int r = 0; r < 7; r++)
            runs.push_back(fitMicroseconds(model, y, fits));
        // Once sorted, runs[3] is the middle of the seven, so a few disturbed runs do not move it.
        std::sort(runs.begin(), runs.end());
        printf("%5d %5d %11.2f\n", count, nelm, runs[3]);
        ostrelFitModelFree(model);
    }
    return 0;
}
