/*
 * Tallies base qualities in two stages: handleRead adds to 32-bit lanes, and fold moves them into
 * the 64-bit histogram when they might overflow. Merging and printing read through at(), which
 * sums both stages, so neither needs a fold first. The constructor at the end registers two
 * metrics, of which the one with oq set counts nothing.
 */
#include "algo/metrics/QualDistribution.h"

#include <getopt.h>

#include <cstdio>

#include "algo/OptionTable.h"
#include "base/ByteWords.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

const Option kNoOptions[] = {{nullptr, 0, 0, nullptr}};
const int kPrintedQualities = 128;
// Bases counted into the lanes before they are folded: no lane count can pass 2^32 - 1.
const int64_t kFoldBases = int64_t(UINT32_MAX);

}  // namespace

void QualityDistributionMetric::handleRead(const BAMRead* bread, const std::string&, Locus) {
    const Read* read = bread;
    // Returning before the count is raised keeps the oq metric at zero reads, which getTitles and
    // getTextOutputs test for.
    if (!flags.accepts(read->flag) || flags.oq) return;
    ++count;
    const uint32_t len = read->getLength();
    if (len == 0) return;
    const uint8_t* quals = bread->getQuals();
    const char* bases = bread->getBases();
    // Even if all bases fell on one counter, it could hold at most laneBases, so bounding that
    // total bounds each counter.
    if (laneBases > kFoldBases - (int64_t)len) fold();
    laneBases += len;
    uint32_t i = 0;
    // Eight bases at a time: a no-call's quality becomes 255, then each byte is counted in its lane.
    for (; i + 8 <= len; i += 8) {
        const uint64_t b = bytewords::load8(bases + i);
        // OR with 0xff gives 255 whatever the stored quality: an 'N' of quality 30 becomes 0x1e |
        // 0xff = 255.
        const uint64_t w = bytewords::load8(quals + i) |
                           bytewords::byteMask(bytewords::bytesEqual(b, 'N') | bytewords::bytesEqual(b, 'n') |
                                               bytewords::bytesEqual(b, '.'));
        ++lanes[0][w & 0xff];
        ++lanes[1][(w >> 8) & 0xff];
        ++lanes[2][(w >> 16) & 0xff];
        ++lanes[3][(w >> 24) & 0xff];
        ++lanes[4][(w >> 32) & 0xff];
        ++lanes[5][(w >> 40) & 0xff];
        ++lanes[6][(w >> 48) & 0xff];
        ++lanes[7][w >> 56];
    }
    // The tail keeps the lane rule: with 10 bases, i is 8 and 9 here, which go to lanes 0 and 1.
    for (; i < len; ++i) {
        const char b = bases[i];
        ++lanes[i & 7][b == 'N' || b == 'n' || b == '.' ? 255 : quals[i]];
    }
}

void QualityDistributionMetric::fold() {
    // at(q) already includes the old histogram value, hence assignment rather than addition; the
    // lanes may be cleared only afterwards.
    for (int q = 0; q < 255; ++q) histogram[q] = at(q);
    for (auto& lane : lanes) lane.fill(0);
    laneBases = 0;
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    count += o.count;
    for (int q = 0; q < 255; ++q) histogram[q] += o.at(q);
}

void QualityDistributionMetric::reset() {
    histogram.fill(0);
    for (auto& lane : lanes) lane.fill(0);
    laneBases = 0;
    count = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
    if (!flags.oq)
        titles.assign(1, "QUALITY\tCOUNT_OF_Q");
    else
        titles.assign(1, count > 0 ? "QUALITY\tCOUNT_OF_OQ" : "");
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(1, std::vector<std::string>());
    if (flags.oq && count == 0) return;
    char buf[64];
    for (int q = 0; q < kPrintedQualities; ++q) {
        const int64_t n = at(q);
        if (!n) continue;
        snprintf(buf, sizeof buf, "%lu\t%ld", (unsigned long)q, (long)n);
        lines[0].emplace_back(buf);
    }
}

QualDistribution::QualDistribution(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s qd_metrics.txt\n\n", kNoOptions)) return;
    // Taken before table.next runs, since option parsing may reorder argv.
    const std::string commandLine = commandLineLine(argc, argv);
    OptionTable table(kNoOptions);
    int index = 0;
    if (table.next(argc, argv, &index) != -1) throw InvalidArgument(name + ": unknown option");
    openOutput(argc, argv, optind, commandLine);
    // The flags are alignedReadsOnly, pfReadsOnly and oq, in that order.
    addMetric(new QualityDistributionMetricBuilder({false, true, false}));
    addMetric(new QualityDistributionMetricBuilder({false, true, true}));
}

static TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");
