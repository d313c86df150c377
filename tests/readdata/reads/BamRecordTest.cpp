// Raw BAM record primitives: decode against samtools and pysam, aux fields of every type, record helpers,
// record comparison and the table of malformed records.
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Exception.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "support/TestSupport.h"

using namespace bamtest;

namespace {

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

std::string fixture(const char* name) { return std::string(TESSARIN_TEST_DATA) + "/reads/" + name; }

}  // namespace

// Every record of the conformance corpus's valid SAM files, converted by samtools, decodes to the fields
// samtools prints, and encodes back to the same bytes.
TEST(BamRecordCorpus, DecodesLikeSamtools) {
    SKIP_WITHOUT_SHARED(shared);
    SKIP_WITHOUT_TOOL("samtools");
    testsupport::TempDir tmp;
    int files = 0, records = 0, pysamChecked = 0;
    std::vector<std::filesystem::path> inputs;
    for (const char* dir : {"/testdata/hts-specs/sam/passed", "/testdata/hts-specs/bam/passed"})
        for (const auto& e : std::filesystem::directory_iterator(shared + dir)) inputs.push_back(e.path());
    for (const auto& path : inputs) {
        std::string bam = path.string();
        if (path.extension() == ".sam") {
            bam = tmp.file(path.stem().string() + ".bam");
            if (testsupport::runCommand("samtools view -b -o " + bam + " " + path.string() + " 2>/dev/null") != 0)
                continue;  // a file samtools itself cannot convert says nothing about the decoder
        } else if (path.extension() != ".bam") {
            continue;
        }
        std::string text;
        ASSERT_EQ(testsupport::runCommand("samtools view " + bam, &text), 0);
        BamFile f = readBam(bam);
        auto expect = lines(text);
        ASSERT_EQ(f.records.size(), expect.size()) << path;
        for (size_t i = 0; i < expect.size(); ++i) {
            EXPECT_EQ(samLine(f.records[i].get(), f.header.get()), expect[i]) << path << " record " << i;
            std::string again(bam_encoded_size(f.records[i].get()), 0);
            bam_encode(f.records[i].get(), (uint8_t*)again.data());
            EXPECT_EQ(again, f.raw[i]) << path << " record " << i;
            EXPECT_EQ((uintptr_t)bam_get_cigar(f.records[i].get()) % 4, 0u);
        }
        // end positions as pysam computes them, through a BAMRead
        std::string ends;
        if (testsupport::runCommand("/usr/bin/python3 -c 'import pysam,sys\nfor a in pysam.AlignmentFile(sys.argv[1], "
                                    "check_sq=False): print(-1 if a.reference_end is None else a.reference_end)' " +
                                        bam + " 2>/dev/null",
                                    &ends) == 0) {
            auto want = lines(ends);
            ASSERT_EQ(want.size(), f.records.size()) << path;
            for (size_t i = 0; i < want.size(); ++i) {
                BAMRead r(f.records[i].get(), f.header.get(), 0);
                // pysam gives a CIGAR without reference bases one base; here such a read ends at its start
                if (r.n_cigar && cigar_rlen(r.cigar, r.n_cigar) == 0) {
                    EXPECT_EQ(r.end, r.pos);
                } else if (want[i] != "-1" && !(r.flag & 4)) {
                    EXPECT_EQ(std::to_string(r.end), want[i]) << path << " " << i;
                }
                std::istringstream cols(expect[i]);
                std::string seq;
                for (int k = 0; k < 10; ++k) std::getline(cols, seq, '\t');
                EXPECT_EQ(std::string(r.getBases(), (size_t)r.len), seq == "*" ? "" : seq) << path << " " << i;
            }
            ++pysamChecked;
        }
        ++files;
        records += (int)expect.size();
    }
    EXPECT_GT(files, 50);
    EXPECT_GT(records, 100);
    if (!pysamChecked) std::cerr << "pysam is not importable from /usr/bin/python3: end positions not compared\n";
}

// The committed pysam fixture: every CIGAR operation and aux type; end positions and tags as pysam reports.
TEST(BamRecordFixture, MatchesPysam) {
    BamFile f = readBam(fixture("records.bam"));
    auto expect = lines(testsupport::readFile(fixture("records.expected")));
    ASSERT_EQ(f.records.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        const bam1_t* b = f.records[i].get();
        std::vector<std::string> cols;
        std::istringstream in(expect[i]);
        for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
        SCOPED_TRACE(cols[0]);
        EXPECT_EQ(cols[0], bam_get_qname(b));
        long end = cols[1] == "-1" ? -1 : std::stol(cols[1]);
        if (cols[0] == "back") end = 508;  // pysam ignores B; it steps back two bases
        if (end >= 0) {
            EXPECT_EQ(bam_end_pos(b), (uint32_t)end);
        }
        std::vector<std::string> tags(cols.begin() + 3, cols.end());
        EXPECT_EQ(auxFields(b), tags);
    }
}

TEST(BamRecordAux, EveryTypeReadsBack) {
    RecordPtr b = makeRecord("r", 0, 0, 10, "4M", "ACGT");
    int8_t c = -5;
    uint8_t C = 250;
    int16_t s = -3000;
    uint16_t S = 60000;
    int32_t i = -2000000000;
    uint32_t I = 4000000000u;
    float f = 2.5f;
    double d = -0.125;
    ASSERT_EQ(bam_aux_push(b.get(), "Xc", 'c', 1, &c), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "XC", 'C', 1, &C), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "Xs", 's', 2, &s), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "XS", 'S', 2, &S), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "Xi", 'i', 4, &i), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "XI", 'I', 4, &I), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "Xf", 'f', 4, &f), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "Xd", 'd', 8, &d), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "XA", 'A', 1, "q"), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "XZ", 'Z', 6, "hello"), 0);
    ASSERT_EQ(bam_aux_push(b.get(), "XH", 'H', 5, "1AE3"), 0);
    uint8_t arr[5 + 3 * 2];
    arr[0] = 's';
    uint32_t n = 3;
    memcpy(arr + 1, &n, 4);
    int16_t vals[3] = {-1, 2, 300};
    memcpy(arr + 5, vals, 6);
    ASSERT_EQ(bam_aux_push(b.get(), "XB", 'B', sizeof arr, arr), 0);
    bam_validate(b.get());

    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "Xc")), -5);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XC")), 250);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "Xs")), -3000);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XS")), 60000);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "Xi")), -2000000000);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XI")), 4000000000LL);
    EXPECT_EQ(bam_aux_float(bam_aux_find(b.get(), "Xf")), 2.5);
    EXPECT_EQ(bam_aux_float(bam_aux_find(b.get(), "Xd")), -0.125);
    EXPECT_EQ(bam_aux_char(bam_aux_find(b.get(), "XA")), 'q');
    EXPECT_STREQ(bam_aux_string(bam_aux_find(b.get(), "XZ")), "hello");
    EXPECT_STREQ(bam_aux_string(bam_aux_find(b.get(), "XH")), "1AE3");
    const uint8_t* pb = bam_aux_find(b.get(), "XB");
    EXPECT_EQ(bam_aux_array_type(pb), 's');
    EXPECT_EQ(bam_aux_array_len(pb), 3u);
    EXPECT_EQ(bam_aux_array_int(pb, 2), 300);
    EXPECT_EQ(bam_aux_array_int(pb, 3), 0);  // past the end
    // wrong-type and missing reads give 0 / null
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XZ")), 0);
    EXPECT_EQ(bam_aux_string(bam_aux_find(b.get(), "Xi")), nullptr);
    EXPECT_EQ(bam_aux_find(b.get(), "NO"), nullptr);
    EXPECT_EQ(bam_aux_int(nullptr), 0);

    char buf[64];
    struct { const char* tag; const char* text; int len; } texts[] = {
        {"XA", "XA:A:q", 6},          {"Xc", "Xc:i:-5", 7},          {"XI", "XI:i:4000000000", 15},
        {"Xf", "Xf:f:2.500000", 13},  {"Xd", "Xd:d:-0.125000", 14}, {"XZ", "XZ:Z:hello", 10},
        {"XH", "XH:H:1AE3", 9},       {"XB", "XB:B:-", 6},
    };
    for (const auto& t : texts) {
        const uint8_t* p = bam_aux_find(b.get(), t.tag) - 2;
        int l = bam_aux_to_text(buf, sizeof buf, p);
        EXPECT_EQ(l, t.len) << t.tag;
        EXPECT_STREQ(buf, t.text) << t.tag;
    }
    // a short buffer is cut but the full length is returned
    EXPECT_EQ(bam_aux_to_text(buf, 4, bam_aux_find(b.get(), "XZ") - 2), 10);
    EXPECT_STREQ(buf, "XZ:");
}

// String values are searched for their NUL a word at a time: the NUL at every place of the first words and past
// them, with bytes around it that a word search could take for a NUL (0x01, 0x80, 0xff), and no NUL at all.
TEST(BamRecordAux, StringEndFoundAtEveryLength) {
    const char fill[] = {'a', '\x01', '\x80', '\xff'};
    for (size_t len = 0; len <= 45; ++len) {
        std::string value;
        for (size_t i = 0; i < len; ++i) value += fill[i % 4];
        std::string field = "XZZ" + value;
        EXPECT_EQ(bam_aux_field_size((const uint8_t*)field.data(), (const uint8_t*)field.data() + field.size()), -1)
            << len;
        field += std::string(1, '\0') + "XC" + "C\x01";
        EXPECT_EQ(bam_aux_field_size((const uint8_t*)field.data(), (const uint8_t*)field.data() + field.size()),
                  (long)(len + 4))
            << len;
        RecordPtr b = makeRecord("r", 0, 0, 10, "4M", "ACGT");
        ASSERT_EQ(bam_aux_push(b.get(), "XZ", 'Z', (int)len + 1, value.c_str()), 0);
        ASSERT_EQ(bam_aux_push(b.get(), "XC", 'C', 1, "\x01"), 0);
        std::string bytes(bam_encoded_size(b.get()), 0);
        bam_encode(b.get(), (uint8_t*)bytes.data());
        RecordPtr d(bam_init());
        ASSERT_EQ(bam_decode((const uint8_t*)bytes.data(), bytes.size(), d.get()), bytes.size()) << len;
        EXPECT_EQ(bam_aux_int(bam_aux_find(d.get(), "XC")), 1) << len;
    }
}

TEST(BamRecordAux, PutReplacesInPlaceAndRemoveShifts) {
    RecordPtr b = makeRecord("read1", 0, 0, 10, "4M", "ACGT");
    bam_aux_put(b.get(), "AA", 'Z', 4, "abc");
    bam_aux_put(b.get(), "BB", 'i', 4, "\x01\0\0\0");
    bam_aux_put(b.get(), "CC", 'A', 1, "z");
    // grow, then shrink, the middle field and change its type
    bam_aux_put(b.get(), "BB", 'Z', 11, "longer tag");
    EXPECT_STREQ(bam_aux_string(bam_aux_find(b.get(), "BB")), "longer tag");
    EXPECT_EQ(bam_aux_char(bam_aux_find(b.get(), "CC")), 'z');
    bam_aux_put(b.get(), "AA", 'C', 1, "\x07");
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "AA")), 7);
    EXPECT_STREQ(bam_aux_string(bam_aux_find(b.get(), "BB")), "longer tag");
    bam_validate(b.get());
    EXPECT_EQ(auxFields(b.get()), (std::vector<std::string>{"AA:i:7", "BB:Z:longer tag", "CC:A:z"}));
    bam_aux_remove(b.get(), bam_aux_find(b.get(), "BB"));
    EXPECT_EQ(auxFields(b.get()), (std::vector<std::string>{"AA:i:7", "CC:A:z"}));
    bam_aux_put(b.get(), "PG", 'Z', 3, "pg");
    bam_remove_pg_tag(b.get());
    bam_remove_pg_tag(b.get());  // absent: nothing happens
    EXPECT_EQ(auxFields(b.get()), (std::vector<std::string>{"AA:i:7", "CC:A:z"}));
    bam_validate(b.get());
    EXPECT_EQ(b->m_data & (b->m_data - 1), 0);  // power of two
}

TEST(BamRecordAux, StripBiBd) {
    RecordPtr b = makeRecord("r", 0, 0, 10, "6M", "ACGTAC");
    bam_aux_put(b.get(), "BI", 'Z', 7, "ABCDEF");
    bam_aux_put(b.get(), "XX", 'A', 1, "k");
    bam_aux_put(b.get(), "BD", 'Z', 3, "GH");
    int n = 0;
    uint8_t* aux = bam_get_aux(b.get());
    uint8_t* out = bam_aux_strip_bi_bd(aux, b->l_aux, &n, 1, 2);
    ASSERT_NE(out, aux);
    b->data_len += n - b->l_aux;
    memcpy(aux, out, (size_t)n);
    b->l_aux = n;
    free(out);
    EXPECT_EQ(auxFields(b.get()), (std::vector<std::string>{"BI:Z:BCD", "XX:A:k", "BD:Z:"}));
    // without BI/BD the input comes back
    RecordPtr c = makeRecord("r", 0, 0, 10, "1M", "A");
    bam_aux_put(c.get(), "XX", 'A', 1, "k");
    EXPECT_EQ(bam_aux_strip_bi_bd(bam_get_aux(c.get()), c->l_aux, &n, 1, 1), bam_get_aux(c.get()));
    EXPECT_EQ(n, c->l_aux);
}

TEST(BamRecordHelpers, CigarEndFlagsSequence) {
    auto cig = parseCigar("2H3S5M1I2D1N4=2X2P2S");
    EXPECT_EQ(cigar_rlen(cig.data(), (int)cig.size()), 5u + 2 + 1 + 4 + 2);
    EXPECT_EQ(cigar_qlen(cig.data(), (int)cig.size()), 3u + 5 + 1 + 4 + 2 + 2);
    EXPECT_EQ(cigarToString((int)cig.size(), cig.data()), "2H3S5M1I2D1N4=2X2P2S");
    RecordPtr b = makeRecord("r", 0, 0, 100, "5M2B5M", "ACGTACGTAC");
    EXPECT_EQ(bam_end_pos(b.get()), 108u);
    auto other = parseCigar("5M2D5M");
    EXPECT_EQ(bam_end_pos(b.get(), other.data()), 112u);  // the given words, as many as the record has
    RecordPtr u = makeRecord("u", 4, -1, -1, "", "ACG");
    EXPECT_EQ(u->core.bin, 4680);
    EXPECT_EQ(b->core.bin, bam_reg2bin(100, 110));

    char fl[24];
    EXPECT_STREQ(bam_flag_letters(fl, 0x1 | 0x10 | 0x400), "-d-----r---p");
    EXPECT_STREQ(bam_flag_letters(fl, 0x800 | 0x2), "S---------P-");
    EXPECT_EQ(std::string(bam_flag_letters(fl, 0x400000 | 0x10000 | 0x1)), "z-----b" + std::string(15, '-') + "p");
    EXPECT_EQ(strlen(bam_flag_letters(fl, 0x10000)), 23u);

    RecordPtr s = makeRecord("s", 0, 0, 0, "15M", "ACGTNRYacgtn=MK");
    char out[16] = {};
    bam_seq_decode(15, bam_get_seq(s.get()), out, 0);
    EXPECT_STREQ(out, "ACGTNRYACGTN=MK");
    bam_seq_decode(15, bam_get_seq(s.get()), out, 1);
    EXPECT_STREQ(out, "MK=NACGTRYNACGT");
    bam_seq_decode(14, bam_get_seq(s.get()), out, 1);
    out[14] = 0;
    EXPECT_STREQ(out, "K=NACGTRYNACGT");
    // Long sequences take the vector path: every code in every position, both directions, all lengths around
    // the 32-base step, against a base-by-base decode.
    std::vector<uint8_t> packed(80);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 37 + 11);
    for (int n = 0; n <= 2 * int(packed.size()); ++n) {
        std::string fwd(size_t(n), '?'), rev(size_t(n), '?'), wantFwd, wantRev;
        for (int k = 0; k < n; ++k) wantFwd += bamBaseLetters[(packed[size_t(k / 2)] >> (k % 2 ? 0 : 4)) & 15];
        for (int k = n - 1; k >= 0; --k)
            wantRev += bamComplementLetters[(packed[size_t(k / 2)] >> (k % 2 ? 0 : 4)) & 15];
        bam_seq_decode(n, packed.data(), fwd.data(), 0);
        bam_seq_decode(n, packed.data(), rev.data(), 1);
        EXPECT_EQ(fwd, wantFwd) << n;
        EXPECT_EQ(rev, wantRev) << n;
    }
    EXPECT_EQ(nucleotideCode[(unsigned char)'g'], 2);
    EXPECT_EQ(nucleotideCode[(unsigned char)'N'], 4);
    EXPECT_EQ(bamBaseCodes[(unsigned char)'t'], 8);
    EXPECT_EQ(bamBaseCodes[(unsigned char)'?'], 15);
    EXPECT_EQ(cigarCodes[(unsigned char)'B'], 9);
    EXPECT_EQ(cigarCodes[(unsigned char)'Q'], -1);
}

TEST(BamRecordHelpers, InsertSizeAndMateFlags) {
    struct { uint32_t f1, s1, e1, f2, s2, e2; int32_t t2; int want; } cases[] = {
        {0x0, 100, 150, 0x10, 250, 300, 0, 200},    // forward then reverse: 5' ends 100 and 299
        {0x10, 250, 300, 0x0, 100, 150, 0, -200},   // seen from the reverse mate
        {0x0, 100, 150, 0x0, 100, 160, 0, 0},       // same five-prime position
        {0x0, 100, 150, 0x10, 50, 101, 0, 0},       // reverse mate's 5' end (100) equals p1
        {0x4, 100, 150, 0x10, 250, 300, 0, 0},      // unmapped
        {0x0, 100, 150, 0x10, 250, 300, 1, 0},      // other contig
    };
    for (const auto& c : cases)
        EXPECT_EQ(bam_insert_size(0, c.f1, c.s1, c.e1, c.t2, c.f2, c.s2, c.e2), c.want);
    RecordPtr a = makeRecord("p", 0x1 | 0x20, 0, 100, "50M", std::string(50, 'A').c_str());
    RecordPtr b = makeRecord("p", 0x1 | 0x10, 0, 250, "50M", std::string(50, 'A').c_str());
    EXPECT_EQ(bam_template_length(a.get(), b.get()), 200);
    EXPECT_EQ(bam_template_length(b.get(), a.get()), -200);

    uint16_t f1 = 0x1 | 0x8 | 0x10, f2 = 0x1 | 0x20 | 0x4;
    bam_sync_mate_flags(f1, f2);
    EXPECT_EQ(f1, 0x1 | 0x8 | 0x10);           // mate unmapped, mate forward
    EXPECT_EQ(f2, 0x1 | 0x4 | 0x20);           // mate mapped (f1 not 0x4), mate reverse
}

TEST(BamRecordHelpers, BuildCloneCopyRoundTrip) {
    RecordPtr b = makeRecord("abc", 0x63, 1, 1000, "3S4M1D2M", "ACGTACGTA", 20, 37, 1, 1200, 250);
    bam_aux_put(b.get(), "RG", 'Z', 3, "g1");
    RecordPtr c(bam_clone(b.get()));
    EXPECT_EQ(bam_record_diff(b.get(), c.get(), 4), 0);
    RecordPtr d(bam_init());
    bam_copy(d.get(), c.get());
    std::string enc(bam_encoded_size(d.get()), 0);
    bam_encode(d.get(), (uint8_t*)enc.data());
    RecordPtr e(bam_init());
    EXPECT_EQ(bam_decode((const uint8_t*)enc.data(), enc.size(), e.get()), enc.size());
    EXPECT_EQ(bam_decode((const uint8_t*)enc.data(), enc.size() - 1, e.get()), 0u);  // needs more bytes
    EXPECT_EQ(bam_record_diff(b.get(), e.get(), 2), 0);
    EXPECT_EQ(e->core.l_qname, 4);
    EXPECT_EQ(e->l_extranul, 0);
    RecordPtr n = makeRecord("", 0, 0, 1, "1M", "A");
    EXPECT_EQ(n->core.l_qname, 1);
    EXPECT_EQ((uintptr_t)bam_get_cigar(n.get()) % 4, 0u);
    std::string longName(255, 'x');
    EXPECT_THROW(makeRecord(longName.c_str(), 0, 0, 1, "1M", "A"), RuntimeError);
}

// Released data blocks come back to the next record of the same thread that fits them; others are new.
TEST(BamRecordDataBlocks, ReleasedBlocksAreHandedOutAgainOnTheirThread) {
    int32_t cap = 0;
    uint8_t* a = bam_data_acquire(512, &cap);
    ASSERT_NE(a, nullptr);
    ASSERT_GE(cap, 512);
    memset(a, 1, (size_t)cap);
    bam_data_release(a, cap);
    int32_t cap2 = 0;
    uint8_t* b = bam_data_acquire(400, &cap2);
    EXPECT_EQ(b, a);
    EXPECT_EQ(cap2, cap);
    bam_data_release(b, cap2);
    // too small, or far larger than asked for: a block of its own
    uint8_t* c = bam_data_acquire(4096, &cap2);
    EXPECT_NE(c, a);
    free(c);  // any block may go back to malloc
    uint8_t* d = bam_data_acquire(16, &cap2);
    EXPECT_NE(d, a);
    bam_data_release(d, cap2);
    // another thread keeps its own blocks
    uint8_t* other = nullptr;
    std::thread([&] {
        int32_t n = 0;
        other = bam_data_acquire(512, &n);
        bam_data_release(other, n);  // freed with the thread
    }).join();
    // a read built over a decoded record takes its block and gives it back when deleted
    RecordPtr rec = makeRecord("r", 0, 0, 10, "4M", "ACGT");
    std::string enc(bam_encoded_size(rec.get()), 0);
    bam_encode(rec.get(), (uint8_t*)enc.data());
    bam1_t* raw = bam_init();
    ASSERT_GT(bam_decode((const uint8_t*)enc.data(), enc.size(), raw), 0u);
    uint8_t* block = raw->data;
    {
        BAMRead r(raw, nullptr, 0, BAMRead::kTakeData);
        EXPECT_EQ(r.bam.data, block);
        EXPECT_EQ(std::string(r.getBases(), 4), "ACGT");
    }
    ASSERT_GT(bam_decode((const uint8_t*)enc.data(), enc.size(), raw), 0u);
    EXPECT_EQ(raw->data, block);
    bam_destroy(raw);
#if defined(__SANITIZE_ADDRESS__)
    // a kept block is out of bounds until handed out again
    uint8_t* kept = bam_data_acquire(512, &cap);
    bam_data_release(kept, cap);
    EXPECT_DEATH(
        {
            volatile uint8_t x = kept[10];
            (void)x;
        },
        "use-after-poison");
#endif
}

// A decoded record's new block holds the record and its decoded bases to the 64-byte line (the heap's 8-byte size
// word before the block counted), not to the next power of two: a read cache keeps millions of them.
TEST(BamRecordDataBlocks, DecodedRecordGetsABlockToTheLine) {
    std::thread([] {  // a thread of its own keeps no released block that would be handed out instead
        const std::string bases(150, 'C');
        RecordPtr rec = makeRecord("read-0000001", 0x63, 0, 10, "150M", bases.c_str());
        bam_aux_put(rec.get(), "RX", 'Z', 13, "ACGTACGTACGT");
        std::string enc(bam_encoded_size(rec.get()), 0);
        bam_encode(rec.get(), (uint8_t*)enc.data());
        RecordPtr b(bam_init());
        ASSERT_EQ(bam_decode((const uint8_t*)enc.data(), enc.size(), b.get()), enc.size());
        const int32_t need = b->data_len + b->core.l_qseq;
        EXPECT_GE(b->m_data, need);
        EXPECT_LT(b->m_data, need + 64);
        EXPECT_EQ((b->m_data + 8) % 64, 0);
        EXPECT_EQ(bam_record_diff(rec.get(), b.get(), 2), 0);
    }).join();
}

TEST(BamRecordDiff, OrderAndFirstDifference) {
    auto base = [] { return makeRecord("r1", 0, 0, 100, "4M", "ACGT", 30, 60, 0, 200, 104); };
    RecordPtr a = base();
    int diff = -1;
    struct Case {
        const char* what;
        std::function<void(bam1_t*)> change;
        int field;
        int sign;
    };
    std::vector<Case> cases = {
        {"tid unmapped last", [](bam1_t* b) { b->core.tid = -1; }, BAM_DIFF_TID, 1},
        {"pos", [](bam1_t* b) { b->core.pos = 99; }, BAM_DIFF_POS, -1},
        {"reverse after forward", [](bam1_t* b) { b->core.flag |= 0x10; }, BAM_DIFF_STRAND, 1},
        {"name", [](bam1_t* b) { b->data[1] = '0'; }, BAM_DIFF_NAME, -1},
        {"flag", [](bam1_t* b) { b->core.flag |= 0x400; }, BAM_DIFF_FLAG, 1},
        {"mapq", [](bam1_t* b) { b->core.qual = 10; }, BAM_DIFF_MAPQ, -1},
        {"mtid unsigned", [](bam1_t* b) { b->core.mtid = -1; }, BAM_DIFF_MTID, 1},
        {"mpos", [](bam1_t* b) { b->core.mpos = 300; }, BAM_DIFF_MPOS, 1},
        {"isize", [](bam1_t* b) { b->core.isize = -5; }, BAM_DIFF_ISIZE, -1},
        {"bin", [](bam1_t* b) { b->core.bin = 1; }, BAM_DIFF_BIN, -1},
        {"cigar", [](bam1_t* b) { bam_get_cigar(b)[0] = 4 << 4 | 7; }, BAM_DIFF_CIGAR, 1},
        {"seq", [](bam1_t* b) { bam_get_seq(b)[1] = 0x11; }, BAM_DIFF_SEQ, -1},
        {"qual", [](bam1_t* b) { bam_get_qual(b)[3] = 31; }, BAM_DIFF_QUAL, 1},
        {"aux", [](bam1_t* b) { bam_aux_put(b, "XX", 'A', 1, "a"); }, BAM_DIFF_AUX, 1},
    };
    for (const auto& c : cases) {
        RecordPtr b = base();
        c.change(b.get());
        int r = bam_record_diff(a.get(), b.get(), 2, nullptr, &diff);
        EXPECT_EQ(diff, c.field) << c.what;
        EXPECT_EQ(r, -c.sign) << c.what;
        EXPECT_EQ(bam_record_diff(b.get(), a.get(), 2), c.sign) << c.what;
    }
    // level 0 stops at the core, level 1 at the data; the flag mask and contig skip
    RecordPtr q = base();
    bam_get_qual(q.get())[0] = 1;
    EXPECT_EQ(bam_record_diff(a.get(), q.get(), 0), 0);
    EXPECT_NE(bam_record_diff(a.get(), q.get(), 1), 0);
    RecordPtr f = base();
    f->core.flag |= 0x400;
    EXPECT_EQ(bam_record_diff(a.get(), f.get(), 2, nullptr, nullptr, 0x400), 0);
    RecordPtr t = base();
    t->core.tid = 1;
    EXPECT_EQ(bam_record_diff(a.get(), t.get(), 2, nullptr, nullptr, 0, BAM_DIFF_SKIP_CONTIG), 0);
    // aux in another order: different at level 2, equal at level 4; a tag list compares only its tags
    RecordPtr x = base(), y = base();
    bam_aux_put(x.get(), "AA", 'A', 1, "1");
    bam_aux_put(x.get(), "BB", 'A', 1, "2");
    bam_aux_put(y.get(), "BB", 'A', 1, "2");
    bam_aux_put(y.get(), "AA", 'A', 1, "1");
    EXPECT_NE(bam_record_diff(x.get(), y.get(), 2), 0);
    EXPECT_EQ(bam_record_diff(x.get(), y.get(), 4), 0);
    bam_aux_put(y.get(), "CC", 'A', 1, "3");
    EXPECT_EQ(bam_record_diff(x.get(), y.get(), 4), -1);
    EXPECT_EQ(bam_record_diff(x.get(), y.get(), 4, "AA,BB"), 0);
    EXPECT_EQ(bam_record_diff(x.get(), y.get(), 4, "CC"), -1);
    // corrupted aux data is named, with the record it was found in
    y->data[y->data_len - 2] = 'Q';  // the type byte of CC
    try {
        bam_record_diff(x.get(), y.get(), 4);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Corrupted aux data for tag CC in the second bam file, read name r1"),
                  std::string::npos)
            << e.what();
    }
}

// Malformed record bytes: each raises a RuntimeError naming the problem, never reads out of bounds.
TEST(BamRecordMalformed, Table) {
    RecordPtr good = makeRecord("rd", 0, 0, 10, "2M", "AC");
    bam_aux_put(good.get(), "XZ", 'Z', 3, "ab");
    std::string bytes(bam_encoded_size(good.get()), 0);
    bam_encode(good.get(), (uint8_t*)bytes.data());
    // offsets: 0 block_size, 4 core (12 l_qname, 16 n_cigar, 20 l_qseq), 36 name "rd\0", 39 cigar, 43 seq,
    // 44 qual (2), 46 aux "XZZab\0"
    auto set32 = [](std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); };
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        const char* message;
    };
    std::vector<Case> cases = {
        {"block too small", [&](std::string& s) { set32(s, 0, 20); s.resize(24); }, "smaller than the fixed fields"},
        {"empty name", [](std::string& s) { s[12] = 0; }, "empty read name"},
        {"name without NUL", [](std::string& s) { s[38] = 'x'; }, "not NUL-terminated"},
        {"name past block", [](std::string& s) { s[12] = (char)200; }, "run past the block"},
        {"CIGAR past block", [](std::string& s) { s[16] = (char)0xff; s[17] = (char)0xff; }, "run past the block"},
        {"negative sequence length", [&](std::string& s) { set32(s, 20, 0xffffffffu); }, "negative sequence length"},
        {"sequence past block", [&](std::string& s) { set32(s, 20, 1000); }, "run past the block"},
        {"bad aux type", [](std::string& s) { s[48] = 'Q'; }, "Corrupted aux data at tag XZ"},
        {"string without NUL", [](std::string& s) { s[51] = 'c'; }, "Corrupted aux data at tag XZ"},
        {"truncated aux field", [&](std::string& s) { s.resize(s.size() - 5); set32(s, 0, (uint32_t)s.size() - 4); },
         "Corrupted aux data"},
        {"B array count past block",
         [&](std::string& s) {
             s.resize(46);
             s += std::string("XBBc\xff\xff\xff\x7f\x01", 9);
             set32(s, 0, (uint32_t)s.size() - 4);
         },
         "Corrupted aux data at tag XB"},
        {"B array bad subtype",
         [&](std::string& s) {
             s.resize(46);
             s += std::string("XBBq\x01\0\0\0\x01", 9);
             set32(s, 0, (uint32_t)s.size() - 4);
         },
         "Corrupted aux data at tag XB"},
        {"long string without NUL",
         [&](std::string& s) {
             s.resize(46);
             s += "XZZ" + std::string(40, 'a');
             set32(s, 0, (uint32_t)s.size() - 4);
         },
         "Corrupted aux data at tag XZ"},
        {"bytes after the last field", [&](std::string& s) { s += "XY"; set32(s, 0, (uint32_t)s.size() - 4); },
         "Corrupted aux data at tag XY"},
        {"negative contig index", [&](std::string& s) { set32(s, 4, (uint32_t)-7); }, "negative contig index"},
        // A placed read whose CIGAR does not cover its sequence, and an operation code past B (samtools refuses
        // both): named by the read.
        {"CIGAR shorter than sequence", [&](std::string& s) { set32(s, 39, 1u << 4); },
         "Invalid BAM record rd: CIGAR and query sequence are of different length (1 and 2)"},
        {"CIGAR operation 10", [&](std::string& s) { set32(s, 39, 2u << 4 | 10); },
         "Invalid BAM record rd: unknown CIGAR operation code 10"},
        {"CIGAR operation 15 on an unplaced read",
         [&](std::string& s) { set32(s, 39, 2u << 4 | 15); s[18] = 4; },
         "unknown CIGAR operation code 15"},
    };
    for (const auto& c : cases) {
        std::string s = bytes;
        c.change(s);
        RecordPtr b(bam_init());
        try {
            bam_decode((const uint8_t*)s.data(), s.size(), b.get());
            ADD_FAILURE() << c.what << ": no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // a long string and an array are read past
    std::string longer = bytes.substr(0, 46) + "XZZ" + std::string(40, 'a') + std::string(1, '\0') +
                         std::string("XBBs\x02\0\0\0\x01\0\x02\0", 12) + "XAAq";
    set32(longer, 0, (uint32_t)longer.size() - 4);
    RecordPtr l(bam_init());
    EXPECT_EQ(bam_decode((const uint8_t*)longer.data(), longer.size(), l.get()), longer.size());
    EXPECT_EQ(bam_aux_find(l.get(), "XA")[1], 'q');
    // an unplaced read's CIGAR need not cover its sequence
    std::string unplaced = bytes;
    set32(unplaced, 39, 1u << 4);
    unplaced[18] = 4;  // flag: unmapped
    RecordPtr u(bam_init());
    EXPECT_EQ(bam_decode((const uint8_t*)unplaced.data(), unplaced.size(), u.get()), unplaced.size());
    // truncated input asks for more bytes instead of failing
    RecordPtr b(bam_init());
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_EQ(bam_decode((const uint8_t*)bytes.data(), n, b.get()), 0u);
}

TEST(BamRecordAux, FloatArrayAsIntegerStaysDefined) {
    RecordPtr b = makeRecord("r", 0, 0, 10, "1M", "A");
    uint8_t arr[5 + 8] = {'f', 2, 0, 0, 0};
    float v[2] = {1e30f, -7.9f};
    memcpy(arr + 5, v, 8);
    bam_aux_push(b.get(), "XF", 'B', sizeof arr, arr);
    const uint8_t* p = bam_aux_find(b.get(), "XF");
    EXPECT_EQ(bam_aux_array_int(p, 0), 0);
    EXPECT_EQ(bam_aux_array_int(p, 1), -7);
    EXPECT_FLOAT_EQ((float)bam_aux_array_float(p, 0), 1e30f);
}
