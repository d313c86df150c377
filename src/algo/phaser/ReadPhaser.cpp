/*
 * Places reads on one of two haplotypes by comparing their bases with phased variant records.
 * processRead is the way in: updateWindow moves the loaded events over the read, phaseRead picks a
 * phase set and a haplotype, and the result then either filters the read or is written to its
 * tags. The events and event_pos queues run in parallel, sorted by position, and cover win_start
 * to win_end on the current contig; they must change together. The events are owned here and freed
 * when they leave the window.
 */
#include "algo/phaser/ReadPhaser.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/PhaserRecords.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace {

// The window is loaded this far past a read that reaches its end, and trails at most this far
// behind a read's start.
constexpr Locus kMargin = 1000;

// basequals[i - iEvt_s] belongs to event i, for i in [iEvt_s, iEvt_e).
struct ReadEventBases {
    size_t iEvt_s = 0, iEvt_e = 0;
    std::vector<std::pair<char, uint8_t>> basequals;
};

void eventBasesOf(const Read& r, const std::deque<uint32_t>& totLocus, ReadEventBases& t)
{
    t.iEvt_s = std::lower_bound(totLocus.begin(), totLocus.end(), r.pos) - totLocus.begin();
    t.iEvt_e = std::lower_bound(totLocus.begin(), totLocus.end(), r.end) - totLocus.begin();
    t.basequals.clear();
    if (t.iEvt_s >= t.iEvt_e)
        return;
    PHASER::appendEventBases(r, totLocus, t.iEvt_s, t.iEvt_e, (uint32_t)r.pos, (uint32_t)r.end, t.basequals);
}

// Converts one record; false when it has no usable phase set.
bool loadPhasedEvent(const VCFCache::Event& ev, ReadPhaser::PhasedEvent& out)
{
    using E = VCFCache::Event;
    out.pos = ev.pos;
    out.ps = -1;
    out.gt.clear();
    out.alleles.clear();
    std::string gt;
    bool havePs = false;
    for (VCFFieldIterator it(&ev, 0); it.valid(); it.next()) {
        const std::string key(it.key, (size_t)std::max(0, it.keyLength));
        const std::string value(it.value ? it.value : "", (size_t)std::max(0, it.valueLength));
        if (key == "PS") {
            if (value.empty() || value == ".")
                return false;
            out.ps = (int32_t)strtol(value.c_str(), nullptr, 10);
            havePs = true;
        } else if (key == "GT") {
            gt = value;
        }
    }
    if (!havePs)
        return false;
    // The reference goes first and the alternatives follow, so a GT number indexes alleles
    // directly.
    out.alleles.emplace_back(ev.column(E::REF), (size_t)ev.columnLength(E::REF));
    const char* alt = ev.column(E::ALT);
    const int n = ev.columnLength(E::ALT);
    if (!(n == 1 && alt[0] == '.')) {
        int from = 0;
        // The end of the column acts as a last comma, so the final allele is stored too.
        for (int i = 0; i <= n; ++i)
            if (i == n || alt[i] == ',') {
                out.alleles.emplace_back(alt + from, (size_t)(i - from));
                from = i + 1;
            }
    }
    size_t from = 0;
    for (size_t i = 0; i <= gt.size(); ++i)
        if (i == gt.size() || gt[i] == '|' || gt[i] == '/') {
            out.gt.push_back((int32_t)strtol(gt.c_str() + from, nullptr, 10));
            from = i + 1;
        }
    // An empty GT still runs the loop once and adds a 0, which is taken back here.
    if (gt.empty())
        out.gt.clear();
    return true;
}

}  // namespace

ReadPhaser::ReadPhaser(uint32_t keep_mask, const char tag[2], FAHandle* reference, VCFCache* vcf, bool debug)
    : keep_mask(keep_mask), reference(reference), vcf(vcf), debug(debug)
{
    hap_tag[0] = tag[0];
    hap_tag[1] = tag[1];
}

ReadPhaser::~ReadPhaser()
{
    clearEvents();
}

void ReadPhaser::clearEvents()
{
    for (PhasedEvent* e : events)
        delete e;
    events.clear();
    event_pos.clear();
}

void ReadPhaser::fetch(Locus from, Locus to, std::vector<PhasedEvent*>& out)
{
    std::vector<const VCFCache::Event*> records;
    vcf->getEvents(from, to, records);
    for (const VCFCache::Event* r : records) {
        // The strict range check keeps fetches of adjoining ranges from adding the same event
        // twice.
        if ((Locus)r->pos < from || (Locus)r->pos >= to)
            continue;
        auto* e = new PhasedEvent();
        if (loadPhasedEvent(*r, *e))
            out.push_back(e);
        else
            delete e;
    }
}

void ReadPhaser::updateWindow(const Read& read)
{
    const char* name = read.contigName();
    Locus newEnd;
    if (name == contig) {
        newEnd = read.end >= win_end ? read.end + kMargin : win_end;
    } else {
        vcf->setContig(name);
        contig = name;
        clearEvents();
        // Empty bounds make the fetch at the back load the whole new range.
        win_start = win_end = 0;
        newEnd = read.end + kMargin;
    }
    Locus newStart;
    if (read.pos >= win_start)
        newStart = win_start + kMargin < read.pos ? read.pos - kMargin : win_start;
    else
        newStart = read.pos;
    vcf->load(newStart, newEnd);
    if (win_start < newStart)
        while (!events.empty() && (Locus)events.front()->pos < newStart) {
            delete events.front();
            events.pop_front();
            event_pos.pop_front();
        }
    std::vector<PhasedEvent*> got;
    if (newStart < win_start) {
        fetch(newStart, std::min(win_start, newEnd), got);
        // Pushed in reverse, so that the front of the queue stays in ascending order.
        for (size_t i = got.size(); i-- > 0;) {
            events.push_front(got[i]);
            event_pos.push_front((uint32_t)got[i]->pos);
        }
        got.clear();
    }
    if (win_end < newEnd) {
        // Starting at newStart skips the stretch between the old window and a read that lies far
        // beyond it.
        fetch(std::max(win_end, newStart), newEnd, got);
        for (PhasedEvent* e : got) {
            events.push_back(e);
            event_pos.push_back((uint32_t)e->pos);
        }
    }
    win_start = newStart;
    win_end = newEnd;
}

// phaseId becomes the chosen phase set or -1; phase_ret is 1 or 2 for the haplotype and 0 when
// undecided.
void ReadPhaser::phaseRead(const Read& read, int& phaseId, int& phase_ret)
{
    phaseId = -1;
    phase_ret = 0;
    if (read.extFlag() & (0x4 | 0x20000 | 0x100000 | 0x200000))
        return;
    ReadEventBases t;
    eventBasesOf(read, event_pos, t);
    int validEvt = 0, run = 0, runPs = -1;
    // The phase set with the longest unbroken run wins, the earlier one on a tie. Sets 7, 7, 9, 7
    // give phaseId 7 with validEvt 2; events without a set do not break a run.
    for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) {
        const int ps = events[i]->ps;
        if (ps == -1)
            continue;
        if (ps == runPs) {
            ++run;
        } else {
            runPs = ps;
            run = 1;
        }
        if (run > validEvt) {
            validEvt = run;
            phaseId = runPs;
        }
    }
    double mm0 = 0, mm1 = 0;
    if (phaseId != -1) {
        for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) {
            const PhasedEvent& e = *events[i];
            const auto& bq = t.basequals[i - t.iEvt_s];
            if (e.ps != phaseId || bq.second < 10 || e.gt.size() < 2)
                continue;
            const int n = (int)e.alleles.size();
            int a = e.gt[0], b = e.gt[1];
            const bool okA = a >= 0 && a < n, okB = b >= 0 && b < n;
            // An unusable allele number takes its partner's value, or both take the reference.
            // Both sides then expect the same base, so the event cannot favour a haplotype.
            if (!okA && !okB)
                a = b = 0;
            else if (!okA)
                a = b;
            else if (!okB)
                b = a;
            // Only first bases are compared, so reference A and alternative AT look alike.
            const char c1 = e.alleles[a].empty() ? 'N' : e.alleles[a][0];
            const char c2 = e.alleles[b].empty() ? 'N' : e.alleles[b][0];
            const double w = PHASER::phred_weight[bq.second];
            if (bq.first != c1)
                mm0 += w;
            if (bq.first != c2)
                mm1 += w;
            if (debug)
                fprintf(stderr, "%d/%d/%c%s/%c%s ", (int)i, e.pos, c1, bq.first == c1 ? "*" : "", c2,
                        bq.first == c2 ? "*" : "");
        }
        // The haplotype with less mismatch weight wins, but only by a margin of 100: weights 20
        // and 150 give 1, while 20 and 90 stay undecided.
        if (fabs(mm0 - mm1) >= 100.0)
            phase_ret = mm0 < mm1 ? 1 : 2;
    }
    const double low = std::min(mm0, mm1);
    // A read that fits even its better haplotype badly is not phased. For a length of 150 the
    // smaller weight must reach 300 and also 30% of a quality 40 mismatch per event of the run.
    const bool poor = floor(low) >= 2.0 * read.len && low >= validEvt * PHASER::phred_weight[40] * 0.3;
    if (debug)
        fprintf(stderr, "Read %s validEvt %d, mismatch %f %f, phaseId %d phase_ret %d poor_read %c\n", read.name,
                validEvt, mm0, mm1, phaseId, phase_ret, poor ? 't' : 'f');
    if (poor)
        phase_ret = 0;
}

// Returns the same read, a new tagged copy, or null when the filter rejects it. The input is not
// deleted here, so a caller has to tell these cases apart.
Read* ReadPhaser::processRead(Read* read)
{
    updateWindow(*read);
    int phaseId, phase_ret;
    phaseRead(*read, phaseId, phase_ret);
    // Bit phase_ret of the mask decides: 6 keeps haplotypes 1 and 2 and drops undecided reads.
    // Tags are left alone in this mode.
    if (keep_mask)
        return (keep_mask >> phase_ret) & 1u ? read : nullptr;
    auto* bread = dynamic_cast<BAMRead*>(read);
    if (!bread)
        return read;
    const bool phased = phase_ret != 0 && phaseId != -1;
    // An undecided read is rebuilt only to remove old tags, and only if it has both, as the
    // removal below uses each lookup unchecked.
    if (!phased && !(bam_aux_find(&bread->bam, "PS") && bam_aux_find(&bread->bam, hap_tag)))
        return read;
    bam1_t copy;
    memset(&copy, 0, sizeof copy);
    bread->toBam(&copy);
    if (phased) {
        const int32_t ps = phaseId, hp = phase_ret;
        if (bam_aux_put(&copy, "PS", 'i', 4, &ps) < 0 || bam_aux_put(&copy, hap_tag, 'i', 4, &hp) < 0) {
            free(copy.data);
            throw std::bad_alloc();
        }
    } else {
        bam_aux_remove(&copy, bam_aux_find(&copy, "PS"));
        // Looked up after the first removal, because removing a tag shifts the data behind it.
        bam_aux_remove(&copy, bam_aux_find(&copy, hap_tag));
    }
    BAMRead* fresh;
    try {
        fresh = new BAMRead(&copy, read->header, 0);
    } catch (...) {
        // copy.data is released here as well as after a successful build, so the new read must not
        // point into it.
        free(copy.data);
        throw;
    }
    free(copy.data);
    fresh->input = read->input;
    if (read->rg)
        fresh->setReadGroup(read->rg);
    return fresh;
}
