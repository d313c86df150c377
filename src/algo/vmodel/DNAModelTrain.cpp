/*
 * Turns labelled variant records into comma-separated training rows with matching weight lines,
 * and trains the models from them. The constructor checks options and inputs and configures the
 * shared feature encoder; init() then opens the final row files. Each engine walks its shard in
 * steps, labels the records from INFO LABEL or from truth files, and writes rows to temporary
 * pieces. merge() appends those pieces to the final files in the order it is called, and close()
 * flushes the files before training reads them. Lists indexed by input file (caches, headers,
 * weights, DB flags) must stay aligned.
 */
#include "algo/vmodel/DNAModelTrain.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "algo/OptionTable.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

using json = nlohmann::json;

namespace {

// Entries with short code 0 have no letter; parseOptions() tells them apart by their index in this
// table.
const Option kOptions[] = {
    {"truth", 1, 't', "Truth File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {"param", 1, 'p', nullptr},
    {"model", 1, 'm', "Model Stencil"},
    {"weight", 1, 'w', "Sample weights"},
    {"hyper_param", 1, 'h', "Model hyperparameters"},
    {"out_mat", 1, 0, nullptr},
    {"holdout", 1, 0, "The holdout chromosome for testing"},
    {nullptr, 0, 0, nullptr},
};

// Bases of context that exec() loads on either side of a step, so that records near its edges have
// their neighbours.
constexpr Locus kStep = 1000;

const char* const kTypes[2] = {".SNP", ".INDEL"};
const char* const kSplits[3] = {".train", ".valid", ".test"};

bool equalsIgnoreCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The part of s beyond its first n bytes.
std::string_view beyond(const std::string& s, size_t n) {
    // The bound is tested because substr() throws when n exceeds the size. The view points into s,
    // so s must outlive it.
    return n < s.size() ? std::string_view(s).substr(n) : std::string_view();
}

// The fallback stands in only for an empty list; {"0", "1"} gives "0,1".
std::string joined(const std::vector<std::string>& values, const char* fallback) {
    if (values.empty()) return fallback;
    std::string text;
    for (const std::string& v : values) {
        if (!text.empty()) text += ',';
        text += v;
    }
    return text;
}

// Adds a GT text to allele counts: "." and the separator after it count nothing; an allele number outside
// the counts counts nothing either.
void countGenotype(const std::string& gt, std::vector<int>& counts) {
    // With two counts, "0/1" reads 0, moves to position 2, reads 1 and leaves {1, 1}; "./1" skips
    // two characters and leaves {0, 1}.
    for (size_t p = 0; p < gt.size();) {
        if (gt[p] == '.') {
            p += 2;
            continue;
        }
        size_t used = 0;
        // The used length lets numbers of several digits pass: "10|2" uses 2 characters, so the
        // next number starts at 3. Text that does not start with a number makes std::stoi throw.
        const int allele = std::stoi(gt.substr(p), &used);
        if (allele >= 0 && (size_t)allele < counts.size()) ++counts[(size_t)allele];
        p += used + 1;
    }
}

std::string sampleOf(const VCFHeader& header, size_t k) {
    return k < header.samples.size() ? header.samples[k] : std::string();
}

}  // namespace

std::string DNAModelTrain::rowFileName(const std::string& base, int k) {
    // The index holds type, split and kind: k = 9 gives 9 / 6 = 1 (.INDEL), (9 / 2) % 3 = 1
    // (.valid) and an odd k (.weight). writeRows() computes the same index the other way round, so
    // the two must change together.
    return base + kTypes[k / 6] + kSplits[(k / 2) % 3] + (k % 2 ? ".weight" : "");
}

class DNAModelTrain::Result : public Algo::Result {
public:
    std::string base;
    std::string names[kRowFiles];
    // Labelled records that had no model type and so gave no row; merge() adds them up for the
    // message in close().
    uint64_t unmodelled = 0;
};

class DNAModelTrain::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, DNAModelTrain& algo) : Algo::Engine(ctx, algo), owner(algo) {
        // Each engine works on its own clones, so loading a window here does not move the caches
        // of another engine. A null entry is kept to hold its index.
        for (auto& c : algo.truthCaches) truth.emplace_back(c ? c->clone() : nullptr);
        for (auto& c : algo.vcfCaches) training.emplace_back(c ? c->clone() : nullptr);
    }
    // Covers an engine destroyed before done() has closed its pieces.
    ~Engine() override { closeFiles(); }

    void init() override {
        Algo::Engine::init();
        for (auto& c : truth)
            if (c) c->setContig(ctx->shard.contig);
        for (auto& c : training)
            if (c) c->setContig(ctx->shard.contig);
        // The holdout applies to a whole contig, so one test per shard is enough: all its rows go
        // to the test split.
        holdout = owner.param.holdout == ctx->shard.contig;
        unmodelled = 0;
        // Kept records carry positions but no contig, so those of an earlier shard could be taken
        // for records of this one if they were not dropped.
        parsed.assign(training.size(), Parsed());
        base = tempfile(owner.param.output, 0);
        for (int k = 0; k < kRowFiles; ++k) {
            names[k] = rowFileName(base, k);
            files[k] = fopen(names[k].c_str(), "w");
        }
    }

    void exec(Locus first, Locus second) override {
        start = second;
        // A step [5000, 6000) loads [4000, 7000). The test on first keeps the lower bound at 0
        // instead of subtracting past it.
        const Locus lo = first > kStep ? first - kStep : 0, hi = second + kStep;
        for (size_t i = 0; i < training.size(); ++i) {
            if (!training[i]) continue;
            records.clear();
            if (owner.param.truthFiles.empty())
                collectLabelled(i, lo, hi);
            else
                collectTruth(i, lo, hi);
            DNAModelData::setDbPresent(records, owner.dbFlags[i]);
            // Runs on the whole window, unlabelled and context records included, and before
            // writeRows() filters them; filtering first would change the features of the rows near
            // them.
            DNAModelData::addNeighborFeatures(records);
            writeRows(first, second, owner.param.weights[i]);
        }
        records.clear();
    }

    Algo::Result* done() override {
        // Closing flushes the buffered rows, which merge() reads back through the file names.
        closeFiles();
        auto* r = new DNAModelTrain::Result();
        r->base = base;
        for (int k = 0; k < kRowFiles; ++k) r->names[k] = names[k];
        r->unmodelled = unmodelled;
        return r;
    }

private:
    void closeFiles() {
        for (FILE*& f : files) {
            if (f) fclose(f);
            // Cleared so that the destructor's second call, after done(), does nothing.
            f = nullptr;
        }
    }

    // Label mode: the label is INFO LABEL's first value. A step's window [lo, hi) covers the two steps beside
    // it, so each record would be parsed three times: the records parsed for the last window from lo on (the
    // file's records between lo and that window's end, in file order, as this window's first ones) are kept.
    void collectLabelled(size_t i, Locus lo, Locus hi) {
        // After window [4000, 7000), window [5000, 8000) reuses the kept records from 5000 to 6999
        // and parses only those from 7000 on. The steps below first prove that the kept records
        // still match the loaded events, and otherwise parse the whole window again.
        events.clear();
        training[i]->load(lo, hi);
        training[i]->getEvents(lo, hi, events);
        const VCFHeader& header = owner.vcfHeaders[i];
        Parsed& kept = parsed[i];
        // A window that starts before the kept one needs records at its front that were never
        // kept, so nothing can be reused.
        if (lo < kept.lo) kept.records.clear();
        size_t drop = 0;
        while (drop < kept.records.size() && kept.records[drop].pos < lo) ++drop;
        kept.records.erase(kept.records.begin(), kept.records.begin() + (long)drop);
        size_t k = 0;
        bool same = true;
        for (const VCFCache::Event* e : events) {
            // Skipped in both loops, so that k counts the same events in each; a different filter
            // would pair kept records with the wrong events.
            if (e->pos < (int32_t)lo) continue;
            // The k-th event must have the k-th kept position. Once the kept records run out, a
            // further event must lie at or beyond the old window's end, since one inside it should
            // have been kept already.
            same = k < kept.records.size() ? kept.records[k].pos == (uint32_t)e->pos : e->pos >= (int32_t)kept.hi;
            if (!same) break;
            ++k;
        }
        // Kept records left over without an event also mean a mismatch, and then everything is
        // parsed anew.
        if (!same || k < kept.records.size()) kept.records.clear();
        k = 0;
        for (const VCFCache::Event* e : events) {
            if (e->pos < (int32_t)lo) continue;
            if (k++ < kept.records.size()) continue;
            VariantGetter g(*e, header, ctx1);
            DNAModelData::Record& r = kept.records.emplace_back();
            DNAModelData::parseRecord(g, header, r);
            const std::vector<std::string>& label = g.info("LABEL");
            // -1 marks a record without a label; writeRows() skips it, but it still serves as a
            // neighbour. A value that is not a number makes std::stol throw.
            r.label = label.empty() || label[0] == "." ? -1 : (int32_t)std::stol(label[0]);
        }
        kept.lo = lo;
        kept.hi = hi;
        // Copied, not moved: exec() goes on to add neighbour features that depend on the window,
        // and the kept records must stay as parsed.
        records.insert(records.end(), kept.records.begin(), kept.records.end());
    }

    // Truth mode: the training events at the positions of truth events get the true genotype's class.
    void collectTruth(size_t i, Locus lo, Locus hi) {
        std::vector<const VCFCache::Event*> truthEvents;
        truth[i]->load(lo, hi);
        truth[i]->getEvents(lo, hi, truthEvents);
        events.clear();
        training[i]->load(lo, hi);
        training[i]->getEvents(lo, hi, events);
        // The first member tells the origin, 0 for truth and 1 for training; the sort below relies
        // on 0 being the smaller.
        std::vector<std::pair<int, const VCFCache::Event*>> pairs;
        for (const VCFCache::Event* e : truthEvents) pairs.emplace_back(0, e);
        for (const VCFCache::Event* e : events) pairs.emplace_back(1, e);
        // The view points into the event's own text. A missing column or a negative length gives
        // an empty view.
        auto alt = [](const VCFCache::Event* e) {
            return e->hasColumn(VCFCache::Event::ALT)
                       ? std::string_view(e->column(VCFCache::Event::ALT),
                                          (size_t)std::max(0, e->columnLength(VCFCache::Event::ALT)))
                       : std::string_view();
        };
        // At equal position and end, truth events come before training events, so they are already
        // pending when the training event is reached. The ALT text settles the order among events
        // of one origin.
        std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
            if (a.second->pos != b.second->pos) return a.second->pos < b.second->pos;
            if (a.second->end != b.second->end) return a.second->end < b.second->end;
            if (a.first != b.first) return a.first < b.first;
            return alt(a.second) < alt(b.second);
        });
        std::vector<const VCFCache::Event*> pending;
        for (const auto& [origin, e] : pairs) {
            if (e->pos < (int32_t)lo) continue;
            // Pending truth events all share one position, so testing the first is enough to know
            // that the walk has moved on.
            if (!pending.empty() && pending[0]->pos < e->pos) pending.clear();
            if (origin == 0)
                pending.push_back(e);
            else if (!pending.empty())
                labelTruth(i, *e, pending);
        }
    }

    void labelTruth(size_t i, const VCFCache::Event& event, const std::vector<const VCFCache::Event*>& pending) {
        const VCFHeader& header = owner.vcfHeaders[i];
        const VCFHeader& truthHeader = owner.truthHeaders[i];
        VariantGetter g(event, header, ctx1);
        // Index 0 is REF and the ALTs follow, which is the numbering of GT, so counts can be
        // indexed by allele number.
        std::vector<std::string> alleles{alleleToString(g.ref())};
        for (const Allele& a : g.alts()) alleles.push_back(alleleToString(a));
        std::vector<int> counts(alleles.size(), 0);
        int matches = 0;
        bool unmatched = false, tp = false;
        for (const VCFCache::Event* t : pending) {
            VariantGetter tg(*t, truthHeader, ctx2);
            // The truth file's second sample holds the BD decision, while its first one holds the
            // true genotype read further down.
            const std::string bd = joined(tg.format(sampleOf(truthHeader, 1), "BD"), ".");
            if (bd == "TP") {
                // For "TP" the record's own genotype is taken as the true one, so no alleles need
                // comparing and the search ends.
                countGenotype(joined(g.format(sampleOf(header, 0), "GT"), "."), counts);
                matches = 1;
                unmatched = false;
                tp = true;
                break;
            }
            if (bd != "FP") continue;
            const std::string truthRef = alleleToString(tg.ref());
            // One slot more than the ALTs, because allele 0 is REF.
            std::vector<int> truthCounts(tg.alts().size() + 1, 0);
            countGenotype(joined(tg.format(sampleOf(truthHeader, 0), "GT"), "."), truthCounts);
            for (size_t a = 0; a < tg.alts().size(); ++a) {
                const std::string allele = alleleToString(tg.alts()[a]);
                const int count = truthCounts[a + 1];
                // A record without ALTs cannot match anything; a truth allele that is really
                // carried then rules out a label.
                if (alleles.size() == 1) {
                    if (count != 0) unmatched = true;
                    continue;
                }
                bool matched = false;
                // Alleles written against REFs of different lengths are compared after padding
                // each with the other REF's extra bases. With REF CAA and ALT CA here, and REF CA
                // and ALT C in the truth, the tail is "A", and C + A equals CA: the same deletion.
                const std::string tail = std::string(beyond(alleles[0], truthRef.size()));
                for (size_t q = 1; q < alleles.size(); ++q)
                    if (allele + tail == alleles[q] + std::string(beyond(truthRef, alleles[0].size()))) {
                        counts[q] += count;
                        matched = true;
                    }
                if (matched)
                    ++matches;
                else if (count != 0)
                    unmatched = true;
            }
        }
        DNAModelData::Record r;
        DNAModelData::parseRecord(g, header, r);
        const size_t alts = alleles.size() - 1;
        int altSum = 0;
        for (size_t q = 1; q < counts.size(); ++q) altSum += counts[q];
        // More than two alternate copies cannot come from one diploid truth: such a record stays unlabelled.
        if (matches == 0 || unmatched || (!tp && altSum > 2) || alts == 0 || alts > 2) {
            // The record is still stored, because the neighbour features of other records count
            // it.
            r.label = -1;
            records.push_back(std::move(r));
            return;
        }
        if (alts == 1) {
            // With one ALT the label is its number of copies: 0, 1 or 2.
            r.label = counts[1];
            records.push_back(std::move(r));
            return;
        }
        const int c1 = counts[1], c2 = counts[2];
        // Class 3 means one copy of each ALT, as in 1/2. Otherwise a diploid record takes the
        // count of its own ALT: 0/2 gives 0 for the first record and 1 for its mirror, and 1/1
        // gives 2 and 0. Below ploidy 2 both get the sum.
        auto twoAllele = [&](int own) { return c1 == 1 && c2 == 1 ? 3 : r.ploidy < 2 ? c1 + c2 : own; };
        r.label = twoAllele(c1);
        // Copied before the move below empties r.
        DNAModelData::Record mirror = r;
        records.push_back(std::move(r));
        // The mirror is a second record for the same event, labelled from the second ALT's side;
        // it is added only when mirrorRecord() succeeds.
        if (owner.data.mirrorRecord(mirror)) {
            mirror.label = twoAllele(c2);
            records.push_back(std::move(mirror));
        }
    }

    void writeRows(Locus first, Locus second, float weight) {
        char number[40];
        snprintf(number, sizeof number, "%g\n", (double)weight);
        // Copied out of the buffer, which the feature loop reuses. The weight is the same for each
        // row of one training file.
        const std::string weightLine = number;
        std::string line;
        double row[DNAModelData::kFeatureCount];
        const int split = holdout ? 2 : -1;
        for (DNAModelData::Record& r : records) {
            // Context records outside [first, second) are rows of other steps; writing them here
            // too would repeat them.
            if (r.label < 0 || r.pos < first || r.pos >= second) continue;
            if (r.type < 0) {
                ++unmodelled;
                continue;
            }
            owner.data.encodeRecord(r);
            DNAModelData::fullRow(r, row);
            line = std::to_string(r.label);
            // "%g" text, as std::to_chars writes it for six significant digits (the same text, several
            // times faster).
            for (const DNAModelData::Column& c : owner.data.columns(r)) {
                number[0] = ',';
                // Writes after the comma and adds no terminator, so the append uses the returned
                // end: 0.1234567 becomes ",0.123457". The buffer is ample for six digits with sign
                // and exponent.
                const std::to_chars_result end =
                    std::to_chars(number + 1, number + sizeof number, row[c.index], std::chars_format::general, 6);
                line.append(number, end.ptr);
            }
            line += '\n';
            // The split depends on the position alone, so it does not change with shards or
            // threads: 12345 leaves 45 and goes to training, 12385 leaves 85 and goes to
            // validation.
            const int s = split >= 0 ? split : r.pos % 100 < 80 ? 0 : 1;
            // An indel in the validation split gives 6 + 2 = 8, with its weight in file 9.
            const int k = 6 * (r.type == 0 ? 0 : 1) + 2 * s;
            if (files[k]) fwrite(line.data(), 1, line.size(), files[k]);
            // One weight line for each row, in the same order; the two files are matched line by
            // line.
            if (files[k + 1]) fwrite(weightLine.data(), 1, weightLine.size(), files[k + 1]);
        }
    }

    // The labelled records of one training file's last window [lo, hi), as parsed.
    struct Parsed {
        std::vector<DNAModelData::Record> records;
        Locus lo = 0, hi = 0;
    };

    DNAModelTrain& owner;
    std::vector<std::unique_ptr<VCFCache>> truth, training;
    // One entry per training file, since exec() goes through all the files at each step and their
    // windows must not mix.
    std::vector<Parsed> parsed;
    bool holdout = false;
    uint64_t unmodelled = 0;
    std::string base;
    std::string names[kRowFiles];
    FILE* files[kRowFiles] = {};
    std::vector<const VCFCache::Event*> events;
    std::vector<DNAModelData::Record> records;
    // Two contexts, because labelTruth() has a training getter and a truth getter in use at the
    // same time.
    VariantContext ctx1, ctx2;
};

void DNAModelTrain::parseOptions(int argc, char** argv, std::string& paramPath, std::string& modelPath,
                                 std::string& hyperPath) {
    OptionTable table(kOptions);
    int index = 0;
    for (int opt; (opt = table.next(argc, argv, &index)) != -1;) {
        switch (opt) {
            case 't': param.truthFiles.push_back(optarg); break;
            case 'v': param.vcfFiles.push_back(optarg); break;
            case 'p': paramPath = optarg; break;
            case 'm': modelPath = optarg; break;
            case 'h': hyperPath = optarg; break;
            case 'w': {
                char* end = nullptr;
                const double w = strtod(optarg, &end);
                // The whole text must be a number: an empty value and "1.5x" are both refused.
                if (end == optarg || *end)
                    throw InvalidArgument(name + ": Invalid weights input, only numbers are allowed");
                // Tested after narrowing to float and in negated form, so NaN and values too small
                // for a float, such as 1e-60, are refused too.
                if (!((float)w > 0)) throw InvalidArgument(name + ": Invalid weights input, weight must be positive");
                param.weights.push_back((float)w);
                break;
            }
            case 0:
                if (strcmp(kOptions[index].name, "holdout") == 0) {
                    param.holdout = optarg;
                } else {
                    // close() acts on the value: 0 trains and deletes the rows, 1 writes the rows
                    // without training, 2 trains and keeps the rows.
                    const char* v = optarg;
                    if (equalsIgnoreCase(v, "true")) {
                        param.outMat = 1;
                    } else if (equalsIgnoreCase(v, "false") || !*v) {
                        param.outMat = 0;
                    } else if (strlen(v) == 1 && v[0] >= '0' && v[0] <= '2') {
                        param.outMat = v[0] - '0';
                    } else {
                        throw InvalidArgument(name + ": Invalid " + "out_mat" + " value");
                    }
                }
                break;
            default: throw InvalidArgument(name + ": Unkown option");
        }
    }
    // Exactly one argument must remain after the options, the output path.
    if (optind >= argc) throw InvalidArgument(name + ": Missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": Extra argument after output");
    param.output = argv[optind];
}

DNAModelTrain::DNAModelTrain(const AlgoContext& c, int argc, char** argv)
    : Algo(c, argv[0]), bundle(new json(json::object())) {
    if (c.mode == AlgoContext::kHelp) {
        // Help mode returns before any option is parsed, so nothing below is set up; init() and
        // close() test for this mode too.
        modes |= 1u << 31;
        fprintf(stderr,
                "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] "
                "output_model\n\n",
                name.c_str(), name.c_str());
        OptionTable(kOptions).usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    std::string paramPath, modelPath, hyperPath;
    parseOptions(argc, argv, paramPath, modelPath, hyperPath);
    // The library's OpenMP threads spin between its many short parallel steps (a few per tree node); on a busy
    // machine the spinning threads hold the cores that the working ones wait for, and training ran ten times
    // slower. Waiting threads sleep instead, unless the user chose otherwise. Set here, while the program is
    // still one thread and before the library is loaded; the model does not depend on it.
    if (c.mode != AlgoContext::kNonTraversal && !getenv("OMP_WAIT_POLICY") && !getenv("GOMP_SPINCOUNT"))
        setenv("OMP_WAIT_POLICY", "PASSIVE", 0);

    auto readParam = [&](std::ifstream& in) {
        try {
            return json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        } catch (const json::parse_error& e) {
            throw RuntimeError(name + ": The parameter file " + paramPath + " is corrupted: " + e.what());
        }
    };
    // This mode builds the bundle from the parameter file alone, so that file is required here,
    // while reference, inputs and stencil are not used.
    if (c.mode == AlgoContext::kNonTraversal) {
        std::ifstream in(paramPath, std::ios::binary);
        if (paramPath.empty() || !in) throw RuntimeError(name + ": Missing parameter file " + paramPath);
        buildBundleFromParamFile(readParam(in));
        return;
    }
    if (!c.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));

    snpFeatures = DNAModelData::defaultSnpFeatures();
    indelFeatures = DNAModelData::defaultIndelFeatures();
    if (!paramPath.empty()) {
        std::ifstream in(paramPath, std::ios::binary);
        if (in) {
            const json j = readParam(in);
            // Both lists must be present, so that one is never combined with the default of the
            // other.
            if (!j.is_object() || !j.contains("SNP_features") || !j.contains("INDEL_features"))
                throw RuntimeError(name + ": The parameter file does not contain features information.");
            snpFeatures = j["SNP_features"].get<std::vector<std::string>>();
            indelFeatures = j["INDEL_features"].get<std::vector<std::string>>();
        }
    }
    readHyperParams(hyperPath);
    validateHyperParams(param.snpHyperParams);
    validateHyperParams(param.indelHyperParams);
    std::string modelId;
    readStencil(modelPath, modelId);
    if (modelVersion < kModelVersion)
        throw RuntimeError(name + ": Model with version older than " + "20220301" + " is no longer supported");
    // Engines encode and select columns through this shared object, so it must be configured
    // before any of them runs.
    data.configure(modelVersion, modelParamMap, snpFeatures, indelFeatures);

    // Without weights each file counts as 1. Otherwise there must be one per file, as writeRows()
    // takes the weight by file index.
    if (param.weights.empty()) param.weights.assign(param.vcfFiles.size(), 1.0f);
    if (param.weights.size() != param.vcfFiles.size())
        throw InvalidArgument(name + ": Number of weights does not match number of training VCF files.");
    if (!param.truthFiles.empty() && param.truthFiles.size() != param.vcfFiles.size())
        throw InvalidArgument(name + ": Number of truth VCF files does not match number of training VCF files.");
    validateInputs();
    // Compared only when the stencil gives an ID. Each file is checked before failing, so that one
    // run reports all the mismatches.
    if (!modelId.empty()) {
        bool bad = false;
        for (size_t i = 0; i < vcfCaches.size(); ++i) {
            if (!vcfCaches[i]) continue;
            size_t cursor = 0;
            const char* id = vcfHeaders[i].findKeyValue("TessarinModelID", cursor);
            if (!id) {
                fprintf(stderr,
                        "%s: The Germvane output VCF %s does not contain a model ID. Please include the model file "
                        "when running Germvane.\n",
                        name.c_str(), param.vcfFiles[i].c_str());
                bad = true;
            } else if (modelId != id) {
                fprintf(stderr, "%s: The Model ID does not match. Please check your VCF input. %s\n", name.c_str(),
                        param.vcfFiles[i].c_str());
                bad = true;
            }
        }
        if (bad) problems = true;
    }
    if (problems) throw InvalidArgument(name + ": Invalid input files");
    for (size_t i = 0; i < vcfHeaders.size(); ++i) {
        const char *number, *type, *description;
        // Keeps one flag per input, in file order; exec() passes it to setDbPresent() for that
        // file's records.
        dbFlags.push_back(vcfHeaders[i].getInfoDef("DB", &number, &type, &description) ? 1 : 0);
    }
}

void DNAModelTrain::validateInputs() {
    // Reports and goes on, so that the user sees the problems of all files at once; the
    // constructor throws afterwards.
    auto problem = [&](const std::string& text) {
        fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
        problems = true;
    };
    // 0 until a file with a supported ploidy sets it. If that file has ploidy 1, a later one with
    // ploidy 2 is reported as inconsistent.
    int32_t runPloidy = 0;
    // Sized before the loop, so that a refused file leaves an empty slot and later files keep
    // their index.
    vcfHeaders.resize(param.vcfFiles.size());
    vcfCaches.resize(param.vcfFiles.size());
    for (size_t i = 0; i < param.vcfFiles.size(); ++i) {
        const std::string& path = param.vcfFiles[i];
        if (!checkVcfContigs(ctx->reference, path.c_str(), true)) {
            problem("Contigs in vcf " + path + " are not compatible with reference");
            continue;
        }
        vcfCaches[i].reset(new VCFCache(path));
        std::vector<char> buffer;
        // Also fills the header, which is why the sample check can only come after it.
        const VCFCache::Event* first = vcfCaches[i]->peekFirstEvent(vcfHeaders[i], buffer);
        if (vcfHeaders[i].samples.empty()) {
            problem("vcf " + path + " has no sample");
            continue;
        }
        // A file without records is accepted; it has no ploidy to compare.
        if (!first) continue;
        VariantContext vc;
        VariantGetter g(*first, vcfHeaders[i], vc);
        DNAModelData::Record r;
        DNAModelData::parseRecord(g, vcfHeaders[i], r);
        const std::string ploidy = std::to_string(r.ploidy);
        if (r.ploidy == 0) {
            problem("missing GT annotation in vcf " + path);
        } else if (r.ploidy > 2) {
            problem("unsupported ploidy " + ploidy + " in vcf " + path);
        } else {
            if (runPloidy == 0) runPloidy = r.ploidy;
            if (r.ploidy != runPloidy) problem("inconsistent ploidy " + ploidy + " in vcf " + path);
            const char *number, *type, *description;
            // Truth files are refused below for ploidy 1, which leaves INFO LABEL as the only
            // source of labels.
            if (r.ploidy != 2 && !vcfHeaders[i].getInfoDef("LABEL", &number, &type, &description))
                problem("annotation INFO/LABEL is required for vcf " + path + " with ploidy " + ploidy);
        }
    }
    if (runPloidy != 0 && runPloidy != 2 && !param.truthFiles.empty()) {
        problem("truth files not supported for ploidy " + std::to_string(runPloidy));
        // Cleared so that the loop below does not open them; the problem already recorded still
        // stops the run.
        param.truthFiles.clear();
    }
    truthHeaders.resize(param.truthFiles.size());
    for (size_t i = 0; i < param.truthFiles.size(); ++i) {
        const std::string& path = param.truthFiles[i];
        // Holds the slot even if the file is refused, so the index below stays valid.
        truthCaches.emplace_back();
        if (!checkVcfContigs(ctx->reference, path.c_str(), true)) {
            problem("Contigs in vcf " + path + " are not compatible with reference");
            continue;
        }
        truthCaches[i].reset(new VCFCache(path));
        truthCaches[i]->readHeader(truthHeaders[i]);
        // labelTruth() reads GT from the first sample and BD from the second.
        if (truthHeaders[i].samples.size() != 2) problem("Truth vcf " + path + " has other than 2 samples");
    }
}

DNAModelTrain::~DNAModelTrain() {
    // Files are still open here only when close() did not get to them, for example after an error.
    for (FILE*& f : rowFiles)
        if (f) fclose(f), f = nullptr;
    truthCaches.clear();
    vcfCaches.clear();
}

void DNAModelTrain::init() {
    modes |= 1u << AlgoContext::kNonTraversal;
    Algo::init();
    if (ctx->mode == AlgoContext::kHelp || ctx->mode == AlgoContext::kNonTraversal) return;
    // The pool's workers start after the algos are built: their count is known from here on.
    threads = ctx->coop ? std::max(1, ctx->coop->thread_count()) : 1;
    // Rows that are to be kept are named after the output; otherwise they go to a temporary name
    // that close() removes.
    rowBase = param.outMat != 0 ? param.output : Algo::tempfile(ctx->temp_dir, param.output, 0);
    for (int k = 0; k < kRowFiles; ++k) {
        rowNames[k] = rowFileName(rowBase, k);
        rowFiles[k] = fopen(rowNames[k].c_str(), "w");
        if (!rowFiles[k])
            throw InvalidArgument(name + ": failed to create output file " + rowNames[k] + ": " + strerror(errno));
    }
}

Algo::Engine* DNAModelTrain::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

void DNAModelTrain::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    // Takes ownership at once, so the result is freed on each return and throw below.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<Result*>(result);
    if (!r) return;
    char block[4096];
    for (int k = 0; k < kRowFiles; ++k) {
        const std::string& piece = r->names[k];
        FILE* in = fopen(piece.c_str(), "r");
        if (!in) throw RuntimeError(name + ": Failed to open tmp file " + piece + ": " + strerror(errno));
        for (size_t n; (n = fread(block, 1, sizeof block, in)) > 0;)
            if (fwrite(block, 1, n, rowFiles[k]) != n) {
                // Saved first, because fclose() may change errno before the message is built.
                const int e = errno;
                fclose(in);
                throw RuntimeError(name + ": Failed to write to file " + piece + ": " + strerror(e));
            }
        // Read before fclose(), after which the stream can no longer be asked; a read error would
        // otherwise look like the end of the piece.
        const bool failed = ferror(in) != 0;
        if (fclose(in) != 0 || failed)
            throw RuntimeError(name + ": Failed to close file " + piece + ": " + strerror(errno));
        // Removed only after the whole piece has been copied and closed.
        unlink(piece.c_str());
    }
    unlink(r->base.c_str());
    unmodelled += r->unmodelled;
}

void DNAModelTrain::close() {
    if (ctx->mode == AlgoContext::kHelp || ctx->mode == AlgoContext::kNonTraversal) return;
    for (int k = 0; k < kRowFiles; ++k) {
        FILE* f = rowFiles[k];
        // Cleared before closing, so that the destructor does not close the same stream again if
        // this throws.
        rowFiles[k] = nullptr;
        if (f && fclose(f) != 0)
            throw RuntimeError(name + ": Failed to close file " + rowNames[k] + ": " + strerror(errno));
    }
    if (unmodelled)
        fprintf(stderr, "%s: %llu labelled records of no model type were left out\n", name.c_str(),
                (unsigned long long)unmodelled);
    if (param.outMat == 1) return;
    // Runs after all row files are closed, so that their last buffered rows are on disk.
    trainModels();
    if (param.outMat == 2) return;
    for (const std::string& f : rowNames) unlink(f.c_str());
    // The base name is removed only when it is temporary; when it equals the output, removing it
    // would delete the result.
    if (rowBase != param.output) unlink(rowBase.c_str());
}

static TemplateAlgoBuilder<DNAModelTrain> gDNAModelTrainBuilder("DNAModelTrain", "_DNAModelTrain_");
