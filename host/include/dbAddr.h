/* Stand-in: the resolved address of one field. */
#ifndef INC_dbAddr_H
#define INC_dbAddr_H

struct dbCommon;
struct dbFldDes;

typedef struct dbAddr {
    struct dbCommon *precord;
    void *pfield;
    struct dbFldDes *pfldDes;
    long no_elements;
    short field_type;
    short field_size;
    short special;
    short dbr_field_type;
} dbAddr;

typedef dbAddr DBADDR;

#endif
