// TrimPrimer: the amplicon-primer trimming engine behind the read transform "TrimPrimerReadTransform" and the
// raw-record transform of the trim-and-fix-mate path (TrimPrimerTransforms.h).
//
// It loads an amplicon table (BED-like, 8 columns: contig, PCR start, PCR end, name, score, strand, insert
// start, insert end; 0-based half-open), checks it against the reference, indexes every amplicon by its two PCR
// ends per contig, and matches each record (through a ReadLite view) to the amplicon whose ends its fragment
// starts and ends at, within align_tol bases. A fragment with one end outside the tolerance can still be matched
// by aligning the primer against the read's soft-clipped end (Smith-Waterman), which also refines where the
// insert begins or ends. Per-amplicon match counts are kept and printed when the run ends.
//
// Ownership: the master (the object made from the options and initialised) owns the amplicon rows, the
// reference contig list and the alignment parameters; clones only point at them and must be destroyed first.
// Threading: one clone per walker; matching touches only the clone. A clone adds its counts into its parent's
// when destroyed, under one process-wide lock; the master prints the report when it is destroyed.
// Errors: option, table and init errors are printed ("<name>: ...") and make parseOptions or init return false;
// matching never fails. A metrics file that cannot be written at the end ends the process with status 1.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/SmithWaterman.h"
#include "readdata/genome/Contig.h"
#include "readdata/reads/BamRecord.h"

class FAHandle;
class Read;

// The read-only view of one record that matching and trimming work on (a Read or a raw bam1_t).
class ReadLite {
public:
    virtual ~ReadLite();
    virtual const char* name() const = 0;
    virtual const char* contigName() const = 0;      // null when unknown
    virtual const char* mateContigName() const = 0;  // null when unknown
    virtual int length() const = 0;                  // query bases
    virtual uint32_t flags() const = 0;
    virtual const char* bases() = 0;                  // one letter per base
    virtual uint32_t start() const = 0;               // 0-based
    virtual uint32_t end() const = 0;                 // exclusive
    virtual uint32_t mateStart() const = 0;
    virtual int insertSize() const = 0;
    virtual int leadingSoftClip() const = 0;          // hard clips skipped
    virtual int trailingSoftClip() const = 0;
};

struct Amplicon {
    std::string contig;
    uint32_t pcr_start = 0;       // first base of the PCR product, 0-based
    uint32_t pcr_end = 0;         // exclusive
    std::string col4, col5, col6; // kept as text
    uint32_t insert_start = 0;    // first base after the left primer
    uint32_t insert_end = 0;      // first base of the right primer
    std::vector<char> sequence;   // reference bases of [pcr_start, pcr_end), upper case
    int index = 0;                // position among the accepted rows
};

struct AmpliconStat {
    int64_t total = 0;
    int64_t match_start = 0;
    int64_t match_end = 0;
    int64_t match_both = 0;
};

struct AmpliconStats {
    std::vector<AmpliconStat> amplicons;
    int64_t unmatched = 0;
    int64_t skipped = 0;
    std::map<std::pair<int, int>, int64_t> cross;  // (lower index, higher index) -> fragments
};

// Refined insert bounds from a primer alignment; a null amplicon means none are set.
struct PrimerAlignment {
    const Amplicon* amplicon = nullptr;
    uint32_t insert_start = 0;
    uint32_t insert_end = 0;
    int start_distance = 0;
    int end_distance = 0;
};

// Outcome of matching one record: no amplicon, or an amplicon and the sides carrying primer bases.
struct AmpliconMatch {
    enum : int { START = 1, END = 2, BOTH = 3 };
    const Amplicon* amplicon = nullptr;
    int sides = 0;
};

class TrimPrimer {
public:
    using ContigIndex = std::map<std::string, std::multimap<uint32_t, const Amplicon*>>;

    explicit TrimPrimer(const char* name);
    virtual ~TrimPrimer();
    TrimPrimer(const TrimPrimer&) = delete;
    TrimPrimer& operator=(const TrimPrimer&) = delete;

    // A clone for one walker; the reference is not used.
    virtual TrimPrimer* clone(FAHandle* reference) const;
    // "key=value,..." (null: the defaults). Prints every problem, then returns false when there was one.
    virtual bool parseOptions(const char* options);
    // Loads the table and checks it against the reference; fetches every amplicon's bases.
    virtual bool init(FAHandle* reference);

    bool loadAmpliconTable(const std::string& path);

    // The amplicon a record comes from and the sides to trim; feeds the statistics. Leaves refined insert
    // bounds, when a primer alignment gave them, in bestPrimer().
    AmpliconMatch matchRecord(ReadLite& read);
    // Aligns the primer of the fragment end of `read` that lies outside the tolerance of `a` against the read's
    // soft clip on that side. False when there is no such single side, no clip, or no good alignment.
    bool alignPrimer(ReadLite& read, const Amplicon& a, PrimerAlignment& out);

    // The read path: null (dropped), the read itself (kept unchanged) or a new trimmed BAMRead.
    Read* trimRead(Read* read);
    // The raw path, in place: the record, or null when it is to be dropped.
    bam1_t* trimRaw(bam1_t* b);

    const std::vector<Amplicon>& amplicons() const { return amplicons_; }
    const AmpliconStats& stats() const { return stats_; }
    const PrimerAlignment& bestPrimer() const { return best_; }
    const std::vector<Contig>* referenceContigs() const { return contigs_.get(); }

    std::string name;
    std::string amplicon_table;
    std::string amplicon_tag = "ZA";
    int trim_base_qual = 0;
    int align_tol = 5;
    int match_mode = 1;
    int trim_mode = 1;
    int discard_unmatched = -1;  // -1: unset
    int advanced_match = 1;
    int clip = -1;               // -1 unset, 0 low_bq, 1 soft, 2 hard
    int calc_stat = 1;
    std::string metrics;
    SMITHWATERMAN::OVERHANG_STRATEGY alignment_strategy = SMITHWATERMAN::CLIP_OVERHANGS;

private:
    // Tries amplicons whose entries lie in the window [lo, hi] of the record's contig.
    template <class F>
    void scan(const ReadLite& read, int64_t lo, int64_t hi, F&& visit);
    const Amplicon* startMatch(const ReadLite& read, int64_t p);
    const Amplicon* endMatch(const ReadLite& read, int64_t p);
    const Amplicon* pairMatch(ReadLite& read, int64_t fs, int64_t fe, bool advanced);
    // Statistics of a clone go to its parent; the master prints them.
    void mergeIntoParent();
    void report() const;
    // Trim counts (primer bases at the read's start and end) of a record against the insert [insStart, insEnd).
    void trimCounts(const bam1_t* b, int sides, uint32_t insStart, uint32_t insEnd, int* startTrim,
                    int* endTrim) const;
    // Adds the amplicon tag and trims the matched record in place; clipMode 0 quality, 1 soft, 2 hard.
    void trimMatched(bam1_t* b, const AmpliconMatch& m, int clipMode);

    bool is_clone_ = false;
    bool initialised_ = false;
    std::shared_ptr<const std::vector<Contig>> contigs_;
    ContigIndex index_;
    std::vector<Amplicon> amplicons_;
    AmpliconStats stats_;
    AmpliconStats* parent_stats_ = nullptr;
    std::shared_ptr<const SMITHWATERMAN::Parameters> params_;
    // per-record working state
    std::string cached_name_;
    bool cache_valid_ = false;
    const std::multimap<uint32_t, const Amplicon*>* cached_map_ = nullptr;
    bam1_t work_{};
    PrimerAlignment best_, scratch_;
};

// Keeps the query range [qs, qe) of a mapped record: mode 0 changes nothing, 1 soft-clips, 2 hard-clips the
// rest. A range with no aligned base left makes the record unmapped (then true for soft, false otherwise).
bool bam1_trim(bam1_t* b, int qs, int qe, int mode);
// Turns a mapped record unmapped in place: MAPQ 0, 0x2 cleared, 0x4 set, CIGAR removed; position and tags kept.
int makeUnmapped(bam1_t* b);
