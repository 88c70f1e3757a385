#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "ostrelFixture.h"

namespace
{

constexpr double floorValue = 1e-14;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class ScanTest : public OstrelTest
{
  protected:
    void SetUp() override
    {
        OstrelTest::SetUp();
        ASSERT_EQ(spectrum.bind(), 0);
    }

    // Sums of elements 1.. and 45.. in increasing order.
    static std::pair<double, double> sumsOf(const double *values,
                                            epicsUInt32 nelem)
    {
        double total = 0.0, high = 0.0;
        for (epicsUInt32 i = 1; i < nelem; i++) {
            total += values[i];
            if (i >= 45)
                high += values[i];
        }
        return {total, high};
    }

    Spectrum spectrum{101};
};

struct Rounding {
    const char *what;
    double a;
    int element; // -1: out of range
};
void PrintTo(const Rounding &rounding, std::ostream *out)
{
    *out << "A=" << rounding.a;
}

class MassRounding : public ScanTest,
                     public ::testing::WithParamInterface<Rounding>
{
};

TEST_P(MassRounding, StoresAtTheRoundedMassOrNowhere)
{
    const Rounding &c = GetParam();
    EXPECT_EQ(spectrum.read(c.a, 5e-9), 0);

    for (int i = 0; i < 101; i++)
        ASSERT_EQ(spectrum.values()[i], i == c.element ? 5e-9 : floorValue)
            << "element " << i;
    EXPECT_EQ(spectrum.waveform.nord, c.element < 0 ? 0u : 101u);
    EXPECT_TRUE(spectrum.db.guardsIntact(spectrum.waveform));
    // Only mass 1 produces the sums.
    EXPECT_EQ(spectrum.total.val != 0.0, c.element == 1);
}

INSTANTIATE_TEST_SUITE_P(
    A, MassRounding,
    ::testing::Values(
        Rounding{"Point4", 0.4, 0}, Rounding{"Point5", 0.5, 1},
        Rounding{"MinusPoint6", -0.6, 0}, Rounding{"MinusOnePoint5", -1.5, -1},
        Rounding{"OnePoint49", 1.49, 1}, Rounding{"SeventeenPoint5", 17.5, 18},
        Rounding{"NelemMinusPoint5", 100.5, -1},
        Rounding{"NelemMinusPoint51", 100.49, 100}, Rounding{"NaN", nan, -1},
        Rounding{"PlusInf", inf, -1}, Rounding{"MinusInf", -inf, -1},
        Rounding{"Plus1e12", 1e12, -1}, Rounding{"Minus1e12", -1e12, -1},
        Rounding{"Int32Max", 2147483647.0, -1},
        Rounding{"AboveInt32Max", 2147483647.5, -1},
        Rounding{"BelowInt32Min", -2147483649.5, -1}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(ScanTest, MassOneSendsBothSumsOfTheFreshSpectrum)
{
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);

    double total = 2e-9;
    for (int i = 2; i <= 100; i++)
        total += floorValue;
    double high = 0.0;
    for (int i = 45; i <= 100; i++)
        high += floorValue;
    EXPECT_EQ(spectrum.values()[1], 2e-9);
    EXPECT_EQ(spectrum.waveform.nord, 101u);
    EXPECT_EQ(spectrum.total.val, total);
    EXPECT_EQ(spectrum.high.val, high);
}

TEST_F(ScanTest, LaterSweepsSumWhatThePreviousSweepStored)
{
    for (int sweep = 1; sweep <= 3; sweep++) {
        for (int mass = 1; mass <= 100; mass++)
            ASSERT_EQ(spectrum.read(mass, sweep * 1e-10 * mass + 1e-12), 0);
        const auto [total, high] = sumsOf(spectrum.values(), 101);
        ASSERT_EQ(spectrum.read(1, sweep * 7e-9), 0);
        // The mass-1 reading replaced element 1 before summing.
        const double replaced = total - (sweep * 1e-10 + 1e-12) + sweep * 7e-9;
        EXPECT_DOUBLE_EQ(spectrum.total.val, replaced);
        EXPECT_EQ(spectrum.total.val, sumsOf(spectrum.values(), 101).first);
        EXPECT_EQ(spectrum.high.val, high);
    }
}

TEST_F(ScanTest, MassZeroIsStoredButNeverSummed)
{
    ASSERT_EQ(spectrum.read(0, 9e-6), 0);
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    EXPECT_EQ(spectrum.values()[0], 9e-6);
    EXPECT_EQ(spectrum.total.val, sumsOf(spectrum.values(), 101).first);
    EXPECT_LT(spectrum.total.val, 3e-9);
}

TEST_F(ScanTest, AConstantInpdWritesOnlyTheHighMassSum)
{
    spectrum.db.linkConstant(spectrum.sub.inpd);
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    EXPECT_EQ(spectrum.total.val, 0.0);
    EXPECT_EQ(spectrum.high.val, sumsOf(spectrum.values(), 101).second);
}

TEST_F(ScanTest, SumsReachChannelAccessLinks)
{
    spectrum.db.linkChannelAccess(spectrum.sub.inpd, "S:totalPressure");
    spectrum.db.linkChannelAccess(spectrum.sub.inpe, "S:highMassPressure");
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    const auto [total, high] = sumsOf(spectrum.values(), 101);
    EXPECT_EQ(spectrum.total.val, total);
    EXPECT_EQ(spectrum.high.val, high);
}

TEST_F(ScanTest, AFailedLinkWriteChangesNeitherStatusNorSpectrum)
{
    spectrum.db.linkChannelAccess(spectrum.sub.inpd, "GAUGE:total");
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    EXPECT_EQ(spectrum.values()[1], 2e-9);
    EXPECT_EQ(spectrum.high.val, sumsOf(spectrum.values(), 101).second);
}

TEST(ArrayOutRecord, NoRecordIsSuccess)
{
    ASSERT_TRUE(ostrelLoaded());
    EXPECT_EQ(standin::findSubroutine("ArrayOut")(nullptr), 0);
}

// Trace output, compared whole.
class TraceTest : public OstrelTest
{
  protected:
    std::string captured(const std::function<void()> &action)
    {
        ::testing::internal::CaptureStdout();
        action();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(TraceTest, TraceOffPrintsNothing)
{
    Spectrum spectrum(101);
    ASSERT_EQ(spectrum.bind(), 0);
    EXPECT_EQ(captured([&] {
                  spectrum.read(1, 2e-9, 0.0);
                  spectrum.read(18, 2e-9, 0.0);
                  spectrum.read(-7, 2e-9, 0.0);
              }),
              "");
    Spectrum empty(0, "E:");
    ASSERT_EQ(empty.bind(), 0);
    EXPECT_EQ(captured([&] { EXPECT_EQ(empty.read(1, 2e-9, 0.0), 0); }), "");
}

TEST_F(TraceTest, MassOneDumpsElementsOneToNelemMinusOne)
{
    Spectrum spectrum(101);
    ASSERT_EQ(spectrum.bind(), 0);
    std::string expected =
        "\n\nmass=1\tpressure=2.000000e-09  NELM=101  NORD=0\n\n"
        "2.000000e-09\n";
    for (int i = 2; i <= 100; i++)
        expected += i % 10 == 0 ? "1.000000e-14" : "1.000000e-14\n";
    EXPECT_EQ(captured([&] { spectrum.read(1, 2e-9, nan); }), expected);
}

TEST_F(TraceTest, OutOfRangeAndOrdinaryReadings)
{
    Spectrum spectrum(101);
    ASSERT_EQ(spectrum.bind(), 0);
    EXPECT_EQ(captured([&] { spectrum.read(18, 2e-9, 1.0); }),
              "\n\nmass=18\tpressure=2.000000e-09  NELM=101  NORD=0\n\n");
    EXPECT_EQ(captured([&] { spectrum.read(250.2, -3.5, -1.0); }),
              "\n\nmass=250\tpressure=-3.500000e+00  NELM=101  NORD=101\n\n"
              "Mass (250) is out-of-range (0-100)\n");
    EXPECT_EQ(captured([&] { spectrum.read(nan, inf, 1.0); }),
              "\n\nmass=-2147483648\tpressure=inf  NELM=101  NORD=101\n\n"
              "Mass (-2147483648) is out-of-range (0-100)\n");
}

// The mass guard's 32-bit edges, seen in the first trace line.
TEST_F(TraceTest, MassGuardEdges)
{
    Spectrum spectrum(101);
    ASSERT_EQ(spectrum.bind(), 0);
    const struct {
        double a;
        const char *mass;
    } cases[] = {{2147483646.5, "2147483647"},
                 {2147483647.5, "-2147483648"},
                 {-2147483648.5, "-2147483648"},
                 {-2147483647.6, "-2147483647"},
                 {-2147483649.5, "-2147483648"}};
    for (const auto &c : cases) {
        const std::string mass = c.mass;
        EXPECT_EQ(captured([&] { spectrum.read(c.a, 1.0, 1.0); }),
                  "\n\nmass=" + mass +
                      "\tpressure=1.000000e+00  NELM=101  NORD=0\n\n"
                      "Mass (" +
                      mass + ") is out-of-range (0-100)\n")
            << "A=" << c.a;
    }
}

TEST_F(TraceTest, NoDataAndUnboundRecords)
{
    Spectrum empty(0, "E:");
    ASSERT_EQ(empty.bind(), 0);
    EXPECT_EQ(captured([&] { EXPECT_EQ(empty.read(1, 2e-9, 1.0), 0); }),
              "ArrayOut: No data in waveform (INPC) E:scan\n");

    Spectrum unbound(101, "U:");
    unbound.db.linkConstant(unbound.sub.inpc);
    ASSERT_EQ(unbound.bind(), -1);
    EXPECT_EQ(captured([&] { EXPECT_EQ(unbound.read(1, 2e-9, 1.0), -1); }), "");
}

} // namespace
