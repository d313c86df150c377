#include "algo/vmodel/VariantGetter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/ByteWords.h"
#include "readdata/variant/VCFHeader.h"

namespace {

using Event = VCFCache::Event;
using Span = VariantGetter::Span;

// A column the line lacks reads as missing (its offset lies past the line's terminator).
const char* columnText(const Event& e, int k) { return e.hasColumn(k) ? e.column(k) : "."; }

bool isDot(const char* text) { return text[0] == '.' && text[1] == 0; }

Allele alleleOf(const char* text, int length) {
    if (length > 2 && text[0] == '<' && text[length - 1] == '>')
        return Allele(lookupSymbolicAllele(text, length), 1);
    return Allele(text, length);
}

// Splits [p, end) at every ',' into values, keeping empty pieces.
void splitValues(const char* p, const char* end, std::vector<std::string>& out) {
    out.clear();
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', (size_t)(end - p)));
        if (!c) {
            out.emplace_back(p, end);
            return;
        }
        out.emplace_back(p, c);
        p = c + 1;
    }
}

// An INFO entry that names something (";;" and "." name nothing).
bool namesKey(const VCFFieldIterator& it) {
    return it.keyLength != 0 && !(it.keyLength == 1 && it.key[0] == '.');
}

// The context leaves out a sample's "." value, except GT's.
bool keptFormatValue(const char* key, int keyLength, const char* value, int valueLength) {
    const bool dot = valueLength == 1 && value[0] == '.';
    return !dot || (keyLength == 2 && key[0] == 'G' && key[1] == 'T');
}

Span spanOf(const VCFFieldIterator& it) {
    Span s;
    s.key = it.key;
    s.keyLength = it.keyLength;
    s.value = it.value;
    s.valueLength = it.valueLength;
    return s;
}

bool sameKey(const Span& s, std::string_view key) {
    // Keys are short and most that share a length differ in their first letter: no call for those.
    return (size_t)s.keyLength == key.size() &&
           (key.empty() || (s.key[0] == key[0] && memcmp(s.key + 1, key.data() + 1, key.size() - 1) == 0));
}

// The INFO entries that name something, in line order, written over the first of spans (which keeps its length
// from record to record): their count. They are the entries VCFFieldIterator gives for the column (the key up to
// the first '=', a flag without one). The column is a terminated string without tabs; its ';' and '=' bytes are
// found eight at a time.
size_t splitInfo(const Event& event, std::vector<Span>& spans) {
    size_t n = 0;
    auto add = [&](const char* key, const char* eq, const char* end) {
        const int32_t keyLength = (int32_t)((eq ? eq : end) - key);
        if (keyLength == 0 || (keyLength == 1 && key[0] == '.')) return;
        if (n == spans.size()) spans.resize(n < 8 ? 16 : 2 * n);
        Span& s = spans[n++];
        s.key = key;
        s.keyLength = keyLength;
        s.value = eq ? eq + 1 : nullptr;
        s.valueLength = eq ? (int32_t)(end - eq - 1) : 0;
    };
    if (event.hasColumn(Event::INFO)) {
        const char* const begin = event.column(Event::INFO);
        const char* const end = begin + event.columnLength(Event::INFO);
        const char* key = begin;
        const char* eq = nullptr;
        auto at = [&](const char* d) {
            if (*d == '=') {
                if (!eq) eq = d;
            } else {
                add(key, eq, d);
                key = d + 1;
                eq = nullptr;
            }
        };
        const char* p = begin;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        for (; end - p >= 8; p += 8) {
            const uint64_t w = bytewords::load8(p);
            for (uint64_t m = bytewords::bytesEqual(w, ';') | bytewords::bytesEqual(w, '='); m; m &= m - 1)
                at(p + (__builtin_ctzll(m) >> 3));
        }
#endif
        for (; p < end; ++p)
            if (*p == ';' || *p == '=') at(p);
        add(key, eq, end);
    }
    return n;
}

// The values of the sample column (0 the first) that the context keeps, each with its FORMAT key, in column order,
// written over the first of spans (which keeps its length from record to record): their count. They are the
// pairs VCFFieldIterator gives for the column: keys to the FORMAT column's end, a key past the sample's last value
// with an empty one; "." values but GT's are left out.
size_t splitSample(const Event& event, size_t sample, std::vector<Span>& spans) {
    if (!event.hasColumn(Event::SAMPLE)) return 0;
    const char* v = event.column(Event::SAMPLE);
    for (size_t i = 0; i < sample; ++i) {
        v = strchr(v, '\t');
        if (!v) return 0;
        ++v;
    }
    const char* tab = strchr(v, '\t');
    const char* const limit = tab ? tab : v + strlen(v);
    size_t n = 0;
    const char* k = event.column(Event::FORMAT);
    for (bool first = true;; first = false) {
        if (*k == 0 || *k == '\t') break;
        if (!first && *k == ':') ++k;
        const char* ke = k;
        while (*ke && *ke != ':' && *ke != '\t') ++ke;
        if (!first && v < limit && *v == ':') ++v;
        const char* ve = v < limit ? static_cast<const char*>(memchr(v, ':', (size_t)(limit - v))) : nullptr;
        if (!ve) ve = v < limit ? limit : v;
        if (keptFormatValue(k, (int)(ke - k), v, (int)(ve - v))) {
            if (n == spans.size()) spans.resize(n < 8 ? 16 : 2 * n);
            Span& s = spans[n++];
            s.key = k;
            s.keyLength = (int32_t)(ke - k);
            s.value = v;
            s.valueLength = (int32_t)(ve - v);
        }
        k = ke;
        v = ve;
    }
    return n;
}

// CHROM to FILTER.
void fillSites(const Event& event, VariantContext& c) {
    c.clear();
    c.contig = event.chrom();
    c.pos = event.pos;
    c.end = event.end;

    const char* id = columnText(event, Event::ID);
    if (!isDot(id)) c.id = id;

    const char* ref = "";
    int refLength = 0;
    if (event.hasColumn(Event::REF)) {
        ref = event.column(Event::REF);
        const uint32_t gap = event.start[Event::ALT] - event.start[Event::REF];
        refLength = gap > 1 && event.hasColumn(Event::ALT) ? (int)gap - 1 : (int)strlen(ref);
    }
    c.ref = alleleOf(ref, refLength);

    const char* alt = columnText(event, Event::ALT);
    if (!isDot(alt)) {
        for (const char* p = alt;;) {
            const char* comma = strchr(p, ',');
            const int n = comma ? (int)(comma - p) : (int)strlen(p);
            c.alts.push_back(alleleOf(p, n));
            if (!comma) break;
            p = comma + 1;
        }
    }

    const char* qual = columnText(event, Event::QUAL);
    c.qual = isDot(qual) ? std::nan("") : strtod(qual, nullptr);

    const char* filter = columnText(event, Event::FILTER);
    if (!isDot(filter)) {
        for (const char* p = filter;;) {
            const char* semi = strchr(p, ';');
            if (!semi) {
                c.filters.emplace(p);
                break;
            }
            c.filters.emplace(p, semi);
            p = semi + 1;
        }
    }
}

void fillInfoAndFormat(const Event& event, const VCFHeader& header, VariantContext& c) {
    std::string key;
    for (VCFFieldIterator it(&event, -1); it.valid(); it.next()) {
        if (!namesKey(it)) continue;
        key.assign(it.key, (size_t)it.keyLength);
        if (it.value)
            splitValues(it.value, it.value + it.valueLength, c.info[key]);
        else
            c.setInfoFlag(key, true);
    }

    for (size_t i = 0; i < header.samples.size(); ++i) {
        VCFFieldIterator it(&event, (int)i);
        if (!it.valid()) continue;
        VariantContext::KeyValues& values = c.format[header.samples[i]];
        for (; it.valid(); it.next()) {
            if (!keptFormatValue(it.key, it.keyLength, it.value, it.valueLength)) continue;
            key.assign(it.key, (size_t)it.keyLength);
            splitValues(it.value, it.value + it.valueLength, values[key]);
        }
    }
}

// Splits [p, end) at every ',' into values as splitValues does, reusing the list's strings.
void splitInto(const char* p, const char* end, std::vector<std::string>& out) {
    size_t n = 0;
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', (size_t)(end - p)));
        const char* e = c ? c : end;
        if (n < out.size())
            out[n].assign(p, e);
        else
            out.emplace_back(p, e);
        ++n;
        if (!c) break;
        p = c + 1;
    }
    out.resize(n);
}

using SampleNode = VariantContext::SampleValues::node_type;

}  // namespace

VariantGetter::VariantGetter(const VCFCache::Event& e, const VCFHeader& h, VariantContext& context)
    : event(&e), header(&h), ctx(&context) {
    fillSites(e, context);
    fillInfoAndFormat(e, h, context);
}

VariantGetter::VariantGetter(const VCFCache::Event& e, const VCFHeader& h, VariantContext& context, Fields& f)
    : event(&e), header(&h), ctx(&context), fields(&f), filled(false) {
    // The context's sample nodes are kept for the fill, each with its list's room (the INFO list keeps its own).
    context.info.clear();
    while (!context.format.empty()) {
        SampleNode node = context.format.extract(context.format.begin());
        node.mapped().clear();
        f.sampleNodes.push_back(std::move(node));
    }
    // Samples a caller adds to each record come from new nodes: what a few records need is kept, the rest freed.
    constexpr size_t kSpareNodes = 512;
    if (f.sampleNodes.size() > kSpareNodes) f.sampleNodes.resize(kSpareNodes);
    fillSites(e, context);
    f.infoCount = splitInfo(e, f.info);
    const size_t n = h.samples.size();
    if (f.samples.size() < n) f.samples.resize(n);
    f.split.assign(n, 0);
    f.used = 0;
}

const VariantContext& VariantGetter::context() const {
    if (filled) return *ctx;
    infoContext();
    // What fillInfoAndFormat makes of the sample columns, from the spare nodes.
    filled = true;
    VariantContext& c = *ctx;
    const std::vector<std::string>& names = header->samples;
    for (size_t i = 0; i < names.size(); ++i) {
        VCFFieldIterator it(event, (int)i);
        if (!it.valid()) continue;
        auto sample = c.format.find(names[i]);
        if (sample == c.format.end()) {
            if (fields->sampleNodes.empty()) {
                sample = c.format.emplace(names[i], VariantContext::KeyValues()).first;
            } else {
                SampleNode node = std::move(fields->sampleNodes.back());
                fields->sampleNodes.pop_back();
                node.key() = names[i];
                sample = c.format.insert(std::move(node)).position;
            }
        }
        for (; it.valid(); it.next()) {
            if (!keptFormatValue(it.key, it.keyLength, it.value, it.valueLength)) continue;
            splitInto(it.value, it.value + it.valueLength,
                      sample->second[std::string_view(it.key, (size_t)it.keyLength)]);
        }
    }
    return c;
}

const VariantContext& VariantGetter::infoContext() const {
    if (filled || infoFilled) return *ctx;
    // What fillInfoAndFormat makes of INFO, from the spans and the list's kept room.
    infoFilled = true;
    VariantContext& c = *ctx;
    for (size_t i = 0; i < fields->infoCount; ++i) {
        const Span& s = fields->info[i];
        std::vector<std::string>& values = c.info[std::string_view(s.key, (size_t)s.keyLength)];
        if (s.value)
            splitInto(s.value, s.value + s.valueLength, values);
        else
            values.clear();
    }
    return c;
}

bool VariantGetter::appendSamplesText(std::string& line) const {
    using E = VCFCache::Event;
    const std::vector<std::string>& names = header->samples;
    const size_t count = names.size();
    constexpr size_t kMaxKeys = 64, kMaxSamples = 16;
    if (count == 0 || count > kMaxSamples || !event->hasColumn(E::SAMPLE)) return false;
    // Columns that share a name are merged in the context.
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            if (names[i] == names[j]) return false;
    // FORMAT keys: none empty, in the written order (GT first, then byte order; so no key twice).
    std::string_view keys[kMaxKeys];
    size_t m = 0;
    const char* format = event->column(E::FORMAT);
    const char* formatEnd = format + event->columnLength(E::FORMAT);
    for (const char* p = format;;) {
        const char* c = static_cast<const char*>(memchr(p, ':', (size_t)(formatEnd - p)));
        const char* e = c ? c : formatEnd;
        if (e == p || m == kMaxKeys) return false;
        keys[m++] = std::string_view(p, (size_t)(e - p));
        if (!c) break;
        p = c + 1;
    }
    for (size_t j = 1; j < m; ++j)
        if (keys[j] == "GT" || !(keys[j - 1] == "GT" || keys[j - 1] < keys[j])) return false;
    // Exactly one column per header sample, each with one value per key; every sample keeps a value and every key
    // is kept by some sample (the context leaves out "." values but GT's, and the written FORMAT column holds the
    // kept keys only).
    bool keyKept[kMaxKeys] = {};
    const char* p = event->column(E::SAMPLE);
    const char* lineEnd = event->line + event->start[E::END] - 1;
    for (size_t i = 0; i < count; ++i) {
        const char* t = static_cast<const char*>(memchr(p, '\t', (size_t)(lineEnd - p)));
        const char* columnEnd = t ? t : lineEnd;
        if ((t != nullptr) != (i + 1 < count)) return false;
        bool sampleKept = false;
        size_t j = 0;
        for (const char* v = p;; ++j) {
            const char* c = static_cast<const char*>(memchr(v, ':', (size_t)(columnEnd - v)));
            const char* e = c ? c : columnEnd;
            if (j >= m) return false;
            if (keptFormatValue(keys[j].data(), (int)keys[j].size(), v, (int)(e - v))) {
                sampleKept = true;
                keyKept[j] = true;
            }
            if (!c) break;
            v = c + 1;
        }
        if (j + 1 != m || !sampleKept) return false;
        p = columnEnd + 1;
    }
    for (size_t j = 0; j < m; ++j)
        if (!keyKept[j]) return false;
    // The cache cut the tab after FORMAT to a terminator; the sample columns keep theirs.
    line += '\t';
    line.append(format, formatEnd);
    line += '\t';
    line.append(event->column(E::SAMPLE), lineEnd);
    return true;
}

Span VariantGetter::infoEntry(std::string_view key) const {
    if (fields) {
        for (size_t i = fields->infoCount; i-- > 0;)
            if (sameKey(fields->info[i], key)) return fields->info[i];
        return Span();
    }
    Span found;
    for (VCFFieldIterator it(event, -1); it.valid(); it.next())
        if (namesKey(it) && sameKey(spanOf(it), key)) found = spanOf(it);
    return found;
}

Span VariantGetter::sampleEntry(size_t sample, std::string_view key) const {
    if (!fields) {
        Span found;
        for (VCFFieldIterator it(event, (int)sample); it.valid(); it.next())
            if (keptFormatValue(it.key, it.keyLength, it.value, it.valueLength) && sameKey(spanOf(it), key))
                found = spanOf(it);
        return found;
    }
    std::vector<Span>& spans = fields->samples[sample];
    if (!fields->split[sample]) fields->split[sample] = (uint32_t)splitSample(*event, sample, spans) + 1;
    for (size_t i = fields->split[sample] - 1; i-- > 0;)
        if (sameKey(spans[i], key)) return spans[i];
    return Span();
}

Span VariantGetter::formatEntry(std::string_view sample, std::string_view key) const {
    // Columns that share a name read as one sample whose later columns win, as in the context.
    const std::vector<std::string>& names = header->samples;
    for (size_t i = names.size(); i-- > 0;) {
        if (names[i] != sample) continue;
        const Span s = sampleEntry(i, key);
        if (s.found()) return s;
    }
    return Span();
}

const std::vector<std::string>& VariantGetter::list(int sample, std::string_view key, const Span& entry) const {
    if (!entry.value) return emptyValueList();
    std::deque<Fields::List>& lists = fields->lists;
    for (size_t i = 0; i < fields->used; ++i)
        if (lists[i].sample == sample && lists[i].key == key) return lists[i].values;
    if (fields->used == lists.size()) lists.emplace_back();
    Fields::List& l = lists[fields->used++];
    l.sample = sample;
    l.key.assign(key.data(), key.size());
    splitValues(entry.value, entry.value + entry.valueLength, l.values);
    return l.values;
}

const std::vector<std::string>& VariantGetter::info(const std::string& key) const {
    if (fields) return list(-1, key, infoEntry(key));
    auto it = ctx->info.find(key);
    return it == ctx->info.end() ? emptyValueList() : it->second;
}

bool VariantGetter::hasInfo(const std::string& key) const {
    if (fields) return infoEntry(key).found();
    return ctx->info.count(key) != 0;
}

const std::vector<std::string>& VariantGetter::format(const std::string& sample, const std::string& key) const {
    if (!fields) return ctx->getFormat(sample, key);
    const std::vector<std::string>& names = header->samples;
    for (size_t i = names.size(); i-- > 0;) {
        if (names[i] != sample) continue;
        const Span s = sampleEntry(i, key);
        if (s.found()) return list((int)i, key, s);
    }
    return emptyValueList();
}
