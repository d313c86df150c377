/*
 * Gathers read, base and quality totals per metric, merges them as plain sums, and turns them into
 * the printed row in finalize. Until then the two equivalent-yield fields hold raw quality sums,
 * so all merging has to come before finalize. handleRead computes a read's sums once in local
 * variables and adds them to the overall totals and, for a read without flag 0x200, to the PF
 * totals as well.
 */
#include "algo/metrics/QualityYield.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "algo/OptionTable.h"
#include "base/ByteWords.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

using bytewords::U8x16;
using bytewords::U16x8;

const Option kOptions[] = {
    {"include_secondary", 1, 0, "Include bases from secondary alignments in metrics\n(default: false)"},
    {"include_supplementary", 1, 0, "Include bases from supplementary alignments in metrics\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

void QualityYieldMetrics::handleRead(const BAMRead* bread, const std::string&, Locus) {
    const Read* read = bread;
    const uint16_t flag = read->flag;
    // Rejected reads leave before any total changes, so they affect neither the read counts nor
    // the mean read length.
    if ((!flags.includeSecondary && (flag & 0x100)) || (!flags.includeSupplementary && (flag & 0x800))) return;
    const uint32_t len = read->getLength();
    ++totalReads;
    totalBases += len;
    const bool pf = !(flag & 0x200);
    if (pf) {
        ++pfReads;
        pfBases += len;
    }
    const uint8_t* quals = bread->getQuals();
    int64_t sum = 0, q20 = 0, q30 = 0;
    uint32_t i = 0;
    // Sixteen qualities at a time into byte and 16-bit lane counters, a 255 (no quality stored) zeroed first so
    // that it adds nothing; the lanes are added up at least every 128 steps, before they could overflow.
    while (i + 16 <= len) {
        U8x16 at20 = {}, at30 = {};
        U16x8 sums = {};
        for (int step = 0; step < 128 && i + 16 <= len; ++step, i += 16) {
            U8x16 q = bytewords::load16(quals + i);
            // Without this mask a 255 would pass both thresholds below and add 255 to the sum.
            q &= (U8x16)(q != 255);
            // A true comparison sets all bits of its byte, which is -1, so subtracting it adds
            // one. After 128 steps a byte holds at most 128.
            at20 -= (U8x16)(q >= 20);
            at30 -= (U8x16)(q >= 30);
            // Each 16-bit lane takes two qualities per step, at most 2 * 254 = 508, so 128 steps
            // reach at most 65024, below the limit of 65535.
            sums += bytewords::widenLow(q) + bytewords::widenHigh(q);
        }
        for (int k = 0; k < 16; ++k) {
            q20 += at20[k];
            q30 += at30[k];
        }
        for (int k = 0; k < 8; ++k) sum += sums[k];
    }
    // Handles the last len % 16 bases under the same rules as the vector loop; a read shorter than
    // 16 is counted entirely here.
    for (; i < len; ++i) {
        const uint8_t q = quals[i];
        if (q == 255) continue;
        sum += q;
        q20 += q >= 20;
        q30 += q >= 30;
    }
    q20EquivalentYield += sum;
    q20Bases += q20;
    q30Bases += q30;
    if (pf) {
        pfQ20EquivalentYield += sum;
        pfQ20Bases += q20;
        pfQ30Bases += q30;
    }
}

// readLength is left out because finalize derives it from the merged totals.
void QualityYieldMetrics::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const QualityYieldMetrics&>(other);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    totalBases += o.totalBases;
    pfBases += o.pfBases;
    q20Bases += o.q20Bases;
    pfQ20Bases += o.pfQ20Bases;
    q30Bases += o.q30Bases;
    pfQ30Bases += o.pfQ30Bases;
    q20EquivalentYield += o.q20EquivalentYield;
    pfQ20EquivalentYield += o.pfQ20EquivalentYield;
}

void QualityYieldMetrics::reset() {
    totalReads = pfReads = readLength = totalBases = pfBases = q20Bases = pfQ20Bases = q30Bases = pfQ30Bases = 0;
    q20EquivalentYield = pfQ20EquivalentYield = 0;
}

// Divides in place, so a second call would divide the yields again. Dividing after the merge also
// keeps remainders: sums of 30 and 30 give 60 / 20 = 3, whereas dividing each first would give 1 +
// 1 = 2.
void QualityYieldMetrics::finalize() {
    // Integer mean, rounded down: 250 bases in 3 reads give 83. With no reads it is 0, avoiding a
    // division by zero.
    readLength = totalReads ? totalBases / totalReads : 0;
    q20EquivalentYield /= 20;
    pfQ20EquivalentYield /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const {
    titles.assign(1,
                  "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                  "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    char buf[512];
    snprintf(buf, sizeof buf, "%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", (long)totalReads,
             (long)pfReads, (long)readLength, (long)totalBases, (long)pfBases, (long)q20Bases, (long)pfQ20Bases,
             (long)q30Bases, (long)pfQ30Bases, (long)q20EquivalentYield, (long)pfQ20EquivalentYield);
    // The row is written even when no read was counted, with zeros throughout.
    lines.assign(1, std::vector<std::string>{buf});
}

QualityYield::QualityYield(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s qy_metrics.txt\n\n", kOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv);
    QualityYieldFlags flags;
    parseBoolOptions(argc, argv, kOptions, [&flags](const char* option, bool value) {
        (strcmp(option, "include_secondary") == 0 ? flags.includeSecondary : flags.includeSupplementary) = value;
    });
    openOutput(argc, argv, optind, commandLine);
    // The builder takes its own copy of flags, so the options must be parsed before this point.
    addMetric(new QualityYieldMetricsBuilder(flags));
}

static TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield", "Metrics");
