/* The Phoebus displays of op/bob against the example IOC: each file is a
 * well-formed display of Phoebus's format (checked by bobPvs.py with
 * python3's XML parser), and every PV they name with P=RGA: is served by
 * the example IOC from st.cmd, the composition panel's by the one from
 * st-analysis.cmd; autosave's status PVs (IOC=iocOstrelExample by
 * default) only where the IOC is built with autosave (OSTREL_TEST_AUTOSAVE).
 * The list of gases made from another substitutions file (Ne at mass 20 added)
 * names that IOC's gases; the list of fitted gases made from a site's analysis
 * substitutions file (Xe added) names its gases. */

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"

namespace
{

// Outcome of one shell command. status is its exit code, or -1 when the shell did not exit
// normally. lines holds standard output and standard error together in the order they arrive,
// without newline characters.
struct Run {
    int status;
    std::vector<std::string> lines;
};

/* Runs a shell command, keeping its output's lines (errors included). */
Run run(const std::string &command)
{
    Run result;
    // The braces make 2>&1 cover the whole command, while a redirection inside it still wins for
    // its own stream. With "perl x > list.bob" the list goes to the file and only error messages
    // reach the pipe, so a caller can read an empty lines as "nothing was complained about".
    FILE *pipe = popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (!pipe)
        testAbort("cannot run %s", command.c_str());
    std::string line;
    // An int, not a char, so that EOF stays distinct from every byte value.
    int c;
    while ((c = fgetc(pipe)) != EOF) {
        if (c == '\n') {
            result.lines.push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    // Keeps a last line that does not end in a newline, such as a message cut short when the
    // command dies.
    if (!line.empty())
        result.lines.push_back(line);
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit. Anything else becomes -1, which the
    // callers' comparisons with 0 count as failure.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Makes text one shell word in single quotes. Nothing is special inside such quotes except the
// quote itself, so each one is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string quoted(const std::string &text)
{
    std::string quoted = "'";
    for (size_t i = 0; i < text.size(); i++)
        quoted += text[i] == '\'' ? std::string("'\\''") : text.substr(i, 1);
    return quoted + "'";
}

// Start of a command line; the caller appends the display and the macros. The path is quoted here,
// so the caller must not quote the result again.
std::string checker()
{
    return "python3 " + quoted(exampleFixtureDir() + "/bobPvs.py");
}

// Start of a command line, like checker(). The list is written to standard output, so the caller
// redirects it to where it is wanted.
std::string generator()
{
    return "perl " + quoted(exampleTop() + "/op/bob/ostrelGasesBob.pl");
}

/* Checks one display and those it embeds; adds the PVs they name. */
bool checkDisplay(const std::string &path, const std::string &macros,
                  std::set<std::string> &pvs)
{
    // The path is quoted but macros is not: the shell has to split "P=RGA: IOC=x" into separate
    // arguments. Callers therefore pass only text without characters special to the shell.
    const Run checked = run(checker() + " " + quoted(path) + " " + macros);
    // Two things make a display fail: a nonzero exit status, or any output line that does not
    // start with "pv ". The lines are read even after a bad status, so that the checker's messages
    // get into the test's log.
    bool clean = checked.status == 0;
    for (size_t i = 0; i < checked.lines.size(); i++) {
        const std::string &line = checked.lines[i];
        const size_t name = line.rfind(' ');
        // The PV is what follows the last space: "pv RGA:health" adds RGA:health. PVs are added to
        // what the set already holds, which lets one set gather several displays; a caller that
        // wants the count of one display must start from an empty set.
        if (line.compare(0, 3, "pv ") == 0 && name != std::string::npos) {
            pvs.insert(line.substr(name + 1));
        } else {
            testDiag("  %s", line.c_str());
            clean = false;
        }
    }
    return clean;
}

/* Connects to every PV at once; returns those that do not connect. */
std::vector<std::string> unserved(const std::set<std::string> &pvs)
{
    // channels[i] belongs to names[i] throughout. The set is copied to a vector to give the names
    // an index.
    std::vector<chid> channels;
    std::vector<std::string> names(pvs.begin(), pvs.end());
    for (size_t i = 0; i < names.size(); i++) {
        chid channel = NULL;
        // No connection callback is given, and that is what makes ca_pend_io wait for the channel
        // to connect.
        if (ca_create_channel(names[i].c_str(), NULL, NULL, CA_PRIORITY_DEFAULT,
                              &channel) != ECA_NORMAL)
            testAbort("ca_create_channel %s failed", names[i].c_str());
        channels.push_back(channel);
    }
    // Waits for all channels together, so the limit is 10 seconds in total and not for each PV. It
    // returns early once they are connected. Its result is not needed, since the state of each
    // channel is read below and tells which ones are absent.
    ca_pend_io(10.0);
    std::vector<std::string> missing;
    for (size_t i = 0; i < channels.size(); i++) {
        if (ca_state(channels[i]) != cs_conn)
            missing.push_back(names[i]);
        // Each channel is cleared, connected or not, so none is left over when the caller's
        // CaClient goes out of scope.
        ca_clear_channel(channels[i]);
    }
    return missing;
}

#ifdef OSTREL_TEST_AUTOSAVE
// Turns the build macro into an ordinary constant that can be passed as an argument.
const bool builtWithAutosave = true;
#else
const bool builtWithAutosave = false;
#endif

/* autosave's status PVs, IOC:SR_... */
bool isAutosaveStatus(const std::string &pv)
{
    return pv.find(":SR_") != std::string::npos;
}

/* The IOC serves the PVs, autosave's status PVs only when withAutosave. */
void testServed(const std::set<std::string> &pvs, const char *ioc,
                bool withAutosave)
{
    // The PVs to look for: either the whole set or the set without autosave's. Those left out are
    // not tried at all, so they cost no waiting time.
    std::set<std::string> served;
    for (std::set<std::string>::const_iterator pv = pvs.begin();
         pv != pvs.end(); ++pv)
        if (withAutosave || !isAutosaveStatus(*pv))
            served.insert(*pv);
    const std::vector<std::string> missing = unserved(served);
    // The sizes differ only if something was left out, and then the test's description says so.
    testOk(missing.empty(), "%s serves all %u PVs the displays name%s", ioc,
           (unsigned)served.size(),
           served.size() == pvs.size() ? "" : " but autosave's status");
    for (size_t i = 0; i < missing.size(); i++)
        testDiag("  not served: %s", missing[i].c_str());
}

/* The start-up script's console names the command that opens ostrel.bob
 * for it, with its prefix and its IOC's name; the display opened so names
 * only PVs the IOC serves. */
void testDisplayCommand(const ExampleIoc &ioc, const char *script,
                        const std::string &iocName)
{
    // The path of the installed tree stands between start and end, so it is the one part not fixed
    // here. The single quote opened in start is closed at the end of end.
    const std::string start = "OSTREL_DISPLAY=phoebus -resource 'file:";
    const std::string end = "/op/bob/ostrel.bob?P=RGA:&IOC=" + iocName + "'";
    std::istringstream lines(ioc.log());
    std::string line, command;
    // Only lines that begin with the command count, not ones that mention it further on. If
    // several match, the last is used.
    while (std::getline(lines, line))
        if (line.compare(0, start.size(), start) == 0)
            command = line;
    // The length is compared first, which does two jobs: it demands a non-empty path between the
    // two parts, and it keeps the subtraction in the next condition from wrapping below zero.
    const bool named =
        command.size() > start.size() + end.size() &&
        command.compare(command.size() - end.size(), end.size(), end) == 0;
    testOk(named,
           "%s prints the command that opens its display, "
           "...%s (got \"%s\")",
           script, end.c_str(), command.c_str());
    // Without a command there is no path to open. The test in testServed is then not run, so the
    // number of tests falls one short of the plan as well.
    if (!named)
        return;
    // Takes what lies between "file:" and the "?": from
    // "...'file:/top/op/bob/ostrel.bob?P=RGA:&IOC=x'" it gets /top/op/bob/ostrel.bob.
    const std::string path =
        command.substr(start.size(), command.find('?') - start.size());
    std::set<std::string> pvs;
    // The macros repeat what the command passes after its "?". The result is not tested here,
    // since this part is about the names; shippedDisplays() tests the format of the installed
    // displays.
    checkDisplay(path, "P=RGA: IOC=" + iocName, pvs);
    testServed(pvs, (std::string(script) + ", its display so opened,").c_str(),
               builtWithAutosave);
}

bool hasAll(const std::set<std::string> &pvs, const char *const *names,
            size_t count)
{
    // Goes on after the first absent name so that the log lists them all. Names beyond the
    // expected ones are no failure here; callers that want an exact set also compare pvs.size().
    bool all = true;
    for (size_t i = 0; i < count; i++) {
        if (!pvs.count(names[i])) {
            testDiag("  not named: %s", names[i]);
            all = false;
        }
    }
    return all;
}

std::vector<std::string> displaysIn(const std::string &dir)
{
    std::vector<std::string> found;
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        testAbort("cannot list %s", dir.c_str());
    while (struct dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // Needs at least one character before ".bob". The length test comes first because size() -
        // 4 would wrap for shorter names. Results are paths including dir, in the order readdir
        // gives them.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bob") == 0)
            found.push_back(dir + "/" + name);
    }
    closedir(listing);
    return found;
}

void copyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from.c_str());
    std::ofstream out(to.c_str());
    out << in.rdbuf();
    // flush() pushes out buffered data, so that a full disk shows up here and not unnoticed in the
    // destructor. An empty source also aborts, because inserting no characters sets the output
    // stream's fail bit.
    if (!in || !out.flush())
        testAbort("cannot copy %s to %s", from.c_str(), to.c_str());
}

/* The checker itself finds the faults it is there to find. */
void checkerCatches()
{
    // One faulty display: what completes the test's description, and text is the whole content of
    // the file.
    struct Case {
        const char *what;
        const char *text;
    };
    static const Case cases[] = {
        {"XML that is not well-formed",
         "<display version=\"2.0.0\"><widget type=\"label\">"},
        {"a root that is not <display version=\"2.0.0\">",
         "<display version=\"1.0.0\"></display>"},
        {"a widget type Phoebus does not have",
         "<display version=\"2.0.0\"><widget type=\"lcd\" version=\"2.0.0\">"
         "<pv_name>RGA:x</pv_name></widget></display>"},
        {"an undefined macro in a PV name",
         "<display version=\"2.0.0\"><widget type=\"textupdate\" "
         "version=\"2.0.0\"><pv_name>$(Q)x</pv_name></widget></display>"},
        {"an embedded display that is missing",
         "<display version=\"2.0.0\"><widget type=\"embedded\" "
         "version=\"2.0.0\"><file>none.bob</file></widget></display>"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        // The same file in the working directory is overwritten for each case.
        writeFile("displayFault.bob", cases[i].text);
        std::set<std::string> pvs;
        testDiag("%s:", cases[i].what);
        // P is the only macro defined, which is what leaves $(Q) undefined in its case. The result
        // is inverted: the test passes when the check fails, and the checker's complaints appear
        // in the log under the case's heading.
        testOk(!checkDisplay("displayFault.bob", "P=RGA:", pvs),
               "the check refuses %s", cases[i].what);
    }
}

/* Bad substitutions files stop the generator with a message. */
void generatorRefuses()
{
    // One bad substitutions file. options is pasted straight before the file name, so it is either
    // empty or ends in a space. message is a part of the text the generator must print.
    struct Case {
        const char *what;
        const char *options;
        const char *text;
        const char *message;
    };
    static const Case cases[] = {
        {"no pattern", "", "file \"ostrelGas.template\" { }\n", "no pattern"},
        {"a row with a value missing", "",
         "file x {\npattern { P, MASS, NAME, GAS }\n"
         "{ \"RGA:\", 20, partial20 }\n}\n",
         "3 values for 4 names"},
        {"no GAS column", "",
         "file x {\npattern { P, MASS, NAME }\n{ \"RGA:\", 20, partial20 "
         "}\n}\n",
         "no GAS"},
        {"no gases", "", "file x {\npattern { P, MASS, NAME, GAS }\n}\n",
         "no gases"},
        {"fitted gases without NAME", "--composition ",
         "file x {\npattern { P, GAS, NEXT }\n{ \"RGA:\", N2, fitGasesDone "
         "}\n}\n",
         "no NAME"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        writeFile("displayFault.substitutions", cases[i].text);
        // Standard output is thrown away, so the first line kept is the first error message.
        const Run made = run(generator() + " " + cases[i].options +
                             "displayFault.substitutions > /dev/null");
        const std::string said = made.lines.empty() ? "" : made.lines[0];
        // A nonzero status alone is not enough: a missing perl or script would give that too. The
        // message shows that the generator stopped for the expected reason.
        testOk(made.status != 0 &&
                   said.find(cases[i].message) != std::string::npos,
               "ostrelGasesBob.pl refuses %s: %s", cases[i].what, said.c_str());
    }
}

/* The settings-refused widget says where the refusals it does not count
 * (autosave's own) are counted. */
void testRefusalsPointer(const std::string &path)
{
    std::ifstream in(path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bob = text.str();
    // A plain text search, not XML parsing. The part examined runs from the widget's name to the
    // next closing tag, so the tooltip has to come after the name in the file.
    const size_t widget = bob.find("<name>settings refused</name>");
    const size_t end = bob.find("</widget>", widget);
    // Without the guard, substr would throw for a name that is not found; with it the body is
    // empty and the test fails in the ordinary way.
    const std::string body =
        widget == std::string::npos ? "" : bob.substr(widget, end - widget);
    testOk(body.find("<tooltip>") != std::string::npos &&
               body.find("$(IOC):SR_rebootStatusStr") != std::string::npos,
           "ostrel.bob: Settings refused names where autosave's own "
           "refusals are counted ($(IOC):SR_rebootStatusStr)");
}

/* Every widget of the display that shows one of the counts shows it whole:
 * decimal (format 1) with precision 0, whatever the PV's type or PREC. */
void testCountsWhole(const std::string &path, const char *const *counts,
                     size_t countCount)
{
    std::ifstream in(path.c_str());
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bob = text.str();
    std::string notWhole;
    unsigned shown = 0;
    // "<widget" does not match closing tags, and starting again at at + 1 moves on to the next
    // opening tag, nested ones included.
    for (size_t at = bob.find("<widget"); at != std::string::npos;
         at = bob.find("<widget", at + 1)) {
        // Ends at the first closing tag, so for a widget that holds others the text reaches to the
        // end of its first inner widget.
        const std::string body = bob.substr(at, bob.find("</widget>", at) - at);
        for (size_t i = 0; i < countCount; i++) {
            // The whole element is compared, so a PV whose name merely begins like a count does
            // not match.
            if (body.find("<pv_name>$(P)" + std::string(counts[i]) +
                          "</pv_name>") == std::string::npos)
                continue;
            shown++;
            // Both settings are required. Each failing name is added with a leading space, ready
            // to follow "; not:" in the description.
            if (body.find("<format>1</format>") == std::string::npos ||
                body.find("<precision>0</precision>") == std::string::npos)
                notWhole += std::string(" ") + counts[i];
        }
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    // Asking for shown > 0 keeps the test from passing when no count widget was found, for example
    // after a PV is renamed.
    testOk(shown > 0 && notWhole.empty(),
           "%s: its %u count widgets show every digit (decimal, precision "
           "0)%s%s",
           name.c_str(), shown,
           notWhole.empty() ? "" : "; not:", notWhole.c_str());
}

void shippedDisplays()
{
    const std::string dir = exampleTop() + "/op/bob";
    testDiag("the displays installed in %s, with P=RGA:", dir.c_str());
    testRefusalsPointer(dir + "/ostrel.bob");
    // The same list serves both displays. A count that one of them does not show is no failure
    // there, as long as it shows at least one.
    static const char *const counts[] = {"sweepCount",       "readingsRejected",
                                         "readingsIgnored",  "analyserLines",
                                         "analyserReadings", "analyserReplies",
                                         "malformedLines",   "settingsRefused"};
    const size_t countCount = sizeof counts / sizeof counts[0];
    testCountsWhole(dir + "/ostrel.bob", counts, countCount);
    testCountsWhole(dir + "/ostrelAnalyser.bob", counts, countCount);
    const std::vector<std::string> files = displaysIn(dir);
    std::set<std::string> pvs;
    // A display added to or removed from op/bob changes this number; the names in the test's
    // description below go with it.
    bool allClean = files.size() == 8;
    // checkDisplay stands before && so that it runs for every file even after one has failed.
    // NAME, GAS and MASS are given because the displays for a single gas are checked here on their
    // own, without a parent to define them.
    for (size_t i = 0; i < files.size(); i++)
        allClean =
            checkDisplay(files[i], "P=RGA: NAME=partial2 GAS=H2 MASS=2", pvs) &&
            allClean;
    testOk(allClean,
           "ostrel.bob, ostrelGas.bob, ostrelGases.bob, ostrelComposition.bob, "
           "ostrelCompositionGas.bob, ostrelCompositionGases.bob, "
           "ostrelCalibration.bob and ostrelAnalyser.bob are Phoebus "
           "displays (%u files)",
           (unsigned)files.size());

    // The loop above gathered the PVs of all the displays. The count below is for ostrel.bob and
    // what it embeds, so the set must start empty.
    pvs.clear();
    testOk(checkDisplay(dir + "/ostrel.bob", "P=RGA:", pvs),
           "ostrel.bob with the gases it embeds, P=RGA:");
    static const char *const expected[] = {
        "RGA:sweepSpectrum",
        "RGA:spectrum",
        "RGA:totalPressure",
        "RGA:highMassPressure",
        "RGA:sweepCount",
        "RGA:health",
        "RGA:trace",
        "RGA:partial2",
        "RGA:partial2Live",
        "RGA:partial44",
        "RGA:partial44Live",
        "RGA:settingsRefused",
        "iocOstrelExample:SR_rebootStatus",
        "iocOstrelExample:SR_rebootStatusStr",
        "iocOstrelExample:SR_status",
        "iocOstrelExample:SR_statusStr",
    };
    // 15 PVs of the panel itself and 2 for each of 7 gases make 29. The set holds a PV once
    // however many widgets show it. The exact size catches names that the list above does not
    // mention.
    testOk(hasAll(pvs, expected, sizeof expected / sizeof expected[0]) &&
               pvs.size() == 15 + 2 * 7,
           "it names the spectra, sums, sweep count, health, trace switch, "
           "the seven gases' partial pressures and live values, the refused "
           "settings and autosave's status (%u PVs)",
           (unsigned)pvs.size());

    std::set<std::string> ofSim;
    checkDisplay(dir + "/ostrel.bob", "P=RGA: IOC=iocOstrelExample-sim", ofSim);
    static const char *const sim[] = {
        "iocOstrelExample-sim:SR_rebootStatus",
        "iocOstrelExample-sim:SR_status",
    };
    // The second condition shows that the macro replaces the default name, rather than the default
    // remaining in some widget.
    testOk(hasAll(ofSim, sim, 2) && !ofSim.count("iocOstrelExample:SR_status"),
           "with IOC=iocOstrelExample-sim it names that IOC's autosave status");

    ExampleIoc ioc(OSTREL_PORT_DISPLAY_SHIPPED);
    ioc.start(exampleBootDir(), "st.cmd");
    {
        // The inner block ends the client before the IOC is stopped, so its channel access is
        // closed while the server still runs.
        CaClient client;
        testServed(pvs, "st.cmd", builtWithAutosave);
        testDisplayCommand(ioc, "st.cmd", "iocOstrelExample");
    }
    testOk(ioc.stop() == 0, "st.cmd: the IOC exits with status 0");
}

void compositionDisplay()
{
    const std::string dir = exampleTop() + "/op/bob";
    std::set<std::string> pvs;
    testOk(checkDisplay(dir + "/ostrelComposition.bob", "P=RGA:", pvs),
           "ostrelComposition.bob with the fitted gases it embeds "
           "(ostrelCompositionGases.bob), P=RGA:");
    static const char *const expected[] = {
        "RGA:fitStatus",     "RGA:fitDeviation",    "RGA:airLeak",
        "RGA:airFraction",   "RGA:waterFraction",   "RGA:hydrocarbonIndex",
        "RGA:h2ToWater",     "RGA:gaugePressure",   "RGA:fitN2",
        "RGA:fitN2Fraction", "RGA:fitOil",          "RGA:fitOilFraction",
        "RGA:fitN2Sigma",    "RGA:fitN2Calibrated", "RGA:fitSkipped",
        "RGA:fitRateMax",
    };
    // 16 PVs of the panel itself and 4 for each of 12 gases (pressure, fraction, sigma,
    // calibration time) make 64.
    testOk(hasAll(pvs, expected, sizeof expected / sizeof expected[0]) &&
               pvs.size() == 16 + 4 * 12,
           "it names the fit's status and its rate, the indicators and the "
           "twelve gases' partial pressures, fractions, sigmas and "
           "calibration times (%u PVs)",
           (unsigned)pvs.size());

    std::set<std::string> calibration;
    testOk(checkDisplay(dir + "/ostrelCalibration.bob", "P=RGA:", calibration),
           "ostrelCalibration.bob, P=RGA:");
    static const char *const calibrating[] = {
        "RGA:calStart",     "RGA:calGas",          "RGA:calSweeps",
        "RGA:calProgress",  "RGA:calState",        "RGA:calResult",
        "RGA:calReason",    "RGA:fitLibrary",      "RGA:calGasCalibrated",
        "RGA:calReference", "RGA:fitBackgroundOn",
    };
    // Only the listed names are required; the total is printed but not fixed, unlike the
    // composition panel's.
    testOk(hasAll(calibration, calibrating,
                  sizeof calibrating / sizeof calibrating[0]),
           "it names the calibration's start, gas, sweeps, progress, "
           "result, reason and the library in force (%u PVs)",
           (unsigned)calibration.size());
    // Joins the two sets so that one run of the IOC serves for both panels; names they share count
    // once. This has to follow the size test above, which is for the composition panel alone.
    pvs.insert(calibration.begin(), calibration.end());

    ExampleIoc ioc(OSTREL_PORT_DISPLAY_ANALYSIS);
    ioc.start(exampleBootDir(), "st-analysis.cmd");
    {
        CaClient client;
        testServed(pvs, "st-analysis.cmd", builtWithAutosave);
        testDisplayCommand(ioc, "st-analysis.cmd", "iocOstrelExample-analysis");
    }
    testOk(ioc.stop() == 0, "st-analysis.cmd: the IOC exits with status 0");
}

void neonDisplays()
{
    testDiag("the list of gases made from ostrelGasTestGases.substitutions");
    const std::string dir = "neonDisplays";
    // A directory left by an earlier run is accepted; the files in it are written anew below.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        testAbort("cannot make %s", dir.c_str());
    const std::string installed = exampleTop() + "/op/bob/";
    // The installed displays are copied unchanged next to a newly made ostrelGases.bob, so that
    // the copy of ostrel.bob embeds this list and not the installed one.
    copyFile(installed + "ostrel.bob", dir + "/ostrel.bob");
    copyFile(installed + "ostrelGas.bob", dir + "/ostrelGas.bob");
    const Run made =
        run(generator() + " " +
            quoted(exampleFixtureDir() + "/ostrelGasTestGases.substitutions") +
            " > " + dir + "/ostrelGases.bob");
    // The list itself went to the file, so any line left in made is a warning or an error, and
    // even a warning fails the test.
    testOk(made.status == 0 && made.lines.empty(),
           "ostrelGasesBob.pl makes the list of eight gases");

    std::set<std::string> pvs;
    testOk(checkDisplay(dir + "/ostrel.bob", "P=RGA:", pvs),
           "ostrel.bob with that list is a Phoebus display");
    static const char *const neon[] = {"RGA:partial20", "RGA:partial20Live",
                                       "RGA:partial18Live"};
    // The 15 PVs of the panel stay as in shippedDisplays() and only the gases grow: 15 + 2 * 8 =
    // 31. Finding partial18Live shows that the new row did not displace the others.
    testOk(hasAll(pvs, neon, 3) && pvs.size() == 15 + 2 * 8,
           "it names Ne's partial pressure and live value beside the "
           "others' (%u PVs)",
           (unsigned)pvs.size());

    ExampleIoc ioc(OSTREL_PORT_DISPLAY_NEON);
    ioc.start(exampleFixtureDir(), "ostrelGasTest.cmd");
    {
        CaClient client;
        /* A fixture without autosave. */
        testServed(pvs, "ostrelGasTest.cmd", false);
    }
    testOk(ioc.stop() == 0, "ostrelGasTest.cmd: the IOC exits with status 0");
}

/* A site adds Xe to its analysis substitutions file: the fitted gases made
 * from it have Xe's row. Only the names are checked here; st-analysis.cmd
 * has no Xe (ostrelAnalysisIocTest serves such records). */
void siteCompositionDisplay()
{
    testDiag("the fitted gases made from a site's substitutions file");
    const std::string dir = "siteComposition";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        testAbort("cannot make %s", dir.c_str());
    const std::string installed = exampleTop() + "/op/bob/";
    copyFile(installed + "ostrelComposition.bob",
             dir + "/ostrelComposition.bob");
    copyFile(installed + "ostrelCompositionGas.bob",
             dir + "/ostrelCompositionGas.bob");
    // Each row's NEXT is the NAME of the row after it, and the last one has fitGasesDone: fitH2O,
    // fitN2, fitXe, done. A row added here has to be linked in the same way.
    writeFile(dir + "/site.substitutions",
              "file \"ostrelAnalysisGas.template\" {\n"
              "    pattern { P, GAS, NAME, NEXT }\n"
              "            { \"RGA:\", H2O, fitH2O, fitN2 }\n"
              "            { \"RGA:\", N2,  fitN2,  fitXe }\n"
              "            { \"RGA:\", Xe,  fitXe,  fitGasesDone }\n"
              "}\n");
    // --composition selects the fitted gases' form of the list, whose rows carry no MASS.
    const Run made =
        run(generator() + " --composition " + dir + "/site.substitutions > " +
            dir + "/ostrelCompositionGases.bob");
    testOk(made.status == 0 && made.lines.empty(),
           "ostrelGasesBob.pl --composition makes the list of three gases");

    std::set<std::string> pvs;
    const bool clean =
        checkDisplay(dir + "/ostrelComposition.bob", "P=RGA:", pvs);
    static const char *const xenon[] = {"RGA:fitXe", "RGA:fitXeFraction",
                                        "RGA:fitH2OFraction"};
    // 16 PVs of the panel and 4 for each of 3 gases make 28. The format and the names are judged
    // in one test here.
    testOk(clean && hasAll(pvs, xenon, 3) && pvs.size() == 16 + 4 * 3,
           "ostrelComposition.bob with that list names Xe's partial pressure "
           "and fraction beside the others' (%u PVs)",
           (unsigned)pvs.size());
}

} // namespace

MAIN(ostrelDisplayTest)
{
    // 5 from checkerCatches, 5 from generatorRefuses, 11 from shippedDisplays, 8 from
    // compositionDisplay, 2 from siteCompositionDisplay and 5 from neonDisplays.
    // testDisplayCommand counts for 2 in each of its two uses. A case added to a table adds a
    // test, so this number must follow.
    testPlan(36);
    exampleCaPrepare(OSTREL_PORT_DISPLAY_REPEATER);
    // The checker and the generator are tried on bad input first, since the later tests rely on
    // both to report faults. The IOCs started after that run one at a time, each stopped before
    // the next begins.
    checkerCatches();
    generatorRefuses();
    shippedDisplays();
    compositionDisplay();
    siteCompositionDisplay();
    neonDisplays();
    return testDone();
}
