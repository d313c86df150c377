// The eight evaluators of the variant evaluation report and their counters.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

#include "algo/vqsr/VariantEvaluator.h"

namespace {

using Evaluation = VariantEvaluator::Evaluation;

// Stands in for a zero denominator, so a ratio without one prints its numerator: 5 / D(0) is 5 and
// 0 / D(0) is 0.
double D(double x) { return x != 0 ? x : 1; }

// The attribute makes the compiler check the arguments against the format; 2 and 3 are the
// positions of the format and of the first variable argument.
void put(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Puts a tab before each value, so a row continues whatever the caller has already placed in out.
void put(std::string& out, const char* format, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    out += '\t';
    // vsnprintf returns the length it wanted, which can exceed the buffer. The length is therefore
    // capped at 127, and a negative return, which signals an error, appends only the tab.
    out.append(buf, static_cast<size_t>(n < 0 ? 0 : std::min<int>(n, sizeof buf - 1)));
}

void putU(std::string& out, uint64_t v) { put(out, "%" PRIu64, v); }
void putI(std::string& out, long v) { put(out, "%ld", v); }
void put2(std::string& out, double v) { put(out, "%.2f", v); }

// The counters of a cell, created zeroed when the evaluator first counts there.
template <class C>
C& countersOf(Evaluation** slot) {
    // A null slot means that this evaluator has counted nothing in the cell so far. The cast
    // relies on a slot being used by one evaluator class only, since nothing checks the type.
    if (!*slot) *slot = new C();
    return *static_cast<C*>(*slot);
}

// The read-only form creates nothing, so the cell must exist: printRow and the source of a merge
// need a non-null pointer.
template <class C>
const C& countersOf(const Evaluation* cell) {
    return *static_cast<const C*>(cell);
}

// The genotype codes of a half: those the engine classified, or classified now (valid until the next call).
struct Codes {
    const int* first;
    const int* last;
    const int* begin() const { return first; }
    const int* end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
    int operator[](size_t i) const { return first[i]; }
};

// Without stored codes, the result points into a buffer that each thread reuses. Two results must
// not be held at once, because the second call overwrites or moves the first one's data.
Codes codesOf(const TrackVariant& v) {
    if (v.codes) return {v.codes, v.codes + v.codeCount};
    thread_local std::vector<int> codes;
    codes.clear();
    classifyGenotypes(v.record, codes);
    return {codes.data(), codes.data() + codes.size()};
}

int countCode(Codes codes, int code) {
    int n = 0;
    for (int c : codes) n += c == code;
    return n;
}

// True for one ALT allele whose first base equals that of REF. The lengths are tested first so
// that ref[0] and alt[0] exist.
bool simpleIndel(const TrackVariant& v) {
    return v.refLen >= 1 && v.altLen >= 1 && v.ref[0] == v.alt[0] && v.altCount == 1;
}

// Counts how many eval records have an unfiltered comp record beside them and how many of those
// agree in their alleles.
class CompOverlap : public VariantEvaluator::Evaluator {
public:
    // Each counter is a subset of the one before it, and merging keeps it so; the unsigned
    // subtraction in printRow therefore cannot wrap.
    struct Counters : Evaluation {
        uint64_t nEvalVariants = 0, nVariantsAtComp = 0, nConcordant = 0;
    };
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        if (!e.eval.record) return;
        Counters& c = countersOf<Counters>(slot);
        // Counted before comp is looked at, so records with a missing or filtered comp still enter
        // the total and end up as novel.
        ++c.nEvalVariants;
        if (!e.comp.record || isFiltered(e.comp.record)) return;
        ++c.nVariantsAtComp;
        if (allelesMatch(e.eval, e.comp)) ++c.nConcordant;
    }
    // The target cell is created when it is empty, so a piece can be merged into a cell that has
    // seen no record; the source cell must exist.
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters& a = countersOf<Counters>(to);
        const Counters& b = countersOf<Counters>(*from);
        a.nEvalVariants += b.nEvalVariants;
        a.nVariantsAtComp += b.nVariantsAtComp;
        a.nConcordant += b.nConcordant;
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{{"nEvalVariants", "%d"}, {"novelSites", "%d"},
                                                    {"nVariantsAtComp", "%d"}, {"compRate", "%.2f"},
                                                    {"nConcordant", "%d"}, {"concordantRate", "%.2f"}};
        return cols;
    }
    // With 100 eval records, 80 at comp sites and 60 concordant, the row reads 100, 20, 80, 80.00,
    // 60, 75.00. The last rate is relative to the 80 and not to the 100.
    void printRow(std::string& out, const Evaluation* cell, int) const override {
        const Counters& c = countersOf<Counters>(cell);
        putU(out, c.nEvalVariants);
        putU(out, c.nEvalVariants - c.nVariantsAtComp);
        putU(out, c.nVariantsAtComp);
        put2(out, c.nVariantsAtComp / D(static_cast<double>(c.nEvalVariants)) * 100);
        putU(out, c.nConcordant);
        put2(out, c.nConcordant / D(static_cast<double>(c.nVariantsAtComp)) * 100);
    }
};

// Sorts each eval record into one class by its type and, apart from that, tallies the genotypes of
// its samples.
class CountVariants : public VariantEvaluator::Evaluator {
public:
    struct Counters : Evaluation {
        // merge walks these 16 fields as one run that starts at nCalledLoci. They have to stay
        // adjacent and of one type, and a field added or removed needs the loop count there
        // changed as well.
        uint64_t nCalledLoci = 0, nRefLoci = 0, nVariantLoci = 0, nSNPs = 0, nMNPs = 0, nInsertions = 0,
                 nDeletions = 0, nSymbolic = 0, nMixed = 0, nComplex = 0, nNoCalls = 0, nHets = 0, nHomRef = 0,
                 nHomVar = 0, nSingletons = 0, nHomDerived = 0;
    };
    // Keeps the pointer and reads the number only when a row is printed, so the total may still
    // grow while records are counted. It must stay valid as long as the evaluator is used.
    explicit CountVariants(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        if (!e.eval.record) return;
        Counters& c = countersOf<Counters>(slot);
        // Copies of non-reference alleles over all samples: 2 for a homozygous variant and 1 for a
        // heterozygote. A total of 1 therefore means one heterozygous carrier and nobody else.
        int altCopies = 0;
        for (int code : codesOf(e.eval)) {
            switch (code) {
                case 0: ++c.nNoCalls; break;
                case 1: ++c.nHomRef; break;
                case 2: ++c.nHomVar, altCopies += 2; break;
                case 3: ++c.nHets, altCopies += 1; break;
                default: break;
            }
        }
        ++c.nCalledLoci;
        const TrackVariant& v = e.eval;
        // Only an exact type matches a case. A variant of some other type falls to the default and
        // counts as mixed, and type 0 counts as a reference locus.
        switch (v.type) {
            case 0: ++c.nRefLoci; break;
            case TrackVariant::SNP:
                ++c.nVariantLoci, ++c.nSNPs;
                if (altCopies == 1) ++c.nSingletons;
                break;
            case TrackVariant::MNP:
                ++c.nVariantLoci, ++c.nMNPs;
                if (altCopies == 1) ++c.nSingletons;
                break;
            case TrackVariant::INDEL:
                ++c.nVariantLoci;
                if (simpleIndel(v)) {
                    // A to ACT is an insertion, ACT to A a deletion and ACT to AG complex. An
                    // indel that is not simple, for instance one with two ALT alleles, is complex
                    // as well.
                    if (v.refLen == 1) ++c.nInsertions;
                    else if (v.altLen == 1) ++c.nDeletions;
                    else ++c.nComplex;
                } else {
                    ++c.nComplex;
                }
                break;
            case TrackVariant::SYMBOLIC: ++c.nSymbolic; break;
            default: ++c.nVariantLoci, ++c.nMixed; break;
        }
    }
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters& a = countersOf<Counters>(to);
        const Counters& b = countersOf<Counters>(*from);
        uint64_t* pa = &a.nCalledLoci;
        const uint64_t* pb = &b.nCalledLoci;
        // Covers the fields from nCalledLoci to nHomDerived in the order of their declaration.
        for (int i = 0; i < 16; ++i) pa[i] += pb[i];
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{
            {"nProcessedLoci", "%d"}, {"nCalledLoci", "%d"},         {"nRefLoci", "%d"},
            {"nVariantLoci", "%d"},   {"variantRate", "%.8f"},       {"variantRatePerBp", "%.8f"},
            {"nSNPs", "%d"},          {"nMNPs", "%d"},               {"nInsertions", "%d"},
            {"nDeletions", "%d"},     {"nComplex", "%d"},            {"nSymbolic", "%d"},
            {"nMixed", "%d"},         {"nNoCalls", "%d"},            {"nHets", "%d"},
            {"nHomRef", "%d"},        {"nHomVar", "%d"},             {"nSingletons", "%d"},
            {"nHomDerived", "%d"},    {"heterozygosity", "%.2e"},    {"heterozygosityPerBp", "%.2f"},
            {"hetHomRatio", "%.2f"},  {"indelRate", "%.2e"},         {"indelRatePerBp", "%.2f"},
            {"insertionDeletionRatio", "%.2f"}};
        return cols;
    }
    // Values must be written in the order of columns(), since only their position ties them to a
    // name.
    void printRow(std::string& out, const Evaluation* cell, int) const override {
        const Counters& c = countersOf<Counters>(cell);
        const double L = static_cast<double>(*loci_);
        // All three indel classes together; this sum serves both the rate and its inverse further
        // down.
        const double indels = static_cast<double>(c.nInsertions + c.nDeletions + c.nComplex);
        putU(out, *loci_);
        putU(out, c.nCalledLoci);
        putU(out, c.nRefLoci);
        putU(out, c.nVariantLoci);
        // The rate and its inverse: 1,000 variant loci in 1,000,000 processed ones give 0.00100000
        // and then 1000.00000000 loci per variant.
        put(out, "%.8f", c.nVariantLoci / D(L));
        put(out, "%.8f", L / D(static_cast<double>(c.nVariantLoci)));
        for (uint64_t v : {c.nSNPs, c.nMNPs, c.nInsertions, c.nDeletions, c.nComplex, c.nSymbolic, c.nMixed,
                           c.nNoCalls, c.nHets, c.nHomRef, c.nHomVar, c.nSingletons, c.nHomDerived})
            putU(out, v);
        put(out, "%.2e", c.nHets / D(L));
        put2(out, L / D(static_cast<double>(c.nHets)));
        put2(out, c.nHets / D(static_cast<double>(c.nHomVar)));
        put(out, "%.2e", indels / D(L));
        put2(out, L / D(indels));
        put2(out, c.nInsertions / D(static_cast<double>(c.nDeletions)));
    }

private:
    const uint64_t* loci_;
};

// Distribution of the lengths of simple indels up to 10 bases, printed as one row per length.
class IndelLengthHistogram : public VariantEvaluator::Evaluator {
public:
    struct Counters : Evaluation {
        int h[21] = {};  // h[10 + d] for d in -10..10; h[10] counts the indels
        // d must lie in -10..10, as there is no range check; update filters the lengths before it
        // gets here.
        int& at(int d) { return h[10 + d]; }
        int at(int d) const { return h[10 + d]; }
    };
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        const TrackVariant& v = e.eval;
        // Only clean insertions and deletions go in, where one side is just the shared first base.
        // The cell is created after these tests, so a cell filled by update holds at least one
        // indel.
        if (!v.record || v.type != TrackVariant::INDEL || !simpleIndel(v) || (v.refLen != 1 && v.altLen != 1)) return;
        const int d = v.altLen - v.refLen;
        // Zero is refused because its bin holds the total, and longer indels are left out of the
        // total too, so the 20 frequencies add up to 1.
        if (d == 0 || d > 10 || d < -10) return;
        Counters& c = countersOf<Counters>(slot);
        // A to ATT has d = 2, so this raises h[12], and the next line raises the total in h[10].
        ++c.at(d);
        ++c.at(0);
    }
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters& a = countersOf<Counters>(to);
        const Counters& b = countersOf<Counters>(*from);
        for (int i = 0; i < 21; ++i) a.h[i] += b.h[i];
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{{"Length", "%d"}, {"Freq", "%.2f"}};
        return cols;
    }
    int rowCount() const override { return 20; }
    void printRow(std::string& out, const Evaluation* cell, int row) const override {
        const Counters& c = countersOf<Counters>(cell);
        // Maps the 20 rows to lengths and steps over zero: rows 0 to 9 give -10 to -1, and rows 10
        // to 19 give 1 to 10.
        const int l = row < 10 ? row - 10 : row - 9;
        putI(out, l);
        put2(out, static_cast<double>(c.at(l)) / c.at(0));
    }
};

// Tallies transitions and transversions of SNPs with one ALT allele, separately for eval and comp.
class TiTvVariantEvaluator : public VariantEvaluator::Evaluator {
public:
    struct Counters : Evaluation {
        uint64_t nTi = 0, nTv = 0, nTiInComp = 0, nTvInComp = 0, nTiDerived = 0, nTvDerived = 0;
    };
    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        const bool evalSnp = e.eval.record && e.eval.type == TrackVariant::SNP && e.eval.altCount == 1;
        const bool compSnp = e.comp.record && e.comp.type == TrackVariant::SNP && e.comp.altCount == 1;
        // Either side is enough: a comp SNP with no eval record still creates the cell and is
        // counted, so the comp figures do not depend on what eval called.
        if (!evalSnp && !compSnp) return;
        Counters& c = countersOf<Counters>(slot);
        // The conditional yields the counter itself and not a copy, so the increment lands in the
        // chosen field.
        if (evalSnp) ++(isTiPair(e.eval.ref[0], e.eval.alt[0]) ? c.nTi : c.nTv);
        if (compSnp) ++(isTiPair(e.comp.ref[0], e.comp.alt[0]) ? c.nTiInComp : c.nTvInComp);
    }
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters& a = countersOf<Counters>(to);
        const Counters& b = countersOf<Counters>(*from);
        a.nTi += b.nTi, a.nTv += b.nTv, a.nTiInComp += b.nTiInComp, a.nTvInComp += b.nTvInComp;
        a.nTiDerived += b.nTiDerived, a.nTvDerived += b.nTvDerived;
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{
            {"nTi", "%d"},       {"nTv", "%d"},       {"tiTvRatio", "%.2f"},  {"nTiInComp", "%d"},
            {"nTvInComp", "%d"}, {"TiTvRatioStandard", "%.2f"}, {"nTiDerived", "%d"}, {"nTvDerived", "%d"},
            {"tiTvDerivedRatio", "%.2f"}};
        return cols;
    }
    void printRow(std::string& out, const Evaluation* cell, int) const override {
        const Counters& c = countersOf<Counters>(cell);
        putU(out, c.nTi);
        putU(out, c.nTv);
        put2(out, c.nTi / D(static_cast<double>(c.nTv)));
        putU(out, c.nTiInComp);
        putU(out, c.nTvInComp);
        put2(out, c.nTiInComp / D(static_cast<double>(c.nTvInComp)));
        putU(out, c.nTiDerived);
        putU(out, c.nTvDerived);
        put2(out, c.nTiDerived / D(static_cast<double>(c.nTvDerived)));
    }
};

// Treats comp as the truth and cross-tabulates its site status with that of eval.
class ValidationReport : public VariantEvaluator::Evaluator {
public:
    struct Counters : Evaluation {
        // Indexed as M[comp status][eval status], with the values of status(): 0 no call, 1
        // filtered, 2 monomorphic, 3 polymorphic.
        int M[4][4] = {};
    };
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    static int status(const TrackVariant& v) {
        // Tested before the filter, so a filtered record of type 0 still counts as a no-call. One
        // sample with a non-reference genotype is enough for status 3 further on.
        if (!v.record || v.type == 0) return 0;
        if (isFiltered(v.record)) return 1;
        for (int code : codesOf(v))
            if (code == 2 || code == 3) return 3;
        // A record without sample columns has the single code -1 and counts as polymorphic.
        const bool noSamples =
            !v.record->hasColumn(VCFCache::Event::SAMPLE) || *v.record->column(VCFCache::Event::SAMPLE) == '\0';
        return noSamples ? 3 : 2;
    }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        // Sites absent from comp cannot be judged and are skipped. A missing eval record is
        // counted, in column 0.
        if (!e.comp.record) return;
        // The two status() calls may share the buffer of codesOf, which works because each one
        // finishes with its codes before it returns.
        ++countersOf<Counters>(slot).M[status(e.comp)][status(e.eval)];
    }
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters& a = countersOf<Counters>(to);
        const Counters& b = countersOf<Counters>(*from);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) a.M[i][j] += b.M[i][j];
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{
            {"nComp", "%d"}, {"TP", "%d"}, {"FP", "%d"}, {"FN", "%d"}, {"TN", "%d"},
            {"sensitivity", "%.2f"}, {"specificity", "%.2f"}, {"PPV", "%.2f"}, {"FDR", "%.2f"},
            {"CompMonoEvalNoCall", "%d"}, {"CompMonoEvalFiltered", "%d"}, {"CompMonoEvalMono", "%d"},
            {"CompMonoEvalPoly", "%d"}, {"CompPolyEvalNoCall", "%d"}, {"CompPolyEvalFiltered", "%d"},
            {"CompPolyEvalMono", "%d"}, {"CompPolyEvalPoly", "%d"}, {"CompFiltered", "%d"},
            {"nDifferentAlleleSites", "%d"}};
        return cols;
    }
    void printRow(std::string& out, const Evaluation* cell, int) const override {
        const auto& M = countersOf<Counters>(cell).M;
        // Takes in the whole matrix, so comp records of type 0 and filtered ones are part of nComp
        // although they enter none of the four outcomes below.
        long nComp = 0;
        for (const auto& row : M)
            for (int v : row) nComp += v;
        // The outcome depends on whether eval is polymorphic; no call, filtered and monomorphic
        // all count as negative. A comp-polymorphic site that eval filtered is thus a false
        // negative.
        const long TP = M[3][3], FP = M[2][3], FN = M[3][0] + M[3][1] + M[3][2], TN = M[2][0] + M[2][1] + M[2][2];
        for (long v : {nComp, TP, FP, FN, TN}) putI(out, v);
        // TP 90 with FN 10 gives 90.00. When there is nothing to measure, sensitivity, specificity
        // and PPV print 100 and FDR prints 0.
        put2(out, TP + FN <= 0 ? 100.0 : TP * 100.0 / (TP + FN));
        put2(out, TN + FP <= 0 ? 100.0 : TN * 100.0 / (TN + FP));
        put2(out, TP + FP <= 0 ? 100.0 : TP * 100.0 / (TP + FP));
        put2(out, TP + FP <= 0 ? 0.0 : 100 - TP * 100.0 / (TP + FP));
        // Writes the monomorphic row and then the polymorphic one, each over the four eval states,
        // which is the order of the eight CompMono and CompPoly columns.
        for (int c = 2; c <= 3; ++c)
            for (int e = 0; e < 4; ++e) putI(out, M[c][e]);
        // The first cast makes the whole sum run in long.
        putI(out, static_cast<long>(M[1][0]) + M[1][1] + M[1][2] + M[1][3]);
        putI(out, 0);
    }
};

// Counts indel alleles by size and direction next to the SNP counts they are compared with.
class IndelSummary : public VariantEvaluator::Evaluator {
public:
    struct Counters : Evaluation {
        // merge adds these as one run of 24 ints that starts at nSNPs, so they must stay adjacent,
        // all of type int and equal in number to its loop count.
        int nSNPs = 0, nSingletonSNPs = 0, nIndels = 0, nSingletonIndels = 0, nGoldStandard = 0, nIndelSites = 0,
            nMultiallelicIndelSites = 0, nNovelIndels = 0, nInsertions = 0, nDeletions = 0, nLargeDeletions = 0,
            nLargeInsertions = 0, nFrameshifting = 0, nInFrame = 0, snpHets = 0, snpHomVars = 0, indelHets = 0,
            indelHomVars = 0, insertions1 = 0, insertions2 = 0, insertions3 = 0, deletions1 = 0, deletions2 = 0,
            deletions3 = 0;
        // d is the ALT length minus the REF length. An insertion of 12 raises nInsertions and
        // nLargeInsertions, one of 2 raises nInsertions and insertions2, and one of 7 only
        // nInsertions. A d of 0 counts as neither direction.
        void classify(int d) {
            if (d > 0) {
                ++nInsertions;
                if (d > 10) ++nLargeInsertions;
                if (d == 1) ++insertions1;
                if (d == 2) ++insertions2;
                if (d == 3) ++insertions3;
            } else if (d < 0) {
                ++nDeletions;
                if (d < -10) ++nLargeDeletions;
                if (d == -1) ++deletions1;
                if (d == -2) ++deletions2;
                if (d == -3) ++deletions3;
            }
        }
    };
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        if (!e.eval.record) return;
        // The cell is created for any eval record, even of a type that neither branch counts, so
        // it can be printed with nothing but zeros.
        Counters& c = countersOf<Counters>(slot);
        const TrackVariant& v = e.eval;
        const Codes codes = codesOf(v);
        const int hets = countCode(codes, 3), homVars = countCode(codes, 2);
        if (v.type == TrackVariant::SNP) {
            // Alleles are counted here and not sites, so a SNP with two ALT alleles adds 2; the
            // genotype counters next to it add one per sample.
            c.nSNPs += v.altCount;
            c.snpHets += hets;
            c.snpHomVars += homVars;
            if (hets == 1 && homVars == 0) ++c.nSingletonSNPs;
        } else if (v.type == TrackVariant::INDEL) {
            ++c.nIndelSites;
            c.indelHets += hets;
            c.indelHomVars += homVars;
            if (v.altCount == 1) {
                c.classify(v.altLen - v.refLen);
            } else {
                ++c.nMultiallelicIndelSites;
                const auto alleles = alleleList(v);
                // Entry 0 is the reference allele, hence the start at 1. With REF AT and ALT
                // A,ATGG the calls are classify(-1) and classify(2), one deletion and one
                // insertion.
                for (size_t i = 1; i < alleles.size(); ++i) c.classify(alleles[i].second - v.refLen);
            }
            c.nIndels += v.altCount;
            if (hets == 1 && homVars == 0) c.nSingletonIndels += v.altCount;
            // Novel means that no comp record stands beside this one; neither its alleles nor its
            // filter are looked at.
            if (!e.comp.record) c.nNovelIndels += v.altCount;
        }
    }
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters& a = countersOf<Counters>(to);
        const Counters& b = countersOf<Counters>(*from);
        int* pa = &a.nSNPs;
        const int* pb = &b.nSNPs;
        for (int i = 0; i < 24; ++i) pa[i] += pb[i];
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{
            {"n_SNPs", "%d"},
            {"n_singleton_SNPs", "%d"},
            {"n_indels", "%d"},
            {"n_singleton_indels", "%d"},
            {"n_indels_matching_gold_standard", "%d"},
            {"gold_standard_matching_rate", "%s"},
            {"n_multiallelic_indel_sites", "%s"},
            {"percent_of_sites_with_more_than_2_alleles", "%s"},
            {"SNP_to_indel_ratio", "%s"},
            {"SNP_to_indel_ratio_for_singletons", "%s"},
            {"n_novel_indels", "%d"},
            {"indel_novelty_rate", "%s"},
            {"n_insertions", "%s"},
            {"n_deletions", "%s"},
            {"insertion_to_deletion_ratio", "%s"},
            {"n_large_deletions", "%s"},
            {"n_large_insertions", "%s"},
            {"insertion_to_deletion_ratio_for_large_indels", "%s"},
            {"n_coding_indels_frameshifting", "%s"},
            {"n_coding_indels_in_frame", "%s"},
            {"frameshift_rate_for_coding_indels", "%s"},
            {"SNP_het_to_hom_ratio", "%s"},
            {"indel_het_to_hom_ratio", "%s"},
            {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
            {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
        return cols;
    }
    void printRow(std::string& out, const Evaluation* cell, int) const override {
        const Counters& c = countersOf<Counters>(cell);
        putI(out, c.nSNPs);
        putI(out, c.nSingletonSNPs);
        putI(out, c.nIndels);
        putI(out, c.nSingletonIndels);
        putI(out, c.nGoldStandard);
        put2(out, c.nGoldStandard / D(c.nIndels) * 100);
        putI(out, c.nMultiallelicIndelSites);
        // Divides by sites, while most rates here divide by nIndels, the allele count: 5
        // multi-allelic among 50 sites gives 10.00, however many alleles they carry.
        put2(out, c.nMultiallelicIndelSites / D(c.nIndelSites) * 100);
        put2(out, c.nSNPs / D(c.nIndels));
        put2(out, c.nSingletonSNPs / D(c.nSingletonIndels));
        putI(out, c.nNovelIndels);
        put2(out, c.nNovelIndels / D(c.nIndels) * 100);
        putI(out, c.nInsertions);
        putI(out, c.nDeletions);
        // D returns a double, so dividing these int counters does not truncate: 3 insertions to 2
        // deletions give 1.50.
        put2(out, c.nInsertions / D(c.nDeletions));
        putI(out, c.nLargeDeletions);
        putI(out, c.nLargeInsertions);
        put2(out, c.nLargeInsertions / D(c.nLargeDeletions));
        putI(out, c.nFrameshifting);
        putI(out, c.nInFrame);
        put2(out, c.nFrameshifting / D(c.nFrameshifting + c.nInFrame) * 100);
        put2(out, c.snpHets / D(c.snpHomVars));
        put2(out, c.indelHets / D(c.indelHomVars));
        // With 30, 15 and 9 insertions of one, two and three bases, the ratio is 45 / 9 = 5.00.
        put2(out, (c.insertions1 + c.insertions2) / D(c.insertions3));
        put2(out, (c.deletions1 + c.deletions2) / D(c.deletions3));
    }
};

// Looks at SNP and indel sites with more than one ALT allele, and at how far comp knows the
// alleles of such SNPs.
class MultiallelicSummary : public VariantEvaluator::Evaluator {
public:
    struct Counters : Evaluation {
        // Summed by merge as a run of 8 ints from nSNPs on, with the same demand on order, type
        // and number as in the other counters merged that way.
        int nSNPs = 0, nMultiSNPs = 0, nIndels = 0, nMultiIndels = 0, nTi = 0, nTv = 0, knownSNPsPartial = 0,
            knownSNPsComplete = 0;
    };
    explicit MultiallelicSummary(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        const TrackVariant& v = e.eval;
        if (!v.record || (v.type != TrackVariant::SNP && v.type != TrackVariant::INDEL)) return;
        Counters& c = countersOf<Counters>(slot);
        // Every SNP or indel site is counted, because these totals are the denominators of the
        // multi-allelic shares; the sites with one ALT leave right after.
        ++(v.type == TrackVariant::SNP ? c.nSNPs : c.nIndels);
        if (v.altCount == 1) return;
        if (v.type == TrackVariant::INDEL) {
            ++c.nMultiIndels;
            return;
        }
        ++c.nMultiSNPs;
        const auto alleles = alleleList(v);
        // Each ALT allele is compared with REF by itself: REF A with ALT G,T adds one transition
        // and one transversion.
        for (size_t i = 1; i < alleles.size(); ++i) ++(isTiPair(v.ref[0], alleles[i].first[0]) ? c.nTi : c.nTv);
        // A site without a comp record enters neither known counter and so ends up in the novelty
        // rate.
        if (!e.comp.record) return;
        const auto theirs = alleleList(e.comp);
        size_t found = 0;
        for (size_t i = 1; i < alleles.size(); ++i)
            for (size_t j = 1; j < theirs.size(); ++j)
                if (alleles[i].second == theirs[j].second &&
                    memcmp(alleles[i].first, theirs[j].first, static_cast<size_t>(alleles[i].second)) == 0) {
                    ++found;
                    // Leaving at the first match counts each eval allele at most once, so found
                    // cannot exceed the number of ALT alleles.
                    break;
                }
        // Alleles G,T against a comp with G alone find 1 of 2 and are partial; a comp with C,G,T
        // finds both and is complete, as extra comp alleles do not matter.
        if (found == alleles.size() - 1) ++c.knownSNPsComplete;
        else if (found > 0) ++c.knownSNPsPartial;
    }
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters& a = countersOf<Counters>(to);
        const Counters& b = countersOf<Counters>(*from);
        int* pa = &a.nSNPs;
        const int* pb = &b.nSNPs;
        for (int i = 0; i < 8; ++i) pa[i] += pb[i];
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{
            {"nProcessedLoci", "%d"},         {"nSNPs", "%d"},       {"nMultiSNPs", "%d"},
            {"processedMultiSnpRatio", "%.5f"}, {"variantMultiSnpRatio", "%.3f"}, {"nIndels", "%d"},
            {"nMultiIndels", "%d"},           {"processedMultiIndelRatio", "%.5f"},
            {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"},       {"nTv", "%d"},
            {"TiTvRatio", "%.2f"},            {"knownSNPsPartial", "%d"}, {"knownSNPsComplete", "%d"},
            {"SNPNoveltyRate", "%s"}};
        return cols;
    }
    void printRow(std::string& out, const Evaluation* cell, int) const override {
        const Counters& c = countersOf<Counters>(cell);
        const double L = static_cast<double>(*loci_);
        putU(out, *loci_);
        putI(out, c.nSNPs);
        putI(out, c.nMultiSNPs);
        put(out, "%.5f", c.nMultiSNPs / D(L));
        put(out, "%.3f", c.nMultiSNPs / D(c.nSNPs));
        putI(out, c.nIndels);
        putI(out, c.nMultiIndels);
        put(out, "%.5f", c.nMultiIndels / D(L));
        put(out, "%.3f", c.nMultiIndels / D(c.nIndels));
        putI(out, c.nTi);
        putI(out, c.nTv);
        put2(out, c.nTi / D(c.nTv));
        putI(out, c.knownSNPsPartial);
        putI(out, c.knownSNPsComplete);
        // Partly known sites count as known: with 10 multi-allelic SNPs, 3 partial and 5 complete,
        // the novelty is 20.00. Without such SNPs it prints 100.00.
        put2(out, 100 - (c.knownSNPsPartial + c.knownSNPsComplete) / D(c.nMultiSNPs) * 100);
    }

private:
    const uint64_t* loci_;
};

// Summarises SNPs, indels and structural variants for the call set and as averages over the
// samples.
class VariantSummary : public VariantEvaluator::Evaluator {
public:
    struct Record {
        // nDP counts the records that have a DP entry and does not sum depths. nComp is raised in
        // the site records only.
        int count = 0, nComp = 0, nTi = 0, nTv = 0, nDP = 0;
    };
    struct Counters : Evaluation {
        std::vector<Record> records;  // 3 site records, then 3 per sample
    };
    explicit VariantSummary(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    void update(Evaluation** slot, const EvalEntry& e) const override {
        const TrackVariant& v = e.eval;
        if (!v.record) return;
        int kind;
        if (v.type == TrackVariant::SNP) {
            kind = 0;
        } else if (v.type == TrackVariant::INDEL) {
            kind = 1;
            if (v.altCount == 1) {
                // A length difference of more than 50 bases makes an indel a structural variant:
                // 51 is one, 50 is not.
                if (std::abs(v.altLen - v.refLen) > 50) kind = 2;
            } else {
                // The list includes the reference allele, whose difference is 0 and so changes
                // nothing. One long ALT moves the whole record to kind 2.
                for (const auto& a : alleleList(v))
                    if (std::abs(a.second - v.refLen) > 50) kind = 2;
            }
        } else if (v.type == TrackVariant::SYMBOLIC) {
            kind = 2;
        } else {
            // Other types leave before the cell is created or its records are sized.
            return;
        }
        const Codes codes = codesOf(v);
        const size_t S = codes.size();
        Counters& c = countersOf<Counters>(slot);
        // Grows the table to the site block plus one block per code, and never shrinks it. This
        // has to come before any reference to an element is taken, since resizing can move them.
        if (c.records.size() < 3 * (S + 1)) c.records.resize(3 * (S + 1));
        // -1 stands for not applicable, 0 for a transversion and 1 for a transition, so 1 - ti
        // raises the other counter. Indels and SNPs with several ALT alleles leave both unchanged.
        int ti = -1;
        if (kind == 0 && v.altCount == 1) ti = isTiPair(v.ref[0], v.alt[0]) ? 1 : 0;
        const bool formatDP = strstr(v.record->column(VCFCache::Event::FORMAT), "DP") != nullptr;
        const bool infoDP = strstr(v.record->column(VCFCache::Event::INFO), "DP=") != nullptr;
        auto count = [&](Record& r, bool dp) {
            ++r.count;
            r.nDP += dp;
            if (ti >= 0) {
                r.nTi += ti;
                r.nTv += 1 - ti;
            }
        };
        Record& site = c.records[kind];
        count(site, infoDP);
        if (e.comp.record) ++site.nComp;
        // Samples with a no-call or a homozygous reference genotype are left out; a code of -1
        // passes as a carrier. Sample 1 with an indel is counted in records[3 + 3 + 1], that is
        // records[7].
        for (size_t s = 0; s < S; ++s)
            if (codes[s] != 0 && codes[s] != 1) count(c.records[3 + 3 * s + kind], formatDP);
    }
    void merge(Evaluation** to, Evaluation** from) const override {
        Counters* a = &countersOf<Counters>(to);
        Counters* b = static_cast<Counters*>(*from);
        // The loop below runs over b and indexes a with the same i, so a must be the longer one.
        // The cells are exchanged along with the local pointers, so the larger table ends up in
        // the target; an empty target simply takes over the source's table.
        if (a->records.size() < b->records.size()) {
            std::swap(*to, *from);
            std::swap(a, b);
        }
        for (size_t i = 0; i < b->records.size(); ++i) {
            Record& x = a->records[i];
            const Record& y = b->records[i];
            x.count += y.count, x.nComp += y.nComp, x.nTi += y.nTi, x.nTv += y.nTv, x.nDP += y.nDP;
        }
    }
    const std::vector<ReportColumn>& columns() const override {
        static const std::vector<ReportColumn> cols{
            {"nSamples", "%d"},          {"nProcessedLoci", "%d"},    {"nSNPs", "%d"},
            {"TiTvRatio", "%.2f"},       {"SNPNoveltyRate", "%s"},    {"nSNPsPerSample", "%d"},
            {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
            {"IndelNoveltyRate", "%s"},  {"nIndelsPerSample", "%d"},  {"IndelDPPerSample", "%.1f"},
            {"nSVs", "%d"},              {"SVNoveltyRate", "%s"},     {"nSVsPerSample", "%d"}};
        return cols;
    }
    void printRow(std::string& out, const Evaluation* cell, int) const override {
        const std::vector<Record>& r = countersOf<Counters>(cell).records;
        // The first block of three belongs to the sites, so 9 records mean 2 samples. update
        // leaves at least that block in place, which keeps S from being negative.
        const long S = static_cast<long>(r.size() / 3) - 1;
        long SC[3] = {}, SD[3] = {};
        double ST[3] = {};
        for (long s = 0; s < S; ++s)
            for (int k = 0; k < 3; ++k) {
                const Record& x = r[3 + 3 * s + k];
                SC[k] += x.count;
                SD[k] += x.nDP;
                // The ratio is taken per sample and averaged later. Samples with 20/10 and 30/20
                // give (2.0 + 1.5) / 2 = 1.75, where the pooled ratio would be 50/30 = 1.67.
                ST[k] += x.nTi / D(x.nTv);
            }
        const double s = static_cast<double>(S > 0 ? S : 1);
        // The integer twin of s, for the columns of whole numbers: 7 SNPs over 2 samples print as
        // 3. Both are 1 without samples, which avoids a division by zero.
        const long si = S > 0 ? S : 1;
        // 150 of 200 records with a comp neighbour give a novelty of 25; a kind with no records
        // gives 100.
        auto novelty = [&](int k) { return 100 - r[k].nComp / D(r[k].count) * 100; };
        putI(out, S);
        putU(out, *loci_);
        putI(out, r[0].count);
        put2(out, r[0].nTi / D(r[0].nTv));
        put2(out, novelty(0));
        putI(out, SC[0] / si);
        put2(out, ST[0] / s);
        put(out, "%.1f", SD[0] / s);
        putI(out, r[1].count);
        put2(out, novelty(1));
        putI(out, SC[1] / si);
        put(out, "%.1f", SD[1] / s);
        putI(out, r[2].count);
        put2(out, novelty(2));
        putI(out, SC[2] / si);
    }

private:
    const uint64_t* loci_;
};

}  // namespace

// The objects come from new and nothing here deletes them, so that falls to the caller. Three of
// them keep processedLoci and read it when printing, so it must outlive them.
std::vector<VariantEvaluator::Evaluator*> makeEvaluators(const uint64_t* processedLoci) {
    return {new CompOverlap(),         new CountVariants(processedLoci), new IndelLengthHistogram(),
            new IndelSummary(),        new MultiallelicSummary(processedLoci), new TiTvVariantEvaluator(),
            new ValidationReport(),    new VariantSummary(processedLoci)};
}
