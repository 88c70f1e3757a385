/* Start-up shared by the pvAccess tests: ostrelTestIocPrepare (watchdog,
 * Channel Access on loopback, the CA repeater as a thread), and pvAccess on
 * loopback too: its server at the CA server's port + 100, its UDP search
 * port one above. */
#ifndef INC_pvaTestIoc_H
#define INC_pvaTestIoc_H

#ifdef __cplusplus
extern "C" {
#endif

enum { pvaSweepTestPortOffset = 40, pvaLoadTestPortOffset = 42 };

void pvaTestIocPrepare(unsigned portOffset);

#ifdef __cplusplus
}
#endif

#endif /* INC_pvaTestIoc_H */
