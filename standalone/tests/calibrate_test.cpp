// The calibration's arithmetic and files (ostrelCalibrate.cpp, plain C++,
// no IOC) under the sanitizers of the build: a gas's pattern from a mean
// spectrum at the spectrum's edge and with values no sweep should give,
// the refusals' reasons cut to any buffer, the library and background
// texts written into buffers of every size up to the one they need and
// read back, malformed background files, and a file replaced atomically
// with its predecessor kept dated. Buffers are exactly the size given, so
// that AddressSanitizer names a write past one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ostrelCalibrate.h"
#include "ostrelGasLibrary.h"

namespace
{

// Runs the calibration and text functions on small data made in memory, and the file functions in
// a temporary folder of each test's own. The calibration tests parse a fresh library from the text
// below, calibrate its first gas against a made-up spectrum and check the new heights or the
// refusal. The format tests write a text and parse it back from memory. No state passes from one
// test to the next, so they may run in any order; within a file test each replacement builds on
// what the one before it left.
const char libraryText[] = "gas N2 sensitivity 1 peaks 28:100 14:6 29:0.8\n"
                           "gas O2 sensitivity 0.96 peaks 32:100 16:7 34:0.4\n";

// Uses EXPECT because ASSERT returns without a value, which does not compile in a function that
// returns a library. A failed parse is therefore recorded and the calling test goes on.
OstrelGasLibrary parsed()
{
    OstrelGasLibrary library;
    char error[ostrelGasErrorSize];
    EXPECT_TRUE(ostrelGasLibraryParse(libraryText, std::strlen(libraryText),
                                      "t.gases", &library, error, sizeof error))
        << error;
    return library;
}

// Filled by position, so the values must follow the order of the struct's fields. The takings and
// refusals expected below hold for these values.
const OstrelCalibrateSettings settings = {0.03, 1e-10, 0.05, 1e-9};

// N2's spectrum, 1e-9 Torr at 28, in a spectrum of nelm channels.
std::vector<double> n2Spectrum(int nelm)
{
    std::vector<double> y(nelm, 0.0);
    const int masses[] = {28, 14, 29};
    const double heights[] = {1e-9, 7e-11, 9e-12};
    // A mass at or past nelm has no element to write to: with 29 channels the last mass is 28 and
    // the height for 29 is dropped.
    for (int i = 0; i < 3; i++)
        if (masses[i] < nelm)
            y[masses[i]] = heights[i];
    return y;
}

// Heights are shares of the peak at 28: 7e-11 / 1e-9 gives 0.07 at mass 14, replacing the 6
// percent of the library text.
TEST(CalibrateGas, PeaksBeyondTheSpectrumKeepTheLibrarysHeights)
{
    // Mass 29 is the first one past the end of 29 channels and the last one inside 30; 101 leaves
    // plenty of room.
    for (int nelm : {29, 30, 101}) {
        OstrelGasLibrary library = parsed();
        std::vector<double> y = n2Spectrum(nelm);
        std::vector<char> summary(64), reason(64);
        ASSERT_TRUE(ostrelCalibrateGas(
            &library, 0, y.data(), nelm, &settings, "2027-01-02T21:30:05Z",
            summary.data(), summary.size(), reason.data(), reason.size()))
            << nelm << ": " << reason.data();
        const OstrelGas &n2 = library.gases[0];
        EXPECT_DOUBLE_EQ(n2.peaks[1].height, 0.07);
        // With mass 29 in the spectrum its height becomes 9e-12 / 1e-9 = 0.009. With 29 channels
        // it cannot be read, so the text's 29:0.8 must stay, as 0.008.
        EXPECT_DOUBLE_EQ(n2.peaks[2].height, nelm > 29 ? 0.009 : 0.008) << nelm;
        EXPECT_DOUBLE_EQ(n2.sensitivity, 1.0);
        EXPECT_STREQ(n2.calibrated, "2027-01-02T21:30:05Z");
        EXPECT_LT(std::strlen(summary.data()), summary.size());
    }
}

// Values no sound sweep gives still refuse or calibrate, never more.
TEST(CalibrateGas, ValuesNoSweepShouldGive)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // An unusable reading at 28, the peak the others are measured against, refuses the
    // calibration. At 14 a NaN or a negative reading is still taken. Mass 50 belongs to no gas of
    // the library: NaN and a negative value there are taken, infinity is not.
    struct Case {
        int mass;
        double value;
        bool taken;
    } cases[] = {
        {28, nan, false}, {28, inf, false},   {28, -1e-9, false},
        {14, nan, true},  {14, -5e-11, true}, {50, nan, true},
        {50, inf, false}, {50, -1.0, true},
    };
    for (const Case &c : cases) {
        OstrelGasLibrary library = parsed();
        // A copy from before the call, to compare with after a refusal.
        const OstrelGasLibrary before = library;
        std::vector<double> y = n2Spectrum(101);
        y[c.mass] = c.value;
        char summary[200], reason[200];
        const bool taken =
            ostrelCalibrateGas(&library, 0, y.data(), 101, &settings, "x",
                               summary, sizeof summary, reason, sizeof reason);
        EXPECT_EQ(taken, c.taken) << c.mass << " " << c.value << ": " << reason;
        // A refusal must leave the library equal to the copy byte for byte, with no peak half
        // updated. A calibration must leave finite heights of at least 0, even where the reading
        // was NaN or -5e-11.
        if (!taken)
            EXPECT_EQ(std::memcmp(&library, &before, sizeof library), 0);
        else
            for (int p = 0; p < library.gases[0].peakCount; p++)
                EXPECT_TRUE(std::isfinite(library.gases[0].peaks[p].height) &&
                            library.gases[0].peaks[p].height >= 0);
    }
}

TEST(CalibrateGas, ReasonsAndSummariesCutToAnyBuffer)
{
    // Two spectra that must be refused: N2 with strong extra peaks at 32 and 16, which are O2's
    // masses, and one with 1e-14 in every channel, far below the 1e-9 that N2 normally has here.
    std::vector<double> mixture = n2Spectrum(101), weak(101, 1e-14);
    mixture[32] = 5e-10;
    mixture[16] = 4e-11;
    // Starts at 1 because a terminated text needs at least one byte, and summary[0] is written
    // below.
    for (size_t size = 1; size < 220; size++) {
        for (const std::vector<double> *y : {&mixture, &weak}) {
            OstrelGasLibrary library = parsed();
            std::vector<char> summary(size), reason(size);
            EXPECT_FALSE(ostrelCalibrateGas(&library, 0, y->data(), 101,
                                            &settings, "x", summary.data(),
                                            size, reason.data(), size));
            // The length must stay below the size, which leaves room for the terminator. On a text
            // without one, strlen would run off the heap buffer.
            EXPECT_LT(std::strlen(reason.data()), size);
        }
        // The same sizes for a calibration that succeeds: a summary too long for its buffer is cut
        // and does not turn success into refusal.
        OstrelGasLibrary library = parsed();
        std::vector<double> y = n2Spectrum(101);
        std::vector<char> summary(size), reason(size);
        summary[0] = '\0';
        EXPECT_TRUE(ostrelCalibrateGas(&library, 0, y.data(), 101, &settings,
                                       "x", summary.data(), size, reason.data(),
                                       size));
        EXPECT_LT(std::strlen(summary.data()), size);
    }
}

TEST(CalibrateStable, SpreadOfTheSweeps)
{
    char reason[16];
    // Each set reads as a count, a sum and a sum of squares. {1, 5, 25} is one sweep of 5, {4, 4,
    // 4} four sweeps of 1, and {2, 3, 5} sweeps of 1 and 2, which lie 0.5 either side of their
    // mean 1.5, far more than 0.05 of it.
    OstrelCalibrateSums none = {0, 0, 0}, one = {1, 5, 25}, steady = {4, 4, 4},
                        unsteady = {2, 3, 5};
    // No sweeps at all must be refused, while a single sweep, which has no spread, passes.
    EXPECT_FALSE(ostrelCalibrateStable(&none, 0.05, reason, sizeof reason));
    EXPECT_TRUE(ostrelCalibrateStable(&one, 0.05, reason, sizeof reason));
    // Equal sweeps have a spread of exactly 0, which must pass even when the limit is 0.
    EXPECT_TRUE(ostrelCalibrateStable(&steady, 0, reason, sizeof reason));
    EXPECT_FALSE(ostrelCalibrateStable(&unsteady, 0.05, reason, sizeof reason));
    EXPECT_LT(std::strlen(reason), sizeof reason);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so a test written the wrong way round would let these sums
    // through as stable.
    OstrelCalibrateSums broken = {3, nan, nan};
    EXPECT_FALSE(ostrelCalibrateStable(&broken, 0.05, reason, sizeof reason));
}

// Every size below the text's refuses within the buffer; its own size
// takes it, and it reads back as it was.
TEST(Formats, EveryBufferSize)
{
    const OstrelGasLibrary library = parsed();
    std::vector<char> whole(4096);
    ASSERT_TRUE(ostrelGasLibraryFormat(&library, "# site\n", whole.data(),
                                       whole.size()));
    // The terminator counts: a text of n characters needs n + 1 bytes.
    const size_t need = std::strlen(whole.data()) + 1;
    // Size 0 is included, where the vector's data may be a null pointer, so the refusal must come
    // before any write.
    for (size_t size = 0; size < need; size++) {
        std::vector<char> buffer(size);
        EXPECT_FALSE(
            ostrelGasLibraryFormat(&library, "# site\n", buffer.data(), size))
            << size;
    }
    std::vector<char> exact(need);
    ASSERT_TRUE(
        ostrelGasLibraryFormat(&library, "# site\n", exact.data(), need));
    OstrelGasLibrary back;
    char error[ostrelGasErrorSize];
    // The length given leaves out the terminator. The "# site" line put on top must be skipped by
    // the parser as a comment.
    ASSERT_TRUE(ostrelGasLibraryParse(exact.data(), need - 1, "back", &back,
                                      error, sizeof error))
        << error;
    EXPECT_EQ(back.gasCount, 2);

    // 2 is the smallest spectrum with a mass to write, since mass 0 is not stored.
    for (int nelm : {2, 101}) {
        std::vector<double> background(nelm);
        // Thirds have no short decimal form, so the exact comparison further down fails if the
        // text drops digits that matter.
        for (int m = 0; m < nelm; m++)
            background[m] = 1e-13 * (m + 1) / 3;
        std::vector<char> text(1 << 16);
        ASSERT_TRUE(ostrelBackgroundFormat(background.data(), nelm, 20,
                                           "2027-01-02T21:30:05Z", text.data(),
                                           text.size()));
        const size_t length = std::strlen(text.data());
        // Runs up to length itself, because a buffer of that size has no room for the terminator.
        for (size_t size = 0; size <= length; size++) {
            std::vector<char> buffer(size);
            EXPECT_FALSE(ostrelBackgroundFormat(background.data(), nelm, 20,
                                                "2027-01-02T21:30:05Z",
                                                buffer.data(), size));
        }
        // Filled with -1, which is not among the values written, so an element the parser skips
        // shows up.
        std::vector<double> read(nelm, -1);
        int sweeps = 0;
        char stamp[ostrelGasStampSize];
        ASSERT_TRUE(ostrelBackgroundParse(text.data(), length, "bg", nelm,
                                          read.data(), &sweeps, stamp, error,
                                          sizeof error))
            << error;
        EXPECT_EQ(sweeps, 20);
        // Starts at 1 because the text holds masses 1 to nelm - 1 only.
        for (int m = 1; m < nelm; m++)
            EXPECT_EQ(read[m], background[m]);
    }
}

TEST(Formats, MalformedBackgroundsRefused)
{
    // A sound header for 4 channels and 20 sweeps, to be followed by exactly the masses 1, 2 and 3
    // in that order. The cases that start with it are broken in the lines after it.
    const std::string header = "background 4 20 2027-01-02T21:30:05Z\n";
    // The first six break the header: nothing there, no stamp, no sweeps, a channel count other
    // than the 4 asked for, words after the stamp, and a stamp that is too long. The others break
    // the lines: missing, out of order or extra masses, values that are not finite, too many or
    // too few fields, numbers that overflow, an overlong line and trailing letters.
    const std::string cases[] = {
        "",
        "background 4 20\n",
        "background 4 0 2027-01-02T21:30:05Z\n1 0\n2 0\n3 0\n",
        "background 5 20 2027-01-02T21:30:05Z\n1 0\n2 0\n3 0\n",
        "background 4 20 2027-01-02T21:30:05Z trailing\n1 0\n2 0\n3 0\n",
        "background 4 20 2027-01-02T21:30:05ZZZ\n1 0\n2 0\n3 0\n",
        header + "1 0\n2 0\n",
        header + "1 0\n3 0\n2 0\n",
        header + "1 0\n2 0\n3 0\n4 0\n",
        header + "1 0\n2 nan\n3 0\n",
        header + "1 0\n2 1e999\n3 0\n",
        header + "1 0\n2 0 0\n3 0\n",
        header + "1\n2 0\n3 0\n",
        header + "99999999999999999999 0\n",
        header + std::string(500, '1') + "\n",
        header + "1 0\n2 0\n3 0x\n",
    };
    for (const std::string &text : cases) {
        // An exact copy without a terminator, so a parser that reads beyond the length it was
        // given leaves the heap block.
        std::vector<char> bytes(text.begin(), text.end());
        std::vector<double> background(4, 7);
        int sweeps = -1;
        char stamp[ostrelGasStampSize];
        std::vector<char> error(48);
        EXPECT_FALSE(ostrelBackgroundParse(bytes.data(), bytes.size(), "bg", 4,
                                           background.data(), &sweeps, stamp,
                                           error.data(), error.size()))
            << text;
        EXPECT_LT(std::strlen(error.data()), error.size());
    }
}

// A file that cannot be opened gives an empty string, just as an empty file does, so the tests use
// access to tell whether a file exists.
std::string contents(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct ReplaceFile : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        // A writable array, not a pointer to a literal, because mkdtemp puts the folder's real
        // name over the X's.
        char name[] = "/tmp/ostrel_calibrate_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        // Removes whatever the test left: dated copies as well as the folder made to block the
        // temporary file.
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Passes the text by pointer and length and hands the message back through why, for the
    // assertions to print or search.
    bool replace(const std::string &path, const std::string &text,
                 const char *stamp, std::string *why)
    {
        char error[200];
        const bool ok = ostrelCalibrateReplaceFile(
            path.c_str(), text.data(), text.size(), stamp, error, sizeof error);
        *why = error;
        return ok;
    }
};

TEST_F(ReplaceFile, TheOldOneKeptDatedNothingLeftBehind)
{
    const std::string path = dir + "/gasLibrary.txt";
    std::string why;
    ASSERT_TRUE(replace(path, "first\n", "2027-01-02T21:30:05Z", &why)) << why;
    // The first call finds no predecessor, which must not count as a failure.
    EXPECT_EQ(contents(path), "first\n");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    ASSERT_TRUE(replace(path, "second\n", "2027-01-02T21:31:00Z", &why)) << why;
    EXPECT_EQ(contents(path), "second\n");
    // The dated name takes the stamp of the replacing call without dashes and colons:
    // 2027-01-02T21:31:00Z becomes .20270102T213100Z.
    EXPECT_EQ(contents(path + ".20270102T213100Z"), "first\n");
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    std::vector<char> read;
    char error[100];
    ASSERT_TRUE(
        ostrelCalibrateReadFile(path.c_str(), &read, error, sizeof error))
        << error;
    EXPECT_EQ(std::string(read.begin(), read.end()), "second\n");
    // An empty text is a valid content and must replace the file like any other.
    ASSERT_TRUE(replace(path, "", "2027-01-02T21:32:00Z", &why)) << why;
    EXPECT_EQ(contents(path), "");
}

TEST_F(ReplaceFile, AFailureChangesNothing)
{
    const std::string path = dir + "/gasLibrary.txt";
    std::string why;
    ASSERT_TRUE(replace(path, "kept\n", "2027-01-02T21:30:05Z", &why)) << why;
    // The temporary file cannot be made: a folder in its place.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(replace(path, "new\n", "2027-01-02T21:31:00Z", &why));
    // The reason must name the path that failed, here the temporary file and not the target.
    EXPECT_NE(why.find(path + ".tmp"), std::string::npos) << why;
    EXPECT_EQ(contents(path), "kept\n");
    // No dated copy may appear either: the old file is only set aside for a replacement that goes
    // ahead.
    EXPECT_NE(access((path + ".20270102T213100Z").c_str(), F_OK), 0);
    EXPECT_FALSE(replace(dir + "/missing/gasLibrary.txt", "x", "x", &why));
    std::vector<char> read;
    // Too short for a full message with a path, so the reason must be cut and still terminated.
    char error[8];
    EXPECT_FALSE(ostrelCalibrateReadFile((dir + "/none").c_str(), &read, error,
                                         sizeof error));
    EXPECT_LT(std::strlen(error), sizeof error);
}

} // namespace
