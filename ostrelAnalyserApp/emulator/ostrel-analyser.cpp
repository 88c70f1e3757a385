// ostrel-analyser: a mass-scanning gas analyser on a TCP port, speaking a
// line-oriented ASCII protocol in one of two dialects (a stream of readings,
// or a sweep per reply), for trying and testing the module's analyser
// driver without an instrument. It scans the simulated
// residual gas of residualGas.h or replays a recorded scan, and misbehaves
// on request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelVersion.h"

#include "options.h"
#include "ostrelGasLibrary.h"
#include "readings.h"
#include "residualGas.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Exit status for bad options and for input refused before the port is opened: the gas library,
// the first mixture, the recorded scan. Status 1 is for the port itself and for faults once the
// emulator runs, such as a failed poll or a recorded scan that can no longer be read.
constexpr int usageError = 2;
constexpr const char *version = OSTREL_VERSION_STRING;
// Counts the bytes before the LF, a CR included. A line of 256 bytes is still carried out; the
// 257th byte turns it into an overlong one, answered with ERR when its LF comes.
constexpr size_t maxCommandBytes = 256;
// Output is made only while less than this is waiting for the client, and
// commands are read only while few replies are pending: a client that does
// not read cannot make the emulator grow.
constexpr size_t outputHighWater = 64 * 1024;
// Checked before a read, not for each command, so one read of up to 4096 bytes can carry the queue
// past this. After that the socket is left alone until enough replies have gone out.
constexpr size_t maxPendingReplies = 64;
constexpr long maxMass = 1000000;
// A lower bound above zero keeps the period 1 / rate finite: 0.1 gives a reading every 10 s, and
// the upper bound of 1e6 gives one every microsecond.
constexpr double minRate = 0.1;
constexpr double maxRate = 1e6;

// The ranges and defaults here are typed out by hand. They must be kept equal to maxMass, minRate
// and maxRate, to the bounds in parseOptions, and to the initial values in Options and Session.
const char usage[] =
    R"(Usage: ostrel-analyser --port N [options]

A gas analyser on TCP 127.0.0.1:N, one client at a time (a new connection
takes over and the old one is closed). Commands and replies are lines ending
in LF (CR LF accepted):
  ID?                     -> ID ostrel-analyser VERSION (the module's)
  SCAN 1 | SCAN 0 | SCAN? -> SCAN 1|0   start (from the first mass, or the
                                        start of the file) or stop scanning
  FIRST n | FIRST?        -> FIRST n    first mass of a sweep (0-1000000,
                                        at most LAST)
  LAST n | LAST?          -> LAST n     last mass of a sweep (0-1000000,
                                        at least FIRST)
  RATE r | RATE?          -> RATE r     readings per second (0.1-1000000)
  MIXTURE text            -> MIXTURE text  with --mixture: the gas from the
                                        next reading on (a mixture as
                                        --mixture takes it, the instrument
                                        the same)
  anything else           -> ERR what is wrong
While scanning, one line per reading: R <mass> <pressure>, the mass as read
(shortest exact form), the pressure with 17 significant digits. A new
client finds it idle: SCAN 0, FIRST 1, LAST 100, RATE 100.

The sweep dialect (--dialect sweep) does not stream; the client asks for
each sweep, which takes (readings)/RATE seconds unless --flat-out:
  SWEEP?                  -> SWEEP <first> <step> <n> <p1> ... <pn>
the next sweep's n readings at masses first, first+step, ... (whole masses,
as the readings' masses round), or ERR once the scan has ended (--sweeps).
A recorded scan's readings go into one reply while their masses follow each
other at one step.

Options (--name=value or --name value):
  --port N            TCP port on 127.0.0.1 (1-65535; required)
  --readings FILE     replay a recorded scan (ostrel-sim's format, a regular
                      file) instead of the simulated gas: each pass sends
                      the readings whose mass rounds into FIRST..LAST
  --sweeps K          stop scanning (and send SCAN 0) after K sweeps, or K
                      passes through the file (default: endless)
  --seed S            seed of the simulated noise (default 1)
  --dialect D         stream (the default) or sweep (SWEEP? replies)
  --library FILE      with --mixture: the gas library (the format of
                      db/ostrelGasLibrary.txt)
  --mixture TEXT      simulate the spectrum of a mixture instead of the
                      residual gas: gas=pressure (Torr) for the
                      library's gases and mass:pressure for peaks no gas
                      explains, e.g. "N2=7.8e-10 O2=2.1e-10 58:2e-11";
                      each reading clean * (1 + NOISE * g1) + FLOOR * |g2|
  --mixture-file FILE the same, the mixture read from FILE, and read again
                      on SIGHUP: the gas from the next reading on (a
                      mixture it refuses keeps the one before)
  --noise R           the mixture's relative noise (0-1, default 0.01)
  --floor F           its noise floor, Torr (0-1, default 3e-13)
An instrument that differs from the library, with --mixture:
  --fragments MIN:MAX every peak but each gas's base peak off by a factor
                      1 + d or 1 - d, d uniform in MIN..MAX (0-1)
  --transmission T    the signal at mass m times 1 - T * (m - 28), at least
                      0.05 (0-0.009 per amu, default 0)
  --baseline B        Torr under every mass from 1 (0-1, default 0)
  --instrument-seed S seed of the fragments' deviations (default 1)
Misbehaviour, for tests (counted per connection):
  --flat-out          readings as fast as the client takes them (no RATE)
  --drop-after N      close the connection after N readings
  --stall-after N     after N readings, send nothing more on the connection
  --bad-every N       after every Nth reading, send one bad line as well
                      (sweep dialect: every Nth reply is bad)
  --bad-line KIND     that line: malformed (R <mass> <text>, the default;
                      a sweep with text for a pressure) or partial (a
                      reading cut short: R <mass>; a sweep cut in half)
  --late SECONDS      answer commands that much later (0-60)
  -h, --help          show this help

Exit status: 0 after SIGINT or SIGTERM, 1 the port cannot be opened, 2 bad
options.
)";

// Optional members tell an option that was not given from one given as 0: --drop-after 0 closes
// the connection before its first reading, while no --drop-after never closes it. With
// --mixture-file, mixture holds the text read at start, so later code need not care which of the
// two options it came from.
struct Options {
    bool help = false;
    int port = 0;
    std::optional<std::string> readingsFile;
    std::optional<unsigned long> sweeps;
    unsigned long seed = 1;
    bool flatOut = false;
    std::optional<unsigned long> dropAfter;
    std::optional<unsigned long> stallAfter;
    std::optional<unsigned long> badEvery;
    bool partialBadLine = false;
    double late = 0.0;
    bool sweepDialect = false;
    std::optional<std::string> library;
    std::optional<std::string> mixture;
    std::optional<std::string> mixtureFile;
    double noise = 0.01;
    double noiseFloor = residualGasNoiseFloor;
    OstrelInstrument instrument = {0, 0, 0, 0, 1};
};

// Being noreturn lets callers use an optional's value right after a check that ends here, without
// an else branch.
[[noreturn]] void fail(int status, const std::string &message)
{
    std::fprintf(stderr, "ostrel-analyser: %s\n", message.c_str());
    std::exit(status);
}

// Prints one line to standard output and flushes it, so that a program reading the output through
// a pipe sees each event when it happens. The format attribute has the compiler check the
// arguments as it does for printf.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...)
{
    std::fputs("ostrel-analyser: ", stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reads the whole of text as a number from low to high, or returns nothing. from_chars ignores the
// locale and takes neither leading blanks nor a plus sign, and the end must be the end of the
// text, so "1.5x" is refused.
std::optional<double> realNumber(std::string_view text, double low, double high)
{
    double value = 0.0;
    const char *last = text.data() + text.size();
    const auto [end, status] = std::from_chars(text.data(), last, value);
    // The range test is written as a negated "inside" because from_chars accepts "nan", for which
    // every comparison is false: value < low || value > high would let it through.
    if (text.empty() || status != std::errc() || end != last ||
        !(value >= low && value <= high))
        return std::nullopt;
    return value;
}

// A mixture's text from a file (at most 64 KiB, line ends as blanks).
bool readMixtureFile(const std::string &path, std::string &text,
                     std::string &error)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error =
            "--mixture-file " + sim::quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than the 64 KiB allowed: a file of 65536 bytes leaves the buffer short of full
    // and passes, while a longer one fills all 65537 and is refused without being read to its end.
    std::vector<char> buffer(65537);
    const size_t length = std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
    if (length == buffer.size()) {
        error = "--mixture-file " + sim::quoted(path) + ": above 64 KiB";
        return false;
    }
    text.assign(buffer.data(), length);
    // The parser gets a single line, so a file may list its gases one per line. The text is also
    // echoed in a log line, which line ends would break up.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return true;
}

// Works in two passes. The loop checks each value by itself and stores it; the checks after it
// compare options with each other, which has to wait until all were seen because they may come in
// any order.
Options parseOptions(int argc, char **argv)
{
    // The first list holds the options without a value, the second those with one. A name added to
    // the second needs its own branch below, because the last else takes whatever is left to be
    // --late.
    sim::OptionScanner scanner(
        argc, argv, {"--flat-out", "--help"},
        {"--port", "--readings", "--sweeps", "--seed", "--library", "--mixture",
         "--noise", "--floor", "--drop-after", "--stall-after", "--bad-every",
         "--bad-line", "--late", "--dialect", "--fragments", "--transmission",
         "--baseline", "--instrument-seed", "--mixture-file"});
    Options options;
    std::string option, value;
    while (scanner.next(option, value)) {
        // Returns at once, before the checks on combinations, so that --help works without --port.
        if (option == "--help") {
            options.help = true;
            return options;
        }
        if (option == "--flat-out") {
            options.flatOut = true;
            continue;
        }
        // Reads the current option's value as a whole number from low to high, or ends the program
        // with a message that names the option. It captures option and value by reference, so it
        // belongs to this turn of the loop.
        auto number = [&](unsigned long low, unsigned long high) {
            const auto parsed = sim::wholeNumber(value, low, high);
            if (!parsed)
                fail(usageError,
                     sim::wholeNumberError(option, low, high, value));
            return *parsed;
        };
        constexpr unsigned long most = 1000000000000UL;
        if (option == "--port") {
            options.port = int(number(1, 65535));
        } else if (option == "--readings") {
            if (value.empty())
                fail(usageError, "--readings needs a file name");
            options.readingsFile = value;
        } else if (option == "--sweeps") {
            options.sweeps = number(1, most);
        } else if (option == "--seed") {
            options.seed = number(0, ~0UL);
        } else if (option == "--library" || option == "--mixture") {
            if (value.empty())
                fail(usageError, option + " needs a value");
            (option == "--library" ? options.library : options.mixture) = value;
        } else if (option == "--noise" || option == "--floor") {
            const auto parsed = realNumber(value, 0.0, 1.0);
            if (!parsed)
                fail(usageError, option + " needs a number from 0 to 1, not " +
                                     sim::quoted(value));
            (option == "--noise" ? options.noise : options.noiseFloor) =
                *parsed;
        } else if (option == "--mixture-file") {
            // The file is read here so that one that cannot be read stops the start with status 2.
            // The path is kept as well, for the reload on SIGHUP.
            std::string text, error;
            if (!readMixtureFile(value, text, error))
                fail(usageError, error);
            options.mixtureFile = value;
            options.mixture = text;
        } else if (option == "--fragments") {
            // For "0.1:0.3" the parts are 0.1 and 0.3. Without a colon the first part is the whole
            // value and largest stays empty, so a lone number is refused, as is a range whose ends
            // are swapped.
            const size_t colon = value.find(':');
            const auto least = realNumber(value.substr(0, colon), 0.0, 1.0);
            const auto largest =
                colon == std::string::npos
                    ? std::nullopt
                    : realNumber(std::string_view(value).substr(colon + 1), 0.0,
                                 1.0);
            if (!least || !largest || *least > *largest)
                fail(usageError, "--fragments needs MIN:MAX, 0 <= MIN <= MAX "
                                 "<= 1, not " +
                                     sim::quoted(value));
            options.instrument.fragmentMin = *least;
            options.instrument.fragmentMax = *largest;
        } else if (option == "--transmission" || option == "--baseline") {
            const bool transmission = option == "--transmission";
            const auto parsed =
                realNumber(value, 0.0, transmission ? 0.009 : 1.0);
            if (!parsed)
                fail(usageError, option + " needs a number from 0 to " +
                                     (transmission ? "0.009" : "1") + ", not " +
                                     sim::quoted(value));
            (transmission ? options.instrument.transmission
                          : options.instrument.baseline) = *parsed;
        } else if (option == "--instrument-seed") {
            options.instrument.seed = number(0, 0xffffffffUL);
        } else if (option == "--drop-after") {
            options.dropAfter = number(0, most);
        } else if (option == "--stall-after") {
            options.stallAfter = number(0, most);
        } else if (option == "--bad-every") {
            options.badEvery = number(1, most);
        } else if (option == "--bad-line") {
            if (value != "malformed" && value != "partial")
                fail(usageError, "--bad-line needs malformed or partial, not " +
                                     sim::quoted(value));
            options.partialBadLine = value == "partial";
        } else if (option == "--dialect") {
            if (value != "stream" && value != "sweep")
                fail(usageError, "--dialect needs stream or sweep, not " +
                                     sim::quoted(value));
            options.sweepDialect = value == "sweep";
        } else {
            const auto seconds = realNumber(value, 0.0, 60.0);
            if (!seconds)
                fail(usageError, "--late needs seconds from 0 to 60, not " +
                                     sim::quoted(value));
            options.late = *seconds;
        }
    }
    // Asked only after the loop, so that a command line the scanner could not take is told apart
    // from one that simply came to its end.
    if (!scanner.error().empty())
        fail(usageError, scanner.error());
    if (options.port == 0)
        fail(usageError, "--port is required (see --help)");
    // given() is asked instead of the stored value because partialBadLine is false both by default
    // and after --bad-line malformed. The checks on --noise, --seed and the instrument's options
    // rest on the same reason.
    if (scanner.given("--bad-line") && !options.badEvery)
        fail(usageError, "--bad-line needs --bad-every (see --help)");
    // Both options fill options.mixture, the later one winning, so the clash can be seen only from
    // what was given on the command line.
    if (scanner.given("--mixture") && scanner.given("--mixture-file"))
        fail(usageError, "--mixture and --mixture-file exclude each other");
    if (options.mixture.has_value() != options.library.has_value())
        fail(usageError, "--mixture and --library go together (see --help)");
    if ((scanner.given("--noise") || scanner.given("--floor")) &&
        !options.mixture)
        fail(usageError, "--noise and --floor need --mixture (see --help)");
    if ((scanner.given("--fragments") || scanner.given("--transmission") ||
         scanner.given("--baseline") || scanner.given("--instrument-seed")) &&
        !options.mixture)
        fail(usageError, "--fragments, --transmission, --baseline and "
                         "--instrument-seed need --mixture (see --help)");
    if (options.mixture && options.readingsFile)
        fail(usageError, "--mixture and --readings exclude each other");
    if (scanner.given("--seed") && options.readingsFile)
        fail(usageError, "--seed has no effect with --readings (see --help)");
    return options;
}

// Where readings come from: each call gives the next reading of the scan,
// or reports the end of a sweep (a pass through the file).
class Source
{
  public:
    virtual ~Source() = default;
    // After reading, out holds a reading. After sweepEnd it must not be used: a recorded scan may
    // have left a reading outside the range in it. The value nothing means no reading this time,
    // though the scan has not ended, so the caller should ask again later.
    enum Result { reading, sweepEnd, nothing };
    // Restarts the scan at the first mass (the start of the file).
    virtual void restart() = 0;
    // The range is passed with each call instead of being stored, so the session stays the one
    // owner of FIRST and LAST. Whoever changes them also calls restart(), so that a sweep does not
    // mix two ranges.
    virtual Result next(long first, long last, sim::Reading &out) = 0;
    // Takes a new mixture; what is wrong, or empty.
    virtual std::string mixture(const std::string &)
    {
        return "MIXTURE: this analyser simulates no mixture (--mixture)";
    }
};

// A generated spectrum: masses first to last in turn, one reading each, and
// the end of a sweep after the last.
class SweptSource : public Source
{
  public:
    void restart() override
    {
        // -1 stands for "before the first mass", which no real mass can be since FIRST is at least
        // 0. Just the position is reset; the noise generators of the derived classes run on, so a
        // second scan does not repeat the first one's noise.
        mass = -1;
    }
    Result next(long first, long last, sim::Reading &out) override
    {
        if (first > last)
            return nothing;
        // With FIRST 1 and LAST 3 the calls give 1, 2, 3, sweepEnd, then 1 again. The end is a
        // call of its own because the callers count sweeps there. With FIRST equal to LAST each
        // reading is followed by a sweepEnd.
        if (mass < 0 || mass < first) {
            mass = first;
        } else if (mass >= last) {
            mass = -1;
            return sweepEnd;
        } else {
            mass++;
        }
        out = {double(mass), pressureAt(mass)};
        return reading;
    }

  private:
    virtual double pressureAt(long mass) = 0;
    long mass = -1;
};

// The residual gas of the table in residualGas.h. A fixed seed makes a run repeatable with the
// same library, and since one generator serves both distributions, adding or dropping a draw
// changes each reading after it.
class SimulatedGas : public SweptSource
{
  public:
    explicit SimulatedGas(unsigned long seed)
        : random(seed),
          floor(std::log(residualGasNoiseFloor), residualGasNoiseSpread),
          noise(0.0, 0.02)
    {
    }

  private:
    double pressureAt(long mass) override
    {
        // A mass without an entry in the table keeps a peak of 0 and shows the noise floor alone.
        // The heights are percentages relative to the water pressure, so an entry of 50 gives half
        // of it. The 2 % noise scales with the peak, whereas the floor is added on top and, being
        // lognormal, stays above zero.
        double peak = 0.0;
        for (const ResidualGasPeak &gas : residualGas)
            if (gas.mass == mass)
                peak = residualGasWaterPressure * gas.relativeHeight / 100.0;
        return peak * (1.0 + noise(random)) + floor(random);
    }

    std::mt19937_64 random;
    std::lognormal_distribution<double> floor;
    std::normal_distribution<double> noise;
};

// The spectrum of a mixture of a gas library's gases, with the noise of
// ostrelMixtureReading (the example IOC's ostrelSimulateMixture shares it).
class MixtureGas : public SweptSource
{
  public:
    explicit MixtureGas(const Options &options)
        : instrument(options.instrument), noise(options.noise),
          noiseFloor(options.noiseFloor), state(options.seed)
    {
        // The order matters: the library is read, then changed into the instrument's own, and only
        // then is the mixture parsed and its spectrum worked out from it. clean must have its size
        // before take() fills it.
        char error[ostrelGasErrorSize];
        if (!ostrelGasLibraryRead(options.library->c_str(), &library, error,
                                  sizeof error))
            fail(usageError, sim::printable(error));
        ostrelInstrumentLibrary(&instrument, &library);
        clean.resize(ostrelGasMaxMass + 1);
        const std::string refused = take(*options.mixture, "--mixture");
        if (!refused.empty())
            fail(usageError, refused);
    }

    std::string mixture(const std::string &text) override
    {
        return take(text, "MIXTURE");
    }

  private:
    // The mixture of text in place of the one before; "NAME: what is
    // wrong", or empty.
    std::string take(const std::string &text, const char *name)
    {
        // Parsed into a local first, so that a refused text returns before clean is touched and
        // the gas before it goes on. The spectrum is computed once here, which leaves pressureAt a
        // lookup and the noise. The baseline comes after the spectrum because it is applied to the
        // finished values.
        OstrelMixture parsed;
        char error[ostrelGasErrorSize];
        if (!ostrelMixtureParse(&library, text.c_str(), name, &parsed, error,
                                sizeof error))
            return sim::printable(error);
        ostrelMixtureSpectrumOf(&library, &parsed, clean.data(),
                                int(clean.size()));
        ostrelInstrumentBaseline(&instrument, clean.data(), int(clean.size()));
        return "";
    }

    double pressureAt(long mass) override
    {
        // FIRST and LAST may go up to maxMass, beyond the end of the table. Those masses read as 0
        // before the noise instead of indexing past the vector.
        const double y = mass < long(clean.size()) ? clean[size_t(mass)] : 0.0;
        return ostrelMixtureReading(y, noise, noiseFloor, &state);
    }

    OstrelGasLibrary library; // the instrument's
    OstrelInstrument instrument;
    std::vector<double> clean; // by mass
    double noise;
    double noiseFloor;
    unsigned long state;
};

// Replays a file pass by pass through one descriptor, with a new reader for each pass. An empty
// reader means that the next call starts at the top of the file, which is how both restart() and
// the end of a pass rewind.
class RecordedScan : public Source
{
  public:
    RecordedScan(int fd, std::string name, uint64_t bytes)
        : fd(fd), name(std::move(name)), bytes(bytes)
    {
    }
    void restart() override
    {
        reader.reset();
    }
    Result next(long first, long last, sim::Reading &out) override
    {
        // Bounds one call to 1000 readings outside the range. Without it a long file with few
        // masses in FIRST..LAST would hold up the loop in run(), and with it commands, new
        // connections and signals.
        for (int skipped = 0; skipped < 1000; skipped++) {
            if (!reader) {
                // The descriptor is shared with the check in openRecordedScan and with earlier
                // passes, which leave its position where they stopped reading. A new reader
                // therefore has to be preceded by the seek.
                if (lseek(fd, 0, SEEK_SET) < 0)
                    fail(1,
                         "cannot read " + name + ": " + std::strerror(errno));
                reader.emplace(fd, name, bytes);
            }
            const auto status = reader->next(out);
            // The file passed its check at start, so a failure here means it changed or became
            // unreadable since. The program ends with status 1 instead of sending part of a scan
            // as if it were whole.
            if (status == sim::ReadingReader::failed)
                fail(1, reader->error());
            if (status == sim::ReadingReader::endOfInput) {
                reader.reset();
                return sweepEnd;
            }
            // The mass as ArrayOut rounds it.
            const double rounded = std::trunc(out.mass + 0.5);
            if (rounded >= double(first) && rounded <= double(last))
                return reading;
        }
        return nothing; // come back later: a long stretch out of range
    }

  private:
    int fd;
    std::string name;
    uint64_t bytes;
    std::optional<sim::ReadingReader> reader;
};

// Reads the whole file once before the port is opened, so that a bad line anywhere in it is
// reported at start with status 2 and not in the middle of a client's scan. The descriptor stays
// open and goes to the RecordedScan.
std::unique_ptr<Source> openRecordedScan(const std::string &file)
{
    const std::string shown = sim::printable(file);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        fail(usageError, "cannot read " + shown + ": " + std::strerror(errno));
    // A pipe or terminal cannot be rewound, which each new pass needs.
    if (!S_ISREG(status.st_mode))
        fail(usageError, "--readings needs a regular file, not " + shown);
    sim::ReadingReader check(fd, shown);
    sim::Reading reading;
    sim::ReadingReader::Status result;
    uint64_t count = 0;
    while ((result = check.next(reading)) == sim::ReadingReader::gotReading)
        count++;
    if (result == sim::ReadingReader::failed)
        fail(usageError, check.error());
    if (count == 0)
        fail(usageError, "no readings in " + shown);
    say("replaying %" PRIu64 " readings of %s", count, shown.c_str());
    return std::make_unique<RecordedScan>(fd, shown, check.bytesConsumed());
}

// Set by the handlers and read by run(). A handler may interrupt the program anywhere, so it does
// no more than store into a volatile sig_atomic_t; printing and reading files are left to the main
// loop.
volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t reloadSignal = 0;

void onSignal(int signal)
{
    stopSignal = signal;
}

void onReload(int)
{
    reloadSignal = 1;
}

int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The tests stop at the first call that fails, so errno still belongs to it in the message.
    // SO_REUSEADDR has to come before bind, and lets the emulator restart while connections of the
    // last run linger in TIME_WAIT. The listener does not block because a client may be gone again
    // between poll and accept4.
    if (fd < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        fail(1, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                    std::strerror(errno));
    return fd;
}

// A reply waiting for its time. The queue is served strictly from the front, so answers keep the
// order of their commands even when a later one is due earlier: an ID? sent after a SWEEP? waits
// for the sweep.
struct Reply {
    Clock::time_point due;
    std::string line;
    // Lets queueReplies count a sweep's readings when it goes out, not when it is made. Ordinary
    // replies and bad sweeps carry 0.
    uint64_t readings = 0; // in a sweep reply
};

// The analyser's state as one client sees it: a new connection starts
// afresh.
struct Session {
    // -1 means that no client is connected. The methods that may close the session leave it so,
    // and run() tests it after them.
    int fd = -1;
    std::string peer;
    std::string input;
    bool discarding = false; // the rest of an overlong command line
    std::string output;
    std::deque<Reply> replies;
    bool scanning = false;
    long first = 1;
    long last = 100;
    double rate = 100.0;
    Clock::time_point nextReading;
    uint64_t readings = 0; // sent on this connection
    uint64_t badLines = 0;
    uint64_t sweeps = 0; // completed since SCAN 1 (sweep dialect: ever)
    bool ended = false;  // sweep dialect: --sweeps reached
    std::optional<sim::Reading> pending; // the start of the next reply
    uint64_t sweepReplies = 0;
    uint64_t queuedReadings = 0; // in sweep replies not yet sent
    bool stalled = false;
};

// One thread and one poll loop serve a single client. Bytes read become commands, commands put
// replies in a queue with a due time, and due replies and readings are appended to session.output,
// which flush() sends as far as the socket takes it. Only the source and totalReadings outlive a
// connection. The options are held by reference and must outlive the object.
class Analyser
{
  public:
    Analyser(const Options &options, std::unique_ptr<Source> source)
        : options(options), source(std::move(source))
    {
    }
    void run(int listener);
    // --mixture-file read again (SIGHUP).
    void reloadMixture();

  private:
    void accept(int listener);
    void close(const char *why, const char *detail = nullptr);
    void closeOnError(int error);
    void readCommands();
    void command(std::string_view line);
    void reply(std::string line, double later = 0.0, uint64_t readings = 0);
    void sweepReply();
    bool misbehaves();
    void produce(Clock::time_point now);
    void sendReading(const sim::Reading &reading);
    void queueReplies();
    void flush();
    int timeout(Clock::time_point now) const;

    const Options &options;
    std::unique_ptr<Source> source;
    Session session;
    uint64_t totalReadings = 0;
};

void Analyser::accept(int listener)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address),
                           &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The old client is closed only once the new connection has really been accepted, so a failed
    // accept4 leaves it undisturbed.
    if (session.fd >= 0)
        close("replaced by a new connection");
    const int on = 1;
    // Readings are short lines sent as they fall due. Nagle's algorithm would hold one back until
    // the line before it was acknowledged, which would bunch them and spoil the timing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    session = Session();
    session.fd = fd;
    session.peer =
        std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
    // The source is shared by successive clients, so it has to be put back to its start here or
    // the new one would begin in the middle of the sweep its predecessor left.
    source->restart();
    say("client %s connected", session.peer.c_str());
}

void Analyser::close(const char *why, const char *detail)
{
    ::close(session.fd);
    // The session's counts and peer are printed before the session is replaced by an empty one.
    // That also drops its queued replies and unsent output, so callers must not go on using
    // session data afterwards.
    say("client %s %s after %" PRIu64 " readings and %" PRIu64
        " bad lines%s%s%s",
        session.peer.c_str(), why, session.readings, session.badLines,
        detail ? " (" : "", detail ? detail : "", detail ? ")" : "");
    session = Session();
}

// A client that goes with readings unread (an IOC that exits while it
// streams) resets the connection: that is a disconnection, not a fault.
void Analyser::closeOnError(int error)
{
    const bool gone = error == ECONNRESET || error == EPIPE;
    close(gone ? "disconnected" : "failed", std::strerror(error));
}

void Analyser::reply(std::string line, double later, uint64_t readings)
{
    // Due times run from the moment the command was handled: --late for each answer, plus the time
    // a sweep takes. With --late 0.5 and a sweep of 100 readings at RATE 100 that is 1.5 s.
    session.replies.push_back(
        {Clock::now() +
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(options.late + later)),
         std::move(line), readings});
}

// --stall-after and --drop-after, before more readings go out: true when
// the session must send nothing more.
bool Analyser::misbehaves()
{
    // The connection stays open and silent, which to the client looks like an instrument that
    // hangs. The stall is tested before the drop, so with equal counts the stall wins.
    if (options.stallAfter && session.readings >= *options.stallAfter) {
        session.stalled = true;
        session.output.clear();
        session.replies.clear();
        say("client %s stalled after %" PRIu64 " readings",
            session.peer.c_str(), session.readings);
        return true;
    }
    if (options.dropAfter && session.readings >= *options.dropAfter) {
        // Sends what was made before the drop, as far as the socket takes it, so that the client
        // gets these lines before the connection closes.
        flush();
        close("dropped");
        return true;
    }
    return false;
}

// The sweep dialect's reply: the next readings whose rounded masses follow
// each other at one step, up to the end of a sweep.
void Analyser::sweepReply()
{
    if (session.ended)
        return reply("ERR the scan has ended");
    std::vector<double> pressures;
    long first = 0, step = 0;
    // tries counts the turns that bring no reading, and a turn with a reading leaves it alone. A
    // long sweep is thus not cut short, while a range in which the file has no mass ends in an ERR
    // after 100 such turns.
    for (int tries = 0; tries < 100;) {
        sim::Reading reading;
        // The reading that did not fit the reply before comes first, so that none is lost between
        // two replies.
        if (session.pending) {
            reading = *session.pending;
            session.pending.reset();
        } else {
            const Source::Result result =
                source->next(session.first, session.last, reading);
            if (result == Source::nothing) {
                tries++;
                continue;
            }
            if (result == Source::sweepEnd) {
                session.sweeps++;
                if (options.sweeps && session.sweeps >= *options.sweeps) {
                    session.ended = true;
                    say("scan ended after %" PRIu64 " sweeps, %" PRIu64
                        " readings to %s",
                        session.sweeps,
                        session.readings + session.queuedReadings +
                            pressures.size(),
                        session.peer.c_str());
                }
                // A sweep's end closes a reply that has readings. With none so far the next sweep
                // is tried, unless --sweeps has been reached. Readings gathered before that last
                // end are still sent, and the ERR comes with the next SWEEP?.
                if (!pressures.empty() || session.ended)
                    break;
                tries++;
                continue;
            }
        }
        const long mass = long(std::trunc(reading.mass + 0.5));
        const long count = long(pressures.size());
        // The second reading sets the step and the later ones must keep to it. Masses 10, 12, 14,
        // 15 give a reply of three readings from 10 at step 2, and 15 is kept as pending. A second
        // mass equal to or below the first leaves the step at 0, which ends the reply after one
        // reading.
        if (count == 1 && mass > first)
            step = mass - first;
        if (count == 0) {
            first = mass;
        } else if (step == 0 || mass != first + count * step) {
            session.pending = reading;
            break;
        }
        pressures.push_back(reading.pressure);
    }
    if (pressures.empty())
        return reply(session.ended ? "ERR the scan has ended"
                                   : "ERR no reading in FIRST..LAST");
    session.sweepReplies++;
    const bool bad =
        options.badEvery && session.sweepReplies % *options.badEvery == 0;
    size_t shown = pressures.size();
    // The header keeps the full count, so of 100 readings 50 follow an n of 100 and the client can
    // notice that the line is short. The malformed kind keeps all places and puts text in the
    // middle one.
    if (bad && options.partialBadLine)
        shown = pressures.size() / 2;
    std::string line = "SWEEP " + std::to_string(first) + " " +
                       std::to_string(step ? step : 1) + " " +
                       std::to_string(pressures.size());
    for (size_t i = 0; i < shown; i++) {
        char pressure[40];
        std::snprintf(pressure, sizeof pressure, " %.16e", pressures[i]);
        line += bad && !options.partialBadLine && i == shown / 2
                    ? " not-a-pressure"
                    : pressure;
    }
    if (bad)
        session.badLines++;
    // A bad reply does not count towards --drop-after and --stall-after, nor in the totals. In the
    // stream dialect the bad line is an extra one, and the reading before it does count.
    const uint64_t readings = bad ? 0 : pressures.size();
    session.queuedReadings += readings;
    reply(std::move(line),
          options.flatOut ? 0.0 : double(pressures.size()) / session.rate,
          readings);
}

void Analyser::command(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty())
        return;
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos
                                       ? std::string_view()
                                       : line.substr(space + 1);
    // A question is a single word ending in "?": "FIRST?" asks, "FIRST 5" sets, and "FIRST? 5" is
    // neither and ends as an unknown command.
    const bool query =
        space == std::string_view::npos && !name.empty() && name.back() == '?';
    const std::string_view asked = query ? name.substr(0, name.size() - 1) : "";
    if (query && asked == "ID") {
        reply(std::string("ID ostrel-analyser ") + version);
    } else if (query && asked == "SWEEP" && options.sweepDialect) {
        sweepReply();
    } else if (query ? asked == "SCAN" : name == "SCAN") {
        if (!query) {
            const auto on = sim::wholeNumber(value, 0, 1);
            if (!on)
                return reply("ERR SCAN needs 0 or 1, not " +
                             sim::quoted(value));
            if (*on && options.sweepDialect)
                return reply("ERR SCAN 1: this analyser sends a sweep per "
                             "SWEEP? (sweep dialect)");
            // SCAN 1 during a scan changes nothing and is just confirmed. After SCAN 0 it begins a
            // new scan at the first mass with the sweep count at zero; it does not resume the old
            // one.
            if (*on && !session.scanning) {
                source->restart();
                session.sweeps = 0;
                session.nextReading = Clock::now();
            }
            session.scanning = *on;
        }
        reply("SCAN " + std::to_string(session.scanning ? 1 : 0));
    } else if (query ? asked == "FIRST" || asked == "LAST"
                     : name == "FIRST" || name == "LAST") {
        const bool isFirst = (query ? asked : name) == "FIRST";
        long &mass = isFirst ? session.first : session.last;
        if (!query) {
            const auto parsed = sim::wholeNumber(value, 0, maxMass);
            if (!parsed)
                return reply("ERR " + std::string(isFirst ? "FIRST" : "LAST") +
                             " needs a mass from 0 to " +
                             std::to_string(maxMass) + ", not " +
                             sim::quoted(value));
            // The range stays ordered after each single command, so the order in which a client
            // moves it matters. From 1..100 to 200..300, LAST 300 has to come first, since FIRST
            // 200 would be above LAST 100; on the way down FIRST comes first.
            const long other = isFirst ? session.last : session.first;
            if (isFirst ? long(*parsed) > other : long(*parsed) < other)
                return reply(
                    "ERR " + std::string(isFirst ? "FIRST " : "LAST ") +
                    std::to_string(*parsed) +
                    (isFirst ? " is above LAST " : " is below FIRST ") +
                    std::to_string(other));
            mass = long(*parsed);
            source->restart(); // the next sweep has the new range
            // The kept reading was taken with the old range and may lie outside the new one.
            session.pending.reset();
        }
        reply((isFirst ? "FIRST " : "LAST ") + std::to_string(mass));
    } else if (query ? asked == "RATE" : name == "RATE") {
        if (!query) {
            const auto parsed = realNumber(value, minRate, maxRate);
            if (!parsed)
                return reply("ERR RATE needs readings per second from 0.1 "
                             "to 1000000, not " +
                             sim::quoted(value));
            session.rate = *parsed;
            // Makes the next reading due now. Otherwise a change from RATE 0.1 to a fast rate
            // would first sit out up to 10 s of the old period.
            session.nextReading = Clock::now();
        }
        reply("RATE " + sim::exactText(session.rate));
    } else if (name == "MIXTURE" && !query) {
        // The source decides: a mixture replaces its spectrum or says what is wrong, and the other
        // sources refuse. Neither the scan's position nor its sweep count changes, so the gas may
        // change in the middle of a sweep.
        const std::string refused = source->mixture(std::string(value));
        if (!refused.empty())
            return reply("ERR " + refused);
        reply("MIXTURE " + std::string(value));
    } else {
        reply("ERR unknown command " + sim::quoted(line));
    }
}

void Analyser::readCommands()
{
    char buffer[4096];
    // One read for each turn of the loop; what is left keeps poll reporting the socket as
    // readable. A result of 0 means that the client closed its side.
    const ssize_t got = ::read(session.fd, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        if (got == 0)
            close("disconnected");
        else
            closeOnError(errno);
        return;
    }
    // A stalled session still reads and throws the bytes away. That is how it notices the client
    // hanging up, and the input cannot pile up in the meantime.
    if (got < 0 || session.stalled)
        return;
    // Lines are put together in session.input across reads, since TCP may split or join them
    // anywhere. A command without its LF stays there until the rest arrives.
    for (ssize_t i = 0; i < got; i++) {
        const char c = buffer[i];
        if (c == '\n') {
            if (session.discarding)
                reply("ERR line longer than " +
                      std::to_string(maxCommandBytes) + " bytes");
            else
                command(session.input);
            session.input.clear();
            session.discarding = false;
        } else if (session.discarding) {
        } else if (session.input.size() >= maxCommandBytes) {
            // The rest of the line is dropped up to its LF and then answered with one ERR, so its
            // tail is not taken for a command of its own.
            session.discarding = true;
            session.input.clear();
        } else {
            session.input += c;
        }
    }
}

void Analyser::sendReading(const sim::Reading &reading)
{
    char pressure[40];
    // One digit before the point and 16 after it are 17 significant digits, enough to get the same
    // double back when the text is read.
    std::snprintf(pressure, sizeof pressure, "%.16e", reading.pressure);
    const std::string mass = sim::exactText(reading.mass);
    session.output += "R " + mass + " " + pressure + "\n";
    session.readings++;
    totalReadings++;
    // The bad line comes in addition to the reading and is not counted as one: with --bad-every 3
    // the client gets three good lines, then the bad one.
    if (options.badEvery && session.readings % *options.badEvery == 0) {
        session.output += options.partialBadLine
                              ? "R " + mass + "\n"
                              : "R " + mass + " not-a-pressure\n";
        session.badLines++;
    }
}

// Readings due by now, as many as the output allows.
void Analyser::produce(Clock::time_point now)
{
    // nextReading moves on by whole periods instead of being set from the clock, so lateness in
    // one turn does not add up and the average rate holds. At RATE 100 a delay of half a second is
    // made good with 50 readings at once; above one second the missed ones are given up.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / session.rate));
    // A client that fell behind does not get a burst to catch up.
    if (now - session.nextReading > std::chrono::seconds(1))
        session.nextReading = now;
    while (session.scanning && !session.stalled && session.fd >= 0 &&
           session.output.size() < outputHighWater &&
           (options.flatOut || session.nextReading <= now)) {
        if (misbehaves())
            return;
        sim::Reading reading;
        const Source::Result result =
            source->next(session.first, session.last, reading);
        if (result == Source::nothing) {
            // A recorded scan may be in a long stretch outside the range. Waiting one period
            // before asking again lets the main loop serve the client in between.
            session.nextReading = now + period;
            return;
        }
        // The end of a sweep uses up no period, so the first reading of the next sweep follows the
        // last one at the usual distance. SCAN 0 is sent here without being asked for, which tells
        // the client that the scan ended by itself.
        if (result == Source::sweepEnd) {
            session.sweeps++;
            if (options.sweeps && session.sweeps >= *options.sweeps) {
                session.scanning = false;
                session.output += "SCAN 0\n";
                say("scan ended after %" PRIu64 " sweeps, %" PRIu64
                    " readings to %s",
                    session.sweeps, session.readings, session.peer.c_str());
            }
            continue;
        }
        sendReading(reading);
        session.nextReading += period;
    }
}

// Replies that are due go out before readings made after them.
void Analyser::queueReplies()
{
    const auto now = Clock::now();
    while (!session.stalled && !session.replies.empty() &&
           session.replies.front().due <= now &&
           session.output.size() < outputHighWater) {
        const uint64_t readings = session.replies.front().readings;
        // Only replies that carry readings can trigger a drop or a stall, and the test comes
        // before they are sent. With --drop-after 10 and sweeps of 100 the first sweep goes out
        // whole and the connection closes when the second is due.
        if (readings && misbehaves())
            return;
        session.output += session.replies.front().line + "\n";
        session.readings += readings;
        session.queuedReadings -= readings;
        totalReadings += readings;
        session.replies.pop_front();
    }
}

void Analyser::flush()
{
    while (!session.output.empty()) {
        // May take just part of the output; the sent bytes are cut off and the rest is tried
        // again. EAGAIN means that the socket's buffer is full: the output stays, and run() asks
        // poll for POLLOUT. MSG_NOSIGNAL turns a vanished client into EPIPE instead of a signal.
        const ssize_t sent = ::send(session.fd, session.output.data(),
                                    session.output.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                closeOnError(errno);
            return;
        }
        session.output.erase(0, size_t(sent));
    }
}

// Milliseconds until something is due (-1: nothing).
int Analyser::timeout(Clock::time_point now) const
{
    std::optional<Clock::time_point> due;
    // A flat-out scan has no due time; there run() waits for the socket to become writable
    // instead.
    if (session.fd >= 0 && session.scanning && !session.stalled &&
        !options.flatOut)
        due = session.nextReading;
    if (!session.replies.empty() && !session.stalled)
        due = due ? std::min(*due, session.replies.front().due)
                  : session.replies.front().due;
    if (!due)
        return 1000;
    const auto wait =
        std::chrono::duration_cast<std::chrono::microseconds>(*due - now)
            .count();
    // Rounded up, so that 1500 microseconds give 2 ms: rounding down would wake the loop early and
    // have it poll with 0 until the reading is due. The cap of one second also bounds how long a
    // signal that arrives just before poll can go unnoticed.
    return wait <= 0 ? 0 : int(std::min<long long>((wait + 999) / 1000, 1000));
}

void Analyser::reloadMixture()
{
    std::string text, error;
    // The path is present whenever this runs, because main installs the SIGHUP handler only with
    // --mixture-file. A file that cannot be read or parsed is logged and the scan goes on with the
    // old gas, unlike at start, where it ends the program.
    if (!readMixtureFile(*options.mixtureFile, text, error)) {
        say("%s; the mixture stays", error.c_str());
        return;
    }
    error = source->mixture(text);
    if (!error.empty())
        say("%s; the mixture stays", error.c_str());
    else
        say("mixture from %s: %s", options.mixtureFile->c_str(), text.c_str());
}

void Analyser::run(int listener)
{
    while (!stopSignal) {
        if (reloadSignal) {
            // Cleared before the file is read, so that a SIGHUP arriving during the reload leads
            // to another one instead of being lost.
            reloadSignal = 0;
            reloadMixture();
        }
        // The session's descriptor is watched for input or output only as needed, though poll
        // reports errors and hang-ups regardless. revents starts at 0, so after an interrupted
        // poll neither descriptor looks ready.
        pollfd fds[2] = {{listener, POLLIN, 0}, {session.fd, 0, 0}};
        const bool connected = session.fd >= 0;
        if (connected) {
            if (session.replies.size() < maxPendingReplies)
                fds[1].events |= POLLIN;
            if (!session.output.empty() ||
                (options.flatOut && session.scanning))
                fds[1].events |= POLLOUT;
        }
        const int ready = poll(fds, connected ? 2 : 1, timeout(Clock::now()));
        if (ready < 0 && errno != EINTR)
            fail(1, std::string("poll: ") + std::strerror(errno));
        // The two branches exclude each other because accept() may replace the session, after
        // which fds[1] still describes the old connection. Input left waiting is reported again in
        // the next turn.
        if (ready > 0 && (fds[0].revents & POLLIN))
            accept(listener);
        else if (connected && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            readCommands();
        if (session.fd < 0)
            continue;
        // Replies are queued before readings are made, and both before one common flush. Either
        // step may close the session, hence the second test of fd; produce() does nothing then,
        // since an empty session is not scanning.
        queueReplies();
        produce(Clock::now());
        if (session.fd >= 0)
            flush();
    }
    if (session.fd >= 0)
        close("closed at exit");
    say("stopped by signal %d after %" PRIu64 " readings in all",
        int(stopSignal), totalReadings);
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    if (options.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    // The source is built before the port is opened, so a bad file or mixture ends the program
    // before a client can connect.
    std::unique_ptr<Source> source;
    if (options.readingsFile)
        source = openRecordedScan(*options.readingsFile);
    else if (options.mixture)
        source = std::make_unique<MixtureGas>(options);
    else
        source = std::make_unique<SimulatedGas>(options.seed);
    std::signal(SIGPIPE, SIG_IGN);
    // Value-initialised: no flags and an empty mask. poll returns EINTR after either signal, and
    // run() then sees stopSignal, closes the client and logs the total.
    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Without --mixture-file there is nothing to read again, and SIGHUP keeps the handling it had.
    if (options.mixtureFile) {
        struct sigaction reload {
        };
        reload.sa_handler = onReload;
        sigaction(SIGHUP, &reload, nullptr);
    }
    const int listener = listenOn(options.port);
    say("listening on 127.0.0.1:%d (%s)", options.port,
        options.readingsFile ? "recorded scan"
        : options.mixture    ? "simulated mixture"
                             : "simulated residual gas");
    Analyser(options, std::move(source)).run(listener);
    return 0;
}
