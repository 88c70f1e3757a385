/* Stand-in: field type codes; 3.16 and later number them differently. */
#ifndef INC_dbFldTypes_H
#define INC_dbFldTypes_H

#include "epicsVersion.h"

#if EPICS_VERSION > 3 || EPICS_REVISION >= 16
/* Numbers the field types for the release being built: here the 64-bit integers come before
   DBF_FLOAT, making DBF_DOUBLE 10, while the other branch has it at 8. */
typedef enum {
    DBF_STRING,
    DBF_CHAR,
    DBF_UCHAR,
    DBF_SHORT,
    DBF_USHORT,
    DBF_LONG,
    DBF_ULONG,
    DBF_INT64,
    DBF_UINT64,
    DBF_FLOAT,
    DBF_DOUBLE,
    DBF_ENUM
} dbfType;
#else
typedef enum {
    DBF_STRING,
    DBF_CHAR,
    DBF_UCHAR,
    DBF_SHORT,
    DBF_USHORT,
    DBF_LONG,
    DBF_ULONG,
    DBF_FLOAT,
    DBF_DOUBLE,
    DBF_ENUM
} dbfType;
#endif

#define DBR_DOUBLE DBF_DOUBLE

#endif
