/* Stand-in: database access. Up to 3.14 links are written with
 * dbPutLinkValue and a database link carries its DBADDR directly. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_dbAccess_H
#define INC_dbAccess_H

#include "dbAddr.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbFldTypes.h"
#include "epicsTypes.h"
#include "epicsVersion.h"
#include "errMdef.h"
#include "link.h"

#define S_db_badField (M_dbAccess | 15)

#if EPICS_VERSION == 3 && EPICS_REVISION <= 14

#ifdef __cplusplus
extern "C" {
#endif

long dbPutLinkValue(struct link *plink, short dbrType, const void *pbuffer,
                    long nRequest);

#ifdef __cplusplus
}
#endif

#define dbGetPdbAddrFromLink(plink)                                            \
    (((plink)->type == DB_LINK) ? (DBADDR *)((plink)->value.pv_link.pvt) : 0)

#endif

#endif
