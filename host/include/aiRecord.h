/* Stand-in: the ai record, a typical target for the sums. */
#ifndef INC_aiRecord_H
#define INC_aiRecord_H

#include "dbCommon.h"
#include "epicsTypes.h"

typedef struct aiRecord {
    STANDIN_DBCOMMON_MEMBERS
    epicsFloat64 val;
    epicsInt16 prec;
    char egu[16];
} aiRecord;

#endif
