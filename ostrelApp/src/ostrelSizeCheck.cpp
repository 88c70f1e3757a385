/* An analyser whose NELM is out of range is refused before iocInit sizes
 * its arrays.
 *
 * A record with info(ostrelNelm, "P NELM") belongs to the analyser of
 * prefix P loaded with that NELM. Before the records are initialised
 * (initHookAfterInitDrvSup), a NELM that is not a whole number from
 * ostrelNelmMin to ostrelNelmMax gets one console line; the record is
 * disabled (DISA set to DISV), and every array size of P's records
 * (NELM, NOA, NOVA to NOVU) that holds that NELM gets the minimum, so that
 * iocInit neither allocates gigabytes (or hangs in callocMustSucceed) nor
 * complains again. The rest of the IOC starts as usual. */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <epicsExport.h>
#include <errlog.h>
#include <initHooks.h>
OSTREL_BASE_HEADERS_END

namespace
{

const char infoName[] = "ostrelNelm";
const unsigned long ostrelNelmMin = 2;
const unsigned long ostrelNelmMax = 100001;

bool parseNelm(const char *text, unsigned long &nelm)
{
    char *end = 0;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (end == text || *end || errno || value < 0)
        return false;
    nelm = static_cast<unsigned long>(value);
    return nelm >= ostrelNelmMin && nelm <= ostrelNelmMax;
}

bool hasPrefix(const char *name, const char *prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

/* Gives the minimum to every size field of the record that holds bad. */
void shrinkSizes(DBENTRY *entry, unsigned long bad)
{
    static const char *const fields[] = {
        "NELM", "NOA",  "NOVA", "NOVB", "NOVC", "NOVD", "NOVE", "NOVF",
        "NOVG", "NOVH", "NOVI", "NOVJ", "NOVK", "NOVL", "NOVM", "NOVN",
        "NOVO", "NOVP", "NOVQ", "NOVR", "NOVS", "NOVT", "NOVU"};
    char minimum[16];
    sprintf(minimum, "%lu", ostrelNelmMin);
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; i++) {
        if (dbFindField(entry, fields[i]) != 0 || !entry->pfield)
            continue;
        const short type = entry->pflddes->field_type;
        unsigned long size;
        if (type == DBF_ULONG)
            size = *static_cast<const epicsUInt32 *>(entry->pfield);
        else if (type == DBF_LONG)
            size = static_cast<epicsUInt32>(
                *static_cast<const epicsInt32 *>(entry->pfield));
        else
            continue;
        if (size == bad)
            dbPutString(entry, minimum);
    }
}

void disable(DBENTRY *entry)
{
    char disv[32] = "1";
    if (dbFindField(entry, "DISV") == 0) {
        const char *text = dbGetString(entry);
        if (text && strlen(text) < sizeof disv)
            strcpy(disv, text);
    }
    if (dbFindField(entry, "DISA") == 0)
        dbPutString(entry, disv);
}

/* Refuses the analyser of prefix with the given NELM text. */
void refuse(const char *record, const char *prefix, const char *nelmText)
{
    errlogPrintf("ostrel: analyser %s refused: NELM \"%s\" is not a whole "
                 "number from %lu to %lu; %s is disabled and stores nothing\n",
                 prefix, nelmText, ostrelNelmMin, ostrelNelmMax, record);
    /* What dbLoadRecords made of the text in the size fields. */
    const unsigned long bad =
        static_cast<epicsUInt32>(strtoul(nelmText, 0, 10));
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long type = dbFirstRecordType(&entry); type == 0;
         type = dbNextRecordType(&entry))
        for (long found = dbFirstRecord(&entry); found == 0;
             found = dbNextRecord(&entry)) {
            const char *name = dbGetRecordName(&entry);
            if (strcmp(name, record) == 0)
                disable(&entry);
            if (hasPrefix(name, prefix))
                shrinkSizes(&entry, bad);
        }
    dbFinishEntry(&entry);
}

void checkAll()
{
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long type = dbFirstRecordType(&entry); type == 0;
         type = dbNextRecordType(&entry))
        for (long found = dbFirstRecord(&entry); found == 0;
             found = dbNextRecord(&entry)) {
            if (dbFindInfo(&entry, infoName) != 0 || !dbGetInfoString(&entry))
                continue;
            char prefix[PVNAME_STRINGSZ] = "";
            char nelm[64] = "";
            const char *tag = dbGetInfoString(&entry);
            if (sscanf(tag, "%60s %63s", prefix, nelm) != 2) {
                errlogPrintf("ostrel: %s: info(%s, \"%s\") is not \"P "
                             "NELM\"; not checked\n",
                             dbGetRecordName(&entry), infoName, tag);
                continue;
            }
            unsigned long size;
            if (parseNelm(nelm, size))
                continue;
            /* refuse() walks the records with an entry of its own. */
            char record[PVNAME_STRINGSZ];
            if (strlen(dbGetRecordName(&entry)) >= sizeof record)
                continue;
            strcpy(record, dbGetRecordName(&entry));
            refuse(record, prefix, nelm);
        }
    dbFinishEntry(&entry);
}

void sizeCheckHook(initHookState state)
{
    if (state == initHookAfterInitDrvSup)
        checkAll();
}

void ostrelSizeCheckRegister()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    initHookRegister(sizeCheckHook);
}

} // namespace

epicsExportRegistrar(ostrelSizeCheckRegister);
