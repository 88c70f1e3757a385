/* The gas library file: parsing, choosing gases, checking masses against
 * the spectrum, and the spectrum of a mixture. */
#include "ostrelGasLibrary.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

/* A token of one line: [begin, end). */
struct Token {
    // Points into the caller's text, which must outlive the token. No NUL follows the token, so
    // string functions need a bounded copy first.
    const char *begin;
    size_t length;
};

// Newlines are not listed because lines are already cut at '\n'. Counting '\r' as space lets files
// with CRLF line ends parse like any other.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The set leaves out ':', '=', ',', '#' and blanks, so a library name can always be written in a
// mixture or a list of names without being split. It also leaves out '?' and '.', which tokenText
// puts into altered text, so altered text cannot match a gas.
bool isNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

bool tokenIs(const Token &token, const char *word)
{
    // The length is compared first, so memcmp stays inside both strings and a mere prefix such as
    // "peak" does not match "peaks".
    return token.length == strlen(word) &&
           memcmp(token.begin, word, token.length) == 0;
}

/* The token as a C string in buffer, cut short (with "...") when it does
 * not fit; for messages and numbers. Bytes outside printable ASCII show as
 * '?', so that a message is one printable line. */
const char *tokenText(const Token &token, char *buffer, size_t size)
{
    size_t n = token.length < size - 1 ? token.length : size - 1;
    for (size_t i = 0; i < n; i++) {
        char c = token.begin[i];
        buffer[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    buffer[n] = '\0';
    // The dots overwrite the last three characters kept and the NUL. With a size of 48, a
    // 60-character token shows its first 44 characters and then "...".
    if (n < token.length && size > 4)
        strcpy(buffer + size - 4, "...");
    return buffer;
}

/* A finite number that is the whole token. */
bool parseNumber(const Token &token, double *value)
{
    char text[64];
    // Also keeps one byte free for the NUL: 63 characters is the longest number accepted. Longer
    // ones are refused, not cut, since a cut number could still parse as a different value.
    if (token.length == 0 || token.length >= sizeof text)
        return false;
    memcpy(text, token.begin, token.length);
    text[token.length] = '\0';
    char *end = 0;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    double v = strtod(text, &end);
    // The end test refuses trailing text such as "1.0x" and the finite test refuses "inf" and
    // "nan", which strtod itself accepts.
    if (end != text + token.length || errno == ERANGE || !isfinite(v))
        return false;
    *value = v;
    return true;
}

/* A whole number of decimal digits in [1, ostrelGasMaxMass]. */
bool parseMass(const char *begin, size_t length, int *mass)
{
    // Six digits are enough for 100000 and hold v to 999999, which fits even a 32-bit long, so the
    // loop below cannot overflow. Leading zeros count towards the six.
    if (length == 0 || length > 6)
        return false;
    long v = 0;
    for (size_t i = 0; i < length; i++) {
        if (begin[i] < '0' || begin[i] > '9')
            return false;
        v = v * 10 + (begin[i] - '0');
    }
    if (v < 1 || v > ostrelGasMaxMass)
        return false;
    *mass = static_cast<int>(v);
    return true;
}

/* A UTC time YYYY-MM-DDTHH:MM:SSZ, copied into stamp. */
bool parseStamp(const Token &token, char *stamp)
{
    // In this pattern 'd' stands for any digit and every other character for itself. It is 20
    // characters long, so stamp needs 21 bytes.
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (token.length != sizeof shape - 1)
        return false;
    for (size_t i = 0; i < token.length; i++) {
        char c = token.begin[i];
        if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : c != shape[i])
            return false;
    }
    // The copy is made only after the whole token matches, so a refused token leaves stamp as it
    // was. parseGas relies on stamp being "" until then.
    memcpy(stamp, token.begin, token.length);
    stamp[token.length] = '\0';
    return true;
}

// Carries what a message needs through the parsing functions: the current line, which
// ostrelGasLibraryParse advances, and the caller's error buffer, which is borrowed and not owned.
struct Parser {
    const char *fileName;
    int line;
    char *error;
    size_t errorSize;
};

// Always returns false, so a caller can report and fail in one statement. The format may use at
// most two %s and no other conversion; numbers have to be passed as text, as parseName does with a
// line number.
bool refuse(Parser &parser, const char *format, const char *a = "",
            const char *b = "")
{
    char cause[200];
    snprintf(cause, sizeof cause, format, a, b);
    snprintf(parser.error, parser.errorSize, "%s:%d: %s", parser.fileName,
             parser.line, cause);
    return false;
}

/* One line's tokens, up to the comment; false when there are too many. */
bool splitLine(const char *begin, const char *end, Token *tokens, int max,
               int *count)
{
    int n = 0;
    const char *p = begin;
    // A '#' ends the line's tokens even in the middle of a word: "28:100#base" gives the token
    // "28:100".
    while (p < end && *p != '#') {
        if (isSpace(*p)) {
            p++;
            continue;
        }
        const char *start = p;
        while (p < end && *p != '#' && !isSpace(*p))
            p++;
        // Tested only once a further token has been found, so exactly max tokens still pass. On
        // failure *count is not written.
        if (n == max)
            return false;
        tokens[n].begin = start;
        tokens[n].length = static_cast<size_t>(p - start);
        n++;
    }
    *count = n;
    return true;
}

// Splits at the first colon, so a second one ends up in the height and is refused there as not a
// number. The peak is checked against those already in gas but not added; parsePeaks does that.
bool parsePeak(Parser &parser, const OstrelGas &gas, const Token &token,
               OstrelPeak *peak)
{
    char text[48];
    tokenText(token, text, sizeof text);
    const char *colon =
        static_cast<const char *>(memchr(token.begin, ':', token.length));
    if (!colon)
        return refuse(parser, "unknown token '%s' in gas %s", text, gas.name);
    size_t massLength = static_cast<size_t>(colon - token.begin);
    if (!parseMass(token.begin, massLength, &peak->mass))
        return refuse(parser,
                      "peak '%s' of gas %s: mass is not a whole number "
                      "from 1 to 100000",
                      text, gas.name);
    // What follows the colon may be empty, as in "28:", and parseNumber refuses that because its
    // length is 0.
    Token height = {colon + 1, token.length - massLength - 1};
    if (!parseNumber(height, &peak->height))
        return refuse(parser,
                      "peak '%s' of gas %s: height is not a finite number",
                      text, gas.name);
    if (peak->height < 0)
        return refuse(parser, "peak '%s' of gas %s: negative height", text,
                      gas.name);
    // Each mass may appear once because ostrelMixtureSpectrum adds up all peaks: two entries for
    // one mass would silently sum instead of one replacing the other.
    for (int i = 0; i < gas.peakCount; i++)
        if (gas.peaks[i].mass == peak->mass)
            return refuse(parser, "peak '%s' of gas %s: mass given twice", text,
                          gas.name);
    return true;
}

/* "gas NAME": the line's start and a name not in the library yet. */
bool parseName(Parser &parser, const Token *tokens, int count,
               const OstrelGasLibrary &library, OstrelGas *gas)
{
    char text[48];
    // Reads tokens[0] without looking at count, so the caller must have skipped lines with no
    // tokens.
    if (!tokenIs(tokens[0], "gas"))
        return refuse(parser, "unknown token '%s' (a line starts with 'gas')",
                      tokenText(tokens[0], text, sizeof text));
    if (count < 2)
        return refuse(parser, "'gas' without a name");
    const Token &name = tokens[1];
    tokenText(name, text, sizeof text);
    for (size_t i = 0; i < name.length; i++)
        if (!isNameChar(name.begin[i]))
            return refuse(parser,
                          "gas name '%s' has a character other than a "
                          "letter, digit, '_', '+' or '-'",
                          text);
    // Comes before the copy, which needs room for the name and its NUL in ostrelGasMaxName bytes.
    if (name.length >= ostrelGasMaxName)
        return refuse(parser, "gas name '%s' is longer than 31 characters",
                      text);
    memcpy(gas->name, name.begin, name.length);
    gas->name[name.length] = '\0';
    // The gas being filled is the library's slot just past gasCount, so this search sees only the
    // earlier gases and not the name just written.
    int first = ostrelGasFind(&library, gas->name);
    if (first >= 0) {
        char line[16];
        snprintf(line, sizeof line, "%d", library.gases[first].line);
        return refuse(parser, "gas %s defined twice (first on line %s)",
                      gas->name, line);
    }
    return true;
}

/* The mass:height tokens from tokens[*i] on, after "peaks". */
bool parsePeaks(Parser &parser, const Token *tokens, int count, int *i,
                OstrelGas *gas)
{
    // Stops at the first token without a colon and leaves *i on it, so parseGas reads it as the
    // next keyword. This is why other fields may follow the peaks on the line.
    while (*i < count && memchr(tokens[*i].begin, ':', tokens[*i].length)) {
        // Tested before parsing, so a 33rd peak is refused before anything is written past the
        // array.
        if (gas->peakCount == ostrelGasMaxPeaks)
            return refuse(parser,
                          "gas %s has more than 32 peaks (library too "
                          "large)",
                          gas->name);
        OstrelPeak peak;
        if (!parsePeak(parser, *gas, tokens[(*i)++], &peak))
            return false;
        gas->peaks[gas->peakCount++] = peak;
    }
    if (gas->peakCount == 0)
        return refuse(parser, "gas %s: 'peaks' without a mass:height",
                      gas->name);
    return true;
}

/* The heights relative to the highest, which must be above 0. */
bool normalise(Parser &parser, OstrelGas *gas)
{
    double highest = 0;
    for (int p = 0; p < gas->peakCount; p++)
        if (gas->peaks[p].height > highest)
            highest = gas->peaks[p].height;
    // Catches a gas whose heights are all 0 and so prevents a division by zero below.
    if (!(highest > 0))
        return refuse(parser, "gas %s has no peak above 0", gas->name);
    // For peaks 28:100 14:6 29:0.8 the highest is 100 and the stored heights become 1, 0.06 and
    // 0.008. The highest comes out as exactly 1, which ostrelInstrumentLibrary uses to recognise a
    // base peak.
    for (int p = 0; p < gas->peakCount; p++)
        gas->peaks[p].height /= highest;
    return true;
}

// After the name, takes keyword fields in any order, each at most once. Sensitivity and peaks are
// required and calibrated is optional. The heights are scaled last, when all peaks are known.
bool parseGas(Parser &parser, const Token *tokens, int count,
              const OstrelGasLibrary &library, OstrelGas *gas)
{
    if (!parseName(parser, tokens, count, library, gas))
        return false;
    gas->line = parser.line;
    gas->sensitivity = 0;
    // The slot may hold data from an earlier parse. The count and the calibrated text must be
    // cleared before the loop, which reads both to detect duplicates and to append peaks.
    gas->peakCount = 0;
    gas->calibrated[0] = '\0';

    char text[48];
    bool haveSensitivity = false, havePeaks = false;
    int i = 2;
    while (i < count) {
        const Token &key = tokens[i++];
        if (tokenIs(key, "sensitivity")) {
            if (haveSensitivity)
                return refuse(parser, "gas %s: sensitivity given twice",
                              gas->name);
            haveSensitivity = true;
            if (i == count)
                return refuse(parser, "gas %s: sensitivity without a value",
                              gas->name);
            const Token &value = tokens[i++];
            if (!parseNumber(value, &gas->sensitivity) ||
                !(gas->sensitivity > 0))
                return refuse(parser,
                              "gas %s: sensitivity '%s' is not a finite "
                              "number above 0",
                              gas->name, tokenText(value, text, sizeof text));
        } else if (tokenIs(key, "peaks")) {
            if (havePeaks)
                return refuse(parser, "gas %s: peaks given twice", gas->name);
            havePeaks = true;
            if (!parsePeaks(parser, tokens, count, &i, gas))
                return false;
        } else if (tokenIs(key, "calibrated")) {
            // A non-empty stamp serves as the "already given" flag, so no separate bool is needed.
            if (gas->calibrated[0])
                return refuse(parser, "gas %s: calibrated given twice",
                              gas->name);
            if (i == count || !parseStamp(tokens[i], gas->calibrated))
                return refuse(parser,
                              "gas %s: calibrated without a time "
                              "YYYY-MM-DDTHH:MM:SSZ",
                              gas->name);
            i++;
        } else {
            return refuse(parser,
                          "unknown token '%s' in gas %s (expected "
                          "'sensitivity', 'peaks' or 'calibrated')",
                          tokenText(key, text, sizeof text), gas->name);
        }
    }
    if (!haveSensitivity)
        return refuse(parser, "gas %s has no sensitivity", gas->name);
    if (!havePeaks)
        return refuse(parser, "gas %s has no peaks", gas->name);
    return normalise(parser, gas);
}

} // namespace

bool ostrelGasLibraryParse(const char *text, size_t length,
                           const char *fileName, OstrelGasLibrary *library,
                           char *error, size_t errorSize)
{
    // Emptied first, and again on each refusal below, so a caller never sees the gases read before
    // a bad line.
    library->gasCount = 0;
    Parser parser = {fileName, 0, error, errorSize};
    if (error && errorSize)
        error[0] = '\0';
    const char *end = text + length;
    const char *p = text;
    /* The longest line that makes sense: gas name sensitivity x
     * calibrated t peaks and 32 peaks; one more token tells a line too
     * long. */
    enum { maxTokens = 8 + ostrelGasMaxPeaks };
    Token tokens[maxTokens];
    while (p < end) {
        const char *lineEnd =
            static_cast<const char *>(memchr(p, '\n', end - p));
        if (!lineEnd)
            lineEnd = end;
        parser.line++;
        // Refused early because the names and numbers are later handled as C strings, where a NUL
        // would end them too soon.
        if (memchr(p, '\0', lineEnd - p)) {
            library->gasCount = 0;
            return refuse(parser, "a NUL byte (not a text file)");
        }
        int count = 0;
        // A full line with 32 peaks has 39 tokens. With 33 peaks it has 40, which still fits, and
        // parsePeaks can then name the gas in its message; only longer lines are refused here.
        if (!splitLine(p, lineEnd, tokens, maxTokens, &count)) {
            library->gasCount = 0;
            return refuse(parser, "more than 32 peaks on one line (library "
                                  "too large)");
        }
        // Moves on before the blank-line test, so that the continue cannot loop on the same line.
        // A last line without '\n' ends at end.
        p = lineEnd < end ? lineEnd + 1 : end;
        if (count == 0)
            continue;
        // Placed after the blank-line test, so comments and blank lines may still follow the 32nd
        // gas.
        if (library->gasCount == ostrelGasMaxGases) {
            library->gasCount = 0;
            return refuse(parser, "more than 32 gases (library too large)");
        }
        OstrelGas &gas = library->gases[library->gasCount];
        if (!parseGas(parser, tokens, count, *library, &gas)) {
            library->gasCount = 0;
            return false;
        }
        // The gas becomes part of the library only here, after it has parsed completely.
        library->gasCount++;
    }
    // Reached with an empty file or one of only comments. The line reported is the last one read,
    // or 0 for an empty file.
    if (library->gasCount == 0) {
        snprintf(error, errorSize, "%s:%d: no gas in the file", fileName,
                 parser.line);
        return false;
    }
    return true;
}

bool ostrelGasLibraryRead(const char *path, OstrelGasLibrary *library,
                          char *error, size_t errorSize)
{
    library->gasCount = 0;
    FILE *file = fopen(path, "rb");
    if (!file) {
        snprintf(error, errorSize, "cannot open %s: %s", path, strerror(errno));
        return false;
    }
    static const size_t size = ostrelGasMaxFileBytes;
    char *text = static_cast<char *>(malloc(size + 1));
    if (!text) {
        fclose(file);
        snprintf(error, errorSize, "%s: out of memory", path);
        return false;
    }
    // Asks for one byte more than the limit: a file of exactly 65536 bytes passes, while a longer
    // one returns 65537 and is refused without reading the rest.
    size_t length = fread(text, 1, size + 1, file);
    const bool failed = ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int readError = errno;
    fclose(file);
    bool ok = false;
    if (failed)
        snprintf(error, errorSize, "cannot read %s: %s", path,
                 strerror(readError));
    else if (length > size)
        snprintf(error, errorSize,
                 "%s: longer than 65536 bytes (library too large)", path);
    else
        ok = ostrelGasLibraryParse(text, length, path, library, error,
                                   errorSize);
    free(text);
    return ok;
}

// Compares case-sensitively and returns the first match. The parser uses it to keep names unique,
// so there is at most one match in a parsed library.
int ostrelGasFind(const OstrelGasLibrary *library, const char *name)
{
    for (int g = 0; g < library->gasCount; g++)
        if (strcmp(library->gases[g].name, name) == 0)
            return g;
    return -1;
}

bool ostrelGasSelect(const OstrelGasLibrary *library, const char *names,
                     const char *fileName, int *selected, int *count,
                     char *error, size_t errorSize)
{
    *count = 0;
    // The second test is true when nothing but separators is left, so " , " selects every gas just
    // as NULL does.
    if (!names || !names[strspn(names, " ,\t")]) {
        for (int g = 0; g < library->gasCount; g++)
            selected[(*count)++] = g;
        return true;
    }
    const char *p = names;
    while (*p) {
        p += strspn(p, " ,\t");
        size_t length = strcspn(p, " ,\t");
        // Happens when separators end the list, as in "N2, ".
        if (length == 0)
            break;
        char name[ostrelGasMaxName];
        Token token = {p, length};
        tokenText(token, name, sizeof name);
        // A name of 32 or more characters was cut by tokenText and is kept only for the message;
        // no library name is that long, so the lookup is skipped.
        int g = length < ostrelGasMaxName ? ostrelGasFind(library, name) : -1;
        if (g < 0) {
            *count = 0;
            snprintf(error, errorSize, "%s: no gas '%s' to fit in it", fileName,
                     name);
            return false;
        }
        // Besides refusing repeats, this bounds selected: its entries are distinct gas indices, so
        // there are never more than gasCount of them.
        for (int i = 0; i < *count; i++)
            if (selected[i] == g) {
                *count = 0;
                snprintf(error, errorSize, "%s: gas '%s' chosen twice",
                         fileName, name);
                return false;
            }
        selected[(*count)++] = g;
        p += length;
    }
    return true;
}

bool ostrelGasCheckMasses(const OstrelGasLibrary *library, const int *selected,
                          int count, int nelm, const char *fileName,
                          char *error, size_t errorSize)
{
    for (int i = 0; i < count; i++) {
        const OstrelGas &gas = library->gases[selected[i]];
        // The channels are 0 to nelm - 1, so a mass equal to nelm is already outside. With nelm
        // 50, mass 49 passes and mass 50 is refused.
        for (int p = 0; p < gas.peakCount; p++)
            if (gas.peaks[p].mass >= nelm) {
                snprintf(error, errorSize,
                         "%s:%d: gas %s has a peak at mass %d, at or above "
                         "NELM %d",
                         fileName, gas.line, gas.name, gas.peaks[p].mass, nelm);
                return false;
            }
    }
    return true;
}

// Adds to what spectrum already holds, so the caller must set it beforehand. partialPressures is
// indexed by library gas, not by position in a selection, and needs gasCount entries.
void ostrelMixtureSpectrum(const OstrelGasLibrary *library,
                           const double *partialPressures, double *spectrum,
                           int nelm)
{
    for (int g = 0; g < library->gasCount; g++) {
        const OstrelGas &gas = library->gases[g];
        // N2 with sensitivity 1.00 at 7.8e-10 Torr adds 7.8e-10 at mass 28 and, with a relative
        // height of 0.06, 4.68e-11 at mass 14.
        double base = gas.sensitivity * partialPressures[g];
        for (int p = 0; p < gas.peakCount; p++)
            if (gas.peaks[p].mass < nelm)
                spectrum[gas.peaks[p].mass] += base * gas.peaks[p].height;
    }
}

// Fills mixture as it goes, so after a failure it may hold the entries before the bad one and
// should not be used. NULL or empty text is a valid mixture with no gas and no extra peak.
bool ostrelMixtureParse(const OstrelGasLibrary *library, const char *text,
                        const char *name, OstrelMixture *mixture, char *error,
                        size_t errorSize)
{
    for (int g = 0; g < ostrelGasMaxGases; g++)
        mixture->pressure[g] = 0;
    mixture->peakCount = 0;
    // Kept apart from the pressures because 0 is a valid pressure: "N2=0 N2=1e-9" must still count
    // as given twice.
    bool given[ostrelGasMaxGases] = {false};
    const char *p = text ? text : "";
    while (*p) {
        p += strspn(p, " ,\t");
        size_t length = strcspn(p, " ,\t");
        if (length == 0)
            break;
        Token token = {p, length};
        p += length;
        char shown[48];
        tokenText(token, shown, sizeof shown);
        const char *colon =
            static_cast<const char *>(memchr(token.begin, ':', length));
        const char *equals =
            static_cast<const char *>(memchr(token.begin, '=', length));
        const char *separator = colon ? colon : equals;
        // A token needs exactly one kind of separator, since the kind decides whether the key is a
        // mass or a gas name.
        if (!separator || (colon && equals)) {
            snprintf(error, errorSize,
                     "%s: '%s' is neither gas=pressure nor mass:pressure", name,
                     shown);
            return false;
        }
        size_t keyLength = static_cast<size_t>(separator - token.begin);
        Token value = {separator + 1, length - keyLength - 1};
        double pressure = 0;
        if (!parseNumber(value, &pressure) || pressure < 0) {
            snprintf(error, errorSize,
                     "%s: '%s': the pressure is not a finite number of at "
                     "least 0",
                     name, shown);
            return false;
        }
        if (colon) {
            int mass = 0;
            if (!parseMass(token.begin, keyLength, &mass)) {
                snprintf(error, errorSize,
                         "%s: '%s': mass is not a whole number from 1 to "
                         "100000",
                         name, shown);
                return false;
            }
            if (mixture->peakCount == ostrelMixtureMaxPeaks) {
                snprintf(error, errorSize, "%s: more than %d peaks", name,
                         static_cast<int>(ostrelMixtureMaxPeaks));
                return false;
            }
            // Masses are not checked for repeats: ostrelMixtureSpectrumOf adds "58:2e-11 58:1e-11"
            // up to 3e-11 at mass 58.
            OstrelPeak &peak = mixture->peaks[mixture->peakCount++];
            peak.mass = mass;
            peak.height = pressure;
            continue;
        }
        char gas[ostrelGasMaxName];
        Token key = {token.begin, keyLength};
        tokenText(key, gas, sizeof gas);
        int g = keyLength < ostrelGasMaxName ? ostrelGasFind(library, gas) : -1;
        if (g < 0) {
            snprintf(error, errorSize, "%s: no gas '%s' in the library", name,
                     gas);
            return false;
        }
        if (given[g]) {
            snprintf(error, errorSize, "%s: gas %s given twice", name, gas);
            return false;
        }
        given[g] = true;
        mixture->pressure[g] = pressure;
    }
    return true;
}

void ostrelMixtureSpectrumOf(const OstrelGasLibrary *library,
                             const OstrelMixture *mixture, double *spectrum,
                             int nelm)
{
    // Cleared first because both later steps add to the channels. A baseline must therefore be
    // added after this call, or it would be erased.
    for (int m = 0; m < nelm; m++)
        spectrum[m] = 0;
    ostrelMixtureSpectrum(library, mixture->pressure, spectrum, nelm);
    for (int i = 0; i < mixture->peakCount; i++)
        if (mixture->peaks[i].mass < nelm)
            spectrum[mixture->peaks[i].mass] += mixture->peaks[i].height;
}

namespace
{

/* Uniform in (0, 1]: xorshift32, kept to 32 bits whatever long's size. */
double uniform(unsigned long *state)
{
    unsigned long s = *state & 0xffffffffUL;
    // Zero is a fixed point of the shifts and xors, so the generator would stay there. From any
    // other state it never reaches 0.
    if (s == 0)
        s = 1;
    // The left shifts are masked because a 64-bit unsigned long would keep the bits above 32. From
    // state 1 the three steps give 8193, 8193 and 270369.
    s ^= (s << 13) & 0xffffffffUL;
    s ^= s >> 17;
    s ^= (s << 5) & 0xffffffffUL;
    *state = s;
    // Takes the top 24 bits plus 1, so the result runs from 1/16777216 to 1 and never reaches 0,
    // where the logarithm in gaussian would be infinite. State 270369 gives 1057/16777216, about
    // 0.000063.
    return static_cast<double>((s >> 8) + 1) / 16777216.0;
}

/* A standard normal deviate (Box-Muller). */
double gaussian(unsigned long *state)
{
    // The two draws are separate statements so that their order is fixed. The smallest u1, 2^-24,
    // limits the result to about 5.77 in size.
    const double u1 = uniform(state);
    const double u2 = uniform(state);
    return sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
}

} // namespace

double ostrelMixtureReading(double clean, double relativeNoise,
                            double noiseFloor, unsigned long *state)
{
    const double value = clean * (1 + relativeNoise * gaussian(state)) +
                         noiseFloor * fabs(gaussian(state));
    return value > 0 ? value : 0;
}

// Works in place, so a second call would distort the library again. It expects normalised heights,
// as the parser leaves them. The state is a local copy of the seed, so the same instrument and
// library give the same result.
void ostrelInstrumentLibrary(const OstrelInstrument *instrument,
                             OstrelGasLibrary *library)
{
    unsigned long state = instrument->seed;
    const double span = instrument->fragmentMax - instrument->fragmentMin;
    for (int g = 0; g < library->gasCount; g++) {
        OstrelGas &gas = library->gases[g];
        double highest = 0;
        for (int p = 0; p < gas.peakCount; p++) {
            OstrelPeak &peak = gas.peaks[p];
            // Both values are drawn for every peak, even a base peak that does not use them, so
            // the draws a peak gets depend on its position and not on the heights.
            double off = instrument->fragmentMin + span * uniform(&state);
            double sign = uniform(&state) < 0.5 ? -1 : 1;
            if (peak.height < 1)
                peak.height *= 1 + sign * off;
            // The factor is 1 at mass 28 and above 1 for lighter masses. With a fall of 0.005 per
            // amu, mass 44 gets 0.92 and mass 18 gets 1.05.
            double transmission =
                1 - instrument->transmission * (peak.mass - 28);
            peak.height *= transmission > 0.05 ? transmission : 0.05;
            // Found anew after the changes, because another peak may now exceed the old base peak.
            // The old one had height 1 and keeps at least 0.05, so the division below is not by
            // zero.
            if (peak.height > highest)
                highest = peak.height;
        }
        for (int p = 0; p < gas.peakCount; p++)
            gas.peaks[p].height /= highest;
        // Moves the scale taken out of the heights into the sensitivity, so that their product,
        // the signal per Torr, keeps the transmission. A lone peak at mass 44 with factor 0.92
        // returns to height 1 and the sensitivity drops by 8%.
        gas.sensitivity *= highest;
    }
}

void ostrelInstrumentBaseline(const OstrelInstrument *instrument,
                              double *spectrum, int nelm)
{
    // Starts at 1, so channel 0 stays as it was.
    for (int m = 1; m < nelm; m++)
        spectrum[m] += instrument->baseline;
}

bool ostrelInstrumentCheck(const OstrelInstrument *instrument, const char *name,
                           char *error, size_t errorSize)
{
    const OstrelInstrument &i = *instrument;
    // Written as a negated "within range" test, here and below, so that a NaN, for which every
    // comparison is false, is refused too.
    if (!(i.fragmentMin >= 0 && i.fragmentMin <= i.fragmentMax &&
          i.fragmentMax <= 1)) {
        snprintf(error, errorSize,
                 "%s: fragment deviations %g to %g not within 0 to 1, "
                 "the least first",
                 name, i.fragmentMin, i.fragmentMax);
        return false;
    }
    if (!(i.transmission >= 0 && i.transmission <= 0.009)) {
        snprintf(error, errorSize,
                 "%s: transmission fall %g per amu not within 0 to 0.009", name,
                 i.transmission);
        return false;
    }
    if (!(i.baseline >= 0 && i.baseline <= 1)) {
        snprintf(error, errorSize, "%s: baseline %g Torr not within 0 to 1",
                 name, i.baseline);
        return false;
    }
    return true;
}
