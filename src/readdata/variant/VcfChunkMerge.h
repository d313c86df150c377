// VCF chunk merging: sorted pieces of VCF data lines -> one sorted, indexed VCF file.
//
// mergeVcfChunks merges sorted chunks (byte ranges of sorted files) through a VCFWriter, reading them with the
// record streams (several asynchronous streams, each merging a slice of the chunks on its own producer thread,
// under one final merge in the calling thread, which does all writing and indexing). mergeVcfFiles does the
// same for whole sorted files. VcfLineRecordHelper collects lines with their sort keys in memory, sorts each
// batch and appends it as one chunk to a uniquely named file in the run's temporary directory; its owner hands
// the chunk maps of all its helpers to mergeVcfChunks and removes the chunk files afterwards.
//
// Index entries cover each record's whole span ([POS - 1, END) when INFO has END, else REF's length), as the
// writers and the indexer do.
// Threading: mergeVcfChunks runs in the caller's thread plus one producer per stream; a helper belongs to one
// thread. Errors: RuntimeError, with the caller's name first where the message has one.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genome/Contig.h"
#include "readdata/variant/VcfRecordStream.h"

class IOHandle;
class VCFHeader;
class thread_coop;

// Path -> its chunks in file order, each a (start, end) pair of stream positions; an end of all bits set
// means the end of the file.
typedef std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> VcfChunkMap;

// Writes every data line of every chunk, in record order, to output with its index. header and pool may be
// null; without a header the first chunk file's header is copied (no header at all for an empty map).
void mergeVcfChunks(const std::string& name, const std::vector<Contig>& contigs, const VcfChunkMap& chunks,
                    const char* output, const VCFHeader* header, int threads, thread_coop* pool);
// mergeVcfChunks with one whole-file chunk per path.
void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& paths,
                   const char* output, const VCFHeader* header, int threads, thread_coop* pool);
// Reads the header of a VCF file (plain or BGZF). Throws "Failed to open file %s: %s" / "Failed to read file %s: %s".
void readVcfHeader(const char* path, VCFHeader& header);

// Number of record streams mergeVcfChunks builds for a thread count (at least 1).
int vcfMergeStreamCount(int threads);
// The environment switches of the merge, read once per process.
bool vcfMergeSkipWrite();            // VcfMergeSkipWrite present: records are not written
long vcfMergeOneFilePerWorker();     // vcf_merge_one_file_per_worker: 0 gives one chunk file per sort

class VcfLineRecordHelper {
public:
    // The chunk file is named after outputName in tempDir. An empty tempDir is refused (RuntimeError) when
    // the first chunk is written: the chunk file must never take the output's own name.
    VcfLineRecordHelper(const std::string& name, const std::string& outputName, const std::string& tempDir,
                        long memoryLimit);
    ~VcfLineRecordHelper();
    VcfLineRecordHelper(const VcfLineRecordHelper&) = delete;
    VcfLineRecordHelper& operator=(const VcfLineRecordHelper&) = delete;

    // One line: length counts its bytes including the newline; text must have a zero byte after them.
    void add(int contig, int position, const char* text, int length);
    // Writes the current batch as one sorted chunk.
    void sort();
    // sort(), then closes the chunk file. The chunk map stays for the owner.
    void close();

    std::string name;
    std::string outputName;
    std::string tempDir;
    std::string currentPath;
    int64_t memoryLimit;
    std::deque<VcfLineRecord> records;
    int64_t bytes = 0;
    IOHandle* stream = nullptr;
    uint64_t chunkStart = 0;
    VcfChunkMap chunks;

private:
    void freeBlocks();

    char* blockCursor_ = nullptr;
    int32_t blockUsed_ = 0;
    int32_t blockSize_ = 0;
    std::deque<char*> blocks_;
};
