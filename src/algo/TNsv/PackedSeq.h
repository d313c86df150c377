// Packed read sequences (2 bits a base, 32 bases a word) of breakpoint hits, and their k-mer index.
//
// PackSeq stores a hit's two parts (clip first, anchor second) in words taken from a WordPool; side 'L' keeps
// them as given, any other side stores the reverse complement of each part. UnpackHead/UnpackTail give back the
// strings PackSeq received; JunctionBase the base at the junction. BuildKmerIndex reverse-complements the packed
// words through the 8-mer table and indexes every k-mer window straight from the words.
//
// Ownership: the pool owns its blocks (freed with the pool); packed records never free their words.
// Threading: a pool is used by one thread at a time; the 8-mer table is built before main and only read.
// Errors: an invalid base is reported on the standard error stream ("Invalid base X") and packing goes on;
// running out of memory raises std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/TNsv/SVCoreRecords.h"

class WordPool {
public:
    explicit WordPool(size_t blockWords = 131072) : blockSize(blockWords), used(blockWords) {}
    WordPool(const WordPool&) = delete;
    WordPool& operator=(const WordPool&) = delete;

    // A zeroed run of n words.
    uint64_t* take(size_t n);

    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    size_t blockSize;
    size_t used;  // words used in the last block
};

// The words a record of n bases takes.
inline size_t packedWords(size_t n) { return ((n + 3) / 4 + 7) / 8; }

void PackSeq(PointMtStruct& record, const std::string& first, const std::string& second, WordPool& pool);
std::string UnpackHead(const PointMtStruct& record);
std::string UnpackTail(const PointMtStruct& record);
int JunctionBase(const PointMtStruct& record);

// The 8-mer reverse-complement table: entry w is the packed reverse complement of the 8 bases of w.
const std::vector<uint16_t>& revComp8merTable();
void buildRevComp8merTable(std::vector<uint16_t>& table);

using KmerIndex = std::unordered_map<uint64_t, std::vector<int>>;
// Writes the reverse complement of the record's words into buffer (at least packedWords(n) words) and n into
// length; indexes the k-mers (1 <= k <= 32) of the reverse complement, positions decreasing within a key.
KmerIndex BuildKmerIndex(const PointMtStruct& record, unsigned k, uint64_t* buffer, uint64_t& length);
