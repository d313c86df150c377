/*
 * Reads, writes, builds, queries, merges and compares BAI indexes, which map stretches of contigs
 * to virtual offsets in a BGZF file (compressed block start in the upper 48 bits, position inside
 * the inflated block in the lower 16). An index gets its content either from load, which parses a
 * .bai, or from a BamIndexHelper, which is fed records in file order and completed by finish, or
 * joins the indexes of consecutive chunks. A non-zero status marks an index that cannot be used:
 * query refuses it and save writes nothing. Offsets taken while blocks are still being compressed
 * are provisional and go through a BlockMap, either in remapOffsets or during a merge.
 * bam_index_build ties this together for an input file, building the index or loading it and
 * checking it against the data.
 */
#include "readdata/bam/BamIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/io/BGZFHandle.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Logger.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

Logger logger("BamIndex");

// Marks a linear window that no record has reached yet. Being the largest value, it loses every
// std::min against a real offset, which merge_one relies on.
constexpr uint64_t kUnset = ~uint64_t(0);
constexpr uint32_t kMaxLinear = 1u << 15;   // 2^29 / 16 kb windows

// Bytes are copied in host order, as Reader reads them back; on a little-endian host this is the
// byte order of the BAI format.
void put32(std::string& out, uint32_t v) {
    char b[4];
    memcpy(b, &v, 4);
    out.append(b, 4);
}

void put64(std::string& out, uint64_t v) {
    char b[8];
    memcpy(b, &v, 8);
    out.append(b, 8);
}

// Reads the fields of a .bai held in memory; every read checks the remaining length.
class Reader {
public:
    // Both strings are kept by reference, so they must outlive the reader.
    Reader(const std::string& data, const std::string& file) : data_(data), file_(file) {}
    uint32_t u32() {
        need(4);
        uint32_t v;
        memcpy(&v, data_.data() + pos_, 4);
        pos_ += 4;
        return v;
    }
    uint64_t u64() {
        need(8);
        uint64_t v;
        memcpy(&v, data_.data() + pos_, 8);
        pos_ += 8;
        return v;
    }
    // pos_ moves only after need() has passed, so it never exceeds the size and this subtraction
    // cannot wrap around.
    size_t left() const { return data_.size() - pos_; }
    [[noreturn]] void fail(const char* reason) const {
        throw RuntimeError(formatError("Failed to load index %s: %s\n", file_.c_str(), reason));
    }

private:
    void need(size_t n) const {
        if (data_.size() - pos_ < n) fail("truncated file");
    }
    const std::string& data_;
    const std::string& file_;
    size_t pos_ = 0;
};

// Appends a chunk to a bin's list, joining it to the last one when they touch or share a BGZF block (the
// records in between are skipped by the overlap test of the reader; one seek less).
void appendChunk(std::vector<BamChunk>& list, BamChunk c) {
    // Two offsets with equal upper 48 bits lie in one compressed block. A chunk ending at block
    // 5000, byte 100 and one starting at block 5000, byte 900 become one, since the block has to
    // be inflated anyway. The list must be in file order, as only its last chunk is looked at.
    if (!list.empty() && (list.back().second >= c.first || (list.back().second >> 16) == (c.first >> 16))) {
        list.back().second = std::max(list.back().second, c.second);
        return;
    }
    list.push_back(c);
}

// Reads up to n bytes, across short reads; the count read, or negative on error.
int64_t readSome(IOHandle* in, void* buf, int64_t n) {
    // An error discards the count of bytes already read, while an end of file in the middle
    // returns the partial count, so callers can tell a clean end (0) from a truncated item.
    int64_t have = 0;
    while (have < n) {
        int64_t got = in->read(static_cast<char*>(buf) + have, n - have);
        if (got < 0) return got;
        if (got == 0) break;
        have += got;
    }
    return have;
}

// Shifts an offset by the displacement of the last map entry at or before it, which keeps the
// position inside the block. With an entry from 100<<16 to 90<<16, (100<<16)+5 becomes (90<<16)+5.
// An offset before the first entry takes the first entry's shift; without a map or with an empty
// one it stays as it is.
uint64_t translate(uint64_t v, const BlockMap* map) {
    if (!map || map->empty()) return v;
    auto it = map->upper_bound(int64_t(v));
    if (it != map->begin()) --it;
    return uint64_t(int64_t(v) + (it->second - it->first));
}

}  // namespace

// Lists the bins of all six levels that can hold a record overlapping [beg, end), in ascending
// order. For 100000 to 200000 these are 0, 1, 9, 73, then 585 and 586 (128 kb bins), then 4687 to
// 4693 (16 kb leaves). The output is empty for an empty range.
void bam_reg2bins(int64_t beg, int64_t end, std::vector<uint32_t>& out) {
    out.clear();
    if (beg < 0) beg = 0;
    if (end > kBaiMaxPosition) end = kBaiMaxPosition;
    if (end <= beg) return;
    // From here on end is the last base covered, so a region ending exactly on a bin border does
    // not draw in the next bin.
    --end;
    out.push_back(0);
    for (int64_t k = 1 + (beg >> 26); k <= 1 + (end >> 26); ++k) out.push_back(uint32_t(k));
    for (int64_t k = 9 + (beg >> 23); k <= 9 + (end >> 23); ++k) out.push_back(uint32_t(k));
    for (int64_t k = 73 + (beg >> 20); k <= 73 + (end >> 20); ++k) out.push_back(uint32_t(k));
    for (int64_t k = 585 + (beg >> 17); k <= 585 + (end >> 17); ++k) out.push_back(uint32_t(k));
    for (int64_t k = 4681 + (beg >> 14); k <= 4681 + (end >> 14); ++k) out.push_back(uint32_t(k));
}

// ---------------------------------------------------------------------------------------------------------------

void BamIndex::load(const std::string& file) {
    std::unique_ptr<IOHandle> in(IOHandle::create(file.c_str(), "r"));
    if (!in) throw RuntimeError(formatError("Failed to load index %s: %s\n", file.c_str(), strerror(errno)));
    std::string data;
    char buf[65536];
    int64_t n;
    while ((n = in->read(buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    if (n < 0) throw RuntimeError(formatError("Failed to load index %s: %s\n", file.c_str(), in->strerror()));
    Reader r(data, file);
    // A file shorter than four bytes passes this test and is reported as truncated by the read
    // that follows.
    if (data.size() >= 4 && memcmp(data.data(), "BAI\1", 4) != 0) r.fail("not a BAI index (bad magic)");
    r.u32();
    uint32_t nRef = r.u32();
    // Each contig takes at least 8 bytes, which bounds a corrupt count before anything is allocated.
    if (nRef > r.left() / 8) r.fail("corrupted index (contig count)");
    // Parsing fills this local copy, and the index takes it over only after the last check, so a
    // load that throws leaves the previous content untouched.
    std::vector<Ref> loaded(nRef);
    for (Ref& ref : loaded) {
        uint32_t nBin = r.u32();
        // Numbers 0 to kBaiPseudoBin give kBaiPseudoBin + 1 different bins, and repeated ones are
        // rejected below, so a larger count cannot be genuine.
        if (nBin > kBaiPseudoBin + 1) r.fail("corrupted index (bin count)");
        for (uint32_t b = 0; b < nBin; ++b) {
            uint32_t bin = r.u32();
            uint32_t nChunk = r.u32();
            if (bin > kBaiPseudoBin) r.fail("corrupted index (bin number)");
            // Each chunk takes 16 bytes, so this bounds the count before the list reserves memory
            // for it.
            if (nChunk > r.left() / 16) r.fail("truncated file");
            if (bin == kBaiPseudoBin) {
                // The metadata bin is stored as two chunks of two 64-bit values: the contig's
                // offset range, then its mapped and unmapped counts.
                if (nChunk != 2 || ref.hasMeta) r.fail("corrupted index (metadata bin)");
                ref.hasMeta = true;
                ref.refBeg = r.u64();
                ref.refEnd = r.u64();
                ref.nMapped = r.u64();
                ref.nUnmapped = r.u64();
                continue;
            }
            if (ref.bins.count(bin)) r.fail("corrupted index (repeated bin)");
            std::vector<BamChunk>& list = ref.bins[bin];
            list.reserve(nChunk);
            for (uint32_t c = 0; c < nChunk; ++c) {
                uint64_t beg = r.u64();
                uint64_t end = r.u64();
                if (beg > end) r.fail("corrupted index (chunk ends before it starts)");
                // Overlapping or descending chunks are accepted, but query then has to sort,
                // because its binary searches and merging need ascending, disjoint lists.
                if (!list.empty() && list.back().second > beg) ref.ordered = false;
                list.emplace_back(beg, end);
            }
        }
        uint32_t nIntv = r.u32();
        if (nIntv > kMaxLinear) r.fail("corrupted index (linear index size)");
        if (nIntv > r.left() / 8) r.fail("truncated file");
        ref.linear.resize(nIntv);
        for (uint64_t& v : ref.linear) v = r.u64();
    }
    bool noCoor = false;
    uint64_t nNo = 0;
    // The closing count of records without coordinates is optional in the format; hasNoCoor
    // remembers whether it was there so that encodeBamIndex writes the same form back.
    if (r.left() >= 8) {
        nNo = r.u64();
        noCoor = true;
    }
    if (r.left() != 0) r.fail("corrupted index (trailing bytes)");
    refs.swap(loaded);
    nNoCoor = nNo;
    hasNoCoor = noCoor;
    status = 0;
    path = file;
}

// Positions beyond what a BAI can hold are not treated as a failure: the user is told and 0 is
// returned. An index with another non-zero status, or without saveFlag, is passed over silently;
// only a failed write gives -1, with errno set.
int BamIndex::save() {
    if (status == -2) {
        fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", path.c_str());
        return 0;
    }
    if (!saveFlag || status != 0) return 0;
    return writeBamIndexFile(*this, path);
}

// Appends to chunks the file stretches that may hold records overlapping [beg, end), ascending and
// disjoint among themselves, and returns how many were added. What the caller already had in
// chunks is neither changed nor joined to. An empty region gives 0; an unusable index or a contig
// out of range gives -1. The stretches can also contain records outside the region, which the
// reader has to filter out.
int BamIndex::query(int tid, int64_t beg, int64_t end, std::vector<BamChunk>& chunks) const {
    if (status != 0 || tid < 0 || size_t(tid) >= refs.size()) return -1;
    if (beg < 0) beg = 0;
    if (end > kBaiMaxPosition) end = kBaiMaxPosition;
    if (end <= beg) return 0;
    const Ref& ref = refs[size_t(tid)];
    uint64_t minOffset = 0;
    if (!ref.linear.empty()) {
        size_t w = size_t(beg >> 14);
        // The window holding beg gives the lowest offset at which a record overlapping it, or a
        // later window, can start; chunks ending at or before that are useless. A beg past the
        // last window takes the last entry.
        minOffset = ref.linear[std::min(w, ref.linear.size() - 1)];
    }
    // Records start in coordinate order, so any record starting at or after end lies past every record of the
    // region: the first chunk of a 16 kb leaf bin beyond end is such a record. Chunks from there on are left
    // out, which keeps the upper bins of long reads (thousands of chunks each) from being gathered whole.
    uint64_t upTo = UINT64_MAX;
    if (ref.ordered) {
        // With end = 40000 the last base lies in window 2, so the search covers windows 3 to 10,
        // leaf bins 4684 to 4691. If none of the eight has chunks, upTo keeps its maximum and
        // nothing is cut off; the result is then larger but still complete.
        const int64_t firstWindow = ((end - 1) >> 14) + 1;
        for (int64_t w = firstWindow; w < firstWindow + 8 && w < int64_t(ref.linear.size()); ++w) {
            auto it = ref.bins.find(uint32_t(4681 + w));
            if (it != ref.bins.end() && !it->second.empty()) {
                upTo = it->second.front().first;
                break;
            }
        }
    }
    // Scratch vectors are kept per thread so that repeated queries reuse their memory; they must
    // be cleared at each use.
    thread_local std::vector<uint32_t> bins;
    bins.clear();
    bam_reg2bins(beg, end, bins);
    size_t first = chunks.size();
    // Appends a chunk in ascending order, joined to the last one when they touch or overlap.
    auto add = [&chunks, first](const BamChunk& c) {
        // The test against first keeps a new chunk from being joined to one the caller had put
        // there before this query.
        if (chunks.size() > first && c.first <= chunks.back().second) {
            chunks.back().second = std::max(chunks.back().second, c.second);
            return;
        }
        chunks.push_back(c);
    };
    if (ref.ordered) {
        // Each bin's chunks are ascending and disjoint, and so are the parts of them kept (their starts raised
        // to minOffset): merging the bins' runs gives the order a sort of all of them would.
        struct Run {
            const BamChunk* at;
            const BamChunk* end;
        };
        thread_local std::vector<Run> runs;
        runs.clear();
        for (uint32_t b : bins) {
            auto it = ref.bins.find(b);
            if (it == ref.bins.end()) continue;
            const std::vector<BamChunk>& list = it->second;
            // Ends ascend within an ordered list, so a binary search finds the first chunk
            // reaching beyond minOffset; the next search does the same with the starts for the
            // first chunk to leave out.
            const BamChunk* c = std::partition_point(list.data(), list.data() + list.size(),
                                                     [minOffset](const BamChunk& x) { return x.second <= minOffset; });
            const BamChunk* stop = std::partition_point(c, list.data() + list.size(),
                                                        [upTo](const BamChunk& x) { return x.first < upTo; });
            if (c != stop) runs.push_back({c, stop});
        }
        auto head = [minOffset](const Run& r) { return BamChunk(std::max(r.at->first, minOffset), r.at->second); };
        // Each round takes the smallest head of all runs. A linear scan is enough, because there
        // is at most one run per bin of the region.
        while (!runs.empty()) {
            size_t best = 0;
            BamChunk min = head(runs[0]);
            for (size_t k = 1; k < runs.size(); ++k) {
                const BamChunk h = head(runs[k]);
                if (h < min) {
                    min = h;
                    best = k;
                }
            }
            add(min);
            if (++runs[best].at == runs[best].end) {
                // The exhausted run is overwritten by the last one. This changes the order of the
                // runs, which does not matter since each round looks at all heads.
                runs[best] = runs.back();
                runs.pop_back();
            }
        }
        return int(chunks.size() - first);
    }
    // Lists that are not ordered cannot be searched or merged, so the chunks are filtered one by
    // one and sorted before joining.
    thread_local std::vector<BamChunk> found;
    found.clear();
    for (uint32_t b : bins) {
        auto it = ref.bins.find(b);
        if (it == ref.bins.end()) continue;
        for (const BamChunk& c : it->second)
            if (c.first < upTo && c.second > minOffset) found.emplace_back(std::max(c.first, minOffset), c.second);
    }
    std::sort(found.begin(), found.end());
    for (const BamChunk& c : found) add(c);
    return int(chunks.size() - first);
}

// Records without coordinates follow all placed ones in a sorted file, so they begin where the
// last contig that has records ends. Contigs are tried from the last backwards; one without
// metadata uses the largest end among its chunks, and -1 means no contig has either.
int64_t BamIndex::unmappedOffset() const {
    for (size_t i = refs.size(); i-- > 0;) {
        const Ref& ref = refs[i];
        if (ref.hasMeta) return int64_t(ref.refEnd);
        uint64_t end = 0;
        bool any = false;
        for (const auto& [bin, list] : ref.bins)
            for (const BamChunk& c : list) {
                end = std::max(end, c.second);
                any = true;
            }
        if (any) return int64_t(end);
    }
    return -1;
}

// Run this once per index: a second pass would shift offsets that are already final. Bin numbers
// and counts do not depend on offsets and stay.
void BamIndex::remapOffsets(const BlockMap& map) {
    for (Ref& ref : refs) {
        for (auto& [bin, list] : ref.bins)
            for (BamChunk& c : list) c = BamChunk(translate(c.first, &map), translate(c.second, &map));
        for (uint64_t& v : ref.linear) v = translate(v, &map);
        if (ref.hasMeta) {
            ref.refBeg = translate(ref.refBeg, &map);
            ref.refEnd = translate(ref.refEnd, &map);
        }
    }
}

uint64_t BamIndex::recordCount() const {
    uint64_t n = nNoCoor;
    for (const Ref& ref : refs) n += ref.nMapped + ref.nUnmapped;
    return n;
}

std::string encodeBamIndex(const BamIndex& index) {
    std::string out("BAI\1", 4);
    put32(out, uint32_t(index.refs.size()));
    for (const BamIndex::Ref& ref : index.refs) {
        // The metadata bin is held apart from bins in memory but counts as a bin in the file, so
        // it has to be included here or a reader would lose its place.
        put32(out, uint32_t(ref.bins.size() + (ref.hasMeta ? 1 : 0)));
        for (const auto& [bin, list] : ref.bins) {
            put32(out, bin);
            put32(out, uint32_t(list.size()));
            for (const BamChunk& c : list) {
                put64(out, c.first);
                put64(out, c.second);
            }
        }
        if (ref.hasMeta) {
            put32(out, kBaiPseudoBin);
            put32(out, 2);
            put64(out, ref.refBeg);
            put64(out, ref.refEnd);
            put64(out, ref.nMapped);
            put64(out, ref.nUnmapped);
        }
        put32(out, uint32_t(ref.linear.size()));
        for (uint64_t v : ref.linear) put64(out, v);
    }
    if (index.hasNoCoor) put64(out, index.nNoCoor);
    return out;
}

// Returns 0, or -1 with errno telling the cause of the failure.
int writeBamIndexFile(const BamIndex& index, const std::string& file) {
    std::string bytes = encodeBamIndex(index);
    std::unique_ptr<IOHandle> out(IOHandle::create(file.c_str(), "w"));
    if (!out) return -1;
    bool ok = out->write(bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size());
    int err = ok ? 0 : (out->error() ? out->error() : EIO);
    // Closing can be the moment when buffered bytes reach the disk, so its failure counts as a
    // failed write; an earlier write error keeps its own code.
    if (out->close() != 0 && ok) {
        ok = false;
        err = out->error() ? out->error() : EIO;
    }
    if (!ok) {
        // The half-written index goes; an index of an earlier run that it was to replace stays.
        OutputFiles::removeOutput(file);
        // errno is set last, since removing the file may have changed it.
        errno = err;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------

void buildBamIndexFromFile(BamIndex* index, const std::string& bamPath) {
    // Reads the whole file, record by record, and refills index, keeping only its path. Unsorted
    // or damaged input throws, whereas positions beyond the BAI range return normally with status
    // -2, which the caller must check.
    IOHandle* raw = IOHandle::create(bamPath.c_str(), "r");
    if (!raw) throw RuntimeError(formatError("Failed to open %s: %s\n", bamPath.c_str(), strerror(errno)));
    std::unique_ptr<IOHandle> in(new BGZFHandle(raw, -1, "r"));
    bam_header_t* h = bam_header_read(in.get(), bamPath.c_str());
    int nRef = h->n_targets;
    bam_header_destroy(h);
    *index = BamIndex(index->path);
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init(), bam_destroy);
    std::vector<uint8_t> buf;
    {
        // The helper writes into the index when destroyed as well, so it lives in its own block
        // and is gone before this function returns.
        BamIndexHelper helper(index, nRef);
        int64_t offset = 0;
        while (true) {
            // Where the next record would start; at the end, where the records end (not past the EOF block).
            offset = in->tell();
            uint32_t blockSize = 0;
            int64_t got = readSome(in.get(), &blockSize, 4);
            // Zero bytes at a record border is the regular end of the file. One to three bytes are
            // a cut size word and fail the next test.
            if (got == 0) break;
            // A record's fixed fields take 32 bytes after the size word, so a smaller size is
            // damaged; the upper limit of 1 GiB keeps a corrupt word from causing a huge
            // allocation.
            if (got != 4 || blockSize < 32 || blockSize > (1u << 30)) {
                const char* why = got < 0 ? in->strerror() : "corrupted or truncated record";
                throw RuntimeError(formatError("Failed to read %s: %s\n", bamPath.c_str(), why));
            }
            // The size word is put back in front because bam_decode gets the record as the file
            // holds it.
            buf.resize(size_t(blockSize) + 4);
            memcpy(buf.data(), &blockSize, 4);
            got = readSome(in.get(), buf.data() + 4, blockSize);
            if (got != int64_t(blockSize)) {
                const char* why = got < 0 ? in->strerror() : "corrupted or truncated record";
                throw RuntimeError(formatError("Failed to read %s: %s\n", bamPath.c_str(), why));
            }
            bam_decode(buf.data(), buf.size(), b.get());
            const bam1_core_t& c = b->core;
            if (c.tid >= nRef || c.tid < -1 || (c.tid >= 0 && c.pos < 0))
                throw RuntimeError(formatError("Failed to read %s: %s\n", bamPath.c_str(),
                                               "record with an invalid contig or position"));
            // A placed but unmapped read covers one base: at position 500 its end is 501.
            int64_t end = c.tid < 0 ? 0 : (c.flag & 4) ? int64_t(c.pos) + 1 : int64_t(bam_end_pos(b.get()));
            int rc = helper.add(c.tid, c.pos, end, c.flag, uint64_t(offset));
            // Contig and position were checked above, so -1 can only stand for wrong order here.
            if (rc == -1) throw RuntimeError(formatError("Failed to index %s: %s\n", bamPath.c_str(),
                                                         "the file is not sorted by coordinate"));
            // Out of range for a BAI: the rest of the file cannot change that, so reading stops
            // and the status stays in the index.
            if (rc == -2) break;
        }
        // The last record's end is known only now. After an early stop the status is non-zero and
        // the offset is not used.
        helper.finish(offset);
    }
}

// Builds the index when the .bai is missing, the data file exists and its name ends in .bam;
// otherwise the .bai is loaded and a missing one throws. Only a loaded index goes through the
// checks below, as a built one comes from the data itself.
void bam_index_build(BamIndex* index, const std::string& path, const bam_header_t* header) {
    std::string bai = path + ".bai";
    int64_t baiSize = getFileSize(bai.c_str());
    bool isBam = path.size() >= 4 && path.compare(path.size() - 4, 4, ".bam") == 0;
    if (baiSize < 0 && isBam && getFileSize(path.c_str()) >= 0) {
        index->path = bai;
        buildBamIndexFromFile(index, path);
        index->saveFlag = 1;
        if (index->status != 0) {
            index->save();   // says why no index is written
            return;
        }
        if (index->save() != 0)
            logger.warn("Cannot write the index %s (%s); the index is kept in memory", bai.c_str(), strerror(errno));
        // Cleared even after a failed write, so a later save() does not try again.
        index->saveFlag = 0;
        return;
    }
    index->load(bai);
    index->saveFlag = 0;

    // An index that belongs to another version of the data would send readers to wrong offsets.
    std::unique_ptr<IOHandle> q(IOHandle::create(path.c_str(), "q"));
    std::unique_ptr<IOHandle> qi(IOHandle::create(bai.c_str(), "q"));
    int64_t bamSize = q ? q->size() : -1;
    // Only a warning, because copying files can change their times. Negative times are not
    // compared.
    if (q && qi && q->mtime() >= 0 && qi->mtime() >= 0 && qi->mtime() < q->mtime())
        logger.warn("The index file %s is older than the data file %s", bai.c_str(), path.c_str());
    int nRef;
    // A header from the caller saves opening the data file a second time just for its contig
    // count.
    if (header) {
        nRef = header->n_targets;
    } else {
        IOHandle* raw = IOHandle::create(path.c_str(), "r");
        if (!raw) throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), strerror(errno)));
        std::unique_ptr<IOHandle> in(new BGZFHandle(raw, -1, "r"));
        bam_header_t* h = bam_header_read(in.get(), path.c_str());
        nRef = h->n_targets;
        bam_header_destroy(h);
    }
    if (size_t(nRef) != index->refs.size())
        throw RuntimeError(formatError("Index %s does not match %s: %zu contigs in the index, %d in the file\n",
                                       bai.c_str(), path.c_str(), index->refs.size(), nRef));
    // A chunk's upper 48 bits are a byte position in the compressed file. An end of (5000<<16)+12
    // against a file of 4000 bytes shows that the index belongs to other data. When the size is
    // unknown the test is left out.
    if (bamSize >= 0) {
        uint64_t maxBlock = 0;
        for (const BamIndex::Ref& ref : index->refs) {
            if (ref.hasMeta) maxBlock = std::max(maxBlock, ref.refEnd >> 16);
            for (const auto& [bin, list] : ref.bins)
                for (const BamChunk& c : list) maxBlock = std::max(maxBlock, c.second >> 16);
        }
        if (int64_t(maxBlock) > bamSize)
            throw RuntimeError(formatError("Index %s does not match %s: %s\n", bai.c_str(), path.c_str(),
                                           "offsets past the end of the file"));
    }
}

// ---------------------------------------------------------------------------------------------------------------

BamIndexHelper::BamIndexHelper(BamIndex* index, int nRef) : index_(index) {
    // A negative contig count is taken as zero.
    index_->refs.assign(size_t(std::max(nRef, 0)), BamIndex::Ref());
    index_->nNoCoor = 0;
    index_->hasNoCoor = true;
    index_->status = 0;
}

// Stores the count even if finish was not called, but does not close an open record or chunk; that
// takes finish.
BamIndexHelper::~BamIndexHelper() {
    index_->nNoCoor = uint64_t(noCoor_);
    index_->hasNoCoor = true;
}

// Prints only the first failure; a later one replaces the status without another message.
void BamIndexHelper::fail(int st, const char* message) {
    if (index_->status == 0) fprintf(stderr, "%s", message);
    index_->status = st;
}

// A record's end is the offset of the one after it, so it is filled in one call late. It must run
// while curTid_ still names the record's contig. If the next line shares offset 7000, the end
// becomes 7001 so that the chunk is not empty.
void BamIndexHelper::closeRecord(uint64_t offset) {
    if (!pending_) return;
    // Records never share an offset in BAM; lines of one CRAM slice do, and their chunk must still hold it.
    offset = std::max(offset, pendingOffset_ + 1);
    chunkEnd_ = offset;
    index_->refs[size_t(curTid_)].refEnd = offset;
    pending_ = false;
}

// Needs the chunk end set by closeRecord and the old curTid_, so it comes after the former and
// before the contig changes.
void BamIndexHelper::closeChunk() {
    if (!inChunk_) return;
    appendChunk(index_->refs[size_t(curTid_)].bins[chunkBin_], BamChunk(chunkBeg_, chunkEnd_));
    inChunk_ = false;
}

void BamIndexHelper::closeRef() {
    if (curTid_ < 0) return;
    std::vector<uint64_t>& lin = index_->refs[size_t(curTid_)].linear;
    // A window without records of its own gets the offset of the next window that has one: no record
    // overlapping this window or a later one starts before it.
    uint64_t next = kUnset;
    // Walking backwards carries the next known offset down: unset, 500, unset, 900 becomes 500,
    // 500, 900, 900.
    for (size_t w = lin.size(); w-- > 0;) {
        if (lin[w] == kUnset) lin[w] = next;
        else next = lin[w];
    }
}

// Takes the next record in file order, with offset being where it starts. Once a failure is noted
// each call returns that status without doing anything, and after finish calls are ignored and
// return 0.
int BamIndexHelper::add(int tid, int64_t beg, int64_t end, int flag, uint64_t offset, const char*) {
    if (index_->status != 0) return index_->status;
    if (finished_) return 0;
    if (tid < 0) {
        // The first record without coordinates ends the last contig. For the following ones these
        // three calls find nothing open, and just the count grows.
        closeRecord(offset);
        closeChunk();
        closeRef();
        curTid_ = -1;
        sawNoCoor_ = true;
        ++noCoor_;
        return 0;
    }
    char msg[256];
    if (tid >= int(index_->refs.size())) {
        snprintf(msg, sizeof msg, "Contig index %d of an alignment is not in the header; no bam index\n", tid);
        fail(-1, msg);
        return -1;
    }
    if (beg < 0) {
        snprintf(msg, sizeof msg, "Alignment on contig %d has a negative position; no bam index\n", tid);
        fail(-1, msg);
        return -1;
    }
    // A record that covers no reference still needs a bin and a window, so it counts as one base.
    if (end <= beg) end = beg + 1;
    if (end > kBaiMaxPosition) {
        snprintf(msg, sizeof msg, "Alignment at %d:%lld-%lld lies beyond the %lld bases a bam index can hold\n", tid,
                 (long long)beg, (long long)end, (long long)kBaiMaxPosition);
        fail(-2, msg);
        return -2;
    }
    // Equal positions are allowed. lastBeg_ is compared only within one contig, and no placed
    // record may follow one without coordinates.
    if (sawNoCoor_ || tid < curTid_ || (tid == curTid_ && beg < lastBeg_)) {
        snprintf(msg, sizeof msg, "Alignments are not sorted by coordinate (contig %d position %lld); no bam index\n",
                 tid, (long long)beg);
        fail(-1, msg);
        return -1;
    }
    closeRecord(offset);
    BamIndex::Ref* ref = &index_->refs[size_t(tid)];
    if (tid != curTid_) {
        closeChunk();
        closeRef();
        curTid_ = tid;
        ref->hasMeta = true;
        ref->refBeg = offset;
    }
    uint32_t bin = bam_reg2bin(beg, end);
    // A chunk is a run of consecutive records in the same bin. When the bin changes, the old chunk
    // ends at this record's offset, which closeRecord has just stored.
    if (!inChunk_ || bin != chunkBin_) {
        closeChunk();
        inChunk_ = true;
        chunkBin_ = bin;
        chunkBeg_ = offset;
    }
    // A record from 16000 to 17000 touches windows 0 and 1, as its last base 16999 lies beyond
    // 16384. Using end - 1 keeps a record ending on a border out of the next window.
    size_t w0 = size_t(beg >> 14), w1 = size_t((end - 1) >> 14);
    if (ref->linear.size() <= w1) ref->linear.resize(w1 + 1, kUnset);
    // Offsets grow with each record, so the first to reach a window has the lowest one and later
    // ones leave it alone.
    for (size_t w = w0; w <= w1; ++w)
        if (ref->linear[w] == kUnset) ref->linear[w] = offset;
    // Flag bit 4 marks an unmapped read; one placed at its mate's position is indexed like the
    // others but counted apart.
    if (flag & 4) ++ref->nUnmapped;
    else ++ref->nMapped;
    pending_ = true;
    pendingOffset_ = offset;
    lastBeg_ = beg;
    return 0;
}

// endOffset is where the record data ends, and becomes the end of the last record and chunk. After
// a failure nothing is closed and the status is returned; a repeated call changes nothing.
int BamIndexHelper::finish(int64_t endOffset, int) {
    if (finished_) return 0;
    if (index_->status == 0) {
        closeRecord(uint64_t(endOffset));
        closeChunk();
        closeRef();
    }
    finished_ = true;
    index_->nNoCoor = uint64_t(noCoor_);
    index_->hasNoCoor = true;
    return index_->status;
}

// Adds the finished index of one chunk of the output. Chunks must come in output order; a contig
// may continue from one to the next, but the order of positions within it is not checked. With an
// open record, after finish, or with more contigs than the target, it returns -1 and changes
// nothing.
int BamIndexHelper::merge_one(const BamIndexBase& base, const BlockMap* map) {
    const BamIndex* part = dynamic_cast<const BamIndex*>(&base);
    if (!part || pending_ || finished_ || part->refs.size() > index_->refs.size()) return -1;
    if (index_->status != 0) return index_->status;
    if (part->status != 0) {
        // Stays quiet because save() explains status -2 itself.
        if (part->status == -2) fail(-2, "");
        else fail(part->status, "The index of a chunk is not usable; no bam index\n");
        return index_->status;
    }
    for (size_t t = 0; t < part->refs.size(); ++t) {
        const BamIndex::Ref& src = part->refs[t];
        if (src.bins.empty() && !src.hasMeta) continue;
        if (sawNoCoor_ || int(t) < curTid_) {
            fail(-1, "Chunks are not in coordinate order; no bam index\n");
            return -1;
        }
        curTid_ = int(t);
        BamIndex::Ref& dst = index_->refs[t];
        // Offsets are translated before appendChunk sees them, since its block test only makes
        // sense between offsets of the same file. This also joins chunks that meet at the border
        // between two parts.
        for (const auto& [bin, list] : src.bins) {
            std::vector<BamChunk>& out = dst.bins[bin];
            for (const BamChunk& c : list) appendChunk(out, BamChunk(translate(c.first, map), translate(c.second, map)));
        }
        // New windows start as kUnset so that the minimum takes the part's offset: 10, 20 merged
        // with 30, 30, 30 gives 10, 20, 30.
        if (dst.linear.size() < src.linear.size()) dst.linear.resize(src.linear.size(), kUnset);
        for (size_t w = 0; w < src.linear.size(); ++w)
            dst.linear[w] = std::min(dst.linear[w], translate(src.linear[w], map));
        if (src.hasMeta) {
            uint64_t b = translate(src.refBeg, map), e = translate(src.refEnd, map);
            // The target's range counts only once an earlier part has set it; before that the
            // part's own range is taken.
            dst.refBeg = dst.hasMeta ? std::min(dst.refBeg, b) : b;
            dst.refEnd = dst.hasMeta ? std::max(dst.refEnd, e) : e;
            dst.hasMeta = true;
        }
        dst.nMapped += src.nMapped;
        dst.nUnmapped += src.nUnmapped;
    }
    noCoor_ += int64_t(part->nNoCoor);
    if (part->nNoCoor) sawNoCoor_ = true;
    return 0;
}

// A part without an entry in maps keeps its offsets. Merging stops at the first failure, and the
// parts before it remain merged.
int BamIndexHelper::merge(const std::vector<const BamIndexBase*>& parts, const std::vector<const BlockMap*>& maps) {
    for (size_t i = 0; i < parts.size(); ++i) {
        int rc = merge_one(*parts[i], i < maps.size() ? maps[i] : nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------

void printIndexDebug(const BamIndex& index, FILE* out) {
    // Any value of the variable, even an empty one, turns the listing on. Offsets are printed as
    // block:position, so (5<<16)+12 appears as 5:12.
    if (!getenv("bam_index_print")) return;
    fprintf(out, "index %s: %zu contigs, %llu without coordinates\n", index.path.c_str(), index.refs.size(),
            (unsigned long long)index.nNoCoor);
    for (size_t t = 0; t < index.refs.size(); ++t) {
        const BamIndex::Ref& ref = index.refs[t];
        fprintf(out, "contig %zu: %zu bins, %zu windows\n", t, ref.bins.size(), ref.linear.size());
        for (const auto& [bin, list] : ref.bins) {
            fprintf(out, "  bin %u:", bin);
            for (const BamChunk& c : list)
                fprintf(out, " %llu:%llu-%llu:%llu", (unsigned long long)(c.first >> 16),
                        (unsigned long long)(c.first & 0xffff), (unsigned long long)(c.second >> 16),
                        (unsigned long long)(c.second & 0xffff));
            fprintf(out, "\n");
        }
        if (ref.hasMeta)
            fprintf(out, "  meta %llu-%llu mapped %llu unmapped %llu\n", (unsigned long long)ref.refBeg,
                    (unsigned long long)ref.refEnd, (unsigned long long)ref.nMapped,
                    (unsigned long long)ref.nUnmapped);
        for (size_t w = 0; w < ref.linear.size(); ++w)
            fprintf(out, "  window %zu: %llu:%llu\n", w, (unsigned long long)(ref.linear[w] >> 16),
                    (unsigned long long)(ref.linear[w] & 0xffff));
    }
}

// Prints each difference and returns their number, 0 when none was found. Paths, status and flags
// are not compared, and contigs beyond the shorter index show up only in the differing contig
// count.
int bam_index_cmp_print_all(const BamIndex& a, const BamIndex& b, FILE* out) {
    int diffs = 0;
    auto report = [&](const char* fmt, auto... args) {
        fprintf(out, fmt, args...);
        ++diffs;
    };
    if (a.refs.size() != b.refs.size()) report("contigs: %zu vs %zu\n", a.refs.size(), b.refs.size());
    if (a.nNoCoor != b.nNoCoor)
        report("without coordinates: %llu vs %llu\n", (unsigned long long)a.nNoCoor, (unsigned long long)b.nNoCoor);
    for (size_t t = 0; t < std::min(a.refs.size(), b.refs.size()); ++t) {
        const BamIndex::Ref& x = a.refs[t];
        const BamIndex::Ref& y = b.refs[t];
        std::map<uint32_t, int> bins;
        // Bit 1 stands for the first index and bit 2 for the second, so 3 means both have the bin
        // and its chunk lists can be looked up in each.
        for (const auto& kv : x.bins) bins[kv.first] |= 1;
        for (const auto& kv : y.bins) bins[kv.first] |= 2;
        for (const auto& [bin, where] : bins) {
            if (where != 3) {
                report("contig %zu bin %u only in the %s index\n", t, bin, where == 1 ? "first" : "second");
                continue;
            }
            if (x.bins.at(bin) != y.bins.at(bin)) report("contig %zu bin %u: chunks differ\n", t, bin);
        }
        if (x.linear != y.linear) report("contig %zu: linear index differs\n", t);
        if (x.hasMeta != y.hasMeta || x.refBeg != y.refBeg || x.refEnd != y.refEnd || x.nMapped != y.nMapped ||
            x.nUnmapped != y.nUnmapped)
            report("contig %zu: metadata differs\n", t);
    }
    return diffs;
}
