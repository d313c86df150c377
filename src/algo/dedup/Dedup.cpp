/*
 * Runs the duplicate-handling step in one of four modes: 0 hands all work to a nested
 * LocusCollector, 1 and 2 use score files from such a pass, and 3 filters reads by name lists. The
 * constructor parses the options, picks the mode and builds the nested algos; init then opens the
 * outputs. Engines work on pieces, whose results merge adds to the library totals and passes on to
 * the nested writer or first pass, or appends to the name output. Engines must be destroyed before
 * close, because destroyEngine adds their UMI statistics and barcode counts and close writes the
 * counts out.
 */
#include "algo/dedup/Dedup.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/dedup/DupMetrics.h"
#include "algo/umi/UmiContext.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/io/IOHandle.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/StringSet.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"

namespace {

enum Kind { kWriter, kFirstPass, kPass1Only, kUmi, kOwn };

struct DedupOption {
    Option option;
    int kind;
};

// The second field tells whether a value follows, and construct uses it when it forwards an
// option. A new name without a branch in construct is taken for a first-pass option and refused in
// the other modes, except that names starting with umi_ go to the UMI branch.
const Option kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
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
    {"debug", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {"rna", 0, 0, nullptr},
    {"single_ended", 0, 0, nullptr},
    {"coord_tol", 1, 0, "alignment coordinate tolerance (default: 0)"},
    {"coord_end5_only", 0, 0, nullptr},
    {"step_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

bool isOneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The pointers lead into the strings of args, so args must outlive the result and keep its strings
// unchanged while it is in use. The closing null follows the argv convention.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(&a[0]);
    v.push_back(nullptr);
    return v;
}

}  // namespace

Dedup::Dedup(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "Dedup") {
    try {
        construct(argc, argv);
    } catch (...) {
        // The destructor does not run for a failed constructor.
        releaseOwned();
        throw;
    }
}

// Returns early after a usage print, in mode 0, without traversal and in mode 3. Members set
// further down, such as umi and optionsCopy, are therefore not set up in those cases, and the
// other methods test for them.
void Dedup::construct(int argc, char** argv) {
    options = DedupOptions();
    options.pair_start_dist_thr = 600;
    options.clip = 1;
    if (ctx->intervals) throw InvalidArgument(name + ": interval not supported.");
    commandLine = makeCommandLine(ctx->command_line, argc, argv);
    if (printUsage("-i input.bam",
                   "         --algo %s --score_info score.txt[.gz] [algo_options] output.bam\n\n", kOptions))
        return;
    // Each nested algo parses an argument vector of its own. Both start with the program name, as
    // argv does, and end with the positional arguments added after the loop.
    writerArgs.push_back(argv[0]);
    firstPassArgs.push_back(argv[0]);
    std::vector<std::string> scoreFiles;
    std::set<std::string> pass1Given;
    std::map<std::string, std::string> umiOptions;
    std::string superlistPath;
    OptionTable table(kOptions);
    int index = 0;
    const char* owner = name.c_str();
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, (char)c));
        const Option& entry = table.entry((size_t)index);
        const std::string opt = entry.name;
        // An option without a value leaves optarg null; the empty string keeps the comparisons and
        // copies below valid.
        const char* v = optarg ? optarg : "";
        auto num = [&](int lo, int hi) { return OptionTable::parseInt(owner, opt.c_str(), v, lo, hi); };
        auto forward = [&](std::vector<std::string>& to) {
            to.push_back("--" + opt);
            if (entry.has_arg) to.push_back(v);
        };
        if (isOneOf(opt, {"bam_compression", "output_format", "cram_write_options"})) {
            forward(writerArgs);
        } else if (opt == "clip") {
            options.clip = num(INT_MIN, INT_MAX);
        } else if (opt == "fun") {
            if (strcmp(v, "dedup") == 0)
                mode = 1;
            else if (strcmp(v, "fixmate") == 0)
                mode = 2;
            else if (strcmp(v, "score_info") == 0)
                mode = 0;
            else
                throw InvalidArgument(std::string("Dedup: unknown function ") + v);
            forward(firstPassArgs);
        } else if (opt == "merge") {
            merging = true;
        } else if (opt == "metrics") {
            metricsPath = v;
        } else if (opt == "optical_dup_pix_dist") {
            opticalDupPixDist = num(INT_MIN, INT_MAX);
        } else if (opt == "pair_start_dist_thr") {
            options.pair_start_dist_thr = num(INT_MIN, INT_MAX);
            forward(firstPassArgs);
        } else if (opt == "readahead") {
            options.readahead = num(INT_MIN, INT_MAX);
            forward(firstPassArgs);
        } else if (opt == "readbehind") {
            options.readbehind = num(INT_MIN, INT_MAX);
            forward(firstPassArgs);
        } else if (opt == "optical_dup_histogram") {
            opticalDupHistogram = 1;
        } else if (opt == "rmdup") {
            rmdup = 1;
        } else if (opt == "fixmate") {
            fixmateMode = 1;
        } else if (opt == "fixisize") {
            fixisize = 1;
        } else if (opt == "score_info") {
            scoreFiles.push_back(v);
        } else if (opt == "output_dup_read_name") {
            outputNames = true;
            options.output_dup_read_name = 1;
        } else if (opt == "dup_read_name") {
            readNameLists.push_back(v);
        } else if (opt == "consensus" || opt.compare(0, 4, "umi_") == 0) {
            // The length is used here alone and is not forwarded. The other UMI options are kept
            // for the first pass, and any left in umiOptions stops a run that traverses reads in
            // another mode.
            if (opt == "umi_len") {
                umiLen = num(INT_MIN, INT_MAX);
                continue;
            }
            umiOptions[opt] = opt == "consensus" ? "" : v;
            forward(firstPassArgs);
        } else if (opt == "cell_barcode_len") {
            cellBarcodeLen = num(INT_MIN, INT_MAX);
        } else if (opt == "cell_barcode_counts") {
            cellBarcodeCountsPath = v;
        } else if (opt == "cell_barcode_superlist") {
            superlistPath = v;
        } else if (opt == "debug") {
            debug = num(INT_MIN, INT_MAX);
            forward(firstPassArgs);
        } else {  // the options of the first pass only
            pass1Given.insert(opt);
            forward(firstPassArgs);
        }
    }
    // Adds to the 1 that the fixmate option may have set, so both together give 3. This must come
    // before the next line, which can replace mode.
    if (mode == 2) fixmateMode += 2;
    // A list of read names overrides whatever function was chosen, score_info included.
    if (!readNameLists.empty()) mode = 3;
    // As SAM flags, both masks hold secondary (0x100) and supplementary (0x800). Without fixmate,
    // unmapped (0x4) and QC fail (0x200) are added. The choice needs the final fixmateMode.
    readMask = fixmateMode == 0 ? 0x20B04 : 0x20900;
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    // Extra positional arguments make sense in a merge alone, where the first is the file to write
    // and the rest are the partial inputs.
    if (positional > 1 && !merging) throw InvalidArgument(name + ": extra argument after output");
    std::vector<std::string> outputs;
    for (int i = optind; i < argc; ++i) {
        outputs.push_back(argv[i]);
        writerArgs.push_back(argv[i]);
        firstPassArgs.push_back(argv[i]);
    }
    modes |= 1u << AlgoContext::kShardedTraversal | 1u << AlgoContext::kNonTraversal;

    if (mode == 0) {
        std::vector<char*> v = argvOf(firstPassArgs);
        firstPass = new LocusCollector(*ctx, (int)firstPassArgs.size(), v.data());
        // Takes over the options as the first pass parsed them, so that both objects agree on the
        // window settings.
        options = firstPass->options;
        firstPass->commandLine = commandLine;
        return;
    }
    if (!pass1Given.empty()) {
        std::string msg = name + ": invalid pass1 only options:";
        // Walks the table and not the set, so the message lists the options in table order, each
        // once.
        for (size_t i = 0; i < table.size(); ++i)
            if (pass1Given.count(table.entry(i).name)) msg += std::string(" --") + table.entry(i).name;
        throw InvalidArgument(msg);
    }
    if (ctx->mode == AlgoContext::kNonTraversal) {
        if (!merging) return;
        // In a merge the first positional argument is the metrics file and replaces any value of
        // the metrics option. The partial files are read right here; init then opens nothing and
        // close writes the total.
        metricsPath = outputs[0];
        if (outputs.size() == 1) throw InvalidArgument("Dedup: no partial files for merge");
        std::vector<std::string> partial(outputs.begin() + 1, outputs.end());
        std::vector<char*> v = argvOf(partial);
        mergePartialMetrics((int)partial.size(), v.data());
        return;
    }
    if (merging) throw InvalidArgument("Dedup: --merge must not have input reference or bam files");
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // Values below 1 mean "choose for me": 600 ahead, and twice the read-ahead behind. A
    // read-ahead of 1000 with no usable read-behind gives 2000. The order matters, since the
    // second line uses the result of the first.
    if (options.readahead < 1) options.readahead = 600;
    if (options.readbehind < 1) options.readbehind = 2 * options.readahead;
    buildLibraryTable(ctx->reads->getHeader(), libraryOf, libraryNames, nameToLibrary);
    if (mode != 3 && scoreFiles.empty()) throw InvalidArgument("Dedup: missing score_info file");
    // Without a metrics file the distance becomes -1, even if the option gave one.
    if (metricsPath.empty()) opticalDupPixDist = -1;
    for (const std::string& f : scoreFiles) scoreCaches.push_back(new VCFCache(f));
    // One slot per library, in the same order as the totals of a piece, because merge adds them up
    // by index.
    libraryStats.assign(nameToLibrary.size(), LibraryStats());
    libraryHistograms.assign(nameToLibrary.size(), Histogram());
    // UMI settings for this pass come from the score file, through readScoreHeader, so giving them
    // on the command line is an error.
    if (!umiOptions.empty()) throw InvalidArgument(name + ": unknown option " + umiOptions.begin()->first);

    VCFHeader header;
    // The header of the first score file speaks for all of them: the UMI and RNA options, the
    // models and the earlier command lines are taken from it.
    if (!scoreCaches.empty()) scoreCaches[0]->readHeader(header);
    // The header decides on consensus mode, not the consensus option of this run.
    const bool consensusMode = !scoreCaches.empty() && headerHasConsensusModel(header);
    if (consensusMode) {
        fprintf(stderr, "Dedup is in consensus mode (reference required)\n");
        if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    }

    // With name output no read writer is built; merge tells the cases apart by readWriter being
    // null.
    if (outputNames) {
        namesPath = outputs[0];
    } else {
        std::vector<char*> v = argvOf(writerArgs);
        readWriter = new ReadWriterAlgo(*ctx, (int)writerArgs.size(), v.data());
        // Puts the earlier command lines in front of this one. With A stored for Dedup and B for
        // LocusCollector the result is "A;B;" and then the current line. Without score files the
        // header is empty and the current line stands alone.
        std::string joined;
        for (const char* who : {"Dedup", "LocusCollector"}) {
            const std::string section = std::string("TessarinCommandLine.") + who;
            size_t c = 0;
            VCFHeader::Item* item = header.findItem(section.c_str(), who, c);
            if (!item) continue;
            for (const std::string& a : item->attributes)
                if (a.compare(0, 12, "CommandLine=") == 0) {
                    if (!joined.empty()) joined += ";";
                    joined += a.substr(12);
                }
        }
        readWriter->commandLine = joined.empty() ? commandLine : joined + ";" + commandLine;
    }
    if (mode == 3) return;
    readScoreHeader(header);
    if (consensusMode) {
        // A read whose mate starts within pair_start_dist_thr is paired by name alone: the window that writes
        // it must hold the mate, and the one that writes the mate must hold it, or each window calls its half
        // as a family of fragments under a name of its own.
        options.readahead = std::max(options.readahead, options.pair_start_dist_thr);
        // Uses the read-ahead raised just above. With a threshold of 600, the single-ended window
        // of 100 ahead and 200 behind becomes 600 and 1200.
        options.readbehind = std::max(options.readbehind, options.readahead + options.pair_start_dist_thr);
    }
    // The copy must be taken after the last change to the window and before setUpUmi, which hands
    // its address to the UMI context. Later changes to options do not reach it.
    optionsCopy = new DedupOptions(options);
    if (consensusMode || scoreUmiOptions.count("umi_tag")) setUpUmi(outputs, superlistPath, consensusMode ? &header : nullptr);
}

// Needs readScoreHeader and the options copy to have run. A null models pointer selects the path
// without consensus, which is entered when the score file names a UMI tag.
void Dedup::setUpUmi(const std::vector<std::string>& outputs, const std::string& superlistPath,
                     const VCFHeader* models) {
    if (outputNames || !readNameLists.empty())
        throw InvalidArgument(name + ": dup by read name and consensus mode are exclusive\n");
    if (!models) fprintf(stderr, "Dedup is in non-consensus mode with umi_tag\n");
    umi = new UmiContext(ctx->reads->getHeader());
    umi->algoName = name;
    if (!ctx->temp_dir.empty()) {
        umi->tempDir = ctx->temp_dir;
    } else {
        const std::string& first = outputs[0];
        const size_t cut = first.find_last_of("\\/");
        // Cuts at the last separator of either kind: "/a/out.bam" gives "/a", and a bare "out.bam"
        // gives the current directory.
        umi->tempDir = cut == std::string::npos ? std::string(".") : first.substr(0, cut);
    }
    umi->setOptions(scoreUmiOptions);
    umi->rmdup = rmdup;
    // Lends the copy: it stays owned by this object, and releaseOwned deletes umi before it.
    umi->regroupSettings = optionsCopy;
    umi->debug = debug;
    if (models) {
        // The run's temporary directory is made after the algos are built: the model items are unpacked next
        // to the output (each file is removed right after it is read).
        const std::string runTemp = umi->tempDir;
        const size_t cut = outputs[0].find_last_of("\\/");
        umi->tempDir = cut == std::string::npos ? std::string(".") : outputs[0].substr(0, cut);
        umi->loadModelsFromHeader(*models);
        umi->tempDir = runTemp;
        // The consensus tasks of every window are deeper than the compression tasks of a chunk written from
        // the engine's thread, which would wait behind them with their blocks (8 per pool thread for each
        // engine): the engine hands its blocks to the pool from its write tasks instead, which run ahead of the
        // families (Dedup::Engine::init). Its pieces are short (pieceLengthHint) and deep: their chunks go to
        // files, not memory.
        if (umi->consensusCaller && readWriter) {
            readWriter->chunkCompressionOnPool = false;
            readWriter->memoryChunkBases = 0;
        }
    } else {
        umi->initConsensusCallers();
        // Without a consensus model nothing is realigned.
        umi->polishSoftClip = 0;
    }
    // Checked before the traversal, since the counts are written as late as close.
    if (!cellBarcodeCountsPath.empty() && (cellBarcodeLen <= 0 || umiLen <= 0))
        throw InvalidArgument(name + ": cell_barcode_counts requires positive cell_barcode_len and umi_len");
    if (!superlistPath.empty() && !loadBarcodeSuperlist(superlistPath.c_str(), barcodeSuperlist, cellBarcodeLen))
        throw InputDataError(formatError("%s: Failed to load barcode superlist file %s\n", name.c_str(),
                                       superlistPath.c_str()));
}

// Brings the settings of the first pass into this one. They replace values from the command line,
// so that both passes group reads alike.
void Dedup::readScoreHeader(const VCFHeader& header) {
    size_t cursor = 0;
    if (const char* umi = header.findKeyValue("umi_options", cursor)) {
        fprintf(stderr, "umi_options: %s\n", umi);
        splitToMap(umi, ",", "=", scoreUmiOptions);
    }
    // The lookup moves the cursor, and the two keys may come in either order, so the second search
    // starts from the top again.
    cursor = 0;
    if (const char* rna = header.findKeyValue("rna_options", cursor)) {
        options.rna = 1;
        std::map<std::string, std::string> m;
        splitToMap(rna, ",", "=", m);
        // A missing key gives the default; text that is not a number gives 0, as strtol does.
        auto get = [&m](const char* key, int def) {
            auto it = m.find(key);
            return it == m.end() ? def : (int)strtol(it->second.c_str(), nullptr, 10);
        };
        maxReadSpan = get("max_read_span", 0);
        options.single_ended = get("is_se", 0);
        options.coord_tol = get("coord_tol", 0);
        options.coord_end5_only = get("coord_end5_only", 0);
        stepSize = get("step_size", -1);
        // A missing or negative step becomes 200000, while an explicit 0 stays 0.
        if (stepSize < 0) stepSize = 200000;
        if (options.single_ended) {
            options.readbehind = 200;
            options.readahead = 100;
        }
        // Runs after the single-ended case and overrides its window. Spans are raised to at least
        // 20000: 5000 becomes 20000 and 50000 stays.
        if (maxReadSpan > 0) {
            maxReadSpan = std::max(maxReadSpan, 20000);
            options.readbehind = 40000;
            options.readahead = 20000;
            // The second read cache gets a reference handle of its own, so releaseOwned must
            // delete the cache before the handle.
            if (ctx->reference) largeSpanReference = new FAHandle(*ctx->reference);
            largeSpanCache = ctx->reads->clone(largeSpanReference);
            // The filter threshold equals the read-ahead set above, so this cache yields the pairs
            // that span at least the whole window ahead.
            largeSpanCache->addRawReadFilter(new LargeSpanRawReadFilter(20000));
        }
    }
}

uint32_t Dedup::pieceLengthHint(uint64_t workBases) const {
    // UMI mode does a piece's family work on the piece's own thread (only the output compression spreads over
    // the pool), so on a small run few long pieces would leave most threads idle.
    if (!umi) return 0;
    // One 128th of the work, held between 50000 and 1000000: 1280000 bases would give 10000 and
    // are raised to 50000, 64000000 give 500000, and from 128000000 on the upper limit holds.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

int Dedup::walkerCountHint(int threads) const {
    if (!umi || !umi->consensusCaller) return threads;
    // Each engine holds two windows of deep reads (some 3 kb of them at the default read-ahead) with their output
    // copies and its chunk compressor, while most of its work, the consensus of the families, goes to the pool
    // in small batches, the next window made while they run: a few engines keep every thread busy, and memory
    // grows with the engines, not with the threads.
    return std::max(std::min(threads, kConsensusWalkers),
                    (threads + kThreadsPerConsensusWalker - 1) / kThreadsPerConsensusWalker);
}

Dedup::~Dedup() { releaseOwned(); }

// Serves both the destructor and a constructor that failed halfway. The pointers are reset so that
// a second call does no harm, and close resets the ones it deletes for the same reason.
void Dedup::releaseOwned() {
    delete readWriter;
    delete firstPass;
    delete umi;
    umi = nullptr;
    delete optionsCopy;
    for (VCFCache* c : scoreCaches) delete c;
    delete namesOutput;
    delete namesDb;
    for (ReadFilter* f : readNameFilters) delete f;
    delete largeSpanCache;
    delete largeSpanReference;
    readWriter = nullptr;
    firstPass = nullptr;
    optionsCopy = nullptr;
    scoreCaches.clear();
    namesOutput = nullptr;
    namesDb = nullptr;
    readNameFilters.clear();
    largeSpanCache = nullptr;
    largeSpanReference = nullptr;
}

// The global function has the same name as this method, so the call needs the leading "::" to
// reach it.
void Dedup::mergePartialMetrics(int count, char** paths) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back(paths[i]);
    ::mergePartialMetrics(list, libraryNames, libraryStats);
}

// Must follow the constructor and come before any engine result is merged, since merge writes to
// the name output opened here. In a merge run there is nothing to open.
void Dedup::init() {
    Algo::init();
    if (merging && ctx->mode == AlgoContext::kNonTraversal) return;
    if (firstPass) firstPass->init();
    if (readWriter) readWriter->init();
    if (!namesPath.empty()) {
        // The ending decides the format: ".db" gives a database set, anything else a plain file
        // that merge appends to.
        if (endsWith(namesPath, ".db")) {
            try {
                namesDb = new StringMdbSet(namesPath, "w", 10485760);
            } catch (const std::exception& e) {
                throw RuntimeError("Dedup: cannot open file " + namesPath + ", " + e.what());
            }
        } else {
            namesOutput = IOHandle::create(namesPath.c_str(), "w");
            if (!namesOutput) throw RuntimeError("Dedup: cannot open file " + namesPath + ", " + strerror(errno));
        }
    }
    if (mode == 3) {
        std::string joined;
        // Several lists go to one filter, joined by "|": "a.txt|b.txt". With exclude=true the
        // filter drops the reads named there.
        for (const std::string& l : readNameLists) joined += (joined.empty() ? "" : "|") + l;
        ReadFilterBuilder* builder = readFilterRegistry().find("ReadNameFilter");
        // An unknown filter is just reported here; f stays null and the check below throws.
        if (!builder) fprintf(stderr, "Unknown ReadFilter %s\n", "ReadNameFilter");
        const std::string opts = "read_name_file=" + joined + ",exclude=true";
        ReadFilter* f = builder ? builder->create("ReadNameFilter", opts.c_str()) : nullptr;
        // init returns non-zero on failure. The filter is not yet in readNameFilters, so it has to
        // be deleted here.
        if (f && !f->init(ctx->reads ? ctx->reads->getHeader() : nullptr, ctx->reference, ctx->coop)) {
            delete f;
            f = nullptr;
        }
        if (!f) throw InvalidArgument(name + ": Cannot open files " + joined);
        readNameFilters.push_back(f);
    }
}

// Closes the nested algos first, so a writer that fails by throwing leaves no metrics file behind.
// Modes 0 and 3 skip the duplicate statistics.
void Dedup::close() {
    if (merging && ctx->mode == AlgoContext::kNonTraversal) {
        // The false marks the merged result as final; a sharded run passes true below, for a
        // partial file.
        if (!metricsPath.empty()) writeDupMetrics(metricsPath, commandLine, false, libraryNames, libraryStats);
        return;
    }
    if (firstPass) {
        firstPass->close();
        delete firstPass;
        firstPass = nullptr;
    }
    if (readWriter) {
        readWriter->close();
        delete readWriter;
        readWriter = nullptr;
    }
    if (mode != 3 && mode != 0) {
        printLibrarySummary(stderr, libraryNames, libraryStats, &libraryHistograms, opticalDupHistogram != 0);
        if (!metricsPath.empty())
            writeDupMetrics(metricsPath, commandLine, ctx->mode == AlgoContext::kShardedTraversal, libraryNames,
                            libraryStats);
    }
    for (VCFCache* c : scoreCaches) delete c;
    scoreCaches.clear();
    if (namesOutput) {
        // The local owner frees the handle even when the next check throws. Buffered data may fail
        // as late as flush or close, so both results are tested.
        std::unique_ptr<IOHandle> out(namesOutput);
        namesOutput = nullptr;
        if (out->flush() != 0 || out->close() != 0)
            throw RuntimeError("Dedup: Failed to write to file " + namesPath + ", " + out->strerror());
    }
    delete namesDb;
    namesDb = nullptr;
    if (!cellBarcodeCountsPath.empty()) writeCellBarcodeCounts(name, cellBarcodeCountsPath, cellBarcodeCounts);
    delete optionsCopy;
    optionsCopy = nullptr;
}

Algo::Engine* Dedup::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Must run for each engine before close, as the UMI statistics and barcode counts of an engine
// reach the totals here and nowhere else in this class's merge step.
void Dedup::destroyEngine(Algo::Engine* engine) {
    if (!engine) return;
    auto* e = static_cast<Engine*>(engine);
    // The nested engine goes back to the algo that made it, and its pointer is cleared before the
    // outer engine is deleted.
    if (firstPass && e->firstPass) {
        firstPass->destroyEngine(e->firstPass);
        e->firstPass = nullptr;
    }
    if (umi && e->umi) {
        // The totals are shared by all engines, so the lock keeps two of them from adding at the
        // same time.
        std::lock_guard<std::mutex> lock(statsMutex);
        umi->stat += e->umi->stat;
        // An engine may hold a second UMI context with counts of its own, which would be lost
        // without this line.
        if (e->umiSpare) umi->stat += e->umiSpare->stat;
        cellBarcodeCounts.merge(e->cellBarcodeCounts);
    }
    delete e;
}

// Takes ownership of the result on every path, errors included. A null result is ignored.
void Dedup::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Dedup::Result> r(dynamic_cast<Dedup::Result*>(result));
    if (!r) {
        // The failed cast left r empty, so the object must be deleted by hand before the throw.
        delete result;
        throw RuntimeError(name + ": unexpected piece result");
    }
    // The limits on both sides let a piece without statistics, or without histograms, pass through
    // unchanged.
    for (size_t i = 0; i < libraryStats.size() && i < r->libraryStats.size(); ++i) {
        libraryStats[i] += r->libraryStats[i];
        if (i < r->libraryHistograms.size() && i < libraryHistograms.size())
            libraryHistograms[i] += r->libraryHistograms[i];
    }
    if (readWriter) {
        Algo::Result* w = r->writerResult;
        // Cleared before the call because the writer takes the result over; otherwise the
        // destructor of r would delete it a second time.
        r->writerResult = nullptr;
        readWriter->merge(shard, w);
        return;
    }
    if (firstPass) {
        Algo::Result* f = r->firstPassResult;
        r->firstPassResult = nullptr;
        firstPass->merge(shard, f);
        return;
    }
    // Reached when there is neither writer nor first pass, which is the case for name output. An
    // empty path means the piece left no file.
    if (r->namesFilePath.empty()) return;
    if (namesOutput) {
        FILE* in = fopen(r->namesFilePath.c_str(), "r");
        if (!in)
            throw RuntimeError(formatError("Failed to open file %s: %s\n", r->namesFilePath.c_str(), strerror(errno)));
        std::vector<char> buf(16384);
        size_t n;
        // Copies the bytes as they are, so the names stand in the order in which the pieces are
        // merged.
        while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
            if (namesOutput->write(buf.data(), (int64_t)n) != (int64_t)n) {
                fclose(in);
                throw RuntimeError(formatError("Failed to write to file %s, %s\n", namesPath.c_str(),
                                               namesOutput->strerror()));
            }
        }
        fclose(in);
    } else if (namesDb) {
        if (!namesDb->loadFile(r->namesFilePath.c_str()))
            throw RuntimeError(formatError("Failed to write to file %s, %s\n", namesPath.c_str(), strerror(errno)));
    }
    // The piece file goes once its names are in the output; if an error was thrown above, it stays
    // on disk.
    unlink(r->namesFilePath.c_str());
}

Dedup::Result::~Result() {
    delete writerResult;
    delete firstPassResult;
}

// Returns the record to keep it and null to drop it. Kept are primary records of pairs with both
// mates mapped and a span of at least threshold.
bam1_t* LargeSpanRawReadFilter::apply(bam1_t* b, int) {
    const uint16_t flag = b->core.flag;
    if (!(flag & 0x1) || (flag & (0x4 | 0x8 | 0x100 | 0x800))) return nullptr;
    int64_t isize = b->core.isize;
    // The mates of a pair carry opposite signs, so the reverse one is flipped. With a threshold of
    // 20000, a forward read at 25000 and its reverse mate at -25000 both pass, while a reverse
    // read at 25000 becomes -25000 and is dropped.
    if (flag & 0x10) isize = -isize;
    return isize >= threshold ? b : nullptr;
}

namespace {

TemplateAlgoBuilder<Dedup> dedupBuilder("Dedup", "Dedup");

}  // namespace
