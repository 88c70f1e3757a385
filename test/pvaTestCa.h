/* Channel Access reads for the pvAccess tests, in a source of their own:
 * the CA client's and the database's headers do not go together. */
#ifndef INC_pvaTestCa_H
#define INC_pvaTestCa_H

#include <string>
#include <vector>

#include <epicsTime.h>

/* A record's value, alarm and time stamp as a client saw them. */
struct Reading {
    std::vector<double> values;
    int severity;
    int status;
    epicsTimeStamp stamp;
};

bool operator==(const Reading &a, const Reading &b);
std::string describe(const Reading &reading);

void caClientStart();
void caClientStop();
/* DBR_TIME_DOUBLE of the current length, as caget reads it; aborts the
 * test when the PV does not answer within 5 s. */
Reading readOverCa(const std::string &pv);

#endif /* INC_pvaTestCa_H */
