// GVCFtyper: options and set-up, the header merge of the inputs, the GTFixer annotator, the piece merge and
// the registration.
#include "algo/vcall/GVCFtyper.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "algo/OptionTable.h"
#include "algo/annotator/AnnotationContext.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/ProcessInfo.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

namespace {

const Option kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input gVCF file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {"io_threads", 1, 0, nullptr},
    {"io_qdepth", 1, 0, nullptr},
    {"io_winsize", 1, 0, nullptr},
    {"io_minskip", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The fixer of the genotype fields of joint genotyping: shows PL and ML only when selected, hides PL made from
// GQ alone, drops the phasing of no-calls and, for model-scored inputs, writes the model's GT and GQ.
class GTFixer : public Annotator {
public:
    explicit GTFixer(bool model) : model(model) {}

    void annotate(VariantContext& record, AnnotationContext& context) const override {
        if (!record.word) throw RuntimeError("priv");
        auto* data = reinterpret_cast<std::vector<GVCFtyper::SampleData>*>((uintptr_t)record.word);
        const std::vector<std::string>& names = *context.samples;
        const bool showPL = hasFormat("PL"), showML = hasFormat("ML");
        for (size_t s = 0; s < names.size(); ++s) {
            const int ploidy = (*context.likelihoods)[s].ploidy;
            if (ploidy == 0) continue;
            auto it = record.format.find(names[s]);
            if (it == record.format.end()) continue;
            VariantContext::KeyValues& kv = it->second;
            if (!showPL) kv.erase("PL");
            if (!showML) kv.erase("ML");
            const GVCFtyper::SampleData& d = (*data)[s];
            if (!model) {
                if (d.gq == -2) kv.erase("PL");
                if (context.genotypes[s].empty()) {
                    kv.erase("PGT");
                    kv.erase("PID");
                }
            } else if (d.gq >= 0) {
                kv.erase("GQ");
                record.setFormatInt(names[s], "GQ", d.gq);
                context.genotypes[s] = d.counts;
                std::string gt;
                if (d.counts.empty()) {
                    for (int i = 0; i < ploidy; ++i) gt += i ? "/." : ".";
                } else {
                    int number = 0;
                    for (int a = 0; a < (int)d.counts.size(); ++a) {
                        if (context.dropped(a)) continue;
                        for (int c = 0; c < d.counts[(size_t)a]; ++c) {
                            if (!gt.empty()) gt += '/';
                            gt += std::to_string(number);
                        }
                        ++number;
                    }
                }
                record.format[names[s]].erase("GT");
                record.setFormat(names[s], "GT", "%s", gt.c_str());
            }
        }
    }

    void addHeaderLines(VCFHeader& header) override {
        if (!hasFormat("PL")) header.removeFormat("PL");
        if (!hasFormat("ML")) header.removeFormat("ML");
    }

    bool model;
};

long parseLong(const std::string& algo, const char* option, const char* v) {
    char* end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (end == v || *end || errno) throw InvalidArgument(algo + ": invalid " + option + " " + v);
    return n;
}

int parseIntOption(const std::string& algo, const char* option, const char* v) {
    long n = parseLong(algo, option, v);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return (int)n;
}

double parseDoubleOption(const std::string& algo, const char* option, const char* v) {
    char* end = nullptr;
    double d = strtod(v, &end);
    if (end == v || *end || std::isnan(d)) throw InvalidArgument(algo + ": invalid " + option + " " + v);
    return d;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------------------

GVCFtyper::GVCFtyper(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
    memoryPieces = true;
    addCommandLineHeader(argc, argv);
    if (printUsage("-r reference.fasta",
                   "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n"
                   "Or,\n"
                   "  driver -r reference.fasta [driver_options] \\\n"
                   "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                   kOptions))
        return;
    OptionTable options(kOptions);
    int index = 0;
    std::string splitConfig;
    for (int code; (code = options.next(argc, argv, &index)) != -1;) {
        const char* v = optarg ? optarg : "";
        std::string opt;
        if (code == 'd')
            opt = "dbsnp";
        else if (code == 'v')
            opt = "vcf";
        else if (code == 0)
            opt = options.entry((size_t)index).name;
        else
            throw InvalidArgument(name + ": unknown option");
        if (opt == "annotation") {
            const char* p = v;
            for (const char* comma; (comma = strchr(p, ','));) {
                annotationRequests.emplace_back(p, comma);
                p = comma + 1;
            }
            annotationRequests.emplace_back(p);
        } else if (opt == "dbsnp") {
            dbsnpFile = v;
        } else if (opt == "vcf") {
            inputPaths.emplace_back(v);
        } else if (opt == "call_conf") {
            callConf = parseDoubleOption(name, "call_conf", v);
        } else if (opt == "emit_conf") {
            emitConf = parseDoubleOption(name, "emit_conf", v);
        } else if (opt == "emit_mode") {
            setEmitMode(v, false);
        } else if (opt == "genotype_model") {
            setGenotypeModel(v);
        } else if (opt == "indel_heterozygosity") {
            priors.indelHeterozygosity = parseDoubleOption(name, "indel_heterozygosity", v);
        } else if (opt == "snp_heterozygosity") {
            priors.snpHeterozygosity = parseDoubleOption(name, "snp_heterozygosity", v);
        } else if (opt == "max_alt_alleles") {
            char* end = nullptr;
            errno = 0;
            long n = strtol(v, &end, 10);
            if (end == v || *end || errno || n < 0 || n > INT32_MAX)
                throw InvalidArgument(name + ": invalid max_alt_alleles " + v);
            param.max_alt_alleles = (int)n;
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "split_by_sample") {
            splitConfig = v;
            loadSplitConfig(splitConfig);
        } else if (opt == "uniquify_samples") {
            param.uniquify_samples = true;
        } else if (opt == "io_threads") {
            param.io_threads = parseIntOption(name, "io_threads", v);
        } else if (opt == "io_qdepth") {
            param.io_qdepth = parseIntOption(name, "io_qdepth", v);
        } else if (opt == "io_winsize") {
            param.io_winsize = parseIntOption(name, "io_winsize", v);
        } else if (opt == "io_minskip") {
            param.io_minskip = parseIntOption(name, "io_minskip", v);
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    output = argv[optind];
    if (mergeMode) {
        // Merge mode needs no reference and reads no gVCF: the partial files follow the output.
        takePartialFiles(argc - optind - 1, argv + optind + 1);
        return;
    }
    for (int i = optind + 1; i < argc; ++i) inputPaths.emplace_back(argv[i]);
    if (!inputPaths.empty() && inputPaths.back() == "-") {
        inputPaths.pop_back();
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = ::getline(&line, &cap, stdin)) >= 0) {
            while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
            inputPaths.emplace_back(line, (size_t)n);
        }
        free(line);
    }
    if (inputPaths.empty()) throw InvalidArgument(name + ": missing input vcf files");
    std::map<std::string, int> counts;
    for (const std::string& p : inputPaths) ++counts[p];
    for (const auto& kv : counts)
        if (kv.second > 1)
            fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), kv.first.c_str());
    if (param.io_threads > 0 && !splitGroups.empty())
        throw InvalidArgument(name + ": option --split_by_sample and --io_threads are mutually exclusive");
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    const bool pooled = ctx->mode != AlgoContext::kNonTraversal && ctx->mode != AlgoContext::kHelp && ctx->coop &&
                        ctx->coop->thread_count() > 1;
    // In a streaming run the genotyping table's pages are mapped on a walker thread while the headers are read
    // (init waits for it), and the streamer's pools start meanwhile: their threads map memory through the whole
    // set-up, and after the reads the table would only be mapped behind them, with init waiting.
    if (pooled && param.io_threads > 0) {
        ctx->coop->submit([] { populateApproxSumLog10Table(); });
        startStreamPools();
    }
    // The inputs are checked and their headers merged now, so that an input that does not fit (not a gVCF,
    // other contigs, mixed kinds, duplicate samples) is refused like a bad option, before any output exists.
    try {
        mergeVCFHeaders();
    } catch (...) {
        for (VCFCache*& c : inputCaches) {
            delete c;
            c = nullptr;
        }
        throw;
    }
    // A sharded run maps them once the headers are read, while the run is set up: mapping them holds the
    // process's memory map for their whole length, and the reads' page faults and their threads' new heaps would
    // wait for it.
    if (pooled && param.io_threads <= 0) ctx->coop->submit([] { populateApproxSumLog10Table(); });
}

void GVCFtyper::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    if (!output.empty()) outputs.push_back(output);
    inputs.insert(inputs.end(), inputPaths.begin(), inputPaths.end());
}

// The output does not depend on the pieces. Many pieces per walker keep the last ones from running alone at the
// end; each piece costs a seek and a block read per input at its start. Pieces are whole windows of the inputs'
// linear index (16 kb), so that a piece that starts a window reads from the first record it needs: from
// anywhere else, the seek lands at the window's first record and a dense gVCF (a record every few bases) is
// parsed up to the piece start for nothing. In streaming mode the walkers only report step boundaries, and
// the streamer reads ahead within a piece only: there a few long pieces are better.
uint32_t GVCFtyper::pieceLengthHint(uint64_t workBases) const {
    constexpr uint64_t kWindow = kPieceWindow;
    const uint64_t share = param.io_threads > 0 ? workBases / 16 : workBases / 128;
    const uint64_t windows = std::clamp<uint64_t>((share + kWindow / 2) / kWindow, 2, 61);
    return (uint32_t)(windows * kWindow);
}

// The last pieces of a sharded run are half as long (in whole windows, at least one): a walker that takes one of
// them as the others run out of work keeps them waiting for half the time of a whole piece, and a piece's cost
// at its start (a seek and a block per input, large for many inputs) is paid for one more piece per walker only.
uint32_t GVCFtyper::tailPieceLengthHint(uint32_t pieceLength) const {
    if (param.io_threads > 0) return 0;
    return std::max<uint32_t>(pieceLength / kPieceWindow / 2, 1) * kPieceWindow;
}

// A sharded walker reads on from one piece into the next one instead of seeking, when it gets them in turn. With
// inputs whose blocks the walkers parse whole, each piece started elsewhere inflates and parses a whole block of
// every input that the walker of the piece before it read too: neighbouring pieces then go to one walker in
// groups, limited by the share of the work left (see Sharder), so that the walkers still end together. Streaming
// runs have a single walker.
uint32_t GVCFtyper::traverseGroupHint() const {
    return param.io_threads == 0 && inputPaths.size() <= kWholeBlockInputs ? kGroupsByShare : 0;
}

// A streaming run's walkers only hand their steps to the streamer, which has its own pools: one walker keeps it
// fed, and the others would only wait for their turn (and give back their heaps' free pages, which the
// streamer's threads then fault in again).
int GVCFtyper::walkerCountHint(int threads) const {
    return param.io_threads > 0 && !mergeMode ? 1 : threads;
}

GVCFtyper::~GVCFtyper() {
    for (std::future<void>& f : streamerGone) f.wait();
    delete streamer;
    for (VCFCache* c : inputCaches) delete c;
}

// ---- header merge -------------------------------------------------------------------------------------------

bool checkInputTypes(const std::string& algo, const std::vector<char>& marks) {
    size_t set = 0;
    for (char m : marks) set += m ? 1 : 0;
    if (set == 0) return false;
    if (set == marks.size()) return true;
    throw InvalidArgument(algo + ": Mixed input file types");
}

namespace {

// Opens and checks inputs [first, last) and merges their headers into header; the sample maps of the inputs
// then index header's samples.
void loadInputHeaders(const std::vector<std::string>& paths, size_t first, size_t last, std::vector<VCFCache*>& caches,
                      VCFHeader& header, std::vector<std::vector<int>>& sampleMaps, std::vector<int>& ploidies,
                      std::vector<char>& marks, const std::vector<Contig>& contigs, const ContigMap& names) {
    std::vector<char> buffer;
    for (size_t i = first; i < last; ++i) {
        const std::string& p = paths[i];
        caches[i] = new VCFCache(p);
        VCFHeader h;
        const VCFCache::Event* ev = caches[i]->peekFirstEvent(h, buffer);
        if (!caches[i]->compareContigs(h, contigs, names, true))
            throw InvalidArgument("contigs in vcf " + p + " are not compatible with the reference");
        size_t cursor = 0;
        bool gvcf = h.findItem("ALT", "NON_REF", cursor) != nullptr;
        cursor = 0;
        gvcf = gvcf && h.findItem("INFO", "END", cursor) != nullptr;
        bool block = false;
        for (const std::string& line : h.lines)
            if (line.compare(0, 9, "GVCFBlock") == 0) block = true;
        if (!gvcf || !block) throw InvalidArgument("Input file " + p + " is not a gvcf file");
        bool modelId = false;
        for (const std::string& line : h.lines)
            if (line.compare(0, 15, "TessarinModelID") == 0 && (line.size() == 15 || line[15] == '='))
                modelId = true;
        cursor = 0;
        marks[i] = modelId && h.findItem("FORMAT", "ML", cursor) != nullptr;
        std::vector<int>& map = sampleMaps[i];
        if (!header.merge(h, map)) throw InvalidArgument("Incompatible input file " + p);
        if (map.empty()) continue;
        int top = *std::max_element(map.begin(), map.end());
        if ((int)ploidies.size() < top + 1) ploidies.resize((size_t)top + 1, 2);
        if (!ev || !ev->hasColumn(VCFCache::Event::SAMPLE)) continue;
        // The GT position among the FORMAT keys of the first record.
        const char* fmt = ev->column(VCFCache::Event::FORMAT);
        int gtPos = -1, k = 0;
        for (const char* f = fmt;; ++k) {
            const char* colon = strchr(f, ':');
            size_t len = colon ? (size_t)(colon - f) : strlen(f);
            if (len == 2 && f[0] == 'G' && f[1] == 'T') {
                gtPos = k;
                break;
            }
            if (!colon) break;
            f = colon + 1;
        }
        if (gtPos < 0) continue;
        const char* col = ev->column(VCFCache::Event::SAMPLE);
        for (size_t s = 0; s < map.size() && col; ++s) {
            const char* tab = strchr(col, '\t');
            const char* colEnd = tab ? tab : col + strlen(col);
            if (map[s] >= 0) {
                const char* v = col;
                for (int j = 0; j < gtPos && v; ++j) {
                    const char* c2 = (const char*)memchr(v, ':', (size_t)(colEnd - v));
                    v = c2 ? c2 + 1 : nullptr;
                }
                if (v) {
                    const char* c2 = (const char*)memchr(v, ':', (size_t)(colEnd - v));
                    const char* vEnd = c2 ? c2 : colEnd;
                    int n = 1;
                    if (!(vEnd - v == 1 && *v == '.'))
                        for (const char* q = v; q < vEnd; ++q)
                            if (*q == '/' || *q == '|') ++n;
                    ploidies[(size_t)map[s]] = n;
                }
            }
            col = tab ? tab + 1 : nullptr;
        }
    }
}

}  // namespace

void GVCFtyper::mergeVCFHeaders() {
    std::vector<Contig> contigs;
    ContigMap contigNames;
    ctx->reference->getContigs(contigs, contigNames);
    const size_t n = inputPaths.size();
    // Runs with a task pool report their progress through many inputs, also while its threads are not started.
    const bool progress = n > 100 && ctx->coop;
    sampleMaps.assign(n, std::vector<int>());
    inputCaches.assign(n, nullptr);
    std::vector<char> marks(n, 0);
    auto mem = [] { return getPeakMemory() / (1L << 20); };
    // The chunked loading needs running pool threads (the driver starts them only after building its algos).
    if (ctx->coop && ctx->coop->thread_count() > 0) {
        if (progress) fprintf(stderr, "Preparing input files (mem %ldMB)\n", mem());
        const size_t T = (size_t)std::max(1, ctx->coop->thread_count());
        const size_t q = (n + T - 1) / T;
        const size_t full = q == 0 ? 0 : n - T * (q - 1);
        std::vector<size_t> bounds{0};
        for (size_t c = 0; c < T; ++c) bounds.push_back(bounds.back() + (c < full ? q : (q ? q - 1 : 0)));
        std::vector<VCFHeader> headers(T, header);
        std::vector<std::vector<int>> chunkPloidies(T);
        // This thread loads chunks too (from the last one back) while it waits: the pool's threads have just
        // started, and the first of them to be ready would otherwise take one chunk after another. Every chunk
        // is loaded whatever the others do; the first failure in chunk order is raised.
        std::vector<std::function<void()>> chunks;
        for (size_t c = 0; c < T; ++c) {
            size_t a = bounds[c], b = bounds[c + 1];
            chunks.push_back([&, a, b, c] {
                loadInputHeaders(inputPaths, a, b, inputCaches, headers[c], sampleMaps, chunkPloidies[c], marks,
                                 contigs, contigNames);
            });
        }
        thread_coop::run_batch(ctx->coop, chunks);
        param.model_inputs = checkInputTypes(name, marks);
        if (progress) fprintf(stderr, "Merging input headers (mem %ldMB)\n", mem());
        for (size_t c = 0; c < T; ++c) {
            if (bounds[c] == bounds[c + 1]) continue;
            // The chunk header holds the entry samples (none) followed by the chunk's own.
            std::vector<int> index;
            if (!header.merge(headers[c], index))
                throw InvalidArgument(name + ": Incompatible input file " + inputPaths[bounds[c]]);
            int top = -1;
            for (int x : index) top = std::max(top, x);
            if ((int)ploidies.size() < top + 1) ploidies.resize((size_t)top + 1, 2);
            for (size_t i = bounds[c]; i < bounds[c + 1]; ++i)
                for (int& m : sampleMaps[i])
                    if (m >= 0) m = index[(size_t)m];
            for (size_t s = 0; s < chunkPloidies[c].size() && s < index.size(); ++s)
                ploidies[(size_t)index[s]] = chunkPloidies[c][s];
        }
        if (progress) fprintf(stderr, "Input files ready (mem %ldMB)\n", mem());
    } else {
        if (progress) fprintf(stderr, "Preparing input files (mem %ldMB)\n", mem());
        loadInputHeaders(inputPaths, 0, n, inputCaches, header, sampleMaps, ploidies, marks, contigs, contigNames);
        param.model_inputs = checkInputTypes(name, marks);
        if (progress) fprintf(stderr, "Merging input headers (mem %ldMB)\nInput files ready (mem %ldMB)\n", mem(), mem());
    }
    if (header.samples.size() != ploidies.size()) throw RuntimeError("vcf.getSamples().size() == ploidies.size()");

    std::map<std::string, int> seen;
    for (const std::string& s : header.samples) ++seen[s];
    bool duplicates = false;
    for (const auto& kv : seen) duplicates = duplicates || kv.second > 1;
    if (duplicates) {
        if (!param.uniquify_samples) {
            for (size_t i = 0; i < n; ++i)
                for (int m : sampleMaps[i])
                    if (m >= 0 && seen[header.samples[(size_t)m]] > 1)
                        fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(),
                                header.samples[(size_t)m].c_str(), inputPaths[i].c_str());
            throw InvalidArgument(name + ": Duplicate sample names");
        }
        header.uniquifySamples();
    }
    samples = std::move(header.samples);
    header.samples.clear();
    sampleIds.assign(samples.size(), -1);
    sampleIndex.assign(samples.size(), -1);

    std::vector<std::string> kept;
    for (const std::string& line : header.lines)
        if (line.compare(0, 9, "GVCFBlock") != 0) kept.push_back(line);
    header.lines.swap(kept);
    header.removeItem("ALT", "NON_REF");
    header.removeItem("FILTER", "LowQual");
    header.removeInfo("END");
    // Breakend alleles of the inputs are written with their SVTYPE and BNDHAP.
    size_t cursor = 0;
    if (header.findItem("INFO", "BNDHAP", cursor)) variantTypes |= 8;

    infoKeys.clear();
    formatKeys.clear();
    for (const char* k : {"AC", "AF", "AN"}) addInfoAnnotation(k);
    auto infos = header.sections.find("INFO");
    if (infos != header.sections.end())
        for (const VCFHeader::Item& item : infos->second) addInfoAnnotation(item.id);
    auto formats = header.sections.find("FORMAT");
    if (formats != header.sections.end())
        for (const VCFHeader::Item& item : formats->second) addFormatAnnotation(item.id);
    if (!param.model_inputs) formatKeys.insert("PL");
    std::vector<std::string> requests;
    for (const std::string& r : annotationRequests) {
        if (r == "PL" || r == "ML")
            formatKeys.insert(r);
        else
            requests.push_back(r);
    }
    if (!requests.empty()) setAnnotations(requests);
}

// ---- init, close, merge -------------------------------------------------------------------------------------

void GVCFtyper::init() {
    if (param.model_inputs) {
        callConf = 0;
        emitConf = 0;
        removeInfoAnnotation("MLEAC");
        removeInfoAnnotation("MLEAF");
    }
    if (ctx->mode != AlgoContext::kHelp) {
        GTFixer* fixer = new GTFixer(param.model_inputs);
        for (const char* k : {"PL", "ML"})
            if (formatKeys.erase(k)) fixer->formatKeys.insert(k);
        annotators.push_back(fixer);
    }
    VariantCallAlgo::init();
    // Every site's genotyping reads the table, from every site thread.
    if (!mergeMode && ctx->mode != AlgoContext::kNonTraversal && ctx->mode != AlgoContext::kHelp)
        populateApproxSumLog10Table();
    if (param.io_threads > 0 && !mergeMode && ctx->mode != AlgoContext::kNonTraversal &&
        ctx->mode != AlgoContext::kHelp)
        streamer = new Streamer(*ctx, *this);
}

void GVCFtyper::close() {
    if (streamer) {
        // Pending windows are processed and written here, so that their failures fail the run.
        streamer->finish();
        streamer->beginStop();
    }
    // The streamer goes with the inputs' caches, which nothing reads after it, on two walker threads (one joins
    // the site pool's threads, the other the reader pool's and then frees the caches; the last of them to end
    // deletes the streamer), beside the output's close and what the driver does after the close. The pool's
    // threads run them before they leave, and the destructor waits for them.
    if (streamer && ctx->coop && ctx->coop->thread_count() > 0) {
        struct Teardown {
            Streamer* streamer;
            std::vector<VCFCache*> caches;
            std::atomic<int> left{2};
            void end() {
                if (left.fetch_sub(1) == 1) delete streamer;
            }
        };
        auto t = std::make_shared<Teardown>();
        t->streamer = streamer;
        t->caches = inputCaches;
        std::vector<std::function<void()>> jobs;
        jobs.emplace_back([t] {
            t->streamer->sitePool->stop();
            t->end();
        });
        jobs.emplace_back([t] {
            t->streamer->readerPool->stop();
            for (VCFCache* c : t->caches) {
                c->readAhead(nullptr, 0);
                delete c;
            }
            t->end();
        });
        // The streamer's destructor finds no caches left to stop reading ahead.
        streamer = nullptr;
        inputCaches.clear();
        for (const std::function<void()>& job : jobs) {
            try {
                streamerGone.push_back(ctx->coop->submit(job));
            } catch (...) {
                job();
            }
        }
    }
    VariantCallAlgo::close();
    delete streamer;
    streamer = nullptr;
}

void GVCFtyper::merge(const Shard& shard, Algo::Result* result) {
    if (!streamer) {
        VariantCallAlgo::merge(shard, result);
        return;
    }
    if (!result) return;
    std::unique_ptr<Algo::Result> owned(result);
    if (auto* r = dynamic_cast<StreamResult*>(result)) streamer->submit(shard, r->steps);
}

Algo::Engine* GVCFtyper::createEngine(const AlgoContext& c) {
    if (streamer) return new StreamEngine(c, *this);
    return new ShardEngine(c, *this);
}

void GVCFtyper::destroyEngine(Algo::Engine* engine) { delete engine; }

void GVCFtyper::addStats(std::map<std::string, std::vector<std::string>>& stats) {
    // The base reports the size of every input (repeats included) and of the output.
    inputFiles.insert(inputFiles.end(), inputPaths.begin(), inputPaths.end());
    VariantCallAlgo::addStats(stats);
}

namespace {
TemplateAlgoBuilder<GVCFtyper> builder("GVCFtyper", "Haplotyper");
}  // namespace
