// VCFIndexer: builds the region index of a position-sorted VCF file, either in place (the index is saved beside
// the input, which must be plain text or BGZF) or while copying the input to a new output (BGZF-compressed when
// its name ends in ".gz"; a ".gz" input is then read as any gzip data). It checks that the input is sorted as it
// reads, with the same record spans and index rules as VCFWriter.
//
// Threading: runs in the caller's thread; with a task pool the output's blocks are compressed on the pool and
// the index entries wait for their blocks as in VCFWriter. Errors: InvalidArgument for the two argument errors,
// RuntimeError for the rest, each beginning with the owner's name; an output may remain half written.
#pragma once

#include <string>

class thread_coop;

class VCFIndexer {
public:
    explicit VCFIndexer(const std::string& name, thread_coop* pool = nullptr) : name(name), pool(pool) {}

    // Indexes input ("-" is standard input, which needs an output); output may be null (index in place).
    void indexVcf(const char* input, const char* output);

    std::string name;
    thread_coop* pool;
};
