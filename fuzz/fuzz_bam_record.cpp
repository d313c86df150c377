// libFuzzer target for the BAM record decoder: arbitrary bytes are decoded as one record; a record that
// decodes must survive everything a read goes through (BAMRead, lazy bases, aux look-ups, CIGAR walk, clips,
// re-encoding) without touching memory outside it. Build with fuzz/build.sh.
#include <cstring>
#include <list>
#include <vector>

#include "base/Exception.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

bam_header_t* header() {
    static char n0[] = "chr1", n1[] = "chr2";
    static char* names[] = {n0, n1};
    static uint32_t lens[] = {1000000, 5000};
    static bam_header_t h = {2, names, lens, 0, nullptr};
    return &h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bam1_t* b = bam_init();
    try {
        // A record may be refused by a false return or by a RuntimeError. Both end the run
        // quietly, while any other exception escapes and is reported as a crash.
        if (!bam_decode(data, size, b)) return 0;
    } catch (const RuntimeError&) {
        return 0;
    }
    std::vector<uint8_t> enc(bam_encoded_size(b));
    bam_encode(b, enc.data());
    // A record that decoded must encode to the very bytes it came from. Input may go on past the
    // record, so only that prefix is compared, and the size test comes first to keep memcmp inside
    // data.
    if (enc.size() > size || memcmp(enc.data(), data, enc.size()) != 0) __builtin_trap();

    BAMRead r(b, header(), 8);
    // Volatile, so the accesses folded into it cannot be optimised away.
    volatile char sink = 0;
    const char* bases = r.getBases();
    for (int i = 0; i < r.len; ++i) sink = sink ^ bases[i] ^ (char)r.getQuals()[i];
    if (const char* bi = r.getBI()) sink = sink ^ bi[0];
    if (const char* bd = r.getBD()) sink = sink ^ bd[0];
    std::string cig = r.cigarString();
    int a, z;
    r.getSoftClips(a, z);
    r.getHardClips(a, z);
    unsigned s, e;
    r.countQualSoftClips(s, e, 20);
    char text[64];
    // p + 2 skips the two-letter tag and lands on the type byte. The integer and array readers are
    // called on every field whatever its type, so they have to cope with a mismatch.
    for (const uint8_t* p = bam_get_aux(b); p < b->data + b->data_len;) {
        bam_aux_to_text(text, sizeof text, p);
        const uint8_t* v = p + 2;
        sink = sink ^ (char)bam_aux_int(v) ^ (char)bam_aux_array_len(v) ^ (char)bam_aux_array_int(v, 1);
        p += bam_aux_field_size(p, b->data + b->data_len);
    }
    ReadBlock blk;
    r.initBlocks(blk, 0, UINT32_MAX, 0xffffffffu);
    while (r.nextBlock(blk)) sink = sink ^ (char)blk.qend;
    int f, l;
    r.getAlignment(r.pos, r.pos + 50, f, l);
    std::vector<ReadClip> clips;
    std::list<Read*> reads = {&r};
    makeReadClips(r.pos, r.pos + 100, 10, reads, clips, CLIP_ADAPTOR);
    // This window starts up to 5 bases before the read. The test stops the subtraction from going
    // below zero: pos 3 gives 0.
    makeReadClips(r.pos > 5 ? r.pos - 5 : 0, r.pos + 100, 0, reads, clips, 0);
    ReadClip::setEdgePads(r.pos, r.pos + 100, clips, 1, 3);
    for (const ReadClip& c : clips) {
        std::vector<char> buf((size_t)(c.eoff - c.soff) + 16);
        c.getBases(buf.data());
        c.getBIQuals(buf.data());
        Read::clipGetQuals((uint8_t*)buf.data(), c);
    }
    ReadClip qc;
    r.getQualClip(qc, 0, UINT32_MAX, r.pos, 1, 10);
    bam1_t* out = bam_init();
    r.toBam(out);
    bam_destroy(out);
    (void)sink;
    return 0;
}
