/*
 * Turns read alignments into allele strings per reference position, then into the combination of
 * them that each read carries. Both passes share walkRead: collectLocusFeatures uses it to count
 * features and capture soft clips, and collectScaffolds uses it again to look up which surviving
 * feature a read shows. filterLocusFeatures has to run between them, because scaffold entries are
 * indices into its multi output. If the second pass gets looser thresholds than the first, it can
 * meet texts that were never counted; setScaffoldFeature ignores those.
 */
#include "algo/assembler/LocusFeatures.h"

#include "algo/assembler/FeatureGraphAssembler.h"

#include <algorithm>
#include <cstdio>

void LocusFeatureSet::add(const std::string& text, int32_t n) {
    auto it = index.find(text);
    if (it != index.end()) {
        features[it->second].count += n;
    } else {
        // The size is read before the push, so the stored index is that of the element appended
        // next.
        index.emplace(text, (int32_t)features.size());
        features.push_back(LocusFeature{text, n});
    }
    ++depth;
}

namespace {

// Both passes select clips through this one test, so they see the same reads when given the same
// limits. Length is measured in read bases of the clip, not of the whole read. The overlap test is
// half-open: a clip with eloc equal to start, or sloc equal to end, is rejected.
bool eligible(const ReadClip& c, Locus start, Locus end, int minClipLength, int minMappingQuality) {
    const Read* r = c.read;
    return c.eoff - c.soff >= minClipLength && r->mapq >= minMappingQuality && !(r->status & READ_BADMATE) &&
           c.sloc < end && c.eloc > start;
}

// Base qualities of a clip by read offset: the mate-capped ones inside the clip when it has an overlapping mate.
class ClipQuals {
public:
    // Keeps a reference to the clip, which must therefore outlive this object.
    explicit ClipQuals(const ReadClip& c) : clip_(c), own_(c.read->getQuals()) {
        if (c.mate) {
            buffer_.resize((size_t)(c.lpad + (c.eoff - c.soff) + c.rpad) + 1);
            capped_ = Read::clipGetQuals(buffer_.data(), c);
        }
    }
    int operator[](int o) const {
        // The capped array starts with lpad extra entries, so read offsets are shifted: with soff
        // 10 and lpad 2, offset 13 reads entry 5. Offsets outside the clip fall back to the read's
        // own qualities.
        if (capped_ && o >= clip_.soff && o < clip_.eoff) return capped_[clip_.lpad + o - clip_.soff];
        return own_[o];
    }

private:
    const ReadClip& clip_;
    const uint8_t* own_;
    const uint8_t* capped_ = nullptr;
    std::vector<uint8_t> buffer_;
};

// Whether the CIGAR operation before index i holds only clips: a soft clip there is the read's leading one.
bool onlyClipsBefore(const Read* r, int i) {
    for (int k = 0; k < i; ++k) {
        uint32_t op = cigar_op(r->cigar[k]);
        if (op != BAM_CSOFT_CLIP && op != BAM_CHARD_CLIP) return false;
    }
    return true;
}

// Walks one clip's M, I and D blocks inside the region (and, when softClip is given, its S blocks), calling
// record(t, text) for every closed feature. softClip(blk, leading) sees the S blocks inside the region.
template <class Record, class SoftClip>
void walkRead(const ReadClip& c, Locus start, Locus end, const ClipQuals& q, int minBaseQuality, bool withSoftClips,
              Record&& record, SoftClip&& softClip) {
    const Read* r = c.read;
    const char* bases = r->getBases();
    ReadBlock blk;
    const Locus ws = std::max<Locus>(c.sloc, start), we = std::min<Locus>(end, c.eloc);
    r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL | (withSoftClips ? (uint32_t)BLOCK_SOFTCLIP : 0u));
    // Position of the open feature, or -1 when none is open. The text cannot tell this, since an
    // open deleted base has an empty text. A feature stays open until a different position is
    // reached, because an insertion and the base after it share one position.
    int64_t t = -1;
    std::string text;
    auto close = [&] {
        if (t != -1) record((Locus)t, text);
    };
    while (r->nextBlock(blk)) {
        if (blk.kind == BLOCK_MATCH) {
            const Locus stop = std::min<Locus>(blk.rend, end);
            for (Locus p = blk.rstart; p < stop; ++p) {
                const int o = blk.qstart + (int)(p - blk.rstart);
                // An insertion has already opened this position, so the base joins its text
                // without a quality test: inserted AC before an aligned G gives ACG.
                if ((int64_t)p == t) {
                    text += bases[o];
                    continue;
                }
                close();
                // The quality must exceed the minimum; an equal one is not enough. A rejected base
                // leaves no feature open, so the read adds nothing to the depth there.
                if (q[o] > minBaseQuality) {
                    t = p;
                    text.assign(1, bases[o]);
                } else {
                    t = -1;
                    text.clear();
                }
            }
        } else if (blk.kind == BLOCK_INS) {
            const Locus at = blk.rstart;
            if (at >= end) break;
            if ((int64_t)at == t) {
                text.append(bases + blk.qstart, (size_t)(blk.qend - blk.qstart));
            } else {
                close();
                t = at;
                text.assign(bases + blk.qstart, (size_t)(blk.qend - blk.qstart));
            }
        } else if (blk.kind == BLOCK_DEL) {
            const Locus stop = std::min<Locus>(blk.rend, end);
            for (Locus p = blk.rstart; p < stop; ++p) {
                // The deletion starts where an insertion is still open. That position keeps the
                // inserted text, and only the following deleted positions get the empty one.
                if ((int64_t)p == t) continue;
                close();
                t = p;
                text.clear();
            }
        } else if (blk.kind == BLOCK_SOFTCLIP) {
            if (blk.rstart < start) continue;
            if (blk.rstart >= end) break;
            softClip(blk, onlyClipsBefore(r, blk.next - 1));
        }
    }
    // Features are closed by the arrival of the next position, so the last one has to be recorded
    // here, also after a break.
    close();
}

}  // namespace

void collectLocusFeatures(Locus start, Locus end, const std::vector<ReadClip>& clips, const char* ref,
                          std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClip>& softClips,
                          int minBaseQuality, bool extendSoftClips, int minClipLength, int minMappingQuality) {
    sets.clear();
    softClips.clear();
    // Leaves both outputs empty for an empty or reversed region, and keeps the subtraction below
    // from going wrong.
    if (end <= start) return;
    const size_t n = end - start;
    sets.resize(n);
    softClips.resize(n);
    for (size_t i = 0; i < n; ++i) {
        sets[i].pos = start + (Locus)i;
        sets[i].refBase = ref[i];
    }
    for (const ReadClip& c : clips) {
        if (!eligible(c, start, end, minClipLength, minMappingQuality)) continue;
        const ClipQuals q(c);
        const Read* r = c.read;
        const char* bases = r->getBases();
        walkRead(
            c, start, end, q, minBaseQuality, extendSoftClips,
            [&](Locus t, const std::string& text) { sets[t - start].add(text, 1); },
            [&](const ReadBlock& blk, bool leading) {
                LocusSoftClip& at = softClips[blk.rstart - start];
                std::string key;
                if (leading) {
                    const int hi = blk.qend;
                    // The clipped base next to the alignment must lie inside the clip. Otherwise
                    // the key would begin some way off the alignment start and could not be
                    // compared with keys of other reads.
                    if (hi > c.eoff) return;
                    const int lo = std::max(blk.qstart, c.soff);
                    if (lo >= hi) return;
                    // Walks outward from the alignment and stops at the first base of low quality.
                    // Clipped bases ACGT with a poor A give the key TGC; with a poor T the key is
                    // empty and the read is not recorded.
                    for (int o = hi - 1; o >= lo && q[o] > minBaseQuality; --o) key += bases[o];
                    if (!key.empty()) at.leading[key].push_back(r);
                } else {
                    // Mirror case: here the first clipped base touches the alignment, so its start
                    // must be inside the clip while its far end may be cut.
                    const int lo = blk.qstart;
                    if (lo < c.soff) return;
                    const int hi = std::min(blk.qend, c.eoff);
                    if (lo >= hi) return;
                    for (int o = lo; o < hi && q[o] > minBaseQuality; ++o) key += bases[o];
                    if (!key.empty()) at.trailing[key].push_back(r);
                }
            });
    }
}

void filterLocusFeatures(const std::vector<LocusFeatureSet>& sets, std::vector<LocusFeatureSet>& multi,
                         std::vector<LocusFeatureSet>& single, const FeatureGraphParams& p) {
    multi.clear();
    single.clear();
    for (const LocusFeatureSet& s : sets) {
        if (s.depth < p.minDepth) continue;
        LocusFeatureSet kept;
        kept.pos = s.pos;
        kept.refBase = s.refBase;
        kept.depth = s.depth;
        const double depth = s.depth;
        for (const LocusFeature& f : s.features) {
            // Any one-character text counts as a SNP, the reference base included; empty and
            // longer texts take the indel limits. Both limits must hold: at depth 40 with a ratio
            // of 0.25 and a support of 3, a feature needs a count of 10.
            const bool snp = f.text.size() == 1;
            const bool keep = snp ? f.count >= p.minSnpSupport && f.count >= depth * p.minSnpRatio
                                  : f.count >= p.minIndelSupport && f.count >= depth * p.minIndelRatio;
            // Kept features are renumbered from 0, so an index into multi or single does not fit
            // the set it came from.
            if (keep) kept.add(f.text, f.count);
        }
        if (kept.features.empty()) continue;
        if (kept.features.size() == 1) {
            const std::string& t = kept.features[0].text;
            // A lone reference base means that no variant is left here. A lone different base,
            // insertion or deletion still goes to single.
            if (t.size() == 1 && t[0] == kept.refBase) continue;
            single.push_back(std::move(kept));
        } else {
            multi.push_back(std::move(kept));
        }
    }
}

void setScaffoldFeature(FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multi, int locusIndex,
                        Locus pos, const std::string& text) {
    const LocusFeatureSet& locus = multi[locusIndex];
    if (locus.pos != pos) return;
    auto it = locus.index.find(text);
    // A text that was filtered out leaves the entry as it was. A later call for the same locus
    // replaces an earlier one.
    if (it != locus.index.end()) scaffold[locusIndex] = it->second;
}

std::string scaffoldKey(const FeatureSetScaffold& scaffold, const std::vector<LocusFeatureSet>& multi) {
    std::string key;
    char buf[64];
    for (size_t i = 0; i < scaffold.size(); ++i) {
        if (scaffold[i] < 0) continue;
        // For example, a scaffold whose only entry is the empty text at locus 0, position 120,
        // gives 0:120_-+.
        snprintf(buf, sizeof buf, "%lu:%d_", (unsigned long)i, (int)multi[i].pos);
        key += buf;
        const std::string& t = multi[i].features[scaffold[i]].text;
        key += t.empty() ? "-" : t;
        key += '+';
    }
    return key;
}

namespace {

// The placed features of the first group at this position and kind that holds the read.
void applyGroups(const std::vector<SoftClipGroup>& groups, const Read* r, FeatureSetScaffold& scaffold,
                 const std::vector<LocusFeatureSet>& multi, const std::vector<int32_t>& locusAt, Locus start) {
    for (const SoftClipGroup& g : groups) {
        // The search needs the reads in the same address order that the group was sorted by.
        if (!std::binary_search(g.reads.begin(), g.reads.end(), r)) continue;
        for (const PlacedFeature& f : g.features) {
            // Computed in 64 bits so that a feature placed before the region gives a negative
            // offset and is skipped.
            const int64_t i = (int64_t)f.pos - start;
            if (i < 0 || i >= (int64_t)locusAt.size() || locusAt[i] < 0) continue;
            setScaffoldFeature(scaffold, multi, locusAt[i], (Locus)f.pos, f.text);
        }
        return;
    }
}

}  // namespace

void collectScaffolds(Locus start, Locus end, const std::vector<ReadClip>& clips, int minBaseQuality,
                      const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& softClipInfo,
                      ScaffoldMap& scaffolds, int minScaffoldSupport, bool extendSoftClips, int minClipLength,
                      int minMappingQuality) {
    scaffolds.clear();
    const size_t n = end > start ? end - start : 0;
    // Maps a region offset to the index of its multi-feature locus, -1 where there is none.
    std::vector<int32_t> locusAt(n, -1);
    for (size_t i = 0; i < multi.size(); ++i)
        if (multi[i].pos >= start && multi[i].pos < end) locusAt[multi[i].pos - start] = (int32_t)i;
    FeatureSetScaffold scaffold(multi.size(), -1);
    // Counts the current scaffold and clears it for the next read. One with only -1 entries is not
    // counted, so reads that show no multi-feature locus leave no trace.
    auto closeScaffold = [&] {
        for (int32_t e : scaffold)
            if (e >= 0) {
                ++scaffolds[scaffold];
                std::fill(scaffold.begin(), scaffold.end(), -1);
                return;
            }
    };
    const bool groups = extendSoftClips && softClipInfo.size() == n;
    const Read* previous = nullptr;
    for (const ReadClip& c : clips) {
        if (!eligible(c, start, end, minClipLength, minMappingQuality)) continue;
        const Read* r = c.read;
        // Neighbouring clips of one read fill the same scaffold, so a read split in two still
        // counts once. This needs the clips of a read to be adjacent in the list; separated ones
        // would count as separate reads.
        if (previous && previous != r) closeScaffold();
        previous = r;
        // Leading groups are filed under the read's alignment start, so that position must be in
        // the region and the clip must reach in front of it.
        if (groups && std::max<Locus>(c.sloc, start) < std::min<Locus>(end, r->pos) && r->pos >= start &&
            r->pos < end)
            applyGroups(softClipInfo[r->pos - start].leading, r, scaffold, multi, locusAt, start);
        const ClipQuals q(c);
        walkRead(
            c, start, end, q, minBaseQuality, false,
            [&](Locus t, const std::string& text) {
                if (t < end && locusAt[t - start] >= 0) setScaffoldFeature(scaffold, multi, locusAt[t - start], t, text);
            },
            [](const ReadBlock&, bool) {});
        // Trailing groups are filed under the read's alignment end, raised to the region start.
        // They are applied last and so win over entries set by the walk.
        const Locus tail = std::max<Locus>(start, r->end);
        if (groups && tail < std::min<Locus>(end, c.eloc))
            applyGroups(softClipInfo[tail - start].trailing, r, scaffold, multi, locusAt, start);
    }
    closeScaffold();
    for (auto it = scaffolds.begin(); it != scaffolds.end();) {
        if (it->second < minScaffoldSupport) it = scaffolds.erase(it);
        else ++it;
    }
}
