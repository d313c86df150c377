// The record functions and the stratifiers of the variant evaluation.
#include <cstring>

#include "algo/vqsr/GenotypeText.h"
#include "algo/vqsr/VariantEvaluator.h"
#include "readdata/variant/VariantContext.h"

using vqsr::readInt;

namespace {

// The length test comes first, so an empty or one-character allele never has its last byte read;
// "<>" is too short to count as symbolic.
bool isSymbolicText(const char* a, int len) { return len > 2 && a[0] == '<' && a[len - 1] == '>'; }

// Lengths are compared before bytes because alleles are slices without their own terminator. Two
// empty texts match without reaching memcmp, so their pointers are not read.
bool sameText(const char* a, int alen, const char* b, int blen) {
    return alen == blen && (alen == 0 || memcmp(a, b, static_cast<size_t>(alen)) == 0);
}

class CompRod : public VariantEvaluator::Stratifier {
public:
    explicit CompRod(const std::vector<std::string>& names) : names_(names) {}
    const char* name() const override { return "CompRod"; }
    const std::vector<std::string>& states() const override { return names_; }
    // Marks at most one state, the one at the comparison track's index. A negative track or one
    // beyond the names leaves every mark false, so the entry falls in no CompRod state.
    void getState(const EvalEntry& entry, std::vector<bool>& marks) const override {
        marks.assign(names_.size(), false);
        if (entry.comp.track >= 0 && static_cast<size_t>(entry.comp.track) < marks.size()) marks[entry.comp.track] = true;
    }

private:
    std::vector<std::string> names_;
};

class EvalRod : public VariantEvaluator::Stratifier {
public:
    explicit EvalRod(const std::vector<std::string>& names) : names_(names) {}
    const char* name() const override { return "EvalRod"; }
    const std::vector<std::string>& states() const override { return names_; }
    void getState(const EvalEntry& entry, std::vector<bool>& marks) const override {
        marks.assign(names_.size(), false);
        // The sign is tested before the cast, since a negative track would turn into a huge
        // unsigned index.
        if (entry.eval.track >= 0 && static_cast<size_t>(entry.eval.track) < marks.size()) marks[entry.eval.track] = true;
    }

private:
    std::vector<std::string> names_;
};

// A stratifier with the single state "none", which it marks for every entry without looking at it.
class JexlExpression : public VariantEvaluator::Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& states() const override {
        static const std::vector<std::string> states{"none"};
        return states;
    }
    void getState(const EvalEntry&, std::vector<bool>& marks) const override { marks.assign(1, true); }
};

class Novelty : public VariantEvaluator::Stratifier {
public:
    explicit Novelty(const std::set<int>& known) : known_(known) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& states() const override {
        static const std::vector<std::string> states{"all", "known", "novel"};
        return states;
    }
    // Mark positions follow the order in states(): "all" stays true and exactly one of the other
    // two is cleared. A known entry gives {true, true, false}. Known needs both records present
    // and the comparison track in the known set; alleles are not compared here.
    void getState(const EvalEntry& entry, std::vector<bool>& marks) const override {
        marks.assign(3, true);
        const bool known = entry.eval.record && entry.comp.record && known_.count(entry.comp.track);
        marks[known ? 2 : 1] = false;
    }

private:
    std::set<int> known_;
};

}  // namespace

// Summarises the REF and ALT columns of one record. The type is a bit mask gathered over the ALT
// alleles, while ref and alt describe only the first. REF "A" with ALT "G,AT" gives altCount 2,
// type SNP|INDEL and alt "G". The text pointers lead into the record's columns, so the record must
// outlive the result.
TrackVariant describeVariant(const VCFCache::Event* record, int track) {
    TrackVariant v;
    v.record = record;
    v.track = track;
    if (!record) return v;
    const char* ref = record->column(VCFCache::Event::REF);
    // The REF length comes from the column offsets, less one for the separator before ALT.
    const int R = static_cast<int>(record->start[VCFCache::Event::ALT] - record->start[VCFCache::Event::REF]) - 1;
    v.ref = ref;
    v.refLen = R;
    const char* alt = record->column(VCFCache::Event::ALT);
    const size_t altColumn = strlen(alt);
    bool first = true;
    for (const char* p = alt; p <= alt + altColumn;) {
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(alt + altColumn - p)));
        const char* stop = comma ? comma : alt + altColumn;
        const int L = static_cast<int>(stop - p);
        // A "." allele adds neither to altCount nor to the type; it is kept as alt only when it
        // comes first.
        if (L == 1 && *p == '.') {
            if (first) {
                v.alt = p;
                v.altLen = 1;
            }
        } else {
            ++v.altCount;
            if (first) {
                v.alt = p;
                v.altLen = L;
                // A symbolic allele is swapped for the looked-up text of length 1. The
                // classification below still uses the raw text and length, so "<DEL>" against "A"
                // is SYMBOLIC, not SNP.
                if (isSymbolicText(p, L)) {
                    v.alt = lookupSymbolicAllele(p, L);
                    v.altLen = 1;
                }
                if (isSymbolicText(ref, R)) {
                    v.ref = lookupSymbolicAllele(ref, R);
                    v.refLen = 1;
                }
            }
            // An allele equal to REF adds no type bit. Lengths 1 and 2 skip the symbolic test,
            // which needs at least three characters.
            if (L == R) {
                if (memcmp(p, ref, static_cast<size_t>(L)) != 0)
                    v.type |= L == 1 ? TrackVariant::SNP
                              : L == 2 ? TrackVariant::MNP
                                       : (isSymbolicText(p, L) ? TrackVariant::SYMBOLIC : TrackVariant::MNP);
            } else {
                v.type |= L <= 2 ? TrackVariant::INDEL
                                 : (isSymbolicText(p, L) ? TrackVariant::SYMBOLIC : TrackVariant::INDEL);
            }
        }
        first = false;
        if (!comma) break;
        p = comma + 1;
    }
    return v;
}

// Lists REF first, then every ALT allele, "." included. Symbolic alleles go through the same
// lookup as in describeVariant, so both forms compare equal.
std::vector<std::pair<const char*, int>> alleleList(const TrackVariant& v) {
    std::vector<std::pair<const char*, int>> out;
    out.emplace_back(v.ref, v.refLen);
    if (!v.record) return out;
    const char* alt = v.record->column(VCFCache::Event::ALT);
    const char* end = alt + strlen(alt);
    for (const char* p = alt; p <= end;) {
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* stop = comma ? comma : end;
        const int L = static_cast<int>(stop - p);
        if (isSymbolicText(p, L)) out.emplace_back(lookupSymbolicAllele(p, L), 1);
        else out.emplace_back(p, L);
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

// With one ALT on each side, REF and ALT may be swapped: A/G matches G/A. Otherwise each allele of
// e, REF included, must occur in c, but c may hold more. So A to G,T matches A to G,T,C, while the
// reverse call fails.
bool allelesMatch(const TrackVariant& e, const TrackVariant& c) {
    if (e.altCount == 1 && c.altCount == 1) {
        const bool refOk = sameText(e.ref, e.refLen, c.ref, c.refLen) || sameText(e.ref, e.refLen, c.alt, c.altLen);
        const bool altOk = sameText(e.alt, e.altLen, c.ref, c.refLen) || sameText(e.alt, e.altLen, c.alt, c.altLen);
        return refOk && altOk;
    }
    const auto mine = alleleList(e), theirs = alleleList(c);
    if (theirs.empty()) return false;
    for (const auto& a : mine) {
        bool found = false;
        for (const auto& b : theirs)
            if (sameText(a.first, a.second, b.first, b.second)) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

// Returns 2 for the same type with equal REF and first ALT, 1 for the same type alone or when
// either side has no type, and 0 for different types. Masks must be equal, so SNP against
// SNP|INDEL scores 0.
int matchScore(const TrackVariant& e, const TrackVariant& c) {
    if (e.type == 0 || c.type == 0) return 1;
    if (e.type != c.type) return 0;
    return sameText(e.alt, e.altLen, c.alt, c.altLen) && sameText(e.ref, e.refLen, c.ref, c.refLen) ? 2 : 1;
}

// An empty column, "." and "PASS" all count as unfiltered; other text means filtered.
bool isFiltered(const VCFCache::Event* record) {
    const char* f = record->column(VCFCache::Event::FILTER);
    return !(f[0] == '\0' || strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0);
}

std::vector<int> classifyGenotypes(const VCFCache::Event* record) {
    std::vector<int> codes;
    classifyGenotypes(record, codes);
    return codes;
}

// Appends one code per tab-separated sample without clearing codes, so a reused vector must be
// emptied by the caller. Codes are -1 for unreadable, 0 for no call, 1 for homozygous reference, 2
// for homozygous alternate and 3 for heterozygous. A record without sample text yields a single
// -1.
void classifyGenotypes(const VCFCache::Event* record, std::vector<int>& codes) {
    if (!record->hasColumn(VCFCache::Event::SAMPLE) || *record->column(VCFCache::Event::SAMPLE) == '\0') {
        codes.push_back(-1);
        return;
    }
    const char* p = record->column(VCFCache::Event::SAMPLE);
    for (;;) {
        const char* tab = strchr(p, '\t');
        const char* end = tab ? tab : p + strlen(p);
        int code = -1;
        if (end - p >= 3 && p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') {
            code = 0;
        } else {
            const char* q = p;
            long a, b;
            if (readInt(q, end, &a) && q < end) {
                const char sep = *q++;
                // Only the two leading allele numbers matter; later text in the sample is ignored.
                // "0/0" gives 1, "1|1" gives 2, and both "0/1" and "1/2" give 3.
                if ((sep == '/' || sep == '|') && readInt(q, end, &b)) code = a != b ? 3 : (a == 0 ? 1 : 2);
            }
        }
        codes.push_back(code);
        if (!tab) break;
        p = tab + 1;
    }
}

// True for transitions in either direction, upper-case bases only.
bool isTiPair(char a, char b) {
    return (a == 'A' && b == 'G') || (a == 'G' && b == 'A') || (a == 'C' && b == 'T') || (a == 'T' && b == 'C');
}

// The stratifiers are allocated here and no pointer is kept, so whoever receives the vector must
// release them.
std::vector<VariantEvaluator::Stratifier*> makeStratifiers(const std::vector<std::string>& compNames,
                                                           const std::vector<std::string>& evalNames,
                                                           const std::set<int>& knownComps) {
    return {new CompRod(compNames), new EvalRod(evalNames), new JexlExpression(), new Novelty(knownComps)};
}
