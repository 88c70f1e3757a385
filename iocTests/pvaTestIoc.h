/* Start-up shared by the pvAccess tests: a watchdog, and Channel Access
 * and pvAccess kept on loopback with ports of their own.
 *
 * Ports come from OSTREL_TEST_CA_PORT (default 41000) plus the test's
 * offset: CA server at base + offset, CA repeater at base + offset + 1,
 * pvAccess server at base + 100 + offset, its UDP search port one above.
 * The CA repeater runs as a thread of the test program, so that none is
 * spawned to outlive it. The watchdog aborts the test after
 * OSTREL_TEST_TIMEOUT seconds (default 120). */
#ifndef INC_pvaTestIoc_H
#define INC_pvaTestIoc_H

#ifdef __cplusplus
extern "C" {
#endif

enum { pvaSweepTestPortOffset = 40, pvaLoadTestPortOffset = 42 };

void pvaTestIocPrepare(unsigned portOffset);

/* Polls every 10 ms until condition(arg) is non-zero or timeout seconds
 * pass; returns the condition's last result. */
int pvaTestWaitFor(int (*condition)(void *arg), void *arg, double timeout);

#ifdef __cplusplus
}
#endif

#endif /* INC_pvaTestIoc_H */
