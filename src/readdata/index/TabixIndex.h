// Tabix: the tabix region index (".tbi", BGZF-compressed) of a BGZF-compressed variant file, readable by htslib
// tools. Each contig has a Tabix::Index: hierarchical bins of 16 kb to 512 Mb holding chunks of virtual offsets
// (one more level than standard tabix so that records beyond 2^29 have bins) and a linear index per 16 kb window.
//
// Lazy mode (Param::lazyLoad, ".tbi" larger than 16 KiB): after load only each contig's counts and offsets are
// kept; getContigIndex reloads the contig's bins from the ".tbi" and releaseContigIndex drops them when the last
// user gives the index back. Reference counting, reloading and unloading are serialised by the index's mutex;
// queries on a referenced contig need no lock.
// Ownership: as GenomeIndex; the index also owns the handle it reloads from. Errors: load/save print one message
// and return false; a failed lazy reload throws RuntimeError.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class BGZFHandle;

class Tabix : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x01494254;  // "TBI\1"
    static constexpr uint32_t kMetaBin = 37450;    // statistics pseudo-bin of other tools' files

    struct Header {
        int32_t magic = kMagic;
        int32_t nRef = 0;
        int32_t preset = 0;
        int32_t colSeq = 0;
        int32_t colBeg = 0;
        int32_t colEnd = 0;
        int32_t meta = 0;
        int32_t skip = 0;
        int32_t namesLength = 0;
    };

    class Index : public GenomeIndex::ContigIndex {
    public:
        typedef std::map<uint32_t, FileChunks> Bins;

        int32_t refCount = 0;     // lazy mode: readers holding the bins
        int32_t firstWindow = 0;  // window (position >> 14) of linear[0]; -1 while unloaded
        int64_t dataOffset = -1;  // where the contig's data start in the ".tbi"; -1 when built in memory
        std::vector<int64_t> linear;
        Bins bins;
        Bins::value_type* lastBin = nullptr;  // the bin of the previous record

        explicit Index(const char* name);
        ~Index() override;

        bool query(uint32_t start, uint32_t end, FileChunks& chunks) const override;
        void add(uint32_t start, uint32_t end, off_t offset) override;
        void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
        void trim(int n, int64_t offset) override;
        // Folds bins whose chunks span less than minDistance bytes (compressed bytes in block mode) into their
        // parents, deepest level first.
        void compress(int64_t minDistance, bool blockMode);

        // The bin of a record [start, end).
        static uint32_t binOf(uint32_t start, uint32_t end);
        // Reads this contig's bins and linear windows (file layout) at the handle's position; adds the chunks of
        // real bins to count and widens startOffset/endOffset. False on a short read or negative counts.
        bool readData(BGZFHandle* in);
        bool writeData(BGZFHandle* out) const;
        // Lazy mode: forgets the bins and the linear windows.
        void unload();
    };

    Header header;
    uint64_t noCoordinateCount = 0;  // records without coordinates (trailer)
    int64_t mergeDistance;           // bin merging at save: 65536, or 0 with noOptimize

    explicit Tabix(const Param& param);
    ~Tabix() override;

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) override;
    bool load(const char* path) override;
    bool save(const char* path) override;
    ContigIndex* getContigIndex(const char* name) override;
    void releaseContigIndex(ContigIndex* index) override;

    // The preset word for a data file when the parameter names none, and whether its data is BGZF (".gz").
    static std::string presetWord(const std::string& path, bool* blockMode);
    // Fills preset, colSeq, colBeg, colEnd, meta and skip from a preset word (case-insensitive).
    static void applyPreset(const std::string& word, Header& header);

private:
    std::mutex mutex_;
    std::string tbiPath_;
    BGZFHandle* reloadHandle_ = nullptr;
};
