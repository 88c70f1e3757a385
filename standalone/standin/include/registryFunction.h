/* Stand-in: the IOC's function registry. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_registryFunction_H
#define INC_registryFunction_H

/* A common type for storage only: cast a function back to its real type before calling it. */
typedef void (*REGISTRYFUNCTION)(void);

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 1 when added and 0 when the name is taken. */
int registryFunctionAdd(const char *name, REGISTRYFUNCTION func);
REGISTRYFUNCTION registryFunctionFind(const char *name);

#ifdef __cplusplus
}
#endif

#endif
