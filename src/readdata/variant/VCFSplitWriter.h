// VCFSplitWriter: writes a multi-sample VCF as linked files: a main file with the site columns of every record,
// and one file per sample group with the genotype columns of that group's samples. Every record gets a number,
// written as INFO "RECID" into each file, that links its site line to its genotype lines.
//
// Pieces are written by clones (plain GVCFWriter clones) as usual; the split happens in copy(), when the main
// writer appends a piece: each line is routed column by column to the files (read in buffers of at most 64 KB,
// never held whole). Every file has its own region index.
//
// Main file line: CHROM POS ID REF ALT QUAL FILTER and INFO = "RECID=n;" + INFO ("RECID=n" alone for INFO ".").
// Group file line: CHROM POS . . . . . "RECID=n" FORMAT and the group's samples in input order.
// Samples in no group are written nowhere. Header lines met inside a piece go to the main file only, whatever
// their length.
//
// Ownership: the writer owns its group writers. Threading: as VCFWriter (the merger thread; the group writers
// compress on the main writer's pool). Errors: the details are printed on standard error, then RuntimeError
// "<name>: Error splitting output"; opening errors are VCFWriter's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/variant/GVCFWriter.h"

class VCFSplitWriter : public GVCFWriter {
public:
    // Group output path -> the indexes (in the header's sample list) of its samples.
    typedef std::map<std::string, std::vector<int>> SampleGroups;

    static constexpr int kLastSampleBit = 1 << 30;

    explicit VCFSplitWriter(const std::string& name, const GenomeIndex::Param& param = defaultParam());
    ~VCFSplitWriter() override;

    using GVCFWriter::open;
    // Opens the main file, then one plain VCFWriter per group in the map's order; the record number starts at 0.
    void open(const std::string& path, const SampleGroups& groups);

    void copy(IOHandle* stream, GenomeIndex::ContigIndex* ci) override;
    void close() override;
    // The main file gets a sites-only header, each group file the header with its own samples.
    void writeHeader(const VCFHeader& header) override;
    int setThreadCoop(thread_coop* pool) override;

    std::vector<std::string> groupPaths;
    std::vector<int> sampleGroups;  // per sample index: group number or -1; kLastSampleBit on a group's last
    std::vector<VCFWriter*> groupWriters;
    int32_t recordNumber = 0;

private:
    void clearGroups();
};
