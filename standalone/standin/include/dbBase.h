/* Stand-in: record type and field descriptions. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_dbBase_H
#define INC_dbBase_H

struct dbRecordType {
    char *name;
};

struct dbFldDes {
    char *name;
    /* Type of the record that holds the field; with the field's name it tells a waveform's VAL
       apart. */
    struct dbRecordType *pdbRecordType;
};

#endif
