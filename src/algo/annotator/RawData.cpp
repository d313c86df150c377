/*
 * Parses, merges and prints annotation text. Each class gathers numbers over successive
 * accumulate() calls and turns them into one string in format(); reset() must come between
 * unrelated sites, since nothing else clears the totals. The per-allele classes cut the text at
 * '|' and then at ',' with the shared splitter, and use the allele map to pick which field goes to
 * which merged allele.
 */
#include "algo/annotator/RawData.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

void splitRawField(const char* text, size_t length, char sep, std::vector<std::pair<const char*, size_t>>& out) {
    out.clear();
    if (length == 0) return;
    const char* p = text;
    const char* end = text + length;
    while (true) {
        // The pieces point into text, so they are valid only as long as it is. When p has reached
        // end, the search finds nothing and the last, empty piece is added.
        const char* q = static_cast<const char*>(memchr(p, sep, end - p));
        if (!q) {
            out.emplace_back(p, end - p);
            return;
        }
        out.emplace_back(p, q - p);
        p = q + 1;
    }
}

namespace {

// strtod over exactly length bytes; false when they are not one whole number.
bool parseWholeDouble(const char* text, size_t length, double& v) {
    // The copy supplies the terminating zero that strtod needs, as text is a slice of a longer
    // string. Comparing the end pointer rejects leftovers such as "12x".
    std::string s(text, length);
    if (s.empty()) return false;
    char* e = nullptr;
    v = strtod(s.c_str(), &e);
    return e == s.c_str() + s.size();
}

bool parseWholeLong(const char* text, size_t length, long& v) {
    std::string s(text, length);
    if (s.empty()) return false;
    char* e = nullptr;
    // Base 0 accepts a 0x prefix as well as plain decimal digits.
    v = strtol(s.c_str(), &e, 0);
    return e == s.c_str() + s.size();
}

// Scans the text backwards: digits mark it integer until the first other byte marks it real for good.
void detectInt(int& isInt, const char* text, size_t length) {
    // The state carries over from earlier records, so a single real value makes the final output
    // real. A sign also counts as another byte: "-5" ends as real and prints as "-5.000".
    for (size_t i = length; i-- > 0 && isInt != 0;) {
        if (text[i] >= '0' && text[i] <= '9')
            isInt = 1;
        else
            isInt = 0;
    }
}

std::string printNumber(double v, bool asInt) {
    char buf[64];
    if (asInt)
        snprintf(buf, sizeof buf, "%d", (int)v);
    else
        snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

}  // namespace

void MedianRawData::reset() {
    isInt = -1;
    values.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t length) {
    double v;
    if (!parseWholeDouble(text, length, v)) return false;
    // Reached only after a successful parse, so malformed text changes neither the values nor
    // isInt.
    values.push_back(v);
    detectInt(isInt, text, length);
    return true;
}

bool MedianRawData::format(std::string& k, std::string& value) {
    if (values.empty()) return false;
    std::sort(values.begin(), values.end());
    k = key;
    // For an even count this takes the upper of the two middle values: 1, 2, 3, 4 gives 3.
    value = printNumber(values[values.size() / 2], isInt != 0);
    return true;
}

void SumRawData::reset() {
    isInt = -1;
    total = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t length) {
    double v;
    if (!parseWholeDouble(text, length, v)) return false;
    total += v;
    detectInt(isInt, text, length);
    return true;
}

bool SumRawData::format(std::string& k, std::string& value) {
    // A successful accumulate() moves isInt off -1, so it doubles as the "anything added" flag,
    // and a sum of zero is still written.
    if (isInt == -1) return false;
    k = key;
    value = printNumber(total, isInt == 1);
    return true;
}

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& m, const char* text, size_t length) {
    std::vector<std::pair<const char*, size_t>> fields, pieces;
    splitRawField(text, length, '|', fields);
    // With dim 2, map {0,2} and text "1,2|3,4|5,6", merged allele 0 receives 1,2 and merged allele
    // 1 receives 5,6; the middle field is ignored.
    for (size_t i = 0; i < m.size(); ++i) {
        int j = m[i];
        if (j < 0) continue;
        if ((size_t)j >= fields.size()) return false;
        // Sized at the first allele present, so a site whose maps hold only -1 stays empty and
        // format() reports nothing. Later maps must have the same length until reset(), or the
        // call fails.
        if (values.empty()) values.assign((size_t)dim * m.size(), T());
        if (values.size() != (size_t)dim * m.size()) return false;
        splitRawField(fields[j].first, fields[j].second, ',', pieces);
        if (pieces.size() != (size_t)dim) {
            // Values before the failing piece stay, as for a malformed number.
            for (size_t k = 0; k < pieces.size() && k < (size_t)dim; ++k) {
                if constexpr (std::is_same_v<T, int>) {
                    long v;
                    if (!parseWholeLong(pieces[k].first, pieces[k].second, v)) return false;
                    values[i * dim + k] += (T)v;
                } else {
                    double v;
                    if (!parseWholeDouble(pieces[k].first, pieces[k].second, v)) return false;
                    values[i * dim + k] += (T)v;
                }
            }
            return false;
        }
        for (size_t k = 0; k < pieces.size(); ++k) {
            if constexpr (std::is_same_v<T, int>) {
                long v;
                if (!parseWholeLong(pieces[k].first, pieces[k].second, v)) return false;
                values[i * dim + k] += (T)v;
            } else {
                double v;
                if (!parseWholeDouble(pieces[k].first, pieces[k].second, v)) return false;
                values[i * dim + k] += (T)v;
            }
        }
    }
    return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& k, std::string& value) {
    if (values.empty()) return false;
    k = key;
    value.clear();
    char buf[64];
    for (size_t i = 0; i < values.size(); ++i) {
        // Every dim-th value starts a new allele and therefore gets '|' in front.
        if (i > 0) value += (i % dim == 0) ? '|' : ',';
        if constexpr (std::is_same_v<T, int>)
            snprintf(buf, sizeof buf, "%ld", (long)values[i]);
        else
            snprintf(buf, sizeof buf, "%.3f", (double)values[i]);
        value += buf;
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int>& m, const char* text, size_t length) {
    std::vector<std::pair<const char*, size_t>> fields, pieces;
    splitRawField(text, length, '|', fields);
    // Sized before parsing, so alleles absent from the record still have an empty histogram in the
    // output. A longer map extends the list and keeps the counts.
    if (values.size() < m.size()) values.resize(m.size());
    for (size_t i = 0; i < m.size(); ++i) {
        int j = m[i];
        if (j < 0) continue;
        if ((size_t)j >= fields.size()) return false;
        splitRawField(fields[j].first, fields[j].second, ',', pieces);
        // Equal values add up: "20,3" and then "20,2" leave 20 with count 5. An empty field has no
        // pieces and is accepted. Testing k + 1 keeps the unsigned arithmetic from wrapping in
        // that case.
        for (size_t k = 0; k + 1 < pieces.size(); k += 2) {
            long v, c;
            if (!parseWholeLong(pieces[k].first, pieces[k].second, v)) return false;
            if (!parseWholeLong(pieces[k + 1].first, pieces[k + 1].second, c)) return false;
            values[i][(K)v] += (V)c;
        }
        if (pieces.size() % 2) {
            long v;
            parseWholeLong(pieces.back().first, pieces.back().second, v);
            return false;
        }
    }
    return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::format(std::string& k, std::string& value) {
    if (values.empty()) return false;
    k = key;
    value.clear();
    char buf[64];
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) value += '|';
        bool first = true;
        // The map yields values in ascending order. An allele with nothing to print still keeps
        // its separator, so positions hold: {20:3, 30:1}, {}, {25:2} gives "20,3,30,1||25,2".
        for (const auto& e : values[i]) {
            if (e.second == 0) continue;
            snprintf(buf, sizeof buf, "%s%ld,%ld", first ? "" : ",", (long)e.first, (long)e.second);
            value += buf;
            first = false;
        }
    }
    return true;
}

// The template bodies are in this source file, so other sources can link only to the combinations
// instantiated here; a new one needs its own line.
template class ASSumRawData<int>;
template class ASSumRawData<double>;
template class ASKVRawData<int, int>;
