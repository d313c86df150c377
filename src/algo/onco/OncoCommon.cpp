#include "algo/onco/OncoCommon.h"

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/StringUtil.h"

namespace onco {

int intOption(const std::string& algo, const char* option, const char* text, int lo, int hi)
{
    int value = 0;
    const int rc = parseIntRange(text, lo, hi, &value);
    if (rc == 22)
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
    if (rc != 0)
        throw InvalidArgument(formatError("%s: %s value %s is %s.\n", algo.c_str(), option, text,
                                          OptionTable::rangeText(lo, hi).c_str()));
    return value;
}

} // namespace onco
