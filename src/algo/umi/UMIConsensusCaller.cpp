#include "algo/umi/UMIConsensusCaller.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/umi/ConsensusAlignment.h"
#include "algo/umi/LocusStats.h"
#include "algo/umi/ObservationCollectors.h"
#include "algo/umi/RepAwareErrorModel.h"
#include "algo/umi/UMIErrorModel.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

using UMI_MODEL::BaseErrorModel;
using UMI_MODEL::IndelErrorModel;
using UMI_MODEL::kBaseCode;

ConsensusCounters ConsensusCounters::single(ConsensusStat& s) { return {&s.nobs, &s.nsub, &s.nins, &s.ndel}; }
ConsensusCounters ConsensusCounters::duplex(ConsensusStat& s) {
    return {&s.duplexNobs, &s.duplexNsub, &s.duplexNins, &s.duplexNdel};
}

int consensusPhred(double e, int cap) {
    if (!(e > 0)) return cap;
    const double v = std::nearbyint(-10.0 * std::log10(e));
    if (v >= (double)cap) return cap;
    return (int)v;
}

namespace {

// The values of consensusPhred on [2^-40, 1) without a logarithm. Its rounding edges, 10^(-(k - 0.5) / 10),
// are a factor 1.26 apart; the range is cut into 32 buckets per octave (a factor 1.022), so that a bucket holds
// at most one edge (looked for a little past its ends). The value of an error is the number of edges above it;
// errors within a millionth of an edge take the logarithm.
class PhredBuckets {
public:
    static constexpr int kPerOctave = 32, kOctaves = 40, kShift = 52 - 5;
    PhredBuckets() {
        std::vector<double> edges;
        for (int k = 1; k <= 10 * kOctaves / 3 + 2; ++k) edges.push_back(std::pow(10.0, -(k - 0.5) / 10.0));
        const uint64_t first = bitsOf(std::ldexp(1.0, -kOctaves)) >> kShift;
        for (int i = 0; i < kPerOctave * kOctaves; ++i) {
            const double lo = doubleOf((first + (uint64_t)i) << kShift);
            const double hi = doubleOf((first + (uint64_t)i + 1) << kShift);
            Bucket& b = buckets_[(size_t)i];
            for (double edge : edges) {
                if (edge >= hi) ++b.above;
                if (edge >= lo * (1 - 1e-5) && edge <= hi * (1 + 1e-5)) b.edge = edge;
            }
        }
        first_ = first;
    }
    int phred(double e, int cap) const {
        if (!(e >= kLow && e < 1)) return consensusPhred(e, cap);
        const Bucket& b = buckets_[(size_t)((bitsOf(e) >> kShift) - first_)];
        int q = b.above;
        if (b.edge > 0) {
            if (std::abs(e - b.edge) <= b.edge * 1e-6) return consensusPhred(e, cap);
            if (e < b.edge && b.edge < doubleOf(((bitsOf(e) >> kShift) + 1) << kShift)) ++q;
        }
        return q >= cap ? cap : q;
    }

private:
    struct Bucket {
        double edge = 0;  // the edge in or next to the bucket, 0 for none
        int above = 0;    // edges at or above the bucket's top
    };
    static constexpr double kLow = 0x1p-40;
    static uint64_t bitsOf(double v) {
        uint64_t u;
        memcpy(&u, &v, 8);
        return u;
    }
    static double doubleOf(uint64_t u) {
        double v;
        memcpy(&v, &u, 8);
        return v;
    }
    Bucket buckets_[kPerOctave * kOctaves];
    uint64_t first_ = 0;
};

const PhredBuckets& phredBuckets() {
    static const PhredBuckets table;
    return table;
}

// An error below which consensusPhred gives cap without a logarithm: -10 log10(e) exceeds cap - 0.5 there by
// far more than the rounding of the logarithm, so it rounds to cap or above.
double capErrorBound(int cap) { return std::pow(10.0, -(cap - 0.5) / 10.0) * (1 - 1e-6); }

// A read's bases and qualities and how many of them a shared-alignment group takes.
struct ReadBases {
    const char* bases;
    const uint8_t* quals;
    int len;
};

// Scratch state of one thread: grows with the largest group seen and is reused by every call.
struct ConsensusWorkspace {
    UMI_MODEL::AlignedDoubles like;
    size_t capacity = 0;
    std::vector<int32_t> counts;
    std::vector<UMI_CONSENSUS::AlignmentVotes> votes;
    std::vector<char> bases, bi, bd;
    std::vector<uint8_t> quals;
    UMI_MODEL::ClipPairs clips;
    UMI_CONSENSUS::InsertionTable insertionVotes;
    UMI_CONSENSUS::InsertionSet insertions;
    std::vector<uint8_t> states;
    std::vector<uint32_t> cigar;
    std::vector<double> indelRows;
    std::vector<int32_t> indelCounts;
    std::vector<ReadBases> readBases;
    std::vector<UMI_MODEL::Observation> column;
    std::vector<uint8_t> sameColumn;
    std::vector<uint8_t> indelRepeats;

    double* doubles(size_t n) {
        if (n > capacity) {
            like = UMI_MODEL::allocateDoubles(n);
            capacity = n;
        }
        return like.get();
    }
};

// For the reads of a shared alignment: marks in differs[i] (a byte per column) the columns of the first
// min(len) where some read's base or quality is not the first read's, and returns that min(len) (0 for no
// reads). Columns past it are left to the caller's read-by-read loop.
int sameColumns(const ReadBases* rb, size_t k, std::vector<uint8_t>& differs) {
    if (k == 0) return 0;
    int n = rb[0].len;
    for (size_t j = 1; j < k; ++j) n = std::min(n, rb[j].len);
    n = std::max(n, 0);
    differs.resize((size_t)n);
    uint8_t* const d = differs.data();
    const char* const b0 = rb[0].bases;
    const uint8_t* const q0 = rb[0].quals;
    // Eight columns at a time, without branches: qualities differ between reads at most columns, so a word
    // that differs is the common case. A byte of z is nonzero where base or quality differs; the sum below
    // sets its high bit then (no carry leaves a byte), and the marks come out as ones in those bytes.
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full, kOnes = 0x0101010101010101ull;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, u, marks = 0;
        memcpy(&x, b0 + i, 8);
        memcpy(&u, q0 + i, 8);
        for (size_t j = 1; j < k; ++j) {
            uint64_t y, v;
            memcpy(&y, rb[j].bases + i, 8);
            memcpy(&v, rb[j].quals + i, 8);
            const uint64_t z = (x ^ y) | (u ^ v);
            marks |= ((((z & kLow7) + kLow7) | z) >> 7) & kOnes;
        }
        memcpy(d + i, &marks, 8);
    }
    for (; i < n; ++i) {
        uint8_t mark = 0;
        for (size_t j = 1; j < k; ++j) mark |= (uint8_t)(b0[i] != rb[j].bases[i] || q0[i] != rb[j].quals[i]);
        d[i] = mark;
    }
    return n;
}

ConsensusWorkspace& workspace() {
    static thread_local ConsensusWorkspace w;
    return w;
}

bool debugBiBd() {
    static const bool on = getenv("debug_bibd") != nullptr;
    return on;
}

bool skipOverlapConsensus() {
    static const bool on = getenv("skip_overlap_consensus") != nullptr;
    return on;
}

int readflagOf(const Read* r) { return r->flag & 0x40 ? 1 : r->flag & 0x80 ? 2 : 0; }

const Read* representative(const std::vector<Read*>& reads) {
    for (const Read* r : reads)
        if (r->flag & 0x40) return r;
    return reads.front();
}

const bam1_t* rawOf(const Read* r) {
    const BAMRead* b = dynamic_cast<const BAMRead*>(r);
    return b ? &b->bam : nullptr;
}

// A record with the representative's fields, the given alignment, bases and qualities, and its aux data;
// BI and BD replaced when given.
bam1_t* buildRecord(const std::string& name, const Read& rep, int32_t pos, int32_t end, uint8_t mapq, int nCigar,
                    const uint32_t* cigar, int L, const char* seq, const uint8_t* qual, const std::vector<char>* bi,
                    const std::vector<char>* bd) {
    const bam1_t* raw = rawOf(&rep);
    const uint8_t* aux = nullptr;
    int auxLen = 0;
    if (raw) {
        aux = bam_get_aux(raw);
        auxLen = (int)(raw->data_len - (aux - raw->data));
    }
    const bool putBi = bi && !bi->empty(), putBd = bd && !bd->empty();
    bam1_t* b = takeOutputRecord();
    const int nameLen = (int)std::min<size_t>(name.size(), 254);
    if ((putBi || putBd) && !(raw && (bam_aux_find(raw, "BI") || bam_aux_find(raw, "BD")))) {
        // Neither text is in the representative's fields, so both go at their end: the record is built with
        // them in one go, not grown for each.
        static thread_local std::vector<uint8_t> fields;
        fields.assign(aux, aux + auxLen);
        auto append = [](const char* tag, const std::vector<char>& text) {
            fields.insert(fields.end(), {(uint8_t)tag[0], (uint8_t)tag[1], (uint8_t)'Z'});
            fields.insert(fields.end(), text.data(), text.data() + strlen(text.data()) + 1);
        };
        if (putBi) append("BI", *bi);
        if (putBd) append("BD", *bd);
        bam_build(b, name.data(), nameLen, rep.flag, rep.tid, pos, end, mapq, nCigar, cigar, rep.mtid,
                  (int32_t)rep.mpos, rep.isize, L, seq, qual, (int)fields.size(), fields.data());
        return b;
    }
    bam_build(b, name.data(), nameLen, rep.flag, rep.tid, pos, end, mapq, nCigar, cigar, rep.mtid, (int32_t)rep.mpos,
              rep.isize, L, seq, qual, auxLen, aux);
    if (putBi) bam_aux_put(b, "BI", 'Z', (int)strlen(bi->data()) + 1, bi->data());
    if (putBd) bam_aux_put(b, "BD", 'Z', (int)strlen(bd->data()) + 1, bd->data());
    return b;
}

void printDebugBiBd(const std::string& name, const std::vector<uint32_t>& cigar, int L, const std::vector<char>& bi,
                    const std::vector<char>& bd) {
    std::string text = "output " + name + " ";
    if (cigar.empty()) text += "*";
    for (uint32_t w : cigar) text += std::to_string(w >> 4) + cigarLetters[w & 0xf];
    text += "\n";
    for (int i = 0; i < L; ++i) text += (char)('0' + i % 10);
    text += "\n";
    text += bi.data();
    text += "\n";
    text += bd.data();
    text += "\n";
    fputs(text.c_str(), stderr);
}

}  // namespace

int consensusPhredTabled(double e, int cap) { return phredBuckets().phred(e, cap); }

// ---- construction --------------------------------------------------------------------------------------------

UMIConsensusCaller::UMIConsensusCaller(const UMIParam* p, UMI_MODEL::UMIErrorModel* baseModel,
                                       UMI_MODEL::UMIErrorModel* indelModel)
    : param(p), base_model(baseModel), indel_model(indelModel) {
    default_model = new UMI_MODEL::SimpleBaseErrorModelWithLookupTable;
    // The single-read vectors (the quality table below reads them); the pairs' come with the model's first use.
    default_model->init(false, std::pow(10.0, -p->post_umi_error_rate / 10.0));
    base_qual_cap = std::min(93, p->pre_umi_error_rate);
    ins_qual_cap = std::min(93, p->ins_error_qual);
    del_qual_cap = std::min(93, p->del_error_qual);
    if (base_model)
        for (int flag = 0; flag < 3; ++flag)
            if (const auto* m = dynamic_cast<const BaseErrorModel*>(base_model->getErrorModel(1, flag))) addTable(m);
    addTable(default_model);
}

UMIConsensusCaller::~UMIConsensusCaller() { delete default_model; }

void UMIConsensusCaller::addTable(const BaseErrorModel* model) {
    if (bq_tables.data.count(model)) return;
    std::unique_ptr<uint8_t[]> table(new uint8_t[256]);
    for (int q = 0; q < 256; ++q) {
        const double p = model->lookupSingle(0, q)[0];
        table[q] = (uint8_t)consensusPhred(1.0 - p, base_qual_cap);
    }
    bq_tables.data[model] = std::move(table);
}

void UMIConsensusCaller::BQLookupMap::lookup(const BaseErrorModel* model, const uint8_t* raw, uint8_t* out,
                                             int n) const {
    const uint8_t* table = data.at(model).get();
    for (int i = 0; i < n; ++i) out[i] = table[raw[i]];
}

const BaseErrorModel* UMIConsensusCaller::groupBaseModel(int n, int readflag) const {
    if (base_model)
        if (const auto* m = dynamic_cast<const BaseErrorModel*>(base_model->getErrorModel(n, readflag))) return m;
    // The same rate and single-read vectors: only the pair vectors are added.
    std::call_once(default_pairs_built, [this] { default_model->init(true, default_model->errorRate); });
    return default_model;
}

const IndelErrorModel* UMIConsensusCaller::groupIndelModel(int n, int readflag) const {
    if (!indel_model) return nullptr;
    return dynamic_cast<const IndelErrorModel*>(indel_model->getErrorModel(n, readflag));
}

// ---- calling -------------------------------------------------------------------------------------------------

int UMIConsensusCaller::callConsensus(const std::string& name, const std::pair<int64_t, int64_t>& range,
                                      const std::vector<Read*>& reads,
                                      const std::vector<ConsensusLikelihoods*>* priors, std::deque<bam1_t*>& out,
                                      ConsensusCounters counts, ConsensusLikelihoods* likelihoods) const {
    if (reads.empty()) return 0;
    if (priors) return statePath(name, range, reads, priors, out, counts, likelihoods);
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const Read* r : reads) {
        int lead = 0, trail = 0;
        r->getSoftClips(lead, trail);
        lo = std::min(lo, (int64_t)r->pos - lead);
        hi = std::max(hi, (int64_t)r->end + trail);
    }
    if ((range.first != INT64_MIN && lo < range.first) || (range.second != INT64_MAX && hi > range.second))
        return statePath(name, range, reads, priors, out, counts, likelihoods);
    if (reads.size() >= 2 && reads[0]->name && reads[1]->name && strcmp(reads[0]->name, reads[1]->name) == 0)
        return statePath(name, range, reads, priors, out, counts, likelihoods);
    if ((representative(reads)->flag & 4) || reads.size() == 1)
        return copyPath(name, reads, out, counts, likelihoods);
    auto sameAlignment = [](const Read* a, const Read* b) {
        if (getFivePrimePos(a, 1) != getFivePrimePos(b, 1)) return false;
        auto strip = [](const Read* r, int& i, int& j) {
            i = 0;
            j = r->n_cigar;
            while (i < j && cigar_op(r->cigar[i]) == BAM_CHARD_CLIP) ++i;
            while (j > i && cigar_op(r->cigar[j - 1]) == BAM_CHARD_CLIP) --j;
        };
        int ai, aj, bi, bj;
        strip(a, ai, aj);
        strip(b, bi, bj);
        return aj - ai == bj - bi && std::equal(a->cigar + ai, a->cigar + aj, b->cigar + bi);
    };
    for (size_t i = 1; i < reads.size(); ++i)
        if (!sameAlignment(reads[0], reads[i])) return statePath(name, range, reads, priors, out, counts, likelihoods);
    return sharedPath(name, reads, out, counts, likelihoods);
}

int UMIConsensusCaller::copyPath(const std::string& name, const std::vector<Read*>& reads, std::deque<bam1_t*>& out,
                                 ConsensusCounters counts, ConsensusLikelihoods* likelihoods) const {
    ConsensusWorkspace& w = workspace();
    w.bi.clear();
    w.bd.clear();
    const Read& rep = *representative(reads);
    const int len = rep.len;
    const char* bases = rep.getBases();
    const uint8_t* raw = rep.getQuals();
    w.quals.assign((size_t)len, 0);
    if (raw && len > 0) w.quals.assign(raw, raw + len);
    if (!(rep.flag & 4)) {
        const int flag = readflagOf(reads.front());
        const BaseErrorModel* model = groupBaseModel(1, flag);
        if (raw && len > 0) bq_tables.lookup(model, raw, w.quals.data(), len);
        if (likelihoods) likelihoods->base.assign((size_t)len * 4, 1.0);
        for (int i = 0; i < len; ++i) {
            const int code = bases ? kBaseCode[(uint8_t)bases[i]] : 4;
            if (code > 3) {
                w.quals[(size_t)i] = raw ? raw[i] : 0;
                continue;
            }
            if (likelihoods) {
                const double* row = model->lookupSingle(code, raw ? raw[i] : 0);
                std::copy(row, row + 4, likelihoods->base.begin() + (ptrdiff_t)i * 4);
            }
        }
        if (const IndelErrorModel* indel = groupIndelModel(1, flag)) {
            if (len > 0) {
                callIndelQuals(*indel, nullptr, nullptr, len, w.bi, w.bd, counts);
                if (likelihoods) {
                    likelihoods->indel.resize((size_t)indel->dim * (size_t)len);
                    for (int i = 0; i < len; ++i)
                        std::copy(indel->lengthProbs(), indel->lengthProbs() + indel->dim,
                                  likelihoods->indel.begin() + (ptrdiff_t)i * indel->dim);
                }
            } else if (likelihoods) {
                likelihoods->indel.clear();
            }
        }
    }
    std::string seq(bases ? bases : "", bases ? (size_t)len : 0);
    out.push_back(buildRecord(name, rep, (int32_t)rep.pos, (int32_t)rep.end, rep.mapq, rep.n_cigar, rep.cigar, len,
                              bases ? seq.c_str() : nullptr, raw ? w.quals.data() : nullptr, &w.bi, &w.bd));
    return 1;
}

int UMIConsensusCaller::sharedPath(const std::string& name, const std::vector<Read*>& reads,
                                   std::deque<bam1_t*>& out, ConsensusCounters counts,
                                   ConsensusLikelihoods* likelihoods) const {
    ConsensusWorkspace& w = workspace();
    w.bi.clear();
    w.bd.clear();
    const Read& rep = *representative(reads);
    const int n = (int)reads.size();
    const int flag = readflagOf(reads.front());
    uint8_t mapq = 0;
    for (const Read* r : reads) mapq = std::max(mapq, r->mapq);
    const int L = rep.len;
    double* like = w.doubles((size_t)std::max(L, 1) * 4);
    UMI_MODEL::fillLanes(like, (size_t)L * 4, 1.0);
    w.counts.assign((size_t)L * 4, 0);
    UMI_MODEL::RepAwareErrorModel context;
    context.baseModel = groupBaseModel(n, flag);
    context.dim = 4;
    context.initContext(0, L, nullptr);
    // The reads share one alignment: read offset i is consensus position i.
    // In locals: the observation stores (bytes) would make the compiler reload them at every base.
    const int minQual = param->min_base_qual;
    int32_t* const tally = w.counts.data();
    UMI_MODEL::PairFold fold;
    if (context.baseModel && context.baseModel->foldsObservations(&fold)) {
        // A model that folds a position's observations: column by column, each column's run (or list) applied
        // as soon as its reads are read.
        w.readBases.clear();
        for (const Read* r : reads) {
            const char* b = r->getBases();
            const uint8_t* q = r->getQuals();
            if (b && q) w.readBases.push_back({b, q, std::min(L, r->len)});
        }
        const ReadBases* const rb = w.readBases.data();
        const size_t k = w.readBases.size();
        const UMI_MODEL::ErrorModel* model = context.baseModel;
        std::vector<UMI_MODEL::Observation>& column = w.column;
        // Columns where every read shows the first read's base and quality, found a word at a time: such a
        // column is one run of the first read's observation (or none), and the loop below skips its reads.
        const int same = sameColumns(rb, k, w.sameColumn);
        const uint8_t* const differs = w.sameColumn.data();
        // Such columns start from ones and take one run of k: the columns of one base and quality come out
        // equal, so each base keeps the last one's likelihoods (a quality of 256 for none yet).
        int lastQual[4] = {256, 256, 256, 256};
        const double* lastLike[4] = {nullptr, nullptr, nullptr, nullptr};
        for (int i = 0; i < L; ++i) {
            if (i < same && !differs[i]) {
                const int code = kBaseCode[(uint8_t)rb[0].bases[i]];
                const uint8_t qual = rb[0].quals[i];
                if (code > 3 || qual < minQual) continue;
                tally[(size_t)i * 4 + (size_t)code] = (int32_t)k;
                double* const at = like + (size_t)i * 4;
                if (lastQual[code] == qual) {
                    memcpy(at, lastLike[code], 4 * sizeof(double));
                    continue;
                }
                model->applyRun(UMI_MODEL::Observation{(int8_t)code, qual}, (int)k, at);
                lastQual[code] = qual;
                lastLike[code] = at;
                continue;
            }
            // The four tallies as 32-bit halves of two registers: counters in memory, incremented base after
            // base, made each increment wait for the store of the last.
            uint64_t low = 0, high = 0;  // codes 0 and 1, codes 2 and 3
            auto tallied = [&](int code) __attribute__((always_inline)) {
                const uint64_t one = (uint64_t)1 << (32 * (code & 1));
                low += code < 2 ? one : 0;
                high += code < 2 ? 0 : one;
            };
            // The agreeing observations first, in a loop of few live values; a column that disagrees is listed
            // from its first differing observation on.
            int count = 0;
            UMI_MODEL::Observation run{0, 0};
            size_t j = 0;
            int code = 0;
            uint8_t qual = 0;
            for (; j < k; ++j) {
                if (i >= rb[j].len) continue;
                code = kBaseCode[(uint8_t)rb[j].bases[i]];
                qual = rb[j].quals[i];
                if (code > 3 || qual < minQual) continue;
                tallied(code);
                if (count > 0 && (code != run.value || qual != run.qual)) break;
                run = UMI_MODEL::Observation{(int8_t)code, qual};
                ++count;
            }
            const bool listed = j < k;
            if (listed) {
                column.assign((size_t)count, run);
                column.push_back(UMI_MODEL::Observation{(int8_t)code, qual});
                ++count;
                for (++j; j < k; ++j) {
                    if (i >= rb[j].len) continue;
                    code = kBaseCode[(uint8_t)rb[j].bases[i]];
                    qual = rb[j].quals[i];
                    if (code > 3 || qual < minQual) continue;
                    tallied(code);
                    column.push_back(UMI_MODEL::Observation{(int8_t)code, qual});
                    ++count;
                }
            }
            int32_t* const tallyAt = tally + (size_t)i * 4;
            tallyAt[0] = (int32_t)(uint32_t)low;
            tallyAt[1] = (int32_t)(low >> 32);
            tallyAt[2] = (int32_t)(uint32_t)high;
            tallyAt[3] = (int32_t)(high >> 32);
            if (!count) continue;
            if (listed)
                model->apply(&column, nullptr, like + (size_t)i * 4);
            else
                model->applyRun(run, count, like + (size_t)i * 4);
        }
    } else {
        static thread_local UMI_MODEL::ReadGroupObservations obs;
        obs.reset(rep.tid, L);
        UMI_MODEL::addReadGroupBases(obs, reads, L, minQual, tally);
        obs.apply(context, like, nullptr);
    }
    callBases(like, w.counts.data(), L, (double)(n - 1) / n, w.bases, w.quals, counts);
    if (likelihoods) likelihoods->base.assign(like, like + (size_t)L * 4);
    const IndelErrorModel* indel = groupIndelModel(n, flag);
    if (indel && L > 0) {
        // Every position has the same row (the group's prior, all reads showing no indel), so one position is
        // called and its qualities repeated: the rows of a shared alignment give no indel counts.
        const int D = indel->dim, c = indel->L;
        if (w.indelRows.size() < (size_t)2 * D) w.indelRows.resize((size_t)2 * D);
        UMI_MODEL::fillLanes(w.indelRows.data(), (size_t)2 * D, 0.0);
        indel->groupPrior(n, w.indelRows.data());
        std::copy(w.indelRows.begin(), w.indelRows.begin() + D, w.indelRows.begin() + D);
        w.indelCounts.assign((size_t)2 * D, 0);
        w.indelCounts[(size_t)D + (size_t)c] = n;
        callIndelQuals(*indel, w.indelRows.data() + D, w.indelCounts.data() + D, 1, w.bi, w.bd, counts);
        const char bi = w.bi[0], bd = w.bd[0];
        w.bi.assign((size_t)L + 1, bi);
        w.bd.assign((size_t)L + 1, bd);
        w.bi[(size_t)L] = w.bd[(size_t)L] = 0;
        if (likelihoods) {
            likelihoods->indel.resize((size_t)L * D);
            for (int i = 0; i < L; ++i)
                std::copy(w.indelRows.begin(), w.indelRows.begin() + D, likelihoods->indel.begin() + (ptrdiff_t)i * D);
        }
    }
    out.push_back(buildRecord(name, rep, (int32_t)rep.pos, (int32_t)rep.end, mapq, rep.n_cigar, rep.cigar, L,
                              w.bases.data(), w.quals.data(), &w.bi, &w.bd));
    return 1;
}

int UMIConsensusCaller::statePath(const std::string& name, const std::pair<int64_t, int64_t>& range,
                                  const std::vector<Read*>& reads, const std::vector<ConsensusLikelihoods*>* priors,
                                  std::deque<bam1_t*>& out, ConsensusCounters counts,
                                  ConsensusLikelihoods* likelihoods) const {
    ConsensusWorkspace& w = workspace();
    const int n = (int)reads.size();
    const int flag = readflagOf(reads.front());
    const Read& rep = *representative(reads);
    w.bi.clear();
    w.bd.clear();
    w.clips.assign((size_t)n, {0, 0});
    w.insertionVotes.clear();
    w.insertions.clear();
    w.states.clear();
    w.cigar.clear();
    int64_t spanStart = INT64_MAX, spanEnd = INT64_MIN;
    uint8_t mapq = 0;
    for (int i = 0; i < n; ++i) {
        const Read* r = reads[(size_t)i];
        r->getSoftClips(w.clips[(size_t)i].first, w.clips[(size_t)i].second);
        spanStart = std::min(spanStart, (int64_t)r->pos - w.clips[(size_t)i].first);
        spanEnd = std::max(spanEnd, (int64_t)r->end + w.clips[(size_t)i].second);
        mapq = std::max(mapq, r->mapq);
    }
    int64_t start = std::max(spanStart, range.first), end = std::min(spanEnd, range.second);
    if (end > start) {
        UMI_CONSENSUS::tallyAlignmentVotes(reads, w.clips, start, end, w.votes, w.insertionVotes);
        UMI_CONSENSUS::buildConsensusStates(reads, w.votes, w.insertionVotes, start, end, w.states, w.insertions);
        w.votes.clear();
        if (end > start) UMI_CONSENSUS::consensusStatesToCigar(w.states, w.insertions, start, end, w.cigar, 0);
    }
    int L = 0;
    for (uint32_t c : w.cigar)
        if (cigar_consumes_query(cigar_op(c))) L += (int)cigar_oplen(c);
    double* like = w.doubles((size_t)std::max(L, 1) * 4);
    UMI_MODEL::fillLanes(like, (size_t)L * 4, 1.0);
    w.counts.assign((size_t)L * 4, 0);
    UMI_MODEL::RepAwareErrorModel context;
    context.baseModel = groupBaseModel(n, flag);
    context.dim = 4;
    context.initContext(0, L, nullptr);
    std::vector<const double*> basePriors, indelPriors;
    if (priors) {
        for (const ConsensusLikelihoods* p : *priors) {
            basePriors.push_back(p && !p->base.empty() ? p->base.data() : nullptr);
            indelPriors.push_back(p && !p->indel.empty() ? p->indel.data() : nullptr);
        }
    }
    if (L > 0)
        UMI_MODEL::collectBaseObservations(context, param->min_base_qual, reads, priors ? &basePriors : nullptr,
                                           w.clips, start, end, L, w.states, w.cigar, like, w.counts.data(),
                                           nullptr, false);
    callBases(like, w.counts.data(), L, (double)(n - 1) / n, w.bases, w.quals, counts);
    if (likelihoods) likelihoods->base.assign(like, like + (size_t)L * 4);
    const IndelErrorModel* indel = groupIndelModel(n, flag);
    if (indel && L > 0) {
        const int D = indel->dim;
        // The rows' vector only grows: a resize up from a shorter family's rows would zero what is filled next.
        const size_t rows = (size_t)(L + 1) * D;
        if (w.indelRows.size() < rows) w.indelRows.resize(rows);
        // Without priors every row starts from ones, so the collector's repeat marks hold for the rows; BI and BD
        // read no row of a marked position, so unless the rows are returned the collector sets them itself and
        // leaves those unset.
        const bool rowsUnset = !priors && !likelihoods;
        if (!rowsUnset) UMI_MODEL::fillLanes(w.indelRows.data(), rows, 1.0);
        w.indelCounts.assign((size_t)(L + 1) * D, 0);
        // The family's indel model alone: the consensus has no repeat mask, so no repeat model takes part.
        UMI_MODEL::RepAwareErrorModel indelContext;
        indelContext.baseModel = indel_model->getErrorModel(n, flag);
        indelContext.dim = D;
        indelContext.initContext(0, L, nullptr);
        w.indelRepeats.resize((size_t)L);
        uint8_t* const repeats = priors ? nullptr : w.indelRepeats.data();
        UMI_MODEL::collectIndelObservations(indelContext, reads, priors ? &indelPriors : nullptr, w.clips, start,
                                            end, L, w.states, w.cigar, w.indelRows.data(), w.indelCounts.data(),
                                            nullptr, false, repeats, rowsUnset);
        callIndelQuals(*indel, w.indelRows.data() + D, w.indelCounts.data() + D, L, w.bi, w.bd, counts, repeats);
        if (likelihoods) likelihoods->indel.assign(w.indelRows.begin() + D, w.indelRows.begin() + (ptrdiff_t)rows);
        if (debugBiBd()) printDebugBiBd(name, w.cigar, L, w.bi, w.bd);
    }
    int lead = 0, trail = 0;
    if (!w.cigar.empty() && cigar_op(w.cigar.front()) == BAM_CSOFT_CLIP) lead = (int)cigar_oplen(w.cigar.front());
    if (w.cigar.size() > 1 && cigar_op(w.cigar.back()) == BAM_CSOFT_CLIP) trail = (int)cigar_oplen(w.cigar.back());
    const int64_t pos = start + lead, recEnd = end - trail;
    out.push_back(buildRecord(name, rep, (int32_t)pos, (int32_t)std::max(recEnd, pos + 1), mapq, (int)w.cigar.size(),
                              w.cigar.data(), L, w.bases.data(), w.quals.data(), &w.bi, &w.bd));
    return 1;
}

void UMIConsensusCaller::callBases(const double* like, const int32_t* cnt, int L, double f, std::vector<char>& bases,
                                   std::vector<uint8_t>& quals, ConsensusCounters counts) const {
    bases.assign((size_t)L + 1, 0);
    quals.assign((size_t)L + 1, 0);
    int64_t total = 0, subs = 0;
    static const char kLetters[] = "ACGT";
    const double capBound = capErrorBound(base_qual_cap);
    // In locals: the byte stores below would make the compiler reload them at every position.
    const int cap = base_qual_cap;
    const double matchProb = param->pre_umi_match_prob, errorProb = param->pre_umi_error_prob;
    const PhredBuckets& table = phredBuckets();
    char* const outBases = bases.data();
    uint8_t* const outQuals = quals.data();
    // The call of a position depends on its four likelihoods alone, and the positions that one run of agreeing
    // reads gives share them bit for bit: the last call of each base is kept with its likelihoods.
    struct Last {
        uint64_t bits[4];
        char base;
        uint8_t qual;
        bool set;
    } last[4] = {};
    for (int i = 0; i < L; ++i) {
        const double* l = like + (size_t)i * 4;
        const int32_t* c = cnt + (size_t)i * 4;
        if (l[0] == 1.0 && l[1] == 1.0 && l[2] == 1.0 && l[3] == 1.0) {
            outBases[i] = 'N';
            continue;
        }
        // The first of the largest, without branches: which base leads is as good as random from one position to
        // the next, and a branch on it missed at most positions.
        int b = 0;
        double top = l[0];
        for (int k = 1; k < 4; ++k) {
            const bool above = l[k] > top;
            b = above ? k : b;
            top = above ? l[k] : top;
        }
        const int64_t here = (int64_t)c[0] + c[1] + c[2] + c[3];
        total += here;
        subs += here - c[b];
        uint64_t bits[4];
        memcpy(bits, l, sizeof bits);
        Last& kept = last[b];
        if (kept.set && ((bits[0] ^ kept.bits[0]) | (bits[1] ^ kept.bits[1]) | (bits[2] ^ kept.bits[2]) |
                         (bits[3] ^ kept.bits[3])) == 0) {
            outBases[i] = kept.base;
            outQuals[i] = kept.qual;
            continue;
        }
        memcpy(kept.bits, l, sizeof bits);  // from the row: a copy of the local waited on its stores
        kept.set = true;
        const double sum = l[0] + l[1] + l[2] + l[3];
        if (!(sum != 0)) {
            outBases[i] = kept.base = 'N';
            kept.qual = 0;
            continue;
        }
        const double p = l[b] / sum;
        const double error = matchProb * (1.0 - p) + errorProb;
        const int q = error > 0 && error <= capBound ? cap : table.phred(error, cap);
        outBases[i] = kept.base = q == 0 ? 'N' : kLetters[b];
        outQuals[i] = kept.qual = (uint8_t)q;
    }
    *counts.nsub += subs;
    *counts.nobs += (int64_t)std::nearbyint(f * (double)total);
}

void UMIConsensusCaller::callIndelQuals(const IndelErrorModel& model, const double* rows, const int32_t* countRows,
                                        int L, std::vector<char>& bi, std::vector<char>& bd,
                                        ConsensusCounters counts, const uint8_t* repeats) const {
    bi.assign((size_t)L + 1, 0);
    bd.assign((size_t)L + 1, 0);
    const int D = model.dim, c = model.L;
    const double* prior = model.lengthProbs();
    const double pIns = prior[std::clamp(c + 1, 0, D - 1)], pDel = prior[std::clamp(c - 1, 0, D - 1)];
    const double insExt = model.logRates[1], delExt = model.logRates[3];
    auto toChar = [](double v, int cap) {
        int q;
        if (std::isnan(v)) q = cap;
        else if (v >= (double)cap) q = cap;
        else q = (int)std::nearbyint(v);
        if (q > cap) q = cap;
        if (q < 1) q = 1;
        return (char)(q + 33);
    };
    auto value = [](double l, int k, int first, double ext, bool none) {
        if (none || k == first) return -10.0 * std::log10(l);
        const double x = std::log10(l) - std::abs(k - first) * ext;
        return x <= 0 ? -10.0 * x : 0.0;
    };
    // The cap of either text without a logarithm where the value is far past it (see capErrorBound).
    const double insBound = capErrorBound(ins_qual_cap), delBound = capErrorBound(del_qual_cap);
    auto qualChar = [&](double l, int k, int first, double ext, bool none, int cap, double bound) {
        if ((none || k == first) && l > 0 && l <= bound) return (char)(std::max(cap, 1) + 33);
        return toChar(value(l, k, first, ext, none), cap);
    };
    int64_t shorter = 0, longer = 0;  // a row's counts of shorter and longer indels, and whether it has any
    bool anyCount = false;
    for (int i = 0; i < L; ++i) {
        if (!rows && i > 0) {
            bi[(size_t)i] = bi[0];
            bd[(size_t)i] = bd[0];
            continue;
        }
        double l = pIns, m = pDel;
        int ki = -1, kd = -1;
        if (rows) {
            const double* row = rows + (size_t)i * D;
            const int32_t* crow = countRows + (size_t)i * D;
            if (repeats && i > 0 && repeats[i]) {
                *counts.nins += longer;
                *counts.ndel += shorter;
                bi[(size_t)i] = bi[(size_t)i - 1];
                bd[(size_t)i] = bd[(size_t)i - 1];
                continue;
            }
            // Most positions repeat the counts of the one before: its sums are taken again.
            if (i == 0 || repeats || std::memcmp(crow, crow - D, sizeof(int32_t) * (size_t)D) != 0) {
                // Without branches: the sums are of integers, in any order the same.
                shorter = longer = 0;
                int32_t seen = 0;
                const int lo = std::clamp(c, 0, D), hi = std::clamp(c + 1, 0, D);
                for (int s = 0; s < lo; ++s) {
                    shorter += crow[s];
                    seen |= crow[s];
                }
                for (int s = lo; s < hi; ++s) seen |= crow[s];
                for (int s = hi; s < D; ++s) {
                    longer += crow[s];
                    seen |= crow[s];
                }
                anyCount = seen != 0;
            }
            *counts.nins += longer;
            *counts.ndel += shorter;
            if (i > 0 && !repeats && std::memcmp(row, row - D, sizeof(double) * (size_t)D) == 0) {
                bi[(size_t)i] = bi[(size_t)i - 1];
                bd[(size_t)i] = bd[(size_t)i - 1];
                continue;
            }
            double T = 0;
            for (int s = 0; s < D; ++s) T += row[s];
            if (anyCount && T != 0) {
                ki = c + 1 < D ? c + 1 : D - 1;
                for (int s = c + 1; s < D; ++s)
                    if (row[s] > row[ki]) ki = s;
                kd = c > 0 ? c - 1 : 0;
                for (int s = c - 1; s >= 0; --s)
                    if (row[s] > row[kd]) kd = s;
                l = row[ki] / T;
                m = row[kd] / T;
            }
        }
        if (param->ins_error_qual != 255) l += param->ins_error_prob;
        if (param->del_error_qual != 255) m += param->del_error_prob;
        bi[(size_t)i] = qualChar(l, ki, c + 1, insExt, ki < 0, ins_qual_cap, insBound);
        bd[(size_t)i] = qualChar(m, kd, c - 1, delExt, kd < 0, del_qual_cap, delBound);
    }
}

// ---- pairs ---------------------------------------------------------------------------------------------------

int UMIConsensusCaller::consensusPairOverlap(const std::string& name, const std::pair<int64_t, int64_t>& range,
                                             const std::vector<std::pair<Read*, Read*>>& pairs, int merge,
                                             std::deque<bam1_t*>& out, ConsensusCounters counts,
                                             std::vector<ConsensusLikelihoods>* likelihoods) const {
    if (skipOverlapConsensus()) merge = 0;
    const size_t mark = out.size();
    if (merge) {
        std::vector<Read*> reads;
        reads.reserve(pairs.size() * 2);
        for (const auto& p : pairs) {
            reads.push_back(p.first);
            reads.push_back(p.second);
        }
        if (likelihoods) likelihoods->resize(1);
        callConsensus(name, range, reads, nullptr, out, counts, likelihoods ? &(*likelihoods)[0] : nullptr);
        return (int)(out.size() - mark);
    }
    std::vector<Read*> firsts, seconds;
    for (const auto& p : pairs) {
        firsts.push_back(p.first);
        seconds.push_back(p.second);
    }
    if (likelihoods) likelihoods->resize(2);
    const bam1_t* first = nullptr;
    const bam1_t* second = nullptr;
    if (callConsensus(name, range, firsts, nullptr, out, counts, likelihoods ? &(*likelihoods)[0] : nullptr) > 0)
        first = out.back();
    if (callConsensus(name, range, seconds, nullptr, out, counts, likelihoods ? &(*likelihoods)[1] : nullptr) > 0)
        second = out.back();
    if (param->debug > 99 && param->debug % 10 == 1) {
        if (!first && !second) {
            fputs("+\n", stderr);
        } else {
            const bam1_t* named = first ? first : second;
            fprintf(stderr, "+%s\t%d\t%s\t%d\t%s\n", bam_get_qname(named), first ? first->core.pos : 0,
                    first ? getCigarString(first).c_str() : "*", second ? second->core.pos : 0,
                    second ? getCigarString(second).c_str() : "*");
        }
    }
    return (int)(out.size() - mark);
}
