/* Stand-in: IOC mutexes. */
#ifndef OSTREL_STANDIN_BUILD
#error "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_epicsMutex_H
#define INC_epicsMutex_H

typedef struct epicsMutexParm *epicsMutexId;

typedef enum {
    epicsMutexLockOK,
    epicsMutexLockTimeout,
    epicsMutexLockError
} epicsMutexLockStatus;

#ifdef __cplusplus
extern "C" {
#endif

epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno);
epicsMutexLockStatus epicsMutexLock(epicsMutexId id);
void epicsMutexUnlock(epicsMutexId id);

#ifdef __cplusplus
}
#endif

/* A macro, so that file and line are those of the caller; mutexCreations() reports them. */
#define epicsMutexMustCreate() epicsMutexOsiMustCreate(__FILE__, __LINE__)

#endif
