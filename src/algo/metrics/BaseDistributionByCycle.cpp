#include "algo/metrics/BaseDistributionByCycle.h"

#include <getopt.h>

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

void BaseDistributionByCycleMetrics::grow(size_t n) {
    if (n <= totals[0].size()) return;
    for (int e = 0; e < 2; ++e) {
        for (auto& v : counts[e]) v.resize(n, 0.0);
        totals[e].resize(n, 0);
    }
}

void BaseDistributionByCycleMetrics::handleRead(const BAMRead* bread, const std::string&, Locus) {
    const Read* read = bread;
    const uint16_t flag = read->flag;
    if ((flags.pfReadsOnly && (flag & 0x200)) || (flags.alignedReadsOnly && (flag & 0x4)) || (flag & 0x900)) return;
    ++count;
    const uint32_t len = read->getLength();
    grow(len);
    const char* bases = bread->getBases();
    if (len == 0) return;
    const int end = (flag & 0x81) == 0x81 ? 1 : 0;
    const bool reverse = flag & 0x10;
    int64_t* total = totals[end].data();
    double* per[5];
    for (int k = 0; k < 5; ++k) per[k] = counts[end][k].data();
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t c = reverse ? len - 1 - i : i;
        per[baseClass(bases[i])][c] += 1.0;
        ++total[c];
    }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
    count += o.count;
    const size_t n = o.totals[0].size();
    grow(n);
    for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < 5; ++k)
            for (size_t c = 0; c < n; ++c) counts[e][k][c] += o.counts[e][k][c];
        for (size_t c = 0; c < n; ++c) totals[e][c] += o.totals[e][c];
    }
}

void BaseDistributionByCycleMetrics::reset() {
    for (int e = 0; e < 2; ++e) {
        for (auto& v : counts[e]) v.clear();
        totals[e].clear();
    }
    count = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(1, std::vector<std::string>());
    const size_t n = totals[0].size();
    if (n == 0) return;
    bool second = false;
    for (int64_t t : totals[1]) second |= t > 0;
    char buf[256];
    for (int e = 0; e < (second ? 2 : 1); ++e)
        for (size_t c = 0; c < n; ++c) {
            const double t = (double)totals[e][c];  // no guard: 0/0 prints "-nan"
            snprintf(buf, sizeof buf, "%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", e + 1, (int)(e * n + c + 1),
                     100.0 * counts[e][0][c] / t, 100.0 * counts[e][1][c] / t, 100.0 * counts[e][2][c] / t,
                     100.0 * counts[e][3][c] / t, 100.0 * counts[e][4][c] / t);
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
    openOutput(argc, argv, optind, commandLine);
    addMetric(new BaseDistributionByCycleMetricsBuilder(flags));
}

static TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionByCycleBuilder("BaseDistributionByCycle",
                                                                                   "Metrics");
