/* Stand-in: link writes, from 3.15 on. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_dbLink_H
#define INC_dbLink_H

#include "epicsVersion.h"

#if EPICS_VERSION == 3 && EPICS_REVISION <= 14
#error "dbLink.h is not part of EPICS 3.14"
#endif

#include "link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 on success and also for a constant link, which takes nothing. nRequest counts elements
   of type dbrType, not bytes. */
long dbPutLink(struct link *plink, short dbrType, const void *pbuffer,
               long nRequest);

#ifdef __cplusplus
}
#endif

#endif
