// Read clips: the clip rules (table), ordering, mate linking with quality caps, edge pads and the BI/BD helpers.
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "support/TestSupport.h"

using namespace bamtest;

namespace {

// Turns short read descriptions into BAMRead objects and checks the clips made from them. A Spec
// passes through build, makeReadClips cuts the reads to a window, and later steps add mate links,
// quality caps and edge pads to the clips in place, which the getters then show. Clips refer to
// reads and to one another by raw pointer, so the reads and the vectors of linked clips must stay
// alive and unmoved while in use. Ranges are half-open, in read offsets (soff, eoff) and reference
// positions (sloc, eloc).
struct Spec {
    const char* name;
    uint16_t flag;
    int32_t pos;
    const char* cigar;
    std::vector<uint8_t> quals;   // empty: all 30
    int32_t mpos = -1;
    int32_t isize = 0;
};

std::unique_ptr<BAMRead> build(const Spec& s, const bam_header_t* h, const char* seq = nullptr) {
    auto ops = parseCigar(s.cigar);
    // The length counts the operations that consume read bases, so the default sequence fits the
    // CIGAR: 5M4D5M gives ten bases. A seq passed in must have that length too.
    int len = (int)cigar_qlen(ops.data(), (int)ops.size());
    std::string bases = seq ? seq : std::string((size_t)len, 'A');
    RecordPtr b = makeRecord(s.name, s.flag, 0, s.pos, s.cigar, bases.c_str(), 30, 60, 0, s.mpos, s.isize);
    // Copies len bytes, so quals needs one entry per read base, soft clips included: twelve for
    // 2S10M.
    if (!s.quals.empty()) memcpy(bam_get_qual(b.get()), s.quals.data(), (size_t)len);
    // b is freed on return. The read stays valid because BAMRead keeps its own copy of the record.
    return std::make_unique<BAMRead>(b.get(), h, 0);
}

std::vector<uint8_t> q(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

}  // namespace

// One read per case, its clip for the window: read range, reference range, or no clip.
TEST(ReadClipRules, Table) {
    HeaderPtr h = makeHeader();
    struct Case {
        const char* what;
        Spec read;
        uint32_t ws, we;
        uint8_t minq;
        int flags;
        bool clip;
        int soff, eoff;
        uint32_t sloc, eloc;
    };
    // Soft clips count as lying on the reference beside the alignment, so 3S10M2S at 100 spans 97
    // to 112 and the window 98 to 105 keeps read bases 1 to 8. With CLIP_ADAPTOR, isize 12 puts
    // the fragment end at 400 + 12 = 412, which takes one base off the forward read's 398 to 413.
    // In the two 5S5M rows only bases 0 to 2 are good; they are placed at 297, or at 295 with
    // CLIP_NO_LEADING_SC.
    const std::vector<Case> cases = {
        {"soft clips kept, placed beside the alignment", {"r", 0, 100, "3S10M2S", {}}, 0, 1000, 0, 0, true, 0, 15, 97, 112},
        {"flag 1 drops soft clips", {"r", 0, 100, "3S10M2S", {}}, 0, 1000, 0, CLIP_SOFTCLIPS, true, 3, 13, 100, 110},
        {"flag 2 drops them for an unpaired read", {"r", 0, 100, "3S10M2S", {}}, 0, 1000, 0, CLIP_ADAPTOR, true, 3, 13, 100, 110},
        {"window cuts projected and aligned bases", {"r", 0, 100, "3S10M2S", {}}, 98, 105, 0, 0, true, 1, 8, 98, 105},
        {"window inside a deletion", {"r", 0, 100, "5M4D5M", {}}, 106, 108, 0, 0, false, 0, 0, 0, 0},
        {"deletion at a window edge is trimmed", {"r", 0, 100, "5M4D5M", {}}, 103, 107, 0, 0, true, 3, 5, 103, 105},
        {"insertion inside the clip is kept", {"r", 0, 100, "3M2I3M", {}}, 101, 105, 0, 0, true, 1, 7, 101, 105},
        {"low-quality ends cut (below, not at, the minimum)", {"r", 0, 200, "10M", q({5, 9, 10, 30, 30, 30, 30, 30, 10, 5})},
         0, 1000, 10, 0, true, 2, 9, 202, 209},
        {"all bases too poor", {"r", 0, 200, "4M", q({5, 5, 5, 5})}, 0, 1000, 10, 0, false, 0, 0, 0, 0},
        {"usable only in the leading clip: placed right before the alignment",
         {"r", 0, 300, "5S5M", q({30, 30, 30, 5, 5, 5, 5, 5, 5, 5})}, 0, 1000, 10, 0, true, 0, 3, 297, 300},
        {"flag 4: projected where the clip puts them", {"r", 0, 300, "5S5M", q({30, 30, 30, 5, 5, 5, 5, 5, 5, 5})}, 0,
         1000, 10, CLIP_NO_LEADING_SC, true, 0, 3, 295, 298},
        {"flag 2, forward read of a facing pair: clips kept, cut at the fragment end",
         {"f", 0x1 | 0x20, 400, "2S8M5S", {}, 402, 12}, 0, 1000, 0, CLIP_ADAPTOR, true, 0, 14, 398, 412},
        {"flag 2, reverse read of a facing pair: cut at the mate start",
         {"v", 0x1 | 0x10, 500, "3S7M", {}, 502, -9}, 0, 1000, 0, CLIP_ADAPTOR, true, 5, 10, 502, 507},
        {"flag 2, pair on the same strand loses its clips", {"s", 0x1, 600, "2S5M", {}, 650, 50}, 0, 1000, 0,
         CLIP_ADAPTOR, true, 2, 7, 600, 605},
        {"flag 2, pair pointing away from each other loses its clips", {"a", 0x1 | 0x10, 600, "2S5M", {}, 650, 50}, 0,
         1000, 0, CLIP_ADAPTOR, true, 2, 7, 600, 605},
        {"flags 1 and 2: clips dropped, fragment cut kept", {"f", 0x1 | 0x20, 400, "2S8M5S", {}, 402, 6}, 0, 1000, 0,
         CLIP_SOFTCLIPS | CLIP_ADAPTOR, true, 2, 8, 400, 406},
        {"unmapped read", {"u", 0x4, 100, "5M", {}}, 0, 1000, 0, 0, false, 0, 0, 0, 0},
        {"read outside the window", {"r", 0, 100, "5M", {}}, 200, 300, 0, 0, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = build(c.read, h.get());
        std::vector<ReadClip> clips;
        makeReadClips(c.ws, c.we, c.minq, {r.get()}, clips, c.flags);
        ASSERT_EQ(clips.size(), c.clip ? 1u : 0u) << c.what;
        if (!c.clip) continue;
        const ReadClip& k = clips[0];
        EXPECT_EQ(k.read, r.get());
        EXPECT_EQ(k.soff, c.soff) << c.what;
        EXPECT_EQ(k.eoff, c.eoff) << c.what;
        EXPECT_EQ(k.sloc, c.sloc) << c.what;
        EXPECT_EQ(k.eloc, c.eloc) << c.what;
        // apos and aend describe the whole alignment, however much the window or the qualities cut
        // from the clip.
        EXPECT_EQ(k.apos, r->pos);
        EXPECT_EQ(k.aend, r->end);
        EXPECT_EQ(k.mate, nullptr);
    }
}

// Poor bases are cut from the ends, but not past the position given as the fourth argument. 2S10M
// at 100 spans 98 to 110, so its poor last base, offset 11, lies on 109 and goes only while the
// position is 102 and the length difference 0. With a difference of 20, 102 + 20 passes the read's
// end and the base stays.
TEST(ReadClipRules, QualClipKeepsThePosition) {
    HeaderPtr h = makeHeader();
    auto r = build({"r", 0, 100, "2S10M", q({30, 30, 5, 30, 30, 30, 30, 30, 30, 30, 30, 5})}, h.get());
    ReadClip c;
    ASSERT_TRUE(r->getQualClip(c, 0, 1000, 102, 0, 10));
    EXPECT_EQ(c.soff, 0);  // soft clip counted, good first base
    EXPECT_EQ(c.eoff, 11);
    EXPECT_EQ(c.sloc, 98u);
    EXPECT_EQ(c.eloc, 109u);
    ASSERT_TRUE(r->getQualClip(c, 0, 1000, 109, 0, 10));  // the poor last base is the position itself
    EXPECT_EQ(c.eoff, 12);
    ASSERT_TRUE(r->getQualClip(c, 0, 1000, 102, 20, 10));  // the length difference bounds the cut too
    EXPECT_EQ(c.eoff, 12);
    auto bad = build({"b", 0, 100, "3M", q({5, 5, 5})}, h.get());
    EXPECT_TRUE(bad->getQualClip(c, 0, 1000, 101, 0, 10));  // the position is never cut away
    EXPECT_EQ(c.soff, 1);
    EXPECT_EQ(c.eoff, 2);
}

// The reads go in as a, b, c, d and must come out as d, b, c, a. d starts at 90; the others tie at
// 100, where b leads as the forward read and c precedes a by its name.
TEST(ReadClipOrder, ByStartThenRead) {
    HeaderPtr h = makeHeader();
    auto a = build({"b", 0x10, 100, "5M", {}}, h.get());
    auto b = build({"b", 0, 100, "5M", {}}, h.get());
    auto c = build({"a", 0x10, 100, "5M", {}}, h.get());
    auto d = build({"z", 0, 90, "15M", {}}, h.get());
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, {a.get(), b.get(), c.get(), d.get()}, clips, 0);
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_EQ(clips[0].read, d.get());
    EXPECT_EQ(clips[1].read, b.get());  // forward first
    EXPECT_EQ(clips[2].read, c.get());  // then by name
    EXPECT_EQ(clips[3].read, a.get());
    // Standard sorts need a strict ordering, which is false for an element against itself.
    EXPECT_FALSE(compareReadEntries(clips[1], clips[1]));
}

TEST(ReadClipMates, LinkAndCapQualities) {
    HeaderPtr h = makeHeader();
    // A covers 100-110, B 105-115; in the overlap B agrees at 105-107 and 109 and differs at 108
    auto A = build({"p", 0x1 | 0x20 | 0x40, 100, "10M", {}, 105, 15}, h.get(), "ACGTACGTAC");
    auto B = build({"p", 0x1 | 0x10 | 0x80, 105, "10M", {}, 100, -15}, h.get(), "CGTTCGGGGG");
    auto S = build({"s", 0, 101, "4M", {}}, h.get());
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, {A.get(), B.get(), S.get()}, clips, 0);
    ASSERT_EQ(clips.size(), 3u);
    // In the overlap a quality becomes at most 20 where the mates agree and 0 where they differ;
    // 255 leaves the indel qualities uncapped.
    linkOverlappingMates(clips, 20, 0, 255);
    ReadClip& a = clips[0];
    ReadClip& b = clips[2];
    ASSERT_EQ(a.read, A.get());
    ASSERT_EQ(b.read, B.get());
    EXPECT_EQ(a.mate, &b);
    EXPECT_EQ(b.mate, &a);
    EXPECT_EQ(clips[1].mate, nullptr);
    EXPECT_EQ(a.overlap, 5);
    // Seen from A, the overlap starts at base 0 of its mate; seen from B, at base 105 - 100 = 5.
    EXPECT_EQ(a.mateOffset, 0);
    EXPECT_EQ(b.mateOffset, 5);
    EXPECT_EQ(a.agreeCap, 20);
    uint8_t buf[32];
    const uint8_t* qa = Read::clipGetQuals(buf, a);
    // Bases 5 to 9 lie on 105 to 109. They drop from 30 to 20, except base 8 on 108, where A has
    // an A and B a T.
    EXPECT_EQ(std::vector<uint8_t>(qa, qa + 10), q({30, 30, 30, 30, 30, 20, 20, 20, 0, 20}));
    EXPECT_EQ(Read::clipGetQual(a, 8), 0);
    EXPECT_EQ(Read::clipGetQual(a, 2), 30);
    // This call writes to buf again and so overwrites what qa points to; qa has to be compared
    // before it.
    const uint8_t* qb = Read::clipGetQuals(buf, b);
    EXPECT_EQ(std::vector<uint8_t>(qb, qb + 10), q({20, 20, 20, 0, 20, 30, 30, 30, 30, 30}));
    // without a mate or pads the read's own qualities are returned
    EXPECT_EQ(Read::clipGetQuals(buf, clips[1]), S->getQuals() + clips[1].soff);

    std::vector<int> mates;
    makeReadClipsWithMates(0, 1000, {A.get(), S.get(), B.get()}, clips, mates);
    EXPECT_EQ(mates, (std::vector<int>{2, -1, 0}));

    // mates from the read list: A's clip ends before B starts, so B's full clip is added but not linked
    makeReadClips(100, 103, 0, {A.get(), B.get()}, clips, 0);
    std::vector<ReadClip> mateClips;
    makeReadClipsLinkMates(clips, {A.get(), B.get()}, mateClips, 20, 0, 30);
    ASSERT_EQ(mateClips.size(), 1u);
    EXPECT_EQ(mateClips[0].read, B.get());
    EXPECT_EQ(mateClips[0].soff, 0);
    EXPECT_EQ(mateClips[0].eoff, 10);
    EXPECT_EQ(clips[0].mate, nullptr);
    makeReadClips(100, 110, 0, {A.get(), B.get()}, clips, 0);
    mateClips.clear();
    makeReadClipsLinkMates(clips, {A.get(), B.get()}, mateClips, 20, 0, 30);
    // Both reads now have a clip in the window, so each one gets a full clip of its mate.
    ASSERT_EQ(mateClips.size(), 2u);
    // The links run between the two vectors, so growing either one after linking could leave them
    // dangling.
    EXPECT_EQ(clips[0].mate, &mateClips[0]);
    EXPECT_EQ(mateClips[0].mate, &clips[0]);
    EXPECT_EQ(clips[0].indelCap, 30);
}

TEST(ReadClipMates, IndelQualitiesCappedInOverlap) {
    HeaderPtr h = makeHeader();
    RecordPtr ra = makeRecord("p", 0x1 | 0x20, 0, 100, "6M", "ACGTAC", 30, 60, 0, 103, 9);
    bam_aux_put(ra.get(), "BI", 'Z', 7, "IIIIII");
    BAMRead A(ra.get(), h.get(), 0);
    auto B = build({"p", 0x1 | 0x10, 103, "6M", {}, 100, -9}, h.get());
    std::vector<ReadClip> clips;
    makeReadClips(0, 1000, 0, {&A, B.get()}, clips, 0);
    linkOverlappingMates(clips, 20, 0, 10);
    char buf[32];
    EXPECT_EQ(std::string(clips[0].getBIQuals(buf), 6), "III+++");
    EXPECT_EQ(std::string(clips[1].getBIQuals(buf), 6), "NNNNNN");  // no BI tag
    linkOverlappingMates(clips, 20, 0, 255);
    EXPECT_EQ(clips[0].getBIQuals(buf), A.getBI());  // no cap: the tag itself
}

TEST(ReadClipPads, EdgePadsAndPaddedBuffers) {
    HeaderPtr h = makeHeader();
    std::string seq = "ACGTACGTACGTACGTACGTACGTACGTAC";
    auto r = build({"r", 0, 990, "30M", {}}, h.get(), seq.c_str());
    auto close = build({"c", 0, 998, "20M", {}}, h.get());
    std::vector<ReadClip> clips;
    makeReadClips(1000, 1010, 0, {r.get(), close.get()}, clips, 0);
    ASSERT_EQ(clips.size(), 2u);
    ReadClip::setEdgePads(1000, 1010, clips, 5, 4);
    // Both clips start at 1000, so they are told apart by their read and not by their place in the
    // vector.
    const ReadClip& c = clips[1].read == r.get() ? clips[1] : clips[0];
    const ReadClip& n = clips[1].read == r.get() ? clips[0] : clips[1];
    EXPECT_EQ(c.lpad, 4);
    EXPECT_EQ(c.rpad, 4);
    // r reaches ten bases beyond both window edges, while close starts at 998 and ends at 1018,
    // far enough out for a pad on the right only.
    EXPECT_EQ(n.lpad, 0);  // alignment starts only 2 bases before the window
    EXPECT_EQ(n.rpad, 4);
    int s, e;
    c.paddedRange(s, e);
    EXPECT_EQ(s, 6);
    EXPECT_EQ(e, 24);
    char bases[64];
    EXPECT_EQ(std::string(c.getBases(bases), 18), "ZZZZ" + seq.substr(10, 10) + "ZZZZ");
    uint8_t quals[64];
    const uint8_t* qs = Read::clipGetQuals(quals, c);
    EXPECT_EQ(std::vector<uint8_t>(qs, qs + 18),
              q({127, 127, 127, 127, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 127, 127, 127, 127}));
    char bi[64];
    // In each four-byte pad the byte touching the clip is a quote and the other three are 160. The
    // ten bases between read N because r has no BI or BD tag, which makes 4 + 10 + 4 = 18 bytes.
    std::string want = std::string(3, (char)160) + "'" + std::string(10, 'N') + "'" + std::string(3, (char)160);
    EXPECT_EQ(std::string(c.getBIQuals(bi), 18), want);
    EXPECT_EQ(std::string(c.getBDQuals(bi), 18), want);
    // without pads, bases point into the read
    ReadClip plain = c;
    plain.lpad = plain.rpad = 0;
    EXPECT_EQ(plain.getBases(bases), r->getBases() + 10);
}
