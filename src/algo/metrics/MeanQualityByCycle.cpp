#include "algo/metrics/MeanQualityByCycle.h"

#include <getopt.h>

#include <cstdio>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

const Option kNoOptions[] = {{nullptr, 0, 0, nullptr}};

void appendRows(std::vector<std::string>& rows, int firstCycle, const std::vector<double>& sums,
                const std::vector<int64_t>& counts) {
    char buf[128];
    for (size_t c = 0; c < sums.size(); ++c) {
        // No guard: a cycle without bases prints the quotient 0/0.
        snprintf(buf, sizeof buf, "%d\t%lf", firstCycle + (int)c, sums[c] / (double)counts[c]);
        rows.emplace_back(buf);
    }
}

}  // namespace

void MeanQualityByCycleMetric::grow(size_t n) {
    if (n <= firstSums.size()) return;
    firstSums.resize(n, 0.0);
    secondSums.resize(n, 0.0);
    firstCounts.resize(n, 0);
    secondCounts.resize(n, 0);
}

void MeanQualityByCycleMetric::handleRead(const BAMRead* bread, const std::string&, Locus) {
    const Read* read = bread;
    const uint16_t flag = read->flag;
    if (!flags.accepts(flag)) return;
    ++count;
    if (flags.oq) return;
    const uint8_t* quals = bread->getQuals();
    const uint32_t len = read->getLength();
    grow(len);
    if (len == 0) return;
    const bool second = (flag & 0x81) == 0x81;
    double* sums = second ? secondSums.data() : firstSums.data();
    int64_t* counts = second ? secondCounts.data() : firstCounts.data();
    const bool reverse = flag & 0x10;
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t q = quals[i];
        if (q == 255) continue;  // no quality stored
        const uint32_t c = reverse ? len - 1 - i : i;
        sums[c] += (double)q;
        ++counts[c];
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    count += o.count;
    grow(o.firstSums.size());
    for (size_t c = 0; c < o.firstSums.size(); ++c) {
        firstSums[c] += o.firstSums[c];
        secondSums[c] += o.secondSums[c];
        firstCounts[c] += o.firstCounts[c];
        secondCounts[c] += o.secondCounts[c];
    }
}

void MeanQualityByCycleMetric::reset() {
    firstSums.clear();
    secondSums.clear();
    firstCounts.clear();
    secondCounts.clear();
    count = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
    if (!flags.oq)
        titles.assign(1, "CYCLE\tMEAN_QUALITY");
    else
        titles.assign(1, firstSums.empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY");
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(1, std::vector<std::string>());
    const size_t n = firstSums.size();
    if (n == 0) return;
    std::vector<std::string>& rows = lines[0];
    appendRows(rows, 1, firstSums, firstCounts);
    bool second = false;
    for (int64_t k : secondCounts) second |= k > 0;
    if (second) appendRows(rows, (int)n + 1, secondSums, secondCounts);
}

MeanQualityByCycle::MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s mq_metrics.txt\n\n", kNoOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv);
    OptionTable table(kNoOptions);
    int index = 0;
    if (table.next(argc, argv, &index) != -1) throw InvalidArgument(name + ": unknown option");
    openOutput(argc, argv, optind, commandLine);
    addMetric(new MeanQualityByCycleMetricBuilder({false, true, false}));
    addMetric(new MeanQualityByCycleMetricBuilder({false, true, true}));
}

static TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");
