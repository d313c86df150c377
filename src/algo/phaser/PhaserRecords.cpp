/*
 * Fills the shared base and weight tables before main, moves the engine's window forward, and
 * keeps neighbouring blocks and their region lists apart. fixPhaseBlockExt settles the border
 * between two blocks and has trimToExt drop the variants beyond it, while trimPhaseRegions and
 * appendPhaseRegion do the matching work on regions. The trimming relies on ascending positions,
 * because its scans stop at the first entry that stays.
 */
#include "algo/phaser/PhaserRecords.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>

int phaser_debug_level = 0;

namespace PHASER {

uint8_t base_code[256];
const char code_base[5] = "ACGT";
double phred_weight[256];

namespace {

struct TableBuilder {
    TableBuilder()
    {
        memset(base_code, 4, sizeof base_code);
        base_code[(uint8_t)'A'] = 0;
        base_code[(uint8_t)'C'] = 1;
        base_code[(uint8_t)'G'] = 2;
        base_code[(uint8_t)'T'] = 3;
        // Quality 20 weighs 10^2 = 100, and everything from 40 up to 254 weighs 10^4. The loop
        // leaves out 255, which gets 0 below.
        for (int q = 0; q < 255; ++q)
            phred_weight[q] = pow(10.0, std::min(q, 40) / 10.0);
        phred_weight[255] = 0.0;
    }
} gTableBuilder;

}  // namespace

void ReadVariantTracker::clearReads()
{
    for (ReadSpan* r : reads)
        delete r;
    reads.clear();
}

// The window only moves forward; a pos at or before start changes nothing. With start 100 and 50
// depth entries, trim(120) drops 20 entries and the events before 120. A pos beyond the end
// empties all three lists, while pos equal to the end still keeps events and reads that reach past
// it.
void ReadVariantTracker::trim(Locus pos)
{
    if (pos <= start)
        return;
    if (pos > getEnd()) {
        depth.clear();
        events.clear();
        clearReads();
    } else {
        depth.erase(depth.begin(), depth.begin() + (pos - start));
        while (!events.empty() && (Locus)events.front().pos < pos)
            events.pop_front();
        // Only the front is tested, so a read that ended early stays until the longer reads ahead
        // of it are gone.
        while (!reads.empty() && reads.front()->end <= pos) {
            delete reads.front();
            reads.pop_front();
        }
    }
    // Set last, because the depth erase above needs the old start.
    start = pos;
}

void PhaseBlock::check() const
{
    assert(s < e && "s < e");
    assert(rs <= s && "rs <= s");
    assert(re >= e && "re >= e");
    assert(ext_s <= s && "ext_s <= s");
    assert(ext_e >= e && "ext_e >= e");
}

void PhaseBlock::trimToExt()
{
    size_t a = 0;
    while (a < variants.size() && (uint32_t)variants[a].pos < ext_s)
        ++a;
    size_t b = a;
    while (b < variants.size() && (uint32_t)variants[b].pos < ext_e)
        ++b;
    if (a == 0 && b == variants.size())
        return;
    // The tail goes first so that b is still a valid index. For variants at 10, 20, 30, 40 and an
    // extension of 15-35, a is 1 and b is 3, leaving 20 and 30. The size checks allow for lists
    // shorter than variants.
    auto cut = [a, b](auto& v) {
        if (b < v.size())
            v.erase(v.begin() + b, v.end());
        v.erase(v.begin(), v.begin() + std::min(a, v.size()));
    };
    cut(variants);
    cut(variant_tags);
    for (auto& h : haps)
        cut(h);
}

// A field added to PhaseBlock must be added here too, or it stays behind with the old block.
void PhaseBlock::swap(PhaseBlock& o)
{
    std::swap(chr, o.chr);
    std::swap(evt_s, o.evt_s);
    std::swap(evt_e, o.evt_e);
    std::swap(s, o.s);
    std::swap(e, o.e);
    std::swap(rs, o.rs);
    std::swap(re, o.re);
    std::swap(ext_s, o.ext_s);
    std::swap(ext_e, o.ext_e);
    variants.swap(o.variants);
    variant_tags.swap(o.variant_tags);
    haps.swap(o.haps);
    reads.swap(o.reads);
}

// Compares the text, not the pointers; a null name matches nothing, not even another null.
static bool sameContig(const char* a, const char* b)
{
    return a && b && strcmp(a, b) == 0;
}

// An overlap goes to pb0, but only up to pb1.s. With pb0.ext_e 260, pb1.s 240 and pb1.ext_s 190,
// both limits become 240. Each extension still contains its block's own range, because pb0.e <=
// pb1.s.
void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1)
{
    if (!sameContig(pb0.chr, pb1.chr))
        return;
    assert(pb0.e <= pb1.s && "pb0.e <= pb1.s");
    if (pb1.s < pb0.ext_e)
        pb0.ext_e = pb1.s;
    if (pb1.ext_s < pb0.ext_e)
        pb1.ext_s = pb0.ext_e;
    pb0.trimToExt();
    pb1.trimToExt();
    if (!pb0.variants.empty() && !pb1.variants.empty())
        assert(pb0.variants.back().pos < pb1.variants.front().pos &&
               "pb0.variants.back().pos < pb1.variants.front().pos");
}

void trimPhaseRegions(const PhaseBlock& pb0, const PhaseBlock& pb1, std::deque<PhaseRegion>& regions0,
                      std::deque<PhaseRegion>& regions1)
{
    if (!sameContig(pb0.chr, pb1.chr))
        return;
    // Popping first guarantees that the region left at the end starts before pb1.rs, so shortening
    // it cannot make it empty.
    while (!regions0.empty() && regions0.back().start >= pb1.rs)
        regions0.pop_back();
    if (!regions0.empty())
        regions0.back().end = std::min(regions0.back().end, pb1.rs);
    while (!regions1.empty() && regions1.front().end <= pb0.re)
        regions1.pop_front();
    if (!regions1.empty())
        regions1.front().start = std::max(regions1.front().start, pb0.re);
}

// Regions must arrive in ascending order, as only the last one is examined. After 100-200, adding
// 150-250 with equal flags extends it to 250; with other flags, 200-250 is appended. A region that
// ends within the last one is dropped whatever its flags.
void appendPhaseRegion(std::deque<PhaseRegion>& list, PhaseRegion r)
{
    if (!list.empty()) {
        PhaseRegion& last = list.back();
        if (sameContig(last.chr, r.chr) && last.end >= r.start) {
            if (last.end >= r.end)
                return;
            r.start = last.end;
            if (r.flags == last.flags) {
                last.end = r.end;
                return;
            }
        }
    }
    list.push_back(r);
}

void debugoutPhaseBlock(const PhaseBlock& pb, int level)
{
    // Written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < pb.variants.size(); ++i)
        assert(pb.variants[i].pos < pb.variants[i + 1].pos && "pb.variants[i].pos < pb.variants[i+1].pos");
    assert(pb.variant_tags.size() == pb.variants.size() && "pb.variant_tags.size() == pb.variants.size()");
    fprintf(stderr, "PhaseBlock %s:%d-%d(%d) ext(%d-%d), V%d H%d R%d\n", pb.chr ? pb.chr : "", (int)pb.s, (int)pb.e,
            (int)pb.re, (int)pb.ext_s, (int)pb.ext_e, (int)pb.variants.size(), (int)pb.haps.size(),
            (int)pb.reads.size());
    if (level >= 2) {
        for (size_t i = 0; i < pb.variants.size(); ++i) {
            const uint8_t tag = i < pb.variant_tags.size() ? pb.variant_tags[i] : 0;
            fprintf(stderr, "%d%s%s", pb.variants[i].pos, tag & 0x08 ? "P" : "", tag & 0x10 ? "B" : "");
            for (const auto& h : pb.haps)
                fprintf(stderr, "/%d", i < h.size() ? h[i] : -1);
            fputc('\t', stderr);
        }
        fputc('\n', stderr);
    }
    if (level >= 3) {
        for (const auto& [name, info] : pb.reads) {
            fprintf(stderr, "%s\t%d-%d\t", name.c_str(), (int)info.start, (int)info.end);
            for (double sc : info.scores)
                fprintf(stderr, "%f ", sc);
            fputc('\n', stderr);
        }
    }
}

}  // namespace PHASER
