/* The fit's cost per sweep: 12 gases of the default gas library on a
 * noisy mixture, NELM 101, 1001 and 10001, each fit on one of 64 spectra
 * with their own noise (1 %, as ostrelSimulateMixture makes them), so
 * that no fit repeats the one before. Prints one line per NELM, the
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

enum { spectra = 64 };

/* spectra noisy spectra of nelm channels, one after the other. */
double fitMicroseconds(OstrelFitModel *model, const std::vector<double> &y,
                       int fits)
{
    int nelm = ostrelFitModelNelm(model);
    std::vector<double> fitted(nelm), residual(nelm), unidentified(nelm);
    OstrelFitResult result;
    epicsTimeStamp start, end;
    epicsTimeGetCurrent(&start);
    for (int i = 0; i < fits; i++)
        ostrelFitSweep(model, &y[(i % spectra) * nelm], nelm,
                       &ostrelFitDefaults, &result, &fitted[0], &residual[0],
                       &unidentified[0]);
    epicsTimeGetCurrent(&end);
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
    for (int g = 0; g < library.gasCount; g++)
        pressures[g] = 1e-11 * (1 + g % 5);
    pressures[ostrelGasFind(&library, "H2O")] = 6e-9;
    pressures[ostrelGasFind(&library, "N2")] = 9e-10;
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
        std::vector<double> clean(nelm, 0.0), y(spectra * nelm);
        ostrelMixtureSpectrum(&library, pressures, &clean[0], nelm);
        unsigned long state = 1;
        for (int i = 0; i < spectra * nelm; i++)
            y[i] = ostrelMixtureReading(clean[i % nelm], 0.01, 3e-13, &state);
        int fits = nelm > 5000 ? 2000 : 20000;
        std::vector<double> runs;
        fitMicroseconds(model, y, fits / 10);
        for (int r = 0; r < 7; r++)
            runs.push_back(fitMicroseconds(model, y, fits));
        std::sort(runs.begin(), runs.end());
        printf("%5d %5d %11.2f\n", count, nelm, runs[3]);
        ostrelFitModelFree(model);
    }
    return 0;
}
