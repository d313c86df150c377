// Read and BAMRead: fields and status bits from records, lazy decode, toBam, the CIGAR block walk, clip
// helpers and the pair extractors.
#include <cstring>
#include <sstream>

#include "base/Exception.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "support/TestSupport.h"

using namespace bamtest;

namespace {

std::unique_ptr<BAMRead> makeRead(const char* name, uint16_t flag, int32_t pos, const char* cigar, const char* seq,
                                  const bam_header_t* h, int q = 30, uint8_t mapq = 60, int32_t mtid = 0,
                                  int32_t mpos = -1, int32_t isize = 0, int32_t tid = 0) {
    RecordPtr b = makeRecord(name, flag, tid, pos, cigar, seq, q, mapq, mtid, mpos, isize);
    return std::make_unique<BAMRead>(b.get(), h, 0);
}

// The read's aligned pairs from the block walk, in pysam's text form.
std::string alignedPairs(const Read& r) {
    std::string s;
    ReadBlock blk;
    r.initBlocks(blk, 0, UINT32_MAX, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL | BLOCK_SOFTCLIP | BLOCK_SKIP);
    auto add = [&](std::string q, std::string ref) { s += (s.empty() ? "" : ",") + q + ":" + ref; };
    while (r.nextBlock(blk)) {
        if (blk.kind == BLOCK_MATCH)
            for (uint32_t i = 0; i < blk.rend - blk.rstart; ++i)
                add(std::to_string(blk.qstart + (int)i), std::to_string(blk.rstart + i));
        else if (blk.kind == BLOCK_INS || blk.kind == BLOCK_SOFTCLIP)
            for (int q = blk.qstart; q < blk.qend; ++q) add(std::to_string(q), "-");
        else
            for (uint32_t p = blk.rstart; p < blk.rend; ++p) add("-", std::to_string(p));
    }
    return s.empty() ? "." : s;
}

std::string blocks(const Read& r, uint32_t ws, uint32_t we, uint32_t mask) {
    std::string s;
    ReadBlock blk;
    r.initBlocks(blk, ws, we, mask);
    while (r.nextBlock(blk)) {
        char b[96];
        snprintf(b, sizeof b, "%s%c[%u,%u)q[%d,%d)p%u n%u c%u/%u", s.empty() ? "" : " ", blk.op, blk.rstart, blk.rend,
                 blk.qstart, blk.qend, blk.prevKind, blk.nextKind, blk.cutStart, blk.cutEnd);
        s += b;
    }
    return s;
}

}  // namespace

TEST(ReadFixture, FieldsAndBlocksMatchPysam) {
    BamFile f = readBam(std::string(TESSARIN_TEST_DATA) + "/reads/records.bam");
    std::istringstream in(testsupport::readFile(std::string(TESSARIN_TEST_DATA) + "/reads/records.expected"));
    for (auto& rec : f.records) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        std::vector<std::string> cols;
        std::istringstream ls(line);
        for (std::string c; std::getline(ls, c, '\t');) cols.push_back(c);
        BAMRead r(rec.get(), f.header.get(), 16);
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.len, rec->core.l_qseq);
        EXPECT_EQ(r.cigarString(), rec->core.n_cigar ? cigarToString(rec->core.n_cigar, bam_get_cigar(rec.get())) : "");
        std::string seq((size_t)r.len, 0);
        bam_seq_decode(r.len, bam_get_seq(rec.get()), seq.data(), 0);
        EXPECT_EQ(std::string(r.getBases(), (size_t)r.len), seq);
        EXPECT_EQ(r.getBases(), (const char*)r.bam.data + r.bam.m_data - r.len);  // in the record's spare bytes
        if (r.flag & 4) continue;
        EXPECT_STREQ(r.contigName(), f.header->target_name[r.tid]);
        if (std::string(r.name) == "back") {
            EXPECT_EQ(r.end, 508u);
            EXPECT_EQ(alignedPairs(r), "0:500,1:501,2:502,3:503,4:504,5:503,6:504,7:505,8:506,9:507");
            continue;
        }
        EXPECT_EQ(std::to_string(r.end), cols[1]);
        if (std::string(r.name) == "eq_diff_pad") {
            // pysam lets P consume read offsets; in SAM it consumes neither read nor reference
            EXPECT_EQ(alignedPairs(r), "0:10,1:11,2:12,3:13,4:14,5:15,6:16,7:17");
            continue;
        }
        EXPECT_EQ(alignedPairs(r), cols[2]);
    }
}

TEST(ReadStatus, Table) {
    HeaderPtr h = makeHeader();
    struct Case {
        const char* what;
        uint16_t flag;
        int32_t tid, pos;
        const char* cigar;
        const char* seq;
        uint8_t mapq;
        int32_t mtid;
        uint8_t status;
    };
    const Case cases[] = {
        {"plain", 0, 0, 100, "4M", "ACGT", 60, -1, 0},
        {"mate elsewhere", 1, 0, 100, "4M", "ACGT", 60, 1, READ_BADMATE},
        {"mate elsewhere but unmapped", 1 | 8, 0, 100, "4M", "ACGT", 60, 1, 0},
        {"mapq 255", 0, 0, 100, "4M", "ACGT", 255, -1, READ_NOMAPQUAL},
        {"mapq 0", 0, 0, 100, "4M", "ACGT", 0, -1, READ_ZEROMAPQUAL},
        {"N", 0, 0, 100, "2M5N2M", "ACGT", 60, -1, READ_NCIGAR},
        {"zero length op", 0, 0, 100, "2M0I2M", "ACGT", 60, -1, READ_BADCIGAR},
        {"soft clip inside", 0, 0, 100, "2M1S1M", "ACGT", 60, -1, READ_BADCIGAR},
        {"hard clip inside", 0, 0, 100, "2M1H2M", "ACGT", 60, -1, READ_BADCIGAR},
        {"leading deletion", 0, 0, 100, "1S2D4M", "AACGT", 60, -1, READ_BADCIGAR},
        {"trailing skip", 0, 0, 100, "4M3N", "ACGT", 60, -1, READ_BADCIGAR | READ_NCIGAR},
        {"clips at both ends are fine", 0, 0, 100, "2H1S2M1S3H", "ACGT", 60, -1, 0},
        {"no reference", 0, 0, 100, "4I", "ACGT", 60, -1, READ_ZEROREFLEN},
        {"query length mismatch", 0, 0, 100, "5M", "ACGT", 60, -1, READ_INVALID},
        {"past the contig end", 0, 1, 4998, "4M", "ACGT", 60, -1, READ_INVALID},
        {"ends at the contig end", 0, 1, 4996, "4M", "ACGT", 60, -1, 0},
        {"unknown contig", 0, 5, 10, "4M", "ACGT", 60, -1, READ_INVALID},
        {"negative position", 0, 0, -5, "4M", "ACGT", 60, -1, READ_INVALID},
        {"empty sequence", 0, 0, 100, "4M", "", 60, -1, READ_INVALID},
        {"unmapped keeps no CIGAR bits", 4, -1, -1, "", "ACGT", 0, -1, READ_ZEROMAPQUAL},
    };
    for (const auto& c : cases) {
        RecordPtr b = makeRecord("r", c.flag, c.tid, c.pos, c.cigar, c.seq, 30, c.mapq, c.mtid, 0);
        BAMRead r(b.get(), h.get(), 0);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.extFlag(), (uint32_t)c.status << 16 | c.flag) << c.what;
    }
    // an operation code above 9
    RecordPtr b = makeRecord("r", 0, 0, 100, "4M", "ACGT");
    bam_get_cigar(b.get())[0] = 4 << 4 | 12;
    EXPECT_TRUE(BAMRead(b.get(), h.get(), 0).status & READ_INVALID);
    // no header, or no read group
    RecordPtr g = makeRecord("r", 0, 0, 100, "4M", "ACGT");
    EXPECT_EQ(BAMRead(g.get(), nullptr, 0).status, READ_INVALID);
    BAMRead r(g.get(), h.get(), 0);
    r.setReadGroup(nullptr);
    EXPECT_EQ(r.status, READ_INVALID);
    r.init(&r.bam);
    EXPECT_EQ(r.status, READ_INVALID);  // kept across init
}

// Status bits and end of random CIGARs (every operation, zero lengths, clips anywhere, backward steps) against
// a reading of the rules one operation at a time.
TEST(ReadStatus, RandomCigarsFollowTheRules) {
    HeaderPtr h = makeHeader();
    const std::string letters = "MIDNSHP=XB";
    uint64_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(seed >> 33) % n;
    };
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::pair<char, uint32_t>> ops((size_t)next(6) + 1);
        for (auto& [op, len] : ops) {
            op = letters[next(round % 4 == 0 ? 10 : 9)];  // B in a quarter of the rounds
            len = next(8) == 0 ? 0 : next(20) + 1;
        }
        std::string cigar;
        uint32_t query = 0;
        for (auto [op, len] : ops) {
            cigar += std::to_string(len) + op;
            if (strchr("MIS=X", op)) query += len;
        }
        if (next(5) == 0) query += 1;  // a sequence that does not match the CIGAR
        const int32_t pos = 1000;
        // the rules
        uint8_t want = 0;
        int64_t end = pos, reflen = 0;
        size_t first = 0, last = ops.size();  // aligned operations: [first, last)
        if (ops[first].first == 'H') ++first;
        if (last > first && ops[last - 1].first == 'H') --last;
        while (first < last && ops[first].first == 'S') ++first;
        while (last > first && ops[last - 1].first == 'S') --last;
        for (size_t i = 0; i < ops.size(); ++i) {
            auto [op, len] = ops[i];
            if (len == 0) want |= READ_BADCIGAR;
            if (op == 'N') want |= READ_NCIGAR;
            if ((op == 'S' || op == 'H') && i >= first && i < last) want |= READ_BADCIGAR;
            if (strchr("MDN=X", op)) end += len, reflen += len;
            if (op == 'B') end = std::max<int64_t>(pos, end - len);
        }
        if (first < last && (strchr("DN", ops[first].first) || strchr("DN", ops[last - 1].first)))
            want |= READ_BADCIGAR;
        if (reflen == 0) want |= READ_ZEROREFLEN;
        uint32_t cigarQuery = 0;
        for (auto [op, len] : ops) cigarQuery += strchr("MIS=X", op) ? len : 0;
        if (query > 0 && cigarQuery != query) want |= READ_INVALID;
        std::string seq(query, 'A');
        if (query == 0) want |= READ_INVALID;  // an empty sequence
        // the CIGAR is written as words: the text helper may not take every odd CIGAR
        std::vector<uint32_t> words;
        for (auto [op, len] : ops) words.push_back(len << 4 | (uint32_t)letters.find(op));
        RecordPtr c(bam_init());
        ASSERT_EQ(bam_build(c.get(), "r", 1, 0, 0, pos, pos + 1, 60, (int)words.size(), words.data(), -1, -1, 0,
                            (int)query, seq.c_str(), nullptr, 0, nullptr), 0);
        BAMRead r(c.get(), h.get(), 0);
        ASSERT_EQ(r.status, want) << cigar << " query " << query;
        ASSERT_EQ(r.end, (uint32_t)end) << cigar;
    }
}

TEST(ReadBlocks, WindowCutsKindsAndEdges) {
    HeaderPtr h = makeHeader();
    // ref: S at 100; M 100-105; I at 105; D 105-107; M 107-110; N 110-112; M 112-114; S at 114
    auto r = makeRead("r", 0, 100, "2H2S5M2I2D3M2N2M1S", "AACGTACCGGTAACG", h.get());
    const uint32_t all = BLOCK_MATCH | BLOCK_INS | BLOCK_DEL | BLOCK_SOFTCLIP | BLOCK_SKIP;
    struct Case {
        uint32_t ws, we, mask;
        const char* want;
    } cases[] = {
        {0, UINT32_MAX, all,
         "S[100,100)q[0,2)p0 n1 c0/0 M[100,105)q[2,7)p16 n2 c0/0 I[105,105)q[7,9)p1 n4 c0/0 "
         "D[105,107)q[9,9)p2 n1 c0/0 M[107,110)q[9,12)p4 n2147483648 c0/0 N[110,112)q[12,12)p1 n1 c0/0 "
         "M[112,114)q[12,14)p2147483648 n16 c0/0 S[114,114)q[14,15)p1 n0 c0/0"},
        // cut inside blocks: own kind on the cut sides, read range cut with the reference range
        {102, 108, BLOCK_MATCH | BLOCK_DEL, "M[102,105)q[4,7)p1 n2 c2/0 D[105,107)q[9,9)p2 n1 c0/0 M[107,108)q[9,10)p4 n1 c0/2"},
        // insertions exactly at either window bound are yielded
        {105, 107, BLOCK_INS, "I[105,105)q[7,9)p1 n4 c0/0"},
        {103, 105, BLOCK_INS, "I[105,105)q[7,9)p1 n4 c0/0"},
        {106, 107, BLOCK_INS, ""},
        // soft clips sit at the alignment edges
        {100, 101, BLOCK_SOFTCLIP, "S[100,100)q[0,2)p0 n1 c0/0"},
        {113, 200, BLOCK_SOFTCLIP | BLOCK_MATCH, "M[113,114)q[13,14)p1 n16 c1/0 S[114,114)q[14,15)p1 n0 c0/0"},
        // outside the read
        {200, 300, all, ""},
        {0, 50, all, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(blocks(*r, c.ws, c.we, c.mask), c.want) << c.ws << "-" << c.we;

    // the window may be narrowed after initBlocks
    ReadBlock blk;
    r->initBlocks(blk, 0, UINT32_MAX, BLOCK_MATCH);
    EXPECT_EQ(blk.wstart, 100u);
    EXPECT_EQ(blk.wend, 114u);
    blk.wstart = 108;
    blk.wend = 113;
    ASSERT_TRUE(r->nextBlock(blk));
    EXPECT_EQ(blk.rstart, 108u);
    EXPECT_EQ(blk.qstart, 10);
    ASSERT_TRUE(r->nextBlock(blk));
    EXPECT_EQ(blk.rend, 113u);
    EXPECT_FALSE(r->nextBlock(blk));
    EXPECT_FALSE(r->nextBlock(blk));
}

TEST(ReadClips, SoftHardUnclippedAlignment) {
    HeaderPtr h = makeHeader();
    auto r = makeRead("r", 0, 3, "2H5S4M1D2M3S1H", "AACCGGTTACGTAC", h.get());
    int a, b;
    r->getSoftClips(a, b);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 3);
    r->getHardClips(a, b);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(r->unclippedStart(), 0u);  // 3 - 5 clamps at 0
    auto one = makeRead("o", 0, 10, "3H", "", h.get());
    one->getHardClips(a, b);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 0);  // a lone operation is not a trailing clip
    EXPECT_EQ(makeRead("u", 0, 10, "2S3M", "AACGT", h.get())->unclippedStart(), 8u);

    // qualities: leading clip bases 10,40,40,10,40; trailing 40,10,40
    RecordPtr rec = makeRecord("q", 0, 0, 10, "5S2M3S", "ACGTACGTAC");
    uint8_t qs[10] = {10, 40, 40, 10, 40, 30, 30, 40, 10, 40};
    memcpy(bam_get_qual(rec.get()), qs, 10);
    BAMRead qr(rec.get(), h.get(), 0);
    unsigned s, e;
    qr.countQualSoftClips(s, e, 20);
    EXPECT_EQ(s, 3u);
    EXPECT_EQ(e, 2u);

    int first = -1, last = -1;
    EXPECT_TRUE(r->getAlignment(0, 100, first, last));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 11);
    EXPECT_TRUE(r->getAlignment(5, 8, first, last));  // 5,6 are M, 7 is the deletion
    EXPECT_EQ(first, 7);
    EXPECT_EQ(last, 9);
    first = last = -1;
    EXPECT_FALSE(r->getAlignment(10, 20, first, last));
    EXPECT_EQ(first, -1);

    ReadClip clip;
    EXPECT_TRUE(r->getClip(6, 9, clip));  // deletion at 7 inside; window end at 9 cuts the last M
    EXPECT_EQ(clip.soff, 8);
    EXPECT_EQ(clip.eoff, 10);
    EXPECT_EQ(clip.sloc, 6u);
    EXPECT_EQ(clip.eloc, 9u);
    EXPECT_TRUE(r->getClip(7, 8, clip) == false);  // only the deletion
}

TEST(BAMReadRecord, LazyDecodeAuxChangesAndToBam) {
    HeaderPtr h = makeHeader();
    RecordPtr b = makeRecord("rd", 0x41, 1, 20, "3M", "ACG", 30, 60, 1, 40, 30);
    bam_aux_put(b.get(), "PG", 'Z', 3, "pg");
    bam_aux_put(b.get(), "BI", 'Z', 4, "III");
    bam_aux_put(b.get(), "HP", 'C', 1, "\x02");
    BAMRead r(b.get(), h.get(), 32);
    bam_destroy(b.release());  // the read keeps its own copy
    EXPECT_STREQ(r.name, "rd");
    EXPECT_STREQ(r.contigName(), "chr2");
    EXPECT_STREQ(r.mateContigName(), "chr2");
    EXPECT_EQ(r.bam.m_data, r.bam.data_len + 3 + 32);
    EXPECT_EQ(std::string(r.getBases(), 3), "ACG");
    EXPECT_STREQ(r.getBI(), "III");
    EXPECT_EQ(r.getBD(), nullptr);
    EXPECT_EQ(bam_aux_int(bam_aux_find(&r.bam, "HP")), 2);
    EXPECT_EQ(bam_aux_int(bam_aux_find(&r.bam, "XX")), 0);

    // grow the aux data past the spare room, then re-init: bases are decoded again into the new block
    std::string big(100, 'z');
    bam_aux_put(&r.bam, "BD", 'Z', (int)big.size() + 1, big.c_str());
    r.bam.core.flag |= 0x400;
    r.init(&r.bam);
    EXPECT_EQ(r.flag & 0x400, 0x400);
    EXPECT_LE(r.bam.data_len + r.len, r.bam.m_data);
    EXPECT_EQ(std::string(r.getBases(), 3), "ACG");
    EXPECT_EQ(std::string(r.getBD()), big);

    // toBam: a copy of the own record without PG, with contig, mate contig and flag from the fields
    r.tid = 0;
    r.mtid = 0;
    r.flag = 0x51;
    RecordPtr out(bam_init());
    r.toBam(out.get());
    EXPECT_EQ(out->core.tid, 0);
    EXPECT_EQ(out->core.mtid, 0);
    EXPECT_EQ(out->core.flag, 0x51);
    EXPECT_EQ(bam_aux_find(out.get(), "PG"), nullptr);
    EXPECT_NE(bam_aux_find(out.get(), "HP"), nullptr);
    bam_validate(out.get());

    // the base class encodes its fields, with no aux data
    Read plain(r);
    RecordPtr enc(bam_init());
    plain.Read::toBam(enc.get());
    EXPECT_EQ(enc->l_aux, 0);
    EXPECT_EQ(enc->core.pos, 20);
    EXPECT_EQ(enc->core.bin, bam_reg2bin(20, 23));
    std::string seq(3, 0);
    bam_seq_decode(3, bam_get_seq(enc.get()), seq.data(), 0);
    EXPECT_EQ(seq, "ACG");

    // a record whose lengths do not add up is refused
    RecordPtr bad = makeRecord("x", 0, 0, 1, "1M", "A");
    bad->data_len += 3;
    bad->m_data = std::max(bad->m_data, bad->data_len);
    EXPECT_THROW(BAMRead(bad.get(), h.get(), 0), RuntimeError);
}

// compact: the block cut to the record and its bases, or to the record alone with the bases over the qualities;
// the fields, clips, aux lookups and the records written from it stay those of the full read.
// BI and BD found in one walk give what the look-ups give: the first field of each tag, null when absent or when
// that field holds no text.
TEST(BAMReadRecord, IndelQualsSettledAsLookedUp) {
    struct Field {
        const char* tag;
        char type;
        std::string value;  // texts with their NUL
    };
    const std::string bi("III\0", 4), bd("DDD\0", 4), other("XX\0", 3), four("\x04\0\0\0", 4);
    const std::vector<std::vector<Field>> cases = {
        {},
        {{"RX", 'Z', other}},
        {{"BI", 'Z', bi}},
        {{"RX", 'Z', other}, {"BD", 'Z', bd}, {"BI", 'Z', bi}},
        {{"BI", 'i', four}, {"BD", 'H', std::string("0A\0", 3)}},
        {{"BI", 'Z', bi}, {"BI", 'Z', other}, {"BD", 'i', four}, {"BD", 'Z', bd}},
        {{"BX", 'Z', other}, {"ID", 'Z', other}, {"BD", 'Z', bd}},
    };
    HeaderPtr h = makeHeader();
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        RecordPtr b = makeRecord("r", 0, 0, 10, "4M", "ACGT");
        for (const Field& f : cases[k])
            ASSERT_EQ(bam_aux_push(b.get(), f.tag, f.type, (int)f.value.size(), f.value.data()), 0);
        BAMRead settled(b.get(), h.get(), 0), looked(b.get(), h.get(), 0), adopted(b.get(), h.get(), 0);
        settled.settleIndelQuals();
        const AuxSummary aux = bam_aux_summary(b.get());
        ASSERT_TRUE(aux.sound);
        adopted.adoptAux(aux);
        auto text = [](const char* s) { return s ? std::string(s) : std::string("(null)"); };
        EXPECT_EQ(text(settled.getBI()), text(looked.getBI()));
        EXPECT_EQ(text(settled.getBD()), text(looked.getBD()));
        EXPECT_EQ(text(adopted.getBI()), text(looked.getBI()));
        EXPECT_EQ(text(adopted.getBD()), text(looked.getBD()));
        // Every look-up through the adopted facts finds what a walk finds, present or absent.
        for (const char* tag : {"RX", "BI", "BD", "BX", "ID", "PG", "XZ", "MC"})
            EXPECT_EQ(adopted.findAux(tag), bam_aux_find(&adopted.bam, tag)) << tag;
    }
}

// One walk over the aux fields tells the first RG, BI and BD fields and the tags present; a damaged field leaves
// the walk unsound, for the look-up to raise on.
TEST(BAMReadRecord, AuxSummaryOfOneWalk) {
    RecordPtr b = makeRecord("r", 0, 0, 10, "4M", "ACGT");
    AuxSummary none = bam_aux_summary(b.get());
    EXPECT_TRUE(none.sound);
    EXPECT_EQ(none.rg, -1);
    EXPECT_EQ(none.tags, 0u);
    bam_aux_push(b.get(), "RX", 'Z', 4, "ACG");
    bam_aux_push(b.get(), "RG", 'Z', 3, "g1");
    bam_aux_push(b.get(), "XS", 'C', 1, "\x05");
    bam_aux_push(b.get(), "RG", 'Z', 3, "g2");
    const AuxSummary s = bam_aux_summary(b.get());
    ASSERT_TRUE(s.sound);
    ASSERT_GE(s.rg, 0);
    EXPECT_EQ(b->data + s.rg, bam_aux_find(b.get(), "RG"));
    EXPECT_STREQ(bam_aux_string(b->data + s.rg), "g1");
    EXPECT_EQ(s.bi, -1);
    EXPECT_EQ(s.bd, -1);
    for (const char* tag : {"RX", "RG", "XS"}) EXPECT_TRUE(s.tags >> bam_aux_tag_bit(tag) & 1) << tag;

    // A read that took the facts drops a PG field it has from the records it writes, and changes of its fields
    // made known through init() are looked up again.
    HeaderPtr h = makeHeader();
    bam_aux_push(b.get(), "PG", 'Z', 3, "pg");
    BAMRead r(b.get(), h.get(), 0);
    r.adoptAux(bam_aux_summary(&r.bam));
    RecordPtr out(bam_init());
    r.toBam(out.get());
    EXPECT_EQ(bam_aux_find(out.get(), "PG"), nullptr);
    EXPECT_NE(bam_aux_find(out.get(), "XS"), nullptr);
    r.adoptAux(bam_aux_summary(&r.bam));
    bam_aux_push(&r.bam, "XZ", 'Z', 2, "3");
    r.init(&r.bam);
    EXPECT_STREQ(bam_aux_string(r.findAux("XZ")), "3");

    // The aux length cut by one byte: the last field runs past the record.
    RecordPtr cut(bam_init());
    ASSERT_TRUE(bam_copy(cut.get(), b.get()));
    cut->data_len -= 1;
    cut->l_aux -= 1;
    EXPECT_FALSE(bam_aux_summary(cut.get()).sound);
    EXPECT_THROW(bam_aux_find(cut.get(), "ZZ"), RuntimeError);
}

TEST(BAMReadRecord, CompactKeepsWhatItSays) {
    HeaderPtr h = makeHeader();
    RecordPtr b = makeRecord("cr", 0x10, 0, 100, "2S5M1D3M2S", "ACGTACGTACGT", 25, 60);
    bam_aux_put(b.get(), "SA", 'Z', 13, "chr1,500,+,;");
    RecordPtr full(bam_init());
    BAMRead(b.get(), h.get(), 0).toBam(full.get());
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep qualities" : "drop qualities");
        BAMRead r(b.get(), h.get(), 64);
        const std::string before(r.getBases(), 12);  // decoded at the end of the larger block first
        r.compact(keep);
        EXPECT_EQ(r.bam.m_data, r.bam.data_len + (keep ? 12 : 0));
        EXPECT_EQ(r.hasDroppedQualities(), !keep);
        EXPECT_STREQ(r.name, "cr");
        EXPECT_EQ(r.cigarString(), "2S5M1D3M2S");
        EXPECT_EQ(std::string(r.getBases(), 12), before);
        r.clearCache();  // decoded again from the kept record
        EXPECT_EQ(std::string(r.getBases(), 12), "ACGTACGTACGT");
        if (keep) {
            ASSERT_NE(r.getQuals(), nullptr);
            EXPECT_EQ(r.getQuals()[3], 25);
        } else {
            EXPECT_EQ(r.getQuals(), nullptr);
        }
        ReadClip clip;
        ASSERT_TRUE(r.getClip(101, 107, clip));  // the clip rule reads no qualities
        EXPECT_EQ(clip.soff, 3);
        EXPECT_EQ(clip.eoff, 8);
        EXPECT_STREQ(bam_aux_string(bam_aux_find(&r.bam, "SA")), "chr1,500,+,;");
        RecordPtr scratch(bam_init());
        const bam1_t* as = r.asBam(scratch.get());
        EXPECT_EQ(as == &r.bam, keep);
        RecordPtr out(bam_init());
        r.toBam(out.get());
        for (const bam1_t* x : {as, (const bam1_t*)out.get()}) {
            ASSERT_EQ(x->data_len, full->data_len);
            EXPECT_EQ(memcmp(x->data, full->data, (size_t)(bam_get_qual(full.get()) - full->data)), 0);
            EXPECT_EQ(bam_get_qual(x)[0], keep ? 25 : 0xff);
            EXPECT_EQ(bam_get_qual(x)[11], keep ? 25 : 0xff);
            EXPECT_STREQ(bam_aux_string(bam_aux_find(x, "SA")), "chr1,500,+,;");
        }
        // a filter's re-init after an aux change keeps what compact left
        bam_aux_put(&r.bam, "XY", 'Z', 3, "ab");
        r.init(&r.bam);
        EXPECT_EQ(std::string(r.getBases(), 12), "ACGTACGTACGT");
        EXPECT_EQ(r.getQuals() == nullptr, !keep);
    }
}

TEST(ReadPairs, CompareAndExtract) {
    HeaderPtr h = makeHeader();
    auto fwd = makeRead("b", 0x1, 100, "10M", "ACGTACGTAC", h.get());
    auto rev = makeRead("a", 0x11, 100, "10M", "ACGTACGTAC", h.get());
    auto fwdA = makeRead("a", 0x1, 100, "10M", "ACGTACGTAC", h.get());
    EXPECT_LT(compareReads(fwd.get(), rev.get()), 0);  // forward first
    EXPECT_LT(compareReads(fwdA.get(), fwd.get()), 0); // then by name
    EXPECT_EQ(compareReads(fwd.get(), fwd.get()), 0);
    auto mq = makeRead("b", 0x1, 100, "10M", "ACGTACGTAC", h.get(), 30, 20);
    EXPECT_LT(compareReads(mq.get(), fwd.get()), 0);

    // p1/p2 overlap (mate starts before each read's end); q1/q2 do not overlap; s is single
    auto p1 = makeRead("p", 0x1 | 0x40, 100, "10M", "ACGTACGTAC", h.get(), 30, 60, 0, 105);
    auto s = makeRead("s", 0, 102, "10M", "ACGTACGTAC", h.get());
    auto q1 = makeRead("q", 0x1 | 0x40, 103, "10M", "ACGTACGTAC", h.get(), 30, 60, 0, 300);
    auto p2 = makeRead("p", 0x1 | 0x80, 105, "10M", "ACGTACGTAC", h.get(), 30, 60, 0, 100);
    auto q2 = makeRead("q", 0x1 | 0x80, 300, "10M", "ACGTACGTAC", h.get(), 30, 60, 0, 103);
    std::list<Read*> all = {p1.get(), s.get(), q1.get(), p2.get(), q2.get()};

    std::list<Read*> from = all, to;
    extractMatePairs(from, to);
    EXPECT_EQ(to, (std::list<Read*>{p1.get(), p2.get()}));
    EXPECT_EQ(from, (std::list<Read*>{s.get(), q1.get(), q2.get()}));

    from = all;
    to.clear();
    extractOverlappingMates(from, to);
    EXPECT_EQ(to, (std::list<Read*>{p1.get(), p2.get()}));

    from = all;
    to.clear();
    extractPairsByMask(from, to, 0);
    EXPECT_EQ(to, (std::list<Read*>{p1.get(), p2.get(), q1.get(), q2.get()}));
    EXPECT_EQ(from, (std::list<Read*>{s.get()}));
    // a mask that excludes second-of-pair reads leaves every pair incomplete
    from = all;
    to.clear();
    extractPairsByMask(from, to, 0x80);
    EXPECT_TRUE(to.empty());
    EXPECT_EQ(from, all);

    // A supplementary (or secondary) record of a mate is not the mate: with the primary mate out of the window
    // the read stays single, and with it in the window the primary records pair whichever comes first.
    auto sup = makeRead("p", 0x1 | 0x80 | 0x800, 103, "5M", "ACGTA", h.get(), 30, 60, 0, 100);
    auto sec = makeRead("p", 0x1 | 0x80 | 0x100, 104, "5M", "ACGTA", h.get(), 30, 60, 0, 100);
    for (const auto& [list, pairs] :
         {std::pair{std::list<Read*>{p1.get(), sup.get(), sec.get()}, std::list<Read*>{}},
          std::pair{std::list<Read*>{p1.get(), sup.get(), sec.get(), p2.get()}, std::list<Read*>{p1.get(), p2.get()}}}) {
        from = list;
        to.clear();
        extractMatePairs(from, to);
        EXPECT_EQ(to, pairs);
        from = list;
        to.clear();
        extractOverlappingMates(from, to);
        EXPECT_EQ(to, pairs);
    }
}
