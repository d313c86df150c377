// The data of variant quality recalibration: one Datum per record of the call set (annotation values and the
// scores the mixtures give it), the VariantDatum facts about the record, the training resources that label the
// data, and the allele classification shared with ApplyVarCal.
//
// Data are plain values: VarCal's engines build them per piece, the merge appends them to the algo's list, and
// the training works on pointers into that list (it is never resized after the traversal). Nothing here is shared
// between threads except read-only inputs (annotation names, contig index, ignored filters).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/variant/VCFCache.h"

class MultivariateGaussian;

class Datum {
public:
    Datum() = default;
    Datum(const Datum&) = default;
    Datum& operator=(const Datum&) = default;
    Datum(Datum&&) = default;
    Datum& operator=(Datum&&) = default;
    virtual ~Datum() = default;
    // x gets n entries (new ones 0.0), missingBits n bits (new ones set).
    virtual void resize(int n);

    double prior = 2.0;                            // phred while collected, log10 odds after the piece's end
    double lod = 0.0;                              // the VQSLOD once scored
    MultivariateGaussian* assignment = nullptr;    // k-means component; not owned
    int culprit = -1;                              // index of the worst-fitting annotation, -1 for none
    std::vector<double> x;                         // annotation values in the algo's order; NaN = missing
    std::vector<bool> missingBits;                 // set = missing (filled by the training)
};

class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    bool ti = false;
    bool snp = false;
    bool outlier = false;
    bool aggre = false;
    int cc = 0;            // consensus resources that labelled the record
    int16_t varType = 1;   // allele-kind mask: 1 SNP, 2 indel, 4 MNP
    int16_t numAlts = 1;
    double qual = 0.0;
    int pos = 0;           // 0-based
    int refLen = 0;
    int contig = -1;       // position in the algo's contig list, -1 when absent

    // Fills the datum from a record: position, contig, allele facts, QUAL, and the annotation values. False
    // when the record's FILTER has a name that is neither PASS/./empty nor an ignored filter (record unused).
    // debug >= 10 reports unparsable values on the standard error stream.
    static bool fill(const VCFCache::Event& event, VariantDatum& datum, const std::vector<std::string>& annotations,
                     const std::map<std::string, int>& contigIndex, const std::set<std::string>& ignoredFilters,
                     int debug);
};

// The allele-kind mask of a record (1 SNP, 2 indel, 4 MNP, or-ed over the ALT entries that are neither empty nor
// equal to REF; 0 when none); numAlts (may be null) receives the number of comma-separated ALT entries.
int classifyAlleles(const char* ref, const char* alt, int16_t* numAlts);

// True when every entry of the FILTER text is empty, "." or PASS (any case) or one of the ignored names.
bool filterAccepted(const char* filter, const std::set<std::string>* ignored);

// The index a VCF writer saves beside a VCF: .tbi for a bgzip-compressed one, .idx for plain text.
inline std::string vcfIndexPath(const std::string& path) {
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    return path + (gz ? ".tbi" : ".idx");
}

// One training resource (--resource with its --resource_param). Owns its cache.
struct TrainingSource {
    TrainingSource() = default;
    // A copy for an engine: same flags, prior and name, and a clone of the cache.
    TrainingSource(const TrainingSource& other);
    TrainingSource& operator=(const TrainingSource&) = delete;
    ~TrainingSource();

    VCFCache* cache = nullptr;
    bool known = false;
    bool training = false;
    bool bad = false;
    bool truth = false;
    bool consensus = false;
    double prior = 0.0;
    std::string name;
};

// Parses a resource_param value ("name,key=value,...") into the source and opens the resource's cache.
// Throws RuntimeError (messages begin with owner) for a value without a comma or a flag or prior that does not
// parse.
void parseTrainingSource(TrainingSource& source, const std::string& path, const std::string& text,
                         const std::string& owner = "VarCal");
