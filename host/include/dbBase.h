/* Stand-in: record type and field descriptions. */
#ifndef INC_dbBase_H
#define INC_dbBase_H

struct dbRecordType {
    char *name;
};

struct dbFldDes {
    char *name;
    struct dbRecordType *pdbRecordType;
};

#endif
