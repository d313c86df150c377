// Somavane's small-variant annotators and the annotation step of a call. The six annotators (read orientation,
// base-quality sums, allelic depths with the read tokens, position in read, per-sample rank sums, tandem repeats)
// replace the standard annotators of the same keys in Somavane runs only; they read a per-call context that
// annotateCall builds, and some hand values back to the genotyping through it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/SomaticPower.h"
#include "algo/onco/SomavaneSnv.h"
#include "algo/onco/TNhaplotyper.h"
#include "algo/vcall/HaplotyperSite.h"
#include "base/Stats.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VariantContext.h"

namespace somavane_snv {

// Debug switches, each loaded once at the start of an annotate call with relaxed ordering. A
// change made while a call is running shows from the next one on, and no other data is
// synchronised through them.
std::atomic<bool> gQssDebug{false}, gDepthDebug{false}, gPositionDebug{false};

// Folds the bytes into a 64-bit hash (factor 131, wrapping on overflow) and spells its lowest 30
// bits as five 6-bit characters, lowest bits first. The name "A" gives h = 65: 65 & 63 = 1 is 'B',
// 65 >> 6 = 1 is 'B' again and the rest are 'A', so the token is BBAAA. A null or empty name gives
// AAAAA. Different names can share a token, so it is no unique key.
std::string readNameHash(const char* name) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t h = 0;
    // The cast through signed char keeps the token the same whether plain char is signed or not;
    // it matters for bytes above 127.
    for (const char* c = name; c && *c; ++c) h = h * 131u + (uint64_t)(int64_t)(signed char)*c;
    std::string out(5, 'A');
    for (int k = 0; k < 5; ++k) out[(size_t)k] = kAlphabet[(h >> (6 * k)) & 63];
    return out;
}

// The share of ALT reads in one read-pair orientation, chosen by the REF base: F2R1 for A or C,
// F1R2 for any other base. With 1 F1R2 and 3 F2R1 reads, REF C gives 0.750 and REF G gives 0.250.
// No ALT reads, or an allele that is not exactly one base long, gives "." and so avoids a division
// by zero.
std::string foxog(const std::string& ref, const std::string& alt, int altF1R2, int altF2R1) {
    if (altF1R2 + altF2R1 == 0 || ref.size() != 1 || alt.size() != 1) return ".";
    const double v = (ref[0] == 'A' || ref[0] == 'C') ? (double)altF2R1 / (altF1R2 + altF2R1)
                                                     : (double)altF1R2 / (altF1R2 + altF2R1);
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Finds the repeat unit of an indel and the copies of it in REF and ALT. The text in after must
// start right behind REF's first base, so it contains REF's own tail again. REF C, ALT CAT, after
// ATATATG gives unit AT with counts 3 and 4; REF CAT, ALT C on the same text gives 3 and 2. The
// three outputs are written only when the result is true.
bool tandemRepeat(const std::string& ref, const std::string& alt, const std::string& after, std::string& unit,
                  int& refCount, int& altCount) {
    const size_t Lr = ref.size(), La = alt.size();
    if (La == 0 || La == Lr || Lr == 0) return false;
    // The longer allele without its first base holds the inserted or deleted sequence. That first
    // base is taken as shared by both alleles and is not compared.
    const std::string S = (La > Lr ? alt : ref).substr(1);
    const size_t n = S.size();
    if (n == 0) return false;
    // The smallest period that divides the length becomes the unit, and the whole sequence if
    // there is none. ATAT fails at k = 1 and passes at k = 2, giving AT; ATA can only try k = 1,
    // so it stays ATA.
    size_t u = n;
    for (size_t k = 1; k <= n / 2; ++k) {
        if (n % k) continue;
        bool ok = true;
        for (size_t j = 0; j + k < n && ok; ++j) ok = S[j] == S[j + k];
        if (ok) {
            u = k;
            break;
        }
    }
    const std::string U = S.substr(0, u);
    // Counts how many bases of text, from the given index on, follow the endless repetition of the
    // unit. The phase says where in the unit to begin, so a match can be carried on from one
    // string into the next.
    auto match = [&](const std::string& text, size_t from, size_t phase) {
        size_t m = 0;
        while (from + m < text.size() && text[from + m] == U[(phase + m) % u]) ++m;
        return m;
    };
    const size_t mr = match(ref, 1, 0);
    // A REF tail that is not made of the unit from end to end rules out a repeat.
    if (mr < Lr - 1) return false;
    const size_t cr = match(after, 0, mr);
    // REF's tail occurs both in mr and at the start of after, so its copies are taken off once.
    // For REF CAT and after ATATATG, mr = 2 and cr = 6, which gives 8 / 2 - 2 / 2 = 3.
    const int rc = (int)((mr + cr) / u) - (int)(mr / u);
    const size_t ma = match(alt, 1, 0);
    // The match runs on into after only if the whole ALT tail fits the unit; otherwise the repeat
    // already ends inside ALT. The phase La - 1 keeps the unit aligned across the join.
    const size_t t = ma == La - 1 ? ma + match(after, 0, La - 1) : ma;
    const int ac = (int)(t / u) - (int)(mr / u);
    // Without a full copy on both sides there is nothing to report as a repeat.
    if (rc == 0 || ac == 0) return false;
    unit = U;
    refCount = rc;
    altCount = ac;
    return true;
}

namespace {

// The context of one call. The base part describes the site as every annotator reads it; the rest is what only
// this caller's annotators read, and the values they hand back.
class AnnotationContextTNnovo : public AnnotationContext {
public:
    ~AnnotationContextTNnovo() override = default;
    // Compared with the sample ids in forColumns; while it matches none of them, no column is the
    // normal's and the two normal outputs keep their zeros.
    int normalIndex = -1;
    int tumorIndex = 0;
    Allele longestRef;                                        // the locus's longest REF
    const std::vector<const tnhap2::VarMapEntry*>* events = nullptr;  // the event of each ALT of the locus
    // One status word per read, parallel to the base part's reads. Like events, it points to the
    // caller's data and is not owned.
    const std::vector<int>* clipStatus = nullptr;
    int requiredStatus = CLIP_ANNOTATE;
    int target = 0;  // the call's ALT, 0-based; its likelihood column is target + 1
    // Outputs.
    int normalAltQualSum = 0;
    int normalAltCount = 0;
    // The zeros survive only if the position annotator does not run; once it has run, -1 stands
    // for a value that no read supplied.
    double positions[4] = {0, 0, 0, 0};  // median left, median right, MAD left, MAD right offsets
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int repeatCounts[2] = {0, 0};
};

// Every annotator of this file is handed the caller's context; any other is a programming error (bad_cast).
AnnotationContextTNnovo& novoContext(AnnotationContext& c) { return dynamic_cast<AnnotationContextTNnovo&>(c); }

// The sample columns of the record in column order: input sample index, column name, whether it is the normal's.
template <class Fn>
void forColumns(const AnnotationContextTNnovo& c, Fn&& fn) {
    // samples and sampleIds are parallel lists, so both must have the same length and order.
    for (size_t s = 0; s < c.samples->size(); ++s) {
        const int sample = (*c.sampleIds)[s];
        fn(sample, (*c.samples)[s], sample == c.normalIndex);
    }
}

// The reads that count for a column: a likelihood row, the required status bits, the column's sample and, with
// the mapping-quality rule outside the normal's column, a mapping quality from 1 to 254.
template <class Fn>
void forColumnReads(const AnnotationContextTNnovo& c, int sample, bool mapqRule, Fn&& fn) {
    const int need = c.requiredStatus;
    for (size_t j = 0; j < c.reads->size(); ++j) {
        const double* row = c.readRow(j);
        // Both conditions matter: the NaN test drops rows without usable likelihoods, and the mask
        // test wants all the required bits, not just one of them.
        if (std::isnan(row[0]) || ((*c.clipStatus)[j] & need) != need) continue;
        const Read* r = (*c.reads)[j].read;
        if (readSampleNumber(r) != sample) continue;
        if (mapqRule && sample != c.normalIndex && (r->mapq < 1 || r->mapq > 254)) continue;
        fn(j, row, r);
    }
}

// The best allele of an informative read (best above the runner-up by more than 0.2), or -1.
int informativeBest(const AnnotationContextTNnovo& c, const double* row) {
    const auto [best, second] = bestTwoAlleles(row, c.numAlleles(), 1e-6);
    // The margin test is strict, and a row without a runner-up also counts as uninformative.
    // Scores of -1.0 and -1.1 give -1, while -1.0 and -1.3 give the best allele's column.
    return second >= 0 && row[best] - row[second] > 0.2 ? best : -1;
}

// 0 for a reference read, 1 for a read of the call's allele, -1 for any other.
int readSide(const AnnotationContextTNnovo& c, int best) {
    // An uninformative -1 cannot be taken for the call's allele, since target starts at 0 and
    // target + 1 is therefore at least 1.
    return best == 0 ? 0 : best == c.target + 1 ? 1 : -1;
}

// Counts informative read pairs' reads by allele and orientation for each sample column, then
// derives FOXOG from the ALT counts through foxog().
class OxoGReadCountsAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        const AnnotationContextTNnovo& c = novoContext(context);
        if (!c.reads) return;
        // Alleles are a pointer with a length, so the text is built from both. Null bases become
        // an empty string, for which foxog() returns ".".
        const std::string refText = rec.ref.bases ? std::string(rec.ref.bases, (size_t)rec.ref.length) : "";
        const std::string altText =
            rec.alts.empty() || !rec.alts[0].bases ? "" : std::string(rec.alts[0].bases, (size_t)rec.alts[0].length);
        forColumns(c, [&](int sample, const std::string& name, bool) {
            int counts[2][2] = {{0, 0}, {0, 0}};  // [ref, alt][F1R2, F2R1]
            forColumnReads(c, sample, true, [&](size_t, const double* row, const Read* r) {
                // Orientation needs a first and a second read, so unpaired reads are left out of
                // the four counts.
                if (!(r->flag & 0x1)) return;
                const int side = readSide(c, informativeBest(c, row));
                if (side < 0) return;
                // F1R2 means first read forward or second read reverse, which is exactly when the
                // reverse bit and the first-in-pair bit differ. Flag 99 (forward, first) and flag
                // 147 (reverse, second) both count as F1R2; flag 83 (reverse, first) counts as
                // F2R1.
                const bool f1r2 = ((r->flag & 0x10) != 0) != ((r->flag & 0x40) != 0);
                ++counts[side][f1r2 ? 0 : 1];
            });
            setFormat(rec, name, "ALT_F1R2", "%d", counts[1][0]);
            setFormat(rec, name, "ALT_F2R1", "%d", counts[1][1]);
            setFormat(rec, name, "REF_F1R2", "%d", counts[0][0]);
            setFormat(rec, name, "REF_F2R1", "%d", counts[0][1]);
            setFormat(rec, name, "FOXOG", "%s", foxog(refText, altText, counts[1][0], counts[1][1]).c_str());
        });
    }
};

// Sums, per column, the base qualities at the site for reference reads and for reads of the call's
// allele, and hands the normal's ALT sum back through the context.
class BaseQualSumPerAlleleAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        AnnotationContextTNnovo& c = novoContext(context);
        if (!c.reads) return;
        const Locus pos = (Locus)rec.pos;
        const bool debug = gQssDebug.load(std::memory_order_relaxed);
        forColumns(c, [&](int sample, const std::string& name, bool normal) {
            int sums[2] = {0, 0};
            forColumnReads(c, sample, true, [&](size_t, const double* row, const Read* r) {
                const int side = readSide(c, informativeBest(c, row));
                // The read's end is exclusive, so a read with end equal to the site does not reach
                // it.
                if (side < 0 || r->end <= pos) return;
                int first = 0, last = 0;
                if (!r->getAlignment(pos, r->end, first, last)) return;
                // A read that starts at or after the site uses its first base; otherwise the query
                // offset found by getAlignment is used. The bounds check below must stay, as the
                // offset goes straight into the quality array.
                const int offset = pos <= r->pos ? 0 : first;
                if (offset < 0 || offset >= r->len) return;
                const int q = r->getQuals()[offset];
                sums[side] += q;
                if (debug && side == 1) fprintf(stderr, "QSS alt : %s %d\n", r->name, q);
            });
            setFormat(rec, name, "QSS", "%d,%d", sums[0], sums[1]);
            if (normal) c.normalAltQualSum = sums[1];
        });
    }
};

// Writes AD and, if that key is selected, ReadHash. Unlike the other column annotators it turns
// the mapping-quality rule off, so reads with mapping quality 0 or 255 count in every column.
class DepthPerAlleleAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        AnnotationContextTNnovo& c = novoContext(context);
        if (!c.reads) return;
        const bool readHash = hasFormat("ReadHash");
        // Filters must already be on the record when the annotators run, because triallelic_site
        // switches the way reads are assigned. Take scores REF -5, the call's ALT -3 and another
        // ALT -2.5. By best allele the read belongs to the other ALT and is not counted; by the
        // plain REF against ALT comparison it counts for the call's ALT.
        const bool bestRule = rec.filters.count("triallelic_site") > 0;
        const bool debug = gDepthDebug.load(std::memory_order_relaxed);
        const size_t k = (size_t)c.target + 1;
        forColumns(c, [&](int sample, const std::string& name, bool normal) {
            int counts[2] = {0, 0};
            int hashed = 0;
            std::string hashText;
            forColumnReads(c, sample, false, [&](size_t j, const double* row, const Read* r) {
                const bool hashable = readHash && !((*c.clipStatus)[j] & CLIP_PAIR_MERGED);
                // Counts the reads that could have given a token, before their allele is known, so
                // this number also covers reference and undecided reads. Merged pairs are left out
                // of it and of the tokens.
                if (hashable) ++hashed;
                int side = -1;
                if (bestRule)
                    side = readSide(c, informativeBest(c, row));
                else if (row[0] - row[k] > 0.2)
                    side = 0;
                else if (row[k] - row[0] > 0.2)
                    side = 1;
                if (side < 0) return;
                ++counts[side];
                if (side == 0) return;
                if (hashable) hashText += "|" + readNameHash(r->name);
                if (debug)
                    fprintf(stderr, "AD alt for %s : R%d %s %s\n", name.c_str(), (int)j, r->name,
                            hashable ? readNameHash(r->name).c_str() : "");
            });
            setFormat(rec, name, "AD", "%d,%d", counts[0], counts[1]);
            // The value is the count followed by the ALT tokens, each behind a bar, such as
            // 12|BBAAA; with no ALT token it is the bare number.
            if (readHash) setFormat(rec, name, "ReadHash", "%d%s", hashed, hashText.c_str());
            if (normal) c.normalAltCount = counts[1];
        });
    }
};

// Measures how far the variant lies from both read ends in the tumor's reads, as median and MAD,
// and keeps the four numbers in the context for the caller.
class PositionInReadAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        AnnotationContextTNnovo& c = novoContext(context);
        if (!c.reads) return;
        // The interval covers at least one base, even if the record's end is not beyond its
        // position.
        const Locus pos = (Locus)rec.pos, end = std::max((Locus)rec.end, pos + 1);
        const bool trace = gPositionDebug.load(std::memory_order_relaxed);
        std::vector<uint64_t> left, right;
        forColumnReads(c, c.tumorIndex, true, [&](size_t, const double* row, const Read* r) {
            // Reads of any alternate allele pass here, not just those of the call's own; reference
            // and uninformative reads are dropped.
            if (informativeBest(c, row) <= 0) return;
            int first = 0, last = 0;
            if (!r->getAlignment(pos, end, first, last)) return;
            if (first >= 0) {
                left.push_back((uint64_t)first);
                if (trace) fprintf(stderr, "LEFT_PIR add read %s value %d\n", r->name, first);
            }
            // Counted from the read's last base: in a read of 100 bases with the variant at offset
            // 20, left gets 20 and right gets 79.
            if (r->len - 1 - first >= 0) {
                right.push_back((uint64_t)(r->len - 1 - first));
                if (trace) fprintf(stderr, "RIGHT_PIR add read %s value %d\n", r->name, r->len - 1 - first);
            }
        });
        double* v = c.positions;
        // The layout is median left, median right, MAD left, MAD right, so each side fills slots
        // two apart. The slots are set whether or not the INFO keys are selected.
        v[0] = v[1] = v[2] = v[3] = -1.0;
        // Only the selected keys are written: they are the ones the header declares.
        auto put = [&](const char* key, double x) {
            if (hasInfo(key)) rec.setInfoDouble(key, x);
        };
        if (!left.empty()) {
            onco::computeMedianMAD(left, v[0], v[2]);
            put("MEDIAN_LEFT_OFFSET", v[0]);
            put("MAD_LEFT_OFFSET", v[2]);
        }
        if (!right.empty()) {
            onco::computeMedianMAD(right, v[1], v[3]);
            put("MEDIAN_RIGHT_OFFSET", v[1]);
            put("MAD_RIGHT_OFFSET", v[3]);
        }
    }
};

// Compares ALT with REF reads inside each sample by four rank sums, and adds the mean distance to
// the read end and the mean base quality around the variant.
class RankSumPerSampleAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        const AnnotationContextTNnovo& c = novoContext(context);
        if (!c.reads) return;
        forColumns(c, [&](int sample, const std::string& name, bool) { column(rec, c, sample, name); });
    }

private:
    void column(VariantContext& rec, const AnnotationContextTNnovo& c, int sample, const std::string& name) const {
        const Locus pos = (Locus)rec.pos;
        std::vector<double> values[4][2];  // base quality, clipping, mapping quality, read position x (ref, alt)
        double endSum = 0, nbqSum = 0;
        int endCount = 0, nbqCount = 0;
        forColumnReads(c, sample, true, [&](size_t j, const double* row, const Read* r) {
            const int side = readSide(c, informativeBest(c, row));
            if (side < 0) return;
            // The window [ws, we) is the part of the read that may speak for the site. It starts
            // as the whole alignment and is narrowed below where the read runs past its own
            // fragment.
            Locus ws = r->pos, we = r->end;
            const bool reverse = (r->flag & 0x10) != 0;
            // Flag mask 0xD equal to 1 means a paired read with both mates mapped, and the strand
            // test asks for mates on opposite strands.
            if (r->isize != 0 && r->isize <= 100 && (r->flag & 0xD) == 1 && reverse != ((r->flag & 0x20) != 0)) {
                // A forward read is cut at its start plus the fragment length, a reverse read at
                // its mate's start. A forward read over 1000 to 1100 with isize 80 ends at 1080,
                // so a site at 1090 gets no offset from it.
                const int64_t span = std::llabs((int64_t)r->isize);
                if (!reverse && (int64_t)r->pos <= (int64_t)r->mpos + r->isize)
                    we = (Locus)std::min<int64_t>(we, (int64_t)r->pos + span);
                else if (reverse && (int64_t)r->end > (int64_t)r->mpos + 1)
                    ws = std::max<Locus>(ws, r->mpos);
            }
            // Stays -1 if the window does not cover the site. Such a read still adds its clipping
            // below, but no base quality, mapping quality or read position.
            int offset = -1;
            if (ws < we) {
                ReadBlock blk;
                r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_DEL);
                while (r->nextBlock(blk)) {
                    // Blocks come in reference order, so one that starts behind the site ends the
                    // search.
                    if (blk.rstart > pos) break;
                    if (pos < blk.rend) {
                        // A deletion takes the base before it; at the read's start there is none.
                        offset = blk.qstart == blk.qend ? blk.qstart - 1 : blk.qstart + (int)(pos - blk.rstart);
                        break;
                    }
                }
            }
            if (offset >= 0 && offset < r->len) {
                const uint8_t* q = r->getQuals();
                // Distance to the nearer read end: in a read of 100 bases, offset 30 gives 30 and
                // offset 80 gives 19.
                const int readPos = offset < r->len / 2 ? offset : r->len - 1 - offset;
                values[0][side].push_back(q[offset]);
                values[2][side].push_back(r->mapq);
                values[3][side].push_back(readPos);
                endSum += readPos;
                ++endCount;
                if (side == 1)
                    for (int i = std::max(offset - 5, 0); i <= std::min(offset + 5, r->len - 1); ++i) {
                        // Pools up to 11 bases per ALT read, five on either side, cut at the
                        // read's ends. The mean is over bases, so a read with the variant near its
                        // end weighs less.
                        nbqSum += q[i];
                        ++nbqCount;
                    }
            }
            const ReadClip& clip = (*c.reads)[j];
            // Adds the bases before soff to those from eoff on: length 100, soff 5 and eoff 98
            // give 7.
            values[1][side].push_back(r->len - clip.eoff + clip.soff);
        });
        // The order must match the first index of values.
        static const char* const kKeys[4] = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS"};
        for (int f = 0; f < 4; ++f) {
            // Equal values form one tie group, and the map yields the groups in rising order. ALT
            // {30, 30} and REF {20, 30} become (0, 1) for 20 and (2, 1) for 30.
            std::map<double, std::pair<int, int>> byValue;  // value -> (alt count, ref count)
            for (double x : values[f][1]) ++byValue[x].first;
            for (double x : values[f][0]) ++byValue[x].second;
            std::vector<std::pair<int, int>> groups;
            for (const auto& [x, counts] : byValue) groups.push_back(counts);
            const double z = rankSumZ(nullptr, (int)values[f][1].size(), (int)values[f][0].size(), groups);
            // A rank sum without a defined result leaves its key out of the record.
            if (!std::isnan(z)) setFormat(rec, name, kKeys[f], "%.3f", z);
        }
        if (endCount) setFormat(rec, name, "ReadPosEndDistPS", "%.3f", endSum / endCount);
        if (nbqCount) setFormat(rec, name, "NBQPS", "%.3f", nbqSum / nbqCount);
    }
};

// Applies tandemRepeat() to the locus's longest REF and the ALT of the call's event, and leaves
// the unit and both counts in the context. On an early return those outputs keep their empty
// defaults.
class TandemRepeatAnnotator : public Annotator {
public:
    void annotate(VariantContext& rec, AnnotationContext& context) const override {
        AnnotationContextTNnovo& c = novoContext(context);
        const Allele& R = c.longestRef;
        if (!c.events || (size_t)c.target >= c.events->size() || !R.bases || !c.refBases) return;
        const Allele& A = (*c.events)[(size_t)c.target]->alt;
        const Locus p = c.pos;
        // The base after the site must lie in the loaded reference window; p + 1 equal to refEnd
        // is allowed and gives an empty following text.
        if (!A.bases || p + 1 < c.refStart || p + 1 > c.refEnd) return;
        std::string unit;
        int refCount = 0, altCount = 0;
        const char* window = c.refBases->data();
        // The text starts at p + 1, directly behind REF's first base, as the subtraction in
        // tandemRepeat() needs.
        if (!tandemRepeat(std::string(R.bases, (size_t)R.length), std::string(A.bases, (size_t)A.length),
                          std::string(window + (p + 1 - c.refStart), window + (c.refEnd - c.refStart)), unit,
                          refCount, altCount))
            return;
        setInfo(rec, "RU", "%s", unit.c_str());
        if (hasInfo("STR")) rec.setInfoFlag("STR", true);
        // The REF count goes in before the ALT count, the same order as in repeatCounts.
        setInfo(rec, "RPA", "%d", refCount);
        setInfo(rec, "RPA", "%d", altCount);
        c.repeatUnitLength = (int)unit.size();
        c.repeatUnit = unit;
        c.repeatCounts[0] = refCount;
        c.repeatCounts[1] = altCount;
    }
};

// The key tables: the ones TNhaplotyper's annotators declare, and AD with the read tokens.
const AnnotatorKey kNovoDepthKeys[] = {
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {2, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {0, nullptr, nullptr, nullptr, nullptr}};

// Each builder ties an annotator to TNhaplotyperNovo and to its key table. A new one must also be
// added to the list in callAnnotatorBuilder to be found by key.
AlgoSpecificAnnotatorBuilder<PositionInReadAnnotator, TNhaplotyperNovo> positionBuilder(tnhap::kPositionKeys);
AlgoSpecificAnnotatorBuilder<OxoGReadCountsAnnotator, TNhaplotyperNovo> oxogBuilder(tnhap::kOxoGKeys);
AlgoSpecificAnnotatorBuilder<RankSumPerSampleAnnotator, TNhaplotyperNovo> rankSumBuilder(tnhap::kRankSumKeys);
AlgoSpecificAnnotatorBuilder<BaseQualSumPerAlleleAnnotator, TNhaplotyperNovo> qualSumBuilder(tnhap::kQssKeys);
AlgoSpecificAnnotatorBuilder<DepthPerAlleleAnnotator, TNhaplotyperNovo> depthBuilder(kNovoDepthKeys);
AlgoSpecificAnnotatorBuilder<TandemRepeatAnnotator, TNhaplotyperNovo> repeatBuilder(tnhap::kTandemKeys);

}  // namespace

// Finds the builder that declares a key, or null. Kind 1 in a table means INFO and other kinds
// count as FORMAT, so the same name could exist in both. The scan stops at a null id, so every
// table needs that closing row.
AnnotatorBuilder* callAnnotatorBuilder(bool info, const std::string& key) {
    AnnotatorBuilder* const builders[] = {&positionBuilder, &oxogBuilder,  &rankSumBuilder,
                                          &qualSumBuilder,  &depthBuilder, &repeatBuilder};
    for (AnnotatorBuilder* b : builders)
        for (const AnnotatorKey* k = b->keys; k->id; ++k)
            if ((k->kind == 1) == info && key == k->id) return b;
    return nullptr;
}

void annotateCall(const CallAnnotators& engine, Locus pos, const Allele& ref, const std::list<Read*>& reads,
                  const std::vector<ReadClip>& clips, std::vector<double>& lik, std::vector<Allele>& alts,
                  const std::vector<int>& status, int target, const Allele& longestRef,
                  const std::vector<const tnhap2::VarMapEntry*>& events, VariantContext& record, CallAnnotation& out) {
    // One likelihood column for REF and one per ALT; lik must hold that many values for each entry
    // of clips, and status one entry per clip. Both lik and alts are changed in place, so the
    // caller gets them back altered.
    const size_t A = alts.size() + 1;
    // Reads not marked for annotation are kept out of every annotator (and counted in depth only).
    for (size_t j = 0; j < clips.size(); ++j)
        if (!(status[j] & CLIP_ANNOTATE)) lik[j * A] = HaplotyperSite::excludedMarker();
    // The other ALTs lose their length but keep their place, so target + 1 remains the right
    // likelihood column.
    for (size_t i = 0; i < alts.size(); ++i)
        if ((int)i != target) alts[i].length = 0;
    AnnotationContextTNnovo c;
    c.contig = engine.contig;
    c.pos = pos;
    c.ref = &ref;
    c.alts = &alts;
    c.qual = 0;
    // Local to this call, like the context that points to it; an annotator must not keep either
    // pointer after it returns.
    std::vector<GenotypeLikelihoods> gls(2);
    c.likelihoods = &gls;
    c.pileup = &reads;
    c.reads = &clips;
    c.readLikelihoods = lik.data();
    c.alleleCounts = engine.alleleCounts;
    c.refStart = engine.refStart;
    c.refEnd = engine.refEnd;
    c.refBases = engine.refBases;
    c.samples = engine.samples;
    c.sampleIds = engine.sampleIds;
    c.sampleIndex = engine.sampleIndex;
    // Computed after the other ALTs were emptied, so the order of these steps affects the mask.
    c.alleleTypes = ref.variantTypeMask(alts);
    c.genotypes.assign(2, std::vector<int>());
    c.header = engine.header;
    c.normalIndex = engine.normalIndex;
    c.tumorIndex = engine.tumorIndex;
    c.longestRef = longestRef;
    c.events = &events;
    c.clipStatus = &status;
    c.requiredStatus = CLIP_ANNOTATE;
    c.target = target;
    // Annotators run one after another on the same record and context. With no list, none run and
    // the context's defaults are copied out.
    if (engine.annotators)
        for (const Annotator* a : *engine.annotators) a->annotate(record, c);
    out.normalAltQualSum = c.normalAltQualSum;
    out.normalAltCount = c.normalAltCount;
    std::copy(c.positions, c.positions + 4, out.positions);
    out.repeatUnitLength = c.repeatUnitLength;
    out.repeatUnit = c.repeatUnit;
    out.repeatCounts[0] = c.repeatCounts[0];
    out.repeatCounts[1] = c.repeatCounts[1];
}

}  // namespace somavane_snv
