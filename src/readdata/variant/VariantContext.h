// VariantContext: one VCF data record being built field by field and written as one text line.
//
// Callers (variant callers, annotators, filters, the gVCF writer) clear a record, fill it and write it for a
// sample order of their choice. INFO and FORMAT values are formatted to text when they are set, so the record
// holds strings apart from its position and QUAL. Setters APPEND: setting a key twice gives a comma-separated
// list (AC=1,2). A caller that means "replace" removes the key first (setInfoFlag(key, false), or erase the
// sample's key from `format`) or clears the record. Text that comes from files must be passed as an argument
// of "%s" (setInfoText/setFormatText do that), never as the format itself.
//
// INFO keys, FILTER values and sample names live in ordered containers, so they are written in byte order.
// The record does not own its allele bases: they point into the caller's memory or at the static code bytes
// of the symbolic alleles below, and must stay valid until the record is written.
//
// Threading: a record belongs to one thread; the symbolic-allele table and the static alleles are constant.
// Errors: nothing reports an error; write failures show in the handle's error state.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/variant/Allele.h"

class IOHandle;
struct GQBlock;

// Symbolic alleles: an allele of length 1 whose single byte is below 32 holds a code of this table.
constexpr int kSymbolicAlleleCodes = 32;
constexpr int kDeletionAlleleCode = 4;  // "<*:DEL>"
constexpr int kNonRefAlleleCode = 14;   // "<NON_REF>"

// The text of a code, or null for a code without an entry.
const char* symbolicAlleleText(int code);
// The static byte that holds a code (the allele for code i is (symbolicAlleleCode(i), 1)).
const char* symbolicAlleleCode(int code);
// The code byte whose table text equals the length given bytes exactly; code byte 0 when none does.
const char* lookupSymbolicAllele(const char* text, int length);
// The allele to store for an allele text read from a file: a known symbolic text becomes its code, anything
// else (bases, "*", other symbolic alleles such as "<DEL>", "<DUP>", breakends) keeps its text, so that it is
// written back as it was given. The text must outlive the allele.
Allele makeAllele(const char* text, int length);
// True for an allele that holds a code of the table with a text.
bool isSymbolicAllele(const Allele& allele);
// The table text of a symbolic allele, else the allele's bytes.
std::string alleleToString(const Allele& allele);

extern const Allele NON_REF_ALLELE;            // code 14
extern const Allele SPANNING_DELETION_ALLELE;  // "*"
extern const Allele EMPTY_ALLELE;              // length 0
// What getFormat returns for an absent sample or key.
const std::vector<std::string>& emptyValueList();

class VariantContext {
public:
    typedef std::vector<std::string> Values;
    typedef std::map<std::string, Values> KeyValues;

    uint64_t word = 0;  // opaque to the record: copied with it, set to 0 by the block constructor
    Allele ref;
    std::vector<Allele> alts;
    std::string contig;  // empty: missing
    int32_t pos = 0;     // 0-based first REF base
    int32_t end = 0;     // 0-based exclusive end (block end for reference blocks)
    std::string id;      // empty: missing
    std::set<std::string> filters;
    double qual;         // NaN: missing
    KeyValues info;      // an empty list is a flag
    std::map<std::string, KeyValues> format;  // sample -> key -> values

    VariantContext();
    // The gVCF reference-block record of a block for one sample (REF points into the block's refBases).
    VariantContext(const GQBlock& block, const std::string& contig, const std::string& sample);

    // Empties everything but `ref`; QUAL becomes missing.
    void clear();

    void vsetInfo(const std::string& key, const char* fmt, va_list ap);
    void setInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void setInfoText(const std::string& key, const std::string& text) { setInfo(key, "%s", text.c_str()); }
    // true: the key becomes a bare flag (earlier values dropped); false: the key is removed.
    void setInfoFlag(const std::string& key, bool on);
    void setInfoInt(const std::string& key, int v) { appendNumber(infoValues(key), (long long)v); }
    void setInfoLong(const std::string& key, long v) { appendNumber(infoValues(key), (long long)v); }
    void setInfoSize(const std::string& key, size_t v) { appendNumber(infoValues(key), (unsigned long long)v); }
    void setInfoDouble(const std::string& key, double v) { setInfo(key, "%.2f", v); }

    void vsetFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap);
    void setFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void setFormatText(const std::string& sample, const std::string& key, const std::string& text) {
        setFormat(sample, key, "%s", text.c_str());
    }
    void setFormatInt(const std::string& s, const std::string& k, int v) {
        appendNumber(formatValues(s, k), (long long)v);
    }
    void setFormatLong(const std::string& s, const std::string& k, long v) {
        appendNumber(formatValues(s, k), (long long)v);
    }
    void setFormatSize(const std::string& s, const std::string& k, size_t v) {
        appendNumber(formatValues(s, k), (unsigned long long)v);
    }
    void setFormatDouble(const std::string& s, const std::string& k, double v) { setFormat(s, k, "%.2f", v); }

    // The stored values, or the shared empty list when the sample or the key is absent.
    const Values& getFormat(const std::string& sample, const std::string& key) const;

    // The value list of a key, made (empty) when absent: a caller that sets many values of one key appends them
    // here, with appendNumber for integers (the text "%d" gives).
    Values& infoValues(const std::string& key);
    Values& formatValues(const std::string& sample, const std::string& key);
    static void appendNumber(Values& values, long long v);
    static void appendNumber(Values& values, unsigned long long v);

    // Writes the record as one line with one column per name in samples (no FORMAT column when empty).
    void write(IOHandle* out, const std::vector<std::string>& samples) const;
    // The same line appended to a string.
    void toText(std::string& line, const std::vector<std::string>& samples) const;

private:
    typedef std::map<std::string, KeyValues> SampleValues;
    // The map nodes of what clear() removed, with their lists' room, taken again for the next keys, so that a
    // record filled and cleared over and over stops allocating per key. A copy starts without any; an assignment
    // keeps the target's.
    struct SpareNodes {
        std::vector<KeyValues::node_type> values;  // INFO keys and samples' FORMAT keys
        std::vector<SampleValues::node_type> samples;
        SpareNodes() = default;
        SpareNodes(const SpareNodes&) {}
        SpareNodes(SpareNodes&&) = default;
        SpareNodes& operator=(const SpareNodes&) { return *this; }
        SpareNodes& operator=(SpareNodes&&) = default;
    };
    SpareNodes spare;
    Values& valuesOf(KeyValues& map, const std::string& key);
    void spareValues(KeyValues& map);
};
