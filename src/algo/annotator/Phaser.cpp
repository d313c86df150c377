/*
 * Turns each variant into a bit vector over the haplotypes and a signed record number, then groups
 * variants with equal vectors into phase sets. Adding only collects these two parallel lists;
 * phasing reads them without changing them, so it can run again for another sample. It first
 * assigns all sets and only then writes to the records.
 */
#include "algo/annotator/Phaser.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "readdata/variant/VariantContext.h"

BuggyPhaser::BuggyPhaser(int haplotypes, int refHaplotype, std::vector<VariantContext>* records, bool writePS)
    : Phaser(haplotypes, refHaplotype, records), work((size_t)std::max(haplotypes, 0)), writePS(writePS) {}

void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
    if (alts.empty()) return;
    int which = -1;
    for (size_t i = 0; i < alts.size(); ++i) {
        const Allele& a = alts[i];
        if (a.length == 0) continue;
        if (a.length == 1 && (unsigned char)a.bases[0] == kNonRefAlleleCode) continue;
        if (which >= 0) return;  // multi-allelic records are not phased
        which = (int)i;
    }
    if (which < 0 || (size_t)which + 1 >= allelehaps.size()) return;
    const std::vector<int>& h = allelehaps[(size_t)which + 1];
    // The pivot is the first haplotype that is not the reference. If it carries the allele, the
    // non-carriers are marked instead of the carriers, so complementary variants get equal
    // vectors. With 4 haplotypes and reference 0, carriers {1,3} and {2} both give 0,0,1,0, with
    // opposite signs in recordNumbers.
    int pivot = refHaplotype == 0 ? 1 : 0;
    bool hasPivot = false;
    for (int x : h)
        if (x == pivot) hasPivot = true;
    std::fill(work.begin(), work.end(), hasPivot);
    for (int x : h)
        if (x >= 0 && (size_t)x < work.size()) work[(size_t)x] = !hasPivot;
    if (refHaplotype >= 0 && (size_t)refHaplotype < work.size()) work[(size_t)refHaplotype] = false;
    sets.push_back(work);
    int n = (int)records->size();
    // The size is the 1-based number of the record appended last; counting from 1 leaves room for
    // the sign.
    recordNumbers.push_back(hasPivot ? n : -n);
}

void BuggyPhaser::phase(const char* sample) {
    const int n = (int)sets.size();
    std::vector<int> comp((size_t)n, 0);
    int counter = 0;
    auto empty = [](const std::vector<bool>& s) {
        for (bool b : s)
            if (b) return false;
        return true;
    };
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const auto& A = sets[(size_t)i];
            const auto& B = sets[(size_t)j];
            int link;  // 1 in phase, -1 opposite, 0 none
            if (empty(A) || empty(B))
                link = 1;
            else if (A == B)
                link = ((recordNumbers[(size_t)i] > 0) == (recordNumbers[(size_t)j] > 0)) ? 1 : -1;
            else
                link = 0;
            if (link == 0) continue;
            int& ci = comp[(size_t)i];
            int& cj = comp[(size_t)j];
            // Happens when variants 0 and 1 differ and variant 2 has an empty vector: 0 pulls 2
            // into its set, then 1 meets 2 while still unassigned. No record has been written yet
            // at this point.
            if (ci == 0 && cj != 0) return;  // phasing of this sample given up
            if (ci == 0 && cj == 0) {
                ++counter;
                ci = counter;
                // The magnitude of comp is the set number and its sign the orientation: links -1
                // and 1 from variant 0 give 1, -1, 1.
                cj = link * counter;
            } else if (cj == 0) {
                cj = link * ci;
            }
        }
    }
    for (int k = 1; k <= counter; ++k) {
        std::string pid;
        unsigned start = 0, last = 0;
        bool first = true;
        for (int v = 0; v < n; ++v) {
            if (std::abs(comp[(size_t)v]) != k) continue;
            VariantContext& rec = (*records)[(size_t)(std::abs(recordNumbers[(size_t)v]) - 1)];
            if (first) {
                char buf[32];
                // The first member names the whole set: pos 99 with REF A starts the PID as
                // "100_A_".
                snprintf(buf, sizeof buf, "%u_", (unsigned)rec.pos + 1);
                pid = buf;
                pid.append(rec.ref.bases, (size_t)rec.ref.length);
                pid += '_';
                if (!rec.alts.empty()) pid += alleleToString(rec.alts[0]);
                start = (unsigned)rec.pos;
                first = false;
            }
            last = (unsigned)rec.pos;
            rec.setFormat(sample, "PID", "%s", pid.c_str());
            rec.setFormat(sample, "PGT", "%s", comp[(size_t)v] > 0 ? "0|1" : "1|0");
            if (writePS) rec.setFormat(sample, "PS", "%u", start + 1);
        }
        if (!first) phasedSpan += (int)(last - start);
    }
}
