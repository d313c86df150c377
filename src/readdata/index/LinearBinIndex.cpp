/*
 * Builds, merges, queries and serialises two kinds of per-contig index: fixed-width position bins
 * and a tree over groups of records. In both, a record begins where the previous one ended, so
 * reset sets the first offset before add is called. finish then closes the index: the linear form
 * appends its end offset, while the tree form stores the open group and fills in maxEnd. Queries
 * and merging from an index rely on that step having been done.
 */
#include "readdata/index/LinearBinIndex.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>

#include "base/io/IOHandle.h"

using namespace index_io;

namespace {

// A record whose end is not after its start (an INFO END before POS) is indexed as covering its start, so that
// it is still found and its length cannot wrap around.
inline uint32_t recordEnd(uint32_t start, uint32_t end) { return end > start ? end : start + 1; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// LinearChrIndex

LinearChrIndex::LinearChrIndex(const char* name, int32_t binWidth) : ChrIndex(name), binWidth(binWidth) {}

// A record starting before the region can still reach into it, but not from further back than
// longestFeature. With binWidth 8000, longestFeature 600 and start 8300, from is 7700, so reading
// begins at bin 0 instead of bin 1. The region's end is not used; the chunk runs to the contig's
// end.
bool LinearChrIndex::query(uint32_t start, uint32_t, FileChunks& chunks) const {
    uint32_t from = start > (uint32_t)longestFeature ? start - (uint32_t)longestFeature : 0;
    int64_t b = (int64_t)(from / (uint32_t)binWidth) - firstBin;
    if (b >= (int64_t)offsets.size()) return false;
    chunks.emplace_back(offsets[std::max<int64_t>(b, 0)], offsets.back());
    return true;
}

// The extra entry marks where the last bin's data ends. optimize, write and a merge from this
// index do not count it as a bin, so it is appended once, after the last record.
void LinearChrIndex::finish() { offsets.push_back(endOffset); }

void LinearChrIndex::add(uint32_t s, uint32_t end, off_t offset) {
    uint32_t pos = lastStart;
    assert(s >= pos);
    end = recordEnd(s, end);
    uint64_t length = end - s;
    longestFeature = (int32_t)std::max<uint64_t>((uint64_t)longestFeature, std::min<uint64_t>(length, INT32_MAX));
    size_t d;
    if (offsets.empty()) {
        firstBin = (int32_t)(s / (uint32_t)binWidth);
        d = 1;
    } else {
        // Starts do not decrease, so the bin is never before the first one; the clamp keeps a broken caller
        // from asking for a vector of 2^64 entries.
        d = (size_t)std::max<int64_t>(1, (int64_t)(s / (uint32_t)binWidth) - firstBin + 1);
    }
    // endOffset still holds this record's start here, so it may move only afterwards. With
    // binWidth 100 and starts 250 and 520, d goes from 1 to 4, and bins 3, 4 and 5 all get the
    // second record's offset.
    offsets.resize(d, endOffset);
    count++;
    endOffset = offset;
    lastStart = s;
}

void LinearChrIndex::add(const GenomeIndex::ContigIndex& other, const BlockMap& map) {
    const LinearChrIndex& ci = dynamic_cast<const LinearChrIndex&>(other);
    if (count == 0) binWidth = ci.binWidth;
    assert(binWidth == ci.binWidth);
    GenomeIndex::OffsetTranslator translate(map, endOffset, ci.startOffset, ci.endOffset);
    count += ci.count;
    longestFeature = std::max(longestFeature, ci.longestFeature);
    // i is the first bin this unfinished index lacks; e is one past the other's last bin, leaving
    // out its end entry. If this one covers bins 2 to 4 and the other 4 to 6, bins 5 and 6 are
    // copied and bin 4 keeps its earlier offset.
    int64_t i = firstBin + (int64_t)offsets.size();
    int64_t e = ci.firstBin + (int64_t)ci.offsets.size() - 1;
    if (i < e) {
        offsets.resize(e - firstBin);
        for (int64_t j = i; j < e; j++) {
            offsets[j - firstBin] = translate(ci.offsets[std::max<int64_t>(0, j - ci.firstBin)]);
        }
    }
    endOffset = translate(ci.endOffset);
}

void LinearChrIndex::trim(int n, int64_t offset) {
    count -= n;
    // Offsets do not decrease, so the loop can stop at the first one in the kept data.
    // longestFeature stays, which at most makes query start further back than needed.
    for (int64_t& o : offsets) {
        if (o >= offset) break;
        o = offset;
    }
    startOffset = offset;
}

void LinearChrIndex::optimize(double threshold) {
    if (offsets.size() < 2 || binWidth == 128000) return;
    uint64_t total = (uint64_t)offsets.back() - (uint64_t)offsets.front();
    uint64_t maxBin = 0;
    for (size_t k = 1; k < offsets.size(); k++) {
        maxBin = std::max(maxBin, (uint64_t)offsets[k] - (uint64_t)offsets[k - 1]);
    }
    // Average record size times threshold, divided by the largest bin's size, gives the number of
    // bins to join so that the fullest holds about threshold records. For 1000000 bytes, 1000
    // records, a largest bin of 2000 bytes and threshold 100, x is 50.
    double x = (double)total * threshold / (double)(maxBin * (uint64_t)(int64_t)count);
    // A zero count or a zero largest bin makes the division infinite or NaN, which ends here.
    if (!std::isfinite(x) || x < 2.0) return;
    int64_t factor = x >= (double)INT32_MAX ? INT32_MAX : (int64_t)std::floor(x);
    if (factor <= 1) return;
    int64_t n = (int64_t)offsets.size();
    // Joined bins are counted from bin 0, because query divides the position by binWidth. With
    // firstBin 3, six offsets and factor 2, old bins 0 to 7 give l = 4, filled from entries 0, 0,
    // 1 and 3, followed by the end.
    int64_t l = (n + firstBin - 2 + factor) / factor;
    std::vector<int64_t> merged((size_t)l + 1);
    for (int64_t k = 0; k < l; k++) {
        merged[k] = offsets[(size_t)std::max<int64_t>(0, k * factor - firstBin)];
    }
    merged[l] = offsets.back();
    offsets.swap(merged);
    binWidth = (int32_t)std::min<int64_t>((int64_t)binWidth * factor, INT32_MAX);
    firstBin = 0;
}

bool LinearChrIndex::read(IOHandle* in) {
    int32_t nBins, zero;
    if (!readString(in, name) || !readInt32(in, binWidth) || !readInt32(in, nBins) ||
        !readInt32(in, longestFeature) || !readInt32(in, zero) || !readInt32(in, count)) {
        return false;
    }
    if (binWidth <= 0 || nBins < 0 || longestFeature < 0 || count < 0) return false;
    firstBin = 0;
    offsets.clear();
    // Grown as read, so that a corrupt count runs into the end of the file instead of a huge allocation.
    for (int64_t i = 0; i <= nBins; i++) {
        int64_t o;
        if (!readInt64(in, o)) return false;
        offsets.push_back(o);
    }
    startOffset = offsets.front();
    endOffset = offsets.back();
    return true;
}

bool LinearChrIndex::write(IOHandle* out) const {
    // An index that was never finished still gets its end offset, so the record stays readable.
    std::vector<int64_t> fallback;
    const std::vector<int64_t>* entries = &offsets;
    int32_t first = firstBin;
    if (offsets.empty()) {
        fallback.push_back(endOffset);
        entries = &fallback;
        first = 0;
    }
    // The file has no field for firstBin, so the bins before it are written too, repeating the
    // first offset. With first 2 and four entries, nBins is 5 and entries 0, 0, 0, 1, 2, 3 are
    // written.
    int32_t nBins = first + (int32_t)entries->size() - 1;
    if (!writeString(out, name) || !writeInt32(out, binWidth) || !writeInt32(out, nBins) ||
        !writeInt32(out, longestFeature) || !writeInt32(out, 0) || !writeInt32(out, count)) {
        return false;
    }
    for (int32_t i = 0; i <= nBins; i++) {
        if (!writeInt64(out, (*entries)[std::max(0, i - first)])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// IntervalTree

namespace {

typedef IntervalTree::Interval Interval;

void deleteInterval(Interval* node) { delete node; }

}  // namespace

bool IntervalTree::Less::operator()(const Interval& a, const Interval& b) const {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    if (a.beginOffset != b.beginOffset) return a.beginOffset < b.beginOffset;
    return a.endOffset < b.endOffset;
}

IntervalTree::~IntervalTree() { clear(); }

// The intrusive set links the node itself and does not manage its memory, so the copy allocated
// here is freed through deleteInterval.
void IntervalTree::insert(const Interval& value) { set_.insert(*new Interval(value)); }

IntervalTree::iterator IntervalTree::erase(iterator it) { return set_.erase_and_dispose(it, deleteInterval); }

void IntervalTree::clear() { set_.clear_and_dispose(deleteInterval); }

// The tree shape as the intrusive container keeps it: the header node's parent is the root.
const Interval* IntervalTree::root() const {
    if (set_.empty()) return nullptr;
    auto header = set_.end().pointed_node();
    return Set::value_traits::to_value_ptr(Set::node_traits::get_parent(header));
}

const Interval* IntervalTree::left(const Interval* node) const {
    auto n = Set::node_traits::get_left(Set::value_traits::to_node_ptr(*node));
    return n ? Set::value_traits::to_value_ptr(n) : nullptr;
}

const Interval* IntervalTree::right(const Interval* node) const {
    auto n = Set::node_traits::get_right(Set::value_traits::to_node_ptr(*node));
    return n ? Set::value_traits::to_value_ptr(n) : nullptr;
}

namespace {

// A missing child gives 0, which cannot raise the maximum. maxEnd takes no part in Less, so
// changing it in a linked node keeps the order. Inserting or erasing can reshape the tree, so the
// values must be recomputed before the next collect.
uint32_t fillMaxEnd(const IntervalTree& tree, const Interval* node) {
    if (!node) return 0;
    uint32_t m = std::max({node->end, fillMaxEnd(tree, tree.left(node)), fillMaxEnd(tree, tree.right(node))});
    const_cast<Interval*>(node)->maxEnd = m;
    return m;
}

}  // namespace

void IntervalTree::computeMaxEnd() { fillMaxEnd(*this, root()); }

void IntervalTree::collect(uint32_t start, uint32_t end, FileChunks& chunks) const {
    // Left subtrees by recursion, the right spine by iteration: depth stays logarithmic in a balanced tree.
    struct Walker {
        const IntervalTree& tree;
        uint32_t start, end;
        FileChunks& chunks;
        // For [300, 400), take a root [200, 250) with maxEnd 900 and children [100, 900) and [500,
        // 600). The left child is collected, the root is passed over because it ends at 250, and
        // the right child stops the walk because it starts at 500.
        void visit(const Interval* n) {
            while (n) {
                if (start >= n->maxEnd) return;
                visit(tree.left(n));
                if (n->start >= end) return;
                if (start < n->end) chunks.emplace_back(n->beginOffset, n->endOffset);
                n = tree.right(n);
            }
        }
    };
    Walker{*this, start, end, chunks}.visit(root());
}

// ---------------------------------------------------------------------------------------------------------------
// IntervalTreeChrIndex

IntervalTreeChrIndex::IntervalTreeChrIndex(const char* name) : ChrIndex(name) {}

bool IntervalTreeChrIndex::query(uint32_t start, uint32_t end, FileChunks& chunks) const {
    if (tree.empty()) return false;
    // A separate list keeps the merging away from chunks the caller already holds.
    FileChunks found;
    tree.collect(start, end, found);
    if (found.empty()) return false;
    mergeFileChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return true;
}

void IntervalTreeChrIndex::reset(int64_t offset) {
    ChrIndex::reset(offset);
    // Without this the first group would not begin at the contig's data, since add moves
    // beginOffset only when a group closes.
    current.beginOffset = offset;
    current.endOffset = offset;
    current.count = 0;
}

void IntervalTreeChrIndex::finish() {
    if (current.count > 0) tree.insert(current);
    // Clearing the count keeps a second call from storing the same group again.
    current.count = 0;
    current.beginOffset = current.endOffset;
    tree.computeMaxEnd();
}

void IntervalTreeChrIndex::add(uint32_t s, uint32_t end, off_t offset) {
    uint32_t pos = lastStart;
    assert(s >= pos);
    end = recordEnd(s, end);
    // Starts do not decrease, so the first record gives the group's start; the end needs the
    // maximum because an early long record can outreach later ones.
    if (current.count == 0) {
        current.start = s;
        current.end = end;
    } else {
        current.end = std::max(current.end, end);
    }
    current.endOffset = offset;
    endOffset = offset;
    lastStart = s;
    count++;
    current.count++;
    // With 1300 records, two groups of 600 close here and finish stores the remaining 100.
    if (current.count == kIntervalSize) {
        tree.insert(current);
        current.count = 0;
        current.beginOffset = current.endOffset;
    }
}

void IntervalTreeChrIndex::add(const GenomeIndex::ContigIndex& other, const BlockMap& map) {
    const IntervalTreeChrIndex& ci = dynamic_cast<const IntervalTreeChrIndex&>(other);
    if (ci.count <= 0) return;
    // Built before endOffset moves, because with an empty map the shift is derived from the old
    // end.
    GenomeIndex::OffsetTranslator translate(map, endOffset, ci.startOffset, ci.endOffset);
    count += ci.count;
    endOffset = translate(ci.endOffset);
    // The other index's open group is not copied, so it must have been finished first.
    for (const IntervalTree::Interval& iv : ci.tree) {
        IntervalTree::Interval copy(iv);
        copy.beginOffset = translate(iv.beginOffset);
        copy.endOffset = translate(iv.endOffset);
        tree.insert(copy);
    }
    tree.computeMaxEnd();
}

void IntervalTreeChrIndex::trim(int n, int64_t offset) {
    count -= n;
    // Data is position-sorted, so begin offsets rise along the tree order and the walk can stop at
    // the cut. With offset 1000, [0, 400) is erased and [400, 1200) becomes [1000, 1200), keeping
    // its start and end positions.
    for (auto it = tree.begin(); it != tree.end() && it->beginOffset < offset;) {
        if (it->endOffset > offset) {
            it->beginOffset = offset;
            ++it;
        } else {
            it = tree.erase(it);
        }
    }
    startOffset = offset;
    tree.computeMaxEnd();
}

// Groups are cut by record count, so there is no bin width to coarsen.
void IntervalTreeChrIndex::optimize(double) {}

bool IntervalTreeChrIndex::read(IOHandle* in) {
    int32_t n;
    if (!readString(in, name) || !readInt32(in, n) || n < 0) return false;
    tree.clear();
    startOffset = INT64_MAX;
    endOffset = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t start, end, size;
        int64_t begin;
        if (!readInt32(in, start) || !readInt32(in, end) || !readInt64(in, begin) || !readInt32(in, size)) {
            return false;
        }
        IntervalTree::Interval iv;
        // The file stores 1-based starts with inclusive ends: 101 to 200 becomes [100, 200), so
        // only the start shifts.
        iv.start = (uint32_t)start - 1;
        iv.end = (uint32_t)end;
        iv.beginOffset = begin;
        iv.endOffset = begin + size;
        tree.insert(iv);
        startOffset = std::min(startOffset, iv.beginOffset);
        endOffset = std::max(endOffset, iv.endOffset);
    }
    // The file holds no record counts, so count becomes the number of groups.
    count = n;
    tree.computeMaxEnd();
    return true;
}

bool IntervalTreeChrIndex::write(IOHandle* out) const {
    if (!writeString(out, name) || !writeInt32(out, (int32_t)tree.size())) return false;
    for (const IntervalTree::Interval& iv : tree) {
        if (!writeInt32(out, (int32_t)(iv.start + 1)) || !writeInt32(out, (int32_t)iv.end) ||
            !writeInt64(out, iv.beginOffset) || !writeInt32(out, (int32_t)(iv.endOffset - iv.beginOffset))) {
            return false;
        }
    }
    return true;
}
