// GVCFtyper sites: the records of one position merged into one site (merged REF and ALTs, the codes of the
// inputs' ALTs, breakend alleles), the samples' values moved onto the merged alleles, the cohort call with the
// allele limit and the spanning deletions, the emit rules, INFO accumulation and the record written.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/Exception.h"
#include "readdata/variant/VariantContext.h"

namespace {

using Event = VCFCache::Event;
// Marks a breakend allele that has no entry in the merged list yet. Read as a signed code it
// equals -1, the code of a spanning deletion, so processSite compares the unsigned flags with this
// constant before it turns them into a code.
constexpr uint32_t kUnmerged = 0xFFFFFFFFu;

bool isNonRef(const Allele& a) { return a.length == 1 && a.bases[0] == (char)kNonRefAlleleCode; }
// The spanning deletion is accepted in both of its forms, the text "*" and the one-byte code.
bool isStar(const Allele& a) { return a.length == 1 && (a.bases[0] == '*' || a.bases[0] == (char)kDeletionAlleleCode); }
bool isCode(const Allele& a) { return a.length == 1 && (unsigned char)a.bases[0] < kSymbolicAlleleCodes; }
// A breakend has its '.' at one end, as in "GA." or ".TG". Codes and "*" are ruled out first, so
// the tests at the two ends apply to base text.
bool isBreakend(const Allele& a) {
    return a.length > 0 && !isCode(a) && !isStar(a) && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}

// One ':'-separated range of a text.
struct Range {
    // Points into the text that was split, so a range is valid as long as that text is, and it has
    // no terminating zero.
    const char* p;
    int n;
};

// A lone "." is the missing value and gives an empty list. An empty text still gives one empty
// range, and so does each empty field: "a::b" gives three ranges with the middle one empty.
void splitRanges(const char* p, const char* end, char sep, std::vector<Range>& out) {
    out.clear();
    if (end - p == 1 && *p == '.') return;
    while (true) {
        const char* s = (const char*)memchr(p, sep, (size_t)(end - p));
        if (!s) {
            out.push_back({p, (int)(end - p)});
            return;
        }
        out.push_back({p, (int)(s - p)});
        p = s + 1;
    }
}

bool isDot(const Range& r) { return r.n == 1 && r.p[0] == '.'; }

// Numbers of a field that is not zero-terminated, read without allocating.
long toLong(const char* p, size_t n) {
    // The copy gives strtol its terminating zero. Text beyond 31 characters is cut, and a field
    // without a number, such as "." or an empty one, reads as 0.
    char buf[32];
    n = std::min(n, sizeof buf - 1);
    memcpy(buf, p, n);
    buf[n] = 0;
    return strtol(buf, nullptr, 10);
}

double toDouble(const char* p, size_t n) {
    char buf[64];
    n = std::min(n, sizeof buf - 1);
    memcpy(buf, p, n);
    buf[n] = 0;
    return strtod(buf, nullptr);
}

// FORMAT keys recognised by the re-mapping, by position.
enum Key { kPL, kAD, kMinDP, kDP, kGT, kSAC, kGQ, kML, kKeys };
// The names and the lengths below are indexed by Key, so the enum and both tables must change
// together.
const char* const kKeyNames[kKeys] = {"PL", "AD", "MIN_DP", "DP", "GT", "SAC", "GQ", "ML"};

const int kKeyLengths[kKeys] = {2, 2, 6, 2, 2, 3, 2, 2};

// The FORMAT column of one record, split into its keys, with the position of each recognised key.
// The keys point into the record's line, so a layout is good while that record is loaded.
struct FormatLayout {
    std::vector<Range> keys;
    int pos[kKeys];
    void read(const Event* e) {
        const char* f = e->column(Event::FORMAT);
        splitRanges(f, f + strlen(f), ':', keys);
        // A position of -1 means the record lacks the key. If a key occurs twice, the first
        // occurrence wins, since a position is filled only while it is negative.
        for (int& p : pos) p = -1;
        for (size_t k = 0; k < keys.size(); ++k)
            for (int i = 0; i < kKeys; ++i)
                if (pos[i] < 0 && keys[k].n == kKeyLengths[i] && memcmp(keys[k].p, kKeyNames[i], (size_t)keys[k].n) == 0)
                    pos[i] = (int)k;
    }
};

// Per-thread scratch that keeps its capacity from record to record. tInts is shared by PL, the GQ
// fallback, AD and SAC in turn, so the numbers of one field must be used before the next one is
// parsed.
thread_local FormatLayout tLayout;
thread_local std::vector<Range> tValues;
thread_local std::vector<int> tInts;
thread_local std::vector<int> tGT;
thread_local std::vector<double> tML;

[[noreturn]] void siteError(const char* what, const char* contig, const Event* e, const std::string& sample) {
    char buf[1024];
    // Positions are 0-based inside the program and 1-based in VCF text, hence the + 1.
    snprintf(buf, sizeof buf, "%s at %s:%u for sample %s\n", what, contig, (unsigned)e->pos + 1, sample.c_str());
    throw RuntimeError(buf);
}

// The sample columns of a record, one call per column: fn(column index, begin, end).
template <class Fn>
void forEachColumn(const Event* e, Fn fn) {
    // A record without sample columns makes no call of fn at all. Otherwise the tabs separate the
    // columns and the terminating zero ends the last one.
    if (!e->hasColumn(Event::SAMPLE)) return;
    const char* c = e->column(Event::SAMPLE);
    for (size_t k = 0;; ++k) {
        const char* tab = strchr(c, '\t');
        const char* end = tab ? tab : c + strlen(c);
        fn(k, c, end);
        if (!tab) return;
        c = tab + 1;
    }
}

// Index of a diploid genotype in VCF order (0/0, 0/1, 1/1, 0/2, ...), whichever allele is given
// first. For alleles 2 and 1 it is 1 + 2 * 3 / 2 = 4.
int diploidIndex(int a, int b) {
    if (a > b) std::swap(a, b);
    return a + b * (b + 1) / 2;
}

}  // namespace

// ---- text splitting -----------------------------------------------------------------------------------------

void parseGenotypeAlleles(const char* text, int length, std::vector<int>& out) {
    // "0/1" and "0|1" both give {0, 1}, and a lone "." gives an empty list. The dots of "./." read
    // as 0, so the list has the right ploidy but looks like a REF call; the caller has to test the
    // text itself for a missing genotype.
    out.clear();
    if (length == 1 && text[0] == '.') return;
    const char* end = text + length;
    const char* p = text;
    // The end itself is included so that an empty last allele is still counted; p = q + 1 then
    // steps past the end and stops the loop.
    while (p <= end) {
        const char* q = p;
        while (q < end && *q != '/' && *q != '|') ++q;
        out.push_back((int)toLong(p, (size_t)(q - p)));
        p = q + 1;
    }
}

void parseIntList(const char* text, int length, std::vector<int>& out) {
    // Empty text and "." give an empty list, which the callers take as "no values". A "." inside a
    // longer list reads as 0 and keeps its place, so the count of entries can still be checked
    // against the alleles.
    out.clear();
    if (length == 0 || (length == 1 && text[0] == '.')) return;
    const char* end = text + length;
    const char* p = text;
    while (p <= end) {
        const char* q = (const char*)memchr(p, ',', (size_t)(end - p));
        if (!q) q = end;
        char buf[32];
        size_t n = std::min((size_t)(q - p), sizeof buf - 1);
        memcpy(buf, p, n);
        buf[n] = 0;
        out.push_back((int)strtol(buf, nullptr, 10));
        p = q + 1;
    }
}

// ---- SiteInput ----------------------------------------------------------------------------------------------

void GVCFtyper::SiteInput::setRecord(const VCFCache::Event* e) {
    // A reference block is offered again at each position it covers, so its ALTs are split once
    // and kept. The codes in the flags belong to a single site and are cleared. Records are told
    // apart by address, which is why the shard engine calls reset() after it has loaded new
    // events.
    if (e == record) {
        for (Allele& a : alts) a.flags = 0;
        return;
    }
    alts.clear();
    record = e;
    if (!e) return;
    ref = e->column(Event::REF);
    // The columns are one separator apart, which the - 1 takes off: REF at offset 20 and ALT at
    // offset 23 give a REF of 2 bases.
    refLength = (int)(e->start[Event::ALT] - e->start[Event::REF]) - 1;
    if (!e->hasColumn(Event::ALT)) return;
    const char* a = e->column(Event::ALT);
    const size_t n = strlen(a);
    // An ALT of "." means the record has no alternative allele, so the list stays empty.
    if (n == 1 && a[0] == '.') return;
    const char* end = a + n;
    while (true) {
        const char* comma = (const char*)memchr(a, ',', (size_t)(end - a));
        const char* stop = comma ? comma : end;
        const int len = (int)(stop - a);
        // Each ALT takes one of three forms: "*" becomes the shared spanning-deletion allele, a
        // name in angle brackets becomes a one-byte code, and other text stays a pointer into the
        // record's line.
        if (len == 1 && a[0] == '*')
            alts.push_back(SPANNING_DELETION_ALLELE);
        else if (len > 2 && a[0] == '<' && a[len - 1] == '>')
            alts.emplace_back(lookupSymbolicAllele(a, len), 1);
        else
            alts.emplace_back(a, len);
        if (!comma) break;
        a = comma + 1;
    }
    for (Allele& x : alts) x.flags = 0;
}

// Forgets the record, so that the next setRecord splits its ALTs afresh even if a new event lies
// at the same address as the old one.
void GVCFtyper::SiteInput::reset() {
    if (record) {
        record = nullptr;
        alts.clear();
    } else {
        for (Allele& a : alts) a.flags = 0;
    }
}

void remapLikelihoods(const std::vector<int>& map, const std::vector<int>& pl, int ploidy, std::vector<double>& out,
                      GenotypeIndex& merged, GenotypeIndex& input) {
    // map[i] is the input allele that stands for merged allele i, and pl is in the input's
    // genotype order. With map {0, 2, 1}, merged genotype 1/2 reads input genotype 2/1, which is
    // PL entry 4. Each PL is turned into log10 by the factor -0.1.
    const int n = (int)map.size();
    out.clear();
    out.reserve(GenotypeIndex::genotypeCount(ploidy, n));
    // Diploid genotypes have a closed index, so the common case needs no genotype walk. The loops
    // run in VCF order, the same order that merged.next() gives for other ploidies.
    if (ploidy == 2) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) out.push_back(-0.1 * pl[(size_t)diploidIndex(map[(size_t)j], map[(size_t)i])]);
        return;
    }
    merged.counts.assign((size_t)n, 0);
    merged.first(ploidy);
    do {
        // The caller must have sized input.counts to the input's allele count, because only the
        // values are set here.
        std::fill(input.counts.begin(), input.counts.end(), 0);
        // Counts are added, not assigned, as several merged alleles can share one input allele: at
        // ploidy 3, merged counts {1, 1, 1} with map {0, 2, 2} become input counts {1, 0, 2}.
        for (int i = 0; i < n; ++i)
            if (merged.counts[(size_t)i]) input.counts[(size_t)map[(size_t)i]] += merged.counts[(size_t)i];
        input.recalc();
        out.push_back(-0.1 * pl[(size_t)input.index]);
    } while (merged.next());
}

double GVCFtyper::SiteInput::remapSampleValues(const char* contig, const std::vector<int>& sampleMap,
                                               std::vector<int>& alleleMap, std::vector<int>& scratch,
                                               std::vector<GenotypeLikelihoods>& gls, std::vector<SampleData>& data,
                                               const std::vector<std::string>& names, int mergedAlts) {
    // Needs a record and the allele codes of processSite's step 4: above 0 is the 1-based merged
    // ALT, 0 is NON_REF, -1 is the spanning deletion and -2 is an allele without a merged entry.
    // The result is the sum over the samples of their hom-REF scores, which serves as QUAL when
    // the inputs' own calls are used.
    const int A = (int)alts.size();
    const int last = mergedAlts;  // the merged "*" when present
    int nonRef = 0;
    for (int j = 0; j < A; ++j)
        if (code((size_t)j) == 0 && isNonRef(alts[(size_t)j])) {
            nonRef = j + 1;
            break;
        }
    // Merged ALTs that this input does not list take the values of its NON_REF allele, or of REF
    // if it has none. With input ALTs T, NON_REF and merged ALTs G, T, "*", the map becomes {0, 2,
    // 1, 2}.
    alleleMap.assign((size_t)mergedAlts + 1, nonRef);
    alleleMap[0] = 0;
    int stars = 0;
    scratch.clear();  // the input ALTs (1-based) coded -1
    for (int j = 0; j < A; ++j) {
        const int c = code((size_t)j);
        if (c > 0 && c <= mergedAlts) {
            alleleMap[(size_t)c] = j + 1;
        } else if (c == -1) {
            // There is one merged "*" for possibly many deletions of this input. The first one
            // stands for it until a sample's PLs choose a better one below.
            if (stars++ == 0) alleleMap[(size_t)last] = j + 1;
            scratch.push_back(j + 1);
        }
    }
    FormatLayout& layout = tLayout;
    layout.read(record);
    const int* pos = layout.pos;
    std::vector<Range>& values = tValues;
    double total = 0;
    thread_local GenotypeIndex mergedIndex, inputIndex;
    // Both indexes are sized once per record, one to the merged alleles and the other to the
    // input's, as remapLikelihoods expects.
    mergedIndex.counts.assign(alleleMap.size(), 0);
    inputIndex.counts.assign((size_t)A + 1, 0);
    forEachColumn(record, [&](size_t k, const char* begin, const char* end) {
        // A column beyond the map, or one mapped to a negative index, belongs to no output sample.
        if (k >= sampleMap.size() || sampleMap[k] < 0) return;
        const size_t s = (size_t)sampleMap[k];
        const std::string& name = names[s];
        splitRanges(begin, end, ':', values);
        // Fewer values than keys are accepted, as VCF allows trailing fields to be left out;
        // value() then returns null for the keys that have none.
        if (values.size() > layout.keys.size()) siteError("FORMAT column corrupted", contig, record, name);
        auto value = [&](int key) -> const Range* {
            int p = pos[key];
            return p >= 0 && (size_t)p < values.size() ? &values[(size_t)p] : nullptr;
        };
        SampleData& d = data[s];
        GenotypeLikelihoods& g = gls[s];
        double refScore = 0;
        const Range* gt = value(kGT);
        // Without a GT the ploidy stays 0, which skips PL, GQ and ML, whose lengths depend on it.
        // The depths and the carried fields are still read.
        int ploidy = 0;
        if (gt) {
            parseGenotypeAlleles(gt->p, gt->n, tGT);
            // A lone "." parses to an empty list but stands for one missing allele, so it counts
            // as haploid.
            ploidy = isDot(*gt) ? 1 : (int)tGT.size();
            // A genotype that starts with '.' leaves the counts empty. That emptiness later tells
            // the ML branch that it may fill them.
            if (!(gt->n > 0 && gt->p[0] == '.')) {
                d.counts.assign((size_t)mergedAlts + 1, 0);
                for (int a : tGT) {
                    // Alleles with code 0 or -2, and numbers outside the record's list, count as
                    // REF; spanning deletions count in the last slot.
                    int c = a > 0 && a <= A ? code((size_t)a - 1) : 0;
                    d.counts[(size_t)(c == -1 ? last : (c > 0 ? c : 0))] += 1;
                }
            }
        }
        g.ploidy = ploidy;
        // The number of genotypes over REF and the A input ALTs, which is 6 for a diploid sample
        // with two ALTs. PL and ML must both have this length, or their entries would be read for
        // the wrong genotypes.
        const uint64_t genotypes = ploidy ? GenotypeIndex::genotypeCount(ploidy, A + 1) : 0;
        if (ploidy) {
            const Range* pl = value(kPL);
            if (pl) {
                parseIntList(pl->p, pl->n, tInts);
                if (!tInts.empty()) {
                    if (tInts.size() != genotypes) siteError("Inconsistent PL length", contig, record, name);
                    // Among several deletions of this input, the one whose homozygous genotype has
                    // the lowest PL represents "*" for this sample. The AD and SAC below then
                    // follow the same choice.
                    if (stars > 1) {
                        int best = -1;
                        for (int j : scratch) {
                            // Index of the homozygous genotype of allele j, the last one that uses
                            // alleles 0 to j: for ploidy 2 and j = 2 it is C(4, 2) - 1 = 5.
                            size_t hom = (size_t)GenotypeIndex::binomial(j + ploidy, ploidy) - 1;
                            if (best < 0 || tInts[hom] < tInts[(size_t)GenotypeIndex::binomial(best + ploidy, ploidy) - 1])
                                best = j;
                        }
                        alleleMap[(size_t)last] = best;
                    }
                    remapLikelihoods(alleleMap, tInts, ploidy, g.log10Likelihoods, mergedIndex, inputIndex);
                    // PL entry 0 is the hom-REF genotype. It is saved now because tInts is
                    // overwritten further down.
                    refScore = tInts[0];
                }
            }
            const Range* gq = value(kGQ);
            // The GQ stands for REF against the first ALT only: records with more ALTs get no likelihoods.
            if (ploidy == 2 && g.log10Likelihoods.empty() && gq && !isDot(*gq) && A == 1) {
                // Builds a PL triple from the GQ: a GQ of 30 gives {0, 30, 300} for 0/0, 0/1 and
                // 1/1. Hom-REF is the best genotype by construction, so its score is 0.
                int q = (int)toLong(gq->p, (size_t)gq->n);
                tInts.assign({0, q, 10 * q});
                remapLikelihoods(alleleMap, tInts, ploidy, g.log10Likelihoods, mergedIndex, inputIndex);
                d.gq = -2;
                refScore = 0;
            }
            const Range* ml = value(kML);
            // ML is read as one probability per genotype, and its scores replace those taken from
            // PL or GQ above.
            if (ml && !isDot(*ml)) {
                tML.clear();
                const char* p = ml->p;
                const char* e = ml->p + ml->n;
                while (p <= e) {
                    const char* q = (const char*)memchr(p, ',', (size_t)(e - p));
                    if (!q) q = e;
                    tML.push_back(toDouble(p, (size_t)(q - p)));
                    p = q + 1;
                }
                if (tML.size() != genotypes) siteError("Inconsistent ML length", contig, record, name);
                // R collects the probability that none of the merged ALTs explains the sample:
                // hom-REF plus each genotype that holds an allele coded -2. The best genotype is
                // sought among the rest, hom-REF included.
                double R = tML[0], best = -INFINITY;
                std::vector<int> bestCounts;
                // Restarts the walk, since remapLikelihoods may have left the index elsewhere. The
                // genotypes then come in the order of the ML list, with gi counting along.
                inputIndex.first(ploidy);
                size_t gi = 0;
                do {
                    bool na = false;
                    for (int j = 0; j < A; ++j)
                        if (inputIndex.counts[(size_t)j + 1] > 0 && code((size_t)j) == -2) na = true;
                    if (na) {
                        R += tML[gi];
                    } else if (tML[gi] > best) {
                        best = tML[gi];
                        bestCounts.assign(inputIndex.counts.begin(), inputIndex.counts.end());
                    }
                    ++gi;
                } while (inputIndex.next());
                refScore = -10 * std::log10(std::max(1e-4, R));
                // Phred scale with a floor of 1e-4 on the error, so the value stops at 40. A best
                // probability of 0.99 gives 20.
                d.gq = (int)std::lround(-10 * std::log10(std::max(1e-4, 1 - best)));
                // A called GT has filled the counts already and keeps priority; the best ML
                // genotype stands in when the GT was missing.
                if (d.counts.empty() && !bestCounts.empty()) {
                    d.counts.assign((size_t)mergedAlts + 1, 0);
                    d.counts[0] += bestCounts[0];
                    for (int j = 0; j < A; ++j) {
                        int c = code((size_t)j);
                        d.counts[(size_t)(c == -1 ? last : (c > 0 ? c : 0))] += bestCounts[(size_t)j + 1];
                    }
                }
            }
        }
        const Range* dp = value(kDP);
        if (dp && !isDot(*dp)) d.depth = (int)toLong(dp->p, (size_t)dp->n);
        // Read after DP so that it takes precedence: DP 35 with MIN_DP 28 gives a depth of 28.
        const Range* minDp = value(kMinDP);
        if (minDp && !isDot(*minDp))
            d.depth = (int)toLong(minDp->p, (size_t)minDp->n);
        const Range* ad = value(kAD);
        if (ad) {
            parseIntList(ad->p, ad->n, tInts);
            if (!tInts.empty()) {
                if ((int)tInts.size() != A + 1) siteError("Inconsistent AD length", contig, record, name);
                d.ad.resize(alleleMap.size());
                // Reorders the depths to the merged alleles: AD 20,7,1 with map {0, 2, 1} becomes
                // 20,1,7.
                for (size_t i = 0; i < alleleMap.size(); ++i) d.ad[i] = tInts[(size_t)alleleMap[i]];
            }
        }
        const Range* sac = value(kSAC);
        if (sac) {
            parseIntList(sac->p, sac->n, tInts);
            if (!tInts.empty()) {
                // SAC holds two numbers per allele, so allele i owns entries 2i and 2i + 1, and
                // each pair moves as a whole.
                if ((int)tInts.size() != 2 * (A + 1)) siteError("Inconsistent SAC length", contig, record, name);
                d.sac.resize(2 * alleleMap.size());
                for (size_t i = 0; i < alleleMap.size(); ++i) {
                    d.sac[2 * i] = tInts[2 * (size_t)alleleMap[i]];
                    d.sac[2 * i + 1] = tInts[2 * (size_t)alleleMap[i] + 1];
                }
            }
        }
        for (size_t k2 = 0; k2 < values.size(); ++k2) {
            const int kk = (int)k2;
            // These fields are left out because their numbers refer to the input's alleles or have
            // been taken over above. MIN_DP is not in the list: it sets the depth and is also
            // carried under its own key. ML is carried with a mark, so that the writer reorders it
            // by genotype.
            if (kk == pos[kPL] || kk == pos[kAD] || kk == pos[kDP] || kk == pos[kGT] || kk == pos[kSAC] ||
                kk == pos[kGQ])
                continue;
            if (isDot(values[k2])) continue;
            const Range& key = layout.keys[k2];
            // Stores offsets into the record's line, not copies. The line must therefore stay
            // loaded until writeSampleFormats has run for this site.
            d.carried.push_back({values[k2].n, (int)(values[k2].p - record->line), key.n, (int)(key.p - record->line),
                                 record->line, kk == pos[kML]});
        }
        total += refScore;
    });
    return total;
}

void GVCFtyper::SiteInput::scoreAlleles(const char* contig, const std::vector<int>& sampleMap,
                                        std::vector<int>& scores, std::vector<int>& scratch,
                                        const std::vector<std::string>& names) {
    const int A = (int)alts.size();
    // scores has one slot per merged ALT plus slot 0, which is left untouched. Lower is better:
    // each sample adds the PL of its best ALT genotype minus the PL of hom-REF. PLs 50,0,60 add
    // -50 to the ALT, and an ALT without support stays at 0.
    const int M = (int)scores.size() - 1;
    FormatLayout& layout = tLayout;
    layout.read(record);
    std::vector<Range>& values = tValues;
    // The merged ALT that each input allele counts toward (0: none).
    scratch.assign((size_t)A + 1, 0);
    std::vector<char> has((size_t)M + 1, 0);
    std::vector<int> stars;
    for (int j = 0; j < A; ++j) {
        int c = code((size_t)j);
        if (c > 0) {
            scratch[(size_t)j + 1] = c;
            has[(size_t)c] = 1;
        } else if (c == -1) {
            stars.push_back(j + 1);
        }
    }
    forEachColumn(record, [&](size_t k, const char* begin, const char* end) {
        if (k >= sampleMap.size() || sampleMap[k] < 0) return;
        splitRanges(begin, end, ':', values);
        auto value = [&](int key) -> const Range* {
            int p = layout.pos[key];
            return p >= 0 && (size_t)p < values.size() ? &values[(size_t)p] : nullptr;
        };
        const Range* gt = value(kGT);
        const Range* pl = value(kPL);
        // A sample without a GT or PLs has no say in which ALTs are kept.
        if (!gt || !pl || isDot(*pl) || pl->n == 0) return;
        parseGenotypeAlleles(gt->p, gt->n, tGT);
        const int ploidy = isDot(*gt) ? 1 : (int)tGT.size();
        parseIntList(pl->p, pl->n, tInts);
        if (tInts.size() != GenotypeIndex::genotypeCount(ploidy, A + 1))
            siteError("Inconsistent PL length", contig, record, names[(size_t)sampleMap[k]]);
        // Copied for each sample, since the choice of the best deletion and the use of NON_REF
        // below are made per sample.
        std::vector<int> toward(scratch);
        std::vector<char> had(has);
        if (!stars.empty()) {
            int best = stars[0];
            for (int j : stars)
                if (tInts[(size_t)GenotypeIndex::binomial(j + ploidy, ploidy) - 1] <
                    tInts[(size_t)GenotypeIndex::binomial(best + ploidy, ploidy) - 1])
                    best = j;
            // The merged "*" is the last ALT, number M. Other deletions of this input keep 0, so
            // they earn no score.
            toward[(size_t)best] = M;
            had[(size_t)M] = 1;
        }
        // NON_REF can support one merged ALT that this input does not list, and the first such ALT
        // gets it. If the input lists them all, -1 bars each genotype that contains NON_REF from
        // being chosen.
        int missing = 0;
        for (int n = 1; n <= M && !missing; ++n)
            if (!had[(size_t)n]) missing = n;
        bool nonRefUsable = missing > 0;
        for (int j = 0; j < A; ++j)
            if (code((size_t)j) == 0 && isNonRef(alts[(size_t)j])) toward[(size_t)j + 1] = nonRefUsable ? missing : -1;
        GenotypeIndex g(A + 1);
        g.first(ploidy);
        size_t gi = 0, chosen = 0;
        bool found = false;
        do {
            bool counts = false, excluded = false;
            for (int a = 1; a <= A; ++a) {
                if (!g.counts[(size_t)a]) continue;
                if (toward[(size_t)a] > 0) counts = true;
                if (toward[(size_t)a] < 0) excluded = true;
            }
            // The genotype must hold a counted ALT and beat hom-REF strictly; among equal PLs the
            // earliest genotype stays chosen.
            if (counts && !excluded && tInts[gi] < tInts[0] && (!found || tInts[gi] < tInts[chosen])) {
                chosen = gi;
                found = true;
            }
            ++gi;
        } while (g.next());
        if (!found) return;
        // Only the number of the best genotype was kept, so the walk is repeated up to it to get
        // its allele counts back.
        g.first(ploidy);
        for (size_t i = 0; i < chosen; ++i) g.next();
        // Two input alleles can count toward the same merged ALT; the mark keeps a sample from
        // scoring that ALT twice.
        std::vector<char> added((size_t)M + 1, 0);
        for (int a = 1; a <= A; ++a) {
            int t = toward[(size_t)a];
            if (g.counts[(size_t)a] && t > 0 && !added[(size_t)t]) {
                added[(size_t)t] = 1;
                scores[(size_t)t] += tInts[chosen] - tInts[0];
            }
        }
    });
}

// ---- breakends ----------------------------------------------------------------------------------------------

bool mergeBndHap(Allele& a, Allele& b, std::string& aHap, std::string& bHap, const GVCFtyper::Param& param) {
    // Tries to fold breakend a into the merged breakend b. a must not be the longer one, because
    // its bases are compared with one end of b's; mergeBreakends ensures this by going from long
    // to short. On success a takes over b's text and flags, and b's haplotype may be shortened to
    // the part both share.
    if (a.length > b.length) throw RuntimeError("a.len <= b.len");
    const bool aRight = a.bases[a.length - 1] == '.', bRight = b.bases[b.length - 1] == '.';
    const bool aLeft = a.bases[0] == '.', bLeft = b.bases[0] == '.';
    if (aRight && bRight && memcmp(a.bases, b.bases, (size_t)a.length - 1) == 0) {
        // Both alleles end in '.', and the bases before a's dot begin b's, as "GA." does for
        // "GATT.". A haplotype here has the form bases, '|', CIGAR, and the bases are compared
        // backwards from the bar, which is why both bars are required.
        size_t barA = aHap.find('|'), barB = bHap.find('|');
        if (barA == std::string::npos || barB == std::string::npos) return false;
        size_t pa = barA, pb = barB;
        do {
            if (pa == 0 || pb == 0) break;
            --pa;
            --pb;
        } while (aHap[pa] == bHap[pb]);
        const size_t k = pb;
        const int m = (int)(barB - k);
        if (m < param.min_bndhap_match) return false;
        if (k != 0) {
            // The CIGAR is clipped before bHap is cut, as k and barB are offsets into the uncut
            // string. Its query covers the haplotype's bases and then b.length - 2 bases of the
            // allele.
            Cigar cigar = parseCigar(bHap.substr(barB + 1));
            cigar.clipToQuery((int)k, (int)barB + b.length - 2);
            bHap = bHap.substr(k, barB - k) + "|" + cigar.toString();
        }
    } else if (aLeft && bLeft &&
               memcmp(a.bases + 1, b.bases + b.length - (a.length - 1), (size_t)a.length - 1) == 0) {
        // Mirror case: both alleles start with '.', and a's bases end b's, as ".TG" does for
        // ".ACTG". The haplotypes are compared from their first base, and a string without a bar
        // counts as bases throughout.
        size_t barA = aHap.find('|'), barB = bHap.find('|');
        const size_t la = barA == std::string::npos ? aHap.size() : barA;
        const size_t lb = barB == std::string::npos ? bHap.size() : barB;
        size_t m = 0;
        while (m < la && m < lb && aHap[m] == bHap[m]) ++m;
        if ((int)m < param.min_bndhap_match) return false;
        if (m < lb) {
            Cigar cigar = parseCigar(barB == std::string::npos ? std::string() : bHap.substr(barB + 1));
            // Here the allele's b.length - 2 bases come first in the CIGAR's query, so the clip
            // keeps those plus the m shared haplotype bases.
            cigar.clipToQuery(0, b.length - 2 + (int)m);
            bHap = bHap.substr(0, m) + "|" + cigar.toString();
        }
    } else {
        return false;
    }
    a.bases = b.bases;
    a.length = b.length;
    // b's flags hold its index in the merged list, so this copy is what gives a its place there.
    a.flags = b.flags;
    aHap.clear();
    return true;
}

void GVCFtyper::Engine::mergeBreakends(std::vector<SiteInput>& in, Locus pos) {
    // Runs while the merged list is still empty, so that the breakends get its first entries and
    // bndHaps lines up with them index by index.
    bndScratch.clear();
    for (SiteInput& s : in) {
        if (!s.record || (Locus)s.record->pos != pos) continue;
        for (size_t j = 0; j < s.alts.size(); ++j)
            if (isBreakend(s.alts[j])) {
                s.alts[j].flags = kUnmerged;
                // Keeps pointers into the inputs' ALT lists, so those lists must not grow or
                // shrink until this method is done.
                bndScratch.push_back({&s.alts[j], j, s.record});
            }
    }
    if (bndScratch.empty()) return;
    std::vector<size_t> order(bndScratch.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Longest first, as mergeBndHap requires. Equal lengths are ordered by descending index, which
    // makes the order, and with it the merged list, fully determined.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        if (bndScratch[x].allele->length != bndScratch[y].allele->length)
            return bndScratch[x].allele->length > bndScratch[y].allele->length;
        return x > y;
    });
    std::string aHap;
    for (size_t o : order) {
        Allele& a = *bndScratch[o].allele;
        const size_t column = bndScratch[o].column;
        aHap.clear();
        for (VCFFieldIterator it(bndScratch[o].record, -1); it.valid(); it.next()) {
            if (it.keyLength != 6 || memcmp(it.key, "BNDHAP", 6) != 0 || !it.value) continue;
            std::vector<Range> parts;
            splitRanges(it.value, it.value + it.valueLength, ',', parts);
            // BNDHAP has one entry per ALT, so the allele's own column picks its haplotype; a list
            // that is too short leaves the allele without one.
            if (parts.size() > column) {
                aHap.assign(parts[column].p, (size_t)parts[column].n);
                // "." is VCF's missing value: the allele has no haplotype string.
                if (aHap == ".") aHap.clear();
                break;
            }
        }
        bool merged = false;
        for (size_t b = 0; b < mergedAlts.size() && !merged; ++b)
            merged = mergeBndHap(a, mergedAlts[b], aHap, bndHaps[b], *param);
        if (!merged && !aHap.empty()) {
            // The 0-based index is stored before the push, so the merged copy carries it too and
            // hands it on to later alleles. An allele that neither merges nor has a haplotype
            // keeps kUnmerged and ends up with code -2.
            a.flags = (uint32_t)mergedAlts.size();
            mergedAlts.push_back(a);
            bndHaps.push_back(aHap);
        }
    }
}

// ---- the allele limit ---------------------------------------------------------------------------------------

bool GVCFtyper::Engine::pruneAlleles(const char* contig, std::vector<SiteInput>& in) {
    // The caller ensures that there are more merged ALTs than the limit and that the limit is at
    // least 1; the nth_element below depends on both.
    const size_t M = mergedAlts.size();
    const size_t keep = (size_t)param->max_alt_alleles;
    scores.assign(M + 1, 0);
    for (size_t i = 0; i < in.size(); ++i)
        if (in[i].record) in[i].scoreAlleles(contig, (*sampleMaps)[i], scores, scratch, *samples);
    std::vector<int> sorted(scores.begin() + 1, scores.end());
    std::nth_element(sorted.begin(), sorted.begin() + (long)keep - 1, sorted.end());
    // The score of the last ALT that still fits. ALTs below it are kept outright, and those equal
    // to it share the remaining places in list order. With a limit of 2 and scores -50, 0, 0, v is
    // 0, one ALT is below it and one place is left, so ALTs 1 and 2 stay.
    const int v = sorted[keep - 1];
    size_t below = 0;
    for (size_t n = 1; n <= M; ++n) below += scores[n] < v ? 1 : 0;
    size_t equalRoom = keep - below;
    std::vector<int> renumber(M + 1, -2);
    size_t next = 0;
    for (size_t n = 1; n <= M; ++n) {
        bool kept = scores[n] < v || (scores[n] == v && equalRoom > 0 && (equalRoom--, true));
        if (!kept) continue;
        // The kept ALTs move down in place. next cannot overtake n, so no entry is overwritten
        // before it is read, and the haplotypes move along to stay parallel.
        renumber[n] = (int)++next;
        mergedAlts[next - 1] = mergedAlts[n - 1];
        bndHaps[next - 1] = bndHaps[n - 1];
    }
    // If old ALT M survived, it is now the last entry, so the merged "*" stays in the final place
    // that code -1 refers to.
    const bool starKept = renumber[M] > 0 && isStar(mergedAlts[next - 1]);
    mergedAlts.resize(next);
    bndHaps.resize(next);
    for (SiteInput& s : in)
        for (Allele& a : s.alts) {
            // Codes are translated to the new numbers, and ALTs that were dropped become -2.
            // Without a "*" the code -1 would point at whatever ALT is now last, so it becomes -2
            // as well.
            int c = (int32_t)a.flags;
            if (c > 0)
                a.flags = (uint32_t)renumber[(size_t)c];
            else if (c == -1 && !starKept)
                a.flags = (uint32_t)-2;
        }
    return starKept;
}

// ---- the cohort call ----------------------------------------------------------------------------------------

int GVCFtyper::Engine::callSite(const char* contig, Locus pos, const Allele& ref, std::vector<Allele>& alts,
                                std::vector<GenotypeLikelihoods>& likelihoods, double& qual, bool snp) {
    int n = computeAlleleCounts(ref, alts, likelihoods, qual, emitMode, callConf, emitConf, genotypeModel, snp);
    // Without a called ALT there is no deletion to record and no "*" to check.
    if (n <= 0) return n;
    bool covered = false;
    for (auto it = deletions.begin(); it != deletions.end();) {
        // Ends are exclusive: a deletion whose end equals pos no longer covers it and is dropped.
        if (it->end <= (int)pos) {
            it = deletions.erase(it);
            continue;
        }
        // A deletion that starts at this position belongs to the site itself; a "*" needs one that
        // started earlier.
        if (it->start < (int)pos) {
            covered = true;
            break;
        }
        ++it;
    }
    for (Allele& a : alts) {
        if (a.length == 0) continue;
        if (isStar(a)) {
            // A "*" stands only if a deletion called at an earlier site reaches this position.
            // Otherwise it is removed by setting its length to 0, the mark for a dropped ALT that
            // the later steps skip.
            if (!covered) {
                a.length = 0;
                --n;
            }
        } else if (!isCode(a) && a.length < ref.length) {
            // Bases shared at the right end are not deleted, so they shorten the span. REF "CATG"
            // with ALT "CG" at position 100 shares one base, which gives the interval 100 to 103.
            int k = 0;
            while (k < a.length - 1 && a.bases[a.length - 1 - k] == ref.bases[ref.length - 1 - k]) ++k;
            deletions.push_back({contig, (int)pos, (int)pos + ref.length - k});
        }
    }
    // If the uncovered "*" was the sole ALT called, the site falls back to a reference call (-1)
    // in modes 1 and 2 and to nothing in the others.
    if (n == 0) n = emitMode == 1 || emitMode == 2 ? -1 : 0;
    return n;
}

// ---- the site -----------------------------------------------------------------------------------------------

Annotator::RawData* GVCFtyper::Engine::accumulator(const char* key, size_t length) {
    // The list is searched by raw bytes first, so a key seen before needs no string. The map owns
    // the accumulators, which the destructor deletes; the list only points to them.
    for (const auto& a : accumulatorList)
        if (a.first.size() == length && memcmp(a.first.data(), key, length) == 0) return a.second;
    infoKey.assign(key, length);
    auto slot = accumulators.find(infoKey);
    if (slot == accumulators.end()) {
        AnnotatorBuilder* b = selectAnnotatorBuilder(true, infoKey, algo);
        // A key without an annotator of its own is summarised by its median.
        slot = accumulators.emplace(infoKey, b ? b->newRawData(infoKey) : MedianRawData::create(infoKey)).first;
    }
    accumulatorList.emplace_back(infoKey, slot->second);
    return slot->second;
}

void GVCFtyper::Engine::accumulateInfo(const SiteInput& in, Locus pos, int depthSum, const std::vector<int>& map) {
    // A record that merely covers the position adds its DP and nothing else, because its other
    // INFO values describe the site where it starts.
    const bool starts = (Locus)in.record->pos == pos;
    bool sawDP = false;
    for (VCFFieldIterator it(in.record, -1); it.valid(); it.next()) {
        if (!it.value || it.valueLength == 0) continue;
        const size_t kl = (size_t)it.keyLength;
        if (starts) {
            bool skip = false;
            // These keys are not accumulated; BNDHAP, for one, is written by processSite from the
            // merged haplotypes.
            for (const char* s : {"END", "DB", "BNDHAP"})
                if (kl <= strlen(s) && memcmp(s, it.key, kl) == 0) skip = true;
            if (skip) continue;
        } else if (kl != 2 || memcmp(it.key, "DP", 2) != 0) {
            continue;
        }
        Annotator::RawData* raw = accumulator(it.key, kl);
        if (!raw) continue;
        raw->accumulate(map, it.value, (size_t)it.valueLength);
        if (kl == 2 && memcmp(it.key, "DP", 2) == 0) sawDP = true;
    }
    // An input without a DP in its INFO counts with the sum of its samples' depths, which is why
    // writeSampleFormats has to run first.
    if (!sawDP) {
        Annotator::RawData* raw = accumulator("DP", 2);
        if (raw) {
            char buf[16];
            const size_t len = (size_t)(std::to_chars(buf, buf + sizeof buf, depthSum).ptr - buf);
            raw->accumulate(map, buf, len);
        }
    }
}

int GVCFtyper::Engine::writeSampleFormats(const SiteInput& in, size_t input) {
    const std::vector<int>& sampleMap = (*sampleMaps)[input];
    const std::vector<int>& map = alleleMaps[input];
    static const std::string kDPKey("DP"), kADKey("AD"), kSACKey("SAC");
    // Sums the depths of this input's samples for accumulateInfo. The method relies on the allele
    // map and sample data that remapSampleValues filled for the same site.
    int total = 0;
    for (size_t k = 0; k < sampleMap.size(); ++k) {
        if (sampleMap[k] < 0) continue;
        const size_t s = (size_t)sampleMap[k];
        const std::string& name = (*samples)[s];
        SampleData& d = sampleData[s];
        // The sample's keys, found once and made only when a value is written (as formatValues would).
        VariantContext::KeyValues* keys = nullptr;
        auto values = [&](const std::string& key) -> VariantContext::Values& {
            if (!keys) keys = &record.sampleValues(name);
            return (*keys)[key];
        };
        if (d.depth >= 0) {
            VariantContext::appendNumber(values(kDPKey), (long long)d.depth);
            // Without an AD the whole depth is put on REF: a depth of 30 with two ALTs is written
            // as 30,0,0.
            if (d.ad.empty()) {
                d.ad.assign(map.size(), 0);
                d.ad[0] = d.depth;
            }
            total += d.depth;
        }
        // The REF's entry is always written, so the lists are made only when there are values.
        VariantContext::Values* ad = d.ad.empty() ? nullptr : &values(kADKey);
        VariantContext::Values* sac = d.sac.empty() ? nullptr : &values(kSACKey);
        for (size_t i = 0; i < map.size(); ++i) {
            // ALTs that the call dropped have length 0 and are skipped, so the lists keep one
            // entry per written allele. Entry 0 is REF, hence the i - 1.
            if (i > 0 && mergedAlts[i - 1].length == 0) continue;
            if (ad) VariantContext::appendNumber(*ad, (long long)d.ad[i]);
            if (sac) {
                VariantContext::appendNumber(*sac, (long long)d.sac[2 * i]);
                VariantContext::appendNumber(*sac, (long long)d.sac[2 * i + 1]);
            }
        }
        for (const SampleData::Carried& c : d.carried) {
            std::string& key = carriedKey;
            key.assign(c.text + c.keyOffset, (size_t)c.keyLength);
            // As "%.*s" writes a range: up to its first zero byte.
            auto text = [](const char* p, int n) { return std::string(p, strnlen(p, (size_t)n)); };
            // Other carried fields are copied as one text, without any reordering by allele.
            if (!c.ml) {
                values(key).push_back(text(c.text + c.valueOffset, c.valueLength));
                continue;
            }
            std::vector<Range> parts;
            splitRanges(c.text + c.valueOffset, c.text + c.valueOffset + c.valueLength, ',', parts);
            const int ploidy = gls[s].ploidy;
            auto put = [&](size_t idx) {
                if (idx < parts.size()) values(key).push_back(text(parts[idx].p, parts[idx].n));
            };
            // ML has one value per genotype, so it is picked anew for the genotypes of the
            // remaining alleles: one per allele for haploid samples and each pair j <= i for
            // diploid ones. Other ploidies get no ML values.
            for (size_t i = 0; i < map.size(); ++i) {
                if (i > 0 && mergedAlts[i - 1].length == 0) continue;
                if (ploidy == 1) {
                    put((size_t)map[i]);
                } else if (ploidy == 2) {
                    for (size_t j = 0; j <= i; ++j) {
                        if (j > 0 && mergedAlts[j - 1].length == 0) continue;
                        put((size_t)diploidIndex(map[j], map[i]));
                    }
                }
            }
        }
    }
    return total;
}

void GVCFtyper::Engine::processSite(const char* contig, Locus pos, std::vector<SiteInput>& in, Locus winStart,
                                    Locus winEnd, const std::vector<char>& bases,
                                    const std::vector<const VCFCache::Event*>& known) {
    // The bounds are tested before the subtraction, which is unsigned and would wrap for a
    // position left of the window.
    if (pos < winStart || pos >= winEnd || pos - winStart >= bases.size()) return;
    // 1. Breakend alleles come first in the merged list.
    mergedAlts.clear();
    bndHaps.clear();
    mergeBreakends(in, pos);
    const char* refBase = &bases[pos - winStart];
    // 2. The merged REF: the longest REF of the records that start here.
    Allele ref(refBase, 1);
    // L stays 0 if no record starts here, and the merged REF is then the single reference base.
    int L = 0;
    for (const SiteInput& s : in)
        if (s.record && (Locus)s.record->pos == pos) L = std::max(L, s.refLength);
    for (const SiteInput& s : in) {
        if (!s.record || (Locus)s.record->pos != pos || s.refLength != L) continue;
        for (const Allele& a : s.alts)
            if (!isNonRef(a) && !isStar(a)) {
                // The text comes from a record with a concrete ALT. If no record of length L has
                // one, the reference window supplies the bases below, cut off where the window
                // ends.
                ref = Allele(s.ref, L);
                break;
            }
    }
    if (ref.length < L) ref = Allele(refBase, (int)std::min<size_t>((size_t)L, bases.size() - (pos - winStart)));
    // 3. Bytes for the ALTs lengthened to the merged REF, and the spanning-deletion candidates.
    size_t need = 0;
    // This pass must apply the same conditions as step 4. The buffer is sized once because merged
    // ALTs point into it, and growing it later would leave them dangling.
    int candidates = 0;
    for (const SiteInput& s : in) {
        if (!s.record) continue;
        const bool starts = (Locus)s.record->pos == pos;
        for (const Allele& a : s.alts) {
            if (isNonRef(a)) continue;
            if (starts) {
                if (isStar(a))
                    ++candidates;
                else if (!isBreakend(a) && !isCode(a) && s.refLength < ref.length)
                    need += (size_t)(a.length + ref.length - s.refLength);
            } else if (!isCode(a) && a.length < s.refLength) {
                // A covering record whose ALT is shorter than its REF may delete this position.
                ++candidates;
            }
        }
    }
    extension.resize(need);
    char* ext = extension.data();
    // 4. The code of every input ALT in the merged list.
    bool snp = false;
    for (SiteInput& s : in) {
        if (!s.record) continue;
        const bool starts = (Locus)s.record->pos == pos;
        for (Allele& a : s.alts) {
            int c;
            if (isNonRef(a)) {
                c = 0;
            } else if (!starts) {
                // A covering record's deletion becomes "*", while its other ALTs say nothing about
                // this position.
                c = !isCode(a) && a.length < s.refLength ? -1 : -2;
            } else if (isStar(a)) {
                c = -1;
            } else if (isBreakend(a)) {
                // The flags hold a 0-based index from mergeBreakends, and codes are 1-based.
                c = a.flags == kUnmerged ? -2 : (int)a.flags + 1;
            } else {
                Allele key = a;
                if (!isCode(a) && s.refLength < ref.length) {
                    // An ALT must be spelled against the merged REF to be comparable. With merged
                    // REF "CAT", an input REF "C" with ALT "G" becomes "GAT", and ALT "CTT"
                    // becomes "CTTAT".
                    memcpy(ext, a.bases, (size_t)a.length);
                    memcpy(ext + a.length, ref.bases + s.refLength, (size_t)(ref.length - s.refLength));
                    key = Allele(ext, a.length + ref.length - s.refLength);
                    ext += key.length;
                }
                c = 0;
                for (size_t m = 0; m < mergedAlts.size(); ++m)
                    if (mergedAlts[m].length == key.length && !isBreakend(mergedAlts[m]) &&
                        memcmp(mergedAlts[m].bases, key.bases, (size_t)key.length) == 0) {
                        c = (int)m + 1;
                        break;
                    }
                if (!c) {
                    key.flags = 0;
                    mergedAlts.push_back(key);
                    c = (int)mergedAlts.size();
                    if (key.length == L) snp = true;
                }
            }
            a.flags = (uint32_t)c;
        }
    }
    // 5. The spanning deletion comes last.
    if (candidates > 0) {
        // The "*" has to be the last entry, since code -1 carries no index and the remapping puts
        // it in the last slot.
        mergedAlts.push_back(SPANNING_DELETION_ALLELE);
        if (L == 1) snp = true;
    }
    // 6. Positions without an alternative allele are reference calls (all and confident modes only).
    bool refOnly = false;
    if (mergedAlts.empty()) {
        if (emitMode == 0) return;
        // NON_REF stands in as the one ALT, so that the inputs' NON_REF likelihoods can be used to
        // judge how sure the reference call is.
        mergedAlts.push_back(NON_REF_ALLELE);
        refOnly = true;
    }
    bndHaps.resize(mergedAlts.size());
    // 7. The allele limit.
    if (param->max_alt_alleles > 0 && mergedAlts.size() > (size_t)param->max_alt_alleles) pruneAlleles(contig, in);
    // 8, 9. Per-sample values over the merged alleles.
    for (size_t s = 0; s < gls.size(); ++s) {
        // Starts from the configured ploidy, which remains for samples whose inputs have no record
        // here; the others get the ploidy of their GT.
        gls[s].ploidy = (*ploidies)[s];
        gls[s].log10Likelihoods.clear();
        sampleData[s].reset();
    }
    double S = 0;
    const int M = (int)mergedAlts.size();
    for (size_t i = 0; i < in.size(); ++i)
        if (in[i].record)
            S += in[i].remapSampleValues(contig, (*sampleMaps)[i], alleleMaps[i], scratch, gls, sampleData, *samples, M);
    // 10. The call.
    double qual = std::nan("");
    // Above 0 it is the number of called ALTs, 0 means there is nothing to write, and below 0 the
    // site is a reference call.
    int n;
    if (!param->model_inputs) {
        n = callSite(contig, pos, ref, mergedAlts, gls, qual, snp);
        if (refOnly) {
            if (n < 0) {
                bool informative = false;
                for (GenotypeLikelihoods& g : gls) {
                    if (g.log10Likelihoods.empty()) continue;
                    double sum = 0;
                    for (double v : g.log10Likelihoods) sum += v;
                    // Likelihoods come in steps of -0.1 per PL unit, so a sum above -0.09 means
                    // that all PLs are 0 and the sample tells nothing. PLs 0,0,0 are cleared,
                    // while 0,0,1 sum to -0.1 and count as informative.
                    if (sum > -0.09)
                        g.log10Likelihoods.clear();
                    else
                        informative = true;
                }
                if (!informative) {
                    if (emitMode != 2) return;
                    qual = std::nan("");
                }
            } else if (n == 0) {
                return;
            } else {
                mergedAlts[0].length = 0;
                // The call favoured NON_REF, so QUAL is turned into the confidence of the opposite
                // statement: 10 stands for an error of 0.1, which leaves -10 * log10(0.9), about
                // 0.46.
                qual = -10 * std::log10(1 - std::pow(10.0, -qual / 10));
                if (emitMode != 2) return;
            }
        } else if (n == 0) {
            return;
        }
    } else {
        // scratch is free again once all inputs are remapped. With model_inputs the samples' own
        // genotype counts decide: an ALT that no sample carries is dropped.
        std::vector<int>& sums = scratch;
        sums.assign((size_t)M + 1, 0);
        for (const SampleData& d : sampleData)
            for (size_t i = 0; i < d.counts.size() && i < sums.size(); ++i) sums[i] += d.counts[i];
        n = 0;
        for (int i = 0; i < M; ++i) {
            if (sums[(size_t)i + 1] == 0)
                mergedAlts[(size_t)i].length = 0;
            else
                ++n;
        }
        if (n > 0 && refOnly) {
            mergedAlts[0].length = 0;
            qual = -10 * std::log10(1 - std::pow(10.0, -S / 10));
            if (emitMode != 2) return;
        } else if (n > 0) {
            qual = S;
        } else {
            if (emitMode != 2) return;
            qual = S;
        }
    }
    // 11. Trailing bases shared by REF and every ALT, and the all-"*" rule.
    int t = ref.length - 1;
    bool anyAlt = false;
    for (size_t i = 0; i < mergedAlts.size(); ++i) {
        const Allele& a = mergedAlts[i];
        if (a.length == 0 || isStar(a)) continue;
        anyAlt = true;
        // Symbolic alleles and breakends with a haplotype are not spelled against REF, so they do
        // not limit the trim; step 15 skips them in turn.
        if (isCode(a) || !bndHaps[i].empty()) continue;
        if (a.length == 1) {
            t = 0;
            continue;
        }
        t = std::min(t, a.length - 1);
        int k = 0;
        while (k < t && a.bases[a.length - 1 - k] == ref.bases[ref.length - 1 - k]) ++k;
        t = k;
    }
    // A "*" alone is no variant of this site. Returning here is possible because nothing has been
    // accumulated yet.
    if (n > 0 && !anyAlt) return;
    // 12. FORMAT values and INFO accumulation.
    record.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (!in[i].record) continue;
        // The order matters: the depth returned here is what accumulateInfo uses when the record
        // has no DP.
        int depth = writeSampleFormats(in[i], i);
        accumulateInfo(in[i], pos, depth, alleleMaps[i]);
    }
    // 13. INFO values; the depth rule.
    std::string key, value;
    for (auto& kv : accumulators) {
        if (!kv.second) continue;
        if (kv.second->format(key, value)) record.setInfo(key, "%s", value.c_str());
        // The accumulators live on from site to site, so each one is emptied here whether or not
        // it gave a value.
        kv.second->reset();
    }
    if (n > 0 && emitMode != 2 && !param->model_inputs) {
        auto dp = record.info.find("DP");
        double sum = 0;
        if (dp != record.info.end())
            for (const std::string& v : dp->second) sum += strtod(v.c_str(), nullptr);
        // A variant without any depth is not written, except in mode 2 or when the inputs' own
        // calls are used.
        if (dp == record.info.end() || sum == 0) {
            record.clear();
            return;
        }
    }
    // 14. Breakend haplotypes follow the written ALTs; an ALT without one has the missing value, as the list's
    // count is one per ALT (an empty last value would drop out of it for a strict reader).
    bool anyHap = false;
    for (size_t i = 0; i < mergedAlts.size(); ++i) anyHap = anyHap || (mergedAlts[i].length && !bndHaps[i].empty());
    if (anyHap)
        for (size_t i = 0; i < mergedAlts.size(); ++i)
            if (mergedAlts[i].length) record.setInfo("BNDHAP", "%s", bndHaps[i].empty() ? "." : bndHaps[i].c_str());
    // 15. Trim.
    if (t > 0) {
        ref.length -= t;
        for (size_t i = 0; i < mergedAlts.size(); ++i) {
            Allele& a = mergedAlts[i];
            if (a.length == 0 || isStar(a) || isCode(a) || !bndHaps[i].empty()) continue;
            a.length -= t;
            a.flags = 0;
        }
    }
    // Sites before the start of the piece are replayed for the sake of the deletions that callSite
    // records. They have to pass through the call above and are discarded only here.
    if (pos < writeFrom) {
        record.clear();
        return;
    }
    // 16. Annotate and write.
    annotateVariant(contig, pos, ref, mergedAlts, gls, qual, nullptr, nullptr, nullptr, winStart, winEnd, &bases, known);
}
