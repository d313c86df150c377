// MultiCategroyReadMetric: one kind of read metric counted apart for unpaired reads, first and second reads of
// pairs, and all paired reads, written into shared tables whose rows start with the category.
//
// Each read is counted once into a scratch metric, which is then added into its categories: UNPAIRED (flag 0x1
// clear), FIRST_OF_PAIR (0x1 and 0x40), SECOND_OF_PAIR (0x1 without 0x40) and PAIR (every paired read). The
// PAIR row is therefore the sum of the two pair rows, its rates computed from those sums.
// A metric type whose counters are all sums over its reads says so with `static constexpr bool kSumOverReads =
// true`: its reads are then counted straight into their own category, and PAIR is formed as the sum of the two
// pair categories when it is looked at (finalize, readCount, the rows). The numbers are the same; the scratch
// metric and the two merges per read are saved.
// Rows: FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR whenever PAIR counted a read; then UNPAIRED when it counted a read
// or no paired read was counted (so an empty input still gives one UNPAIRED row).
// Ownership: the metric owns its five inner metrics. Merging with another class throws std::bad_cast.
#pragma once

#include <cassert>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/reads/Read.h"

template <class MetricType, class MetricBuilderType>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum { UNPAIRED = 0, FIRST_OF_PAIR = 1, SECOND_OF_PAIR = 2, PAIR = 3 };

    // Takes over the four category metrics and the scratch, all of MetricType.
    MultiCategroyReadMetric(std::vector<ReadMetrics*> categories, ReadMetrics* scratch)
        : categories(std::move(categories)), scratch(scratch) {}
    ~MultiCategroyReadMetric() override {
        for (ReadMetrics* m : categories) delete m;
        delete scratch;
    }
    MultiCategroyReadMetric(const MultiCategroyReadMetric&) = delete;
    MultiCategroyReadMetric& operator=(const MultiCategroyReadMetric&) = delete;

    static constexpr bool kDirect = requires { requires MetricType::kSumOverReads; };

    void handleRead(const BAMRead* read, const std::string& reference, Locus referenceStart) override {
        if constexpr (kDirect) {
            const uint16_t flag = static_cast<const Read*>(read)->flag;
            const int c = !(flag & 0x1) ? UNPAIRED : (flag & 0x40) ? FIRST_OF_PAIR : SECOND_OF_PAIR;
            categories[c]->handleRead(read, reference, referenceStart);
            if (c != UNPAIRED) pairStale = true;
            return;
        }
        scratch->reset();
        scratch->handleRead(read, reference, referenceStart);
        const uint16_t flag = static_cast<const Read*>(read)->flag;
        if (flag & 0x1) {
            categories[(flag & 0x40) ? FIRST_OF_PAIR : SECOND_OF_PAIR]->merge(*scratch);
            categories[PAIR]->merge(*scratch);
        } else {
            categories[UNPAIRED]->merge(*scratch);
        }
    }
    void merge(const ReadMetrics& other) override {
        const auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
        if constexpr (kDirect) {
            for (int i : {UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR}) categories[i]->merge(*o.categories[i]);
            pairStale = true;
            return;
        }
        for (size_t i = 0; i < 4; ++i) categories[i]->merge(*o.categories[i]);
    }
    void reset() override {
        for (ReadMetrics* m : categories) m->reset();
        pairStale = false;
    }
    void finalize() override {
        formPair();
        for (ReadMetrics* m : categories) m->finalize();
    }
    int nType() const override { return categories[0]->nType(); }
    void getTitles(std::vector<std::string>& titles) const override {
        const int n = nType();
        std::vector<std::string> inTitles;
        categories[0]->getTitles(inTitles);
        assert((int)inTitles.size() == n);
        titles.assign(n, std::string());
        for (int i = 0; i < n; ++i) titles[i] = "CATEGORY\t" + inTitles[i];
    }
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override {
        static const char* const kLabels[4] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
        formPair();
        const int n = nType();
        std::vector<std::vector<std::string>> inTextOutput[4];
        for (int i = 0; i < 4; ++i) {
            categories[i]->getTextOutputs(inTextOutput[i]);
            assert((int)inTextOutput[i].size() == n);
        }
        lines.assign(n, std::vector<std::string>());
        auto append = [&](int c) {
            for (int k = 0; k < n; ++k)
                for (const std::string& row : inTextOutput[c][k]) lines[k].push_back(std::string(kLabels[c]) + "\t" + row);
        };
        const bool paired = categories[PAIR]->readCount() > 0;
        if (paired)
            for (int c : {FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR}) append(c);
        if (categories[UNPAIRED]->readCount() >= 1 || !paired) append(UNPAIRED);
    }
    long readCount() const override {
        formPair();
        return categories[UNPAIRED]->readCount() + categories[PAIR]->readCount();
    }
    size_t memoryEstimate() const override {
        size_t n = sizeof(*this);
        for (const ReadMetrics* m : categories) n += m->memoryEstimate();
        return n;
    }

    std::vector<ReadMetrics*> categories;  // always four, indexed by the enum
    ReadMetrics* scratch;

private:
    // Direct counting: PAIR := FIRST_OF_PAIR + SECOND_OF_PAIR when a pair read came in since it was formed.
    void formPair() const {
        if (!pairStale) return;
        pairStale = false;
        categories[PAIR]->reset();
        categories[PAIR]->merge(*categories[FIRST_OF_PAIR]);
        categories[PAIR]->merge(*categories[SECOND_OF_PAIR]);
    }
    mutable bool pairStale = false;
};
