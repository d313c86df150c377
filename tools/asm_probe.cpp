// asm_probe: the local assemblers without an algo, over the windows of a BED file, for tests and comparisons.
//
//   asm_probe -r ref.fa -i in.bam --regions windows.bed --assembler NAME [-t N] [--timers] [assembler flags]
//             --out PREFIX
//
// Each window's reads (mapping quality >= 20; no unmapped, duplicate, secondary, supplementary or QC-failed
// record) become whole-read clips that keep their soft clips (clips cut to the window for an assembler that
// asks for them); the windows are assembled on the task pool and
// written in BED order:
//   PREFIX.tsv  one line per haplotype of the window's result set: region name (BED name column, else
//               contig:start-end), haplotype index, is_ref (1/0), score, 1-based start, CIGAR, bases;
//   PREFIX.vcf  sites only: every distinct event of the window's non-reference haplotypes (adjacent mismatches
//               merged), one record each, in position order inside the window.
// An assembler may write one more per-window text file (its dump); see the table `kAssemblers`. --timers prints
// the named timers of the run to stderr at the end.
//
// With -t N the windows are cut into runs of consecutive windows, long at first and shorter towards the end; N
// tasks take the runs in turn, each reading its windows' records through its own handle on the BAM (jumping
// through the index over the stretches of the file that hold none of them) and assembling them, so that reading
// scales with the assembly. The output does not depend on the thread count. Bad arguments and unreadable inputs
// print a message and exit with status 1.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <malloc.h>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

namespace {

[[noreturn]] void fail(const std::string& msg) {
    fprintf(stderr, "asm_probe: %s\n", msg.c_str());
    exit(1);
}

struct Window {
    std::string contig;
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
    int tid = -1;
};

using NextValue = std::function<std::string()>;

int parseInt(const std::string& flag, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    long x = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || x < INT32_MIN || x > INT32_MAX) fail(flag + ": '" + v + "' is not an integer");
    return (int)x;
}

double parseDouble(const std::string& flag, const std::string& v) {
    char* end = nullptr;
    double x = strtod(v.c_str(), &end);
    if (v.empty() || *end) fail(flag + ": '" + v + "' is not a number");
    return x;
}

// One assembler of the probe: its own flags and the assembly of one window. An object serves every window
// from several threads at once, so assemble() keeps its per-call state on the stack.
class ProbeAssembler {
public:
    virtual ~ProbeAssembler() = default;
    // Takes the assembler's flag (its value through next()); false when the flag is not one of its own.
    virtual bool parseFlag(const std::string& flag, const NextValue& next) = 0;
    // True when the assembler wants clips cut to the window instead of whole reads.
    virtual bool windowClips() const { return false; }
    // Suffix of the per-window dump file (PREFIX.<suffix>), or null when no dump was asked for.
    virtual const char* dumpSuffix() const { return nullptr; }
    // Adds the reference and the assembled haplotypes of the window to out; dump receives the window's part of
    // the dump file.
    virtual void assemble(const Window& w, const Haplotype& ref, const std::vector<ReadClip>& clips,
                          AssemblyResultSet& out, std::string& dump) const = 0;
};

// --assembler feature: the feature-graph assembler with its fg_* settings as --fg-... flags.
class FeatureProbe : public ProbeAssembler {
public:
    bool parseFlag(const std::string& flag, const NextValue& next) override {
        if (flag == "--dump-features") {
            dumpFeatures_ = true;
            return true;
        }
        if (flag.compare(0, 5, "--fg-") != 0) return false;
        const std::string v = next();
        if (flag == "--fg-min-base-qual") {
            params_.minBaseQuality = parseInt(flag, v);
            if (params_.minBaseQuality < 0 || params_.minBaseQuality > 255) fail(flag + " must be in 0..255");
        } else if (flag == "--fg-min-depth") params_.minDepth = parseInt(flag, v);
        else if (flag == "--fg-min-indel-support") params_.minIndelSupport = parseInt(flag, v);
        else if (flag == "--fg-min-indel-ratio") params_.minIndelRatio = parseDouble(flag, v);
        else if (flag == "--fg-min-snp-support") params_.minSnpSupport = parseInt(flag, v);
        else if (flag == "--fg-min-snp-ratio") params_.minSnpRatio = parseDouble(flag, v);
        else if (flag == "--fg-min-scaffold-support") params_.minScaffoldSupport = parseInt(flag, v);
        else if (flag == "--fg-max-haplotype") params_.maxHaplotypes = parseInt(flag, v);
        else if (flag == "--fg-extend-softclip") params_.extendSoftClips = parseInt(flag, v) == 1;
        else if (flag == "--fg-extend-softclip-thresh") params_.softClipScoreThreshold = parseInt(flag, v);
        else if (flag == "--fg-debug") debugFlags_ = parseInt(flag, v);
        else fail("unknown argument " + flag);
        return true;
    }
    const char* dumpSuffix() const override { return dumpFeatures_ ? "features" : nullptr; }

    void assemble(const Window& w, const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out,
                  std::string& dump) const override {
        FeatureGraphAssembler fg(&params_);
        fg.debugFlags = debugFlags_;
        fg.assemble(&ref, clips, &out);
        if (dumpFeatures_) dump = dumpLocusFeatures(w.name, ref, clips, params_);
    }

private:
    FeatureGraphParams params_;
    int debugFlags_ = 0;
    bool dumpFeatures_ = false;
};

// --assembler seqgraph: the sequence-graph assembler over a list of k-mer sizes (-k 10,25), with its pruning
// factor (--prune), minimum base quality (--min-base-qual) and Graphviz dumps of every graph (--dump-graphs, into
// the current directory).
class SeqGraphProbe : public ProbeAssembler {
public:
    bool parseFlag(const std::string& flag, const NextValue& next) override {
        if (flag == "--dump-graphs") dumpGraphs_ = true;
        else if (flag == "-k") {
            kmerSizes_.clear();
            const std::string v = next();
            for (size_t p = 0; p <= v.size();) {
                size_t c = std::min(v.find(',', p), v.size());
                int k = parseInt(flag, v.substr(p, c - p));
                if (k < 1 || k > 1000) fail("-k: k-mer sizes must be in 1..1000");
                kmerSizes_.push_back(k);
                p = c + 1;
            }
        } else if (flag == "--prune") {
            pruneFactor_ = parseInt(flag, next());
            if (pruneFactor_ < 0) fail("--prune must not be negative");
        } else if (flag == "--min-base-qual") {
            minBaseQuality_ = parseInt(flag, next());
            if (minBaseQuality_ < 0 || minBaseQuality_ > 127) fail("--min-base-qual must be in 0..127");
        } else return false;
        return true;
    }

    void assemble(const Window&, const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out,
                  std::string&) const override {
        HCLocalAssembler a;
        a.kmerSizes = &kmerSizes_;
        a.pruneFactor = pruneFactor_;
        a.minBaseQuality = minBaseQuality_;
        a.dumpGraphs = dumpGraphs_;
        int minK = *std::min_element(kmerSizes_.begin(), kmerSizes_.end());
        std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(clips, ref, {}, nullptr, minK));
        a.runLocalAssembly(*list, ref, out);
    }

private:
    std::vector<int32_t> kmerSizes_ = {10, 25};
    int pruneFactor_ = 2;
    int minBaseQuality_ = 10;
    bool dumpGraphs_ = false;
};

// --assembler multik: the multi-k path-graph assembler. Settings as the germline caller gives them (minimum k-mer
// size -k 10, --prune 2, pruning model for base quality 30, allele fraction --af 0.25, missing rate
// --missing-rate 1e-9, read length 80), with the region depth taken as the smallest mean coverage of a 50-base
// stretch of the window by the clips (at most 1000). Flags: --estimate 0|1|2 (parameter estimation), --max-hap N, --max-non-path N,
// --max-init-hap N (path-count limit of an attempt, -1 none), --iterative-cigar, --cigar-flag (keep and
// re-align unanchored soft clips), --cigar-param N (soft-clip screening length), --mask (mask read mismatches
// where at least 90% of the window's reads agree with the reference), --anchor-pad N (clips cut to the window,
// "Z" pads on the reference and on clips of reads that run past the window), --min-base-qual, --debug N.
class MultiKProbe : public ProbeAssembler {
public:
    bool parseFlag(const std::string& flag, const NextValue& next) override {
        auto range = [&](int lo, int hi) {
            int v = parseInt(flag, next());
            if (v < lo || v > hi) fail(flag + " must be in " + std::to_string(lo) + ".." + std::to_string(hi));
            return v;
        };
        if (flag == "-k") minKmerSize_ = range(1, 1000);
        else if (flag == "--prune") pruneFactor_ = range(1, 1000);
        else if (flag == "--af") {
            af_ = parseDouble(flag, next());
            if (!(af_ > 0 && af_ <= 1)) fail("--af must be in (0, 1]");
        } else if (flag == "--missing-rate") {
            missingRate_ = parseDouble(flag, next());
            if (!(missingRate_ > 0 && missingRate_ < 1)) fail("--missing-rate must be in (0, 1)");
        } else if (flag == "--estimate") estimateMode_ = range(0, 2);
        else if (flag == "--max-hap") maxHapCnt_ = range(0, 100000);
        else if (flag == "--max-non-path") maxNonPath_ = range(0, INT32_MAX);
        else if (flag == "--max-init-hap") maxInitHapCnt_ = range(-1, INT32_MAX);
        else if (flag == "--iterative-cigar") iterativeCigar_ = true;
        else if (flag == "--cigar-flag") cigarFlag_ = true;
        else if (flag == "--cigar-param") cigarParam_ = range(0, 100000);
        else if (flag == "--mask") mask_ = true;
        else if (flag == "--anchor-pad") anchorPad_ = range(0, 255);
        else if (flag == "--min-base-qual") minBaseQuality_ = range(0, 127);
        else if (flag == "--debug") debugFlags_ = range(0, 255);
        else return false;
        return true;
    }

    void prepare() {
        MultiKmerAssembler::PruneParam::init(minKmerSize_, pruneFactor_, model_, 30, af_, missingRate_, 80.0);
    }

    bool windowClips() const override { return anchorPad_ > 0; }

    void assemble(const Window& w, const Haplotype& ref, const std::vector<ReadClip>& clipsIn,
                  AssemblyResultSet& out, std::string&) const override {
        std::vector<ReadClip> clips = clipsIn;
        if (anchorPad_ > 0) ReadClip::setEdgePads(w.start, w.end, clips, 0, anchorPad_);
        // Coverage of the window by the clips' reads, and how many of them agree with the reference.
        const size_t n = ref.length;
        std::vector<int> depth(n, 0), agree(n, 0);
        for (const ReadClip& c : clips) {
            const Read* rd = c.read;
            ReadBlock blk;
            rd->initBlocks(blk, std::max<uint32_t>(rd->pos, w.start), std::min<uint32_t>(rd->end, w.end), BLOCK_MATCH);
            while (rd->nextBlock(blk))
                for (uint32_t p = blk.rstart; p < blk.rend; p++) {
                    const int64_t at = (int64_t)p - ref.loc.start;
                    if (at < 0 || at >= (int64_t)n) continue;
                    depth[at]++;
                    const int off = blk.qstart + (int)(p - blk.rstart);
                    agree[at] += toupper((unsigned char)rd->getBases()[off]) == toupper((unsigned char)ref.bases[at]);
                }
        }
        // The region depth: the smallest mean depth of a 50-base stretch of the window.
        const size_t span = std::min<size_t>(50, n);
        int64_t sum = 0, minSum = INT64_MAX;
        for (size_t i = 0; i < n; i++) {
            sum += depth[i];
            if (i >= span) sum -= depth[i - span];
            if (i + 1 >= span) minSum = std::min(minSum, sum);
        }
        const int minDepth = n ? (int)(minSum / (int64_t)span) : 0;
        MultiKmerAssembler a;
        a.minKmerSize = minKmerSize_;
        a.pruneFactor = pruneFactor_;
        a.minBaseQuality = minBaseQuality_;
        a.maxHapCnt = maxHapCnt_;
        a.maxNonPathVertexNum = maxNonPath_;
        a.estimateMode = estimateMode_;
        a.iterativeCigar = iterativeCigar_;
        a.cigarFlag = cigarFlag_;
        a.cigarParam = cigarParam_;
        a.anchorPad = anchorPad_;
        a.debugFlags = debugFlags_;
        a.maskMismatches = mask_;
        if (mask_) a.maskThreshold = 90.0;
        a.setPruneParam(model_, std::min(1000, minDepth), maxInitHapCnt_);
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        if (anchorPad_ > 0) {
            list.reset(a.getReadSequenceList(clips, ref, {}, nullptr, minKmerSize_));
        } else {
            std::vector<double> activity(n, 0.0);
            for (size_t i = 0; i < n; i++) activity[i] = depth[i] ? 100.0 * agree[i] / depth[i] : 100.0;
            list.reset(a.getReadSequenceList(clips, ref, {}, nullptr, minKmerSize_, activity));
        }
        a.runLocalAssembly(*list, ref, out);
    }

private:
    MultiKmerAssembler::PruneParam model_;
    int minKmerSize_ = 10;
    int pruneFactor_ = 2;
    double af_ = 0.25;
    double missingRate_ = 1e-9;
    int estimateMode_ = 0;
    int maxHapCnt_ = 16;
    int maxNonPath_ = 500;
    int maxInitHapCnt_ = -1;
    bool iterativeCigar_ = false;
    bool cigarFlag_ = false;
    int cigarParam_ = 0;
    bool mask_ = false;
    int anchorPad_ = 0;
    int minBaseQuality_ = 10;
    int debugFlags_ = 0;
};

// The assemblers by name. Another assembler adds its class above and its line here.
const std::vector<std::pair<std::string, std::function<std::unique_ptr<ProbeAssembler>()>>> kAssemblers = {
    {"feature", [] { return std::make_unique<FeatureProbe>(); }},
    {"seqgraph", [] { return std::make_unique<SeqGraphProbe>(); }},
    {"multik", [] { return std::make_unique<MultiKProbe>(); }},
};

std::vector<Window> readBed(const std::string& path, FAHandle& fa) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) fail("cannot open " + path + ": " + strerror(errno));
    std::vector<Window> out;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int lineNo = 0;
    while ((len = getline(&line, &cap, f)) > 0) {
        ++lineNo;
        std::string s(line, len);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty() || s[0] == '#' || s.compare(0, 5, "track") == 0 || s.compare(0, 7, "browser") == 0) continue;
        std::vector<std::string> cols;
        for (size_t p = 0;;) {
            size_t t = s.find('\t', p);
            cols.push_back(s.substr(p, t == std::string::npos ? std::string::npos : t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
        const std::string where = path + ":" + std::to_string(lineNo);
        if (cols.size() < 3) fail(where + ": a BED line needs contig, start and end");
        Window w;
        w.contig = cols[0];
        const FAHandle::Entry* e = fa.find(w.contig.c_str());
        if (!e) fail(where + ": contig " + w.contig + " is not in the reference");
        char* endp = nullptr;
        long long s0 = strtoll(cols[1].c_str(), &endp, 10);
        bool bad = cols[1].empty() || *endp;
        long long e0 = strtoll(cols[2].c_str(), &endp, 10);
        bad = bad || cols[2].empty() || *endp;
        if (bad || s0 < 0 || e0 < s0 || e0 > (long long)e->length)
            fail(where + ": bad interval " + cols[1] + "-" + cols[2]);
        w.start = (uint32_t)s0;
        w.end = (uint32_t)e0;
        w.name = cols.size() > 3 && !cols[3].empty() ? cols[3]
                                                     : w.contig + ":" + std::to_string(s0 + 1) + "-" + cols[2];
        out.push_back(std::move(w));
    }
    free(line);
    fclose(f);
    return out;
}

// What one window hands back for output.
struct WindowOutput {
    std::string tsv;
    std::string dump;
    struct Site {
        int32_t pos;
        std::string ref, alt;
        bool operator<(const Site& o) const { return std::tie(pos, ref, alt) < std::tie(o.pos, o.ref, o.alt); }
    };
    std::set<Site> sites;
};

// The windows' eligible reads (mapped, mapping quality >= 20, none of duplicate, secondary, supplementary,
// QC-fail), read in one sweep while the windows go forward on a contig, so that a compressed block shared by
// neighbouring windows is read once; a window that goes back or changes contig starts a new sweep, and so does
// one whose records the index places past the block where the sweep stands.
class WindowReader {
public:
    WindowReader(BAMHandle& in, const std::string& path)
        : in_(in), fetch_(in.newFetchState()), header_(in.header), path_(path) {}
    ~WindowReader() {
        if (b_) bam_destroy(b_);
    }

    // Appends a copy of every eligible record overlapping w to reads (the caller deletes them).
    void load(const Window& w, std::list<Read*>& reads) {
        if (w.tid < 0 || w.start >= w.end) return;
        // Far ahead, or past blocks that hold none of the window's records, a jump through the index beats
        // reading every block in between.
        const bool jump = (!buffer_.empty() && w.start > buffer_.back()->pos + kJump) ||
                          (done_ && w.start > lastStart_ + kJump) || indexSkips(w);
        if (w.tid != tid_ || w.start < lastStart_ || jump) {
            buffer_.clear();
            if (fetch_->fetch(w.tid, w.start, header_->target_len[w.tid]) < 0)
                throw std::runtime_error("cannot fetch " + w.name + " from " + path_);
            tid_ = w.tid;
            done_ = false;
        }
        lastStart_ = w.start;
        buffer_.erase(std::remove_if(buffer_.begin(), buffer_.end(),
                                     [&](const std::unique_ptr<BAMRead>& r) { return r->end <= w.start; }),
                      buffer_.end());
        while (!done_ && (buffer_.empty() || buffer_.back()->pos < w.end)) {
            const int r = fetch_->next(b_);
            if (r < 0) throw std::runtime_error("cannot read " + path_ + ": " + fetch_->handle->errorText());
            if (r == 0) {
                done_ = true;
                break;
            }
            if ((b_->core.flag & (0x4 | 0x100 | 0x200 | 0x400 | 0x800)) || b_->core.qual < 20) continue;
            auto read = std::make_unique<BAMRead>(b_, header_, 0);
            if (read->end > w.start || read->pos >= w.end) buffer_.push_back(std::move(read));
        }
        for (const auto& r : buffer_)
            if (r->pos < w.end && r->end > w.start) reads.push_back(new BAMRead(&r->bam, header_, 0));
    }

private:
    // True when the sweep stands in a compressed block before the first one that the index gives for w's
    // records: the blocks in between hold none of them, and a fetch from w passes over them.
    bool indexSkips(const Window& w) {
        if (done_ || w.tid != tid_ || !in_.isBam() || !in_.index) return false;
        chunks_.clear();
        if (in_.index->query(w.tid, w.start, w.start + 1, chunks_) <= 0) return false;
        return (chunks_.front().first >> 16) > (uint64_t(in_.tell()) >> 16);
    }

    static constexpr uint32_t kJump = 1 << 20;
    BAMHandle& in_;
    std::vector<BamChunk> chunks_;
    std::unique_ptr<BAMHandle::FetchState> fetch_;
    const bam_header_t* header_;
    std::string path_;
    std::vector<std::unique_ptr<BAMRead>> buffer_;   // records in file order that may reach later windows
    bam1_t* b_ = nullptr;
    int tid_ = -1;
    uint32_t lastStart_ = 0;
    bool done_ = true;
};

void assembleWindow(const ProbeAssembler& asmb, const Window& w, const std::string& refBases,
                    std::list<Read*>& reads, WindowOutput& out) {
    std::vector<ReadClip> clips;
    // Whole reads: the window only limits what the assembler looks at, never which bases a read offers.
    if (asmb.windowClips())
        makeReadClips(w.start, w.end, 0, reads, clips, 0);
    else
        makeReadClips(0, UINT32_MAX, 0, reads, clips, 0);
    Haplotype ref;
    ref.bases = refBases.data();
    ref.length = refBases.size();
    ref.isRef = true;
    ref.loc.start = (int32_t)w.start;
    ref.loc.end = (int32_t)w.end;
    ref.loc.contigName = w.contig.c_str();
    ref.cigar.append((uint32_t)refBases.size(), Cigar::M);
    AssemblyResultSet set;
    asmb.assemble(w, ref, clips, set, out.dump);
    char buf[64];
    for (size_t i = 0; i < set.haplotypes.size(); ++i) {
        const Haplotype* h = set.haplotypes[i];
        snprintf(buf, sizeof buf, "\t%zu\t%d\t%.6f\t%d\t", i, h->isRef ? 1 : 0, h->score, h->loc.start + 1);
        out.tsv += w.name;
        out.tsv += buf;
        out.tsv += h->cigar.toString();
        out.tsv += '\t';
        out.tsv.append(h->bases, h->length);
        out.tsv += '\n';
        if (h->isRef) continue;
        std::vector<Event> events;
        h->getEvents(ref, events, 1);
        for (const Event& e : events) {
            if (e.type == Event::CLIPPED_END) continue;
            WindowOutput::Site s;
            s.pos = e.loc.start;
            s.ref = refBases.substr(e.loc.start - ref.loc.start, e.loc.end - e.loc.start);
            s.alt.assign(h->bases + e.offset, e.length);
            out.sites.insert(std::move(s));
        }
    }
    for (Read* r : reads) delete r;
    reads.clear();
}

void writeText(const std::string& path, const std::string& header, const std::vector<WindowOutput>& outs,
               std::string WindowOutput::*field) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) fail("cannot write " + path + ": " + strerror(errno));
    fputs(header.c_str(), f);
    for (const WindowOutput& o : outs) fwrite((o.*field).data(), 1, (o.*field).size(), f);
    if (fclose(f) != 0) fail("cannot write " + path + ": " + strerror(errno));
}

void writeVcf(const std::string& path, FAHandle& fa, const std::vector<Window>& windows,
              const std::vector<WindowOutput>& outs) {
    VCFHeader header;
    std::vector<Contig> contigs;
    fa.getContigs(contigs);
    header.setContigs(contigs, nullptr);
    header.addKeyValue("source", "asm_probe");
    VCFWriter w("asm_probe");
    w.open(path);
    w.writeHeader(header);
    for (size_t i = 0; i < windows.size(); ++i)
        for (const auto& s : outs[i].sites) {
            VCFWriter::RecordScope rec(&w, (uint32_t)s.pos, (uint32_t)(s.pos + s.ref.size()));
            rec.printf("%s\t%d\t.\t%s\t%s\t.\t.\t.\n", windows[i].contig.c_str(), s.pos + 1, s.ref.c_str(),
                       s.alt.c_str());
        }
    w.close();
}

[[noreturn]] void usage() {
    std::string names;
    for (const auto& a : kAssemblers) names += (names.empty() ? "" : "|") + a.first;
    fail("usage: asm_probe -r REF -i BAM --regions BED --assembler " + names +
         " [-t N] [assembler flags] --out PREFIX");
}

}  // namespace

int main(int argc, char** argv) {
    // The driver's allocator settings: memory freed after a window stays in the task's heap for the next one,
    // instead of being handed back and fetched again (each time taking the process's memory map lock, which
    // holds up the page faults of every other task).
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    std::string refPath, bamPath, bedPath, name, prefix;
    int threads = 1;
    bool timers = false;  // --timers: the named timers on stderr at the end
    if (argc < 2) usage();
    // The assembler is chosen first, so that its own flags can be told apart in one pass over the arguments.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--assembler") name = argv[i + 1];
    if (name.empty()) fail("--assembler is required");
    std::unique_ptr<ProbeAssembler> asmb;
    for (const auto& a : kAssemblers)
        if (a.first == name) asmb = a.second();
    if (!asmb) fail("unknown assembler " + name);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "-r") refPath = next();
        else if (a == "-i") bamPath = next();
        else if (a == "--regions") bedPath = next();
        else if (a == "--assembler") next();
        else if (a == "-t") threads = parseInt(a, next());
        else if (a == "--out") prefix = next();
        else if (a == "--timers") timers = true;
        else if (a == "-h" || a == "--help") usage();
        else if (!asmb->parseFlag(a, next)) fail("unknown argument " + a);
    }
    if (auto* mk = dynamic_cast<MultiKProbe*>(asmb.get())) mk->prepare();
    if (refPath.empty() || bamPath.empty() || bedPath.empty() || prefix.empty())
        fail("-r, -i, --regions and --out are required");
    if (threads < 1) fail("-t must be positive");

    try {
        std::unique_ptr<FAHandle> fa(FAHandle::open(refPath));
        std::vector<Window> windows = readBed(bedPath, *fa);
        std::unique_ptr<BAMHandle> in(openBamHandle(bamPath.c_str(), fa.get(), 1));
        const bam_header_t* header = in->header;
        for (Window& w : windows)
            for (int t = 0; t < header->n_targets; ++t)
                if (w.contig == header->target_name[t]) w.tid = t;

        std::vector<WindowOutput> outs(windows.size());
        std::vector<std::string> refs(windows.size());
        for (size_t i = 0; i < windows.size(); ++i) {
            const Window& w = windows[i];
            refs[i].resize(w.end - w.start);
            if (w.end > w.start &&
                fa->fetch(w.contig.c_str(), w.start, w.end, refs[i].data()) != (int)(w.end - w.start))
                fail("cannot read " + w.name + " from " + refPath);
        }
        // Runs of consecutive windows, taken in turn by the tasks: each run a share of the windows left, so that
        // the first runs are long and the last ones short enough to keep every task busy to the end. A task that
        // jumps to a run reads the records of the run's 16 kb stretch of the contig (the step of the index's
        // linear index) that start before its first window; so a run goes on, by up to half its length, to end
        // before the window that lies nearest after the start of such a stretch.
        std::atomic<size_t> nextWindow{0};
        auto takeRun = [&](size_t& first, size_t& last) {
            size_t at = nextWindow.load();
            do {
                if (at >= windows.size()) return false;
                const size_t left = windows.size() - at;
                const size_t len =
                    threads == 1 ? left : std::min(left, std::clamp<size_t>(left / (2 * (size_t)threads), 2, 256));
                last = at + len;
                const auto leadIn = [&](size_t i) { return windows[i].start & 0x3fff; };
                for (size_t j = last + 1; j < std::min(windows.size(), at + len + len / 2 + 1); ++j)
                    if (leadIn(j) < leadIn(last)) last = j;
            } while (!nextWindow.compare_exchange_weak(at, last));
            first = at;
            return true;
        };
        auto work = [&](BAMHandle& bam) {
            WindowReader loader(bam, bamPath);
            std::list<Read*> reads;
            try {
                for (size_t first, last; takeRun(first, last);)
                    for (size_t i = first; i < last; ++i) {
                        loader.load(windows[i], reads);
                        assembleWindow(*asmb, windows[i], refs[i], reads, outs[i]);
                    }
            } catch (...) {
                for (Read* r : reads) delete r;
                nextWindow = windows.size();  // the others stop after their current run
                throw;
            }
        };
        if (threads == 1) {
            // One thread: everything on the calling thread in one sweep, so that -t 1 times one core.
            work(*in);
        } else {
            thread_coop pool;
            pool.start(threads);
            std::vector<std::future<void>> done;
            for (int t = 0; t < threads; ++t)
                done.push_back(pool.submit([&] {
                    std::unique_ptr<BAMHandle> own(in->dup());
                    work(*own);
                }));
            std::exception_ptr error;
            for (auto& f : done) {
                try {
                    f.get();
                } catch (...) {
                    if (!error) error = std::current_exception();
                }
            }
            pool.stop();
            if (error) std::rethrow_exception(error);
        }
        writeText(prefix + ".tsv", "#region\thaplotype\tis_ref\tscore\tstart\tcigar\tbases\n", outs,
                  &WindowOutput::tsv);
        writeVcf(prefix + ".vcf", *fa, windows, outs);
        if (asmb->dumpSuffix()) writeText(prefix + "." + asmb->dumpSuffix(), "", outs, &WindowOutput::dump);
        if (timers) printTimers(stderr, false);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
