/* Tuning that cannot hide a failure, over Channel Access with the rules
 * file loaded (ostrelTuningTest.cmd): from a tuning host, every field of
 * every record of the core and the gases is tried for write access; only
 * the settings' VAL may be written. Then each value a careless operator
 * would type goes into every one of them, and a reading gone INVALID, a
 * lost connection and a stopped feed must still raise their alarms within
 * the times the database promises. */

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelAlarmFeed.h"

namespace
{

/* ostrelTuningTest.cmd's analyser. */
const double stale = 2.0;
// Only used to work out how long a failure may take to show. At 0.1 s per sweep it adds little
// next to the fixed margins in the failures table.
const double sweepPeriod = 0.1;

// Wall-clock seconds since the EPICS epoch as a double. Callers use only the difference of two
// calls, so a clock step during a wait would change the measured time.
double now()
{
    return epicsTime::getCurrent() - epicsTime();
}

// Reads the whole file in one go. A file that cannot be opened ends the test program, so callers
// need not check for that.
std::string contents(const std::string &path)
{
    std::ifstream file(path.c_str());
    if (!file)
        testAbort("cannot read %s", path.c_str());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Record {
    std::string type;
    std::string name;
    bool tuned; /* in ASG_TUNE */
};

/* The records of db/ostrel.db with P=RGA:. */
std::vector<Record> loadedRecords()
{
    // This is a text scan, not a parser. It relies on the layout of the file: "record(" at the
    // start of a line, a type, a comma, a quoted name, and a closing brace at the start of a line.
    // A record written differently would be missed or misread.
    const std::string text = contents(exampleTop() + "/db/ostrel.db");
    std::vector<Record> records;
    size_t at = 0;
    while ((at = text.find("\nrecord(", at)) != std::string::npos) {
        const size_t comma = text.find(',', at);
        const size_t open = text.find('"', comma);
        const size_t close = text.find('"', open + 1);
        const size_t end = text.find("\n}", close);
        Record record;
        // The search string is 8 characters long with its newline, so for "record(ai, ..." the
        // type starts at at + 8 and runs up to the comma, giving "ai".
        record.type = text.substr(at + 8, comma - at - 8);
        record.name = text.substr(open + 1, close - open - 1);
        if (record.name.compare(0, 4, "$(P)") != 0)
            testAbort("record %s has no $(P)", record.name.c_str());
        // The macro is expanded by hand: "$(P)health" loses its first 4 characters and becomes
        // "RGA:health". The prefix must be the one the IOC loads the database with.
        record.name = "RGA:" + record.name.substr(4);
        // Searches only from the end of the name to the record's closing brace, so the access
        // group of the next record is not taken for this one's.
        record.tuned = text.substr(close, end - close).find("ASG_TUNE") !=
                       std::string::npos;
        records.push_back(record);
        at = end;
    }
    return records;
}

/* Each record type's fields that Channel Access reaches, from the example
 * IOC's expanded dbd. */
typedef std::vector<std::string> Names;
typedef std::map<std::string, Names> FieldsByType;

FieldsByType recordTypeFields()
{
    // Works line by line with one piece of state, type, which holds the record type being read and
    // is empty between record types. Fields are collected only while it is set.
    const std::string text = contents(exampleTop() + "/dbd/ostrelExample.dbd");
    FieldsByType fields;
    std::istringstream lines(text);
    std::string line, type;
    while (std::getline(lines, line)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        // The indentation is cut off, but first keeps its width. The chain below needs it to tell
        // a brace in column 0, which ends the record type, from an indented one, which ends only a
        // field.
        line = line.substr(first);
        if (line.compare(0, 11, "recordtype(") == 0)
            type = line.substr(11, line.find(')') - 11);
        else if (line == "}" && !type.empty() && line.size() == 1 && first == 0)
            type.clear();
        else if (!type.empty() && line.compare(0, 6, "field(") == 0 &&
                 line.find("DBF_NOACCESS") == std::string::npos)
            fields[type].push_back(line.substr(6, line.find(',') - 6));
    }
    return fields;
}

/* Every field of every record, connected; the names this client may
 * write. */
std::vector<std::string> writableFields(const std::vector<Record> &records,
                                        size_t &tried)
{
    // Creates all channels first and waits for them once, so the connections proceed side by side.
    // Write access is read from the rights the server reports on each channel; nothing is written
    // here.
    const FieldsByType fields = recordTypeFields();
    std::vector<chid> channels;
    for (size_t r = 0; r < records.size(); r++) {
        FieldsByType::const_iterator type = fields.find(records[r].type);
        if (type == fields.end())
            testAbort("no record type %s", records[r].type.c_str());
        for (size_t f = 0; f < type->second.size(); f++) {
            chid id;
            const std::string name = records[r].name + "." + type->second[f];
            // Without a connection callback, the channel counts among the requests that ca_pend_io
            // waits for. That is what makes the wait below cover every connection.
            if (ca_create_channel(name.c_str(), NULL, NULL, CA_PRIORITY_DEFAULT,
                                  &id) != ECA_NORMAL)
                testAbort("ca_create_channel %s failed", name.c_str());
            channels.push_back(id);
        }
    }
    // A field that does not connect must end the test: its access rights would be unknown, and it
    // would look like a field that may not be written.
    if (ca_pend_io(60.0) != ECA_NORMAL)
        testAbort("not every field connected");
    std::vector<std::string> writable;
    for (size_t i = 0; i < channels.size(); i++) {
        if (ca_write_access(channels[i]))
            writable.push_back(ca_name(channels[i]));
        // The name has already been copied into writable. The pointer from ca_name belongs to the
        // channel and must not be used after this call.
        ca_clear_channel(channels[i]);
    }
    tried = channels.size();
    return writable;
}

/* What the records promise, read after a failure. */
struct Watched {
    std::vector<chid> perSweep; /* the sweep's alarm (MSS) */
    std::vector<chid> live;     /* INVALID once stale */
    // Read as a state number by waitForHealth, and also for its severity.
    chid health;
};

Watched watched(CaClient &client)
{
    static const char *const perSweep[] = {
        "RGA:totalPressure", "RGA:highMassPressure", "RGA:sweepSpectrum",
        "RGA:sweepUnmeasured", "RGA:sweepCount"};
    Watched w;
    for (size_t i = 0; i < sizeof perSweep / sizeof perSweep[0]; i++)
        w.perSweep.push_back(client.channel(perSweep[i]));
    // Each gas gives two channels: for mass 18, RGA:partial18 goes with the values of the sweep
    // and RGA:partial18Live with those that go INVALID only after the stale time.
    for (size_t i = 0; i < partialCount; i++) {
        char name[40];
        sprintf(name, "RGA:partial%d", partialMasses[i]);
        w.perSweep.push_back(client.channel(name));
        w.live.push_back(client.channel(std::string(name) + "Live"));
    }
    w.health = client.channel("RGA:health");
    return w;
}

/* Waits up to timeout s for $(P)health to read state (or, with state -1,
 * anything not INVALID); returns the seconds it took, or -1. */
double waitForHealth(const Watched &w, int state, double timeout)
{
    const double start = now();
    for (;;) {
        // Reads before looking at the clock, so the state is checked at least once, however short
        // the timeout. The time returned includes that of the get itself.
        const CaValue health = caGet(w.health);
        if (state < 0 ? health.severity < INVALID_ALARM
                      : health.value() == state)
            return now() - start;
        if (now() - start > timeout)
            return -1;
        caSettle(0.02);
    }
}

/* The channels that are not INVALID, named. */
std::string notInvalid(const std::vector<chid> &channels)
{
    // An empty result means that every channel is INVALID. Otherwise each offender is listed with
    // a leading space, ready to be appended to a test message.
    std::string names;
    for (size_t i = 0; i < channels.size(); i++) {
        const CaValue value = caGet(channels[i]);
        if (value.severity != INVALID_ALARM)
            names += std::string(" ") + ca_name(channels[i]) + " (" +
                     alarmText(value) + ")";
    }
    return names;
}

/* A failure made from the IOC shell and ended again, with the $(P)health
 * state it must show within the time. */
struct Failure {
    const char *what;
    // Both commands go to the IOC shell. The end command must undo the make command fully, because
    // the next failure starts only once health has left INVALID again.
    const char *make;
    const char *end;
    int health;
    double within;
    // True when the failure lasts long enough for the live values to go stale, so that they too
    // must be INVALID.
    bool liveToo;
};

// The time limits come from the constants above: 0.1 + 1.0 = 1.1 s for the rejected reading, 1.0 s
// for the lost connection, and 2.0 + 0.1 + 0.5 + 0.5 = 3.1 s for the stopped feed, which can show
// only after the stale time has passed.
const Failure failures[] = {
    {"a reading gone INVALID (mass record disabled, DISS INVALID)",
     "dbpf RGA:mass.DISA 1", "dbpf RGA:mass.DISA 0", readingRejected,
     sweepPeriod + 1.0, false},
    {"a lost connection", "dbpf TEST:connected 0", "dbpf TEST:connected 1",
     analyserDisconnected, 1.0, false},
    {"a stopped feed", "ostrelSimulateStop RGA:", "ostrelSimulate RGA:, 500",
     noRecentSweep, stale + sweepPeriod + 0.5 + 0.5, true},
};

void testFailuresSeen(Shell &shell, const Watched &w, CaMonitor &total,
                      const std::string &after)
{
    for (size_t n = 0; n < sizeof failures / sizeof failures[0]; n++) {
        const Failure &failure = failures[n];
        // Starts from a state without an INVALID alarm. Otherwise the alarm left by the previous
        // failure could pass for the one about to be made.
        if (waitForHealth(w, -1, 5.0) < 0)
            testAbort("%s: no sweep without an INVALID alarm", after.c_str());
        // Taken before the failure is made, so that only an update arriving after this point can
        // count as posted.
        const size_t updates = total.count();
        shell.run(failure.make);
        const double took = waitForHealth(w, failure.health, failure.within);
        // Health may be seen to change before the other records' alarms and the monitor's update
        // have reached this client; this gives them a moment to arrive.
        caSettle(0.05);
        std::string missed = notInvalid(w.perSweep);
        if (failure.liveToo)
            missed += notInvalid(w.live);
        // Both halves are needed. An ordinary sweep also raises the count, and a severity without
        // a new update might be an old one. This also checks that the alarm is posted, as a
        // display that only subscribes would not notice one it has to ask for.
        const bool posted =
            total.count() > updates && total.last().severity == INVALID_ALARM;
        testOk(took >= 0 && missed.empty() && posted,
               "%s, %s: health %d after %.2f s (within %.1f s), every "
               "value INVALID%s%s",
               after.c_str(), failure.what, failure.health, took,
               failure.within, missed.c_str(),
               posted ? "" : "; not posted to a subscriber");
        // Run whether the test passed or not. The recovery is not awaited here but by the next
        // failure's first wait, in this call or the next.
        shell.run(failure.end);
    }
}

/* What a careless operator types. */
const char *const carelessValues[] = {
    "0", "1", "RGA:ticks NPP", "Passive", ".1 second", "NO_ALARM",
};

void tuneAndFail(CaClient &client, Shell &shell)
{
    const std::vector<Record> records = loadedRecords();
    // What the database file says should be writable, to be compared with what the server grants.
    // The two come from separate sources, so an error in either shows up.
    std::set<std::string> expected;
    for (size_t r = 0; r < records.size(); r++)
        if (records[r].tuned)
            expected.insert(records[r].name + ".VAL");
    size_t tried = 0;
    const std::vector<std::string> writable = writableFields(records, tried);
    const std::set<std::string> found(writable.begin(), writable.end());
    std::string extra;
    for (size_t i = 0; i < writable.size(); i++)
        if (!expected.count(writable[i]))
            extra += " " + writable[i];
    // The first test finds fields that are writable but should not be; the second also finds
    // settings that are not writable. The lower bound of 180 keeps two empty sets, after a scan
    // that found nothing, from passing as equal.
    testOk(extra.empty(),
           "of %u fields of %u records, this tuning host may write only "
           "the VAL of a setting%s",
           (unsigned)tried, (unsigned)records.size(), extra.c_str());
    testOk(found == expected && expected.size() > 180,
           "and each of the %u settings (%u found)", (unsigned)expected.size(),
           (unsigned)found.size());

    /* The settings as the database starts them, to go back to. */
    std::vector<chid> settings;
    // writable, settings and defaults share one index. The restore loop below depends on it.
    std::vector<std::string> defaults;
    for (size_t i = 0; i < writable.size(); i++) {
        settings.push_back(client.channel(writable[i]));
        defaults.push_back(caGetString(settings.back()));
    }

    const Watched w = watched(client);
    CaMonitor total(client.channel("RGA:totalPressure"));
    // A first round with the database's own values, so that a failure in a later round can be put
    // down to the values written. With the six careless values this makes seven rounds of three
    // failures each.
    testFailuresSeen(shell, w, total, "as started");
    for (size_t v = 0; v < sizeof carelessValues / sizeof carelessValues[0];
         v++) {
        const std::string value = carelessValues[v];
        unsigned taken = 0;
        // A refused put is no fault here: a word makes no sense for a numeric setting. Only the
        // number taken is reported, and the alarms must work either way.
        for (size_t i = 0; i < settings.size(); i++)
            if (caPutText(settings[i], value) == ECA_NORMAL)
                taken++;
        testDiag("\"%s\" into every setting: %u of %u taken", value.c_str(),
                 taken, (unsigned)settings.size());
        testFailuresSeen(shell, w, total, "every setting \"" + value + "\"");
        // Every setting goes back before the next value is tried, so each round tests one value
        // against the defaults and not a mixture of several.
        for (size_t i = 0; i < settings.size(); i++)
            if (caPutText(settings[i], defaults[i]) != ECA_NORMAL)
                testAbort("%s back to %s refused", writable[i].c_str(),
                          defaults[i].c_str());
    }
}

/* Requests on many channels at once: one callback each, waited for
 * together (up to 20 s). */
struct Answer {
    // Set by the callback, or beforehand for an entry that sends no request, so that waitForAll
    // does not wait for it.
    bool done;
    int status;
    std::string text;
};

// Completes both gets and puts. A put's answer carries no data, so its text stays empty and only
// the status matters.
void answered(struct event_handler_args args)
{
    Answer *answer = static_cast<Answer *>(args.usr);
    answer->status = args.status;
    if (args.status == ECA_NORMAL && args.dbr && args.type == DBR_STRING)
        answer->text = static_cast<const char *>(args.dbr);
    answer->done = true;
}

// Returns only when all callbacks have run. They write into the caller's local vector, so
// returning early would leave them pointing at destroyed answers; on a timeout the program is
// ended instead.
void waitForAll(std::vector<Answer> &answers, const char *what)
{
    ca_flush_io();
    for (int waited = 0;; waited++) {
        size_t done = 0;
        for (size_t i = 0; i < answers.size(); i++)
            done += answers[i].done;
        if (done == answers.size())
            return;
        // 2000 rounds of 0.01 s make the 20 s.
        if (waited >= 2000)
            testAbort("%s: %u of %u answered in 20 s", what, (unsigned)done,
                      (unsigned)answers.size());
        ca_pend_event(0.01);
    }
}

/* The values as text; a channel of 0 reads as empty. */
std::vector<std::string> getAll(const std::vector<chid> &channels)
{
    // Given its full size at once and never grown, because each request holds the address of its
    // element until it is answered.
    std::vector<Answer> answers(channels.size());
    for (size_t i = 0; i < channels.size(); i++) {
        // A setting that feeds no field has channel 0. It counts as answered with ECA_NORMAL, so
        // the error branch below never asks for the name of a channel that does not exist.
        answers[i].done = channels[i] == 0;
        answers[i].status = ECA_NORMAL;
        if (channels[i] &&
            ca_array_get_callback(DBR_STRING, 1, channels[i], answered,
                                  &answers[i]) != ECA_NORMAL)
            testAbort("ca_get %s failed", ca_name(channels[i]));
    }
    waitForAll(answers, "ca_get");
    std::vector<std::string> texts;
    for (size_t i = 0; i < answers.size(); i++) {
        if (answers[i].status != ECA_NORMAL)
            testAbort("ca_get %s: %s", ca_name(channels[i]),
                      ca_message(answers[i].status));
        texts.push_back(answers[i].text);
    }
    return texts;
}

/* Puts texts[i] into channels[i] where texts[i] is not empty; the
 * statuses (ECA_NORMAL where nothing was put). */
std::vector<int> putAll(const std::vector<chid> &channels,
                        const std::vector<std::string> &texts)
{
    // Both vectors must be equally long, since texts is indexed by channel. An empty text cannot
    // itself be written: it means that the setting is skipped.
    std::vector<Answer> answers(channels.size());
    for (size_t i = 0; i < channels.size(); i++) {
        answers[i].done = texts[i].empty();
        answers[i].status = ECA_NORMAL;
        if (texts[i].empty())
            continue;
        // A CA string holds 39 characters and a zero byte, and longer text would be cut. The texts
        // made by number() have at most 24 characters, so they fit.
        char value[MAX_STRING_SIZE] = {0};
        strncpy(value, texts[i].c_str(), sizeof value - 1);
        // A put with a callback is used because it brings back a status for this one channel,
        // which is how a refusal is recognised.
        if (ca_array_put_callback(DBR_STRING, 1, channels[i], value, answered,
                                  &answers[i]) != ECA_NORMAL)
            testAbort("ca_put %s failed", ca_name(channels[i]));
    }
    waitForAll(answers, "ca_put");
    std::vector<int> statuses;
    for (size_t i = 0; i < answers.size(); i++)
        statuses.push_back(answers[i].status);
    return statuses;
}

/* One kind of value a setting must refuse, and the text of it for a
 * setting of the given range (empty: none for that setting). */
struct Refused {
    const char *what;
    std::string (*text)(double low, double high, bool whole);
};

// 17 significant digits are enough for a double to survive the way to text and back, so a limit
// read back can be compared exactly.
std::string number(double value)
{
    char text[40];
    sprintf(text, "%.17g", value);
    return text;
}

std::string notANumber(double, double, bool)
{
    return "nan";
}
std::string infinite(double, double, bool)
{
    return "inf";
}
std::string minusInfinite(double, double, bool)
{
    return "-inf";
}
// Steps below the limit by its own size, but at least by 1: a limit of 0 gives -1, 5 gives 0 and
// -10 gives -20. A fixed step of 1 would be lost to rounding beside a very large limit. Without a
// range (high not above low) there is nothing to refuse.
std::string belowRange(double low, double high, bool)
{
    return high > low ? number(low - (low < -1 || low > 1 ? fabs(low) : 1))
                      : "";
}
// The mirror image of belowRange: a limit of 1 gives 2, 100 gives 200 and -5 gives 0.
std::string aboveRange(double low, double high, bool)
{
    return high > low ? number(high + (high < -1 || high > 1 ? fabs(high) : 1))
                      : "";
}
// Stays inside the range, so that only the whole-number rule can refuse it: 0 to 3 gives 0.5. A
// range narrower than 1 is skipped, as the half could fall outside it.
std::string fraction(double low, double high, bool whole)
{
    return whole && high - low >= 1 ? number(low + 0.5) : "";
}

const Refused refusedValues[] = {
    {"NaN", notANumber},
    {"+inf", infinite},
    {"-inf", minusInfinite},
    {"a value below DRVL", belowRange},
    {"a value above DRVH", aboveRange},
    {"a fraction (INTG YES)", fraction},
};

/* Every setting refuses each kind of bad value over Channel Access: the
 * put fails, and the setting and the field it feeds keep their values;
 * its limits themselves are taken and passed on. */
void refusals(CaClient &client)
{
    const std::vector<Record> records = loadedRecords();
    std::string notGuarded;
    std::vector<std::string> names;
    // These five and names grow together, so one index stands for one setting throughout the
    // function.
    std::vector<chid> values, lows, highs, wholes, outs;
    for (size_t r = 0; r < records.size(); r++) {
        // A bo setting has no numeric range to test. Any other type that is not an ostrelSetting
        // is reported as unguarded.
        if (!records[r].tuned || records[r].type == "bo")
            continue;
        if (records[r].type != "ostrelSetting") {
            notGuarded += " " + records[r].name + " (" + records[r].type + ")";
            continue;
        }
        const std::string &name = records[r].name;
        names.push_back(name);
        values.push_back(client.channel(name));
        lows.push_back(client.channel(name + ".DRVL"));
        highs.push_back(client.channel(name + ".DRVH"));
        wholes.push_back(client.channel(name + ".INTG"));
        outs.push_back(client.channel(name + ".OUT"));
    }
    testOk(notGuarded.empty() && names.size() > 180,
           "each of the %u numeric settings is an ostrelSetting%s",
           (unsigned)names.size(), notGuarded.c_str());

    const std::vector<std::string> wholeTexts = getAll(wholes);
    const std::vector<std::string> outTexts = getAll(outs);
    std::vector<double> low, high;
    std::vector<chid> targets;
    for (size_t i = 0; i < names.size(); i++) {
        low.push_back(caGet(lows[i]).value());
        high.push_back(caGet(highs[i]).value());
        // Cuts the link options off the OUT text: "RGA:x.HIHI PP" becomes "RGA:x.HIHI". Text
        // without a space is kept whole.
        const std::string target = outTexts[i].substr(0, outTexts[i].find(' '));
        // A text without a colon names no record of this database, so the setting gets channel 0:
        // getAll reads it as empty, and the limit check below passes over it.
        targets.push_back(
            target.find(':') == std::string::npos ? 0 : client.channel(target));
    }
    /* An alarm setting's name is its record's and its field's: it feeds
     * that field, which holds its value. */
    static const char *const fields[] = {"HIHI", "HIGH", "LOLO", "HHSV",
                                         "LLSV", "HYST", "ADEL", "MDEL",
                                         "LOW",  "HSV",  "LSV"};
    std::string miswired, notApplied, fractions;
    unsigned alarmSettings = 0;
    for (size_t i = 0; i < names.size(); i++) {
        std::string expected;
        // The first matching suffix wins, so the order of the list matters. A name ending in HHSV
        // also ends in HSV; with HHSV listed first, "RGA:xHHSV" gives "RGA:x.HHSV" and not
        // "RGA:xH.HSV". The same holds for LLSV and LSV.
        for (size_t f = 0; f < sizeof fields / sizeof fields[0]; f++) {
            const std::string field = fields[f];
            const std::string &name = names[i];
            if (expected.empty() && name.size() > field.size() &&
                name.compare(name.size() - field.size(), field.size(), field) ==
                    0)
                expected =
                    name.substr(0, name.size() - field.size()) + "." + field;
        }
        if (expected.empty())
            continue;
        alarmSettings++;
        // The suffixes ending in SV are the severities, which are choices by number, so a fraction
        // would have no meaning.
        if (expected.compare(expected.size() - 2, 2, "SV") == 0 &&
            wholeTexts[i] != "YES")
            fractions += " " + names[i];
        const std::string target = outTexts[i].substr(0, outTexts[i].find(' '));
        // The values are compared only when the target is the expected one. That name contains a
        // colon, so its channel is known to exist.
        if (target != expected)
            miswired += " " + names[i] + "->" + target;
        else if (caGet(targets[i]).value() != caGet(values[i]).value())
            notApplied += " " + names[i];
    }
    testOk(alarmSettings > 170 && miswired.empty() && notApplied.empty(),
           "each of the %u alarm settings feeds the field its name gives, "
           "which holds its value%s%s",
           alarmSettings, miswired.c_str(), notApplied.c_str());
    testOk(fractions.empty(),
           "each severity setting takes whole numbers only (INTG YES)%s",
           fractions.c_str());

    // Kept for two uses: the comparison after each kind of bad value, and the values to go back to
    // at the end.
    const std::vector<std::string> before = getAll(values);
    const std::vector<std::string> fedBefore = getAll(targets);

    for (size_t v = 0; v < sizeof refusedValues / sizeof refusedValues[0];
         v++) {
        const Refused &kind = refusedValues[v];
        std::vector<std::string> texts;
        unsigned tried = 0;
        for (size_t i = 0; i < names.size(); i++) {
            texts.push_back(kind.text(low[i], high[i], wholeTexts[i] == "YES"));
            tried += !texts.back().empty();
        }
        // putAll has every answer before the values are read again, so the readings show the state
        // after the refusals.
        const std::vector<int> statuses = putAll(values, texts);
        const std::vector<std::string> after = getAll(values);
        const std::vector<std::string> fedAfter = getAll(targets);
        std::string taken, changed;
        for (size_t i = 0; i < names.size(); i++) {
            if (texts[i].empty())
                continue;
            // The status and the values are checked separately: a put could report failure and
            // still have changed the setting or the field it feeds.
            if (statuses[i] == ECA_NORMAL)
                taken += " " + names[i] + "=" + texts[i];
            if (after[i] != before[i] || fedAfter[i] != fedBefore[i])
                changed += " " + names[i];
        }
        // Needs at least one setting tried, or a kind that applies to none would pass without
        // testing anything.
        testOk(tried > 0 && taken.empty() && changed.empty(),
               "%s: %u settings refuse it, keeping their values and their "
               "fields'%s%s%s%s",
               kind.what, tried, taken.empty() ? "" : "; taken:", taken.c_str(),
               changed.empty() ? "" : "; changed:", changed.c_str());
    }

    std::string refused, notFed;
    // The first pass writes each upper limit, the second each lower one. Settings without a range
    // are left alone.
    for (int limit = 0; limit < 2; limit++) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < names.size(); i++)
            texts.push_back(high[i] > low[i] ? number(limit ? low[i] : high[i])
                                             : "");
        const std::vector<int> statuses = putAll(values, texts);
        for (size_t i = 0; i < names.size(); i++) {
            if (texts[i].empty())
                continue;
            if (statuses[i] != ECA_NORMAL)
                refused += " " + names[i] + "=" + texts[i];
            else if (targets[i] &&
                     caGet(targets[i]).value() != atof(texts[i].c_str()))
                notFed += " " + names[i];
        }
    }
    // Restores the values before the result is reported, and ends the test if one is refused.
    const std::vector<int> back = putAll(values, before);
    for (size_t i = 0; i < names.size(); i++)
        if (back[i] != ECA_NORMAL)
            testAbort("%s back to %s refused", names[i].c_str(),
                      before[i].c_str());
    testOk(refused.empty() && notFed.empty(),
           "each setting takes its DRVL and its DRVH and passes them "
           "on%s%s%s%s",
           refused.empty() ? "" : "; refused:", refused.c_str(),
           notFed.empty() ? "" : "; not passed on:", notFed.c_str());
}

} // namespace

// Sets up Channel Access first, then the IOC with its hosts, which must be given before start.
// This host is put on the tuning list only, which is what the access test relies on.
MAIN(ostrelTuningTest)
{
    testPlan(0);
    /* Seven rounds of failures, then every setting tried with six kinds of
     * bad values. */
    setenv("OSTREL_TEST_TIMEOUT", "300", 0);
    exampleCaPrepare(OSTREL_PORT_TUNING_REPEATER);
    ExampleIoc ioc(OSTREL_PORT_TUNING_IOC);
    ioc.feedHosts = "";
    ioc.tuneHosts = thisHost();
    ioc.start(exampleFixtureDir(), "ostrelTuningTest.cmd");
    {
        // The block ends the shell and the client before the IOC is stopped, so neither outlives
        // the IOC it talks to.
        CaClient client;
        Shell shell(ioc, client);
        // Goes first, as it compares against the settings as the database starts them; it puts
        // them back, so refusals finds them unchanged.
        tuneAndFail(client, shell);
        refusals(client);
    }
    testOk(ioc.stop() == 0, "the IOC exits with status 0");
    return testDone();
}
