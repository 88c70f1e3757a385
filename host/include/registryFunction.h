/* Stand-in: the IOC's function registry. */
#ifndef INC_registryFunction_H
#define INC_registryFunction_H

/* Declares a registry of functions by name, with C linkage; other signatures must be cast to
   REGISTRYFUNCTION. */
typedef void (*REGISTRYFUNCTION)(void);

#ifdef __cplusplus
extern "C" {
#endif

int registryFunctionAdd(const char *name, REGISTRYFUNCTION func);
REGISTRYFUNCTION registryFunctionFind(const char *name);

#ifdef __cplusplus
}
#endif

#endif
