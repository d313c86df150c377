// VcfSorter: an external sorter for VCF data lines that arrive in any order.
//
// Lines are spread over groups of consecutive contigs and, within a group, over run files of at most
// `linesPerRun` lines in the temporary directory. merge() sorts every run in memory, merges each group's runs
// into a group file (mergeVcfFiles; groups are sorted in parallel as pool tasks when a pool is set) and appends
// the group files to the output in group order: the groups cover disjoint, ordered contig ranges, so no global
// merge is needed. The output is indexed; each record is indexed over its whole span (END when present).
//
// Ownership: the sorter owns its header copy, its run and group files (removed once merged, or on failure);
// the contig list and the pool are shared and must outlive it. The owner sets `pool` and `tempDir` right after
// construction; an empty temporary directory is refused (no file ever takes the output's name).
// Threading: addLines/addFile from one thread at a time; merge() runs group tasks on the pool and helps run them.
// Errors: RuntimeError (InvalidArgument when a run cannot be reopened). merge() and close() raise them; the
// destructor, which merges what is still held, cannot raise and logs its failure as an error instead. Lines on
// contigs missing from the contig list, and lines without a tab, are skipped and reported in a warning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Contig.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

class VcfSorter {
public:
    struct Run {
        FILE* file = nullptr;
        std::string path;
        int32_t lines = 0;
    };
    struct Data {
        virtual ~Data() = default;
        int32_t group = 0;
        int32_t count = 0;
        std::string path;
    };

    VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& output,
              int linesPerRun, int groups);
    virtual ~VcfSorter();
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;

    virtual void setHeader(const VCFHeader& header);
    virtual void addLines(FILE* in);
    virtual void addFile(const char* path);
    virtual void merge();
    virtual void close();

    std::string name;
    const std::vector<Contig>* contigs;
    std::string output;
    std::vector<std::vector<Run>> groups;
    std::vector<int> contigGroup;
    std::map<std::string, int, std::less<>> contigIndex;
    int32_t linesPerRun;
    VCFHeader* header = nullptr;
    thread_coop* pool = nullptr;
    std::string tempDir;
    int64_t skippedContigLines = 0;  // lines on contigs missing from the contig list
    int64_t skippedBadLines = 0;     // lines without a tab

    // Closes and removes every run file, and forgets the groups: nothing is left to merge.
    void discard();

private:
    void sortGroup(Data* data);
    void appendGroup(VCFWriter& writer, Data* data);
    void mergeGroups();
};

// Sorts the data lines of all inputs into output. The header is the given one, else the first input's.
void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const char* output, const std::string& tempDir, const VCFHeader* header, thread_coop* pool);
