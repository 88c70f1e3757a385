/* ostrelRequire: a start-up script names the support modules it needs, and
 * an example IOC built without one of them says so in one line and stops,
 * before the script's other commands fail one by one. */

#include <cstdio>
#include <cstring>

#include "ostrelBaseHeaders.h"

OSTREL_BASE_HEADERS_BEGIN
#include <epicsExit.h>
#include <iocsh.h>

#include <epicsExport.h>
OSTREL_BASE_HEADERS_END

#include "ostrelIocsh.h"

namespace
{

/* The modules the example IOC's build may link, and whether it did (the
 * Makefile defines OSTREL_EXAMPLE_HAS_<MODULE> from RELEASE). */
struct Module {
    const char *name;
    const char *releaseMacro;
    bool linked;
};

const Module modules[] = {
#ifdef OSTREL_EXAMPLE_HAS_ASYN
    {"asyn", "ASYN", true},
#else
    {"asyn", "ASYN", false},
#endif
#ifdef OSTREL_EXAMPLE_HAS_AUTOSAVE
    {"autosave", "AUTOSAVE", true},
#else
    {"autosave", "AUTOSAVE", false},
#endif
};

void ostrelRequire(const char *name)
{
    if (!name || !*name) {
        fprintf(stderr, "Usage: ostrelRequire module (asyn, autosave)\n");
        return;
    }
    for (size_t i = 0; i < sizeof modules / sizeof modules[0]; i++) {
        if (strcmp(modules[i].name, name) != 0)
            continue;
        if (modules[i].linked)
            return;
        fprintf(stderr,
                "ostrelRequire: this start-up script needs %s, which this "
                "IOC was built without (%s in configure/RELEASE.local, then "
                "make); stopping\n",
                name, modules[i].releaseMacro);
        epicsExit(1);
        return;
    }
    fprintf(stderr,
            "ostrelRequire: this start-up script needs %s, which this IOC "
            "does not know (it knows asyn and autosave); stopping\n",
            name);
    epicsExit(1);
}

const iocshArg moduleArg = {"module", iocshArgString};
const iocshArg *const requireArgs[] = {&moduleArg};
const iocshFuncDef requireDef = OSTREL_IOCSH_FUNC_DEF(
    "ostrelRequire", 1, requireArgs,
    "Stops the IOC, saying why, when it was built without the module.\n");

void requireCall(const iocshArgBuf *args)
{
    ostrelRequire(args[0].sval);
}

void ostrelRequireRegister(void)
{
    iocshRegister(&requireDef, requireCall);
}

} // namespace

extern "C" {
epicsExportRegistrar(ostrelRequireRegister);
}
