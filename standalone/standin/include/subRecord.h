/* Stand-in: the sub record. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_subRecord_H
#define INC_subRecord_H

#include "dbCommon.h"
#include "epicsTypes.h"
#include "link.h"

typedef struct subRecord {
    STANDIN_DBCOMMON_MEMBERS
    epicsFloat64 val;
    char inam[40];
    char snam[40];
    /* Set from SNAM by initRecord; null makes process() look the name up again. */
    void *sadr;
    DBLINK inpa, inpb, inpc, inpd, inpe, inpf;
    DBLINK inpg, inph, inpi, inpj, inpk, inpl;
    /* resolve() reaches B to L by counting on from a, so these must stay doubles in this order. */
    epicsFloat64 a, b, c, d, e, f, g, h, i, j, k, l;
} subRecord;

#endif
