// The mixture's spectrum at its edge, under the sanitizers of the build:
// a gas's peak and a mixture's peak at exactly nelm are left out, and
// nothing is written past a spectrum of exactly nelm elements (an
// off-by-one there is a heap overflow that AddressSanitizer names).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostrelGasLibrary.h"

namespace
{

struct MixtureEdge : ::testing::Test {
    OstrelGasLibrary library;
    OstrelMixture mixture;
    char error[ostrelGasErrorSize];

    void SetUp() override
    {
        const std::string text = "gas N2 sensitivity 1 peaks 28:100 14:6\n";
        ASSERT_TRUE(ostrelGasLibraryParse(text.data(), text.size(),
                                          "edge.gases", &library, error,
                                          sizeof error))
            << error;
    }
};

TEST_F(MixtureEdge, PeaksAtExactlyNelmAreLeftOut)
{
    ASSERT_TRUE(ostrelMixtureParse(&library, "N2=2e-9 28:1e-9", "edge",
                                   &mixture, error, sizeof error))
        << error;
    const int nelm = 28; // N2's base peak and the mixture's peak at nelm
    std::vector<double> spectrum(nelm, -1.0);
    ostrelMixtureSpectrumOf(&library, &mixture, spectrum.data(), nelm);
    EXPECT_DOUBLE_EQ(spectrum[14], 1.2e-10);
    EXPECT_EQ(spectrum[27], 0.0);
}

TEST_F(MixtureEdge, PartialPressuresAtExactlyNelm)
{
    const double pressures[1] = {2e-9};
    const int nelm = 28;
    std::vector<double> spectrum(nelm, 0.0);
    ostrelMixtureSpectrum(&library, pressures, spectrum.data(), nelm);
    EXPECT_DOUBLE_EQ(spectrum[14], 1.2e-10);
}

TEST_F(MixtureEdge, RefusalsOfTheParser)
{
    static const struct {
        const char *text;
        const char *error;
    } refused[] = {
        {"N2=-1e-9", "edge: 'N2=-1e-9': the pressure is not a finite number "
                     "of at least 0"},
        {"N2=1e-9 N2=2e-9", "edge: gas N2 given twice"},
        {"N2=nan", "edge: 'N2=nan': the pressure is not a finite number of "
                   "at least 0"},
        {"0:1e-9", "edge: '0:1e-9': mass is not a whole number from 1 to "
                   "100000"},
    };
    for (const auto &r : refused) {
        EXPECT_FALSE(ostrelMixtureParse(&library, r.text, "edge", &mixture,
                                        error, sizeof error))
            << r.text;
        EXPECT_STREQ(error, r.error) << r.text;
    }
}

} // namespace
