/* The analyser driver's line parser (libOstrelAnalyser): each kind of
 * line, and the lines it must refuse. No IOC, no ports. */

#include <cstring>
#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAnalyserLine.h"

namespace
{

// Runs the line parser over a table of lines and compares the kind it returns with the expected
// one, then checks the parsed numbers and text of three lines. The parser takes a writable buffer,
// so each line is first copied into a string. The later checks share one result and one pressure
// array, so each looks at its fields before the next line is parsed.
struct Case {
    const char *line;
    ostrelLineKind kind;
};

// The rows mark the limits: a reading's pressure may be nan but its mass may not, and a negative
// mass still parses. A sweep's third number must equal the count of pressures after it, so 3 with
// two pressures is malformed, while 0 with none is a sweep.
const Case cases[] = {
    {"R 18 1.5e-9", ostrelLineReading},
    {"R 17.6 1.2345678901234567e-09\r", ostrelLineReading},
    {"R  1e1\t2 ", ostrelLineReading},
    {"R -3 1e-9", ostrelLineReading},
    {"R 5 nan", ostrelLineReading}, /* the core rejects it */
    {"R 5", ostrelLineMalformed},
    {"R 5 not-a-pressure", ostrelLineMalformed},
    {"R 5 1e-9 7", ostrelLineMalformed},
    {"R 5 1e-9x", ostrelLineMalformed},
    {"R nan 1e-9", ostrelLineMalformed},
    {"R inf 1e-9", ostrelLineMalformed},
    {"R5 1e-9", ostrelLineMalformed},
    {"R 5,1e-9", ostrelLineMalformed},
    {"", ostrelLineMalformed},
    {"\r", ostrelLineMalformed},
    {"SCAN 1", ostrelLineScan},
    {"SCAN 0", ostrelLineScan},
    {"SCAN 2", ostrelLineMalformed},
    {"FIRST 10", ostrelLineFirst},
    {"LAST 100", ostrelLineLast},
    {"RATE 0.25", ostrelLineRate},
    {"RATE", ostrelLineMalformed},
    {"RATE fast", ostrelLineMalformed},
    {"FIRSTS 10", ostrelLineMalformed},
    {"ID ostrel-analyser 1.0.0", ostrelLineId},
    {"ID", ostrelLineMalformed},
    {"ERR RATE needs readings per second", ostrelLineError},
    {"SWEEP 1 1 3 1e-9 2e-9 3e-9", ostrelLineSweep},
    {"SWEEP 1 1 0", ostrelLineSweep},
    {"SWEEP 1 1 3 1e-9 2e-9", ostrelLineMalformed},
    {"SWEEP 1 1 2 1e-9 2e-9 3e-9", ostrelLineMalformed},
    {"SWEEP 1 1 2.5 1e-9 2e-9", ostrelLineMalformed},
    {"SWEEP 1 1 -1", ostrelLineMalformed},
    {"SWEEP 1 1 9 1 2 3 4 5 6 7 8 9", ostrelLineMalformed}, /* over room */
    {"SWEEP nan 1 1 1e-9", ostrelLineMalformed},
    {"SWEEP 1 inf 3 1e-9 2e-9 3e-9", ostrelLineMalformed},
    {"SWEEP 1 nan 3 1e-9 2e-9 3e-9", ostrelLineMalformed},
    {"SWEEP inf 1 1 1e-9", ostrelLineMalformed},
    {"SWEEP 1 1 2 1e-9 x", ostrelLineMalformed},
    {"hello", ostrelLineMalformed},
};

} // namespace

MAIN(ostrelAnalyserLineTest)
{
    testPlan(0);
    // The sweep row with nine pressures agrees with its own count and fails only because of this
    // limit; a larger room would make it valid.
    const size_t room = 8;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string copy = cases[i].line;
        ostrelLine parsed;
        double pressures[room];
        const ostrelLineKind kind =
            ostrelParseLine(&copy[0], parsed, pressures, room);
        // Taken from the table again, not from the copy the parser was given.
        std::string shown = cases[i].line;
        // A raw carriage return would garble the test output, so it is shown as a backslash and r.
        // The empty line is tested first, as its size less one would wrap around.
        if (!shown.empty() && shown[shown.size() - 1] == '\r')
            shown = shown.substr(0, shown.size() - 1) + "\\r";
        testOk(kind == cases[i].kind, "'%s': %s", shown.c_str(),
               ostrelLineKindName(kind));
    }

    std::string line = "R 17.6 1.2345678901234567e-09";
    ostrelLine parsed;
    double pressures[4];
    ostrelParseLine(&line[0], parsed, pressures, 4);
    // 17.6 has no exact binary form, so equality holds only if the parser rounds to the same
    // double as the compiler.
    testOk(parsed.mass == 17.6 && parsed.pressure == 1.2345678901234567e-09,
           "a reading's numbers, exactly");
    line = "SWEEP 5 2 3 1e-9 2.5e-10 3e-11";
    ostrelParseLine(&line[0], parsed, pressures, 4);
    // The count is 3 and the array has room for 4, so only the first three pressures are compared.
    testOk(parsed.first == 5 && parsed.step == 2 && parsed.count == 3 &&
               pressures[0] == 1e-9 && pressures[1] == 2.5e-10 &&
               pressures[2] == 3e-11,
           "a sweep's first mass, step and pressures, exactly");
    line = "ERR FIRST 30 is above LAST 20\r";
    ostrelParseLine(&line[0], parsed, pressures, 4);
    // The text must also lack the leading ERR and its space.
    testOk(std::strcmp(parsed.text, "FIRST 30 is above LAST 20") == 0,
           "an error's text, without the CR");
    return testDone();
}
