/* The calibration's arithmetic and files, without an IOC: a gas's pattern
 * from a spectrum and each refusal (the library untouched), the library
 * written and read back, the background file and its refusals. */

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelCalibrate.h"

namespace
{

const char text[] = "gas N2 sensitivity 1 peaks 28:100 14:6 29:0.8\n"
                    "gas O2 sensitivity 0.96 peaks 32:100 16:7 34:0.4\n";

OstrelGasLibrary parsed(const char *library)
{
    OstrelGasLibrary lib;
    char error[ostrelGasErrorSize];
    if (!ostrelGasLibraryParse(library, strlen(library), "t", &lib, error,
                               sizeof error))
        testAbort("%s", error);
    return lib;
}

bool sameLibrary(const OstrelGasLibrary &a, const OstrelGasLibrary &b)
{
    if (a.gasCount != b.gasCount)
        return false;
    for (int g = 0; g < a.gasCount; g++) {
        const OstrelGas &x = a.gases[g], &y = b.gases[g];
        if (strcmp(x.name, y.name) || strcmp(x.calibrated, y.calibrated) ||
            fabs(x.sensitivity - y.sensitivity) > 1e-6 * x.sensitivity ||
            x.peakCount != y.peakCount)
            return false;
        for (int p = 0; p < x.peakCount; p++)
            if (x.peaks[p].mass != y.peaks[p].mass ||
                fabs(x.peaks[p].height - y.peaks[p].height) > 1e-6)
                return false;
    }
    return true;
}

/* Pure N2 as the instrument sees it: 28 at 8e-10, 14 at 7.5 %, 29 at 1 %,
 * plus contaminant at mass 32. */
std::vector<double> n2Spectrum(double at28, double o2)
{
    std::vector<double> y(51, 0.0);
    y[28] = at28;
    y[14] = 0.075 * at28;
    y[29] = 0.01 * at28;
    y[32] = o2;
    return y;
}

void testGas()
{
    OstrelCalibrateSettings settings = {0.03, 1e-10, 0.05, 1e-9};
    const char stamp[] = "2027-01-02T21:30:05Z";
    char summary[320], reason[320];
    struct Case {
        const char *what;
        double at28, o2;
        const char *reason; /* NULL: accepted */
    };
    const Case cases[] = {
        {"pure N2", 8e-10, 0, 0},
        {"N2 with 2 % O2 (within the 3 % tolerance)", 8e-10, 1.7e-11, 0},
        {"N2 with 10 % O2", 8e-10, 9e-11,
         "not N2 alone: 9.39 % of the signal is at masses N2 has no peak at "
         "(largest: 32), above the 3 % tolerance"},
        {"a weak signal", 5e-11, 0,
         "signal too low: N2's largest peak is 5e-11 Torr, below the minimum "
         "1e-10 Torr"},
        {"nothing at all", 0, 0,
         "signal too low: N2's largest peak is 0 Torr, below the minimum "
         "1e-10 Torr"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        OstrelGasLibrary lib = parsed(text), before = lib;
        std::vector<double> y = n2Spectrum(c.at28, c.o2);
        reason[0] = summary[0] = '\0';
        bool ok =
            ostrelCalibrateGas(&lib, 0, &y[0], 51, &settings, stamp, summary,
                               sizeof summary, reason, sizeof reason);
        if (c.reason) {
            testOk(!ok && strcmp(reason, c.reason) == 0 &&
                       sameLibrary(lib, before),
                   "%s refused, library unchanged: %s", c.what, reason);
            continue;
        }
        const OstrelGas &n2 = lib.gases[0];
        testOk(ok && fabs(n2.peaks[1].height - 0.075) < 1e-12 &&
                   fabs(n2.peaks[2].height - 0.01) < 1e-12 &&
                   n2.peaks[0].height == 1 &&
                   fabs(n2.sensitivity - 0.8) < 1e-12 &&
                   strcmp(n2.calibrated, stamp) == 0,
               "%s: 14 at 7.5 %%, 29 at 1 %%, sensitivity 0.8, stamped (%s)",
               c.what, summary);
        OstrelGasLibrary o2Only = lib;
        o2Only.gases[0] = before.gases[0];
        testOk(sameLibrary(o2Only, before), "%s: the other gas untouched",
               c.what);
    }
    OstrelGasLibrary lib = parsed(text);
    std::vector<double> y = n2Spectrum(8e-10, 0);
    settings.reference = 0;
    testOk(ostrelCalibrateGas(&lib, 0, &y[0], 51, &settings, stamp, summary,
                              sizeof summary, reason, sizeof reason) &&
               lib.gases[0].sensitivity == 1,
           "without a reference the sensitivity stays");
}

void testStability()
{
    OstrelCalibrateSums steady = {20, 20.0, 20.0}; /* each total 1 */
    char reason[200];
    testOk(ostrelCalibrateSpread(&steady) == 0 &&
               ostrelCalibrateStable(&steady, 0, reason, sizeof reason),
           "equal totals: no spread");
    /* Totals 1 and 3: mean 2, standard deviation sqrt(2). */
    OstrelCalibrateSums two = {2, 4.0, 10.0};
    testOk(fabs(ostrelCalibrateSpread(&two) - sqrt(2.0) / 2) < 1e-12 &&
               !ostrelCalibrateStable(&two, 0.5, reason, sizeof reason),
           "totals 1 and 3: %s", reason);
    OstrelCalibrateSums none = {0, 0, 0};
    testOk(!ostrelCalibrateStable(&none, 1, reason, sizeof reason),
           "no sweep: %s", reason);
}

void testLibraryText()
{
    OstrelGasLibrary lib = parsed(text);
    strcpy(lib.gases[1].calibrated, "2027-01-02T21:30:05Z");
    lib.gases[1].peaks[1].height = 0.0512345678;
    char buffer[4096];
    testOk(ostrelGasLibraryFormat(&lib, "# header\n", buffer, sizeof buffer) &&
               strncmp(buffer, "# header\ngas N2 ", 16) == 0 &&
               strstr(buffer, "calibrated 2027-01-02T21:30:05Z peaks 32:100 "
                              "16:5.12346 34:0.4\n"),
           "the library written");
    testOk(sameLibrary(parsed(buffer), lib), "and read back the same");
    testOk(!ostrelGasLibraryFormat(&lib, "", buffer, 40),
           "a buffer too small is refused");
}

void testBackground()
{
    const int nelm = 5;
    double background[nelm] = {0, 1e-13, 2.5e-12, 3e-13, 1.0 / 3 * 1e-12};
    char buffer[1024];
    testOk(ostrelBackgroundFormat(background, nelm, 20, "2027-01-02T21:30:05Z",
                                  buffer, sizeof buffer),
           "a background written");
    double back[nelm];
    int sweeps = 0;
    char stamp[ostrelGasStampSize], error[320];
    bool ok = ostrelBackgroundParse(buffer, strlen(buffer), "b", nelm, back,
                                    &sweeps, stamp, error, sizeof error);
    testOk(ok && sweeps == 20 && strcmp(stamp, "2027-01-02T21:30:05Z") == 0 &&
               memcmp(back, background, sizeof back) == 0,
           "and read back bit for bit");
    struct Bad {
        const char *text;
        int nelm;
        const char *error;
    };
    std::string whole = buffer;
    std::string missing = whole.substr(0, whole.rfind("4 "));
    const Bad bad[] = {
        {buffer, 6, "b:2: a background of NELM 5, not 6"},
        {missing.c_str(), 5, "b:5: masses missing"},
        {"", 5, "b:0: no 'background' line"},
        {"background 5 20 yesterday\n", 5,
         "b:1: not 'background NELM SWEEPS TIME'"},
        {"background 5 20 2027-01-02T21:30:05Z\n1 1e-13\n3 1e-13\n", 5,
         "b:3: expected 'MASS VALUE' for mass 2"},
        {"background 5 20 2027-01-02T21:30:05Z\n1 nan\n", 5,
         "b:2: expected 'MASS VALUE' for mass 1"},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        ok = ostrelBackgroundParse(bad[i].text, strlen(bad[i].text), "b",
                                   bad[i].nelm, back, &sweeps, stamp, error,
                                   sizeof error);
        testOk(!ok && strcmp(error, bad[i].error) == 0, "refused: %s", error);
    }
}

} // namespace

MAIN(ostrelCalibrateTest)
{
    testPlan(0);
    testGas();
    testStability();
    testLibraryText();
    testBackground();
    return testDone();
}
