#include "algo/vmodel/VariantGetter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "readdata/variant/VCFHeader.h"

namespace {

using Event = VCFCache::Event;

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

}  // namespace

VariantGetter::VariantGetter(const VCFCache::Event& event, const VCFHeader& header, VariantContext& context)
    : ctx(&context) {
    VariantContext& c = context;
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

    std::string key;
    for (VCFFieldIterator it(&event, -1); it.valid(); it.next()) {
        // An empty entry (";;") names nothing.
        if (it.keyLength == 0 || (it.keyLength == 1 && it.key[0] == '.')) continue;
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
            key.assign(it.key, (size_t)it.keyLength);
            const bool dot = it.valueLength == 1 && it.value[0] == '.';
            if (dot && key != "GT") continue;
            splitValues(it.value, it.value + it.valueLength, values[key]);
        }
    }
}

const std::vector<std::string>& VariantGetter::info(const std::string& key) const {
    auto it = ctx->info.find(key);
    return it == ctx->info.end() ? emptyValueList() : it->second;
}
