// SequenceArtifactMetricsAlgo: substitution artifacts of aligned reads, per library and per sequence context.
//
// For every reference position a read covers (whose context window of context_size bases on each side is all
// A, C, G, T) the engine counts the read's base twice: once as read on the forward reference strand (the
// substitution ref>alt in the forward context) and once as read on the reverse strand (the complementary
// substitution in the reverse-complement context). Each count goes to a cell (library, substitution, context)
// split two ways: by the read's orientation and end against the strand it is read on (pre-adapter, PRO/CON) and
// by the reference strand (bait bias, FWD/REV). A read base that matches the reference adds a reference
// observation to the three cells of every substitution away from the reference base. Known sites of an indexed
// VCF (dbsnp) are left out. close() derives error rates and Q-scores and writes six tables next to the output
// path: pre-adapter detail and summary, bait-bias detail and summary, error summary and OxoG.
//
// Tables: each engine keeps its own copy of the count tables and hands the non-zero cells of each piece to
// merge() in a result, unless one copy would pass 1 GiB (context_size 5): then the algo's tables are the only
// copy, the engines add into them with atomic adds (once per position and library after stacking a step's read
// bases) and their results carry nothing. The tables come out the same either way.
//
// Ownership: the algo owns its options, its known-sites cache, its count tables and its six files; each engine
// its tables (if any) and a clone of the known-sites cache; a result carries the non-zero cells of one piece to
// merge(), which deletes it. Threading: engines read the options, the library map and the base codes without
// locks; merge() runs on the merger thread, close() on the main thread after it and after the walkers ended. Errors: option and set-up errors are
// InvalidArgument from the constructor; a failing write or close of a file is RuntimeError from close().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "readdata/variant/VCFCache.h"

class OptionTable;
class Read;

struct ArtifactOptions {
    std::string dbsnp;
    int minBaseQual = 20;
    int minMapQual = 30;
    int minInsertSize = 60;
    int maxInsertSize = 600;  // 0: no upper bound
    bool includeUnpaired = false;
    bool includeDuplicates = false;
    bool includeNonPfReads = false;
    bool tandemReads = false;
    int contextSize = 1;
};

// The counters and derived values of one (library, substitution, context) cell.
struct ContextCounts {
    int64_t proRefBases = 0, proAltBases = 0, conRefBases = 0, conAltBases = 0;
    double errorRate = 0, qscore = 0;
    int64_t fwdCxtRefBases = 0, fwdCxtAltBases = 0, revCxtRefBases = 0, revCxtAltBases = 0;
    double fwdErrorRate = 0, revErrorRate = 0, baitErrorRate = 0, baitQscore = 0;
    double minErrorRate = 1e-10;

    // Adds the eight counters of other.
    void addCounts(const ContextCounts& o);
    // Counters and derived values back to 0; the minimum error rate stays.
    void clear();
    bool empty() const {
        return (proRefBases | proAltBases | conRefBases | conAltBases | fwdCxtRefBases | fwdCxtAltBases |
                revCxtRefBases | revCxtAltBases) == 0;
    }
};

// One summary row: the substitution and, for each of the two kinds, its total and worst contexts.
struct ArtifactSummaryPart {
    double totalQscore = 0;
    std::string worstCxt;
    double worstCxtQscore = 0;
    std::string worstPreCxt;
    double worstPreCxtQscore = 0;
    std::string worstPostCxt;
    double worstPostCxtQscore = 0;
    std::string artifactName;
};

struct ArtifactSummaryRow {
    std::string refBase, altBase;
    ArtifactSummaryPart preAdapter, baitBias;
};

struct ArtifactErrorRow {
    std::string refBase, altBase, substitution;
    int64_t refCount = 0, altCount = 0;
    double substitutionRate = 0;
};

struct OxogCounts {
    int64_t totalSites = 0, totalBases = 0, refNonoxoBases = 0, refOxoBases = 0, refTotalBases = 0,
            altNonoxoBases = 0, altOxoBases = 0, cRefRefBases = 0, gRefRefBases = 0, cRefAltBases = 0,
            gRefAltBases = 0;
    double oxidationErrorRate = 0, oxidationQ = 0, cRefOxoErrorRate = 0, cRefOxoQ = 0, gRefOxoErrorRate = 0,
           gRefOxoQ = 0;
};

// One library's counts and, after finalizeArtifacts, its derived tables.
struct LibraryArtifacts {
    std::vector<ContextCounts> counts;  // 12 x 4^(2 cs) cells, substitution-major, then left and right flank
    std::vector<ArtifactSummaryRow> summary;
    std::vector<ArtifactErrorRow> errors;
    std::map<std::string, OxogCounts> oxog;  // keyed by C-centred context, in key order
    int contextSize = 1;
};

class SequenceArtifactMetricsAlgo : public Algo {
public:
    class Engine;
    // The non-zero cells of one piece.
    class Result : public Algo::Result {
    public:
        // The eight counters of a cell in ContextCounts order (PRO/CON, then FWD/REV), without the derived values.
        struct Cell {
            uint32_t library = 0, index = 0;
            int64_t counts[8] = {};
        };
        std::vector<Cell> cells;
        size_t memoryEstimate() const override { return sizeof *this + cells.capacity() * sizeof(Cell); }
    };

    SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~SequenceArtifactMetricsAlgo() override;

    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    static constexpr int kFileCount = 6;
    static const char* const kSuffixes[kFileCount];

    std::string outputPath;
    FILE* files[kFileCount] = {};  // in suffix order
    ArtifactOptions* options = nullptr;
    VCFCache* knownSites = nullptr;
    std::vector<LibraryArtifacts> libraries;
    std::string sampleAlias;
    std::unordered_map<std::string, int> libraryIndex;
    std::vector<std::string> libraryNames;
    std::vector<int> readGroupLibrary;  // read group index of the merged header -> library index
    signed char baseCodes[256];
    std::atomic<bool> warnedNoReadGroup{false};
    // True when the engines add into the libraries' count tables instead of keeping their own copies.
    bool sharedTables = false;

    // Bytes of one copy of the count tables above which the engines share the algo's tables: 1 GiB, or the
    // value of the environment variable SequenceArtifact_shared_table_bytes (read once; meant for tests).
    static size_t sharedTableThreshold();

private:
    // Construction steps: the options, the known-sites VCF (checked against the reference), the libraries and
    // sample alias from the header's read groups, the six files with their first line.
    void parseOptions(OptionTable& table, int argc, char** argv);
    void setKnownSites(const char* path);
    void setUpLibraries();
    void openFiles(const std::string& commandLine);
};

class SequenceArtifactMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    std::vector<std::vector<ContextCounts>> tables;

private:
    // Fills the per-position codes of the counted positions [lo, lo + len) of the step [first, second) from the
    // fetched reference, and clears the known sites.
    void markWindow(Locus first, Locus second, Locus lo, size_t len);
    // Counts the bases of one read over [lo, hi) when the read passes the read filters: into the engine's tables,
    // or with shared tables onto the step's stack of the read's library.
    void countRead(const Read* r, Locus lo, Locus hi);
    // Shared tables: adds the stacked bases of the step's counted positions into the algo's cells.
    void flushStacks();

    SequenceArtifactMetricsAlgo& owner_;
    const ArtifactOptions* options_;
    VCFCache* knownSites_ = nullptr;
    const signed char* codes_;
    int contexts_;  // C = 4^(2 cs)
    bool dirty_ = false;
    std::vector<char> ref_;
    // Per counted position of the step: the centre code (-1: not counted), the forward and reverse contexts.
    std::vector<int8_t> centre_;
    std::vector<int32_t> forward_, reverse_;
    // Shared tables: per library met in the step, 8 numbers per counted position (read base A, C, G, T, each for
    // the reads whose PRO side is the forward strand (1) or not (0)); stackOf_ gives a library's stack or -1.
    std::vector<uint32_t> stacks_;
    std::vector<int32_t> stackOf_;
    std::vector<uint32_t> stackLibraries_;
    size_t stackLen_ = 0;
    std::list<Read*> reads_;
    std::vector<const VCFCache::Event*> events_;
};

// Fills the six derived values of a cell from its eight counters.
void computeArtifactRates(ContextCounts& c);
// (index, value) of the first cell with the smallest QSCORE ("pre_adapt") or bait QSCORE ("bait_bias").
std::pair<int, double> findWorstContext(const std::vector<ContextCounts>& cells, const std::string& kind);
// "OxoG", "Deamination" (pre_adapt G>T, C>T), "Gref", "Cref" (bait_bias G>T, C>A), else "NA".
std::string artifactName(char ref, char alt, const std::string& kind);
// The reference and alternative letters of cell index i for context size cs.
std::pair<char, char> substitutionOf(size_t i, int cs);
// All strings of length n over A, C, G, T, the first letter most significant.
std::vector<std::string> enumerateKmers(int n);
// Reverse complement; letters other than A, C, G, T are dropped.
std::string contextReverseComplement(const std::string& s);
// The context string (left flank, reference letter, right flank) of cell index i.
std::string artifactContextOf(size_t i, int cs, const std::vector<std::string>& kmers);
// A rate as written: millionths rounded in single precision, halves away from zero, six decimals.
std::string formatArtifactRate(double v);
// Derives rates, summary rows, error rows and the OxoG table of one library, in place.
void finalizeArtifacts(LibraryArtifacts& lib);
// The error-summary lines of a finalized library (each line holds a substitution and its complement).
void formatErrorSummary(LibraryArtifacts& lib, std::vector<std::string>& lines);
// Appends the lines of one table of a finalized library: kind 0 pre-adapter detail, 1 bait-bias detail,
// 2 pre-adapter summary, 3 bait-bias summary, 5 OxoG.
void formatArtifactRows(const LibraryArtifacts& lib, std::vector<std::string>& lines, int kind,
                        const std::string& sampleAlias, const std::string& library);
// The same, each line handed to emit as it is made (a detail table at context_size 5 has 12.6 M lines).
void formatArtifactRows(const LibraryArtifacts& lib, const std::function<void(const std::string&)>& emit, int kind,
                        const std::string& sampleAlias, const std::string& library);
// The header line of table kind 0 to 5 (4: error summary).
const char* artifactHeader(int kind);
