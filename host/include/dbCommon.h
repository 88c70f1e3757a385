/* Stand-in: the members every record starts with, in this order. */
#ifndef INC_dbCommon_H
#define INC_dbCommon_H

struct dbRecordType;

#define STANDIN_DBCOMMON_MEMBERS                                               \
    char name[61];                                                             \
    char desc[41];                                                             \
    void *dpvt;                                                                \
    struct dbRecordType *rdes;

typedef struct dbCommon {
    STANDIN_DBCOMMON_MEMBERS
} dbCommon;

#endif
