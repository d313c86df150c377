// VariantModelStreamer: the scoring pass of a model algo over one VCF text stream, with its lines written in
// input order to one output (with the output's index); what scores a window is the caller's.
//
// The reading thread cuts the input into blocks of whole lines (1 MiB, larger for a longer line) and hands each
// block to the task pool, which parses its lines in place. The parsed blocks are taken back in input order:
// their records are checked (sorted, contigs contiguous), offered to `admit`, queued per contig and cut into
// windows of at least 10,000 bases and up to their 2,048th record, which go to the pool with `context` bases of
// records on either side (a window is scheduled once a record beyond its context has arrived, or the contig has
// ended); a window's task formats its lines through the worker's scorer. A ring of `slots` batches bounds the
// work in flight; batches and contig markers are written strictly in scheduling order, so the output keeps the
// input order, and full output blocks are compressed on the pool. A block is reused once every window that
// needs its records has been written. The bounds of the windows depend on the records alone, never on timing.
//
// Errors: RuntimeError whose message starts with the name (read error, corrupted, truncated or unsorted input),
// raised in input order whatever task found them; the errors of a window's scoring and of `admit` reach run()
// when that window is written or that record is taken.
// Threading: run() on one thread outside the pool, which blocks (never runs tasks) while it waits; the pool's
// workers parse blocks and score windows, worker i with scorers[i] (the first one without a pool).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "readdata/variant/VCFCache.h"

class IOHandle;
class VCFWriter;
class thread_coop;

// Formatted record lines, each with the span its index entry covers.
struct ScoredLines {
    std::string text;
    std::vector<uint32_t> lineEnds;                    // offset in text after each line
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // each line's index interval

    void clear() {
        text.clear();
        lineEnds.clear();
        spans.clear();
    }
    // Ends the line just appended to text; its index interval is [start, end) of the record (POS 0 and an end
    // before the start as the writer's index takes them).
    void endLine(int32_t pos, int32_t end) {
        const uint32_t start = pos < 0 ? 0 : (uint32_t)pos;
        lineEnds.push_back((uint32_t)text.size());
        spans.emplace_back(start, end < (int32_t)start ? start : (uint32_t)end);
    }
};

// Writes the lines with their index entries; RuntimeError on a failed write.
void writeScoredLines(VCFWriter* writer, const ScoredLines& lines);

class VariantModelStreamer {
public:
    class Scorer {
    public:
        virtual ~Scorer() = default;
        // Formats into lines (emptied by the caller) the lines of the window's records, in order: those that
        // start in [start, end), the start counted as `clampStart` says. events: the window's records and its
        // context, in input order.
        virtual void score(const std::string& contig, uint32_t start, uint32_t end,
                           const std::vector<const VCFCache::Event*>& events, ScoredLines& lines) = 0;
    };

    struct Settings {
        uint32_t context = 1000;  // bases of records around a window that its scorer sees
        // True: a record at POS 0 counts as starting at 0, and a record ending at or before its start as one base
        // long, so that every record is scored in the window it starts in. False: positions as they are.
        bool clampStart = false;
        int slots = 1;                 // batches in flight
        size_t blockSize = 1 << 20;    // size of a read block (smaller ones serve tests)
    };

    // Called on the reading thread with every record in input order, before a window holding it is scheduled;
    // false leaves the record out (neither scored, written nor context). Null: every record is taken.
    std::function<bool(const std::string& contig, const VCFCache::Event& event)> admit;

    // name: the prefix of the messages.
    explicit VariantModelStreamer(std::string name) : name(std::move(name)) {}

    // Reads input (positioned after its header) to its end and writes the scored lines to output, which is open
    // with its header written. scorers: one per pool worker (at least one).
    void run(IOHandle* input, VCFWriter* output, thread_coop* pool, const std::vector<Scorer*>& scorers,
             const Settings& settings);

private:
    std::string name;
};
