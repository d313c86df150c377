/*
 * Drives local realignment: the algo object validates options once, and each engine walks its
 * piece in steps. In each step exec marks loci in the new stretch, groups them into targets,
 * fetches reads and passes them to the mate fixer, either unchanged through emit or through
 * realignTarget. The last target may stay in events for the next step, because reads that reach it
 * can lie past the current stretch. Steps are tied together by start, createdUpTo, events and
 * lastOutputRead, so init must run first and exec must then be called in rising coordinate order.
 * The final step drains both the read list and the fixer.
 */
#include "algo/readwriter/Realigner.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/Switches.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

using realign::AlignedRead;

// Bits tested here: 1 each read handed on, 2 read lists of a target, 4 target ranges, 8 loci and
// events, 16 single marks, 32 the mate fixer's debug file, 64 exec bounds, 128 state after exec.
// Bits add up, so 5 prints targets and emitted reads.
int realignDebugLevel = 0;

namespace {

const char kAlgoName[] = "Realigner";

// Entries without a short letter come back from the parser as 0 and are told apart by their table
// index, so parseOptions compares names and does not depend on the order of the rows.
const Option kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The whole text must be a number: empty text leaves end at v, and "10k" stops at 'k', so both
// throw. errno is cleared first because strtol sets it on overflow but does not reset it. The
// explicit int32 limits matter where long has 64 bits.
int32_t parseInteger(const std::string& algo, const char* option, const char* v, long lo = INT32_MIN) {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(v, &end, 10);
    if (end == v || *end || errno || n < lo || n > INT32_MAX || n < INT32_MIN)
        throw InvalidArgument(algo + ": invalid " + option + " " + v);
    return int32_t(n);
}

// The comparison is exact and case-sensitive; a read group without a platform counts as an
// ordinary one.
bool specialPlatform(const char* pl) {
    return pl && (strcmp(pl, "454") == 0 || strcmp(pl, "LS454") == 0 || strcmp(pl, "IONTORRENT") == 0);
}

// The largest move a realignment may make, and the emission margin is twice this.
constexpr int kMaxShift = 200;
constexpr int kMaxBuffered = 150000;
// Counts the reads gathered for one target, cleanable or not. A target that reaches it is passed
// through without realignment, which bounds the cost of very deep regions.
constexpr size_t kMaxTargetReads = 20000;

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Realigner

Realigner::Realigner(const AlgoContext& ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argc > 0 && argv[0] ? argv[0] : kAlgoName) {
    commandLine = makeCommandLine(ctx.command_line, argc, argv);
    // When usage is printed, the options stay unparsed and the fields keep their defaults, so no
    // output path or reference is demanded.
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] output.bam\n\n", kOptions))
        return;
    try {
        parseOptions(argc, argv);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so caches already
        // opened have to be freed here.
        for (VCFCache* c : knownCaches) delete c;
        knownCaches.clear();
        throw;
    }
}

void Realigner::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    std::string intervalPath;
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        const char* v = optarg ? optarg : "";
        if (c == 'k') {
            // The contig check needs the reference; without one it is skipped, and the missing
            // reference is reported after the option loop.
            if (ctx->reference && !checkVcfContigs(ctx->reference, v, false))
                throw InvalidArgument(name + ": Contigs in vcf " + v + " are not compatible with reference");
            knownSites.push_back(v);
            continue;
        }
        if (c != 0) throw InvalidArgument("Realigner: unknown option");
        const std::string opt = table.entry(size_t(index)).name;
        if (opt == "chunk_size") {
            chunkSize = parseInteger(name, "chunk_size", v);
        } else if (opt == "bam_compression") {
            OptionTable::parseInt(name.c_str(), "bam_compression", v, 0, 9);
            writeOptions["bam_compression"] = v;
        } else if (opt == "output_format") {
            outputFormat = v;
        } else if (opt == "cram_write_options") {
            splitToMap(v, ",", "=", writeOptions);
        } else if (opt == "interval_list") {
            intervalPath = v;
        } else if (opt == "max_isize_for_matefix") {
            maxIsizeForMatefix = parseInteger(name, "max_isize_for_matefix", v, 0);
        }
    }
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument("Realigner: missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx->reference && !ctx->reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    outputPath = argv[optind];
    modes |= 1u << AlgoContext::kShardedTraversal;

    if (!intervalPath.empty()) {
        IntervalList list;
        if (!list.load(intervalPath.c_str())) throw RuntimeError(name + ": Failed to load interval list " + intervalPath);
        // Merging leaves disjoint intervals, which suits createTargets: its cursor only moves
        // forward through them.
        list.mergeOverlaps();
        std::vector<Contig> contigs;
        ctx->reference->getContigs(contigs);
        if (list.matchContigs(contigs) < 1)
            throw RuntimeError(name + ": the contigs in target list don't match the reference");
        useIntervals = true;
        list.toMap(targetIntervals);
    }
    for (const std::string& path : knownSites) knownCaches.push_back(new VCFCache(path));

    // The presence of the switch, whatever its value, also lifts the refusal of an
    // interval-restricted run.
    const auto& level = startupSwitches().dbglevel;
    if (level)
        realignDebugLevel = int(strtol(level->c_str(), nullptr, 10));
    else if (ctx->intervals)
        throw InvalidArgument(name + ": interval is not supported");

    // Reads of 454 and Ion Torrent runs are not realigned. An input without read groups is realigned.
    const ReadFileHeader* header = ctx->reads->getHeader();
    // Starts as "realign nothing" when read groups exist, and the first ordinary platform clears
    // it. With groups 454 and ILLUMINA, noClean ends false and checkPlatform true, so cleanable
    // decides read by read; with 454 alone, noClean stays true.
    noClean = header && !header->readGroups.empty();
    checkPlatform = false;
    if (header)
        for (const ReadGroup* rg : header->readGroups) {
            if (specialPlatform(rg->pl))
                checkPlatform = true;
            else
                noClean = false;
        }
}

Realigner::~Realigner() {
    for (VCFCache* c : knownCaches) delete c;
}

Algo::Engine* Realigner::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// ---------------------------------------------------------------------------------------------------------------
// Events

Realigner::Event::Event(const char* c, uint32_t ls, uint32_t le, int fp, int t)
    : contig(c), locStart(ls), locStop(le), farestPos(fp), type(t) {
    // Event types use bit 2 for an indel and bit 1 for a point, the reverse of the LocusMark
    // flags. A lone point leaves start at -1, so it is not a valid target until absorb adds an
    // indel or a nearby point.
    if (t & 2) {
        start = int(ls);
        stop = int(le);
    }
    if (t & 1) points.push_back(int(ls));
}

// Merges a later locus into this event. Callers pass loci in rising order, which is why stop can
// simply be overwritten for an indel.
void Realigner::Event::absorb(const Event& e) {
    if (e.type & 2) {
        if (start == -1) start = e.start;
        stop = e.stop;
        farestPos = e.farestPos;
    }
    if (e.type & 1) {
        const int p = e.points.empty() ? int(e.locStart) : e.points.front();
        // Two points at most 9 bases apart form a target even without an indel. Points 100 and 108
        // give start 100 and stop 108; a further point at 110 moves stop to 110. A point farther
        // away is remembered but widens nothing.
        if (!points.empty() && p - points.back() <= 9) {
            farestPos = e.farestPos;
            stop = std::max(stop, p);
            start = start == -1 ? points.back() : std::min(start, points.back());
        }
        points.push_back(p);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Engine

Realigner::Engine::Engine(const AlgoContext& ctx, Realigner& algo)
    : ReadWriterAlgo::Engine(ctx, algo),
      mateFixer(&ctx, chunkWriter, algo.maxIsizeForMatefix, kMaxShift, kMaxBuffered),
      chunkSize(algo.chunkSize),
      noClean(algo.noClean),
      checkPlatform(algo.checkPlatform),
      maxIsizeForMatefix(algo.maxIsizeForMatefix),
      useIntervals(algo.useIntervals),
      targetIntervals(&algo.targetIntervals) {
    // Each engine loads and moves its own clone, so engines on different threads do not share a
    // cache position.
    for (VCFCache* c : algo.knownCaches) knownCaches.push_back(c->clone());
}

Realigner::Engine::~Engine() {
    mateFixer.reset(0);
    for (VCFCache* c : knownCaches) delete c;
}

void Realigner::Engine::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    ReadWriterAlgo::Engine::init();
    // With the default insert limit of 3000, each side grows by 3500: a piece 100000-200000 is
    // walked as 96500-203500. The sums use 64 bits so that they cannot wrap around before being
    // clamped.
    const int64_t widen = int64_t(maxIsizeForMatefix) + 500;
    start = Locus(std::max<int64_t>(0, int64_t(start) - widen));
    int64_t e = int64_t(end) + widen;
    if (ctx->contig) e = std::min<int64_t>(e, ctx->contig->length);
    // Clamping to the contig length must not pull the end below the one set by the base class.
    end = Locus(std::max<int64_t>(e, end));
    createdUpTo = start;
    lastOutputRead = nullptr;
    events.clear();
    for (VCFCache* c : knownCaches) c->setContig(ctx->shard.contig);
    mateFixer.debugFile = (realignDebugLevel & 32) ? stderr : nullptr;
    mateFixer.reset(int32_t(start));
    // The last piece of a whole contig also writes the records placed at or after the contig's end.
    mateFixer.pieceEnd = readFetchEnd(*ctx, ctx->shard.end) > ctx->shard.end ? UINT32_MAX : ctx->shard.end;
    intervalCursor = 0;
    // Stays null when intervals are in use but this contig has none; createTargets then returns at
    // once, and the reads still pass through unchanged.
    contigIntervals = nullptr;
    if (useIntervals) {
        auto it = targetIntervals->find(ctx->shard.contig ? ctx->shard.contig : "");
        if (it != targetIntervals->end()) contigIntervals = &it->second;
    }
}

void Realigner::Engine::exec(Locus b, Locus c) {
    static TimerStats* const vcfTimer = getTimer("vcfadvance");
    static TimerStats* const targetTimer = getTimer("execCreateTarget");
    static TimerStats* const fetchTimer = getTimer("readfetch");
    static TimerStats* const alignTimer = getTimer("execTargetAlign");
    // The step that reaches the piece's end is stretched over the right-hand context, so targets
    // and mates crossing the border are seen whole.
    if (c == ctx->shard.end) c = end;
    const bool last = c == end;
    {
        ScopedTimer t(vcfTimer);
        for (VCFCache* cache : knownCaches) cache->load(start, c);
    }
    {
        ScopedTimer t(targetTimer);
        // Starting from createdUpTo, not start, marks each locus once even though start may lag
        // far behind for fetching reads again.
        createTargets(createdUpTo, c);
        createdUpTo = c;
    }
    // The fetch goes back to the position of the last read handed on, because emit has to find
    // that read in the new list to know where to resume.
    const Locus s = std::max<Locus>(start, lastOutputRead ? lastOutputRead->pos : 0);
    if (realignDebugLevel & 64) fprintf(stderr, "s = %u e = %u s_ = %u \n", b, c, s);
    std::list<Read*> reads;
    {
        ScopedTimer t(fetchTimer);
        const Locus fetchEnd = last ? std::max<Locus>(c, readFetchEnd(*ctx, ctx->shard.end)) : c;
        ctx->reads->getReads(s, fetchEnd, static_cast<Realigner*>(algo)->readMask, reads);
    }
    {
        ScopedTimer t(alignTimer);
        if (events.empty()) {
            emit(c, reads);
        } else {
            // Events before the last are complete, since a new one is opened only at or past the
            // farestPos of its predecessor. The last one can still grow, so it is handled
            // separately.
            Event target = events.back();
            events.pop_back();
            std::vector<Event> before;
            before.swap(events);
            for (const Event& t2 : before) {
                // Reads ending by the anchor go out first. This call also puts lastOutputRead at
                // the front of the list, which realignTarget relies on.
                emit(t2.anchor(), reads);
                realignTarget(t2, reads);
            }
            emit(target.anchor(), reads);
            // A target is ready once the stretch covers the farthest end of the reads over it.
            // With farestPos 10150 and c 10000 it waits for the next step, unless this is the last
            // one.
            if (last || target.farestPos < 1 || Locus(target.farestPos) <= c) {
                realignTarget(target, reads);
                emit(c, reads);
            } else {
                events.push_back(target);
                // An event that is not a valid target need not hold reads back, while a valid one
                // blocks everything past its anchor until it is realigned.
                if (!target.validTarget()) emit(c, reads);
            }
        }
        if (last) {
            emit(UINT32_MAX, reads);
            mateFixer.flushAll();
        }
    }
    // The next start is the smallest position still needed, and never moves backwards. With c
    // 20000, a waiting anchor of 19900, the last read at 19850 and lastMateFixLoc 19400, it
    // becomes 19400.
    const Locus f = start;
    int64_t n = c;
    if (!events.empty() && events.back().anchor() > 0 && events.back().validTarget()) n = events.back().anchor();
    if (lastOutputRead) n = std::max<int64_t>(f, std::min<int64_t>(n, lastOutputRead->pos));
    n = std::max<int64_t>(f, std::min<int64_t>(n, mateFixer.lastMateFixLoc));
    if (realignDebugLevel & 128)
        fprintf(stderr, "after exec %u, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu\n", b,
                lastOutputRead ? int(lastOutputRead->pos) : -1, mateFixer.lastMateFixLoc, int(n),
                (unsigned long)reads.size());
    start = Locus(n);
}

// Hands on reads in list order while they end at or before p, and stops at the first that reaches
// further, even if later ones are shorter. With p 1000, a read ending at 1000 goes out; one ending
// at 1050 holds back all behind it.
void Realigner::Engine::emit(Locus p, std::list<Read*>& reads) {
    auto it = reads.begin();
    if (lastOutputRead) {
        // The search compares pointers, so it depends on the read cache returning the same object
        // for a read on each fetch. If the read is not found, the resume point is unknown and the
        // list is dropped, which avoids handing reads on twice.
        auto held = std::find(reads.begin(), reads.end(), lastOutputRead);
        if (held == reads.end()) {
            reads.clear();
            return;
        }
        reads.erase(reads.begin(), held);
        it = std::next(reads.begin());
    }
    while (it != reads.end()) {
        Read* r = *it;
        if (r->end > p) break;
        // Drops the reads before r but keeps r itself at the front, as the marker from which the
        // next emit or realignTarget continues.
        reads.erase(reads.begin(), it);
        lastOutputRead = r;
        if (realignDebugLevel & 1) fprintf(stderr, "emit %s\n", r->name);
        // The record is not owned: it points at the cache's raw data, and the const_cast does not
        // license changes to it here.
        mateFixer.addRead(MateFixRecord::make(const_cast<bam1_t*>(realign::rawRecord(r)), false), true);
        ++it;
    }
}

// Fills marks for loci a to e (exclusive) from known variants, then from reads, and finally turns
// marked loci into events. Variants come first, so reads can raise a farestPos that a variant has
// set.
void Realigner::Engine::createTargets(Locus a, Locus e) {
    if (e <= a) return;
    if (useIntervals) {
        if (!contigIntervals) return;
        while (intervalCursor < contigIntervals->size() && (*contigIntervals)[intervalCursor].end <= a) ++intervalCursor;
        // Without an interval touching this stretch, the costly marking is skipped.
        if (intervalCursor >= contigIntervals->size() || (*contigIntervals)[intervalCursor].start >= e) return;
    }
    marks.assign(size_t(e - a), LocusMark());
    // Gives null outside the stretch, so variants overlapping its borders can be walked without
    // separate clipping.
    auto mark = [&](int64_t q) -> LocusMark* { return q >= a && q < e ? &marks[size_t(q - a)] : nullptr; };
    // Debug bit 16: the marks set inside the current piece.
    const bool traceMarks = realignDebugLevel & 16;
    auto traced = [&](int64_t q) { return traceMarks && q >= ctx->shard.start && q < ctx->shard.end; };

    std::vector<const VCFCache::Event*> known;
    for (VCFCache* cache : knownCaches) cache->getEvents(a, e, known);
    for (const VCFCache::Event* ev : known) {
        if (!(int64_t(a) < ev->end && ev->pos < int64_t(e))) continue;
        const int r = ev->columnLength(VCFCache::Event::REF);
        const int l = ev->columnLength(VCFCache::Event::ALT);
        const int64_t st = ev->pos;
        if (r == 1 && l == 1) {
            if (LocusMark* m = mark(st)) {
                // A point mark alone leaves farestPos at -1 and yields no event unless a read
                // covers the locus. It is set here only if an earlier variant already marked an
                // indel.
                m->flags |= 2;
                if (m->flags & 1) m->farestPos = int(st + 1);
                if (traced(st))
                    fprintf(stderr, "locus:%d set point event by event %s\n", int(st) + 1,
                            ev->column(VCFCache::Event::ID));
            }
            continue;
        }
        std::vector<std::string> alts;
        {
            const std::string altText(ev->column(VCFCache::Event::ALT), size_t(std::max(l, 0)));
            size_t from = 0;
            // Splits a multi-allelic ALT at the commas: "A,AT" gives "A" and "AT". Text without a
            // comma gives one allele.
            for (size_t comma; (comma = altText.find(',', from)) != std::string::npos; from = comma + 1)
                alts.push_back(altText.substr(from, comma - from));
            alts.push_back(altText.substr(from));
        }
        const int t = realign::classifyAlleles(r, alts);
        if (t == 5 || t == 0) continue;
        if (t == 2) {
            // This class adds no marks of its own; it only resets farestPos on loci already marked
            // as indel.
            for (int64_t q = st; q < st + r; ++q)
                if (LocusMark* m = mark(q))
                    if (m->flags & 1) {
                        m->farestPos = int(st + r);
                        if (traced(q))
                            fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(q) + 1,
                                    ev->column(VCFCache::Event::ID), m->farestPos);
                    }
            continue;
        }
        // One REF base and a single ALT: the insertion sits on that base, so one locus is marked,
        // with the insertion bit that later extends the event by one base.
        if (t == 3 && r == 1 && alts.size() == 1 && st >= a) {
            if (LocusMark* m = mark(st)) {
                m->flags |= 1 | 4;
                m->farestPos = int(st + 1);
                if (traced(st))
                    fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", int(st) + 1,
                            ev->column(VCFCache::Event::ID), m->farestPos);
            }
            continue;
        }
        // Marks the whole REF span inside the stretch. In classes 3 and 4, a REF of 4 bases at 500
        // marks loci 500 to 503 as indel, each with farestPos 504.
        for (int64_t q = std::max<int64_t>(st, a); q < st + r && q < e; ++q) {
            LocusMark& m = marks[size_t(q - a)];
            if (t == 1 || t == 4) {
                if (t == 1 && (m.flags & 1)) m.farestPos = int(q + 1);
                m.flags |= 2;
            }
            if (t == 3 || t == 4) {
                m.flags |= 1;
                m.farestPos = int(st + r);
                if (traced(q))
                    fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", int(q) + 1,
                            ev->column(VCFCache::Event::ID), m.farestPos);
            }
        }
    }

    std::list<Read*> reads;
    ctx->reads->getReads(a, e, int(static_cast<Realigner*>(algo)->targetReadMask), reads);
    for (const Read* rd : reads) {
        // Limits the part of the read that counts as evidence; the clip to a and e also keeps the
        // indexes into marks in range.
        int64_t ws = std::max<int64_t>(rd->pos, a), we = std::min<int64_t>(rd->end, e);
        const int isz = rd->isize;
        // For a mapped pair on opposite strands with a template of at most 100 bases, a read can
        // run past the template's end. A forward read at 1000 with isize 80 then counts only up to
        // 1080, and a reverse read only from its mate's position.
        if (isz != 0 && std::abs(isz) <= 100 && (rd->flag & 0x1) && !(rd->flag & 0xC) &&
            bool(rd->flag & 0x10) != bool(rd->flag & 0x20)) {
            if (!(rd->flag & 0x10) && int64_t(rd->pos) <= int64_t(rd->mpos) + isz)
                we = std::min<int64_t>(we, int64_t(rd->pos) + std::abs(isz));
            else if ((rd->flag & 0x10) && int64_t(rd->mpos) + 1 < int64_t(rd->end))
                ws = std::max<int64_t>(ws, rd->mpos);
        }
        if (ws >= we) continue;
        const int readEnd = int(rd->end);
        int64_t cur = rd->pos;
        for (int i = 0; i < rd->n_cigar; ++i) {
            const uint32_t op = cigar_op(rd->cigar[i]);
            const int64_t len = cigar_oplen(rd->cigar[i]);
            const bool match = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
            // Clips, insertions and skipped reference regions mark nothing here; they only advance
            // the position if they consume reference.
            if (!match && op != BAM_CDEL) {
                if (cigar_consumes_ref(op)) cur += len;
                continue;
            }
            const int64_t bs = std::max(cur, ws), be = std::min(cur + len, we);
            if (bs < be) {
                for (int64_t q = bs; q < be; ++q) {
                    LocusMark& m = marks[size_t(q - a)];
                    if (op == BAM_CDEL) m.flags |= 1;
                    // Aligned bases set no flag, but they stretch farestPos to the read's end, so
                    // an event on this locus waits for all reads covering it.
                    m.farestPos = std::max(m.farestPos, readEnd);
                    if (traced(q))
                        fprintf(stderr, op == BAM_CDEL ? "locus:%d set del by read %s farestPos=%d\n"
                                                       : "locus:%d update farestPos by read %s farestPos=%d\n",
                                int(q) + 1, rd->name, m.farestPos);
                }
                // An insertion is marked on the reference base before it: 50M2I50M at 1000 marks
                // locus 1049. The test against we keeps that base inside the window, and thus
                // inside marks.
                if (i + 1 < rd->n_cigar && cigar_op(rd->cigar[i + 1]) == BAM_CINS && cur + len <= we) {
                    LocusMark& m = marks[size_t(cur + len - 1 - a)];
                    m.flags |= 1 | 4;
                    m.farestPos = std::max(m.farestPos, readEnd);
                    if (traced(cur + len - 1))
                        fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", int(cur + len), rd->name,
                                m.farestPos);
                }
            }
            cur += len;
        }
    }

    for (Locus q = a; q < e; ++q) {
        if (contigIntervals) {
            while (intervalCursor < contigIntervals->size() && (*contigIntervals)[intervalCursor].end <= q)
                ++intervalCursor;
            if (intervalCursor >= contigIntervals->size()) break;
            // Loci in the gap before the next interval are passed over, so events start only
            // inside intervals.
            if ((*contigIntervals)[intervalCursor].start > q) continue;
        }
        const LocusMark& m = marks[size_t(q - a)];
        if (!(m.flags & 3) || m.farestPos == -1) continue;
        // Translates mark flags into event types, where the two low bits trade places: indel only
        // gives 2, point only gives 1, both give 3.
        const int type = (m.flags & 3) == 3 ? 3 : (m.flags & 1) ? 2 : 1;
        Event ev(ctx->shard.contig, q, (m.flags & 4) ? q + 1 : q, m.farestPos, type);
        if ((realignDebugLevel & 8) && q >= ctx->shard.start && q < ctx->shard.end)
            fprintf(stderr, "locus:%s:%u-%u indel:%c point:%c insertion:%c farestPos:%d\n", ev.contig, q + 1,
                    ev.locStop + 1, (m.flags & 1) ? 't' : 'f', (m.flags & 2) ? 't' : 'f', (m.flags & 4) ? 't' : 'f',
                    m.farestPos);
        // farestPos is exclusive: with 1150, locus 1149 joins the open event and locus 1150 starts
        // a new one. The open event may be one carried over from the previous exec, which can
        // still widen.
        if (events.empty() || events.back().farestPos < 1 || uint32_t(events.back().farestPos) <= q)
            events.push_back(ev);
        else
            events.back().absorb(ev);
        if ((realignDebugLevel & 8) && q >= ctx->shard.start && q < ctx->shard.end)
            fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n",
                    events.back().start >= 0 ? events.back().start + 1 : -1,
                    events.back().stop >= 0 ? events.back().stop + 1 : -1, events.back().farestPos);
    }
}

// Decides whether a read may be moved. Unmapped, secondary and QC-failed reads are refused (flag
// 0x304), as are templates longer than 3000 in either direction. A read without a read group
// passes the platform test.
bool Realigner::Engine::cleanable(const Read* r) const {
    if (noClean) return false;
    if (r->status & 0x3b) return false;
    if (r->flag & 0x304) return false;
    if (r->isize < -3000 || r->isize > 3000) return false;
    if (checkPlatform && r->rg && specialPlatform(r->rg->pl)) return false;
    return true;
}

// Takes from pending the reads that start at or before the target's stop and passes them to the
// fixer, realigned where possible. For an invalid target the list is left alone, and a later emit
// hands the reads on.
void Realigner::Engine::realignTarget(const Event& target, std::list<Read*>& pending) {
    if (!target.validTarget()) return;
    if ((realignDebugLevel & 4) && Locus(target.start) >= ctx->shard.start && Locus(target.start) < ctx->shard.end) {
        fprintf(stderr, "%s:%d", ctx->shard.contig, target.start + 1);
        if (target.start < target.stop) fprintf(stderr, "-%d", target.stop + 1);
        fputc('\n', stderr);
    }
    std::vector<Read*> toClean, notToClean;
    bool capped = false;
    auto it = pending.begin();
    // The front read is the one handed on last, kept as a marker by the preceding emit, so it must
    // be skipped or it would be written twice.
    if (lastOutputRead && it != pending.end()) ++it;
    while (it != pending.end()) {
        Read* r = *it;
        if (int64_t(r->pos) > target.stop) break;
        lastOutputRead = r;
        it = pending.erase(pending.begin(), it);
        ++it;
        // Such a read is still pending because a longer read ahead of it stopped emit. It goes
        // along unchanged to keep the order.
        if (int64_t(r->end) <= target.start)
            notToClean.push_back(r);
        else if (cleanable(r))
            toClean.push_back(r);
        else
            notToClean.push_back(r);
        // At the limit the collected reads go out unchanged, and the rest stay in pending for
        // later calls.
        if (int64_t(r->end) > target.start && toClean.size() + notToClean.size() >= kMaxTargetReads) {
            capped = true;
            break;
        }
    }
    std::unordered_map<Read*, AlignedRead*> cleaned;
    cleaned.max_load_factor(1.0f);
    if (!capped && !toClean.empty()) {
        static TimerStats* const timer = getTimer("cleanRead");
        ScopedTimer t(timer);
        cleanReads(target, toClean, cleaned);
    }
    if (toClean.empty() && notToClean.empty()) return;
    try {
        outputCleanedReads(toClean, notToClean, cleaned);
    } catch (...) {
        for (auto& [r, ar] : cleaned) delete ar;
        throw;
    }
    for (auto& [r, ar] : cleaned) delete ar;
}

// Turns both lists into records and feeds them to the fixer in sorted order. The cleaned map
// remains the caller's, which frees its AlignedReads whether this returns or throws.
void Realigner::Engine::outputCleanedReads(std::vector<Read*>& toClean, std::vector<Read*>& notToClean,
                                           std::unordered_map<Read*, AlignedRead*>& cleaned) {
    static TimerStats* const timer = getTimer("outputCleanedReads");
    ScopedTimer t(timer);
    if (realignDebugLevel & 2) {
        fprintf(stderr, "readsNotToClean:\n");
        for (const Read* r : notToClean) fprintf(stderr, "%s\t%d\t%s\n", r->name, int(r->pos) + 1, r->cigarString().c_str());
        fprintf(stderr, "readsToClean:\n");
        for (Read* r : toClean) {
            auto found = cleaned.find(r);
            if (found != cleaned.end())
                fprintf(stderr, "%s\t%d\t%s\n", r->name, found->second->realignedStart + 1,
                        realign::cigarText(found->second->realignedCigar).c_str());
            else
                fprintf(stderr, "%s\t%d\t%s\n", r->name, int(r->pos) + 1, r->cigarString().c_str());
        }
        fprintf(stderr, "-----\n");
    }
    std::vector<MateFixRecord*> records;
    records.reserve(toClean.size() + notToClean.size());
    for (Read* r : notToClean) records.push_back(MateFixRecord::make(const_cast<bam1_t*>(realign::rawRecord(r)), false));
    for (Read* r : toClean) {
        auto found = cleaned.find(r);
        // A realigned read gets a new raw record that the fixer must free; a read with no entry in
        // cleaned goes out as it was.
        if (found != cleaned.end())
            records.push_back(MateFixRecord::make(found->second->toBam(true), true));
        else
            records.push_back(MateFixRecord::make(const_cast<bam1_t*>(realign::rawRecord(r)), false));
    }
    // Realignment can change start positions, and the two lists were split apart, so input order
    // no longer holds. Stable sorting keeps records that compare equal in the order they were
    // added.
    std::stable_sort(records.begin(), records.end(), MateFixRecordLess());
    size_t i = 0;
    try {
        for (; i < records.size(); ++i) {
            if (realignDebugLevel & 1) fprintf(stderr, "emit %s\n", bam_get_qname(records[i]->record));
            MateFixRecord* r = records[i];
            // The slot is cleared before the call because addRead takes ownership. If it throws,
            // the cleanup loop deletes null here, which does nothing, and then the records not yet
            // handed over.
            records[i] = nullptr;
            mateFixer.addRead(r, false);
        }
    } catch (...) {
        for (; i < records.size(); ++i) delete records[i];
        throw;
    }
}

namespace {

TemplateAlgoBuilder<Realigner> realignerBuilder(kAlgoName, kAlgoName);

}  // namespace
