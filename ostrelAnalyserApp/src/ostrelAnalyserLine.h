/* One line of an analyser that speaks ostrel-analyser's protocol, parsed by
 * its tag: a reading "R mass pressure", a whole sweep "SWEEP first step n
 * p1 ... pn", or a reply to a command (SCAN, FIRST, LAST, RATE, ID, ERR). */
#ifndef INC_ostrelAnalyserLine_H
#define INC_ostrelAnalyserLine_H

#include <stddef.h>

enum ostrelLineKind {
    ostrelLineReading,
    ostrelLineSweep,
    ostrelLineScan,
    ostrelLineFirst,
    ostrelLineLast,
    ostrelLineRate,
    ostrelLineId,
    ostrelLineError,
    ostrelLineMalformed
};

struct ostrelLine {
    ostrelLineKind kind;
    double mass;      /* a reading */
    double pressure;  /* a reading */
    double value;     /* SCAN (0 or 1), FIRST, LAST, RATE */
    const char *text; /* ID, ERR: the rest of the line */
    double first;     /* a sweep: its first mass, */
    double step;      /* the step between masses, */
    size_t count;     /* and the number of its pressures */
};

/* Parses line (NUL-terminated, without its LF; a trailing CR is ignored and
 * may be overwritten). A sweep's pressures go into pressures, which has
 * room for capacity of them; a sweep with more is malformed. A reading's
 * mass and a sweep's first mass and step are finite; pressures are any
 * number (the core rejects those that are not finite). */
ostrelLineKind ostrelParseLine(char *line, ostrelLine &parsed,
                               double *pressures, size_t capacity);

/* The kind's name, for messages. */
const char *ostrelLineKindName(ostrelLineKind kind);

#endif /* INC_ostrelAnalyserLine_H */
