// SV detection: settings, the breakpoint table, the header, the stage order and the final sort.
#include "algo/TNsv/SVDetection.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <unistd.h>

#include "algo/TNsv/BreakendMatch.h"
#include "algo/TNsv/SVDetectionRun.h"
#include "base/Exception.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VcfSorter.h"

// Turns one breakpoint file into one sorted SV VCF. RunSVDetection derives the settings, loads the
// breakpoint records into the run's table, picks the read-support threshold, and then passes a
// single SVDetectionRun through the stages, which append to an unsorted file that is sorted at the
// end. The stages share the table, the hit groups and the open output stream, so the table has to
// be complete before the first pointer or index into it is taken. For the settings, an explicitly
// given value wins; otherwise syn_mode chooses the default, for example a mapping-quality
// threshold of -1 with syn_mode and 6 without.
SVDetectionSettings DeriveSVDetectionSettings(const TNsv::OncoSVAlgoParam& p) {
    SVDetectionSettings s;
    s.maxSVSize = p.MaxSVSize_set ? (uint32_t)p.MaxSVSize : p.syn_mode ? 1000000u : 2147483647u;
    if (!p.sv_type.empty()) {
        // ParseSvTypeList gets a private copy, so nothing it does to the buffer can reach
        // p.sv_type.
        std::string list = p.sv_type;
        s.svTypes = ParseSvTypeList(list.data());
    } else {
        s.svTypes = p.syn_mode ? (SV_DEL | SV_INV | SV_DUP) : SV_FUS;
    }
    s.mapqThreshold = p.min_maq_sv_set ? (float)p.min_maq_sv : p.syn_mode ? -1.0f : 6.0f;
    return s;
}

// The upper bounds are inclusive: 100000 strong records give 3, 100001 give 5, and 1200000 give 7.
// The threshold rises with the number of strong records and stays at 12 above 1800000.
int AutoMinReadSupport(uint64_t strong, bool haveRecords) {
    if (!haveRecords) return 3;
    if (strong <= 100000) return 3;
    if (strong <= 1000000) return 5;
    if (strong <= 1500000) return 7;
    if (strong <= 1800000) return 10;
    return 12;
}

// The tumor column comes first and the normal column follows only when its name is not empty, so
// the records written later must carry the same number of sample columns in the same order.
std::string SVDetectionHeader(bool synMode, const std::string& tumor, const std::string& normal) {
    std::string h =
        "##fileformat=VCFv4.1\n"
        "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
        "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
        "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
        "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
        "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
        "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
        "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
        "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
        "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    if (synMode)
        h += "##ALT=<ID=INV,Description=\"Inversion\">\n##ALT=<ID=DUP,Description=\"Duplication\">\n"
             "##ALT=<ID=DEL,Description=\"Deletion\">\n##ALT=<ID=INS,Description=\"Insertion\">\n";
    else
        h += "##ALT=<ID=BND,Description=\"Breakend\">\n##ALT=<ID=INS,Description=\"Insertion\">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + tumor;
    if (!normal.empty()) h += "\t" + normal;
    h += "\n";
    return h;
}

// The pointers lead into the table's own vectors and are writable although the method is const.
// Adding to or reordering a contig's list afterwards would invalidate them.
HitPtrMap SVDetectionRun::pointers() const {
    HitPtrMap m;
    for (const auto& [name, list] : table) {
        std::vector<PointMtStruct*>& v = m[name];
        for (const PointMtStruct& h : list) v.push_back(const_cast<PointMtStruct*>(&h));
    }
    return m;
}

void SVDetectionRun::memoryLine(const char* prefix) const {
    fprintf(stderr, "%sCurrent mem: %ld; peak mem: %ld\n", prefix, getCurrentMemory() >> 20, getPeakMemory() >> 20);
}

// With a pool, every task is finished before an exception leaves this function. Without one, the
// first exception ends the loop and later indices do not run.
void RunSVTasks(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn) {
    if (!pool) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(n);
    // The task captures fn by reference and i by value. The reference holds because the loops
    // below wait for each task before the caller's function object can go away.
    for (size_t i = 0; i < n; ++i) futures.push_back(thread_coop::submit(pool, [&fn, i] { fn(i); }));
    for (std::future<void>& f : futures) {
        // The waiting thread keeps calling into the pool between polls instead of blocking on the
        // future; the 1 ms wait keeps the loop from spinning at full speed.
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            thread_coop::run(pool, 0);
            if (f.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
        }
    }
    // A separate pass, since get() rethrows: calling it in the waiting loop could leave this
    // function while later tasks still use fn. Going by index makes the lowest failing task decide
    // which exception is seen.
    for (std::future<void>& f : futures) f.get();
}

namespace {

// The final listing shows the threshold and read support in force, where the input listing shows
// the raw parameters. MaxSVSize is the derived value in both.
void printDetectionParams(const SVDetectionRun& r, const std::string samples[2], bool final) {
    const TNsv::OncoSVAlgoParam& p = r.param;
    fprintf(stderr, final ? "Final params: \n" : "Input params: \n");
    fprintf(stderr, "\tsyn_mode=%d\n\tpairend_mode=%d\n", p.syn_mode, p.pairend_mode);
    if (!final) fprintf(stderr, "\tsv_type=%s\n", p.sv_type.c_str());
    if (final) fprintf(stderr, "\tmin_mapQ=%g\n", (double)r.settings.mapqThreshold);
    else fprintf(stderr, "\tmin_mapQ=%d\n", p.min_maq_sv);
    if (!final) fprintf(stderr, "\tNormal sample=%s\n\tTumor_sample=%s\n", samples[0].c_str(), samples[1].c_str());
    fprintf(stderr,
            "\tgaptolinit=%d\n\tMinSVSize=%d\n\tMaxSVSize=%u\n\tMinMutLen=%d\n\tMinReadSupport=%d\n"
            "\tInitMinMutLen=%d\n\tInitMinReadSupport=%d\n\tminMatchLen=%d\n\tMaxGap=%d\n\tMinGap=%d\n"
            "\tisize_margin=%d\n\tminReadPairSupport=%d\n\tmin_read_support=%d\n",
            p.gaptolinit, p.MinSVSize, r.settings.maxSVSize, p.MinMutLen, p.MinReadSupport, p.InitMinMutLen,
            p.InitMinReadSupport, p.minMatchLen, p.max_isize, p.min_isize, p.isize_margin, p.minReadPairSupport,
            final ? r.minReadSupport : p.detect_min_read_support);
}

// The INFO values the detection reads of a breakpoint line.
struct BreakpointInfo {
    // Stays 'L' when the line has no type key or an empty one.
    char side = 'L';
    std::string ref, alt;
    // tmapq divided by rct is the mean mapping quality of the record; the two end up as mapqSum
    // and readCount of the hit.
    uint64_t tmapq = 0, rct = 0, rd = 0;
};

// Keys that are absent leave the defaults, and a repeated key overwrites the earlier value. The
// numbers are copied into a string first because strtoull needs a terminated buffer and a
// string_view does not promise one; text that is not a number reads as 0.
BreakpointInfo parseBreakpointInfo(const VCFCache::Event* ev) {
    BreakpointInfo b;
    for (VCFFieldIterator it(ev, -1); it.valid(); it.next()) {
        const std::string_view key(it.key, (size_t)it.keyLength);
        const std::string_view value(it.value ? it.value : "", (size_t)it.valueLength);
        if (key == "type") b.side = value.empty() ? 'L' : value[0];
        else if (key == "ref") b.ref = std::string(value);
        else if (key == "alt") b.alt = std::string(value);
        else if (key == "tmapq") b.tmapq = strtoull(std::string(value).c_str(), nullptr, 10);
        else if (key == "rct") b.rct = strtoull(std::string(value).c_str(), nullptr, 10);
        else if (key == "rd") b.rd = strtoull(std::string(value).c_str(), nullptr, 10);
    }
    return b;
}

// Reads each region in windows of 1000 positions and appends the accepted records to the table.
// The caller's read count is raised before the filters, so it can exceed the number of hits
// stored.
void loadBreakpointTable(SVDetectionRun& r, VCFCache& cache, const std::vector<SVRegion>& regions, uint64_t& read) {
    std::vector<SVRegion> list = regions;
    // Debug runs ignore the given regions and load every contig the file lists, with negative
    // starts raised to 0.
    if (r.debug) {
        list.clear();
        for (const Contig& c : cache.getContigs()) list.push_back({c.name, (uint32_t)std::max(c.start, 0), c.length});
    }
    std::vector<const VCFCache::Event*> events;
    for (const SVRegion& g : list) {
        cache.setContig(g.contig.c_str());
        for (uint32_t s = g.start; s < g.end; s += 1000) {
            const uint32_t e = s + 1000;
            cache.load(s, e);
            events.clear();
            cache.getEvents(s, e, events);
            for (const VCFCache::Event* ev : events) {
                // A record that starts before the window belongs to an earlier one. If an event
                // from 1990 to 2010 is returned for the windows at 1000 and at 2000, only the
                // first keeps it, so it is not stored twice.
                if ((uint32_t)ev->pos < s) continue;
                ++read;
                BreakpointInfo b = parseBreakpointInfo(ev);
                if (!r.param.syn_mode) {
                    // A record without reads gets mean 0 rather than a division by zero. The
                    // comparison below is strict: with threshold 6, tmapq 60 over rct 10 is
                    // dropped and 61 over 10 is kept.
                    const float mean = b.rct ? (float)b.tmapq / (float)b.rct : 0.0f;
                    if (!(mean > r.settings.mapqThreshold)) continue;
                }
                // The hit stores both lengths in 16-bit fields, so a longer stretch would wrap
                // around.
                if (b.alt.size() > 65535 || b.ref.size() > 65535) continue;
                PointMtStruct h;
                h.side = b.side == 'R' ? 'R' : 'L';
                h.active = 1;
                h.group = -1;
                // Hit positions are 1-based, one more than the event's; the window test above uses
                // the unshifted value.
                h.pos = (uint32_t)ev->pos + 1;
                h.end = (uint32_t)ev->end + 1;
                h.readCount = (uint32_t)b.rct;
                h.mapqSum = (uint32_t)b.tmapq;
                h.depth = (int32_t)b.rd;
                // The clipped stretch (alt) goes before the anchored one (ref), the layout
                // PointMtStruct describes. The bases live in r.words, so copying the hit into the
                // table copies only a pointer to them.
                PackSeq(h, b.alt, b.ref, r.words);
                r.table[g.contig].push_back(h);
            }
        }
    }
}

void removeDetectionFile(const std::string& path) {
    if (!path.empty()) unlink(path.c_str());
}

}  // namespace

int RunSVDetection(const std::string& algo, thread_coop* pool, const std::string& dataPath,
                   const std::string& matePath, const std::string& output, const TNsv::OncoSVAlgoParam& param,
                   const std::string samples[2], const char* mapCommand, const char* referencePath,
                   const std::string& scratchBase, const std::vector<std::string>& coveragePrefixes,
                   const std::vector<SVRegion>& regions, bool debug, FAHandle* reference, const ReadCache* reads,
                   int tumorIndex, const TNsv::OncoSVAlgoParam& walkParam, const std::string& tempDir) {
    auto run = std::make_unique<SVDetectionRun>();
    SVDetectionRun& r = *run;
    r.algo = algo;
    r.pool = pool;
    r.param = param;
    r.walkParam = walkParam;
    r.settings = DeriveSVDetectionSettings(param);
    r.debug = debug;
    r.reference = reference;
    r.reads = reads;
    r.tumorIndex = tumorIndex;
    r.coveragePrefixes = coveragePrefixes;
    r.coverage.resize(coveragePrefixes.size());
    for (const SVRegion& g : regions) r.regionContigs.emplace_back(g.contig, (int32_t)g.start, g.end);
    r.outPath = output + ".unsorted";
    // Declared after run, so it is destroyed first and still finds the state intact, on normal
    // return as well as when a stage throws. It closes the stream, frees the mate cache and the
    // heap-allocated breakend records, and removes the unsorted and scratch files.
    struct Cleanup {
        SVDetectionRun& r;
        const std::string& scratch;
        ~Cleanup() {
            if (r.out) fclose(r.out);
            r.out = nullptr;
            delete r.mates;
            r.mates = nullptr;
            FreeBndIndexMap(r.bndCandidates);
            removeDetectionFile(r.outPath);
            removeDetectionFile(scratch);
        }
    } cleanup{r, scratchBase};

    if (debug) {
        printDetectionParams(r, samples, false);
        r.memoryLine("");
        r.lastTime = getWallTime();
    }
    fprintf(stderr, "SV detections with ");
    const std::pair<uint32_t, const char*> types[] = {{SV_DEL, "DEL"}, {SV_INV, "INV"}, {SV_DUP, "DUP"}, {SV_FUS, "FUS"}};
    for (const auto& [bit, label] : types)
        if (r.enabled(bit)) fprintf(stderr, "%s ", label);
    fprintf(stderr, "\n");

    uint64_t read = 0;
    {
        // The cache lives only for this block; the hits hold their own copies of what they need
        // from it.
        VCFCache data(dataPath);
        loadBreakpointTable(r, data, regions, read);
    }
    // Built only after loading, because the pointers handed over would not survive further growth
    // of the table.
    r.contigIndex = IndexContigsWithHits(r.regionContigs, r.contigs, r.pointers());
    if (debug) fprintf(stderr, "Read %llu records\n", (unsigned long long)read);
    r.mates = new VCFCache(matePath);

    uint64_t total = 0;
    for (const auto& [name, list] : r.table)
        for (const PointMtStruct& h : list) {
            ++total;
            if (h.readCount > 3) ++r.strongRecords;
        }
    const int automatic = AutoMinReadSupport(r.strongRecords, total > 0);
    if (debug) {
        uint64_t above = 0;
        for (const auto& [name, list] : r.table)
            for (const PointMtStruct& h : list) above += (int64_t)h.readCount > automatic;
        fprintf(stderr, "With default min_read_support (3), there are %llu breaking points\n",
                (unsigned long long)r.strongRecords);
        fprintf(stderr, "With min_read_support %d, there are %llu breaking points\n", automatic,
                (unsigned long long)above);
        fprintf(stderr, "With MapQ threshold %g, there are %llu breaking points\n", (double)r.settings.mapqThreshold,
                (unsigned long long)total);
        r.memoryLine("");
        fprintf(stderr, "\rLoad %llu.                     \n", (unsigned long long)total);
    }
    // Values of -999 and above are taken as given, even 0 or negative ones; anything lower selects
    // the automatic threshold.
    const int K = param.detect_min_read_support >= -999 ? param.detect_min_read_support : automatic;

    if (param.syn_mode) {
        for (auto ci = r.table.begin(); ci != r.table.end(); ++ci) {
            std::vector<PointMtStruct>& list = ci->second;
            for (size_t i = 0; i < list.size(); ++i) {
                if (debug && i == 0) fprintf(stderr, "\rDedup %s........              ", ci->first.c_str());
                // Starting at ci, and at i + 1 within the same contig, visits each unordered pair
                // once. Three hits on one contig and two on another give 3 + 6 + 1 = 10
                // comparisons; the work grows with the square of the number of hits. Groups name
                // their members by contig and index, so the lists must keep their order from here
                // on.
                for (auto cj = ci; cj != r.table.end(); ++cj) {
                    std::vector<PointMtStruct>& other = cj->second;
                    for (size_t j = cj == ci ? i + 1 : 0; j < other.size(); ++j)
                        GroupMatchingHits(list[i], other[j], r.groups, {ci->first, (uint32_t)i},
                                          {cj->first, (uint32_t)j}, r.words);
                }
            }
        }
    }

    if (debug) fprintf(stderr, "\rDetecting%33s", "");
    r.out = fopen(r.outPath.c_str(), "w");
    if (!r.out) throw RuntimeError(formatError("Failed to open file %s: %s", r.outPath.c_str(), strerror(errno)));
    // Uses the same test as the header's normal column, which keeps the record layout and the
    // header in step.
    r.ctx.TwoSampleOutput = !samples[0].empty();
    const std::string header = SVDetectionHeader(param.syn_mode != 0, samples[1], samples[0]);
    CheckSvWrite(r.out, fputs(header.c_str(), r.out));

    if (r.enabled(SV_INV)) RunInversionStage(r);
    if (r.enabled(SV_DEL) || r.enabled(SV_DUP)) RunDelDupStage(r);
    // Set only now, so the inversion and deletion/duplication stages above run while
    // minReadSupport still has its initial value of 3; the stages below see K.
    r.minReadSupport = K;
    if (debug) fprintf(stderr, "\rmin_read_support = %d%16s\n", K, "");
    if (r.enabled(SV_FUS)) RunBreakendStage(r);
    if (debug) {
        printDetectionParams(r, samples, true);
        r.memoryLine("After BND pairng: ");
        const double now = getWallTime();
        fprintf(stderr, "Elapsed time in BND pairing %.1f seconds; \n\r", now - r.lastTime);
        r.lastTime = now;
    }
    // With syn_mode there is neither an insertion stage nor read-pair clustering. Clustering also
    // needs pairend_mode and comes after the breakend and insertion stages.
    if (!param.syn_mode) {
        RunInsertionStage(r);
        if (debug) r.memoryLine("After INS pairng: ");
        if (param.pairend_mode) {
            if (debug) {
                fprintf(stderr, "Cluster pairs\n");
                const double now = getWallTime();
                fprintf(stderr, "Elapsed time before clustering %.1f seconds; ", now - r.lastTime);
                r.memoryLine("After INS pairng: ");
                r.lastTime = now;
            }
            {
                ScopedTimer timer(getTimer("DCResolve"));
                ClusterPairs(r);
            }
            if (debug) fprintf(stderr, "Elapsed time during clustering %.1f seconds; \n", getWallTime() - r.lastTime);
        }
    }
    // A null command skips realignment. It has to come before the stream is closed for its calls
    // to reach the same unsorted file.
    if (mapCommand) RunRealignStage(r, mapCommand, referencePath, scratchBase);

    FILE* f = r.out;
    // Cleared before closing, because the stream is gone even when fclose reports an error, and
    // the cleanup would otherwise close it a second time.
    r.out = nullptr;
    // Buffered output may be written only here, so a full disk can first show up as a failing
    // close; the check keeps a truncated file from being sorted.
    if (fclose(f) != 0)
        throw RuntimeError(formatError("Failed to close file %s: %s", r.outPath.c_str(), strerror(errno)));
    // Needs the closed, fully flushed file. The unsorted input is removed by the cleanup after the
    // sort has returned or thrown.
    sortVcfFiles(algo, r.regionContigs, {r.outPath}, output.c_str(), tempDir, nullptr, pool);
    if (debug) {
        fprintf(stderr, "\rIdentified %u SVs%13s\n", r.typedCounter, "");
        r.memoryLine("");
    }
    return 0;
}
