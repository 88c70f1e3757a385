/* Settings that survive a restart: the example IOC built with autosave,
 * started from st.cmd (rules file loaded, this host a tuning host), keeps
 * what an operator sets over Channel Access and restores it at the next
 * start; the trace switch starts Off again. */

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"

namespace
{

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

std::string contents(const std::string &path)
{
    std::ifstream file(path.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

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
        sprintf(line, "\n%s.VAL %.14g\n", settings[i].pv, settings[i].value);
        if (text.find(line) == std::string::npos)
            return false;
    }
    return true;
}

void testNoComplaints(const ExampleIoc &ioc, const char *when)
{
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
    for (size_t i = 0; i < names.size(); i++) {
        std::string record, field;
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
    testOk(onlySettings,
           "the request file names only the VAL of settings of alarm "
           "limits, severities, HYST, ADEL and MDEL (%u lines)",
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
    testOk(fields.size() == names.size() &&
               names.size() == (2 + 2 * 7) * kinds + 2 * 4,
           "each once (%u)", (unsigned)names.size());
}

} // namespace

MAIN(ostrelAutosaveTest)
{
    testPlan(15);
    exampleCaPrepare(OSTREL_PORT_AUTOSAVE_REPEATER);
    ExampleIoc ioc(OSTREL_PORT_AUTOSAVE_IOC);
    const std::string saveFile =
        ioc.autosaveDirectory() + "/ostrel_settings.sav";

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
    testRequestFile(ioc.autosaveDirectory() + "/ostrel_settings.req");
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    testNoComplaints(ioc, "the first start");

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
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    testNoComplaints(ioc, "the restart");
    return testDone();
}
