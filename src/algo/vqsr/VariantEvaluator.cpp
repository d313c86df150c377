/*
 * Compares the variants of evaluation VCFs with those of comparison VCFs and writes the counts as
 * a table report. The constructor parses the options and opens caches and report; init builds the
 * stratifiers, the evaluators and the cell layout shared by countEntry, merge and formatReport:
 * with E evaluators, cell g * E + k holds the counts of evaluator k for state combination g.
 * Engines clone the caches, pair records position by position in exec and hand their cells over in
 * done. merge adds them to total, which close formats. An engine's init sizes its cells from
 * cellCount, so the algo's init has to run first.
 */
#include "algo/vqsr/VariantEvaluator.h"

#include <getopt.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"

namespace {

// The constructor tells comp, eval and name apart by their row here (2, 3 and 4), because they
// share the code 0. Moving a row means changing those numbers too.
const Option kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

TimerStats* fetchTimer() {
    // The static is initialised on the first call only, so later calls skip the lookup by name.
    static TimerStats* t = getTimer("fetch");
    return t;
}

TimerStats* evalTimer() {
    static TimerStats* t = getTimer("eval");
    return t;
}

bool isRegularFile(const std::string& path) {
    IOHandle* h = IOHandle::create(path.c_str(), "q");
    delete h;
    return h != nullptr;
}

}  // namespace

VariantEvaluator::VariantEvaluator(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    if (printUsage("-r reference.fasta", "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n", kOptions))
        return;
    // Both maps are keyed by track name: a second file under the same name replaces the first, and
    // tracks end up numbered in the sorted order of their names, not in command-line order.
    std::map<std::string, std::string> comps, evals;
    std::set<std::string> known;
    std::string pending;
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        const char* v = optarg ? optarg : "";
        if (c == 'd') {
            checkVcf(v, false);
            comps["dbsnp"] = v;
        } else if (c == 'k') {
            // The value names a comparison track; it is checked as a file only when one of that name exists.
            if (isRegularFile(v)) checkVcf(v, false);
            known.insert(v);
        } else if (c == 0 && index == 2) {
            checkVcf(v, true);
            comps[pending.empty() ? "comp" : pending] = v;
        } else if (c == 0 && index == 3) {
            checkVcf(v, true);
            evals[pending.empty() ? "eval" : pending] = v;
        } else if (c == 0 && index == 4) {
            pending = v;
        } else {
            throw InvalidArgument(name + ": unknown option");
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    outputPath = argv[optind];
    if (evals.empty()) throw InvalidArgument(name + ": no evaluation track");
    for (const auto& [trackName, path] : comps) {
        // Before the push, the size of compNames is the index this track is about to get. With
        // tracks a and dbsnp, and dbsnp given as known, knownComps becomes {1}.
        if (known.count(trackName)) knownComps.insert(static_cast<int>(compNames.size()));
        compNames.push_back(trackName);
        compPaths.push_back(path);
    }
    for (const auto& [trackName, path] : evals) {
        evalNames.push_back(trackName);
        evalPaths.push_back(path);
    }
    try {
        // These caches serve as prototypes that each engine clones. A failure to open one is
        // passed on as InvalidArgument, like the other option errors.
        for (const std::string& p : evalPaths) evalCaches.push_back(new VCFCache(p));
        for (const std::string& p : compPaths) compCaches.push_back(new VCFCache(p));
    } catch (const Exception& e) {
        throw InvalidArgument(e.what());
    }
    // The report is opened here, so that a path that cannot be written ends the run before the traversal; it is
    // staged, and written at close.
    errno = 0;
    report = IOHandle::create(outputPath.c_str(), "w");
    if (!report) {
        // If the failed open left errno at 0, EIO stands in for it, since perror would otherwise
        // print a success text.
        errno = errno ? errno : EIO;
        perror(outputPath.c_str());
        throw InvalidArgument("VariantEvaluator: failed to open output file");
    }
}

// An exception during the check and a plain mismatch both leave as InvalidArgument, so a normal
// return means that the contigs were found compatible.
void VariantEvaluator::checkVcf(const char* path, bool strict) {
    bool compatible = false;
    try {
        compatible = checkVcfContigs(ctx->reference, path, strict);
    } catch (const Exception& e) {
        throw InvalidArgument(e.what());
    }
    if (!compatible)
        throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
}

// After a successful close, report is null and both cache lists are empty, so nothing is deleted
// twice.
VariantEvaluator::~VariantEvaluator() {
    delete report;
    deleteCaches();
    delete total;
    for (Evaluator* e : evaluators) delete e;
    for (Stratifier* s : stratifiers) delete s;
}

void VariantEvaluator::deleteCaches() {
    for (VCFCache* c : evalCaches) delete c;
    for (VCFCache* c : compCaches) delete c;
    evalCaches.clear();
    compCaches.clear();
}

void VariantEvaluator::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    // The path is still empty when the constructor returned after printing the usage; there are no
    // files to list then.
    if (outputPath.empty()) return;
    outputs.push_back(outputPath);
    inputs.insert(inputs.end(), evalPaths.begin(), evalPaths.end());
    inputs.insert(inputs.end(), compPaths.begin(), compPaths.end());
}

VariantEvaluator::Result::~Result() {
    // Frees only what is still held: merge sets to null the cells it has moved to total or used
    // up.
    for (Evaluation* c : cells) delete c;
}

void VariantEvaluator::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    // Has to exist before the evaluators are made, because they receive the address of its
    // processedLoci. Replacing total later would leave them with a dangling pointer.
    total = new Result();
    stratifiers = makeStratifiers(compNames, evalNames, knownComps);
    evaluators = makeEvaluators(&total->processedLoci);
    size_t combinations = 1;
    for (Stratifier* s : stratifiers) {
        stateNames.push_back(s->states());
        combinations *= s->states().size();
    }
    // Stratifiers with 2 and 3 states and 4 evaluators give 6 combinations and 24 cells. The cells
    // start as null, which stands for "nothing counted" in merge and formatReport.
    cellCount = static_cast<int>(combinations * evaluators.size());
    total->cells.assign(static_cast<size_t>(cellCount), nullptr);
}

Algo::Engine* VariantEvaluator::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void VariantEvaluator::countEntry(const EvalEntry& entry, std::vector<Evaluation*>& cells) const {
    // Every combination of marked states, one per stratifier (first most significant), counts the entry.
    thread_local std::vector<std::vector<bool>> marks;
    // Scratch space that keeps its capacity between calls. Being per thread, it lets engines on
    // different threads call this const method at the same time, each with its own cells.
    thread_local std::vector<size_t> combinations, next;
    marks.resize(stratifiers.size());
    // Begins with the single empty combination 0, which each stratifier then extends by one digit.
    combinations.assign(1, 0);
    for (size_t s = 0; s < stratifiers.size(); ++s) {
        stratifiers[s]->getState(entry, marks[s]);
        const size_t states = marks[s].size();
        next.clear();
        // Combination 1 extended by state 2 of 3 becomes 1 * 3 + 2 = 5. A stratifier that marks
        // two states doubles the list, and one that marks none empties it, so the entry is then
        // counted nowhere.
        for (size_t g : combinations)
            for (size_t k = 0; k < states; ++k)
                if (marks[s][k]) next.push_back(g * states + k);
        combinations.swap(next);
    }
    const size_t E = evaluators.size();
    // The address of the cell pointer is passed, not the cell, because a cell is null until
    // something has been counted in it.
    for (size_t g : combinations)
        for (size_t k = 0; k < E; ++k) evaluators[k]->update(&cells[g * E + k], entry);
}

void VariantEvaluator::merge(const Shard&, Algo::Result* base) {
    // Takes ownership first, so that the result is freed on the early return as well.
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (!r || !total) return;
    total->processedLoci += r->processedLoci;
    const size_t E = evaluators.size();
    for (size_t i = 0; i < r->cells.size() && i < total->cells.size(); ++i) {
        if (!r->cells[i]) continue;
        if (!total->cells[i]) {
            // The first result with this cell simply gives it away; no copy is made.
            total->cells[i] = r->cells[i];
        } else {
            // The remainder picks the evaluator that filled the cell: with 4 evaluators, cell 9
            // belongs to combination 2 and evaluator 1.
            evaluators[i % E]->merge(&total->cells[i], &r->cells[i]);
            delete r->cells[i];
        }
        r->cells[i] = nullptr;
    }
}

std::string VariantEvaluator::formatReport(const Result& t) const {
    std::string out = "#:GATKReport.v1.1:" + std::to_string(evaluators.size()) + "\n";
    const size_t E = evaluators.size();
    const size_t combinations = E ? t.cells.size() / E : 0;
    for (size_t k = 0; k < E; ++k) {
        const Evaluator* ev = evaluators[k];
        const std::vector<ReportColumn>& cols = ev->columns();
        // The table header states the number of rows, so they are counted before any is printed.
        // Null cells are skipped here and in the printing loop below; the two tests have to stay
        // alike.
        size_t rows = 0;
        for (size_t g = 0; g < combinations; ++g)
            if (t.cells[g * E + k]) rows += static_cast<size_t>(ev->rowCount());
        // The extra 1 is the leading column with the evaluator's name, which is also why the loop
        // below runs once more than there are stratifiers.
        out += "#:GATKTable:" + std::to_string(1 + stratifiers.size() + cols.size()) + ":" + std::to_string(rows) + ":";
        for (size_t i = 0; i <= stratifiers.size(); ++i) out += "%s:";
        for (const ReportColumn& c : cols) out += std::string(c.format) + ":";
        out += ";\n";
        out += std::string("#:GATKTable:") + ev->name() + ":" + ev->description() + "\n";
        out += ev->name();
        for (const Stratifier* s : stratifiers) out += std::string("\t") + s->name();
        for (const ReportColumn& c : cols) out += std::string("\t") + c.name;
        out += "\n";
        for (size_t g = 0; g < combinations; ++g) {
            const Evaluation* cell = t.cells[g * E + k];
            if (!cell) continue;
            // The state of each stratifier: the mixed-radix digits of g, last stratifier least significant.
            std::vector<const std::string*> states(stratifiers.size());
            // Undoes the numbering of countEntry. With 2 and 3 states, combination 5 gives 5 % 3 =
            // 2 for the last stratifier and 5 / 3 = 1 for the first.
            size_t rest = g;
            for (size_t s = stratifiers.size(); s-- > 0;) {
                const size_t n = stateNames[s].size();
                states[s] = &stateNames[s][rest % n];
                rest /= n;
            }
            for (int row = 0; row < ev->rowCount(); ++row) {
                out += ev->name();
                for (const std::string* s : states) out += "\t" + *s;
                ev->printRow(out, cell, row);
                out += "\n";
            }
        }
        out += "\n";
    }
    return out;
}

void VariantEvaluator::close() {
    // Without init there is no total, and after an earlier close there is no report; either way
    // there is nothing to write.
    if (!total || !report) return;
    const std::string text = formatReport(*total);
    // A failed write is reported before the close; the file is closed either way.
    std::string error;
    if (report->write(text.data(), static_cast<int64_t>(text.size())) != static_cast<int64_t>(text.size()))
        error = formatError("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(),
                            report->strerror());
    if (report->close() != 0 && error.empty())
        error = formatError("%s: Failed to close file %s: %s\n", name.c_str(), outputPath.c_str(), report->strerror());
    // The error texts were built above because they need the handle's strerror. The handle is
    // deleted and cleared before the throw, so the destructor does not delete it again.
    delete report;
    report = nullptr;
    if (!error.empty()) throw RuntimeError(error);
    // Reached only on success; after a throw the destructor frees the caches.
    deleteCaches();
}

VariantEvaluator::Engine::Engine(const AlgoContext& ctx, VariantEvaluator& algo) : Algo::Engine(ctx, algo), owner(algo) {
    // Each engine loads and positions its own clones, so engines do not disturb one another. The
    // algo's caches must still be there at this point, and close deletes them.
    for (VCFCache* c : algo.evalCaches) evalCaches.push_back(c->clone());
    for (VCFCache* c : algo.compCaches) compCaches.push_back(c->clone());
}

VariantEvaluator::Engine::~Engine() {
    for (VCFCache* c : evalCaches) delete c;
    for (VCFCache* c : compCaches) delete c;
    for (Evaluation* c : cells) delete c;
}

void VariantEvaluator::Engine::init() {
    Algo::Engine::init();
    for (VCFCache* c : evalCaches) c->setContig(ctx->shard.contig);
    for (VCFCache* c : compCaches) c->setContig(ctx->shard.contig);
    processedLoci = 0;
    // Starts the shard from zero. The cells are raw pointers, so they are deleted before assign
    // overwrites them with null.
    for (Evaluation* c : cells) delete c;
    cells.assign(static_cast<size_t>(owner.cellCount), nullptr);
}

// Handles the half-open step [first, second) in two timed phases: gather the records of all tracks
// sorted by position, then pair and count them within each position. The scratch lists are
// members, so their memory is reused by the next step.
void VariantEvaluator::Engine::exec(Locus first, Locus second) {
    entries_.clear();
    codes_.clear();
    codeRuns_.clear();
    {
        ScopedTimer timed(fetchTimer(), true);
        auto gather = [&](std::vector<VCFCache*>& caches, bool evaluation) {
            for (size_t t = 0; t < caches.size(); ++t) {
                caches[t]->load(first, second);
                events_.clear();
                caches[t]->getEvents(first, second, events_);
                for (const VCFCache::Event* e : events_) {
                    // A record that starts before the step was counted by the step holding its start.
                    if (static_cast<Locus>(e->pos) < first || static_cast<Locus>(e->pos) >= second) continue;
                    // Only one half gets a record here, eval or comp according to the track's
                    // kind; pairing fills in the other half later.
                    EvalEntry entry;
                    (evaluation ? entry.eval : entry.comp) = describeVariant(e, static_cast<int>(t));
                    entries_.push_back(entry);
                    const size_t from = codes_.size();
                    classifyGenotypes(e, codes_);
                    // Stores an offset, not a pointer, because codes_ may still move in memory
                    // while it grows.
                    codeRuns_.emplace_back(from, static_cast<int>(codes_.size() - from));
                }
            }
        };
        // Evaluation tracks have to be gathered first: the stable sort keeps this order within a
        // position, and the pairing relies on it.
        gather(evalCaches, true);
        gather(compCaches, false);
        // Each record's codes are classified once; the halves point at them from here on (codes_ is complete).
        for (size_t k = 0; k < entries_.size(); ++k) {
            TrackVariant& v = entries_[k].eval.record ? entries_[k].eval : entries_[k].comp;
            v.codes = codes_.data() + codeRuns_[k].first;
            v.codeCount = codeRuns_[k].second;
        }
        // Grouped by position; at each position the evaluation records come first, each track in order.
        std::stable_sort(entries_.begin(), entries_.end(), [](const EvalEntry& a, const EvalEntry& b) {
            return (a.eval.record ? a.eval.record : a.comp.record)->pos <
                   (b.eval.record ? b.eval.record : b.comp.record)->pos;
        });
    }
    {
        ScopedTimer timed(evalTimer(), true);
        const int E = static_cast<int>(evalCaches.size()), C = static_cast<int>(compCaches.size());
        auto posOf = [](const EvalEntry& x) { return (x.eval.record ? x.eval.record : x.comp.record)->pos; };
        for (size_t from = 0; from < entries_.size();) {
            size_t to = from + 1;
            while (to < entries_.size() && posOf(entries_[to]) == posOf(entries_[from])) ++to;
            EvalEntry* list = entries_.data() + from;
            const size_t size = to - from;
            // Counts the leading evaluation records, so that list[0..n) are evaluation and
            // list[n..size) comparison records. This has to happen before pairing gives evaluation
            // entries a comparison record.
            size_t n = 0;
            while (n < size && !list[n].comp.record) ++n;
            // Each pair of an evaluation and a comparison track is matched on its own. An
            // evaluation record is thus counted once per comparison track, whether or not it finds
            // a partner.
            for (int i = 0; i < E; ++i) {
                for (int j = 0; j < C; ++j) {
                    // Clears partners left from the previous pair of tracks; otherwise the last
                    // loop would take these records for matched.
                    for (size_t c = n; c < size; ++c)
                        if (list[c].comp.track == j) list[c].eval = describeVariant(nullptr, i);
                    for (size_t e = 0; e < n; ++e) {
                        EvalEntry& ev = list[e];
                        if (ev.eval.track != i) continue;
                        ev.comp = describeVariant(nullptr, j);
                        int best = 0;
                        for (size_t c = n; c < size; ++c) {
                            EvalEntry& cv = list[c];
                            if (cv.comp.track != j) continue;
                            // Type 0 on either side is compatible with any type; two different
                            // nonzero types never pair.
                            if (ev.eval.type != 0 && cv.comp.type != 0 && ev.eval.type != cv.comp.type) continue;
                            // Lengths are compared first, so that memcmp stays within both
                            // alleles.
                            const bool equal = ev.eval.refLen == cv.comp.refLen && ev.eval.altLen == cv.comp.altLen &&
                                               memcmp(ev.eval.ref, cv.comp.ref, ev.eval.refLen) == 0 &&
                                               (ev.eval.altLen == 0 ||
                                                memcmp(ev.eval.alt, cv.comp.alt, ev.eval.altLen) == 0);
                            const int score = equal ? 2 : 1;
                            // The first compatible record is taken, and only the first one with
                            // equal alleles can displace it. Scores of 1, 2, 2 therefore select
                            // the second record.
                            if (!ev.comp.record || (score == 2 && best < 2)) ev.comp = cv.comp;
                            best = std::max(best, score);
                            // Marks every compatible comparison record as matched, also those not
                            // chosen as partner, so that the last loop does not count them as
                            // unmatched.
                            cv.eval = ev.eval;
                        }
                    }
                    for (size_t e = 0; e < n; ++e)
                        if (list[e].eval.track == i) owner.countEntry(list[e], cells);
                    // Comparison records without a compatible evaluation record in track i are
                    // counted alone, with an empty evaluation half that still names the track.
                    for (size_t c = n; c < size; ++c)
                        if (list[c].comp.track == j && !list[c].eval.record) owner.countEntry(list[c], cells);
                }
            }
            from = to;
        }
    }
    // Adds the width of the step, with or without records: a step from 100 to 150 adds 50.
    processedLoci += second - first;
}

Algo::Result* VariantEvaluator::Engine::done() {
    auto* r = new Result();
    r->processedLoci = processedLoci;
    // The swap moves the cells into the result without copying and leaves the engine's list empty.
    // The assign then restores its full size with null cells, so the engine neither frees nor
    // changes what it gave away.
    r->cells.swap(cells);
    cells.assign(static_cast<size_t>(owner.cellCount), nullptr);
    return r;
}

static TemplateAlgoBuilder<VariantEvaluator> variantEvaluatorBuilder("VariantEvaluator", "_VariantEvaluator");
