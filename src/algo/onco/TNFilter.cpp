/*
 * Supplies the routines that tumor/normal filters share: finding builders by name, reading
 * options, turning record text into numbers, and turning probabilities into statuses and Phred
 * values. Record values arrive either as lists already split in a VariantContext or as raw text
 * spans from a VariantGetter; both routes end in the same converters, so equal text gives equal
 * numbers. Conversion tries a fast exact path first and leaves unusual text to the standard
 * library, whose exceptions pass through to the caller. Option readers instead turn such
 * exceptions into InvalidArgument and then check the range. Forms that write into a caller's
 * buffer replace its contents and reuse its storage.
 */
#include "algo/onco/TNFilter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

std::map<std::string, TNFilterBuilder*>& tnFilterRegistry()
{
    // A local static is built on first use, so builders that register during static initialization
    // in other source files find the map ready whatever the order. The map holds plain pointers
    // and deletes nothing.
    static std::map<std::string, TNFilterBuilder*> registry;
    return registry;
}

// The result is parallel to prob. A value equal to the threshold, or NaN, is not greater and
// yields "SITE": {0.9, 0.5} against 0.5 gives {name, "SITE"}.
std::vector<std::string> alleleStatusByThreshold(const std::vector<double>& prob, double threshold,
                                                 const std::string& name)
{
    std::vector<std::string> out;
    out.reserve(prob.size());
    for (double p : prob)
        out.push_back(p > threshold ? name : std::string("SITE"));
    return out;
}

std::map<std::string, double> siteStatusIfAllAltsFail(const std::vector<double>& prob, double threshold,
                                                      const std::string& name)
{
    if (prob.empty())
        return {};
    // One allele that does not exceed the threshold clears the whole site. Writing the test as a
    // negation makes NaN count as not exceeding.
    for (double p : prob)
        if (!(p > threshold))
            return {};
    return {{name, 1.0}};
}

std::map<std::string, double> siteStatusByFirstProb(const std::vector<double>& prob, double threshold,
                                                    const std::string& name)
{
    // Only the first value is judged and reported, so this suits filters whose probability is the
    // same for the whole site.
    if (!prob.empty() && prob[0] > threshold)
        return {{name, prob[0]}};
    return {};
}

// Entries in [0, count) stay sorted with unique keys. The scan stops at the first key not less
// than the new one, which is either the same key or the place to insert.
void TNLineInfo::add(std::string_view key, std::string_view value)
{
    size_t at = 0;
    while (at < count && std::string_view(entries[at].key) < key)
        ++at;
    if (at < count && entries[at].key == key) {
        entries[at].values += ',';
        entries[at].values += value;
        return;
    }
    // The spare entry past the line's moves into place, keeping its storage.
    if (count == entries.size())
        entries.emplace_back();
    // Swapping walks the spare entry from position count down to at and shifts the others up in
    // order. With count 3 and at 1 it swaps 3 with 2, then 2 with 1.
    for (size_t k = count; k > at; --k)
        std::swap(entries[k], entries[k - 1]);
    ++count;
    // The entry may still hold text from an earlier line, so both strings are overwritten; assign
    // can reuse their capacity.
    entries[at].key.assign(key.data(), key.size());
    entries[at].values.assign(value.data(), value.size());
}

void TNLineInfo::addInt(std::string_view key, int value)
{
    // An int of 32 bits needs at most 11 characters with its sign, so the conversion cannot run
    // out of room and ec is not examined.
    char text[16];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    add(key, std::string_view(text, (size_t)(end - text)));
}

namespace {

const std::vector<std::string>& infoValues(const VariantContext& record, const std::string& key)
{
    // The function returns a reference, so the list for an absent key must outlive the call.
    // Otherwise the reference points into the record and lasts only as long as that entry.
    static const std::vector<std::string> kEmpty;
    auto it = record.info.find(key);
    return it == record.info.end() ? kEmpty : it->second;
}

}  // namespace

namespace {

// Every value converted in order; the fallback when there is none.
template <typename T, typename Convert>
std::vector<T> convertValues(const std::vector<std::string>& values, const std::vector<T>& fallback, Convert convert)
{
    // The fallback replaces an empty list only; a value that cannot be converted throws instead.
    if (values.empty())
        return fallback;
    std::vector<T> out;
    out.reserve(values.size());
    for (const std::string& v : values)
        out.push_back(convert(v));
    return out;
}

// Keeps text starting with a space, '+' or a letter away from from_chars, which does not accept
// all that strtod does.
bool plainNumberStart(std::string_view v)
{
    return !v.empty() && (v[0] == '-' || v[0] == '.' || (v[0] >= '0' && v[0] <= '9'));
}

// A text of digits with an optional '-' and decimal fraction, 15 digits at most and 22 after the point, as the
// division of two exact doubles (which rounds as a correct reader does); false for any other text.
bool shortDecimal(std::string_view v, double& out)
{
    // Powers of ten up to 1e22 are exact in a double, and so is an integer of 15 digits; the
    // single division is then the only rounding. "-12.50" becomes mantissa 1250 with fraction 2,
    // hence -12.5.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    size_t i = 0;
    const bool negative = !v.empty() && v[0] == '-';
    i += negative;
    uint64_t mantissa = 0;
    int digits = 0, fraction = -1;  // fraction: digits after the point, -1 before one
    const size_t start = i;
    for (; i < v.size(); ++i) {
        const char c = v[i];
        if (c >= '0' && c <= '9') {
            // Very long text may wrap the unsigned mantissa, which does no harm because more than
            // 15 digits are refused below.
            mantissa = mantissa * 10 + (uint64_t)(c - '0');
            ++digits;
            if (fraction >= 0)
                ++fraction;
        } else if (c == '.' && fraction < 0 && i > start) {
            // A point needs a digit before it, so ".5" is left to the slower path.
            fraction = 0;
        } else {
            return false;
        }
    }
    // Leading zeros count as digits too, and fraction == 0 refuses a text that ends in its point,
    // such as "5.".
    if (digits == 0 || digits > 15 || fraction == 0 || fraction > 22)
        return false;
    const double m = (double)mantissa;
    const double x = fraction > 0 ? m / kPowers[fraction] : m;
    out = negative ? -x : x;
    return true;
}

// A whole plain decimal text is read by from_chars, which rounds as strtod does; any other text (spaces, '+', hex,
// trailing characters, infinities, values outside the normal range) goes through std::stod and its errors.
double toDouble(std::string_view v)
{
    double x;
    // Subnormal results (below 1e-22 / 1e22 at the least) cannot come from a short decimal.
    if (shortDecimal(v, x))
        return x;
    if (plainNumberStart(v)) {
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        // The whole text must be consumed; a partly read one like "1.5x" goes on to stod, which
        // takes the leading 1.5.
        if (ec == std::errc() && end == v.data() + v.size() && (x == 0 || std::isnormal(x)))
            return x;
    }
    // Text without a leading number, the empty text included, makes stod throw
    // std::invalid_argument.
    return std::stod(std::string(v));
}

long toLong(std::string_view v)
{
    if (plainNumberStart(v)) {
        long x;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        // "3.7" stops at the point and so falls through to stol, which gives 3.
        if (ec == std::errc() && end == v.data() + v.size())
            return x;
    }
    return std::stol(std::string(v));
}

int toInt(std::string_view v)
{
    return (int)toLong(v);
}

double stringToDouble(const std::string& v)
{
    return toDouble(v);
}

int stringToInt(const std::string& v)
{
    return toInt(v);
}

// Every ','-separated piece of an entry's value converted in order; the fallback when there is no value.
template <typename T, typename Convert>
std::vector<T> convertEntry(const VariantGetter::Span& entry, const std::vector<T>& fallback, Convert convert)
{
    // A null value means there is nothing to read and is different from an empty one, which is a
    // single empty piece.
    if (!entry.value)
        return fallback;
    const char* p = entry.value;
    const char* const end = p + entry.valueLength;
    std::vector<T> out;
    // The number of commas plus one is the exact number of pieces, so the vector does not grow in
    // the loop.
    out.reserve((size_t)std::count(p, end, ',') + 1);
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', (size_t)(end - p)));
        // An empty piece is passed on too, so "3,,5" or a trailing comma makes the number
        // converters throw.
        out.push_back(convert(std::string_view(p, (size_t)((c ? c : end) - p))));
        if (!c)
            return out;
        p = c + 1;
    }
}

// convertEntry written over out: empty when there is no value.
template <typename T, typename Convert>
void convertEntryInto(const VariantGetter::Span& entry, std::vector<T>& out, Convert convert)
{
    // Clearing before the null test keeps values of the previous record from surviving an absent
    // key. If a conversion throws, out holds the pieces converted before it.
    out.clear();
    if (!entry.value)
        return;
    const char* p = entry.value;
    const char* const end = p + entry.valueLength;
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', (size_t)(end - p)));
        out.push_back(convert(std::string_view(p, (size_t)((c ? c : end) - p))));
        if (!c)
            return;
        p = c + 1;
    }
}

}  // namespace

void infoAsDoubles(const VariantGetter& record, std::string_view key, std::vector<double>& out)
{
    // An empty out tells the caller the key gave no value; there is no fallback in this form.
    convertEntryInto(record.infoEntry(key), out, toDouble);
}

void formatAsDoubles(const VariantGetter& record, std::string_view sample, std::string_view key,
                     std::vector<double>& out)
{
    convertEntryInto(record.formatEntry(sample, key), out, toDouble);
}

void formatAsInts(const VariantGetter& record, std::string_view sample, std::string_view key, std::vector<int>& out)
{
    convertEntryInto(record.formatEntry(sample, key), out, toInt);
}

void infoAsInts(const VariantGetter& record, std::string_view key, std::vector<int>& out)
{
    convertEntryInto(record.infoEntry(key), out, toInt);
}

void formatAsLongs(const VariantGetter& record, std::string_view sample, std::string_view key,
                   std::vector<long>& out)
{
    convertEntryInto(record.formatEntry(sample, key), out, toLong);
}

std::vector<double> infoAsDoubles(const VariantContext& record, const std::string& key,
                                  const std::vector<double>& fallback)
{
    return convertValues(infoValues(record, key), fallback, stringToDouble);
}

std::vector<int> infoAsInts(const VariantContext& record, const std::string& key)
{
    // With an empty fallback, an absent key and an empty list look the same to the caller.
    return convertValues(infoValues(record, key), std::vector<int>(), stringToInt);
}

std::vector<double> formatAsDoubles(const VariantContext& record, const std::string& sample, const std::string& key,
                                    const std::vector<double>& fallback)
{
    return convertValues(record.getFormat(sample, key), fallback, stringToDouble);
}

std::vector<int> formatAsInts(const VariantContext& record, const std::string& sample, const std::string& key,
                              const std::vector<int>& fallback)
{
    return convertValues(record.getFormat(sample, key), fallback, stringToInt);
}

std::vector<double> infoAsDoubles(const VariantGetter& record, std::string_view key,
                                  const std::vector<double>& fallback)
{
    return convertEntry(record.infoEntry(key), fallback, toDouble);
}

std::vector<int> infoAsInts(const VariantGetter& record, std::string_view key)
{
    return convertEntry(record.infoEntry(key), std::vector<int>(), toInt);
}

std::vector<double> formatAsDoubles(const VariantGetter& record, std::string_view sample, std::string_view key,
                                    const std::vector<double>& fallback)
{
    return convertEntry(record.formatEntry(sample, key), fallback, toDouble);
}

std::vector<int> formatAsInts(const VariantGetter& record, std::string_view sample, std::string_view key,
                              const std::vector<int>& fallback)
{
    return convertEntry(record.formatEntry(sample, key), fallback, toInt);
}

void addTNFilterLine(VCFHeader& header, const std::string& id, const char* description)
{
    // The typed null pointer ends the list of key and value arguments.
    header.addItem("FILTER", id.c_str(), "Description", description, (const char*)nullptr);
}

namespace {

// A piece of a count table as std::stoi reads it: a plain short number at once, anything else through stoi.
int groupValue(std::string_view piece)
{
    // The piece must not be empty, since its first character is read here; parseIntGroups checks
    // that before each call.
    const size_t sign = piece[0] == '-' ? 1 : 0;
    // Nine digits stay below INT_MAX, so the loop cannot overflow. A lone "-" fails this test and
    // makes stoi throw.
    if (piece.size() > sign && piece.size() - sign <= 9) {
        int v = 0;
        size_t i = sign;
        for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i)
            v = v * 10 + (piece[i] - '0');
        // Stopping before the end means some other character is present; stoi then decides,
        // reading "12x" as 12.
        if (i == piece.size())
            return sign ? -v : v;
    }
    return std::stoi(std::string(piece));
}

}  // namespace

std::vector<std::vector<int>> parseIntGroups(std::string_view input)
{
    std::vector<std::vector<int>> groups;
    parseIntGroups(input, groups);
    return groups;
}

void parseIntGroups(std::string_view input, std::vector<std::vector<int>>& groups)
{
    // groups[0, done) are read, groups[done] is the group being read; the lists keep their storage.
    size_t done = 0;
    // Creates the list on demand. Growing groups can move its lists, so callers ask for the
    // current one each time instead of keeping the reference.
    auto current = [&]() -> std::vector<int>& {
        if (groups.size() == done) {
            groups.emplace_back();
            groups.back().reserve(2);
        }
        return groups[done];
    };
    // A reused buffer still has the numbers of the last call in its first list; later lists are
    // cleared when their turn comes.
    current().clear();
    // '[' and ']' are skipped wherever they stand.
    std::string piece;
    for (char c : input) {
        if (c == '[' || c == ']')
            continue;
        if (c == ',' || c == '|') {
            if (!piece.empty())
                current().push_back(groupValue(piece));
            piece.clear();
            // A '|' closes a group only if it has numbers, so "1,2||3,4" gives two groups and no
            // empty one between them.
            if (c == '|' && !current().empty()) {
                ++done;
                current().clear();
            }
        } else {
            piece += c;
        }
    }
    // The last group has no '|' after it, so its final piece closes it. In "[10,2|3,0]" the bar
    // closes {10, 2} and the pending 0 completes {3, 0}.
    if (!piece.empty()) {
        current().push_back(groupValue(piece));
        ++done;
    }
    // Removes lists left from a longer earlier input as well as a group that was never closed.
    groups.resize(done);
}

void checkIntRange(int min, int max, int value, const std::string& option)
{
    if (min <= value && value <= max)
        return;
    // INT_MAX and -INT_MAX stand for an open end, which only shapes the message: a minimum of 1
    // with no upper limit reports 0 as "not an int >= 1".
    if (max == INT_MAX && min != -INT_MAX)
        throw InvalidArgument(formatError("TNfilter: %s %d is not an int >= %d.", option.c_str(), value, min));
    if (min == -INT_MAX && max != INT_MAX)
        throw InvalidArgument(formatError("TNfilter: %s %d is not an int <= %d.", option.c_str(), value, max));
    throw InvalidArgument(
        formatError("TNfilter: %s %d is out of range [%d, %d].", option.c_str(), value, min, max));
}

void checkDoubleRange(double min, double max, double value, const std::string& option)
{
    // NaN fails both comparisons and is therefore rejected.
    if (min <= value && value <= max)
        return;
    // The largest finite double marks an open end, as INT_MAX does in checkIntRange; an infinite
    // value is still refused.
    const double big = 1.7976931348623157e308;
    if (max == big && min != -big)
        throw InvalidArgument(formatError("TNfilter: %s %g is not a double >= %g.", option.c_str(), value, min));
    if (min == -big && max != big)
        throw InvalidArgument(formatError("TNfilter: %s %g is not a double <= %g.", option.c_str(), value, max));
    throw InvalidArgument(
        formatError("TNfilter: %s %g is out of range [%g, %g].", option.c_str(), value, min, max));
}

namespace {

// Being noreturn, it lets the callers' catch blocks end here without giving value a content.
[[noreturn]] void invalidValue(const char* option, const std::string& text)
{
    throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", "TNfilter", option, text.c_str()));
}

}  // namespace

std::string filterTextOption(const std::map<std::string, std::string>& options, const char* option)
{
    // An option given as empty text cannot be told apart from an absent one.
    auto it = options.find(option);
    return it == options.end() ? std::string() : it->second;
}

int filterIntOption(const std::map<std::string, std::string>& options, const char* option, int fallback, int min)
{
    auto it = options.find(option);
    // The fallback is returned as it is, without the range check that given values go through.
    if (it == options.end())
        return fallback;
    int value;
    try {
        value = std::stoi(it->second);
    } catch (const std::logic_error&) {
        invalidValue(option, it->second);
    }
    checkIntRange(min, INT_MAX, value, option);
    return value;
}

double filterDoubleOption(const std::map<std::string, std::string>& options, const char* option, double fallback,
                          double max)
{
    auto it = options.find(option);
    if (it == options.end())
        return fallback;
    double value;
    try {
        value = std::stod(it->second);
    } catch (const std::logic_error&) {
        invalidValue(option, it->second);
    }
    // The lower limit is fixed at 0. Text such as "nan" is a number to stod and is stopped only
    // here.
    checkDoubleRange(0, max, value, option);
    return value;
}

int tnPhredQuality(const std::vector<double>& prob)
{
    // An empty list counts as p = 0, whose logarithm makes q infinite, so it ends at the cap of
    // 93.
    const double p = prob.empty() ? 0.0 : prob[0];
    const double q = -10.0 * std::log10(p);
    // The cap comes before the cast because converting an infinite or NaN value to int is
    // undefined.
    if (q > 93 || std::isnan(q))
        return 93;
    const double r = std::round(q);
    // p = 0.001 gives 30 and p = 0.05 gives 13.01, rounded to 13; p = 1 gives 0, which is raised
    // to 1.
    return r <= 0 ? 1 : (int)r;
}

size_t indexOfMax(const std::vector<double>& values)
{
    // An empty list also returns 0, so a caller must know the list has values before using the
    // index.
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[best])
            best = i;
    return best;
}
