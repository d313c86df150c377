/*
 * Holds what the linear and tabix indexes share: merging of file chunks, the byte-level encoding
 * of index files, translation of offsets for merged partial indexes, and the registry of
 * per-contig indexes. In contigMap a null entry stands for a contig that is known but has no data.
 * Registration fills such an entry, and the destructor deletes whatever the map holds.
 */
#include "readdata/index/GenomeIndex.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "readdata/index/TabixIndex.h"
#include "readdata/index/TidxIndex.h"

// Sorting first means that each chunk is compared only with the last kept one. With shift 0, [10,
// 20) and [20, 30) become [10, 30); with shift 16, an end of 0x20010 and a begin of 0x2FFF0 both
// shift to 2 and merge despite the gap.
void mergeFileChunks(FileChunks& chunks, int shift) {
    if (chunks.empty()) return;
    std::sort(chunks.begin(), chunks.end());
    size_t kept = 0;
    for (size_t i = 1; i < chunks.size(); i++) {
        FileChunk& last = chunks[kept];
        if ((chunks[i].first >> shift) <= (last.second >> shift)) {
            // The maximum matters for a nested chunk: after [10, 50), the chunk [20, 30) must not
            // pull the end back to 30.
            last.second = std::max(last.second, chunks[i].second);
        } else {
            chunks[++kept] = chunks[i];
        }
    }
    chunks.resize(kept + 1);
}

namespace index_io {

namespace {

template <typename T>
bool readLE(IOHandle* in, T& value) {
    unsigned char b[sizeof(T)];
    if (in->read(b, sizeof b) != (int64_t)sizeof b) return false;
    uint64_t v = 0;
    // Assembling the value byte by byte makes it independent of the host's byte order; the cast to
    // T restores the sign.
    for (size_t i = 0; i < sizeof b; i++) v |= (uint64_t)b[i] << (8 * i);
    value = (T)v;
    return true;
}

template <typename T>
bool writeLE(IOHandle* out, T value) {
    unsigned char b[sizeof(T)];
    uint64_t v = (uint64_t)value;
    for (size_t i = 0; i < sizeof b; i++) b[i] = (unsigned char)(v >> (8 * i));
    return out->write(b, sizeof b) == (int64_t)sizeof b;
}

}  // namespace

bool readInt32(IOHandle* in, int32_t& value) { return readLE(in, value); }
bool readInt64(IOHandle* in, int64_t& value) { return readLE(in, value); }

bool readString(IOHandle* in, std::string& value) {
    value.clear();
    char c;
    for (;;) {
        if (in->read(&c, 1) != 1) return false;
        if (c == 0) return true;
        value.push_back(c);
    }
}

bool writeInt32(IOHandle* out, int32_t value) { return writeLE(out, value); }
bool writeInt64(IOHandle* out, int64_t value) { return writeLE(out, value); }

bool writeString(IOHandle* out, const std::string& value) {
    // The extra byte is the terminating NUL, which readString needs to find the end.
    return out->write(value.c_str(), (int64_t)value.size() + 1) == (int64_t)value.size() + 1;
}

const char* streamError(const IOHandle* h) { return h->error() ? h->strerror() : "file truncated"; }

}  // namespace index_io

GenomeIndex::ContigIndex::ContigIndex(const char* name) : name(name ? name : "") {}

GenomeIndex::ContigIndex::~ContigIndex() = default;

void GenomeIndex::ContigIndex::reset(int64_t offset) {
    startOffset = offset;
    endOffset = offset;
}

void GenomeIndex::ContigIndex::finish() {}

GenomeIndex::OffsetTranslator::OffsetTranslator(const BlockMap& map, int64_t thisEnd, int64_t otherStart,
                                                int64_t otherEnd)
    : map_(map), otherEnd_(otherEnd) {
    // An empty map means one constant shift: with thisEnd 5000 and otherStart 100, offset 700
    // becomes 5600. Otherwise the range keeps its empty default [0, -1], which forces a lookup on
    // the first call.
    if (map_.empty()) {
        delta_ = thisEnd - otherStart;
        lo_ = INT64_MIN;
        hi_ = INT64_MAX;
    }
}

// Takes the last key not above the offset and caches its delta with the range it holds for, so
// nearby offsets skip the search. With 0 mapped to 1000 and 500 to 1600, offset 499 becomes 1499
// and 520 becomes 1620.
void GenomeIndex::OffsetTranslator::lookup(int64_t offset) {
    auto next = map_.upper_bound(offset);
    // The copier always records the start of the copied range; an offset before every key would be a broken
    // map, and taking the first entry keeps the translation defined.
    auto at = next == map_.begin() ? next : std::prev(next);
    delta_ = at->second - at->first;
    lo_ = at == next ? INT64_MIN : at->first;
    hi_ = next == map_.end() ? std::max(otherEnd_, offset) : next->first - 1;
}

int64_t GenomeIndex::OffsetTranslator::operator()(int64_t offset) {
    if (offset < lo_ || offset > hi_) lookup(offset);
    return offset + delta_;
}

GenomeIndex::GenomeIndex(const Param& param)
    : format(param.format), noOptimize(param.noOptimize), wideBins(param.wideBins), lazyLoad(param.lazyLoad) {}

GenomeIndex::~GenomeIndex() {
    for (auto& entry : contigMap) delete entry.second;
}

GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name) {
    auto it = contigMap.find(name);
    return it == contigMap.end() ? nullptr : it->second;
}

void GenomeIndex::releaseContigIndex(ContigIndex*) {}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
    contigs = list;
    for (const Contig& c : contigs) contigMap.emplace(c.name, nullptr);
}

// The returned reference stays valid while other names are added, because std::map does not move
// its elements.
GenomeIndex::ContigIndex*& GenomeIndex::contigEntry(const std::string& name) {
    auto pib = contigMap.emplace(name, nullptr);
    if (pib.second) contigs.emplace_back(name, 0, 0);
    return pib.first->second;
}

void GenomeIndex::addContigIndex(ContigIndex* index) {
    auto pib = contigMap.emplace(index->name, nullptr);
    if (pib.second) contigs.emplace_back(index->name, 0, 0);
    assert(!pib.first->second);
    pib.first->second = index;
    recordCount += index->count;
}

namespace {

// Through the byte streams, so that an index beside a remote data file is found too.
bool fileExists(const std::string& path) {
    IOHandle* h = IOHandle::create(path.c_str(), "q");
    delete h;
    return h != nullptr;
}

}  // namespace

GenomeIndex* openGenomeIndex(const char* path, const GenomeIndex::Param& param) {
    std::string base(path);
    if (fileExists(base + ".idx")) return new LinearIndex(param);
    if (fileExists(base + ".tbi")) return new Tabix(param);
    // Only the last path component is searched, so a dot in a directory name does not count as an
    // extension.
    size_t slash = base.rfind('/');
    std::string last = slash == std::string::npos ? base : base.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot != std::string::npos && last.compare(dot + 1, std::string::npos, "gz") == 0) return new Tabix(param);
    return new LinearIndex(param);
}
