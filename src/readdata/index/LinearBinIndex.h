// The per-contig indexes of a "TIDX" index (LinearIndex, TidxIndex.h): fixed-width linear bins holding the offset
// of the first record that starts in each bin, or an interval tree of record groups (600 records each) for
// queries over records of very different lengths. Both read and write their record of the ".idx" file.
//
// Only LinearIndex creates these; they are declared here so that the index file code and its tests reach them.
// Ownership: an IntervalTree owns its nodes. Threading: built on one thread; a loaded index is queried read-only.
// Errors: read/write return false on a short read or write (the caller prints the message); a malformed record
// (negative counts) is a failed read. Calling-contract breaches are assertions.
#pragma once

#include <boost/intrusive/avl_set.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class ChrIndex : public GenomeIndex::ContigIndex {
public:
    using GenomeIndex::ContigIndex::ContigIndex;
    // Coarsens the index before it is saved; threshold 0 leaves it as it is.
    virtual void optimize(double threshold) = 0;
    // Fills a new index from its file record; false on a short read or a malformed record.
    virtual bool read(IOHandle* in) = 0;
    virtual bool write(IOHandle* out) const = 0;
};

class LinearChrIndex : public ChrIndex {
public:
    int32_t firstBin = 0;        // bin number of offsets[0]
    int32_t binWidth;            // bases per bin
    int32_t longestFeature = 0;  // largest end - start added
    std::vector<int64_t> offsets;  // first record starting in each bin; after finish, the end offset last

    LinearChrIndex(const char* name, int32_t binWidth);

    bool query(uint32_t start, uint32_t end, FileChunks& chunks) const override;
    void finish() override;
    void add(uint32_t start, uint32_t end, off_t offset) override;
    void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
    void trim(int n, int64_t offset) override;
    void optimize(double threshold) override;
    bool read(IOHandle* in) override;
    bool write(IOHandle* out) const override;
};

// An AVL multiset of record groups ordered by (start, end, beginOffset, endOffset), each node knowing the
// largest end below it so that queries skip subtrees that end before the region.
class IntervalTree {
public:
    struct Interval : public boost::intrusive::avl_set_base_hook<
                          boost::intrusive::link_mode<boost::intrusive::safe_link>> {
        uint32_t start = 0;
        uint32_t end = 0;     // exclusive
        uint32_t maxEnd = 0;  // largest end in the subtree
        int32_t count = 0;    // records in the group
        int64_t beginOffset = 0;
        int64_t endOffset = 0;  // exclusive

        Interval() = default;
        // Copies the values; the copy is not linked into any tree.
        Interval(const Interval& other)
            : boost::intrusive::avl_set_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>(),
              start(other.start), end(other.end), maxEnd(other.maxEnd), count(other.count),
              beginOffset(other.beginOffset), endOffset(other.endOffset) {}
        Interval& operator=(const Interval& other) {
            start = other.start;
            end = other.end;
            maxEnd = other.maxEnd;
            count = other.count;
            beginOffset = other.beginOffset;
            endOffset = other.endOffset;
            return *this;
        }
    };

private:
    struct Less {
        bool operator()(const Interval& a, const Interval& b) const;
    };
    typedef boost::intrusive::avl_multiset<Interval, boost::intrusive::compare<Less>> Set;

public:
    typedef Set::iterator iterator;
    typedef Set::const_iterator const_iterator;

    IntervalTree() = default;
    ~IntervalTree();
    IntervalTree(const IntervalTree&) = delete;
    IntervalTree& operator=(const IntervalTree&) = delete;

    // Stores a copy, after any equal nodes.
    void insert(const Interval& value);
    // Unlinks and frees a node; returns the next one.
    iterator erase(iterator it);
    void clear();
    size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    iterator begin() { return set_.begin(); }
    iterator end() { return set_.end(); }
    const_iterator begin() const { return set_.begin(); }
    const_iterator end() const { return set_.end(); }

    // Recomputes every node's maxEnd bottom-up.
    void computeMaxEnd();
    // Appends the chunks of the nodes overlapping [start, end), walking the tree shape; unsorted.
    void collect(uint32_t start, uint32_t end, FileChunks& chunks) const;
    // The root node, or null when empty; children through left()/right() (null at the leaves).
    const Interval* root() const;
    const Interval* left(const Interval* node) const;
    const Interval* right(const Interval* node) const;

private:
    Set set_;
};

class IntervalTreeChrIndex : public ChrIndex {
public:
    // Records per closed interval.
    static constexpr int32_t kIntervalSize = 600;

    IntervalTree tree;
    IntervalTree::Interval current;  // the open interval filled by add

    explicit IntervalTreeChrIndex(const char* name);

    bool query(uint32_t start, uint32_t end, FileChunks& chunks) const override;
    void reset(int64_t offset) override;
    void finish() override;
    void add(uint32_t start, uint32_t end, off_t offset) override;
    void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
    void trim(int n, int64_t offset) override;
    void optimize(double threshold) override;
    bool read(IOHandle* in) override;
    bool write(IOHandle* out) const override;
};
