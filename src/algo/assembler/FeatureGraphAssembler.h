// FeatureGraphAssembler: candidate haplotypes of one region straight from the reads' own alignments, without a
// k-mer graph.
//
// Each reference position collects the allele strings the reads show there (LocusFeatures.h), optionally
// enriched by soft-clipped read ends aligned back to the reference; positions with two or more well-supported
// features are the loci of a scaffold graph; each read crossing them gives one scaffold (its feature at each
// locus); scaffolds merge greedily into non-conflicting colours, and each colour is spelled over the reference
// as one haplotype with its CIGAR.
//
// Ownership: the assembler reads its parameter block through a pointer (not owned, read only, may be shared by
// threads); the caller owns the reads, the reference haplotype and the result set, which receives deep copies.
// Threading: one assembler object per call and thread; nothing else is shared but the logger and the error
// stream (trace lines of concurrent calls may interleave). No bad input is reported: an empty region or no
// usable read yields only the reference haplotype.
#pragma once

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocusFeatures.h"
#include "readdata/reads/ReadClip.h"

#include <cstdint>
#include <string>
#include <vector>

// The settings of the assembler; the calling algorithm registers the fg_* options that fill them. Thresholds
// are inclusive unless said otherwise.
struct FeatureGraphParams {
    int32_t minClipLength = 10;        // clips with a shorter read range are not used
    int32_t minMappingQuality = 20;
    int32_t minBaseQuality = 15;       // "fg_min_base_qual": a base counts when its quality is above this
    int32_t minDepth = 0;              // "fg_min_depth": positions with fewer observations keep no features
    int32_t minIndelSupport = 2;       // "fg_min_indel_support": features whose text is not one base
    double minIndelRatio = 0.01;       // "fg_min_indel_ratio"
    int32_t minSnpSupport = 2;         // "fg_min_snp_support": one-base features
    double minSnpRatio = 0.01;         // "fg_min_snp_ratio"
    int32_t minScaffoldSupport = 0;    // "fg_min_scaffold_support"
    int32_t maxHaplotypes = 128;       // "fg_max_haplotype": colours kept (as unsigned: negative keeps all)
    bool realignHaplotypes = true;     // CIGARs of spelled haplotypes by Smith-Waterman
    bool extendSoftClips = false;      // "fg_extend_softclip" (on only for the value 1)
    int32_t softClipScoreThreshold = 0;  // "fg_extend_softclip_thresh": per-base score of a soft-clip alignment
};

// A region: contig name (not owned) and [start, end).
struct Interval {
    const char* contig = nullptr;
    Locus start = 0;
    Locus end = 0;
};

struct ScaffoldGraph_Vertex {
    struct Info {
        FeatureSetScaffold scaffold;
        int32_t support = 0;      // reads that gave exactly this scaffold
        int32_t firstLocus = 0;   // lowest locus index with an entry >= 0
        int32_t endLocus = 0;     // one past the highest such index
    } vertexInfo;
};

struct ScaffoldWithScore {
    FeatureSetScaffold scaffold;
    double score = 0;   // summed support of the vertices merged into it
};

// checkRegion tallies: all, no multi-feature locus, too many features, conflicting scaffolds, passed.
struct FeatureGraphCheckCounts {
    enum { ALL = 0, NO_MULTI_LOCUS = 1, TOO_MANY_FEATURES = 2, CONFLICTING_SCAFFOLDS = 3, PASSED = 4 };
    int64_t count[5] = {0, 0, 0, 0, 0};
};

// Greedy colouring of the vertices (in scaffold-map order), then the colours sorted by score (ties by scaffold,
// descending in scaffold order) and cut to maxHaplotypes (read as unsigned). colours receives the result.
void colorScaffolds(const std::vector<LocusFeatureSet>& multi, const std::vector<ScaffoldGraph_Vertex>& vertices,
                    int32_t maxHaplotypes, std::vector<ScaffoldWithScore>& colours);

// Spells the haplotype of a scaffold: the region's reference with the named multi-locus features and every
// single-locus feature applied. The caller owns the result (bases owned by it, location zero, score 0); with
// realign its CIGAR comes from Smith-Waterman against the region when that succeeds.
Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& single, const Interval& region, const char* ref,
                           bool realign);

class FeatureGraphAssembler {
public:
    const FeatureGraphParams* params;
    int32_t debugFlags = 0;   // bit 4: trace lines on stderr; any nonzero: the colour coverage block

    explicit FeatureGraphAssembler(const FeatureGraphParams* p) : params(p) {}
    virtual ~FeatureGraphAssembler() = default;

    // Adds the reference haplotype and every distinct assembled haplotype of ref's region to out, reference
    // first, then by score, length and bases. Haplotypes already in out stay.
    void assemble(const Haplotype* ref, const std::vector<ReadClip>& clips, AssemblyResultSet* out) const;

    // Diagnostic classification of one region (assemble does not use it): adds to the "all" counter and to the
    // outcome's counter of each record (1 region, its bases, its observations); failing regions are appended
    // to failures.
    void checkRegion(const Haplotype* ref, const std::vector<ReadClip>& clips, FeatureGraphCheckCounts& regions,
                     FeatureGraphCheckCounts& bases, FeatureGraphCheckCounts& observations,
                     std::vector<Interval>& failures) const;
};

// The probe's feature dump of one region: per position the observation count and each feature's count before
// filtering (after the soft-clip extension when it is on). Lines: name, contig, 1-based position, reference
// base, depth, then "text:count" per feature ("-" for the empty text).
std::string dumpLocusFeatures(const std::string& name, const Haplotype& ref, const std::vector<ReadClip>& clips,
                              const FeatureGraphParams& params);
