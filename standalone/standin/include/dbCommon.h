/* Stand-in: the members every record starts with, in this order. */
#ifndef OSTREL_STANDIN_BUILD
#error                                                                         \
    "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_dbCommon_H
#define INC_dbCommon_H

#include "epicsTypes.h"

struct dbRecordType;

/* stat and sevr: the alarm of the last processing; nsta and nsev: the one
 * raised while the record processes. */
#define STANDIN_DBCOMMON_MEMBERS                                               \
    char name[61];                                                             \
    char desc[41];                                                             \
    epicsEnum16 stat;                                                          \
    epicsEnum16 sevr;                                                          \
    epicsEnum16 nsta;                                                          \
    epicsEnum16 nsev;                                                          \
    void *dpvt;                                                                \
    struct dbRecordType *rdes;

typedef struct dbCommon {
    STANDIN_DBCOMMON_MEMBERS
} dbCommon;

#endif
