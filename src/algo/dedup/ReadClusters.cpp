// Per-read quantities, library tables, counters and histograms, reference skips, graph components and the read
// clusters of the duplicate-marking core.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "algo/dedup/DedupImpl.h"
#include "base/Exception.h"
#include "base/io/Crc32.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

// The array is sized by the counter count: more names than that fail to compile, while fewer would
// leave null pointers at the end.
const char* const kLibraryCounterNames[kLibraryCounterCount] = {
    "chimeric_paired", "duped",    "duped_chimeric_paired", "duped_paired", "duped_unpaired",
    "isize_errors",    "optical_dup", "paired",             "reads",        "r_errors",
    "secondary_supplementary", "u_errors", "unmapped",      "unpaired",     "qcfail"};

// For a reverse read (flag 0x10) this is the last aligned base, as end is one past it, moved right
// by the trailing clip; otherwise it is pos moved left by the leading clip. With end 150 and 5
// clipped bases a reverse read gives 154. With pos 2 and 5 clipped bases a forward read gives -3,
// so the result must stay signed. With clip 0 no clipping is counted.
int unclippedEnd5(const Read* read, int clip) {
    int lead = 0, trail = 0;
    if (clip) read->getSoftClips(lead, trail);
    if (read->flag & 0x10) return (int)read->end - 1 + trail;
    return (int)read->pos - lead;
}

uint32_t readScore(const Read* read) { return qualityScore(read); }

// Gives -1 when the read has no read group or the group's index lies outside the table, so an
// empty table gives -1 for every read.
int libraryOfRead(const Read* read, const std::vector<int>& libraryOf) {
    if (!read->rg || read->rg->index < 0 || (size_t)read->rg->index >= libraryOf.size()) return -1;
    return libraryOf[(size_t)read->rg->index];
}

// Xors in each byte and then multiplies, so the order of the characters counts; the last shift
// folds high bits into low ones. The cast keeps bytes above 127 from being sign-extended where
// char is signed. Different names can share a hash, so equal hashes alone do not prove equal
// names. s must not be null.
uint64_t hashName(const char* s) {
    uint64_t h = 1469598103934665603ull;
    for (; *s; ++s) h = (h ^ (uint8_t)*s) * 1099511628211ull;
    return h ^ (h >> 29);
}

namespace {

// Only the address is used and r is not read, so the call does not wait for memory.
inline void prefetchRead(const Read* r) {
    const char* p = reinterpret_cast<const char*>(r);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
}

// Unlike prefetchRead, this loads fields of r to learn the addresses, so it stalls unless r itself
// was fetched some reads earlier.
inline void prefetchReadData(const Read* r, bool marking) {
    __builtin_prefetch(r->cigar);
    if (!marking) return;
    __builtin_prefetch(r->name);
    if (const uint8_t* q = r->quals) {
        for (int off = 0; off < r->len; off += 64) __builtin_prefetch(q + off);
    }
    if (r->rg) __builtin_prefetch(r->rg);
}

}  // namespace

// The setup keeps pointers to both arguments, so opt and libraryOf must outlive every use of it.
FactsSetup markingFactsSetup(const DedupOptions& opt, const std::vector<int>& libraryOf) {
    FactsSetup setup;
    setup.opt = &opt;
    setup.libraryOf = &libraryOf;
    setup.clip = opt.clip;
    setup.marking = true;
    return setup;
}

// Clipping is on here whatever opt.clip says. No library table is set, which is enough because
// fill looks at libraryOf only when marking.
FactsSetup scoreFactsSetup(const DedupOptions& opt) {
    FactsSetup setup;
    setup.opt = &opt;
    setup.clip = 1;
    return setup;
}

// Grows out once and fills the new tail in place; earlier entries stay. Counting a std::list range
// walks its nodes, and the growth may move the storage of out, which breaks pointers into it.
void appendReadFacts(const FactsSetup& setup, std::list<Read*>::const_iterator first,
                     std::list<Read*>::const_iterator last, std::vector<ReadFacts>& out) {
    const size_t at = out.size();
    out.resize(at + (size_t)std::distance(first, last));
    fillReadFacts(setup, first, last, out.data() + at);
}

namespace readfacts {

// Writes one ReadFacts per read, in input order, so out must have room for the whole range. The
// setup selects the work: opt brings the position and pair facts, marking the name, library and
// score, settle the clipped range.
template <class It>
void fill(const FactsSetup& setup, It first, It last, ReadFacts* out) {
    // The reads lie scattered over the heap: the loop asks for a read's fields some reads ahead, and for its
    // name, CIGAR and qualities once those fields have arrived.
    constexpr int kAheadRead = 16, kAheadData = 8;
    // The two iterators keep 16 and 8 reads ahead of the main loop, so a read's own fields have
    // had eight turns to arrive before prefetchReadData loads them. The two loops below open that
    // gap and stop at last when the range is shorter.
    It aheadRead = first, aheadData = first;
    for (int i = 0; i < kAheadRead && aheadRead != last; ++i, ++aheadRead) prefetchRead(*aheadRead);
    for (int i = 0; i < kAheadData && aheadData != last; ++i, ++aheadData) prefetchReadData(*aheadData, setup.marking);
    for (auto it = first; it != last; ++it) {
        if (aheadRead != last) prefetchRead(*aheadRead++);
        if (aheadData != last) prefetchReadData(*aheadData++, setup.marking);
        Read* r = *it;
        ReadFacts f{};
        f.read = r;
        // A read whose end does not lie past pos still gets one base: pos 100 and end 100 give
        // 101.
        f.end = std::max<uint64_t>(r->end, (uint64_t)r->pos + 1);
        f.pos = r->pos;
        f.extFlag = r->extFlag();
        f.tid = r->tid;
        f.mtid = r->mtid;
        f.library = -1;
        if (setup.opt) {
            f.pos5 = unclippedEnd5(r, setup.clip);
            f.mateNear = mateExpectedNear(*setup.opt, r) ? 1 : 0;
            f.refSkip = hasRefSkip(r) ? 1 : 0;
            // The magnitude is compared, so mates whose insert sizes differ only in sign get the
            // same answer.
            f.nearInsert = std::abs((long)r->isize) < kTrainingNearInsert ? 1 : 0;
        }
        if (setup.marking) {
            // Only paired reads (flag 1) with a name get name keys. For the others hash and key
            // keep their initial values, so named has to be checked before they are used.
            f.named = (r->flag & 1) && r->name ? 1 : 0;
            if (f.named) {
                f.nameHash = hashName(r->name);
                f.nameKey = nameOrderKey(r->name);
                f.nameInKey = nameFitsKey(r->name) ? 1 : 0;
            }
            f.library = libraryOfRead(r, *setup.libraryOf);
            f.score = readScore(r);
        }
        if (setup.settle) {
            r->getBases();
            r->settleIndelQuals();
            int lead = 0, trail = 0;
            r->getSoftClips(lead, trail);
            // Clamped at 0, since a leading clip can reach past the contig start: pos 3 with 10
            // clipped bases gives 0. The end builds on f.end, so the one-base minimum holds here
            // too.
            f.clippedStart = std::max<int64_t>(0, (int64_t)r->pos - lead);
            f.clippedEnd = (int64_t)f.end + trail;
        } else {
            // A start above the end tells that the range was not computed: with settle the end is
            // at least pos + 1 and the start at most pos.
            f.clippedStart = 1;
            f.clippedEnd = 0;
        }
        *out++ = f;
    }
}

}  // namespace readfacts

void fillReadFacts(const FactsSetup& setup, std::list<Read*>::const_iterator first,
                   std::list<Read*>::const_iterator last, ReadFacts* out) {
    readfacts::fill(setup, first, last, out);
}

void fillReadFacts(const FactsSetup& setup, Read* const* first, Read* const* last, ReadFacts* out) {
    readfacts::fill(setup, first, last, out);
}

// Numbers the libraries by first appearance; read groups with the same lb share a number, and so
// do those without one. Groups with lb A, B, A get 0, 1, 0. nameToLibrary is not cleared: names
// already in it keep their numbers and new ones go on from its size, so with one other entry
// numbered 0 the same groups get 1, 2, 1.
void buildLibraryTable(const ReadFileHeader* header, std::vector<int>& libraryOf,
                       std::vector<std::string>& libraryNames, std::map<std::string, int>& nameToLibrary) {
    libraryOf.assign(header ? header->readGroups.size() : 0, 0);
    if (header) {
        for (const ReadGroup* g : header->readGroups) {
            const std::string lb = g->lb ? g->lb : "";
            auto it = nameToLibrary.find(lb);
            if (it == nameToLibrary.end()) it = nameToLibrary.emplace(lb, (int)nameToLibrary.size()).first;
            if (g->index >= 0 && (size_t)g->index < libraryOf.size()) libraryOf[(size_t)g->index] = it->second;
        }
    }
    // Inverts the map, which needs its numbers to be exactly 0 to size - 1: with gaps in a map
    // passed in, the loop would write past the end.
    libraryNames.resize(nameToLibrary.size());
    for (const auto& kv : nameToLibrary) libraryNames[(size_t)kv.second] = kv.first;
}

// ---- Histogram ------------------------------------------------------------------------------------------------

void Histogram::add(double x) {
    // Taken before x is capped, so largest can exceed max.
    largest = std::max(largest, x);
    // Bins are closed at their upper edge: with min 0, binsize 10 and a large max, 10 goes to bin
    // 1 and 11 to bin 2, while bin 0 takes min and whatever lies below it. Values above max land
    // in the bin of max. The vector grows to the highest index seen, so two histograms of the same
    // shape can differ in size.
    double b = std::ceil((std::min(x, max) - min) / binsize);
    int index = b < 0 ? 0 : (int)b;
    if ((size_t)index >= bins.size()) bins.resize((size_t)index + 1, 0);
    bins[(size_t)index] += 1;
}

Histogram& Histogram::operator+=(const Histogram& a) {
    // Bins correspond by index only if these two values agree. The test comes before any change,
    // so a throw leaves this histogram as it was.
    if (!(a.min == min && a.binsize == binsize))
        throw RuntimeError("Histogram: assertion failed: a.min == min && a.binsize == binsize");
    if (a.bins.size() > bins.size()) bins.resize(a.bins.size(), 0);
    for (size_t i = 0; i < a.bins.size(); ++i) bins[i] += a.bins[i];
    largest = std::max(largest, a.largest);
    return *this;
}

void Histogram::reset() {
    bins.clear();
    largest = min;
}

// ---- reference skips ------------------------------------------------------------------------------------------

bool hasRefSkip(const Read* read) {
    // Operation 3 is N in the BAM CIGAR coding, a skipped stretch of reference such as an intron.
    for (int i = 0; i < read->n_cigar; ++i)
        if (cigar_op(read->cigar[i]) == 3) return true;
    return false;
}

// Each skip is a half-open reference interval, recorded before p moves over it: 50M200N50M from
// start 1000 gives one skip, 1050 to 1250. The skips come out in ascending order, so mergeRefSkips
// need not sort them when out was empty.
void getRefSkips(const uint32_t* cigar, int n, uint32_t start, RefSkips& out) {
    out.clear();
    uint32_t p = start;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[i]), len = cigar_oplen(cigar[i]);
        if (op == 3) out.emplace_back(p, p + len);
        if (cigar_consumes_ref(op)) p += len;
    }
}

void getReadRefSkips(const Read* read, RefSkips& out) { getRefSkips(read->cigar, read->n_cigar, read->pos, out); }

// Keeps a skip present in both lists once and restores ascending order. The order matters where
// such a list is hashed: crcSkips feeds the skips in sequence, so the same set in another order
// would give another name.
void mergeRefSkips(const Read* read, RefSkips& out) {
    if (out.empty()) {
        getReadRefSkips(read, out);
        return;
    }
    RefSkips own;
    getReadRefSkips(read, own);
    for (const RefSkip& s : own)
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    if (!own.empty()) std::sort(out.begin(), out.end());
}

void getPairRefSkips(const Read* read1, const Read* read2, RefSkips& out) {
    getReadRefSkips(read1, out);
    mergeRefSkips(read2, out);
}

// ---- graph components -----------------------------------------------------------------------------------------

int groupConnectedComponents(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& groups) {
    groups.clear();
    int top = -1;
    // The largest vertex sets the range: each vertex from 0 to top ends in a group, also one that
    // no edge names. Edges (0,2) and (4,2) give {0,2,4}, {1} and {3}.
    for (const auto& e : edges) top = std::max(top, std::max(e.first, e.second));
    if (top < 0) return 0;
    std::vector<int> parent((size_t)top + 1);
    for (int i = 0; i <= top; ++i) parent[(size_t)i] = i;
    // Follows parents to the root, pointing visited vertices at their grandparents on the way,
    // which keeps later walks short.
    auto find = [&parent](int v) {
        while (parent[(size_t)v] != v) {
            parent[(size_t)v] = parent[(size_t)parent[(size_t)v]];
            v = parent[(size_t)v];
        }
        return v;
    };
    for (const auto& e : edges) {
        // A negative end joins nothing, but the other end has already counted towards top, so an
        // edge (-1,5) still yields vertex 5.
        if (e.first < 0 || e.second < 0) continue;
        int a = find(e.first), b = find(e.second);
        // Linking the larger root under the smaller keeps each root the smallest vertex of its
        // component, which the numbering below depends on.
        if (a != b) parent[(size_t)std::max(a, b)] = std::min(a, b);
    }
    // Roots are the smallest vertex of their component, so visiting vertices in order numbers the components
    // by their smallest vertex and fills each one ascending.
    std::vector<int> slot((size_t)top + 1, -1);
    for (int v = 0; v <= top; ++v) {
        const int r = find(v);
        if (slot[(size_t)r] < 0) {
            slot[(size_t)r] = (int)groups.size();
            groups.emplace_back();
        }
        groups[(size_t)slot[(size_t)r]].push_back(v);
    }
    return (int)groups.size();
}

// ---- cluster names --------------------------------------------------------------------------------------------

namespace {

// Hashes the bytes of v as they lie in memory, so the width of its type is part of the result:
// changing the type of a hashed field changes cluster names. Meant for scalars, since padding
// bytes in a struct would make the result unpredictable.
template <class T>
void crcAdd(uint32_t& crc, T v) {
    crc = crc32Update(crc, &v, sizeof v);
}

// Starts from the lowest four bits and keeps zeros: 0x12345678 becomes 87654321.
std::string hexLowNibbleFirst(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s(8, '0');
    for (int i = 0; i < 8; ++i) s[(size_t)i] = digits[(v >> (4 * i)) & 0xf];
    return s;
}

void crcSkips(uint32_t& crc, const RefSkips& skips) {
    for (const RefSkip& s : skips) {
        crcAdd(crc, s.first);
        crcAdd(crc, s.second);
    }
}

}  // namespace

// The name depends on these fields and their order here, not on the reads. It has only 32 bits, so
// distinct clusters can share one.
std::string pairClusterName(const PairInfo& info) {
    uint32_t crc = 0;
    crcAdd(crc, info.library);
    crcAdd(crc, info.pos1);
    crcAdd(crc, info.pos2);
    crcAdd(crc, info.orient);
    crcAdd(crc, info.umiStrand);
    crcSkips(crc, info.refSkips);
    return hexLowNibbleFirst(crc);
}

// The position is not hashed, so clusters at different places can have the same name. With pos3 at
// -2 the library is left out as well.
std::string singleClusterName(const SingleInfo& info) {
    uint32_t crc = 0;
    if (info.pos3 != -2) crcAdd(crc, info.library);
    crcAdd(crc, info.reverse);
    crcAdd(crc, info.umiStrand);
    crcSkips(crc, info.refSkips);
    return hexLowNibbleFirst(crc);
}

// ---- clusters -------------------------------------------------------------------------------------------------

namespace readclusters {

// What the reclassification of a run reads of its pairs: whether some pair lacks its first read, or its second,
// and (of complete pairs) whether every first read starts before its second read ends.
struct RunFacts {
    // The defaults are those of a run with nothing seen yet. The null flags can only be raised and
    // ordered only lowered, so the facts of separate parts combine with |= and &=.
    bool null1 = false;
    bool null2 = false;
    bool ordered = true;
};

// Returns true when the run became a single cluster in sc, with pc left unchanged, and false when
// pc itself is the result. pc.scores must run parallel to pc.pairs. One incomplete pair is enough
// to turn the whole run into single reads.
bool reclassify(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& info, const RunFacts& facts) {
    if (facts.null1 || facts.null2) {
        sc.reads.clear();
        sc.scores.clear();
        sc.name = pairClusterName(info);
        // A run with both kinds keeps, in this cluster, the first reads (the caller makes the second one).
        const bool firstReads = facts.null2;
        // Pairs (A, null) and (B, C) raise null2, so sc gets A and B with their pairs' scores, and
        // C is not taken. With only null1 raised, the second reads are taken instead.
        for (size_t i = 0; i < pc.pairs.size(); ++i) {
            BAMRead* r = firstReads ? pc.pairs[i].first : pc.pairs[i].second;
            if (!r) continue;
            sc.reads.push_back(r);
            sc.scores.push_back(pc.scores[i]);
        }
        sc.pos = firstReads ? info.pos1 : info.pos2;
        return true;
    }
    pc.name = pairClusterName(info);
    // Only in this case is the span narrowed to the two positions: pos1 100 and pos2 250 give 100
    // to 251.
    if (info.mateContig == 0 && info.orient == 2 && facts.ordered) {
        pc.spanStart = info.pos1;
        pc.spanEnd = (int64_t)info.pos2 + 1;
    } else {
        // The widest range there is, so no position falls outside the span.
        pc.spanStart = INT64_MIN;
        pc.spanEnd = INT64_MAX;
    }
    return false;
}

// The fields of a record's reads that the reclassification of its run compares.
inline void prefetchPairReads(const PairInfo& q) {
    if (q.read1) __builtin_prefetch(&q.read1->pos);
    if (q.read2) __builtin_prefetch(&q.read2->end);
}

// A window of at least this many pair records finds its runs on the pool, in parts of this many records; a run
// of at least two parts is filled by parts on the pool.
constexpr size_t kPoolRecords = 65536;
// Large runs thus begin at 32768 records, and the smallest pooled window makes four parts.
constexpr size_t kPoolPart = 16384;

}  // namespace readclusters

// Works on a cluster already filled, so it gathers the facts in a pass of its own, while
// buildReadClusters notes them as it fills. Both end in the same function, which keeps their
// results alike.
bool reclassify_pc(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& info) {
    readclusters::RunFacts facts;
    for (const auto& p : pc.pairs) {
        facts.null1 |= !p.first;
        facts.null2 |= !p.second;
    }
    // The loop dereferences both reads, so it may run only once no pair is known to lack one.
    if (!facts.null1 && !facts.null2 && info.mateContig == 0 && info.orient == 2)
        for (const auto& p : pc.pairs)
            if (!(p.first->pos < p.second->end)) {
                facts.ordered = false;
                break;
            }
    return readclusters::reclassify(pc, sc, info, facts);
}

// Turns each run of neighbouring records of one group into clusters appended to the two arrays.
// Only neighbours are compared, so the input, seen through pairOrder when given, must already hold
// a group's records together. pairOrder needs an index for each pair record. Ids count from 0
// across both arrays, pair records first, then singles, and come out the same with or without the
// pool.
void buildReadClusters(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
                       PairedReadClusterArray& pairClusters, SingleReadClusterArray& singleClusters,
                       const std::vector<uint32_t>* pairOrder, thread_coop* pool) {
    using readclusters::kPoolPart;
    using readclusters::prefetchPairReads;
    int counter = -1;
    const uint32_t* order = pairOrder ? pairOrder->data() : nullptr;
    const size_t n = pairs.size();
    auto at = [&pairs, order](size_t k) -> const PairInfo& { return pairs[order ? order[k] : k]; };
    // Read through the order, the records lie far apart: those a few places ahead are fetched early (a record
    // spans two cache lines).
    constexpr size_t kAhead = 8;
    // Indices past the end are ignored, so callers can look ahead freely. Without an order the
    // records are read in sequence and nothing is fetched.
    auto fetch = [&pairs, order, n](size_t k) {
        if (!order || k >= n) return;
        const char* r = (const char*)&pairs[order[k]];
        __builtin_prefetch(r);
        __builtin_prefetch(r + sizeof(PairInfo) - 1);
    };
    // On the pool, the runs' first records are marked by parts first.
    const bool onPool = pool && pool->thread_count() > 1 && n >= readclusters::kPoolRecords;
    // A byte per record, since tasks write entries of the same vector at once; packed bits, as in
    // vector<bool>, would race where two parts share a word.
    std::vector<uint8_t> starts;
    std::vector<std::function<void()>> tasks;
    if (onPool) {
        starts.resize(n);
        for (size_t b = 0; b < n; b += kPoolPart)
            tasks.push_back([&, b] {
                const size_t e = std::min(n, b + kPoolPart);
                for (size_t k = b; k < std::min(e, b + kAhead); ++k) fetch(k);
                for (size_t k = b; k < e; ++k) {
                    if (k + kAhead < e) fetch(k + kAhead);
                    // A part's first record is compared with the last one of the part before, so a
                    // run crossing the boundary is not split. Record 0 is marked as a start.
                    starts[k] = k == 0 || !at(k).sameGroup(at(k - 1));
                }
            });
        // tasks is filled again below without a clear, so the code counts on run_batch leaving it
        // empty.
        thread_coop::run_batch(pool, tasks);
    } else {
        for (size_t k = 0; k < kAhead; ++k) fetch(k);
    }
    // The clusters of the runs of [from, to) (both at a run's start or n), each run at once, its cluster sized for
    // it, with ids counted on from lastId. With parts allowed (on the calling thread only), a large run's
    // cluster is filled by parts on the pool.
    auto clusterRuns = [&](size_t from, size_t to, PairedReadClusterArray& pcs, SingleReadClusterArray& scs,
                           int& lastId, bool partsAllowed) {
        PairedReadCluster work;
        std::vector<std::function<void()>> partTasks;
        for (size_t first = from, end; first < to; first = end) {
            end = first + 1;
            // On the pool the marks already give the run's end. Otherwise neighbours are compared
            // here, and end is advanced inside the fetch call.
            if (onPool) {
                while (end < to && !starts[end]) ++end;
            } else {
                fetch(end + kAhead);
                while (end < to && at(end).sameGroup(at(end - 1))) fetch(++end + kAhead);
            }
            const size_t size = end - first;
            // A large run's cluster is filled by parts on the pool, which note the facts its reclassification reads.
            const bool byParts = partsAllowed && size >= 2 * kPoolPart;
            readclusters::RunFacts facts;
            if (byParts) {
                // Sized first so that each part writes its own slots; appending from several tasks
                // would race.
                work.pairs.resize(size);
                work.scores.resize(size);
                const size_t parts = (size + kPoolPart - 1) / kPoolPart;
                std::vector<readclusters::RunFacts> partFacts(parts);
                for (size_t part = 0; part < parts; ++part)
                    partTasks.push_back([&, part, first, size] {
                        // The last part may be short: 40000 records make three parts, the third
                        // from 32768 to 40000.
                        const size_t b = part * kPoolPart, e = std::min(size, b + kPoolPart);
                        readclusters::RunFacts& mine = partFacts[part];
                        // The records two steps ahead, and the reads of the records one step ahead.
                        for (size_t k = b; k < std::min(e, b + 2 * kAhead); ++k) fetch(first + k);
                        for (size_t k = b; k < e; ++k) {
                            if (k + 2 * kAhead < e) fetch(first + k + 2 * kAhead);
                            if (k + kAhead < e) {
                                const PairInfo& ahead = at(first + k + kAhead);
                                if (ahead.read1) __builtin_prefetch(&ahead.read1->pos);
                                if (ahead.read2) __builtin_prefetch(&ahead.read2->end);
                            }
                            const PairInfo& q = at(first + k);
                            work.pairs[k] = {(BAMRead*)q.read1, (BAMRead*)q.read2};
                            work.scores[k] = q.score;
                            mine.null1 |= !q.read1;
                            mine.null2 |= !q.read2;
                            if (q.read1 && q.read2 && !(q.read1->pos < q.read2->end)) mine.ordered = false;
                        }
                    });
                thread_coop::run_batch(pool, partTasks);
                // Safe to read only after the batch, when each part has finished its own entry.
                for (const readclusters::RunFacts& f : partFacts) {
                    facts.null1 |= f.null1;
                    facts.null2 |= f.null2;
                    facts.ordered &= f.ordered;
                }
            } else {
                work.pairs.reserve(size);
                work.scores.reserve(size);
                // Whether each first read starts before its second read ends matters only to a run of pairs on
                // one contig facing each other: there it is noted on the way, the reads a few records ahead
                // fetched early (the run's records are at hand already).
                const PairInfo& last = at(end - 1);
                const bool spans = last.mateContig == 0 && last.orient == 2;
                constexpr size_t kReadsAhead = 4;
                if (spans)
                    for (size_t k = first; k < std::min(end, first + kReadsAhead); ++k) prefetchPairReads(at(k));
                for (size_t k = first; k < end; ++k) {
                    const PairInfo& q = at(k);
                    if (spans && k + kReadsAhead < end) prefetchPairReads(at(k + kReadsAhead));
                    work.pairs.emplace_back((BAMRead*)q.read1, (BAMRead*)q.read2);
                    work.scores.push_back(q.score);
                    facts.null1 |= !q.read1;
                    facts.null2 |= !q.read2;
                    if (spans && q.read1 && q.read2 && !(q.read1->pos < q.read2->end)) facts.ordered = false;
                }
            }
            // The run's last record supplies the name and positions for the whole run.
            const PairInfo& p = at(end - 1);
            auto reclassifyRun = [&](SingleReadCluster& sc) { return readclusters::reclassify(work, sc, p, facts); };
            SingleReadCluster scratch;
            if (facts.null1 && facts.null2) {
                // Both kinds of incomplete pairs: the first reads (with the complete pairs) make one single cluster,
                // the pairs without a first read a second one.
                reclassifyRun(scratch);
                scratch.id = ++lastId;
                scs.push_back(scratch);
                SingleReadCluster second;
                // The two clusters share a name and are told apart by their ids.
                second.name = scratch.name;
                for (size_t k = 0; k < work.pairs.size(); ++k)
                    if (!work.pairs[k].first) {
                        second.reads.push_back(work.pairs[k].second);
                        second.scores.push_back(work.scores[k]);
                    }
                second.pos = p.pos2;
                second.id = ++lastId;
                scs.push_back(second);
            } else if (reclassifyRun(scratch)) {
                scratch.id = ++lastId;
                scs.push_back(std::move(scratch));
            } else {
                work.id = ++lastId;
                pcs.push_back(std::move(work));
            }
            // The next run must start empty, because the serial fill appends: after a single
            // cluster work still holds this run's pairs, and after a pair cluster it has been
            // moved from.
            work = PairedReadCluster();
        }
    };
    if (!onPool) {
        clusterRuns(0, n, pairClusters, singleClusters, counter, false);
    } else {
        // The runs are cut into segments of about a part's records each, whose clusters tasks make on their own
        // (ids counted from 0), then moved into place with their ids counted on. A large run is a segment of its
        // own, made on this thread by parts.
        struct Segment {
            size_t from, to;
            bool large;
            PairedReadClusterArray pairs;
            SingleReadClusterArray singles;
            // Stays -1 until a cluster is made, so last + 1 is the number of ids used.
            int last = -1;
        };
        std::deque<Segment> segments;
        // Each turn cuts at the first run start at or after target, so no run is split. With runs
        // starting at 0, 10000 and 50000, target is 16384, to becomes 50000 and lastStart 10000.
        // That last run has 40000 records, at least 32768, so the cut gives a normal segment 0 to
        // 10000 and a large one 10000 to 50000.
        for (size_t from = 0; from < n;) {
            const size_t target = from + kPoolPart;
            // At most one part's worth of records is left, too few for a large run.
            if (target >= n) {
                segments.push_back(Segment{from, n, false, {}, {}, -1});
                break;
            }
            size_t to = target;
            while (to < n && !starts[to]) ++to;
            // Steps back to the start of the segment's last run. The search ends at from at the
            // latest, since from is itself a start.
            size_t lastStart = std::min(target, to - 1);
            while (!starts[lastStart]) --lastStart;
            if (to - lastStart >= 2 * kPoolPart) {
                if (lastStart > from) segments.push_back(Segment{from, lastStart, false, {}, {}, -1});
                segments.push_back(Segment{lastStart, to, true, {}, {}, -1});
            } else {
                segments.push_back(Segment{from, to, false, {}, {}, -1});
            }
            from = to;
        }
        for (Segment& g : segments)
            if (!g.large)
                tasks.push_back([&clusterRuns, &g] { clusterRuns(g.from, g.to, g.pairs, g.singles, g.last, false); });
        thread_coop::run_batch(pool, tasks);
        // Kept on this thread because filling by parts runs a batch of its own, once the small
        // segments are done.
        for (Segment& g : segments)
            if (g.large) clusterRuns(g.from, g.to, g.pairs, g.singles, g.last, true);
        const size_t pairBase = pairClusters.size(), singleBase = singleClusters.size();
        size_t pairCount = 0, singleCount = 0;
        for (const Segment& g : segments) {
            pairCount += g.pairs.size();
            singleCount += g.singles.size();
        }
        // Resized before the tasks exist: they write into fixed, separate places, and later growth
        // would move the elements under them.
        pairClusters.resize(pairBase + pairCount);
        singleClusters.resize(singleBase + singleCount);
        size_t pairAt = pairBase, singleAt = singleBase;
        for (Segment& g : segments) {
            // With counter at -1 and a first segment of five clusters (last 4), idBase is 0 and
            // counter becomes 4; the next segment then gets idBase 5, so its id 0 becomes 5.
            const int idBase = counter + 1;
            // The positions and idBase are captured by value, because the loop changes them before
            // the tasks run.
            tasks.push_back([&pairClusters, &singleClusters, &g, pairAt, singleAt, idBase] {
                for (size_t k = 0; k < g.pairs.size(); ++k) {
                    PairedReadCluster& c = pairClusters[pairAt + k];
                    c = std::move(g.pairs[k]);
                    c.id += idBase;
                }
                for (size_t k = 0; k < g.singles.size(); ++k) {
                    SingleReadCluster& c = singleClusters[singleAt + k];
                    c = std::move(g.singles[k]);
                    c.id += idBase;
                }
                // Swapping with an empty array releases the storage inside the task, not later
                // when segments is destroyed.
                PairedReadClusterArray().swap(g.pairs);
                SingleReadClusterArray().swap(g.singles);
            });
            pairAt += g.pairs.size();
            singleAt += g.singles.size();
            counter += g.last + 1;
        }
        thread_coop::run_batch(pool, tasks);
    }
    SingleReadCluster cur;
    // Singles are grouped on the calling thread, their ids following on from the last cluster made
    // of pairs.
    for (size_t first = 0, end; first < singles.size(); first = end) {
        end = first + 1;
        while (end < singles.size() && singles[end].sameGroup(singles[end - 1])) ++end;
        cur.reads.reserve(end - first);
        cur.scores.reserve(end - first);
        for (size_t k = first; k < end; ++k) {
            cur.reads.push_back((BAMRead*)singles[k].read);
            cur.scores.push_back(singles[k].score);
        }
        // cur is new for every run, so this tests the pos of a fresh cluster. Name and position
        // come from the run's first record, where runs of pairs use the last.
        if (cur.pos == INT64_MIN) {
            cur.name = singleClusterName(singles[first]);
            cur.pos = singles[first].pos5;
        }
        cur.id = ++counter;
        singleClusters.push_back(std::move(cur));
        cur = SingleReadCluster();
    }
}
