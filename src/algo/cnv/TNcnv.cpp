/*
 * Turns the tumor's tangent-table column, its copy-ratio segments and heterozygous pileup sites
 * into modelled joint segments. The constructor parses options and loads the tangent table; init
 * then aligns that table with the reference order and reads the segments. With read input, each
 * engine walks forward through steps, counts bases at target offsets and hands its site lists over
 * through done, and merge appends them to the algo's lists. Without reads, init loads the tumor
 * sites from a file and the engines do nothing. close needs all lists merged first, since it
 * writes them, segments the tumor sites, joins those segments with the copy-ratio ones and
 * alternates merging with model fitting.
 */
#include "algo/cnv/TNcnv.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/OptionTable.h"
#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

// The constructor dispatches on the name text, so a row added here also needs a branch there;
// without one the option would be accepted and silently ignored. The second field is 1 for options
// that carry a value, and no_merge_neutral is the one real row with 0.
const Option kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name (Required)"},
    {"normal_sample", 1, 0, "Normal sample name (Required)"},
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Tangent normalized input file (Required)"},
    {"cnv", 1, 0, "CNV calling result input file (Required)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality. Default 30"},
    {"min_base_qual", 1, 0, "Minimum base quality. Default 20"},
    {"min_raw_reads", 1, 0, "Minimum number of raw reads. Default 15"},
    {"pThresh", 1, 0, "P-value threshold for heterozygous SNP test. Default 0.05"},
    {"no_merge_neutral", 0, 0, "Do not merge neutral segments"},
    {"max_snp_iter", 1, 0, "Maximum SNP segmentation iterations. Default 25"},
    {"min_snp_width", 1, 0, "Minimum SNP segment width. Default 3"},
    {"tumor_het", 1, 0, "Tumor HET pileup file"},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC samples. Default 100"},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC samples. Default 200"},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio MCMC burn-in samples. Default 50"},
    {"num_allelefraction_burnin", 1, 0, "Number of allele fraction MCMC burn-in samples. Default 100"},
    {"copyratio_thresh", 1, 0, "Copy ratio similar segment merging threshold. Default 2.0"},
    {"allelefraction_thresh", 1, 0, "Allele fraction similar segment merging threshold. Default 2.0"},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations. Default 2"},
    {"resample_after_iterations", 1, 0, "Number of merging iterations after which the models are refit. Default 1"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kUsage[] =
    "Usage for %s: \n      driver -r reference.fasta -i input.bam [driver_options] \\\n         --algo %s "
    "[algo_options] output.tsv\n";

}  // namespace

// Parsing comes first and the checks on required inputs after it, so options may appear in any
// order. In help mode the constructor prints the usage and returns before parsing, which leaves
// the members at their defaults.
TNcnv::TNcnv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc > 0 && argv[0] ? argv[0] : "TNcnv") {
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << AlgoContext::kHelp;
        fprintf(stderr, kUsage, name.c_str(), name.c_str());
        OptionTable(kOptions).usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    const char* owner = name.c_str();
    // Infinite bounds let real() accept any magnitude; options with a narrower range, such as
    // pThresh, check it themselves after parsing.
    const double kInf = HUGE_VAL;
    OptionTable table(kOptions);
    int index = 0;
    bool haveTangent = false;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        // A return of 0 means a table option was matched and index names its row; any other value
        // short of the closing -1 is rejected.
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const std::string o = table.entry((size_t)index).name;
        const char* option = o.c_str();
        // optarg is null for an option without a value, and the std::string assignments below must
        // not receive a null pointer.
        const char* value = optarg ? optarg : "";
        auto integer = [&] { return OptionTable::parseInt(owner, option, value, INT_MIN, INT_MAX); };
        auto real = [&] { return OptionTable::parseDouble(owner, option, value, -kInf, kInf); };
        if (o == "tumor_sample") tumorSample = value;
        else if (o == "normal_sample") normalSample = value;
        else if (o == "debug") debug = integer();
        else if (o == "tan_normal") {
            // The table is loaded while options are still being parsed, so an unreadable file
            // fails here and not in init. Passing true treats start as one-based: a row with start
            // 101 and stop 200 becomes the half-open range [100, 200). A repeated option replaces
            // the earlier table.
            tangentTable.reset(cnv::TargetWeightMatrix::readTable(value, true));
            haveTangent = true;
        } else if (o == "cnv") cnvPath = value;
        else if (o == "min_map_qual") minMapQual = integer();
        else if (o == "min_base_qual") minBaseQual = integer();
        else if (o == "min_raw_reads") minRawReads = integer();
        else if (o == "pThresh") {
            pThresh = real();
            // The negated form also rejects NaN, for which both comparisons are false; testing
            // pThresh < 0 || pThresh > 1 would let it through.
            if (!(pThresh >= 0 && pThresh <= 1)) throw InvalidArgument("pThresh should be between 0 and 1.");
        } else if (o == "no_merge_neutral") noMergeNeutral = true;
        else if (o == "max_snp_iter") {
            maxSnpIter = integer();
            if (maxSnpIter <= 0) throw InvalidArgument("Maximum SNP segmentation iteration has to be positive.");
        } else if (o == "min_snp_width") {
            minSnpWidth = integer();
            if (minSnpWidth < 2 || minSnpWidth > 5)
                throw InvalidArgument("Minimum SNP segmentation width has to be between 2 and 5.");
        } else if (o == "tumor_het") tumorHetPath = value;
        else if (o == "num_copyratio_samples") numCopyRatioSamples = integer();
        else if (o == "num_allelefraction_samples") numAlleleFractionSamples = integer();
        else if (o == "num_copyratio_burnin") numCopyRatioBurnin = integer();
        else if (o == "num_allelefraction_burnin") numAlleleFractionBurnin = integer();
        else if (o == "copyratio_thresh") copyRatioThresh = real();
        else if (o == "allelefraction_thresh") alleleFractionThresh = real();
        else if (o == "segment_merging_iter") segmentMergingIter = integer();
        else if (o == "resample_after_iterations") resampleAfterIterations = integer();
        else if (o == "read_flag_mask")
            readFlagMask = parseReadFlagMask(0x220f04, value, kFixedMaskBits);
    }
    // getopt leaves optind at the first argument that is not an option, and exactly one such
    // argument is accepted.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference) throw InvalidArgument(name + ": missing reference");
    // This flag picks the mode for the whole run: it decides which files are listed, whether
    // engines pile up bases, and whether tumorSites comes from merge or from the tumor_het file.
    noReads = ctx.reads == nullptr;
    // Printed ahead of the remaining checks, so the parsed sample names are visible even when one
    // of those checks throws.
    if (debug) {
        fprintf(stderr, "cmdline = %s.\n", ctx.command_line.c_str());
        fprintf(stderr, "tumor_sample = %s.\n", tumorSample.c_str());
        fprintf(stderr, "normal_sample = %s.\n", normalSample.c_str());
    }
    if (!ctx.intervals) throw InvalidArgument(name + ": missing interval list or bed file.");
    if (tumorSample.empty() || normalSample.empty())
        throw InvalidArgument(name + ": required to specify tumor and normal sample name.");
    if (!haveTangent) throw InvalidArgument(name + ": missing tangent normal input file");
    if (cnvPath.empty()) throw InvalidArgument(name + ": missing CNV variant call input file");
}

// Defaulted here because the header only forward-declares the types held by tangentTable and
// cnvSegments, and unique_ptr needs them complete to delete them.
TNcnv::~TNcnv() = default;

// The output argument is a prefix: "out" gives "out.seg", "out_tumor.het" and so on. A tumor_het
// path counts as an input only without reads, because setUp ignores it otherwise. The list has to
// stay in step with what close writes.
void TNcnv::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    outputs.push_back(outputPath + ".seg");
    outputs.push_back(outputPath + ".af.param");
    outputs.push_back(outputPath + ".cr.param");
    if (!noReads) {
        outputs.push_back(outputPath + "_normal.het");
        outputs.push_back(outputPath + "_tumor.het");
    }
    if (!cnvPath.empty()) inputs.push_back(cnvPath);
    if (noReads && !tumorHetPath.empty()) inputs.push_back(tumorHetPath);
}

uint32_t TNcnv::pieceLengthHint(uint64_t workBases) const {
    // One 128th of the work, held between 50,000 and 1,000,000 bases: 12,800,000 bases give pieces
    // of 100,000, while 1,280,000 would give 10,000 and are raised to 50,000.
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

// Records where each contig's first run starts, then copies those runs in reference order. With
// table contigs chr2, chr1, chr2 and reference order chr1, chr2, the result is the chr1 run
// followed by the first chr2 run; the later chr2 run is left out. Contigs absent from the
// reference are dropped too. The result holds the table's own pointers, so it is valid only as
// long as those targets are.
std::vector<const TNcnv::Target*> TNcnv::orderTargets(const std::vector<const Target*>& table,
                                                      const std::vector<std::string>& referenceContigs) {
    std::map<std::string, size_t> firstRun;
    for (size_t i = 0; i < table.size(); ++i)
        if (i == 0 || strcmp(table[i]->contig, table[i - 1]->contig) != 0) firstRun.emplace(table[i]->contig, i);
    std::vector<const Target*> ordered;
    for (const std::string& contig : referenceContigs) {
        auto it = firstRun.find(contig);
        if (it == firstRun.end()) continue;
        for (size_t i = it->second; i < table.size() && contig == table[i]->contig; ++i) ordered.push_back(table[i]);
    }
    return ordered;
}

// Only InvalidArgument is converted; other exception types pass through unchanged.
void TNcnv::init() {
    // Set-up errors (samples, the pileup file, unreadable inputs) end the run like option errors, with status 1.
    try {
        setUp();
    } catch (const InvalidArgument& e) {
        throw InputDataError(e.what());
    }
}

// The order matters: rows are aligned with orderedTargets before the tumor's column is taken, so
// tumorValues[i] belongs to orderedTargets[i] when both are passed to readSegFile.
void TNcnv::setUp() {
    Algo::init();
    // Alignment rearranges rows only, so a column index found now still holds after alignRows.
    // There is no early exit from the search, so the last of several equal sample names wins.
    int column = -1;
    for (size_t j = 0; j < tangentTable->sampleNames.size(); ++j)
        if (tumorSample == tangentTable->sampleNames[j]) column = (int)j;
    if (column < 0) throw InvalidArgument(name + ": Tumor sample is not found in the tangent norm input file.");
    // Two target lists are in use: contigTargets, from the interval list, tells the engines which
    // positions to count, while orderedTargets, from the tangent table, gives the rows for the
    // segments.
    ctx->intervals->getTargetMap(contigTargets);
    std::vector<Contig> contigs;
    ctx->reference->getContigs(contigs);
    std::vector<std::string> names;
    for (const Contig& c : contigs) names.push_back(c.name);
    orderedTargets = orderTargets(tangentTable->targets, names);
    // Rows whose targets were left out of orderedTargets are freed here. The pointers in the list
    // stay good because the targets live in the table's store, not in its rows.
    tangentTable->alignRows(orderedTargets);
    // getColumn returns a new array that the caller must free; the unique_ptr does so once the
    // values are copied.
    std::unique_ptr<double[]> values(tangentTable->getColumn(column));
    tumorValues.assign(values.get(), values.get() + tangentTable->nRows);
    cnvSegments.reset(readSegFile(tumorSample, cnvPath, orderedTargets, tumorValues.data()));
    // Without reads the tumor sites come straight from the file, normalSites stays empty, and
    // there is no read header to check the sample names against.
    if (noReads) {
        if (tumorHetPath.empty())
            throw InvalidArgument("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        tumorSites = cnv::readHetSites(tumorHetPath);
        return;
    }
    bool haveTumor = false, haveNormal = false;
    for (const ReadGroup* g : ctx->reads->getHeader()->readGroups) {
        // A read group without a sample name matches neither sample, and comparing a std::string
        // with a null pointer would be undefined.
        if (!g->sample) continue;
        haveTumor |= tumorSample == g->sample;
        haveNormal |= normalSample == g->sample;
    }
    if (!haveTumor) throw InvalidArgument("Tumor sample not found in the input BAM file.");
    if (!haveNormal) throw InvalidArgument("Normal sample not found in the input BAM file.");
}

void TNcnv::merge(const Shard&, Algo::Result* result) {
    // Takes ownership before any return, so the result is freed on every path, including a run
    // without reads. In that mode tumorSites already holds the sites from the file and must stay
    // as it is.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r || noReads) return;
    normalSites.insert(normalSites.end(), std::make_move_iterator(r->normalSites.begin()),
                       std::make_move_iterator(r->normalSites.end()));
    tumorSites.insert(tumorSites.end(), std::make_move_iterator(r->tumorSites.begin()),
                      std::make_move_iterator(r->tumorSites.end()));
}

void TNcnv::close() {
    // Written before the check for an empty tumor list, so both files exist even when modelling is
    // not possible. Without reads the sites came from a file and nothing is written back.
    if (!noReads) {
        cnv::writeHetSites(outputPath + "_normal.het", normalSites, true, "Failed to create normal pileup output file ",
                           name.c_str());
        cnv::writeHetSites(outputPath + "_tumor.het", tumorSites, false, "Failed to create tumor pileup output file ",
                           name.c_str());
    }
    // Done before mergeSegments, so the joint segments are built from the already merged
    // copy-ratio segments.
    if (!noMergeNeutral) cnvSegments->mergeNeutral();
    // The het files are kept (committed with the run's outputs); the run ends with status 255 and no ".seg".
    if (tumorSites.empty()) {
        fprintf(stderr, "TNcnv: no heterozygous sites in the tumor sample\n");
        exitStatus = 255;
        return;
    }
    model.debug = debug;
    model.dumpDir = ctx->temp_dir;
    model.coop = ctx->coop;
    model.inputSites = tumorSites;
    model.sortSitesByContig();
    model.prepareSites();
    if (debug) fprintf(stderr, "Performing SNP segmentation.\n");
    model.segmentSnps(maxSnpIter);
    if (debug) {
        fprintf(stderr, "Number of SNP segments: %zu.\n", model.segments->segments.size());
        fprintf(stderr, "Merging SNP and CNV segments.\n");
    }
    // Points into the segments owned by model, so it is good only until model replaces or drops
    // them.
    snpSegments = model.segments.get();
    std::vector<ACNVSegment> joint = model.mergeSegments(*cnvSegments);
    for (ACNVSegment& s : joint) s.updateBounds();
    joint = model.mergeSmallSegments(std::move(joint), minSnpWidth);
    if (debug) {
        fprintf(stderr, "Number of segments after initial merging: %zu.\n", joint.size());
        fprintf(stderr, "Starts merging neighboring similar segments.\n");
    }
    auto modeller = std::make_unique<ACNVModeller>(joint, &model, numCopyRatioSamples, numCopyRatioBurnin,
                                                   numAlleleFractionSamples, numAlleleFractionBurnin);
    modeller->fit();
    // Each round merges similar neighbours, then refits if a refit is due. With 3 iterations and a
    // refit interval of 2, and counts that keep falling, round 1 only merges, round 2 merges and
    // fits, and round 3 merges and fits because it is the last. With 0 iterations the first fit
    // above is the final one.
    for (int r = 1; r <= segmentMergingIter; ++r) {
        const size_t before = modeller->segments.size();
        modeller->mergeSimilarSegments(copyRatioThresh, alleleFractionThresh);
        const size_t after = modeller->segments.size();
        if (debug)
            fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", r, before,
                    after);
        // An unchanged count means this round merged nothing, so further rounds are skipped. The
        // fit here covers earlier rounds that merged without refitting, so the written segments
        // come from a fit made after the last merge.
        if (after == before) {
            if (debug) fprintf(stderr, "Number of segments have converged. \nPerforming final model fitting.\n");
            modeller->fit();
            break;
        }
        const bool last = r == segmentMergingIter;
        // The zero test guards the modulo against division by zero; an interval of 0 means
        // refitting only on the last round or on convergence.
        if ((resampleAfterIterations != 0 && r % resampleAfterIterations == 0) || last) {
            if (last && debug) fprintf(stderr, "Performing final model fitting.\n");
            modeller->fit();
        }
    }
    modeller->writeModelledSegments(outputPath, tumorSample);
    modeller.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// Pileup

Algo::Engine* TNcnv::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Builds a lookup from read-group index to sample, so exec classifies a read with one array access
// instead of comparing strings. Without reads the lookup stays empty.
TNcnv::Engine::Engine(const AlgoContext& ctx, TNcnv& algo) : Algo::Engine(ctx, algo), algo_(&algo) {
    if (!ctx.reads) return;
    for (const ReadGroup* g : ctx.reads->getHeader()->readGroups) {
        int8_t who = -1;
        // The normal first: with equal names every read is the normal's.
        if (g->sample && algo.normalSample == g->sample) who = 0;
        else if (g->sample && algo.tumorSample == g->sample) who = 1;
        // Indexes may arrive in any order or with gaps; slots not yet assigned hold -1. After
        // indexes 0 and 3 the array has four entries, with 1 and 2 counting as neither sample.
        if ((size_t)g->index >= groupSample_.size()) groupSample_.resize((size_t)g->index + 1, -1);
        groupSample_[(size_t)g->index] = who;
    }
}

// Sends the target cursor back to the start, which is needed whenever the steps to come may lie
// before the ones already seen.
void TNcnv::Engine::init() {
    Algo::Engine::init();
    cursor_ = 0;
    cursorContig_.clear();
}

// Walks the block along the reference and the read together. With stepStart 1000 and a block
// [1010, 1020) at read offset 5, position 1012 has step offset u = 12 and read offset q = 7, and
// its five counters start at index 60. Neither marked_ nor counters is bounds-checked, so the
// block has to lie within the step.
void TNcnv::Engine::countBases(const Read* read, int blockReadStart, Locus stepStart, Locus blockRefStart,
                               Locus blockRefEnd, std::vector<int32_t>& counters) {
    const int minQual = algo_->minBaseQual;
    const char* bases = read->getBases();
    for (Locus p = blockRefStart; p < blockRefEnd; ++p) {
        const size_t u = p - stepStart;
        if (!marked_[u]) continue;
        const int q = blockReadStart + (int)(p - blockRefStart);
        if (read->quals[q] >= minQual) ++counters[u * 5 + cnv::kBaseIndex[(uint8_t)bases[q]]];
    }
}

// Handles one step: fetch the reference, collect reads, mark target offsets, count bases, then
// test each marked offset. Steps on one contig must come in ascending order between calls to init,
// because the target cursor does not move back.
void TNcnv::Engine::exec(Locus start, Locus end) {
    // Function-local statics are looked up once, with thread-safe initialisation, and then shared
    // by all engines.
    static TimerStats* const fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* const locationTimer = getTimer("initial_location");
    static TimerStats* const intervalTimer = getTimer("find_interval");
    this->end = end;
    // Reads that end before the next step are not needed again.
    this->start = end;
    if (algo_->noReads || !ctx->reads || end <= start) return;
    const char* contig = ctx->shard.contig;
    int n;
    {
        ScopedTimer t(fetchRefTimer);
        ref_.resize(end - start);
        n = ctx->reference->fetch(contig, start, end, ref_.data());
        if (n < 1) return;
    }
    // fetch may deliver fewer bases than asked for, and the step then shrinks to what arrived. All
    // arrays below are sized by n, so the limit used from here on is stepEnd and not end.
    const Locus stepEnd = start + (Locus)n;
    reads_.clear();
    ctx->reads->getReads(start, stepEnd, algo_->readFlagMask, reads_);
    auto found = algo_->contigTargets.find(contig);
    if (found == algo_->contigTargets.end()) return;
    const std::vector<Target>& targets = found->second;
    if (targets.empty()) return;
    // cursor_ is an index into one contig's target list and means nothing for another.
    if (cursorContig_ != contig) {
        cursorContig_ = contig;
        cursor_ = 0;
    }
    bool any = false;
    {
        ScopedTimer t(locationTimer);
        marked_.assign((size_t)n, 0);
        // Relies on targets sorted by position: the first one starting at or past stepEnd ends the
        // scan. For step [1000, 2000) and targets [900, 950), [1500, 2500), [3000, 3100), the
        // first is skipped, the second marks offsets 500 to 999 and sets the cursor to 1, and the
        // third stops the loop. Step [2000, 3000) then resumes at the second target, which reaches
        // into it.
        for (uint32_t k = cursor_;; ++k) {
            if (k >= targets.size()) {
                // Parks the cursor on the last target, not past it, since that target may continue
                // into the next step.
                cursor_ = (uint32_t)targets.size() - 1;
                break;
            }
            const Target& tg = targets[k];
            if (tg.end <= start) continue;
            if (tg.start >= stepEnd) break;
            cursor_ = k;
            // Clips the target to the step and turns it into offsets. Marking offsets instead of
            // listing targets means a base under two overlapping targets is still counted and
            // tested once.
            const Locus a = std::max(tg.start, start) - start;
            const Locus b = std::min(tg.end, stepEnd) - start;
            std::fill(marked_.begin() + a, marked_.begin() + b, 1);
            any = true;
        }
    }
    // No target touches this step, so counting is skipped.
    if (!any) return;
    ScopedTimer t(intervalTimer);
    // The counters start from zero in each step, so a read spanning two steps adds to each only
    // the bases that fall inside it.
    normalCounters_.assign((size_t)n * 5, 0);
    tumorCounters_.assign((size_t)n * 5, 0);
    for (const Read* r : reads_) {
        // Skips reads that carry no bases or cover no reference.
        if (r->len == 0 || r->pos == r->end) continue;
        // A read without a group, or with an index the constructor did not see, cannot be given to
        // a sample.
        if (!r->rg || (size_t)r->rg->index >= groupSample_.size()) continue;
        const int who = groupSample_[(size_t)r->rg->index];
        if (who < 0 || r->mapq < algo_->minMapQual) continue;
        std::vector<int32_t>& counters = who == 0 ? normalCounters_ : tumorCounters_;
        ReadBlock blk;
        // The step limits are passed so that blocks stay inside the arrays countBases indexes.
        // Only match blocks are asked for, so inserted bases are not counted.
        r->initBlocks(blk, start, stepEnd, BLOCK_MATCH);
        while (r->nextBlock(blk))
            if (blk.rstart < blk.rend) countBases(r, blk.qstart, start, blk.rstart, blk.rend, counters);
    }
    for (int u = 0; u < n; ++u) {
        if (!marked_[(size_t)u]) continue;
        int32_t ref, alt;
        const char base = ref_[(size_t)u];
        // The normal decides: an offset that fails here is dropped whatever the tumor shows. The
        // tumor is then tested with the flag set to false, so tumor positions are a subset of the
        // normal ones.
        if (!cnv::testSite(&normalCounters_[(size_t)u * 5], base, algo_->minRawReads, algo_->pThresh, true, ref, alt))
            continue;
        // Stored before the tumor test, which reuses ref and alt for its own counts.
        normalSites_.push_back({contig, start + (Locus)u, ref, alt});
        if (cnv::testSite(&tumorCounters_[(size_t)u * 5], base, algo_->minRawReads, algo_->pThresh, false, ref, alt))
            tumorSites_.push_back({contig, start + (Locus)u, ref, alt});
    }
}

// Moves the piece's sites into a new result, which the receiver must delete, as merge does. The
// engine's lists end up empty, so the next piece cannot repeat these sites.
Algo::Result* TNcnv::Engine::done() {
    auto* result = new Result;
    if (!algo_->noReads) {
        result->normalSites.swap(normalSites_);
        result->tumorSites.swap(tumorSites_);
    }
    normalSites_.clear();
    tumorSites_.clear();
    return result;
}

static TemplateAlgoBuilder<TNcnv> tncnvBuilder("TNcnv", "_TNcnv");
