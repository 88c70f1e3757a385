/* Stand-in: device support statuses. */
#ifndef INC_devSup_H
#define INC_devSup_H

#include "errMdef.h"

#define S_dev_noDeviceFound (M_devSup | 23)

#endif
