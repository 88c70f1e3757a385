/* Stand-in: the ai record, a typical target for the sums. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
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
