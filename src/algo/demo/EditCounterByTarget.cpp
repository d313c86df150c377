/*
 * Counts, for each target name, the distinct read names seen in its regions and how many of them
 * show an edit, and writes one tab-separated row per name. The constructor parses the options,
 * loads the targets, clips them to the requested intervals and sorts them, all before an engine
 * takes pointers to these tables. In an engine, init() widens the piece's range to fit its
 * targets, exec() picks the targets that end within the current step, and count() tallies one
 * target into the engine's own table. done() hands that table over as a result, merge() adds it to
 * the algo's totals, and close() writes them out.
 */
#include "algo/demo/EditCounterByTarget.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "base/StringUtil.h"

// The cast through int8_t makes bytes above 127 count as negative on every platform, whether plain
// char is signed or not. Overflow wraps modulo 2^64, which is well defined for unsigned
// arithmetic.
uint64_t readNameHash(const char* name) {
    uint64_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131 + (uint64_t)(int64_t)(int8_t)*p;
    return h;
}

namespace {

// The position in this table is the index that the constructor's switch tests, so a new or moved
// row needs its case changed as well.
const Option kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 6)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to consider (default: 10)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, "List of samples (default: empty to include all)"},
    {"target_list", 1, 0, "List of edit target regions (required)"},
    {nullptr, 0, 0, nullptr},
};

// Hashes a view by the same formula as readNameHash, without needing a terminating zero. Two names
// with equal hashes stay separate in the set, because it still compares the characters.
struct NameHash {
    size_t operator()(std::string_view s) const {
        uint64_t h = 0;
        for (char c : s) h = h * 131 + (uint64_t)(int64_t)(int8_t)c;
        return (size_t)h;
    }
};
using NameSet = std::unordered_set<std::string_view, NameHash>;

// A read without a read group gets -1, which count() rejects when samples were selected and
// accepts otherwise.
int sampleOf(const Read* r) { return r->rg ? r->rg->sampleIndex : -1; }

}  // namespace

// A quality option: a whole base-10 number in 0..255, else the option's own message.
int parseEditQuality(const std::string& algo, const char* option, const char* text) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would reject
    // a good number. An empty text leaves end at text, and "30x" leaves it at the x; both are
    // refused. The upper bound of 255 lets count() narrow the base quality to uint8_t without
    // loss.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 255)
        throw InvalidArgument(algo + ": invalid " + option + " " + text);
    return (int)v;
}

EditCounterByTarget::EditCounterByTarget(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    OptionTable table(kOptions);
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        fprintf(stderr, "  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output\n\n",
                name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    std::vector<std::string> requested;
    bool haveTargets = false;
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const char* v = optarg;
        switch (index) {
            case 0: param.minBaseQual = parseEditQuality(name, "min_base_qual", v); break;
            case 1: param.minMapQual = parseEditQuality(name, "min_map_qual", v); break;
            case 2: param.readFlagMask = parseReadFlagMask(param.readFlagMask, v, param.fixedFlagBits); break;
            case 3:
                // Names add up over repeated sample options, whereas a repeated target_list
                // replaces the earlier path.
                for (std::string& s : splitKeepEmpty(v, ',')) requested.push_back(std::move(s));
                break;
            case 4: targetPath = v; haveTargets = true; break;
            default: throw InvalidArgument(name + ": invalid option");
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (!haveTargets) throw InvalidArgument(name + ": no target list specified");
    if (!targetList.load(targetPath.c_str()))
        throw RuntimeError(name + ": failed to open target list file " + targetPath);
    if (!targetList.getTargetMap(targets)) throw RuntimeError(name + ": invalid target list file " + targetPath);
    // Clipping must come before the sort, since it can break the order. With regions 100-150 and
    // 300-350, targets 100-400 and 120-200 become 100-150, 300-350 and 120-150.
    if (ctx.intervals && !ctx.intervals->empty()) clipTargets();
    // The engines walk each contig's targets by start; a list in any other order would lose targets.
    for (auto& [contig, list] : targets)
        std::stable_sort(list.begin(), list.end(), [](const IntervalList::Target& a, const IntervalList::Target& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
    if (!requested.empty()) {
        const std::vector<const char*>& inputs = ctx.reads->samples();
        std::map<std::string, int> ids;
        // emplace keeps the first index if two inputs have the same name.
        for (size_t i = 0; i < inputs.size(); ++i) ids.emplace(inputs[i] ? inputs[i] : "", (int)i);
        // The bits are sized only when samples were requested; an empty vector means that all
        // reads are accepted.
        sampleBits.assign(inputs.size(), false);
        // Errors are counted rather than thrown at once, so that one run reports each bad name.
        int errors = 0;
        for (const std::string& s : requested) {
            auto f = ids.find(s);
            if (f == ids.end()) {
                fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
                ++errors;
            } else if (sampleBits[(size_t)f->second]) {
                fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
                ++errors;
            } else {
                sampleBits[(size_t)f->second] = true;
            }
        }
        if (errors) throw InvalidArgument(name + ": invalid sample list");
    }
}

// Cuts each target into its overlaps with the regions of its contig; the pieces keep the target's
// name, so their counts end in the same row. Target 100-200 with regions 90-120 and 150-160 gives
// 100-120 and 150-160. The early break relies on the regions being in order of start.
void EditCounterByTarget::clipTargets() {
    RegionMap regions;
    ctx->intervals->toMap(regions);
    for (auto& [contig, list] : targets) {
        auto f = regions.find(contig);
        if (f == regions.end()) continue;
        std::vector<IntervalList::Target> clipped;
        for (IntervalList::Target t : list) {
            for (const RegionSpec& r : f->second) {
                if (t.start >= r.end) continue;
                if (r.start >= t.end) break;
                IntervalList::Target piece = t;
                piece.start = std::max(t.start, r.start);
                piece.end = std::min(t.end, r.end);
                clipped.push_back(piece);
                // Moving the start past the piece keeps overlapping regions from yielding the same
                // bases twice: after 90-120, region 110-130 adds only 120-130.
                t.start = piece.end;
            }
        }
        list.swap(clipped);
    }
}

// The file is still open here only if close() did not get to it, for instance after an error
// elsewhere; no rows are written in that case.
EditCounterByTarget::~EditCounterByTarget() {
    if (output) fclose(output);
}

void EditCounterByTarget::init() {
    output = OutputFiles::openOutput(outputPath, "w");
    if (!output)
        throw RuntimeError(name + ": Failed to open output file " + outputPath + ", " + strerror(errno));
}

void EditCounterByTarget::close() {
    if (!output) return;
    for (const auto& [target, c] : counts)
        fprintf(output, "%s\t%lu\t%lu\n", target.c_str(), (unsigned long)c.reads, (unsigned long)c.edited);
    bool failed = fflush(output) != 0 || ferror(output);
    // errno is saved before fclose, which may overwrite it. The file is closed even after a failed
    // flush, and clearing the pointer keeps the destructor from closing it again.
    int err = errno;
    failed = (fclose(output) != 0) || failed;
    if (!failed) err = 0; else if (!err) err = errno;
    output = nullptr;
    if (failed) {
        // A partly written table is removed, so that it can't be taken for a complete result.
        OutputFiles::removeOutput(outputPath);
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(),
                                       strerror(err ? err : EIO)));
    }
}

void EditCounterByTarget::merge(const Shard&, Algo::Result* base) {
    // Takes ownership first, so the result is freed even when it is of another type and ignored.
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (!r) return;
    for (const auto& [target, c] : r->counts) {
        // A name not seen before starts from a new entry; targets with the same name, from one
        // piece or several, are summed.
        Counts& mine = counts[target];
        mine.reads += c.reads;
        mine.edited += c.edited;
    }
}

Algo::Engine* EditCounterByTarget::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void EditCounterByTarget::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    outputs.push_back(outputPath);
    inputs.push_back(targetPath);
}

uint32_t EditCounterByTarget::pieceLengthHint(uint64_t workBases) const {
    // For example, 64,000,000 bases give pieces of 500,000, while 100,000 bases would give 781 and
    // are raised to 5000.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 5000, 1000000);
}

EditCounterByTarget::Engine::Engine(const AlgoContext& ctx, EditCounterByTarget& algo)
    : Algo::Engine(ctx, algo), param_(&algo.param), sampleBits_(&algo.sampleBits), targets_(&algo.targets) {}

void EditCounterByTarget::Engine::init() {
    Algo::Engine::init();
    const Locus ps = ctx->shard.start, pe = ctx->shard.end;
    // With no target to serve, the range stays empty at the piece's end.
    start = end = pe;
    auto f = targets_->find(ctx->shard.contig ? ctx->shard.contig : "");
    if (f == targets_->end()) return;
    for (const IntervalList::Target& t : f->second) {
        // Targets that reach into the piece from before it are finished here: their reads are needed from
        // their start, so that a piece border does not lose the reads covering only the earlier part.
        if (t.start < ps) {
            if (t.end > ps) start = std::min(start, (Locus)t.start);
            continue;
        }
        if (t.start >= pe) break;
        start = std::min(start, (Locus)t.start);
        end = std::max(end, (Locus)t.end);
    }
}

// Counts the targets with a < t.end <= b, so that over adjoining steps a target is counted once,
// in the step that holds its end. Target 100-200 is left pending by exec(0, 150), which lowers
// start to 100, and is counted by exec(150, 300). Afterwards start is the lowest start of the
// pending targets, or end if there are none.
void EditCounterByTarget::Engine::exec(Locus a, Locus b) {
    start = end;
    auto f = targets_->find(ctx->shard.contig ? ctx->shard.contig : "");
    if (f == targets_->end()) return;
    for (const IntervalList::Target& t : f->second) {
        if (t.end > a) {
            if (t.end > b)
                start = std::min(start, (Locus)t.start);
            else
                count(t);
        }
        // Tested after the body, so the first target beyond the step can still lower start; later
        // ones begin no earlier, thanks to the sort.
        if (t.start >= b) break;
    }
}

void EditCounterByTarget::Engine::count(const IntervalList::Target& t) {
    static TimerStats* const fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const countTimer = getTimer("count");
    if (t.end <= t.start) return;
    int n;
    {
        ScopedTimer timer(fetchRefTimer);
        ref_.resize(t.end - t.start);
        n = ctx->reference->fetch(t.contig, t.start, t.end, ref_.data());
    }
    if (n <= 0) return;
    // The reference may return fewer bases than asked for, so the end is taken from n and ref_ is
    // not read past what was filled.
    const uint32_t s = t.start, e = t.start + (uint32_t)n;
    std::list<Read*> reads;
    {
        ScopedTimer timer(fetchTimer);
        if (ctx->reads) ctx->reads->getReads(s, e, param_->readFlagMask, reads);
        for (auto it = reads.begin(); it != reads.end();) {
            const Read* r = *it;
            int sn = sampleOf(r);
            // Both tests only mark the read; the erase below returns the next iterator, which
            // keeps the loop valid while it removes entries.
            bool drop = r->mapq < param_->minMapQual;
            if (!sampleBits_->empty() && (sn < 0 || (size_t)sn >= sampleBits_->size() || !(*sampleBits_)[(size_t)sn]))
                drop = true;
            it = drop ? reads.erase(it) : std::next(it);
        }
    }
    ScopedTimer timer(countTimer);
    std::vector<ReadClip> clips;
    makeReadClips(s, e, (uint8_t)param_->minBaseQual, reads, clips, param_->readClipFlags);
    // The sets hold views into the reads' own names, not copies, so the reads must outlive them.
    // Mates share a name and count once, as edited if either one is.
    NameSet all, edited;
    for (const ReadClip& c : clips) {
        const Read* r = c.read;
        std::string_view nm(r->name ? r->name : "");
        // Unequal lengths on read and reference mean an insertion or a deletion: 50 read bases
        // over 48 loci make the read edited without looking at its bases.
        if ((int64_t)(c.eoff - c.soff) != (int64_t)c.eloc - (int64_t)c.sloc) {
            edited.insert(nm);
        } else {
            const char* bases = r->getBases();
            const uint8_t* quals = r->getQuals();
            for (int o = c.soff; o < c.eoff; ++o) {
                if (quals[o] < param_->minBaseQual) continue;
                // With equal lengths, offset and locus advance together: for soff 5 and sloc 1000,
                // offset 8 lies at 1003. The range test must precede the lookup in ref_.
                int64_t p = (int64_t)c.sloc + (o - c.soff);
                if (p < (int64_t)s || p >= (int64_t)e) continue;
                if (bases[o] != ref_[(size_t)(p - s)]) {
                    edited.insert(nm);
                    break;
                }
            }
        }
        all.insert(nm);
    }
    // Returning before the lookup matters, because counts_[t.name] would create an entry and give
    // a target without reads a row of zeros.
    if (all.empty()) return;
    Counts& c = counts_[t.name];
    // Names are distinct within one target interval only; a name found in two intervals of the
    // same target name adds one for each.
    c.reads += all.size();
    c.edited += edited.size();
}

Algo::Result* EditCounterByTarget::Engine::done() {
    auto* r = new Result;
    // The swap passes the table on without copying it and leaves the engine's own empty, so no
    // count is handed over twice. The result belongs to the receiver, and merge() deletes it.
    r->counts.swap(counts_);
    counts_.clear();
    return r;
}

static TemplateAlgoBuilder<EditCounterByTarget> editCounterByTargetBuilder("EditCounterByTarget", "Metrics");
