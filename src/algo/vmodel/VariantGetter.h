// VariantGetter: the read-only view of one VCF record that the tumor/normal filters, the somatic clustering and
// the variant models share.
//
// The constructor clears a caller's VariantContext and fills it from one raw record of a VCFCache (an Event whose
// line the cache has split in place); the accessors then read that context. The getter owns nothing: REF and ALT
// point into the event's line (a symbolic allele "<...>" becomes a one-byte code below 32, see isSymbolic), so
// they stay valid only while the cache holds the event; every other field is a copy. INFO and FORMAT keep the
// value texts split at ',' (a flag is a key with an empty list).
//
// A getter built with a Fields object reads lazily: the context gets the sites columns (CHROM to FILTER) at once,
// INFO and FORMAT only when context() is first called. Until then the getter answers from the positions of the
// INFO entries and of each sample's FORMAT values in the line (infoText, formatText: texts as they stand, no copy),
// and info()/format() build their value lists on demand in the Fields object. Every accessor gives what the eager
// getter gives for the same record. A Fields object belongs to one thread and is reused record after record, so
// that reading a record allocates nothing once it has grown; the texts, lists and spans it returns stay valid until
// the next getter is built on it.
//
// Threading: one getter, one context and one Fields per thread; nothing is shared. Errors: none; malformed
// columns are taken as they stand (a QUAL text without a leading number reads as 0).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/genome/Locus.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

class VCFHeader;

class VariantGetter {
public:
    // One INFO entry or one FORMAT key of a sample: key and value texts in the line (value null for an INFO flag).
    struct Span {
        const char* key = nullptr;
        const char* value = nullptr;
        int32_t keyLength = 0;
        int32_t valueLength = 0;
        // False for an absent key.
        bool found() const { return key != nullptr; }
        std::string_view text() const {
            return value ? std::string_view(value, (size_t)valueLength) : std::string_view();
        }
    };

    // The lazy getter's per-thread working space.
    class Fields {
    public:
        Fields() = default;
        Fields(const Fields&) = delete;
        Fields& operator=(const Fields&) = delete;

    private:
        friend class VariantGetter;
        struct List {
            int sample;  // -1: INFO
            std::string key;
            std::vector<std::string> values;
        };
        std::vector<Span> info;                  // the first infoCount: in line order, empty and "." keys left out
        size_t infoCount = 0;
        std::vector<std::vector<Span>> samples;  // per header sample, split on first use
        // Per header sample: 0, or 1 + the count of this record's values that the first of samples[i] hold.
        std::vector<uint32_t> split;
        std::deque<List> lists;                  // value lists handed out by info()/format(); the first `used` are live
        size_t used = 0;
        // The previous record's sample nodes, refilled by context() (no allocation per key once they exist).
        std::vector<VariantContext::SampleValues::node_type> sampleNodes;
    };

    // Fills ctx from the event; the header supplies the sample names of the sample columns, nothing else.
    VariantGetter(const VCFCache::Event& event, const VCFHeader& header, VariantContext& ctx);
    // The lazy form: ctx holds the sites columns until context() is called.
    VariantGetter(const VCFCache::Event& event, const VCFHeader& header, VariantContext& ctx, Fields& fields);

    // The whole record (a lazy getter fills INFO and FORMAT on the first call).
    const VariantContext& context() const;
    // The record with its INFO but, in a lazy getter, no FORMAT yet (context() adds it).
    const VariantContext& infoContext() const;
    // When VariantContext::toText would write the context's FORMAT and sample columns (for the header's samples)
    // exactly as the line has them: appends a tab, the FORMAT column and the sample columns as they stand, and
    // returns true. Otherwise (keys out of the written order, "." values the context leaves out, missing or extra
    // values or columns, repeated sample names) appends nothing and returns false.
    bool appendSamplesText(std::string& line) const;
    const std::string& contig() const { return ctx->contig; }
    Locus pos() const { return (Locus)ctx->pos; }
    Locus end() const { return (Locus)ctx->end; }
    // Empty when the column was ".".
    const std::string& id() const { return ctx->id; }
    const Allele& ref() const { return ctx->ref; }
    // In ALT order; empty when the column was ".".
    const std::vector<Allele>& alts() const { return ctx->alts; }
    // NaN when the column was ".".
    double qual() const { return ctx->qual; }
    const std::set<std::string>& filters() const { return ctx->filters; }

    // A symbolic allele holds one code byte below 32 (no base letter is).
    static bool isSymbolic(const Allele& allele) {
        return allele.length == 1 && allele.bases && (unsigned char)allele.bases[0] < 32;
    }

    // The key's values; a shared empty list when the key is absent (and for a flag).
    const std::vector<std::string>& info(const std::string& key) const;
    bool hasInfo(const std::string& key) const;
    // The named sample's values for the key; an empty list when the sample or the key is absent.
    const std::vector<std::string>& format(const std::string& sample, const std::string& key) const;

    // The key's entry in the line, its value text before splitting at ',' (no value for a flag); not found when
    // the key is absent. The last of repeated entries counts, as in the context. Both forms read the line (the
    // eager one walks it on each call).
    Span infoEntry(std::string_view key) const;
    // The sample's value for the key; not found when the sample or the key is absent, or the value is "." for a
    // key other than GT (the context leaves those out).
    Span formatEntry(std::string_view sample, std::string_view key) const;

private:
    Span sampleEntry(size_t sample, std::string_view key) const;
    const std::vector<std::string>& list(int sample, std::string_view key, const Span& entry) const;

    const VCFCache::Event* event;
    const VCFHeader* header;
    VariantContext* ctx;
    Fields* fields = nullptr;  // null: eager, the context is complete
    mutable bool filled = true;
    mutable bool infoFilled = false;  // a lazy getter's context holds INFO
};
