/* A restored setting outside its sane range keeps the database's value.
 *
 * A record with info(ostrelRestoreCheck, "REPORT") has the fields autosave
 * restores (its info(autosaveFields), else VAL) checked: a VAL, of an
 * ostrelSetting, an ao or a longout, must lie within DRVL to DRVH (and be
 * a whole number where INTG is YES), every other DOUBLE field
 * (an alarm limit or a deadband) must be finite. Before autosave's first
 * pass (initHookAfterInitDevSup) the database's values are noted; after
 * its second (initHookAfterInitDatabase), before any record is processed,
 * a value outside its range gets the database's back, with one console
 * line naming the field and the value refused. The record REPORT (a
 * longin, usually $(P)settingsRefused) gets the number refused for it.
 * Without autosave nothing changes in between and nothing is refused. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <ellLib.h>
#include <epicsExport.h>
#include <epicsTypes.h>
#include <errlog.h>
#include <initHooks.h>
OSTREL_BASE_HEADERS_END

namespace
{

const char infoName[] = "ostrelRestoreCheck";

/* One field restored by autosave: RECORD for VAL, else RECORD.FIELD. */
struct Setting {
    ELLNODE node;
    char name[PVNAME_STRINGSZ + 8];
    char report[PVNAME_STRINGSZ];
    const void *value; /* the field in the record */
    bool isDouble;     /* DBF_DOUBLE, else DBF_LONG */
    double loaded;
    double low, high; /* any finite value when high <= low */
    bool whole;       /* whole numbers only */
};

struct Report {
    ELLNODE node;
    char name[PVNAME_STRINGSZ];
    epicsInt32 refused;
};

ELLLIST settings; /* of Setting, between the two hooks */

bool copyName(char *to, const char *from, size_t size = PVNAME_STRINGSZ)
{
    if (strlen(from) >= size)
        return false;
    strcpy(to, from);
    return true;
}

/* The field's value as a double; false for a field of another type. */
bool numberOf(DBENTRY *entry, const char *field, double &number,
              const void **address = 0)
{
    if (dbFindField(entry, field) != 0 || !entry->pfield)
        return false;
    const short type = entry->pflddes->field_type;
    if (type == DBF_DOUBLE)
        number = *static_cast<const epicsFloat64 *>(entry->pfield);
    else if (type == DBF_LONG)
        number = *static_cast<const epicsInt32 *>(entry->pfield);
    else
        return false;
    if (address)
        *address = entry->pfield;
    return true;
}

bool inRange(const Setting &setting, double value)
{
    if (!isfinite(value))
        return false;
    if (setting.whole && value != floor(value))
        return false;
    return setting.high <= setting.low ||
           (value >= setting.low && value <= setting.high);
}

double currentValue(const Setting &setting)
{
    if (setting.isDouble)
        return *static_cast<const epicsFloat64 *>(setting.value);
    return *static_cast<const epicsInt32 *>(setting.value);
}

/* Notes one field that autosave restores, or says why it cannot be. */
void noteField(DBENTRY *entry, const char *field, const char *report)
{
    const char *record = dbGetRecordName(entry);
    const bool isVal = strcmp(field, "VAL") == 0;
    Setting *setting = static_cast<Setting *>(calloc(1, sizeof(Setting)));
    if (!setting) {
        errlogPrintf("ostrelRestoreCheck: no memory; %s.%s is not checked\n",
                     record, field);
        return;
    }
    const void *value = 0;
    bool known = strlen(record) + 1 + strlen(field) < sizeof setting->name &&
                 copyName(setting->report, report) &&
                 numberOf(entry, field, setting->loaded, &value);
    if (known) {
        if (isVal)
            strcpy(setting->name, record);
        else
            sprintf(setting->name, "%s.%s", record, field);
        setting->value = value;
        setting->isDouble = entry->pflddes->field_type == DBF_DOUBLE;
    }
    if (known && isVal) {
        known = numberOf(entry, "DRVL", setting->low) &&
                numberOf(entry, "DRVH", setting->high);
        setting->whole = dbFindField(entry, "INTG") == 0 &&
                         dbGetString(entry) &&
                         strcmp(dbGetString(entry), "YES") == 0;
    }
    if (!known || (!isVal && !setting->isDouble)) {
        /* Other fields (menus: severities) are dbPut's to check. */
        if (isVal)
            errlogPrintf("ostrelRestoreCheck: %s is not checked: it needs a "
                         "numeric VAL, DRVL and DRVH and a report record "
                         "(\"%s\")\n",
                         record, report);
        free(setting);
        return;
    }
    if (!inRange(*setting, setting->loaded)) {
        errlogPrintf("ostrelRestoreCheck: %s: the database's value %.15g is "
                     "outside DRVL %.15g to DRVH %.15g; not checked\n",
                     setting->name, setting->loaded, setting->low,
                     setting->high);
        free(setting);
        return;
    }
    ellAdd(&settings, &setting->node);
}

/* Notes the fields of one record that asks for the check. */
void noteRecord(DBENTRY *entry, const char *report)
{
    const char *saved = "VAL";
    if (dbFindInfo(entry, "autosaveFields") == 0 && dbGetInfoString(entry))
        saved = dbGetInfoString(entry);
    while (*saved) {
        while (*saved == ' ')
            saved++;
        char field[16];
        size_t length = 0;
        while (saved[length] && saved[length] != ' ')
            length++;
        if (length > 0 && length < sizeof field) {
            memcpy(field, saved, length);
            field[length] = '\0';
            noteField(entry, field, report);
        }
        saved += length;
    }
}

void noteAll()
{
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long type = dbFirstRecordType(&entry); type == 0;
         type = dbNextRecordType(&entry))
        for (long record = dbFirstRecord(&entry); record == 0;
             record = dbNextRecord(&entry)) {
            if (dbFindInfo(&entry, infoName) != 0)
                continue;
            const char *report = dbGetInfoString(&entry);
            noteRecord(&entry, report ? report : "");
        }
    dbFinishEntry(&entry);
}

Report *reportFor(ELLLIST &reports, const char *name)
{
    for (ELLNODE *node = ellFirst(&reports); node; node = ellNext(node)) {
        Report *report = reinterpret_cast<Report *>(node);
        if (strcmp(report->name, name) == 0)
            return report;
    }
    Report *report = static_cast<Report *>(calloc(1, sizeof(Report)));
    if (report) {
        strcpy(report->name, name);
        ellAdd(&reports, &report->node);
    }
    return report;
}

/* dbPut of one number into a record's field, under its lock. */
bool put(const char *pv, short dbrType, const void *value)
{
    DBADDR address;
    if (dbNameToAddr(pv, &address) != 0)
        return false;
    dbScanLock(address.precord);
    const long status = dbPut(&address, dbrType, value, 1);
    dbScanUnlock(address.precord);
    return status == 0;
}

void checkAll()
{
    ELLLIST reports;
    ellInit(&reports);
    for (ELLNODE *node = ellFirst(&settings); node; node = ellNext(node)) {
        const Setting &setting = *reinterpret_cast<Setting *>(node);
        Report *report = reportFor(reports, setting.report);
        const double value = currentValue(setting);
        if (inRange(setting, value))
            continue;
        if (report)
            report->refused++;
        const bool restored = put(setting.name, DBR_DOUBLE, &setting.loaded);
        char range[80] = "not finite";
        if (isfinite(value) && setting.whole && value != floor(value))
            strcpy(range, "not a whole number");
        else if (setting.high > setting.low)
            sprintf(range, "not within %.15g to %.15g", setting.low,
                    setting.high);
        errlogPrintf("ostrelRestoreCheck: %s: refused the restored value "
                     "%.15g (%s); %s %.15g\n",
                     setting.name, value, range,
                     restored ? "it keeps the database's"
                              : "COULD NOT put back the database's",
                     setting.loaded);
    }
    for (ELLNODE *node = ellFirst(&reports); node; node = ellNext(node)) {
        const Report &report = *reinterpret_cast<Report *>(node);
        if (!put(report.name, DBR_LONG, &report.refused))
            errlogPrintf("ostrelRestoreCheck: cannot report %d refused "
                         "settings in \"%s\"\n",
                         report.refused, report.name);
    }
    ellFree(&reports);
    ellFree(&settings);
}

void restoreCheckHook(initHookState state)
{
    if (state == initHookAfterInitDrvSup)
        noteAll();
    else if (state == initHookAfterFinishDevSup)
        checkAll();
}

void ostrelRestoreCheckRegister()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    ellInit(&settings);
    initHookRegister(restoreCheckHook);
}

} // namespace

epicsExportRegistrar(ostrelRestoreCheckRegister);
