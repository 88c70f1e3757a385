/* The gas library file: what it accepts, and each refusal as the one line
 * an IOC engineer reads (file, line, cause). Also the shipped default
 * library, the choice of gases and the spectrum of a mixture. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelGasLibrary.h"

namespace
{

// Feeds gas library text, from memory or from a file, to the parser and compares the outcome with
// exact values or the exact error line. The tests share library and error, which each parse or
// read overwrites, so every test function loads its own text before it looks at either. The later
// tests use the loaded library to resolve a choice of gases into indices, check masses against an
// array length, and add up a spectrum indexed by mass. They don't depend on each other's order,
// but within a function the steps do, because a refusal leaves library without gases.
OstrelGasLibrary library;
char error[ostrelGasErrorSize];

// Passes the length separately, so a text may hold a NUL byte and needs no terminator.
// "site.gases" is just the name that the expected messages start with.
bool parse(const std::string &text)
{
    return ostrelGasLibraryParse(text.data(), text.size(), "site.gases",
                                 &library, error, sizeof error);
}

void testAccepted()
{
    bool ok = parse("# a site's library\n"
                    "\n"
                    "gas N2 sensitivity 1.00 peaks 28:100 14:6 29:0.8\r\n"
                    "  gas\tCO peaks 28:50 12:2.5 sensitivity 1 # CO\n"
                    "gas C3H7+ sensitivity 5e0 peaks 43:1 41:0\n"
                    "gas H2 sensitivity 0.43 peaks 2:100 1:5");
    testOk(ok,
           "comments, blank lines, CR LF, tabs, keywords in either "
           "order, no final newline (%s)",
           error);
    testOk(library.gasCount == 4, "four gases");
    // Gases keep the order of the file, so index 1 is the second gas defined; C3H7+ is found at
    // index 2 for the same reason.
    const OstrelGas &co = library.gases[1];
    testOk(strcmp(co.name, "CO") == 0 && co.line == 4 && co.sensitivity == 1 &&
               co.peakCount == 2,
           "CO on line 4, sensitivity 1, two peaks");
    // CO's highest peak is 50, so 28 becomes 50/50 = 1 and 12 becomes 2.5/50 = 0.05. The
    // comparison is exact: 2.5 and 50 have no rounding error in binary, so one division gives the
    // same double as the literal 0.05. Scaling by a rounded reciprocal might not.
    testOk(co.peaks[0].mass == 28 && co.peaks[0].height == 1 &&
               co.peaks[1].mass == 12 && co.peaks[1].height == 0.05,
           "heights relative to the base peak (28:1, 12:0.05)");
    // A height of 0 is allowed as long as another peak of the gas is above 0; the table below has
    // the refusal for a gas whose peaks are all 0.
    testOk(ostrelGasFind(&library, "C3H7+") == 2 &&
               library.gases[2].peaks[1].height == 0,
           "a name with '+', a peak of height 0");
    testOk(ostrelGasFind(&library, "co") == -1, "names are case-sensitive");
    testOk(error[0] == '\0', "no message on success");
}

// One malformed library and its complete message. The message is compared whole, line number
// included, so any rewording in the parser must be repeated here. The text is an ordinary C string
// and would end at a NUL, which is why that case is in testLimits.
struct Refusal {
    const char *text;
    const char *message;
};

/* Each malformed library and its one line. */
const Refusal refusals[] = {
    {"", "site.gases:0: no gas in the file"},
    {"# only comments\n\n", "site.gases:2: no gas in the file"},
    {"gas N2 sensitivity 1 peaks 28:100\nmolecule CO\n",
     "site.gases:2: unknown token 'molecule' (a line starts with 'gas')"},
    {"gas N2 sensitivity 1 peaks 28:100 colour blue\n",
     "site.gases:1: unknown token 'colour' in gas N2 (expected "
     "'sensitivity', 'peaks' or 'calibrated')"},
    {"gas N2 peaks 28:100 14 sensitivity 1\n",
     "site.gases:1: unknown token '14' in gas N2 (expected 'sensitivity', "
     "'peaks' or 'calibrated')"},
    {"gas N2 sensitivity 1 calibrated 2027-01-02 21:30:05 peaks 28:100\n",
     "site.gases:1: gas N2: calibrated without a time YYYY-MM-DDTHH:MM:SSZ"},
    {"gas N2 sensitivity 1 peaks 28:100 calibrated\n",
     "site.gases:1: gas N2: calibrated without a time YYYY-MM-DDTHH:MM:SSZ"},
    {"gas N2 calibrated 2027-01-02T21:30:05Z calibrated "
     "2027-01-02T21:30:05Z sensitivity 1 peaks 28:100\n",
     "site.gases:1: gas N2: calibrated given twice"},
    {"gas N2 sensitivity 1 peaks 28:100\n\ngas N2 sensitivity 1 peaks 14:1\n",
     "site.gases:3: gas N2 defined twice (first on line 1)"},
    {"gas N2 sensitivity 1 peaks 28:100 14:-6\n",
     "site.gases:1: peak '14:-6' of gas N2: negative height"},
    {"gas N2 sensitivity 1 peaks 28:100 14:6 14:7\n",
     "site.gases:1: peak '14:7' of gas N2: mass given twice"},
    {"gas N2 sensitivity 1 peaks 28:100 14:6 28:7\n",
     "site.gases:1: peak '28:7' of gas N2: mass given twice"},
    {"gas N2 sensitivity 1 peaks 28:abc\n",
     "site.gases:1: peak '28:abc' of gas N2: height is not a finite number"},
    {"gas N2 sensitivity 1 peaks 28:nan\n",
     "site.gases:1: peak '28:nan' of gas N2: height is not a finite number"},
    {"gas N2 sensitivity 1 peaks 28:1e999\n",
     "site.gases:1: peak '28:1e999' of gas N2: height is not a finite number"},
    {"gas N2 sensitivity 1 peaks 28.5:100\n",
     "site.gases:1: peak '28.5:100' of gas N2: mass is not a whole number "
     "from 1 to 100000"},
    {"gas N2 sensitivity 1 peaks 0:100\n",
     "site.gases:1: peak '0:100' of gas N2: mass is not a whole number from "
     "1 to 100000"},
    {"gas N2 sensitivity 1 peaks 100001:100\n",
     "site.gases:1: peak '100001:100' of gas N2: mass is not a whole number "
     "from 1 to 100000"},
    {"gas N2 sensitivity 1 peaks :100\n",
     "site.gases:1: peak ':100' of gas N2: mass is not a whole number from 1 "
     "to 100000"},
    {"gas N2 sensitivity 1 peaks 28:0 14:0\n",
     "site.gases:1: gas N2 has no peak above 0"},
    {"gas N2 sensitivity 0 peaks 28:100\n",
     "site.gases:1: gas N2: sensitivity '0' is not a finite number above 0"},
    {"gas N2 sensitivity -1 peaks 28:100\n",
     "site.gases:1: gas N2: sensitivity '-1' is not a finite number above 0"},
    {"gas N2 sensitivity inf peaks 28:100\n",
     "site.gases:1: gas N2: sensitivity 'inf' is not a finite number above "
     "0"},
    {"gas N2 sensitivity peaks 28:100\n",
     "site.gases:1: gas N2: sensitivity 'peaks' is not a finite number above "
     "0"},
    {"gas N2 peaks 28:100 sensitivity\n",
     "site.gases:1: gas N2: sensitivity without a value"},
    {"gas N2 sensitivity 1 sensitivity 2 peaks 28:100\n",
     "site.gases:1: gas N2: sensitivity given twice"},
    {"gas N2 sensitivity 1 peaks 28:100 peaks 14:6\n",
     "site.gases:1: gas N2: peaks given twice"},
    {"gas N2 sensitivity 1 peaks\n",
     "site.gases:1: gas N2: 'peaks' without a mass:height"},
    {"gas N2 sensitivity 1\n", "site.gases:1: gas N2 has no peaks"},
    {"gas N2 peaks 28:100\n", "site.gases:1: gas N2 has no sensitivity"},
    {"gas\n", "site.gases:1: 'gas' without a name"},
    {"gas N_2/x sensitivity 1 peaks 28:100\n",
     "site.gases:1: gas name 'N_2/x' has a character other than a letter, "
     "digit, '_', '+' or '-'"},
    {"gas ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 sensitivity 1 peaks 28:100\n",
     "site.gases:1: gas name 'ABCDEFGHIJKLMNOPQRSTUVWXYZ012345' is longer "
     "than 31 characters"},
    {"gas N2 sensitivity 1 peaks 28:100\x01\n",
     "site.gases:1: peak '28:100?' of gas N2: height is not a finite number"},
};

void testRefusals()
{
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
        const Refusal &r = refusals[i];
        // A nonzero count beforehand makes the check below meaningful: the 0 must come from this
        // refusal, not be left over from the previous one.
        library.gasCount = 7;
        bool ok = parse(r.text);
        bool right = !ok && strcmp(error, r.message) == 0 &&
                     library.gasCount == 0 && !strchr(error, '\n');
        testOk(right, "refused: %s", r.message);
        // The test's name shows only the expected message, so a mismatch also prints what the
        // parser really said.
        if (!right)
            testDiag("got %s: '%s'", ok ? "accepted" : "refused", error);
    }
}

/* Refusals that need a larger text than a table line. */
void testLimits()
{
    std::string text;
    char line[80];
    // Each gas takes one line and gets its own name, G0 to G31, so neither a duplicate name nor a
    // shifted line number can interfere with the limit.
    for (int g = 0; g < ostrelGasMaxGases; g++) {
        snprintf(line, sizeof line, "gas G%d sensitivity 1 peaks %d:100\n", g,
                 g + 1);
        text += line;
    }
    // The loop follows ostrelGasMaxGases, but the 32 here and in the messages is literal: changing
    // the constant fails these tests until the literals are changed too.
    testOk(parse(text) && library.gasCount == 32, "32 gases are accepted");
    testOk(!parse(text + "gas X sensitivity 1 peaks 50:1\n") &&
               strcmp(error, "site.gases:33: more than 32 gases (library "
                             "too large)") == 0,
           "a 33rd gas: %s", error);

    std::string peaks = "gas Big sensitivity 1 peaks";
    for (int p = 1; p <= ostrelGasMaxPeaks; p++) {
        snprintf(line, sizeof line, " %d:%d", p, p);
        peaks += line;
    }
    testOk(parse(peaks + "\n") && library.gases[0].peakCount == 32,
           "32 peaks are accepted");
    // Mass 99 is not among the masses 1 to 32 already listed, so the refusal is for the number of
    // peaks and not for a mass given twice.
    testOk(!parse(peaks + " 99:1\n") &&
               strcmp(error, "site.gases:1: gas Big has more than 32 peaks "
                             "(library too large)") == 0,
           "a 33rd peak: %s", error);
    // A line far over the limit gets a different message from a line one peak over: it speaks of
    // the line and doesn't name the gas.
    std::string many = "gas Big sensitivity 1 peaks";
    for (int p = 1; p <= 100; p++) {
        snprintf(line, sizeof line, " %d:1", p);
        many += line;
    }
    testOk(!parse(many + "\n") &&
               strcmp(error, "site.gases:1: more than 32 peaks on one line "
                             "(library too large)") == 0,
           "a line of 100 peaks: %s", error);

    // The explicit length keeps the text beyond the NUL, where a plain C string would stop. The
    // first line has 34 bytes and the second 10 (6 before the NUL, the NUL, then 3), making 44.
    // The NUL is on the second line, as the message says.
    std::string nul("gas N2 sensitivity 1 peaks 28:100\ngas O2\0 x\n", 44);
    testOk(!parse(nul) &&
               strcmp(error, "site.gases:2: a NUL byte (not a text file)") == 0,
           "a NUL byte: %s", error);
}

void testFiles()
{
    // The end of this message is the system's own text for a missing file, so the test expects
    // that wording in English.
    testOk(!ostrelGasLibraryRead("/nonexistent/site.gases", &library, error,
                                 sizeof error) &&
               strcmp(error, "cannot open /nonexistent/site.gases: No "
                             "such file or directory") == 0,
           "a missing file: %s", error);

    const char *path = "ostrelGasLibraryTest.big";
    FILE *file = fopen(path, "w");
    if (!file)
        testAbort("cannot write %s", path);
    // Each line is 38 bytes, so 4000 of them make 152000, well over 65536. They are all comments:
    // without the size limit the file would still be refused, but for having no gas, and the
    // message would differ.
    for (int i = 0; i < 4000; i++)
        fputs("# a comment line of some twenty bytes\n", file);
    // Closing writes out what is still buffered, so the read below sees the full length.
    fclose(file);
    testOk(!ostrelGasLibraryRead(path, &library, error, sizeof error) &&
               strcmp(error, "ostrelGasLibraryTest.big: longer than 65536 "
                             "bytes (library too large)") == 0,
           "a file over 64 KiB: %s", error);
    remove(path);

    // Relative to the working directory, so the test must run two levels below the directory that
    // holds Db.
    const char *shipped = "../../Db/ostrelGasLibrary.txt";
    bool ok = ostrelGasLibraryRead(shipped, &library, error, sizeof error);
    testOk(ok && library.gasCount == 12, "the default library: 12 gases (%s)",
           error);
    // The index of each name must equal its place in the file. A gas added to the shipped library
    // needs a change to this array, to the loop's 12 and to the expected count.
    static const char *const names[] = {"H2", "He", "CH4", "H2O",
                                        "Ne", "N2", "CO",  "C2H6",
                                        "O2", "Ar", "CO2", "oil"};
    bool all = true;
    for (int g = 0; g < 12; g++)
        all = all && ostrelGasFind(&library, names[g]) == g;
    testOk(all, "H2 He CH4 H2O Ne N2 CO C2H6 O2 Ar CO2 oil, in that order");
}

void testSelect()
{
    parse("gas H2 sensitivity 0.43 peaks 2:100\n"
          "gas N2 sensitivity 1 peaks 28:100 14:6\n"
          "gas Ar sensitivity 1.4 peaks 40:100 20:10\n");
    // Has room for a full library, since an empty choice selects every gas. The count starts at -1
    // so that the first 3 can only come from the call.
    int selected[ostrelGasMaxGases], count = -1;
    testOk(ostrelGasSelect(&library, "", "site.gases", selected, &count, error,
                           sizeof error) &&
               count == 3 && selected[2] == 2,
           "an empty choice fits every gas");
    testOk(ostrelGasSelect(&library, 0, "site.gases", selected, &count, error,
                           sizeof error) &&
               count == 3,
           "no choice fits every gas");
    // The results are library indices in the order of the choice, not of the file: Ar is 2 and H2
    // is 0. Outer spaces and a comma followed by a space produce no empty names.
    testOk(ostrelGasSelect(&library, " Ar, H2 ", "site.gases", selected, &count,
                           error, sizeof error) &&
               count == 2 && selected[0] == 2 && selected[1] == 0,
           "'Ar, H2': those two, in that order");
    // Ar is found before Xe fails, yet the count must be 0: a refusal leaves no partial choice.
    testOk(!ostrelGasSelect(&library, "Ar Xe", "site.gases", selected, &count,
                            error, sizeof error) &&
               count == 0 &&
               strcmp(error, "site.gases: no gas 'Xe' to fit in it") == 0,
           "an unknown gas: %s", error);
    testOk(!ostrelGasSelect(&library, "Ar,Ar", "site.gases", selected, &count,
                            error, sizeof error) &&
               strcmp(error, "site.gases: gas 'Ar' chosen twice") == 0,
           "a gas twice: %s", error);

    int chosen[] = {0, 2};
    // A mass is used as an index, so NELM must be at least the highest mass plus one: 40 fits in
    // 41 elements but not in 40.
    testOk(ostrelGasCheckMasses(&library, chosen, 2, 41, "site.gases", error,
                                sizeof error),
           "Ar's 40 fits NELM 41");
    testOk(!ostrelGasCheckMasses(&library, chosen, 2, 40, "site.gases", error,
                                 sizeof error) &&
               strcmp(error, "site.gases:3: gas Ar has a peak at mass 40, at "
                             "or above NELM 40") == 0,
           "Ar's 40 with NELM 40: %s", error);
    // With a count of 1 only H2 is looked at, and its mass 2 is below 3. N2's 28 and Ar's 40 would
    // both be refused.
    testOk(ostrelGasCheckMasses(&library, chosen, 1, 3, "site.gases", error,
                                sizeof error),
           "a gas not chosen is not checked");
}

void testMixture()
{
    parse("gas N2 sensitivity 1 peaks 28:100 14:6\n"
          "gas Ar sensitivity 1.4 peaks 40:50 20:5\n");
    // One pressure per gas in library order: N2, then Ar.
    double p[2] = {2e-9, 1e-10};
    double spectrum[41];
    // A nonzero start shows that the function adds to the spectrum instead of overwriting it.
    for (int m = 0; m < 41; m++)
        spectrum[m] = 1e-14;
    ostrelMixtureSpectrum(&library, p, spectrum, 41);
    testOk(fabs(spectrum[28] - (1e-14 + 2e-9)) < 1e-22 &&
               fabs(spectrum[14] - (1e-14 + 1.2e-10)) < 1e-22,
           "N2: 2e-9 at 28 and 6 %% of it at 14, added to the spectrum");
    // Ar's heights 50 and 5 become 1 and 0.1, so 1e-10 * 1.4 gives 1.4e-10 at 40 and a tenth of
    // it, 1.4e-11, at 20.
    testOk(fabs(spectrum[40] - (1e-14 + 1.4e-10)) < 1e-22 &&
               fabs(spectrum[20] - (1e-14 + 1.4e-11)) < 1e-22,
           "Ar: sensitivity 1.4 at the base peak 40, 10 %% at 20");
    testOk(spectrum[27] == 1e-14, "masses without a peak are left alone");
    // With 30 elements Ar loses its peak at 40 but keeps the one at 20: peaks are dropped one by
    // one, not the whole gas.
    double short_[30] = {0};
    ostrelMixtureSpectrum(&library, p, short_, 30);
    testOk(short_[28] == 2e-9 && fabs(short_[20] - 1.4e-11) < 1e-24 &&
               short_[29] == 0,
           "peaks at or above nelm are left out");

    /* A gas's peak and a mixture's peak at exactly nelm: nothing is
     * written past the spectrum (the guard behind it keeps its value). */
    OstrelMixture mixture;
    // Puts two contributions at mass 28, N2's base peak and a bare peak, so both ways of writing
    // to the spectrum meet the limit.
    const bool parsed = ostrelMixtureParse(&library, "N2=2e-9 28:1e-9", "mix",
                                           &mixture, error, sizeof error);
    // One element more than the 28 passed as the length; the last is the guard. The others are not
    // set, so the value expected at 14 relies on ostrelMixtureSpectrumOf starting from zero,
    // unlike ostrelMixtureSpectrum, which adds to what is there.
    double guarded[29];
    guarded[28] = -1.0;
    ostrelMixtureSpectrumOf(&library, &mixture, guarded, 28);
    testOk(parsed && guarded[28] == -1.0 && fabs(guarded[14] - 1.2e-10) < 1e-24,
           "peaks at exactly nelm write nothing past the spectrum (%s)",
           parsed ? "parsed" : error);
}

} // namespace

MAIN(ostrelGasLibraryTest)
{
    // A plan of 0 leaves the number of tests open, so tests can be added without keeping a total;
    // testDone reports it at the end.
    testPlan(0);
    testAccepted();
    testRefusals();
    testLimits();
    testFiles();
    testSelect();
    testMixture();
    return testDone();
}
