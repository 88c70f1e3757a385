/* One console line through errlog, however long. errlog cuts a message at
 * its maximum size (256 bytes unless the IOC chose more), so a line that
 * may name a long path goes out in pieces that together make the line.
 * Include after ostrelBaseHeaders.h and errlog.h. Installed for the
 * module's other Apps; not part of the module's interface. */
#ifndef INC_ostrelLog_H
#define INC_ostrelLog_H

#include <stdarg.h>
#include <string.h>

#include <epicsStdio.h>

inline void ostrelLogLine(const char *format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    epicsVsnprintf(line, sizeof line, format, args);
    va_end(args);
    const size_t piece = 200;
    for (const char *rest = line; *rest;) {
        size_t length = strlen(rest);
        if (length > piece)
            length = piece;
        errlogPrintf("%.*s", static_cast<int>(length), rest);
        rest += length;
    }
}

#endif /* INC_ostrelLog_H */
