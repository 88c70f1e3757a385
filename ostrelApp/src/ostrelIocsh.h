/* An iocsh command's definition with its usage text, which only the Bases
 * that define IOCSHFUNCDEF_HAS_USAGE take; the others drop the text.
 * Include after iocsh.h. Installed for the module's other Apps; not part
 * of the module's interface. */
#ifndef INC_ostrelIocsh_H
#define INC_ostrelIocsh_H

#ifdef IOCSHFUNCDEF_HAS_USAGE
#define OSTREL_IOCSH_FUNC_DEF(name, count, args, usage)                        \
    {                                                                          \
        name, count, args, usage                                               \
    }
#else
#define OSTREL_IOCSH_FUNC_DEF(name, count, args, usage)                        \
    {                                                                          \
        name, count, args                                                      \
    }
#endif

#endif /* INC_ostrelIocsh_H */
