// The LongReadSV algo: options, the per-piece engine (coverage bins and aligned segments), merge and the stage
// driver.
#include "algo/sv/LongReadSV.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <list>

#include "algo/OptionTable.h"
#include "base/MallocSettings.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace {

// The constructor matches these names one by one with string comparisons. A row added here without
// a branch there is accepted on the command line and then has no effect.
const Option kLongReadSVOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"min_sv_size", 1, 0, "Minimum sv size (default: 40)"},
    {"max_sv_size", 1, 0, nullptr},
    {"max_bnd_off_dist", 1, 0, nullptr},
    {"min_bridge", 1, 0, nullptr},
    {"min_sv_cluster", 1, 0, nullptr},
    {"stage", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"candidate", 1, 0, nullptr},
    {"signature", 1, 0, nullptr},
    {"min_dp", 1, 0, "Minimum depth (default: 2)"},
    {"min_af", 1, 0, "Minimum af (default 0.15)"},
    {"max_var_size_bndf", 1, 0, nullptr},
    {"max_depth", 1, 0, nullptr},
    {"indel_ignore_bnd", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"bnd_vcf", 1, 0, nullptr},
    {"ignore_bnd", 1, 0, nullptr},
    {"group_shard_size", 1, 0, nullptr},
    {"truth_bed", 1, 0, nullptr},
    {"truth_vcf", 1, 0, nullptr},
    {"train_param", 1, 0, nullptr},
    {"model", 1, 0, "Model file name"},
    {"debug_group", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kLongReadSVUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] "
    "output.vcf[.gz]\n\n";

}  // namespace

LongReadSV::LongReadSV(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "LongReadSV") {
    // Recorded ahead of the help branch and of option parsing, so the header item holds the
    // command line as given, not the settings derived from it below.
    addCommandLineHeader(argc, argv);
    // Help returns before anything is parsed or checked: output, contigs and coverage stay empty,
    // and the object can serve only for the usage text.
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << AlgoContext::kHelp;
        fprintf(stderr, kLongReadSVUsage, name.c_str(), name.c_str());
        OptionTable(kLongReadSVOptions).usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    const char* owner = name.c_str();
    // Numbers are checked as numbers first (the option table's own messages), then against the ranges below.
    auto integer = [&](const char* option, const char* text) {
        // The full int range is passed so that only text that is no int fails here. Narrower
        // limits are checked by the caller, which words its own message.
        return OptionTable::parseInt(owner, option, text, INT_MIN, INT_MAX);
    };
    auto atLeastZero = [&](const char* option, const char* text) {
        const int v = integer(option, text);
        if (v < 0) throw InvalidArgument(name + ": invalid " + option + " " + text);
        return v;
    };
    OptionTable table(kLongReadSVOptions);
    int index = 0;
    // A return of 0 means a long option was matched and index holds its table row; other values
    // apart from the final -1 are rejected.
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string o = table.entry((size_t)index).name;
        const char* v = optarg ? optarg : "";
        if (o == "min_map_qual") {
            param.min_map_qual = integer("min_map_qual", v);
            if (param.min_map_qual < 0 || param.min_map_qual > 255)
                throw InvalidArgument(name + ": invalid min_map_qual " + v);
        } else if (o == "read_flag_mask") {
            // The current mask is passed in and the result stored back, so a second read_flag_mask
            // option starts from what the first one left, not from the default.
            param.read_flag_mask =
                (uint32_t)parseReadFlagMask((int)param.read_flag_mask, v, (int)param.read_flag_fixed_bits);
        } else if (o == "min_sv_size") {
            param.min_sv_size = atLeastZero("min_sv_size", v);
        } else if (o == "max_sv_size") {
            param.max_sv_size = atLeastZero("max_sv_size", v);
        } else if (o == "max_bnd_off_dist") {
            param.max_bnd_off_dist = integer("max_bnd_off_dist", v);
        } else if (o == "min_bridge") {
            param.min_bridge = integer("min_bridge", v);
        } else if (o == "min_sv_cluster") {
            param.min_sv_cluster = integer("min_sv_cluster", v);
        } else if (o == "stage") {
            param.stage = integer("stage", v);
        } else if (o == "debug") {
            param.debug = integer("debug", v);
        } else if (o == "candidate") {
            candidate = v;
        } else if (o == "signature") {
            signature = v;
        } else if (o == "min_dp") {
            param.min_dp = atLeastZero("min_dp", v);
        } else if (o == "min_af") {
            param.min_af = OptionTable::parseDouble(owner, "min_af", v, -HUGE_VAL, HUGE_VAL);
            if (param.min_af < 0 || param.min_af > 1) throw InvalidArgument(name + ": invalid min_af " + v);
        } else if (o == "max_var_size_bndf") {
            param.max_var_size_bndf = integer("max_var_size_bndf", v);
        } else if (o == "max_depth") {
            param.max_depth = integer("max_depth", v);
        } else if (o == "indel_ignore_bnd") {
            param.indel_ignore_bnd = integer("indel_ignore_bnd", v) != 0;
        } else if (o == "bam_output") {
            bam_output = v;
        } else if (o == "bnd_vcf") {
            bnd_vcf = v;
        } else if (o == "ignore_bnd") {
            param.ignore_bnd = integer("ignore_bnd", v) != 0;
        } else if (o == "group_shard_size") {
            // A calling shard of size 0 would never close; a size is at least 1.
            param.group_shard_size = (uint32_t)OptionTable::parseInt(owner, "group_shard_size", v, 1, INT_MAX);
        } else if (o == "truth_bed") {
            truth_bed = v;
        } else if (o == "truth_vcf") {
            truth_vcf = v;
        } else if (o == "train_param") {
            train_param = v;
        } else if (o == "model") {
            model_path = v;
        } else if (o == "debug_group") {
            param.debug_group = integer("debug_group", v);
        }
    }
    // getopt leaves optind at the first argument that is not an option. The output path is
    // required in every stage, even in those whose file list does not name it, and arguments after
    // it are not looked at.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    output = argv[optind];

    // A reference, so the 98 assigned below lands in param.stage, which the later checks, close
    // and each engine's copy of the parameters read.
    int& stage = param.stage;
    // A training file selects stage 98 by itself. An explicit stage is accepted beside it only if
    // it is 98 too; -1 means that none was chosen.
    if (!train_param.empty()) {
        if (stage != -1 && stage != 98) throw InvalidArgument(name + ": invaid stage with --train_param");
        stage = 98;
    } else {
        if (stage != -1 && stage != 0 && stage != 1 && stage != 2 && stage != 98 && stage != 99)
            throw InvalidArgument(name + ": invaid stage");
        // Stage 0 writes the signature file and stage 1 reads it, so both need the path. Likewise
        // stage 1 writes the candidate file that stages 2 and 99 read. The all-stages run hands
        // both over in memory and needs neither.
        if ((stage == 0 || stage == 1) && signature.empty()) throw InvalidArgument(name + ": missing signature file");
        if ((stage == 1 || stage == 2 || stage == 99) && candidate.empty())
            throw InvalidArgument(name + ": missing candidate file");
    }
    if (!model_path.empty()) {
        model.loadModel(model_path);
        header.addKeyValue("TessarinModelID", model.model_id.c_str());
        // Copies a setting stored with the model into param. A missing key leaves the default of
        // 0, and text that does not start with a number also gives 0, because strtol reports no
        // error here.
        auto mode = [&](const char* key, unsigned& out) {
            auto it = model.other_options.find(key);
            if (it != model.other_options.end()) out = (unsigned)strtol(it->second.c_str(), nullptr, 10);
        };
        mode("call_mode", param.call_mode);
        // Only the stages that score candidates insist on a model; stages 0, 1, 98 and 99 run
        // without one but still load it when a path is given.
        mode("group_mode", param.group_mode);
    } else if (stage == -1 || stage == 2) {
        throw InvalidArgument(name + ": missing model file");
    }
    // Must follow the model block, since call_mode comes from the model's options. Mode 1 lowers
    // the minimum span from its default of 10000 to 2000.
    if (param.call_mode == 1) param.long_del_min_span = 2000;
    if (stage == 99) {
        if (truth_bed.empty()) throw InvalidArgument(name + ": missing truth_bed file");
        if (truth_vcf.empty()) throw InvalidArgument(name + ": missing truth_vcf file");
    }
    if (stage == 98 && train_param.empty()) throw InvalidArgument(name + ": missing train config file");
    // The calling stage's inputs are checked before anything runs, so a bad one leaves no output behind.
    if (stage == 2) {
        FILE* f = fopen(candidate.c_str(), "r");
        if (!f) throw InvalidArgument(name + ": Failed to open candidate file");
        fclose(f);
    }
    if ((stage == -1 || stage == 2) && !bnd_vcf.empty()) {
        // The probe is opened and destroyed at once, only to bring out a read error early. Its
        // text loses the leading "Error: " and trailing line ends, so that it reads as one line
        // behind the algo's name.
        try {
            VCFCache probe(bnd_vcf);
        } catch (const std::exception& e) {
            std::string why = e.what();
            if (why.rfind("Error: ", 0) == 0) why.erase(0, 7);
            while (!why.empty() && why.back() == '\n') why.pop_back();
            throw InvalidArgument(name + ": " + why);
        }
    }
    // Stages 1, 98 and 99 work from files and need no alignments, but all stages need the
    // reference. The case where both inputs are missing is tested first because it has a message
    // of its own.
    const bool needReads = stage == -1 || stage == 0 || stage == 2;
    if (!ctx.reference && needReads && !ctx.reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", owner));
    if (!ctx.reference) throw InvalidArgument(formatError("%s: Missing reference", owner));
    if (needReads && !ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", owner));

    ctx.reference->getContigs(contigs);
    // emplace keeps the first entry, so if a contig name occurred twice it would map to the lower
    // index.
    for (size_t i = 0; i < contigs.size(); ++i) contig_ids.emplace(contigs[i].name, (int)i);
    coverage.resize(contigs.size());
    // The two extra bins cover rounding at the contig end. With 100-base bins and a length of 1099
    // the row has 10 + 2 = 12 bins, and an engine whose piece ends at 1099 fills up to bin (1098 +
    // 99) / 100 = 11, the last one. With one bin fewer, merge would have to cut that piece's
    // counts.
    for (size_t i = 0; i < contigs.size(); ++i)
        coverage[i].assign(contigs[i].length / (uint32_t)param.coverage_bin_size + 2, 0);
    // Checks the training configuration during set-up, long before close reaches the training
    // stage.
    if (stage == 98) CandidateModelTrain(1).checkParamFile(train_param);
}

LongReadSV::~LongReadSV() = default;

// Here ctx is the member pointer, not the constructor's reference parameter of the same name; when
// it is null, an empty command line is passed and argc and argv are still handed on.
void LongReadSV::addCommandLineHeader(int argc, char** argv) {
    addCommandLineItem(header, name, commandLineValue(ctx ? ctx->command_line : std::string(), argc, argv));
}

void LongReadSV::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    const int stage = param.stage;
    // Intermediate files belong to the single-stage runs. The all-stages run writes them only with
    // a nonzero debug and a path given, so a path alone does not list them.
    const bool writeSig = stage == 0 || (stage == -1 && param.debug != 0 && !signature.empty());
    const bool writeCand = stage == 1 || (stage == -1 && param.debug != 0 && !candidate.empty());
    if (writeSig) {
        outputs.push_back(signature);
        outputs.push_back(signature + ".align");
        outputs.push_back(signature + ".cov");
    }
    if (writeCand) outputs.push_back(candidate);
    if (stage == 1) {
        inputs.push_back(signature);
        inputs.push_back(signature + ".cov");
    }
    if (stage == 99) {
        inputs.push_back(candidate);
        inputs.push_back(truth_bed);
        inputs.push_back(truth_vcf);
        for (const char* suffix : {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"})
            outputs.push_back(candidate + suffix);
    }
    if (stage == 98) {
        inputs.push_back(train_param);
        outputs.push_back(output);
    }
    if (!model_path.empty()) inputs.push_back(model_path);
    if (stage == -1 || stage == 2) {
        outputs.push_back(output);
        if (!bam_output.empty()) {
            outputs.push_back(bam_output);
            outputs.push_back(bam_output + ".bai");
        }
        if (!bnd_vcf.empty()) inputs.push_back(bnd_vcf);
        if (stage == 2) inputs.push_back(candidate);
        if (!candidate.empty()) {
            if (!model_path.empty()) outputs.push_back(candidate + ".apply");
            if (stage == 2 || param.debug != 0) outputs.push_back(candidate + ".call");
        }
    }
}

uint32_t LongReadSV::pieceLengthHint(uint64_t workBases) const {
    // Work of 10,000,000 bases gives 10,000,000 / 128 = 78,125. Work of 1,000,000 would give 7,812
    // and is raised to 50,000, while a genome of 3,000,000,000 is cut to 1,000,000.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

// ---------------------------------------------------------------------------------------------------------------
// Engine

Algo::Engine* LongReadSV::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

// The Param base is a copy taken at creation, so methods here use the settings as plain members
// and later changes to the algo's param do not reach this engine. sv_ is borrowed and must outlive
// it.
LongReadSV::Engine::Engine(const AlgoContext& c, LongReadSV& algo)
    : Algo::Engine(c, algo), LongReadSV::Param(algo.param), sv_(&algo) {}

// Called for each piece: drops what an earlier piece left and sizes the coverage bins to the new
// shard. coverage[0] stands for the bin holding shard.start, not for bin 0 of the contig.
void LongReadSV::Engine::init() {
    Algo::Engine::init();
    batch = SignatureBatch();
    withDump_ = sv_->writesSignatureFiles();
    coverage.clear();
    const uint32_t bin = (uint32_t)coverage_bin_size;
    const uint32_t first = ctx->shard.start / bin;
    // The last bin is (end - 1) / bin rounded up. A shard [250, 1000) with 100-base bins has first
    // 2 and last (999 + 99) / 100 = 10, so 9 counters. For an empty shard, where end - 1 could
    // wrap around, the test below leaves coverage empty.
    const uint32_t last = (ctx->shard.end - 1 + bin - 1) / bin;
    if (ctx->shard.end > ctx->shard.start && last >= first) coverage.assign((size_t)(last - first + 1), 0);
    avg_read_len = parsed_reads = read_len_sum = 0;
    // Compares pointers, not text, so the name lookup runs only when the shard's contig pointer
    // changes. A null or unknown contig gives -1, which is then stored in the segments as their
    // tid.
    if (tidContig_ != ctx->shard.contig) {
        tidContig_ = ctx->shard.contig;
        auto it = ctx->shard.contig ? sv_->contig_ids.find(ctx->shard.contig) : sv_->contig_ids.end();
        tid_ = it == sv_->contig_ids.end() ? -1 : it->second;
    }
}

void LongReadSV::Engine::exec(Locus first, Locus second) {
    static TimerStats* const fetchTimer = getTimer("fetch");
    static TimerStats* const coverageTimer = getTimer("coverage");
    static TimerStats* const parseTimer = getTimer("parseRead");
    // Stored ahead of the early returns, so it moves on to the step's end even when no reads are
    // fetched.
    start = second;
    // Only stages -1 and 0 gather signatures; for the others the traversal passes through without
    // touching reads.
    if (stage > 0 || !ctx->reads) return;
    std::list<Read*> reads;
    {
        ScopedTimer t(fetchTimer);
        ctx->reads->getReads(first, second, (int)read_flag_mask, reads);
    }
    if (debug == 255) return;
    const Shard& shard = ctx->shard;
    {
        ScopedTimer t(coverageTimer);
        // Every read is counted once per bin, in the first step (and piece) whose range meets its span inside
        // that bin: a read that began before this step was already counted in the bin this step starts in.
        const uint32_t bin = (uint32_t)coverage_bin_size;
        // The step is clamped to the shard, which keeps s at or above shard.start, so k - base
        // below cannot wrap under zero.
        const uint32_t lo = std::max<uint32_t>(shard.start, first);
        const uint32_t hi = std::min<uint32_t>(shard.end, second);
        const uint32_t base = shard.start / bin;
        for (const Read* r : reads) {
            if ((int)r->mapq < min_map_qual) continue;
            const uint32_t s = std::max(r->pos, lo), e = std::min(r->end, hi);
            if (s >= e) continue;
            // Take 100-base bins, a step starting at 250 and a read spanning [120, 480). The step
            // before counted bins 1 and 2, so this one rounds 250 up to bin 3 and, with l = (480 +
            // 99) / 100 = 5, counts bins 3 and 4. Rounding down for such a read would count bin 2
            // twice. A read that begins in this step rounds down, since its first bin is new.
            const uint32_t f = r->pos >= lo ? s / bin : (s + bin - 1) / bin;
            const uint32_t l = (uint32_t)(((uint64_t)e + bin - 1) / bin);
            for (uint32_t k = f; k < l; ++k)
                if ((size_t)(k - base) < coverage.size()) ++coverage[k - base];
        }
    }
    ScopedTimer t(parseTimer);
    uint64_t n = 0, sum = 0;
    for (const Read* r : reads) {
        // A fetched read may have begun before this step. Parsing it only where its start position
        // falls gives each read one set of signatures and one share in the mean length.
        if ((int)r->mapq < min_map_qual || r->pos < first || r->pos >= second) continue;
        int front = 0, back = 0;
        r->getHardClips(front, back);
        ++n;
        // Hard-clipped bases are missing from len, so both clips are added to get the sequenced
        // length: clips of 3000 and 5000 around 2000 stored bases count as 10000.
        sum += (uint32_t)((uint32_t)front + (uint32_t)back + (uint32_t)r->len);
        record_.name.clear();
        record_.readLength = 0;
        // parseRead clears the segments itself once it has a CIGAR to walk. When it returns false,
        // whatever record_ still holds is not used, so reusing the object leaks nothing into the
        // batch.
        if (parseRead(*r, record_, tid_)) batch.add(record_, min_sv_size, withDump_);
    }
    if (n > 0) {
        parsed_reads += n;
        read_len_sum += sum;
        avg_read_len = read_len_sum / parsed_reads;
    }
}

Algo::Result* LongReadSV::Engine::done() {
    // The freed pages of a piece's long reads stay with the walker's allocator arena otherwise: every walker
    // would keep what its deepest window held, and eight of them add up to more than the reads they hold.
    releaseFreeHeapPages();
    auto* r = new Result;
    // Sorting here puts the work on the walker threads and hands the close batches that are
    // already in order, ready to be merged.
    batch.sortSignatures();
    r->batch = std::move(batch);
    // A moved-from batch is valid but its contents are unspecified, so it is replaced by an empty
    // one before the engine is used again.
    batch = SignatureBatch();
    r->coverage.swap(coverage);
    r->avg_read_len = avg_read_len;
    r->parsed_reads = parsed_reads;
    r->read_len_sum = read_len_sum;
    std::vector<uint64_t>().swap(coverage);
    avg_read_len = parsed_reads = read_len_sum = 0;
    return r;
}

bool LongReadSV::Engine::parseRead(const Read& read, ReadSegments& out, int32_t tid) const {
    return parseAlignment(read, out, tid, min_sv_size, sv_->name);
}

// Walks the CIGAR with a reference cursor and a read cursor, collecting aligned runs into
// segments, then turns offsets into sequencing orientation and sorts. False means out must not be
// used, as it may be partly filled. With min_sv_size 40, 100M10I100M is one segment, while
// 100M50D100M becomes two, with 50 skipped reference bases between them.
bool LongReadSV::Engine::parseAlignment(const Read& read, ReadSegments& out, int32_t tid, int min_sv_size,
                                        const std::string& owner) {
    static const char kOps[] = "MIDNSHP=XB";
    if (read.n_cigar > 65535)
        throw RuntimeError(owner + ": " +
                           formatError("%s, at read \"%s\"\n", "SAM parsing error: Too many CIGAR operations",
                                       read.name ? read.name : ""));
    if (read.n_cigar <= 0 || !read.cigar) return false;
    // Operation classes: 1 aligned (M, =, X), 2 read only (I, S, H), 3 reference only (D), 0 not handled (N,
    // P, B), 4 not an operation of the format.
    static const uint8_t kClass[16] = {1, 2, 3, 0, 2, 2, 0, 1, 1, 0, 4, 4, 4, 4, 4, 4};
    out.segments.clear();
    uint32_t ref = read.pos;
    int32_t q = 0;
    // The piece being extended: an aligned run closer than min_sv_size read and reference bases to its end is
    // folded into it.
    bool open = false;
    ReadAlignSegment cur;
    cur.tid = tid;
    for (int i = 0; i < read.n_cigar; ++i) {
        // A CIGAR word packs the operation code in its low 4 bits and the length in the upper 28.
        const uint32_t op = read.cigar[i] & 0xf;
        const uint32_t length = read.cigar[i] >> 4;
        switch (kClass[op]) {
        // Clips advance the read cursor like insertions do, hard ones included, so offsets from
        // different records of one read are on the same scale.
        case 2:
            q += (int32_t)length;
            break;
        case 3:
            ref += length;
            break;
        case 1:
            // Both gaps are measured from the end of the last aligned run, so operations between
            // two runs add up: 25I25I gives 50 and splits at a minimum of 40, while 20I30D gives
            // 20 and 30 and is folded. An aligned run in between moves the end and starts the
            // measure afresh.
            if (open && std::abs((int64_t)cur.readEnd - q) < min_sv_size &&
                std::abs((int64_t)cur.refEnd - (int64_t)ref) < min_sv_size) {
                cur.refEnd = ref + length;
                cur.readEnd = q + (int32_t)length;
            } else {
                if (open) out.segments.push_back(cur);
                open = true;
                cur.refStart = ref;
                cur.refEnd = ref + length;
                cur.readStart = q;
                cur.readEnd = q + (int32_t)length;
            }
            ref += length;
            q += (int32_t)length;
            break;
        case 4:
            throw RuntimeError(owner + ": " +
                               formatError("%s, at read \"%s\"\n", "SAM parsing error: Unrecognized CIGAR operator",
                                           read.name ? read.name : ""));
        // Drops the whole record from the signatures but lets the run go on, unlike the unknown
        // codes above. In exec the read has by then been counted in coverage and mean length. kOps
        // is indexed safely because codes above 9 never get here.
        default:  // N, P, B
            fprintf(stderr, "Read %s Unhandled CIGAR operator %c op %d\n", read.name ? read.name : "", kOps[op], (int)op);
            fprintf(stderr, "SAM parsing warning: Unhandled CIGAR operator \n");
            return false;
        }
    }
    if (open) out.segments.push_back(cur);
    out.readLength = q;
    // Flag 0x10 marks a reverse-strand read, whose CIGAR runs against the sequencing direction.
    // With readLength 1000, offsets 100 to 300 become 900 to 700.
    if (read.flag & 0x10)
        for (ReadAlignSegment& s : out.segments) {
            s.readStart = out.readLength - s.readStart;
            s.readEnd = out.readLength - s.readEnd;
        }
    if (out.segments.empty()) return false;
    // Restores readStart <= readEnd by swapping both pairs: read 900 to 700 becomes 700 to 900 and
    // the reference ends trade places. refEnd below refStart is then what isRefNeg uses to tell
    // the reverse strand.
    for (ReadAlignSegment& s : out.segments)
        if (s.readStart > s.readEnd) {
            std::swap(s.readStart, s.readEnd);
            std::swap(s.refStart, s.refEnd);
        }
    // The flip leaves a reverse read's segments in descending read order. Junctions are formed
    // between neighbours, so the order along the sequenced read has to be restored.
    if (out.segments.size() > 1) std::sort(out.segments.begin(), out.segments.end());
    out.name = read.name ? read.name : "";
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// merge and close

void LongReadSV::merge(const Shard& shard, Algo::Result* result) {
    // Takes ownership of the result made by done, so it is freed on every path out; a null result
    // is ignored.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    if (!r->batch.records.empty() || !r->batch.signatures.empty()) batches.push_back(std::move(r->batch));
    auto it = shard.contig ? contig_ids.find(shard.contig) : contig_ids.end();
    if (it != contig_ids.end() && !r->coverage.empty()) {
        std::vector<uint64_t>& row = coverage[(size_t)it->second];
        // The same division as in the engine's init, so the engine's coverage[0] lands on the
        // right bin of the contig row. The bin size must be the same in both places.
        const size_t startBin = shard.start / (uint32_t)param.coverage_bin_size;
        size_t n = r->coverage.size();
        if (row.size() < startBin + n) {
            fprintf(stderr,
                    "Assertion failed : shard %s:%d-%d coverage.size()%d >= shard_s_idx %d + r->coverage.size() %d",
                    shard.contig, (int)shard.start, (int)shard.end, (int)row.size(), (int)startBin, (int)n);
            n = row.size() > startBin ? row.size() - startBin : 0;
        }
        // A bin cut by a piece start holds counts of both pieces (each read counted by one of them).
        for (size_t k = 0; k < n; ++k) row[startBin + k] += r->coverage[k];
    }
    if (r->parsed_reads != 0) {
        parsed_reads += r->parsed_reads;
        read_len_sum += r->read_len_sum;
        // Recomputed from the running totals, not from the pieces' averages, whose rounding would
        // make the result depend on how the work was cut.
        avg_read_len = read_len_sum / parsed_reads;
    }
}

// In the all-stages run each step works on what the one before left in memory: collect gives
// signatures, clustering turns them into candidates, and calling uses those. The order must
// therefore stay as it is. Single stages load their input from files instead.
void LongReadSV::close() {
    const int stage = param.stage;
    if (stage == -1 || stage == 0) {
        collect();
        fprintf(stderr, "Parsed reads %d, avg_read_len %d\n", (int)parsed_reads, (int)avg_read_len);
    }
    if (stage == -1 || stage == 1) runClusteringStage();
    if (stage == -1 || stage == 2) runCallingStage();
    if (exitStatus != 0) return;
    if (stage == 99) writeCandidateTable();
    if (stage == 98) runTrainingStage();
}

static TemplateAlgoBuilder<LongReadSV> longReadSVBuilder("LongReadSV", "LongReadSV");
