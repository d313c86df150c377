/*
 * Gathers, for one target, the sets of read-name hashes behind each candidate and turns them into
 * tables, summary counts and tagged evidence reads. The pass at the end builds the sample sets and
 * the metric objects, gives each overlapping candidate to the metrics in turn, and then calls
 * done() on each. Most metrics only collect hashes in processVariant and count them in done(); the
 * listing writes its rows as the candidates arrive. Counts come from set sizes and linear merges,
 * so the sets have to be ascending and free of duplicates. The summary is filled by a metric's
 * done() and is stored only after that.
 */
#include "algo/genoediting/GERegionMetric.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

// The text serves only as the exception message and is not evaluated, so the tested expression and
// the text have to be kept in step by hand.
void metricCheck(bool ok, const char* condition) {
    if (!ok) throw RuntimeError(condition);
}

// Length of an allele in the metrics: the symbolic <NON_REF> counts as one base.
int alleleLength(const std::string& a) { return (int)a.size(); }

// An empty target takes a plain copy, so `from` itself must already be ascending and unique; the
// later merges and binary searches depend on it.
void addAll(HashSet& to, const HashSet& from) {
    if (from.empty()) return;
    if (to.empty()) {
        to = from;
        return;
    }
    to = hashSetUnion(to, from);
}

// Linear merge walk over two ascending sets. For {2,5,9} and {5,9,12} it skips 2, counts 5 and 9
// and returns 2. On unsorted input it would step past common hashes and count too few.
size_t intersectionSize(const HashSet& a, const HashSet& b) {
    size_t n = 0;
    auto i = a.begin(), j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) ++i;
        else if (*j < *i) ++j;
        else {
            ++n;
            ++i;
            ++j;
        }
    }
    return n;
}

// The hashes as text in ascending order, joined by "|"; "." when there is none.
std::string hashList(const HashSet& set) {
    if (set.empty()) return ".";
    std::vector<std::string> texts;
    texts.reserve(set.size());
    for (uint32_t h : set) texts.push_back(readHashText(h));
    std::sort(texts.begin(), texts.end());
    std::string out;
    for (const std::string& t : texts) {
        if (!out.empty()) out += '|';
        out += t;
    }
    return out;
}

// Indexed by sample slot, 0 for treatment and 1 for control; the words become part of the output
// file names.
const char* const kSampleWord[2] = {"treatment", "control"};

}  // namespace

// The <NON_REF> test comes first because that allele is stored as one code character: against a
// one-base REF the lengths are equal and it would pass for a substitution. REF "ACG" with an empty
// ALT gives 2, an empty REF with ALT "TT" gives 1.
int geneEditKind(const Variant& v) {
    if (v.isNonRef()) return 3;
    if (v.alt.size() < v.ref.size()) return 2;
    if (v.alt.size() > v.ref.size()) return 1;
    return 0;
}

// ---- files --------------------------------------------------------------------------------------------------

GEOutputFile::GEOutputFile(const std::string& algo, const std::string& path) : algo_(algo), path_(path) {
    f_ = OutputFiles::openOutput(path, "w");
    if (!f_)
        throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", algo.c_str(), path.c_str(), strerror(errno)));
}

// f_ is still set only when close() was not reached, for example when an exception unwinds the
// metric. The partial file is then closed and removed, while a file that was closed normally
// stays.
GEOutputFile::~GEOutputFile() {
    if (f_) {
        fclose(f_);
        OutputFiles::removeOutput(path_);
    }
}

// Must not be called after close(), which leaves f_ null. Output is buffered, so a full disk may
// show up only in close().
void GEOutputFile::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(f_, format, ap);
    va_end(ap);
    if (n < 0) {
        // errno is saved before fclose and removeOutput can change it. Clearing f_ keeps the
        // destructor from closing the stream a second time.
        const int err = errno;
        fclose(f_);
        f_ = nullptr;
        OutputFiles::removeOutput(path_);
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", algo_.c_str(), path_.c_str(),
                                       strerror(err ? err : EIO)));
    }
}

// A second call does nothing. Every path past the first line leaves f_ null, so the destructor no
// longer removes the file.
void GEOutputFile::close() {
    if (!f_) return;
    // fflush brings out errors of data still in the buffer, and ferror those that an earlier write
    // left on the stream.
    bool failed = fflush(f_) != 0 || ferror(f_);
    int err = failed ? errno : 0;
    // The stream is closed even after a failed flush, but its error is taken only when there was
    // none before, so the message names the first cause.
    if (fclose(f_) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    f_ = nullptr;
    if (failed) {
        OutputFiles::removeOutput(path_);
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", algo_.c_str(), path_.c_str(),
                                       strerror(err ? err : EIO)));
    }
}

// ---- variant listing ----------------------------------------------------------------------------------------

GERegionMetric_Mutations::GERegionMetric_Mutations(const IntervalList::Target& t, const std::string& p, int debug)
    : GERegionMetric(t, p), debug_(debug) {
    // Both files are created with the object, so each target gets them with a header line even
    // when no candidate is listed.
    mutations_.reset(new GEOutputFile(algo, fileName("_mutations.txt")));
    nonRef_.reset(new GEOutputFile(algo, fileName("_non_ref.txt")));
    for (GEOutputFile* f : {mutations_.get(), nonRef_.get()})
        f->printf("#CHROM\tStart\tEnd\tRef\tAlt\ttreatment_ReadHash\tcontrol_ReadHash\tregion\ttotal_reads_treatment\t"
                  "edit_reads_treatment\ttotal_reads_control\tedit_reads_control\tpvalue\tdiff_len%s",
                  debug_ ? "\tflag\n" : "\n");
}

void GERegionMetric_Mutations::processVariant(uint32_t, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                                              const HashSet*) {
    // <NON_REF> rows go to their own file. The selected sets are ignored here: the hash columns
    // show the reads that support the allele itself.
    GEOutputFile* f = v.isNonRef() ? nonRef_.get() : mutations_.get();
    const char cls = geneEditClassLetter(ci.filter);
    // Only candidates of class letter E are listed; with debug_ set every candidate is, and its
    // letter goes into the extra flag column.
    if (cls != 'E' && !debug_) return;
    const std::string ref = v.ref.empty() ? "-" : v.ref;
    const std::string alt = v.isNonRef() ? "<NON_REF>" : v.alt.empty() ? "-" : v.alt;
    // The end column is inclusive. A three-base deletion anchored at 100 has bounds 101 to 104 and
    // is printed as 101 and 103.
    f->printf("%s\t%d\t%d\t%s\t%s\t", target.contig, ci.adj_start, ci.adj_end - 1, ref.c_str(), alt.c_str());
    f->printf("%s\t%s", hashList(ci.read_hashes[0]).c_str(), hashList(ci.read_hashes[1]).c_str());
    // diff_len is ALT length minus REF length: 3 for a three-base insertion, -3 for a three-base
    // deletion and 0 for a substitution.
    f->printf("\t%s\t%d\t%d\t%d\t%d\t%.03f\t%d", target.name.c_str(), ci.depth[0], ci.alt_cnt[0], ci.depth[1],
              ci.alt_cnt[1], ci.pvalue, alleleLength(v.alt) - alleleLength(v.ref));
    if (debug_) f->printf("\t%c\n", cls);
    else f->printf("\n");
}

// Closing here rather than in the destructor lets a late write error reach the caller as an
// exception, and keeps the files from being removed.
void GERegionMetric_Mutations::done() {
    mutations_->close();
    nonRef_->close();
}

// ---- indel sizes ----------------------------------------------------------------------------------------------

void GERegionMetric_IndelSize::processVariant(uint32_t, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                                              const HashSet sel[2]) {
    // Class 0 and the uncertain class 1 are left out, so the ratios describe accepted edits only.
    if (geneEditClass(ci.filter) != 2) return;
    const int size = alleleLength(v.alt) - alleleLength(v.ref);
    // Substitutions have equal lengths and carry no indel size.
    if (size == 0) return;
    addAll(sizes_[size], sel[0]);
}

void GERegionMetric_IndelSize::done() {
    size_t total = 0;
    // The total is the sum over the sizes, so a read name with two different indel sizes counts
    // once under each. Three names at -1 and one at 2 give 75.00 and 25.00.
    for (const auto& [size, set] : sizes_) total += set.size();
    // Returning before the file is opened is what leaves a target without indels without this
    // file.
    if (total == 0) return;
    GEOutputFile f(algo, fileName("_normalized_indel_size_ratio_treatment.txt"));
    f.printf("Indel size\tNormalized ratio%%\n");
    for (const auto& [size, set] : sizes_) f.printf("%d\t%.02f\n", size, (double)set.size() * 100.0 / (double)total);
    f.close();
}

// ---- nucleotide table ---------------------------------------------------------------------------------------

GERegionMetric_Nucleotide::GERegionMetric_Nucleotide(const IntervalList::Target& t, const std::string& p,
                                                     const HashSet* sets, const std::string& refBases, bool two)
    : GERegionMetric(t, p), sets_(sets), ref_(refBases), two_(two) {
    const size_t n = t.end - t.start;
    // Shorter reference text is padded with N, so that ref_, codes_ and bases_ all have one entry
    // per target position.
    ref_.resize(n, 'N');
    codes_.resize(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const char c = (char)toupper((unsigned char)ref_[i]);
        ref_[i] = c;
        // The code is the slot of bases_ into which done() counts the reads that show no change at
        // this position.
        codes_[i] = c == 'C' ? 1 : c == 'G' ? 2 : c == 'T' ? 3 : 0;
    }
    bases_[0].resize(n);
    bases_[1].resize(n);
}

void GERegionMetric_Nucleotide::processVariant(uint32_t, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                                               const HashSet*) {
    const int kind = geneEditKind(v);
    // The table has columns for bases and for deletions only, so insertions and <NON_REF> add
    // nothing. There is no test of the filter class: a candidate of any class counts here, with
    // its raw supporting reads.
    if (kind == 3 || kind == 1) return;
    if (kind == 2) {
        // The deletion is cut to the target before indexing. With target 100 to 110 and a deletion
        // over 97 to 103, positions 100, 101 and 102 get the reads in slot 4.
        const int64_t from = std::max<int64_t>(ci.adj_start, target.start);
        const int64_t to = std::min<int64_t>(ci.adj_end, target.end);
        for (int s = 0; s < 2; ++s)
            for (int64_t p = from; p < to; ++p) addAll(bases_[s][(size_t)(p - target.start)][4], ci.read_hashes[s]);
        return;
    }
    // Only the first ALT base is used, in upper case. A letter other than A, C, G or T gives -1
    // and the candidate is skipped.
    const char b = v.alt.empty() ? 0 : (char)toupper((unsigned char)v.alt[0]);
    const int code = b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : -1;
    if (code < 0) return;
    // The start becomes an index relative to target.start, so a start outside the target must stop
    // the run rather than reach outside bases_.
    metricCheck(ci.adj_start >= (int64_t)target.start && ci.adj_start < (int64_t)target.end,
                "(vi.adj_start >= ar.start) && (vi.adj_start < ar.end)");
    for (int s = 0; s < 2; ++s) addAll(bases_[s][(size_t)(ci.adj_start - (int)target.start)][(size_t)code], ci.read_hashes[s]);
}

void GERegionMetric_Nucleotide::done() {
    for (int s = 0; s < (two_ ? 2 : 1); ++s) {
        GEOutputFile f(algo, fileName(std::string("_nucleotide_frequency_") + kSampleWord[s] + ".txt"));
        f.printf("POS\tNucleotide\tA\tG\tC\tT\t-\tA%%\tG%%\tC%%\tT%%\t-%%\n");
        const HashSet& R = sets_[s];
        for (size_t i = 0; i < bases_[s].size(); ++i) {
            const auto& sets = bases_[s][i];
            HashSet v;
            for (const HashSet& x : sets) addAll(v, x);
            // Sample reads that support no base change or deletion here count as the reference
            // base. With 10 reads over a C and 3 of them showing T, the C column gets 7 and the T
            // column 3, or 30.00%.
            const size_t rest = R.size() - intersectionSize(R, v);
            long counts[5];
            for (int k = 0; k < 5; ++k) counts[k] = (long)sets[(size_t)k].size();
            counts[codes_[i]] += (long)rest;
            long n = counts[0] + counts[1] + counts[2] + counts[3] + counts[4];
            // With no reads the divisor is 1, which prints 0.00 in place of a division by zero.
            const double factor = 100.0 / (double)(n ? n : 1);
            // The columns run A, G, C, T while the slots run A, C, G, T, hence index 2 before
            // index 1.
            f.printf("%d\t%c\t%ld\t%ld\t%ld\t%ld\t%ld\t%0.2f\t%0.2f\t%0.2f\t%0.2f\t%0.2f\n", (int)(target.start + i),
                     ref_[i], counts[0], counts[2], counts[1], counts[3], counts[4], counts[0] * factor,
                     counts[2] * factor, counts[1] * factor, counts[3] * factor, counts[4] * factor);
        }
        f.close();
    }
}

// ---- mutation frequencies and the summary -------------------------------------------------------------------

GERegionMetric_MutationFreq::GERegionMetric_MutationFreq(const IntervalList::Target& t, const std::string& p,
                                                         const HashSet* sets, TargetSummary& summary, bool two,
                                                         bool omit)
    : GERegionMetric(t, p), sets_(sets), summary_(summary), two_(two), omit_(omit) {
    loc_mut_support[0].resize(t.end - t.start);
    loc_mut_support[1].resize(t.end - t.start);
}

void GERegionMetric_MutationFreq::processVariant(uint32_t, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                                                 const HashSet sel[2]) {
    const int cls = geneEditClass(ci.filter);
    if (cls == 0) return;
    if (cls == 1) {
        // Uncertain reads are only remembered by name; done() takes them out of the unedited
        // reads, so they count as neither edited nor unedited unless an accepted edit claims them
        // too.
        for (int s = 0; s < 2; ++s) addAll(uncertain_[s], sel[s]);
        return;
    }
    const int kind = geneEditKind(v);
    if (kind == 2) {
        const int64_t from = std::max<int64_t>(ci.adj_start, target.start);
        const int64_t to = std::min<int64_t>(ci.adj_end, target.end);
        for (int s = 0; s < 2; ++s)
            for (int64_t p = from; p < to; ++p) addAll(loc_mut_support[s][(size_t)(p - target.start)][2], sel[s]);
        return;
    }
    metricCheck(ci.adj_start >= (int64_t)target.start && ci.adj_start < (int64_t)target.end,
                "(vi.adj_start >= ar.start) && (vi.adj_start < ar.end)");
    // Deletions have returned above, so the kinds left are 0, 1 and 3, and each goes to the slot
    // of its own number.
    const int slot = kind == 0 ? 0 : kind == 1 ? 1 : 3;
    for (int s = 0; s < 2; ++s) addAll(loc_mut_support[s][(size_t)(ci.adj_start - (int)target.start)][(size_t)slot], sel[s]);
}

void GERegionMetric_MutationFreq::done() {
    for (int s = 0; s < (two_ ? 2 : 1); ++s) {
        metricCheck((target.end - target.start) == loc_mut_support[s].size(),
                    "(ar.end-ar.start) == loc_mut_support[is].size()");
        const HashSet& R = sets_[s];
        // RU holds the reads that may count as unedited. With 20 reads, 4 uncertain and 5
        // modified, one of them also uncertain, RU has 16, of which 4 are modified; 12 are
        // unedited and the divisor is 5 + 12 = 17.
        const HashSet RU = hashSetMinus(R, uncertain_[s]);
        std::unique_ptr<GEOutputFile> f;
        if (!omit_) {
            f.reset(new GEOutputFile(algo, fileName(std::string("_mutations_frequency_") + kSampleWord[s] + ".txt")));
            f->printf("POS\tSubstitutions\tInsertions\tDeletions\tIndels\tModified\tSubstitutions%%\tInsertions%%\t"
                      "Deletions%%\tIndels%%\tModified%%\n");
        }
        HashSet all[4];
        for (size_t i = 0; i < loc_mut_support[s].size(); ++i) {
            const auto& k = loc_mut_support[s][i];
            // The unions over all positions feed the summary, so this loop must also run when no
            // table is written.
            for (int j = 0; j < 4; ++j) addAll(all[j], k[(size_t)j]);
            if (!f) continue;
            const HashSet indels = hashSetUnion(k[1], k[2]);
            // A position's modified set leaves out slot 3; <NON_REF> support enters only the
            // target totals below.
            const HashSet modified = hashSetUnion(k[0], indels);
            const size_t unedited = RU.size() - intersectionSize(RU, modified);
            const size_t n0 = modified.size() + unedited;
            const double factor = 100.0 / (double)(n0 ? n0 : 1);
            f->printf("%d\t%d\t%d\t%d\t%d\t%d\t", (int)(target.start + i), (int)k[0].size(), (int)k[1].size(),
                      (int)k[2].size(), (int)indels.size(), (int)modified.size());
            f->printf("%0.2f\t%0.2f\t%0.2f\t%0.2f\t%0.2f\n", k[0].size() * factor, k[1].size() * factor,
                      k[2].size() * factor, indels.size() * factor, modified.size() * factor);
        }
        if (f) f->close();
        // Totals are built from unions, not from sums of the rows: a read with edits at several
        // positions counts once.
        const HashSet indels = hashSetUnion(all[1], all[2]);
        const HashSet modWo = hashSetUnion(all[0], indels);
        const HashSet modWith = hashSetUnion(all[3], modWo);
        const size_t unedited = RU.size() - intersectionSize(RU, modWith);
        int* c = summary_.counts[s];
        // The order of the summary differs from that of the slots: deletions are entry 2 and
        // insertions entry 3. Entries 6 and 7 are the modified reads without and with <NON_REF>.
        // Without a control sample the second row is left as it was.
        c[0] = (int)(modWith.size() + unedited);
        c[1] = (int)all[0].size();
        c[2] = (int)all[2].size();
        c[3] = (int)all[1].size();
        c[4] = (int)indels.size();
        c[5] = (int)all[3].size();
        c[6] = (int)modWo.size();
        c[7] = (int)modWith.size();
    }
}

// ---- read dump ----------------------------------------------------------------------------------------------

GERegionMetric_DumpRead::GERegionMetric_DumpRead(const IntervalList::Target& t, const std::string& p,
                                                 const std::list<const Read*>* reads, HapBamWriter* writer)
    : GERegionMetric(t, p), reads_(reads), writer_(writer) {
    metricCheck(writer != nullptr, "bamWriter");
}

void GERegionMetric_DumpRead::processVariant(uint32_t, const Variant& v, const GeneEditEvaluator::CandidateInfo& ci,
                                             const HashSet sel[2]) {
    const int cls = geneEditClass(ci.filter);
    if (cls == 0) return;
    // Names of both samples share these sets, since done() looks reads up by hash alone. One name
    // can be in several kinds and in the uncertain set as well.
    HashSet& to = cls == 1 ? uncertain_ : kinds_[geneEditKind(v)];
    addAll(to, sel[0]);
    addAll(to, sel[1]);
}

void GERegionMetric_DumpRead::done() {
    static const char kLetters[4] = {'S', 'I', 'D', 'N'};
    for (int s = 0; s < 2; ++s) {
        for (const Read* r : reads_[s]) {
            bam1_t* b = bam_init();
            if (!b) throw std::bad_alloc();
            // The guard frees the record if a tag cannot be added; release() below hands it to the
            // writer's push.
            std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(b, bam_destroy);
            r->toBam(b);
            // The hash has to be made in the same way as in the pass, with an empty name for null,
            // or the searches below would miss.
            const uint32_t h = readHashBits(r->name ? r->name : "");
            std::string letters;
            for (int k = 0; k < 4; ++k)
                if (std::binary_search(kinds_[k].begin(), kinds_[k].end(), h)) letters += kLetters[k];
            // An accepted edit outranks an uncertain one, and C is left for reads found in
            // neither.
            const char cls = !letters.empty() ? 'E'
                             : std::binary_search(uncertain_.begin(), uncertain_.end(), h) ? 'U'
                                                                                            : 'C';
            // A treatment read with an edit over target t1 from 100 to 120 gets "A100_120_t1_T_E";
            // the end shown is the extended one that the pass works with.
            const std::string label = "A" + std::to_string(target.start) + "_" + std::to_string(target.end) + "_" +
                                      target.name + "_" + (s == 0 ? "T" : "C") + "_" + cls;
            // The length includes the closing NUL, which is part of a Z tag's data in BAM.
            if (bam_aux_push(b, "ZH", 'Z', (int)label.size() + 1, label.c_str()) < 0) throw std::bad_alloc();
            if (!letters.empty() && bam_aux_push(b, "ZE", 'Z', (int)letters.size() + 1, letters.c_str()) < 0)
                throw std::bad_alloc();
            writer_->push(owned.release());
        }
    }
}

// ---- the pass -----------------------------------------------------------------------------------------------

void GeneEditEvaluator::Engine::execRegion_calcMetric(const IntervalList::Target& target) {
    static TimerStats* const metricTimer = getTimer("calcMetric");
    ScopedTimer timer(metricTimer);
    const Param& P = *param;
    std::list<Read*> reads;
    fetch(target.start, target.end, reads);
    std::vector<ReadClip> clips;
    makeReadClips(target.start, target.end, (uint8_t)P.min_base_qual, reads, clips, P.read_clip_flags);
    HashSet sets[2];
    std::list<const Read*> sampleReads[2];
    for (const ReadClip& c : clips) {
        const Read* r = c.read;
        // Strict half-open overlap: a read that ends exactly at target.start does not cover the
        // target and is left out of both the sets and the dump.
        if (!(r->pos < target.end && target.start < r->end)) continue;
        const int slot = slotOf(r);
        metricCheck(slot == 0 || slot == 1, "slot == 0 || slot == 1");
        sets[slot].push_back(readHashBits(r->name ? r->name : ""));
        sampleReads[slot].push_back(r);
    }
    clips.clear();
    // Mates share a name and so a hash. Sorting and then removing repeats makes them one entry and
    // gives the ascending order that the set functions need.
    for (HashSet& s : sets) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    if (P.debug > 1) {
        RegionSpec r;
        r.contig = target.contig;
        r.start = target.start;
        r.end = target.end;
        fprintf(stderr, "execRegion_calcMetric %s sample_inregion_rnamehash(%d,%d)\n", r.toString().c_str(),
                (int)sets[0].size(), (int)sets[1].size());
    }
    TargetSummary summary;
    summary.target = target;
    summary.start = target.start;
    summary.end = target.end;

    const bool two = algo->hasMock();
    std::vector<std::unique_ptr<GERegionMetric>> metrics;
    if (!P.omit_target_specfic_metrics) {
        metrics.emplace_back(new GERegionMetric_Mutations(target, algo->output_prefix, P.debug));
        metrics.back()->algo = algo->name;
        metrics.emplace_back(new GERegionMetric_IndelSize(target, algo->output_prefix));
        metrics.back()->algo = algo->name;
        std::string ref(target.end - target.start, 'N');
        int n = ctx->reference->fetch(target.contig, target.start, target.end, ref.data());
        // A short or failed reference fetch (n below the length, or negative) leaves N in the
        // positions that were not delivered.
        for (size_t i = n > 0 ? (size_t)n : 0; i < ref.size(); ++i) ref[i] = 'N';
        metrics.emplace_back(new GERegionMetric_Nucleotide(target, algo->output_prefix, sets, ref, two));
        metrics.back()->algo = algo->name;
    }
    // This metric is made even when the per-target files are omitted, because it fills the
    // summary; the last argument suppresses only its table.
    metrics.emplace_back(new GERegionMetric_MutationFreq(target, algo->output_prefix, sets, summary, two,
                                                        P.omit_target_specfic_metrics));
    metrics.back()->algo = algo->name;
    if (evidence) {
        metrics.emplace_back(new GERegionMetric_DumpRead(target, algo->output_prefix, sampleReads, evidence.get()));
        metrics.back()->algo = algo->name;
    }

    const uint32_t M = (uint32_t)(P.region_ext + P.max_event_len);
    // A deletion anchored before the target can still reach into it, so the scan starts M loci
    // earlier. For a start below M the unsigned subtraction would wrap, so the scan begins at the
    // first candidate instead.
    auto it = M > 0 && target.start < M ? candidates.begin() : candidates.lower_bound(target.start - M);
    for (; it != candidates.end() && it->first <= target.end; ++it) {
        const uint32_t v = it->first;
        for (auto& [var, ci] : it->second) {
            if (var.isNonRef()) {
                ci.adj_start = (int)v + 1;
                ci.adj_end = (int)v + 2;
            } else {
                // Candidates are keyed by the base before an indel, so indel bounds start one
                // later. At key 100 a substitution gets 100 to 101, an insertion 101 to 102 and a
                // three-base deletion 101 to 104. The values are kept in the shared candidate but
                // depend only on key and alleles, so a second target computes the same ones.
                ci.adj_start = (int)v + (var.ref.size() != var.alt.size() ? 1 : 0);
                ci.adj_end = ci.adj_start + (var.ref.empty() ? 1 : (int)var.ref.size());
            }
            if (!((int64_t)ci.adj_start < (int64_t)target.end && (int64_t)target.start < (int64_t)ci.adj_end)) continue;
            const int cls = geneEditClass(ci.filter);
            // Of 20 control reads, more than 3 with the allele make it low, and more than 17 make
            // it high as well.
            const bool low = ci.alt_cnt[1] > 0.15 * ci.depth[1];
            const bool high = low && ci.alt_cnt[1] > 0.85 * ci.depth[1];
            if (P.debug > 9)
                fprintf(stderr, "V %d-%d %s (%d,%d) filter %d v_flag %d\n", (int)v, ci.adj_end, var.text().c_str(),
                        high, low, ci.filter, cls);
            HashSet sel[2];
            // Control-like candidates reach no metric through the selected sets.
            if (cls != 0) {
                const double afT = (double)ci.alt_cnt[0] / std::max(ci.depth[0], 1);
                const double afM = (double)ci.alt_cnt[1] / std::max(ci.depth[1], 1);
                // When the control carries the allele nearly throughout, or its share there is not
                // below that of the treatment, the allele acts as the baseline. The reads selected
                // as edited are then those of the sample without it.
                for (int s = 0; s < 2; ++s)
                    sel[s] = !high && afT > afM ? ci.read_hashes[s] : hashSetMinus(sets[s], ci.read_hashes[s]);
            }
            // Control-like candidates are passed on too, with empty selected sets: the listing and
            // the nucleotide table use the raw hashes.
            for (auto& m : metrics) m->processVariant(v, var, ci, sel);
        }
    }
    for (auto& m : metrics) m->done();
    // The metrics hold a reference to the local summary, so they go before it is moved away.
    metrics.clear();
    target_summaries.push_back(std::move(summary));
}
