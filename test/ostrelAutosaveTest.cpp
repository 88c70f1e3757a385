/* Settings that survive a restart: the example IOC built with autosave,
 * started from st.cmd (rules file loaded, this host a tuning host), keeps
 * what an operator sets over Channel Access and restores it at the next
 * start; the trace switch starts Off again. A restore from corrupt save
 * files keeps the database's defaults and autosave's status PVs say so in
 * alarm, as they do for a save that cannot be written. A restored value
 * outside its setting's range keeps the database's default, and
 * RGA:settingsRefused and the console say so, as for an alarm limit of
 * the analysis that is not finite. Each script's IOC has a save set and
 * status PVs of its own. */

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"

#include <sys/stat.h>

namespace
{

// A setting's record and the value put to it at the first start. The restart expects these values
// back, and the start from corrupt files expects 0 in their place.
struct Setting {
    const char *pv;
    double value;
};

/* What an operator tunes, one of each kind of record: a limit, a
 * severity (MAJOR) and a deadband, each a settings record whose VAL is
 * that field of the record it names. */
const Setting settings[] = {
    {"RGA:partial4HIGH", 1e-9},
    {"RGA:partial4LiveHSV", 2},
    {"RGA:totalPressureADEL", 1e-12},
    {"RGA:highMassPressureHIHI", 3.5e-7},
};
const size_t settingCount = sizeof settings / sizeof settings[0];

/* The fields a setting may stand for; HHSV before HSV and LLSV before
 * LSV, for the setting's name ends in them. */
const char *const savedFields[] = {"HIHI", "HIGH", "LOLO", "HHSV",
                                   "LLSV", "HYST", "ADEL", "MDEL",
                                   "LOW",  "HSV",  "LSV"};

// A missing file reads as empty text, so the loops that poll a save file treat "not written yet"
// like "not saved yet".
std::string contents(const std::string &path)
{
    std::ifstream file(path.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The newline that ends the last line adds no empty entry, so the size of the result is the number
// of lines testRequestFile() counts.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> found;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        found.push_back(line);
    return found;
}

/* The save file holds every setting with its value, as autosave writes a
 * double (%.14g). */
bool savedAll(const std::string &saveFile)
{
    const std::string text = contents(saveFile);
    for (size_t i = 0; i < settingCount; i++) {
        char line[96];
        // The newlines on both sides make it match a whole line: 3.5e-7 is looked for as
        // "\nRGA:highMassPressureHIHI.VAL 3.5e-07\n", and a longer number with the same start does
        // not pass. The file's first line cannot match, which does no harm as autosave puts a
        // heading there.
        sprintf(line, "\n%s.VAL %.14g\n", settings[i].pv, settings[i].value);
        if (text.find(line) == std::string::npos)
            return false;
    }
    return true;
}

void testNoComplaints(const ExampleIoc &ioc, const char *when)
{
    // One test however many complaints there are, so the plan's count holds; the complaints
    // themselves go out as diagnostics.
    const std::vector<std::string> found = complaints(ioc.log());
    testOk(found.empty(), "%s: no complaint on the IOC console", when);
    for (size_t i = 0; i < found.size(); i++)
        testDiag("  %s", found[i].c_str());
}

/* The record a setting is for and the field it sets, or false. */
bool settingOf(const std::string &setting, std::string &record,
               std::string &field)
{
    for (size_t i = 0; i < sizeof savedFields / sizeof savedFields[0]; i++) {
        const std::string name = savedFields[i];
        // The name must be longer than the field, so that a record name is left over.
        // RGA:partial4LiveHSV gives RGA:partial4Live and HSV. Were HSV tried before HHSV,
        // RGA:partial4HHSV would give the record RGA:partial4H. On false, record and field are
        // left as they were.
        if (setting.size() > name.size() &&
            setting.compare(setting.size() - name.size(), name.size(), name) ==
                0) {
            record = setting.substr(0, setting.size() - name.size());
            field = name;
            return true;
        }
    }
    return false;
}

void testRequestFile(const std::string &path)
{
    const std::vector<std::string> names = lines(contents(path));
    std::set<std::string> records;
    std::set<std::string> fields;
    bool onlySettings = !names.empty();
    size_t plausibleRange = 0;
    for (size_t i = 0; i < names.size(); i++) {
        std::string record, field;
        if (names[i] == "RGA:pressureLowest.VAL" ||
            names[i] == "RGA:pressureHighest.VAL") {
            plausibleRange++;
            continue;
        }
        const size_t dot = names[i].rfind('.');
        if (dot == std::string::npos || names[i].substr(dot) != ".VAL" ||
            !settingOf(names[i].substr(0, dot), record, field)) {
            testDiag("  %s names %s", path.c_str(), names[i].c_str());
            onlySettings = false;
            continue;
        }
        records.insert(record);
        fields.insert(record + "." + field);
    }
    testOk(onlySettings && plausibleRange == 2,
           "the request file names only the VAL of settings of alarm "
           "limits, severities, HYST, ADEL and MDEL, and of the plausible "
           "range (%u lines)",
           (unsigned)names.size());
    static const char *const expected[] = {
        "RGA:totalPressure", "RGA:highMassPressure", "RGA:partial2",
        "RGA:partial2Live",  "RGA:partial44",        "RGA:partial44Live",
    };
    const size_t kinds = sizeof savedFields / sizeof savedFields[0];
    bool hasAll = records.size() == 2 + 2 * 7 + 2;
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; i++)
        for (size_t k = 0; k < kinds; k++)
            hasAll = hasAll && fields.count(std::string(expected[i]) + "." +
                                            savedFields[k]);
    testOk(hasAll,
           "it covers every field of the two sums and the seven gases with "
           "their live values, and the two counts' limits: %u records",
           (unsigned)records.size());
    testOk(fields.size() + plausibleRange == names.size() &&
               names.size() == (2 + 2 * 7) * kinds + 2 * 4 + 2,
           "each once (%u)", (unsigned)names.size());
}

/* autosave's status of one kind (SR_rebootStatus: the restore, SR_status:
 * the saves): 4 Ok, 1 Failure (MAJOR). Waits up to timeout for want. */
CaValue waitStatus(CaClient &client, const std::string &pv, double want,
                   double timeout)
{
    // The value is read before any waiting, so a status that is already right costs no time. After
    // the timeout the last value read is returned, and the caller has to test it: a return does
    // not mean that want was reached.
    const chid channel = client.channel(pv);
    CaValue got = caGet(channel);
    for (double waited = 0; got.value() != want && waited < timeout;
         waited += 0.2) {
        caSettle(0.2);
        got = caGet(channel);
    }
    return got;
}

const double statusOk = 4, statusWarning = 2, statusFailure = 1;

/* A value in a save file, restored or refused for the database's default
 * (refused: as the console prints it). */
struct Restore {
    const char *pv;
    // Kept as text because it goes into the save file as it stands and has to come back in the
    // console's message in the same spelling.
    const char *saved;
    bool refused;
    double expected;
};

const Restore restores[] = {
    {"RGA:partial4HIGH", "-5", true, 0},
    {"RGA:totalPressureHIHI", "1e+30", true, 0},
    {"RGA:highMassPressureLOW", "nan", true, 0},
    {"RGA:partial4LiveHSV", "7", true, 0},
    {"RGA:partial18HSV", "1.5", true, 0},
    {"RGA:totalPressureADEL", "-3", true, 0},
    {"RGA:highMassPressureHIHI", "3.5e-07", false, 3.5e-7},
    {"RGA:totalPressureMDEL", "1000", false, 1000},
};
const size_t restoreCount = sizeof restores / sizeof restores[0];

std::string refusal(const Restore &restore)
{
    // The space at the end closes the number, so that -5 is not found in a message about -50.
    return std::string("ostrelRestoreCheck: ") + restore.pv +
           ": refused the restored value " + restore.saved + " ";
}

/* The IOC's console names every refused value; waits up to 10 s for it. */
bool consoleNamesAll(const ExampleIoc &ioc)
{
    bool named = false;
    for (int waited = 0; waited < 100 && !named; waited++) {
        const std::string log = ioc.log();
        // Starts again from true at each look, with the log read afresh. An entry counts as right
        // when "its message is there" equals "it should be refused", so a message about one of the
        // two restored settings makes the result false.
        named = true;
        for (size_t i = 0; i < restoreCount; i++)
            named = named && (log.find(refusal(restores[i])) !=
                              std::string::npos) == restores[i].refused;
        if (!named)
            caSettle(0.1);
    }
    return named;
}

/* The status PVs of st.cmd's save set. */
const std::string statusPrefix = "iocOstrelExample:";

/* First start: the settings put over CA are saved, not the trace; the
 * request file. */
void firstStart(ExampleIoc &ioc, const std::string &saveFile)
{
    testDiag("st.cmd, first start: no settings saved yet");
    ioc.start(exampleBootDir(), "st.cmd");
    {
        CaClient client;
        const chid trace = client.channel("RGA:trace");
        for (size_t i = 0; i < settingCount; i++)
            caPut(client.channel(settings[i].pv), settings[i].value);
        caPut(trace, 1);

        const epicsTime put = epicsTime::getCurrent();
        bool saved = false;
        for (int waited = 0; waited < 150 && !saved; waited++) {
            caSettle(0.1);
            saved = savedAll(saveFile);
        }
        const double after = epicsTime::getCurrent() - put;
        testOk(saved, "the settings are in %s (after %.1f s)", saveFile.c_str(),
               after);
        testOk(contents(saveFile).find("RGA:trace") == std::string::npos,
               "the trace switch is not saved");
    }
    testRequestFile(ioc.autosaveDirectory() + "/iocOstrelExample.req");
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    testNoComplaints(ioc, "the first start");
}

/* A restart restores every setting into its field, the trace Off. */
void restart(ExampleIoc &ioc)
{
    testDiag("st.cmd, restarted");
    ioc.start(exampleBootDir(), "st.cmd");
    {
        CaClient client;
        for (size_t i = 0; i < settingCount; i++) {
            const CaValue got = caGet(client.channel(settings[i].pv));
            std::string record, field;
            settingOf(settings[i].pv, record, field);
            const CaValue set = caGet(client.channel(record + "." + field));
            testOk(got.value() == settings[i].value &&
                       set.value() == settings[i].value,
                   "%s is restored and reaches %s.%s: %.17g (got %.17g, "
                   "%.17g)",
                   settings[i].pv, record.c_str(), field.c_str(),
                   settings[i].value, got.value(), set.value());
        }
        const CaValue trace = caGet(client.channel("RGA:trace"));
        testOk(trace.value() == 0, "RGA:trace starts Off (got %g)",
               trace.value());
        const CaValue untouched = caGet(client.channel("RGA:partial4.HIHI"));
        testOk(untouched.value() == 0,
               "RGA:partial4.HIHI, never set, is 0 (got %g)",
               untouched.value());
        const CaValue restore =
            waitStatus(client, statusPrefix + "SR_rebootStatus", statusOk, 30);
        testOk(restore.value() == statusOk && restore.severity == NO_ALARM,
               "%sSR_rebootStatus: Ok, no alarm (got %g, severity %d)",
               statusPrefix.c_str(), restore.value(), restore.severity);
        const CaValue refused = caGet(client.channel("RGA:settingsRefused"));
        testOk(refused.value() == 0 && refused.severity == NO_ALARM,
               "RGA:settingsRefused: 0, no alarm (got %g, severity %d)",
               refused.value(), refused.severity);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    testNoComplaints(ioc, "the restart");
}

/* With the IOC running and its first save written: a save folder that
 * cannot be written raises the saves' status alarm, which clears once it
 * can be written again. */
void unwritableFolder(ExampleIoc &ioc, CaClient &client,
                      const std::string &saveFile)
{
    testDiag("the save folder made unwritable (a file in its place)");
    const chid saves = client.channel(statusPrefix + "SR_status");
    const std::string moved = ioc.autosaveAside();
    if (rename(ioc.autosaveDirectory().c_str(), moved.c_str()) != 0)
        testAbort("cannot move %s: %s", ioc.autosaveDirectory().c_str(),
                  strerror(errno));
    writeFile(ioc.autosaveDirectory(), "not a folder\n");
    caPut(client.channel("RGA:partial4HIGH"), 2e-9);
    const epicsTime put = epicsTime::getCurrent();
    /* A change is saved within 5 s; the status is posted on the next
     * look. Generous on a busy machine. */
    const CaValue failed =
        waitStatus(client, statusPrefix + "SR_status", statusFailure, 30);
    testOk(failed.value() == statusFailure && failed.severity == MAJOR_ALARM,
           "%sSR_status: Failure, MAJOR, %.1f s after the change (got "
           "%g, severity %d)",
           statusPrefix.c_str(), epicsTime::getCurrent() - put, failed.value(),
           failed.severity);

    remove(ioc.autosaveDirectory().c_str());
    if (rename(moved.c_str(), ioc.autosaveDirectory().c_str()) != 0)
        testAbort("cannot move %s back: %s", moved.c_str(), strerror(errno));
    /* autosave tries a failed set again after 60 s or at its next
     * change; the first save after the failure finds its .savB bad and
     * says so (Warning, MINOR) as it writes a new one. */
    caPut(client.channel("RGA:partial4HIGH"), 3e-9);
    CaValue recovered = caGet(saves);
    bool saved = false;
    for (int waited = 0;
         waited < 300 && !(saved && recovered.value() != statusFailure);
         waited++) {
        caSettle(0.1);
        recovered = caGet(saves);
        saved = contents(saveFile).find("\nRGA:partial4HIGH.VAL 3e-09\n") !=
                std::string::npos;
    }
    testOk(saved && recovered.value() != statusFailure &&
               recovered.severity < MAJOR_ALARM,
           "with the folder back, the next change is saved and "
           "%sSR_status leaves Failure (got %g, severity %d)",
           statusPrefix.c_str(), recovered.value(), recovered.severity);
}

/* Both save files cut short: the restore fails, named, the settings keep
 * the database's defaults; then the save folder made unwritable. */
void corruptSaveFiles(ExampleIoc &ioc, const std::string &saveFile)
{
    testDiag("both save files corrupt (cut short, no <END>), no sequence "
             "backups");
    {
        const std::string cut = "# autosave R5.11\nRGA:partial4HIGH.VAL 1e-9\n"
                                "RGA:partial4LiveHSV.VAL 2\nRGA:totalPr";
        writeFile(saveFile, cut);
        writeFile(saveFile + "B", cut);
        for (int i = 0; i < 3; i++) {
            char name[16];
            sprintf(name, "%d", i);
            remove((saveFile + name).c_str());
        }
    }
    ioc.start(exampleBootDir(), "st.cmd");
    {
        CaClient client;
        const CaValue restore = waitStatus(
            client, statusPrefix + "SR_rebootStatus", statusFailure, 30);
        testOk(restore.value() == statusFailure &&
                   restore.severity == MAJOR_ALARM,
               "%sSR_rebootStatus: Failure, MAJOR (got %g, severity %d)",
               statusPrefix.c_str(), restore.value(), restore.severity);
        const std::string why =
            caGetString(client.channel(statusPrefix + "SR_rebootStatusStr"));
        testOk(why.find("Can't open save file") != std::string::npos,
               "%sSR_rebootStatusStr names it: \"%s\"", statusPrefix.c_str(),
               why.c_str());
        for (size_t i = 0; i < settingCount; i++) {
            std::string record, field;
            settingOf(settings[i].pv, record, field);
            const CaValue got = caGet(client.channel(settings[i].pv));
            const CaValue set = caGet(client.channel(record + "." + field));
            testOk(got.value() == 0 && set.value() == 0,
                   "%s keeps the database's default 0 (got %g, %s.%s %g)",
                   settings[i].pv, got.value(), record.c_str(), field.c_str(),
                   set.value());
        }

        /* The first save writes a whole file in place of the cut one; it
         * finds the .savB bad and says so (Warning, MINOR) until the next
         * save. */
        for (int waited = 0; waited < 300 && contents(saveFile).find("<END>") ==
                                                 std::string::npos;
             waited++)
            caSettle(0.1);
        const chid saves = client.channel(statusPrefix + "SR_status");
        CaValue before = caGet(saves);
        for (int waited = 0; waited < 150 && before.value() != statusOk &&
                             before.value() != statusWarning;
             waited++) {
            caSettle(0.2);
            before = caGet(saves);
        }
        testOk((before.value() == statusOk && before.severity == NO_ALARM) ||
                   (before.value() == statusWarning &&
                    before.severity == MINOR_ALARM),
               "the first save is written: %sSR_status Ok or Warning (got %g, "
               "severity %d)",
               statusPrefix.c_str(), before.value(), before.severity);
        unwritableFolder(ioc, client, saveFile);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
}

/* Saved values outside their settings' ranges keep the database's,
 * counted and named on the console. */
void refusedRestores(ExampleIoc &ioc, const std::string &saveFile)
{
    testDiag("a save file with values outside their settings' ranges");
    {
        std::string text = "# autosave R5.11\n";
        for (size_t i = 0; i < restoreCount; i++)
            text += std::string(restores[i].pv) + ".VAL " + restores[i].saved +
                    "\n";
        /* Not a number: autosave refuses it itself. */
        text += "RGA:partial44HIGH.VAL abc\n";
        text += "<END>\n";
        writeFile(saveFile, text);
        writeFile(saveFile + "B", text);
    }
    ioc.start(exampleBootDir(), "st.cmd");
    {
        CaClient client;
        size_t refused = 0;
        for (size_t i = 0; i < restoreCount; i++) {
            const Restore &restore = restores[i];
            std::string record, field;
            settingOf(restore.pv, record, field);
            const CaValue got = caGet(client.channel(restore.pv));
            const CaValue set = caGet(client.channel(record + "." + field));
            testOk(got.value() == restore.expected &&
                       set.value() == restore.expected,
                   "saved %s %s: %s, %s and %s.%s are %g (got %g, %g)",
                   restore.pv, restore.saved,
                   restore.refused ? "refused" : "restored", restore.pv,
                   record.c_str(), field.c_str(), restore.expected, got.value(),
                   set.value());
            refused += restore.refused;
        }
        const CaValue report = caGet(client.channel("RGA:settingsRefused"));
        testOk(report.value() == refused && report.severity == MAJOR_ALARM,
               "RGA:settingsRefused is %u, MAJOR (got %g, severity %d)",
               (unsigned)refused, report.value(), report.severity);
        testOk(consoleNamesAll(ioc),
               "the console names each refused setting with its value, and "
               "no other");
        const CaValue partial44High =
            caGet(client.channel("RGA:partial44HIGH"));
        const std::string message =
            caGetString(client.channel("iocOstrelExample:SR_rebootStatusStr"));
        testOk(partial44High.value() == 0 && message == "1 PV error",
               "a saved value autosave cannot read (abc) keeps the database's "
               "%g and is counted where the display says, in "
               "SR_rebootStatusStr (\"%s\")",
               partial44High.value(), message.c_str());
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
}

/* st-analysis.cmd: the analysis's alarm fields saved not finite, and a
 * setting saved outside its range. */
void analysisRefusals(ExampleIoc &ioc)
{
    testDiag("st-analysis.cmd: a save file with alarm fields of the "
             "analysis's results not finite");
    {
        static const struct {
            const char *pv;
            const char *saved;
            double expected;
        } fields[] = {
            {"RGA:airLeak.HIGH", "nan", 0.5},
            {"RGA:airLeak.HYST", "0.25", 0.25},
            {"RGA:waterFraction.HIGH", "inf", 0},
            /* An earlier build's poor-fit limit, an unexplained fraction:
             * every sweep would read Poor fit. */
            {"RGA:fitPoorLimit", "0.03", 6},
            {"RGA:fitPatternUncertainty", "0.15", 0.15},
        };
        const size_t fieldCount = sizeof fields / sizeof fields[0];
        std::string text = "# autosave R5.11\n";
        for (size_t i = 0; i < fieldCount; i++)
            text += std::string(fields[i].pv) + " " + fields[i].saved + "\n";
        text += "<END>\n";
        const std::string analysisFile =
            ioc.autosaveDirectory() + "/iocOstrelExample-analysis.sav";
        writeFile(analysisFile, text);
        writeFile(analysisFile + "B", text);
        ioc.start(exampleBootDir(), "st-analysis.cmd");
        CaClient client;
        for (size_t i = 0; i < fieldCount; i++) {
            const CaValue got = caGet(client.channel(fields[i].pv));
            testOk(got.value() == fields[i].expected,
                   "saved %s %s: %s is %g (got %g)", fields[i].pv,
                   fields[i].saved, fields[i].pv, fields[i].expected,
                   got.value());
        }
        const CaValue report = caGet(client.channel("RGA:settingsRefused"));
        testOk(report.value() == 3 && report.severity == MAJOR_ALARM,
               "RGA:settingsRefused is 3, MAJOR (got %g, severity %d)",
               report.value(), report.severity);
        testOk(ioc.stop() == 0, "the IOC exits with status 0");
    }
}

/* Each script's IOC has a save set and status PVs of its own. */
void ownSaveSets(ExampleIoc &ioc, const std::string &saveFile)
{
    testDiag("each script's IOC has a save set and status PVs of its own");
    {
        struct Script {
            const char *file;
            const char *name;
        };
        static const Script scripts[] = {
            {"st-sim.cmd", "iocOstrelExample-sim"},
            {"st-two.cmd", "iocOstrelExample-two"},
            {"st-analysis.cmd", "iocOstrelExample-analysis"},
        };
        const std::string shared = contents(saveFile);
        for (size_t i = 0; i < sizeof scripts / sizeof scripts[0]; i++) {
            ioc.start(exampleBootDir(), scripts[i].file);
            const std::string own =
                ioc.autosaveDirectory() + "/" + scripts[i].name;
            {
                CaClient client;
                const CaValue restore = waitStatus(
                    client, std::string(scripts[i].name) + ":SR_rebootStatus",
                    statusOk, 30);
                testOk(restore.value() == statusOk,
                       "%s: %s:SR_rebootStatus is Ok (got %g)", scripts[i].file,
                       scripts[i].name, restore.value());
                struct stat info;
                testOk(stat((own + ".req").c_str(), &info) == 0,
                       "%s: its request file is %s.req", scripts[i].file,
                       own.c_str());
                bool saved = false;
                for (int waited = 0; waited < 300 && !saved; waited++) {
                    caSettle(0.1);
                    saved = contents(own + ".sav").find(".VAL ") !=
                            std::string::npos;
                }
                testOk(saved, "%s: it saves to %s.sav", scripts[i].file,
                       own.c_str());
            }
            testOk(ioc.stop() == 0, "%s: the IOC exits with status 0",
                   scripts[i].file);
        }
        testOk(contents(saveFile) == shared,
               "st.cmd's save file is untouched by them");
    }
}

/* A setting saved, and the field it sets (empty: none). */
struct Saved {
    std::string record;
    std::string target;
    double value;
};

/* Every setting the request file names, saved at a value of its range
 * that is not the database's, is restored and reaches the field it sets:
 * one table over all of them. */
void everySettingRestored(ExampleIoc &ioc, const std::string &saveFile)
{
    testDiag("every setting saved at a value of its own");
    std::vector<Saved> table;
    ioc.start(exampleBootDir(), "st.cmd");
    {
        CaClient client;
        const std::vector<std::string> names =
            lines(contents(ioc.autosaveDirectory() + "/iocOstrelExample.req"));
        for (size_t i = 0; i < names.size(); i++) {
            Saved saved;
            saved.record = names[i].substr(0, names[i].rfind('.'));
            const std::string &r = saved.record;
            const double low = caGet(client.channel(r + ".DRVL")).value();
            const double high = caGet(client.channel(r + ".DRVH")).value();
            const bool whole =
                caGetString(client.channel(r + ".INTG")) == "YES";
            const double current = caGet(client.channel(r)).value();
            double value = low + (high - low) / 3;
            if (whole)
                value = floor(value);
            if (value == current)
                value = whole ? value + 1 : (value + high) / 2;
            saved.value = value;
            const std::string out = caGetString(client.channel(r + ".OUT"));
            saved.target = out.substr(0, out.find(' '));
            if (saved.target.find(':') == std::string::npos)
                saved.target.clear();
            table.push_back(saved);
        }
    }
    testOk(ioc.stop() == 0 && table.size() > 180,
           "st.cmd: %u settings in the request file, the IOC exits with "
           "status 0",
           (unsigned)table.size());
    std::string text = "# autosave R5.11\n";
    for (size_t i = 0; i < table.size(); i++) {
        char value[40];
        sprintf(value, "%.17g", table[i].value);
        text += table[i].record + ".VAL " + value + "\n";
    }
    text += "<END>\n";
    writeFile(saveFile, text);
    writeFile(saveFile + "B", text);
    ioc.start(exampleBootDir(), "st.cmd");
    {
        CaClient client;
        std::string wrong;
        for (size_t i = 0; i < table.size(); i++) {
            const Saved &saved = table[i];
            const double got = caGet(client.channel(saved.record)).value();
            const double fed =
                saved.target.empty()
                    ? saved.value
                    : caGet(client.channel(saved.target)).value();
            if (got != saved.value || fed != saved.value) {
                char line[200];
                sprintf(line, " %s %.17g (got %.17g, %s %.17g)",
                        saved.record.c_str(), saved.value, got,
                        saved.target.c_str(), fed);
                wrong += line;
            }
        }
        const CaValue refused = caGet(client.channel("RGA:settingsRefused"));
        testOk(wrong.empty() && refused.value() == 0,
               "each of the %u settings is restored and reaches the field it "
               "sets, none refused%s",
               (unsigned)table.size(), wrong.c_str());
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
}

} // namespace

MAIN(ostrelAutosaveTest)
{
    testPlan(62);
    /* Five starts of the IOC, each waiting on autosave's own periods. */
    setenv("OSTREL_TEST_TIMEOUT", "300", 0);
    exampleCaPrepare(OSTREL_PORT_AUTOSAVE_REPEATER);
    ExampleIoc ioc(OSTREL_PORT_AUTOSAVE_IOC);
    const std::string saveFile =
        ioc.autosaveDirectory() + "/iocOstrelExample.sav";
    firstStart(ioc, saveFile);
    restart(ioc);
    corruptSaveFiles(ioc, saveFile);
    refusedRestores(ioc, saveFile);
    everySettingRestored(ioc, saveFile);
    analysisRefusals(ioc);
    ownSaveSets(ioc, saveFile);
    return testDone();
}
