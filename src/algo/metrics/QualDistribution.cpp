#include "algo/metrics/QualDistribution.h"

#include <getopt.h>

#include <cstdio>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

const Option kNoOptions[] = {{nullptr, 0, 0, nullptr}};
const int kPrintedQualities = 128;

}  // namespace

void QualityDistributionMetric::handleRead(const BAMRead* bread, const std::string&, Locus) {
    const Read* read = bread;
    if (!flags.accepts(read->flag) || flags.oq) return;
    ++count;
    const uint32_t len = read->getLength();
    if (len == 0) return;
    const uint8_t* quals = bread->getQuals();
    const char* bases = bread->getBases();
    for (uint32_t i = 0; i < len; ++i) {
        const char b = bases[i];
        if (b == 'N' || b == 'n' || b == '.' || quals[i] == 255) continue;
        ++histogram[quals[i]];
    }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    count += o.count;
    for (size_t q = 0; q < histogram.size(); ++q) histogram[q] += o.histogram[q];
}

void QualityDistributionMetric::reset() {
    histogram.fill(0);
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
        if (!histogram[q]) continue;
        snprintf(buf, sizeof buf, "%lu\t%ld", (unsigned long)q, (long)histogram[q]);
        lines[0].emplace_back(buf);
    }
}

QualDistribution::QualDistribution(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s qd_metrics.txt\n\n", kNoOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv);
    OptionTable table(kNoOptions);
    int index = 0;
    if (table.next(argc, argv, &index) != -1) throw InvalidArgument(name + ": unknown option");
    openOutput(argc, argv, optind, commandLine);
    addMetric(new QualityDistributionMetricBuilder({false, true, false}));
    addMetric(new QualityDistributionMetricBuilder({false, true, true}));
}

static TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution", "Metrics");
