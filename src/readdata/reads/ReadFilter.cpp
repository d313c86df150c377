/*
 * Turns a filter string into a filter object and checks the numbers found in option texts. The
 * string is split into a name and options, the name is looked up among the registered builders,
 * and the builder found creates the filter. parseUIntInRange converts and clamps without printing,
 * while the two option helpers add a whole-text check and print the messages. The help printer
 * walks the same registry.
 */
#include "readdata/reads/ReadFilter.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/HelpTopics.h"

ReadFilter::~ReadFilter() = default;
// Accepts whatever text it gets, null included, without looking at it, so a filter that takes
// options has to override this.
bool ReadFilter::parseOptions(const char*) { return true; }
bool ReadFilter::init(const ReadFileHeader*, FAHandle*, thread_coop*) { return true; }
size_t ReadFilter::extraBytes(const ReadGroup*, const bam1_t*, size_t) const { return 0; }

RawReadFilter::~RawReadFilter() = default;
bool RawReadFilter::parseOptions(const char*) { return true; }
bool RawReadFilter::init(const ReadFileHeader*, FAHandle*, thread_coop*) { return true; }

ReadFilterBuilder::ReadFilterBuilder(const char* name, const char* group) : group(group ? group : "") {
    // The pointer is entered while the derived builder is still under construction, so create and
    // usage must not be called through it until that has ended.
    readFilterRegistry().add(name, this);
}

ReadFilter* createReadFilter(const char* filterName, const char* instanceName, const char* options) {
    ReadFilterBuilder* builder = readFilterRegistry().find(filterName ? filterName : "");
    if (!builder) {
        fprintf(stderr, "Unknown ReadFilter %s\n", filterName ? filterName : "");
        return nullptr;
    }
    return builder->create(instanceName, options);
}

ReadFilter* readFilterFromString(const char* text) {
    if (!text) text = "";
    const char* comma = strchr(text, ',');
    if (!comma) return createReadFilter(text, text, nullptr);
    // Later commas stay in the options: "A,b=1,c=2" gives the name "A" and the options "b=1,c=2".
    // The options pointer runs into the caller's text and is not a copy.
    std::string name(text, (size_t)(comma - text));
    return createReadFilter(name.c_str(), name.c_str(), comma + 1);
}

int parseUIntInRange(const char* text, const unsigned* lo, const unsigned* hi, unsigned* out) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text ? text : "", &end, 0);
    if (errno == ERANGE) {
        *out = *hi;
        return ERANGE;
    }
    // Null text was converted as "", so it ends here like text without digits, and *out stays
    // untouched.
    if (!text || end == text) return EINVAL;
    if (v < *lo) {
        *out = *lo;
        return ERANGE;
    }
    // The comparison comes before the narrowing cast: with a 64-bit unsigned long and bounds 0 to
    // 100, 4294967301 would otherwise become 5 and pass. strtoul wraps "-1" to its largest value,
    // which is clamped to 100 here.
    if (v > *hi) {
        *out = *hi;
        return ERANGE;
    }
    *out = (unsigned)v;
    return 0;
}

namespace {

// Optional blanks, an optional sign, then digits (decimal, or hexadecimal after 0x) to the end of the text.
bool onlyNumber(const std::string& text) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    if (text[i] == '-' || text[i] == '+') ++i;
    bool hex = text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0;
    if (hex) i += 2;
    // A sign or 0x with nothing behind it is no number.
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i)
        if (!(hex ? isxdigit((unsigned char)text[i]) : isdigit((unsigned char)text[i]))) return false;
    return true;
}

}  // namespace

bool parseIntOption(const std::string& name, const std::string& key, const std::string& value, long lo, long hi,
                    long* out) {
    errno = 0;
    long v = onlyNumber(value) ? strtol(value.c_str(), nullptr, 0) : 0;
    if (!onlyNumber(value)) {
        fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        return false;
    }
    // The bounds alone would miss an overflow when hi is LONG_MAX, because strtol then returns
    // that very value.
    if (errno == ERANGE || v < lo || v > hi) {
        fprintf(stderr, "%s: %s val %s is out of range [%ld, %ld]\n", name.c_str(), key.c_str(), value.c_str(), lo,
                hi);
        return false;
    }
    *out = v;
    return true;
}

std::string outOfRangeText(unsigned lo, unsigned hi) {
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

bool parseUIntOption(const std::string& name, const std::string& key, const std::string& value, unsigned lo,
                     unsigned hi, unsigned* out) {
    // *out may be written even when the text is then rejected: with bounds 0 to 100, "500x" stores
    // 100 and is reported as invalid.
    int rc = parseUIntInRange(value.c_str(), &lo, &hi, out);
    // An option's value is the number and nothing else: "5x" or "5=6" is not taken as 5.
    if (rc != EINVAL && !onlyNumber(value)) rc = EINVAL;
    if (rc == EINVAL) {
        fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        return false;
    }
    if (rc == ERANGE) {
        fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                outOfRangeText(lo, hi).c_str());
        return false;
    }
    return true;
}

void printReadFilterList(int argc, char** argv) {
    const ReadFilterRegistry& registry = readFilterRegistry();
    if (argc <= 1) {
        std::vector<std::string> listed;
        for (const auto& entry : registry)
            if (entry.second->isListed()) listed.push_back(entry.first);
        fprintf(stderr, "\nAvailable read filters:\n");
        for (const auto& name : listed) fprintf(stderr, "  %s\n", name.c_str());
        fprintf(stderr, "\nFor specific read filter help information, type\n");
        fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    for (int i = 1; i < argc; ++i)
        if (ReadFilterBuilder* builder = registry.find(argv[i] ? argv[i] : "")) builder->usage(argv[i]);
}

namespace {
Registration<HelpTopicRegistry> readFilterTopic("read_filter", printReadFilterList);
}  // namespace
