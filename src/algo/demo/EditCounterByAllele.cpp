/*
 * Collects the alleles that reads show at each locus of a step and writes one record per locus
 * with the distinct reads behind each allele, per sample. exec makes two passes over the reads:
 * aligned blocks fill table_ through show, then soft clips are matched against the alleles found.
 * readLocus_ remembers which allele a read shows at a locus, and writeLocus turns this into a
 * support matrix with one row per read of reads_. annotateEditReads walks the same list, so list
 * and rows must keep one order. Allele keys point into refBases and the reads' bases and serve
 * within one exec call.
 */
#include "algo/demo/EditCounterByAllele.h"
#include "algo/demo/EditCounterByTarget.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/OptionTable.h"
#include "algo/annotator/Annotator.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"
#include "base/StringUtil.h"

namespace {

// The constructor's switch goes by the position in this table, so adding or moving a row means
// changing its cases too.
const Option kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 6)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to consider (default: 10)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, "List of samples (default: empty to include all)"},
    {nullptr, 0, 0, nullptr},
};

const AnnotatorKey kGTKeys[] = {
    {2, "GT", "1", "String", "\"Genotype\""},
    {2, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {2, "DP", "1", "Integer", "\"Read depth\""},
    {2, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The FORMAT annotator of the edit counter: per sample and allele the distinct read hashes.
class GTAnnotator : public Annotator {
public:
    void annotate(VariantContext& record, AnnotationContext& context) const override;
    void addHeaderLines(VCFHeader& header) override;
};

void GTAnnotator::addHeaderLines(VCFHeader& header) {
    Annotator::addHeaderLines(header);
    header.addItem("ALT", "NON_REF", "Description", "\"Represents any other possible alt allele\"",
                   (const char*)nullptr);
    header.removeFormat("GQ");
    header.removeFormat("PL");
}

// The 30 bits of a read name's hash that readHash spells.
uint32_t nameHashBits(const char* name) {
    uint64_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131 + (uint64_t)(int64_t)(int8_t)*p;
    return (uint32_t)(h & 0x3fffffff);
}

// Spells five groups of six bits, the lowest group first: 65 is 1 + 1 * 64 and gives "BBAAA". Text
// order therefore differs from numeric order.
std::string hashText(uint32_t h) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(5, ' ');
    for (int k = 0; k < 5; ++k) out[(size_t)k] = kAlphabet[(h >> (6 * k)) & 63];
    return out;
}

// A context of another type leaves the record as it is.
void GTAnnotator::annotate(VariantContext& record, AnnotationContext& base) const {
    if (auto* ctx = dynamic_cast<EditAnnotationContext*>(&base)) annotateEditReads(*this, record, *ctx);
}

AlgoSpecificAnnotatorBuilder<GTAnnotator, EditCounterByAllele> gtAnnotatorBuilder(kGTKeys);

// Base letters are printable, so a single byte below 32 can stand for the marker without clashing
// with a real alt. The length is tested first because a deletion's alt is null.
bool isNonRef(const char* alt, int altLen) { return altLen == 1 && (unsigned char)alt[0] < 32; }

// When one text is a prefix of the other, the shorter sorts first. memcmp is skipped for a length
// of 0, where the pointer may be null.
int compareBytes(const char* a, int an, const char* b, int bn) {
    const int m = std::min(an, bn);
    int c = m > 0 ? memcmp(a, b, (size_t)m) : 0;
    if (c != 0) return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

}  // namespace

std::string readHash(const char* name) { return hashText(nameHashBits(name)); }
uint32_t readHashBits(const char* name) { return nameHashBits(name); }
std::string readHashText(uint32_t bits) { return hashText(bits); }

// Each pileup read goes to the ALT sets it supports or, failing that, to the REF set if it lies
// near the locus: at pos 100, reads with pos up to 101 and end from 100 on count. Equal name
// hashes count once per set, so two mates showing the same allele add one.
void annotateEditReads(const Annotator& an, VariantContext& record, EditAnnotationContext& context) {
    EditAnnotationContext* ctx = &context;
    if (!ctx->pileup || !ctx->samples || !ctx->sampleIndex) return;
    const size_t S = ctx->samples->size();
    const int A = ctx->numAlleles();
    // Distinct hashes per (sample, allele): collected as numbers, sorted and made unique once.
    std::vector<std::vector<uint32_t>> sets(S * (size_t)A);
    size_t row = 0;
    for (const Read* r : *ctx->pileup) {
        // The row advances for skipped reads too, since support has a row for every read of the
        // pileup.
        const size_t k = row++;
        const int sn = readSampleNumber(r);
        if (sn < 0 || (size_t)sn >= ctx->sampleIndex->size()) continue;
        const int column = (*ctx->sampleIndex)[(size_t)sn];
        if (column < 0) continue;
        // Without a matrix of the right width m is null; no read then supports an ALT and the rest
        // of the loop treats each as a REF candidate.
        const double* m = ctx->support && ctx->supportColumns == A ? ctx->support + k * (size_t)A : nullptr;
        bool supports = false;
        for (int j = 1; m && j < A; ++j) supports = supports || m[j] > 0;
        // A read that supports an ALT counts for it wherever it lies: a leading clip explained by a deletion
        // supports the deletion's anchor from beyond it. The position test only limits the REF count.
        if (!supports && ((uint64_t)ctx->pos + 1 < r->pos || ctx->pos > r->end)) continue;
        const uint32_t h = nameHashBits(r->name ? r->name : "");
        std::vector<uint32_t>* sample = &sets[(size_t)column * (size_t)A];
        if (!supports) {
            sample[0].push_back(h);
            continue;
        }
        for (int j = 1; j < A; ++j)
            if (m[j] > 0) sample[j].push_back(h);
    }
    std::vector<std::string> texts;
    for (size_t s = 0; s < S; ++s) {
        const std::string& sample = (*ctx->samples)[s];
        int dp = 0;
        for (int j = 0; j < A; ++j) {
            // Sets lie sample by sample with A alleles each, REF first: with A = 3, sample 2 and
            // allele 1 use index 7.
            std::vector<uint32_t>& set = sets[s * (size_t)A + (size_t)j];
            std::sort(set.begin(), set.end());
            set.erase(std::unique(set.begin(), set.end()), set.end());
            an.setFormat(record, sample, "AD", "%d", (int)set.size());
            dp += (int)set.size();
            if (j >= 1) {
                texts.clear();
                for (uint32_t h : set) texts.push_back(hashText(h));
                // Sorting by number above served to drop repeats; the output order is that of the
                // texts, which differs.
                std::sort(texts.begin(), texts.end());
                std::string joined;
                for (const std::string& t : texts) {
                    if (!joined.empty()) joined += '|';
                    joined += t;
                }
                // An allele no read of the sample shows: the missing value, since an empty value is not VCF.
                an.setFormat(record, sample, "ReadHash", "%s", joined.empty() ? "." : joined.c_str());
            }
        }
        // DP is the sum of the AD counts, so a name found in two allele sets of the sample is
        // counted in both.
        an.setFormat(record, sample, "DP", "%d", dp);
        an.setFormat(record, sample, "GT", "%s", "./.");
    }
}



// The id takes no part in the order, so show can look an allele up before it has one. This order
// also decides the order of the ALTs in a record and which allele a clip tries first.
bool EditCounterByAllele::Engine::KeyLess::operator()(const AlleleKey& a, const AlleleKey& b) const {
    int c = compareBytes(a.ref, a.refLen, b.ref, b.refLen);
    if (c != 0) return c < 0;
    return compareBytes(a.alt, a.altLen, b.alt, b.altLen) < 0;
}

EditCounterByAllele::EditCounterByAllele(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    addCommandLineHeader(argc, argv);
    OptionTable table(kOptions);
    if (ctx.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        fprintf(stderr,
                "  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] output.vcf[.gz]\n\n",
                name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    std::vector<std::string> requested;
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const char* v = optarg;
        switch (index) {
            case 0: param.minBaseQual = parseEditQuality(name, "min_base_qual", v); break;
            case 1: param.minMapQual = parseEditQuality(name, "min_map_qual", v); break;
            case 2: param.readFlagMask = parseReadFlagMask(param.readFlagMask, v, param.fixedFlagBits); break;
            case 3:
                for (std::string& s : splitKeepEmpty(v, ',')) requested.push_back(std::move(s));
                break;
            default: throw InvalidArgument(name + ": invalid option");
        }
    }
    // Exactly one argument may remain after the options, the output path.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    if (!requested.empty()) selectSamples(requested);
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // Keys set up before this point are dropped, which leaves the four FORMAT keys added below.
    infoKeys.clear();
    formatKeys.clear();
    for (const char* k : {"GT", "AD", "DP", "ReadHash"}) addFormatAnnotation(k);
}

Algo::Engine* EditCounterByAllele::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// One piece is 1/128 of the work within fixed limits: 64,000,000 bases give 500,000, anything
// below 640,000 gives 5000, anything above 128,000,000 gives 1,000,000.
uint32_t EditCounterByAllele::pieceLengthHint(uint64_t workBases) const {
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 5000, 1000000);
}

// param_ borrows the algorithm's parameters, so the algorithm must outlive its engines.
EditCounterByAllele::Engine::Engine(const AlgoContext& ctx, EditCounterByAllele& algo)
    : VariantCallAlgo::Engine(ctx, algo), param_(&algo.param) {
    genotypes_.resize(samples->size());
}

void EditCounterByAllele::Engine::init() {
    VariantCallAlgo::Engine::init();
    // A step reads up to max_event_len past its end: a read that starts right after the step can hold the
    // leading clip of a locus inside it, and a deletion anchored inside it can reach that far.
    end = ctx->shard.end + (Locus)param_->maxEventLen;
}

// Records that a read shows an allele at a locus. An id is given at an allele's first sight and
// runs on across all loci of the step, so it can index a flat array in writeLocus. The key keeps
// the pointers it is given, not copies of the bases.
void EditCounterByAllele::Engine::show(uint64_t read, uint32_t locus, const char* ref, int refLen, const char* alt,
                                       int altLen) {
    LocusAlleles& alleles = table_[locus];
    AlleleKey key{ref, refLen, alt, altLen, 0};
    auto f = alleles.find(key);
    int id;
    if (f == alleles.end()) {
        key.id = id = nextId_++;
        alleles.emplace(key, 1);
    } else {
        id = f->first.id;
        f->second += 1;
    }
    // Read and locus share one number: with span_ 1000 and stepStart_ 5000, read 3 at locus 5007
    // gives 3007, which exec splits again by / and %. The locus must lie inside the step or it
    // would run into another read's range. A later allele of the same read and locus, such as an
    // insertion after a mismatch on its anchor base, replaces the earlier one.
    readLocus_[read * span_ + (locus - stepStart_)] = id;
}

void EditCounterByAllele::Engine::exec(Locus b, Locus c) {
    static TimerStats* const fetchRefTimer = getTimer("fetch_ref");
    static TimerStats* const fetchTimer = getTimer("fetch");
    // Set ahead of the early returns, so a step without reference or length moves on as well.
    start = c;
    if (c <= b) return;
    const Params& P = *param_;
    int n;
    {
        ScopedTimer t(fetchRefTimer);
        // Leading clips are compared with reference bases left of a deletion, hence the margin
        // before b. Near the contig start it stops at 0, as the unsigned difference would wrap.
        refStart = b >= (Locus)P.minClipLen ? b - (Locus)P.minClipLen : 0;
        refEnd = c + (Locus)P.maxEventLen;
        refBases.resize(refEnd - refStart);
        n = ctx->reference->fetch(ctx->shard.contig, refStart, refEnd, refBases.data());
    }
    if (n <= 0) return;
    // The fetch may give fewer bases than asked for; from here on refEnd marks what is really
    // there, and the step ends no later than that.
    refEnd = refStart + (Locus)n;
    const Locus e = std::min(c, refEnd);
    if (e <= b) return;
    stepStart_ = b;
    span_ = e - b;
    const char* refw = refBases.data();
    // These pointers go into the allele keys, so refBases must not be resized or refilled until
    // the step's records are written.
    auto refAt = [&](int64_t p) { return refw + (p - (int64_t)refStart); };

    reads_.clear();
    {
        ScopedTimer t(fetchTimer);
        if (ctx->reads) ctx->reads->getReads(b, refEnd, P.readFlagMask, reads_);
        for (auto it = reads_.begin(); it != reads_.end();) {
            const int sn = readSampleNumber(*it);
            const bool keep = sn >= 0 && (size_t)sn < sampleIndex->size() && (*sampleIndex)[(size_t)sn] >= 0 &&
                              (*it)->mapq >= P.minMapQual;
            it = keep ? std::next(it) : reads_.erase(it);
        }
    }
    // An indexable copy of reads_ in the same order. The index i used below becomes the support
    // row, so reads_ must not change after this.
    readVec_.assign(reads_.begin(), reads_.end());
    table_.clear();
    readLocus_.clear();
    nextId_ = 0;

    // Fragment bounds: bases sequenced beyond the fragment (adapter read-through) are not evidence.
    std::vector<uint32_t> fragStart(readVec_.size(), 0), fragEnd(readVec_.size(), UINT32_MAX);
    for (size_t i = 0; i < readVec_.size(); ++i) {
        const Read* r = readVec_[i];
        const bool paired = (r->flag & 1) && !(r->flag & 4) && !(r->flag & 8);
        const bool opposite = ((r->flag & 0x10) != 0) != ((r->flag & 0x20) != 0);
        if (!paired || !opposite || r->isize == 0) continue;
        // A reverse read is bounded on the left by its mate's start, a forward read on the right
        // by its own start plus the fragment length: pos 100 with isize 150 gives 250. Reads that
        // fail these tests keep 0 and UINT32_MAX, which bound nothing.
        if (r->flag & 0x10) {
            if ((uint64_t)r->mpos + 1 < r->end) fragStart[i] = r->mpos;
        } else if ((int64_t)r->mpos + (int64_t)r->isize >= (int64_t)r->pos) {
            fragEnd[i] = (uint32_t)std::min<int64_t>((int64_t)r->pos + std::llabs((long long)r->isize), UINT32_MAX);
        }
    }

    // Aligned evidence.
    static const char kNonRef = (char)kNonRefAlleleCode;
    for (size_t i = 0; i < readVec_.size(); ++i) {
        const Read* r = readVec_[i];
        // Reads come in position order, so all later ones start past the step too.
        if (r->pos >= e) break;
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        ReadBlock blk;
        r->initBlocks(blk, std::max<Locus>(b, fragStart[i]), std::min<Locus>(r->end, fragEnd[i]),
                      BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
        bool done = false;
        while (!done && r->nextBlock(blk)) {
            if (blk.kind == BLOCK_MATCH) {
                const Locus j0 = blk.rstart;
                if (j0 < b) continue;
                if (j0 >= e) break;
                const Locus stop = std::min<Locus>(blk.rend, e);
                int o = blk.qstart;
                for (Locus j = j0; j < stop; ++j, ++o) {
                    const char* rb = refAt(j);
                    // The quality limit applies to mismatches; insertions and deletions below are
                    // taken without it.
                    if (bases[o] != *rb && quals[o] >= P.minBaseQual) show(i, j, rb, 1, bases + o, 1);
                }
            } else {
                // An indel belongs to the base before it. The value is signed because a block
                // starting at 0 gives -1, which the next test then discards.
                const int64_t a = (int64_t)blk.rstart - 1;
                if (a < (int64_t)b) continue;
                if (a >= (int64_t)e) break;
                if (blk.kind == BLOCK_INS) {
                    // No reference base is replaced, yet the key still carries a pointer to the
                    // place, with length 0.
                    show(i, (uint32_t)a, refAt(a + 1), 0, bases + blk.qstart, blk.qend - blk.qstart);
                } else {
                    // A deletion longer than maxEventLen or running past the fetched reference is
                    // shown as the marker over one base, so writeLocus never needs reference bases
                    // that were not fetched.
                    const int L = (int)(blk.rend - blk.rstart + blk.cutEnd);
                    if (L <= P.maxEventLen && a + 1 + L <= (int64_t)refEnd)
                        show(i, (uint32_t)a, refAt(a + 1), L, nullptr, 0);
                    else
                        show(i, (uint32_t)a, refAt(a + 1), 1, &kNonRef, 1);
                }
            }
        }
        (void)done;
    }

    // Soft-clip evidence: a clip that an observed allele explains supports it, any other is <NON_REF>.
    for (size_t i = 0; i < readVec_.size(); ++i) {
        // This pass has to follow the whole aligned pass, because a clip may be explained by an
        // allele that a later read shows. It does not stop at reads starting at e: with e = 200, a
        // leading clip of a read at 200 belongs to locus 199.
        const Read* r = readVec_[i];
        const char* bases = r->getBases();
        ReadBlock blk;
        r->initBlocks(blk, r->pos, r->end, BLOCK_SOFTCLIP);
        while (r->nextBlock(blk)) {
            const int nclip = blk.qend - blk.qstart;
            const bool before = blk.prevKind != 0 && blk.prevKind != BLOCK_SOFTCLIP;
            const bool after = blk.nextKind != 0 && blk.nextKind != BLOCK_SOFTCLIP;
            // With no other kind of block on either side there is no aligned base to tie the clip
            // to.
            if (!before && !after) break;
            const int64_t a = (int64_t)blk.rstart - 1;
            if (a < (int64_t)b) continue;
            if (a >= (int64_t)e) break;
            if (nclip < P.minClipLen) continue;
            const char* clip = bases + blk.qstart;
            const bool trailing = before;
            // A clip at or beyond the fragment's bound is read-through and says nothing about the
            // locus, so it does not become a marker allele either.
            if (trailing && fragEnd[i] != UINT32_MAX && r->end >= fragEnd[i]) continue;
            if (!trailing && r->pos <= fragStart[i]) continue;
            const AlleleKey* got = nullptr;
            uint32_t gotLocus = (uint32_t)a;
            auto at = table_.find((uint32_t)a);
            if (trailing) {
                if (at != table_.end())
                    for (const auto& [k, cnt] : at->second) {
                        // The clip may be the beginning of a longer insertion: "ACGT" is explained
                        // by an inserted "ACGTAC". The first match in key order wins.
                        if (k.alt && !isNonRef(k.alt, k.altLen) && k.altLen >= nclip &&
                            memcmp(k.alt, clip, (size_t)nclip) == 0) {
                            got = &k;
                            break;
                        }
                        // After a deletion the clip continues with the reference behind it. With a
                        // = 99, 5 deleted bases and a clip of 10, bases 105..114 are compared, so
                        // refEnd must be at least 115.
                        if (k.refLen > 0 && (int64_t)refEnd >= a + 1 + nclip + k.refLen &&
                            memcmp(k.ref + k.refLen, clip, (size_t)nclip) == 0) {
                            got = &k;
                            break;
                        }
                    }
            } else {
                // The mirror case: a leading clip must equal the end of an insertion, not its
                // beginning.
                if (at != table_.end())
                    for (const auto& [k, cnt] : at->second)
                        if (k.alt && !isNonRef(k.alt, k.altLen) && k.altLen >= nclip &&
                            memcmp(k.alt + k.altLen - nclip, clip, (size_t)nclip) == 0) {
                            got = &k;
                            break;
                        }
                if (!got) {
                    // A deletion ending where the read starts is anchored further left, at most
                    // maxEventLen before a. Loci are tried from the left.
                    const int64_t lo = std::max<int64_t>(a - P.maxEventLen, 0);
                    for (auto w = table_.lower_bound((uint32_t)lo); w != table_.end() && (int64_t)w->first < a && !got;
                         ++w) {
                        for (const auto& [k, cnt] : w->second) {
                            const int64_t ws = (int64_t)w->first + 1;
                            // For a read at 200, a deletion anchored at 194 with 5 bases fits, as
                            // 195 + 5 = 200. A clip of 10 is then compared with bases 185..194,
                            // which must have been fetched.
                            if (ws + k.refLen == (int64_t)r->pos && ws >= (int64_t)refStart + nclip &&
                                k.ref - nclip >= refw && memcmp(k.ref - nclip, clip, (size_t)nclip) == 0) {
                                got = &k;
                                gotLocus = w->first;
                                break;
                            }
                        }
                    }
                }
            }
            if (got) {
                // The key is already in the map, so nothing is inserted and got stays valid for
                // the next line. gotLocus may lie left of a, and the read's support goes to that
                // locus.
                table_[gotLocus][*got] += 1;
                readLocus_[i * span_ + (gotLocus - b)] = got->id;
            } else {
                show(i, (uint32_t)a, refAt(a), 1, &kNonRef, 1);
            }
        }
    }

    // Records, one per locus, in locus order.
    std::vector<std::vector<std::pair<uint32_t, int>>> byLocus(span_);
    // Undoes the numbering of show: the remainder is the offset in the step, the quotient the
    // read's row.
    for (const auto& [key, id] : readLocus_) byLocus[key % span_].emplace_back((uint32_t)(key / span_), id);
    for (const auto& [locus, alleles] : table_)
        writeLocus(locus, alleles, byLocus[locus - b], (uint32_t)readVec_.size());
    // The keys point into bases that the next step replaces, so they must not outlast this one.
    table_.clear();
    readLocus_.clear();
}

void EditCounterByAllele::Engine::writeLocus(uint32_t a, const LocusAlleles& alleles,
                                             const std::vector<std::pair<uint32_t, int>>& entries, uint32_t readCount) {
    // REF has to span the longest deletion at the locus plus its anchor base; an insertion has
    // refLen 0 and leaves the minimum of 1.
    int d = 1;
    for (const auto& [k, cnt] : alleles) d = std::max(d, k.altLen == 0 ? k.refLen + 1 : k.refLen);
    if ((uint64_t)a + (uint64_t)d > refEnd) throw RuntimeError("loc + maxreflen <= refwe");
    const char* refp = refBases.data() + (a - refStart);
    Allele ref(refp, d, 1);
    altTexts_.clear();
    // Maps the step-wide allele ids to this record's columns; column 0 is REF.
    std::vector<int> altOf((size_t)nextId_, 0);
    std::vector<int> nonRefIds;
    std::vector<int> order;
    for (const auto& [k, cnt] : alleles) {
        if (k.alt && isNonRef(k.alt, k.altLen)) {
            // Marker keys can differ in their reference base, yet they all share the one column
            // added after the real ALTs.
            nonRefIds.push_back(k.id);
            continue;
        }
        std::string text;
        // Each ALT is rewritten against the common REF. For REF "ACGT", deleting the C gives
        // "AGT", inserting "TT" after the A gives "ATTCGT", and changing the A to G gives "GCGT".
        if (k.altLen == 0) {
            text.assign(refp, 1);
            text.append(refp + 1 + k.refLen, (size_t)(d - 1 - k.refLen));
        } else if (k.refLen == 0) {
            text.assign(refp, 1);
            text.append(k.alt, (size_t)k.altLen);
            text.append(refp + 1, (size_t)(d - 1));
        } else if (k.refLen < d) {
            text.assign(k.alt, (size_t)k.altLen);
            text.append(refp + k.refLen, (size_t)(d - k.refLen));
        } else {
            text.assign(k.alt, (size_t)k.altLen);
        }
        altTexts_.push_back(std::move(text));
        altOf[(size_t)k.id] = (int)altTexts_.size();
    }
    alts_.clear();
    // Data pointers are taken once altTexts_ is complete, since its growth may move the strings.
    for (const std::string& t : altTexts_) alts_.emplace_back(t.data(), (int32_t)t.size());
    if (!nonRefIds.empty()) {
        alts_.push_back(NON_REF_ALLELE);
        for (int id : nonRefIds) altOf[(size_t)id] = (int)alts_.size();
    }
    const int cols = (int)alts_.size() + 1;
    support_.assign((size_t)readCount * (size_t)cols, 0.0);
    for (const auto& [row, id] : entries) support_[(size_t)row * (size_t)cols + (size_t)altOf[(size_t)id]] = 1.0;

    EditAnnotationContext ac;
    ac.contig = ctx->shard.contig;
    ac.pos = a;
    ac.ref = &ref;
    ac.alts = &alts_;
    ac.qual = NAN;
    ac.likelihoods = &genotypes_;
    // This is the step's full read list, not just the reads over this locus; annotateEditReads
    // tests positions itself and relies on row k being the k-th read here.
    ac.pileup = &reads_;
    ac.refStart = refStart;
    ac.refEnd = refEnd;
    ac.refBases = &refBases;
    ac.samples = samples;
    ac.sampleIds = sampleIds;
    ac.sampleIndex = sampleIndex;
    ac.alleleTypes = ref.variantTypeMask(alts_);
    ac.header = header;
    ac.support = support_.data();
    ac.supportColumns = cols;
    // The site columns go in first and the annotators add to the same record, which is cleared
    // after writing because the next locus uses it again.
    ac.writeSite(record);
    for (const Annotator* an : *annotators) an->annotate(record, ac);
    writeRecord(record);
    record.clear();
}

static TemplateAlgoBuilder<EditCounterByAllele> editCounterByAlleleBuilder("EditCounterByAllele", "VariantCalling");
