// The command line of the tools (ostrel-sim, ostrel-analyser): options
// written --name value or --name=value, each at most once, -h for --help.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sim
{

class OptionScanner
{
  public:
    // flags take no value; valued options need one.
    OptionScanner(int argc, char **argv,
                  std::initializer_list<std::string_view> flags,
                  std::initializer_list<std::string_view> valued);

    // The next option and its value (empty for a flag). False at the end,
    // or on a malformed command line, which sets error(). --help (or -h)
    // is always the last option returned.
    bool next(std::string &option, std::string &value);
    // After next() returned false: what is wrong, or empty at the end.
    const std::string &error() const
    {
        return error_;
    }
    bool given(std::string_view option) const
    {
        return given_.count(std::string(option)) != 0;
    }

  private:
    bool failed(std::string message);

    int argc_;
    char **argv_;
    int index_ = 1;
    std::vector<std::string_view> flags_;
    std::vector<std::string_view> valued_;
    std::set<std::string> given_;
    std::string error_;
};

// A whole number from low to high, all of text.
std::optional<unsigned long> wholeNumber(std::string_view text,
                                         unsigned long low, unsigned long high);
// "OPTION needs a whole number from LOW to HIGH, not 'TEXT'".
std::string wholeNumberError(std::string_view option, unsigned long low,
                             unsigned long high, std::string_view text);

} // namespace sim
