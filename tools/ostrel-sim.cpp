// ostrel-sim: feeds a simulated or recorded gas-analyser scan through the
// real libOstrel.so, loaded into the stand-in IOC host as an IOC loads it,
// and shows the sweep totals and the final spectrum.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "standinIoc.h"

namespace
{

// Exit status for bad options and unreadable or malformed readings; failures to load, bind or
// write exit with 1 instead.
constexpr int usageError = 2;
constexpr epicsUInt32 maxChannels = 1000000;

const char usage[] =
    R"(Usage: ostrel-sim [options]

Feeds gas-analyser readings through libOstrel.so in a stand-in IOC: a sub
record bound by InitArrayOut to a waveform, processed by ArrayOut for each
reading, its sums written to two ai records.

Options:
  --nelm N          mass channels of the spectrum waveform (2-1000000; 101)
  --sweeps K        sweeps of the built-in residual-gas scan (1-100000; 3)
  --seed S          seed of the built-in scan's noise floor (default 1)
  --readings FILE   replay recorded readings instead ('-': standard input):
                    one "mass pressure" per line, separated by white space
                    or a comma; '#' starts a comment
  --trace           set the sub record's F, so the library prints its trace
  --csv FILE        write the final spectrum as CSV (mass,pressure)
  --svg FILE        write the final spectrum as an SVG bar chart
  --library PATH    the library to load (default: libOstrel.so beside this
                    program)
  --help            show this help
)";

// The defaults repeat those in the usage text, so change both together. An empty optional means
// the option was not given: the built-in scan, no output file, or the library beside the program.
struct Options {
    epicsUInt32 nelm = 101;
    unsigned long sweeps = 3;
    unsigned long seed = 1;
    std::optional<std::string> readingsFile;
    bool trace = false;
    std::optional<std::string> csvFile;
    std::optional<std::string> svgFile;
    std::optional<std::string> library;
};

// One processing of the sub record: main puts mass into A and pressure into B. The mass is a
// double because recorded readings need not be whole numbers.
struct Reading {
    double mass;
    double pressure;
};

// relativeHeight is on a scale where mass 18 stands at 100, so H2 at 22.0 adds 1e-8 * 22 / 100 =
// 2.2e-9 Torr.
struct Peak {
    int mass;
    const char *name;
    double relativeHeight;
};

// An unbaked stainless-steel system at about 2e-8 Torr: water dominates,
// then hydrogen, N2/CO and CO2, with pump-oil hydrocarbons above mass 45.
const Peak residualGas[] = {
    {1, "H", 3.0},       {2, "H2", 22.0},     {12, "C", 1.2},
    {14, "N/CH2", 1.8},  {15, "CH3", 0.9},    {16, "O/CH4", 3.5},
    {17, "OH", 23.0},    {18, "H2O", 100.0},  {19, "H3O", 0.4},
    {20, "Ar++", 0.2},   {22, "CO2++", 0.15}, {27, "C2H3", 0.7},
    {28, "N2/CO", 16.0}, {29, "C2H5", 1.0},   {32, "O2", 1.1},
    {39, "C3H3", 0.5},   {40, "Ar", 0.6},     {41, "C3H5", 0.9},
    {43, "C3H7", 1.0},   {44, "CO2", 5.0},    {45, "CO2 (13C)", 0.06},
    {55, "C4H7", 0.45},  {57, "C4H9", 0.6},   {69, "C5H9", 0.25},
    {71, "C5H11", 0.2},  {83, "C6H11", 0.08}, {85, "C6H13", 0.07},
    {97, "C7H13", 0.04},
};
constexpr double water = 1.0e-8; // Torr at relative height 100

// A mass outside the table gives an empty string, not null, so printPeaks can pass the result
// straight to printf.
const char *peakName(int mass)
{
    for (const Peak &peak : residualGas)
        if (peak.mass == mass)
            return peak.name;
    return "";
}

// Writes to standard error, which keeps the message apart from the results on standard output.
[[noreturn]] void fail(int status, const std::string &message)
{
    std::cerr << "ostrel-sim: " << message << "\n";
    std::exit(status);
}

std::optional<unsigned long> wholeNumber(const std::string &text,
                                         unsigned long low, unsigned long high)
{
    // strtoul alone would accept leading blanks and signs, and would wrap "-1" round to a huge
    // number; letting only digits through rules that out.
    if (text.empty() || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    // On overflow strtoul returns the largest unsigned long, which is also the upper limit for
    // --seed, so only errno tells such a seed from a valid one.
    if (errno || value < low || value > high)
        return std::nullopt;
    return value;
}

// Works from left to right: the first mistake ends the program, --help ends it as soon as it is
// reached, and an option given twice keeps its last value.
Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; i++) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::cout << usage;
            std::exit(0);
        }
        if (option == "--trace") {
            options.trace = true;
            continue;
        }
        static const char *const valued[] = {"--nelm",     "--sweeps", "--seed",
                                             "--readings", "--csv",    "--svg",
                                             "--library"};
        // Checked before a value is looked for, so a misspelt last option is reported as unknown
        // and not as lacking a value. An option that takes a value must be in this table and in
        // the chain below, whose final else stands for --library.
        if (std::find(std::begin(valued), std::end(valued), option) ==
            std::end(valued))
            fail(usageError, "unknown option '" + option + "' (see --help)");
        if (i + 1 >= argc)
            fail(usageError, option + " needs a value (see --help)");
        // The next word is taken whatever it looks like: "--csv --svg" names a file called
        // "--svg".
        const std::string value = argv[++i];
        auto number = [&](unsigned long low, unsigned long high) {
            auto parsed = wholeNumber(value, low, high);
            if (!parsed)
                fail(usageError, option + " needs a whole number from " +
                                     std::to_string(low) + " to " +
                                     std::to_string(high) + ", not '" + value +
                                     "'");
            return *parsed;
        };
        if (option == "--nelm")
            options.nelm = static_cast<epicsUInt32>(number(2, maxChannels));
        else if (option == "--sweeps")
            options.sweeps = number(1, 100000);
        else if (option == "--seed")
            options.seed = number(0, std::numeric_limits<unsigned long>::max());
        else if (value.empty())
            fail(usageError, option + " needs a file name");
        else if (option == "--readings")
            options.readingsFile = value;
        else if (option == "--csv")
            options.csvFile = value;
        else if (option == "--svg")
            options.svgFile = value;
        else
            options.library = value;
    }
    return options;
}

// One sweep of the built-in gas: the same gas every sweep, over a noise
// floor drawn once from the seed.
std::vector<Reading> simulatedScan(const Options &options)
{
    std::mt19937_64 random(options.seed);
    // The logarithm of 3e-13 makes that pressure the median of the noise; the spread of 0.6 is a
    // factor of about 1.8 either way per standard deviation.
    std::lognormal_distribution<double> noise(std::log(3e-13), 0.6);
    std::vector<double> spectrum(options.nelm);
    // Channel 0 gets a draw too, so that the index is the mass. Draws go up from mass 0, so with
    // the same seed a larger nelm leaves the noise of the lower masses unchanged.
    for (double &pressure : spectrum)
        pressure = noise(random);
    // Peaks beyond the last channel are left out, which also keeps the index within the vector:
    // with nelm 40, masses 0 to 39 exist and argon at 40 is skipped.
    for (const Peak &peak : residualGas)
        if (peak.mass < static_cast<int>(options.nelm))
            spectrum[peak.mass] += water * peak.relativeHeight / 100.0;

    // Each sweep runs from mass 1 to nelm - 1, with no reading for channel 0; the defaults give 3
    // * 100 = 300 readings.
    std::vector<Reading> readings;
    for (unsigned long sweep = 0; sweep < options.sweeps; sweep++)
        for (epicsUInt32 mass = 1; mass < options.nelm; mass++)
            readings.push_back({double(mass), spectrum[mass]});
    return readings;
}

std::optional<double> finiteNumber(const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // *end catches trailing text such as "18x", ERANGE a number outside the range of a double, and
    // isfinite the words "nan" and "inf", which strtod accepts.
    if (text.empty() || *end != '\0' || errno == ERANGE ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Reads and checks the whole input; any malformed line ends the program.
std::vector<Reading> recordedReadings(const std::string &file)
{
    // Declared outside the branch because input may refer to it until the function returns; it
    // stays unopened when standard input is read.
    std::ifstream opened;
    if (file != "-") {
        opened.open(file);
        if (!opened)
            fail(usageError, "cannot read '" + file + "'");
    }
    std::istream &input = file == "-" ? std::cin : opened;
    const std::string shownName = file == "-" ? "<stdin>" : file;
    std::vector<Reading> readings;
    std::string line;
    // Counts blank and comment lines too, so the number in a message is the line's place in the
    // file.
    for (unsigned long number = 1; std::getline(input, line); number++) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        // With commas turned into blanks, "18,1e-8", "18 1e-8" and "18 , 1e-8" all split into the
        // same two words.
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.empty())
            continue;
        const std::string where =
            shownName + ":" + std::to_string(number) + ": ";
        if (words.size() != 2)
            fail(usageError, where + "expected a mass and a pressure, found " +
                                 std::to_string(words.size()) + " values");
        const auto mass = finiteNumber(words[0]);
        if (!mass)
            fail(usageError,
                 where + "mass '" + words[0] + "' is not a finite number");
        const auto pressure = finiteNumber(words[1]);
        if (!pressure)
            fail(usageError,
                 where + "pressure '" + words[1] + "' is not a finite number");
        // Only the form of the numbers has been checked: a negative or fractional mass, or one
        // beyond the last channel, goes on to the library as it is.
        readings.push_back({*mass, *pressure});
    }
    // The loop ends in the same way at the end of the input and on a read error; only the error
    // sets bad().
    if (input.bad())
        fail(usageError, "cannot read '" + shownName + "'");
    return readings;
}

std::string libraryPath(const Options &options)
{
    if (options.library)
        return *options.library;
    std::vector<char> self(4096);
    // readlink adds no terminating zero, so the string below is built from the returned length, or
    // left empty when the call fails.
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
    std::string program(self.data(), length > 0 ? size_t(length) : 0);
    // Keeps everything up to the last slash: /opt/bin/ostrel-sim gives /opt/bin/libOstrel.so. With
    // an empty program name, rfind returns npos, npos + 1 is 0, and the bare library name is left
    // for the loader to search for.
    return program.substr(0, program.rfind('/') + 1) + "libOstrel.so";
}

// A copy of the two sums taken when they were last written, for the heading of the SVG file.
struct Totals {
    double total;
    double highMass;
};

std::string scientific(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3e", value);
    return text;
}

void printPeaks(const double *spectrum, epicsUInt32 nelm)
{
    // Holds channel numbers rather than pressures, so sorting keeps each mass with its value.
    // Channels at zero or below are left out because they have no logarithm.
    std::vector<epicsUInt32> masses;
    for (epicsUInt32 mass = 0; mass < nelm; mass++)
        if (spectrum[mass] > 0.0)
            masses.push_back(mass);
    std::sort(masses.begin(), masses.end(),
              [&](auto a, auto b) { return spectrum[a] > spectrum[b]; });
    // Taking the smaller size means resize only ever shortens the list; a larger one would pad it
    // with channel 0.
    masses.resize(std::min<size_t>(masses.size(), 12));
    if (masses.empty())
        return;
    // The scale covers the five decades below the power of ten at or above the strongest peak. For
    // 2e-8 Torr, log10 is -7.70, so top is -7 and bottom -12; the position is 4.30 / 5 = 0.86, a
    // bar of 43 marks.
    const double top = std::ceil(std::log10(spectrum[masses.front()]));
    const double bottom = top - 5;
    constexpr int width = 50;
    std::printf("\nStrongest peaks (log scale, 1e%+.0f to 1e%+.0f Torr):\n",
                bottom, top);
    for (epicsUInt32 mass : masses) {
        const double position =
            (std::log10(spectrum[mass]) - bottom) / (top - bottom);
        // A peak more than five decades below the strongest gets a negative position; the clamp
        // makes it an empty bar, as a negative count would break the string constructor.
        const int bar =
            std::clamp(int(std::lround(position * width)), 0, width);
        std::printf("  %6u %-10s %s |%s\n", mass, peakName(int(mass)),
                    scientific(spectrum[mass]).c_str(),
                    std::string(bar, '#').c_str());
    }
}

void writeCsv(const std::string &file, const double *spectrum, epicsUInt32 nelm)
{
    std::ofstream out(file);
    out << "mass,pressure\n";
    char line[64];
    for (epicsUInt32 mass = 0; mass < nelm; mass++) {
        // Seventeen significant digits are enough to read the same double back.
        std::snprintf(line, sizeof line, "%u,%.17g\n", mass, spectrum[mass]);
        out << line;
    }
    // The stream keeps its error state, so this one test also notices a file that could not be
    // opened.
    if (!out)
        fail(1, "cannot write '" + file + "'");
}

void writeSvg(const std::string &file, const double *spectrum, epicsUInt32 nelm,
              const std::optional<Totals> &totals)
{
    // Both start at 1e-14, so the axis takes in that pressure whatever the data, and a spectrum
    // with no positive channel still has finite logarithms.
    double highest = 1e-14, lowest = 1e-14;
    for (epicsUInt32 mass = 0; mass < nelm; mass++)
        if (spectrum[mass] > 0.0) {
            highest = std::max(highest, spectrum[mass]);
            lowest = std::min(lowest, spectrum[mass]);
        }
    const int top = int(std::ceil(std::log10(highest)));
    // At least one decade lies between bottom and top, or y would divide by zero when highest and
    // lowest share a power of ten.
    const int bottom = std::min(top - 1, int(std::floor(std::log10(lowest))));
    const double left = 70, right = 20, above = 50, below = 50;
    const double plotWidth = 900, plotHeight = 360;
    const double barWidth = plotWidth / nelm;
    // Turns a pressure into an SVG height, which grows downwards: top maps to 50 and bottom to
    // 410. With top -7 and bottom -14, 1e-8 Torr lies at 50 + 360 / 7 = 101.4. Zero and negative
    // pressures go to the bottom, giving a bar of no height.
    auto y = [&](double pressure) {
        const double decade =
            pressure > 0.0
                ? std::clamp(std::log10(pressure), double(bottom), double(top))
                : bottom;
        return above + plotHeight * (top - decade) / (top - bottom);
    };

    std::ofstream out(file);
    char text[256];
    std::snprintf(text, sizeof text,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
                  "height=\"%.0f\" font-family=\"sans-serif\" "
                  "font-size=\"12\">\n",
                  left + plotWidth + right, above + plotHeight + below);
    out << text;
    out << "<title>Gas analyser spectrum</title>\n";
    // totals is empty when no reading led the library to write its sums.
    const std::string heading =
        totals ? "Total pressure " + scientific(totals->total) +
                     " Torr, masses 45 and up " + scientific(totals->highMass) +
                     " Torr"
               : "No sweep totals yet";
    std::snprintf(text, sizeof text,
                  "<text x=\"%.0f\" y=\"24\" font-size=\"15\">%s</text>\n",
                  left, heading.c_str());
    out << text;
    for (int decade = bottom; decade <= top; decade++) {
        const double lineY = y(std::pow(10.0, decade));
        std::snprintf(text, sizeof text,
                      "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" "
                      "stroke=\"#ddd\"/><text x=\"%.0f\" y=\"%.1f\" "
                      "text-anchor=\"end\">1e%d</text>\n",
                      left, left + plotWidth, lineY, lineY, left - 6, lineY + 4,
                      decade);
        out << text;
    }
    out << "<g fill=\"#2b6cb0\">\n";
    for (epicsUInt32 mass = 0; mass < nelm; mass++) {
        const double barTop = y(spectrum[mass]);
        // The width is printed with two decimals, so the minimum of 0.01 keeps bars from
        // vanishing: with 1000000 channels a bar would be 0.00072 wide and print as 0.00.
        std::snprintf(text, sizeof text,
                      "<rect class=\"bar\" x=\"%.2f\" y=\"%.2f\" "
                      "width=\"%.2f\" height=\"%.2f\"><title>mass %u: %s "
                      "Torr</title></rect>\n",
                      left + mass * barWidth, barTop,
                      std::max(barWidth * 0.8, 0.01),
                      above + plotHeight - barTop, mass,
                      scientific(spectrum[mass]).c_str());
        out << text;
    }
    out << "</g>\n";
    // The integer division gives steps in multiples of ten and keeps the labels few: 101 channels
    // are labelled every 10 masses, 1000 channels every 100.
    const epicsUInt32 step = std::max<epicsUInt32>(10, (nelm / 100) * 10);
    for (epicsUInt32 mass = 0; mass < nelm; mass += step) {
        std::snprintf(text, sizeof text,
                      "<text x=\"%.2f\" y=\"%.0f\" "
                      "text-anchor=\"middle\">%u</text>\n",
                      left + (mass + 0.5) * barWidth, above + plotHeight + 18,
                      mass);
        out << text;
    }
    std::snprintf(text, sizeof text,
                  "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">mass "
                  "(amu)</text>\n<text x=\"16\" y=\"%.0f\" "
                  "transform=\"rotate(-90 16 %.0f)\" "
                  "text-anchor=\"middle\">pressure (Torr)</text>\n</svg>\n",
                  left + plotWidth / 2, above + plotHeight + 40,
                  above + plotHeight / 2, above + plotHeight / 2);
    out << text;
    if (!out)
        fail(1, "cannot write '" + file + "'");
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    // All readings are read and checked before the library is loaded, so a malformed line ends the
    // program before any is processed.
    const std::vector<Reading> readings =
        options.readingsFile ? recordedReadings(*options.readingsFile)
                             : simulatedScan(options);

    std::string error;
    if (!standin::loadOstrel(libraryPath(options), error))
        fail(1, "cannot load the library: " + error);

    standin::Database db;
    const standin::SpectrumRecords records =
        db.addSpectrum("RGA:", options.nelm);
    // References, not copies: the loop sets the fields of the real sub record and reads the sums
    // that processing leaves in the two ai records.
    subRecord &scan = records.sub;
    const aiRecord &total = records.total;
    const aiRecord &highMass = records.high;
    if (db.initialise() != 0)
        fail(1, "InitArrayOut did not bind RGA:scan to RGA:spectrum");

    std::printf("ostrel-sim: %zu readings into a %u-channel spectrum\n",
                readings.size(), options.nelm);
    std::optional<Totals> totals;
    unsigned long sweep = 0;
    for (const Reading &reading : readings) {
        scan.a = reading.mass;
        scan.b = reading.pressure;
        scan.f = options.trace ? 1.0 : 0.0;
        // Processing returns no sign that a sweep has ended. A change in the count of delivered
        // link writes shows that this reading made the library write its sums; otherwise the loop
        // goes on without printing.
        const unsigned long writesBefore = standin::linkWritesDelivered();
        db.process(scan);
        if (standin::linkWritesDelivered() == writesBefore)
            continue;
        totals = Totals{total.val, highMass.val};
        std::printf("%ssweep %lu: total pressure %s Torr, masses 45 and up "
                    "%s Torr\n",
                    options.trace ? "\n" : "", ++sweep,
                    scientific(total.val).c_str(),
                    scientific(highMass.val).c_str());
    }

    // Fetched after the last reading, so the peaks and both files show the final spectrum,
    // including readings that came after the last totals.
    const double *values = standin::Database::values(records.waveform);
    printPeaks(values, options.nelm);
    if (options.csvFile)
        writeCsv(*options.csvFile, values, options.nelm);
    if (options.svgFile)
        writeSvg(*options.svgFile, values, options.nelm, totals);
    return 0;
}
