/* The ostrelSetting record: a put to VAL that is not finite, outside DRVL
 * to DRVH (when DRVH > DRVL) or, with INTG YES, not a whole number fails,
 * and VAL keeps its value; nothing is processed. The base record types
 * clamp or pass such a value on. dbPut calls special() before the write
 * (VAL is noted in RVAL) and after it: a refused value is put back and
 * the status returned fails the put, for Channel Access, pvAccess and
 * dbPut alike. RCNT counts the refusals. */

#include <math.h>
#include <string.h>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <alarm.h>
#include <dbAccess.h>
#include <dbEvent.h>
#include <dbFldTypes.h>
#include <errlog.h>
#include <menuYesNo.h>
#include <recGbl.h>
#include <recSup.h>
#define GEN_SIZE_OFFSET
#include "ostrelSettingRecord.h"
#undef GEN_SIZE_OFFSET
#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#if EPICS_VERSION * 100 + EPICS_REVISION >= 316
#define OSTREL_CONST_ADDR const
#define OSTREL_RSET_FUNCTION(function) function
#else
/* The untyped table: a function passes through void (*)(void), which
 * casts to and from any function type without a warning. */
#define OSTREL_CONST_ADDR
#define OSTREL_RSET_FUNCTION(function)                                         \
    reinterpret_cast<RECSUPFUN>(reinterpret_cast<void (*)(void)>(function))
#endif

namespace
{

ostrelSettingRecord *settingOf(const dbAddr *paddr)
{
    return reinterpret_cast<ostrelSettingRecord *>(paddr->precord);
}

bool isVal(const dbAddr *paddr)
{
    return paddr->pfield == &settingOf(paddr)->val;
}

bool acceptable(const ostrelSettingRecord *prec, double value)
{
    if (!isfinite(value))
        return false;
    if (prec->drvh > prec->drvl && (value < prec->drvl || value > prec->drvh))
        return false;
    return prec->intg != menuYesNoYES || value == floor(value);
}

long initRecord(dbCommon *, int)
{
    return 0;
}

long process(dbCommon *common)
{
    ostrelSettingRecord *prec = reinterpret_cast<ostrelSettingRecord *>(common);
    prec->pact = TRUE;
    long status = dbPutLink(&prec->out, DBR_DOUBLE, &prec->val, 1);
    if (status)
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    if (prec->mlst != prec->val) {
        mask |= DBE_VALUE | DBE_LOG;
        prec->mlst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return status;
}

long special(dbAddr *paddr, int after)
{
    ostrelSettingRecord *prec = settingOf(paddr);
    if (!isVal(paddr))
        return 0;
    if (!after) {
        prec->rval = prec->val;
        return 0;
    }
    if (acceptable(prec, prec->val))
        return 0;
    prec->val = prec->rval;
    prec->rcnt++;
    db_post_events(prec, &prec->rcnt, DBE_VALUE | DBE_LOG);
    return S_db_badField;
}

long getUnits(dbAddr *paddr, char *units)
{
    strncpy(units, settingOf(paddr)->egu, DB_UNITS_SIZE);
    return 0;
}

long getPrecision(OSTREL_CONST_ADDR dbAddr *paddr, long *precision)
{
    *precision = settingOf(paddr)->prec;
    if (!isVal(paddr))
        recGblGetPrec(paddr, precision);
    return 0;
}

long getGraphicDouble(dbAddr *paddr, struct dbr_grDouble *limits)
{
    const ostrelSettingRecord *prec = settingOf(paddr);
    if (!isVal(paddr)) {
        recGblGetGraphicDouble(paddr, limits);
        return 0;
    }
    limits->upper_disp_limit = prec->drvh;
    limits->lower_disp_limit = prec->drvl;
    return 0;
}

long getControlDouble(dbAddr *paddr, struct dbr_ctrlDouble *limits)
{
    const ostrelSettingRecord *prec = settingOf(paddr);
    if (!isVal(paddr)) {
        recGblGetControlDouble(paddr, limits);
        return 0;
    }
    limits->upper_ctrl_limit = prec->drvh;
    limits->lower_ctrl_limit = prec->drvl;
    return 0;
}

long getAlarmDouble(dbAddr *paddr, struct dbr_alDouble *limits)
{
    recGblGetAlarmDouble(paddr, limits);
    return 0;
}

} // namespace

extern "C" {

rset ostrelSettingRSET = {RSETNUMBER,
                          0,
                          0,
                          OSTREL_RSET_FUNCTION(initRecord),
                          OSTREL_RSET_FUNCTION(process),
                          OSTREL_RSET_FUNCTION(special),
                          0,
                          0,
                          0,
                          0,
                          OSTREL_RSET_FUNCTION(getUnits),
                          OSTREL_RSET_FUNCTION(getPrecision),
                          0,
                          0,
                          0,
                          OSTREL_RSET_FUNCTION(getGraphicDouble),
                          OSTREL_RSET_FUNCTION(getControlDouble),
                          OSTREL_RSET_FUNCTION(getAlarmDouble)};

epicsExportAddress(rset, ostrelSettingRSET);
}
