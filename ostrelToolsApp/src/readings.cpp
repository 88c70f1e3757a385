/*
 * Turns the bytes of a descriptor into mass and pressure pairs, and bytes or numbers into text for
 * messages. next() finds a line in the buffer, calls refill() when no complete line is there, and
 * hands the line to parseLine(), which tries a quick scan before the full parse. Blank lines and
 * comments are skipped inside next(). The unread bytes lie between begin_ and end_, and line_ must
 * be advanced before parsing, because the error messages and the checks special to the first line
 * use it.
 */
#include "readings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sim
{

namespace
{

constexpr size_t readSize = size_t(1) << 20;
constexpr size_t excerptBytes = 32;

bool isSpace(char c)
{
    // The carriage return counts as space, so lines ending in CR LF parse like the others; the
    // newline itself is cut off by next().
    return c == ' ' || c == '\t' || c == '\r';
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

const char *skipSpace(const char *at, const char *end)
{
    while (at < end && isSpace(*at))
        at++;
    return at;
}

// The usual line, two plain numbers and nothing odd, read in one scan;
// false leaves the line to the full parse, which also says what is wrong.
bool readPlainLine(const char *at, const char *end, Reading &reading)
{
    at = skipSpace(at, end);
    const auto mass = std::from_chars(at, end, reading.mass);
    if (mass.ec != std::errc())
        return false;
    at = skipSpace(mass.ptr, end);
    if (at < end && *at == ',')
        at = skipSpace(at + 1, end);
    // Without a separator the text 1-2 would pass as the two numbers 1 and -2.
    if (at == mass.ptr)
        return false;
    const auto pressure = std::from_chars(at, end, reading.pressure);
    if (pressure.ec != std::errc())
        return false;
    at = skipSpace(pressure.ptr, end);
    // from_chars also accepts inf and nan, so these are turned away here and the full parse words
    // the refusal.
    return (at == end || *at == '#') && std::isfinite(reading.mass) &&
           std::isfinite(reading.pressure);
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string exactText(double value)
{
    // The longest shortest form of a double takes 24 characters, such as -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string quoted(std::string_view text)
{
    if (text.size() <= excerptBytes)
        return "'" + printable(text) + "'";
    // The cut and the size count raw bytes, before escaping: a text of 40 bytes shows its first 32
    // and then "(40 bytes)".
    return "'" + printable(text.substr(0, excerptBytes)) + "...' (" +
           std::to_string(text.size()) + " bytes)";
}

ReadingReader::ReadingReader(int fd, std::string shownName, uint64_t byteLimit)
    : fd_(fd), shownName_(std::move(shownName)), unread_(byteLimit),
      buffer_(readSize + maxLineBytes)
{
}

ReadingReader::Status ReadingReader::next(Reading &reading)
{
    for (;;) {
        const char *start = buffer_.data() + begin_;
        const size_t buffered = end_ - begin_;
        // The search covers one byte more than the limit, so a line of exactly 4096 bytes still
        // finds its newline. If 4097 bytes hold none, the line is too long whatever follows.
        const char *newline = static_cast<const char *>(
            std::memchr(start, '\n', std::min(buffered, maxLineBytes + 1)));
        size_t length;
        size_t taken;
        if (newline) {
            length = size_t(newline - start);
            taken = length + 1;
        } else if (buffered > maxLineBytes) {
            line_++;
            lineError("line longer than " + std::to_string(maxLineBytes) +
                      " bytes");
            return failed;
        } else if (endOfFile_) {
            // Leftover bytes at the end form a last line that has no newline.
            if (buffered == 0)
                return endOfInput;
            length = taken = buffered;
        } else {
            if (!refill())
                return failed;
            continue;
        }
        // The line is taken before it is parsed, so a malformed one counts as consumed and a
        // further call goes on after it. The view passed to parseLine() stays valid because only
        // refill() moves the buffer, and that waits for a later pass of the loop.
        begin_ += taken;
        consumed_ += taken;
        line_++;
        switch (parseLine(std::string_view(start, length), reading)) {
        case readingLine:
            return gotReading;
        case malformedLine:
            return failed;
        case blankLine:
            break;
        }
    }
}

// Called with at most maxLineBytes buffered, so a whole read always fits.
bool ReadingReader::refill()
{
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // At least readSize bytes are free after the move, so zero here means the byte limit is spent.
    // That is treated as the end of the file, and a line cut by the limit is parsed as it stands.
    const size_t wanted =
        size_t(std::min<uint64_t>(buffer_.size() - end_, unread_));
    if (wanted == 0) {
        endOfFile_ = true;
        return true;
    }
    ssize_t got;
    // A read interrupted by a signal before it got any data is tried again rather than reported.
    do
        got = ::read(fd_, buffer_.data() + end_, wanted);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        error_ = "cannot read " + shownName_ + ": " + std::strerror(errno);
        return false;
    }
    if (got == 0)
        endOfFile_ = true;
    end_ += size_t(got);
    unread_ -= uint64_t(got);
    return true;
}

ReadingReader::LineStatus ReadingReader::lineError(const std::string &what)
{
    error_ = shownName_ + ":" + std::to_string(line_) + ": " + what;
    return malformedLine;
}

ReadingReader::LineStatus ReadingReader::parseLine(std::string_view line,
                                                   Reading &result)
{
    if (line_ == 1) {
        if (startsWith(line, "\xEF\xBB\xBF"))
            line.remove_prefix(3);
        else if (startsWith(line, "\xFF\xFE") || startsWith(line, "\xFE\xFF"))
            return lineError("UTF-16 text (it starts with a UTF-16 byte-order "
                             "mark); readings must be ASCII or UTF-8");
    }
    // A failed quick scan may already have written to result; that does no harm, as the full parse
    // sets both members again before it returns readingLine.
    if (readPlainLine(line.data(), line.data() + line.size(), result))
        return readingLine;
    line = line.substr(0, line.find('#'));

    // Values are separated by white space, by one comma, or by both.
    std::string_view fields[2];
    size_t count = 0;
    size_t at = 0;
    auto skipSpace = [&] {
        while (at < line.size() && isSpace(line[at]))
            at++;
    };
    skipSpace();
    bool wantValue = false;
    while (at < line.size()) {
        const size_t first = at;
        while (at < line.size() && !isSpace(line[at]) && line[at] != ',')
            at++;
        // Nothing was scanned, so a comma stands where a value should, as in ",5" or "18,,5". A
        // comma after the last value is caught after the loop through wantValue.
        if (at == first)
            return lineError(
                "expected a mass and a pressure, found an empty value");
        if (count < 2)
            fields[count] = line.substr(first, at - first);
        // Counting goes on past the two stored fields so that the message can give the real number
        // of values.
        count++;
        skipSpace();
        wantValue = at < line.size() && line[at] == ',';
        if (wantValue) {
            at++;
            skipSpace();
        }
    }
    if (wantValue)
        return lineError(
            "expected a mass and a pressure, found an empty value");
    if (count == 0)
        return blankLine;
    // A heading is accepted on the first line only, and only with these exact words.
    if (line_ == 1 && count == 2 && fields[0] == "mass" &&
        fields[1] == "pressure")
        return blankLine;
    if (count != 2)
        return lineError("expected a mass and a pressure, found " +
                         std::to_string(count) +
                         (count == 1 ? " value" : " values"));
    if (!number("mass", fields[0], result.mass) ||
        !number("pressure", fields[1], result.pressure))
        return malformedLine;
    return readingLine;
}

bool ReadingReader::number(const char *what, std::string_view text,
                           double &value)
{
    const char *first = text.data();
    const char *last = first + text.size();
    // from_chars refuses a leading plus, so one is skipped. In "+-5" it is kept, since skipping it
    // would let the text pass as -5.
    if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-')
        first++;
    const auto [end, status] = std::from_chars(first, last, value);
    auto refuse = [&](const char *why) {
        lineError(std::string(what) + " " + quoted(text) + why);
        return false;
    };
    // The check for leftover text comes before the range check, so 1e999x is reported as not a
    // number rather than as out of range.
    if (status == std::errc::invalid_argument || end != last)
        return refuse(" is not a number");
    if (status == std::errc::result_out_of_range) {
        // Too small rounds to the nearest double, as strtod rounds it.
        char copy[maxLineBytes + 1];
        // from_chars leaves value unset when out of range, so strtod decides: 1e-400 becomes 0 and
        // is kept, 1e400 becomes infinite and is refused. strtod needs a terminated string, which
        // the view is not; a field is never longer than its line, so the copy fits.
        std::memcpy(copy, first, size_t(last - first));
        copy[last - first] = '\0';
        value = std::strtod(copy, nullptr);
        if (!std::isfinite(value))
            return refuse(" is out of the range of a double");
    }
    if (!std::isfinite(value))
        return refuse(" is not a finite number");
    return true;
}

} // namespace sim
