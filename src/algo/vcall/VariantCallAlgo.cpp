/*
 * Holds the state and steps that variant-calling algorithms share: samples, annotation choice,
 * priors, the VCF header and the output writer. The constructor fills in defaults from the context
 * and the option methods change them; init then completes the header, creates the annotators and
 * writer, and writes the header. During traversal merge appends the temporary file of a shard
 * result, and close finishes the output. Without a traversal, init instead runs the action that
 * takePartialFiles stored, which joins existing partial files.
 */
#include "algo/vcall/VariantCallAlgo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryFiles.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/variant/VCFSplitWriter.h"
#include "readdata/variant/VCFWriter.h"

// ---- parseIntRangeList, priors --------------------------------------------------------------------------------

bool parseIntRangeList(std::vector<int>& bands, const char* text) {
    // The result is strictly ascending and ends in INT_MAX. Range ends are exclusive and a step
    // may follow the slash: "5-8,20-50/10" gives 5, 6, 7, 20, 30, 40, INT_MAX. On false, bands may
    // hold the items parsed so far.
    bands.clear();
    if (!text) {
        bands.push_back(INT_MAX);
        return true;
    }
    std::string all(text);
    size_t p = 0;
    while (true) {
        size_t comma = all.find(',', p);
        std::string item = all.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        int a = 0, b = 0, s = 1;
        int got = sscanf(item.c_str(), "%d-%d/%d", &a, &b, &s);
        // An empty item, as in "5,,9", makes sscanf return EOF, which is negative and so is
        // refused too.
        if (got < 1) return false;
        // A lone number is treated as a range of one. The 64-bit type keeps a + 1 from overflowing
        // when a is INT_MAX.
        int64_t stop = got == 1 ? (int64_t)a + 1 : b;
        int last = bands.empty() ? 0 : bands.back();
        // With last starting at 0, the first value must be at least 1. Comparing with the previous
        // item's last value refuses overlaps, duplicates and descending lists.
        if (a <= last || stop <= a || s < 1) return false;
        for (int64_t v = a; v < stop; v += s) bands.push_back((int)v);
        if (comma == std::string::npos) break;
        p = comma + 1;
    }
    if (bands.back() != INT_MAX) bands.push_back(INT_MAX);
    return true;
}

// Builds the log10 priors for n on first use and then returns the stored vector, so a
// heterozygosity changed later has no effect on an n already asked for. Entry i is log10(h / i)
// and entry 0 takes the remaining probability. For h = 0.001 and n = 2 the entries are about
// -0.00065, -3 and -3.3.
const std::vector<double>& PriorParams::priorVector(int n, bool snp) {
    std::vector<double>& v = (snp ? snpPriors : indelPriors)[n];
    if (!v.empty()) return v;
    double h = snp ? snpHeterozygosity : indelHeterozygosity;
    std::vector<double> out((size_t)n + 1);
    double sum = 0;
    for (int i = 1; i <= n; ++i) {
        out[(size_t)i] = std::log10(h / i);
        sum += h / i;
    }
    // The sum is h times 1 + 1/2 + ... + 1/n, so h / sum is the h at which it reaches 1: about
    // 0.667 for n = 2. Without this check, the log10 for entry 0 would be taken of a negative
    // number.
    if (sum > 1) {
        fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
        throw RuntimeError("Invalid sum of priors");
    }
    out[0] = std::log10(1 - sum);
    v = std::move(out);
    return v;
}

// ---- construction and annotation selection ------------------------------------------------------------------

VariantCallAlgo::VariantCallAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, name) {
    modes = 1;
    if (ctx.reference) {
        std::vector<Contig> contigs;
        ctx.reference->getContigs(contigs);
        const std::string& assembly = ctx.reference->assembly();
        header.setContigs(contigs, assembly.empty() ? nullptr : assembly.c_str());
        char buf[1024];
        snprintf(buf, sizeof buf, "file://%s", ctx.reference->path().c_str());
        header.addKeyValue("reference", buf);
    }
    // sampleIds maps a position in samples to its input column and sampleIndex maps the column
    // back. Both start as the identity and change together in selectSamples.
    if (ctx.reads) {
        const auto& names = ctx.reads->samples();
        for (size_t i = 0; i < names.size(); ++i) {
            samples.push_back(names[i] ? names[i] : "");
            sampleIds.push_back((int)i);
            sampleIndex.push_back((int)i);
        }
    }
    // The return value is ignored, so a key that has no builder for this algorithm is simply left
    // out of the defaults.
    for (const char* key : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
                            "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
        addInfoAnnotation(key);
}

VariantCallAlgo::~VariantCallAlgo() {
    // close and mergePartialFiles reset writer to null after deleting it, so the deletes here do
    // not free it twice.
    delete dbsnp;
    delete given;
    for (Annotator* a : annotators) delete a;
    delete writer;
}

bool VariantCallAlgo::addInfoAnnotation(const std::string& key) {
    if (!selectAnnotatorBuilder(true, key, this)) return false;
    infoKeys.insert(key);
    return true;
}

bool VariantCallAlgo::addFormatAnnotation(const std::string& key) {
    if (!selectAnnotatorBuilder(false, key, this)) return false;
    formatKeys.insert(key);
    return true;
}

// Returns true for a known key even if it was not selected; false means that no INFO builder
// exists. setAnnotations relies on this to tell an unknown name from one already absent.
bool VariantCallAlgo::removeInfoAnnotation(const std::string& key) {
    if (!selectAnnotatorBuilder(true, key, this)) return false;
    infoKeys.erase(key);
    return true;
}

bool VariantCallAlgo::removeFormatAnnotation(const std::string& key) {
    if (!selectAnnotatorBuilder(false, key, this)) return false;
    formatKeys.erase(key);
    return true;
}

// Items take effect in list order on top of the constructor's defaults. "none" drops what was
// selected before it, so {"none", "QD"} leaves QD alone, while {"!QD"} keeps the other defaults.
void VariantCallAlgo::setAnnotations(const std::vector<std::string>& list) {
    int unknown = 0;
    for (const std::string& item : list) {
        if (item.empty()) continue;
        if (item == "none") {
            infoKeys.clear();
            formatKeys.clear();
            continue;
        }
        bool ok;
        std::string key;
        if (item[0] == '!') {
            key = item.substr(1);
            // INFO is tried first, so a key known as both INFO and FORMAT is changed in the INFO
            // set and its FORMAT side is left alone.
            ok = removeInfoAnnotation(key) || removeFormatAnnotation(key);
        } else {
            key = item;
            ok = addInfoAnnotation(key) || addFormatAnnotation(key);
        }
        if (!ok) {
            fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), key.c_str());
            ++unknown;
        }
    }
    // Thrown after the loop so that one run reports every unknown name; the valid items have been
    // applied by then.
    if (unknown) throw InvalidArgument(name + ": unknown annotations");
}

// Reads tab-separated lines holding a group name and then its samples. A line with an empty first
// field continues the group above: "A<tab>s1" followed by "<tab>s2" puts s1 and s2 in A. A name
// that appears again adds to its existing group.
void VariantCallAlgo::loadSplitConfig(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw InvalidArgument(name + ": failed to open split config file " + path + ", " + strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE*)> owned(f, fclose);
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    size_t lineNo = 0;
    std::vector<std::string>* group = nullptr;
    // getline allocates and grows this buffer itself, so it has to be released with free on the
    // normal exit and before the throw below.
    while ((len = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        std::string text(line, (size_t)len);
        if (!text.empty() && text[0] == '#') continue;
        while (!text.empty() && (text.back() == '\t' || text.back() == '\n')) text.pop_back();
        if (text.empty()) continue;
        std::vector<std::string> fields;
        size_t p = 0;
        while (true) {
            size_t t = text.find('\t', p);
            fields.push_back(text.substr(p, t == std::string::npos ? std::string::npos : t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
        if (!fields[0].empty()) {
            // The lookup creates the group even when no sample follows, which lets createVcfWriter
            // report it as empty.
            group = &splitGroups[fields[0]];
        } else if (!group) {
            fprintf(stderr, "%s: Missing split group name at line %zu in file %s\n", name.c_str(), lineNo,
                    path.c_str());
            free(line);
            throw InvalidArgument(name + ": failed to load split config file " + path);
        }
        for (size_t i = 1; i < fields.size(); ++i)
            if (!fields[i].empty()) group->push_back(fields[i]);
    }
    free(line);
}

// Matching ignores case. "gvcf" is accepted only when the caller allows it and otherwise ends in
// the same error as an unknown word. Mode 3 later makes init require a single sample and declare
// the GQ bands.
void VariantCallAlgo::setEmitMode(const char* v, bool allowGvcf) {
    if (!strcasecmp(v, "variant"))
        emitMode = 0;
    else if (!strcasecmp(v, "confident"))
        emitMode = 1;
    else if (!strcasecmp(v, "all"))
        emitMode = 2;
    else if (allowGvcf && !strcasecmp(v, "gvcf"))
        emitMode = 3;
    else
        throw InvalidArgument(name + ": unknown emit mode " + v);
}

void VariantCallAlgo::setGenotypeModel(const char* v) {
    if (!strcasecmp(v, "coalescent"))
        genotypeModel = 0;
    else if (!strcasecmp(v, "multinomial"))
        genotypeModel = 1;
    else
        throw InvalidArgument(name + ": unknown genotype model " + v);
}

// ---- header, init, writer, merge ----------------------------------------------------------------------------

void VariantCallAlgo::addCommandLineHeader(int argc, char** argv) {
    std::string value = "\"" + ctx->command_line + " --algo";
    for (int i = 0; i < argc; ++i) {
        value += ' ';
        value += argv[i] ? argv[i] : "";
    }
    value += '"';
    addCommandLineHeaderLine(value);
}

void VariantCallAlgo::addCommandLineHeaderLine(const std::string& value) {
    char date[32];
    time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
    std::string section = "TessarinCommandLine." + name;
    // Removing the earlier entry first makes a repeated call replace the line and not add a second
    // one.
    header.removeItem(section.c_str(), name.c_str());
    // The cast on the final null matters: it ends a variable argument list, which carries no type
    // information of its own.
    header.addItem(section.c_str(), name.c_str(), "Version", "\"tessarin-genomics-202308\"", "Date", date,
                   "CommandLine", value.c_str(), (const char*)nullptr);
}

void VariantCallAlgo::init() {
    modes |= (1u << AlgoContext::kTraversal) | (1u << AlgoContext::kShardedTraversal) |
             (1u << AlgoContext::kNonTraversal);
    // The mode bits are set before this call, so the base class initialises with the complete
    // mask.
    Algo::init();
    if (ctx->mode == AlgoContext::kHelp) return;
    // The stored action does the whole job, including creating and closing its own writer, so the
    // header and annotator setup below is skipped.
    if (ctx->mode == AlgoContext::kNonTraversal) {
        if (!nonTraversalAction) throw InvalidArgument(name + ": nothing to do without a traversal (no --merge)");
        nonTraversalAction();
        return;
    }
    // Samples enter the header here and not in the constructor, because selectSamples may have
    // narrowed or reordered them since.
    for (const std::string& s : samples) header.addSample(s.c_str());
    setLog10CacheSize(2 * (int)samples.size() + 1);
    if (genotypeModel == 1) {
        // The spread sets the reference concentration and the other two scale from it. With
        // snpHeterozygosity 0.001 and a deviation of 0.01, the reference gets 10 and SNPs get
        // 0.01. The deviation must not be zero.
        priors.refConcentration = priors.snpHeterozygosity / (priors.heterozygosityStdDev * priors.heterozygosityStdDev);
        priors.snpConcentration = priors.snpHeterozygosity * priors.refConcentration;
        priors.indelConcentration = priors.refConcentration * priors.indelHeterozygosity;
    }
    if (callConf > emitConf || emitMode == 2 || given)
        header.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", (const char*)nullptr);
    if (variantTypes & 8) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpFile.empty()) {
        // Stored in the member before the contig check, so the destructor frees it if that check
        // throws.
        dbsnp = new VCFCache(dbsnpFile);
        if (ctx->reference) {
            std::vector<Contig> contigs;
            ctx->reference->getContigs(contigs);
            if (!dbsnp->checkContigs(contigs, false))
                throw InvalidArgument(name + ": contigs in vcf " + dbsnpFile + " are not compatible with the reference");
        }
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* f : {"GT", "AD", "DP", "GQ", "PL"}) header.addStandardFormat(f);
    if (emitMode == 3) {
        if (samples.size() != 1) throw InvalidArgument(name + ": Only a single sample is allowed in GVCF emit mode");
        header.addItem("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                       (const char*)nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        if (gqBands.empty()) parseIntRangeList(gqBands, kDefaultBands);
        // Neighbouring bands become half-open intervals that start at 0. Bands 20, 99 and INT_MAX
        // yield GVCFBlock0-20, GVCFBlock20-99 and GVCFBlock99-2147483647.
        int low = 0;
        for (int b : gqBands) {
            char key[64], value[128];
            snprintf(key, sizeof key, "GVCFBlock%d-%d", low, b);
            snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", low, b);
            header.addKeyValue(key, value);
            low = b;
        }
    }
    // Annotators add their own header lines, so they must exist before the header is written.
    initAnnotators();
    GenomeIndex::Param param = VCFWriter::defaultParam();
    // Setting noOptimize also makes createVcfWriter ignore the split groups: a sharded run writes
    // one unsplit file, and splitting happens when the partial files are merged.
    param.noOptimize = ctx->mode == AlgoContext::kShardedTraversal;
    param.wideBins = emitMode == 3;
    writer = createVcfWriter(output, param);
    auto byAssembly = header.getContigsByAssembly();
    if (!byAssembly.empty() && writer->getIndex()) writer->getIndex()->setContigs(byAssembly.begin()->second);
    if (ctx->coop && ctx->coop->thread_count() > 1) writer->setThreadCoop(ctx->coop);
    // Must follow createVcfWriter, which may still add RECID to the header. Lines added to the
    // header after this point do not reach the output.
    writer->writeHeader(header);
}

// Several keys can share a builder, so one annotator is made per builder and collects the INFO and
// FORMAT keys that were chosen for it.
void VariantCallAlgo::initAnnotators() {
    std::map<AnnotatorBuilder*, Annotator*> made;
    auto take = [&](bool info, const std::string& key) {
        AnnotatorBuilder* b = selectAnnotatorBuilder(info, key, this);
        if (!b) throw RuntimeError("builder != nullptr");
        // A reference to the map slot, which is null on first sight of the builder; filling it
        // here makes later keys reuse the same annotator.
        Annotator*& a = made[b];
        if (!a) a = b->create(emitMode == 3);
        (info ? a->infoKeys : a->formatKeys).insert(key);
    };
    for (const std::string& k : infoKeys) take(true, k);
    for (const std::string& k : formatKeys) take(false, k);
    std::vector<std::pair<int, Annotator*>> ordered;
    // The map is sorted by builder address, which says nothing about the wanted sequence, so the
    // annotators are rearranged by the builder's order value.
    for (const auto& m : made) ordered.emplace_back(m.first->order, m.second);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& o : ordered) annotators.push_back(o.second);
    for (Annotator* a : annotators) a->addHeaderLines(header);
}

// The caller owns the returned writer. A unique_ptr holds it until open has succeeded, so an
// exception there does not leak it. With split groups this also changes header and depends on
// header.samples being final.
VCFWriter* VariantCallAlgo::createVcfWriter(const std::string& path, const GenomeIndex::Param& param) {
    if (splitGroups.empty() || param.noOptimize) {
        std::unique_ptr<GVCFWriter> w(new GVCFWriter(name, param));
        w->open(path);
        return w.release();
    }
    header.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    // Maps a sample name to its column in the header, since the split writer is given columns and
    // not names.
    std::map<std::string, int> position;
    for (size_t i = 0; i < header.samples.size(); ++i) position.emplace(header.samples[i], (int)i);
    std::map<std::string, std::string> placed;
    VCFSplitWriter::SampleGroups groups;
    // Problems are counted and printed, and the throw comes at the end, so one run shows them
    // together. To pass, every group needs a sample and every header sample must be in exactly one
    // group.
    int errors = 0;
    for (const auto& g : splitGroups) {
        std::vector<int>& list = groups[g.first];
        if (g.second.empty()) {
            fprintf(stderr, "%s: empty split group '%s'\n", name.c_str(), g.first.c_str());
            ++errors;
        }
        for (const std::string& s : g.second) {
            auto p = position.find(s);
            auto earlier = placed.find(s);
            if (p == position.end()) {
                fprintf(stderr, "%s: unknown sample name '%s' in split group '%s'\n", name.c_str(), s.c_str(),
                        g.first.c_str());
                ++errors;
            } else if (earlier != placed.end()) {
                fprintf(stderr, "%s: sample name '%s' in both split group '%s' and '%s'\n", name.c_str(), s.c_str(),
                        g.first.c_str(), earlier->second.c_str());
                ++errors;
            } else {
                placed.emplace(s, g.first);
                list.push_back(p->second);
            }
        }
    }
    for (const std::string& s : header.samples)
        if (!placed.count(s)) {
            fprintf(stderr, "%s: sample name '%s' not in any split group\n", name.c_str(), s.c_str());
            ++errors;
        }
    if (errors) throw InvalidArgument(name + ": split group configuration error");
    std::unique_ptr<VCFSplitWriter> w(new VCFSplitWriter(name, param));
    w->open(path, groups);
    return w.release();
}

void VariantCallAlgo::takePartialFiles(int count, char** paths) {
    if (ctx->reference || ctx->reads)
        throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (count < 1) throw InvalidArgument(name + ": no partial files for merge");
    // Every partial file must be readable before anything is written, so that a bad one leaves no output.
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<IOHandle> in(openMaybeBgzf(paths[i], "r"));
        VCFHeader h;
        if (!in || !h.read(in.get()))
            throw InvalidArgument(name + ": Failed to read partial file " + paths[i]);
    }
    // The paths are copied because the merge runs later, from init, when the caller's array may be
    // gone.
    partialFiles.assign(paths, paths + count);
    nonTraversalAction = [this] {
        std::vector<char*> p;
        for (std::string& s : partialFiles) p.push_back(&s[0]);
        mergePartialFiles((int)p.size(), p.data());
    };
}

void VariantCallAlgo::mergePartialFiles(int count, char** paths) {
    GenomeIndex::Param param = VCFWriter::defaultParam();
    // Zero lets createVcfWriter honour the split groups here, unlike in a sharded run.
    param.noOptimize = 0;
    param.wideBins = 1;
    // Every file's header was read when the files were taken; split output takes its header from the first.
    if (!splitGroups.empty() && count > 0) {
        std::unique_ptr<IOHandle> in(openMaybeBgzf(paths[0], "r"));
        VCFHeader h;
        if (!in || !h.read(in.get())) throw InvalidArgument(name + ": Failed to read partial file " + paths[0]);
        // Group names are resolved against header.samples, which this run has not filled because
        // it has no reads, so the header must be replaced before the writer is created.
        header = h;
    }
    try {
        writer = createVcfWriter(output, param);
        if (ctx->coop && ctx->coop->thread_count() > 1) writer->setThreadCoop(ctx->coop);
        if (!splitGroups.empty()) writer->writeHeader(header);
        for (int i = 0; i < count; ++i) {
            // Files are joined in the order given and are not sorted here. Their paths are kept
            // for the size figures in addStats.
            writer->merge(std::string(paths[i]));
            inputFiles.push_back(paths[i]);
        }
        writer->close();
    } catch (...) {
        // The writer goes before its files are removed. If createVcfWriter itself threw, writer
        // was not assigned. The reset keeps the destructor from deleting it again.
        delete writer;
        writer = nullptr;
        // The staged files are dropped; an existing output and its index stay as they were.
        if (output != "-") {
            OutputFiles::removeOutput(output);
            OutputFiles::removeOutput(output + ".tbi");
            OutputFiles::removeOutput(output + ".idx");
        }
        throw;
    }
    delete writer;
    writer = nullptr;
}

void VariantCallAlgo::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    // Takes ownership of the result, which must be this class's own Result since the cast is
    // unchecked. A null result means the shard has nothing to add.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    writer->mergeTempFile(r.get(), r->tempPath);
    // The temporary file may be held in memory or on disk; unlink is the fallback when the memory
    // store did not have it. It must stay until mergeTempFile has finished.
    if (!MemoryFiles::remove(r->tempPath)) unlink(r->tempPath.c_str());
}

void VariantCallAlgo::close() {
    // There is no writer after help mode, a partial-file merge or an earlier close, so calling
    // this then does nothing.
    if (!writer) return;
    writer->close();
    delete writer;
    writer = nullptr;
}

void VariantCallAlgo::addStats(std::map<std::string, std::vector<std::string>>& stats) {
    char buf[32];
    auto& in = stats["input file size"];
    for (const std::string& f : inputFiles) {
        snprintf(buf, sizeof buf, "%ld", (long)getFileSize(f.c_str()));
        in.push_back(buf);
    }
    // The size is read from disk, so it is final only once close has run.
    snprintf(buf, sizeof buf, "%ld", (long)getFileSize(output.c_str()));
    stats["output file size"].push_back(buf);
}

size_t VariantCallAlgo::Result::memoryEstimate() const {
    size_t m = 1024;
    // Counts 16 bytes per position on top of a base of 1024: a first span of 100 positions and an
    // empty last one give 2624. The test also keeps a reversed span from turning into a huge
    // unsigned number.
    if (first.start < first.end) m += 16 * (size_t)(first.end - first.start);
    if (last.start < last.end) m += 16 * (size_t)(last.end - last.start);
    return m;
}

// Restricts and reorders the samples to the given list. For input A, B, C and list C, A, sampleIds
// becomes 2, 0 and sampleIndex becomes 1, -1, 0, where -1 marks a column left out. The new vectors
// replace the members only after the whole list has passed, so a refused list changes nothing.
void VariantCallAlgo::selectSamples(const std::vector<std::string>& list) {
    std::vector<std::string> names;
    std::vector<int> ids;
    std::vector<int> column(sampleIndex.size(), -1);
    int errors = 0;
    for (const std::string& s : list) {
        if (std::find(names.begin(), names.end(), s) != names.end()) {
            fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
            ++errors;
            continue;
        }
        auto it = std::find(samples.begin(), samples.end(), s);
        if (it == samples.end()) {
            fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
            ++errors;
            continue;
        }
        // Going through sampleIds gives the original input column even when an earlier selection
        // has already reordered samples.
        const int input = sampleIds[(size_t)(it - samples.begin())];
        column[(size_t)input] = (int)names.size();
        names.push_back(s);
        ids.push_back(input);
    }
    if (errors) throw InvalidArgument(name + ": invalid sample list");
    samples = std::move(names);
    sampleIds = std::move(ids);
    sampleIndex = std::move(column);
}

// Needs a reference in the context, whose contigs the file is checked against. The cache is stored
// first, so the destructor frees it if the check throws.
void VariantCallAlgo::openGiven(const std::string& path) {
    given = new VCFCache(path);
    std::vector<Contig> contigs;
    ctx->reference->getContigs(contigs);
    if (!given->checkContigs(contigs, false))
        throw InvalidArgument(name + ": contigs in vcf " + path + " are not compatible with the reference");
}
