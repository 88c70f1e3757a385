/*
 * Checks what processing a bound sub record does with a reading: where it is stored, which sums
 * are sent through INPD and INPE, and what trace output is printed. Spectrum::read puts mass,
 * pressure and trace flag into A, B and F and processes the record, which runs ArrayOut. Expected
 * sums come from the reference functions in the test support, applied to the same buffer or to a
 * hand-built one. ScanTest binds before each test body, while the trace tests bind their own
 * records because some need an empty or an unbound one.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "alarm.h"
#include "ostrelFixture.h"

namespace
{

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class ScanTest : public OstrelTest
{
  protected:
    // The base set-up must come first: it loads the library whose InitArrayOut bind looks up. The
    // spectrum member already exists by then, built along with the fixture object.
    void SetUp() override
    {
        OstrelTest::SetUp();
        ASSERT_EQ(spectrum.bind(), 0);
    }

    // Computed from the buffer as it stands at the call, so a test that needs the sum from before
    // a reading has to save it first.
    double total() const
    {
        return ostrelTotalPressure(spectrum.values(), defaultNelm);
    }
    double high() const
    {
        return ostrelHighMassPressure(spectrum.values(), defaultNelm);
    }

    Spectrum spectrum{defaultNelm};
};

// The element a case's mass number names in the spectrum, or -1.
long elementOf(const ostrelMassCase &c, unsigned long nelm)
{
    // The sign is tested before the cast, since a negative number would turn into a huge unsigned
    // one. With nelm 101, number 100 gives element 100, while 101 and -1 both give -1.
    return c.number >= 0 && static_cast<unsigned long>(c.number) < nelm
               ? c.number
               : -1;
}

class MassRounding : public ScanTest,
                     public ::testing::WithParamInterface<ostrelMassCase>
{
};

TEST_P(MassRounding, StoresAtTheRoundedMassOrNowhere)
{
    const ostrelMassCase &c = GetParam();
    const long element = elementOf(c, defaultNelm);
    // The status is 0 even for a mass that is stored nowhere; only the buffer and NORD tell the
    // two outcomes apart.
    EXPECT_EQ(spectrum.read(c.mass, 5e-9), 0);

    for (long i = 0; i < long(defaultNelm); i++)
        ASSERT_EQ(spectrum.values()[i],
                  i == element ? 5e-9 : OSTREL_FLOOR_PRESSURE)
            << "element " << i;
    // Binding leaves NORD at 0, and one stored reading raises it straight to the full 101,
    // whichever element was written.
    EXPECT_EQ(spectrum.waveform.nord, element < 0 ? 0u : defaultNelm);
    EXPECT_TRUE(spectrum.db.guardsIntact(spectrum.waveform));
    // Only the sweep's mass produces the sums.
    EXPECT_EQ(spectrum.total.val != 0.0, element == OSTREL_SWEEP_MASS);
}

// Named by A: "Minus1_5", "2147483647_5", "NaN".
std::string nameOf(const ::testing::TestParamInfo<ostrelMassCase> &info)
{
    // Twelve significant digits keep 2147483647.5 distinct from its neighbours. The loop then
    // replaces what a gtest name may not contain: -1.5 becomes Minus1_5, and 1e+30 would become
    // 1e30.
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", info.param.mass);
    std::string name;
    for (const char *at = text; *at; at++)
        name += *at == '-'   ? "Minus"
                : *at == '.' ? "_"
                : *at == '+' ? ""
                             : std::string(1, *at);
    return name == "nan" ? "NaN" : name;
}

INSTANTIATE_TEST_SUITE_P(A, MassRounding, ::testing::ValuesIn(massCases()),
                         nameOf);

TEST_F(ScanTest, MassOneSendsBothSumsOfTheFreshSpectrum)
{
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);

    // The expected spectrum is built by hand rather than read back, so an error in the stored
    // values cannot hide in the sums.
    std::vector<double> fresh(defaultNelm, OSTREL_FLOOR_PRESSURE);
    fresh[1] = 2e-9;
    EXPECT_EQ(spectrum.values()[1], 2e-9);
    EXPECT_EQ(spectrum.waveform.nord, defaultNelm);
    EXPECT_EQ(spectrum.total.val,
              ostrelTotalPressure(fresh.data(), defaultNelm));
    EXPECT_EQ(spectrum.high.val,
              ostrelHighMassPressure(fresh.data(), defaultNelm));
}

TEST_F(ScanTest, LaterSweepsSumWhatThePreviousSweepStored)
{
    for (int sweep = 1; sweep <= 3; sweep++) {
        for (int mass = 1; mass <= 100; mass++)
            ASSERT_EQ(spectrum.read(mass, sweep * 1e-10 * mass + 1e-12), 0);
        // Both sums are taken after masses 1 to 100 are stored and before the next mass 1, which
        // is the reading that sends them.
        const double before = total(), highBefore = high();
        ASSERT_EQ(spectrum.read(1, sweep * 7e-9), 0);
        // The mass-1 reading replaced element 1 before summing.
        const double replaced = before - (sweep * 1e-10 + 1e-12) + sweep * 7e-9;
        // Subtracting and adding rounds differently from a fresh summation, so this allows a few
        // units in the last place. In sweep 1, element 1 goes from 1.01e-10 to 7e-9. The next
        // check is exact because it sums the same buffer.
        EXPECT_DOUBLE_EQ(spectrum.total.val, replaced);
        EXPECT_EQ(spectrum.total.val, total());
        // Element 1 lies outside the high-mass range, so replacing it must leave this sum as it
        // was.
        EXPECT_EQ(spectrum.high.val, highBefore);
    }
}

TEST_F(ScanTest, MassZeroIsStoredButNeverSummed)
{
    ASSERT_EQ(spectrum.read(0, 9e-6), 0);
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    EXPECT_EQ(spectrum.values()[0], 9e-6);
    EXPECT_EQ(spectrum.total.val, total());
    // The 9e-6 in element 0 is 3000 times this limit, so a sum that included it could not pass.
    EXPECT_LT(spectrum.total.val, 3e-9);
}

TEST_F(ScanTest, AConstantInpdWritesOnlyTheHighMassSum)
{
    spectrum.db.linkConstant(spectrum.sub.inpd);
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    // The ai record keeps its initial 0.0, as a constant link leads to no record.
    EXPECT_EQ(spectrum.total.val, 0.0);
    EXPECT_EQ(spectrum.high.val, high());
}

TEST_F(ScanTest, SumsReachChannelAccessLinks)
{
    spectrum.db.linkChannelAccess(spectrum.sub.inpd, "S:totalPressure");
    spectrum.db.linkChannelAccess(spectrum.sub.inpe, "S:highMassPressure");
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    EXPECT_EQ(spectrum.total.val, total());
    EXPECT_EQ(spectrum.high.val, high());
    EXPECT_EQ(spectrum.sub.sevr, NO_ALARM);
}

// A sum linked to an array field: one element is written, as the request
// count says, and nothing is read past the sum given.
struct ArrayTarget {
    // Used as the test's name, so it has to be a valid identifier fragment.
    const char *what;
    bool total; // INPD, else INPE
    bool channelAccess;
};
void PrintTo(const ArrayTarget &target, std::ostream *out)
{
    *out << target.what;
}

class SumToAnArray : public ScanTest,
                     public ::testing::WithParamInterface<ArrayTarget>
{
};

TEST_P(SumToAnArray, TakesTheOneSum)
{
    const ArrayTarget &c = GetParam();
    constexpr epicsUInt32 nelm = 4;
    // Differs from the zero used as padding, so an element left alone can be told from one
    // overwritten with 0.
    constexpr double untouched = 4.5;
    waveformRecord &history = spectrum.db.addWaveform("S:history", nelm);
    double *values = standin::Database::values(history);
    std::fill_n(values, nelm, untouched);
    // A reference, so that relinking changes the record's own field and not a copy of the link.
    DBLINK &link = c.total ? spectrum.sub.inpd : spectrum.sub.inpe;
    if (c.channelAccess)
        spectrum.db.linkChannelAccess(link, "S:history");
    else
        ASSERT_TRUE(spectrum.db.linkDatabase(link, "S:history"));

    ASSERT_EQ(spectrum.read(1, 2e-9), 0);

    EXPECT_EQ(values[0], c.total ? total() : high());
    // Before 7.0 a channel-access link sends the whole array, padded with
    // zeros; a database link, and from 7.0 on either link, writes one.
    const bool padded = c.channelAccess && EPICS_VERSION == 3;
    // A padded write leaves the sum, 0, 0, 0 with NORD 4; a single-element write leaves the sum,
    // 4.5, 4.5, 4.5 with NORD 1.
    EXPECT_EQ(history.nord, padded ? nelm : 1u);
    for (epicsUInt32 i = 1; i < nelm; i++)
        EXPECT_EQ(values[i], padded ? 0.0 : untouched) << "element " << i;
    EXPECT_TRUE(spectrum.db.guardsIntact(history));
    // The other sum reaches its ai record as ever.
    if (c.total)
        EXPECT_EQ(spectrum.high.val, high());
    else
        EXPECT_EQ(spectrum.total.val, total());
    EXPECT_EQ(spectrum.sub.sevr, NO_ALARM);
}

INSTANTIATE_TEST_SUITE_P(
    Sum, SumToAnArray,
    ::testing::Values(ArrayTarget{"TotalThroughADatabaseLink", true, false},
                      ArrayTarget{"HighMassThroughADatabaseLink", false, false},
                      ArrayTarget{"TotalThroughChannelAccess", true, true},
                      ArrayTarget{"HighMassThroughChannelAccess", false, true}),
    [](const auto &info) { return std::string(info.param.what); });

// A sum's link write that fails (a channel-access link never connected):
// the IOC raises a LINK alarm on the sub record; the reading is stored,
// the other sum written and the status unchanged.
class FailedSumWrite : public ScanTest,
                       public ::testing::WithParamInterface<bool>
{
};

TEST_P(FailedSumWrite, ChangesNeitherStatusNorSpectrum)
{
    const bool totalFails = GetParam();
    // No record here is called GAUGE:sum, so the link stays unconnected and the write through it
    // fails.
    spectrum.db.linkChannelAccess(
        totalFails ? spectrum.sub.inpd : spectrum.sub.inpe, "GAUGE:sum");
    ASSERT_EQ(spectrum.read(1, 2e-9), 0);
    EXPECT_EQ(spectrum.values()[1], 2e-9);
    EXPECT_EQ(spectrum.waveform.nord, defaultNelm);
    if (totalFails) {
        EXPECT_EQ(spectrum.total.val, 0.0);
        EXPECT_EQ(spectrum.high.val, high());
    } else {
        EXPECT_EQ(spectrum.total.val, total());
        EXPECT_EQ(spectrum.high.val, 0.0);
    }
    // The alarm is pending while the subroutine runs; process moves it to STAT and SEVR
    // afterwards, so it can be checked once read returns.
    EXPECT_EQ(spectrum.sub.stat, LINK_ALARM);
    EXPECT_EQ(spectrum.sub.sevr, INVALID_ALARM);
}

INSTANTIATE_TEST_SUITE_P(Link, FailedSumWrite, ::testing::Bool(),
                         [](const auto &info) {
                             return std::string(info.param ? "Inpd" : "Inpe");
                         });

TEST(ArrayOutRecord, NoRecordIsSuccess)
{
    // This test has no fixture, so it must load the library itself before looking the subroutine
    // up.
    ASSERT_TRUE(ostrelLoaded());
    EXPECT_EQ(standin::findSubroutine("ArrayOut")(nullptr), 0);
}

// Trace output, compared whole.
class TraceTest : public OstrelTest
{
  protected:
    // Returns all that the action wrote to standard output. gtest allows one capture at a time, so
    // an action must not call this again.
    std::string captured(const std::function<void()> &action)
    {
        ::testing::internal::CaptureStdout();
        action();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(TraceTest, TraceOffPrintsNothing)
{
    Spectrum spectrum(defaultNelm);
    ASSERT_EQ(spectrum.bind(), 0);
    // Covers the three paths with trace off: the mass that sends the sums, an ordinary mass and
    // one out of range.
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
    Spectrum spectrum(defaultNelm);
    ASSERT_EQ(spectrum.bind(), 0);
    // The header shows NORD=0 because it is printed before the first reading updates the count.
    std::string expected =
        "\n\nmass=1\tpressure=2.000000e-09  NELM=101  NORD=0\n\n"
        "2.000000e-09\n";
    // Elements divisible by ten have no newline after them, so 10 and 11 share a line and the text
    // ends right after element 100.
    for (int i = 2; i <= 100; i++)
        expected += i % 10 == 0 ? "1.000000e-14" : "1.000000e-14\n";
    // NaN compares unequal to zero, so it switches trace on like any other nonzero F.
    EXPECT_EQ(captured([&] { spectrum.read(1, 2e-9, nan); }), expected);
}

TEST_F(TraceTest, OutOfRangeAndOrdinaryReadings)
{
    Spectrum spectrum(defaultNelm);
    ASSERT_EQ(spectrum.bind(), 0);
    EXPECT_EQ(captured([&] { spectrum.read(18, 2e-9, 1.0); }),
              "\n\nmass=18\tpressure=2.000000e-09  NELM=101  NORD=0\n\n");
    // NORD is 101 here because the mass 18 reading was stored. 250.2 rounds to 250, beyond the
    // last element, 100, and a negative F also turns trace on.
    EXPECT_EQ(captured([&] { spectrum.read(250.2, -3.5, -1.0); }),
              "\n\nmass=250\tpressure=-3.500000e+00  NELM=101  NORD=101\n\n"
              "Mass (250) is out-of-range (0-100)\n");
    // A NaN mass is reported as the lowest 32-bit integer, which the range check then rejects.
    EXPECT_EQ(captured([&] { spectrum.read(nan, inf, 1.0); }),
              "\n\nmass=-2147483648\tpressure=inf  NELM=101  NORD=101\n\n"
              "Mass (-2147483648) is out-of-range (0-100)\n");
}

// The mass number of every edge case stored nowhere, its 32-bit edges
// among them, seen in the first trace line.
TEST_F(TraceTest, MassGuardEdges)
{
    Spectrum spectrum(defaultNelm);
    ASSERT_EQ(spectrum.bind(), 0);
    // None of these readings is stored, so NORD stays 0 and one binding serves every case.
    for (const ostrelMassCase &c : massCases()) {
        if (elementOf(c, defaultNelm) >= 0)
            continue;
        const std::string mass = std::to_string(c.number);
        EXPECT_EQ(captured([&] { spectrum.read(c.mass, 1.0, 1.0); }),
                  "\n\nmass=" + mass +
                      "\tpressure=1.000000e+00  NELM=101  NORD=0\n\n"
                      "Mass (" +
                      mass + ") is out-of-range (0-100)\n")
            << "A=" << c.mass;
    }
}

TEST_F(TraceTest, NoDataAndUnboundRecords)
{
    Spectrum empty(0, "E:");
    ASSERT_EQ(empty.bind(), 0);
    // An empty waveform is not an error: the status is 0, and the message takes the place of the
    // usual header.
    EXPECT_EQ(captured([&] { EXPECT_EQ(empty.read(1, 2e-9, 1.0), 0); }),
              "ArrayOut: No data in waveform (INPC) E:scan\n");

    Spectrum unbound(defaultNelm, "U:");
    unbound.db.linkConstant(unbound.sub.inpc);
    ASSERT_EQ(unbound.bind(), -1);
    // Without private state the reading fails with -1 and prints nothing, even with trace on.
    EXPECT_EQ(captured([&] { EXPECT_EQ(unbound.read(1, 2e-9, 1.0), -1); }), "");
}

} // namespace
