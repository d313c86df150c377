#include "readdata/reads/ReadFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/HelpTopics.h"

ReadFilter::~ReadFilter() = default;
bool ReadFilter::parseOptions(const char*) { return true; }
bool ReadFilter::init(const ReadFileHeader*, FAHandle*, thread_coop*) { return true; }
size_t ReadFilter::extraBytes(const ReadGroup*, const bam1_t*, size_t) const { return 0; }

RawReadFilter::~RawReadFilter() = default;
bool RawReadFilter::parseOptions(const char*) { return true; }
bool RawReadFilter::init(const ReadFileHeader*, FAHandle*, thread_coop*) { return true; }

ReadFilterBuilder::~ReadFilterBuilder() = default;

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
    if (!text || end == text) return EINVAL;
    if (v < *lo) {
        *out = *lo;
        return ERANGE;
    }
    if (v > *hi) {
        *out = *hi;
        return ERANGE;
    }
    *out = (unsigned)v;
    return 0;
}

std::string outOfRangeText(unsigned lo, unsigned hi) {
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

bool parseUIntOption(const std::string& name, const std::string& key, const std::string& value, unsigned lo,
                     unsigned hi, unsigned* out) {
    int rc = parseUIntInRange(value.c_str(), &lo, &hi, out);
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
