/*
 * Points the pvAccess server and client at loopback through environment variables, on ports
 * derived from the CA server's, and so has to run before either side starts and reads them.
 */
#include <envDefs.h>
#include <epicsUnitTest.h>

#include "ostrelTestIoc.h"
#include "pvaTestIoc.h"

void pvaTestIocPrepare(unsigned portOffset)
{
    unsigned pvaPort;
    ostrelTestIocPrepare(portOffset);
    /* Taken after ostrelTestIocPrepare has had portOffset; a CA port of 20000 would give 20100
       here and 20101 for searches. */
    pvaPort = ostrelTestCaServerPort() + 100;

    epicsEnvSet("EPICS_PVA_AUTO_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_PVA_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_PVAS_INTF_ADDR_LIST", "127.0.0.1");
    epicsEnvSet("EPICS_PVAS_AUTO_BEACON_ADDR_LIST", "NO");
    epicsEnvSet("EPICS_PVAS_BEACON_ADDR_LIST", "127.0.0.1");
    ostrelTestSetPort("EPICS_PVA_SERVER_PORT", pvaPort);
    ostrelTestSetPort("EPICS_PVAS_SERVER_PORT", pvaPort);
    ostrelTestSetPort("EPICS_PVA_BROADCAST_PORT", pvaPort + 1);
    ostrelTestSetPort("EPICS_PVAS_BROADCAST_PORT", pvaPort + 1);
    testDiag("pvAccess on 127.0.0.1: server port %u, search port %u", pvaPort,
             pvaPort + 1);
}
