// TNsv::Engine: ranges of a step, pair evidence, tumor depth and the two evidence line formats.
#include "algo/TNsv/TNsvEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

// Walks a piece step by step and turns its reads into evidence lines in two temporary files, one
// for abnormal pairs and one for junctions. init() opens the files, exec() derives the step's
// ranges and collects the evidence, and done() closes the files and gives their paths away. The
// stored paths mark ownership: while they are set, closeFiles(false) deletes the files, and done()
// clears them so that the result's files survive. The calls must come in that order.
TNsv::Engine::Engine(const AlgoContext& c, TNsv& algo) : Algo::Engine(c, algo), sv(&algo) {}

TNsv::Engine::~Engine() { closeFiles(false); }

void TNsv::Engine::closeFiles(bool keep) {
    for (FILE** f : {&dataFile, &mateFile}) {
        if (*f) fclose(*f);
        *f = nullptr;
    }
    if (!keep) {
        if (!dataPath.empty()) unlink(dataPath.c_str());
        if (!matePath.empty()) unlink(matePath.c_str());
        dataPath.clear();
        matePath.clear();
    }
}

void TNsv::Engine::init() {
    Algo::Engine::init();
    // A piece that was started but not finished leaves files behind; they go before new paths
    // overwrite the old ones.
    closeFiles(false);
    pieceStart_ = ctx->shard.start;
    pieceEnd_ = ctx->shard.end;
    const uint32_t contigLen = ctx->contig ? (uint32_t)ctx->contig->length : pieceEnd_ + 150;
    // Clamping to 150 before subtracting keeps the unsigned value from wrapping: a piece start of
    // 100 gives 0, and 1000 gives 850.
    start = std::max<uint32_t>(pieceStart_, 150) - 150;
    // The sum is formed in 64 bits, so a piece end near the 32-bit limit cannot wrap before the
    // contig length caps it.
    end = std::min<uint64_t>((uint64_t)pieceEnd_ + 150, contigLen);
    for (auto [path, file, out] : {std::tuple{&dataPath, &dataFile, &sv->data_tmp_output},
                                   std::tuple{&matePath, &mateFile, &sv->mate_tmp_output}}) {
        *path = tempfile(*out, 0);
        *file = fopen(path->c_str(), "w");
        if (!*file) throw InvalidArgument(sv->name + ": cannot open file " + *path + ", " + strerror(errno));
    }
}

Algo::Result* TNsv::Engine::done() {
    auto* result = new TNsv::Result;
    for (auto [path, file] : {std::pair{&dataPath, &dataFile}, std::pair{&matePath, &mateFile}}) {
        if (!*file) continue;
        FILE* f = *file;
        *file = nullptr;
        // Read before fclose, after which the stream may no longer be touched. fclose itself
        // flushes the buffer, so a full disk may show up only there.
        const bool bad = ferror(f);
        if (fclose(f) != 0 || bad) {
            // Saved at once, because the cleanup that follows can overwrite errno.
            const int err = errno ? errno : EIO;
            delete result;
            closeFiles(false);
            throw RuntimeError(formatError("Failed to write to file %s: %s", path->c_str(), strerror(err)));
        }
    }
    result->dataPath = dataPath;
    result->matePath = matePath;
    dataPath.clear();
    matePath.clear();
    return result;
}

void TNsv::Engine::checkWrite(FILE* f, const std::string& path, int written) {
    if (written < 0 || ferror(f)) {
        const int err = errno ? errno : EIO;
        throw RuntimeError(formatError("Failed to write to file %s: %s", path.c_str(), strerror(err)));
    }
}

// Neighbouring steps share a border moved back by 150, so their traversal ranges meet without gap
// or overlap. For a piece 1000..3000 cut at 2000, the first step traverses [1000, 1850) and
// fetches [850, 2000); the second traverses [1850, 3000) and fetches from 1700 up to the padded
// piece end.
void TNsv::Engine::exec(Locus first, Locus second) {
    static TimerStats* const travTimer = getTimer("SVTrav");
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* const detTimer = getTimer("SCDet");
    ScopedTimer timer(travTimer);
    const uint32_t s = std::max<uint32_t>(first, 150) - 150;
    if (first == pieceStart_) {
        trav_start = first;
        fetch_start = s;
    } else {
        trav_start = s;
        fetch_start = std::max<uint32_t>(s, 150) - 150;
    }
    if (second == pieceEnd_) {
        trav_end = second;
        fetch_end = end;
    } else {
        trav_end = std::max<uint32_t>(second, 150) - 150;
        fetch_end = second;
    }
    // This equals the fetch_start of the step that begins at second (1700 for 2000). It is set
    // before the early returns, so it moves on even when a step yields nothing.
    start = std::max<uint32_t>(second, 300) - 300;
    if (trav_start >= trav_end || !ctx->reads) return;
    reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        ctx->reads->getReads(fetch_start, fetch_end, (int)sv->param.read_flag_bits, reads_);
    }
    if (reads_.empty()) return;
    {
        ScopedTimer t(fetchRefTimer);
        ref_start = std::max<uint32_t>(trav_start, 350) - 350;
        // Filled with N first, so the buffer has defined content when there is no reference.
        refBuffer.assign(trav_end + 350 - ref_start, 'N');
        if (ctx->reference) ctx->reference->fetch(ctx->shard.contig, ref_start, trav_end + 350, refBuffer.data());
    }
    ScopedTimer t(detTimer);
    collectEvidence(ctx->shard.contig, trav_start, trav_end, reads_, sv->param, fetch_start, fetch_end, ctx->coop,
                    ctx->reference);
    reads_.clear();
}

int classifySvPair(const Read* r, const TNsv::OncoSVAlgoParam& param) {
    // In the BAM format a mapping quality of 255 means that none is available, so it must not pass
    // as a high value.
    if (r->mapq == 255 || r->mapq < (uint8_t)param.min_maq_sv) return -1;
    if (!(r->flag & 0x1) || (r->flag & 0x4)) return -1;
    // Tested before strand and distance, since neither has a meaning when the mate is unmapped.
    if (r->flag & 0x8) return 2;
    if (((r->flag >> 4) & 1) == ((r->flag >> 5) & 1)) return 1;
    // The distance is signed along the read's own direction: a forward read at 1000 with its mate
    // at 1300 gives 300, with its mate at 900 it gives -100. Both limits count as abnormal, so d
    // equal to max_isize is kind 0.
    const int64_t d = (r->flag & 0x10) ? (int64_t)r->pos - (int64_t)r->mpos : (int64_t)r->mpos - (int64_t)r->pos;
    if (d <= param.min_isize || d >= param.max_isize) return 0;
    return -1;
}

// The line is placed at the mate's position, with the read's own place in the INFO fields. The
// leading column is 1-based while aprpos stays 0-based. The flag sits in the QUAL column, where
// the third stage reads it back.
std::string formatMateLine(const SvPairRecord& rec) {
    const Read* r = rec.read;
    const char* mate = r->mateContigName();
    const char* own = r->contigName();
    char head[64];
    std::string line;
    line.reserve(160);
    line += mate ? mate : "*";
    snprintf(head, sizeof head, "\t%u\t", r->mpos + 1);
    line += head;
    line += r->name ? r->name : "*";
    snprintf(head, sizeof head, "\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=", (int)r->flag, rec.kind, rec.sample,
             rec.orientation);
    line += head;
    line += own ? own : "*";
    snprintf(head, sizeof head, ";aprpos=%u;aprmapq=%d;aprend=%d\n", r->pos, (int)r->mapq, (int)r->end);
    line += head;
    return line;
}

std::string formatDataLine(const char* contig, const JunctionRecord& j) {
    char num[96];
    std::string line;
    // The alleles can have any length, so they are appended to the string and only the numeric
    // parts go through the fixed buffer.
    line.reserve(64 + j.ref.size() + j.alt.size());
    line += contig;
    snprintf(num, sizeof num, "\t%u\t*\t*\t*\t*\t*\tend=%u;rct=%u;type=%c;ref=", j.pos + 1, j.end + 1, j.rct, j.type);
    line += num;
    line += j.ref;
    line += ";alt=";
    line += j.alt;
    snprintf(num, sizeof num, ";tmapq=%u;rd=%u\n", j.tmapq, j.rd);
    line += num;
    return line;
}

namespace {

// The record order of the mate lines: the full record comparison, contig left out.
struct BamOrder {
    const bam1_t* bam;
    SvPairRecord rec;
};

}  // namespace

void TNsv::Engine::collectEvidence(const char* contig, uint32_t travStart, uint32_t travEnd,
                                   const std::list<Read*>& reads, const OncoSVAlgoParam& param, uint32_t fetchStart,
                                   uint32_t fetchEnd, thread_coop* pool, FAHandle* reference) {
    depth_.assign(fetchEnd > fetchStart ? fetchEnd - fetchStart : 0, 0);
    std::vector<const Read*> groups[3][2][2];
    for (const Read* r : reads) {
        const bool tumor = sv->isTumor(r);
        if (r->pos >= travStart && r->pos < travEnd) {
            const int kind = classifySvPair(r, param);
            // The last index is 1 for forward, the same coding as SvPairRecord::orientation.
            if (kind >= 0) groups[kind][tumor ? 1 : 0][(r->flag & 0x10) ? 0 : 1].push_back(r);
        }
        if (tumor) {
            // Depth counts the whole reference span of a tumor read, clipped to the fetch range,
            // whether or not it is pair evidence. With fetchStart 850, a read over 840..990 raises
            // entries 0 to 139.
            const uint32_t a = std::max(r->pos, fetchStart), b = std::min(r->end, fetchEnd);
            for (uint32_t p = a; p < b; ++p) ++depth_[p - fetchStart];
        }
    }
    std::vector<BamOrder> pairs;
    std::vector<std::unique_ptr<bam1_t, void (*)(bam1_t*)>> scratch;
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 2; ++s)
            for (int o = 0; o < 2; ++o)
                for (const Read* r : groups[k][s][o]) {
                    // Each record has its own heap block, so the pointers kept in pairs stay valid
                    // while scratch grows; scratch must outlive the sort.
                    scratch.emplace_back(new bam1_t{}, [](bam1_t* b) {
                        free(b->data);
                        delete b;
                    });
                    pairs.push_back({r->asBam(scratch.back().get()), {r, k, s, o}});
                }
    // Stable, so records that compare equal keep the kind, sample and strand order of the loops
    // above.
    std::stable_sort(pairs.begin(), pairs.end(), [](const BamOrder& a, const BamOrder& b) {
        return bam_record_diff(a.bam, b.bam, 2, nullptr, nullptr, 0, BAM_DIFF_SKIP_CONTIG) < 0;
    });
    for (const BamOrder& p : pairs) {
        const std::string line = formatMateLine(p.rec);
        checkWrite(mateFile, matePath, (int)fwrite(line.data(), 1, line.size(), mateFile) == (int)line.size() ? 0 : -1);
    }

    JunctionStep step;
    step.contig = contig;
    step.travStart = travStart;
    step.travEnd = travEnd;
    step.reads = &reads;
    step.param = &param;
    step.algo = sv;
    step.depth = &depth_;
    step.fetchStart = fetchStart;
    step.fetchEnd = fetchEnd;
    step.pool = pool;
    step.reference = reference;
    // Depth must be complete by now: the step only borrows it, the reads and the parameters
    // through pointers.
    std::vector<JunctionRecord> junctions = detectJunctions(step);
    // Equal positions are put in text order by the sorter; sorting the whole line here keeps pieces stable too.
    std::vector<std::string> lines;
    lines.reserve(junctions.size());
    std::stable_sort(junctions.begin(), junctions.end(),
                     [](const JunctionRecord& a, const JunctionRecord& b) { return a.pos < b.pos; });
    for (const JunctionRecord& j : junctions) {
        const std::string line = formatDataLine(contig, j);
        checkWrite(dataFile, dataPath, (int)fwrite(line.data(), 1, line.size(), dataFile) == (int)line.size() ? 0 : -1);
    }
}
