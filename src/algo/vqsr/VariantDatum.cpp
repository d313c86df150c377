/*
 * Turns the text columns of VCF records into the numbers and flags that recalibration works on,
 * and parses the settings of its labelled resources. VariantDatum::fill takes position, alleles
 * and QUAL, stops at a rejected FILTER, then scans INFO for the wanted annotations and stores NaN
 * for those it cannot read. It reads varType and numAlts instead of setting them, so the results
 * of classifyAlleles have to be in the datum beforehand. parseTrainingSource opens the cache of a
 * resource, and a copied source gets a clone that it deletes itself.
 */
#include "algo/vqsr/VariantDatum.h"

#include <strings.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/StringUtil.h"

// Entries below n keep what they held, so a second call does not reset a used datum.
void Datum::resize(int n) {
    x.resize((size_t)n, 0.0);
    missingBits.resize((size_t)n, true);
}

// An ALT entry as long as REF sets bit 1 when REF has one base and bit 4 otherwise; another length
// sets bit 2. REF A with ALT G,AT gives 1 | 2 = 3 and a count of 2. Entries that are empty or
// equal to REF set no bit but are still counted, so an empty ALT returns 0 with a count of 1.
int classifyAlleles(const char* ref, const char* alt, int16_t* numAlts) {
    const size_t refLen = strlen(ref);
    int mask = 0, count = 0;
    const char* p = alt;
    for (;;) {
        const char* comma = strchr(p, ',');
        const size_t len = comma ? (size_t)(comma - p) : strlen(p);
        ++count;
        if (len != 0 && !(len == refLen && strncmp(p, ref, len) == 0)) {
            if (len == refLen)
                mask |= refLen == 1 ? 1 : 4;
            else
                mask |= 2;
        }
        if (!comma) break;
        p = comma + 1;
    }
    if (numAlts) *numAlts = (int16_t)count;
    return mask;
}

static bool passLike(const char* s, size_t len) {
    return len == 0 || (len == 1 && s[0] == '.') || (len == 4 && strncasecmp(s, "PASS", 4) == 0);
}

// Stops at the first entry that fails: with LowQual ignored, PASS;LowQual is accepted and
// LowQual;Other is not. A null set ignores no names.
bool filterAccepted(const char* filter, const std::set<std::string>* ignored) {
    const char* p = filter;
    while (*p) {
        const char* semi = strchr(p, ';');
        const size_t len = semi ? (size_t)(semi - p) : strlen(p);
        if (!passLike(p, len) && !(ignored && ignored->count(std::string(p, len)))) return false;
        if (!semi) break;
        p = semi + 1;
    }
    return true;
}

bool VariantDatum::fill(const VCFCache::Event& event, VariantDatum& d, const std::vector<std::string>& annotations,
                        const std::map<std::string, int>& contigIndex, const std::set<std::string>& ignoredFilters,
                        int debug) {
    const char* ref = event.column(VCFCache::Event::REF);
    const char* alt = event.column(VCFCache::Event::ALT);
    d.pos = event.pos;
    d.refLen = (int)strlen(ref);
    auto it = contigIndex.find(event.chrom());
    d.contig = it == contigIndex.end() ? -1 : it->second;
    d.snp = d.varType == 1 && d.numAlts == 1;
    if (d.snp) {
        // Character codes tell the pairs apart in either order: A/G differ by 6 and C/T by 17,
        // while A/C give 2, C/G 4, G/T 13 and A/T 19. Both letters need the same case for this to
        // hold.
        const int diff = std::abs((int)(unsigned char)alt[0] - (int)(unsigned char)ref[0]);
        d.ti = diff == 6 || diff == 17;
    }
    d.qual = strtod(event.column(VCFCache::Event::QUAL), nullptr);
    // On false, the position, allele facts and QUAL are already set, but x is untouched.
    if (!filterAccepted(event.column(VCFCache::Event::FILTER), &ignoredFilters)) return false;

    // The INFO items are scanned once; a repeated key keeps its last value, an item without "=" has an empty one.
    const size_t n = annotations.size();
    // The pointers lead into the INFO text, where values are not terminated, hence the separate
    // lengths. The arrays need at least one element even when no annotation is asked for.
    const char* values[n > 0 ? n : 1];
    size_t lengths[n > 0 ? n : 1];
    for (size_t k = 0; k < n; ++k) values[k] = nullptr, lengths[k] = 0;
    for (const char* p = event.column(VCFCache::Event::INFO); *p;) {
        const char* semi = strchr(p, ';');
        const size_t len = semi ? (size_t)(semi - p) : strlen(p);
        const char* eq = (const char*)memchr(p, '=', len);
        const size_t keyLen = eq ? (size_t)(eq - p) : len;
        for (size_t k = 0; k < n; ++k)
            if (annotations[k].size() == keyLen && memcmp(annotations[k].data(), p, keyLen) == 0) {
                values[k] = eq ? eq + 1 : p + len;
                lengths[k] = eq ? len - keyLen - 1 : 0;
            }
        if (!semi) break;
        p = semi + 1;
    }
    d.x.clear();
    d.x.reserve(n);
    char buffer[64];
    for (size_t k = 0; k < n; ++k) {
        // An absent key, a key without "=" and an empty value all become NaN. An entry is pushed
        // regardless, so that x[k] keeps matching annotations[k].
        if (!values[k] || lengths[k] == 0) {
            d.x.push_back(NAN);
            continue;
        }
        std::string longValue;
        const char* text = values[k];
        // Parsing needs terminated text: up to 63 characters fit the stack buffer, longer values
        // go through a string.
        if (lengths[k] < sizeof buffer) {
            memcpy(buffer, values[k], lengths[k]);
            buffer[lengths[k]] = 0;
            text = buffer;
        } else {
            longValue.assign(values[k], lengths[k]);
            text = longValue.c_str();
        }
        double value = 0;
        // The comparison turns infinities into NaN; a parsed NaN does not satisfy it but is stored
        // as NaN all the same.
        if (parseDouble(text, &value) != 0 || std::fabs(value) > DBL_MAX) {
            if (debug >= 10) fprintf(stderr, "Invalid %s=%s\n", annotations[k].c_str(), text);
            value = NAN;
        }
        d.x.push_back(value);
    }
    return true;
}

TrainingSource::TrainingSource(const TrainingSource& o)
    : cache(o.cache ? o.cache->clone() : nullptr),
      known(o.known),
      training(o.training),
      bad(o.bad),
      truth(o.truth),
      consensus(o.consensus),
      prior(o.prior),
      name(o.name) {}

TrainingSource::~TrainingSource() { delete cache; }

void parseTrainingSource(TrainingSource& s, const std::string& path, const std::string& text,
                         const std::string& owner) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw RuntimeError(formatError("%s: Failed to parse training data source %s\n", owner.c_str(), text.c_str()));
    s.name = text.substr(0, comma);
    std::map<std::string, std::string> items;
    splitToMap(text.c_str() + comma + 1, ",", "=", items);
    for (const auto& [key, value] : items) {
        bool* flag = key == "known" ? &s.known
                     : key == "training" ? &s.training
                     : key == "bad" ? &s.bad
                     : key == "truth" ? &s.truth
                     : key == "consensus" ? &s.consensus
                                          : nullptr;
        // Stays 0 for a key that is neither a flag nor prior, so such an item changes nothing.
        int rc = 0;
        if (flag)
            rc = parseBool(value.c_str(), flag);
        else if (key == "prior")
            rc = parseDouble(value.c_str(), &s.prior);
        if (rc != 0)
            throw RuntimeError(formatError("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
    }
    // Opened last, so that a value that does not parse throws before a cache is created.
    s.cache = new VCFCache(path);
}
