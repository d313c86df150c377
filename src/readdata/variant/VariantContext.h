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
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// The keys of one INFO column or of one sample's FORMAT values, each with its value list: a small map walked in
// key byte order, as std::map walks it (writers write that order), with std::map's calls for what callers use.
// The entries are one array kept sorted, searched with inline byte compares, and keys are looked up without
// building a string. An erased or cleared entry is kept with its strings' room for the next key, so a list filled
// and cleared over and over stops allocating. A value list stays where it is until its key is erased or the
// list cleared (other keys coming and going do not move it). Keys must not be changed in place.
class KeyValueList {
public:
    typedef std::string key_type;
    typedef std::vector<std::string> mapped_type;
    typedef std::pair<std::string, mapped_type> value_type;

    template <class V>
    class Iterator {
    public:
        typedef std::bidirectional_iterator_tag iterator_category;
        typedef V value_type;
        typedef std::ptrdiff_t difference_type;
        typedef V* pointer;
        typedef V& reference;
        Iterator() = default;
        explicit Iterator(KeyValueList::value_type* const* at) : at(at) {}
        template <class W>
            requires(std::is_const_v<V> || !std::is_const_v<W>)
        Iterator(const Iterator<W>& other) : at(other.at) {}
        V& operator*() const { return **at; }
        V* operator->() const { return *at; }
        Iterator& operator++() {
            ++at;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++at;
            return was;
        }
        Iterator& operator--() {
            --at;
            return *this;
        }
        Iterator operator--(int) {
            Iterator was = *this;
            --at;
            return was;
        }
        template <class W>
        bool operator==(const Iterator<W>& other) const {
            return at == other.at;
        }

    private:
        template <class W>
        friend class Iterator;
        friend class KeyValueList;
        KeyValueList::value_type* const* at = nullptr;
    };
    typedef Iterator<value_type> iterator;
    typedef Iterator<const value_type> const_iterator;

    KeyValueList() = default;
    KeyValueList(std::initializer_list<value_type> items);
    KeyValueList(const KeyValueList& other) { *this = other; }
    KeyValueList(KeyValueList&& other) noexcept : entries(std::move(other.entries)), live(other.live) {
        other.entries.clear();
        other.live = 0;
    }
    ~KeyValueList();
    // Copies the other's live entries into this list's room.
    KeyValueList& operator=(const KeyValueList& other);
    KeyValueList& operator=(KeyValueList&& other) noexcept {
        std::swap(entries, other.entries);
        std::swap(live, other.live);
        other.clear();
        return *this;
    }

    bool empty() const { return live == 0; }
    size_t size() const { return live; }
    iterator begin() { return iterator(entries.data()); }
    iterator end() { return iterator(entries.data() + live); }
    const_iterator begin() const { return const_iterator(entries.data()); }
    const_iterator end() const { return const_iterator(entries.data() + live); }

    iterator lower_bound(std::string_view key) { return iterator(entries.data() + lowerBound(key)); }
    const_iterator lower_bound(std::string_view key) const {
        return const_iterator(entries.data() + lowerBound(key));
    }
    iterator find(std::string_view key) { return iterator(entries.data() + indexOf(key)); }
    const_iterator find(std::string_view key) const { return const_iterator(entries.data() + indexOf(key)); }
    size_t count(std::string_view key) const { return indexOf(key) < live ? 1 : 0; }
    // The key's list, made (empty) when absent.
    mapped_type& operator[](std::string_view key);
    mapped_type& at(std::string_view key);
    const mapped_type& at(std::string_view key) const;
    // As std::map: the key's entry is made only when absent (the values are then moved or copied in).
    std::pair<iterator, bool> insert(const value_type& item) { return emplace(item.first, item.second); }
    std::pair<iterator, bool> emplace(std::string_view key, const mapped_type& values);
    std::pair<iterator, bool> emplace(std::string_view key, mapped_type&& values);

    size_t erase(std::string_view key);
    iterator erase(const_iterator at);
    void clear();

    bool operator==(const KeyValueList& other) const;

    // Byte order of the keys, as std::string compares them.
    static int compareKeys(std::string_view a, std::string_view b) {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return (unsigned char)a[i] < (unsigned char)b[i] ? -1 : 1;
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    // std::less<std::string>'s order through compareKeys, for maps of short names.
    struct KeyOrder {
        typedef void is_transparent;
        bool operator()(std::string_view a, std::string_view b) const { return compareKeys(a, b) < 0; }
    };

private:
    // The first `live` entries in key order; the others are kept room, their value lists empty. The list owns
    // them all.
    std::vector<value_type*> entries;
    size_t live = 0;

    size_t lowerBound(std::string_view key) const {
        size_t lo = 0, hi = live;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (compareKeys(entries[mid]->first, key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    // Whether the live entry i (a lower bound of the key) holds the key (compared inline, as the search does).
    bool holds(size_t i, std::string_view key) const {
        return i < live && entries[i]->first.size() == key.size() && compareKeys(entries[i]->first, key) == 0;
    }
    // The key's index, or `live` when absent.
    size_t indexOf(std::string_view key) const {
        const size_t i = lowerBound(key);
        return holds(i, key) ? i : live;
    }
    // The key's entry made with the values when absent (emplace).
    template <class V>
    std::pair<iterator, bool> emplaceValues(std::string_view key, V&& values);
    // One more entry of kept room.
    void addEntry();
    // A live entry for the key at index i (the key's place), taken from the kept room when there is one.
    value_type& insertAt(size_t i, std::string_view key);
};

class VariantContext {
public:
    typedef std::vector<std::string> Values;
    typedef KeyValueList KeyValues;
    typedef std::map<std::string, KeyValues, KeyValueList::KeyOrder> SampleValues;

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
    SampleValues format;  // sample -> key -> values

    VariantContext();
    // The gVCF reference-block record of a block for one sample (REF points into the block's refBases).
    VariantContext(const GQBlock& block, const std::string& contig, const std::string& sample);

    // Empties everything but `ref`; QUAL becomes missing.
    void clear();

    void vsetInfo(std::string_view key, const char* fmt, va_list ap);
    void setInfo(std::string_view key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void setInfoText(std::string_view key, const std::string& text) { setInfo(key, "%s", text.c_str()); }
    // true: the key becomes a bare flag (earlier values dropped); false: the key is removed.
    void setInfoFlag(std::string_view key, bool on);
    void setInfoInt(std::string_view key, int v) { appendNumber(infoValues(key), (long long)v); }
    void setInfoLong(std::string_view key, long v) { appendNumber(infoValues(key), (long long)v); }
    void setInfoSize(std::string_view key, size_t v) { appendNumber(infoValues(key), (unsigned long long)v); }
    void setInfoDouble(std::string_view key, double v) { setInfo(key, "%.2f", v); }

    void vsetFormat(const std::string& sample, std::string_view key, const char* fmt, va_list ap);
    void setFormat(const std::string& sample, std::string_view key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void setFormatText(const std::string& sample, std::string_view key, const std::string& text) {
        setFormat(sample, key, "%s", text.c_str());
    }
    void setFormatInt(const std::string& s, std::string_view k, int v) {
        appendNumber(formatValues(s, k), (long long)v);
    }
    void setFormatLong(const std::string& s, std::string_view k, long v) {
        appendNumber(formatValues(s, k), (long long)v);
    }
    void setFormatSize(const std::string& s, std::string_view k, size_t v) {
        appendNumber(formatValues(s, k), (unsigned long long)v);
    }
    void setFormatDouble(const std::string& s, std::string_view k, double v) { setFormat(s, k, "%.2f", v); }

    // The stored values, or the shared empty list when the sample or the key is absent.
    const Values& getFormat(const std::string& sample, std::string_view key) const;

    // The value list of a key, made (empty) when absent: a caller that sets many values of one key appends them
    // here, with appendNumber for integers (the text "%d" gives).
    Values& infoValues(std::string_view key) { return info[key]; }
    Values& formatValues(const std::string& sample, std::string_view key) { return sampleValues(sample)[key]; }
    // A sample's keys, made (without keys) when absent: a caller that sets several keys of one sample finds the
    // sample once.
    KeyValues& sampleValues(const std::string& sample);
    static void appendNumber(Values& values, long long v);
    static void appendNumber(Values& values, unsigned long long v);

    // Writes the record as one line with one column per name in samples (no FORMAT column when empty).
    void write(IOHandle* out, const std::vector<std::string>& samples) const;
    // The same line appended to a string.
    void toText(std::string& line, const std::vector<std::string>& samples) const;

private:
    // The sample nodes that clear() removed, with their lists' room, taken again for the next samples, so that a
    // record filled and cleared over and over stops allocating per sample. A copy starts without any; an
    // assignment keeps the target's.
    struct SpareNodes {
        std::vector<SampleValues::node_type> samples;
        SpareNodes() = default;
        SpareNodes(const SpareNodes&) {}
        SpareNodes(SpareNodes&&) = default;
        SpareNodes& operator=(const SpareNodes&) { return *this; }
        SpareNodes& operator=(SpareNodes&&) = default;
    };
    SpareNodes spare;
};
