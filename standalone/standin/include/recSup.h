/* Stand-in: record support statuses. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_recSup_H
#define INC_recSup_H

#include "errMdef.h"

/* From 7.0 on the host has no text for it and prints (515,3). */
#define S_rec_outMem (M_recSup | 3)

#endif
