/*
 * Turns one variant record, filled in field by field, into a tab-separated VCF line. The setters
 * format each value to text straight away and append it to a list in a KeyValueList, which holds
 * INFO or one sample's FORMAT keys as a sorted array of pointers. toText then walks those sorted
 * lists, works out a common FORMAT column for the samples and fills in missing values, and write
 * passes the finished line to the handle. Clearing keeps list entries and sample nodes as spare
 * room, which the next inserts take before they allocate. Symbolic alleles are one-byte codes that
 * point into a static table here and become text again on output.
 */
#include "readdata/variant/VariantContext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/io/IOHandle.h"
#include "readdata/variant/GQBlock.h"

namespace {

// Indexed by code. A null slot means the code has no text, so lookups have to test the pointer
// before they use it.
const char* const kSymbolicText[kSymbolicAlleleCodes] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, "<NON_REF>", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr,
};

// Each byte equals its own index, so the address of byte 14 serves as the one-base allele for code
// 14. The storage is static, which lets alleles point here without owning anything.
constexpr char kCodeBytes[kSymbolicAlleleCodes] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                  22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Values up to this length are formatted on the stack; longer ones go to the heap, whatever their size.
constexpr int kStackValue = 64;

// What a cleared record keeps of its sample nodes at most: a cohort record of hundreds of samples fits, so that
// it is filled again without allocating (it held as much while it was filled).
constexpr size_t kSpareSampleNodes = 1024;

// Each attempt reads the arguments through a va_copy, because reading a va_list uses it up and the
// vsnprintf calls further down may still need them from the start.
void formatValue(std::string& out, const char* fmt, va_list ap) {
    // The formats that callers pass most, written as printf writes them.
    if (fmt[0] == '%' && fmt[1] && !fmt[2]) {
        if (fmt[1] == 'd') {
            va_list copy;
            va_copy(copy, ap);
            const int v = va_arg(copy, int);
            va_end(copy);
            char buf[16];
            out.assign(buf, (size_t)(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
            return;
        }
        if (fmt[1] == 's') {
            va_list copy;
            va_copy(copy, ap);
            const char* v = va_arg(copy, const char*);
            va_end(copy);
            // A null string is not assigned here; it falls through to vsnprintf.
            if (v) {
                out.assign(v);
                return;
            }
        }
    } else if (fmt[0] == '%' && fmt[1] == '.' && fmt[2] >= '0' && fmt[2] <= '9' && fmt[3] == 'f' && !fmt[4]) {
        // "%.Nf": the fixed form of to_chars rounds the binary value exactly as printf does.
        va_list copy;
        va_copy(copy, ap);
        const double v = va_arg(copy, double);
        va_end(copy);
        char buf[kStackValue];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, fmt[2] - '0');
        // The conversion fails when the digits do not fit the 64 bytes. 1e70 with two decimals
        // needs 74 characters, so it goes on to the general path below.
        if (r.ec == std::errc()) {
            out.assign(buf, (size_t)(r.ptr - buf));
            return;
        }
    }
    char buf[kStackValue];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0) {
        out.clear();
        return;
    }
    // vsnprintf returns the full length without the terminator, so 63 characters still fit the
    // buffer, while a result of 64 means the text was cut and must be formatted again.
    if (n < kStackValue) {
        out.assign(buf, n);
        return;
    }
    // The string gets exactly n characters. The n + 1 passed next lets vsnprintf put its
    // terminator on the string's own closing null. This last pass may use up ap itself, as nothing
    // reads it afterwards.
    out.resize(n);
    vsnprintf(out.data(), (size_t)n + 1, fmt, ap);
}

void appendValues(std::string& line, const std::vector<std::string>& values, char sep) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) line += sep;
        line += values[i];
    }
}

}  // namespace

const Allele NON_REF_ALLELE(&kCodeBytes[kNonRefAlleleCode], 1);
const Allele SPANNING_DELETION_ALLELE("*", 1);
// The length is 0 but the pointer is not null: it refers to code byte 0.
const Allele EMPTY_ALLELE(&kCodeBytes[0], 0);

const std::vector<std::string>& emptyValueList() {
    static const std::vector<std::string> empty;
    return empty;
}

const char* symbolicAlleleText(int code) {
    return code >= 0 && code < kSymbolicAlleleCodes ? kSymbolicText[code] : nullptr;
}

const char* symbolicAlleleCode(int code) {
    return code >= 0 && code < kSymbolicAlleleCodes ? &kCodeBytes[code] : &kCodeBytes[0];
}

const char* lookupSymbolicAllele(const char* text, int length) {
    if (text && length > 0) {
        // The search starts at 1 because code byte 0 is the answer for "not found". The text is
        // compared by length and bytes, so it needs no terminator: "<NON_REF>" with length 9 gives
        // the byte holding 14.
        for (int code = 1; code < kSymbolicAlleleCodes; ++code) {
            const char* t = kSymbolicText[code];
            if (t && (int)strlen(t) == length && memcmp(t, text, length) == 0) return &kCodeBytes[code];
        }
    }
    return &kCodeBytes[0];
}

Allele makeAllele(const char* text, int length) {
    // The brackets are checked first, so plain bases skip the table search. "<DEL>" passes this
    // test but finds byte 0, and so keeps its own text.
    if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
        const char* code = lookupSymbolicAllele(text, length);
        if (*code) return Allele(code, 1);
    }
    return Allele(text, length);
}

bool isSymbolicAllele(const Allele& a) {
    // Ordinary one-character alleles are not mistaken for codes: 'A' is 65 and '*' is 42, both
    // above the 32 codes.
    return a.length == 1 && a.bases && (unsigned char)a.bases[0] < kSymbolicAlleleCodes &&
           kSymbolicText[(unsigned char)a.bases[0]] != nullptr;
}

std::string alleleToString(const Allele& a) {
    if (isSymbolicAllele(a)) return kSymbolicText[(unsigned char)a.bases[0]];
    if (!a.bases || a.length <= 0) return std::string();
    return std::string(a.bases, a.length);
}

KeyValueList::KeyValueList(std::initializer_list<value_type> items) {
    // A key given twice keeps its first values, since emplace leaves an existing entry alone.
    for (const value_type& item : items) emplace(item.first, item.second);
}

KeyValueList::~KeyValueList() {
    for (value_type* e : entries) delete e;
}

void KeyValueList::addEntry() {
    // Room for the keys of a usual sample or site at once, rather than growing by one, two and four.
    if (entries.empty()) entries.reserve(8);
    // The unique_ptr owns the entry until the array has taken it, so nothing leaks if push_back
    // throws.
    std::unique_ptr<value_type> made(new value_type());
    entries.push_back(made.get());
    made.release();
}

KeyValueList& KeyValueList::operator=(const KeyValueList& other) {
    if (this == &other) return *this;
    entries.reserve(other.live);
    for (size_t i = 0; i < other.live; ++i) {
        if (i == entries.size()) addEntry();
        *entries[i] = *other.entries[i];
    }
    // Runs before live is updated, as it needs the old count. Going from five entries to two
    // empties the lists of entries 2 to 4; insertAt relies on spare entries having empty lists,
    // because it sets only the key.
    for (size_t i = other.live; i < live; ++i) entries[i]->second.clear();
    live = other.live;
    return *this;
}

// Expects i to be the lower bound of a key that is absent; any other index would break the order
// that the binary search depends on.
KeyValueList::value_type& KeyValueList::insertAt(size_t i, std::string_view key) {
    if (live == entries.size()) addEntry();
    // The kept entry at `live` moves down to its place; the ones from there up move one further.
    value_type* taken = entries[live];
    // Only pointers move, so references to other keys' value lists stay valid. With live keys A,
    // C, D and one spare, inserting B at 1 shifts C and D up one slot, over the spare's, and the
    // spare entry becomes B.
    memmove(&entries[i + 1], &entries[i], (live - i) * sizeof(value_type*));
    taken->first.assign(key.data(), key.size());
    entries[i] = taken;
    ++live;
    return *taken;
}

KeyValueList::mapped_type& KeyValueList::operator[](std::string_view key) {
    const size_t i = lowerBound(key);
    if (holds(i, key)) return entries[i]->second;
    return insertAt(i, key).second;
}

KeyValueList::mapped_type& KeyValueList::at(std::string_view key) {
    const size_t i = indexOf(key);
    if (i == live) throw std::out_of_range("KeyValueList::at");
    return entries[i]->second;
}

const KeyValueList::mapped_type& KeyValueList::at(std::string_view key) const {
    const size_t i = indexOf(key);
    if (i == live) throw std::out_of_range("KeyValueList::at");
    return entries[i]->second;
}

template <class V>
std::pair<KeyValueList::iterator, bool> KeyValueList::emplaceValues(std::string_view key, V&& values) {
    const size_t i = lowerBound(key);
    if (holds(i, key)) return {iterator(entries.data() + i), false};
    insertAt(i, key).second = std::forward<V>(values);
    // The iterator is built after the insert, because adding an entry may reallocate the array.
    // When the key already exists, the values passed in are left untouched, even if they came as
    // an rvalue.
    return {iterator(entries.data() + i), true};
}

std::pair<KeyValueList::iterator, bool> KeyValueList::emplace(std::string_view key, const mapped_type& values) {
    return emplaceValues(key, values);
}

std::pair<KeyValueList::iterator, bool> KeyValueList::emplace(std::string_view key, mapped_type&& values) {
    return emplaceValues(key, std::move(values));
}

// The iterator must point at a live entry, not at end(). The one returned points at the entry that
// followed the erased one, or is end().
KeyValueList::iterator KeyValueList::erase(const_iterator at) {
    const size_t i = (size_t)(at.at - entries.data());
    // The erased entry goes to the kept room just past the live ones, its list emptied.
    value_type* taken = entries[i];
    memmove(&entries[i], &entries[i + 1], (live - i - 1) * sizeof(value_type*));
    taken->second.clear();
    entries[--live] = taken;
    return iterator(entries.data() + i);
}

size_t KeyValueList::erase(std::string_view key) {
    const size_t i = indexOf(key);
    if (i == live) return 0;
    erase(const_iterator(entries.data() + i));
    return 1;
}

void KeyValueList::clear() {
    for (size_t i = 0; i < live; ++i) entries[i]->second.clear();
    live = 0;
}

bool KeyValueList::operator==(const KeyValueList& other) const {
    // Spare entries take no part: two lists with the same live keys and values are equal whatever
    // room they keep.
    if (live != other.live) return false;
    for (size_t i = 0; i < live; ++i)
        if (*entries[i] != *other.entries[i]) return false;
    return true;
}

VariantContext::VariantContext() : qual(std::nan("")) {}

// ref and word keep their values, so a caller that reuses the record sets them itself.
void VariantContext::clear() {
    alts.clear();
    contig.clear();
    id.clear();
    filters.clear();
    info.clear();
    while (!format.empty()) {
        SampleValues::node_type node = format.extract(format.begin());
        node.mapped().clear();
        // Nodes beyond the limit are freed when node goes out of scope. Those kept still carry
        // their old sample name until sampleValues renames them.
        if (spare.samples.size() < kSpareSampleNodes) spare.samples.push_back(std::move(node));
    }
    pos = 0;
    end = 0;
    qual = std::nan("");
}

VariantContext::KeyValues& VariantContext::sampleValues(const std::string& sample) {
    // One search serves both purposes: it finds the sample, or gives the position used as the
    // insertion hint.
    auto it = format.lower_bound(sample);
    if (it == format.end() || it->first != sample) {
        if (spare.samples.empty()) {
            it = format.emplace_hint(it, sample, KeyValues());
        } else {
            SampleValues::node_type node = std::move(spare.samples.back());
            spare.samples.pop_back();
            // A key may be changed only while its node is outside the map. The list inside was
            // emptied by clear(), so the renamed sample starts without keys.
            node.key() = sample;
            it = format.insert(it, std::move(node));
        }
    }
    return it->second;
}

void VariantContext::appendNumber(Values& values, long long v) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters each,
    // so the conversion cannot run out of room.
    char buf[24];
    values.emplace_back(buf, (size_t)(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void VariantContext::appendNumber(Values& values, unsigned long long v) {
    char buf[24];
    values.emplace_back(buf, (size_t)(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void VariantContext::vsetInfo(std::string_view key, const char* fmt, va_list ap) {
    Values& values = info[key];
    values.emplace_back();
    formatValue(values.back(), fmt, ap);
}

void VariantContext::setInfo(std::string_view key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsetInfo(key, fmt, ap);
    va_end(ap);
}

// Turning a flag on leaves the key with an empty list, which toText writes as the bare key without
// "=".
void VariantContext::setInfoFlag(std::string_view key, bool on) {
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

void VariantContext::vsetFormat(const std::string& sample, std::string_view key, const char* fmt, va_list ap) {
    Values& values = formatValues(sample, key);
    values.emplace_back();
    formatValue(values.back(), fmt, ap);
}

void VariantContext::setFormat(const std::string& sample, std::string_view key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsetFormat(sample, key, fmt, ap);
    va_end(ap);
}

// Looks the sample and key up without creating them, unlike formatValues, so reading does not add
// columns to the output.
const VariantContext::Values& VariantContext::getFormat(const std::string& sample, std::string_view key) const {
    auto s = format.find(sample);
    if (s == format.end()) return emptyValueList();
    auto k = s->second.find(key);
    return k == s->second.end() ? emptyValueList() : k->second;
}

void VariantContext::toText(std::string& line, const std::vector<std::string>& samples) const {
    char num[64];
    line += contig.empty() ? "." : contig;
    line += '\t';
    // The stored position is 0-based and the VCF column is 1-based: pos 99 is written as 100.
    line.append(num, (size_t)(std::to_chars(num, num + sizeof num, pos + 1).ptr - num));
    line += '\t';
    line += id.empty() ? "." : id;
    line += '\t';
    for (int i = 0; i < ref.length; ++i) {
        // REF is upper-cased and any other letter becomes N, so "acgR" is written as "ACGN". ALT
        // bases below are written as they stand.
        char c = (char)toupper((unsigned char)ref.bases[i]);
        line += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
    }
    line += '\t';
    if (alts.empty()) line += '.';
    for (size_t i = 0; i < alts.size(); ++i) {
        if (i) line += ',';
        const Allele& a = alts[i];
        if (a.length == 1 && (unsigned char)a.bases[0] < kSymbolicAlleleCodes) {
            // A code without a text cannot be written back; "." keeps the line free of control bytes.
            const char* t = kSymbolicText[(unsigned char)a.bases[0]];
            line += t ? t : ".";
        } else if (a.length > 0) {
            line.append(a.bases, a.length);
        }
    }
    line += '\t';
    if (std::isnan(qual)) {
        line += '.';
    } else {
        // "%4.2f": two decimals, padded on the left to four characters.
        const std::to_chars_result r = std::to_chars(num, num + sizeof num, qual, std::chars_format::fixed, 2);
        if (r.ec == std::errc()) {
            const size_t n = (size_t)(r.ptr - num);
            // A finite value has at least four characters ("0.00"), so the padding shows for
            // infinity, written as " inf".
            if (n < 4) line.append(4 - n, ' ');
            line.append(num, n);
        } else {
            // Reached when the number does not fit the 64 bytes, as with 1e80. The first snprintf
            // call measures the text and the second writes it.
            std::string text;
            text.resize((size_t)snprintf(nullptr, 0, "%4.2f", qual));
            snprintf(text.data(), text.size() + 1, "%4.2f", qual);
            line += text;
        }
    }
    line += '\t';
    if (filters.empty()) line += '.';
    bool first = true;
    for (const std::string& f : filters) {
        if (!first) line += ';';
        line += f;
        first = false;
    }
    line += '\t';
    if (info.empty()) line += '.';
    first = true;
    for (const auto& kv : info) {
        if (!first) line += ';';
        line += kv.first;
        if (!kv.second.empty()) {
            line += '=';
            appendValues(line, kv.second, ',');
        }
        first = false;
    }
    if (samples.empty()) {
        line += '\n';
        return;
    }
    // The FORMAT keys of all samples: each sample's keys are in byte order, so a sample with the keys seen so
    // far (the usual case) adds nothing and costs one comparison per key.
    const std::string* stackKeys[32];
    std::vector<const std::string*> heapKeys;
    const std::string** keys = stackKeys;
    size_t nkeys = 0, room = sizeof stackKeys / sizeof stackKeys[0];
    bool sorted = true, firstSample = true;
    // Every sample held in format contributes its keys, including one the caller did not ask for.
    // The collected pointers refer to strings inside the record, which does not change during this
    // call.
    for (const auto& s : format) {
        size_t i = 0;
        for (const auto& kv : s.second) {
            if (i < nkeys && *keys[i] == kv.first) {
                ++i;
                continue;
            }
            if (nkeys == room) {
                // The pointers are copied before the swap because keys may already point into
                // heapKeys. The old array is released at the end of this block, after keys has
                // been redirected.
                std::vector<const std::string*> grown(keys, keys + nkeys);
                grown.resize(2 * room);
                room *= 2;
                heapKeys.swap(grown);
                keys = heapKeys.data();
            }
            keys[nkeys++] = &kv.first;
            if (!firstSample) sorted = false;
            // After a mismatch the rest of this sample's keys are appended without comparison,
            // repeats included. With DP, GQ, GT collected, a sample with DP, GT matches DP and
            // appends GT again; the sort and unique below reduce that to DP, GQ, GT.
            i = nkeys;
        }
        firstSample = false;
    }
    if (!sorted) {
        std::sort(keys, keys + nkeys, [](const std::string* a, const std::string* b) { return *a < *b; });
        nkeys = (size_t)(std::unique(keys, keys + nkeys, [](const std::string* a, const std::string* b) {
                             return *a == *b;
                         }) -
                         keys);
    }
    // "GT" first, the rest in byte order.
    static const std::string kGT("GT");
    for (size_t i = 0; i < nkeys; ++i)
        if (*keys[i] == kGT) {
            // Rotating, unlike swapping, keeps the others in order: DP, GQ, GT, PL becomes GT, DP,
            // GQ, PL. The walk over each sample's keys below depends on that order.
            std::rotate(keys, keys + i, keys + i + 1);
            break;
        }
    line += '\t';
    // No sample has a key, yet sample columns were requested, so the line gets a lone GT column
    // and "./." for each sample.
    if (nkeys == 0) {
        line += "GT";
        keys[nkeys++] = &kGT;
    } else {
        for (size_t i = 0; i < nkeys; ++i) {
            if (i) line += ':';
            line += *keys[i];
        }
    }
    const bool gtFirst = *keys[0] == kGT;
    for (const std::string& name : samples) {
        line += '\t';
        auto s = format.find(name);
        if (s == format.end() || s->second.empty()) {
            // One missing value stands for the whole column; the remaining fields are left off.
            line += gtFirst ? "./." : ".";
            continue;
        }
        // The sample's keys are walked beside the written ones ("GT" looked up on its own).
        const KeyValues& kvs = s->second;
        // Both key sequences are in byte order, so next moves only forward. For written keys GT,
        // DP, GQ, PL and a sample with DP, GT, PL, it stops at GT while GQ is sought, giving ".",
        // then passes GT to reach PL.
        auto next = kvs.begin();
        for (size_t i = 0; i < nkeys; ++i) {
            if (i) line += ':';
            const std::string& k = *keys[i];
            const Values* v = nullptr;
            if (i == 0 && gtFirst) {
                auto g = kvs.find(k);
                if (g != kvs.end()) v = &g->second;
            } else {
                while (next != kvs.end() && KeyValueList::compareKeys(next->first, k) < 0) ++next;
                if (next != kvs.end() && next->first == k) v = &next->second;
            }
            // A key with an empty list is written as missing, just like an absent key.
            if (v && !v->empty())
                appendValues(line, *v, ',');
            else
                line += k == kGT ? "./." : ".";
        }
    }
    line += '\n';
}

void VariantContext::write(IOHandle* out, const std::vector<std::string>& samples) const {
    std::string line;
    line.reserve(256);
    toText(line, samples);
    out->write(line.data(), (int64_t)line.size());
}

VariantContext::VariantContext(const GQBlock& block, const std::string& contigName, const std::string& sample)
    : qual(std::nan("")) {
    word = 0;
    contig = contigName;
    pos = (int32_t)block.start;
    end = (int32_t)block.end;
    ref = block.refBases.empty() ? Allele("N", 1) : Allele(block.refBases.data(), 1);
    alts.push_back(NON_REF_ALLELE);
    // A 0-based exclusive end equals the 1-based last position, so no adjustment is needed: start
    // 99 and end 200 give POS 100 and END=200.
    setInfo("END", "%u", block.end);
    if (!block.DPs.empty()) {
        std::vector<int> dps(block.DPs);
        std::sort(dps.begin(), dps.end());
        setFormatInt(sample, "MIN_DP", dps.front());
        // The median, taking the upper of the two middle values for an even count: depths 10, 12,
        // 15, 20 give DP 15 and MIN_DP 10.
        setFormatInt(sample, "DP", dps[dps.size() / 2]);
    }
    for (int pl : block.minPL) setFormatInt(sample, "PL", pl);
    // Fewer than two PL values carry no ploidy: GT and GQ are then left out.
    if (block.minPL.size() >= 2) {
        std::string gt = "0";
        // Writes one "0" fewer than there are PL values: two values give "0" and three give "0/0".
        for (size_t i = 2; i < block.minPL.size(); ++i) gt += "/0";
        setFormat(sample, "GT", "%s", gt.c_str());
        std::vector<int> pls(block.minPL);
        // Works on a copy so that the block's PL order is kept. GQ is the gap between the two
        // smallest values, capped at 99: 0, 30, 400 gives 30, and 0, 120, 1800 gives 99.
        std::partial_sort(pls.begin(), pls.begin() + 2, pls.end());
        setFormatInt(sample, "GQ", std::min(pls[1] - pls[0], 99));
    }
}
