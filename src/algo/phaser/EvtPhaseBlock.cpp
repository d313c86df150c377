/*
 * Grows a phased block of variant events outwards from a seed range and then settles it, letting
 * reads and haplotypes refine each other in turn. scoreRead phases a read by its mismatches
 * against both haplotypes, tally sums the phased reads per event, and callEvtAlleles picks each
 * haplotype's allele from those sums. extend repeats this until neither end moves; update then
 * calls all events again and rescores the reads. generatePhaseBlock turns the result into regions,
 * variants and read scores. extend has to come first, because it sizes haps and sets the range the
 * others use.
 */
#include "algo/phaser/EvtPhaseBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/phaser/VariantPhaserParam.h"
#include "readdata/reads/Read.h"

namespace PHASER {

namespace {

// Allele 0 or an unknown one gives the reference, and allele k gives alts[k - 1]. With
// alternatives C and T, 2 gives T and 3 gives N.
char alleleBase(const SNPEvent& ev, int a)
{
    if (a <= 0)
        return ev.ref;
    return (size_t)a <= ev.alts.size() ? ev.alts[a - 1] : 'N';
}

}  // namespace

// If only one haplotype is known at event j, the other copies it, so the event costs both the same
// and cannot sway a read's phase. Returns false when neither is known.
bool EvtPhaseBlock::alleleBases(const SNPEvent& ev, size_t j, char& b0, char& b1) const
{
    int a0 = haps[0][j], a1 = haps[1][j];
    if (a0 < 0 && a1 < 0)
        return false;
    if (a0 < 0)
        a0 = a1;
    if (a1 < 0)
        a1 = a0;
    b0 = alleleBase(ev, a0);
    b1 = alleleBase(ev, a1);
    return true;
}

void EvtPhaseBlock::scoreRead(const Events& events, const Threads& reads, size_t i, size_t from, size_t to,
                              bool finalPass)
{
    const ReadEvtThread& r = reads[i];
    double mm0 = 0, mm1 = 0;
    for (size_t j = from; j < to; ++j) {
        char b0, b1;
        if (!alleleBases(events[j], j, b0, b1))
            continue;
        // Events are judged between the provisional and the final pass, so only the final pass
        // leaves bad ones out.
        if (finalPass && isBad(j))
            continue;
        // basequals starts at the read's first event, so from and to must stay within iEvt_s and
        // iEvt_e.
        const auto& bq = r.basequals[j - r.iEvt_s];
        if (bq.second >= 10) {
            if (bq.first != b0)
                mm0 += phred_weight[bq.second];
            if (bq.first != b1)
                mm1 += phred_weight[bq.second];
        }
    }
    if (phaser_debug_level > 3)
        fprintf(stderr, " R%d %s mismatch %f %f", (int)i, r.name, mm0, mm1);
    const double diff = fabs(mm0 - mm1), low = std::min(mm0, mm1);
    const double T = finalPass ? 100.0 : 1000.0;
    // The smaller mismatch weight wins if the gap reaches T. Provisionally, weights 500 and 2500
    // leave a gap of 2000; that passes 1000, and 3 * 500 does not exceed it, so the phase is 1.
    // With 800 and 2500 the gap is 1700, 3 * 800 exceeds it, and the read is poor.
    int phase = diff < T ? 0 : (mm0 < mm1 ? 1 : 2);
    bool poor;
    // The provisional rule rejects mixed evidence. The final one rejects a read only if even its
    // better haplotype fits badly, measured against both the read's length and the number of
    // events it spans.
    if (!finalPass)
        poor = low > 10000.0 || 3.0 * low > diff;
    else
        poor = floor(low) >= 2.0 * r.len && low >= (double)(r.iEvt_e - r.iEvt_s) * phred_weight[40] * 0.3;
    if (poor) {
        read_flags[i] |= 0x01;
        phase = 0;
    }
    read_phase[i] = phase;
    // The gap becomes the read's vote in tally, so a clear read outweighs a doubtful one.
    read_wt[i] = diff;
    if (phaser_debug_level > 3)
        fprintf(stderr, finalPass ? "final phase_ret %d %s \n" : " phase_ret %d %s \n", phase,
                poor ? "POOR_READ_POST" : "");
}

// Rebuilds all sums on each call. A phased read votes at every event it spans, including those
// outside the range it was scored on, and this gives extend its evidence for events beyond the
// current ends.
void EvtPhaseBlock::tally(const Events& events, const Threads& reads)
{
    const size_t n = events.size();
    evt_depth.assign(n, std::vector<int32_t>(2, 0));
    evt_wt.assign(n, std::vector<double>(2, 0.0));
    evt_base_wt.assign(n, std::vector<std::vector<double>>(2, std::vector<double>(5, 0.0)));
    for (size_t i = 0; i < reads.size(); ++i) {
        const int p = read_phase[i];
        if (p == 0)
            continue;
        const int h = p - 1;
        const ReadEvtThread& r = reads[i];
        for (size_t j = r.iEvt_s; j < r.iEvt_e; ++j) {
            const char base = r.basequals[j - r.iEvt_s].first;
            evt_base_wt[j][h][base_code[(uint8_t)base]] += read_wt[i];
            evt_wt[j][h] += read_wt[i];
            evt_depth[j][h] += 1;
        }
    }
}

int EvtPhaseBlock::callEvtAlleles(const SNPEvent& ev, const std::vector<std::vector<double>>& base_wt,
                                  const std::vector<double>& tot_wt, int& a0, int& a1)
{
    // Bases that are neither the reference nor an alternative stay at -1. A haplotype whose best
    // base is one of these takes the other's allele, and if both are, both fall back to the
    // reference.
    int map[5] = {-1, -1, -1, -1, -1};
    map[base_code[(uint8_t)ev.ref]] = 0;
    for (size_t k = 0; k < ev.alts.size(); ++k)
        map[base_code[(uint8_t)ev.alts[k]]] = (int)k + 1;
    auto best = [](const std::vector<double>& w, int& code) {
        code = 0;
        for (int c = 1; c < 5; ++c)
            if (w[c] > w[code])
                code = c;
        return w[code];
    };
    int c0, c1;
    const double best0 = best(base_wt[0], c0), best1 = best(base_wt[1], c1);
    a0 = map[c0];
    a1 = map[c1];
    if (a0 < 0 && a1 < 0)
        a0 = a1 = 0;
    else if (a0 < 0)
        a0 = a1;
    else if (a1 < 0)
        a1 = a0;
    int flags = 0;
    // 0x08 is set when more than a tenth of a haplotype's weight lies off its best base: 880 out
    // of 1000 sets it, 950 does not.
    if (tot_wt[0] - best0 > 0.1 * tot_wt[0] || tot_wt[1] - best1 > 0.1 * tot_wt[1])
        flags |= 0x08;
    // 0x10 is set when one haplotype brings less than a fifth of the combined best weight: 100
    // against 500 sets it, as 100 is below 120.
    if (best0 < 0.2 * (best0 + best1) || best1 < 0.2 * (best0 + best1))
        flags |= 0x10;
    if (phaser_debug_level > 3)
        fprintf(stderr, "evidence %f/%f err %f/%f tot_wt  %s %s ", best0, best1, tot_wt[0] - best0,
                tot_wt[1] - best1, flags & 0x08 ? "P" : "", flags & 0x10 ? "B" : "");
    return flags;
}

int EvtPhaseBlock::callLogged(const Events& events, size_t i, int& a0, int& a1) const
{
    if (phaser_debug_level > 3)
        fprintf(stderr, "E%d %d exp %d/%d depth %d ", (int)i, events[i].pos, haps[0][i], haps[1][i], depthAt(i));
    const int f = callEvtAlleles(events[i], evt_base_wt[i], evt_wt[i], a0, a1);
    if (phaser_debug_level > 3) {
        const bool mismatch = (haps[0][i] != -1 && haps[0][i] != a0) || (haps[1][i] != -1 && haps[1][i] != a1);
        fprintf(stderr, "called %d/%d %s %s %s\n", a0, a1, f & 0x08 ? "POOR" : "", f & 0x10 ? "BIAS" : "",
                mismatch ? "MISMATCH" : "");
    }
    return f;
}

// Copies haps_in over the seed range and leaves all other events unknown at -1. The seed must hold
// at least one event, since its first and last are read directly.
void EvtPhaseBlock::extend(const Events& events, const Threads& reads, const std::vector<std::vector<int>>& haps_in)
{
    const int n = (int)events.size();
    haps.assign(2, std::vector<int32_t>(n, -1));
    for (int k = evts; k < evte; ++k) {
        haps[0][k] = haps_in[0][k];
        haps[1][k] = haps_in[1][k];
    }
    evt_flags.assign(n, 0);
    hc_evts = evts;
    hc_evte = evte;
    read_phase.assign(reads.size(), 0);
    read_flags.assign(reads.size(), 0);
    read_wt.assign(reads.size(), 0.0);
    if (phaser_debug_level > 3)
        fprintf(stderr, "HighConfEvtRange %d/%d-%d/%d ext_range %d/%d-%d/%d\n", evts, events[evts].pos, evte,
                events[evte - 1].pos + 1, ext_evts, ext_evts < n ? events[ext_evts].pos : -1, ext_evte,
                ext_evte > 0 ? events[ext_evte - 1].pos + 1 : -1);
    // A further step needs an end that moved, and both ends are bounded by ext_evts and ext_evte,
    // so the loop terminates.
    for (int step = 0;; ++step) {
        const uint32_t first_pos = (uint32_t)events[hc_evts].pos;
        const uint32_t last_pos = (uint32_t)events[hc_evte - 1].pos;
        if (phaser_debug_level > 3)
            fprintf(stderr, "Step %d highconf evt (%d-%d) range (%d-%d)\n", step, hc_evts, hc_evte, (int)first_pos,
                    (int)last_pos + 1);
        for (size_t i = 0; i < reads.size(); ++i) {
            const ReadEvtThread& r = reads[i];
            if (!((int)r.iEvt_s < hc_evte && std::max<int>(hc_evts, (int)r.iEvt_s) < (int)r.iEvt_e))
                continue;
            // 0x01 marks a poor read, 0x02 one whose events all lay inside the range when it was
            // scored. Neither is scored again; a phased one keeps voting with its old phase and
            // weight.
            if (read_flags[i] & 0x03)
                continue;
            if ((int)r.iEvt_s >= hc_evts && (int)r.iEvt_e <= hc_evte)
                read_flags[i] |= 0x02;
            scoreRead(events, reads, i, std::max<size_t>(hc_evts, r.iEvt_s), std::min<size_t>(hc_evte, r.iEvt_e),
                      false);
        }
        tally(events, reads);
        bool grewHead = false, grewTail = false;
        if (hc_evts - 1 >= ext_evts) {
            bool grown = false;
            for (int i = hc_evts - 1; i >= ext_evts; --i) {
                const int depth = depthAt(i);
                // Depth 2 is enough at first, but 10 is needed once this step has grown and the
                // event lies more than 4000 bases before first_pos. With first_pos 10000, position
                // 5900 needs 10 and 6000 needs 2. Adding to the event's position avoids the wrap
                // that first_pos - 4000 could cause.
                if (grown && (uint32_t)events[i].pos + 4000 < first_pos) {
                    if (depth < 10)
                        break;
                } else if (depth < 2) {
                    break;
                }
                int a0, a1;
                const int f = callLogged(events, i, a0, a1);
                // An event with mixed evidence is stepped over, while a one-sided one ends the
                // walk, since one haplotype has little support there.
                if (f & 0x08)
                    continue;
                if (f & 0x10)
                    break;
                haps[0][i] = a0;
                haps[1][i] = a1;
                // Only an event where the haplotypes differ moves the end, because one where they
                // agree cannot tell reads apart. Its alleles are stored anyway and fall inside the
                // range if a later event extends past it.
                if (a0 != a1) {
                    hc_evts = i;
                    grown = grewHead = true;
                    if (phaser_debug_level > 3)
                        fprintf(stderr, "ext_head to %d\n", i);
                }
            }
        } else if (hc_evte >= ext_evte) {
            break;
        }
        if (hc_evte < ext_evte) {
            bool grown = false;
            for (int i = hc_evte; i < ext_evte; ++i) {
                const int depth = depthAt(i);
                if (grown && (uint32_t)events[i].pos > last_pos + 4001) {
                    if (depth < 10)
                        break;
                } else if (depth < 2) {
                    break;
                }
                int a0, a1;
                const int f = callLogged(events, i, a0, a1);
                if (f & 0x08)
                    continue;
                if (f & 0x10)
                    break;
                haps[0][i] = a0;
                haps[1][i] = a1;
                if (a0 != a1) {
                    hc_evte = i + 1;
                    grown = grewTail = true;
                    if (phaser_debug_level > 3)
                        fprintf(stderr, "ext_tail to %d\n", i + 1);
                }
            }
        }
        if (!grewHead && !grewTail)
            break;
    }
    if (phaser_debug_level > 3) {
        fprintf(stderr, "Final highConf_evt (%d-%d) range (%d-%d)\n", hc_evts, hc_evte, events[hc_evts].pos,
                events[hc_evte - 1].pos + 1);
        for (size_t r = 0; r < reads.size(); ++r)
            if (read_phase[r])
                fprintf(stderr, "R%d phase_ret %d wt %f %s\n", (int)r, read_phase[r], read_wt[r],
                        read_flags[r] & 0x02 ? "" : "*");
    }
}

// The order matters: provisional phases from the current range, sums, allele calls for all events,
// then final phases against the new haplotypes.
void EvtPhaseBlock::update(const Events& events, const Threads& reads)
{
    const size_t n = events.size();
    read_phase.assign(reads.size(), 0);
    read_flags.assign(reads.size(), 0);
    read_wt.assign(reads.size(), 0.0);
    evt_flags.assign(n, 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        const ReadEvtThread& r = reads[i];
        if ((int)r.iEvt_s < hc_evte && std::max<int>(hc_evts, (int)r.iEvt_s) < (int)r.iEvt_e)
            scoreRead(events, reads, i, std::max<size_t>(hc_evts, r.iEvt_s), std::min<size_t>(hc_evte, r.iEvt_e),
                      false);
    }
    tally(events, reads);
    for (size_t i = 0; i < n; ++i) {
        if (depthAt(i) < 2) {
            // 0x88 includes the 0x08 bit, so an event with too few reads also shows as poor in
            // dump.
            evt_flags[i] = 0x88;
            haps[0][i] = haps[1][i] = -1;
            continue;
        }
        int a0, a1;
        evt_flags[i] |= (uint8_t)callLogged(events, i, a0, a1);
        haps[0][i] = a0;
        haps[1][i] = a1;
    }
    // The provisional phases are dropped once the calls are made. The sums are not rebuilt
    // afterwards and still describe the provisional phases.
    read_phase.assign(reads.size(), 0);
    read_flags.assign(reads.size(), 0);
    read_wt.assign(reads.size(), 0.0);
    for (size_t i = 0; i < reads.size(); ++i)
        if (reads[i].iEvt_s < reads[i].iEvt_e)
            scoreRead(events, reads, i, reads[i].iEvt_s, reads[i].iEvt_e, true);
    // Pulls both ends in to events that are not bad and have two different alleles. If no event
    // qualifies, hc_evts ends at n and hc_evte at 0, an empty range.
    auto weak = [&](size_t j) { return isBad(j) || haps[0][j] == haps[1][j]; };
    while (hc_evts < (int)n && weak(hc_evts))
        ++hc_evts;
    for (int i = hc_evte - 1; i >= 0; --i) {
        if (!weak(i))
            break;
        hc_evte = i;
    }
}

void EvtPhaseBlock::clearOutsideHc()
{
    for (auto& h : haps)
        for (int j = 0; j < (int)h.size(); ++j)
            if (j < hc_evts || j >= hc_evte)
                h[j] = -1;
}

void EvtPhaseBlock::dump() const
{
    fprintf(stderr, "PhaseBlock %d-%d ext %d-%d hc %d-%d\n", evts, evte, ext_evts, ext_evte, hc_evts, hc_evte);
    fprintf(stderr, "Evts: ");
    for (int j = hc_evts; j < hc_evte && j < (int)evt_flags.size(); ++j)
        fprintf(stderr, "%d:%d/%d%s%s ", j, haps[0][j], haps[1][j], evt_flags[j] & 0x08 ? "P" : "",
                evt_flags[j] & 0x10 ? "B" : "");
    fprintf(stderr, "\nReads: ");
    for (size_t r = 0; r < read_phase.size(); ++r)
        if (read_phase[r])
            fprintf(stderr, "%d:%d ", (int)r, read_phase[r]);
    fprintf(stderr, "\n");
}

// Haplotypes and read phases must be swapped together, or reads would point to the wrong
// haplotype; phase 0 stays as it is.
void EvtPhaseBlock::flip()
{
    haps[0].swap(haps[1]);
    for (int32_t& p : read_phase)
        if (p == 1)
            p = 2;
        else if (p == 2)
            p = 1;
}

void EvtPhaseBlock::generatePhaseBlock(const VariantPhaserParam& param, const char* chr, const Events& events,
                                       const Threads& reads, const ReadVariantTracker& tracker, PhaseBlock& pb,
                                       std::deque<PhaseRegion>& regions) const
{
    const size_t n = events.size();
    regions.clear();
    pb.chr = chr;
    // The range must not be empty here, since the events at its ends are read directly.
    pb.s = (uint32_t)events[hc_evts].pos;
    pb.e = (uint32_t)events[hc_evte - 1].pos + 1;
    // Coverage by phase over the span of all reads.
    uint32_t S0 = pb.s, E0 = pb.e;
    if (!reads.empty()) {
        S0 = UINT32_MAX;
        E0 = 0;
        for (const ReadEvtThread& r : reads) {
            S0 = std::min(S0, r.start);
            E0 = std::max(E0, r.end);
        }
    }
    const size_t W = E0 > S0 ? E0 - S0 : 0;
    std::vector<int32_t> poorCov(W, 0), cov1(W, 0), cov2(W, 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        const ReadEvtThread& r = reads[i];
        // A read that is neither poor nor phased is counted in none of the three tracks.
        std::vector<int32_t>* target = (read_flags[i] & 0x01) ? &poorCov
                                       : read_phase[i] == 1  ? &cov1
                                       : read_phase[i] == 2  ? &cov2
                                                             : nullptr;
        if (!target)
            continue;
        ReadBlock blk;
        r.read->initBlocks(blk, r.start, r.end, BLOCK_MATCH | BLOCK_DEL);
        while (r.read->nextBlock(blk)) {
            // A deletion longer than ignore_del_len is no coverage, a shorter one is; a negative
            // limit lets all of them count.
            if (blk.kind == BLOCK_DEL && param.ignore_del_len >= 0 &&
                blk.rend - blk.rstart > (uint32_t)param.ignore_del_len)
                continue;
            for (uint32_t p = std::max(blk.rstart, S0); p < blk.rend && p < E0; ++p)
                ++(*target)[p - S0];
        }
    }
    // These bounds come from reads that are not poor, whether phased or not. With no such read,
    // rs, re and le stay 0 and the region loop below does not run.
    uint32_t rs = 0, re = 0;
    size_t fe = 0, le = 0;
    bool any = false;
    for (size_t i = 0; i < reads.size(); ++i) {
        if (read_flags[i] & 0x01)
            continue;
        const ReadEvtThread& r = reads[i];
        if (!any) {
            rs = r.start;
            re = r.end;
            fe = r.iEvt_s;
            le = r.iEvt_e;
            any = true;
        } else {
            rs = std::min(rs, r.start);
            re = std::max(re, r.end);
            fe = std::min(fe, r.iEvt_s);
            le = std::max(le, r.iEvt_e);
        }
    }
    // Bad events are cut only at the ends; those in between stay in the output, with their flags
    // in variant_tags.
    while (fe < n && isBad(fe))
        ++fe;
    while (le > 0 && isBad(le - 1))
        --le;
    pb.rs = rs;
    pb.re = re;
    // The block may spread up to its nearest outside event but not past its reads. With that event
    // at 500, the start is 501 if the reads begin at 450 and 520 if they begin at 520.
    uint32_t ext_s = fe > 0 ? (uint32_t)events[fe - 1].pos + 1 : rs;
    if (ext_s < rs)
        ext_s = rs;
    uint32_t ext_e = le < n ? std::min(re, (uint32_t)events[le].pos) : re;
    pb.ext_s = ext_s;
    pb.ext_e = ext_e;
    pb.s = std::max(pb.s, pb.ext_s);
    pb.e = std::min(pb.e, pb.ext_e);
    const Locus tStart = tracker.getStart(), tEnd = tracker.getEnd();
    for (uint32_t j = pb.ext_s; j < pb.ext_e; ++j) {
        const int c1 = j >= S0 && j < E0 ? cov1[j - S0] : 0;
        const int c2 = j >= S0 && j < E0 ? cov2[j - S0] : 0;
        const int pc = j >= S0 && j < E0 ? poorCov[j - S0] : 0;
        uint8_t flags = c1 + c2 > 0 ? PR_PHASED : 0;
        const double rr = param.min_phase_relative_ratio;
        // Flags a position where one phase falls below rr times the other: with rr = 0.2, depths 1
        // and 10 set it, as 10 * 0.2 exceeds 1.
        if (c2 * rr > c1 || rr * c1 > c2)
            flags |= PR_PHASEBIAS;
        // tracker.depth can be indexed only inside its own range; positions outside have no total
        // depth to compare with and get their own flag.
        if (j < tStart || j >= tEnd) {
            flags |= PR_EXT_LOWCOV;
        } else {
            const double d = tracker.depth[j - tStart];
            if (param.min_phase_depth_ratio * d > c1 || param.min_phase_depth_ratio * d > c2 ||
                std::min(c1, c2) < param.min_phase_depth)
                flags |= PR_LOWCOV;
            if (pc > param.max_poor_depth_ratio * d)
                flags |= PR_POOR;
        }
        // BED coordinates: position j is [j, j + 1).
        appendPhaseRegion(regions, PhaseRegion{chr, j, j + 1, flags});
    }
    pb.variants.clear();
    pb.variant_tags.clear();
    pb.haps.assign(2, {});
    for (size_t k = fe; k < le; ++k) {
        pb.variants.push_back(events[k]);
        pb.variants.back().source |= evt_flags[k];
        pb.haps[0].push_back(haps[0][k]);
        pb.haps[1].push_back(haps[1][k]);
        pb.variant_tags.push_back(evt_flags[k]);
    }
    for (size_t i = 0; i < reads.size(); ++i) {
        if (read_flags[i] & 0x01)
            continue;
        const ReadEvtThread& r = reads[i];
        // Reads with the same name share an entry: start and end come from the last one, while
        // resize keeps the scores already there and penalties add up.
        ReadPhaseInfo& info = pb.reads[r.name];
        info.start = r.start;
        info.end = r.end;
        info.scores.resize(2, 0.0);
        for (size_t l = r.iEvt_s; l < r.iEvt_e; ++l) {
            if (isBad(l))
                continue;
            char b0, b1;
            // With no allele known, both sides are compared with the reference, so a mismatch
            // lowers both scores alike and leaves their difference unchanged.
            if (!alleleBases(events[l], l, b0, b1))
                b0 = b1 = events[l].ref;
            const auto& bq = r.basequals[l - r.iEvt_s];
            // Each mismatch costs one point whatever its quality from 10 up, unlike the weighted
            // sums in scoreRead.
            if (bq.second >= 10) {
                if (bq.first != b0)
                    info.scores[0] -= 1.0;
                if (bq.first != b1)
                    info.scores[1] -= 1.0;
            }
        }
    }
}

}  // namespace PHASER
