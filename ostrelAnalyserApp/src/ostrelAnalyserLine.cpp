/*
 * Turns one text line into a kind and the fields that go with it. The parser tries each tag in
 * turn, and the matching branch walks a single cursor through the numbers, each step leaving it
 * where the next begins. A line counts as malformed until its branch has accepted every field and
 * found nothing but blanks after the last number. Nothing is allocated: pressures go to the
 * caller's array and text points into the caller's line.
 */
#include "ostrelAnalyserLine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

/* The number at *at, which must start after at least one blank; *at moves
 * past it. strtod's own forms only (no leading sign of its own blanks). */
bool number(const char *&at, double &value)
{
    if (!isBlank(*at))
        return false;
    while (isBlank(*at))
        at++;
    if (!*at)
        return false;
    char *end = NULL;
    value = std::strtod(at, &end);
    // The number must end at a blank or the end of the line, so "12x" is refused rather than read
    // as 12.
    if (end == at || (*end && !isBlank(*end)))
        return false;
    at = end;
    return true;
}

bool atEnd(const char *at)
{
    while (isBlank(*at))
        at++;
    return *at == '\0';
}

/* The tag and, when it matches, the place after it. */
bool tagged(const char *line, const char *tag, const char *&rest)
{
    const size_t length = std::strlen(tag);
    // The tag must be a whole word: "RATE 5" does not match "R", because an A follows.
    if (std::strncmp(line, tag, length) != 0 ||
        (line[length] && !isBlank(line[length])))
        return false;
    rest = line + length;
    return true;
}

bool isFiniteNumber(double value)
{
    // NaN fails the first test; infinity minus infinity is NaN, so infinity fails the second.
    return value == value && value - value == 0.0;
}

ostrelLineKind sweep(const char *at, ostrelLine &parsed, double *pressures,
                     size_t capacity)
{
    double count;
    // The range test is negated so that a NaN count is refused too, and it precedes the conversion
    // to size_t. A count of 2.5 fails against its floor, 2.
    if (!number(at, parsed.first) || !number(at, parsed.step) ||
        !number(at, count) || !isFiniteNumber(parsed.first) ||
        !isFiniteNumber(parsed.step) ||
        !(count >= 0 && count <= double(capacity)) ||
        count != std::floor(count))
        return ostrelLineMalformed;
    parsed.count = size_t(count);
    // Pressures stored before a bad one stay in the array, so its contents mean something only
    // when a sweep is returned.
    for (size_t i = 0; i < parsed.count; i++)
        if (!number(at, pressures[i]))
            return ostrelLineMalformed;
    return atEnd(at) ? ostrelLineSweep : ostrelLineMalformed;
}

} // namespace

ostrelLineKind ostrelParseLine(char *line, ostrelLine &parsed,
                               double *pressures, size_t capacity)
{
    const size_t length = std::strlen(line);
    // Left in place, the CR would end up in the ID or ERR text and make a line's last number
    // malformed, as it is no blank here.
    if (length && line[length - 1] == '\r')
        line[length - 1] = '\0';
    parsed.kind = ostrelLineMalformed;
    parsed.text = "";
    const char *at = NULL;
    if (tagged(line, "R", at)) {
        if (number(at, parsed.mass) && number(at, parsed.pressure) &&
            atEnd(at) && isFiniteNumber(parsed.mass))
            parsed.kind = ostrelLineReading;
    } else if (tagged(line, "SWEEP", at)) {
        parsed.kind = sweep(at, parsed, pressures, capacity);
    } else if (tagged(line, "SCAN", at)) {
        if (number(at, parsed.value) && atEnd(at) &&
            (parsed.value == 0 || parsed.value == 1))
            parsed.kind = ostrelLineScan;
    } else if (tagged(line, "FIRST", at) || tagged(line, "LAST", at) ||
               tagged(line, "RATE", at)) {
        if (number(at, parsed.value) && atEnd(at) &&
            isFiniteNumber(parsed.value))
            parsed.kind = line[0] == 'F'   ? ostrelLineFirst
                          : line[0] == 'L' ? ostrelLineLast
                                           : ostrelLineRate;
    } else if (tagged(line, "ID", at) || tagged(line, "ERR", at)) {
        if (*at) {
            // Skips just one blank, so further ones stay in the text. It lives only as long as the
            // line's buffer.
            parsed.text = at + 1;
            parsed.kind = line[0] == 'I' ? ostrelLineId : ostrelLineError;
        }
    }
    return parsed.kind;
}

const char *ostrelLineKindName(ostrelLineKind kind)
{
    // Indexed by the enum's value, so the order must follow ostrelLineKind.
    static const char *const names[] = {"reading", "sweep", "SCAN",
                                        "FIRST",   "LAST",  "RATE",
                                        "ID",      "ERR",   "malformed"};
    return names[kind];
}
