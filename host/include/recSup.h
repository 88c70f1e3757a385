/* Stand-in: record support statuses. */
#ifndef INC_recSup_H
#define INC_recSup_H

#include "errMdef.h"

#define S_rec_outMem (M_recSup | 3)

#endif
