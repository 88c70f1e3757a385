/* The module's default gases, as the tests take them: from the installed
 * db/ostrelGases.substitutions, so that the list is written only there. */
#ifndef INC_ostrelDefaultGases_H
#define INC_ostrelDefaultGases_H

#include <vector>

/* The MASS column of db/ostrelGases.substitutions, in file order; aborts
 * the test when the file cannot be read or has no MASS column. */
std::vector<int> ostrelDefaultGasMasses();

#endif /* INC_ostrelDefaultGases_H */
