// Gene assignment: a read transform that writes into every mapped read a "GN" tag naming the gene of a GTF
// annotation that the read overlaps most, or, when no single gene wins or the mapping quality is low, a name
// for the stretch of the contig the read lies in ("chr1_1000_2000", "NA" without one). Registered as
// "AssignGeneReadTransform" (not listed in the help); it never drops a read.
//
// `AssignGene` holds the options, the gene records and an interval index; the transform forwards to it.
// Ownership: the object made by the builder owns the gene records; clones share them (read-only after init)
// and keep their own copy of the index, and must be destroyed before the object they came from.
// Threading: one clone per walker thread; the debug line is a single fprintf.
// Errors: messages on the standard error stream; option errors fail parseOptions, annotation errors fail
// init (the first bad line stops loading). Tagging never fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/genome/Contig.h"
#include "readdata/reads/ReadFilter.h"

class AssignGene {
public:
    struct Gene {
        int ordinal = 0;
        const char* contig = nullptr;
        uint32_t start = 0;
        std::string gene_id;
        std::string gene_type;
        std::string gene_name;
    };
    // (contig index, start, end) of one annotated interval, start 0-based, end exclusive.
    using Key = std::tuple<int32_t, uint32_t, uint32_t>;

    explicit AssignGene(const char* name) : name(name ? name : "") {}
    virtual ~AssignGene();
    virtual AssignGene* clone() const;
    virtual bool parseOptions(const char* options);
    virtual bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop);
    // The tagged read (this one, or a new one for reads that are not BAMReads); unmapped reads unchanged.
    virtual Read* apply(Read* read);
    // Tags the record in place and returns it.
    virtual bam1_t* apply(bam1_t* b);

    std::string name;
    bool shared = false;
    std::vector<Contig> contigs;
    std::vector<int32_t> maxLength;
    std::map<Key, Gene*> index;
    std::vector<Gene*> genes;

    std::string gtf;
    std::string type = "gene";
    int32_t min_mapq = 60;
    int32_t split_on_N = 0;
    int32_t ref_interval = 1000;
    int32_t debug = 0;

protected:
    AssignGene(const AssignGene&) = default;
    AssignGene& operator=(const AssignGene&) = delete;

private:
    bool load(const FAHandle* reference);
    std::string regionName(int32_t tid, uint32_t start, uint32_t end) const;
    void lookup(int32_t tid, uint32_t b, uint32_t e, std::map<int, int64_t>& totals) const;
};

class AssignGeneReadTransform : public ClonableReadFilter<AssignGeneReadTransform> {
public:
    explicit AssignGeneReadTransform(const char* name);
    AssignGeneReadTransform(const char* name, AssignGene* gene) : ClonableReadFilter(name), gene(gene) {}
    ~AssignGeneReadTransform() override;
    // A walker's copy: the inner gene object is cloned (its counters go back to this one's).
    AssignGeneReadTransform(const AssignGeneReadTransform& other) : ClonableReadFilter(other), gene(other.gene->clone()) {}
    AssignGeneReadTransform& operator=(const AssignGeneReadTransform&) = delete;

    Read* apply(Read* read) override { return gene->apply(read); }
    bool parseOptions(const char* options) override { return gene->parseOptions(options); }
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop) override {
        return gene->init(header, reference, coop);
    }
    size_t extraBytes(const ReadGroup*, const bam1_t*, size_t) const override { return 64; }
    static void usage(const char* name);

    AssignGene* gene;   // owned
};
