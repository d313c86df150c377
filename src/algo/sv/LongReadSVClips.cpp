// LongReadSV calling: the read clips around a region, one-sided clips matched by k-mers, consensus grouping by
// size and the majority update of a consensus.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "algo/sv/LongReadSVCaller.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace {

using lrsv::peakMiB;

// Case is folded: lower-case input comes out in upper case, and a character outside ACGT becomes
// N, so the result holds just A, C, G, T and N.
char complementBase(char c) {
    switch (c) {
    case 'A': case 'a': return 'T';
    case 'C': case 'c': return 'G';
    case 'G': case 'g': return 'C';
    case 'T': case 't': return 'A';
    default: return 'N';
    }
}

using lrsv::isReverse;

// Offset of a stored-base offset in the full read (hard clips included, sequencing orientation).
int32_t toFullOff(const Read* r, int off) {
    int hh = 0, ht = 0;
    r->getHardClips(hh, ht);
    const int fullLen = hh + ht + r->len;
    // For 100 hard-clipped bases in front, 500 stored and 50 behind, the full length is 650.
    // Stored offset 10 gives 110 on a forward record and 649 - 110 = 539 on a reverse one.
    return isReverse(r) ? fullLen - 1 - (off + hh) : off + hh;
}

// The stored offset of a full-read offset in r (may lie outside the stored bases).
int32_t fromFullOff(const Read* r, int32_t fullOff) {
    int hh = 0, ht = 0;
    r->getHardClips(hh, ht);
    const int fullLen = hh + ht + r->len;
    // This is the inverse of toFullOff: with the same 100/500/50 reverse record, 539 gives 650 - 1
    // - 539 - 100 = 10. Callers have to check the range, since an offset inside a hard clip gives
    // a value below 0 or beyond r->len.
    return isReverse(r) ? fullLen - 1 - fullOff - hh : fullOff - hh;
}

// An end counts as present through its read pointer alone; clearing that pointer is how
// getReadClips discards an end.
bool hasEnd(const ReadSvClip::End& e) { return e.read != nullptr; }

}  // namespace

// Reads s from its last base while writing out from its first, so out must not be the string that
// s points into. A negative n gives an empty result; "ACG" becomes "CGT".
void reverseComplement(const char* s, int n, std::string& out) {
    out.resize((size_t)std::max(n, 0));
    for (int i = 0; i < n; ++i) out[(size_t)i] = complementBase(s[n - 1 - i]);
}

// Takes len bases on one side of the anchor off. With off 100 and len 20, after without revcomp
// reads [100,120), while after with revcomp reads [80,100), because what follows on the other
// strand lies before the anchor in stored order.
bool extractReadBases(const Read* read, int off, int len, bool after, bool revcomp, std::string& out) {
    out.clear();
    if (len < 0) return false;
    // Zero bases succeed for whatever offset is given, before the range or the stored bases are
    // looked at.
    if (len == 0) return true;
    const int s = after != revcomp ? off : off - len;
    const int e = s + len;
    if (s < 0 || e > read->len) return false;
    const char* b = read->getBases();
    if (!b) return false;
    if (revcomp) reverseComplement(b + s, len, out);
    else out.assign(b + s, (size_t)len);
    return true;
}

// A forward clip returns a pointer into the bases of its read, so that read has to outlive the
// use. A reversed clip returns a pointer into its own seq. A null pointer means that no bases can
// be had, while an empty range still gives a non-null pointer with length 0.
std::pair<const char*, int> AlignedClip::getSeq() const {
    if (rc.soff > rc.eoff || !rc.read) return {nullptr, 0};
    const char* b = rc.read->getBases();
    if (!b) return {nullptr, 0};
    const int n = rc.eoff - rc.soff;
    if (!reversed) return {b + rc.soff, n};
    // The reverse complement is built on the first call and then kept, so rc and reversed must be
    // final by then; later changes to them would not reach seq.
    if (seq.empty() && n > 0) reverseComplement(b + rc.soff, n, seq);
    return {seq.data(), (int)seq.size()};
}

void ReadSvClip::print(FILE* out) const {
    for (int i = 0; i < 2; ++i) {
        const End& e = bnds[i];
        int hh = 0, ht = 0;
        if (e.read) e.read->getHardClips(hh, ht);
        fprintf(out, "R%d%s%s%d/%d(P%d/O%d/A%d)", e.id, e.read ? e.read->name : "NULL",
                e.read ? (isReverse(e.read) ? "-" : "+") : "", e.read ? e.read->len : 0,
                e.read ? hh + ht + e.read->len : 0, e.pos, e.off, e.fullOff);
        if (i == 0) fputs("<===>", out);
    }
    // On a reverse record the full-read offset falls while the reference position rises. The
    // subtraction is swapped there, so that an ordinary head-to-tail order prints as a positive
    // distance in both cases.
    if (bnds[0].read && bnds[1].read)
        fprintf(out, " dist=%d",
                isReverse(bnds[0].read) ? bnds[0].fullOff - bnds[1].fullOff : bnds[1].fullOff - bnds[0].fullOff);
}

// ---------------------------------------------------------------------------------------------------------------
// Engine

SvCaller::Engine::Engine(SvCaller* c) : caller(c), param(*c->param) {
    if (c->reference) reference = new FAHandle(*c->reference);
    if (c->reads) {
        // Two separate clones are taken, because fetchMainRead moves cache2 to other contigs while
        // the reads of a region are still in use.
        cache = c->reads->clone(nullptr);
        cache2 = c->reads->clone(nullptr);
        // The calling reads bases, CIGARs and tags; qualities only go into the haplotype BAM. Long reads are
        // large and a region holds dozens of them on every thread, so each keeps no more than that.
        cache->setCompaction(readCompaction());
        cache2->setCompaction(readCompaction());
        // Every thread has two such caches open, each moving on from region to region: blocks kept for seeks
        // back would cost more memory than inflating them again costs time.
        cache->keepNoInputBlocks();
        cache2->keepNoInputBlocks();
    }
    if (c->bndCache) bndCache = new VCFCache(*c->bndCache);
}

SvCaller::Engine::~Engine() {
    // This has to come before the deletes, since releaseFetched still calls cache2.
    releaseFetched();
    delete reference;
    delete cache;
    delete cache2;
    delete bndCache;
}

ReadCache::Compaction SvCaller::Engine::readCompaction() const {
    // The same choice governs both caches and the copies made by fetchMainRead, so that a read
    // carries qualities whenever a haplotype writer is present, wherever it came from.
    return caller->hapWriter ? ReadCache::Compaction::kShrink : ReadCache::Compaction::kDropQualities;
}

// Frees the copies that fetchMainRead handed out. Clips that point to such a copy must be finished
// with by then, because they hold the bare pointer.
void SvCaller::Engine::releaseFetched() {
    for (Read* r : fetched) delete r;
    fetched.clear();
    // The look-up cache held the reads around the last primary record only to pick that one out.
    if (cache2) cache2->release();
}

// Looks up the primary record of a read through the places listed in its SA tag. The result is a
// copy owned by fetched, so callers must not delete it. Null is returned when there is no tag, no
// cache or no matching record.
Read* SvCaller::Engine::fetchMainRead(Read* read) {
    if (!read || !cache) return nullptr;
    bam1_t* scratch = bam_init();
    const bam1_t* b = read->asBam(scratch);
    const uint8_t* p = bam_aux_find(b, "SA");
    std::string sa;
    if (p && *p == 'Z') sa = bam_aux_string(p);
    // The tag text has been copied into sa by now; p points into the record and must not be used
    // after the scratch record is gone.
    bam_destroy(scratch);
    if (sa.empty()) return nullptr;
    // The engine's second read cache serves every fetch of the task: it keeps its filters, and the primary
    // record is picked out of its reads by name and flags (the main-read filter's rule).
    ReadCache* tmp = cache2;
    if (!tmp) return nullptr;
    MainReadFilter rule(read);
    Read* found = nullptr;
    for (const std::string& entry : splitByChar(sa, ';')) {
        const std::vector<std::string> f = splitByChar(entry, ',');
        // An SA entry has six comma-separated fields: contig, position, strand, CIGAR, mapping
        // quality and edit distance. Shorter pieces, such as an empty one after the closing
        // semicolon, are passed over.
        if (f.size() < 6) continue;
        const long p1 = strtol(f[1].c_str(), nullptr, 10);
        if (p1 < 1) continue;
        if (!tmp->setContig(f[0].c_str())) continue;
        // SA positions count from 1 and the cache from 0, so an entry at 1001 asks for the
        // one-base window [1000,1001), which the wanted alignment must cover.
        tmp->advance((Locus)(p1 - 1), (Locus)p1);
        std::list<Read*> got;
        tmp->getReads((Locus)(p1 - 1), (Locus)p1, 0, got);
        Read* hit = nullptr;
        for (Read* g : got)
            if (rule.apply(g)) {
                hit = g;
                break;
            }
        if (!hit) continue;
        bam1_t* s2 = bam_init();
        const bam1_t* rb = hit->asBam(s2);
        // The hit belongs to cache2, which moves on with the next look-up, so the caller gets a
        // copy that lasts until releaseFetched.
        auto* copy = new BAMRead(rb, hit->header, 0);
        bam_destroy(s2);
        copy->compact(readCompaction() == ReadCache::Compaction::kShrink);
        found = copy;
        fetched.push_back(found);
        break;
    }
    return found;
}

// Works in passes: head and tail anchors per record, one pair per read name, both ends moved onto
// one record, and finally the spanning clips. The pairs in clips are an output too: those with a
// single end are what matchDanglingReadsByKmer takes up afterwards.
void SvCaller::Engine::getReadClips(ReadCache* rcache, Locus start, Locus end, bool checkSupport,
                                    const std::map<std::string, int>& supporting, Locus stableStart,
                                    Locus stableEnd, std::list<Read*>& reads,
                                    std::map<std::string, ReadSvClip>& clips, std::vector<AlignedClip>& aligned) {
    const int debug = param.debug;
    reads.clear();
    rcache->getReads(start, end, (int)param.read_flag_mask, reads);
    for (auto it = reads.begin(); it != reads.end();) {
        // Erasing drops just the pointer from the list; the read itself is not deleted here.
        if ((int)(*it)->mapq < param.min_map_qual) it = reads.erase(it);
        else ++it;
    }
    // The key is the index of a record in the filtered list and matches numbered. Records that
    // give no clip are entered as well, with an empty pair, so their names still appear in clips.
    std::map<int, ReadSvClip> byNumber;
    const uint32_t minSv = (uint32_t)param.min_sv_size;
    std::vector<Read*> numbered(reads.begin(), reads.end());
    int id = 0;
    for (Read* r : reads) {
        const int n = id++;
        ReadSvClip pair;
        // A record without stored bases cannot give a clip.
        if (r->len <= 0 || !r->getBases()) {
            byNumber.emplace(n, pair);
            continue;
        }
        int hh = 0, ht = 0, sh = 0, st = 0;
        r->getHardClips(hh, ht);
        r->getSoftClips(sh, st);
        // With checkSupport set, a read that is not in supporting must also reach past the stable
        // borders before its anchors count; the two tests below apply this to head and tail
        // separately.
        const bool nonSupporting = checkSupport && supporting.find(r->name) == supporting.end();
        ReadClip rc;
        if (!r->getClip(start, end, rc)) {
            if (debug >= 2) fprintf(stderr, "R%d %s %d-%d failed to clip\n", n, r->name, (int)r->pos, (int)r->end);
            byNumber.emplace(n, pair);
            continue;
        }
        if (debug >= 10)
            fprintf(stderr, "R%d %s %d-%d, clip loc %d-%d, off %d-%d softclip (%d,%d) hardclip(%d,%d)\n", n, r->name,
                    (int)r->pos, (int)r->end, (int)rc.sloc, (int)rc.eloc, rc.soff, rc.eoff, sh, st, hh, ht);
        // The head counts when the clip begins less than min_sv_size behind start: for start 1000
        // and a minimum of 50, sloc 1049 is taken and 1050 is not.
        if (rc.sloc < start + minSv) {
            if (nonSupporting && r->pos > stableStart) {
                if (debug >= 2) fprintf(stderr, "Skip unstable head for non-supporting read %s\n", r->name);
            } else {
                ReadSvClip::End& e = pair.bnds[0];
                e.id = n;
                e.read = r;
                e.pos = (int32_t)rc.sloc;
                // Soft-clipped bases are stored but not aligned, so the anchor is kept out of
                // them: with soff 0 and 30 soft-clipped bases in front it becomes 30.
                e.off = std::max(rc.soff, sh);
                // Stored offsets count from the first base of each record and cannot be compared
                // between records of one read. The full-read offset can, and the merging by name
                // below relies on it.
                e.fullOff = toFullOff(r, e.off);
            }
        }
        if (end - minSv < rc.eloc) {
            if (nonSupporting && r->end < stableEnd) {
                if (debug >= 2) fprintf(stderr, "Skip unstable tail for non-supporting read %s\n", r->name);
            } else {
                ReadSvClip::End& e = pair.bnds[1];
                e.id = n;
                e.read = r;
                e.pos = (int32_t)rc.eloc;
                // This offset is exclusive and stops where the trailing soft clip starts, so it
                // can equal r->len when there is none.
                e.off = std::min(rc.eoff, r->len - st);
                e.fullOff = toFullOff(r, e.off);
            }
        }
        byNumber.emplace(n, pair);
    }
    // Records of one read: combined by name.
    for (auto& [n, N] : byNumber) {
        const char* name = numbered[(size_t)n]->name;
        auto found = clips.find(name);
        if (found == clips.end()) {
            clips.emplace(name, N);
            continue;
        }
        ReadSvClip& E = found->second;
        const bool nh = hasEnd(N.bnds[0]), nt = hasEnd(N.bnds[1]);
        if (!nh && !nt) continue;
        const bool eh = hasEnd(E.bnds[0]), et = hasEnd(E.bnds[1]);
        // A complete pair gives way just to another complete pair whose tail lies earlier in the
        // read; a record with a single end cannot alter it.
        if (eh && et) {
            if (nh && nt && N.bnds[1].fullOff < E.bnds[1].fullOff) E = N;
        } else if (nh && nt) {
            E = N;
        } else if (nh) {
            // Among single ends the one with the smallest full-read offset is kept, and on a tie
            // the record met first.
            if (!eh || N.bnds[0].fullOff < E.bnds[0].fullOff) E.bnds[0] = N.bnds[0];
        } else {
            if (!et || N.bnds[1].fullOff < E.bnds[1].fullOff) E.bnds[1] = N.bnds[1];
        }
    }
    // Both ends onto one record.
    for (auto& [name, P] : clips) {
        ReadSvClip::End& h = P.bnds[0];
        ReadSvClip::End& t = P.bnds[1];
        if (!h.read || !t.read || h.read == t.read) continue;
        // Ends on opposite strands cannot bound one stretch of the read. Clearing both makes the
        // read neither a spanning nor a one-sided clip, so the k-mer matching skips it too.
        if (isReverse(h.read) != isReverse(t.read)) {
            if (debug >= 10) fprintf(stderr, "Reads ori doesn't match, skip\n");
            h.read = t.read = nullptr;
            continue;
        }
        // The tail is carried over through the full-read offset: 900 on a forward record with 200
        // hard-clipped bases in front gives stored offset 700. A value equal to the record length
        // is allowed, because the tail is exclusive.
        const int32_t tOff = fromFullOff(h.read, t.fullOff);
        if (tOff >= 0 && tOff <= h.read->len) {
            t.id = h.id;
            t.read = h.read;
            t.off = tOff;
            continue;
        }
        // If the head's record does not reach the tail, the same is tried the other way round.
        // Fetching the primary record costs a look-up elsewhere in the file, so it comes last.
        const int32_t hOff = fromFullOff(t.read, h.fullOff);
        if (hOff >= 0 && hOff <= t.read->len) {
            h.id = t.id;
            h.read = t.read;
            h.off = hOff;
            if (debug >= 2) {
                fputs("adjusted to ", stderr);
                P.print(stderr);
                fputc('\n', stderr);
            }
            continue;
        }
        if (debug >= 10) fprintf(stderr, "Need to fetch main read\n");
        Read* m = fetchMainRead(h.read);
        if (!m) {
            if (debug >= 10) fprintf(stderr, "failed \n");
            h.read = t.read = nullptr;
            continue;
        }
        const int32_t a = fromFullOff(m, h.fullOff), b = fromFullOff(m, t.fullOff);
        if (a < 0 || a > m->len || b < 0 || b > m->len) {
            // The primary record does not hold the anchors either: no clip.
            h.read = t.read = nullptr;
            continue;
        }
        // The sign shows in the printed form that the end now refers to a fetched record; the
        // positions still come from the original ones.
        h.id = -h.id;
        t.id = -t.id;
        h.read = t.read = m;
        h.off = a;
        t.off = b;
    }
    if (debug >= 2) {
        fprintf(stderr, "combined read clips : mem=%d \n", peakMiB());
        for (auto& [name, P] : clips) {
            P.print(stderr);
            fputc('\n', stderr);
        }
    }
    // Spanning clips.
    for (auto& [name, P] : clips) {
        const ReadSvClip::End& h = P.bnds[0];
        const ReadSvClip::End& t = P.bnds[1];
        if (!h.read || !t.read) continue;
        // A tail offset below the head offset means that the read runs against the region. Stored
        // bases of a reverse record are already turned round, so the clip needs reversing when
        // exactly one of the two holds, for instance when the fetched primary record lies on the
        // other strand.
        const bool rev = isReverse(h.read) != (t.fullOff < h.fullOff);
        int soff = h.off, eoff = t.off;
        // Swapping the direction of a half-open range moves both borders by one: a head at 900 and
        // a tail at 400 cover bases 900 down to 401, which is [401,901) in stored order.
        if (rev) {
            soff = t.off + 1;
            eoff = h.off + 1;
        }
        if (eoff < soff) {
            if (debug >= 2) {
                fputs("Ori check failed for : ", stderr);
                P.print(stderr);
                fputc('\n', stderr);
            }
            continue;
        }
        if (eoff - soff > param.max_clip_span) continue;
        // Anchors may equal the record length, and the shift by one can then take eoff to length +
        // 1, so the range is cut back to the stored bases.
        soff = std::max(soff, 0);
        eoff = std::min(eoff, h.read->len);
        AlignedClip c;
        c.rc.read = h.read;
        c.rc.soff = soff;
        c.rc.eoff = eoff;
        c.rc.sloc = (uint32_t)h.pos;
        c.rc.eloc = (uint32_t)t.pos;
        c.reversed = rev;
        c.spanning = true;
        aligned.push_back(std::move(c));
    }
    if (debug >= 2) {
        fprintf(stderr, "Solid read clips : mem=%d\n", peakMiB());
        for (const AlignedClip& c : aligned) {
            auto s = c.getSeq();
            fprintf(stderr, "%s len=%d Off:%d-%d dist %d %s\n fetched=%c seq=%s\n", c.rc.read->name, c.rc.read->len,
                    c.rc.soff, c.rc.eoff, c.rc.eoff - c.rc.soff,
                    supporting.count(c.rc.read->name) ? "supporting" : "", s.first ? 'f' : 't',
                    s.first ? std::string(s.first, (size_t)s.second).c_str() : "NULL");
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// One-sided clips by k-mers

namespace {

// Weight of the oldest base in a rolling k-mer code, 33 to the power k - 1 modulo 2^64; k = 3
// gives 1089.
uint64_t kmerPower(int k) {
    uint64_t p = 1;
    for (int i = 0; i < k - 1; ++i) p *= 33;
    return p;
}

// Builds the one-sided clip of record r for a consensus of length L; false when the range leaves the record.
bool danglingClip(Read* r, const ReadSvClip::End& end, bool head, int L, AlignedClip& out) {
    int hh = 0, ht = 0;
    r->getHardClips(hh, ht);
    const int n = r->len;
    // The anchor as a stored offset of r, which may be another record than end.read and may lie on
    // the other strand.
    const int v = isReverse(r) ? n - 1 + ht + hh - end.fullOff - hh : end.fullOff - hh;
    const bool rev = isReverse(r) != isReverse(end.read);
    int s, e;
    // With v 300, L 200 and a long record, a head takes [300,500), or [101,301) when reversed; a
    // tail takes [100,300), or [301,501) when reversed. A range that runs past the far end of the
    // record is shortened, not refused.
    if (head) {
        if (!rev) s = v, e = std::min(v + L, n);
        else s = std::max(0, v + 1 - L), e = v + 1;
    } else {
        if (!rev) s = std::max(0, v - L), e = v;
        else s = v + 1, e = std::min(v + 1 + L, n);
    }
    if (s < 0 || e > n || s > e) return false;
    out = AlignedClip();
    out.rc.read = r;
    out.rc.soff = s;
    out.rc.eoff = e;
    out.reversed = rev;
    return true;
}

}  // namespace

// Gives each one-sided clip to at most one consensus, the one whose k-mers cover the largest share
// of the clip. Clips are appended to the list of that consensus, and its sequence is left
// unchanged.
void SvCaller::Engine::matchDanglingReadsByKmer(const std::map<std::string, ReadSvClip>& clips,
                                                std::vector<ConsensusCluster>& haps) {
    if (haps.empty()) return;
    const int k = param.kmer_len;
    const bool verbose = param.debug >= 2;
    const uint64_t pw = kmerPower(k);
    std::vector<std::unordered_set<uint64_t>> sets(haps.size());
    int minLen = 0, maxLen = 0;
    for (size_t i = 0; i < haps.size(); ++i) {
        const std::string& s = haps[i].first;
        const int L = (int)s.size();
        minLen = i == 0 ? L : std::min(minLen, L);
        maxLen = std::max(maxLen, L);
        // A consensus shorter than k keeps an empty set and so scores 0 for every clip.
        if (L < k) continue;
        uint64_t code = 0;
        // The cast through int8_t makes the code independent of whether char is signed. The clip
        // windows below must use the same formula, or no code would be found in the sets.
        for (int j = 0; j < k; ++j) code = code * 33 + (uint64_t)(int64_t)(int8_t)s[(size_t)j];
        sets[i].insert(code);
        for (int j = k; j < L; ++j) {
            // Takes out the oldest base, shifts and adds the new one: for k = 3, ACG becomes CGT
            // without reading C and G again. Overflow does no harm, because unsigned arithmetic
            // wraps modulo 2^64 in the same way on both sides.
            code = (code - (uint64_t)(int64_t)(int8_t)s[(size_t)(j - k)] * pw) * 33 + (uint64_t)(int64_t)(int8_t)s[(size_t)j];
            sets[i].insert(code);
        }
    }
    const int minLenHalf = minLen / 2;
    for (const auto& [name, P] : clips) {
        const bool head = P.bnds[0].read && !P.bnds[1].read;
        const bool tail = !P.bnds[0].read && P.bnds[1].read;
        if (!head && !tail) continue;
        const ReadSvClip::End& end = P.bnds[head ? 0 : 1];
        if (verbose) {
            fputs("Test left/right-only clip by kmer ", stderr);
            P.print(stderr);
            fputc('\n', stderr);
        }
        Read* r = end.read;
        int hh = 0, ht = 0;
        r->getHardClips(hh, ht);
        // A head clip extends towards the end of the record and a tail clip towards its start, so
        // only a hard clip on that side can cost bases. The primary record is fetched when too few
        // are stored: 1000 bases with the anchor at 700 leave 300, too few for a consensus of 500.
        if ((head && ht > 0) || (tail && hh > 0)) {
            const bool need = head ? r->len - end.off < maxLen : end.off < maxLen;
            if (need) {
                r = fetchMainRead(r);
                if (!r) continue;
            }
        }
        double best = 0, second = 0;
        int bestIdx = -1;
        // One candidate per consensus, because the length of the clip follows the length of the
        // consensus it is compared with.
        std::vector<AlignedClip> cands(haps.size());
        for (size_t i = 0; i < haps.size(); ++i) {
            double score = 0;
            if (danglingClip(r, end, head, (int)haps[i].first.size(), cands[i])) {
                auto sq = cands[i].getSeq();
                const int n = sq.second;
                // A clip shorter than half the shortest consensus keeps score 0, as a few matching
                // k-mers would say little.
                if (sq.first && n >= k && n >= minLenHalf) {
                    uint64_t code = 0;
                    int hit = 0;
                    for (int j = 0; j < k; ++j) code = code * 33 + (uint64_t)(int64_t)(int8_t)sq.first[j];
                    hit += sets[i].count(code) ? 1 : 0;
                    for (int j = k; j < n; ++j) {
                        code = (code - (uint64_t)(int64_t)(int8_t)sq.first[j - k] * pw) * 33 +
                               (uint64_t)(int64_t)(int8_t)sq.first[j];
                        hit += sets[i].count(code) ? 1 : 0;
                    }
                    // The share is taken over all windows of the clip: 120 bases with k = 21 have
                    // 100 windows, and 80 hits give 0.8.
                    score = (double)hit / (double)(n - k + 1);
                }
            } else {
                cands[i].rc.read = nullptr;
            }
            // An equal score goes to second, not to best, so a tie shows up as a gap of zero in
            // the final test.
            if (i == 0) {
                best = score;
                second = 0;
                bestIdx = 0;
            } else if (score > best) {
                second = best;
                best = score;
                bestIdx = (int)i;
            } else if (score > second) {
                second = score;
            }
        }
        if (verbose)
            fprintf(stderr, " best_match_ic=%d best_match_score=%f second_best_match_score=%f\n", bestIdx, best,
                    second);
        // The margin drops clips that fit two consensuses alike: 0.8000 against 0.7995 is not
        // assigned. With a single consensus second stays 0, so the clip still needs a score above
        // 0.001.
        if (bestIdx >= 0 && best > second + 0.001 && cands[(size_t)bestIdx].rc.read)
            haps[(size_t)bestIdx].second.push_back(cands[(size_t)bestIdx]);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Consensus grouping and update

void clusterConsensusByDist(int refLen, std::vector<AlignedClip>& clips, std::vector<ConsensusCluster>& groups,
                            const LongReadSV::Param& param, bool verbose) {
    if (clips.empty()) return;
    (void)param;
    const double similarity = 0.95;
    std::vector<int> sizes;
    sizes.reserve(clips.size());
    // The size is the clip length minus the reference length, so insertions are positive and
    // deletions negative.
    for (const AlignedClip& c : clips) sizes.push_back(c.rc.eoff - c.rc.soff - refLen);
    std::sort(sizes.begin(), sizes.end());
    // Each entry is the index of the last member of a group in the sorted sizes; the next group
    // starts one behind it.
    std::vector<int> boundaries{0};
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
        const int a = sizes[i], b = sizes[i + 1];
        // Neighbours stay together within 5 percent or below 6 bases: 100 and 104 join, 1000 and
        // 1040 join, 100 and 110 part. Only neighbours are compared, so the two ends of a group
        // may differ by more.
        const int d = std::abs(a - b), m = std::max(std::abs(a), std::abs(b));
        if ((double)d <= (double)m * (1 - similarity) || d < 6) boundaries.back() = (int)i + 1;
        else boundaries.push_back((int)i + 1);
    }
    std::vector<std::pair<int, int>> maxMedian;
    for (size_t g = 0; g < boundaries.size(); ++g) {
        // The median is the lower middle element and therefore the size of a real clip, which the
        // choice of the first consensus depends on.
        const int s = g == 0 ? 0 : boundaries[g - 1] + 1, e = boundaries[g];
        maxMedian.emplace_back(sizes[(size_t)e], sizes[(size_t)((s + e) / 2)]);
    }
    if (verbose) {
        fprintf(stderr, "sv_sizes(%d) : ", (int)sizes.size());
        for (int s : sizes) fprintf(stderr, "%d ", s);
        fprintf(stderr, "\nboundaries(%d) : ", (int)boundaries.size());
        for (int b : boundaries) fprintf(stderr, "%d ", b);
        fprintf(stderr, "\nmax_median(%d) : ", (int)maxMedian.size());
        for (auto& m : maxMedian) fprintf(stderr, "%d/%d ", m.first, m.second);
        fputc('\n', stderr);
    }
    groups.resize(maxMedian.size());
    for (const AlignedClip& c : clips) {
        const int size = c.rc.eoff - c.rc.soff - refLen;
        // The maxima rise from group to group, so the first one that is not below the size marks
        // the group the size was sorted into.
        size_t g = 0;
        while (g + 1 < maxMedian.size() && maxMedian[g].first < size) ++g;
        groups[g].second.push_back(c);
        // The first clip of median size that has bases supplies the starting consensus of its
        // group.
        if (size == maxMedian[g].second && groups[g].first.empty()) {
            auto s = c.getSeq();
            if (s.first) groups[g].first.assign(s.first, (size_t)s.second);
        }
    }
}

// Every clip votes, for each consensus position it covers, on the string that should stand there;
// the winners are joined into the new consensus. After a change, consStart and cigar of the clips
// refer to the old sequence, so they must be aligned again before another call.
bool updateConsensus(std::string& consensus, std::vector<AlignedClip>& clips, bool verbose) {
    static TimerStats* const timer = getTimer("updateConsensus");
    ScopedTimer t(timer);
    const int L = (int)consensus.size();
    std::vector<std::map<std::string, int>> votes((size_t)L);
    std::string pending;
    for (const AlignedClip& c : clips) {
        auto sq = c.getSeq();
        if (!sq.first) continue;
        int p = c.consStart, q = 0;
        // An insertion with no aligned or deleted position after it casts no vote, and clearing
        // here keeps it from passing to the next clip.
        pending.clear();
        for (uint32_t op : c.cigar) {
            const int n = (int)(op >> 4);
            switch (op & 15) {
            case 4: q += n; break;
            case 1:
                // Inserted bases wait in pending and are voted together with the next consensus
                // position. For consensus ACGT and clip ACTGT with 2M1I2M, position 2 gets the
                // vote "TG".
                pending.assign(sq.first + std::min(q, sq.second), (size_t)std::max(0, std::min(n, sq.second - q)));
                q += n;
                break;
            case 2:
                for (int j = 0; j < n; ++j, ++p) {
                    if (p < 0 || p >= L) continue;
                    // A deleted position votes for the empty string. If an insertion came directly
                    // before, its bases stand in for the first deleted position.
                    votes[(size_t)p][pending]++;
                    pending.clear();
                }
                break;
            case 0:
                for (int j = 0; j < n; ++j) {
                    const int pp = p + j, qq = q + j;
                    if (pp < 0 || pp >= L || qq >= sq.second) continue;
                    pending.push_back(sq.first[qq]);
                    votes[(size_t)pp][pending]++;
                    pending.clear();
                }
                p += n;
                q += n;
                break;
            // Other operations move neither offset, so aligned bases have to be coded as operation
            // 0 (M) for the positions to stay in step.
            default: break;
            }
        }
    }
    std::string out;
    out.reserve(consensus.size());
    std::string changed;
    for (int i = 0; i < L; ++i) {
        const auto& m = votes[(size_t)i];
        if (m.empty()) {
            if (verbose && !clips.empty() && clips[0].rc.read)
                fprintf(stderr, "Err : allele empty around %s:%d\n", clips[0].rc.read->contigName(),
                        (int)clips[0].rc.sloc);
            // A position without votes keeps its base, so parts of the consensus that no clip
            // covers are not lost.
            out.push_back(consensus[(size_t)i]);
            continue;
        }
        auto best = m.begin();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (it->second > best->second) best = it;
        const bool differs = best->first.size() != 1 || best->first[0] != consensus[(size_t)i];
        if (verbose && (m.size() > 1 || differs)) {
            fprintf(stderr, "%d", i);
            for (auto it = m.begin(); it != m.end(); ++it)
                fprintf(stderr, "/%s(%d)%s", it->first.c_str(), it->second, it == best ? "*" : "");
            fputc(' ', stderr);
            if (differs) changed += std::to_string(i) + ":" + consensus[(size_t)i] + "->" + best->first + " ";
        }
        out += best->first;
    }
    const bool update = out != consensus;
    if (verbose)
        fprintf(stderr, "\nChanged:%s\nnewConsensus len=%d : %s %s\n", changed.c_str(), (int)out.size(), out.c_str(),
                update ? "update" : "no change");
    if (update) consensus.swap(out);
    return update;
}

// Looks for an insertion or deletion directly next to another one, both at least min long. With
// min 30, 40I35D is linked, while 40I10M35D is not.
bool hasLinkedIndel(const std::vector<uint32_t>& cigar, int min) {
    for (size_t i = 0; i + 1 < cigar.size(); ++i) {
        const uint32_t a = cigar[i] & 15, b = cigar[i + 1] & 15;
        if ((a == 1 || a == 2) && (b == 1 || b == 2) && (int)std::min(cigar[i] >> 4, cigar[i + 1] >> 4) >= min)
            return true;
    }
    return false;
}

bool hasLinkedIndel(const Cigar& cigar, int min) {
    return hasLinkedIndel(std::vector<uint32_t>(cigar.begin(), cigar.end()), min);
}
