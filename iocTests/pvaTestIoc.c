#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <envDefs.h>
#include <epicsThread.h>
#include <epicsUnitTest.h>
#include <osiSock.h>

#include "pvaTestIoc.h"

/* libca's repeater loop: exported, though declared only in a private
 * header. */
void caRepeaterThread(void *unused);

/* Replaced, if at all, before the watchdog thread is created, which then only reads it. */
static double watchdogSeconds = 120.0;

static unsigned portBase(void)
{
    const char *text = getenv("OSTREL_TEST_CA_PORT");
    char *end = NULL;
    unsigned long base;
    /* An empty variable counts as unset. */
    if (!text || !*text)
        return 41000;
    /* strtoul sets errno only on failure, so an old value has to be cleared first. The test of
       *end then rejects trailing text such as "41000x". */
    errno = 0;
    base = strtoul(text, &end, 10);
    if (errno || *end || base < 1024 || base > 65000)
        testAbort("OSTREL_TEST_CA_PORT=\"%s\": expected a port number "
                  "from 1024 to 65000",
                  text);
    return (unsigned)base;
}

static void setPort(const char *name, unsigned port)
{
    char text[16];
    sprintf(text, "%u", port);
    epicsEnvSet(name, text);
}

static void watchdog(void *unused)
{
    (void)unused;
    epicsThreadSleep(watchdogSeconds);
    /* Ends the process from its own thread, so it works even when the main thread hangs. */
    testAbort("the test did not finish within %g s (OSTREL_TEST_TIMEOUT)",
              watchdogSeconds);
}

static void startWatchdog(void)
{
    const char *text = getenv("OSTREL_TEST_TIMEOUT");
    if (text && *text) {
        char *end = NULL;
        double seconds = strtod(text, &end);
        /* Written as a negation so that NaN is refused along with zero and negative values. */
        if (*end || !(seconds > 0.0))
            testAbort("OSTREL_TEST_TIMEOUT=\"%s\": expected seconds", text);
        watchdogSeconds = seconds;
    }
    if (!epicsThreadCreate("pvaTestWatchdog", epicsThreadPriorityHigh,
                           epicsThreadGetStackSize(epicsThreadStackSmall),
                           watchdog, NULL))
        testAbort("cannot start the watchdog thread");
}

/* 1 when something holds the UDP port on every interface. */
static int udpPortTaken(void *arg)
{
    unsigned port = *(unsigned *)arg;
    struct sockaddr_in address;
    int taken;
    SOCKET probe = epicsSocketCreate(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET)
        return 0;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((unsigned short)port);
    /* Only "address in use" counts as taken; any other failure to bind, or to create the socket,
       reads as free. */
    taken = bind(probe, (struct sockaddr *)&address, sizeof address) != 0 &&
            SOCKERRNO == SOCK_EADDRINUSE;
    epicsSocketDestroy(probe);
    return taken;
}

static void startRepeater(unsigned port)
{
    /* The same probe serves twice: the port must be free beforehand, and its becoming taken later
       shows that the repeater has bound it. */
    if (udpPortTaken(&port))
        testAbort("UDP port %u (the CA repeater's) is in use: choose "
                  "another OSTREL_TEST_CA_PORT",
                  port);
    if (!epicsThreadCreate("pvaTestCaRepeater", epicsThreadPriorityLow,
                           epicsThreadGetStackSize(epicsThreadStackMedium),
                           caRepeaterThread, NULL))
        testAbort("cannot start the CA repeater thread");
    if (!pvaTestWaitFor(udpPortTaken, &port, 10.0))
        testAbort("the CA repeater did not bind UDP port %u within 10 s", port);
}

void pvaTestIocPrepare(unsigned portOffset)
{
    /* With a base of 41000 and offset 0, CA uses 41000 and 41001, pvAccess 41100 and 41101. Tests
       that run side by side need different offsets. */
    const unsigned caPort = portBase() + portOffset;
    const unsigned pvaPort = caPort + 100;

    startWatchdog();

    epicsEnvSet("EPICS_CA_AUTO_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_CA_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO");
    /* The repeater warns that this repeats EPICS_CA_ADDR_LIST; harmless. */
    epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1");
    setPort("EPICS_CA_SERVER_PORT", caPort);
    setPort("EPICS_CAS_SERVER_PORT", caPort);
    setPort("EPICS_CA_REPEATER_PORT", caPort + 1);
    setPort("EPICS_CAS_BEACON_PORT", caPort + 1);

    epicsEnvSet("EPICS_PVA_AUTO_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_PVA_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_PVAS_INTF_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_PVAS_BEACON_ADDR_LIST", "127.0.0.1");
    setPort("EPICS_PVA_SERVER_PORT", pvaPort);
    setPort("EPICS_PVAS_SERVER_PORT", pvaPort);
    setPort("EPICS_PVA_BROADCAST_PORT", pvaPort + 1);
    setPort("EPICS_PVAS_BROADCAST_PORT", pvaPort + 1);

    testDiag("on 127.0.0.1: CA server port %u, repeater %u; pvAccess server "
             "port %u, search %u",
             caPort, caPort + 1, pvaPort, pvaPort + 1);
    startRepeater(caPort + 1);
}

int pvaTestWaitFor(int (*condition)(void *arg), void *arg, double timeout)
{
    const double step = 0.01;
    double waited = 0.0;
    int result;
    /* The condition is tested before the first sleep and once more after the last, so a timeout of
       0 still tests it once. Only the sleeps are counted, so slow conditions stretch the real
       wait. */
    while (!(result = condition(arg)) && waited < timeout) {
        epicsThreadSleep(step);
        waited += step;
    }
    return result;
}
