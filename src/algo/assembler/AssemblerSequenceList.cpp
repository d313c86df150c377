// The sequence lists of the local assemblers: the reference window, the forced alleles and the usable segments
// of the region's read clips, with or without "Z" pads, and with mismatch masking for the multi-k assembler.
#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"

#include "base/Timer.h"
#include "readdata/bam/ReadFileHeader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

const char* sampleOf(const Read* r) { return r->rg && r->rg->sample ? r->rg->sample : GRAPH::kNoSample; }

// The clip's qualities over [soff, eoff), capped inside the mate overlap; the result is indexed from soff.
const uint8_t* windowQuals(const ReadClip& clip, std::vector<uint8_t>& buffer) {
    // Zeroing the pads on a copy leaves just the read's own bases in the window. The returned
    // pointer need not be the buffer, and if it is, the values last only until the next clip
    // refills it.
    ReadClip bare = clip;
    bare.lpad = bare.rpad = 0;
    buffer.resize((size_t)std::max(0, clip.eoff - clip.soff));
    return Read::clipGetQuals(buffer.data(), bare);
}

// The aligned (not soft-clipped) part of the clip, as read offsets.
void softClipBounds(const ReadClip& c, int& start, int& end) {
    // A soft-clipped base is counted as one reference position, so the overhang in reference
    // coordinates is also a number of read bases. With soff 0, sloc 95 and pos 100 the aligned
    // part starts at read offset 5; with eoff 115, eloc 210 and end 200 it stops at 105.
    const Read* r = c.read;
    start = c.sloc < r->pos ? c.soff + (int)(r->pos - c.sloc) : c.soff;
    end = r->end < c.eloc ? c.eoff - (int)(c.eloc - r->end) : c.eoff;
}

void printClip(FILE* debug, const char* bases, const uint8_t* quals, int n) {
    // The clamp keeps a negative n from turning into a huge size_t. Qualities are printed as value
    // plus 33, so 30 appears as '?'.
    fwrite(bases, 1, (size_t)std::max(n, 0), debug);
    fputs(" Q:", debug);
    for (int i = 0; i < n; i++) fputc(quals[i] + 33, debug);
    fputc('\n', debug);
}

GRAPH::ReadSequenceList* startList(const Haplotype& ref, const std::vector<const Haplotype*>& forced,
                                   int minSeqLen, int minBaseQuality) {
    // The caller owns the returned list. Sequences are handed over by pointer, so ref and the
    // forced haplotypes must outlive it.
    auto* list = new GRAPH::ReadSequenceList(minSeqLen, (char)minBaseQuality);
    list->addSequence("ref", GRAPH::kUnnamedSample, ref.bases, 0, (int)ref.length, 1, true, 0, (int)ref.length);
    for (const Haplotype* h : forced)
        list->addSequence("activeAllele", GRAPH::kUnnamedSample, h->bases, 0, (int)h->length, 1000, false, 0,
                          (int)h->length);
    return list;
}

}  // namespace

void AssemblerBase::addClipUnpadded(GRAPH::ReadSequenceList& list, const ReadClip& clip,
                                    const uint8_t* quals) const {
    int scStart, scEnd;
    softClipBounds(clip, scStart, scEnd);
    // Bases and qualities are both passed from soff onwards, so the soft-clip bounds, which are
    // read offsets, are shifted as well: with soff 10, an aligned start at 15 becomes 5.
    list.addReadSegments(*clip.read, clip.read->getBases() + clip.soff, (const char*)quals, clip.eoff - clip.soff,
                         scStart - clip.soff, scEnd - clip.soff);
}

GRAPH::ReadSequenceList* AssemblerBase::getReadSequenceList(const std::vector<ReadClip>& clips,
                                                            const Haplotype& ref,
                                                            const std::vector<const Haplotype*>& forced,
                                                            FILE* debug, int minSeqLen) {
    // One buffer serves all clips and dies on return, so addReadSegments has to be done with a
    // clip's qualities when it returns.
    std::vector<uint8_t> qbuf;
    if (anchorPad <= 0) {
        static TimerStats* const namedTimer = getTimer("assemble_addRead");
        ScopedTimer timer(namedTimer);
        GRAPH::ReadSequenceList* list = startList(ref, forced, minSeqLen, minBaseQuality);
        if (debug) fputs("sorted read clips : \n", debug);
        for (size_t i = 0; i < clips.size(); i++) {
            const ReadClip& c = clips[i];
            const uint8_t* q = windowQuals(c, qbuf);
            addClipUnpadded(*list, c, q);
            if (debug) {
                fprintf(debug, "%s %d:%u:%s\n", sampleOf(c.read), (int)i, c.sloc + 1, c.read->name);
                printClip(debug, c.read->getBases() + c.soff, q, c.eoff - c.soff);
            }
        }
        return list;
    }

    // All padded copies go into one buffer sized up front: the list keeps pointers into it.
    const size_t pad = (size_t)anchorPad;
    size_t bufflen = ref.length + 2 * pad;
    for (const Haplotype* h : forced) bufflen += h->length + 2 * pad;
    // Clips are counted under the same test that skips them in the loop below; if the two
    // differed, the writes would overrun the buffer or leave part of it unused.
    for (const ReadClip& c : clips) {
        int s, e;
        c.paddedRange(s, e);
        if (e > s) bufflen += (size_t)(e - s);
    }
    // The bytes live in a member because the list outlives this call. Refilling it invalidates
    // what an earlier padded list from this object points to, so that list must no longer be in
    // use.
    seqBuffer.assign(bufflen, 0);
    char* bp = seqBuffer.data();
    // Writes one padded copy at bp and moves bp past it. With a pad of 2, ACGT becomes ZZACGTZZ
    // and bp advances by 8.
    auto putPadded = [&](const char* bases, size_t n) {
        char* start = bp;
        memset(bp, 'Z', pad);
        memcpy(bp + pad, bases, n);
        memset(bp + pad + n, 'Z', pad);
        bp += n + 2 * pad;
        return start;
    };

    static TimerStats* const namedTimer = getTimer("assemble_addRead");
    ScopedTimer timer(namedTimer);
    auto* list = new GRAPH::ReadSequenceList(minSeqLen, (char)minBaseQuality);
    int refLen = (int)(ref.length + 2 * pad);
    const char* r = putPadded(ref.bases, ref.length);
    list->addSequence("ref", GRAPH::kUnnamedSample, r, 0, refLen, 1, true, 0, refLen);
    if (debug) fprintf(stderr, "Add ref : %.*s\n", refLen, r);
    for (const Haplotype* h : forced) {
        int len = (int)(h->length + 2 * pad);
        const char* a = putPadded(h->bases, h->length);
        list->addSequence("activeAllele", GRAPH::kUnnamedSample, a, 0, len, 1000, false, 0, len);
        if (debug) fprintf(stderr, "Add hap : %.*s\n", len, a);
    }
    if (debug) fputs("sorted read clips : \n", debug);
    for (size_t i = 0; i < clips.size(); i++) {
        const ReadClip& c = clips[i];
        int ps, pe;
        c.paddedRange(ps, pe);
        if (pe <= ps) continue;
        int len = pe - ps;
        qbuf.resize((size_t)len);
        const uint8_t* q = Read::clipGetQuals(qbuf.data(), c);
        char* b = bp;
        memset(b, 'Z', c.lpad);
        memcpy(b + c.lpad, c.read->getBases() + c.soff, (size_t)(c.eoff - c.soff));
        memset(b + c.lpad + (c.eoff - c.soff), 'Z', c.rpad);
        bp += len;
        const Read* rd = c.read;
        // Offsets count from the first pad byte. Without a leading soft clip the start is 0, which
        // keeps the pad with the aligned part; with lpad 10, sloc 95 and pos 100 it is 15, past
        // the pad and the clipped bases.
        int scStart = c.sloc < rd->pos ? c.lpad + (int)(rd->pos - c.sloc) : 0;
        int scEnd = rd->end < c.eloc ? len - (int)(c.eloc - rd->end) : len;
        list->addReadSegments(*rd, b, (const char*)q, len, scStart, scEnd);
        if (debug) {
            fprintf(debug, "%s %d:%u:%s len %d sc(%d,%d) anchor(%d,%d)\n", sampleOf(rd), (int)i, c.sloc + 1,
                    rd->name, len, scStart, scEnd, (int)c.lpad, (int)c.rpad);
            printClip(debug, b, q, len);
        }
    }
    ASM_CHECK((size_t)(bp - seqBuffer.data()) == bufflen);
    return list;
}

GRAPH::ReadSequenceList* MultiKmerAssembler::getReadSequenceList(const std::vector<ReadClip>& clips,
                                                                 const Haplotype& ref,
                                                                 const std::vector<const Haplotype*>& forced,
                                                                 FILE* debug, int minSeqLen,
                                                                 const std::vector<double>& activity) {
    static TimerStats* const namedTimer = getTimer("assemble_addRead");
    ScopedTimer timer(namedTimer);
    GRAPH::ReadSequenceList* list = startList(ref, forced, minSeqLen, minBaseQuality);
    if (debug) {
        fputs("sorted read clips : \n", debug);
        fputs("active locus in active region:\n", debug);
        // Low values mark the active loci, so the dump lists what lies under the threshold, while
        // the masking below acts on the rest.
        for (size_t i = 0; i < activity.size(); i++)
            if (activity[i] < maskThreshold) fprintf(debug, "%lu:%f ", (unsigned long)(ref.loc.start + i), activity[i]);
        fputc('\n', debug);
    }
    std::vector<uint8_t> qbuf;
    const int64_t refStart = ref.loc.start;
    for (size_t i = 0; i < clips.size(); i++) {
        const ReadClip& c = clips[i];
        const Read* rd = c.read;
        const uint8_t* q = windowQuals(c, qbuf);
        if (maskMismatches) {
            // Masking writes into qbuf, so the qualities are first brought there when clipGetQuals
            // returned a pointer to somewhere else.
            if (q != qbuf.data()) memcpy(qbuf.data(), q, qbuf.size());
            q = qbuf.data();
            const char* bases = rd->getBases();
            ReadBlock blk;
            rd->initBlocks(blk, c.sloc, c.eloc, BLOCK_MATCH);
            while (rd->nextBlock(blk)) {
                for (uint32_t p = blk.rstart; p < blk.rend; p++) {
                    int off = blk.qstart + (int)(p - blk.rstart);
                    // Signed 64-bit arithmetic lets a position before refStart come out negative
                    // instead of wrapping. Bases outside the clip window, the reference or the
                    // activity vector keep their quality.
                    int64_t at = (int64_t)p - refStart;
                    if (off < c.soff || off >= c.eoff || at < 0 || at >= (int64_t)ref.length ||
                        at >= (int64_t)activity.size())
                        continue;
                    // With a threshold of 0.5, a read T over a reference C gets quality 0 where
                    // activity is 0.9 and keeps its quality where it is 0.1. Case is ignored; the
                    // cast is needed because toupper is undefined for negative char values.
                    if (activity[at] >= maskThreshold &&
                        toupper((unsigned char)bases[off]) != toupper((unsigned char)ref.bases[at]))
                        qbuf[off - c.soff] = 0;
                }
            }
        }
        addClipUnpadded(*list, c, q);
        if (debug) {
            fprintf(debug, "%s %d:%u:%s\n", sampleOf(rd), (int)i, c.sloc + 1, rd->name);
            printClip(debug, rd->getBases() + c.soff, q, c.eoff - c.soff);
        }
    }
    return list;
}
