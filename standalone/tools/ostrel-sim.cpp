// ostrel-sim: feeds a simulated or recorded gas-analyser scan through the
// real libOstrel.so, loaded into the stand-in IOC host as an IOC loads it,
// and shows the sweep totals and the final spectrum.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "options.h"
#include "readings.h"
#include "residualGas.h"
#include "standinIoc.h"

namespace
{

// Turns options into one run of readings through the library and reports the outcome as text, CSV
// and SVG. main parses the options, opens and checks a recorded input, loads the library and binds
// the records; only then does it feed readings, each through feedReading, which processes the
// record and keeps the counts in Run. The summary, the peak list and the files are made afterwards
// from Run and the waveform's values. Errors end the process at once through fail with one of the
// statuses below, and all output goes through put and finish so that no failed write passes for
// success.
constexpr int outputError = 1; // also: the library cannot be loaded or bound
constexpr int usageError = 2;  // bad options or bad input
// Keeps the spectrum's memory within bounds, and labelStep and the bar arithmetic of the chart
// within 32 bits.
constexpr epicsUInt32 maxChannels = 1000000;
constexpr unsigned long maxSweeps = 100000;

// The limits and defaults are written out here by hand, so a change to maxChannels, maxSweeps or
// the defaults in Options has to be made here too.
const char usage[] =
    R"(Usage: ostrel-sim [options]

Feeds gas-analyser readings through libOstrel.so in a stand-in IOC: a sub
record bound by InitArrayOut to a waveform, processed by ArrayOut for each
reading, its sums written to two ai records.

Options (--name=value or --name value):
  --nelm N          mass channels of the spectrum waveform (2-1000000; 101)
  --sweeps K        sweeps of the built-in residual-gas scan (1-100000; 3)
  --seed S          seed of the built-in scan's noise floor (default 1)
  --readings FILE   replay recorded readings instead ('-': standard input):
                    one "mass pressure" per line, separated by white space
                    and/or one comma; '#' starts a comment; the CSV that
                    --csv writes is accepted. A regular file is checked
                    whole before anything is fed; a pipe or a terminal is
                    fed line by line as it arrives.
  --trace           set the sub record's F, so the library prints its trace
  --csv FILE        write the final spectrum as CSV (mass,pressure)
  --svg FILE        write the final spectrum as an SVG bar chart
  --library PATH    the library to load (default: libOstrel.so beside this
                    program)
  -h, --help        show this help

--sweeps and --seed cannot be combined with --readings. Exit status: 0 done,
1 a write failed or the library could not be used, 2 bad options or input.
)";

// An unset optional means the option was not given: no readings file selects the built-in scan,
// and no library selects the one beside the program.
struct Options {
    bool help = false;
    epicsUInt32 nelm = 101;
    unsigned long sweeps = 3;
    unsigned long seed = 1;
    std::optional<std::string> readingsFile;
    bool trace = false;
    std::optional<std::string> csvFile;
    std::optional<std::string> svgFile;
    std::optional<std::string> library;
};

// Gives an empty string, not null, for a mass without a name, so callers can print the result or
// test its first character.
const char *peakName(epicsUInt32 mass)
{
    for (const ResidualGasPeak &peak : residualGas)
        if (epicsUInt32(peak.mass) == mass)
            return peak.name;
    return "";
}

// Leaves through exit, which flushes stdout, so sweep lines already printed are kept. Callers rely
// on it not returning, for instance before they use an optional.
[[noreturn]] void fail(int status, const std::string &message)
{
    std::fprintf(stderr, "ostrel-sim: %s\n", message.c_str());
    std::exit(status);
}

// An error of 0 means the stream failed without setting errno; strerror would then report success,
// so a general text stands in.
[[noreturn]] void cannotWrite(const std::string &shownName, int error)
{
    fail(outputError, "cannot write " + shownName + ": " +
                          (error ? std::strerror(error) : "write error"));
}

// A stream whose every write is checked, through its final flush and close.
struct Output {
    // Nothing closes the stream by itself: finish has to be called once, after the last put.
    FILE *stream;
    std::string shownName;
};

__attribute__((format(printf, 2, 3))) void put(Output &out, const char *format,
                                               ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Cleared so that a number left by an earlier call cannot be reported as the cause of this
    // failure.
    errno = 0;
    const int written = std::vfprintf(out.stream, format, arguments);
    va_end(arguments);
    // The stream's error flag stays set, so an earlier failed write is caught here even if this
    // one only went into the buffer.
    if (written < 0 || std::ferror(out.stream))
        cannotWrite(out.shownName, errno);
}

// Small writes may sit in the buffer until now, so a full disk can first show here. The flush
// comes before the close so that the error flag can still be read; after the close the stream must
// not be used.
void finish(Output &out)
{
    errno = 0;
    if (std::fflush(out.stream) != 0 || std::ferror(out.stream))
        cannotWrite(out.shownName, errno);
    if (std::fclose(out.stream) != 0)
        cannotWrite(out.shownName, errno);
}

// Opening for writing empties an existing file at once, so a later failure leaves it incomplete.
Output create(const std::string &path)
{
    FILE *stream = std::fopen(path.c_str(), "w");
    if (!stream)
        cannotWrite(sim::printable(path), errno);
    return {stream, sim::printable(path)};
}

// F_GETFD only looks at the descriptor and changes nothing. EBADF is the answer for one that is
// not open, so any other error counts as open.
bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

Options parseOptions(int argc, char **argv)
{
    // The first list takes no value, the second needs one. A new option must be added here and to
    // the chain below, where whatever is not matched by name ends up as the library path.
    sim::OptionScanner scanner(argc, argv, {"--trace", "--help"},
                               {"--nelm", "--sweeps", "--seed", "--readings",
                                "--csv", "--svg", "--library"});
    Options options;
    std::string option, value;
    while (scanner.next(option, value)) {
        if (option == "--help") {
            // Returns at once, so options after --help and the checks on combinations are skipped;
            // a mistake before it still fails.
            options.help = true;
            return options;
        }
        if (option == "--trace") {
            options.trace = true;
            continue;
        }
        // Reads the current option's value. fail does not return, so the result is dereferenced
        // only when there is one.
        auto number = [&](unsigned long low, unsigned long high) {
            const auto parsed = sim::wholeNumber(value, low, high);
            if (!parsed)
                fail(usageError,
                     sim::wholeNumberError(option, low, high, value));
            return *parsed;
        };
        // The numeric options come before the test for an empty value and so report an empty
        // number in their own words. That test then covers all the options left, which take file
        // names.
        if (option == "--nelm")
            options.nelm = epicsUInt32(number(2, maxChannels));
        else if (option == "--sweeps")
            options.sweeps = number(1, maxSweeps);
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
    // The loop also ends when the scanner meets an error, so this has to be asked before the
    // options are used.
    if (!scanner.error().empty())
        fail(usageError, scanner.error());
    // Asks whether the option was given, not what its value is: --sweeps 3 is refused although 3
    // is the default.
    if (options.readingsFile)
        for (const char *simulationOnly : {"--sweeps", "--seed"})
            if (scanner.given(simulationOnly))
                fail(usageError, std::string(simulationOnly) +
                                     " has no effect with --readings (see "
                                     "--help)");
    // The chart is written after the CSV and would empty the same file first.
    if (options.csvFile && options.svgFile &&
        *options.csvFile == *options.svgFile)
        fail(usageError, "--csv and --svg name the same file");
    return options;
}

// For a program at /opt/bin/ostrel-sim this gives /opt/bin/libOstrel.so. If the link cannot be
// read the name is empty, rfind gives npos, npos + 1 wraps to 0 and the bare file name remains.
std::string libraryPath(const Options &options)
{
    if (options.library)
        return *options.library;
    std::vector<char> self(4096);
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
    // readlink adds no terminator, so the string is built from the returned length.
    std::string program(self.data(), length > 0 ? size_t(length) : 0);
    return program.substr(0, program.rfind('/') + 1) + "libOstrel.so";
}

std::string scientific(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3e", value);
    return text;
}

std::string counted(uint64_t count, const char *thing)
{
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

struct Totals {
    double total;
    double highMass;
};

// The records a reading passes through and what the run has seen so far.
struct Run {
    // Keeps references, so the database, the records and the output must outlive the run.
    // readMasses starts with one false entry for each channel, and its size is used later as NELM.
    Run(standin::Database &db, const standin::SpectrumRecords &records,
        bool trace, Output &out)
        : db(db), records(records), trace(trace ? 1.0 : 0.0), out(out),
          readMasses(records.waveform.nelm)
    {
    }
    standin::Database &db;
    const standin::SpectrumRecords &records;
    // 1 or 0, as a double because it is copied into the record's F field.
    double trace;
    Output &out;
    std::vector<bool> readMasses; // masses that have received a reading
    uint64_t stored = 0;
    uint64_t belowZero = 0;  // ignored: the mass rounds to below 0
    uint64_t beyondLast = 0; // ignored: it rounds to NELM or above
    unsigned long sweeps = 0;
    // Empty until a sweep's sums have been delivered; the chart's heading depends on that.
    std::optional<Totals> totals;
};

// Sends one reading through the record, then works out for itself where it went, since process
// returns only a status. The ranges here must match those of the library or the summary will be
// wrong.
void feedReading(Run &run, const sim::Reading &reading)
{
    subRecord &scan = run.records.sub;
    scan.a = reading.mass;
    scan.b = reading.pressure;
    scan.f = run.trace;
    // Taken before processing; a higher count afterwards shows that this reading made the library
    // deliver its sums.
    const unsigned long writesBefore = standin::linkWritesDelivered();
    if (run.db.process(scan) != 0)
        fail(outputError, "ArrayOut refused RGA:scan");

    // ArrayOut's mass: A + 0.5 truncated, stored when from 0 to NELM - 1.
    const double shifted = reading.mass + 0.5;
    // Truncation goes toward zero, so a mass of -1.4 gives -0.9 and lands in channel 0, while -1.5
    // gives -1 and is ignored. Written as a negation so that NaN is turned away here and never
    // reaches the cast below.
    if (!(shifted > -1.0)) {
        run.belowZero++;
    } else if (!(shifted < double(run.readMasses.size()))) {
        // With 101 channels a mass of 100.4 gives 100.9 and is stored in channel 100; 100.5 gives
        // 101 and is beyond the last.
        run.beyondLast++;
    } else {
        run.stored++;
        // The cast is within range only because both limits were tested above.
        run.readMasses[size_t(long(shifted))] = true;
    }

    // No link was written, so the sweep is still under way and there are no new sums to show.
    if (standin::linkWritesDelivered() == writesBefore)
        return;
    run.totals = Totals{run.records.total.val, run.records.high.val};
    // The sweep number goes up here and nowhere else, so it counts deliveries. With the trace on,
    // a blank line sets the message apart from what the library printed.
    put(run.out,
        "%ssweep %lu: total pressure %s Torr, masses 45 and up %s Torr\n",
        run.trace != 0.0 ? "\n" : "", ++run.sweeps,
        sim::exactText(run.totals->total).c_str(),
        sim::exactText(run.totals->highMass).c_str());
}

// The same gas every sweep, over a noise floor drawn once from the seed.
void feedSimulatedScan(Run &run, const Options &options)
{
    std::mt19937_64 random(options.seed);
    // The distribution takes the logarithm of its median, so half of the draws lie below
    // residualGasNoiseFloor.
    std::lognormal_distribution<double> noise(std::log(residualGasNoiseFloor),
                                              residualGasNoiseSpread);
    std::vector<double> spectrum(options.nelm);
    // Draws in order of mass, channel 0 included, so with the same seed a longer spectrum begins
    // with the same noise as a shorter one.
    for (double &pressure : spectrum)
        pressure = noise(random);
    // Peaks outside the spectrum are dropped and the others added on top of the noise.
    // relativeHeight is in percent of the water pressure, so 25 adds a quarter of it.
    for (const ResidualGasPeak &peak : residualGas)
        if (epicsUInt32(peak.mass) < options.nelm)
            spectrum[size_t(peak.mass)] +=
                residualGasWaterPressure * peak.relativeHeight / 100.0;
    // Feeds masses from 1 up to nelm - 1 in rising order; the noise drawn for channel 0 is not
    // fed.
    for (unsigned long sweep = 0; sweep < options.sweeps; sweep++)
        for (epicsUInt32 mass = 1; mass < options.nelm; mass++)
            feedReading(run, {double(mass), spectrum[mass]});
}

// A recorded input: a regular file is checked whole before the run feeds
// it (checkedBytes then holds what was checked); anything else is fed as it
// arrives.
struct Input {
    int fd;
    std::string shownName;
    bool live;
    off_t start = 0;
    // The highest value stands for no limit, which suits a live input whose length is unknown.
    uint64_t checkedBytes = std::numeric_limits<uint64_t>::max();
};

// Returns a descriptor placed where feeding must start. Every failure ends the program, so a
// returned Input can be read.
Input openInput(const std::string &file, bool stdinOpen)
{
    Input input{0, "<stdin>", true};
    if (file != "-") {
        input.shownName = sim::printable(file);
        input.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (!stdinOpen) {
        // main has put /dev/null in place of a closed standard input, which would look like an
        // empty recording. Setting the error by hand makes the check below report it.
        errno = EBADF;
        input.fd = -1;
    }
    auto cannotRead = [&](int error) {
        fail(usageError,
             "cannot read " + input.shownName + ": " + std::strerror(error));
    };
    struct stat status;
    if (input.fd < 0 || fstat(input.fd, &status) != 0)
        cannotRead(errno);
    // A folder can be opened for reading and would fail only at the first read, so it is refused
    // here.
    if (S_ISDIR(status.st_mode))
        cannotRead(EISDIR);
    input.live = !S_ISREG(status.st_mode);
    if (input.live)
        return input;

    // Standard input redirected from a file may already have been read in part, so the current
    // position is kept and not assumed to be 0.
    input.start = lseek(input.fd, 0, SEEK_CUR);
    if (input.start < 0)
        cannotRead(errno);
    sim::ReadingReader check(input.fd, input.shownName);
    sim::Reading reading;
    sim::ReadingReader::Status result;
    // The readings are thrown away; the pass only finds out whether every line can be read, so
    // that a bad last line stops the run before anything is fed.
    while ((result = check.next(reading)) == sim::ReadingReader::gotReading) {
    }
    if (result == sim::ReadingReader::failed)
        fail(usageError, check.error());
    // Limits the second pass to what was checked, so lines appended to the file in between are not
    // fed.
    input.checkedBytes = check.bytesConsumed();
    // The check left the descriptor at the end; without going back the second pass would find
    // nothing.
    if (lseek(input.fd, input.start, SEEK_SET) < 0)
        cannotRead(errno);
    return input;
}

void feedRecordedReadings(Run &run, const Input &input)
{
    sim::ReadingReader reader(input.fd, input.shownName, input.checkedBytes);
    sim::Reading reading;
    sim::ReadingReader::Status result;
    while ((result = reader.next(reading)) == sim::ReadingReader::gotReading)
        feedReading(run, reading);
    // A live input meets its bad lines only here, after earlier readings were fed. The sweep lines
    // already printed stay, but no summary or files follow.
    if (result == sim::ReadingReader::failed)
        fail(usageError, reader.error());
}

// Every reading was counted in exactly one of the three counters, so their sum is the number fed.
void printSummary(Run &run, const std::string &source)
{
    const uint64_t ignored = run.belowZero + run.beyondLast;
    const uint64_t readings = run.stored + ignored;
    if (readings == 0) {
        put(run.out, "ostrel-sim: no readings in %s\n", source.c_str());
        return;
    }
    if (ignored == 0) {
        put(run.out, "ostrel-sim: %s, %s\n",
            counted(readings, "reading").c_str(),
            readings == 1 ? "stored" : "all stored");
        return;
    }
    // The masses that round to below 0 or to NELM and above.
    std::string why;
    if (run.belowZero)
        why = "mass -1.5 or less: " + std::to_string(run.belowZero);
    // With 101 channels this reads "mass 100.5 or more", the first mass that rounds past channel
    // 100. The comma appears only when the other reason came first.
    if (run.beyondLast)
        why += (why.empty() ? "" : ", ") + std::string("mass ") +
               std::to_string(run.readMasses.size() - 1) +
               ".5 or more: " + std::to_string(run.beyondLast);
    put(run.out,
        "ostrel-sim: %s: %" PRIu64 " stored, %" PRIu64 " ignored (%s)\n",
        counted(readings, "reading").c_str(), run.stored, ignored, why.c_str());
}

// The masses that received a positive reading, strongest first.
std::vector<epicsUInt32> strongest(const double *spectrum,
                                   const std::vector<bool> &readMasses,
                                   size_t most)
{
    std::vector<epicsUInt32> masses;
    // Values of 0 or less are left out because the callers take logarithms of what is returned.
    for (epicsUInt32 mass = 0; mass < readMasses.size(); mass++)
        if (readMasses[mass] && spectrum[mass] > 0.0)
            masses.push_back(mass);
    // partial_sort needs its middle within the list, so the limit cannot exceed the number of
    // masses found.
    most = std::min(most, masses.size());
    std::partial_sort(masses.begin(), masses.begin() + long(most), masses.end(),
                      [&](epicsUInt32 a, epicsUInt32 b) {
                          return spectrum[a] > spectrum[b];
                      });
    masses.resize(most);
    return masses;
}

void printPeaks(Output &out, const double *spectrum,
                const std::vector<bool> &readMasses)
{
    const std::vector<epicsUInt32> masses = strongest(spectrum, readMasses, 12);
    if (masses.empty())
        return;
    // The scale covers the five decades below the power of ten at or above the strongest peak: for
    // 3e-9, whose logarithm is about -8.5, it runs from 1e-13 to 1e-8.
    const double top = std::ceil(std::log10(spectrum[masses.front()]));
    const double bottom = top - 5;
    constexpr int width = 50;
    put(out, "\nStrongest peaks (log scale, 1e%+.0f to 1e%+.0f Torr):\n",
        bottom, top);
    for (epicsUInt32 mass : masses) {
        // On a scale from 1e-13 to 1e-8, a peak of 1e-10 lies at 3 / 5 = 0.6 and gets 30 of the 50
        // marks.
        const double position =
            (std::log10(spectrum[mass]) - bottom) / (top - bottom);
        // Peaks below the scale would come out negative, which is no valid length for the string
        // of marks; they are listed with an empty bar.
        const int bar =
            std::clamp(int(std::lround(position * width)), 0, width);
        put(out, "  %6u %-10s %s |%s\n", mass, peakName(mass),
            scientific(spectrum[mass]).c_str(), std::string(bar, '#').c_str());
    }
}

void writeCsv(const std::string &file, const double *spectrum, epicsUInt32 nelm)
{
    Output out = create(file);
    put(out, "mass,pressure\n");
    // Writes every channel, also those that received no reading, so the rows always number nelm.
    for (epicsUInt32 mass = 0; mass < nelm; mass++)
        put(out, "%u,%s\n", mass, sim::exactText(spectrum[mass]).c_str());
    finish(out);
}

// 1, 2, 5, 10, 20, 50, ...: the smallest that needs at most a dozen labels.
epicsUInt32 labelStep(epicsUInt32 nelm)
{
    // For 101 channels 5 * 12 = 60 is too few and 10 * 12 = 120 is enough, so the step is 10. The
    // loop has no end condition because the products grow until one reaches nelm.
    for (epicsUInt32 decade = 1;; decade *= 10)
        for (epicsUInt32 factor : {1u, 2u, 5u})
            if (decade * factor * 12 >= nelm)
                return decade * factor;
}

// A log-scale bar chart of the masses that received a reading: at most
// maxBars bars (each the strongest reading of the masses it covers), at most
// nine decades, about ten mass labels, and the strongest peaks named.
void writeSvg(const std::string &file, const double *spectrum,
              const std::vector<bool> &readMasses,
              const std::optional<Totals> &totals)
{
    constexpr epicsUInt32 maxBars = 900;
    constexpr int maxDecades = 8;
    // The wide margin at the top leaves room for the upright names over the tallest bars.
    const double left = 70, right = 20, above = 100, below = 50;
    const double plotWidth = 900, plotHeight = 360;
    const epicsUInt32 nelm = epicsUInt32(readMasses.size());
    // Both divisions round up: 1000 channels give 2 masses for each bar and 500 bars, while 900 or
    // fewer give each mass its own bar.
    const epicsUInt32 massesPerBar = (nelm + maxBars - 1) / maxBars;
    const epicsUInt32 bars = (nelm + massesPerBar - 1) / massesPerBar;
    const double barWidth = plotWidth / bars;

    const std::vector<epicsUInt32> peaks = strongest(spectrum, readMasses, 8);
    // Stays empty for a bar whose masses have no positive reading, and such a bar is not drawn.
    std::vector<std::optional<epicsUInt32>> strongestInBar(bars);
    double lowest = std::numeric_limits<double>::infinity();
    for (epicsUInt32 mass = 0; mass < nelm; mass++) {
        if (!readMasses[mass] || !(spectrum[mass] > 0.0))
            continue;
        lowest = std::min(lowest, spectrum[mass]);
        std::optional<epicsUInt32> &bar = strongestInBar[mass / massesPerBar];
        if (!bar || spectrum[mass] > spectrum[*bar])
            bar = mass;
    }
    // Used for an empty chart, which still gets its axis and grid.
    int top = -7;
    int bottom = -14;
    if (!peaks.empty()) {
        // Readings from 2e-13 to 3e-9 give an axis from -13 to -8. If the weakest lies further
        // down, the axis stops maxDecades below the top.
        top = int(std::ceil(std::log10(spectrum[peaks.front()])));
        bottom =
            std::max(int(std::floor(std::log10(lowest))), top - maxDecades);
        // A single reading of exactly 1e-9 would make top and bottom both -9, and y would divide
        // by zero; this keeps at least one decade.
        bottom = std::min(bottom, top - 1);
    }
    // SVG counts downwards, so the top decade maps to the upper edge. Values below the axis are
    // held at its foot instead of running into the labels.
    auto y = [&](double decade) {
        decade = std::clamp(decade, double(bottom), double(top));
        return above + plotHeight * (top - decade) / (top - bottom);
    };
    // The whole-number division gives all masses of one bar the same position, the middle of that
    // bar.
    auto x = [&](epicsUInt32 mass) {
        return left + (mass / massesPerBar + 0.5) * barWidth;
    };

    Output out = create(file);
    put(out,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" "
        "height=\"%.0f\" font-family=\"sans-serif\" font-size=\"12\">\n"
        "<title>Gas analyser spectrum</title>\n",
        left + plotWidth + right, above + plotHeight + below);
    std::string heading = "No readings";
    if (totals)
        heading = "Total pressure " + scientific(totals->total) +
                  " Torr, masses 45 and up " + scientific(totals->highMass) +
                  " Torr";
    else if (!peaks.empty())
        heading = "No sweep totals yet";
    put(out, "<text x=\"%.0f\" y=\"24\" font-size=\"15\">%s</text>\n", left,
        heading.c_str());
    for (int decade = bottom; decade <= top; decade++)
        put(out,
            "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" "
            "stroke=\"#ddd\"/><text x=\"%.0f\" y=\"%.1f\" "
            "text-anchor=\"end\">1e%d</text>\n",
            left, left + plotWidth, y(decade), y(decade), left - 6,
            y(decade) + 4, decade);

    put(out, "<g fill=\"#2b6cb0\">\n");
    for (epicsUInt32 bar = 0; bar < bars; bar++) {
        if (!strongestInBar[bar])
            continue;
        const epicsUInt32 mass = *strongestInBar[bar];
        const double barTop = y(std::log10(spectrum[mass]));
        const double height = above + plotHeight - barTop;
        // A reading at or below the lowest decade has no height left to draw.
        if (height <= 0.0)
            continue;
        std::string what = "mass " + std::to_string(mass);
        // The last bar may cover fewer masses than the others: with 1001 channels in pairs it
        // holds mass 1000 alone, hence the min.
        if (massesPerBar > 1)
            what =
                "masses " + std::to_string(bar * massesPerBar) + " to " +
                std::to_string(std::min(nelm, (bar + 1) * massesPerBar) - 1) +
                ", strongest " + what;
        put(out,
            "<rect class=\"bar\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" "
            "height=\"%.2f\"><title>%s: %s Torr</title></rect>\n",
            left + bar * barWidth + barWidth * 0.1, barTop, barWidth * 0.8,
            height, what.c_str(), scientific(spectrum[mass]).c_str());
    }
    put(out, "</g>\n");

    // Peak names upright above their bars, none crowding a stronger one.
    std::vector<double> labelled;
    for (epicsUInt32 mass : peaks) {
        const double at = x(mass);
        // The peaks come strongest first, so the weaker one of two close names is dropped. With
        // 101 channels a bar is about 8.9 wide: neighbouring masses crowd each other, masses two
        // apart do not.
        if (std::any_of(labelled.begin(), labelled.end(), [&](double other) {
                return std::fabs(other - at) < 13;
            }))
            continue;
        labelled.push_back(at);
        const char *name = peakName(mass);
        put(out,
            "<text class=\"peak\" transform=\"translate(%.2f %.1f) "
            "rotate(-90)\" font-size=\"11\" dy=\"4\">%u%s%s</text>\n",
            at, y(std::log10(spectrum[mass])) - 4, mass, *name ? " " : "",
            name);
    }

    const epicsUInt32 step = labelStep(nelm);
    for (epicsUInt32 mass = 0; mass < nelm; mass += step)
        put(out,
            "<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"middle\">%u</text>\n",
            x(mass), above + plotHeight + 18, mass);
    put(out,
        "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">mass "
        "(amu)</text>\n<text x=\"16\" y=\"%.0f\" "
        "transform=\"rotate(-90 16 %.0f)\" "
        "text-anchor=\"middle\">pressure (Torr)</text>\n</svg>\n",
        left + plotWidth / 2, above + plotHeight + 40, above + plotHeight / 2,
        above + plotHeight / 2);
    finish(out);
}

} // namespace

int main(int argc, char **argv)
{
    // Over a file-size limit a write fails with EFBIG instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
    // Later files must not take the place of a closed standard stream.
    const bool stdinOpen = isOpen(0);
    const bool stdoutOpen = isOpen(1);
    // open takes the lowest free number, so going upwards from 0 each closed stream gets its own
    // place filled; any other number means that failed.
    for (int fd : {0, 1, 2})
        if (!isOpen(fd) && open("/dev/null", O_RDWR) != fd)
            return outputError;

    const Options options = parseOptions(argc, argv);
    Output out{stdout, "<stdout>"};
    // Descriptor 1 may now be /dev/null, where writes would succeed and the output vanish, so the
    // state noted earlier decides.
    if (!stdoutOpen)
        cannotWrite(out.shownName, EBADF);
    if (options.help) {
        put(out, "%s", usage);
        finish(out);
        return 0;
    }

    std::optional<Input> input;
    // Done before the library is loaded, so bad input ends with status 2 before any record exists.
    if (options.readingsFile)
        input = openInput(*options.readingsFile, stdinOpen);
    // Line buffering shows each sweep as it arrives even when stdout is a pipe. It must be set
    // before the first output to the stream.
    if (input && input->live)
        std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string error;
    // Has to come before initialise, which needs the library's functions to bind the record.
    if (!standin::loadOstrel(libraryPath(options), error))
        fail(outputError, "cannot load the library: " + error);
    standin::Database db;
    const standin::SpectrumRecords records =
        db.addSpectrum("RGA:", options.nelm);
    if (db.initialise() != 0)
        fail(outputError, "InitArrayOut did not bind RGA:scan to RGA:spectrum");

    Run run(db, records, options.trace, out);
    if (!input) {
        put(out,
            "ostrel-sim: %s of a simulated scan into a %u-channel "
            "spectrum\n",
            counted(options.sweeps, "sweep").c_str(), options.nelm);
        feedSimulatedScan(run, options);
    } else {
        put(out, "ostrel-sim: readings from %s into a %u-channel spectrum%s\n",
            input->shownName.c_str(), options.nelm,
            input->live ? ", fed as they arrive" : "");
        feedRecordedReadings(run, *input);
    }
    printSummary(run, input ? input->shownName : "the simulated scan");

    // Points into the waveform, which the database keeps, so it is read only while db is alive.
    const double *values = standin::Database::values(records.waveform);
    printPeaks(out, values, run.readMasses);
    if (options.csvFile)
        writeCsv(*options.csvFile, values, options.nelm);
    if (options.svgFile)
        writeSvg(*options.svgFile, values, run.readMasses, run.totals);
    // Checked before returning 0, because output still in the buffer could fail after main and go
    // unnoticed.
    finish(out);
    return 0;
}
