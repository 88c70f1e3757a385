/*
 * Extracts the gas masses from a substitutions file by reading it line by line. The pattern line
 * fixes which column is MASS, and each later row in braces gives one number from that column. The
 * pattern therefore has to come before the rows, and each row has to stand on one line.
 */
#include "ostrelDefaultGases.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <epicsUnitTest.h>

namespace
{

/* The comma-separated cells between the braces of a row. */
std::vector<std::string> cells(const std::string &line)
{
    std::vector<std::string> found;
    const size_t open = line.find('{'), close = line.find('}');
    if (open == std::string::npos || close == std::string::npos)
        return found;
    std::stringstream row(line.substr(open + 1, close - open - 1));
    std::string cell;
    while (std::getline(row, cell, ',')) {
        const size_t first = cell.find_first_not_of(" \t\"");
        const size_t last = cell.find_last_not_of(" \t\"");
        // A blank cell is kept as an empty string, so the cells after it stay in their columns.
        found.push_back(first == std::string::npos
                            ? std::string()
                            : cell.substr(first, last - first + 1));
    }
    return found;
}

} // namespace

std::vector<int> ostrelDefaultGasMasses()
{
    const std::string path = OSTREL_TOP "/db/ostrelGases.substitutions";
    std::ifstream file(path.c_str());
    if (!file)
        testAbort("cannot read %s", path.c_str());
    std::vector<int> masses;
    size_t massColumn = std::string::npos;
    std::string line;
    while (std::getline(file, line)) {
        // Cuts a comment off; without a '#', find gives npos and the whole line remains.
        const std::string code = line.substr(0, line.find('#'));
        const std::vector<std::string> row = cells(code);
        if (code.find("pattern") != std::string::npos) {
            for (size_t n = 0; n < row.size(); n++)
                if (row[n] == "MASS")
                    massColumn = n;
        } else if (massColumn < row.size()) {
            // Until a MASS column is found massColumn is npos, which no row size exceeds; lines
            // without braces give an empty row and are passed over too.
            masses.push_back(std::atoi(row[massColumn].c_str()));
        }
    }
    if (masses.empty())
        testAbort("%s: no MASS column or no gases", path.c_str());
    return masses;
}
