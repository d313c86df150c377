/*
 * Turns a VCF record's text into its scored output line without building a context object.
 * setSamples runs once per header; after that each record goes through read, which sorts its INFO
 * and FORMAT fields into lists, and then append, which merges the edits and prints the columns.
 * The lists hold views into the event's text, so nothing is copied until the line is built. The
 * two readings fill the same lists by different rules, and append branches on the reading only
 * where their output differs. The working vectors are shared between steps and overwritten by the
 * next record.
 */
#include "algo/vmodel/VariantModelLineWriter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "readdata/variant/VariantContext.h"

namespace {

bool isDot(const char* text) { return text[0] == '.' && text[1] == 0; }

// A column the line lacks reads as missing.
const char* columnText(const VCFCache::Event& e, int k) { return e.hasColumn(k) ? e.column(k) : "."; }

bool keyLess(std::string_view a, std::string_view b) { return a < b; }

// FORMAT key order: GT first, the rest in byte order.
bool formatKeyLess(std::string_view a, std::string_view b) {
    // GT against GT is false both ways, as the sorts and binary searches need. AD sorts before DP,
    // but GT goes ahead of both.
    const bool ga = a == "GT", gb = b == "GT";
    if (ga || gb) return ga && !gb;
    return a < b;
}

void appendFixed2(std::string& out, double v) {
    // The largest double has 309 digits before the point, so sign, point and two decimals bring a
    // finite value to 313 characters at most.
    char text[400];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2);
    out.append(text, r.ptr);
}

// QUAL as the context writes it: "." when missing, else its number "%4.2f". A fill that reads a missing QUAL
// as 0 (missingIsZero) has it written as that number.
void appendQual(std::string& out, const char* qual, bool missingIsZero) {
    if (isDot(qual)) {
        out += missingIsZero ? "0.00" : ".";
        return;
    }
    // Whole numbers (the callers' usual QUAL) directly; anything else through the number.
    size_t n = 0;
    while (qual[n] >= '0' && qual[n] <= '9') ++n;
    // "60" becomes "60.00" without a conversion. Up to 15 digits a double holds a whole number
    // exactly, so both paths print the same digits. "007" has to take the slow path, which gives
    // "7.00".
    if (qual[n] == 0 && n > 0 && n <= 15 && (qual[0] != '0' || n == 1)) {
        out.append(qual, n);
        out += ".00";
        return;
    }
    const double v = strtod(qual, nullptr);
    if (std::isnan(v)) {
        out += '.';
        return;
    }
    const size_t at = out.size();
    appendFixed2(out, v);
    // The minimum width of "%4.2f". Finite values already have four characters, as in "0.00", so
    // the space goes before "inf".
    if (out.size() - at < 4) out.insert(at, 4 - (out.size() - at), ' ');
}


}  // namespace

// Numbers the distinct names in order of first appearance: names T, N, T give groupOf 0, 1, 0 and
// two groups. Must run before the first read, which indexes sampleFields and present by these
// numbers.
void ScoredLineWriter::setSamples(const std::vector<std::string>& names) {
    columns = names.size();
    groupOf.assign(columns, 0);
    groups = 0;
    bool repeated = false;
    for (size_t i = 0; i < columns; ++i) {
        size_t g = groups;
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) g = groupOf[j];
        groupOf[i] = g;
        if (g == groups)
            ++groups;
        else
            repeated = true;
    }
    // Looked at by readVerbatim alone; the other reading merges columns of one name through
    // groupOf.
    refused = columns == 0 || columns > 8 || repeated;
    sampleFields.resize(groups);
    present.assign(groups, 0);
}

// The value goes to the end of the value table and the field points at it. After DP=10 and DP=12
// the table holds both, but the one DP field has first 1 and count 1, so the old value is
// unreachable until clear. The list must already be sorted by the same less, or the binary search
// misses the duplicate.
template <typename Less>
void ScoredLineWriter::put(Fields& list, std::string_view key, std::string_view value, bool flag, Less less) {
    const uint32_t first = (uint32_t)list.values.size();
    if (!flag) list.values.push_back(value);
    const Field f{key, first, flag ? 0u : 1u};
    auto at = std::lower_bound(list.fields.begin(), list.fields.end(), key,
                               [&](const Field& x, std::string_view k) { return less(x.key, k); });
    if (at != list.fields.end() && at->key == key)
        *at = f;
    else
        list.fields.insert(at, f);
}

// Sorts positions and leaves the items where they are, so callers can look up the key and value of
// each place through order.
template <typename Less>
void ScoredLineWriter::stableOrder(size_t n, Less less) {
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = (uint32_t)i;
    if (n > 32) {
        std::stable_sort(order.begin(), order.end(), less);
        return;
    }
    // The few keys of a record: an insertion sort, stable and without the merge sort's buffer.
    for (size_t i = 1; i < n; ++i) {
        const uint32_t x = order[i];
        size_t j = i;
        // Moves past strictly greater keys and stops at an equal one, which keeps repeated keys in
        // line order.
        for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = x;
    }
}

// Each pass of the outer loop takes one run of equal keys. For A=1;A;A=2 the flag moves from past
// itself, so A keeps the single value 2; with the flag last, count is 0 and A prints as a bare
// key. Appends to out, which read has cleared.
template <typename Less>
void ScoredLineWriter::join(std::vector<Entry>& list, Fields& out, Less less) {
    stableOrder(list.size(), [&](uint32_t a, uint32_t b) { return less(list[a].key, list[b].key); });
    for (size_t i = 0; i < order.size();) {
        const std::string_view key = list[order[i]].key;
        size_t j = i, from = i;
        for (; j < order.size() && list[order[j]].key == key; ++j)
            if (list[order[j]].flag) from = j + 1;
        Field f{key, (uint32_t)out.values.size(), (uint32_t)(j - from)};
        for (size_t k = from; k < j; ++k) out.values.push_back(list[order[k]].value);
        out.fields.push_back(f);
        i = j;
    }
}

// Clears the previous record's lists first, because both readings add to them. When it returns
// false the lists are still empty, as readVerbatim makes its refusals before filling any, and
// append must not be called for that record.
bool ScoredLineWriter::read(const VCFCache::Event& e) {
    event = &e;
    info.clear();
    for (size_t g = 0; g < groups; ++g) {
        sampleFields[g].clear();
        present[g] = 0;
    }
    if (reading == kVerbatim) return readVerbatim(e);
    readGetter(e);
    return true;
}

void ScoredLineWriter::readGetter(const VCFCache::Event& e) {
    for (VCFFieldIterator it(&e, -1); it.valid(); it.next()) {
        if (it.keyLength == 0 || (it.keyLength == 1 && it.key[0] == '.')) continue;
        // A null value marks a flag; it is stored with no value and printed without "=".
        const std::string_view value = it.value ? std::string_view(it.value, (size_t)it.valueLength) : std::string_view();
        put(info, std::string_view(it.key, (size_t)it.keyLength), value, it.value == nullptr, keyLess);
    }
    for (size_t i = 0; i < columns; ++i) {
        VCFFieldIterator it(&e, (int)i);
        // A column that yields no field leaves the sample absent, unless another column of the
        // same name has fields.
        if (!it.valid()) continue;
        const size_t g = groupOf[i];
        present[g] = 1;
        for (; it.valid(); it.next()) {
            const bool dot = it.valueLength == 1 && it.value[0] == '.';
            const std::string_view key(it.key, (size_t)it.keyLength);
            // A dropped "." neither overwrites an earlier value of the same name nor brings its
            // key into FORMAT. GT is kept, so a GT of "." prints as "." and not as "./.".
            if (dot && key != "GT") continue;
            put(sampleFields[g], key, std::string_view(it.value, (size_t)it.valueLength), false, formatKeyLess);
        }
    }
}

bool ScoredLineWriter::readVerbatim(const VCFCache::Event& e) {
    using E = VCFCache::Event;
    if (refused || !e.hasColumn(E::SAMPLE) || !e.hasColumn(E::FORMAT)) return false;
    const char* ref = e.hasColumn(E::REF) ? e.column(E::REF) : "";
    const size_t refLength = strlen(ref);
    if (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>') return false;
    const char* alt = columnText(e, E::ALT);
    if (!isDot(alt))
        for (const char* p = alt;;) {
            const char* c = strchr(p, ',');
            const size_t n = c ? (size_t)(c - p) : strlen(p);
            if (n == 1 && (unsigned char)*p < kSymbolicAlleleCodes) return false;
            if (!c) break;
            p = c + 1;
        }
    entries.clear();
    if (e.hasColumn(E::INFO))
        forEachInfoEntry(e.column(E::INFO), [&](std::string_view key, std::string_view value, bool flag) {
            entries.push_back({key, value, flag});
        });
    // Has to finish before the FORMAT keys are sorted below, since both use order.
    join(entries, info, keyLess);
    // FORMAT keys, then each sample's values paired with them in order.
    keys.clear();
    splitFormatKeys(e.column(E::FORMAT), keys);
    // The keys' order, once for every sample: a sample's values are its keys' in that order, those of one key
    // joined (what joining each sample's entries gives).
    stableOrder(keys.size(), [&](uint32_t a, uint32_t b) { return formatKeyLess(keys[a], keys[b]); });
    // For FORMAT GT:AD:DP:AD order is 0, 1, 3, 2 and keyGroup is 0, 1, 1, 2. A sample 0/1:5:30:7
    // then gives GT 0/1, AD 5,7 and DP 30.
    keyGroup.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        keyGroup[i] = i == 0 ? 0 : keyGroup[i - 1] + (keys[order[i]] == keys[order[i - 1]] ? 0 : 1);
    const char* p = e.column(E::SAMPLE);
    for (size_t k = 0; k < columns && p; ++k) {
        const char* tab = strchr(p, '\t');
        const char* cend = tab ? tab : p + strlen(p);
        const char* v = p;
        values.clear();
        // Stops at the shorter of keys and values, so values beyond the last key are ignored.
        for (size_t j = 0; j < keys.size(); ++j) {
            const char* c = static_cast<const char*>(memchr(v, ':', (size_t)(cend - v)));
            const char* x = c ? c : cend;
            values.emplace_back(v, (size_t)(x - v));
            if (!c) break;
            v = c + 1;
        }
        present[k] = 1;
        // Repeated names were refused above, so column k and group k are the same here.
        Fields& out = sampleFields[k];
        // No key has this rank, so the first value found opens a field.
        uint32_t group = UINT32_MAX;
        for (size_t i = 0; i < order.size(); ++i) {
            const uint32_t j = order[i];
            // A sample may leave off trailing values: 0/1:12 under GT:DP:GQ gets no GQ field, and
            // append fills the gap with "." if another sample has GQ.
            if (j >= values.size()) continue;
            if (keyGroup[i] != group) {
                group = keyGroup[i];
                out.fields.push_back(Field{keys[j], (uint32_t)out.values.size(), 0});
            }
            out.values.push_back(values[j]);
            ++out.fields.back().count;
        }
        p = tab ? tab + 1 : nullptr;
    }
    return true;
}

int ScoredLineWriter::altCount() const {
    const char* alt = columnText(*event, VCFCache::Event::ALT);
    if (isDot(alt)) return 0;
    int n = 1;
    // Counts one more than the commas; the step past each comma keeps strchr from finding it
    // again.
    for (const char* p = alt; (p = strchr(p, ',')) != nullptr; ++p) ++n;
    return n;
}

// Where kGetter has merged columns of one name, this can come from a later column than the first.
// The view points into the record's text.
std::string_view ScoredLineWriter::firstSampleGt() const {
    if (columns == 0) return std::string_view();
    const Fields& list = sampleFields[groupOf[0]];
    for (const Field& f : list.fields)
        if (f.key == "GT") return f.count ? list.values[f.first] : std::string_view();
    return std::string_view();
}

void ScoredLineWriter::appendValues(std::string& out, const Fields& list, const Field& f) {
    for (uint32_t k = 0; k < f.count; ++k) {
        if (k) out += ',';
        out += list.values[f.first + k];
    }
}

// Writes the columns from left to right for the record last accepted by read. GT and ML edits are
// put into the sample lists themselves, so a second append without a new read would still carry
// them.
void ScoredLineWriter::append(std::string& out, const Edits& edits) {
    using Event = VCFCache::Event;
    const Event& e = *event;
    const char* chrom = e.chrom();
    if (*chrom)
        out += chrom;
    else
        out += '.';
    char num[32];
    out += '\t';
    // The event's position is 0-based: pos 99 prints as 100.
    out.append(num, std::to_chars(num, num + sizeof num, e.pos + 1).ptr);
    out += '\t';

    const char* id = columnText(e, Event::ID);
    if (!*id || isDot(id))
        out += '.';
    else
        out += id;
    out += '\t';

    if (e.hasColumn(Event::REF)) {
        const char* ref = e.column(Event::REF);
        const size_t n = strlen(ref);
        if (n > 2 && ref[0] == '<' && ref[n - 1] == '>') {
            out += 'N';  // a symbolic REF holds a code byte
        } else {
            for (size_t i = 0; i < n; ++i) {
                // The cast keeps bytes above 127 from reaching toupper as negative values.
                const char c = (char)toupper((unsigned char)ref[i]);
                out += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
            }
        }
    }
    out += '\t';

    const char* alt = columnText(e, Event::ALT);
    if (isDot(alt)) {
        out += '.';
    } else if (reading == kVerbatim) {
        // read has refused code bytes, so the column can be copied whole.
        out += alt;
    } else {
        for (const char* p = alt;;) {
            const char* comma = strchr(p, ',');
            const size_t n = comma ? (size_t)(comma - p) : strlen(p);
            // An allele may be spelled out in angle brackets or be a single code byte; both are
            // printed through the table. -1 marks an ordinary allele, copied as it is.
            int code = -1;
            if (n > 2 && p[0] == '<' && p[n - 1] == '>')
                code = (unsigned char)*lookupSymbolicAllele(p, (int)n);
            else if (n == 1 && (unsigned char)p[0] < kSymbolicAlleleCodes)
                code = (unsigned char)p[0];
            if (code >= 0) {
                const char* t = symbolicAlleleText(code);
                out += t ? t : ".";
            } else {
                out.append(p, n);
            }
            if (!comma) break;
            out += ',';
            p = comma + 1;
        }
    }
    out += '\t';

    appendQual(out, columnText(e, Event::QUAL), reading == kVerbatim);
    out += '\t';

    filters.clear();
    const char* filter = columnText(e, Event::FILTER);
    // With PASS and a rejection, kVerbatim writes "MLrejected" alone, while kGetter writes
    // "MLrejected;PASS".
    const bool none = isDot(filter) || (reading == kVerbatim && strcmp(filter, "PASS") == 0);
    auto addFilter = [&](std::string_view f) {
        auto at = std::lower_bound(filters.begin(), filters.end(), f);
        // Sorted insertion that skips a name already there: q10;LowQual;q10 becomes LowQual;q10.
        if (at == filters.end() || *at != f) filters.insert(at, f);
    };
    if (!none) {
        for (const char* p = filter;;) {
            const char* semi = strchr(p, ';');
            addFilter(std::string_view(p, semi ? (size_t)(semi - p) : strlen(p)));
            if (!semi) break;
            p = semi + 1;
        }
    }
    if (edits.rejected) addFilter("MLrejected");
    // Comes after the rejection, so PASS is not added to a rejected record.
    if (edits.passUnfiltered && filters.empty()) addFilter("PASS");
    if (filters.empty()) out += '.';
    for (size_t i = 0; i < filters.size(); ++i) {
        if (i) out += ';';
        out += filters[i];
    }
    out += '\t';

    // INFO, with ML_PROB put in at its place.
    char prob[400];
    std::string_view probText;
    if (edits.mlProb) {
        const auto r = std::to_chars(prob, prob + sizeof prob, edits.mlProbValue, std::chars_format::fixed, 2);
        probText = std::string_view(prob, (size_t)(r.ptr - prob));
    }
    bool probPending = edits.mlProb;
    const std::string_view probKey("ML_PROB");
    size_t written = 0;
    auto next = [&]() {
        if (written++) out += ';';
    };
    for (const Field& f : info.fields) {
        // The first key not below ML_PROB marks its place: DP and MQ give DP;ML_PROB;MQ, with no
        // second sort.
        if (probPending && f.key >= probKey) {
            probPending = false;
            next();
            out += probKey;
            // For a record with ML_PROB=0.10 and a new 0.93, kVerbatim writes ML_PROB=0.10,0.93
            // and kGetter ML_PROB=0.93. The continue keeps the old field from being printed again.
            if (f.key == probKey) {
                // The context appends to the values it holds (kVerbatim) or replaces them (kGetter).
                if (reading == kVerbatim && f.count) {
                    out += '=';
                    appendValues(out, info, f);
                    out += ',';
                } else {
                    out += '=';
                }
                out += probText;
                continue;
            }
            out += '=';
            out += probText;
        }
        next();
        out += f.key;
        if (f.count) {
            out += '=';
            appendValues(out, info, f);
        }
    }
    // Reached when each INFO key sorts before ML_PROB or there are none.
    if (probPending) {
        next();
        out += probKey;
        out += '=';
        out += probText;
    }
    if (!written) out += '.';
    if (columns == 0) {
        out += '\n';
        return;
    }

    const size_t first = groupOf[0];
    // Both edits go in before the keys are collected, so a GT or ML the record lacked still gets
    // into FORMAT. Marking the sample present makes its values print even if the line had no
    // column for it.
    if (!edits.gt.empty()) {
        put(sampleFields[first], "GT", edits.gt, false, formatKeyLess);
        present[first] = 1;
    }
    if (!edits.ml.empty()) {
        put(sampleFields[first], "ML", edits.ml, false, formatKeyLess);
        present[first] = 1;
    }
    // The union of the samples' keys, kept sorted by insertion. It replaces the FORMAT keys of the
    // line, so a key for which no sample kept a value drops out.
    keys.clear();
    for (size_t g = 0; g < groups; ++g)
        for (const Field& f : sampleFields[g].fields) {
            auto at = std::lower_bound(keys.begin(), keys.end(), f.key, formatKeyLess);
            if (at == keys.end() || *at != f.key) keys.insert(at, f.key);
        }
    out += '\t';
    // Without any key, FORMAT is GT and each sample prints "./.".
    if (keys.empty()) keys.push_back("GT");
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ':';
        out += keys[i];
    }
    const bool gtFirst = keys[0] == "GT";
    for (size_t i = 0; i < columns; ++i) {
        out += '\t';
        const size_t g = groupOf[i];
        const Fields& list = sampleFields[g];
        if (!present[g] || list.fields.empty()) {
            out += gtFirst ? "./." : ".";
            continue;
        }
        // One pass is enough, because keys contains each field's key. With keys GT:AD:DP, a sample
        // holding GT 0/1 and DP 12 prints 0/1:.:12; f stays on DP while AD is filled.
        size_t f = 0;  // both lists are in key order
        for (size_t k = 0; k < keys.size(); ++k) {
            if (k) out += ':';
            if (f < list.fields.size() && list.fields[f].key == keys[k])
                appendValues(out, list, list.fields[f++]);
            else
                out += keys[k] == "GT" ? "./." : ".";
        }
    }
    out += '\n';
}
