/*
 * Counts read pairs by orientation and insert size, then turns the counts into summary rows and a
 * joint histogram. handleRead and merge add to raw counts, held in a flat array for small sizes
 * and a map for the others. finalize folds the arrays into the maps, selects orientations and has
 * computeStats work out their statistics, which also trims the maps. Reads and merges therefore
 * belong before finalize, and getTitles and getTextOutputs after it.
 */
#include "algo/metrics/InsertSizeMetricAlgo.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

// The constructor matches these names by text and treats hist_width as its fallback branch, so a
// new option needs a branch of its own there.
const Option kOptions[] = {
    {"deviation", 1, 0, "Maximum multiples of standard deviation before it is cut (Default: 10)"},
    {"hist_width", 1, 0, "Histogram width (Default: 0 for automatically determined)"},
    {"min_read_ratio", 1, 0,
     "Minimum ratio of reads for a read category to be included in the output histogram (Default 0.05)"},
    {nullptr, 0, 0, nullptr},
};

const char* const kOrientationNames[3] = {"FR", "TANDEM", "RF"};
const char* const kCountColumns[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};
const double kFractions[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

// hist_width: strtol with base 0 (so 0x1F is 31), the whole text a number, 0 to INT_MAX.
int32_t parseHistWidth(const std::string& owner, const char* text) {
    char* end = nullptr;
    // strtol leaves errno alone on success, so a stale ERANGE would reject a good number.
    errno = 0;
    const long v = text && *text ? strtol(text, &end, 0) : 0;
    bool onlyBlanks = end != nullptr;
    for (const char* p = end; onlyBlanks && *p; ++p) onlyBlanks = *p == ' ' || *p == '\t';
    if (!text || !*text || end == text || !onlyBlanks)
        throw InvalidArgument(formatError("%s: Invalid %s value %s.\n", owner.c_str(), "hist_width", text ? text : ""));
    if (errno == ERANGE || v < 0 || v > INT_MAX)
        throw InvalidArgument(formatError("%s: %s value %s is %s.\n", owner.c_str(), "hist_width", text,
                                          OptionTable::rangeText(0, INT_MAX).c_str()));
    return (int32_t)v;
}

}  // namespace

void InsertSizeMetric::handleRead(const BAMRead* bread, const std::string&, Locus) {
    const Read* read = bread;
    const uint16_t flag = read->flag;
    if (!(flag & 0x1) || (flag & (0x4 | 0x8 | 0x40 | 0x100 | 0x400 | 0x800)) || read->isize == 0) return;
    const int32_t size = read->isize < 0 ? -read->isize : read->isize;
    int orientation;
    // Equal strand bits for read and mate mean TANDEM. A reverse read is FR when its mate starts
    // before this read's end. A forward read is FR when adding isize moves past its start: pos
    // 1000 with isize 300 gives 1300, so FR; with isize -300 it gives 700, so RF.
    if (bool(flag & 0x10) == bool(flag & 0x20))
        orientation = TANDEM;
    else if (flag & 0x10)
        orientation = read->mpos < read->end ? FR : RF;
    else
        orientation = (uint32_t)(read->pos + (uint32_t)read->isize) > read->pos ? FR : RF;
    // Sizes below 4096 are counted by array index, which spares a map lookup. The array is
    // allocated at an orientation's first small size, so an empty one means none were counted.
    if ((uint32_t)size < (uint32_t)kFlatSizes) {
        std::vector<int64_t>& f = flat[orientation];
        if (f.empty()) f.assign(kFlatSizes, 0);
        ++f[size];
    } else {
        ++histograms[orientation][size];
    }
}

void InsertSizeMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const InsertSizeMetric&>(other);
    // pairs, total and stats are left alone because finalize derives them from the counts. A
    // histogram that finalize has already trimmed would contribute only its remaining sizes.
    for (int k = 0; k < 3; ++k) {
        for (const auto& [size, count] : o.histograms[k]) histograms[k][size] += count;
        if (o.flat[k].empty()) continue;
        if (flat[k].empty()) flat[k].assign(kFlatSizes, 0);
        for (int32_t size = 0; size < kFlatSizes; ++size) flat[k][size] += o.flat[k][size];
    }
}

void InsertSizeMetric::reset() {
    for (auto& h : histograms) h.clear();
    for (auto& f : flat) f.clear();
}

size_t InsertSizeMetric::memoryEstimate() const {
    size_t n = sizeof(*this) + 48 * (histograms[0].size() + histograms[1].size() + histograms[2].size());
    for (const auto& f : flat) n += sizeof(int64_t) * f.size();
    return n;
}

template <class Key>
void InsertSizeMetric::middles(const std::map<Key, int64_t>& histogram, int64_t n, Key& low, Key& high) {
    // Ranks count from 1: for n = 5 both are 3, for n = 4 they are 2 and 3. highRank is never
    // below lowRank, so low is set before the return at high.
    const int64_t lowRank = (n + 1) / 2, highRank = n / 2 + 1;
    int64_t running = 0;
    bool haveLow = false;
    low = high = Key();
    for (const auto& [key, count] : histogram) {
        running += count;
        if (!haveLow && running >= lowRank) {
            low = key;
            haveLow = true;
        }
        if (running >= highRank) {
            high = key;
            return;
        }
    }
}

InsertSizeStats InsertSizeMetric::computeStats(std::map<int32_t, int64_t>& histogram, double deviation,
                                               int32_t histWidth) {
    InsertSizeStats s;
    int64_t n = 0;
    for (const auto& kv : histogram) n += kv.second;
    if (n == 0) return s;
    // The pair count, extremes, median, deviation and widths describe the full histogram; the
    // trimming below affects only the mean, the standard deviation and the printed rows.
    s.readPairs = n;
    s.minInsertSize = histogram.begin()->first;
    s.maxInsertSize = histogram.rbegin()->first;

    if (n == 1) {
        s.median = histogram.begin()->first;
    } else {
        int32_t low, high;
        middles(histogram, n, low, high);
        s.median = (int32_t)((uint32_t)low + (uint32_t)high) * 0.5;
    }

    std::map<double, int64_t> deviations;
    // Sizes equally far below and above the median share a key. For sizes 100, 200, 200, 400 the
    // median is 200, the distances are 0, 0, 100, 200, and the median absolute deviation is (0 +
    // 100) / 2 = 50.
    for (const auto& [size, count] : histogram) deviations[std::fabs(size - s.median)] += count;
    if (n == 1) {
        s.medianAbsoluteDeviation = deviations.begin()->first;
    } else {
        double low, high;
        middles(deviations, n, low, high);
        s.medianAbsoluteDeviation = (low + high) * 0.5;
    }

    // Widths of the windows centred on the median.
    int64_t i = (int64_t)s.median, j = i, w = 1, covered = 0;
    // The window's ends are 64-bit and may leave the int32_t range; the test keeps the cast from
    // wrapping onto another size.
    auto countAt = [&histogram](int64_t size) -> int64_t {
        if (size < INT32_MIN || size > INT32_MAX) return 0;
        auto it = histogram.find((int32_t)size);
        return it == histogram.end() ? 0 : it->second;
    };
    // The window grows by one size on each side per step, and each fraction keeps the first w that
    // reaches it; 0 marks one not yet reached. For 100, 200, 200, 400 the centre alone holds half
    // the pairs, so 10% to 50% get width 1; w = 201 holds 75% and serves 60% and 70%; w = 401
    // serves the rest.
    while (i >= s.minInsertSize || j <= s.maxInsertSize) {
        covered += countAt(i);
        if (j != i) covered += countAt(j);
        const double f = (double)covered / (double)n;
        for (int k = 0; k < 9; ++k)
            if (s.width[k] == 0 && f >= kFractions[k]) s.width[k] = w;
        if (f >= 0.99 && s.width[9] == 0) {
            s.width[9] = w;
            break;
        }
        --i;
        ++j;
        w += 2;
    }

    // With median 200, median absolute deviation 50 and factor 10 the limit is 700, and
    // upper_bound keeps size 700 itself. Clamping makes the limit fit the key type.
    const int64_t trim = histWidth != 0 ? histWidth : (int64_t)(s.medianAbsoluteDeviation * deviation + s.median);
    histogram.erase(histogram.upper_bound((int32_t)std::min<int64_t>(std::max<int64_t>(trim, INT32_MIN), INT32_MAX)),
                    histogram.end());
    // The clamped limit would still keep a key equal to INT32_MIN, so a limit below the range
    // empties the map.
    if (trim < INT32_MIN) histogram.clear();

    double sum = 0, count = 0;
    for (const auto& [size, c] : histogram) {
        sum += (double)size * (double)c;
        count += (double)c;
    }
    if (count > 0) {
        s.mean = sum / count;
        if (count > 1) {
            double squares = 0;
            for (const auto& [size, c] : histogram) squares += (double)c * (size - s.mean) * (size - s.mean);
            s.standardDeviation = std::sqrt(squares / (count - 1));
        }
    }
    return s;
}

void InsertSizeMetric::finalize() {
    for (int k = 0; k < 3; ++k) {
        // The maps must hold the flat counts before pairs are summed; clearing the array keeps a
        // repeated finalize from adding them twice.
        for (int32_t size = 0; size < (int32_t)flat[k].size(); ++size)
            if (flat[k][size]) histograms[k][size] += flat[k][size];
        flat[k].clear();
    }
    total = 0;
    for (int k = 0; k < 3; ++k) {
        pairs[k] = 0;
        for (const auto& kv : histograms[k]) pairs[k] += kv.second;
        total += pairs[k];
    }
    // The product is cut to a whole number and the comparison is strict: 1010 pairs at 0.05 give
    // 50, so an orientation needs 51. One without pairs is left out even at ratio 0.
    const int64_t threshold = (int64_t)((double)total * minReadRatio);
    for (int k = 0; k < 3; ++k) {
        included[k] = pairs[k] > threshold;
        if (included[k]) stats[k] = computeStats(histograms[k], deviation, histWidth);
    }
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
    std::string hist = "insert_size";
    // The columns follow the same flags and order as the values in getTextOutputs, so the two
    // loops must change together.
    for (int k = 0; k < 3; ++k)
        if (included[k]) hist += kCountColumns[k];
    titles = {"MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
              "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
              "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\t"
              "WIDTH_OF_70_PERCENT\tWIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT",
              hist};
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(2, std::vector<std::string>());
    char buf[1024];
    for (int k = 0; k < 3; ++k) {
        if (!included[k]) continue;
        const InsertSizeStats& s = stats[k];
        snprintf(buf, sizeof buf, "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                 s.median, s.medianAbsoluteDeviation, s.minInsertSize, s.maxInsertSize, s.mean, s.standardDeviation,
                 (long)s.readPairs, kOrientationNames[k], (long)s.width[0], (long)s.width[1], (long)s.width[2],
                 (long)s.width[3], (long)s.width[4], (long)s.width[5], (long)s.width[6], (long)s.width[7],
                 (long)s.width[8], (long)s.width[9]);
        lines[0].emplace_back(buf);
    }
    std::map<int32_t, bool> sizes;
    for (int k = 0; k < 3; ++k)
        if (included[k])
            for (const auto& kv : histograms[k]) sizes[kv.first] = true;
    for (const auto& kv : sizes) {
        std::string line = std::to_string(kv.first);
        for (int k = 0; k < 3; ++k) {
            if (!included[k]) continue;
            auto it = histograms[k].find(kv.first);
            snprintf(buf, sizeof buf, "\t%ld", (long)(it == histograms[k].end() ? 0 : it->second));
            line += buf;
        }
        lines[1].push_back(std::move(line));
    }
}

InsertSizeMetricAlgo::InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-i input.bam -r reference.fasta", "\t\t  --algo %s is_metrics\n\n", kOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv);
    double deviation = 10, minReadRatio = 0.05;
    int32_t histWidth = 0;
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const char* option = table.entry(size_t(index)).name;
        if (strcmp(option, "deviation") == 0)
            deviation = OptionTable::parseDouble(name.c_str(), option, optarg, 0, HUGE_VAL);
        else if (strcmp(option, "min_read_ratio") == 0)
            minReadRatio = OptionTable::parseDouble(name.c_str(), option, optarg, 0, 0.5);
        else
            histWidth = parseHistWidth(name, optarg);
    }
    // Opening the output after parsing means a bad option value throws first; optind is also final
    // only then.
    openOutput(argc, argv, optind, commandLine);
    addMetric(new InsertSizeMetricBuilder(deviation, minReadRatio, histWidth));
}

static TemplateAlgoBuilder<InsertSizeMetricAlgo> insertSizeMetricAlgoBuilder("InsertSizeMetricAlgo", "Metrics");
