/*
 * Checks the options, reduces the input samples to a treated one and an optional mock, and turns
 * the results of the pieces into a VCF, an optional evidence BAM and a per-target summary table.
 * The constructor settles slots and targets, init picks how evidence is written, merge takes over
 * one Result at a time, and close finishes the outputs. Evidence is either streamed, with records
 * that later pieces may still precede held in the heap heldEvidence_, or gathered as files in
 * bamParts and merged at the end. Streaming relies on results being merged in record order.
 */
#include "algo/genoediting/GeneEditEvaluator.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "algo/OptionTable.h"
#include "algo/annotator/Annotator.h"
#include "algo/demo/EditCounterByTarget.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryFiles.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/Contig.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

namespace {

Logger logger("GeneEditEvaluator");

// The position of a row is the index that the constructor's switch tests, so a row that is added,
// removed or moved shifts the case numbers. The row of nulls ends the table.
const Option kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 6)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to consider (default: 10)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"treated_sample", 1, 0, "List of treated sample"},
    {"mock_sample", 1, 0, "List of mock(control) sample (default: empty)"},
    {"min_af", 1, 0, nullptr},
    {"min_af_diff_abs", 1, 0, nullptr},
    {"min_af_diff_ratio", 1, 0, nullptr},
    {"min_treat_depth", 1, 0, nullptr},
    {"min_mock_depth", 1, 0, nullptr},
    {"min_alt_cnt", 1, 0, nullptr},
    {"max_fisher_pv", 1, 0, nullptr},
    {"active_thresh", 1, 0, nullptr},
    {"target_list", 1, 0, "List of edit target regions"},
    {"debug", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"min_cover", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"omit_target_specfic_metrics", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The rows that start with 2 are the keys the constructor requests through addFormatAnnotation,
// and the one with 1 goes through addInfoAnnotation. R means one value per allele and A one per
// alt allele: with two alts, AD holds three numbers and PV two.
const AnnotatorKey kGEGTKeys[] = {
    {2, "GT", "1", "String", "\"Genotype\""},
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {2, "DP", "1", "Integer", "\"Read depth\""},
    {2, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {1, "PV", "A", "Float", "\"Fisher P-value for treat/mock samples\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The FORMAT annotator of the evaluator; PV is written by the engine itself.
class GEGTAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& base) const override {
        // A context of another type is passed over without an error, since only
        // EditAnnotationContext carries what annotateEditReads needs.
        if (auto* ctx = dynamic_cast<EditAnnotationContext*>(&base)) annotateEditReads(*this, record, *ctx);
    }
    void addHeaderLines(VCFHeader& header) override {
        Annotator::addHeaderLines(header);
        header.addItem("ALT", "NON_REF", "Description", "\"Represents any other possible alt allele\"",
                       (const char*)nullptr);
        header.removeFormat("GQ");
        header.removeFormat("PL");
    }
};

AlgoSpecificAnnotatorBuilder<GEGTAnnotator, GeneEditEvaluator> geGTAnnotatorBuilder(kGEGTKeys);

int parseWhole(const std::string& algo, const char* option, const char* text) {
    return OptionTable::parseInt(algo.c_str(), option, text, INT_MIN, INT_MAX);
}
double parseNumber(const std::string& algo, const char* option, const char* text) {
    return OptionTable::parseDouble(algo.c_str(), option, text, -HUGE_VAL, HUGE_VAL);
}

}  // namespace

// An allele made of a single control character (code below 32) stands for the NON_REF allele and
// is shown by that name; anything else is printed as it is.
std::string Variant::text() const {
    auto show = [](const std::string& s) { return s.size() == 1 && (unsigned char)s[0] < 32 ? std::string("<NON_REF>") : s; };
    return show(ref) + "->" + show(alt);
}

// Both inputs must be sorted, as std::set_union walks them in step. The result is sorted too, and
// free of duplicates when both inputs are: {1,3} and {3,5} give {1,3,5}.
HashSet hashSetUnion(const HashSet& a, const HashSet& b) {
    HashSet out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Keeps the hashes of a that b lacks, under the same need for sorted input: {1,3,5} minus {3}
// gives {1,5}. The result can't outgrow a, hence the reserve.
HashSet hashSetMinus(const HashSet& a, const HashSet& b) {
    HashSet out;
    out.reserve(a.size());
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Copies field by field, so a threshold added to GeneEditThresholds has to be added here as well,
// or it keeps its default.
GeneEditThresholds GeneEditEvaluator::Param::thresholds() const {
    GeneEditThresholds t;
    t.min_af = min_af;
    t.min_af_diff_abs = min_af_diff_abs;
    t.min_af_diff_ratio = min_af_diff_ratio;
    t.min_treat_depth = min_treat_depth;
    t.min_mock_depth = min_mock_depth;
    t.min_alt_cnt = min_alt_cnt;
    t.max_fisher_pv = max_fisher_pv;
    return t;
}

// The hash comes from the read name alone, so two reads of one name, such as the mates of a pair,
// push the same value and count once after the hashes are made unique. The reads list still gets
// an entry for each call. A read without a name is hashed as an empty one.
void GeneEditEvaluator::CandidateInfo::addRead(const Read* r, int slot) {
    // Sorted and made unique once the locus is complete (execLoci's filter step).
    read_hashes[slot].push_back(readHashBits(r->name ? r->name : ""));
    reads.push_back(SupportRead{r, r->pos, slot});
}

GeneEditEvaluator::GeneEditEvaluator(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    commandLine = ctx.command_line + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + (argv[i] ? argv[i] : "");
    addCommandLineHeader(argc, argv);
    OptionTable table(kOptions);
    if (ctx.mode == AlgoContext::kHelp) {
        // Help ends the constructor before any argument is read, so neither an output nor a
        // treated sample is demanded. The parameters keep their defaults.
        modes |= 1u << 31;
        fprintf(stderr,
                "  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz]\n\n",
                name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    std::string treated, mock;
    bool haveTargets = false;
    int index = 0;
    // next returns -1 when the options are used up and otherwise 0 for a long option, with its row
    // in kOptions left in index and its value in optarg.
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const char* v = optarg;
        switch (index) {
            case 0: param.min_base_qual = parseEditQuality(name, "min_base_qual", v); break;
            case 1: param.min_map_qual = parseEditQuality(name, "min_map_qual", v); break;
            case 2:
                // The mask in force so far is handed in with the new text, so a repeated option
                // starts from the previous result and not from the default.
                param.read_flag_mask =
                    (uint32_t)parseReadFlagMask((int)param.read_flag_mask, v, (int)param.fixed_flag_bits);
                break;
            case 3: treated = v; break;
            case 4: mock = v; break;
            case 5: param.min_af = parseNumber(name, "min_af", v); break;
            case 6: param.min_af_diff_abs = parseNumber(name, "min_af_diff_abs", v); break;
            case 7: param.min_af_diff_ratio = parseNumber(name, "min_af_diff_ratio", v); break;
            case 8: param.min_treat_depth = parseWhole(name, "min_treat_depth", v); break;
            case 9: param.min_mock_depth = parseWhole(name, "min_mock_depth", v); break;
            case 10: param.min_alt_cnt = parseWhole(name, "min_alt_cnt", v); break;
            case 11: param.max_fisher_pv = parseNumber(name, "max_fisher_pv", v); break;
            case 12: param.active_thresh = parseNumber(name, "active_thresh", v); break;
            case 13: targetPath = v; haveTargets = true; break;
            case 14: {
                const double dv = parseNumber(name, "debug", v);
                // Read as a double and clamped before the cast, because converting an out-of-range
                // double to int is undefined: 1e12 becomes INT_MAX.
                param.debug = dv >= INT_MAX ? INT_MAX : dv <= INT_MIN ? INT_MIN : (int)dv;
                break;
            }
            case 15: bam_output = v; break;
            case 16: break;
            case 17: param.read_clip_flags |= 1; break;
            case 18: param.omit_target_specfic_metrics = true; break;
            default: throw InvalidArgument(name + ": invalid option");
        }
    }
    // Exactly one argument must be left after the options. It is a prefix rather than a file name:
    // run1 leads to run1.vcf.gz and run1_summary.txt.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output_prefix = argv[optind];
    output = output_prefix + ".vcf.gz";
    if (treated.empty()) throw InvalidArgument(name + ": missing treated_sample");
    if (!mock.empty() && mock == treated) throw InvalidArgument(name + ": conflict treated_sample and mock_sample");

    // Slot 0 the treated sample, slot 1 the mock; every other sample of the inputs is left out (-1).
    std::vector<std::string> names;
    std::vector<int> ids;
    // Maps a sample's id to its slot. With ids 0, 1 and 2 for A, B and C, treated C and mock A
    // give {1, -1, 0}, while the name list becomes {C, A} and the id list {2, 0}.
    std::vector<int> column(sampleIndex.size(), -1);
    // The order of this list fixes the slots: treated comes first and so gets 0. Without a mock
    // the loop skips the empty name and slot 1 has no sample.
    for (const std::string& s : {treated, mock}) {
        if (s.empty()) continue;
        auto it = std::find(samples.begin(), samples.end(), s);
        if (it == samples.end()) throw InvalidArgument(name + ": sample name " + s + " is not in input\n");
        const int id = sampleIds[(size_t)(it - samples.begin())];
        // The slot is the number of names stored so far, so this has to run before the push_back
        // below.
        column[(size_t)id] = (int)names.size();
        names.push_back(s);
        ids.push_back(id);
    }
    // The members are replaced only now because the loop above still looks names and ids up in the
    // old lists.
    samples = std::move(names);
    sampleIds = std::move(ids);
    sampleIndex = std::move(column);

    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));

    if (!bam_output.empty()) {
        const ReadFileHeader* input = ctx.reads->getHeader();
        BamHeaderSpec spec(input);
        spec.addProgram("tessarin-" + name, commandLine, "");
        // Whether this writer exists is what init, merge and close test to learn if evidence is
        // wanted at all.
        evidence.reset(new HapBamWriter(*input, spec, std::map<std::string, std::string>()));
    }

    if (haveTargets) {
        if (!targetList.load(targetPath.c_str()))
            throw RuntimeError(name + ": failed to open target list file " + targetPath);
        if (!targetList.getTargetMap(targets_by_contig))
            throw RuntimeError(name + ": invalid target list file " + targetPath);
        // Names are checked before any target is cut or dropped, so a bad name is refused even on
        // a contig that the reference lacks.
        for (const auto& [contig, list] : targets_by_contig)
            for (const IntervalList::Target& t : list)
                if (t.name.empty()) {
                    RegionSpec r;
                    r.contig = t.contig;
                    r.start = t.start;
                    r.end = t.end;
                    throw RuntimeError(name + ": empty target name at " + r.toString());
                }
        // Target names become parts of file names: a name that would lead out of the prefix's directory is
        // refused.
        for (const auto& [contig, list] : targets_by_contig)
            for (const IntervalList::Target& t : list)
                if (t.name.find('/') != std::string::npos || t.name == "." || t.name == "..")
                    throw RuntimeError(name + ": invalid target name " + t.name);
        // Counted over all contigs together, because a name alone tells targets apart in file
        // names and in the rows of the summary.
        std::map<std::string, int> uses;
        for (const auto& [contig, list] : targets_by_contig)
            for (const IntervalList::Target& t : list) ++uses[t.name];
        for (const auto& [n, k] : uses)
            if (k > 1) throw RuntimeError(name + ": multi targets with same name " + n);
        // A target past its contig's end is cut at the end; one on a contig the reference lacks is left out.
        std::vector<Contig> contigs;
        ctx.reference->getContigs(contigs);
        std::map<std::string, uint32_t> lengths;
        for (const Contig& c : contigs) lengths[c.name] = (uint32_t)c.length;
        for (auto it = targets_by_contig.begin(); it != targets_by_contig.end();) {
            auto len = lengths.find(it->first);
            if (len == lengths.end()) {
                logger.warn("%s: contig %s of the target list is not in the reference; its targets are skipped",
                            name.c_str(), it->first.c_str());
                // erase returns the next entry, so the iterator is stepped forward only on the
                // path that keeps the contig.
                it = targets_by_contig.erase(it);
                continue;
            }
            std::vector<IntervalList::Target> kept;
            for (IntervalList::Target t : it->second) {
                // Ends are exclusive. On a contig of 1000 bases, 950-1200 is cut to 950-1000 and
                // kept, while 1000-1200 shrinks to 1000-1000 and is dropped as empty. A contig can
                // thus stay in the map with no targets left.
                if (t.end > len->second) {
                    logger.warn("%s: target %s runs past the end of %s; cut at %u", name.c_str(), t.name.c_str(),
                                it->first.c_str(), len->second);
                    t.end = len->second;
                }
                if (t.start < t.end) kept.push_back(t);
                else logger.warn("%s: target %s lies past the end of %s; skipped", name.c_str(), t.name.c_str(),
                                 it->first.c_str());
            }
            // Leaves each contig's targets ordered by start; the stable sort keeps targets that
            // share a start in the order of the list.
            std::stable_sort(kept.begin(), kept.end(), [](const IntervalList::Target& a, const IntervalList::Target& b) {
                return a.start < b.start;
            });
            it->second.swap(kept);
            ++it;
        }
    }

    // Discards the annotation keys set up before this point, so that the output is asked for the
    // keys of kGEGTKeys only.
    infoKeys.clear();
    formatKeys.clear();
    for (const char* k : {"GT", "AD", "DP", "ReadHash"}) addFormatAnnotation(k);
    addInfoAnnotation("PV");
}

// After a complete close both lists are empty. They still hold something when a run stops early,
// and then the piece files and held records are released here.
GeneEditEvaluator::~GeneEditEvaluator() {
    for (const std::string& p : bamParts) unlink(p.c_str());
    for (bam1_t* b : heldEvidence_) bam_destroy(b);
}

// Frees what merge has not taken over: merge nulls vcf, releases the chunk and clears tail as it
// passes them on. A chunk still owned here has its file removed.
GeneEditEvaluator::Result::~Result() {
    delete vcf;
    if (chunk) removeChunk(chunk->path);
    // With a single record in the chunk, first and last can be the same pointer, which must be
    // destroyed once only.
    if (last && last != first) bam_destroy(last);
    if (first) bam_destroy(first);
    for (bam1_t* b : tail) bam_destroy(b);
}

// Counts the tail records with their variable data, plus a flat 1024 bytes for the rest. The chunk
// and its first and last records are not added up.
size_t GeneEditEvaluator::Result::memoryEstimate() const {
    size_t n = 1024;
    for (const bam1_t* b : tail) n += sizeof(bam1_t) + (size_t)b->data_len;
    return n;
}

void GeneEditEvaluator::init() {
    // Per-target files and the summary belong to one whole run.
    if (ctx->mode == AlgoContext::kShardedTraversal || ctx->mode == AlgoContext::kNonTraversal) {
        modes = 1;
        Algo::init();
    }
    VariantCallAlgo::init();
    if (ctx->mode == AlgoContext::kHelp) return;
    if (!evidence) return;
    const bam_header_t* h = evidence->header;
    // Evidence order follows the contig numbers of the evidence header, so the names of the work
    // list are translated through this map.
    for (int32_t i = 0; i < h->n_targets; ++i) evidenceTid.emplace(h->target_name[i], i);
    // Streamed when the pieces arrive in record order: work items by contig number, apart and by start.
    streamEvidence = ctx->work_list != nullptr;
    int32_t lastTid = -1;
    uint32_t lastEnd = 0;
    if (streamEvidence)
        for (const RegionSpec& w : *ctx->work_list) {
            auto it = w.contig ? evidenceTid.find(w.contig) : evidenceTid.end();
            if (it == evidenceTid.end()) continue;
            // One item out of order or overlapping an earlier one turns streaming off for the
            // whole run. After chr1:100-500, an item chr1:400-900 does so because 400 lies before
            // 500, while one starting at 500 is fine.
            if (it->second < lastTid || (it->second == lastTid && w.start < lastEnd)) streamEvidence = false;
            // Keeps the furthest end seen on the current contig, not just that of the previous
            // item, and starts afresh on a new contig.
            lastEnd = it->second == lastTid ? std::max(lastEnd, w.end) : w.end;
            lastTid = it->second;
        }
    if (streamEvidence) {
        evidenceOut.reset(newParallelReadWriter(bam_output, nullptr, evidence->options, "bam"));
        evidenceOut->open(evidence->header);
    } else {
        evidence->open(bam_output.c_str());
    }
}

void GeneEditEvaluator::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    outputs.push_back(output);
    outputs.push_back(output + ".tbi");
    outputs.push_back(output_prefix + "_summary.txt");
    if (!bam_output.empty()) {
        outputs.push_back(bam_output);
        outputs.push_back(bam_output + ".bai");
    }
    if (!targetPath.empty()) inputs.push_back(targetPath);
}

// Takes ownership of base and frees it on return. A result of another type is dropped without
// being merged.
void GeneEditEvaluator::merge(const Shard& shard, Algo::Result* base) {
    if (!base) return;
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (!r) return;
    if (r->vcf) {
        VariantCallAlgo::Result* v = r->vcf;
        // Cleared before the base class gets the pointer, since the destructor of r would
        // otherwise delete the same object again.
        r->vcf = nullptr;
        VariantCallAlgo::merge(shard, v);
    }
    // Rows are appended in the order of the merge calls, and writeSummary prints them in that
    // order.
    for (TargetSummary& t : r->target_summaries) target_summaries.push_back(std::move(t));
    if (!r->bamPath.empty()) {
        if (evidence) bamParts.push_back(r->bamPath);
        else unlink(r->bamPath.c_str());
    }
    if (evidenceOut) mergeEvidence(*r);
}

// Appends one piece's evidence while keeping the whole stream sorted. Held records that can no
// longer be preceded are taken out, placed before, after or among the chunk's records, and the
// piece's own tail is then held for later calls.
void GeneEditEvaluator::mergeEvidence(Result& r) {
    static TimerStats* const mergeTimer = getTimer("evidence_merge");
    ScopedTimer timed(mergeTimer);
    // The arguments are swapped on purpose: the standard heap puts the greatest element in front,
    // and with this comparison that is the earliest record.
    auto after = [](const bam1_t* a, const bam1_t* b) { return HapBamWriter::recordLess(b, a); };
    // The bound itself is excluded. With a bound at position 5000, a held record at 4999 on the
    // same contig is ready and one at 5000 waits.
    auto below = [&r](const bam1_t* b) {
        return b->core.tid < r.tid || (b->core.tid == r.tid && (int64_t)b->core.pos < r.bound);
    };
    // Held records below the bound come before every later record; those at or above it wait.
    std::vector<bam1_t*> ready;
    // Popping from the heap yields the records in ascending order, so ready is sorted and its
    // front and back are its extremes. The tests below depend on that.
    while (!heldEvidence_.empty() && below(heldEvidence_.front())) {
        std::pop_heap(heldEvidence_.begin(), heldEvidence_.end(), after);
        ready.push_back(heldEvidence_.back());
        heldEvidence_.pop_back();
    }
    if (r.chunk && r.first) {
        if (ready.empty()) {
            evidenceOut->merge(r.chunk.release());
        } else if (HapBamWriter::recordLess(ready.back(), r.first)) {
            writeEvidence(ready);
            evidenceOut->merge(r.chunk.release());
        } else if (!HapBamWriter::recordLess(ready.front(), r.last)) {
            evidenceOut->merge(r.chunk.release());
            writeEvidence(ready);
        } else {
            // The held records fall among the chunk's (targets overlapping across pieces): merged one by one.
            std::vector<bam1_t*> records;
            try {
                IOHandle* raw = IOHandle::create(r.chunk->path.c_str(), "r");
                if (!raw)
                    throw RuntimeError(formatError("Failed to read %s: %s\n", r.chunk->path.c_str(), strerror(errno ? errno : EIO)));
                std::unique_ptr<BGZFHandle> in(new BGZFHandle(raw, -1, "r"));
                std::vector<uint8_t> buf;
                // Records follow each other from the first byte, with no header: a four-byte
                // length and then the body. No bytes at a record boundary mean the end, while one
                // to three mean a truncated file.
                for (;;) {
                    uint32_t size;
                    const int64_t got = in->read(&size, 4);
                    if (got == 0) break;
                    // 32 bytes is the fixed part of a BAM record, so a smaller length can't be
                    // valid. The upper limit keeps a damaged length from asking for a huge buffer.
                    if (got != 4 || size < 32 || size > (1u << 30))
                        throw RuntimeError(formatError("Corrupted file %s\n", r.chunk->path.c_str()));
                    buf.resize(size_t(size) + 4);
                    memcpy(buf.data(), &size, 4);
                    if (in->read(buf.data() + 4, size) != int64_t(size))
                        throw RuntimeError(formatError("Corrupted file %s\n", r.chunk->path.c_str()));
                    bam1_t* b = bam_init();
                    if (!b) throw std::bad_alloc();
                    // Stored before it is decoded, so that the catch block frees it if decoding
                    // throws.
                    records.push_back(b);
                    bam_decode(buf.data(), buf.size(), b);
                }
                std::vector<bam1_t*> all(records.size() + ready.size());
                // On a tie std::merge takes the chunk's record first.
                std::merge(records.begin(), records.end(), ready.begin(), ready.end(), all.begin(),
                           HapBamWriter::recordLess);
                // The pointers now belong to all, which writeEvidence frees even when it fails.
                // Left in records, they would be destroyed a second time by the catch block.
                records.clear();
                ready.clear();
                writeEvidence(all);
            } catch (...) {
                for (bam1_t* b : records) bam_destroy(b);
                throw;
            }
        }
    } else {
        writeEvidence(ready);
    }
    for (bam1_t* b : r.tail) {
        heldEvidence_.push_back(b);
        std::push_heap(heldEvidence_.begin(), heldEvidence_.end(), after);
    }
    // The heap owns these records now; without the clear the destructor of r would destroy them as
    // well.
    r.tail.clear();
}

// Writes records, which must already be sorted, to a memory file and queues it as one more chunk
// of the evidence output. The list is consumed: the guard destroys the records and empties it on
// every way out, exceptions included.
void GeneEditEvaluator::writeEvidence(std::vector<bam1_t*>& records) {
    struct Free {
        std::vector<bam1_t*>& list;
        ~Free() {
            for (bam1_t* b : list) bam_destroy(b);
            list.clear();
        }
    } freeAll{records};
    if (records.empty()) return;
    const std::string path = MemoryFiles::newName();
    std::unique_ptr<ReadWriter> w(newReadWriter(path, nullptr, evidence->options, "bam"));
    w->open(path.c_str(), evidence->header, 0, 1);
    for (const bam1_t* b : records)
        if (w->write(b) < 0)
            throw RuntimeError(formatError("Failed to write to %s: %s\n", bam_output.c_str(), w->errorText()));
    // Closed before its data is taken, so that buffered records and late write errors are dealt
    // with first.
    if (w->close() < 0) throw RuntimeError(formatError("Failed to write to %s: %s\n", bam_output.c_str(), w->errorText()));
    evidenceOut->merge(new ParallelReadWriter::Result(w->openedPath, w->takeData()));
}

void GeneEditEvaluator::close() {
    VariantCallAlgo::close();
    if (evidenceOut) {
        static TimerStats* const mergeTimer = getTimer("evidence_merge");
        ScopedTimer timed(mergeTimer);
        // No further piece can add records, so all that is held may go out now; a plain sort
        // replaces popping the heap one by one.
        std::sort(heldEvidence_.begin(), heldEvidence_.end(), HapBamWriter::recordLess);
        writeEvidence(heldEvidence_);
        // Moved into a local so that the writer is destroyed at the end of this block even if its
        // close throws.
        std::unique_ptr<ParallelReadWriter> out(std::move(evidenceOut));
        out->close();
    } else if (evidence && evidence->writer) {
        // The pieces' files are each in record order; reads of one target can lie before those of a target of
        // the previous piece, so they are merged by record order rather than appended.
        // The walkers are done: the run's pool compresses the merged file's blocks.
        if (ctx->coop) evidence->writer->setThreadCoop(ctx->coop);
        static TimerStats* const mergeTimer = getTimer("evidence_merge");
        ScopedTimer timed(mergeTimer);
        evidence->mergeSorted(bamParts);
        // Cleared only once the merge has returned: if it throws, the destructor still knows the
        // paths to unlink.
        bamParts.clear();
        evidence->close();
    }
    // Comes last, so a failure while finishing the VCF or the evidence leaves no summary behind.
    writeSummary();
}

void GeneEditEvaluator::writeSummary() {
    const std::string path = output_prefix + "_summary.txt";
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f)
        throw RuntimeError(name + ": Failed to open output file " + path + ", " + strerror(errno));
    // The columns must match the loops below: name and two totals, then seven counts and six
    // percentages for the treated sample and the same thirteen for the control, 29 in all. The
    // percent signs are doubled because this is a format string.
    fprintf(f,
            "region\ttotal_reads_treatment\ttotal_reads_control\ttreatment_Substitutions\ttreatment_Deletions\t"
            "treatment_Insertions\ttreatment_Indels\ttreatment_NON_REF\ttreatment_Modified_without_NON_REF\t"
            "treatment_Modified_with_NON_REF\ttreatment_Substitutions%%\ttreatment_Deletions%%\t"
            "treatment_Insertions%%\ttreatment_Indels%%\ttreatment_Modified_without_NON_REF%%\t"
            "treatment_Modified_with_NON_REF%%\tcontrol_Substitutions\tcontrol_Deletions\tcontrol_Insertions\t"
            "control_Indels\tcontrol_NON_REF\tcontrol_Modified_without_NON_REF\tcontrol_Modified_with_NON_REF\t"
            "control_Substitutions%%\tcontrol_Deletions%%\tcontrol_Insertions%%\tcontrol_Indels%%\t"
            "control_Modified_without_NON_REF%%\tcontrol_Modified_with_NON_REF%%\n");
    // Index 5, the NON_REF count, is left out as the header has no percentage column for it.
    static const int kPercent[] = {1, 2, 3, 4, 6, 7};
    for (const TargetSummary& s : target_summaries) {
        const int* t = s.counts[0];
        const int* m = s.counts[1];
        fprintf(f, "%s\t%d\t%d", s.target.name.c_str(), t[0], m[0]);
        for (int k = 1; k <= 7; ++k) fprintf(f, "\t%d", t[k]);
        // The percentage base is the sample's total reads: 30 substitutions in 200 reads give 30 *
        // 0.5 = 15.00. A total of zero is replaced by 1, which avoids a division by zero.
        const double ft = 100.0 / (t[0] > 0 ? t[0] : 1);
        for (int k : kPercent) fprintf(f, "\t%0.2f", t[k] * ft);
        for (int k = 1; k <= 7; ++k) fprintf(f, "\t%d", m[k]);
        const double fm = 100.0 / (m[0] > 0 ? m[0] : 1);
        for (int k : kPercent) fprintf(f, "\t%0.2f", m[k] * fm);
        fputc('\n', f);
    }
    // Buffered data may fail to reach the disk only here, so the flush is checked and errno saved
    // before fclose can overwrite it.
    bool failed = fflush(f) != 0 || ferror(f);
    int err = failed ? errno : 0;
    if (fclose(f) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (failed) {
        // A partly written summary is removed, so that it can't be taken for a complete one.
        OutputFiles::removeOutput(path);
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(),
                                       strerror(err ? err : EIO)));
    }
}

uint32_t GeneEditEvaluator::pieceLengthHint(uint64_t workBases) const {
    // About three pieces per thread, so that the walkers end together on amplicon panels (a few dozen targets
    // on a few kilobases each): a piece costs the reads of about a kilobase more on both sides.
    const uint64_t threads = ctx->coop ? (uint64_t)std::max(ctx->coop->thread_count(), 1) : 1;
    // With 4 threads, 120000 bases give 120000 / 12 = 10000 per piece. With 8 threads, 12000 bases
    // would give 500 and are raised to 1000. Taking at least one thread keeps the divisor above
    // zero, and the upper limit makes the result fit 32 bits.
    return (uint32_t)std::clamp<uint64_t>(workBases / (3 * threads), 1000, 1000000);
}

Algo::Engine* GeneEditEvaluator::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Nothing here refers to this object again; it exists for its constructor, which runs during
// static initialisation and ties the class to its name.
static TemplateAlgoBuilder<GeneEditEvaluator> geneEditEvaluatorBuilder("GeneEditEvaluator", "_GeneEditing");
