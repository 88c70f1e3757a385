/* Database text for the analysis tests' tally records, which count over
 * the sweeps what the analysis published. */
#ifndef INC_ostrelTallyRecords_H
#define INC_ostrelTallyRecords_H

#include <cctype>
#include <string>

/* The record name of a gas after P, as db/ostrelAnalysisGases.substitutions
 * names it: fit and the gas with a capital. */
inline std::string recordOf(const std::string &gas)
{
    std::string name = "fit" + gas;
    name[3] = static_cast<char>(toupper(static_cast<unsigned char>(name[3])));
    return name;
}

/* A calc record $(P)name of the given inputs, forward-linked to next. */
inline std::string calc(const std::string &name, const std::string &inputs,
                        const std::string &expression, const std::string &next)
{
    return "record(calc, \"$(P)" + name + "\") {\n" + inputs +
           "    field(CALC, \"" + expression + "\")\n" +
           (next.empty() ? "" : "    field(FLNK, \"$(P)" + next + "\")\n") +
           "}\n";
}

/* The input field INP<which> reading link without processing it. */
inline std::string input(char which, const std::string &link)
{
    return std::string("    field(INP") + which + ", \"" + link + " NPP\")\n";
}

#endif /* INC_ostrelTallyRecords_H */
