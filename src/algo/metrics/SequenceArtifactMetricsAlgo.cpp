/*
 * Counts, per library, how often read bases match or differ from the reference for each
 * substitution and flanking context, and writes six tables derived from the sums. The algo's
 * constructor sets up libraries, files and zeroed tables; an engine's exec encodes the reference
 * windows of a step, then counts the reads over them. Counts reach the algo through done() and
 * merge() or, for large tables, by atomic adds straight into it. close() derives the rates and
 * writes the tables, so it must follow the last merge. Counting and formatting share one cell
 * index: reference letter, alternative slot, context.
 */
#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/OutputFiles.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace {

Logger logger("SequenceArtifactMetricsAlgo");

// parseOptions switches on the row number, so a row inserted or moved here needs the same change
// in its cases.
const Option kOptions[] = {
    {"dbsnp", 1, 0, "Exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "Minimum base quality score for a base to be included\n(default: 20)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to include a read\n(default: 30)"},
    {"min_insert_size", 1, 0, "Minimum insert size to include a read (default: 60)"},
    {"max_insert_size", 1, 0, "Maximum insert size to include a read (default: 600)"},
    {"include_unpaired", 1, 0, "Include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "Include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "Include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "If mate pairs are being sequenced from the same strand\n(default: false)"},
    {"context_size", 1, 0, "Number of context bases to include on each side\n(default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// A letter's position is its code: A 0, C 1, G 2, T 3. The complement of code c is therefore 3 -
// c, on which markWindow and enterBases rely.
const char kLetters[] = "ACGT";

// File index (suffix order) of table kind 0 to 5.
const int kFileOfKind[SequenceArtifactMetricsAlgo::kFileCount] = {0, 2, 1, 3, 4, 5};

double roundQ(double v) { return std::round(v); }

// Phred scale, rounded to a whole number: a rate of 0.001 gives 30 and 0.05 gives 13. The result
// is finite only for a rate above zero, hence the floors in computeArtifactRates.
double qscoreOf(double rate) { return roundQ(std::log10(rate) * -10.0); }

std::string integerQ(double q) { return std::to_string(static_cast<int>(std::round(q))); }

std::string summaryQ(double q) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", std::round(q));
    return buf;
}

}  // namespace

// Indexed by file, not by table kind. close() goes through kFileOfKind, because kind 1 is the
// bait-bias detail table in file 2 and kind 2 the pre-adapter summary in file 1.
const char* const SequenceArtifactMetricsAlgo::kSuffixes[kFileCount] = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics"};

// ---------------------------------------------------------------------------------------------------------------
// Cells and tables.

void ContextCounts::addCounts(const ContextCounts& o) {
    proRefBases += o.proRefBases;
    proAltBases += o.proAltBases;
    conRefBases += o.conRefBases;
    conAltBases += o.conAltBases;
    fwdCxtRefBases += o.fwdCxtRefBases;
    fwdCxtAltBases += o.fwdCxtAltBases;
    revCxtRefBases += o.revCxtRefBases;
    revCxtAltBases += o.revCxtAltBases;
}

void ContextCounts::clear() {
    // The floor is a setting rather than a count, so it is kept across the reset; assigning a
    // fresh object alone would put it back to its default.
    const double floor = minErrorRate;
    *this = ContextCounts();
    minErrorRate = floor;
}

// Both artifact rates are differences: con alternatives are taken from pro ones over all bases,
// and the reverse-context rate from the forward one. With 900 pro ref, 60 pro alt, 30 con ref and
// 10 con alt bases, errorRate is 50 / 1000 = 0.05 and qscore 13. A difference of zero or less ends
// at the floor.
void computeArtifactRates(ContextCounts& c) {
    const double f = c.minErrorRate;
    // A cell without bases keeps this floor and so gets quality 100, the highest qscore possible.
    // It is picked as the worst context only when all cells compared are at 100.
    c.errorRate = 1e-10;
    const int64_t n = c.proRefBases + c.proAltBases + c.conRefBases + c.conAltBases;
    if (n > 0)
        c.errorRate = std::max(static_cast<double>(c.proAltBases - c.conAltBases) / static_cast<double>(n), 1e-10);
    c.qscore = qscoreOf(c.errorRate);
    c.fwdErrorRate = f;
    if (c.fwdCxtRefBases + c.fwdCxtAltBases > 0)
        c.fwdErrorRate = std::max(static_cast<double>(c.fwdCxtAltBases) /
                                      static_cast<double>(c.fwdCxtRefBases + c.fwdCxtAltBases), f);
    c.revErrorRate = f;
    if (c.revCxtRefBases + c.revCxtAltBases > 0)
        c.revErrorRate = std::max(static_cast<double>(c.revCxtAltBases) /
                                      static_cast<double>(c.revCxtRefBases + c.revCxtAltBases), f);
    c.baitErrorRate = std::max(c.fwdErrorRate - c.revErrorRate, f);
    c.baitQscore = qscoreOf(c.baitErrorRate);
}

// The lowest quality wins, and the first cell keeps a tie because the comparison is strict. Any
// kind but "bait_bias" compares qscore, and an empty vector returns {0, 0}. The cells' rates must
// have been computed before.
std::pair<int, double> findWorstContext(const std::vector<ContextCounts>& cells, const std::string& kind) {
    const bool bait = kind == "bait_bias";
    int worst = 0;
    double value = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        const double q = bait ? cells[i].baitQscore : cells[i].qscore;
        if (i == 0 || q < value) {
            worst = static_cast<int>(i);
            value = q;
        }
    }
    return {worst, value};
}

std::string artifactName(char ref, char alt, const std::string& kind) {
    if (kind == "pre_adapt") {
        if (ref == 'G' && alt == 'T') return "OxoG";
        if (ref == 'C' && alt == 'T') return "Deamination";
    } else if (kind == "bait_bias") {
        if (ref == 'G' && alt == 'T') return "Gref";
        if (ref == 'C' && alt == 'A') return "Cref";
    }
    return "NA";
}

// Undoes the cell index ref * 3 * C + slot * C + context, where C is 16^cs. The slot numbers the
// three alternatives without the reference letter, so slots from ref upwards move up by one. With
// cs 1, cell 130 has ref 130 / 48 = 2, slot 34 / 16 = 2 and alt 3, which is G>T.
std::pair<char, char> substitutionOf(size_t i, int cs) {
    const double c = std::pow(4.0, 2.0 * cs);
    const size_t contexts = static_cast<size_t>(c);
    const int ref = static_cast<int>(static_cast<double>(i) / (3 * c));
    const int slot = static_cast<int>((i % (3 * contexts)) / contexts);
    const int alt = slot >= ref ? slot + 1 : slot;
    return {kLetters[ref], kLetters[alt]};
}

namespace {
// The last letter changes fastest, so a k-mer's place in the list is its value as a base-4 number:
// "CG" is 1 * 4 + 2 = 6. markWindow builds its context codes the same way, which lets them index
// this list.
void appendKmers(const std::string& prefix, int n, std::vector<std::string>& out) {
    if (n == 0) {
        out.push_back(prefix);
        return;
    }
    for (int k = 0; k < 4; ++k) appendKmers(prefix + kLetters[k], n - 1, out);
}
}  // namespace

// Length 0 yields one empty string, not an empty list, so context_size 0 still has one context per
// substitution.
std::vector<std::string> enumerateKmers(int n) {
    std::vector<std::string> out;
    appendKmers("", n, out);
    return out;
}

std::string contextReverseComplement(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        switch (*it) {
            case 'A': out += 'T'; break;
            case 'C': out += 'G'; break;
            case 'G': out += 'C'; break;
            case 'T': out += 'A'; break;
            default: break;
        }
    }
    return out;
}

// The context code is left * k + right, so division and remainder give the two flanks. Cell 130 at
// cs 1 has code 130 % 16 = 2, hence "A" and "G" around the reference letter: "AGG".
std::string artifactContextOf(size_t i, int cs, const std::vector<std::string>& kmers) {
    const size_t k = kmers.size();
    const size_t contexts = k * k;
    const size_t c = i % contexts;
    return kmers[c / k] + substitutionOf(i, cs).first + kmers[c % k];
}

std::string formatArtifactRate(double v) {
    // Narrowing to float before rounding absorbs the tiny error of the double product: 0.1234565
    // becomes 123456.5, rounds away from zero to 123457 and prints as 0.123457. appendRate repeats
    // these steps, and the two must stay alike for all tables to round alike.
    const float millionths = std::round(static_cast<float>(v * 1e6));
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", static_cast<double>(millionths) / 1e6);
    return buf;
}

namespace {

// The flank aggregates of one substitution and the names they are printed with.
struct Flanks {
    const std::vector<std::string>& kmers;
    const std::vector<ContextCounts>& pre;
    const std::vector<ContextCounts>& post;
    char ref, alt;
};

// One kind's part of a summary row: total, worst context (code worst), worst left and right flank.
ArtifactSummaryPart summaryPart(const Flanks& f, const char* kind, double totalQ, size_t worst, double worstValue) {
    const size_t k = f.kmers.size();
    // The flank that was summed over is written as N's, one per context base: for G>T at size 1, a
    // worst left flank C reads "CGN" and a worst right flank G reads "NGG".
    const std::string ns(f.kmers[0].size(), 'N');
    ArtifactSummaryPart p;
    const auto [preIndex, preValue] = findWorstContext(f.pre, kind);
    const auto [postIndex, postValue] = findWorstContext(f.post, kind);
    p.totalQscore = totalQ;
    p.worstCxt = f.kmers[worst / k] + f.ref + f.kmers[worst % k];
    p.worstCxtQscore = worstValue;
    p.worstPreCxt = f.kmers[static_cast<size_t>(preIndex)] + f.ref + ns;
    p.worstPreCxtQscore = preValue;
    p.worstPostCxt = ns + f.ref + f.kmers[static_cast<size_t>(postIndex)];
    p.worstPostCxtQscore = postValue;
    p.artifactName = artifactName(f.ref, f.alt, kind);
    return p;
}

// A G>T cell fills the OxoG entry of its reverse-complement (C-centred) context with its pre-adapter counts and
// the G-reference bait rate; a C>A cell fills the entry of its own context with its bait-bias counts.
void addOxogCell(LibraryArtifacts& lib, const ContextCounts& cell, char ref, char alt, const std::string& context) {
    // Each key is filled by one G>T cell and one C>A cell, and the two set separate fields, so
    // their order does not matter. The G>T cell of "AGG" goes to key "CCT".
    if (ref == 'G' && alt == 'T') {
        OxogCounts& o = lib.oxog[contextReverseComplement(context)];
        o.totalBases = cell.proRefBases + cell.proAltBases + cell.conRefBases + cell.conAltBases;
        o.refNonoxoBases = cell.conRefBases;
        o.refOxoBases = cell.proRefBases;
        o.refTotalBases = cell.proRefBases + cell.conRefBases;
        o.altNonoxoBases = cell.conAltBases;
        o.altOxoBases = cell.proAltBases;
        o.oxidationErrorRate = cell.errorRate;
        o.oxidationQ = cell.qscore;
        o.gRefOxoErrorRate = cell.baitErrorRate;
        o.gRefOxoQ = cell.baitQscore;
    } else if (ref == 'C' && alt == 'A') {
        OxogCounts& o = lib.oxog[context];
        o.cRefRefBases = cell.fwdCxtRefBases;
        o.gRefRefBases = cell.revCxtRefBases;
        o.cRefAltBases = cell.fwdCxtAltBases;
        o.gRefAltBases = cell.revCxtAltBases;
        o.cRefOxoErrorRate = cell.baitErrorRate;
        o.cRefOxoQ = cell.baitQscore;
    }
}

}  // namespace

// Walks the cells in index order, where each run of k * k neighbours is one substitution: the
// worst contexts restart at the run's first cell, and its last cell writes the summary and error
// rows. The cells' own rates come first, because the loop compares them. Everything derived is
// rebuilt from the counts.
void finalizeArtifacts(LibraryArtifacts& lib) {
    const int cs = lib.contextSize;
    const std::vector<std::string> kmers = enumerateKmers(cs);
    const size_t k = kmers.size();
    const size_t contexts = k * k;
    for (ContextCounts& c : lib.counts) computeArtifactRates(c);
    lib.oxog.clear();
    // Each context gets an entry up front, so the OxoG table has a row even for a context without
    // bases.
    for (const std::string& l : kmers)
        for (const std::string& r : kmers) lib.oxog.emplace(l + "C" + r, OxogCounts());
    lib.summary.clear();
    lib.errors.clear();
    ContextCounts total;
    std::vector<ContextCounts> pre(k), post(k);
    size_t worstPre = 0, worstBait = 0;
    double worstPreValue = 0, worstBaitValue = 0;
    for (size_t i = 0; i < lib.counts.size(); ++i) {
        const ContextCounts& cell = lib.counts[i];
        const size_t c = i % contexts;
        const auto [ref, alt] = substitutionOf(i, cs);
        if (c == 0 || cell.qscore < worstPreValue) {
            worstPreValue = cell.qscore;
            worstPre = c;
        }
        if (c == 0 || cell.baitQscore < worstBaitValue) {
            worstBaitValue = cell.baitQscore;
            worstBait = c;
        }
        total.addCounts(cell);
        pre[c / k].addCounts(cell);
        post[c % k].addCounts(cell);
        if (c == contexts - 1) {
            // Rates are taken from the summed counts, not averaged over cells, and the sums are
            // complete only at this point.
            computeArtifactRates(total);
            for (ContextCounts& a : pre) computeArtifactRates(a);
            for (ContextCounts& a : post) computeArtifactRates(a);
            ArtifactSummaryRow row;
            row.refBase = std::string(1, ref);
            row.altBase = std::string(1, alt);
            const Flanks flanks{kmers, pre, post, ref, alt};
            row.preAdapter = summaryPart(flanks, "pre_adapt", total.qscore, worstPre, worstPreValue);
            row.baitBias = summaryPart(flanks, "bait_bias", total.baitQscore, worstBait, worstBaitValue);
            lib.summary.push_back(std::move(row));
            ArtifactErrorRow err;
            err.refBase = std::string(1, ref);
            err.altBase = std::string(1, alt);
            err.refCount = total.proRefBases + total.conRefBases;
            err.altCount = total.proAltBases + total.conAltBases;
            lib.errors.push_back(std::move(err));
            // The accumulators serve all twelve substitutions in turn; without the reset the next
            // row would include this one's bases.
            total.clear();
            for (ContextCounts& a : pre) a.clear();
            for (ContextCounts& a : post) a.clear();
        }
        if ((ref == 'G' && alt == 'T') || (ref == 'C' && alt == 'A'))
            addOxogCell(lib, cell, ref, alt, kmers[c / k] + ref + kmers[c % k]);
    }
}

// The twelve rows run from A>C to T>G in letter order, so that row j and row 11 - j are
// complements: A>C with T>G, C>A with G>T. Folding them together leaves six. With 3 of 1000 bases
// changed for A>C and 2 of 1000 for T>G, the rate is 5 / 2000 = 0.0025.
void formatErrorSummary(LibraryArtifacts& lib, std::vector<std::string>& lines) {
    const size_t n = lib.errors.size();
    for (size_t j = 0; j < n / 2; ++j) {
        ArtifactErrorRow& row = lib.errors[j];
        const ArtifactErrorRow& complement = lib.errors[n - 1 - j];
        // This changes lib.errors itself, so the function runs once per finalizeArtifacts; a
        // second run would add the complements again.
        row.altCount += complement.altCount;
        row.refCount += complement.refCount;
        row.substitution = row.refBase + ">" + row.altBase;
        if (row.altCount + row.refCount != 0)
            row.substitutionRate =
                static_cast<double>(row.altCount) / static_cast<double>(row.altCount + row.refCount);
        lines.push_back(row.refBase + "\t" + row.altBase + "\t" + row.substitution + "\t" +
                        std::to_string(row.refCount) + "\t" + std::to_string(row.altCount) + "\t" +
                        formatArtifactRate(row.substitutionRate));
    }
}

void formatArtifactRows(const LibraryArtifacts& lib, std::vector<std::string>& lines, int kind,
                        const std::string& sampleAlias, const std::string& library) {
    formatArtifactRows(lib, [&lines](const std::string& line) { lines.push_back(line); }, kind, sampleAlias, library);
}

namespace {

// The row writers below append to one line buffer that lives for the whole table: a table of context size 4
// has over a million rows, and building each from temporaries made writing it slower than counting.
void appendInt(std::string& line, int64_t v) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    // Negating as unsigned keeps the most negative int64_t well defined, and the do loop still
    // writes a digit for zero. Digits come out last to first, so they fill the buffer from its
    // end; 24 bytes hold 19 digits and a sign.
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    line.append(p, end);
}

void appendField(std::string& line, int64_t v) {
    appendInt(line, v);
    line += '\t';
}

void appendRate(std::string& line, double v) {
    const float millionths = std::round(static_cast<float>(v * 1e6));
    char buf[64];
    const int len = snprintf(buf, sizeof buf, "%.6f", static_cast<double>(millionths) / 1e6);
    line.append(buf, static_cast<size_t>(std::clamp(len, 0, static_cast<int>(sizeof buf) - 1)));
    line += '\t';
}

// A quality as an integer, with no tab after it.
void appendQ(std::string& line, double q) { appendInt(line, static_cast<int>(std::round(q))); }

}  // namespace

// The line passed to emit has no newline, and for kinds 0, 1 and 5 it is a buffer that the next
// row overwrites, so a receiver that keeps it must copy it. Kind 4 yields nothing here, as
// formatErrorSummary makes that table. The columns must stay in the order of artifactHeader.
void formatArtifactRows(const LibraryArtifacts& lib, const std::function<void(const std::string&)>& emit, int kind,
                        const std::string& sampleAlias, const std::string& library) {
    const std::string prefix = sampleAlias + "\t" + library + "\t";
    std::string line;
    if (kind == 0 || kind == 1) {
        const std::vector<std::string> kmers = enumerateKmers(lib.contextSize);
        const size_t k = kmers.size();
        for (size_t i = 0; i < lib.counts.size(); ++i) {
            const ContextCounts& c = lib.counts[i];
            const auto [ref, alt] = substitutionOf(i, lib.contextSize);
            const size_t cell = i % (k * k);
            line.assign(prefix);
            line += ref;
            line += '\t';
            line += alt;
            line += '\t';
            line += kmers[cell / k];
            line += ref;
            line += kmers[cell % k];
            line += '\t';
            if (kind == 0) {
                for (int64_t v : {c.proRefBases, c.proAltBases, c.conRefBases, c.conAltBases}) appendField(line, v);
                appendRate(line, c.errorRate);
                appendQ(line, c.qscore);
            } else {
                for (int64_t v : {c.fwdCxtRefBases, c.fwdCxtAltBases, c.revCxtRefBases, c.revCxtAltBases})
                    appendField(line, v);
                for (double r : {c.fwdErrorRate, c.revErrorRate, c.baitErrorRate}) appendRate(line, r);
                appendQ(line, c.baitQscore);
            }
            emit(line);
        }
    } else if (kind == 2 || kind == 3) {
        for (const ArtifactSummaryRow& row : lib.summary) {
            const ArtifactSummaryPart& p = kind == 2 ? row.preAdapter : row.baitBias;
            emit(prefix + row.refBase + "\t" + row.altBase + "\t" + summaryQ(p.totalQscore) + "\t" +
                            p.worstCxt + "\t" + summaryQ(p.worstCxtQscore) + "\t" + p.worstPreCxt + "\t" +
                            summaryQ(p.worstPreCxtQscore) + "\t" + p.worstPostCxt + "\t" +
                            summaryQ(p.worstPostCxtQscore) + "\t" + p.artifactName);
        }
    } else if (kind == 5) {
        for (const auto& [key, o] : lib.oxog) {
            line.assign(prefix);
            line += key;
            line += '\t';
            for (int64_t v : {o.totalSites, o.totalBases, o.refNonoxoBases, o.refOxoBases, o.refTotalBases,
                              o.altNonoxoBases, o.altOxoBases})
                appendField(line, v);
            appendRate(line, o.oxidationErrorRate);
            // A quality can end a row, so the tab is added separately wherever another column
            // follows.
            appendQ(line, o.oxidationQ);
            line += '\t';
            for (int64_t v : {o.cRefRefBases, o.gRefRefBases, o.cRefAltBases, o.gRefAltBases}) appendField(line, v);
            appendRate(line, o.cRefOxoErrorRate);
            appendQ(line, o.cRefOxoQ);
            line += '\t';
            appendRate(line, o.gRefOxoErrorRate);
            appendQ(line, o.gRefOxoQ);
            emit(line);
        }
    }
}

const char* artifactHeader(int kind) {
    static const char* const headers[SequenceArtifactMetricsAlgo::kFileCount] = {
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
        "CON_ALT_BASES\tERROR_RATE\tQSCORE",
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
        "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE",
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
        "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME",
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
        "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME",
        "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE",
        "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
        "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\t"
        "G_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\t"
        "G_REF_OXO_ERROR_RATE\tG_REF_OXO_Q",
    };
    return kind >= 0 && kind < SequenceArtifactMetricsAlgo::kFileCount ? headers[kind] : "";
}

// ---------------------------------------------------------------------------------------------------------------
// The algo.

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0]) {
    OptionTable table(kOptions);
    // When this returns true, nothing below is set up. close() and listFiles() take a null options
    // as the sign to do nothing.
    if (printUsage("-i input.bam -r reference.fasta",
                   "         --algo %s  artifact_metrics\n\n", kOptions))
        return;
    // Until the constructor has finished, a failure must release what it made (the destructor will not run).
    struct Undo {
        SequenceArtifactMetricsAlgo* algo;
        ~Undo() {
            if (!algo) return;
            delete algo->knownSites;
            algo->knownSites = nullptr;
            delete algo->options;
            algo->options = nullptr;
            for (FILE*& f : algo->files)
                if (f) fclose(f), f = nullptr;
        }
    } undo{this};
    options = new ArtifactOptions;
    std::string commandLine = "#TessarinCommandLine: " + ctx.command_line + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    parseOptions(table, argc, argv);
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (options->contextSize < 0) throw InvalidArgument(name + ": context_size should be a positive number");
    if (options->contextSize > 5) throw InvalidArgument(name + ": context_size above 5 is not supported");
    const int cs = options->contextSize;
    // Twelve substitutions times 16^cs contexts, four bits for one base on each side: 192 cells at
    // size 1 and 12,582,912 at size 5.
    const size_t cells = 12 * (static_cast<size_t>(1) << (4 * cs));

    setUpLibraries();
    const size_t copyBytes = cells * sizeof(ContextCounts) * libraryNames.size();
    // copyBytes is what one walker's private tables would take. Above the threshold the engines
    // add into the algo's tables instead, so that amount is not multiplied by the number of
    // walkers.
    sharedTables = copyBytes > sharedTableThreshold();
    if (cs >= 4) {
        const double mb = static_cast<double>(copyBytes) / (1 << 20);
        if (sharedTables)
            logger.warn("%s: context_size %d keeps %.0f MB of counts in the algo, shared by the walkers",
                        name.c_str(), cs, mb);
        else
            logger.warn("%s: context_size %d keeps %.0f MB of counts in the algo and in each walker", name.c_str(),
                        cs, mb);
    }

    openFiles(commandLine);
    libraries.resize(libraryNames.size());
    for (LibraryArtifacts& lib : libraries) {
        lib.counts.assign(cells, ContextCounts());
        lib.contextSize = cs;
    }
    // Only upper-case A, C, G and T get a code. A lower-case letter, N or '=' stays at -1 and is
    // skipped in reads and reference alike.
    for (signed char& c : baseCodes) c = -1;
    for (int k = 0; k < 4; ++k) baseCodes[static_cast<unsigned char>(kLetters[k])] = static_cast<signed char>(k);
    // From here on the destructor does the clean-up, so statements that can throw belong above
    // this line.
    undo.algo = nullptr;
}

void SequenceArtifactMetricsAlgo::parseOptions(OptionTable& table, int argc, char** argv) {
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + static_cast<char>(c));
        const char* opt = kOptions[index].name;
        const char* v = optarg ? optarg : "";
        auto integer = [&] { return OptionTable::parseInt(name.c_str(), opt, v, INT_MIN, INT_MAX); };
        auto boolean = [&] {
            if (strcmp(v, "true") == 0) return true;
            if (strcmp(v, "false") == 0) return false;
            throw InvalidArgument(name + ": set true or false for argument " + opt);
        };
        switch (index) {
            case 0: setKnownSites(v); break;
            case 1: options->minBaseQual = integer(); break;
            case 2: options->minMapQual = integer(); break;
            case 3: options->minInsertSize = integer(); break;
            case 4: options->maxInsertSize = integer(); break;
            case 5: options->includeUnpaired = boolean(); break;
            case 6: options->includeDuplicates = boolean(); break;
            case 7: options->includeNonPfReads = boolean(); break;
            case 8: options->tandemReads = boolean(); break;
            case 9: options->contextSize = integer(); break;
            default: throw InvalidArgument(name + ": invalid option " + static_cast<char>(c));
        }
    }
}

void SequenceArtifactMetricsAlgo::setKnownSites(const char* path) {
    options->dbsnp = path;
    // A repeated dbsnp option replaces the earlier one. The pointer is cleared at once, because
    // the code below can throw and Undo would then delete it a second time.
    delete knownSites;
    knownSites = nullptr;
    bool compatible = false;
    try {
        compatible = checkVcfContigs(ctx->reference, path, true);
    } catch (const Exception& e) {
        // An unreadable or unindexed file is an option error of the user, not a failure of the run.
        throw InvalidArgument(e.what());
    }
    if (!compatible)
        throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    try {
        knownSites = new VCFCache(path);
    } catch (const Exception& e) {
        throw InvalidArgument(e.what());
    }
}

void SequenceArtifactMetricsAlgo::setUpLibraries() {
    // Libraries and the sample alias from the merged header's read groups, in header order.
    const ReadFileHeader* header = ctx->reads->getHeader();
    const std::vector<const ReadGroup*> none;
    const std::vector<const ReadGroup*>& groups = header ? header->readGroups : none;
    readGroupLibrary.assign(groups.size(), -1);
    // Libraries are numbered by first appearance, as emplace leaves a known name alone: groups
    // with lb L1, L2, L1 give readGroupLibrary 0, 1, 0. Groups without an lb share
    // "UnknownLibrary".
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string lib = groups[i]->lb ? groups[i]->lb : "UnknownLibrary";
        auto [it, added] = libraryIndex.emplace(lib, static_cast<int>(libraryNames.size()));
        if (added) libraryNames.push_back(lib);
        readGroupLibrary[i] = it->second;
    }
    std::vector<std::string> samples;
    for (const ReadGroup* g : groups) {
        const std::string sample = g->sm ? g->sm : "UnknownSample";
        if (std::find(samples.begin(), samples.end(), sample) != samples.end()) continue;
        samples.push_back(sample);
        if (!sampleAlias.empty()) sampleAlias += ",";
        sampleAlias += sample;
    }
}

void SequenceArtifactMetricsAlgo::openFiles(const std::string& commandLine) {
    // The six files; staged like every output, so that a run that fails leaves earlier outputs as they were.
    int openErrno = 0;
    for (int k = 0; k < kFileCount; ++k) {
        const std::string path = outputPath + kSuffixes[k];
        // Cleared so that a leftover value is not taken for the reason of a failure; one that sets
        // no errno is reported as EIO. The first reason is kept while the loop goes on.
        errno = 0;
        const std::string target = OutputFiles::writePath(path);
        files[k] = target.empty() ? nullptr : fopen(target.c_str(), "w");
        if (!files[k] && !openErrno) openErrno = errno ? errno : EIO;
    }
    for (FILE* f : files)
        if (!f) throw InvalidArgument("cannot open file " + outputPath + ", " + strerror(openErrno));
    for (FILE* f : files) fprintf(f, "%s\n", commandLine.c_str());
}

SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() {
    // Files still open here are those close() did not get to; their errors are ignored, since a
    // destructor should not throw.
    for (FILE*& f : files)
        if (f) fclose(f), f = nullptr;
    delete knownSites;
    delete options;
}

void SequenceArtifactMetricsAlgo::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    if (!options) return;
    for (const char* suffix : kSuffixes) outputs.push_back(outputPath + suffix);
    if (!options->dbsnp.empty()) inputs.push_back(options->dbsnp);
}

size_t SequenceArtifactMetricsAlgo::sharedTableThreshold() {
    // The environment is read once, on the first call, so a later change has no effect. Text that
    // is not a number parses as 0, which makes any non-empty table shared; without the variable
    // the limit is 1 GiB.
    static const size_t bytes = [] {
        const char* text = getenv("SequenceArtifact_shared_table_bytes");
        return text ? static_cast<size_t>(strtoull(text, nullptr, 10)) : static_cast<size_t>(1) << 30;
    }();
    return bytes;
}

Algo::Engine* SequenceArtifactMetricsAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void SequenceArtifactMetricsAlgo::merge(const Shard&, Algo::Result* base) {
    // Ownership is taken first, so the early return below frees the result as well.
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (!r) return;
    // Integer sums do not depend on the order of the merges. A walker with shared tables sends no
    // cells, as flushStacks has already added its counts. An index outside the tables is passed
    // over.
    for (const Result::Cell& cell : r->cells) {
        if (cell.library >= libraries.size() || cell.index >= libraries[cell.library].counts.size()) continue;
        ContextCounts& c = libraries[cell.library].counts[cell.index];
        const int64_t* n = cell.counts;
        c.proRefBases += n[0];
        c.proAltBases += n[1];
        c.conRefBases += n[2];
        c.conAltBases += n[3];
        c.fwdCxtRefBases += n[4];
        c.fwdCxtAltBases += n[5];
        c.revCxtRefBases += n[6];
        c.revCxtAltBases += n[7];
    }
}

void SequenceArtifactMetricsAlgo::close() {
    if (!options) return;
    for (LibraryArtifacts& lib : libraries) finalizeArtifacts(lib);
    std::vector<std::string> lines;
    for (int kind = 0; kind < kFileCount; ++kind) {
        FILE* f = files[kFileOfKind[kind]];
        fprintf(f, "%s\n", artifactHeader(kind));
        // Lines go to the file as they are made: none of the tables is held as text.
        const auto write = [f](const std::string& line) {
            fwrite(line.data(), 1, line.size(), f);
            fputc('\n', f);
        };
        // The rows of one library follow those of the one before in the same file, under a single
        // header.
        for (size_t l = 0; l < libraries.size(); ++l) {
            if (kind == 4) {
                lines.clear();
                formatErrorSummary(libraries[l], lines);
                for (const std::string& line : lines) write(line);
            } else {
                formatArtifactRows(libraries[l], write, kind, sampleAlias, libraryNames[l]);
            }
        }
    }
    std::string firstError;
    // Each file is closed even after a failure, and the first error is kept for the throw at the
    // end.
    for (FILE*& f : files) {
        if (!f) continue;
        // ferror must be asked before fclose ends the stream. fclose flushes what is still
        // buffered, so a full disk may show up only in rc.
        const bool writeFailed = ferror(f) != 0;
        const int writeErrno = errno;
        const int rc = fclose(f);
        const int closeErrno = errno;
        f = nullptr;
        if (!firstError.empty()) continue;
        if (writeFailed)
            firstError = formatError("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(),
                                     strerror(writeErrno ? writeErrno : EIO));
        else if (rc != 0)
            firstError = formatError("%s: Failed to close file %s: %s\n", name.c_str(), outputPath.c_str(),
                                     strerror(closeErrno));
    }
    if (!firstError.empty()) throw RuntimeError(firstError);
}

// ---------------------------------------------------------------------------------------------------------------
// The engine.

SequenceArtifactMetricsAlgo::Engine::Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo& algo)
    : Algo::Engine(ctx, algo),
      owner_(algo),
      options_(algo.options),
      codes_(algo.baseCodes),
      contexts_(1 << (4 * algo.options->contextSize)) {
    // With shared tables the engine keeps only a map from library to stack, where -1 means none
    // yet in this step. Otherwise it has a private table of 12 * contexts_ cells per library.
    if (algo.sharedTables)
        stackOf_.assign(algo.libraries.size(), -1);
    else
        tables.assign(algo.libraries.size(), std::vector<ContextCounts>(12 * static_cast<size_t>(contexts_)));
    // Each engine moves through the sites at its own pace, so it works on a clone, which its
    // destructor deletes.
    if (algo.knownSites) knownSites_ = algo.knownSites->clone();
}

SequenceArtifactMetricsAlgo::Engine::~Engine() { delete knownSites_; }

// done() clears the cells it packs, so the sweep here is needed only after a piece whose done()
// was not called.
void SequenceArtifactMetricsAlgo::Engine::init() {
    Algo::Engine::init();
    // With shared tables the engine has no cells of its own, and the algo's must keep what other pieces added.
    if (dirty_) {
        for (std::vector<ContextCounts>& t : tables)
            for (ContextCounts& c : t) c.clear();
        dirty_ = false;
    }
    // Comes before the piece's first markWindow, whose load() and getEvents() calls are given
    // positions but no contig.
    if (knownSites_) knownSites_->setContig(ctx->shard.contig);
}

void SequenceArtifactMetricsAlgo::Engine::exec(Locus first, Locus second) {
    start = second;
    if (second <= first || !ctx->reference) return;
    const int cs = options_->contextSize;
    // A position below cs has no full left flank, and lo - cs would drop below zero.
    const Locus lo = std::max<Locus>(first, static_cast<Locus>(cs));
    if (second + 2 * cs <= lo) return;
    ref_.resize(second + 2 * cs - lo);
    const int n = ctx->reference->fetch(ctx->shard.contig, lo - cs, second + cs, ref_.data());
    // One flank on each side is not itself counted: with cs 1, 101 fetched bases give 99
    // positions. A fetch cut short at the contig's end thus shortens the window instead of reading
    // past it.
    const int width = n - 2 * cs;
    if (width < 1) return;
    const size_t len = static_cast<size_t>(width);
    const Locus hi = lo + static_cast<Locus>(width);

    // Must run before the reads, since countRead and flushStacks look up this step's centre_,
    // forward_ and reverse_.
    markWindow(first, second, lo, len);
    reads_.clear();
    // 0x104 joins the SAM flags 0x4, unmapped, and 0x100, secondary alignment. countRead tests
    // neither of them, so this call is the place where they matter.
    if (ctx->reads) ctx->reads->getReads(lo, hi, 0x104, reads_);
    stackLen_ = len;
    for (const Read* r : reads_) countRead(r, lo, hi);
    // Stacks are indexed by position within this step's window, so they are added up before the
    // next step moves it.
    if (!stackLibraries_.empty()) flushStacks();
}

namespace {

inline void addShared(int64_t& cell, int64_t n) {
    // Several walkers may add into the same cell at once, so the add is atomic. Relaxed order is
    // enough, because only the sum matters and no other data is published through a counter.
    if (n) std::atomic_ref<int64_t>(cell).fetch_add(n, std::memory_order_relaxed);
}

// Enters bases of letter a at one counted position (centre code rc, forward context m, reverse-complement context
// g) into a library's table of C contexts per substitution: nPro of them from reads whose PRO side is the forward
// strand, nCon from the others. Every base counts on both strands; add(counter, n) adds into one counter.
template <typename Add>
inline void enterBases(ContextCounts* table, size_t C, int rc, int a, size_t m, size_t g, int64_t nPro,
                       int64_t nCon, Add add) {
    const int rr = 3 - rc;
    // A matching base adds to the reference counts of all three substitutions of its letter, which
    // lie C cells apart, and does so on both strands. Pro and con swap for the second strand,
    // because the same read lies on the opposite side when seen from there.
    if (a == rc) {
        ContextCounts* f = &table[static_cast<size_t>(rc) * 3 * C + m];
        ContextCounts* b = &table[static_cast<size_t>(rr) * 3 * C + g];
        for (int s = 0; s < 3; ++s, f += C, b += C) {
            add(f->proRefBases, nPro);
            add(f->conRefBases, nCon);
            add(f->fwdCxtRefBases, nPro + nCon);
            add(b->proRefBases, nCon);
            add(b->conRefBases, nPro);
            add(b->revCxtRefBases, nPro + nCon);
        }
        return;
    }
    // A mismatch hits one cell per strand. Reference C (1) read as A (0) is slot 0 of C, and on
    // the other strand G (2) with alternative T (3), slot 2: C>A and G>T, with pro and con
    // exchanged.
    const int sa = a > rc ? a - 1 : a;
    const int ra = 3 - a;
    const int sb = ra > rr ? ra - 1 : ra;
    ContextCounts& f = table[static_cast<size_t>(rc) * 3 * C + static_cast<size_t>(sa) * C + m];
    ContextCounts& b = table[static_cast<size_t>(rr) * 3 * C + static_cast<size_t>(sb) * C + g];
    add(f.proAltBases, nPro);
    add(f.conAltBases, nCon);
    add(f.fwdCxtAltBases, nPro + nCon);
    add(b.proAltBases, nCon);
    add(b.conAltBases, nPro);
    add(b.revCxtAltBases, nPro + nCon);
}

}  // namespace

void SequenceArtifactMetricsAlgo::Engine::flushStacks() {
    // The same sums as countRead's per-base adds into an engine's table: per position, the n1 reads of a letter
    // whose PRO side is the forward strand and the n0 others.
    const size_t C = static_cast<size_t>(contexts_);
    for (size_t u = 0; u < stackLibraries_.size(); ++u) {
        const uint32_t library = stackLibraries_[u];
        ContextCounts* table = owner_.libraries[library].counts.data();
        // Eight counters per position, two for each letter: the even one counts reads with o = 0
        // in countRead, the odd one those with o = 1. So n1 goes in as nPro and n0 as nCon.
        const uint32_t* stack = stacks_.data() + u * stackLen_ * 8;
        // Thirty reads with the same letter and side at a position cost one atomic add of 30 per
        // counter here, not thirty adds.
        for (size_t j = 0; j < stackLen_; ++j, stack += 8) {
            const int rc = centre_[j];
            if (rc < 0) continue;
            const size_t m = static_cast<size_t>(forward_[j]), g = static_cast<size_t>(reverse_[j]);
            for (int a = 0; a < 4; ++a) {
                const int64_t n0 = stack[2 * a], n1 = stack[2 * a + 1];
                if (n0 + n1 != 0) enterBases(table, C, rc, a, m, g, n1, n0, addShared);
            }
        }
        stackOf_[library] = -1;
    }
    stackLibraries_.clear();
}

void SequenceArtifactMetricsAlgo::Engine::markWindow(Locus first, Locus second, Locus lo, size_t len) {
    const int cs = options_->contextSize;
    const Locus hi = lo + static_cast<Locus>(len);
    // Per position: the centre code and the forward and reverse-complement context codes, or -1 when the window
    // holds a letter other than A, C, G, T or the position is a known site.
    centre_.assign(len, -1);
    // resize does not clear old entries, so the context codes are valid only where centre_ is not
    // -1 and centre_ must be tested first.
    forward_.resize(len);
    reverse_.resize(len);
    // Both codes leave out the centre letter. For the window "ACG", m is 0 * 4 + 2 = 2, while g
    // reads it backwards in complement, 1 * 4 + 3 = 7, the flanks of "CGT".
    for (size_t j = 0; j < len; ++j) {
        const char* w = ref_.data() + j;  // w[0 .. 2cs] is the window of position lo + j
        int32_t m = 0, g = 0;
        bool ok = true;
        for (int i = 0; i <= 2 * cs && ok; ++i) {
            const int code = codes_[static_cast<unsigned char>(w[i])];
            if (code < 0) ok = false;
            else if (i != cs) m = m * 4 + code;
        }
        if (!ok) continue;
        // Runs only once the whole window is known to have codes; a -1 here would become the digit
        // 4.
        for (int i = 2 * cs; i >= 0; --i)
            if (i != cs) g = g * 4 + (3 - codes_[static_cast<unsigned char>(w[i])]);
        centre_[j] = static_cast<int8_t>(codes_[static_cast<unsigned char>(w[cs])]);
        forward_[j] = m;
        reverse_[j] = g;
    }
    if (knownSites_) {
        knownSites_->load(first, second);
        events_.clear();
        knownSites_->getEvents(first, second, events_);
        for (const VCFCache::Event* e : events_) {
            // Clipped to the window, so that an event reaching beyond it cannot index outside
            // centre_. Only positions inside the event are blocked; a neighbour whose flank covers
            // it still counts.
            const int64_t from = std::max<int64_t>({e->pos, static_cast<int64_t>(first), static_cast<int64_t>(lo)});
            const int64_t to = std::min<int64_t>(e->end, hi);
            for (int64_t p = from; p < to; ++p) centre_[static_cast<size_t>(p - lo)] = -1;
        }
    }
}

void SequenceArtifactMetricsAlgo::Engine::countRead(const Read* r, Locus lo, Locus hi) {
    const ArtifactOptions& opt = *options_;
    const size_t C = static_cast<size_t>(contexts_);
    if ((r->flag & 0x200) && !opt.includeNonPfReads) return;
    if ((r->flag & 0x400) && !opt.includeDuplicates) return;
    if (r->mapq < opt.minMapQual) return;
    if (!opt.includeUnpaired) {
        // isize is signed, so -250 is compared as 250, widened first because the smallest int has
        // no positive counterpart. A maximum of 0 means no upper limit. Including unpaired reads
        // turns the test off for paired ones too; a read without a mate usually has isize 0 and
        // would fail a positive minimum.
        const int64_t isize = std::llabs(static_cast<int64_t>(r->isize));
        if ((opt.maxInsertSize != 0 && isize > opt.maxInsertSize) || isize < opt.minInsertSize) return;
    }
    const int rgIndex = r->rg ? r->rg->index : -1;
    if (rgIndex < 0 || static_cast<size_t>(rgIndex) >= owner_.readGroupLibrary.size()) {
        // exchange returns the old value, so a single walker warns, once, however many of them
        // meet such reads.
        if (!owner_.warnedNoReadGroup.exchange(true))
            logger.warn("%s: reads without a read group are not counted (first: %s)", owner_.name.c_str(),
                        r->name ? r->name : "");
        return;
    }
    const size_t library = static_cast<size_t>(owner_.readGroupLibrary[rgIndex]);
    // Both bits are needed: 0x80 without the paired bit 0x1 does not make a second read.
    const bool second = (r->flag & 0x81) == 0x81;
    const bool forward = !(r->flag & 0x10);
    // o is 1 when the read's PRO side is the forward strand. In a pair facing each other, a
    // forward first read and a reversed second read both give 1. Tandem mates lie on the same
    // strand, so there the strand alone decides.
    const int64_t o = opt.tandemReads ? forward : (forward != second);
    const int64_t t = 1 - o;
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    if (!bases || !quals) return;
    ReadBlock blk;
    // The blocks have to stay inside [lo, hi), since p - lo indexes arrays of that length. A read
    // crossing the border of the step counts only its part within it.
    r->initBlocks(blk, lo, hi, BLOCK_MATCH);
    if (owner_.sharedTables) {
        // Shared tables: the base goes onto its position's stack; flushStacks adds the step's stacks.
        if (stackOf_[library] < 0) {
            // A library gets its stack at its first counted read of the step. The storage is
            // reused between steps, so the stretch taken must be zeroed.
            const size_t from = stackLibraries_.size() * stackLen_ * 8, to = from + stackLen_ * 8;
            if (stacks_.size() < to) stacks_.resize(to);
            std::fill(stacks_.begin() + static_cast<ptrdiff_t>(from), stacks_.begin() + static_cast<ptrdiff_t>(to),
                      0u);
            stackOf_[library] = static_cast<int32_t>(stackLibraries_.size());
            stackLibraries_.push_back(static_cast<uint32_t>(library));
        }
        // Taken after the resize, which may move the storage. The offset o already picks the side,
        // so letter G with o = 1 lands on counter 2 * 2 + 1 = 5 of its position.
        uint32_t* stack = stacks_.data() + static_cast<size_t>(stackOf_[library]) * stackLen_ * 8 + o;
        while (r->nextBlock(blk)) {
            int q = blk.qstart;
            for (Locus p = blk.rstart; p < blk.rend; ++p, ++q) {
                if (quals[q] < opt.minBaseQual) continue;
                const int a = codes_[static_cast<unsigned char>(bases[q])];
                if (a < 0) continue;
                const size_t j = p - lo;
                if (centre_[j] < 0) continue;
                ++stack[j * 8 + static_cast<size_t>(a) * 2];
            }
        }
        return;
    }
    std::vector<ContextCounts>& table = tables[library];
    // Tells done() to collect cells. It is set even if no base passes the tests below, which costs
    // no more than a scan that finds nothing.
    dirty_ = true;
    while (r->nextBlock(blk)) {
        int q = blk.qstart;
        for (Locus p = blk.rstart; p < blk.rend; ++p, ++q) {
            if (quals[q] < opt.minBaseQual) continue;
            // N, IUPAC codes and '=' have no cell.
            const int a = codes_[static_cast<unsigned char>(bases[q])];
            if (a < 0) continue;
            const size_t j = p - lo;
            const int rc = centre_[j];
            if (rc < 0) continue;
            // The table belongs to this engine alone, so plain adds do. A base enters as one pro
            // or one con count, since t is 1 - o.
            enterBases(table.data(), C, rc, a, static_cast<size_t>(forward_[j]), static_cast<size_t>(reverse_[j]), o, t,
                       [](int64_t& counter, int64_t n) { counter += n; });
        }
    }
}

Algo::Result* SequenceArtifactMetricsAlgo::Engine::done() {
    auto* result = new Result;
    // Shared tables leave by this way too: countRead does not set dirty_ for them, and their
    // counts are already in the algo.
    if (!dirty_) return result;
    // Only the cells that counted something travel, in a vector of exactly their number (a result can hold
    // millions of cells at context_size 5); the engine's cells are cleared on the way for the next piece.
    size_t used = 0;
    for (const std::vector<ContextCounts>& t : tables)
        for (const ContextCounts& c : t) used += !c.empty();
    result->cells.reserve(used);
    for (size_t l = 0; l < tables.size(); ++l) {
        std::vector<ContextCounts>& t = tables[l];
        for (size_t i = 0; i < t.size(); ++i) {
            ContextCounts& c = t[i];
            if (c.empty()) continue;
            Result::Cell& cell = result->cells.emplace_back();
            cell.library = static_cast<uint32_t>(l);
            cell.index = static_cast<uint32_t>(i);
            // merge() reads these counts back by position, so both places must keep the same
            // order.
            const int64_t n[8] = {c.proRefBases,    c.proAltBases,    c.conRefBases,    c.conAltBases,
                                  c.fwdCxtRefBases, c.fwdCxtAltBases, c.revCxtRefBases, c.revCxtAltBases};
            std::copy(n, n + 8, cell.counts);
            c.clear();
        }
    }
    dirty_ = false;
    return result;
}

// A static object, so the builder is constructed at program start without a call from the code
// above.
static TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> sequenceArtifactMetricsAlgoBuilder("SequenceArtifactMetricsAlgo",
                                                                                           "Metrics");
