/*
 * Rescores the records of a VCF with recalibration models and sets their FILTER from the resulting
 * VQSLOD. The constructor turns options into models, init() loads them, opens the output and
 * writes the header, and engines then work on clones of that loaded state, so init() has to run
 * before createEngine(). An engine reads a window of input records, joins them by position and end
 * with the model's recalibration events, and writes the edited lines to a temporary VCF. done()
 * hands that path over in a Result, and merge() appends the file to the real output and removes
 * it. With --merge there is no traversal: init() joins finished partial files and returns.
 */
#include "algo/vqsr/ApplyVarCal.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"

namespace {

// "vcf" has to stay the first entry, because the constructor maps the short option -v to index 0
// of this table.
const Option kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// An empty field, "." and "PASS" in any letter case all count as not filtered. addFilter()
// replaces such a value, and exec() does not let it block recalibration.
bool passLike(const std::string& f) { return f.empty() || f == "." || strcasecmp(f.c_str(), "PASS") == 0; }

// The codes are bits, so BOTH (3) is SNP (1) | INDEL (2). The constructor finds overlapping models
// with &, and exec() picks a model the same way. 0 means the text was not recognised.
int varTypeCode(const std::string& text) {
    if (strcasecmp(text.c_str(), "SNP") == 0) return 1;
    if (strcasecmp(text.c_str(), "INDEL") == 0) return 2;
    if (strcasecmp(text.c_str(), "BOTH") == 0) return 3;
    return 0;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------------------

void RecordEdit::parse(const VCFCache::Event* e) {
    event = e;
    const bool hasAlt = e->hasColumn(VCFCache::Event::ALT);
    // The type stays 0 when REF or ALT is absent, and exec() skips a record of type 0 without
    // writing it.
    varType = e->hasColumn(VCFCache::Event::REF) && hasAlt
                  ? classifyAlleles(e->column(VCFCache::Event::REF), e->column(VCFCache::Event::ALT), nullptr)
                  : 0;
    // exec() reuses one RecordEdit for a whole window, so what the previous record left in filters
    // and info has to be cleared first.
    filters.clear();
    info.clear();
    if (e->hasColumn(VCFCache::Event::FILTER)) splitString(e->column(VCFCache::Event::FILTER), ";", filters);
    if (e->hasColumn(VCFCache::Event::INFO)) {
        const char* text = e->column(VCFCache::Event::INFO);
        // "." is the VCF mark for no INFO. Splitting it would create a key named "." that write()
        // would print beside the real ones.
        if (strcmp(text, ".") != 0) splitToMap(text, ";", "=", info);
    }
}

// Keeps a pass value and a real filter from standing together. {"PASS"} plus "LOW_VQSLOD" becomes
// {"LOW_VQSLOD"}, {"q10"} plus "LOW_VQSLOD" becomes {"q10", "LOW_VQSLOD"}, and {"q10"} plus "PASS"
// stays {"q10"}. A name already in the list is not added twice.
void RecordEdit::addFilter(const std::string& name) {
    if (filters.empty()) {
        filters.push_back(name);
    } else if (passLike(filters[0])) {
        filters.assign(1, name);
    } else if (name != "PASS" && std::find(filters.begin(), filters.end(), name) == filters.end()) {
        filters.push_back(name);
    }
}

void RecordEdit::write(IOHandle* out) const {
    std::string line = event->chrom();
    char buf[16];
    // Event positions are zero-based and VCF is one-based, so pos 99 is printed as 100. The buffer
    // holds the tab, up to ten digits and the terminator.
    snprintf(buf, sizeof buf, "\t%u", (unsigned)event->pos + 1);
    line += buf;
    const int columns = (int)event->columns();
    // CHROM and POS are already in the line, so copying starts at ID. FILTER and INFO come from
    // the edited fields, and the other columns, genotypes included, are copied as they were read.
    for (int k = VCFCache::Event::ID; k < columns; ++k) {
        line += '\t';
        if (k == VCFCache::Event::FILTER) {
            line += filters.empty() ? std::string("PASS") : joinStrings(filters, ';');
        } else if (k == VCFCache::Event::INFO) {
            if (info.empty()) {
                line += '.';
            } else {
                bool first = true;
                for (const auto& [key, value] : info) {
                    if (!first) line += ';';
                    first = false;
                    line += key;
                    // A key with an empty value is a flag and is printed without "=".
                    if (!value.empty()) line += '=', line += value;
                }
            }
        } else {
            line += event->column(k);
        }
    }
    line += '\n';
    out->write(line.data(), (int64_t)line.size());
}

// ---- models -------------------------------------------------------------------------------------------------

VqsrModel::~VqsrModel() {
    for (Tranche* t : tranches) delete t;
    delete recalCache;
}

// Goes on after a bad parameter so that one run reports all of them. The caller has to drop the
// model on false, since fields parsed before the failure stay set.
bool VqsrModel::parseParams(const std::map<std::string, std::string>& params) {
    paramMap = params;
    bool ok = true;
    const char* n = name.c_str();
    for (const auto& [key, value] : params) {
        const char* k = key.c_str();
        const char* v = value.c_str();
        if (key == "var_type") {
            varType = varTypeCode(value);
            if (!varType) fputs(formatError("%s: Invalid %s value %s\n", n, k, v), stderr), ok = false;
        } else if (key == "recal") {
            recalPath = value;
        } else if (key == "tranches_file") {
            tranchesPath = value;
        } else if (key == "sensitivity") {
            // The range check also lets load() treat a sensitivity of 0 or more as "set", because
            // the default is far below zero. Result 22 is reported as an invalid value and 34 as
            // out of range; any other nonzero result fails without a message here.
            const int rc = parseDoubleRange(v, 0.0, 100.0, &sensitivity);
            if (rc == 22) fputs(formatError("%s: Invalid %s value %s\n", n, k, v), stderr);
            if (rc == 34) {
                char lo[32], hi[32];
                snprintf(lo, sizeof lo, "%f", 0.0);
                snprintf(hi, sizeof hi, "%f", 100.0);
                fputs(formatError("%s: %s val %s is out of range [%s, %s]\n", n, k, v, lo, hi), stderr);
            }
            if (rc != 0) ok = false;
        } else if (key == "vqslod_cutoff") {
            if (parseDouble(v, &vqslodCutoff) != 0) fputs(formatError("%s: Invalid %s value %s\n", n, k, v), stderr), ok = false;
        } else {
            fputs(formatError("%s: Unknown param %s\n", n, k), stderr);
            ok = false;
        }
    }
    // Runs over the caller's map and not the fields, so a parameter that was given but invalid is
    // not also reported as missing.
    for (const char* key : {"recal", "var_type", "tranches_file"}) {
        auto it = params.find(key);
        // An empty recal path would leave the model without a recalibration file to join with.
        if (it == params.end() || (it->second.empty() && strcmp(key, "recal") == 0)) {
            fputs(formatError("%s: Missing param %s\n", n, key), stderr);
            ok = false;
        }
    }
    return ok;
}

bool VqsrModel::load() {
    bool ok = true;
    // -DBL_MAX in either field means the option was not given.
    const bool haveSensitivity = sensitivity >= 0, haveCutoff = vqslodCutoff != -DBL_MAX;
    if (haveSensitivity && haveCutoff) {
        fputs(formatError("%s: Cannot set both --sensitivity and --vqslod_cutoff\n", name.c_str()), stderr);
        ok = false;
    } else if (!haveSensitivity && !haveCutoff) {
        // With neither threshold given the model works in cutoff mode at 0, so a VQSLOD of 0 or
        // more passes.
        vqslodCutoff = 0.0;
    }
    std::vector<Tranche*> all = readTranchesFile(tranchesPath);
    if (all.empty()) {
        fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
    } else {
        for (Tranche* t : all) {
            // With a sensitivity of 99, tranches targeting 99, 99.9 and 100 are kept and one
            // targeting 90 is deleted. The kept pointers now belong to the model, whose destructor
            // frees them; without a sensitivity the whole list is kept.
            if (!haveSensitivity || t->targetTruthSensitivity >= sensitivity)
                tranches.push_back(t);
            else
                delete t;
        }
        if (tranches.empty()) fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
    }
    if (!recalPath.empty()) recalCache = new VCFCache(recalPath);
    return ok;
}

// Tranches are copied one by one because both models delete their own in the destructor. The
// unique_ptr frees a half-built copy if a later step throws.
VqsrModel* VqsrModel::clone() const {
    std::unique_ptr<VqsrModel> m(new VqsrModel());
    m->name = name;
    m->paramMap = paramMap;
    m->varType = varType;
    m->recalPath = recalPath;
    m->tranchesPath = tranchesPath;
    for (const Tranche* t : tranches) m->tranches.push_back(new Tranche(*t));
    if (recalCache) m->recalCache = recalCache->clone();
    m->sensitivity = sensitivity;
    m->vqslodCutoff = vqslodCutoff;
    return m.release();
}

// Rebuilds the event list and its index together, since the index stores offsets into that list.
// It has to run for a window before annotate() is called on records of that window. Without a
// cache both stay empty and annotate() finds no match.
void VqsrModel::loadWindow(const char* contig, Locus start, Locus end) {
    windowEvents.clear();
    positionIndex.clear();
    if (!recalCache) return;
    recalCache->setContig(contig);
    recalCache->load(start, end);
    recalCache->getEvents(start, end, windowEvents);
    // A multimap is needed because several recalibration events can start at one position, for
    // example a SNP and a deletion. annotate() tells them apart by END.
    for (size_t i = 0; i < windowEvents.size(); ++i) positionIndex.emplace((uint32_t)windowEvents[i]->pos, (int)i);
}

// Joins one input record with this model's window. The position lookup gives candidates, and a
// candidate counts only if it carries VQSLOD and its END equals the record's end, so for a record
// ending at 105 a candidate with END=106 is passed over. The first match wins.
void VqsrModel::annotate(RecordEdit& record) const {
    auto range = positionIndex.equal_range((uint32_t)record.event->pos);
    for (auto it = range.first; it != range.second; ++it) {
        const VCFCache::Event* e = windowEvents[(size_t)it->second];
        std::map<std::string, std::string> info;
        if (e->hasColumn(VCFCache::Event::INFO)) splitToMap(e->column(VCFCache::Event::INFO), ";", "=", info);
        auto end = info.find("END");
        if (end == info.end() || !info.count("VQSLOD")) continue;
        char* stop = nullptr;
        const long value = strtol(end->second.c_str(), &stop, 10);
        if (value != (long)record.event->end) continue;
        // insert() does not overwrite, so a key the record already has keeps its value. END was
        // only needed for the join and is taken out again.
        for (const auto& kv : info) record.info.insert(kv);
        record.info.erase("END");
        break;
    }
    // The score is looked up in the merged INFO, not in the matched event, so a VQSLOD that came
    // with the input also selects a filter when nothing matched.
    auto lod = record.info.find("VQSLOD");
    if (lod != record.info.end()) record.addFilter(filterFor(strtod(lod->second.c_str(), nullptr)));
}

// Tranches are expected in ascending order of minVQSLod, and the scan starts at the highest. With
// minimums -5, 0 and 3, a score of 4 gives PASS, 1 gives the name of the second tranche, -2 the
// name of the first, and -7 the first name with "+" appended. writeHeader() declares the same
// names, so the two have to change together.
std::string VqsrModel::filterFor(double x) const {
    const int n = (int)tranches.size();
    if (sensitivity >= 0 && n > 0) {
        for (int i = n - 1; i >= 0; --i)
            if (tranches[(size_t)i]->minVQSLod <= x) return i == n - 1 ? "PASS" : tranches[(size_t)i]->name;
        return tranches[0]->name + "+";
    }
    // The cutoff itself passes: at 0, a score of 0 is PASS and -0.1 is LOW_VQSLOD.
    return vqslodCutoff <= x ? "PASS" : "LOW_VQSLOD";
}

// ---- the algo -----------------------------------------------------------------------------------------------

ApplyVarCal::ApplyVarCal(const AlgoContext& c, int argc, char** argv)
    : Algo(c, argc > 0 && argv[0] ? argv[0] : "ApplyVarCal") {
    if (printUsage("-r reference.fasta",
                   "         --algo %s --vcf input.vcf --var_type SNP \\\n         --recal recal.vcf --sensitivity 99 "
                   "\\\n         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n",
                   kOptions))
        return;
    commandLine = c.command_line + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];

    std::unique_ptr<std::set<std::string>> filters(new std::set<std::string>());
    std::map<std::string, std::string> single;
    OptionTable table(kOptions);
    int index = 0;
    try {
        for (int ch; (ch = table.next(argc, argv, &index)) != -1;) {
            // Long options return 0 with index already set, while -v returns its letter and needs
            // index pointed at the "vcf" entry.
            if (ch == 'v')
                index = 0;
            else if (ch != 0)
                throw InvalidArgument(name + ": unknown option");
            const std::string opt = table.entry((size_t)index).name;
            const char* value = optarg ? optarg : "";
            if (opt == "vcf") {
                if (!checkVcfContigs(c.reference, value, true))
                    throw InvalidArgument(name + ": Contigs in vcf " + value + " are not compatible with reference");
                inputPath = value;
            } else if (opt == "ignore_input_filters") {
                // Repeated options add to the set. "." is left out, as passLike() already accepts
                // it.
                for (const std::string& piece : splitKeepEmpty(value, ','))
                    if (piece != ".") filters->insert(piece);
            } else if (opt == "merge") {
                mergeMode = true;
            } else if (opt == "vqsr_model") {
                std::unique_ptr<VqsrModel> m(new VqsrModel());
                // A provisional name for messages from parseParams(); the final one needs the
                // var_type that call checks.
                m->name = "recal_mode";
                std::map<std::string, std::string> params;
                splitToMap(value, ",", "=", params);
                if (!m->parseParams(params))
                    throw InvalidArgument(formatError("%s: Failed to parse recal model \"%s\"\n", name.c_str(), value));
                const std::string type = params["var_type"];
                m->name = "vqsl_model_" + type;
                // Models must cover disjoint types so that a record is scored by at most one of
                // them. SNP with INDEL gives 1 & 2 = 0 and is accepted, while SNP with BOTH gives
                // 1 & 3 = 1 and is refused.
                for (const VqsrModel* other : models) {
                    if (other->varType == m->varType)
                        throw InvalidArgument(
                            formatError("%s: Duplicated vqsr model for var_type %s\n", name.c_str(), type.c_str()));
                    if (other->varType & m->varType)
                        throw InvalidArgument(formatError(
                            "%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                            name.c_str(), type.c_str(), other->paramMap.at("var_type").c_str()));
                }
                models.push_back(m.release());
            } else {
                // Options of the single-model form are collected here and turned into one model
                // after the loop, when it is known whether --vqsr_model was used too.
                single[opt] = value;
            }
        }
        const int positional = argc - optind;
        if (positional < 1) throw InvalidArgument(name + ": missing output file");
        if (mergeMode) {
            // Joins the partial outputs of --shard runs, in the order given.
            if (c.reference) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
            if (positional < 2) throw InvalidArgument(name + ": no partial files for merge");
            outputPath = argv[optind];
            partialFiles.assign(argv + optind + 1, argv + argc);
            // Assigned, not or-ed, so non-traversal is the only mode left for a merge. The return
            // comes before a writer is created, which is why mergePartialFiles() makes its own.
            modes = 1u << AlgoContext::kNonTraversal;
            return;
        }
        if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
        if (!c.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
        if (inputPath.empty()) throw InvalidArgument(name + ": missing input vcf file");
        if (models.empty()) {
            std::unique_ptr<VqsrModel> m(new VqsrModel());
            m->name = name;
            if (!single.count("var_type")) single["var_type"] = "SNP";
            if (!m->parseParams(single))
                throw InvalidArgument(formatError("%s: Failed to parse recal model\n", name.c_str()));
            models.push_back(m.release());
        } else if (!single.empty()) {
            throw InvalidArgument(formatError("%s: --vqsr_model and other options in [var_type, recal, tranches_file, "
                                              "sensitivity, vqslod_cutoff] are exclusive\n",
                                              name.c_str()));
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the models
        // gathered so far have to be freed here.
        for (VqsrModel* m : models) delete m;
        models.clear();
        throw;
    }
    outputPath = argv[optind];
    c.reference->getContigs(contigs);
    for (size_t i = 0; i < contigs.size(); ++i) contigIndex[contigs[i].name] = (int)i;
    ignoredFilters = filters.release();
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.format = "vcf";
    param.noOptimize = c.mode == AlgoContext::kShardedTraversal ? 1 : 0;
    param.wideBins = 0;
    param.lazyLoad = 0;
    writer = new VCFWriter(name, param);
    modes |= 1u << AlgoContext::kShardedTraversal;
}

ApplyVarCal::~ApplyVarCal() {
    for (VqsrModel* m : models) delete m;
    delete writer;
    delete inputCache;
    delete ignoredFilters;
}

// Models are loaded before the output is opened, so a refused model does not touch the output
// file. The header is written here because merge() appends the pieces' records after it.
void ApplyVarCal::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    if (mergeMode) {
        Algo::init();
        mergePartialFiles();
        return;
    }
    if (!inputPath.empty()) inputCache = new VCFCache(inputPath);
    // A threshold conflict or a tranches file that cannot be used is refused as option errors are (status 1).
    try {
        for (VqsrModel* m : models)
            if (!m->load()) throw InvalidArgument(formatError("%s: Failed to load vqsr model\n", m->name.c_str()));
    } catch (const InvalidArgument& e) {
        throw InputDataError(e.what());
    }
    writer->open(outputPath);
    writer->getIndex()->setContigs(contigs);
    writeHeader();
}

void ApplyVarCal::mergePartialFiles() {
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.format = "vcf";
    std::unique_ptr<VCFWriter> w(new VCFWriter(name, param));
    w->open(outputPath);
    for (const std::string& path : partialFiles) w->merge(path);
    w->close();
}

// close() empties the model list, so recalibration and tranches paths are reported only when this
// is called before it.
void ApplyVarCal::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    if (!outputPath.empty()) {
        outputs.push_back(outputPath);
        if (OutputFiles::wantsIndex(outputPath)) outputs.push_back(vcfIndexPath(outputPath));
    }
    if (!inputPath.empty()) inputs.push_back(inputPath);
    for (const std::string& p : partialFiles) inputs.push_back(p);
    for (const VqsrModel* m : models) {
        if (!m->recalPath.empty()) inputs.push_back(m->recalPath);
        if (!m->tranchesPath.empty()) inputs.push_back(m->tranchesPath);
    }
}

Algo::Engine* ApplyVarCal::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

// Takes ownership of the result. The temporary file is removed only after its content is in the
// output; a null result is ignored.
void ApplyVarCal::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    writer->mergeTempFile(r.get(), r->tempPath);
    unlink(r->tempPath.c_str());
}

void ApplyVarCal::close() {
    if (ctx->mode == AlgoContext::kHelp) return;
    delete inputCache;
    inputCache = nullptr;
    for (VqsrModel* m : models) delete m;
    models.clear();
    if (writer) {
        // The member is cleared before closing, so if close() throws, the unique_ptr frees the
        // writer and the destructor does not delete it again.
        std::unique_ptr<VCFWriter> w(writer);
        writer = nullptr;
        w->close();
    }
    delete ignoredFilters;
    ignoredFilters = nullptr;
}

void ApplyVarCal::addStats(std::map<std::string, std::vector<std::string>>& stats) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", (long)getFileSize(outputPath.c_str()));
    stats["output file size"].push_back(buf);
}

// ---- engine -------------------------------------------------------------------------------------------------

ApplyVarCal::Engine::Engine(const AlgoContext& c, ApplyVarCal& a) : Algo::Engine(c, a), outputPath(a.outputPath) {
    writer = a.writer->clone();
    if (c.coop && c.coop->thread_count() > 1) writer->setThreadCoop(c.coop);  // pieces compress on the pool
    if (a.inputCache) input = a.inputCache->clone();
    for (const VqsrModel* m : a.models) models.push_back(m->clone());
}

ApplyVarCal::Engine::~Engine() {
    if (writer) {
        // An exception leaving a destructor would end the program, so a failure to close is
        // dropped here. done() closes the writer outside such a guard, where errors do surface.
        try {
            writer->close();
        } catch (...) {
        }
        delete writer;
    }
    delete input;
    for (VqsrModel* m : models) delete m;
}

void ApplyVarCal::Engine::init() {
    Algo::Engine::init();
    // "-" stands for standard output and gives no usable file name, so the temporary name is built
    // from "stdout" and the process id.
    const std::string base = outputPath == "-" ? "stdout" + std::to_string((long)getpid()) : outputPath;
    tempPath = tempfile(base, 0);
    writer->open(tempPath);
    writer->beginContig(ctx->shard.contig);
    if (input) input->setContig(ctx->shard.contig);
}

void ApplyVarCal::Engine::exec(Locus first, Locus second) {
    static TimerStats* timer = getTimer("fetch_db");
    ScopedTimer t(timer);
    events.clear();
    if (!input) return;
    const ApplyVarCal& a = static_cast<const ApplyVarCal&>(*algo);
    // Models load the same range as the input, so a record starting in the window finds its
    // recalibration events in the index.
    for (VqsrModel* m : models) m->loadWindow(ctx->shard.contig, first, second);
    input->load(first, second);
    input->getEvents(first, second, events);
    IOHandle* out = writer->getOutput();
    RecordEdit record;
    for (const VCFCache::Event* e : events) {
        // Only records that start in [first, second) are handled. For 1000 to 2000, a record at
        // 2000 belongs to the next window, and one that starts at 990 and reaches into this window
        // is left to the previous one, so neither is written twice.
        if (!((Locus)e->pos >= first && (Locus)e->pos < second)) continue;
        record.parse(e);
        if (record.varType == 0) continue;
        bool recalibrate = true;
        // One real filter outside the ignored set is enough to leave the record unscored. It is
        // still written, with its own FILTER and INFO values.
        for (const std::string& f : record.filters)
            if (!passLike(f) && !a.ignoredFilters->count(f)) recalibrate = false;
        if (recalibrate) {
            // A type with the INDEL bit goes to the INDEL model even if the SNP bit is set too: 3
            // & 2 is nonzero, so the bit is 2.
            const int bit = (record.varType & 2) ? 2 : 1;
            for (VqsrModel* m : models)
                if (m->varType & bit) m->annotate(record);
        }
        record.write(out);
        // RecordEdit::write() does not report failure, so the handle's error state is checked
        // after each record.
        if (out->error())
            throw RuntimeError(formatError("%s: Failed to write to file %s, %s\n", a.name.c_str(), tempPath.c_str(),
                                           out->strerror()));
        writer->addIndexEntry((uint32_t)e->pos, (uint32_t)e->end);
    }
}

Algo::Result* ApplyVarCal::Engine::done() {
    std::unique_ptr<Result> r(new Result());
    r->tempPath = tempPath;
    // Closes the contig opened in init() and fills the writer's part of the result, which merge()
    // passes to mergeTempFile(). The file is closed before its path is handed over.
    writer->endContig(*r);
    writer->close();
    return r.release();
}

static TemplateAlgoBuilder<ApplyVarCal> registerApplyVarCal("ApplyVarCal", "ApplyVarCal");
