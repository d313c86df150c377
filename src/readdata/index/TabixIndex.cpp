/*
 * Builds, merges, queries, writes and reloads the per-contig bins and window offsets of a ".tbi"
 * file. Records are added in start order, and endOffset carries the end of one record forward as
 * the beginning of the next, so chunks and window offsets need no separate begin offset. save
 * folds small bins into their parents, then writes contig names and contig data in one shared
 * order, which load relies on to pair them up. In lazy mode load still parses the whole file once,
 * then discards the bins; getContigIndex and releaseContigIndex bring them back and drop them
 * under the mutex, steered by refCount and firstWindow.
 */
#include "readdata/index/TabixIndex.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/io/BGZFHandle.h"
#include "base/Exception.h"

using namespace index_io;

namespace {

// Level shifts, coarsest first, and the first bin of each level.
constexpr int kShifts[] = {29, 26, 23, 20, 17, 14};
constexpr int kWindowShift = 14;
// readData still stores bins numbered above this one, but they add nothing to count, startOffset
// or endOffset.
constexpr uint32_t kLastRealBin = 37449;
// Size in bytes of the index file up to which load switches lazy mode off and keeps the bins in
// memory.
constexpr int64_t kLazyMinimumSize = 16384;
// Folding distance for wideBins in lazy mode, four times the 65536 used at save, so queries walk
// fewer and larger bins.
constexpr int64_t kWideMergeDistance = 262144;

// Counts the bins of the coarser levels: a level has 8 times the bins of the one above, and 1 + 8
// + 64 + ... is a geometric sum. For shift 17 this is (2^12 - 1) / 7 = 585 = 1 + 8 + 64 + 512.
constexpr uint32_t firstBin(int shift) { return ((1u << (29 - shift)) - 1) / 7; }

// A record whose end is not after its start (an INFO END before POS) is indexed as covering its start.
inline uint32_t recordEnd(uint32_t start, uint32_t end) { return end > start ? end : start + 1; }

bool readUInt32(IOHandle* in, uint32_t& value) {
    int32_t v;
    if (!readInt32(in, v)) return false;
    value = (uint32_t)v;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Tabix::Index

Tabix::Index::Index(const char* name) : ContigIndex(name) {}

// Destroying an index that a lazy-mode reader still holds trips the assertion. The local copy and
// the void cast keep builds without assertions free of an unused-variable warning.
Tabix::Index::~Index() {
    int32_t refcnt = refCount;
    assert(refcnt == 0);
    (void)refcnt;
}

// Tries the levels from 16 kb upwards and takes the first whose single bin holds both the first
// and the last position. A record [100000, 100010) has 6 on both sides at shift 14 and gets bin
// 4681 + 6 = 4687; [16380, 16390) crosses a window border there (0 and 1), but fits at shift 17
// and gets bin 585.
uint32_t Tabix::Index::binOf(uint32_t start, uint32_t end) {
    uint32_t last = recordEnd(start, end) - 1;
    for (int i = 5; i >= 0; i--) {
        int s = kShifts[i];
        if ((start >> s) == (last >> s)) return firstBin(s) + (start >> s);
    }
    // No single bin of the levels above holds the record, so it goes to bin 0.
    return 0;
}

// Appends the chunks that may hold records overlapping [start, end) and returns false, leaving the
// caller's list untouched, when there are none. The result is a superset: a bin also holds records
// outside the range, so the caller still has to compare positions.
bool Tabix::Index::query(uint32_t start, uint32_t end, FileChunks& chunks) const {
    if (end == 0) return false;  // nothing lies before position 0
    int64_t minOffset = 0;
    if (!linear.empty()) {
        // The clamp covers starts outside the indexed windows: before the first window the first
        // offset applies, beyond the last window the last one does. Both are valid lower bounds,
        // as offsets do not decrease from window to window.
        int64_t k = (int64_t)(start >> kWindowShift) - firstWindow;
        k = std::clamp<int64_t>(k, 0, (int64_t)linear.size() - 1);
        minOffset = linear[k];
    }
    FileChunks found;
    // A record sits in exactly one bin, but that bin can be on any level, so the overlapping bin
    // range of each level has to be visited. The end is exclusive, hence end - 1 for the last bin.
    for (int s : kShifts) {
        uint32_t lo = firstBin(s) + (start >> s);
        uint32_t hi = firstBin(s) + ((end - 1) >> s);
        for (auto it = bins.lower_bound(lo); it != bins.end() && it->first <= hi; ++it) {
            // Records before the start window's linear offset all end before that window: a chunk of a
            // large bin (small bins are folded into their parents) is read from there only.
            for (const FileChunk& c : it->second) {
                if (c.second > minOffset) found.emplace_back(std::max(c.first, minOffset), c.second);
            }
        }
    }
    if (found.empty()) return false;
    // The chunks were collected level by level, not in file order, and are merged before the
    // caller's list receives them.
    mergeFileChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return true;
}

// Adds one record whose data ends at offset; its beginning is the endOffset left by the previous
// call. Starts must not decrease, since the window offsets are filled in from left to right.
void Tabix::Index::add(uint32_t s, uint32_t end, off_t offset) {
    uint32_t pos = lastStart;
    assert(s >= pos);
    end = recordEnd(s, end);
    int64_t w = (end - 1) >> kWindowShift;
    if (linear.empty()) firstWindow = (int32_t)(s >> kWindowShift);
    // New windows up to the record's last one get the offset where this record begins, and windows
    // skipped since the previous record get it too. With firstWindow 0 and one window present, a
    // record in window 3 grows the list to 4 and fills windows 1 to 3. Existing windows keep their
    // earlier offset, so this must run before endOffset moves on.
    if (w - firstWindow >= (int64_t)linear.size()) linear.resize(w - firstWindow + 1, endOffset);
    uint32_t b = binOf(s, end);
    // Consecutive records of one bin share a chunk, which is just extended. The pointer stays
    // valid while other bins are inserted, because map nodes do not move; trim can leave the bin
    // without chunks, hence the test for empty.
    if (lastBin && lastBin->first == b && !lastBin->second.empty()) {
        lastBin->second.back().second = offset;
    } else {
        // A bin met earlier keeps its chunks and gets another one, as records of other bins lie in
        // between.
        Bins::value_type& entry = *bins.try_emplace(b).first;
        entry.second.emplace_back(endOffset, offset);
        lastBin = &entry;
    }
    count++;
    endOffset = offset;
    lastStart = s;
}

// Appends an index built for a later part of the same contig, moving its offsets to their place in
// the joined file through translate. An index of another class makes the reference cast throw
// std::bad_cast.
void Tabix::Index::add(const GenomeIndex::ContigIndex& other, const BlockMap& map) {
    const Index& ci = dynamic_cast<const Index&>(other);
    if (ci.count <= 0) return;
    // The translator is built from the endOffset of the part already here, so endOffset may be
    // replaced only after this.
    GenomeIndex::OffsetTranslator translate(map, endOffset, ci.startOffset, ci.endOffset);
    count += ci.count;
    int64_t i = firstWindow + (int64_t)linear.size();
    int64_t e = ci.firstWindow + (int64_t)ci.linear.size();
    // Windows that both parts cover keep the offset already here, as it is the earlier one. With
    // windows 0 to 4 here and 4 to 7 in the other part, windows 5 to 7 are taken from its entries
    // 1 to 3. A gap before the other part's first window repeats that window's offset, through the
    // max with 0.
    if (i < e && !ci.linear.empty()) {
        linear.resize(e - firstWindow);
        for (int64_t j = i; j < e; j++) {
            linear[j - firstWindow] = translate(ci.linear[std::max<int64_t>(0, j - ci.firstWindow)]);
        }
    }
    endOffset = translate(ci.endOffset);
    for (const auto& bin : ci.bins) {
        if (bin.second.empty()) continue;
        FileChunks& chunks = bins[bin.first];
        for (const FileChunk& c : bin.second) chunks.emplace_back(translate(c.first), translate(c.second));
    }
    // The last bin touched may no longer be the one whose chunk ends at endOffset, so the next
    // record must open a new chunk.
    lastBin = nullptr;
}

// Removes n leading records, whose data end at offset. Window offsets are raised to at least
// offset; they are in ascending order, so the loop can stop at the first one that is already
// there.
void Tabix::Index::trim(int n, int64_t offset) {
    count -= n;
    for (int64_t& o : linear) {
        if (o >= offset) break;
        o = offset;
    }
    for (auto& bin : bins) {
        FileChunks& chunks = bin.second;
        size_t drop = 0;
        while (drop < chunks.size() && chunks[drop].second <= offset) drop++;
        // Chunks that end by the cut go, and one that straddles it is shortened. With offset 300,
        // the chunks (100, 200) and (200, 400) become the single chunk (300, 400). A bin may end
        // up empty and stays in the map.
        chunks.erase(chunks.begin(), chunks.begin() + drop);
        if (!chunks.empty() && chunks.front().first <= offset) chunks.front().first = offset;
    }
    startOffset = offset;
}

void Tabix::Index::compress(int64_t minDistance, bool blockMode) {
    // In a BGZF virtual offset the upper 48 bits are the file position of the compressed block and
    // the lower 16 the position inside it. Shifting by 16 therefore measures spans in compressed
    // bytes.
    int shift = blockMode ? 16 : 0;
    bool removed = false;
    for (int i = 5; i >= 1; i--) {  // every level that has a parent, deepest first
        uint32_t t = firstBin(kShifts[i]);
        // The bins of a level run from t to 8 * t, for example 73 to 584. Working from the deepest
        // level up lets a parent that has just received chunks be judged with them when its own
        // level comes.
        for (auto it = bins.lower_bound(t); it != bins.end() && it->first <= 8 * t;) {
            FileChunks& chunks = it->second;
            if (!chunks.empty() &&
                (chunks.back().second >> shift) - (chunks.front().first >> shift) >= minDistance) {
                ++it;
                continue;
            }
            if (!chunks.empty()) {
                // The parent of bin 4687 is (4687 - 1) >> 3 = 585. Its number is lower than that
                // of the child, so creating it neither disturbs the iterator nor adds work to the
                // current level.
                FileChunks& parent = bins[(it->first - 1) >> 3];
                parent.insert(parent.end(), chunks.begin(), chunks.end());
                mergeFileChunks(parent, shift);
            }
            it = bins.erase(it);
            removed = true;
        }
    }
    if (removed) {
        for (auto& bin : bins) bin.second.shrink_to_fit();
        // lastBin may point to a bin that was just erased.
        lastBin = nullptr;
    }
}

// Appends to bins and linear, so both must be empty beforehand. count is added to as well, and a
// caller that reads the same contig again has to reset it first; the offsets are combined by min
// and max and can be read twice without harm.
bool Tabix::Index::readData(BGZFHandle* in) {
    // The file lists windows from 0 on. This also takes away the -1 that marks an unloaded index.
    firstWindow = 0;
    int32_t nBins;
    if (!readInt32(in, nBins) || nBins < 0) return false;
    for (int32_t i = 0; i < nBins; i++) {
        uint32_t bin;
        int32_t nChunks;
        if (!readUInt32(in, bin) || !readInt32(in, nChunks) || nChunks < 0) return false;
        FileChunks& chunks = bins[bin];
        // Grown as read, so that a corrupt count runs into the end of the file instead of a huge allocation.
        for (int32_t k = 0; k < nChunks; k++) {
            int64_t begin, end;
            if (!readInt64(in, begin) || !readInt64(in, end)) return false;
            chunks.emplace_back(begin, end);
            if (bin <= kLastRealBin) {
                if (k == 0) startOffset = std::min(startOffset, begin);
                if (k == nChunks - 1) endOffset = std::max(endOffset, end);
            }
        }
        if (bin <= kLastRealBin) count += nChunks;
    }
    int32_t nWindows;
    if (!readInt32(in, nWindows) || nWindows < 0) return false;
    for (int32_t i = 0; i < nWindows; i++) {
        int64_t o;
        if (!readInt64(in, o)) return false;
        linear.push_back(o);
    }
    return true;
}

bool Tabix::Index::writeData(BGZFHandle* out) const {
    if (!writeInt32(out, (int32_t)bins.size())) return false;
    for (const auto& bin : bins) {
        if (!writeInt32(out, (int32_t)bin.first) || !writeInt32(out, (int32_t)bin.second.size())) return false;
        for (const FileChunk& c : bin.second) {
            if (!writeInt64(out, c.first) || !writeInt64(out, c.second)) return false;
        }
    }
    // Windows before the first used one repeat its offset, as readers expect an entry for every window.
    int32_t first = linear.empty() ? 0 : firstWindow;
    // With firstWindow 3 and two offsets a and b, five entries are written: a, a, a, a, b.
    int32_t nWindows = first + (int32_t)linear.size();
    if (!writeInt32(out, nWindows)) return false;
    for (int32_t i = 0; i < nWindows; i++) {
        if (!writeInt64(out, linear[std::max(0, i - first)])) return false;
    }
    return true;
}

// Swapping with temporaries gives the memory back, which clear() need not do for the vector. The
// -1 tells getContigIndex that a reload is needed; count and the offsets stay.
void Tabix::Index::unload() {
    Bins().swap(bins);
    std::vector<int64_t>().swap(linear);
    lastBin = nullptr;
    firstWindow = -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Tabix

Tabix::Tabix(const Param& param) : GenomeIndex(param), mergeDistance(param.noOptimize ? 0 : 65536) {}

Tabix::~Tabix() {
    if (reloadHandle_) {
        reloadHandle_->close();
        delete reloadHandle_;
    }
}

// Yields an index with the same contigs and settings but without any bins.
GenomeIndex* Tabix::clone() const {
    Tabix* copy = new Tabix(Param());
    copy->setContigs(contigs);
    copy->header = header;
    copy->mergeDistance = mergeDistance;
    return copy;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) { return new Index(name); }

// Looks at the last path component only, so dots in directory names do not count. "a.b/x.bed.gz"
// gives "bed" with blockMode true; "x.gz" and "x" have no further extension and give "vcf".
std::string Tabix::presetWord(const std::string& path, bool* blockMode) {
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    bool gz = dot != std::string::npos && last.compare(dot + 1, std::string::npos, "gz") == 0;
    if (blockMode) *blockMode = gz;
    if (gz) {
        last.resize(dot);
        dot = last.rfind('.');
    }
    return dot == std::string::npos ? std::string("vcf") : last.substr(dot + 1);
}

void Tabix::applyPreset(const std::string& word, Header& h) {
    struct Preset {
        const char* word;
        int32_t preset, colSeq, colBeg, colEnd, meta, skip;
    };
    static const Preset presets[] = {
        {"sam", 1, 3, 4, 4, '@', 0},
        {"vcf", 2, 1, 2, 2, '#', 0},
        {"bed", 65536, 1, 2, 3, '#', 0},
        {"gff", 0, 1, 4, 5, '#', 0},
    };
    // A word that matches no entry leaves the zeros in place, and the header fields are then
    // written as 0.
    Preset chosen = {"", 0, 0, 0, 0, 0, 0};
    for (const Preset& p : presets) {
        if (strcasecmp(word.c_str(), p.word) == 0) chosen = p;
    }
    h.preset = chosen.preset;
    h.colSeq = chosen.colSeq;
    h.colBeg = chosen.colBeg;
    h.colEnd = chosen.colEnd;
    h.meta = chosen.meta;
    h.skip = chosen.skip;
}

bool Tabix::load(const char* path) {
    std::string tbi = std::string(path) + ".tbi";
    const char* tp = tbi.c_str();
    IOHandle* raw = IOHandle::create(tp, "r");
    if (!raw) {
        fprintf(stderr, "Failed to open tabix file %s: %s\n", tp, strerror(errno));
        return false;
    }
    // A negative size counts as unknown and also turns lazy mode off below.
    int64_t tbiSize = raw->size();
    BGZFHandle in(raw, -1, "r");

    Header h;
    if (!readInt32(&in, h.magic)) {
        fprintf(stderr, "Failed to load header from tabix file %s: %s\n", tp, streamError(&in));
        return false;
    }
    if (h.magic != kMagic) {
        fprintf(stderr, "File %s is not a tabix file\n", tp);
        return false;
    }
    for (int32_t* field : {&h.nRef, &h.preset, &h.colSeq, &h.colBeg, &h.colEnd, &h.meta, &h.skip, &h.namesLength}) {
        if (!readInt32(&in, *field)) {
            fprintf(stderr, "Failed to load header from tabix file %s: %s\n", tp, streamError(&in));
            return false;
        }
    }
    header = h;
    if (lazyLoad && (tbiSize < 0 || tbiSize <= kLazyMinimumSize)) lazyLoad = 0;

    auto failIndices = [&](const char* why) {
        fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", tp, why ? why : streamError(&in));
        return false;
    };
    if (h.nRef < 0 || h.namesLength < 0) return failIndices("negative reference count or names length");

    std::vector<Index*> refs;
    int64_t consumed = 0;
    // Names are zero-terminated and must fill the block exactly: both the number of names and the
    // bytes consumed are checked after the loop. "1" and "chrX" take 2 + 5 = 7 bytes.
    while ((int64_t)refs.size() < h.nRef && consumed < h.namesLength) {
        std::string name;
        char c;
        for (;;) {
            if (in.read(&c, 1) != 1) return failIndices(nullptr);
            if (c == 0) break;
            name.push_back(c);
            // A name running past the names block cannot be right; stop before reading the rest of the file.
            if (consumed + (int64_t)name.size() >= h.namesLength) return failIndices(nullptr);
        }
        consumed += (int64_t)name.size() + 1;
        ContigIndex*& entry = contigEntry(name);
        if (entry) return failIndices("duplicate reference name");
        Index* idx = new Index(name.c_str());
        // Starting values for the min and max in readData; a contig without real chunks keeps
        // them.
        idx->startOffset = INT64_MAX;
        idx->endOffset = 0;
        entry = idx;
        refs.push_back(idx);
    }
    if (consumed != h.namesLength || (int64_t)refs.size() != h.nRef) return failIndices(nullptr);

    // The file has no table of contig positions, so lazy mode also has to parse each contig here
    // to learn where the next one begins. tell() gives the position that getContigIndex later
    // seeks to.
    for (Index* idx : refs) {
        idx->dataOffset = in.tell();
        if (!idx->readData(&in)) return failIndices(nullptr);
    }
    recordCount = 0;
    for (Index* idx : refs) recordCount += idx->count;

    if (lazyLoad) {
        // A second handle is opened for reloading because the first one is closed at the end of
        // load. The bins are dropped only once it exists.
        IOHandle* again = IOHandle::create(tp, "r");
        if (again) {
            delete reloadHandle_;
            reloadHandle_ = new BGZFHandle(again, -1, "r");
            tbiPath_ = tbi;
            for (Index* idx : refs) idx->unload();
        } else {
            lazyLoad = 0;  // keep everything loaded instead
        }
    }

    // The trailer is optional: at a plain end of file the count keeps its value, and just a read
    // error fails the load. The bytes are least significant first, so 5, 1, 0, ... gives 5 + 256 =
    // 261.
    unsigned char trailer[8];
    int64_t n = in.read(trailer, sizeof trailer);
    if (n == (int64_t)sizeof trailer) {
        noCoordinateCount = 0;
        for (int i = 0; i < 8; i++) noCoordinateCount |= (uint64_t)trailer[i] << (8 * i);
    } else if (in.error()) {
        fprintf(stderr, "Failed to load trailer from tabix file %s: %s\n", tp, in.strerror());
        return false;
    }
    in.close();
    return true;
}

bool Tabix::save(const char* path) {
    std::string tbi = std::string(path) + ".tbi";
    const char* tp = tbi.c_str();
    IOHandle* raw = IOHandle::create(tp, "w");
    if (!raw) {
        fprintf(stderr, "Failed to create tabix file %s: %s\n", tp, strerror(errno));
        return false;
    }
    BGZFHandle out(raw, -1, "w");

    bool blockMode;
    std::string word = presetWord(path, &blockMode);
    // A format given in the parameters takes precedence over the file name's extension.
    applyPreset(format.empty() ? word : format, header);
    header.magic = kMagic;
    std::vector<Index*> refs;
    int64_t namesLength = 0;
    // Contigs without an index are left out, and refs fixes the order for both the names and the
    // data. Each name counts its terminating zero.
    for (const Contig& c : contigs) {
        auto it = contigMap.find(c.name);
        if (it == contigMap.end() || !it->second) continue;
        refs.push_back(static_cast<Index*>(it->second));
        namesLength += (int64_t)strlen(c.name) + 1;
    }
    header.nRef = (int32_t)refs.size();
    header.namesLength = (int32_t)namesLength;
    if (mergeDistance != 0) {
        // Folding changes the bins in memory, not just the written copy.
        for (Index* idx : refs) {
            if (idx->bins.size() > 1) idx->compress(mergeDistance, blockMode);
        }
    }

    const Header& h = header;
    bool ok = true;
    for (int32_t field : {h.magic, h.nRef, h.preset, h.colSeq, h.colBeg, h.colEnd, h.meta, h.skip, h.namesLength}) {
        ok = ok && writeInt32(&out, field);
    }
    if (!ok) {
        fprintf(stderr, "Failed to save header to tabix file %s: %s\n", tp, streamError(&out));
        return false;
    }
    for (Index* idx : refs) ok = ok && writeString(&out, idx->name);
    for (Index* idx : refs) ok = ok && idx->writeData(&out);
    if (!ok) {
        fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", tp, streamError(&out));
        return false;
    }
    if (!writeInt64(&out, (int64_t)noCoordinateCount)) {
        fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", tp, streamError(&out));
        return false;
    }
    if (out.close() < 0) {
        fprintf(stderr, "Failed to write to file %s: %s\n", tp, streamError(&out));
        return false;
    }
    return true;
}

// In lazy mode each successful call takes a reference that must be given back through
// releaseContigIndex; otherwise the bins stay loaded. Unknown contigs give nullptr and take no
// reference.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name) {
    auto it = contigMap.find(name);
    if (it == contigMap.end() || !it->second) return nullptr;
    if (!lazyLoad) return it->second;
    Index* idx = static_cast<Index*>(it->second);
    std::lock_guard<std::mutex> lock(mutex_);
    // An earlier reader has already loaded and folded the bins. They must not be changed now,
    // because readers use them without the lock.
    if (idx->refCount++ > 0) return idx;
    if (idx->firstWindow < 0) {
        int32_t count = idx->count;
        // readData adds to count, so it starts again from 0; the old value is kept for the failure
        // path.
        idx->count = 0;
        if (!reloadHandle_ || reloadHandle_->seek(idx->dataOffset, 0) < 0 || !idx->readData(reloadHandle_)) {
            std::string message = formatError("Failed to reload index for %s from file %s, %s\n", name,
                                              tbiPath_.c_str(),
                                              reloadHandle_ ? streamError(reloadHandle_) : "no index file");
            // Partly read bins are dropped and the count and reference restored, so that a later
            // call can try the reload again. The message is built first, while the handle still
            // holds its error.
            idx->unload();
            idx->count = count;
            idx->refCount--;
            throw RuntimeError(message);
        }
    }
    // Done before the index is handed out and while this is the sole reference, so no query can
    // see bins being moved.
    if (wideBins && idx->bins.size() > 1) idx->compress(kWideMergeDistance, true);
    return idx;
}

void Tabix::releaseContigIndex(ContigIndex* index) {
    if (!lazyLoad || !index) return;
    Index* idx = static_cast<Index*>(index);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--idx->refCount <= 0) {
        idx->refCount = 0;
        idx->unload();
    }
}
