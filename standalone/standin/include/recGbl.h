/* Stand-in: the record error reporter. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_recGbl_H
#define INC_recGbl_H

#ifdef __cplusplus
extern "C" {
#endif

/* precord must point at a record that starts with the dbCommon members, since its name is read
   from there. */
void recGblRecordError(long status, void *precord, const char *pcaller_name);

#ifdef __cplusplus
}
#endif

#endif
