/*
 * Averages base quality per sequencing cycle, apart for the two ends of a pair, and prints the
 * second end's rows after the first's. handleRead adds each read to packed 32-bit words holding a
 * quality sum and a base count, and fold moves these into wide totals before a field can overflow.
 * sumAt and countAt add both stores, so output needs no fold first. The per-cycle vectors share
 * one length, which grow raises to the longest read counted.
 */
#include "algo/metrics/MeanQualityByCycle.h"

#include <getopt.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "algo/OptionTable.h"
#include "base/ByteWords.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

const Option kNoOptions[] = {{nullptr, 0, 0, nullptr}};

// The rows of one end: cycle numbers from firstCycle on, each cycle's mean (a cycle without bases prints the
// quotient 0/0).
void appendRows(std::vector<std::string>& rows, const MeanQualityByCycleMetric& m, int end, int firstCycle) {
    char buf[128];
    for (size_t c = 0; c < m.firstSums.size(); ++c) {
        snprintf(buf, sizeof buf, "%d\t%lf", firstCycle + (int)c, m.sumAt(end, c) / (double)m.countAt(end, c));
        rows.emplace_back(buf);
    }
}

// A packed word has the quality sum in its low kSumBits bits and the base count above them:
// qualities 30 and 40 on one cycle store 2 x kOneBase + 70.
constexpr uint32_t kSumMask = (uint32_t(1) << MeanQualityByCycleMetric::kSumBits) - 1;
constexpr uint32_t kOneBase = uint32_t(1) << MeanQualityByCycleMetric::kSumBits;
// Reads counted into the packed words before they are folded: 4095 bases per cycle fit above the sums, and 4095
// qualities of at most 254 fit in the sums.
constexpr int64_t kQualityFoldReads = (int64_t(1) << (32 - MeanQualityByCycleMetric::kSumBits)) - 1;
static_assert(kQualityFoldReads * 254 <= (int64_t)kSumMask);

using bytewords::U16x8;
using bytewords::U32x4;
using bytewords::U8x16;

// Adds four bases (their packed words) to four consecutive words at acc.
inline void addWords(uint32_t* acc, U32x4 q) {
    // The comparison gives all ones or all zeros per lane, so a base with 255 adds neither quality
    // nor count.
    const U32x4 words = (q + kOneBase) & (U32x4)(q != 255);
    U32x4 a;
    memcpy(&a, acc, sizeof a);
    a += words;
    memcpy(acc, &a, sizeof a);
}

// Adds sixteen bases to the words at acc, in order or reversed (the last base at acc[0]).
inline void addSixteen(uint32_t* acc, const uint8_t* quals, bool reversed) {
    using namespace bytewords;
    const U8x16 q = load16(quals);
    const U16x8 low = widenLow(q), high = widenHigh(q);
    // Four bases per vector, in input order. For the reversed case both the vectors and the lanes
    // inside them are flipped, so acc[0] gets base 15.
    const U32x4 w[4] = {widenLow(low), widenHigh(low), widenLow(high), widenHigh(high)};
    if (!reversed) {
        for (int k = 0; k < 4; ++k) addWords(acc + 4 * k, w[k]);
    } else {
        for (int k = 0; k < 4; ++k) addWords(acc + 4 * k, __builtin_shufflevector(w[3 - k], w[3 - k], 3, 2, 1, 0));
    }
}

}  // namespace

void MeanQualityByCycleMetric::grow(size_t n) {
    if (n <= firstSums.size()) return;
    firstSums.resize(n, 0.0);
    secondSums.resize(n, 0.0);
    firstCounts.resize(n, 0);
    secondCounts.resize(n, 0);
    packed[0].resize(n, 0);
    packed[1].resize(n, 0);
}

void MeanQualityByCycleMetric::fold() {
    for (size_t c = 0; c < firstSums.size(); ++c) {
        firstSums[c] += (double)(packed[0][c] & kSumMask);
        firstCounts[c] += (int64_t)(packed[0][c] >> kSumBits);
        secondSums[c] += (double)(packed[1][c] & kSumMask);
        secondCounts[c] += (int64_t)(packed[1][c] >> kSumBits);
    }
    for (auto& p : packed) std::fill(p.begin(), p.end(), 0);
    packedReads = 0;
}

double MeanQualityByCycleMetric::sumAt(int end, size_t cycle) const {
    return (end ? secondSums : firstSums)[cycle] + (double)(packed[end][cycle] & kSumMask);
}

int64_t MeanQualityByCycleMetric::countAt(int end, size_t cycle) const {
    return (end ? secondCounts : firstCounts)[cycle] + (int64_t)(packed[end][cycle] >> kSumBits);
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
    // packedReads counts reads of both ends together, and a read adds at most one base to a cycle,
    // so no word can pass the limit.
    if (packedReads == kQualityFoldReads) fold();
    ++packedReads;
    // Taken after grow, since a resize may move the storage. Only a read flagged both paired and
    // second of pair goes to end 1; unpaired reads go to end 0.
    uint32_t* acc = packed[(flag & 0x81) == 0x81 ? 1 : 0].data();
    // One base: its quality and a count of one, or nothing when no quality is stored (255).
    auto add = [](uint32_t& word, uint8_t q) { word += q != 255 ? kOneBase + q : 0; };
    uint32_t i = 0;
    // Reverse-strand reads are stored in reference direction, so their qualities are counted
    // backwards. With len 20 the block fills cycles 4 to 19, quality 0 landing on 19, and the
    // single steps fill cycles 3 down to 0.
    if (flag & 0x10) {
        // Quality i lands on cycle len - 1 - i.
        for (; i + 16 <= len; i += 16) addSixteen(acc + (len - 16 - i), quals + i, true);
        for (; i < len; ++i) add(acc[len - 1 - i], quals[i]);
    } else {
        for (; i + 16 <= len; i += 16) addSixteen(acc + i, quals + i, false);
        for (; i < len; ++i) add(acc[i], quals[i]);
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    count += o.count;
    grow(o.firstSums.size());
    // The other metric's packed words are decoded straight into the wide totals; added to this
    // object's words they could overflow a field, as packedReads would not count them.
    for (size_t c = 0; c < o.firstSums.size(); ++c) {
        firstSums[c] += o.firstSums[c];
        secondSums[c] += o.secondSums[c];
        firstCounts[c] += o.firstCounts[c];
        secondCounts[c] += o.secondCounts[c];
        firstSums[c] += (double)(o.packed[0][c] & kSumMask);
        firstCounts[c] += (int64_t)(o.packed[0][c] >> kSumBits);
        secondSums[c] += (double)(o.packed[1][c] & kSumMask);
        secondCounts[c] += (int64_t)(o.packed[1][c] >> kSumBits);
    }
}

void MeanQualityByCycleMetric::reset() {
    // The vectors must be emptied together: resize in grow fills only new elements, so one left
    // alone would carry old totals into the next use.
    firstSums.clear();
    secondSums.clear();
    firstCounts.clear();
    secondCounts.clear();
    for (auto& p : packed) p.clear();
    packedReads = 0;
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
    appendRows(rows, *this, 0, 1);
    bool second = false;
    // The second end is printed only if it has a base with a stored quality. Its numbering
    // continues from the first: with n = 150 its rows run from 151 to 300.
    for (size_t c = 0; c < n; ++c) second |= countAt(1, c) > 0;
    if (second) appendRows(rows, *this, 1, (int)n + 1);
}

MeanQualityByCycle::MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s mq_metrics.txt\n\n", kNoOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv);
    OptionTable table(kNoOptions);
    int index = 0;
    // The table is empty, so anything but the end marker is rejected, before the output is opened.
    if (table.next(argc, argv, &index) != -1) throw InvalidArgument(name + ": unknown option");
    openOutput(argc, argv, optind, commandLine);
    addMetric(new MeanQualityByCycleMetricBuilder({false, true, false}));
    addMetric(new MeanQualityByCycleMetricBuilder({false, true, true}));
}

static TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics");
