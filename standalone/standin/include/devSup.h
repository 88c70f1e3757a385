/* Stand-in: device support statuses. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_devSup_H
#define INC_devSup_H

#include "errMdef.h"

/* From 7.0 on the host has no text for it and prints (514,23). */
#define S_dev_noDeviceFound (M_devSup | 23)

#endif
