#include "algo/vmodel/VariantModelStreamer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <set>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/variant/VCFWriter.h"

namespace {

// A window spans at least kWindow bases, and further up to its kWindowRecords-th record: windows of that many
// records keep the scorer's calls large (fewer, larger calls cost less per row) and the share of context
// records small.
constexpr uint32_t kWindow = 10000;
constexpr size_t kWindowRecords = 2048;

// A block of whole input lines, parsed in place by a pool task; its text never moves while records refer to it.
struct Block {
    std::vector<char> text;  // its size is the block's capacity
    size_t used = 0;         // bytes of whole lines, each ended by a newline
    std::vector<VCFCache::Event> events;
    std::vector<uint32_t> eventLines;  // the line number within the block (from 1) of each record
    uint32_t lines = 0;
    uint32_t badLine = 0;              // the first line that does not parse (0: none) and its text
    const char* badText = nullptr;
    size_t live = 0;  // records of the block still queued
    std::future<void> parsed;
};

// Cuts the lines at their newlines and parses every record line, up to the first one that does not parse.
void parseBlock(Block& b) {
    b.events.clear();
    b.eventLines.clear();
    b.lines = 0;
    b.badLine = 0;
    b.badText = nullptr;
    char* p = b.text.data();
    char* const end = p + b.used;
    while (p < end) {
        char* nl = static_cast<char*>(memchr(p, '\n', (size_t)(end - p)));
        *nl = 0;
        ++b.lines;
        if (*p != '#') {
            b.events.emplace_back();
            if (VCFCache::Event::parse(b.events.back(), p) != 0) {
                b.events.pop_back();
                b.badLine = b.lines;
                b.badText = p;
                return;
            }
            b.eventLines.push_back(b.lines);
        }
        p = nl + 1;
    }
}

struct Queued {
    const VCFCache::Event* event;
    Block* block;
};

struct ContigQueue {
    // kBegin: its begin marker is still to come; kStarted: a record has been queued (a contig without one
    // writes no markers).
    enum { kBegin = 1, kPassed = 2, kFinished = 4, kStarted = 8 };
    std::string name;
    uint32_t next = 0;  // start of the next window to schedule
    int flags = kBegin;
    int32_t lastPos = INT32_MIN;
    std::deque<Queued> records;
};

struct Batch {
    enum { kFree, kQueued, kScored, kMarker };
    std::atomic<int> state{kFree};
    size_t contig = 0;
    uint32_t start = 0, end = 0;
    std::vector<const VCFCache::Event*> events;
    ScoredLines lines;
    std::future<void> done;
};

}  // namespace

void writeScoredLines(VCFWriter* writer, const ScoredLines& lines) {
    IOHandle* out = writer->getOutput();
    uint32_t from = 0;
    for (size_t i = 0; i < lines.lineEnds.size(); ++i) {
        const uint32_t to = lines.lineEnds[i];
        if (out->write(lines.text.data() + from, (int64_t)(to - from)) != (int64_t)(to - from))
            throw RuntimeError(std::string("Failed to write the output VCF: ") + out->strerror());
        writer->addIndexEntry(lines.spans[i].first, lines.spans[i].second);
        from = to;
    }
}

void VariantModelStreamer::run(IOHandle* input, VCFWriter* output, thread_coop* pool,
                               const std::vector<Scorer*>& scorers, const Settings& settings) {
    const int workers = (int)scorers.size();
    if (workers == 0) throw RuntimeError(name + ": no scorer");
    const uint32_t kContext = settings.context;
    const bool clamp = settings.clampStart;
    // A record's start and end as the windows count them.
    auto posOf = [clamp](const VCFCache::Event& e) -> int32_t { return clamp ? std::max(e.pos, 0) : e.pos; };
    auto endOf = [clamp](const VCFCache::Event& e) -> int32_t {
        return clamp ? std::max(e.end, std::max(e.pos, 0) + 1) : e.end;
    };
    // Full output blocks are compressed on the pool while this thread goes on writing.
    if (pool && pool->thread_count() > 1) output->setThreadCoop(pool);
    const int slots = std::max(1, settings.slots);
    const size_t blockSize = std::max<size_t>(settings.blockSize, 2);
    std::vector<Batch> ring((size_t)slots);
    size_t head = 0;
    std::deque<ContigQueue> contigs;
    size_t firstOpen = 0;
    std::set<std::string> seen;
    uint64_t lineBase = 0;  // lines of the blocks taken so far
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<Block*> freeBlocks;
    std::deque<Block*> parsing;  // blocks handed to the pool, in input order
    const size_t maxParsing = (size_t)std::max(2, pool ? pool->thread_count() : 1);

    auto newBlock = [&](size_t capacity) {
        Block* b = nullptr;
        if (!freeBlocks.empty()) {
            b = freeBlocks.back();
            freeBlocks.pop_back();
        } else {
            blocks.emplace_back(new Block());
            b = blocks.back().get();
        }
        if (b->text.size() < capacity) b->text.resize(capacity);
        b->used = 0;
        b->live = 0;
        return b;
    };
    auto drop = [&](const Queued& r) {
        if (--r.block->live == 0) freeBlocks.push_back(r.block);
    };
    auto release = [&](Batch& b) {
        ContigQueue& q = contigs[b.contig];
        if (b.end == 0xFFFFFFFFu && b.start == 0xFFFFFFFFu) {
            for (const Queued& r : q.records) drop(r);
            q.records.clear();
            return;
        }
        const int64_t keep = std::max<int64_t>((int64_t)b.end - kContext, 0);
        while (!q.records.empty() && (int64_t)endOf(*q.records.front().event) <= keep) {
            drop(q.records.front());
            q.records.pop_front();
        }
    };
    auto writeOut = [&](Batch& b) {
        if (b.state == Batch::kMarker) {
            if (b.start == 0 && b.end == 0) {
                output->beginContig(contigs[b.contig].name.c_str());
            } else {
                VCFWriter::Result result;
                output->endContig(result);
                if (result.ci) output->getIndex()->addContigIndex(result.ci);
                result.ci = nullptr;
            }
        } else {
            b.done.get();
            writeScoredLines(output, b.lines);
            b.lines.lineEnds.clear();
            b.lines.spans.clear();
            b.events.clear();
        }
        release(b);
        b.state = Batch::kFree;
    };
    // The head slot, free: the slots from the head on are written out up to the first one still scoring.
    auto obtainHead = [&]() -> Batch& {
        for (int k = 0; k < slots; ++k) {
            Batch& b = ring[(head + (size_t)k) % (size_t)slots];
            const int state = b.state;
            if (state == Batch::kFree) continue;
            if (state == Batch::kQueued && k != 0) break;
            writeOut(b);
        }
        return ring[head];
    };
    auto advance = [&]() { head = (head + 1) % (size_t)slots; };
    auto marker = [&](size_t contig, uint32_t at) {
        Batch& b = obtainHead();
        b.contig = contig;
        b.start = b.end = at;
        b.state = Batch::kMarker;
        advance();
    };
    Scorer* const* table = scorers.data();
    // Queues every window that has all its records; returns when more input is needed.
    auto schedule = [&]() {
        for (; firstOpen < contigs.size(); ++firstOpen) {
            ContigQueue& q = contigs[firstOpen];
            if ((q.flags & ContigQueue::kBegin) && (q.flags & ContigQueue::kStarted)) {
                marker(firstOpen, 0);
                q.flags &= ~ContigQueue::kBegin;
            }
            while (!q.records.empty()) {
                const uint64_t w = q.next;
                const VCFCache::Event& last = *q.records.back().event;
                const int32_t lastPos = posOf(last);
                const bool passed = q.flags & ContigQueue::kPassed;
                if (!passed && (uint64_t)lastPos < w + kWindow + kContext) return;
                if (w >= (uint64_t)std::max(endOf(last), lastPos)) break;
                // The window [w, e): kWindow bases, or up to its kWindowRecords-th record when that lies
                // further; the contig's last records all go to its last window.
                const auto from = std::partition_point(q.records.begin(), q.records.end(), [&](const Queued& r) {
                    return (int64_t)posOf(*r.event) < (int64_t)w;
                });
                const size_t ahead = (size_t)(q.records.end() - from);
                uint64_t e = w + kWindow;
                if (ahead >= kWindowRecords)
                    e = std::max<uint64_t>(e, (uint64_t)std::max(posOf(*from[kWindowRecords - 1].event), 0) + 1);
                else if (passed)
                    e = std::max<uint64_t>(e, (uint64_t)std::max(lastPos, 0) + 1);
                else
                    return;  // the window's last record has not arrived yet
                if (!passed && (uint64_t)lastPos < e + kContext) return;
                q.next = (uint32_t)e;
                const int64_t low = std::max<int64_t>((int64_t)w - kContext, 0);
                Batch& b = obtainHead();
                for (const Queued& r : q.records) {
                    if ((uint64_t)posOf(*r.event) >= e + kContext) break;
                    if ((int64_t)endOf(*r.event) > low) b.events.push_back(r.event);
                }
                if (b.events.empty()) continue;
                b.contig = firstOpen;
                b.start = (uint32_t)w;
                b.end = (uint32_t)e;
                b.state = Batch::kQueued;
                const std::string* contigName = &q.name;
                Batch* target = &b;
                b.done = thread_coop::submit(pool, [target, contigName, table, workers]() {
                    const int i = thread_coop::thread_index();
                    Scorer& s = *table[i >= 0 && i < workers ? i : 0];
                    // Formatting the lines here keeps the writing thread to copying bytes.
                    target->lines.clear();
                    s.score(*contigName, target->start, target->end, target->events, target->lines);
                    target->state = Batch::kScored;
                });
                advance();
            }
            if (!(q.flags & ContigQueue::kPassed)) return;
            if (q.flags & ContigQueue::kStarted) marker(firstOpen, 0xFFFFFFFFu);
            q.flags = ContigQueue::kFinished;
        }
    };
    // Queues the records of the oldest parsed block per contig, checking their order as they come.
    auto take = [&]() {
        Block& b = *parsing.front();
        parsing.pop_front();
        b.parsed.get();
        auto contigOf = [&](const char* contig, uint64_t line) -> ContigQueue& {
            if (contigs.empty() || contigs.back().name != contig) {
                if (!seen.insert(contig).second)
                    throw RuntimeError(name + ": Unsorted vcf input: contig " + contig + " comes back at line " +
                                       std::to_string(line));
                if (!contigs.empty()) contigs.back().flags |= ContigQueue::kPassed;
                contigs.emplace_back();
                contigs.back().name = contig;
            }
            return contigs.back();
        };
        for (size_t i = 0; i < b.events.size(); ++i) {
            const VCFCache::Event& e = b.events[i];
            const uint64_t line = lineBase + b.eventLines[i];
            ContigQueue& q = contigOf(e.chrom(), line);
            if (e.pos < q.lastPos)
                throw RuntimeError(name + ": Unsorted vcf input: line " + std::to_string(line) + " (" + q.name + ":" +
                                   std::to_string(e.pos + 1) + ") comes before its predecessor");
            q.lastPos = e.pos;
            if (admit && !admit(q.name, e)) continue;
            q.flags |= ContigQueue::kStarted;
            q.records.push_back(Queued{&e, &b});
            ++b.live;
        }
        if (b.badLine) {
            contigOf(b.badText, lineBase + b.badLine);
            throw RuntimeError(name + ": Corrupted vcf input");
        }
        lineBase += b.lines;
        if (b.live == 0) freeBlocks.push_back(&b);
    };

    try {
        Block* current = newBlock(blockSize);
        size_t filled = 0;
        // Hands the whole lines of the current block to the pool; the rest of the data starts the next block.
        auto handOver = [&](size_t used) {
            Block* b = current;
            b->used = used;
            const size_t rest = filled - used;
            current = newBlock(std::max(blockSize, 2 * rest));
            memcpy(current->text.data(), b->text.data() + used, rest);
            filled = rest;
            b->parsed = thread_coop::submit(pool, [b]() { parseBlock(*b); });
            parsing.push_back(b);
        };
        // The blocks already read are checked before an error that comes after them.
        auto takeAll = [&](bool scheduling) {
            while (!parsing.empty()) {
                take();
                if (scheduling) schedule();
            }
        };
        for (;;) {
            const int64_t n = input->read(current->text.data() + filled, (int64_t)(current->text.size() - filled));
            if (n < 0) {
                const std::string error = input->strerror();
                takeAll(false);
                throw RuntimeError(name + ": Error reading vcf: " + error);
            }
            if (n == 0) break;
            filled += (size_t)n;
            if (filled < current->text.size()) continue;
            const char* text = current->text.data();
            const char* nl = static_cast<const char*>(memrchr(text, '\n', filled));
            if (!nl) {
                // A line longer than a block is read whole.
                current->text.resize(2 * current->text.size());
                continue;
            }
            handOver((size_t)(nl + 1 - text));
            while (parsing.size() > maxParsing) {
                take();
                schedule();
            }
        }
        if (filled > 0) {
            const char* text = current->text.data();
            const char* nl = static_cast<const char*>(memrchr(text, '\n', filled));
            const size_t used = nl ? (size_t)(nl + 1 - text) : 0;
            if (used < filled) {
                if (used > 0) handOver(used);
                takeAll(false);
                throw RuntimeError(name + ": Truncated vcf input");
            }
            handOver(used);
        }
        takeAll(true);
        if (!contigs.empty()) contigs.back().flags |= ContigQueue::kPassed;
        schedule();
        for (int k = 0; k < slots; ++k) {
            Batch& b = ring[(head + (size_t)k) % (size_t)slots];
            if (b.state != Batch::kFree) writeOut(b);
        }
    } catch (...) {
        // No task may outlive the blocks and batches it writes to.
        for (Block* b : parsing)
            if (b->parsed.valid()) b->parsed.wait();
        for (Batch& b : ring)
            if (b.done.valid()) b.done.wait();
        throw;
    }
}
