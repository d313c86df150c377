// TNFilter: one judge of the tumor/normal filtering algo (TNfilter). A filter looks at one record at a time and
// states, per ALT allele, a probability that the allele is an artifact (category 0), not somatic (category 1) or
// too weakly supported in the tumor (category 2); an empty result means no opinion.
//
// Filters are made by their builder from the option values given for them on the command line
// (`tnFilterRegistry`, name -> builder, filled before main). The algo owns the filters it creates; learning
// engines work on clones (`clone`) that are folded back with `merge`, and `finishLearning` fits a filter's model
// between passes. Everything else is const: in the prediction pass many threads call predict (predictInto),
// annotate, alleleStatus and siteStatus on one filter at once, and no filter keeps mutable state there (scratch
// space is per thread). Filters implement predictInto, which writes over the caller's buffer; predict returns the
// same values in a new vector.
//
// Errors: option values that are not numbers or lie outside the filter's range throw InvalidArgument in create;
// record values that are not numbers throw std::invalid_argument / std::out_of_range ("stod", "stol", "stoi").
// A record whose per-allele lists are too short for what a filter reads gets no opinion from that filter.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/OptionTable.h"
#include "readdata/genome/Locus.h"

class VariantGetter;
class VariantContext;
class VCFHeader;
class SomaticClustering;

// The INFO entries the write adds to a line (TNFilter::annotateLine): in key order, each key's values in the order
// added (written joined by ','), as VariantContext::setInfo would hold them. The caller keeps one from line to line:
// clear keeps the storage.
class TNLineInfo {
public:
    struct Entry {
        std::string key;
        std::string values;  // joined by ','
    };
    void clear() { count = 0; }
    // Adds a value to the key's entry (a new entry in key order for a new key).
    void add(std::string_view key, std::string_view value);
    void addInt(std::string_view key, int value);
    size_t size() const { return count; }
    const Entry& operator[](size_t i) const { return entries[i]; }

private:
    std::vector<Entry> entries;  // the first count are this line's
    size_t count = 0;
};

struct TNFilterContext {
    std::string tumorSample;
    std::string normalSample;  // empty in tumor-only runs
    SomaticClustering* clustering = nullptr;  // the algo's model, owned by the algo
};

class TNFilter {
public:
    virtual ~TNFilter() = default;
    // A copy with the same name, options and learned state, owned by the caller (null when not clonable).
    virtual TNFilter* clone() const { return nullptr; }
    // Folds what a clone of this filter gathered into this filter.
    virtual void merge(const TNFilter& other) {}
    // merge, for a clone that is deleted next: what it gathered may be taken, and folded in as late as the
    // filter's finishLearning (the clones' order kept), which gives the state merge gives.
    virtual void mergeTaken(TNFilter& other) { merge(other); }
    virtual void learn(const VariantGetter& getter, const std::vector<double>& errorProb,
                       const std::vector<std::vector<double>>& categoryProb,
                       const std::map<TNFilter*, std::vector<double>>& outputs) {}
    virtual void finishLearning() {}
    // True when predict's values for a learning pass may be worked out before the run's clustering model is
    // refitted for that pass (and on another thread than learn): they read neither the model nor what predict
    // leaves for learn. Such values are taken from the filter the algo owns, not from a learning clone.
    virtual bool predictsBeforeFit() const { return true; }
    // True when predict's values for a record change from pass to pass with what the filter learns (its
    // finishLearning): values, or prepared numbers, worked out in one pass are then never taken in the next.
    virtual bool learnsFromPasses() const { return false; }
    // True when predict is the part that reads the record alone (prepareInto) followed by the part that reads the
    // model (predictPrepared): the first may then be worked out before the fit, on the filter the algo owns.
    virtual bool splitsPredict() const { return false; }
    // True, for a filter that splits its predict, when the record part reads what the filter's own finishLearning
    // fitted (never the run's model): it may then be worked out once that finish is done, beside the model's fit.
    virtual bool preparesAfterFinish() const { return false; }
    // The numbers predict works out from the record alone, written over parts; it throws what predict throws for
    // the record, and the model part throws nothing.
    virtual void prepareInto(const VariantGetter& getter, std::vector<double>& parts) const {}
    // predict's values from the record's prepared numbers (parts[0, count)) and the model, written over out.
    virtual void predictPrepared(const VariantGetter& getter, const double* parts, size_t count,
                                 std::vector<double>& out) const
    {
        out.clear();
    }
    // Empty (no opinion) or one value in [0, 1] per ALT allele. ref[k] is the base at refStart + k.
    virtual std::vector<double> predict(const VariantGetter& getter, const std::vector<unsigned char>& ref,
                                        Locus refStart) const {
        std::vector<double> out;
        predictInto(getter, ref, refStart, out);
        return out;
    }
    // False when predict never reads ref (the caller may then pass it empty).
    virtual bool readsReference() const { return true; }
    // predict's values written over out, whose storage the caller keeps from record to record.
    virtual void predictInto(const VariantGetter& getter, const std::vector<unsigned char>& ref, Locus refStart,
                             std::vector<double>& out) const = 0;
    virtual void addHeaderLines(VCFHeader& header) const {}
    virtual void annotate(VariantContext& record, const std::vector<double>& prob, double threshold) const {}
    // The INFO entries annotate would add to the record, added to added (which holds none of the record's own)
    // from the record as the getter reads it; a filter that overrides annotate overrides this too.
    virtual void annotateLine(const VariantGetter& getter, TNLineInfo& added, const std::vector<double>& prob,
                              double threshold) const {}
    virtual std::vector<std::string> alleleStatus(const std::vector<double>& prob, double threshold) const {
        return {};
    }
    virtual std::map<std::string, double> siteStatus(const std::vector<double>& prob, double threshold) const {
        return {};
    }
    // How alleleStatus and siteStatus judge prob, for callers that work the statuses out without building their
    // lists: None (both empty), ByThreshold (alleleStatusByThreshold and siteStatusIfAllAltsFail with the name),
    // ByFirstProb (no allele status, siteStatusByFirstProb with the name) or Other (only the calls tell). A filter
    // that overrides alleleStatus or siteStatus overrides this too.
    enum class StatusRule { None, ByThreshold, ByFirstProb, Other };
    virtual StatusRule statusRule() const { return StatusRule::None; }
    virtual unsigned category() const = 0;
    virtual std::string name() const = 0;
};

class TNFilterBuilder {
public:
    TNFilterBuilder(const char* title_, const Option* options_) : title(title_), options(options_) {}
    virtual TNFilter* create(const std::map<std::string, std::string>& options, const TNFilterContext& context,
                             const std::string& name) const = 0;

    const char* title;
    const Option* options;  // ended by a row with a null name

protected:
    // Static objects, never deleted through the registry: no destructor is registered to run at exit.
    ~TNFilterBuilder() = default;
};

template <class X>
class TemplateTNFilterBuilder : public TNFilterBuilder {
public:
    using TNFilterBuilder::TNFilterBuilder;
    TNFilter* create(const std::map<std::string, std::string>& options, const TNFilterContext& context,
                     const std::string& name) const override {
        return new X(options, context, name);
    }
};

// Filter name -> builder, in name order; read-only after start-up.
std::map<std::string, TNFilterBuilder*>& tnFilterRegistry();

// ---- shared routines --------------------------------------------------------------------------------------------

// Per ALT: name when p > threshold, else "SITE".
std::vector<std::string> alleleStatusByThreshold(const std::vector<double>& prob, double threshold,
                                                 const std::string& name);
// {name: 1.0} when prob is non-empty and every value exceeds threshold.
std::map<std::string, double> siteStatusIfAllAltsFail(const std::vector<double>& prob, double threshold,
                                                      const std::string& name);
// {name: prob[0]} when prob[0] exceeds threshold.
std::map<std::string, double> siteStatusByFirstProb(const std::vector<double>& prob, double threshold,
                                                    const std::string& name);

// A record's values for a key converted to numbers: the fallback when the key is absent or a flag (or the sample
// is absent); the VariantGetter forms read the record's line and give what the context forms give for it.
std::vector<double> infoAsDoubles(const VariantContext& record, const std::string& key,
                                  const std::vector<double>& fallback);
std::vector<double> infoAsDoubles(const VariantGetter& record, std::string_view key,
                                  const std::vector<double>& fallback);
std::vector<double> formatAsDoubles(const VariantGetter& record, std::string_view sample, std::string_view key,
                                    const std::vector<double>& fallback);
std::vector<int> formatAsInts(const VariantGetter& record, std::string_view sample, std::string_view key,
                              const std::vector<int>& fallback);
std::vector<int> infoAsInts(const VariantGetter& record, std::string_view key);
// The same values written over out (empty when the key is absent), for callers that keep a buffer.
void infoAsDoubles(const VariantGetter& record, std::string_view key, std::vector<double>& out);
void formatAsDoubles(const VariantGetter& record, std::string_view sample, std::string_view key,
                     std::vector<double>& out);
void formatAsInts(const VariantGetter& record, std::string_view sample, std::string_view key, std::vector<int>& out);
void infoAsInts(const VariantGetter& record, std::string_view key, std::vector<int>& out);
// The values as std::stol reads them (and fails on them).
void formatAsLongs(const VariantGetter& record, std::string_view sample, std::string_view key,
                   std::vector<long>& out);
std::vector<double> formatAsDoubles(const VariantContext& record, const std::string& sample, const std::string& key,
                                    const std::vector<double>& fallback);
std::vector<int> formatAsInts(const VariantContext& record, const std::string& sample, const std::string& key,
                              const std::vector<int>& fallback);
std::vector<int> infoAsInts(const VariantContext& record, const std::string& key);
// The filter's FILTER header line; the description carries its own double quotes.
void addTNFilterLine(VCFHeader& header, const std::string& id, const char* description);
// "[10,2|3,0]" -> {{10, 2}, {3, 0}}; empty pieces are skipped, a group left open by a final ',' is dropped.
std::vector<std::vector<int>> parseIntGroups(std::string_view text);
// The same groups written over groups, whose lists keep their storage.
void parseIntGroups(std::string_view text, std::vector<std::vector<int>>& groups);

void checkIntRange(int min, int max, int value, const std::string& option);
void checkDoubleRange(double min, double max, double value, const std::string& option);

// A filter option's value: the default when absent; else the leading number of the text (the rest ignored),
// checked against [min, max]. Text without a leading number, or a number outside the type, throws
// InvalidArgument "TNfilter: Invalid <option> value <text>.".
int filterIntOption(const std::map<std::string, std::string>& options, const char* option, int fallback, int min);
double filterDoubleOption(const std::map<std::string, std::string>& options, const char* option, double fallback,
                          double max);
// The option's text, or "" when absent.
std::string filterTextOption(const std::map<std::string, std::string>& options, const char* option);

// The Phred quality -10 log10 p as written to ROQ, GERMQ and STRQ: 93 above 93, at least 1, halves rounded away
// from zero; p is prob[0], or 0 when prob is empty.
int tnPhredQuality(const std::vector<double>& prob);

// 1 or 0 per value by pred written over out; empty (no opinion) unless there is exactly one value per ALT.
template <typename T, typename Pred>
void flagsPerAlt(const std::vector<T>& values, size_t alts, Pred pred, std::vector<double>& out)
{
    out.clear();
    if (values.empty() || values.size() != alts)
        return;
    for (const T& v : values)
        out.push_back(pred(v) ? 1 : 0);
}

// Index of the largest value, the first one on ties (0 for an empty list).
size_t indexOfMax(const std::vector<double>& values);
