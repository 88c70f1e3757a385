/* What the module's IOC sources need before Base's headers: include it
 * first, then Base's (and asyn's) headers between OSTREL_BASE_HEADERS_BEGIN
 * and OSTREL_BASE_HEADERS_END. Installed for the module's other Apps; not
 * part of the module's interface. */
#ifndef INC_ostrelBaseHeaders_H
#define INC_ostrelBaseHeaders_H

/* No record support table is used; from 3.16 on only the typed one is free
 * of deprecation warnings. */
#define USE_TYPED_RSET

#include <epicsVersion.h>

/* 3.14's epicsTime.h predates C++11's deprecated implicit copy. */
#if EPICS_VERSION == 3 && EPICS_REVISION == 14 && __cplusplus >= 201103L &&    \
    (__GNUC__ >= 9 || __clang_major__ >= 10)
#define OSTREL_BASE_HEADERS_BEGIN                                              \
    _Pragma("GCC diagnostic push")                                             \
        _Pragma("GCC diagnostic ignored \"-Wdeprecated-copy\"")
#define OSTREL_BASE_HEADERS_END _Pragma("GCC diagnostic pop")
#else
#define OSTREL_BASE_HEADERS_BEGIN
#define OSTREL_BASE_HEADERS_END
#endif

#endif /* INC_ostrelBaseHeaders_H */
