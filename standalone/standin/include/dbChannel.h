/* Stand-in: database channels; from 3.16 on a database link's pvt. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_dbChannel_H
#define INC_dbChannel_H

#include "epicsVersion.h"

#if EPICS_VERSION == 3 && EPICS_REVISION <= 15
#error "dbChannel.h: links resolve to channels only from EPICS 3.16 on"
#endif

#include "dbAddr.h"

typedef struct dbChannel {
    const char *name;
    /* Held by value, so a pointer to it is good only as long as the channel lives; resolvedAddress
       hands one out. */
    dbAddr addr;
} dbChannel;

#endif
