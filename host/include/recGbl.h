/* Stand-in: the record error reporter. */
#ifndef INC_recGbl_H
#define INC_recGbl_H

#ifdef __cplusplus
extern "C" {
#endif

void recGblRecordError(long status, void *precord, const char *pcaller_name);

#ifdef __cplusplus
}
#endif

#endif
