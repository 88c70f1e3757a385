/* The analyser path's cases (ostrelStreamCases.cpp), for the two programs
 * that run them. */
#ifndef INC_ostrelStreamCases_H
#define INC_ostrelStreamCases_H

/* A recorded scan through st-stream.cmd, or st-sweep.cmd when sweep. */
void testReplay(bool sweep);
void testSerialLine();
void testControlAndReconnect();
/* Access under the rules file from a host only tuning, then only control. */
void testControlAccess();
void testBadLines();
void testLongIdentity();
void testStall();
void testEmulatorAlone();

#endif /* INC_ostrelStreamCases_H */
