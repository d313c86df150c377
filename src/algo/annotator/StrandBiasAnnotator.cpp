// Strand bias: FS, SOR and their allele-specific forms, AS_SB_TABLE, and the per-sample SB and SAC.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotators.h"
#include "algo/annotator/ExactTests.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

namespace {

// Cells are reference forward, reference reverse, alternate forward, alternate reverse, in that
// order throughout.
void addTable(int* to, const int* from) {
    for (int i = 0; i < 4; ++i) to[i] += from[i];
}
int tableSum(const int* t) { return t[0] + t[1] + t[2] + t[3]; }

}  // namespace

// Swaps the requested keys before the base method runs, so that it sees the final sets. In gvcf
// mode the finished statistics give way to the raw counts they are computed from; otherwise a
// request for raw counts turns into one for the statistics. Asking for just one of FS and SOR is
// enough to get SB, while SB brings in both.
void StrandBiasAnnotator::addHeaderLines(VCFHeader& header) {
    if (gvcf) {
        if (infoKeys.count("FS") || infoKeys.count("SOR")) {
            infoKeys.erase("FS");
            infoKeys.erase("SOR");
            formatKeys.insert("SB");
        }
        if (infoKeys.count("AS_FS") || infoKeys.count("AS_SOR")) {
            infoKeys.erase("AS_FS");
            infoKeys.erase("AS_SOR");
            infoKeys.insert("AS_SB_TABLE");
        }
    } else {
        if (formatKeys.erase("SB")) {
            infoKeys.insert("FS");
            infoKeys.insert("SOR");
        }
        if (infoKeys.erase("AS_SB_TABLE")) {
            infoKeys.insert("AS_FS");
            infoKeys.insert("AS_SOR");
        }
    }
    Annotator::addHeaderLines(header);
}

// Fills the tables from one of three sources: the pileup, the reads with their likelihoods, or the
// counts stored in the record. The first two count strands themselves, while the last merges what
// an earlier pass wrote. All of them end in the same FS and SOR output, and a source that finds
// nothing to count returns before it.
void StrandBiasAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    const int na = ctx.numAlleles();
    int sorTable[4] = {0, 0, 0, 0}, fsTable[4] = {0, 0, 0, 0}, hqTable[4] = {0, 0, 0, 0};
    // Borrowed scratch space that keeps its old contents between calls, hence the assign. Allele u
    // has its forward count at 2u and its reverse count at 2u + 1.
    std::vector<int>& siteVector = ctx.intWork[0];
    siteVector.assign(2 * (size_t)na, 0);
    double p = 1;
    bool write = false;
    // Tests each kept alternate against the reference alone, ignoring the other alternates:
    // {10,8,3,0,1,1} gives the tables {10,8,3,0} and {10,8,1,1}.
    auto appendAS = [&](const std::vector<int>& v) {
        for (int u = 1; u < na; ++u) {
            if (ctx.dropped(u)) continue;
            int t[4] = {v[0], v[1], v[2 * u], v[2 * u + 1]};
            // Copied before the test, so the odds ratio sees the original counts whatever the test
            // does to its argument.
            int copy[4] = {t[0], t[1], t[2], t[3]};
            double pu = fisherExactTest(cap, t, false);
            setInfo(record, "AS_FS", "%.3f", std::max(0.0, -10 * std::log10(pu)));
            setInfo(record, "AS_SOR", "%.3f", symmetricOddsRatio(copy));
        }
    };

    if (ctx.alleleTypes == 1 && ctx.pileup) {
        int counter = 0;
        for (size_t s = 0; s < ctx.samples->size(); ++s) {
            int sampleId = (*ctx.sampleIds)[s];
            int all[4] = {0, 0, 0, 0}, hq[4] = {0, 0, 0, 0};
            for (const Read* r : *ctx.pileup) {
                // Stopping here relies on the pileup being sorted by start position.
                if (r->pos > ctx.pos) break;
                if (!(ctx.pos < r->end) || readSampleNumber(r) != sampleId) continue;
                // Counted ahead of the quality filters, so a site whose reads all fail them still
                // gets its values.
                ++counter;
                // Mapping quality 255 means "unavailable" in SAM, so it is rejected along with 0.
                if (r->mapq < 1 || r->mapq > 254) continue;
                Locus ws = r->pos, we = r->end;
                clipToFragment(r, ws, we);
                int o;
                if (!readOffsetAt(r, ctx.pos, ws, we, o)) continue;
                int bq = r->getQuals()[o];
                if (bq <= 5) continue;
                char b = r->getBases()[o];
                int row;
                // Comparing one base is enough on this path, which requires alleleTypes to be 1.
                // All alternates share row 2, and a base matching no allele is left out.
                if (b == ctx.ref->bases[0]) {
                    row = 0;
                } else {
                    bool found = false;
                    for (const Allele& a : *ctx.alts)
                        if (a.length > 0 && a.bases[0] == b) found = true;
                    if (!found) continue;
                    row = 2;
                }
                // Flag 0x10 marks a reverse-strand read in SAM, so a reverse alternate read lands
                // in cell 3.
                int cell = row + ((r->flag & 0x10) ? 1 : 0);
                ++all[cell];
                if (std::min<int>(r->mapq, bq) > 16) ++hq[cell];
            }
            if (tableSum(all) > 0) addTable(sorTable, all);
            // A sample needs at least three counted reads to influence FS but only one to
            // influence SOR. With two reads it changes sorTable alone.
            if (tableSum(all) > 2) addTable(fsTable, all);
            if (tableSum(hq) > 2) addTable(hqTable, hq);
        }
        if (counter == 0) return;
        double p1 = fisherExactTest(cap, hqTable, false);
        double p2 = fisherExactTest(cap, fsTable, false);
        // Takes the larger p-value, so bias must show both in all counted reads and in the
        // high-quality subset to give a high FS.
        p = std::max(p1, p2);
        write = true;
    } else if (ctx.reads) {
        int counter = 0;
        std::vector<int> sac(2 * (size_t)na), vec(2 * (size_t)na);
        for (size_t s = 0; s < ctx.samples->size(); ++s) {
            int sampleId = (*ctx.sampleIds)[s];
            int table[4] = {0, 0, 0, 0};
            std::fill(sac.begin(), sac.end(), 0);
            std::fill(vec.begin(), vec.end(), 0);
            for (size_t e = 0; e < ctx.reads->size(); ++e) {
                const Read* r = (*ctx.reads)[e].read;
                if (readSampleNumber(r) != sampleId) continue;
                ++counter;
                if (!ctx.readLikelihoods) continue;
                const double* row = ctx.readRow(e);
                if (std::isnan(row[0])) continue;
                int rev = (r->flag & 0x10) ? 1 : 0;
                double margin;
                // The two searches treat dropped alleles differently. For SAC they are not
                // candidates, so the read can go to its best kept allele. For the tables they do
                // compete, and a read that prefers one is discarded.
                int best = bestAllele(row, na, [&](int i) { return !ctx.dropped(i); }, margin);
                if (best >= 0 && margin > 0.2) ++sac[2 * (size_t)best + rev];
                best = bestAllele(row, na, [](int) { return true; }, margin);
                if (best < 0 || margin <= 0.2 || ctx.dropped(best)) continue;
                ++table[(best == 0 ? 0 : 2) + rev];
                ++vec[2 * (size_t)best + rev];
            }
            const std::string& name = (*ctx.samples)[s];
            if (hasFormat("SAC"))
                for (int u = 0; u < na; ++u) {
                    if (ctx.dropped(u)) continue;
                    record.setFormatInt(name, "SAC", sac[2 * (size_t)u]);
                    record.setFormatInt(name, "SAC", sac[2 * (size_t)u + 1]);
                }
            if (hasFormat("SB"))
                for (int i = 0; i < 4; ++i) record.setFormatInt(name, "SB", table[i]);
            if (tableSum(table) > 0) addTable(sorTable, table);
            if (tableSum(table) > 2) addTable(fsTable, table);
            // vec and table grow together, so this sum applies the same three-read minimum to the
            // allele-specific counts.
            int vs = 0;
            for (int v : vec) vs += v;
            if (vs > 2)
                for (size_t i = 0; i < vec.size(); ++i) siteVector[i] += vec[i];
        }
        // By now the requested SB and SAC values have been written for every sample, as zeros
        // where nothing was counted.
        if (counter == 0) return;
        p = fisherExactTest(cap, fsTable, false);
        write = true;
        if (!gvcf) {
            if (hasInfo("AS_FS") || hasInfo("AS_SOR")) appendAS(siteVector);
        } else if (hasInfo("AS_SB_TABLE")) {
            ASSumRawData<int> raw("AS_SB_TABLE", 2);
            for (int u = 0; u < na; ++u) {
                if (ctx.dropped(u)) continue;
                raw.values.push_back(siteVector[2 * (size_t)u]);
                raw.values.push_back(siteVector[2 * (size_t)u + 1]);
            }
            std::string key, value;
            if (raw.format(key, value)) setInfo(record, "AS_SB_TABLE", "%s", value.c_str());
        }
    } else {
        if (hasInfo("AS_FS") || hasInfo("AS_SOR")) {
            auto it = record.info.find("AS_SB_TABLE");
            if (it != record.info.end() && !it->second.empty()) {
                ASSumRawData<int> raw("AS_SB_TABLE", 2);
                std::vector<int> identity(na);
                // The stored table already lists the alleles in this record's order, so each index
                // maps to itself.
                for (int i = 0; i < na; ++i) identity[i] = i;
                raw.accumulate(identity, it->second[0].data(), it->second[0].size());
                // The old values go first, so the recomputed ones do not end up beside them.
                record.info.erase("AS_FS");
                record.info.erase("AS_SOR");
                if (raw.values.size() == 2 * (size_t)na) appendAS(raw.values);
            }
        }
        record.info.erase("AS_SB_TABLE");
        int counted = 0;
        static const std::string kSB("SB");
        for (size_t s = 0; s < ctx.samples->size(); ++s) {
            auto f = record.format.find((*ctx.samples)[s]);
            if (f == record.format.end()) continue;
            auto sbValues = f->second.find(kSB);
            if (sbValues == f->second.end()) continue;
            // A sample without a genotype adds nothing to the tables, yet its SB is still erased
            // below.
            if (s < ctx.genotypes.size() && !ctx.genotypes[s].empty()) {
                const auto& sb = sbValues->second;
                if (!sb.empty()) {
                    int t[4] = {0, 0, 0, 0};
                    const char* c = sb[0].c_str();
                    // Reads up to four comma-separated counts from the first string. A shorter
                    // list leaves the remaining cells at zero: "5,4" becomes {5,4,0,0}.
                    for (int i = 0; i < 4 && *c; ++i) {
                        char* e;
                        t[i] = (int)strtol(c, &e, 10);
                        c = *e == ',' ? e + 1 : e;
                        if (!*e) break;
                    }
                    if (tableSum(t) > 0) addTable(sorTable, t);
                    if (tableSum(t) > 2) addTable(fsTable, t);
                    ++counted;
                }
            }
            f->second.erase(sbValues);
        }
        // With no usable SB, any FS and SOR already in the record stay as they are.
        if (counted == 0) return;
        record.info.erase("FS");
        record.info.erase("SOR");
        p = fisherExactTest(cap, fsTable, false);
        write = true;
    }
    if (!write) return;
    // The lower bound turns the negative zero from p = 1 into 0.000; p = 0.01 gives 20.000.
    setInfo(record, "FS", "%.3f", std::max(0.0, -10 * std::log10(p)));
    setInfo(record, "SOR", "%.3f", symmetricOddsRatio(sorTable));
}
