/* Stand-in: exported registrar pointers, the names an IOC's start-up code
 * looks for. Only these pointers are given default visibility. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_epicsExport_H
#define INC_epicsExport_H

#include "registryFunction.h"

typedef void (*REGISTRAR)(void);

#ifdef __cplusplus
#define STANDIN_EXTERN_C extern "C"
#else
#define STANDIN_EXTERN_C extern
#endif

/* The declaration comes first to give the variable C linkage and visibility; the definition after
   it keeps both, so dlsym finds it by its plain name. */
#define epicsExportRegistrar(f)                                                \
    STANDIN_EXTERN_C __attribute__((visibility("default")))                    \
    REGISTRAR pvar_func_##f;                                                   \
    REGISTRAR pvar_func_##f = (REGISTRAR)&f

/* Nothing is registered until the host calls through the exported pointer. For ArrayOut that
   pointer is named pvar_func_register_func_ArrayOut, the symbol runRegistrar looks up. */
#define epicsRegisterFunction(f)                                               \
    static void register_func_##f(void)                                        \
    {                                                                          \
        registryFunctionAdd(#f, (REGISTRYFUNCTION)f);                          \
    }                                                                          \
    epicsExportRegistrar(register_func_##f)

#endif
