// Realignment of clipped sequences and SAM read-back.
#include "algo/TNsv/Realign.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/TNsv/PackedSeq.h"

// Writes the clipped sequences of hits as FASTQ reads, takes the alignments back from SAM text and
// turns placed hits into output lines. DumpHitsForRealign puts the hit's list index in the read
// name, by which ReadRealignedSam finds the hit again, so the hit lists must keep their order
// until WriteRealignedHits has run. The prefix of the name selects what a SAM line may change: a
// hit's position, or the breakpoints in one of four candidate lists. A result position of
// 2147483647 means not placed.
const std::map<std::string, int>& SVPrefixTable() {
    static const std::map<std::string, int> table{{"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3},
                                                  {"ID", 4}, {"FS", 5}, {"FD", 6}};
    return table;
}

namespace {
const std::map<std::string, int>& kStartupPrefixes = SVPrefixTable();
}  // namespace

// Leaves results parallel to hits, also for hits that are not dumped. A hit is dumped when its
// mean mapping quality is at least 5 and one of two pairs of limits holds, with the clip length
// strictly above its limit and the support at or above its own.
void DumpHitsForRealign(const std::vector<PointMtStruct*>& hits, const std::string& contig,
                        const std::vector<PMUGroup>& groups, const HitMap& hitMap, std::vector<RealignedHit>& results,
                        FILE* out, unsigned minClip, unsigned minSupport, unsigned minClip2, unsigned minSupport2) {
    results.resize(hits.size());
    char name[1024];
    for (size_t i = 0; i < hits.size(); ++i) {
        results[i].pos = 2147483647;
        const PointMtStruct& h = *hits[i];
        if (!IsHitActive(h, groups)) continue;
        const double m = HitMeanMapq(h);
        const uint32_t s = GroupReadSupport(groups, hitMap, 1, &h);
        if (m >= 5 && ((h.clipLen > minClip && s >= minSupport) || (s >= minSupport2 && h.clipLen > minClip2))) {
            snprintf(name, sizeof name, "%s_%s_%d", "RS", contig.c_str(), (int)i);
            const std::string clip = UnpackHead(h);
            // FASTQ needs a quality string as long as the sequence, so the clip itself is written
            // a second time in its place.
            CheckSvWrite(out, fprintf(out, "@%s\n%s\n+\n%s\n", name, clip.c_str(), clip.c_str()));
            results[i].support = (int)s;
            results[i].meanMapq = m;
        }
    }
}

// RS_chr1_random_12 gives RS, chr1_random and 12. With a single '_' the first and the last are the
// same one and the name is refused.
bool SplitRealignName(const std::string& name, std::string& prefix, std::string& middle, std::string& index) {
    const size_t a = name.find('_'), b = name.rfind('_');
    if (a == std::string::npos || a == b) return false;
    prefix = name.substr(0, a);
    middle = name.substr(a + 1, b - a - 1);
    index = name.substr(b + 1);
    return true;
}

// Pairs the right-hand position v with the left-hand positions stored for the same contig and
// strand, and moves the candidate to the closest pair the coverage allows. A candidate at 1000 and
// 5000 starts with best = 4000, so a forward pair at 1200 and 4800, 3600 apart, replaces it if the
// ratio test passes; an equal distance does not.
void RefineBreakpointByCoverage(RealignCandidate& c, const MatePositions& table, int v, bool forward,
                                std::vector<CoverageFileMap>& coverage, const std::vector<std::string>& prefixes,
                                const std::string& rname) {
    auto it = table.find(rname);
    if (it == table.end() || it->second.size() < 2) return;
    int64_t best = std::llabs((int64_t)c.secondPos - (int64_t)c.firstPos);
    for (unsigned f : it->second[forward ? 1 : 0]) {
        const int64_t g = forward ? f : v, h = forward ? v : f;
        const int64_t d = std::llabs((int64_t)f - v);
        const std::vector<float> cov =
            SampleMeanCoverages(coverage, prefixes, (unsigned)g, (unsigned)h, rname, rname);
        if (cov.size() == 2) {
            const float x = cov[1] / cov[0];
            // x is the second sample's coverage over the first's. With g below h it may be at most
            // 1, in the opposite order at least 1; a NaN from 0 / 0 is not rejected. Without
            // exactly two values distance alone decides.
            if ((g < h && x > 1) || (h < g && x < 1)) continue;
        }
        if (d >= best) continue;
        c.firstPos = (uint32_t)g;
        c.secondPos = (uint32_t)h;
        c.contig = rname;
        best = d;
    }
}

// Returns -1 when the file cannot be opened, or at a line with too few fields or a name that
// cannot be split; changes made by earlier lines then stay. For paired candidates the L lines of
// an index have to come together and before its R lines, because only the latest index's L
// positions are kept.
int ReadRealignedSam(const std::string& samPath, const HitPtrMap& hits, std::vector<CoverageFileMap>& coverage,
                     const std::vector<std::string>& prefixes, RealignedHits& results,
                     std::vector<RealignCandidate>& invSingles, std::vector<RealignCandidate>& invPairs,
                     std::vector<RealignCandidate>& clipSingles, std::vector<RealignCandidate>& clipPairs,
                     int maxSize) {
    FILE* f = fopen(samPath.c_str(), "r");
    if (!f) return -1;
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
    char* line = nullptr;
    size_t cap = 0;
    // getline may move the buffer as it grows, so the guard holds a reference to the pointer and
    // frees whatever it points to at exit.
    struct LineFree {
        char*& p;
        ~LineFree() { free(p); }
    } lineFree{line};
    MatePositions ddTable, idTable;
    std::map<std::string, std::vector<RealignMateRecord>> slots;
    float best = 0;
    unsigned lastDD = 2147483647, lastID = 2147483647;
    const bool twoPrefixes = prefixes.size() == 2;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
        if (line[0] == '@') continue;
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        std::vector<char*> fields = SplitLine(line, '\t');
        if (fields.size() < 11) {
            fprintf(stderr, "Wrong line from: %s:", samPath.c_str());
            for (char* x : fields) fprintf(stderr, " %s", x);
            fprintf(stderr, "\n");
            return -1;
        }
        const int flag = atoi(fields[1]);
        if (flag & 4) continue;
        const bool forward = !(flag & 16);
        const std::string rname = fields[2];
        // POS of outside text: kept in the SAM range so that the position sums below cannot overflow
        const int pos = (int)std::clamp<long long>(strtoll(fields[3], nullptr, 10), 0, 2147483647 - 65536);
        std::string prefix, middle, idxText;
        if (!SplitRealignName(fields[0], prefix, middle, idxText)) {
            fprintf(stderr, "Wrong Qname:");
            for (char* p = strtok(fields[0], "_"); p; p = strtok(nullptr, "_")) fprintf(stderr, " %s", p);
            fprintf(stderr, "\n");
            return -1;
        }
        auto type = SVPrefixTable().find(prefix);
        if (type == SVPrefixTable().end()) {
            fprintf(stderr, "Unrecognized SV prefix: %s\n", prefix.c_str());
            continue;
        }
        const unsigned idx = (unsigned)strtoul(idxText.c_str(), nullptr, 10);
        switch (type->second) {
        case 0: {
            auto h = hits.find(middle);
            auto r = results.find(middle);
            if (h == hits.end() || r == results.end() || idx >= h->second.size() || idx >= r->second.size()) break;
            const int64_t hp = h->second[idx]->pos;
            RealignedHit& e = r->second[idx];
            // The first placement is taken as it comes. Later, one on the hit's own contig
            // replaces one elsewhere, and there a nearer one replaces a farther one: for a hit at
            // 1000, 1200 beats 5000. A placement on another contig never replaces an earlier one.
            if (e.pos == 2147483647 || (e.contig != middle && rname == middle) ||
                (e.contig == middle && rname == middle && std::llabs(pos - hp) < std::llabs(e.pos - hp))) {
                e.pos = pos;
                e.mapq = atoi(fields[4]);
                e.contig = rname;
            }
            break;
        }
        case 1: {
            if (!forward || rname != middle || idx >= clipSingles.size()) break;
            RealignCandidate& c = clipSingles[idx];
            // Only ever narrows the pair: with firstPos 1000 and secondPos 9000, an alignment at
            // 3000 becomes the new secondPos.
            if (std::llabs((int64_t)pos - c.firstPos) < std::llabs((int64_t)c.secondPos - c.firstPos)) c.secondPos = (uint32_t)pos;
            break;
        }
        case 2: {
            if (!forward || rname != middle || idx >= invSingles.size()) break;
            RealignCandidate& c = invSingles[idx];
            const int64_t v = (int64_t)pos + c.junction1;
            // h is the distance from secondPos in the direction of orientation, so a negative
            // value lies on the wrong side. With orientation 1, pos 900, junction1 30 and
            // secondPos 800, v is 930 and h is 130.
            const int64_t h = (v - (int64_t)c.secondPos) * c.orientation;
            if (h < 0 || h > maxSize) break;
            if (twoPrefixes) {
                const std::vector<float> cov = SampleMeanCoverages(coverage, prefixes, (unsigned)std::max<int64_t>(v, 50) - 50,
                                                                   (unsigned)(v + 50), c.contig, c.contig);
                const float r = cov[1] / cov[0];
                if (r < c.ratio1) {
                    c.firstPos = (uint32_t)v;
                    c.ratio1 = r;
                    (c.orientation == -1 ? c.cov1 : c.cov2) = cov;
                }
            } else if (h < (int64_t)c.junction1 + (int64_t)c.firstPos - (int64_t)c.secondPos) {
                c.firstPos = (uint32_t)v;
            }
            break;
        }
        case 3: {
            if (idx >= clipPairs.size()) break;
            RealignCandidate& c = clipPairs[idx];
            if (middle == "L") {
                // The breakpoint lies after the aligned sequence on the forward strand and at its
                // start on the reverse: 40 bases at 1000 give 1040 or 1000. R reads do the
                // opposite.
                const unsigned v = forward ? (unsigned)pos + (unsigned)c.seq1.size() : (unsigned)pos;
                if (idx != lastDD) ddTable.clear();
                lastDD = idx;
                auto& e = ddTable[rname];
                e.resize(2);
                e[forward ? 1 : 0].push_back(v);
            } else if (middle == "R") {
                const int v = forward ? pos : pos + (int)c.seq2.size();
                RefineBreakpointByCoverage(c, ddTable, v, forward, coverage, prefixes, rname);
            }
            break;
        }
        case 4: {
            if (idx >= invPairs.size() || (middle != "L" && middle != "R")) break;
            RealignCandidate& c = invPairs[idx];
            const bool left = middle == "L";
            const int len = (int)(left ? c.seq1.size() : c.seq2.size());
            const int j = left ? c.junction1 : c.junction2;
            // A reverse alignment counts the junction offset from the other end: pos 1000, length
            // 100 and offset 30 give 1030 forward and 1070 reverse. The upper clamp leaves room
            // for v + 50 below.
            const int v = (int)std::clamp<int64_t>(forward ? (int64_t)pos + j : (int64_t)pos + len - j, 0, INT32_MAX - 64);
            const std::vector<float> cov =
                SampleMeanCoverages(coverage, prefixes, (unsigned)std::max(v, 50) - 50, (unsigned)(v + 50), rname, rname);
            if (left) {
                if (idx != lastID) {
                    idTable.clear();
                    slots.clear();
                    if (twoPrefixes) best = c.ratio1 + c.ratio2;
                }
                lastID = idx;
                if (twoPrefixes) {
                    auto& s = slots[rname];
                    if (s.empty()) s = {{c.cov1, 2147483647u}, {c.cov1, 2147483647u}};
                    RealignMateRecord& slot = s[forward ? 1 : 0];
                    // With two samples only the lowest-ratio L position per contig and strand is
                    // kept. The slot starts from cov1, so a position has to beat the candidate's
                    // own coverage or the slot stays at 2147483647.
                    if (CoverageRatio(cov) < CoverageRatio(slot.cov)) {
                        slot.cov = cov;
                        slot.position = (uint32_t)v;
                    }
                } else {
                    auto& e = idTable[rname];
                    e.resize(2);
                    e[forward ? 1 : 0].push_back((unsigned)v);
                }
            } else if (twoPrefixes) {
                UpdateBestRealignPair(c, slots, best, {cov, 0}, (unsigned)v, forward ? 1 : 0, rname);
            } else {
                RefineBreakpointByCoverage(c, idTable, v, forward, coverage, prefixes, rname);
            }
            break;
        }
        // FS and FD names are accepted and change nothing.
        default:
            break;
        }
    }
    return 0;
}

void WriteRealignedHits(const SVRunContext& run, const HitPtrMap& hits, const RealignedHits& results, FILE* out,
                        unsigned* idCounter, std::vector<PMUGroup>& groups, std::vector<JunctionSeq>& seqs,
                        bool writeOtherContig, unsigned minSize, unsigned maxSize) {
    for (const auto& [name, list] : hits) {
        auto r = results.find(name);
        if (r == results.end()) {
            fprintf(stderr, "Unable to find hit record for %s\n", name.c_str());
            continue;
        }
        for (size_t u = 0; u < list.size() && u < r->second.size(); ++u) {
            PointMtStruct& h = *list[u];
            const RealignedHit& res = r->second[u];
            if (!IsHitActive(h, groups) || res.pos == 2147483647) continue;
            const std::string clip = UnpackHead(h);
            const char ref = clip.empty() ? 'N' : clip[0];
            if (res.contig == name) {
                // b - 1 above a makes a deletion, anything else a duplication. An R hit at 1000
                // whose clip lands at 5000 gives a deletion from 1000 to 4999; landing at 400
                // gives a duplication from 400 to 999.
                const int64_t a = h.side == 'R' ? (int64_t)h.pos : (int64_t)res.pos + h.clipLen;
                const int64_t b = h.side == 'R' ? (int64_t)res.pos : (int64_t)h.pos;
                const int64_t size = std::llabs(b - a);
                if ((int64_t)minSize <= size && size <= (int64_t)maxSize)
                    WriteImpreciseSV(run, out, b - 1 > a ? kSvTypeDEL : kSvTypeDUP, name.c_str(),
                                     (unsigned)std::min(a, b), (unsigned)(std::max(a, b) - 1), idCounter, ref, true, "=");
            } else if (writeOtherContig) {
                const int64_t a = h.side == 'R' ? (int64_t)h.pos + h.clipLen : (int64_t)h.pos;
                const int64_t b = res.pos;
                WriteImpreciseSV(run, out, kSvTypeFUS, name.c_str(), (unsigned)std::min(a, b),
                                 (unsigned)(std::max(a, b) - 1), idCounter, ref, true, "=");
            }
            // Reached also when the size limits or writeOtherContig kept a line from being
            // written: every active, placed hit hands on its sequence and is consumed.
            seqs.push_back({UnpackTail(h) + clip, h.anchorLen});
            ConsumeHit(h, groups);
        }
    }
}
