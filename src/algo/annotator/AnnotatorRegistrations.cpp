// The builders of the annotators, in the order in which they register (and in which an algo runs them).
#include "algo/annotator/Annotators.h"
#include "algo/annotator/RawData.h"

namespace {

// Creates one builder per annotator, binds it to its key table and chooses the RawData type for
// each key. The builders are namespace-scope objects, so their constructors run during static
// initialisation. newRawData returns a newly allocated object, or null for a key that has no raw
// data. Where a builder handles several kinds of key, the special names are tested first and the
// rest fall through to MedianRawData::create.
class CoverageBuilder : public TemplateAnnotatorBuilder<CoverageAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* newRawData(const std::string& key) const override {
        if (key == "DP" || key == "RAW_MQ" || key == "UDP") return new SumRawData(key);
        if (key == "AS_RAW_MQ") return new ASSumRawData<double>(key, 1);
        if (key == "QD" || key == "AS_QD") return nullptr;
        return MedianRawData::create(key);
    }
};

template <class X>
class NoRawBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    Annotator::RawData* newRawData(const std::string&) const override { return nullptr; }
};

template <class X>
class SumRawBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    Annotator::RawData* newRawData(const std::string& key) const override { return new SumRawData(key); }
};

class RankSumBuilder : public TemplateAnnotatorBuilder<RankSumAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* newRawData(const std::string& key) const override {
        // A key shorter than seven characters simply compares unequal. AS_RAW_MQRankSum matches,
        // whereas AS_MQRankSum goes on to the median.
        if (key.compare(0, 7, "AS_RAW_") == 0) return new ASKVRawData<int, int>(key);
        return MedianRawData::create(key);
    }
};

class StrandBiasBuilder : public TemplateAnnotatorBuilder<StrandBiasAnnotator> {
public:
    using TemplateAnnotatorBuilder::TemplateAnnotatorBuilder;
    Annotator::RawData* newRawData(const std::string& key) const override {
        if (key == "AS_SB_TABLE") return new ASSumRawData<int>(key, 2);
        return MedianRawData::create(key);
    }
};

// Objects within one source file are constructed from top to bottom, so moving a line changes the
// registration order. Spread over several files, the order would no longer be fixed by the
// language.
NoRawBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountKeys);
CoverageBuilder coverageBuilder(kCoverageKeys);
NoRawBuilder<GQStatAnnotator> gqStatBuilder(kGQStatKeys);
NoRawBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingKeys);
SumRawBuilder<MQZeroAnnotator> mqZeroBuilder(kMQZeroKeys);
RankSumBuilder rankSumBuilder(kRankSumKeys);
StrandBiasBuilder strandBiasBuilder(kStrandBiasKeys);
NoRawBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatKeys);
NoRawBuilder<GCContentAnnotator> gcContentBuilder(kGCContentKeys);
// This builder and the next use the template directly and so keep its own newRawData.
TemplateAnnotatorBuilder<MedianMetricsAnnotator> medianMetricsBuilder(kMedianMetricsKeys);
TemplateAnnotatorBuilder<PhaserAnnotator> phaserBuilder(kPhaserKeys);
SumRawBuilder<EntropyAnnotator> entropyBuilder(kEntropyKeys);

}  // namespace
