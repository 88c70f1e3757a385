// Reads "mass pressure" lines from a file descriptor, a buffer at a time,
// with a bound on the length of a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace sim
{

struct Reading {
    double mass;
    double pressure;
};

constexpr size_t maxLineBytes = 4096;

// The text with backslashes doubled and non-printable or non-ASCII bytes
// written as \xHH.
std::string printable(std::string_view text);
// printable() in single quotes, cut to a short excerpt when long.
std::string quoted(std::string_view text);
// The shortest text that reads back as the same double.
std::string exactText(double value);

class ReadingReader
{
  public:
    enum Status { gotReading, endOfInput, failed };

    // Reads fd (not owned) from its current offset, at most byteLimit bytes;
    // shownName names the input in messages.
    ReadingReader(int fd, std::string shownName,
                  uint64_t byteLimit = std::numeric_limits<uint64_t>::max());

    Status next(Reading &reading);

    // After failed: "NAME:LINE: what is wrong" or "cannot read NAME: why".
    const std::string &error() const
    {
        return error_;
    }
    // Bytes of the input taken up by the lines returned so far.
    uint64_t bytesConsumed() const
    {
        return consumed_;
    }
    uint64_t lineNumber() const
    {
        return line_;
    }

  private:
    enum LineStatus { blankLine, readingLine, malformedLine };
    bool refill();
    LineStatus parseLine(std::string_view line, Reading &reading);
    LineStatus lineError(const std::string &what);
    bool number(const char *what, std::string_view text, double &value);

    int fd_;
    std::string shownName_;
    uint64_t unread_;
    std::vector<char> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool endOfFile_ = false;
    uint64_t consumed_ = 0;
    uint64_t line_ = 0;
    std::string error_;
};

} // namespace sim
