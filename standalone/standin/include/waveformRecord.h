/* Stand-in: the waveform record. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_waveformRecord_H
#define INC_waveformRecord_H

#include "dbCommon.h"
#include "epicsTypes.h"
#include "link.h"

typedef struct waveformRecord {
    STANDIN_DBCOMMON_MEMBERS
    void *val;
    epicsInt16 prec;
    DBLINK inp;
    char egu[16];
    epicsFloat64 hopr;
    epicsFloat64 lopr;
    epicsUInt32 nelm;
    epicsEnum16 ftvl;
    /* Elements in use, from 0 to nelm; a link write to VAL sets it to the count written. */
    epicsUInt32 nord;
    /* Start of the nelm elements of type ftvl; it points inside storage that the Database owns. */
    void *bptr;
} waveformRecord;

#endif
