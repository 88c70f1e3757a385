/* The example IOC's alarm cases (ostrelAlarmCases.cpp), for the two
 * programs that run them. */
#ifndef INC_ostrelAlarmCases_H
#define INC_ostrelAlarmCases_H

#include <string>

/* ostrelAlarmTest.cmd, without the rules file: readings, faults, staleness
 * and hostile puts. */
void withoutRulesFile();
/* st.cmd with the rules file and these host lists; feed and tune say what
 * this host may then do. */
void withRulesFile(unsigned offset, const std::string &feedHosts,
                   const std::string &tuneHosts, bool feed, bool tune);
/* st-sim.cmd: the simulated feed stopped and started again. */
void simulatedFeed();

#endif /* INC_ostrelAlarmCases_H */
