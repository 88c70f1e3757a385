/* Stand-in: status module numbers; 3.16 and later number them differently. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_errMdef_H
#define INC_errMdef_H

#include "epicsVersion.h"

#if EPICS_VERSION > 3 || EPICS_REVISION >= 16
/* The low 16 bits stay free for the S_ codes: S_db_badField is (511 << 16) | 15 here and (501 <<
   16) | 15 below. */
#define M_dbAccess (511 << 16)
#define M_devSup (514 << 16)
#define M_recSup (515 << 16)
#else
#define M_dbAccess (501 << 16)
#define M_devSup (504 << 16)
#define M_recSup (505 << 16)
#endif

#endif
