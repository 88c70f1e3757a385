/* Ports, loopback and the watchdog of a test program: see
 * ostrelTestEnv.h. */

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <envDefs.h>
#include <epicsThread.h>
#include <epicsTime.h>
#include <epicsUnitTest.h>
#include <epicsVersion.h>
#include <osiSock.h>

#include "ostrelTestEnv.h"

/* libca runs the CA repeater with this when it finds no caRepeater on the
 * port; it is exported, though declared only in a private header. */
void caRepeaterThread(void *unused);

/* Holds the limit unless ostrelTestStartWatchdog replaces it; it is written only before the
   watchdog thread exists, so the thread reads it without a lock. */
static double watchdogSeconds = 120.0;

/* Reads the environment anew on each call. An empty variable counts as unset. */
unsigned ostrelTestPortBase(void)
{
    const char *text = getenv("OSTREL_TEST_CA_PORT");
    char *end = NULL;
    unsigned long base;
    if (!text || !*text)
        return OSTREL_TEST_CA_PORT_DEFAULT;
    /* strtoul reports overflow through errno but never clears it, so a stale value would reject a
       good port. */
    errno = 0;
    base = strtoul(text, &end, 10);
    /* *end refuses trailing text such as "21000x". The upper limit leaves room for the offsets:
       65000 + 499 = 65499, still a valid port. */
    if (errno || *end || base < 1024 || base > 65000)
        testAbort("OSTREL_TEST_CA_PORT=\"%s\": expected a port number "
                  "from 1024 to 65000",
                  text);
    return (unsigned)base;
}

unsigned ostrelTestPort(unsigned offset)
{
    /* Offsets 0 to 499 pass; with the default base, offset 41 gives port 21041. */
    if (offset >= OSTREL_TEST_PORT_SPAN)
        testAbort("port offset %u: expected one below %u", offset,
                  OSTREL_TEST_PORT_SPAN);
    return ostrelTestPortBase() + offset;
}

void ostrelTestSetPort(const char *name, unsigned port)
{
    char text[16];
    sprintf(text, "%u", port);
    epicsEnvSet(name, text);
}

/* 1 when standard output is a pipe that nobody reads any more: the test
 * harness has gone, after a program run beside this one bailed out. */
static int harnessGone(void)
{
    struct pollfd out;
    out.fd = 1;
    out.events = 0;
    out.revents = 0;
    return poll(&out, 1, 0) == 1 && (out.revents & POLLERR);
}

static void watchdog(void *unused)
{
    epicsTimeStamp start, now;
    (void)unused;
    epicsTimeGetCurrent(&start);
    for (;;) {
        epicsTimeGetCurrent(&now);
        if (epicsTimeDiffInSeconds(&now, &start) >= watchdogSeconds)
            break;
        if (harnessGone()) {
            /* No TAP can be read any more; the child processes, which get
             * SIGKILL when this one ends, go with it. */
            fprintf(stderr, "the test harness has gone (standard output "
                            "closed): ending the test program\n");
            _exit(3);
        }
        epicsThreadSleep(0.2);
    }
    testAbort("the test did not finish within %g s (OSTREL_TEST_TIMEOUT)",
              watchdogSeconds);
}

void ostrelTestStartWatchdog(void)
{
    const char *text = getenv("OSTREL_TEST_TIMEOUT");
    if (text && *text) {
        char *end = NULL;
        double seconds = strtod(text, &end);
        /* Written as !(seconds > 0.0) so that "nan", which strtod accepts, is refused along with
           zero and negative numbers. */
        if (*end || !(seconds > 0.0))
            testAbort("OSTREL_TEST_TIMEOUT=\"%s\": expected seconds", text);
        watchdogSeconds = seconds;
    }
    if (!epicsThreadCreate("ostrelWatchdog", epicsThreadPriorityHigh,
                           epicsThreadGetStackSize(epicsThreadStackSmall),
                           watchdog, NULL))
        testAbort("cannot start the watchdog thread");
}

/* 1 when a UDP socket is bound to the port on every interface. */
static int portTaken(unsigned port)
{
    struct sockaddr_in address;
    int taken;
    SOCKET probe = epicsSocketCreate(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET)
        return 0;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((unsigned short)port);
    /* Only "address in use" counts as taken; a bind that fails for another reason reads as free.
       The error code is fetched before the socket is destroyed, as that call could overwrite it. */
    taken = bind(probe, (struct sockaddr *)&address, sizeof address) != 0 &&
            SOCKERRNO == SOCK_EADDRINUSE;
    /* Gives the port back, so that the repeater can bind it after a probe that found it free. */
    epicsSocketDestroy(probe);
    return taken;
}

/* 1 when a TCP server accepts connections on 127.0.0.1 at the port. */
static int serverListening(unsigned port)
{
    struct sockaddr_in address;
    int listening;
    SOCKET probe = epicsSocketCreate(AF_INET, SOCK_STREAM, 0);
    if (probe == INVALID_SOCKET)
        return 0;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    /* A completed connection is the proof of a listener; the probe sends nothing and is closed at
       once. */
    listening =
        connect(probe, (struct sockaddr *)&address, sizeof address) == 0;
    epicsSocketDestroy(probe);
    return listening;
}

/* With the repeater's port taken, by a repeater or any other socket, the
 * CA client starts none; otherwise it would spawn a caRepeater process. */
static void startCaRepeater(unsigned port)
{
    double waited;
    if (portTaken(port)) {
        testDiag("UDP port %u is in use: no CA repeater of this test's", port);
        return;
    }
    if (!epicsThreadCreate("ostrelCaRepeater", epicsThreadPriorityLow,
                           epicsThreadGetStackSize(epicsThreadStackMedium),
                           caRepeaterThread, NULL))
        testAbort("cannot start the CA repeater thread");
    /* The new thread binds its socket in its own time, so this returns only once the port is seen
       in use. waited adds up the 0.01 s sleeps, about 1000 of them before the abort. */
    for (waited = 0.0; !portTaken(port); waited += 0.01) {
        if (waited >= 10.0)
            testAbort("the CA repeater did not bind UDP port %u within 10 s",
                      port);
        epicsThreadSleep(0.01);
    }
}

void ostrelTestCaLoopback(unsigned repeaterOffset)
{
    /* Worked out first, so that a bad offset or base aborts before the environment is touched. */
    const unsigned repeaterPort = ostrelTestPort(repeaterOffset);
    /* Without NO here, a CA client would add the broadcast addresses of the machine's interfaces
       to the list below. */
    epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_CA_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_CA_NAME_SERVERS", "");
    epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_CAS_IGNORE_ADDR_LIST", "");
#if EPICS_VERSION == 3 && EPICS_REVISION == 14
    /* 3.14's server sends beacons to this list only; later releases take
     * EPICS_CA_ADDR_LIST and EPICS_CA_AUTO_ADDR_LIST, and warn of a
     * duplicate when both lists are set. */
    epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1");
#endif
    ostrelTestSetPort("EPICS_CA_REPEATER_PORT", repeaterPort);
    ostrelTestSetPort("EPICS_CAS_BEACON_PORT", repeaterPort);
    testDiag("CA on 127.0.0.1, repeater port %u", repeaterPort);
    /* Comes last because the repeater thread is passed no port: it takes it from
       EPICS_CA_REPEATER_PORT, set above. */
    startCaRepeater(repeaterPort);
}

void ostrelTestCaServer(unsigned serverOffset)
{
    const unsigned port = ostrelTestPort(serverOffset);
    if (serverListening(port))
        testAbort("a server already listens on TCP port %u: choose another "
                  "OSTREL_TEST_CA_PORT",
                  port);
    /* Clients read the first variable and the server prefers the second; setting both overrides
       whatever the caller's environment held for either. */
    ostrelTestSetPort("EPICS_CA_SERVER_PORT", port);
    ostrelTestSetPort("EPICS_CAS_SERVER_PORT", port);
}

void ostrelTestPvaLoopback(unsigned serverOffset, unsigned searchOffset)
{
    const unsigned port = ostrelTestPort(serverOffset);
    const unsigned searchPort = ostrelTestPort(searchOffset);
    epicsEnvSet("EPICS_PVA_AUTO_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_PVA_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_PVAS_INTF_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_PVAS_BEACON_ADDR_LIST", "127.0.0.1");
    ostrelTestSetPort("EPICS_PVA_SERVER_PORT", port);
    ostrelTestSetPort("EPICS_PVAS_SERVER_PORT", port);
    /* Client and server get the same search port, or the client's UDP searches would not reach the
       server. */
    ostrelTestSetPort("EPICS_PVA_BROADCAST_PORT", searchPort);
    ostrelTestSetPort("EPICS_PVAS_BROADCAST_PORT", searchPort);
    testDiag("pvAccess on 127.0.0.1: server port %u, search port %u", port,
             searchPort);
}
