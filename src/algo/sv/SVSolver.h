// SVSolver: pairs single breakends of one VCF into adjacencies and writes the VCF again with paired notation.
//
// The input holds single-breakend ALT items ("G." or ".G", optionally with inserted bases), each with its
// assembled haplotype in INFO BNDHAP (SEQ|CIGAR per ALT item) and its support in FORMAT AD. The engines do
// nothing; close runs load (the breakend map), solve (candidate adjacencies between haplotypes that are reverse
// complements across a novel junction, best first, each breakend at most one mate) and save (every record written
// back; a paired item's ALT becomes "t[chr:pos[" style notation, with INFO CIPOS and BNDOVL added).
//
// Ownership: the algo owns the breakend map (with its keys) and the adjacency list; a map value points into the
// list, which never changes once assigned. Threading: construction and close run on the main thread; solve runs
// chunks of breakends on the run's pool, each task reading the map and writing its own vector.
// Errors: option errors are InvalidArgument (exit 1); VCF open, index, read and write failures come from
// VCFCache/VCFWriter as RuntimeError and leave close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

class SVSolver : public Algo {
public:
    struct Adjacency;

    // One single-breakend ALT item of a record, with its haplotype read away from the junction.
    struct Breakend {
        std::string chrom;
        uint32_t pos = 0;  // 0-based
        uint32_t end = 0;  // from the VCF cache: INFO END, else pos + REF length
        std::string alt;
        std::string hap;    // inserted sequence first, then the reference side
        std::string cigar;  // CIGAR text of the BNDHAP entry
        int32_t allele = 0;
        int32_t orient = 0;  // 1: "base...." junction right of the base; 0: ".....base" junction left
        int32_t support = -1;

        bool operator<(const Breakend& o) const;
        // The signed reference offset of n haplotype bases next to the junction (0 for n <= 0); negative for a
        // breakend whose reference side lies to the left.
        int32_t refShift(int32_t n) const;
        int32_t insertLength() const { return (int32_t)alt.size() - 2; }
    };

    using BreakendMap = std::map<Breakend, Adjacency*>;

    struct Adjacency {
        int32_t match = 0;
        int32_t ovl = 0;
        int32_t shift[2] = {0, 0};
        const Breakend* b1 = nullptr;
        const Breakend* b2 = nullptr;
    };

    class Engine;

    SVSolver(const AlgoContext& ctx, int argc, char** argv);
    ~SVSolver() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    void load();
    void solve();
    void save();
    void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                    BreakendMap::const_iterator last) const;
    std::string mateAlt(const Adjacency& adj, const Breakend& own) const;
    bool isTandemRepeat(const char* s, size_t n) const;

    // IUPAC complement through the 4-bit nucleotide code ("=ACMGRSVTWYHKDBN", either case); any other character
    // gives 'N'. Always upper case.
    static char complementBase(char c);
    static std::string reverseComplement(const std::string& s);
    // True when the ALT item is a single breakend: at least two characters, beginning or ending with '.'.
    static bool isSingleBreakend(const char* item, size_t length);

    int64_t min_repeat_copies = 3;
    int64_t min_repeat_len = 20;
    int64_t max_repeat_unit = 6;
    int64_t min_support = 2;
    int64_t min_match = 20;
    int64_t max_seed_len = 20;
    int64_t max_insertion = 30;
    int64_t max_overlap = 50;
    int64_t chunk_size = 100;
    bool dump_matches = false;
    std::string input;
    std::string output;
    BreakendMap breakends;
    std::vector<Adjacency> adjacencies;

    // Where each seed-length stretch occurs in the searchable part of every haplotype (built by solve when the
    // seed is not empty): the search then visits only the windows that hold the seed, in the order a scan of
    // every later breakend would find them.
    struct SeedIndex;
    std::shared_ptr<const SeedIndex> seedIndex;
};

