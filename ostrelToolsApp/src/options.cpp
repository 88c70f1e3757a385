/*
 * Splits argv into options, one per call, checking each against the two lists given to the
 * constructor. A caller loops on next() until it returns false, then reads error() to tell the end
 * of the arguments from a refusal; in both cases index_ is then at argc_. The number helpers at
 * the end check the text of a value and word the message for a bad one.
 */
#include "options.h"

#include <algorithm>
#include <charconv>

#include "readings.h"

namespace sim
{

OptionScanner::OptionScanner(int argc, char **argv,
                             std::initializer_list<std::string_view> flags,
                             std::initializer_list<std::string_view> valued)
    : argc_(argc), argv_(argv), flags_(flags), valued_(valued)
{
}

bool OptionScanner::failed(std::string message)
{
    error_ = std::move(message);
    // Moving to the end makes later calls to next() return false too, so the message stays as it
    // is.
    index_ = argc_;
    return false;
}

bool OptionScanner::next(std::string &option, std::string &value)
{
    value.clear();
    if (index_ >= argc_)
        return false;
    const std::string argument = argv_[index_++];
    if (argument == "-h") {
        option = "--help";
        index_ = argc_;
        return true;
    }
    if (argument.compare(0, 2, "--") != 0 || argument == "--")
        return failed("unexpected argument " + quoted(argument) +
                      " (see --help)");
    const size_t equals = argument.find('=');
    option = argument.substr(0, equals);
    const auto known = [&](const std::vector<std::string_view> &names) {
        return std::find(names.begin(), names.end(), option) != names.end();
    };
    const bool isFlag = known(flags_);
    if (!isFlag && !known(valued_))
        return failed("unknown option " + quoted(option) + " (see --help)");
    if (isFlag && equals != std::string::npos)
        return failed(option + " takes no value");
    if (option == "--help") {
        index_ = argc_;
        return true;
    }
    if (!given_.insert(option).second)
        return failed(option + " is given twice");
    if (isFlag)
        return true;
    // After an equals sign any text is taken: --name= gives an empty value and --name=--x gives
    // --x. A separate word may start with one dash, as in --name -5, but not with two.
    if (equals != std::string::npos)
        value = argument.substr(equals + 1);
    else if (index_ < argc_ &&
             std::string_view(argv_[index_]).substr(0, 2) != "--")
        value = argv_[index_++];
    else
        return failed(option + " needs a value (see --help)");
    return true;
}

std::optional<unsigned long> wholeNumber(std::string_view text,
                                         unsigned long low, unsigned long high)
{
    unsigned long value = 0;
    const char *last = text.data() + text.size();
    const auto [end, status] = std::from_chars(text.data(), last, value);
    // from_chars accepts no leading space or sign here and stops at the first character that is
    // not a digit, so 12x leaves end short of last and is refused.
    if (text.empty() || status != std::errc() || end != last || value < low ||
        value > high)
        return std::nullopt;
    return value;
}

std::string wholeNumberError(std::string_view option, unsigned long low,
                             unsigned long high, std::string_view text)
{
    return std::string(option) + " needs a whole number from " +
           std::to_string(low) + " to " + std::to_string(high) + ", not " +
           quoted(text);
}

} // namespace sim
