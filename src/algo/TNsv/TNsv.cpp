// TNsv: options, set-up, sorters, per-piece files and merge. The step work is in TNsvEngine.cpp.
#include "algo/TNsv/TNsv.h"

#include <algorithm>
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "algo/TNsv/TNsvEngine.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VcfSorter.h"

namespace {

// applyOptions parses these names as numbers and sends the one without its own branch to
// min_maq_sv. A name added here needs its own branch there, or its value would end up in
// min_maq_sv.
const char* const kNumericOptions[] = {"max_locus_gap", "min_read_support",      "max_seq_padding",
                                       "min_mut_len",   "init_min_read_support", "min_maq_sv"};

// Rows have no flag pointer and value 0, so getopt_long returns 0 and the row index tells which
// option was met. The row of zeros ends the table. Names that applyOptions knows but this table
// lacks, such as max_isize, can come only from a direct call with a map.
const struct option kLongOptions[] = {
    {"normal_sample", required_argument, nullptr, 0},  {"tumor_sample", required_argument, nullptr, 0},
    {"max_locus_gap", required_argument, nullptr, 0},  {"min_read_support", required_argument, nullptr, 0},
    {"max_seq_padding", required_argument, nullptr, 0}, {"min_mut_len", required_argument, nullptr, 0},
    {"init_min_read_support", required_argument, nullptr, 0}, {"min_maq_sv", required_argument, nullptr, 0},
    {"data_tmp_output", required_argument, nullptr, 0}, {"bam_tmp_output", required_argument, nullptr, 0},
    {"mate_tmp_output", required_argument, nullptr, 0}, {"read_flag_mask", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta -i tumor.bam -i normal.bam [driver_options] \\\n"
    "    --algo %s --tumor_sample T [--normal_sample N] [--data_tmp_output data.vcf.gz]\n"
    "    [--mate_tmp_output mate.vcf.gz] [--min_mut_len 10] [--max_locus_gap 0] [--min_maq_sv 6] output\n";

}  // namespace

int32_t parseSvOptionInt(const std::string& algo, const char* option, const char* text) {
    // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    char* after = nullptr;
    const long v = text && *text ? strtol(text, &after, 10) : 0;
    // The empty tests come first because after is still null then. "12x" fails as after stops at
    // the x, and "2147483648" fails as it is one above INT32_MAX.
    if (!text || !*text || *after != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        throw InvalidArgument(algo + ": Invalid value for " + option + ": " + (text ? text : ""));
    return (int32_t)v;
}

TNsv::TNsv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "TNsv") {
    // Help mode returns before any option or input is checked, so the object has neither an output
    // nor sample indexes.
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << AlgoContext::kHelp;
        fprintf(stderr, kUsage, name.c_str(), name.c_str());
        return;
    }
    std::map<std::string, std::string> options;
    optind = 0;  // getopt_long restarts, argv[0] being the algo name
    opterr = 1;
    int index = 0;
    // The leading "-" makes getopt_long hand over positional arguments in place with code 1,
    // instead of moving them to the end of argv.
    for (int c; (c = getopt_long(argc, argv, "-", kLongOptions, &index)) != -1;) {
        if (c == 1) {  // a positional argument, kept in order
            options.emplace("\x01" + std::to_string(options.size()), optarg);
            continue;
        }
        // Named options give 0 and positional ones 1, so whatever is left is an option that
        // getopt_long refused.
        if (c != 0) {
            char what[32];
            snprintf(what, sizeof what, "option %c", c);
            errno = EINVAL;
            perror(what);
            throw InvalidArgument(name + ": unknown option ");
        }
        // A repeated option overwrites the earlier value, so the last one counts.
        options[kLongOptions[index].name] = optarg ? optarg : "";
    }
    // Positional arguments went into the map under keys that sort first and in order; move them out.
    std::vector<std::string> positional;
    for (auto it = options.begin(); it != options.end() && it->first[0] == '\x01';) {
        positional.push_back(it->second);
        it = options.erase(it);
    }
    std::vector<char*> rest;
    // The pointers lead into the strings of positional, which therefore has to live until
    // applyOptions returns. The null ends the list in the manner of argv.
    for (std::string& s : positional) rest.push_back(s.data());
    rest.push_back(nullptr);
    // Not strict, since getopt_long has already refused unknown names.
    applyOptions(options, (int)positional.size(), rest.data(), false);
}

TNsv::TNsv(const AlgoContext& ctx, const char* algoName, const OncoSVAlgoParam& p, const std::string strings[5])
    : Algo(ctx, algoName ? algoName : "TNsv") {
    param = p;
    // The two flag words of the caller's block are replaced here; only its read_flag_mask text can
    // still change the bits, through checkInputs.
    param.read_flag_bits = 0x360604;
    param.read_flag_fixed = 0x360204;
    normal_sample = strings[0];
    tumor_sample = strings[1];
    output = strings[2];
    data_tmp_output = strings[3];
    mate_tmp_output = strings[4];
    checkInputs();
}

TNsv::~TNsv() {
    // The sorters are finished by close(); an algo dropped after a failure leaves nothing behind.
    if (data_sorter) data_sorter->discard();
    if (mate_sorter) mate_sorter->discard();
    delete data_sorter;
    delete mate_sorter;
}

// Shared by the command line and by callers that bring a ready map. The remaining argument has to
// be exactly one output name, and strict decides whether an unknown key is an error or is ignored.
void TNsv::applyOptions(const std::map<std::string, std::string>& options, int argc, char** argv, bool strict) {
    // Set anew before checkInputs, which writes its result back into read_flag_bits; otherwise a
    // second call would start from the result of the first.
    param.read_flag_bits = 0x360604;
    param.read_flag_fixed = 0x360204;
    for (const auto& [key, value] : options) {
        const char* v = value.c_str();
        bool numeric = false;
        for (const char* n : kNumericOptions) numeric |= key == n;
        if (key == "normal_sample") normal_sample = value;
        else if (key == "tumor_sample") tumor_sample = value;
        else if (key == "data_tmp_output") data_tmp_output = value;
        else if (key == "mate_tmp_output") mate_tmp_output = value;
        else if (key == "read_flag_mask") param.read_flag_mask = value;
        else if (key == "syn_mode") param.syn_mode = 1;
        else if (key == "max_isize") param.max_isize = parseSvOptionInt(name, "max_isize", v);
        else if (key == "min_isize") param.min_isize = parseSvOptionInt(name, "min_isize", v);
        else if (numeric) {
            const int32_t n = parseSvOptionInt(name, key.c_str(), v);
            if (key == "max_locus_gap") param.max_locus_gap = n;
            else if (key == "min_read_support") param.min_read_support = n;
            else if (key == "max_seq_padding") param.max_seq_padding = n;
            else if (key == "min_mut_len") param.min_mut_len = n;
            else if (key == "init_min_read_support") param.init_min_read_support = n;
            else param.min_maq_sv = n;
        } else if (key == "bam_tmp_output") {
        } else if (strict) {
            errno = EINVAL;
            perror(key.c_str());
            throw InvalidArgument(name + ": unknown option");
        }
    }
    // An empty output names nothing to derive the evidence files from: refused like a missing one.
    if (argc < 1 || !argv[0] || !*argv[0]) throw InvalidArgument(name + ": missing output file");
    if (argc > 1) throw InvalidArgument(name + ": extra argument after output");
    output = argv[0];
    modes |= 1u << AlgoContext::kShardedTraversal;
    checkInputs();
}

// Last step of both ways to set up the algo: resolves the flag mask, requires reference and reads,
// and turns the sample names into the indexes that isTumor relies on.
void TNsv::checkInputs() {
    param.read_flag_bits = (uint32_t)parseReadFlagMask((int)param.read_flag_bits,
                                                       param.read_flag_mask.empty() ? nullptr
                                                                                    : param.read_flag_mask.c_str(),
                                                       (int)param.read_flag_fixed);
    if (!ctx->reference && !ctx->reads) throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    const ReadFileHeader* header = ctx->reads->getHeader();
    // Several read groups may share one sample. With groups T, T, N of sample indexes 0, 0, 1, the
    // first sets tumor_index to 0, the second is skipped as known, and the third sets normal_index
    // to 1.
    for (const ReadGroup* g : header->readGroups) {
        const int32_t k = g->sampleIndex;
        const char* s = g->sample ? g->sample : "";
        if ((tumor_index != -1 && tumor_index == k) || (normal_index != -1 && normal_index == k)) continue;
        if (tumor_sample == s) {
            // The same name under a second sample index would make the tumor ambiguous.
            if (tumor_index != -1) throw InvalidArgument(name + ": multiple tumor sample id");
            tumor_index = k;
        } else if (normal_sample == s) {
            if (normal_index != -1) throw InvalidArgument(name + ": multiple normal sample id");
            normal_index = k;
        } else {
            // The input may hold only the named samples; a read group of a third one stops the
            // set-up.
            throw InvalidArgument(name + ": unmatched sample name");
        }
    }
    if (tumor_index == -1) throw InvalidArgument(name + ": tumor sample id not initialized");
    // The normal sample is optional: its absence is an error only if a name was given.
    if (!normal_sample.empty() && normal_index == -1) throw InvalidArgument(name + ": normal sample id not initialized");
    // Built once here, so that isTumor needs just an array look-up per read. A group whose index
    // lies outside the table gets no entry.
    tumorGroup.assign(header->readGroups.size(), 0);
    for (const ReadGroup* g : header->readGroups)
        if (g->index >= 0 && (size_t)g->index < tumorGroup.size()) tumorGroup[(size_t)g->index] = g->sampleIndex == tumor_index;
    modes |= 1u << AlgoContext::kShardedTraversal;
}

// A read without a read group, or with an index outside the table, counts as not tumor.
bool TNsv::isTumor(const Read* r) const {
    return r->rg && r->rg->index >= 0 && (size_t)r->rg->index < tumorGroup.size() && tumorGroup[(size_t)r->rg->index];
}

void TNsv::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    for (const std::string* p : {&data_tmp_output, &mate_tmp_output}) {
        // A path that was not given stays empty until init() chooses one, so a call before that
        // does not list it.
        if (p->empty()) continue;
        outputs.push_back(*p);
        outputs.push_back(*p + ".tbi");
    }
}

uint32_t TNsv::pieceLengthHint(uint64_t workBases) const {
    // 12.8 million bases give pieces of 100,000. Below 6.4 million the lower bound of 50,000
    // applies, and above 128 million the upper bound of 1,000,000.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

void TNsv::init() {
    Algo::init();
    // Without an output there are no sorters, and merge() then just deletes the piece files.
    if (output.empty()) return;
    // The sorters receive a pointer to the contig list of the read header, not a copy made here,
    // so the reads must stay open while the sorters use it.
    const std::vector<Contig>* contigs = &ctx->reads->getHeader()->contigs;
    VCFHeader header;
    header.setContigs(*contigs, nullptr);
    // The chosen name is stored in the member, where listFiles, removeOutputs and the embedding
    // caller find it later.
    if (data_tmp_output.empty()) data_tmp_output = Algo::tempfile(ctx->temp_dir, output + ".data.vcf.gz", 7);
    data_sorter = new VcfSorter(name, contigs, data_tmp_output, 1000000, 256);
    data_sorter->setHeader(header);
    data_sorter->pool = ctx->coop;
    data_sorter->tempDir = ctx->temp_dir;
    if (mate_tmp_output.empty()) mate_tmp_output = Algo::tempfile(ctx->temp_dir, output + ".mat.vcf.gz", 7);
    mate_sorter = new VcfSorter(name, contigs, mate_tmp_output, 1000000, 256);
    mate_sorter->setHeader(header);
    mate_sorter->pool = ctx->coop;
    mate_sorter->tempDir = ctx->temp_dir;
}

Algo::Engine* TNsv::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

void TNsv::merge(const Shard&, Algo::Result* result) {
    // Takes over the result, so it is freed on every way out, also when a step below throws.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    const std::pair<const std::string*, VcfSorter*> parts[] = {{&r->dataPath, data_sorter}, {&r->matePath, mate_sorter}};
    for (const auto& [path, sorter] : parts) {
        // An empty path means that the piece has no file of this kind.
        if (path->empty()) continue;
        FILE* f = fopen(path->c_str(), "r");
        if (!f) throw InvalidArgument(name + ": cannot open file " + *path + ", " + strerror(errno));
        try {
            // The lines go to the sorter in the order of the merge calls. Without a sorter the
            // file is still closed and deleted below.
            if (sorter) sorter->addLines(f);
        } catch (...) {
            fclose(f);
            throw;
        }
        // The error state has to be read before fclose, which ends the stream.
        const bool bad = ferror(f);
        fclose(f);
        // Deleted before the error is raised, so a failed read does not leave the piece file
        // behind.
        unlink(path->c_str());
        if (bad) throw RuntimeError(formatError("%s: Failed to read file %s", name.c_str(), path->c_str()));
    }
}

// The index goes together with its evidence file, so no stale .tbi stays beside a missing file.
void TNsv::removeOutputs() {
    for (const std::string* p : {&data_tmp_output, &mate_tmp_output}) {
        if (p->empty()) continue;
        OutputFiles::removeOutput(*p);
        OutputFiles::removeOutput(*p + ".tbi");
    }
}

void TNsv::close() {
    // The data file is finished first, then the mate file. Sorters that are already null are
    // skipped, which makes a second call harmless.
    for (VcfSorter** s : {&data_sorter, &mate_sorter}) {
        if (!*s) continue;
        // Ownership moves to the local pointer and the member is cleared at once, so the
        // destructor cannot discard or delete the same sorter again if merge() throws.
        std::unique_ptr<VcfSorter> sorter(*s);
        *s = nullptr;
        try {
            sorter->merge();
        } catch (...) {
            sorter->discard();
            // If the data merge fails, the mate sorter is still waiting and is discarded here. If
            // the mate merge fails, the data sorter is already gone and its finished file is
            // deleted by removeOutputs. Either way no evidence file survives alone.
            if (data_sorter) data_sorter->discard();
            if (mate_sorter) mate_sorter->discard();
            removeOutputs();
            throw;
        }
    }
}

// A static object, so its constructor runs during start-up, before main looks at any algo name.
static TemplateAlgoBuilder<TNsv> tnsvBuilder("TNsv", "__INTERNAL__");
