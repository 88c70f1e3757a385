/* Stand-in: the resolved address of one field. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_dbAddr_H
#define INC_dbAddr_H

struct dbCommon;
struct dbFldDes;

typedef struct dbAddr {
    struct dbCommon *precord;
    /* For a waveform's VAL this is the buffer up to 3.14 but the VAL member from 3.15 on, so put()
       takes bptr instead. */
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
