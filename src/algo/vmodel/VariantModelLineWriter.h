// ScoredLineWriter: the line of a scored VCF record written straight from the record's text, exactly as
// VariantContext::toText writes a context filled from the record with the scores put in.
//
// The output rules are the context's: CHROM ("." when empty), POS, ID ("." when empty); REF in capitals with N
// for letters other than ACGT; ALT as read ("." without alleles); QUAL "." when missing, else "%4.2f"; FILTER
// names sorted, each once ("." for none); INFO keys sorted, each once, a flag without "=", values joined by ','
// ("." for none); FORMAT the keys some sample has a value for, "GT" first, the rest sorted; per sample its values
// joined by ',' in key order, a missing one "./." for GT and "." otherwise, a sample without values "./." or "."
// alone (as the first key is GT or not).
//
// What a record's text fills in differs between the two fills the model algos use:
// - kGetter (VariantGetter, the germline model): the last of repeated INFO keys counts, ";;" and "." name no
//   key; FILTER keeps PASS; a sample's "." values are left out but GT's, the later of repeated FORMAT keys
//   counts; samples of one header name are one sample whose later columns win; a symbolic REF is N; ALT symbolic
//   alleles outside the code table read ".". Edits: ML_PROB replaces any, the first sample's GT and ML.
// - kVerbatim (fillVariantContext, the tumor/normal models): the values of a repeated INFO key are joined, a flag
//   dropping the values before it; a QUAL "." is 0 (written "0.00"); a FILTER of exactly "PASS" (or ".") is none;
//   FORMAT values verbatim, repeated keys' values joined. Edits: ML_PROB after any the record has; PASS added when
//   the record has no filter.
//   Records this reading does not write (read() false): a symbolic REF or ALT code byte, no sample columns, a
//   header without samples, with more than 8 or with repeated sample names.
//
// Threading: one writer per thread; it keeps its working space from record to record (no allocation once grown).
// The record read must outlive append().
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/variant/VCFCache.h"

// Calls f(key, value, flag) for each ';'-separated entry of an INFO column in order; an entry without '=' or
// with an empty value is a flag.
template <class F>
inline void forEachInfoEntry(const char* p, F f) {
    const char* end = p + strlen(p);
    while (p < end) {
        const char* semi = static_cast<const char*>(memchr(p, ';', (size_t)(end - p)));
        const char* x = semi ? semi : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', (size_t)(x - p)));
        if (eq && eq + 1 < x)
            f(std::string_view(p, (size_t)(eq - p)), std::string_view(eq + 1, (size_t)(x - eq - 1)), false);
        else
            f(std::string_view(p, (size_t)(x - p)), std::string_view(), true);
        p = x + 1;
    }
}

// Appends the ':'-separated keys of a FORMAT column, in order, to `keys` (strings or views into the column).
template <class Key>
inline void splitFormatKeys(const char* p, std::vector<Key>& keys) {
    for (;;) {
        const char* c = strchr(p, ':');
        keys.emplace_back(p, c ? (size_t)(c - p) : strlen(p));
        if (!c) break;
        p = c + 1;
    }
}

class ScoredLineWriter {
public:
    enum Reading { kGetter, kVerbatim };

    // What scoring changes in one record.
    struct Edits {
        bool rejected = false;        // FILTER MLrejected added
        bool passUnfiltered = false;  // FILTER PASS added when the record has no other name
        bool mlProb = false;          // INFO ML_PROB given
        double mlProbValue = 0;       // written "%.2f"
        std::string_view gt;          // the first sample's GT (empty: unchanged)
        std::string_view ml;          // the first sample's FORMAT ML (empty: none)
    };

    explicit ScoredLineWriter(Reading reading) : reading(reading) {}

    // The header's sample names, in column order.
    void setSamples(const std::vector<std::string>& names);
    // Reads the record's INFO entries and its samples' FORMAT values; false (kVerbatim) for a record this
    // reading does not write.
    bool read(const VCFCache::Event& e);
    // The number of ALT alleles of the record read.
    int altCount() const;
    // The first sample's GT as read ("" when absent or without samples).
    std::string_view firstSampleGt() const;
    // Appends the line of the record read with the edits, newline included.
    void append(std::string& out, const Edits& edits);

private:
    struct Field {
        std::string_view key;
        uint32_t first = 0, count = 0;  // its values in the list's value table; none: a flag
    };
    struct Fields {
        std::vector<Field> fields;  // in key order, each key once
        std::vector<std::string_view> values;
        void clear() {
            fields.clear();
            values.clear();
        }
    };
    struct Entry {
        std::string_view key, value;
        bool flag;
    };

    // kGetter: puts the field of one value in key order, replacing one of the same key.
    template <typename Less>
    static void put(Fields& list, std::string_view key, std::string_view value, bool flag, Less less);
    // kVerbatim: the entries (in line order) stable-sorted by key and joined per key into list.
    // order: 0 .. n-1 stably sorted by less(index, index).
    template <typename Less>
    void stableOrder(size_t n, Less less);
    template <typename Less>
    void join(std::vector<Entry>& entries, Fields& list, Less less);
    bool readVerbatim(const VCFCache::Event& e);
    void readGetter(const VCFCache::Event& e);
    static void appendValues(std::string& out, const Fields& list, const Field& f);

    Reading reading;
    const VCFCache::Event* event = nullptr;
    size_t columns = 0;           // samples of the header
    std::vector<size_t> groupOf;  // header column -> its name's sample
    size_t groups = 0;
    bool refused = false;         // kVerbatim: the header's samples are not written by this reading
    Fields info;
    std::vector<Fields> sampleFields;  // per sample name
    std::vector<char> present;         // the sample has a column in the line
    std::vector<Entry> entries;
    std::vector<uint32_t> order;
    std::vector<uint32_t> keyGroup;           // per place in order: its key's rank among the distinct keys
    std::vector<std::string_view> values;     // one sample's values, by FORMAT key
    std::vector<std::string_view> filters;
    std::vector<std::string_view> keys;
};
