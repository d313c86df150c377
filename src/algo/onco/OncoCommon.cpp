/*
 * Turns option text into range-checked int or double values, and throws InvalidArgument naming the
 * algo and the option when the text is no number or lies outside the limits.
 */
#include "algo/onco/OncoCommon.h"

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/StringUtil.h"

namespace onco {

namespace {

// The parser's status as the option messages: 22 no number, any other nonzero out of range.
void check(int rc, const std::string& algo, const char* option, const char* text, const std::string& range)
{
    if (rc == 22)
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
    if (rc != 0)
        throw InvalidArgument(formatError("%s: %s value %s is %s.\n", algo.c_str(), option, text, range.c_str()));
}

} // namespace

int intOption(const std::string& algo, const char* option, const char* text, int lo, int hi)
{
    int value = 0;
    // check throws on any nonzero status, so the return below is reached just for a parsed value
    // inside [lo, hi]; the limits themselves are accepted.
    check(parseIntRange(text, lo, hi, &value), algo, option, text, OptionTable::rangeText(lo, hi));
    return value;
}

double doubleOption(const std::string& algo, const char* option, const char* text, double lo, double hi)
{
    double value = 0;
    check(parseDoubleRange(text, lo, hi, &value), algo, option, text, OptionTable::rangeText(lo, hi));
    return value;
}

} // namespace onco
