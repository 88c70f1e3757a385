/* What every real-IOC test program sets up before its IOC: the ports of
 * ostrelTestPorts.h from OSTREL_TEST_CA_PORT, Channel Access on loopback
 * with the CA repeater as a thread of the test program (so that no
 * caRepeater process outlives it), and a watchdog that ends the program
 * after OSTREL_TEST_TIMEOUT seconds (default 120), or as soon as nobody
 * reads its standard output (the harness has gone). */
#ifndef INC_ostrelTestEnv_H
#define INC_ostrelTestEnv_H

#include "ostrelTestPorts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OSTREL_TEST_CA_PORT, or OSTREL_TEST_CA_PORT_DEFAULT when unset; aborts
 * the test on anything but a port number from 1024 to 65000. */
unsigned ostrelTestPortBase(void);
/* The port at an offset of ostrelTestPorts.h. */
unsigned ostrelTestPort(unsigned offset);
/* Sets the environment variable to the port number. */
void ostrelTestSetPort(const char *name, unsigned port);

void ostrelTestStartWatchdog(void);

/* CA clients and servers started after this use 127.0.0.1 only, the
 * repeater and beacons the port at repeaterOffset; starts the repeater
 * (none if something holds its UDP port). */
void ostrelTestCaLoopback(unsigned repeaterOffset);
/* The CA server port of the IOC started next, and of clients made after
 * this; aborts if a server already listens there. */
void ostrelTestCaServer(unsigned serverOffset);
/* pvAccess on 127.0.0.1 for the IOC started next and clients made after
 * this: its server and UDP search ports. */
void ostrelTestPvaLoopback(unsigned serverOffset, unsigned searchOffset);

#ifdef __cplusplus
}
#endif

#endif /* INC_ostrelTestEnv_H */
