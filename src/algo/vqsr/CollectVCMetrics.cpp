/*
 * Counts the variants of one VCF against dbSNP piece by piece and writes the totals as two
 * tab-separated tables. The constructor reads the options, opens both outputs and both VCFs, and
 * takes the sample names that fix the size and order of the per-sample counters. An engine clears
 * its counters in init, exec pairs records with dbSNP by position and feeds countRecord, and done
 * hands a copy of the counters to merge. merge adds raw counts only; close derives the ratios from
 * the final sums, so it has to run after the last merge.
 */
#include "algo/vqsr/CollectVCMetrics.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/ReadStartBound.h"
#include "algo/vqsr/GenotypeText.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "readdata/variant/VCFHeader.h"

using vqsr::readInt;

namespace {

const Option kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input VCF file for analysis"},
    {nullptr, 0, 0, nullptr},
};

// The column names stand in the same order as the values rowOf lists; a column added, moved or
// dropped here needs the same change there, since nothing checks that the two agree.
const char* const kSummaryHeader =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";

// The genotype class of a GT value: only its first two numbers count.
int genotypeClass(const char* v, int len) {
    const char* end = v + len;
    // "./." and ".|." are recognised before any number is read.
    if (len == 3 && v[0] == '.' && v[2] == '.') return CollectVCMetrics::kNoCall;
    const char* p = v;
    long a, b;
    // A lone number such as the haploid "1" ends here as a no-call because no separator follows
    // it, and "./1" does too because its first allele is not a number.
    if (!readInt(p, end, &a) || p >= end) return CollectVCMetrics::kNoCall;
    const char sep = *p++;
    if ((sep != '/' && sep != '|') || !readInt(p, end, &b)) return CollectVCMetrics::kNoCall;
    // Two different alleles are heterozygous even when neither is the reference, so 1/2 gives
    // kHet, while 0/0 gives kHomRef and 2/2 gives kHomVar.
    if (a != b) return CollectVCMetrics::kHet;
    return a == 0 ? CollectVCMetrics::kHomRef : CollectVCMetrics::kHomVar;
}

// Single bases only; A with G and C with T, in either direction, are transitions. The caller
// counts every other SNP as a transversion.
bool isTransition(std::string_view ref, std::string_view alt) {
    if (ref.size() != 1 || alt.size() != 1) return false;
    const char r = ref[0], a = alt[0];
    return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}

// The views point into the record's own text and copy nothing, so they must not be used once that
// text is gone. "G,T" gives two entries, and an empty column still gives one empty entry, so out
// is never left empty.
void splitAlts(const char* alt, std::vector<std::string_view>& out) {
    out.clear();
    const char* p = alt;
    for (;;) {
        const char* comma = strchr(p, ',');
        if (!comma) {
            out.emplace_back(p);
            return;
        }
        out.emplace_back(p, static_cast<size_t>(comma - p));
        p = comma + 1;
    }
}

// %g keeps six significant digits and drops trailing zeros: 2.0 prints as 2 and 2.0666667 as
// 2.06667.
std::string ratio(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The overload is chosen by the field's type, so changing a counter between int64_t and double
// also changes which of the two formats it.
std::string count(int64_t v) { return std::to_string(v); }
// The multi-allelic and complex counters are doubles; they print as whole numbers, so that no digit is lost.
std::string count(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Shared by the summary row and the tail of each detail row. The ratios are printed as they stand,
// so finalize must have run on c before.
std::string rowOf(const VcSummaryCounters& c) {
    const std::string cols[] = {
        count(c.totalSnps),          count(c.numInDbSnp),          count(c.novelSnps),
        count(c.filteredSnps),       ratio(c.pctDbsnp),            ratio(c.dbsnpTitv),
        ratio(c.novelTitv),          count(c.totalIndels),         count(c.novelIndels),
        count(c.filteredIndels),     ratio(c.pctDbsnpIndels),      count(c.numInDbSnpIndels),
        ratio(c.dbsnpInsDelRatio),   ratio(c.novelInsDelRatio),    count(c.totalMultiallelicSnps),
        count(c.numInDbSnpMultiallelic), count(c.totalComplexIndels), count(c.numInDbSnpComplexIndels),
        ratio(c.snpReferenceBias),   count(c.numSingletons),
    };
    std::string row;
    for (const std::string& col : cols) {
        // An empty row means the first column: every col holds at least one character, so no
        // separator is lost.
        if (!row.empty()) row += '\t';
        row += col;
    }
    return row;
}

// The function-local static looks the timer up once, on first use, and its initialisation is
// thread-safe, so engines on several threads can call this.
TimerStats* handleReadTimer() {
    static TimerStats* t = getTimer("handleRead");
    return t;
}

}  // namespace

// Field by field, with the derived fields left out because ratios cannot be summed. A new raw
// counter has to be added here too, or the counts of the merged pieces would be lost from the
// output.
void VcSummaryCounters::add(const VcSummaryCounters& o) {
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refAlleleDepth += o.refAlleleDepth;
    altAlleleDepth += o.altAlleleDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbsnpDeletions += o.dbsnpDeletions;
    dbsnpInsertions += o.dbsnpInsertions;
    dbsnpTransitions += o.dbsnpTransitions;
    dbsnpTransversions += o.dbsnpTransversions;
}

// Works from the raw counters and leaves them alone, so running it twice on the same sums gives
// the same values.
void VcSummaryCounters::finalize() {
    // A fraction and not a percentage, in spite of the column's name: 3 known of 4 SNPs gives
    // 0.75.
    if (totalSnps > 0) pctDbsnp = static_cast<float>(numInDbSnp) / static_cast<float>(totalSnps);
    novelSnps = totalSnps - numInDbSnp;
    // The share of reads that carry the reference allele at heterozygous SNPs: depths of 60 and 40
    // give 0.6, and 0.5 means no bias.
    if (refAlleleDepth + altAlleleDepth > 0)
        snpReferenceBias = static_cast<double>(refAlleleDepth) / static_cast<double>(refAlleleDepth + altAlleleDepth);
    // The cast makes this a floating-point division; 21 transitions to 10 transversions give 2.1,
    // where integers would give 2.
    if (dbsnpTransversions > 0) dbsnpTitv = static_cast<double>(dbsnpTransitions) / dbsnpTransversions;
    if (novelTransversions > 0) novelTitv = static_cast<double>(novelTransitions) / novelTransversions;
    if (totalIndels > 0) pctDbsnpIndels = static_cast<float>(static_cast<double>(numInDbSnpIndels) / totalIndels);
    novelIndels = totalIndels - numInDbSnpIndels;
    if (dbsnpDeletions > 0) dbsnpInsDelRatio = static_cast<double>(dbsnpInsertions) / dbsnpDeletions;
    if (novelDeletions > 0) novelInsDelRatio = static_cast<double>(novelInsertions) / novelDeletions;
}

void VcSampleCounters::add(const VcSampleCounters& o) {
    // Neither add nor finalize is virtual, and the ones here hide those of the base. A call
    // through a VcSummaryCounters reference would therefore skip the genotype counts and their
    // ratio.
    VcSummaryCounters::add(o);
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
}

void VcSampleCounters::finalize() {
    VcSummaryCounters::finalize();
    if (homVarCount > 0) hetHomvarRatio = static_cast<double>(hetCount) / homVarCount;
}

CollectVCMetrics::CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    // When the usage was printed, the object stays half built: the paths are empty and the files
    // null, which is the state that listFiles and close test for.
    if (printUsage("-r reference.fasta",
                   "         --algo %s [algo_options] --vcf/-v input.vcf \\\n"
                   "         --dbsnp/-d dbsnp.vcf outputPrefix\n\n",
                   kOptions))
        return;
    // The command line is rebuilt from the arguments and becomes the first line of both outputs. A
    // null argument is written as an empty string.
    std::string commandLine = "#TessarinCommandLine: " + ctx.command_line + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + (argv[i] ? argv[i] : "");

    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c == 'd') setVcf(dbsnpPath, optarg);
        else if (c == 'v') setVcf(vcfPath, optarg);
        else throw InvalidArgument(name + ": unknown option");
    }
    // The option loop leaves optind at the first argument that is not an option. Exactly one may
    // remain, the output prefix.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    outputPrefix = argv[optind];

    summaryPath = outputPrefix + ".variant_calling_summary_metrics";
    detailPath = outputPrefix + ".variant_calling_detail_metrics";
    for (auto [file, path] : {std::pair{&summaryFile, &summaryPath}, std::pair{&detailFile, &detailPath}}) {
        // errno is cleared first so that a value left by an earlier call is not reported as the
        // reason; if the open fails without setting it, EIO stands in.
        errno = 0;
        *file = IOHandle::create(path->c_str(), "w");
        if (!*file) throw InvalidArgument(name + ": cannot open file " + *path + ", " + strerror(errno ? errno : EIO));
        IOHandle::printf(*file, "%s\n", commandLine.c_str());
    }
    if (dbsnpPath.empty()) throw InvalidArgument(name + ": no reference dbSNP file");
    if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");

    try {
        // An exception raised while opening either VCF is turned into InvalidArgument, so that it
        // counts as a bad option and not as a failure of the run.
        input = new VCFCache(vcfPath);
        dbsnp = new VCFCache(dbsnpPath);
    } catch (const Exception& e) {
        throw InvalidArgument(e.what());
    }
    VCFHeader header;
    if (!input->readHeader(header)) throw InvalidArgument(name + ": Failed to read the header of " + vcfPath);
    // From here on the header order is the sample index: samples, classes and depths are all
    // indexed by the position in this list.
    sampleNames = header.samples;
}

// Stores the path before checking it, because the error text names it. A repeated option replaces
// the earlier path.
void CollectVCMetrics::setVcf(std::string& field, const char* path) {
    field = path ? path : "";
    bool compatible = false;
    try {
        compatible = checkVcfContigs(ctx->reference, field.c_str(), false);
    } catch (const Exception& e) {
        // An unreadable or unindexed file is the user's option error.
        throw InvalidArgument(e.what());
    }
    if (!compatible) throw InvalidArgument(name + ": Contigs in vcf " + field + " are not compatible with reference");
}

// After a completed close these pointers are null and the deletes do nothing; they matter when the
// run ends before close.
CollectVCMetrics::~CollectVCMetrics() {
    delete summaryFile;
    delete detailFile;
    delete input;
    delete dbsnp;
}

void CollectVCMetrics::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    // An empty path means that the constructor returned after printing the usage, so there is
    // nothing to report.
    if (summaryPath.empty()) return;
    outputs.push_back(summaryPath);
    outputs.push_back(detailPath);
    inputs.push_back(vcfPath);
    inputs.push_back(dbsnpPath);
}

void CollectVCMetrics::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    // One zeroed entry per sample must exist before the first merge, which adds only to entries
    // already there.
    samples.assign(sampleNames.size(), VcSampleCounters());
}

Algo::Engine* CollectVCMetrics::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void CollectVCMetrics::merge(const Shard&, Algo::Result* base) {
    // Takes ownership first, so the result is freed on every way out, including when it is not of
    // the expected type.
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (!r) return;
    summary.add(r->summary);
    for (size_t i = 0; i < r->samples.size() && i < samples.size(); ++i) samples[i].add(r->samples[i]);
}

std::string CollectVCMetrics::writeFile(IOHandle*& file, const std::string& path, const std::string& text) {
    // A failed write is reported before the close; the file is closed either way.
    std::string error;
    // A short write shows up as a count different from the text's length and is treated as a
    // failure.
    if (IOHandle::printf(file, "%s", text.c_str()) != static_cast<int64_t>(text.size()))
        error = formatError("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(), file->strerror());
    const int closed = file->close();
    if (closed != 0 && error.empty())
        error = formatError("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), file->strerror());
    delete file;
    // The caller's pointer is cleared through the reference, which keeps the destructor from
    // deleting the file again and makes a second close return at once.
    file = nullptr;
    return error;
}

void CollectVCMetrics::close() {
    if (!summaryFile) return;
    // The ratios are computed here, on the sums of all merged pieces; a ratio taken per piece and
    // then added would be meaningless.
    summary.finalize();
    for (VcSampleCounters& s : samples) s.finalize();
    std::string detail = std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + kSummaryHeader + "\n";
    for (size_t i = 0; i < samples.size(); ++i) detail += formatDetailRow(sampleNames[i], samples[i]) + "\n";
    // Both files are closed even after a failure; the first error is raised.
    std::string error =
        writeFile(summaryFile, summaryPath, std::string(kSummaryHeader) + "\n" + formatSummaryRow(summary) + "\n\n");
    const std::string second = writeFile(detailFile, detailPath, detail + "\n");
    if (error.empty()) error = second;
    delete input;
    delete dbsnp;
    // Cleared before the throw below, so that the destructor does not delete the caches twice when
    // an error is raised.
    input = dbsnp = nullptr;
    if (!error.empty()) throw RuntimeError(error);
}

std::string CollectVCMetrics::formatSummaryRow(const VcSummaryCounters& c) { return rowOf(c); }

std::string CollectVCMetrics::formatDetailRow(const std::string& sample, const VcSampleCounters& c) {
    return sample + "\t" + ratio(c.hetHomvarRatio) + "\t" + rowOf(c);
}

// Returns a set of bits, so callers compare for equality to ask for one kind alone. REF A with ALT
// G,AT gives kSnp | kIndel = 3, which equals neither kSnp nor kIndel; 0 means that no allele
// differs from REF.
int CollectVCMetrics::alleleKinds(std::string_view ref, const std::vector<std::string_view>& alts,
                                  const std::vector<bool>* used) {
    int kinds = 0;
    for (size_t i = 0; i < alts.size(); ++i) {
        // An index beyond the end of used counts as not used.
        if (used && !(i < used->size() && (*used)[i])) continue;
        const std::string_view a = alts[i];
        if (a.size() == 1 && (a[0] == '.' || (ref.size() == 1 && a[0] == ref[0]))) continue;
        if (a == ref) continue;
        // Symbolic forms are tested before the lengths are compared; otherwise "<DEL>" against a
        // one-base REF would be taken for an indel.
        if (a.size() > 2 && ((a.front() == '<' && a.back() == '>') || (a.front() == '.' && a.back() == '.'))) {
            kinds |= kSymbolic;
        } else if (a.find('[') != std::string_view::npos && a.find(']') != std::string_view::npos) {
            kinds |= kSymbolic;
        } else if (a.size() == ref.size()) {
            kinds |= a.size() == 1 ? kSnp : kMnp;
        } else {
            kinds |= kIndel;
        }
    }
    return kinds;
}

// Each engine loads ranges of its own, so it works on clones and leaves the algo's two caches
// alone.
CollectVCMetrics::Engine::Engine(const AlgoContext& ctx, CollectVCMetrics& algo)
    : Algo::Engine(ctx, algo), owner(algo), input(algo.input->clone()), dbsnp(algo.dbsnp->clone()) {}

CollectVCMetrics::Engine::~Engine() {
    // The engine's private timer is folded into the shared one a single time, at the end of its
    // life.
    handleReadTimer()->merge(handleRead_);
    delete input;
    delete dbsnp;
}

void CollectVCMetrics::Engine::init() {
    Algo::Engine::init();
    input->setContig(ctx->shard.contig);
    dbsnp->setContig(ctx->shard.contig);
    // The counters start from zero for each piece; without this, done would report earlier pieces
    // again and merge would add them twice.
    summary = VcSummaryCounters();
    samples.assign(owner.sampleNames.size(), VcSampleCounters());
}

void CollectVCMetrics::Engine::exec(Locus first, Locus second) {
    const Locus bound = readStartLowerBound(*ctx, first);
    input->load(first, second);
    dbsnp->load(first, second);
    records_.clear();
    known_.clear();
    input->getEvents(first, second, records_);
    dbsnp->getEvents(first, second, known_);
    knownKinds_.resize(known_.size());
    std::vector<std::string_view> knownAlts;
    for (size_t k = 0; k < known_.size(); ++k) {
        splitAlts(known_[k]->column(VCFCache::Event::ALT), knownAlts);
        // The dbSNP kinds are worked out once per step from all listed ALT alleles, since no
        // genotypes are consulted. The highest possible value is 15, which fits int8_t.
        knownKinds_[k] = static_cast<int8_t>(alleleKinds(known_[k]->column(VCFCache::Event::REF), knownAlts));
    }
    // The dbSNP records are walked once: `next` is the first that starts at or after the current record, and the
    // indels that started before it stay in `spanning_` while they reach it (records are sorted by start).
    size_t next = 0;
    spanning_.clear();
    for (const VCFCache::Event* record : records_) {
        // Skipped records do not advance the dbSNP walk; the loop below catches up at the first
        // record that is counted.
        if (static_cast<Locus>(record->pos) < bound) continue;
        while (next < known_.size() && known_[next]->pos < record->pos) {
            if (knownKinds_[next] == kIndel) spanning_.push_back(known_[next]->end);
            ++next;
        }
        bool snpKnown = false, indelKnown = false;
        // end is exclusive: a known indel with pos 100 and end 104 still covers a record at 103
        // but is dropped for one at 104. Dropped entries cannot be needed again, because later
        // records start no earlier.
        spanning_.erase(std::remove_if(spanning_.begin(), spanning_.end(),
                                       [&](int32_t end) { return end <= record->pos; }),
                        spanning_.end());
        if (!spanning_.empty()) indelKnown = true;
        // Walks with its own index and leaves next in place, so that a second input record at the
        // same position sees the same dbSNP records. Alleles are not compared: the same kind at
        // the same start is enough.
        for (size_t k = next; k < known_.size() && known_[k]->pos == record->pos; ++k) {
            // Equality and not a bit test, so a dbSNP record that mixes SNP and indel alleles
            // makes neither kind known.
            if (knownKinds_[k] == kSnp) snpKnown = true;
            else if (knownKinds_[k] == kIndel) indelKnown = true;
        }
        ScopedTimer timed(handleRead_, true);
        countRecord(*record, snpKnown, indelKnown);
    }
}

int CollectVCMetrics::Engine::parseGenotypes(const VCFCache::Event& record) {
    splitAlts(record.column(VCFCache::Event::ALT), alts);
    const size_t nSamples = owner.sampleNames.size();
    classes.clear();
    // The buffer only grows and its inner vectors are cleared per record, which keeps their memory
    // for reuse.
    if (depths.size() < nSamples) depths.resize(nSamples);
    // Without GT in the first sample's FORMAT every ALT allele counts as used.
    bool firstHasGT = false;
    if (nSamples > 0) {
        for (VCFFieldIterator it(&record, 0); it.valid(); it.next())
            if (it.keyLength == 2 && memcmp(it.key, "GT", 2) == 0) {
                firstHasGT = true;
                break;
            }
    }
    // With GT present all alleles start as unused and the genotypes below mark them; without it
    // all start as used.
    used.assign(alts.size(), !firstHasGT);
    for (size_t s = 0; s < nSamples; ++s) {
        int cls = kNoGenotype;
        std::vector<int64_t>& ad = depths[s];
        ad.clear();
        for (VCFFieldIterator it(&record, static_cast<int>(s)); it.valid(); it.next()) {
            const char* v = it.value;
            const char* end = v + it.valueLength;
            if (it.keyLength == 2 && memcmp(it.key, "GT", 2) == 0) {
                for (const char* p = v; p < end;) {
                    long n;
                    const char* q = p;
                    // Allele numbers count from 1 for the first ALT, so 0/2 marks only used[1].
                    // Zero, a dot or a number beyond the ALT list marks nothing.
                    if (readInt(q, end, &n) && n >= 1 && static_cast<size_t>(n) <= alts.size()) used[n - 1] = true;
                    while (q < end && *q != '/' && *q != '|') ++q;
                    p = q + 1;
                }
                cls = genotypeClass(v, it.valueLength);
            } else if (it.keyLength == 2 && memcmp(it.key, "AD", 2) == 0) {
                // Entry 0 is the reference depth and entry 1 that of the first ALT. A missing
                // value becomes 0 so that later entries keep their places: "12,.,3" gives 12, 0,
                // 3.
                for (const char* p = v; p <= end;) {
                    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
                    const char* stop = comma ? comma : end;
                    long n = 0;
                    const char* q = p;
                    if (!readInt(q, stop, &n)) n = 0;
                    ad.push_back(n);
                    if (!comma) break;
                    p = comma + 1;
                }
            }
        }
        // A sample without AD gets a single 0; countRecord needs two entries and so leaves it out
        // of the allele depths.
        if (ad.empty()) ad.push_back(0);
        classes.push_back(static_cast<int8_t>(cls));
    }
    kinds = alleleKinds(record.column(VCFCache::Event::REF), alts, &used);
    return kinds;
}

void CollectVCMetrics::Engine::countRecord(const VCFCache::Event& record, bool snpKnown, bool indelKnown) {
    // u covers only the alleles that count as used, while a below covers REF and every listed ALT.
    // With ALT G,T and only G called, u is kSnp but a is 3, so the site counts as multi-allelic.
    const int u = parseGenotypes(record);
    // Samples without GT take no part: a record none of whose samples has one, or whose genotyped samples are all
    // homozygous reference, is not counted.
    if (u == 0 || std::all_of(classes.begin(), classes.end(), [](int8_t c) { return c == kNoGenotype; })) return;
    if (std::all_of(classes.begin(), classes.end(), [](int8_t c) { return c == kHomRef || c == kNoGenotype; }))
        return;
    const size_t a = 1 + alts.size();
    // Adds one to a field of the call set's counters and of every sample that carries the variant.
    auto add = [&](auto field, auto amount) {
        summary.*field += amount;
        for (size_t s = 0; s < classes.size(); ++s)
            if (classes[s] == kHet || classes[s] == kHomVar) samples[s].*field += amount;
    };
    const char* filter = record.column(VCFCache::Event::FILTER);
    if (strcmp(filter, "PASS") == 0 || strcmp(filter, ".") == 0) {
        int hets = 0, homVars = 0;
        size_t hetSample = 0;
        for (size_t s = 0; s < classes.size(); ++s) {
            if (classes[s] == kHet) {
                ++samples[s].hetCount;
                ++hets;
                hetSample = s;
            } else if (classes[s] == kHomVar) {
                ++samples[s].homVarCount;
                ++homVars;
            }
        }
        // A singleton is carried by exactly one heterozygous sample and by no homozygous one. It
        // is counted before the kind is looked at, so indels and mixed sites can be singletons
        // too.
        if (hets == 1 && homVars == 0) {
            ++summary.numSingletons;
            ++samples[hetSample].numSingletons;
        }
        const std::string_view ref = record.column(VCFCache::Event::REF);
        if (a == 2 && u == kSnp) {
            const bool ti = isTransition(ref, alts[0]);
            add(&VcSummaryCounters::totalSnps, int64_t{1});
            if (snpKnown) {
                add(&VcSummaryCounters::numInDbSnp, int64_t{1});
                add(ti ? &VcSummaryCounters::dbsnpTransitions : &VcSummaryCounters::dbsnpTransversions, int64_t{1});
            } else {
                add(ti ? &VcSummaryCounters::novelTransitions : &VcSummaryCounters::novelTransversions, int64_t{1});
            }
            // Only heterozygous samples enter the bias, since both alleles are expected in equal
            // shares there. A sample with AD 18,12 adds 18 to the reference sum and 12 to the
            // other.
            for (size_t s = 0; s < classes.size(); ++s) {
                if (classes[s] != kHet || depths[s].size() < 2) continue;
                summary.refAlleleDepth += depths[s][0];
                summary.altAlleleDepth += depths[s][1];
                samples[s].refAlleleDepth += depths[s][0];
                samples[s].altAlleleDepth += depths[s][1];
            }
        } else if (u == kIndel) {
            const std::string_view alt = alts[0];
            // A simple indel has one ALT, shares its first base with REF and has one side of
            // length 1: A to ATT is an insertion and ATT to A a deletion. ATT to AT fails the last
            // test and counts as complex.
            if (a == 2 && !ref.empty() && !alt.empty() && ref[0] == alt[0] && (ref.size() == 1 || alt.size() == 1)) {
                const bool insertion = ref.size() == 1;
                add(&VcSummaryCounters::totalIndels, int64_t{1});
                if (indelKnown) {
                    add(&VcSummaryCounters::numInDbSnpIndels, int64_t{1});
                    add(insertion ? &VcSummaryCounters::dbsnpInsertions : &VcSummaryCounters::dbsnpDeletions,
                        int64_t{1});
                } else {
                    add(insertion ? &VcSummaryCounters::novelInsertions : &VcSummaryCounters::novelDeletions,
                        int64_t{1});
                }
            } else {
                add(&VcSummaryCounters::totalComplexIndels, 1.0);
                if (indelKnown) add(&VcSummaryCounters::numInDbSnpComplexIndels, 1.0);
            }
        } else if (a > 2 && u == kSnp) {
            add(&VcSummaryCounters::totalMultiallelicSnps, 1.0);
            if (snpKnown) add(&VcSummaryCounters::numInDbSnpMultiallelic, 1.0);
        }
    } else if (u == kSnp) {
        add(&VcSummaryCounters::filteredSnps, int64_t{1});
    } else if (u == kIndel) {
        add(&VcSummaryCounters::filteredIndels, int64_t{1});
    }
}

Algo::Result* CollectVCMetrics::Engine::done() {
    auto* r = new Result();
    // Copies the counters, so the result does not depend on the engine's later life.
    r->summary = summary;
    r->samples = samples;
    return r;
}

static TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics", "Metrics");
