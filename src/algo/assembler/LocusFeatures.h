// Locus features and read scaffolds of the feature-graph assembler, and the soft-clip extension that adds the
// evidence of clipped read ends.
//
// A region is described position by position: each reference position collects the allele strings (features)
// that the reads show there with their counts (`LocusFeatureSet`); the soft-clipped read ends can be captured
// (`LocusSoftClip`), grouped and aligned back to the reference (`handleSoftClips`, filling `LocusSoftClipInfo`);
// the positions are filtered into multi-feature loci (two or more kept features) and single-feature loci; and a
// second walk of the reads records, per read, which feature of each multi-feature locus it carries (its
// scaffold), counting identical scaffolds.
//
// Feature texts: one base (the read's aligned base); inserted bases followed by the base at the position (an
// insertion just before it; the inserted bases alone when a deletion or the end of the walk follows); the empty
// string (a deleted base); from the soft-clip extension also one base followed by inserted bases.
//
// Everything here is plain values owned by one assemble call on one thread. Reads are not owned; they must
// outlive the records that point at them. No errors are reported: reads that are not usable are skipped.
#pragma once

#include "readdata/genome/Locus.h"
#include "readdata/reads/ReadClip.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FeatureGraphParams;

struct LocusFeature {
    std::string text;
    int32_t count = 0;   // observations
};

struct LocusFeatureSet {
    Locus pos = 0;
    char refBase = 0;
    int32_t depth = 0;                       // additions made to this set, one per observation added
    std::vector<LocusFeature> features;      // in order of first addition
    std::map<std::string, int32_t> index;    // text -> position in features

    // Adds n observations of text (a new feature when unseen); depth grows by one either way.
    void add(const std::string& text, int32_t n);
};

// Soft-clip keys: longer sequences first, equal lengths in byte order.
struct SoftClipKeyLess {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return a.size() > b.size();
        return a < b;
    }
};

// The soft clips captured at one position: leading ones (the position is the reads' alignment start; the key
// reads outward, so it is the clipped bases reversed) and trailing ones (the position follows the reads' last
// aligned base; the key is in genome order). Reads in the order they were met.
struct LocusSoftClip {
    std::map<std::string, std::vector<const Read*>, SoftClipKeyLess> leading;
    std::map<std::string, std::vector<const Read*>, SoftClipKeyLess> trailing;
};

struct PlacedFeature {
    int32_t pos = 0;
    std::string text;
};

struct SoftClipGroup {
    std::string sequence;                 // as captured (leading: reversed)
    std::vector<const Read*> reads;       // sorted by address, so membership is a binary search
    std::vector<PlacedFeature> features;  // in placing order; empty when the alignment was rejected
};

struct LocusSoftClipInfo {
    std::vector<SoftClipGroup> leading;
    std::vector<SoftClipGroup> trailing;
};

// One entry per multi-feature locus: the index of the read's feature there, or -1 where it says nothing.
using FeatureSetScaffold = std::vector<int32_t>;

// Scaffold order: element by element as unsigned 32-bit numbers, so -1 sorts after every feature index and a
// map in this order groups scaffolds by the first locus they touch.
struct ScaffoldLess {
    bool operator()(const FeatureSetScaffold& a, const FeatureSetScaffold& b) const {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (a[i] != b[i]) return (uint32_t)a[i] < (uint32_t)b[i];
        return a.size() < b.size();
    }
};
using ScaffoldMap = std::map<FeatureSetScaffold, int32_t, ScaffoldLess>;

// Fills one feature set and one soft-clip record per position of [start, end); ref holds base i of position
// start + i. Soft clips are captured only with extendSoftClips.
void collectLocusFeatures(Locus start, Locus end, const std::vector<ReadClip>& clips, const char* ref,
                          std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClip>& softClips,
                          int minBaseQuality, bool extendSoftClips, int minClipLength, int minMappingQuality);

// Multi-feature loci (two or more kept features) and single-feature loci (one kept feature other than the
// reference base), in position order.
void filterLocusFeatures(const std::vector<LocusFeatureSet>& sets, std::vector<LocusFeatureSet>& multi,
                         std::vector<LocusFeatureSet>& single, const FeatureGraphParams& params);

// Each eligible read's scaffold over the multi-feature loci, with the number of reads that gave it; scaffolds
// below minScaffoldSupport are dropped. softClipInfo may be empty when extendSoftClips is off.
void collectScaffolds(Locus start, Locus end, const std::vector<ReadClip>& clips, int minBaseQuality,
                      const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& softClipInfo,
                      ScaffoldMap& scaffolds, int minScaffoldSupport, bool extendSoftClips, int minClipLength,
                      int minMappingQuality);

// Sets the scaffold's entry for locus index when that locus sits at pos and knows text; else nothing changes.
void setScaffoldFeature(FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multi, int locusIndex,
                        Locus pos, const std::string& text);

// The trace text of a scaffold: "i:pos_text+" per named locus ("-" for the empty text).
std::string scaffoldKey(const FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multi);

// Groups the captured soft clips of each position, aligns each group next to its position and adds the placed
// features (count = the group's reads, depth + 1) to sets. Refills softClipInfo (one record per position).
// A group is placed when its alignment score is at least scoreThreshold x its length.
void handleSoftClips(Locus start, Locus end, const char* ref, const std::vector<LocusSoftClip>& softClips,
                     std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClipInfo>& softClipInfo,
                     int32_t scoreThreshold);
