/* Stand-in: the alarm severities and the one status the host raises. */
#ifndef OSTREL_STANDIN_BUILD
#error                                                                         \
    "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#ifndef INC_alarm_H
#define INC_alarm_H

#define NO_ALARM 0
#define MINOR_ALARM 1
#define MAJOR_ALARM 2
#define INVALID_ALARM 3

#define LINK_ALARM 14

#endif
