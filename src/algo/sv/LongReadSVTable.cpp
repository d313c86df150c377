// The candidate-table stage of LongReadSV: candidates labelled against truth regions (BED) and truth variants
// (VCF), written as the feature tables the candidate model is trained from.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "algo/sv/LongReadSV.h"
#include "base/Exception.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/VCFCache.h"

namespace {

// Builds labelled training tables from structural-variant candidates. loadTruth fills truthRegions
// and truthSvs, both indexed by contig number, and writeCandidateTable calls it first because its
// labelling loops read them. Candidates that pass the filter go into per-contig lists, where
// collectUnmatchedOverlaps finds those under a truth region or near a truth variant and the label
// bits are ORed into their flags. makeCandidateData then turns a candidate into a row, which goes
// to the full table and to one of the three split tables.
enum : int32_t { LABEL_RANGE = 1, LABEL_NEARBY = 2, LABEL_MATCH = 4 };

struct LrsvFlaggedCandidate {
    SVCandidate c;
    int32_t flags = 0;
};

// The first sample's GT text of a record ("" when it has none).
std::string lrsvGenotype(const VCFCache::Event& e) {
    if (!e.hasColumn(VCFCache::Event::SAMPLE)) return std::string();
    const std::string format = e.column(VCFCache::Event::FORMAT);
    std::string sample = e.column(VCFCache::Event::SAMPLE);
    // SAMPLE can hold several tab-separated samples; without a tab, find gives npos and substr
    // keeps the whole text.
    sample = sample.substr(0, sample.find('\t'));
    // The place of GT within FORMAT picks the field of the sample. With FORMAT "DP:GT" and sample
    // "12:0/1", index ends at 1, one colon is skipped in the sample and "0/1" is returned.
    size_t index = 0, at = 0;
    bool found = false;
    // The bound includes format.size() because a trailing colon leaves at there; substr then gives
    // an empty key and the loop ends on the missing colon.
    while (at <= format.size()) {
        const size_t colon = format.find(':', at);
        const std::string key = format.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (key == "GT") {
            found = true;
            break;
        }
        if (colon == std::string::npos) break;
        ++index;
        at = colon + 1;
    }
    if (!found) return std::string();
    size_t k = 0;
    at = 0;
    while (k < index) {
        const size_t colon = sample.find(':', at);
        // A sample may carry fewer fields than FORMAT names; running out of colons before GT
        // counts as having no genotype.
        if (colon == std::string::npos) return std::string();
        at = colon + 1;
        ++k;
    }
    const size_t colon = sample.find(':', at);
    return sample.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
}

// Candidates of a contig's list that pass and overlap [start, end), walked from a hint.
uint64_t collectUnmatchedOverlaps(const std::vector<LrsvFlaggedCandidate>& list, uint64_t hint, uint32_t start,
                                  uint32_t end, std::vector<uint64_t>& out) {
    out.clear();
    // An empty list has to leave here, since list.size() - 1 below would wrap around.
    if (list.empty()) return 0;
    // The hint may lie past the end, so it is clamped before the walk back and then forward to the
    // first candidate ending after start. With candidates 100-200, 300-400 and 500-600, hint 0 and
    // the range [250, 450), the walk stops at index 1, collects it and returns 3, which the next
    // call clamps to 2.
    uint64_t i = std::min<uint64_t>(hint, list.size() - 1);
    while (i > 0 && list[i].c.bnds[1].pos >= start) --i;
    while (i < list.size() && list[i].c.bnds[1].pos <= start) ++i;
    for (; i < list.size(); ++i) {
        // Stopping at the first candidate that starts at or after end relies on the list being
        // ordered by bnds[0].pos.
        if (list[i].c.bnds[0].pos >= end) return i + 1;
        // Labels already set play no part here: a candidate hit by one region or variant can be
        // returned again for the next.
        if (list[i].c.filter == 0) out.push_back(i);
    }
    return list.size();
}

// The values must already be sorted in ascending order, because a percentile is read straight from
// its index.
void printPercentiles(const std::vector<int32_t>& v) {
    static const int kPoints[] = {0, 1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 96, 97, 98, 99, 100};
    // An empty list has no percentiles: the line stays empty.
    if (!v.empty())
        for (int p : kPoints) {
            const uint64_t n = v.size();
            // The index is n * p / 100, capped at the last element. With five values, 50% reads
            // index 2, and 100% gives 5, which is capped to 4.
            fprintf(stderr, "%d%%:%d\t", p, v[(size_t)std::min<uint64_t>(n - 1, n * (uint64_t)p / 100)]);
        }
    fputc('\n', stderr);
}

}  // namespace

// Fills the feature columns of a row; flag and predict are left to the caller.
void LongReadSV::makeCandidateData(const SVCandidate& c, CandidateModel::CandidateData& row) const {
    char label[128];
    snprintf(label, sizeof label, "%s:%d-%d", contigs[(size_t)c.bnds[0].tid].name, (int)c.bnds[0].pos,
             (int)c.bnds[1].pos);
    row.label = label;
    // The size is the difference between the reference gap and c.len. A gap of 100 with c.len 400
    // gives type 1 and length 300; a gap of 400 with c.len 100 stays type 0 with length 300,
    // provided the gap is below max_sv_size. Breakends on different contigs or on equal strands
    // keep max_sv_size as their length.
    const int32_t gap = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
    if (c.kind) {
        row.len = param.max_sv_size;
        row.type = 0;
        if (c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand) {
            if (c.len > gap) {
                row.type = 1;
                row.len = c.len - gap;
            } else if (gap < param.max_sv_size) {
                row.len = gap - c.len;
            }
        }
    } else {
        row.type = 0;
    }
    row.cnt = c.cnt;
    uint64_t sum = 0, n = 0;
    // The mean covers the nonzero depths only, so a zero does not pull it down: 10, 20, 0, 0 and
    // 30 give 60 / 3 = 20. If all five are zero, dp is 0.
    for (int64_t v : {c.bnd_dp_near[0], c.bnd_dp_near[1], c.bnd_dp_far[0], c.bnd_dp_far[1], c.mid_dp}) {
        sum += (uint64_t)v;
        n += v != 0;
    }
    row.dp = n ? (int32_t)(sum / n) : 0;
    row.var_pos0 = c.var[0];
    row.var_pos1 = c.var[1];
    row.var_svlen = c.var[2];
    // The guard keeps the ratios from dividing by a zero length; in that case they stay as the row
    // came in.
    if (row.len > 0) {
        row.var_pos0_r = c.var[0] / row.len;
        row.var_pos1_r = c.var[1] / row.len;
        row.var_svlen_r = c.var[2] / row.len;
    }
}

void LongReadSV::loadTruth(const std::string& bed, const std::string& vcf) {
    // Both tables get one empty list per contig, so a contig index is valid in either even without
    // truth data, and a second load starts afresh.
    truthRegions.assign(contigs.size(), {});
    truthSvs.assign(contigs.size(), {});
    IntervalList list;
    if (!list.load(bed.c_str())) throw InputDataError(name + ": failed to load truth_bed file " + bed);
    RegionMap map;
    list.toMap(map);
    for (const auto& [contig, regions] : map) {
        auto it = contig_ids.find(contig);
        // A BED contig the reference does not know is reported and skipped rather than ending the
        // run.
        if (it == contig_ids.end()) {
            fprintf(stderr, "Unknown contig %s in bed file %s\n", contig.c_str(), bed.c_str());
            continue;
        }
        for (const RegionSpec& r : regions) truthRegions[(size_t)it->second].push_back({r.start, (int32_t)r.end});
    }
    auto counts = [&](const char* title) {
        fprintf(stderr, "%s", title);
        for (const auto& regions : truthRegions) fprintf(stderr, "%d\t", (int)regions.size());
        fputc('\n', stderr);
    };
    if (param.debug > 0) counts("load bed, org regions numbers\n");
    for (auto& regions : truthRegions) {
        // The merge below compares a region with the last merged one only, so the regions must be
        // in start order first.
        std::sort(regions.begin(), regions.end(), [](const TruthRegion& a, const TruthRegion& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        std::vector<TruthRegion> merged;
        for (const TruthRegion& r : regions) {
            // Touching regions merge as well as overlapping ones: 100-200 and 200-300 become
            // 100-300. Taking the larger end keeps a nested region from shortening the one around
            // it.
            if (!merged.empty() && (int64_t)r.start <= (int64_t)merged.back().end)
                merged.back().end = std::max(merged.back().end, r.end);
            else
                merged.push_back(r);
        }
        regions.swap(merged);
    }
    if (param.debug > 0) counts("After merge, regions numbers\n");
    VCFCache cache(vcf);
    std::vector<const VCFCache::Event*> events;
    for (size_t t = 0; t < contigs.size(); ++t) {
        const Contig& contig = contigs[t];
        cache.setContig(contig.name);
        const Locus s = (Locus)std::max<int32_t>(contig.start, 0), e = (Locus)contig.length;
        cache.load(s, e);
        events.clear();
        cache.getEvents(s, e, events);
        for (const VCFCache::Event* ev : events) {
            const char* filter = ev->column(VCFCache::Event::FILTER);
            if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
            TruthSv sv;
            sv.pos = (uint32_t)ev->pos;
            const int refLen = (int)strlen(ev->column(VCFCache::Event::REF));
            // The size comes from the allele texts: REF "A" with ALT "ACGT" gives 3, and the
            // reverse gives -3. The end is one past the last REF base.
            sv.svlen = (int32_t)strlen(ev->column(VCFCache::Event::ALT)) - refLen;
            sv.end = (int32_t)sv.pos + refLen;
            const std::string gt = lrsvGenotype(*ev);
            if (gt.empty()) {
                fprintf(stderr, "Can't get gt for sv at %s:%d\n", contig.name, (int)sv.pos);
                continue;
            }
            // Only two one-character alleles around a separator are accepted, such as "0/1" or
            // "1|0". A haploid "1" or a two-digit allele is reported and dropped.
            if (gt.size() != 3) {
                fprintf(stderr, "Invalid gt for sv at %s:%d\n", contig.name, (int)sv.pos);
                continue;
            }
            // strtol gives 0 for a character that is no digit, so "./." is stored as 0 and 0.
            sv.gt0 = (int32_t)strtol(gt.substr(0, 1).c_str(), nullptr, 10);
            sv.gt1 = (int32_t)strtol(gt.substr(2, 1).c_str(), nullptr, 10);
            truthSvs[t].push_back(sv);
        }
        // Position order is what the distance statistics and the hinted walk in
        // writeCandidateTable count on; the other keys make the order of variants at one position
        // repeatable.
        std::stable_sort(truthSvs[t].begin(), truthSvs[t].end(), [](const TruthSv& a, const TruthSv& b) {
            if (a.pos != b.pos) return a.pos < b.pos;
            if (a.svlen != b.svlen) return a.svlen < b.svlen;
            if (a.gt0 != b.gt0) return a.gt0 < b.gt0;
            return a.gt1 < b.gt1;
        });
    }
    if (param.debug > 0) {
        fprintf(stderr, "After loading, sv numbers:\n");
        int total = 0;
        for (const auto& svs : truthSvs) {
            fprintf(stderr, "%d\t", (int)svs.size());
            total += (int)svs.size();
        }
        fprintf(stderr, "\nTotal %d\n", total);
    }
}

// Runs the whole stage: truth, statistics, filtering, labelling, then writing. Progress and counts
// go to stderr, and a file that can't be opened or written ends it with a RuntimeError.
void LongReadSV::writeCandidateTable() {
    loadTruth(truth_bed, truth_vcf);
    std::vector<int32_t> lens, dists;
    for (const auto& svs : truthSvs) {
        for (size_t j = 0; j < svs.size(); ++j) {
            lens.push_back(svs[j].svlen);
            // Distances are taken within a contig, from the end of the previous variant.
            // Overlapping variants give a negative value: end 150 followed by position 120 yields
            // -30.
            if (j > 0) dists.push_back((int32_t)(svs[j].pos - (uint32_t)svs[j - 1].end));
        }
    }
    std::sort(lens.begin(), lens.end());
    std::sort(dists.begin(), dists.end());
    fprintf(stderr, "sv_lens %d : ", (int)lens.size());
    printPercentiles(lens);
    fprintf(stderr, "sv_distances %d : ", (int)dists.size());
    printPercentiles(dists);

    fprintf(stderr, "Loading candidate ...\n");
    loadCandidates(candidate);
    fprintf(stderr, "Filtering candidates ...\n");
    std::vector<std::vector<LrsvFlaggedCandidate>> kept(contigs.size());
    for (const SVCandidate& c : candidates) {
        if (!c.kind || c.filter != 0 || c.bnds[0].tid != c.bnds[1].tid || c.bnds[0].strand == c.bnds[1].strand)
            continue;
        const int32_t gap = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
        // This is the size rule of makeCandidateData, so the size tested here equals the len later
        // written to the row. A gap that is neither below c.len nor below max_sv_size drops the
        // candidate.
        int32_t size = 0;
        if (gap < c.len)
            size = c.len - gap;
        else if (gap < param.max_sv_size)
            size = gap - c.len;
        else
            continue;
        // The name length limits the table to short contig names: "chr20" has five characters and
        // stays, while "chr1_alt" goes.
        if (size < param.min_sv_size || strlen(contigs[(size_t)c.bnds[0].tid].name) > 5) continue;
        kept[(size_t)c.bnds[0].tid].push_back({c, 0});
    }
    if (param.debug > 0) {
        fprintf(stderr, "After filtering, inCandidates numbers:\n");
        int total = 0;
        for (const auto& list : kept) {
            fprintf(stderr, "%d\t", (int)list.size());
            total += (int)list.size();
        }
        fprintf(stderr, "\nTotal %d\n", total);
    }
    std::vector<uint64_t> hits;
    for (size_t t = 0; t < contigs.size(); ++t) {
        // The hint is an index into this contig's list, so it restarts at 0 with each contig.
        uint64_t hint = 0;
        for (const TruthRegion& r : truthRegions[t]) {
            hint = collectUnmatchedOverlaps(kept[t], hint, r.start, (uint32_t)r.end, hits);
            fprintf(stderr, "Fetch %d:%d-%d. get %d : \n", (int)t, (int)r.start, r.end, (int)hits.size());
            for (uint64_t k : hits) {
                kept[t][k].flags |= LABEL_RANGE;
                kept[t][k].c.print(stderr, contigs);
                fputc('\n', stderr);
            }
        }
    }
    for (size_t t = 0; t < contigs.size(); ++t) {
        uint64_t hint = 0;
        for (const TruthSv& sv : truthSvs[t]) {
            // Positions are unsigned, so a window reaching before the contig start is cut to 0:
            // position 300 with a window of 500 would otherwise wrap.
            const uint32_t from = sv.pos <= param.truth_window ? 0 : sv.pos - param.truth_window;
            const uint32_t to = (uint32_t)sv.end + param.truth_window;
            hint = collectUnmatchedOverlaps(kept[t], hint, from, to, hits);
            for (uint64_t k : hits) {
                LrsvFlaggedCandidate& f = kept[t][k];
                const SVCandidate& c = f.c;
                if (!c.kind || c.bnds[0].tid != c.bnds[1].tid || c.bnds[0].strand == c.bnds[1].strand) continue;
                const int32_t gap = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
                if (!(gap < c.len || gap < param.max_sv_size)) continue;
                // LABEL_MATCH is set only after LABEL_NEARBY, so a matching candidate carries both
                // bits and is counted in both totals below.
                f.flags |= LABEL_NEARBY;
                if (0.2 * std::fabs((double)sv.svlen) > (double)(c.len - gap) - (double)sv.svlen) f.flags |= LABEL_MATCH;
            }
        }
    }
    int range = 0, nearby = 0, match = 0;
    for (const auto& list : kept)
        for (const LrsvFlaggedCandidate& f : list) {
            range += (f.flags & LABEL_RANGE) != 0;
            nearby += (f.flags & LABEL_NEARBY) != 0;
            match += (f.flags & LABEL_MATCH) != 0;
        }
    fprintf(stderr, "Tot_range %d tot_nearby %d tot_match %d\n", range, nearby, match);

    const char* suffixes[4] = {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"};
    FILE* files[4] = {nullptr, nullptr, nullptr, nullptr};
    // Closed entries become null, so a later call can't close a stream twice.
    auto closeAll = [&] {
        for (FILE*& f : files)
            if (f) {
                fclose(f);
                f = nullptr;
            }
    };
    for (int k = 0; k < 4; ++k) {
        const std::string path = candidate + suffixes[k];
        files[k] = fopen(path.c_str(), "w");
        if (!files[k]) {
            // errno is saved first because the fclose calls in closeAll may change it.
            const int err = errno;
            closeAll();
            throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(), strerror(err)));
        }
        fprintf(files[k], "%s\n", kCandidateTableHeader);
    }
    // The split draws from a generator of its own, seeded the same in every run.
    std::minstd_rand rng(1);
    for (size_t t = 0; t < contigs.size(); ++t) {
        // Dropping the prefix makes "chr20" and "20" count as the same test contig.
        const char* bare = strncmp(contigs[t].name, "chr", 3) == 0 ? contigs[t].name + 3 : contigs[t].name;
        const bool testContig = strcmp(bare, "20") == 0 || strcmp(bare, "21") == 0 || strcmp(bare, "22") == 0;
        for (const LrsvFlaggedCandidate& f : kept[t]) {
            // A number is drawn for test contigs too, so the split of a later candidate depends on
            // its place in the sequence and not on how the earlier ones were routed.
            const uint64_t r = rng();
            CandidateModel::CandidateData row;
            makeCandidateData(f.c, row);
            row.flag = f.flags;
            row.predict = 0;
            row.print(files[0]);
            // Remainders 0 to 80 go to training and 81 to 99 to validation. The first two draws
            // with seed 1 are 48271 and 182605794, whose remainders 71 and 94 choose training and
            // validation.
            row.print(files[testContig ? 3 : r % 100 < 81 ? 1 : 2]);
        }
    }
    for (int k = 0; k < 4; ++k) {
        // The error flag has to be read before fclose ends the stream. fclose flushes what is
        // still buffered, so its result counts as well: a full disk may show only there.
        const bool bad = ferror(files[k]) != 0;
        const int rc = fclose(files[k]);
        // Cleared before the check, so that closeAll on failure closes only the streams still
        // open.
        files[k] = nullptr;
        if (rc != 0 || bad) {
            closeAll();
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(),
                                           (candidate + suffixes[k]).c_str(), strerror(errno ? errno : EIO)));
        }
    }
}
