/*
 * Four independent filters share one contract: apply returns the read to keep it and null to drop
 * it, and a null read stays null. parseOptions fills the public limits that apply later reads, so
 * it has to run before reads are filtered. The two range filters parse through parseRangeOptions,
 * which writes into the members directly, so a good value stays set although another key fails.
 * ReadTagFilter cannot do without options: until it has a specification it drops each read.
 */
#include "readdata/filters/ReadFilters.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "base/StringUtil.h"
#include "readdata/reads/Read.h"

namespace {

// Parses "min=..,max=.." style options of the two range filters; all keys are reported before it fails.
bool parseRangeOptions(const std::string& name, const char* options, const char* minKey, const char* maxKey,
                       unsigned hi, unsigned& minValue, unsigned& maxValue) {
    if (!options) return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == minKey) {
            ok &= parseUIntOption(name, key, value, 0, hi, &minValue);
        } else if (key == maxKey) {
            ok &= parseUIntOption(name, key, value, 0, hi, &maxValue);
        } else {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    // Runs after all keys, so their order does not matter, and a bound given alone is checked
    // against the other one's current value. Equal bounds are allowed and let exactly one value
    // through.
    if (ok && minValue > maxValue) {
        fprintf(stderr, "%s: %s %u is larger than %s %u\n", name.c_str(), minKey, minValue, maxKey, maxValue);
        ok = false;
    }
    return ok;
}

}  // namespace

// ---- MapQualFilter ---------------------------------------------------------------------------------------

Read* MapQualFilter::apply(Read* read) {
    if (!read) return nullptr;
    // Both limits count as inside, so mapping quality 255 passes the defaults 0 and 255.
    return read->mapq >= min_map_qual && read->mapq <= max_map_qual ? read : nullptr;
}

bool MapQualFilter::parseOptions(const char* options) {
    return parseRangeOptions(name, options, "min_map_qual", "max_map_qual", 255, min_map_qual, max_map_qual);
}

void MapQualFilter::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_map_qual=INT,max_map_qual=INT\n", name);
    fprintf(stderr, "\n");
}

// ---- ReadLengthFilter ------------------------------------------------------------------------------------

Read* ReadLengthFilter::apply(Read* read) {
    if (!read) return nullptr;
    unsigned len = read->getLength();
    return len >= min_read_len && len <= max_read_len ? read : nullptr;
}

bool ReadLengthFilter::parseOptions(const char* options) {
    return parseRangeOptions(name, options, "min_read_len", "max_read_len", 4294967295u, min_read_len, max_read_len);
}

void ReadLengthFilter::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_read_len=INT,max_read_len=INT\n", name);
    fprintf(stderr, "\n");
}

// ---- OverclippingFilter ----------------------------------------------------------------------------------

Read* OverclippingFilter::apply(Read* read) {
    if (!read) return nullptr;
    int lead = 0, trail = 0;
    read->getSoftClips(lead, trail);
    long aligned = (long)read->len - lead - trail;
    // A read with enough aligned bases is kept however much of it is clipped. One below the limit
    // is still kept when it has no soft clips, so this does not act as a length filter.
    if (aligned >= min_align_len) return read;
    // With the defaults 41S29M30S (29 aligned) is dropped, while 71S29M is kept and would be
    // dropped only with count_both_ends false.
    bool drop = count_both_ends ? (lead != 0 && trail != 0) : (lead != 0 || trail != 0);
    return drop ? nullptr : read;
}

bool OverclippingFilter::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "min_align_len") {
            long v = 0;
            // A value with a minus sign is first parsed with the widest limits, so that a negative
            // number gets its own message in place of the range text: -5 ends here, while -0 is
            // not below zero and goes on to the normal parse.
            if (value.find('-') != std::string::npos && parseIntOption(name, key, value, LONG_MIN, LONG_MAX, &v) &&
                v < 0) {
                fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
                ok = false;
            } else if (parseIntOption(name, key, value, 0, INT_MAX, &v)) {
                min_align_len = (int)v;
            } else {
                ok = false;  // text that is not a number would otherwise turn the filter off
            }
        } else if (key == "count_both_ends") {
            if (parseBool(value.c_str(), &count_both_ends) != 0) {
                fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

void OverclippingFilter::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name);
    fprintf(stderr, "\n");
}

// ---- ReadTagFilter ---------------------------------------------------------------------------------------

bool ReadTagFilter::matches(const Read* read) const {
    const auto* br = dynamic_cast<const BAMRead*>(read);
    if (!br) return false;
    const uint8_t* p = bam_aux_find(&br->bam, spec.c_str());
    if (!p) return false;
    std::vector<char> buf(spec.size() + 1);
    // p lies behind the two tag letters; stepping back by 2 hands over the whole field, so the
    // text begins with the tag just as spec does.
    int n = bam_aux_to_text(buf.data(), buf.size(), p - 2);
    if (n <= 0) return false;
    // Length 5 is a specification without a value, such as NM:i:, and compares just those five
    // characters. A longer one needs the same length and the same bytes.
    if (spec.size() == 5) return n >= 5 && memcmp(buf.data(), spec.data(), 5) == 0;
    return (size_t)n == spec.size() && memcmp(buf.data(), spec.data(), spec.size()) == 0;
}

Read* ReadTagFilter::apply(Read* read) {
    if (spec.size() < 5) return nullptr;
    // A read without the field does not match, so a leading minus keeps it and a plain
    // specification drops it. A null read does not match either and gives null in both cases.
    return matches(read) != exclude ? read : nullptr;
}

bool ReadTagFilter::parseOptions(const char* options) {
    if (!options) {
        fprintf(stderr, "%s: tag missing\n", name.c_str());
        return false;
    }
    std::string rest = options;
    // -NM:i:0 sets exclude and leaves NM:i:0. A plus clears exclude, while no sign leaves it as it
    // was.
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        exclude = rest[0] == '-';
        rest.erase(0, 1);
    }
    // The length is tested first so that indexes 2 and 4 exist. spec changes only once this check
    // has passed.
    if (rest.size() < 5 || rest[2] != ':' || rest[4] != ':') {
        fprintf(stderr, "%s: invalid tag %s\n", name.c_str(), rest.c_str());
        return false;
    }
    spec = rest;
    return true;
}

void ReadTagFilter::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,[-]TAG:TYPE:VALUE\n", name);
    fprintf(stderr, "\n");
}

namespace {
TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter", kInternalFilterGroup);
TemplateReadFilterBuilder<ReadLengthFilter> readLengthFilterBuilder("ReadLengthFilter", kInternalFilterGroup);
TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter", "OverclippingFilter");
TemplateReadFilterBuilder<ReadTagFilter> readTagFilterBuilder("ReadTagFilter", kInternalFilterGroup);
}  // namespace
