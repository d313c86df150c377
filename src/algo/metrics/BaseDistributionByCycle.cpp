/*
 * Tallies which base letters occur at each sequencing cycle, separately for the two reads of a
 * pair, and prints them as percentages. handleRead adds to compact pending state only: four 16-bit
 * letter counts packed into one word per cycle, and the number of reads of each length. fold moves
 * this into the wide counts before a 16-bit field can overflow. The true count is therefore the
 * wide part plus the pending part, and merge and getTextOutputs obtain the latter through pending,
 * which changes nothing.
 */
#include "algo/metrics/BaseDistributionByCycle.h"

#include <getopt.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

const Option kOptions[] = {
    {"aligned_reads_only", 1, 0, "Calculate the base distribution over aligned reads only\n(default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

int BaseDistributionByCycleMetrics::baseClass(char c) {
    switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return 4;
    }
}

namespace {

// The packed increment of each stored byte: A, C, G and T in either case add one to their 16-bit count, every
// other byte adds nothing (it counts through the cycle total).
struct LetterIncrements {
    uint64_t inc[256];
    LetterIncrements() {
        for (int c = 0; c < 256; ++c) {
            const int k = BaseDistributionByCycleMetrics::baseClass((char)c);
            // A, C, G and T own bits 0, 16, 32 and 48 upward, so one addition counts a base
            // without a branch. After A, A and T a word holds 2 in its lowest field and 1 in its
            // highest.
            inc[c] = k < 4 ? uint64_t(1) << (16 * k) : 0;
        }
    }
};
const LetterIncrements kIncrements;
// Reads counted into the packed words before they are folded: a 16-bit count holds at most 65535.
constexpr int64_t kFoldReads = 65535;

}  // namespace

void BaseDistributionByCycleMetrics::grow(size_t n) {
    // All tables of both ends are grown together, so the size of one stands for all. They never
    // shrink here, and new cycles start at 0.
    if (n <= totals[0].size()) return;
    for (int e = 0; e < 2; ++e) {
        for (auto& v : counts[e]) v.resize(n, 0.0);
        totals[e].resize(n, 0);
        packed[e].resize(n, 0);
    }
}

void BaseDistributionByCycleMetrics::pending(int end, std::vector<int64_t>& total,
                                             std::vector<int64_t> (&letters)[5]) const {
    const size_t n = packed[end].size();
    total.assign(n, 0);
    for (auto& v : letters) v.assign(n, 0);
    // Reads longer than cycle c reached it: the totals are the sums of the length counts from the end down.
    const std::vector<int64_t>& len = lengths[end];
    int64_t reached = 0;
    // With two reads of length 3 and one of length 5, reached is 1 for cycles 5 and 4 and becomes
    // 3 for cycles 3 to 1.
    for (size_t l = len.size(); l-- > 1;) {
        reached += len[l];
        if (l - 1 < n) total[l - 1] = reached;
    }
    for (size_t c = 0; c < n; ++c) {
        const uint64_t w = packed[end][c];
        int64_t acgt = 0;
        for (int k = 0; k < 4; ++k) {
            letters[k][c] = (int64_t)((w >> (16 * k)) & 0xffff);
            acgt += letters[k][c];
        }
        // Whatever is not one of the four letters is found by subtraction, which is why handleRead
        // needs no count for it.
        letters[4][c] = total[c] - acgt;
    }
}

void BaseDistributionByCycleMetrics::fold() {
    std::vector<int64_t> total, letters[5];
    for (int e = 0; e < 2; ++e) {
        pending(e, total, letters);
        for (size_t c = 0; c < total.size(); ++c) {
            totals[e][c] += total[c];
            for (int k = 0; k < 5; ++k) counts[e][k][c] += (double)letters[k][c];
        }
        // The pending state must be emptied once it is added, or the next fold would count it
        // again. The words are zeroed in place, keeping one per cycle.
        std::fill(packed[e].begin(), packed[e].end(), 0);
        lengths[e].clear();
    }
    packedReads = 0;
}

void BaseDistributionByCycleMetrics::handleRead(const BAMRead* bread, const std::string&, Locus) {
    const Read* read = bread;
    const uint16_t flag = read->flag;
    // 0x900 joins the secondary and supplementary flags, so a read counts through its primary
    // record only.
    if ((flags.pfReadsOnly && (flag & 0x200)) || (flags.alignedReadsOnly && (flag & 0x4)) || (flag & 0x900)) return;
    ++count;
    const uint32_t len = read->getLength();
    grow(len);
    const char* bases = bread->getBases();
    if (len == 0) return;
    // A read adds at most 1 to a field, so 65535 reads can just fill it; one more would carry into
    // the next letter's count. packedReads covers both ends together, so neither can exceed the
    // limit.
    if (packedReads == kFoldReads) fold();
    ++packedReads;
    // Only a paired read flagged as second goes to end 1; unpaired reads count as first.
    const int end = (flag & 0x81) == 0x81 ? 1 : 0;
    std::vector<int64_t>& byLength = lengths[end];
    if (byLength.size() <= len) byLength.resize(len + 1, 0);
    ++byLength[len];
    uint64_t* acc = packed[end].data();
    const uint8_t* b = (const uint8_t*)bases;
    if (flag & 0x10) {
        // The first stored base of a reverse-strand read was sequenced last, so the walk runs down
        // from cycle len. The cast to a signed type comes before the minus, since a negated
        // uint32_t would be a huge positive offset.
        uint64_t* last = acc + len - 1;
        for (uint32_t i = 0; i < len; ++i) last[-(ptrdiff_t)i] += kIncrements.inc[b[i]];
    } else {
        for (uint32_t i = 0; i < len; ++i) acc[i] += kIncrements.inc[b[i]];
    }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
    count += o.count;
    const size_t n = o.totals[0].size();
    grow(n);
    std::vector<int64_t> total, letters[5];
    for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < 5; ++k)
            for (size_t c = 0; c < n; ++c) counts[e][k][c] += o.counts[e][k][c];
        for (size_t c = 0; c < n; ++c) totals[e][c] += o.totals[e][c];
        // The other metric's pending counts go straight into the wide ones. Adding packed words
        // together could overflow their 16-bit fields. Pending reads of this object stay pending.
        o.pending(e, total, letters);
        for (size_t c = 0; c < n; ++c) {
            totals[e][c] += total[c];
            for (int k = 0; k < 5; ++k) counts[e][k][c] += (double)letters[k][c];
        }
    }
}

void BaseDistributionByCycleMetrics::reset() {
    for (int e = 0; e < 2; ++e) {
        // Clearing to size 0 matters: grow fills only new entries with 0, so old values must not
        // remain.
        for (auto& v : counts[e]) v.clear();
        totals[e].clear();
        packed[e].clear();
        lengths[e].clear();
    }
    packedReads = 0;
    count = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(1, std::vector<std::string>());
    const size_t n = totals[0].size();
    if (n == 0) return;
    std::vector<int64_t> total[2], letters[2][5];
    for (int e = 0; e < 2; ++e) pending(e, total[e], letters[e]);
    bool second = false;
    // The rows of the second end are printed only if some read reached it, so single-end data
    // gives one block.
    for (size_t c = 0; c < n; ++c) second |= totals[1][c] + total[1][c] > 0;
    char buf[256];
    for (int e = 0; e < (second ? 2 : 1); ++e)
        for (size_t c = 0; c < n; ++c) {
            const double t = (double)(totals[e][c] + total[e][c]);  // no guard: 0/0 prints "-nan"
            double pct[5];
            for (int k = 0; k < 5; ++k) pct[k] = 100.0 * (counts[e][k][c] + (double)letters[e][k][c]) / t;
            // Cycles of the second end continue after those of the first: with n = 100 its first
            // cycle is printed as 101.
            snprintf(buf, sizeof buf, "%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", e + 1, (int)(e * n + c + 1), pct[0], pct[1],
                     pct[2], pct[3], pct[4]);
            lines[0].emplace_back(buf);
        }
}

BaseDistributionByCycle::BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s bd_metrics.txt\n\n", kOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv);
    BaseDistributionFlags flags;
    parseBoolOptions(argc, argv, kOptions, [&flags](const char* option, bool value) {
        (strcmp(option, "aligned_reads_only") == 0 ? flags.alignedReadsOnly : flags.pfReadsOnly) = value;
    });
    // Needs the optind left by the option parsing above, so the order of the two calls matters.
    openOutput(argc, argv, optind, commandLine);
    addMetric(new BaseDistributionByCycleMetricsBuilder(flags));
}

static TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionByCycleBuilder("BaseDistributionByCycle",
                                                                                   "Metrics");
