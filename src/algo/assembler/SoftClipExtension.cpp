// The soft-clip extension of the feature-graph assembler (declared in LocusFeatures.h): clipped read ends that
// start at one position are grouped when one is a prefix of another, each group is aligned next to its
// position (leading groups leftwards, against the reversed reference), and the alignment becomes features.
#include "algo/assembler/LocusFeatures.h"

#include "algo/assembler/SWMatrix.h"

#include <algorithm>

namespace {

const SMITHWATERMAN::Parameters& softClipScoring() {
    static const SMITHWATERMAN::Parameters p(25, -50, -110, -6);
    return p;
}

using ClipMap = std::map<std::string, std::vector<const Read*>, SoftClipKeyLess>;

// Aligns one group and places its features; ref/refLen is the reference the group is aligned against (for a
// leading group reversed, reading outward from P).
void placeGroup(SoftClipGroup& g, bool leading, Locus P, Locus start, const char* regionRef, const char* ref,
                int refLen, std::vector<LocusFeatureSet>& sets, int32_t scoreThreshold) {
    // A leading group at the region's first base has no reference to align to.
    if (refLen <= 0) return;
    const int n = (int)g.reads.size();
    Cigar cigar;
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&cigar);
    result.reset();
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath(SMITHWATERMAN::GAP_LEADING)
        .align(result, ref, refLen, g.sequence.data(), (int)g.sequence.size(), softClipScoring());
    // Signed comparison: a negative score never passes a non-negative threshold.
    if (cigar.empty() || (int64_t)result.score < (int64_t)scoreThreshold * (int64_t)g.sequence.size()) return;

    std::string seq = g.sequence;
    if (leading) std::reverse(seq.begin(), seq.end());
    const int nOps = (int)cigar.size();
    int64_t S = (int64_t)P - (leading ? cigar.getReferenceLength() : 0);
    int64_t R = -1;
    size_t next = 0;   // next base of seq
    std::string text;
    auto place = [&] {
        if (R == -1) return;
        sets[R - start].add(text, n);
        g.features.push_back(PlacedFeature{(int32_t)R, text});
    };
    for (int k = 0; k < nOps; ++k) {
        const uint32_t op = cigar[leading ? nOps - 1 - k : k];
        const uint32_t code = Cigar::opCode(op), len = Cigar::opLength(op);
        if (code == Cigar::I) {
            if (R == -1) {
                if (S > (int64_t)start) {
                    R = S - 1;
                    text.assign(1, regionRef[S - 1 - start]);
                } else {
                    R = S;
                    text.clear();
                }
            }
            text.append(seq, next, len);
            next += len;
        } else if (code == Cigar::M || code == Cigar::D || code == Cigar::EQ || code == Cigar::X) {
            for (uint32_t j = 0; j < len; ++j) {
                place();
                text.clear();
                if (code != Cigar::D) text.assign(1, seq[next++]);
                R = S;
                ++S;
            }
        }
    }
    place();
}

void handleMap(const ClipMap& clips, bool leading, Locus P, Locus start, Locus end, const char* ref,
               const std::string& reversedRef, std::vector<LocusFeatureSet>& sets,
               std::vector<SoftClipGroup>& out, int32_t scoreThreshold) {
    // Each sequence joins the first longer group it is a prefix of; the map order puts longer ones first.
    ClipMap groups;
    for (const auto& [m, reads] : clips) {
        auto target = groups.end();
        for (auto g = groups.begin(); g != groups.end(); ++g)
            if (g->first.size() > m.size() && g->first.compare(0, m.size(), m) == 0) {
                target = g;
                break;
            }
        if (target != groups.end())
            target->second.insert(target->second.end(), reads.begin(), reads.end());
        else
            groups.emplace(m, reads);
    }
    const int i = (int)(P - start);
    for (auto& [seq, reads] : groups) {
        out.emplace_back();
        SoftClipGroup& g = out.back();
        g.sequence = seq;
        g.reads = reads;
        std::sort(g.reads.begin(), g.reads.end());
        if (leading)
            placeGroup(g, true, P, start, ref, reversedRef.data() + (reversedRef.size() - i), i, sets,
                       scoreThreshold);
        else
            placeGroup(g, false, P, start, ref, ref + i, (int)(end - P), sets, scoreThreshold);
    }
}

}  // namespace

void handleSoftClips(Locus start, Locus end, const char* ref, const std::vector<LocusSoftClip>& softClips,
                     std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClipInfo>& softClipInfo,
                     int32_t scoreThreshold) {
    softClipInfo.clear();
    if (end <= start) return;
    const size_t n = end - start;
    softClipInfo.resize(n);
    std::string reversedRef(ref, n);
    std::reverse(reversedRef.begin(), reversedRef.end());
    for (size_t i = 0; i < n && i < softClips.size(); ++i) {
        const Locus P = start + (Locus)i;
        if (!softClips[i].leading.empty())
            handleMap(softClips[i].leading, true, P, start, end, ref, reversedRef, sets, softClipInfo[i].leading,
                      scoreThreshold);
        if (!softClips[i].trailing.empty())
            handleMap(softClips[i].trailing, false, P, start, end, ref, reversedRef, sets, softClipInfo[i].trailing,
                      scoreThreshold);
    }
}
