// Coverage: DP, UDP, MQ / RAW_MQ, QD, AS_MQ / AS_RAW_MQ, AS_QD and the gVCF MIN_DP.
#include <cmath>
#include <cstdlib>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotators.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

// Computes depth and mapping-quality keys from the pileup, from the read list or, with neither
// present, from values already in the record. addHeaderLines fits the selected keys to the output
// mode, so it must run before annotate, which asks hasInfo about them. annotate first collects
// per-sample depths from AD, then sums reads and squared mapping qualities, and divides last. gVCF
// output gets the raw sums so that a later pass over the record can finish them; other output gets
// the finished values.
void CoverageAnnotator::addHeaderLines(VCFHeader& header) {
    if (gvcf) {
        if (infoKeys.count("DP")) formatKeys.insert("MIN_DP");
        // erase returns how many entries it removed, so the partner key is added only if this one
        // was selected.
        if (infoKeys.erase("MQ")) infoKeys.insert("RAW_MQ");
        if (infoKeys.erase("AS_MQ")) infoKeys.insert("AS_RAW_MQ");
    } else {
        if (formatKeys.count("MIN_DP") && !infoKeys.count("QD")) {
            formatKeys.erase("MIN_DP");
            infoKeys.insert("QD");
        }
        if (infoKeys.erase("RAW_MQ")) infoKeys.insert("MQ");
        if (infoKeys.erase("AS_RAW_MQ")) infoKeys.insert("AS_MQ");
    }
    // Runs after the swaps so that the base class works on the final key sets.
    Annotator::addHeaderLines(header);
}

namespace {

const std::string* firstInfo(const VariantContext& record, const char* key) {
    auto it = record.info.find(key);
    if (it == record.info.end() || it->second.empty()) return nullptr;
    return &it->second[0];
}

}  // namespace

void CoverageAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    const int na = ctx.numAlleles();
    const size_t ns = ctx.samples->size();
    std::vector<int>& sampleDepth = ctx.intWork[0];
    // One int holds two kinds of depth. A value of 0 or more is the AD sum; a negative value d
    // stands for -d - 1 reads counted without AD. Three reads take -1 to -4, which later reads
    // back as 3.
    sampleDepth.assign(ns, -1);
    std::vector<int>& adAll = ctx.intWork[1];
    std::vector<int>& adVar = ctx.intWork[2];
    adAll.clear();
    adVar.clear();
    long variantDepth = 0;
    auto called = [&](size_t s) { return s < ctx.genotypes.size() && !ctx.genotypes[s].empty(); };
    auto variantSample = [&](size_t s) {
        // True for a called sample with fewer REF copies than its ploidy, so at least one copy is
        // an ALT.
        return called(s) && ctx.genotypes[s][0] != (*ctx.likelihoods)[s].ploidy;
    };

    // AD pass.
    for (size_t s = 0; s < ns; ++s) {
        if (!called(s)) continue;
        const auto& ad = record.getFormat((*ctx.samples)[s], "AD");
        if (ad.empty()) continue;
        if (adAll.empty()) {
            adAll.assign(ad.size(), 0);
            adVar.assign(ad.size(), 0);
        }
        std::vector<int>& v = ctx.intWork[3];
        v.assign(ad.size(), 0);
        int t = 0;
        for (size_t i = 0; i < ad.size(); ++i) {
            v[i] = (int)strtol(ad[i].c_str(), nullptr, 10);
            if (i < adAll.size()) adAll[i] += v[i];
            t += v[i];
        }
        if (variantSample(s)) {
            // Demands at least two non-REF reads: AD 10,1 fails as 11 < 11, and 10,2 passes. A
            // sample that fails still records its depth below, for use when no sample passes.
            if (v[0] + 1 < t) {
                for (size_t i = 0; i < v.size() && i < adVar.size(); ++i) adVar[i] += v[i];
                variantDepth += t;
            }
            sampleDepth[s] = t;
        }
    }

    // AS_QD.
    if (!gvcf && !adVar.empty() && hasInfo("AS_QD") && ctx.alleleCounts) {
        int k = 0;
        for (int u = 1; u < na; ++u) {
            if (ctx.dropped(u)) continue;
            // k numbers the kept ALTs, which is how AD is indexed here, while u runs over the full
            // allele set. If ALT 1 is dropped, ALT 2 takes AD entry 1.
            ++k;
            const auto& absent = ctx.alleleCounts->log10AbsentByAllele;
            // With two or more ALTs each has its own log10 probability of absence; a single ALT
            // uses the value for the whole site. For q = -30 and AD 10,10 the result is 300 / 20 =
            // 15.
            double q = absent.size() >= 2 && (size_t)(u - 1) < absent.size() ? absent[(size_t)u - 1]
                                                                             : ctx.alleleCounts->log10PosteriorZero;
            double denom = (double)adVar[0] + ((size_t)k < adVar.size() ? adVar[(size_t)k] : 0);
            setInfo(record, "AS_QD", "%.2f", -10 * q / denom);
        }
    }

    // -1 means not measured, so a DP or UDP already in the record is not overwritten when there
    // are no reads to count.
    long dp = -1, udp = -1, mqCount = 0;
    double mqSum = 0;
    std::vector<long>& alleleMq = ctx.longWork[0];
    alleleMq.assign((size_t)na, 0);
    auto decrement = [&](const Read* r) {
        int sn = readSampleNumber(r);
        if (sn < 0 || !ctx.sampleIndex || (size_t)sn >= ctx.sampleIndex->size()) return;
        int s = (*ctx.sampleIndex)[(size_t)sn];
        // Reads are tallied only for variant samples that AD gave no depth, so no sample is
        // counted twice.
        if (s >= 0 && (size_t)s < ns && variantSample((size_t)s) && sampleDepth[(size_t)s] < 0) --sampleDepth[(size_t)s];
    };

    if (ctx.pileup) {
        dp = udp = 0;
        for (const Read* r : *ctx.pileup) {
            if (r->pos > ctx.pos) break;
            if (r->end <= ctx.pos) continue;
            ++udp;
            Locus ws = r->pos, we = r->end;
            // UDP is counted before this clipping and DP after it, so a read whose clipped window
            // misses the site raises UDP alone.
            clipToFragment(r, ws, we);
            if (ctx.pos < ws || ctx.pos >= we) continue;
            ++dp;
            // In SAM, 255 means that no mapping quality is available. Such a read counts as depth
            // but stays out of the mean.
            if (r->mapq != 255) {
                ++mqCount;
                mqSum += (double)r->mapq * r->mapq;
            }
            decrement(r);
        }
        if (dp == 0) return;
    } else if (ctx.reads) {
        dp = udp = 0;
        for (size_t e = 0; e < ctx.reads->size(); ++e) {
            const Read* r = (*ctx.reads)[e].read;
            if (r->pos <= ctx.pos && ctx.pos < r->end) ++udp;
            const double* row = ctx.readLikelihoods ? ctx.readRow(e) : nullptr;
            // A positive NaN excludes the read from DP. One with a negative NaN passes here, but
            // is attributed to no allele further down.
            if (row && std::isnan(row[0]) && !std::signbit(row[0])) continue;
            ++dp;
            long mq2 = (long)r->mapq * r->mapq;
            if (r->mapq != 255) {
                ++mqCount;
                mqSum += (double)mq2;
            }
            decrement(r);
            if (!row || std::isnan(row[0])) continue;
            double margin;
            int best = bestAllele(row, na, [](int) { return true; }, margin);
            // A read adds to an allele only if its best allele leads by more than 0.2, so
            // ambiguous reads raise no AS_MQ sum.
            if (best >= 0 && !ctx.dropped(best) && margin > 0.2) alleleMq[(size_t)best] += mq2;
        }
    } else {
        const std::string* mq = firstInfo(record, "MQ");
        const std::string* dpText = firstInfo(record, "DP");
        const std::string* rawMq = firstInfo(record, "RAW_MQ");
        if (!mq && dpText && rawMq) {
            mqCount = strtol(dpText->c_str(), nullptr, 10);
            mqSum = strtod(rawMq->c_str(), nullptr);
        } else {
            mqCount = -1;
            mqSum = 0;
        }
        // Must follow the parsing above, because rawMq points into the entry erased here. The same
        // holds for AS_RAW_MQ below.
        record.info.erase("RAW_MQ");
        if (hasInfo("AS_MQ")) {
            const std::string* asRaw = firstInfo(record, "AS_RAW_MQ");
            if (asRaw) {
                ASSumRawData<double> raw("AS_RAW_MQ", 1);
                std::vector<int> identity(na);
                for (int i = 0; i < na; ++i) identity[i] = i;
                raw.accumulate(identity, asRaw->data(), asRaw->size());
                for (size_t i = 0; i < raw.values.size() && i < alleleMq.size(); ++i)
                    alleleMq[i] = std::lround(raw.values[i]);
            }
        }
        record.info.erase("AS_RAW_MQ");
        for (size_t s = 0; s < ns; ++s) {
            const std::string& name = (*ctx.samples)[s];
            if (called(s)) {
                if (!variantSample(s)) {
                    const auto& minDp = record.getFormat(name, "MIN_DP");
                    // Takes the reads of hom-ref samples out of the divisor: DP 50 with one such
                    // sample of MIN_DP 20 leaves 30.
                    if (mqCount >= 0 && !minDp.empty()) mqCount -= strtol(minDp[0].c_str(), nullptr, 10);
                } else if (sampleDepth[s] < 0) {
                    const auto& d = record.getFormat(name, "DP");
                    // Stores the FORMAT depth in the same negative form as a read tally: DP 12
                    // becomes -13.
                    if (!d.empty()) sampleDepth[s] = -1 - (int)strtol(d[0].c_str(), nullptr, 10);
                }
            }
            auto f = record.format.find(name);
            if (f != record.format.end()) f->second.erase("MIN_DP");
        }
    }

    if (udp >= 0) setInfo(record, "UDP", "%d", (int)udp);
    if (dp >= 0) setInfo(record, "DP", "%d", (int)dp);
    if (gvcf) {
        setInfo(record, "RAW_MQ", "%.2f", mqSum);
        if (hasInfo("AS_RAW_MQ")) {
            ASSumRawData<double> raw("AS_RAW_MQ", 1);
            // Starts at 0, so the raw text includes REF, unlike AS_MQ, which has values for ALTs
            // only.
            for (int u = 0; u < na; ++u)
                if (!ctx.dropped(u)) raw.values.push_back((double)alleleMq[(size_t)u]);
            std::string key, value;
            if (raw.format(key, value)) setInfo(record, "AS_RAW_MQ", "%s", value.c_str());
        }
    } else {
        // Root of the mean square: qualities 60 and 20 give 4000 / 2 = 2000, so 44.72. The raw
        // form of the same reads is 4000.
        if (mqCount >= 0) setInfo(record, "MQ", "%.2f", mqCount ? std::sqrt(mqSum / (double)mqCount) : 0.0);
        if (!adAll.empty() && hasInfo("AS_MQ")) {
            int k = 0;
            for (int u = 1; u < na; ++u) {
                if (ctx.dropped(u)) continue;
                ++k;
                int n = (size_t)k < adAll.size() ? adAll[(size_t)k] : 0;
                setInfo(record, "AS_MQ", "%.2f", n ? std::sqrt((double)alleleMq[(size_t)u] / n) : 0.0);
            }
        }
    }

    long depth = variantDepth;
    // Falls back to the depths of all variant samples when none had two non-REF AD reads.
    if (depth == 0)
        for (int d : sampleDepth) depth += d >= 0 ? d : -d - 1;
    if (depth > 0 && ctx.alleleTypes != 0 && hasInfo("QD")) {
        double factor = 1;
        if (ctx.alleleTypes != 1 && ctx.pileup && ctx.reads) {
            double sumCL = 0, sumC = 0;
            for (int u = 1; u < na; ++u) {
                if (ctx.dropped(u)) continue;
                const Allele& a = ctx.allele(u);
                // Measures how far an ALT is from REF: the length difference, or the number of
                // mismatches when lengths are equal.
                long L = std::labs((long)ctx.ref->length - a.length);
                if (ctx.ref->length == a.length)
                    for (int i = 0; i < a.length; ++i) L += ctx.ref->bases[i] != a.bases[i];
                long c = 0;
                for (const auto& g : ctx.genotypes)
                    if (!g.empty()) c += g[(size_t)u];
                sumCL += (double)c * L;
                sumC += (double)c;
            }
            // The mean distance, weighted by called copies, scales the depth once it exceeds 3. A
            // lone 12-base deletion gives factor 4, so quality 600 at depth 30 yields QD 5.00,
            // while a SNP stays at factor 1.
            if (sumC > 0) factor = std::max(1.0, (sumCL / sumC) / 3);
        }
        setInfo(record, "QD", "%.2f", ctx.qual / ((double)depth * factor));
    }
}
