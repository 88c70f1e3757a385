/* Stand-in: fixed-width types of the IOC. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_epicsTypes_H
#define INC_epicsTypes_H

#include <stdint.h>

typedef int16_t epicsInt16;
typedef int32_t epicsInt32;
typedef uint16_t epicsUInt16;
typedef uint32_t epicsUInt32;
typedef double epicsFloat64;
/* Alarm codes and FTVL take 16 bits in a record, whatever size the compiler gives a C enum. */
typedef epicsUInt16 epicsEnum16;

#endif
