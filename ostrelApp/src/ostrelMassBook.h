/* Between ostrelSweep.cpp (the mass book) and ostrelReading.cpp (the
 * reading's routine, which books each reading itself). Not installed.
 * Include after ostrelBaseHeaders.h and Base's headers. */
#ifndef INC_ostrelMassBook_H
#define INC_ostrelMassBook_H

/* A + 0.5 truncated toward zero, as libOstrel rounds a mass; -1 for NaN
 * and for values outside the 32-bit range. */
inline long ostrelMassNumber(double a)
{
    const double shifted = a + 0.5;
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0))
        return -1;
    return (long)(epicsInt32)shifted;
}

/* One reading as the book takes it: what an ostrelSweepBook record reads
 * through its inputs A to E, and the reading's time stamp. */
struct OstrelBookInput {
    double mass;
    double severity;
    double nelm;
    double maxAge;
    double rate;
    epicsTimeStamp time;
};

/* The record is one of ostrelSweepInit (INAM) whose book is there. */
bool ostrelIsMassBook(dbCommon *record);

/* From now on the reading's routine books into the record (from, its own
 * record, processes what the reading updates); processing the book's
 * record itself then does nothing. */
void ostrelMassBookTakeOver(dbCommon *book);

/* Books one reading into the record's book and writes its outputs as
 * ostrelSweepBook does; -1 when nothing was booked (a NELM refused). */
long ostrelMassBookReading(dbCommon *book, dbCommon *from,
                           const OstrelBookInput &input);

#endif /* INC_ostrelMassBook_H */
