/* Stand-in: field type codes; 3.16 inserted the 64-bit integers. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_dbFldTypes_H
#define INC_dbFldTypes_H

#include "epicsVersion.h"

typedef enum {
    DBF_STRING,
    DBF_CHAR,
    DBF_UCHAR,
    DBF_SHORT,
    DBF_USHORT,
    DBF_LONG,
    DBF_ULONG,
#if EPICS_VERSION > 3 || EPICS_REVISION >= 16
    /* These two move DBF_FLOAT from 7 to 9 and DBF_DOUBLE from 8 to 10, so library and host must
       be built for the same version. */
    DBF_INT64,
    DBF_UINT64,
#endif
    DBF_FLOAT,
    DBF_DOUBLE,
    DBF_ENUM
} dbfType;

#define DBR_DOUBLE DBF_DOUBLE

#endif
