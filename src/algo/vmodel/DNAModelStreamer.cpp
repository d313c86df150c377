#include "algo/vmodel/DNAModelStreamer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <set>

#include "base/Exception.h"
#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/POSIXIOHandle.h"
#include "base/thread_coop.h"
#include "readdata/index/GenomeIndex.h"

namespace {

constexpr uint32_t kWindow = 10000;
constexpr uint32_t kContext = 1000;
constexpr size_t kReadSize = 1 << 20;

// One record line, parsed in place; its text never moves while the record is queued.
struct Line {
    std::string text;
    VCFCache::Event event;
};

struct ContigQueue {
    enum { kBegin = 1, kPassed = 2, kFinished = 4 };
    std::string name;
    uint32_t next = 0;  // start of the next window to schedule
    int flags = kBegin;
    int32_t lastPos = INT32_MIN;
    std::deque<Line> records;
};

struct Batch {
    enum { kFree, kQueued, kPredicted, kMarker };
    std::atomic<int> state{kFree};
    size_t contig = 0;
    uint32_t start = 0, end = 0;
    std::vector<const VCFCache::Event*> events;
    std::vector<DNAModelApply::Prediction> predictions;
    DNAModelApply::Predictor::Formatted lines;
    std::future<void> done;
};

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

DNAModelApply::Streamer::Streamer(const std::string& in, const std::string& out, const std::string& modelPath,
                                  const std::string& algoName, const std::string& commandLine)
    : name(algoName), inputName(in) {
    IOHandle* handle = nullptr;
    if (in.empty()) {
        handle = new POSIXIOHandle(0, false, false);
    } else if (in[0] == '&') {
        handle = new POSIXIOHandle((int)strtol(in.c_str() + 1, nullptr, 10), false, true);
    } else {
        handle = IOHandle::create(in.c_str(), "r");
        if (!handle) throw RuntimeError(name + ": Failed to open vcf file " + in + ": " + strerror(errno));
    }
    if (endsWith(in, ".gz")) handle = new BGZFHandle(handle, -1, "r");
    input.reset(handle);
    if (!header.read(input.get()))
        throw RuntimeError(name + ": Failed to load vcf header: " +
                           (input->error() ? std::string(input->strerror()) : std::string("incomplete")));
    model.load(modelPath, header, name);
    addHeaderLines(header, model, name, commandLine);
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.wideBins = model.gvcf ? 1 : 0;
    output.reset(new VCFWriter(name, param));
    output->open(out);
    output->writeHeader(header);
}

DNAModelApply::Streamer::~Streamer() {
    if (output) output->close();
    output.reset();
    input.reset();
}

void DNAModelApply::Streamer::run(thread_coop* pool, int slots) {
    const int workers = std::max(1, pool ? pool->thread_count() : 1);
    std::vector<std::unique_ptr<Predictor>> predictors;
    std::vector<Predictor*> predictorTable;
    for (int i = 0; i < workers; ++i) {
        predictors.emplace_back(new Predictor(&name, &header, &model));
        predictorTable.push_back(predictors.back().get());
    }
    slots = std::max(1, slots);
    std::vector<Batch> ring((size_t)slots);
    size_t head = 0;
    std::deque<ContigQueue> contigs;
    size_t firstOpen = 0;
    std::set<std::string> seen;
    uint64_t lineNumber = 0;
    bool first = true;

    auto release = [&](Batch& b) {
        ContigQueue& q = contigs[b.contig];
        if (b.end == 0xFFFFFFFFu && b.start == 0xFFFFFFFFu) {
            q.records.clear();
            return;
        }
        const int64_t keep = std::max<int64_t>((int64_t)b.end - kContext, 0);
        while (!q.records.empty() && (int64_t)q.records.front().event.end <= keep) q.records.pop_front();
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
            Predictor::writeFormatted(output.get(), b.lines);
            b.lines = Predictor::Formatted();
            b.events.clear();
            b.predictions.clear();
        }
        release(b);
        b.state = Batch::kFree;
    };
    // The head slot, free: the slots from the head on are written out up to the first one still predicting.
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
    // Queues every window that has all its records; false when more input is needed.
    auto schedule = [&]() {
        for (; firstOpen < contigs.size(); ++firstOpen) {
            ContigQueue& q = contigs[firstOpen];
            if (q.flags & ContigQueue::kBegin) {
                marker(firstOpen, 0);
                q.flags &= ~ContigQueue::kBegin;
            }
            while (!q.records.empty()) {
                const uint64_t w = q.next;
                const VCFCache::Event& last = q.records.back().event;
                if ((uint64_t)last.pos < w + kWindow + kContext && !(q.flags & ContigQueue::kPassed)) return;
                if (w >= (uint64_t)std::max(last.end, last.pos)) break;
                q.next = (uint32_t)(w + kWindow);
                const int64_t low = std::max<int64_t>((int64_t)w - kContext, 0);
                Batch& b = obtainHead();
                for (const Line& l : q.records) {
                    if ((uint64_t)l.event.pos >= w + kWindow + kContext) break;
                    if ((int64_t)l.event.end > low) b.events.push_back(&l.event);
                }
                if (b.events.empty()) continue;
                b.contig = firstOpen;
                b.start = (uint32_t)w;
                b.end = (uint32_t)(w + kWindow);
                b.state = Batch::kQueued;
                const std::string* contigName = &q.name;
                Predictor* const* table = predictorTable.data();
                Batch* target = &b;
                b.done = thread_coop::submit(pool, [target, contigName, table, workers]() {
                    const int i = thread_coop::thread_index();
                    const Predictor& p = *table[i >= 0 && i < workers ? i : 0];
                    p.predict(*contigName, target->start, target->end, target->events, target->predictions);
                    // Formatting the lines here keeps the writing thread to copying bytes.
                    p.formatRecords(target->events, target->predictions, target->lines);
                    target->state = Batch::kPredicted;
                });
                advance();
            }
            if (!(q.flags & ContigQueue::kPassed)) return;
            marker(firstOpen, 0xFFFFFFFFu);
            q.flags = ContigQueue::kFinished;
        }
    };
    auto addLine = [&](const char* text, size_t length) {
        ++lineNumber;
        if (length > 0 && text[0] == '#') return;
        const char* tab = static_cast<const char*>(memchr(text, '\t', length));
        const std::string contig(text, tab ? (size_t)(tab - text) : length);
        if (contigs.empty() || contigs.back().name != contig) {
            if (!seen.insert(contig).second)
                throw RuntimeError(name + ": Unsorted vcf input: contig " + contig + " comes back at line " +
                                   std::to_string(lineNumber));
            if (!contigs.empty()) contigs.back().flags |= ContigQueue::kPassed;
            contigs.emplace_back();
            contigs.back().name = contig;
        }
        ContigQueue& q = contigs.back();
        q.records.emplace_back();
        Line& l = q.records.back();
        l.text.assign(text, length);
        if (VCFCache::Event::parse(l.event, l.text.data()) != 0) throw RuntimeError(name + ": Corrupted vcf input");
        if (l.event.pos < q.lastPos)
            throw RuntimeError(name + ": Unsorted vcf input: line " + std::to_string(lineNumber) + " (" + contig +
                               ":" + std::to_string(l.event.pos + 1) + ") comes before its predecessor");
        q.lastPos = l.event.pos;
        if (first) {
            model.ploidy = recordPloidy(l.event, header, name);
            first = false;
        }
    };

    try {
        std::vector<char> buffer(kReadSize);
        std::string partial;
        for (;;) {
            const int64_t n = input->read(buffer.data(), (int64_t)buffer.size());
            if (n < 0) throw RuntimeError(name + ": Error reading vcf: " + input->strerror());
            if (n == 0) {
                if (!partial.empty()) throw RuntimeError(name + ": Truncated vcf input");
                if (!contigs.empty()) contigs.back().flags |= ContigQueue::kPassed;
                schedule();
                break;
            }
            const char* p = buffer.data();
            const char* end = p + n;
            while (p < end) {
                const char* nl = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
                if (!nl) {
                    partial.append(p, (size_t)(end - p));
                    break;
                }
                if (!partial.empty()) {
                    partial.append(p, (size_t)(nl - p));
                    addLine(partial.data(), partial.size());
                    partial.clear();
                } else {
                    addLine(p, (size_t)(nl - p));
                }
                p = nl + 1;
            }
            schedule();
        }
        for (int k = 0; k < slots; ++k) {
            Batch& b = ring[(head + (size_t)k) % (size_t)slots];
            if (b.state != Batch::kFree) writeOut(b);
        }
    } catch (...) {
        // No task may outlive the batches it writes to.
        for (Batch& b : ring)
            if (b.done.valid()) b.done.wait();
        throw;
    }
}
