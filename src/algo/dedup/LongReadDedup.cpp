/*
 * Marks duplicate long reads by their clipped alignment coordinates and writes the result as BAM
 * or CRAM. Each engine step fetches reads around its locus range, and processWindow handles a
 * range lagging behind by readahead, so neighbours on both sides are loaded before a read is
 * judged. markLongReadDups sorts the reads into runs of equal keys, optionally joins runs within a
 * tolerance, then names duplicates itself or leaves that to the UMI consensus. Engines keep their
 * own UMI context and barcode counts; destroyEngine adds these to the algo under a mutex, and
 * close writes the counts.
 */
#include "algo/dedup/LongReadDedup.h"

#include <getopt.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "algo/dedup/DupMetrics.h"
#include "algo/dedup/RunGraph.h"
#include "algo/umi/UmiContext.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/io/Crc32.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// The null entry ends the table. The constructor matches these names as strings in an if chain
// without a final else, so a name added here but not there is accepted and silently ignored.
const Option kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"merge", 0, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_mode", 1, 0, nullptr},
    {"umi_ecc_dist", 1, 0, "umi error correction edit distance (default: 1)"},
    {"umi_ecc_lev_dist", 1, 0, "umi error correction Levenshtein edit distance (default: 0)"},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"cell_barcode_len", 1, 0, "uncorrected cell barcode length"},
    {"umi_len", 1, 0, "corrected umi length"},
    {"cell_barcode_counts", 1, 0, "cell barcode counts file"},
    {"cell_barcode_superlist", 1, 0, "cell barcode superlist file"},
    {"coord_tol", 1, 0, "alignment coordinate tolerance (default: 4)"},
    {"coord_range", 1, 0, nullptr},
    {"coord_end5_only", 0, 0, "only alignment coordinate on 5' end considered in grouping"},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The pointers alias the strings in args, so args must not change while the vector is in use. The
// closing null makes the vector one longer than args; callers pass args.size() as argc.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (std::string& s : args) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

double wallSeconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

// A read that covers no reference base, such as an unmapped one placed at its mate's position,
// counts as one base long. With pos 500 and end 500 this gives 501, so a window starting at 500
// still sees it.
inline uint64_t effectiveEnd(const Read* r) { return std::max<uint64_t>(r->end, (uint64_t)r->pos + 1); }

// A missing barcode sorts before a present one and two missing ones are equal. This must agree
// with sameKeys about equality, or reads that belong together would not end up adjacent after the
// sort.
int compareBarcodes(const char* a, const char* b) {
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    return -strcmp(a, b);  // present barcodes in descending byte order
}

}  // namespace

// ---- records, order, keys -------------------------------------------------------------------------------------

bool LongReadInfo::sameKeys(const LongReadInfo& o) const {
    if (library != o.library || reserved != o.reserved || mapped != o.mapped || refSkips != o.refSkips) return false;
    if (!cellBarcode || !o.cellBarcode) return cellBarcode == o.cellBarcode;
    return strcmp(cellBarcode, o.cellBarcode) == 0;
}

// Tests whether two sorted neighbours belong to one run. Once the graph step has given a group,
// that replaces the coordinates; before it, start and end must match exactly.
bool LongReadInfo::sameAs(const LongReadInfo& earlier) const {
    if (!sameKeys(earlier)) return false;
    if (group >= 0) return group == earlier.group;
    return start == earlier.start && end == earlier.end;
}

// The keys of sameKeys come first, so comparable reads are contiguous, then group, start and end.
// Score rises, so within equal coordinates the best read comes last, and the last of a run is the
// one kept. Names compare in reverse for the same reason: on equal scores the smallest name ends
// up last and survives.
bool LongReadInfoLess::operator()(const LongReadInfo& a, const LongReadInfo& b) const {
    if (a.library != b.library) return a.library < b.library;
    if (a.reserved != b.reserved) return a.reserved < b.reserved;
    if (a.mapped != b.mapped) return a.mapped < b.mapped;
    if (int c = compareBarcodes(a.cellBarcode, b.cellBarcode)) return c < 0;
    if (int c = compareRefSkips(a.refSkips, b.refSkips)) return c < 0;
    if (a.group != b.group) return a.group < b.group;
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    if (!skipScore && a.score != b.score) return a.score < b.score;
    if (nameTieBreak) return strcmp(a.read->name, b.read->name) > 0;
    return false;
}

// A short name for a family, taken from its first record. The barcode and the group are not part
// of the checksum, so families differing only in those share a key.
std::string longReadClusterKey(const LongReadInfo& r) {
    uint32_t crc = 0;
    auto add = [&crc](const void* p, size_t n) { crc = crc32Update(crc, p, n); };
    const int32_t head[3] = {r.library, r.start, r.end};
    add(head, sizeof head);
    for (const RefSkip& s : r.refSkips) {
        const uint32_t v[2] = {s.first, s.second};
        add(v, sizeof v);
    }
    // These are added one byte at a time after the skips. Changing the order or width of anything
    // hashed changes the cluster names.
    add(&r.reserved, 1);
    add(&r.mapped, 1);
    static const char kHex[] = "0123456789abcdef";
    std::string key(8, '0');
    // The lowest four bits come first, so a checksum of 0x12345678 gives "87654321", the reverse
    // of the usual notation.
    for (int i = 0; i < 8; ++i) key[(size_t)i] = kHex[(crc >> (4 * i)) & 0xf];
    return key;
}

namespace {

// Sets the flag on each record but the last of a run, and needs sorted input. It never clears a
// flag, so a second pass over the same records must reset them first. Writing the bound as i + 1
// keeps an empty vector from wrapping around.
void markIdenticalRuns(std::vector<LongReadInfo>& recs) {
    for (size_t i = 0; i + 1 < recs.size(); ++i)
        if (recs[i + 1].sameAs(recs[i])) recs[i].identicalToNext = 1;
}

// Returns a pointer into the read's own tag data, one past the type byte, and copies nothing. It
// is valid only while the read lives and its tags stay unchanged. Reads that are not BAM reads,
// and tags that are not text, count as having no barcode.
const char* cellBarcodeOf(const Read* r) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    if (!b) return nullptr;
    const uint8_t* p = bam_aux_find(&b->bam, "CB");
    if (!p || (*p != 'Z' && *p != 'H')) return nullptr;
    return (const char*)p + 1;
}

}  // namespace

// Judges the reads of window [b, c), with f as the lowest start considered. Without umi, dups
// receives the whole run except its last read. With umi, dups is filled by the consensus step and
// output records go to queue, whose entries the caller must destroy.
void markLongReadDups(Locus f, Locus b, Locus c, const std::list<Read*>& reads, uint32_t mask, int coordTol,
                      int coordRange, int coordEnd5Only, const std::vector<int>& libraryOf, std::set<Read*>& dups,
                      UmiContext* umi, UmiOutputQueue* queue, thread_coop* pool, int debug) {
    if (reads.empty()) return;
    static TimerStats* const timer = getTimer("markDup");
    ScopedTimer timed(timer);
    if (umi && umi->barcodeModel) umi->barcodeModel->detectTagFormat(reads, "Dedup");
    std::vector<LongReadInfo> recs;
    // Reads up to coordRange outside the window take part too, so a run crossing the edge is seen
    // from both sides. With b 1000, c 2000 and a range of 40, reads starting before 2040 and
    // ending past 960 are compared. The signed 64-bit arithmetic lets b - coordRange go below
    // zero.
    const int64_t hiPos = (int64_t)c + coordRange, loEnd = (int64_t)b - coordRange;
    for (Read* r : reads) {
        if ((int64_t)r->pos < (int64_t)f || (int64_t)r->pos >= hiPos || (int64_t)effectiveEnd(r) <= loEnd) continue;
        if (r->extFlag() & mask) {
            // UMI output is written from the queue, so a masked read would be lost unless it is
            // copied here. The position test equals the one in processWindow and leaves out reads
            // that are only in the margin. Without UMIs, processWindow writes masked reads
            // straight from its list.
            if (umi && queue && r->pos >= f && r->pos < c && effectiveEnd(r) > b) {
                bam1_t* rec = bam_init();
                r->toBam(rec);
                queue->emplace_back(rec, r->rg);
            }
            continue;
        }
        LongReadInfo info;
        info.library = libraryOfRead(r, libraryOf);
        int lead = 0, trail = 0;
        r->getSoftClips(lead, trail);
        // Soft clips are added back, so reads of one molecule that were clipped differently still
        // agree. With pos 100 and 5 clipped bases the start is 95; it can be negative near the
        // start of a contig, hence the signed type.
        const int32_t start = (int32_t)r->pos - lead;
        const int32_t end = (int32_t)r->end + trail;
        if (coordEnd5Only) {
            // The 5' end of a reverse-strand read (flag 0x10) is its right end. A constant end of
            // 0 makes later comparisons of the other side tie.
            info.start = (r->flag & 0x10) ? end : start;
            info.end = 0;
        } else {
            info.start = start;
            info.end = end;
        }
        info.score = (int32_t)readScore(r);
        info.mapped = (r->flag & 4) ? 0 : 1;
        getReadRefSkips(r, info.refSkips);
        info.read = r;
        info.cellBarcode = cellBarcodeOf(r);
        recs.push_back(std::move(info));
    }
    // Without UMIs too, reads equal in every key and in score are ordered by name: the survivor of such a run is
    // then the same whatever order the window's list had (it follows the piece and step layout).
    LongReadInfoLess less;
    less.nameTieBreak = true;
    // With UMIs the scores travel beside the reads into the clusters, so they do not affect the
    // order here.
    less.skipScore = umi != nullptr;
    if (recs.size() >= 2) {
        parallel_sort(pool, recs.begin(), recs.end(), less);
        markIdenticalRuns(recs);
    }
    if (coordTol != 0 && recs.size() >= 2) {
        // One vertex stands for each run of exact matches, namely its last record, which keeps the
        // graph small when many reads are identical.
        std::vector<int> vertexRecord;
        for (size_t i = 0; i < recs.size(); ++i)
            if (!recs[i].identicalToNext) vertexRecord.push_back((int)i);
        // Walking backwards gives each record the vertex of its run. For the flags 1,0,1,1,0 the
        // vertices are records 1 and 4, and runVertex becomes 0,0,1,1,1. The last record never has
        // the flag set, so v drops below the vertex count before its first use.
        for (size_t i = recs.size(), v = vertexRecord.size(); i-- > 0;) {
            if (!recs[i].identicalToNext) --v;
            recs[i].runVertex = (int32_t)v;
        }
        // Returns 1 for a link, 0 for none, and -1 once no later vertex can link either: the
        // vertices are sorted by keys and then start, so the start distance only grows. A
        // differing end gives 0, since a later vertex with a nearby start may still match.
        auto link = [&](int i, int j) {
            const LongReadInfo& x = recs[(size_t)vertexRecord[(size_t)i]];
            const LongReadInfo& y = recs[(size_t)vertexRecord[(size_t)j]];
            if (!x.sameKeys(y) || (int64_t)y.start - x.start > coordTol) return -1;
            return std::abs((int64_t)x.start - y.start) <= coordTol && std::abs((int64_t)x.end - y.end) <= coordTol
                       ? 1
                       : 0;
        };
        std::vector<int> label;
        RunGraphStats stats;
        const double started = debug ? wallSeconds() : 0;
        // Links chain. With a tolerance of 4, starts 100, 104 and 108 with equal ends fall into
        // one component, though the outer two are 8 apart.
        labelRunsByGraph((int)vertexRecord.size(), link, label, &stats);
        for (LongReadInfo& r : recs) r.group = label[(size_t)r.runVertex];
        if (debug && stats.edges >= 1000)
            fprintf(stderr, "%d reads %d rep %d edges %d comps %f sec\n", (int)recs.size(), (int)vertexRecord.size(),
                    (int)stats.edges, stats.labels, wallSeconds() - started);
        // Groups now sort ahead of coordinates, which brings the members of a component together.
        // The last read of a group is the one with the largest start, then end, then score.
        parallel_sort(pool, recs.begin(), recs.end(), less);
        // The old flags describe neighbours from before the second sort, so they are cleared
        // before marking again.
        for (LongReadInfo& r : recs) r.identicalToNext = 0;
        markIdenticalRuns(recs);
    }
    for (const LongReadInfo& r : recs)
        if (r.identicalToNext) dups.insert(r.read);
    if (!umi) return;
    // Sharing coordinates is not enough with UMIs: the coordinate verdict is dropped, and the runs
    // serve only as candidate families for the consensus step.
    dups.clear();
    SingleReadClusterArray clusters;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i == 0 || !recs[i].sameAs(recs[i - 1])) {
            clusters.emplace_back();
            SingleReadCluster& sc = clusters.back();
            sc.id = (int)clusters.size() - 1;
            sc.name = longReadClusterKey(recs[i]);
            sc.pos = recs[i].start;
        }
        // The cast yields null for other read types. The null is pushed anyway to keep reads and
        // scores parallel until both entries are erased together below.
        clusters.back().reads.push_back(dynamic_cast<BAMRead*>(recs[i].read));
        clusters.back().scores.push_back(recs[i].score);
    }
    // Reads of another kind take no part in the families.
    for (SingleReadCluster& sc : clusters) {
        for (size_t k = sc.reads.size(); k-- > 0;)
            if (!sc.reads[k]) {
                sc.reads.erase(sc.reads.begin() + (long)k);
                sc.scores.erase(sc.scores.begin() + (long)k);
            }
    }
    static TimerStats* const umiTimer = getTimer("umi_model_consensus");
    ScopedTimer t(umiTimer);
    // Takes the output when the caller gave no queue; its records are then destroyed here because
    // nobody else owns them.
    UmiOutputQueue none;
    umi->consensusClusters(PairedReadClusterArray(), clusters, f, b, c, dups, queue ? *queue : none, pool);
    for (auto& e : none) bam_destroy(e.first);
}

// ---- the algo -------------------------------------------------------------------------------------------------

LongReadDedup::LongReadDedup(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "LongReadDedup") {
    if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
    commandLine = makeCommandLine(ctx.command_line, argc, argv);
    // After printing the usage the object stays without a writer, which init, merge, close and the
    // engine constructor check for.
    if (printUsage("-i input.bam", "         --algo %s [algo_options] output.bam\n\n", kOptions)) return;
    writerArgs.push_back(argv[0]);
    std::map<std::string, std::string> umiOptions;
    std::string superlistPath;
    bool merging = false;
    OptionTable table(kOptions);
    int index = 0;
    const char* owner = name.c_str();
    {
        for (int ch; (ch = table.next(argc, argv, &index)) != -1;) {
            if (ch != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, (char)ch));
            const std::string opt = table.entry((size_t)index).name;
            const char* v = optarg ? optarg : "";
            auto num = [&]() { return OptionTable::parseInt(owner, opt.c_str(), v, INT_MIN, INT_MAX); };
            if (opt == "bam_compression" || opt == "output_format" || opt == "cram_write_options") {
                writerArgs.push_back("--" + opt);
                writerArgs.push_back(v);
            } else if (opt == "merge") {
                merging = true;
            } else if (opt == "readahead") {
                readahead = num();
            } else if (opt == "readbehind") {
                readbehind = num();
            } else if (opt == "rmdup") {
                rmdup = 1;
            } else if (opt == "consensus") {
                umiOptions[opt] = "";
            } else if (opt.compare(0, 4, "umi_") == 0 && opt != "umi_len") {
                // UMI settings are kept as text for UmiContext::setOptions. umi_len shares the
                // prefix but belongs to the barcode counting, so it is excluded here and parsed as
                // a number below.
                umiOptions[opt] = v;
            } else if (opt == "umi_len") {
                umiLen = num();
            } else if (opt == "cell_barcode_len") {
                cellBarcodeLen = num();
                if (cellBarcodeLen < 0) throw InvalidArgument(name + ": cell_barcode_len must not be negative");
            } else if (opt == "cell_barcode_counts") {
                cellBarcodeCountsPath = v;
            } else if (opt == "cell_barcode_superlist") {
                superlistPath = v;
            } else if (opt == "coord_tol") {
                coordTol = num();
            } else if (opt == "coord_range") {
                coordRange = num();
            } else if (opt == "coord_end5_only") {
                coordEnd5Only = 1;
            } else if (opt == "debug") {
                debug = num();
            }
        }
    }
    candidateMask = 0x20B04;
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1 && !merging) throw InvalidArgument(name + ": extra argument after output");
    if (!cellBarcodeCountsPath.empty() && (cellBarcodeLen <= 0 || umiLen <= 0))
        throw InvalidArgument(name + ": cell_barcode_counts requires positive cell_barcode_len and umi_len");
    for (int i = optind; i < argc; ++i) writerArgs.push_back(argv[i]);
    // A negative range means it is derived from the tolerance: 4 gives 40, enough margin for a
    // chain of ten links at full tolerance.
    if (coordRange < 0) coordRange = 10 * coordTol;
    modes |= 1u << AlgoContext::kShardedTraversal | 1u << AlgoContext::kNonTraversal;
    // Without traversal there are no reads to process, so the constructor ends before a writer is
    // made.
    if (ctx.mode == AlgoContext::kNonTraversal) {
        if (merging && positional == 1) throw InvalidArgument("LongReadDedup: no partial files for merge");
        if (merging) throw InvalidArgument("LongReadDedup: merge of partial files is not supported");
        return;
    }
    if (merging) throw InvalidArgument("LongReadDedup: --merge must not have input reference or bam files");
    if (!ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // Values below 1 fall back to 100 and twice readahead. The factor of two matters in exec: the
    // window already lags by readahead, so the fetch reaches one more readahead before the
    // window's start.
    if (readahead < 1) readahead = 100;
    if (readbehind < 1) readbehind = 2 * readahead;
    // The writer takes only its own options and the output.
    std::vector<char*> v = argvOf(writerArgs);
    writer = new ReadWriterAlgo(ctx, (int)writerArgs.size(), v.data());
    writer->commandLine = commandLine;
    buildLibraryTable(ctx.reads->getHeader(), libraryOf, libraryNames, nameToLibrary);
    if (!umiOptions.count("umi_tag")) return;
    fprintf(stderr, "LongReadDedup is in non-consensus mode with umi_tag\n");
    umi = new UmiContext(ctx.reads->getHeader());
    umi->algoName = name;
    if (!ctx.temp_dir.empty()) {
        umi->tempDir = ctx.temp_dir;
    } else {
        const std::string& out = argv[optind];
        // Without a temporary directory, the output's own is used: "out/x.bam" gives "out", and
        // "x.bam" gives ".".
        const size_t cut = out.find_last_of("/\\");
        umi->tempDir = cut == std::string::npos ? std::string(".") : out.substr(0, cut);
    }
    umi->eccMode = 1;
    umi->retagUmi = 1;
    // The two settings above are placed first as a base for the user's options. polishSoftClip is
    // set after this call, so the zero holds whatever umi_polish_sc said.
    umi->setOptions(umiOptions);
    umi->rmdup = rmdup;
    umi->debug = debug;
    umi->initConsensusCallers();
    umi->polishSoftClip = 0;
    if (!cellBarcodeCountsPath.empty() && !superlistPath.empty() &&
        !loadBarcodeSuperlist(superlistPath.c_str(), superlist, cellBarcodeLen))
        throw InputDataError(formatError("%s: Failed to load barcode superlist file %s\n", name.c_str(),
                                         superlistPath.c_str()));
}

LongReadDedup::~LongReadDedup() {
    delete writer;
    delete umi;
}

void LongReadDedup::init() {
    Algo::init();
    if (writer) writer->init();
}

// The barcode counts are filled by destroyEngine, so the engines have to be destroyed before this
// runs. The pointers are nulled because the destructor deletes them again.
void LongReadDedup::close() {
    if (writer) {
        writer->close();
        delete writer;
        writer = nullptr;
    }
    delete umi;
    umi = nullptr;
    if (!cellBarcodeCountsPath.empty()) writeCellBarcodeCounts(name, cellBarcodeCountsPath, cellBarcodeCounts);
}

// Takes ownership of result, which is freed on each path, including the early return and the
// throw. The writer's part is detached first, so it is handed on and no longer hangs on the freed
// object.
void LongReadDedup::merge(const Shard& shard, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    if (!writer || !result) return;
    auto* r = dynamic_cast<LongReadDedup::Result*>(result);
    if (!r) throw RuntimeError(name + ": unexpected piece result");
    Algo::Result* w = r->writerResult;
    r->writerResult = nullptr;
    writer->merge(shard, w);
}

Algo::Engine* LongReadDedup::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void LongReadDedup::destroyEngine(Algo::Engine* engine) {
    auto* e = static_cast<Engine*>(engine);
    if (e && umi && e->umi) {
        // Engines count without locking in their own context; this is where those totals reach
        // shared state.
        std::lock_guard<std::mutex> lock(countsMutex);
        umi->stat += e->umi->stat;
        cellBarcodeCounts.merge(e->cellBarcodeCounts);
    }
    delete e;
}

// ---- the engine -----------------------------------------------------------------------------------------------

LongReadDedup::Engine::Engine(const AlgoContext& ctx, LongReadDedup& a) : Algo::Engine(ctx, a) {
    if (a.writer) writer = new ReadWriterAlgo::Engine(ctx, *a.writer);
    if (a.umi) {
        umi = new UmiContext(a.umi->header);
        umi->copyFrom(*a.umi);
    }
}

LongReadDedup::Engine::~Engine() {
    delete writer;
    delete umi;
}

void LongReadDedup::Engine::init() {
    Algo::Engine::init();
    if (writer) writer->init();
    LongReadDedup* o = owner();
    const Locus ps = ctx->shard.start, pe = ctx->shard.end;
    start = ps < (Locus)o->readbehind ? 0 : ps - (Locus)o->readbehind;
    // The margins match what exec fetches: readbehind before the piece and readahead after it,
    // with the start held at zero.
    end = pe + (Locus)o->readahead;
}

void LongReadDedup::Engine::exec(Locus a, Locus b) {
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const calcTimer = getTimer("calc");
    LongReadDedup* o = owner();
    const Locus rb = (Locus)o->readbehind, ra = (Locus)o->readahead;
    const Locus ps = ctx->shard.start, pe = ctx->shard.end;
    // The next step begins at b and fetches from b - rb, so reads from there on are still needed.
    start = b > rb ? b - rb : 0;
    windowReads.clear();
    {
        ScopedTimer timed(fetchTimer);
        // The last step has no successor to load what lies beyond the piece, so it fetches further
        // itself.
        const Locus to = b == pe ? std::max(b + ra, readFetchEnd(*ctx, b)) : b;
        ctx->reads->getReads(a > rb ? a - rb : 0, to, o->fetchMask, windowReads);
    }
    ScopedTimer timed(calcTimer);
    // The window trails the step by readahead. For a 1000, b 2000, ra 100 and rb 200, reads are
    // fetched from 800 to 2000 and [900, 1900) is processed. The next step starts at 1900, so
    // windows join without gaps. Holding s at the piece start covers a first step shorter than
    // readahead: its window is empty, and the next one begins at the piece start again.
    const Locus s = std::max(ps, a > ra ? a - ra : 0);
    const Locus e = b == pe ? readFetchEnd(*ctx, b) : (b > ra ? b - ra : 0);
    if (e > s) processWindow(s, e, windowReads);
}

void LongReadDedup::Engine::write(const bam1_t* record) {
    if (writer->writeRecord(record) < 0)
        throw RuntimeError(formatError("%s: Failed to write to %s: %s\n", owner()->name.c_str(),
                                       writer->chunkWriter->path.c_str(), writer->chunkWriter->errorText()));
}

void LongReadDedup::Engine::processWindow(Locus b, Locus c, std::list<Read*>& reads) {
    static TimerStats* const writeTimer = getTimer("write");
    LongReadDedup* o = owner();
    dupSet.clear();
    const Locus f = readStartLowerBound(*ctx, b);
    // Clearing 0x904 lets unmapped, secondary and supplementary reads join the UMI families. Reads
    // failing quality checks (0x200) stay masked and pass through the queue unjudged.
    const uint32_t mask = umi ? o->candidateMask & ~0x904u : o->candidateMask;
    UmiOutputQueue queue;
    std::deque<bam1_t*> records;
    try {
        markLongReadDups(f, b, c, reads, mask, o->coordTol, o->coordRange, o->coordEnd5Only, o->libraryOf, dupSet, umi,
                         umi ? &queue : nullptr, ctx->coop, o->debug);
        ScopedTimer timed(writeTimer);
        if (!umi) {
            bam1_t* scratch = bam_init();
            try {
                for (Read* r : reads) {
                    if (r->pos < f || r->pos >= c || effectiveEnd(r) <= b) continue;
                    const bool dup = dupSet.count(r) != 0;
                    if (dup && o->rmdup) continue;
                    r->toBam(scratch);
                    // The flag is set on the scratch copy, so the read itself, which later steps
                    // may fetch again, is unchanged.
                    if (dup) scratch->core.flag |= 0x400;
                    write(scratch);
                }
            } catch (...) {
                bam_destroy(scratch);
                throw;
            }
            bam_destroy(scratch);
            return;
        }
        // UB tags and cell-barcode counts of the records written.
        if (umi->barcodeModel && o->cellBarcodeLen && o->umiLen)
            tagCellBarcodes(*umi->barcodeModel, queue, o->cellBarcodeLen, o->umiLen, o->superlist,
                            o->cellBarcodeCountsPath.empty() ? nullptr : &cellBarcodeCounts);
        // Duplicates are not in the queue's share of the output, so they are converted and flagged
        // here; with rmdup they are simply left out. The position test drops margin reads.
        if (!o->rmdup)
            for (Read* r : dupSet) {
                if (r->pos < f || r->pos >= c || effectiveEnd(r) <= b) continue;
                bam1_t* rec = bam_init();
                r->toBam(rec);
                rec->core.flag |= 0x400;
                records.push_back(rec);
            }
        // Ownership moves from queue to records. Clearing the queue afterwards keeps the handler
        // below from destroying the same records twice.
        for (auto& e : queue) records.push_back(e.first);
        queue.clear();
        // Families and duplicates arrive in no coordinate order, so the records are sorted before
        // writing.
        parallelSortRecords(ctx->coop, bamRecordLess, records.begin(), records.end());
        while (!records.empty()) {
            // The record leaves the deque only after it is written, so if write throws, the
            // handler still finds and frees it.
            write(records.front());
            bam_destroy(records.front());
            records.pop_front();
        }
    } catch (...) {
        for (auto& e : queue) bam_destroy(e.first);
        for (bam1_t* rec : records) bam_destroy(rec);
        throw;
    }
}

// Reads without coordinates have nothing to compare, so they are written in list order without
// duplicate marking.
void LongReadDedup::Engine::exec_no_coor() {
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const writeTimer = getTimer("write");
    std::list<Read*> reads;
    {
        ScopedTimer timed(fetchTimer);
        ctx->reads->getAll(owner()->fetchMask, reads);
    }
    ScopedTimer timed(writeTimer);
    bam1_t* scratch = bam_init();
    try {
        for (Read* r : reads) {
            r->toBam(scratch);
            write(scratch);
        }
    } catch (...) {
        bam_destroy(scratch);
        throw;
    }
    bam_destroy(scratch);
}

// The caller owns the returned result; merge later takes it back and passes the writer's part on.
Algo::Result* LongReadDedup::Engine::done() {
    auto* r = new LongReadDedup::Result;
    if (writer) r->writerResult = writer->done();
    return r;
}

namespace {

TemplateAlgoBuilder<LongReadDedup> longReadDedupBuilder("LongReadDedup", "__INTERNAL__");

}  // namespace
