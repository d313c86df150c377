// Signatures from the records of a read: segment ('R') and junction ('S') edges inside and between records, their
// normal form and order, and the signature file read back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/LongReadSV.h"
#include "base/thread_coop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "support/TestSupport.h"

namespace {

// Drives a LongReadSV without alignment files. record() turns CIGAR text into a SignatureBatch
// queued on sv, and collect() runs the merge and returns the signatures as tab-separated text for
// comparison. The queue is the shared state: a test queues the records of its reads first and then
// collects, which leaves the queue empty for the next round in the same test. Later tests add
// stage 0, which writes files, a thread pool, and the coverage file on its own.
class LrsvSignatures : public ::testing::Test {
protected:
    void SetUp() override {
        // The FASTA order gives the tids used below: chr1 is 0 with 50000 bases, chr2 is 1 with
        // 20000. The lengths also enter the expected size of the .cov file.
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + std::string(50000, 'A') + "\n>chr2\n" +
                                                       std::string(20000, 'C') + "\n");
        fa.reset(FAHandle::open(dir.file("ref.fa")));
        ctx.reference = fa.get();
        testsupport::Args args({"LongReadSV", "--stage", "1", "--signature", dir.file("s"), "--candidate",
                                dir.file("c"), "out.vcf"});
        // optind is getopt's process-wide cursor. Without the reset, the fixture of a second test
        // in the same process would start parsing where the first one stopped.
        optind = 1;
        sv = std::make_unique<LongReadSV>(ctx, args.argc(), args.argv());
    }

    // One record of read `name`: CIGAR text at 0-based pos on contig tid.
    void record(const char* name, int32_t tid, uint32_t pos, const char* cigar, bool reverse = false) {
        std::vector<uint32_t> ops;
        // Packs each operation the BAM way, length in the upper 28 bits and the letter's index in
        // the low 4: 500S becomes 500 * 16 + 4 = 8004. The text must be well formed, a number
        // followed by one of the ten letters each time, because the loop does not check it.
        for (const char* p = cigar; *p;) {
            char* end = nullptr;
            const unsigned long n = strtoul(p, &end, 10);
            const char* letters = "MIDNSHP=XB";
            ops.push_back((uint32_t)n << 4 | (uint32_t)(strchr(letters, *end) - letters));
            p = end + 1;
        }
        Read r;
        r.name = name;
        r.pos = pos;
        r.flag = reverse ? 0x10 : 0;
        // Only a pointer is stored, so ops has to stay alive and unchanged until parseAlignment
        // has run.
        r.cigar = ops.data();
        r.n_cigar = (int)ops.size();
        ReadSegments rs;
        // A failed ASSERT leaves record() only, and the calling test goes on without this batch.
        ASSERT_TRUE(LongReadSV::Engine::parseAlignment(r, rs, tid, 40, "LongReadSV")) << cigar;
        // One batch per record, as if every record came from a piece of its own.
        SignatureBatch b;
        b.add(rs, 40, true);
        // A batch is sorted before it is queued; the hand-built batch in the one-piece test keeps
        // the same rule.
        b.sortSignatures();
        sv->batches.push_back(std::move(b));
    }

    std::vector<std::string> collect() {
        // Drops the results of an earlier round, so the returned list covers only the records
        // queued since then.
        sv->signatures.clear();
        sv->collect();
        std::vector<std::string> out;
        for (const SvEdgeSignature& s : sv->signatures) {
            testsupport::MemoryFile m;
            s.print(m.f, sv->contigs);
            // print() stops before the read name, so it is appended here to give the same columns
            // as a line of the signature file.
            out.push_back(m.text() + "\t" + s.name);
        }
        EXPECT_TRUE(sv->batches.empty());
        return out;
    }

    // Members are destroyed in reverse order: sv goes first, then ctx, then the FASTA handle ctx
    // points to, and the directory with the files last.
    testsupport::TempDir dir;
    std::unique_ptr<FAHandle> fa;
    AlgoContext ctx;
    std::unique_ptr<LongReadSV> sv;
};

TEST_F(LrsvSignatures, InsideOneRecord) {
    // All cases start at position 1000. 500S2000M500S covers 1000-3000, hence an R edge of length
    // 2000, while 39S on one side is enough to lose it. 1000M3000D1000M breaks at 1000 + 1000 =
    // 2000 and resumes at 2000 + 3000 = 5000 with 0 read bases between; 500I keeps both ends at
    // 2000 and reports 500. Strand must not change the result.
    struct Case {
        const char* cigar;
        bool reverse;
        std::vector<std::string> want;
    } cases[] = {
        {"2000M", false, {}},
        {"500S2000M500S", false, {"chr1\t1000\t-\tchr1\t3000\t+\t2000\tR\tq"}},
        {"500S2000M500S", true, {"chr1\t1000\t-\tchr1\t3000\t+\t2000\tR\tq"}},
        {"39S2000M500S", false, {}},
        {"1000M3000D1000M", false, {"chr1\t2000\t+\tchr1\t5000\t-\t0\tS\tq"}},
        {"1000M3000D1000M", true, {"chr1\t2000\t+\tchr1\t5000\t-\t0\tS\tq"}},
        {"1000M500I1000M", false, {"chr1\t2000\t+\tchr1\t2000\t-\t500\tS\tq"}},
        // The middle piece of three is a segment whatever the clips.
        {"1000M500I1000M3000D1000M",
         false,
         {"chr1\t2000\t+\tchr1\t2000\t-\t500\tS\tq", "chr1\t2000\t-\tchr1\t3000\t+\t1000\tR\tq",
          "chr1\t3000\t+\tchr1\t6000\t-\t0\tS\tq"}},
    };
    for (const Case& c : cases) {
        record("q", 0, 1000, c.cigar, c.reverse);
        EXPECT_EQ(collect(), c.want) << c.cigar << (c.reverse ? " reverse" : "");
    }
}

TEST_F(LrsvSignatures, BetweenRecordsOfARead) {
    // Primary on read bases [0, 2000) at 1000-3000, supplementary on [2000, 4000) at 10000-12000.
    record("q", 0, 1000, "2000M2000S");
    // The hard clip still counts as read offset: this record starts at read base 2000, just where
    // the primary ends, so the junction has 0 bases between.
    record("q", 0, 10000, "2000H2000M");
    EXPECT_EQ(collect(), (std::vector<std::string>{"chr1\t3000\t+\tchr1\t10000\t-\t0\tS\tq"}));
    // Read offsets 5001 apart: no junction.
    record("q", 0, 1000, "2000M7001S");
    record("q", 0, 10000, "7001H2000M");
    EXPECT_EQ(collect(), (std::vector<std::string>{}));
    // Three records A, B, C: A-B, B-C and A-C (A's end and C's start lie within 5000 read bases).
    record("r", 0, 1000, "1000M2000S");
    record("r", 0, 20000, "1000H1000M1000S");
    record("r", 1, 5000, "2000H1000M");
    // A, B and C take read bases 0-1000, 1000-2000 and 2000-3000. A-C therefore skips B's 1000
    // bases, which is the number in its line. B is clipped on both sides and so adds an R edge of
    // its own.
    EXPECT_EQ(collect(), (std::vector<std::string>{"chr1\t2000\t+\tchr1\t20000\t-\t0\tS\tr",
                                                   "chr1\t2000\t+\tchr2\t5000\t-\t1000\tS\tr",
                                                   "chr1\t20000\t-\tchr1\t21000\t+\t1000\tR\tr",
                                                   "chr1\t21000\t+\tchr2\t5000\t-\t0\tS\tr"}));
    // A reverse supplementary next to a forward primary: equal strands (an inversion-type junction).
    record("v", 0, 1000, "2000M2000S");
    // CIGAR runs in reference order, so on a reverse record the trailing 2000H is the start of the
    // read. Read base 2000 then lies at the right end, 10000 + 2000 = 12000, and both sides of the
    // edge are '+'.
    record("v", 0, 10000, "2000M2000H", true);
    const std::vector<std::string> inv = collect();
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0], "chr1\t3000\t+\tchr1\t12000\t+\t0\tS\tv");
}

TEST_F(LrsvSignatures, OrderByEdgeThenNameAndTheFileReadsBack) {
    // read10 is queued before read1 with the same edge, so only the comparison by name can put
    // read1, a prefix of read10, first.
    record("read10", 0, 1000, "1000M3000D1000M");
    record("read1", 0, 1000, "1000M3000D1000M");
    record("read2", 1, 100, "1000M500I1000M");
    const std::vector<std::string> sigs = collect();
    ASSERT_EQ(sigs.size(), 3u);
    EXPECT_EQ(sigs[0].substr(sigs[0].rfind('\t') + 1), "read1");
    EXPECT_EQ(sigs[1].substr(sigs[1].rfind('\t') + 1), "read10");
    sv->saveSignatures();
    // A copy is needed because loadSignatures refills the same container. The equal sizes below
    // also show that loading replaces the old content instead of appending to it.
    const std::deque<SvEdgeSignature> saved = sv->signatures;
    sv->loadSignatures(dir.file("s").c_str());
    ASSERT_EQ(sv->signatures.size(), saved.size());
    for (size_t k = 0; k < saved.size(); ++k) EXPECT_TRUE(sv->signatures[k] == saved[k]) << k;
    EXPECT_EQ(testsupport::readFile(dir.file("s")).substr(0, 34), "chr1\t2000\t+\tchr1\t5000\t-\t0\tS\tread1\n");
}

TEST_F(LrsvSignatures, SegmentDumpAndJunctionsDoNotDependOnHowRecordsArePieced) {
    struct Rec {
        const char* name;
        int32_t tid;
        uint32_t pos;
        const char* cigar;
    } recs[] = {{"q", 0, 10000, "2000H1000M500I1000M"}, {"p", 1, 300, "800M"}, {"q", 0, 1000, "2000M2500S"}};
    // q's record at 10000 is queued before the one at 1000 but gets number 1. Its 2000H and 500I
    // place the two pieces at read bases 2000-3000 and 3500-4500. p has neither clip nor split and
    // appears in the dump only.
    const std::string wantDump = "p\t0\t1:300-1100:0-800 \n"
                                 "q\t0\t0:1000-3000:0-2000 \n"
                                 "q\t1\t0:10000-11000:2000-3000 \t0:11000-12000:3500-4500 \n";
    const std::vector<std::string> wantSigs = {"chr1\t3000\t+\tchr1\t10000\t-\t0\tS\tq",
                                               "chr1\t10000\t-\tchr1\t11000\t+\t1000\tR\tq",
                                               "chr1\t11000\t+\tchr1\t11000\t-\t500\tS\tq"};
    // Every record in a piece of its own, then all in one piece in the other order.
    for (bool onePiece : {false, true}) {
        sv->param.stage = 0;
        sv->signature = dir.file(onePiece ? "one" : "apart");
        SignatureBatch one;
        for (size_t k = 0; k < 3; ++k) {
            const Rec& r = recs[onePiece ? 2 - k : k];
            if (!onePiece) {
                record(r.name, r.tid, r.pos, r.cigar);
                continue;
            }
            record(r.name, r.tid, r.pos, r.cigar);
            SignatureBatch& b = sv->batches.back();
            for (SvEdgeSignature& e : b.signatures) one.signatures.push_back(e);
            for (ReadRecordSpan x : b.records) {
                // textStart is an offset into the dump of the record's own batch, so it moves by
                // the text already gathered. This must come before b.dump is appended, or the
                // shift would be too large by that text.
                x.textStart += (uint32_t)one.dump.size();
                one.records.push_back(x);
            }
            one.dump += b.dump;
            // The content now lives in one; leaving the batch queued would count the record twice.
            // b dangles from here on.
            sv->batches.pop_back();
        }
        if (onePiece) {
            // Sorted batches joined end to end are not sorted as a whole, the more so as this pass
            // takes the records in reverse.
            one.sortSignatures();
            sv->batches.push_back(std::move(one));
        }
        EXPECT_EQ(collect(), wantSigs) << onePiece;
        EXPECT_EQ(testsupport::readFile(sv->signature + ".align"), wantDump) << onePiece;
        EXPECT_EQ(testsupport::readFile(sv->signature), wantSigs[0] + "\n" + wantSigs[1] + "\n" + wantSigs[2] + "\n")
            << onePiece;
    }
}

TEST_F(LrsvSignatures, FilesWrittenOnThePoolAndTheirErrorsReachTheCaller) {
    thread_coop pool;
    pool.start(3);
    ctx.coop = &pool;
    sv->param.stage = 0;
    sv->signature = dir.file("pooled");
    record("q", 0, 1000, "1000M3000D1000M");
    EXPECT_EQ(collect(), (std::vector<std::string>{"chr1\t2000\t+\tchr1\t5000\t-\t0\tS\tq"}));
    EXPECT_EQ(testsupport::readFile(sv->signature + ".align"), "q\t0\t0:1000-2000:0-1000 \t0:5000-6000:1000-2000 \n");
    // 12 header bytes, a 4-byte count for each of the two contigs, then 8 bytes a value: 502 and
    // 202 values make 5652 bytes.
    EXPECT_EQ(testsupport::readFile(sv->signature + ".cov").size(), 12u + 4u * 2u + 8u * (500u + 2u + 200u + 2u));
    sv->signature = dir.file("missing/s");
    // The first collect() emptied the queue, so the failing run needs a record again. Its
    // directory does not exist, which makes the open fail.
    record("q", 0, 1000, "1000M3000D1000M");
    EXPECT_EQ(testsupport::errorOf([&] { sv->collect(); }), "LongReadSV: can't open signature file ");
    // ctx and sv belong to the fixture and outlive the local pool, so the pointer is cleared
    // before the pool goes away.
    ctx.coop = nullptr;
    pool.stop();
}

TEST_F(LrsvSignatures, CoverageFileRoundTripAndDamage) {
    sv->coverage = {{1, 2, 3}, {}};
    sv->avg_read_len = 0x100000005ull;  // only the low 32 bits are kept
    sv->parsed_reads = 7;
    sv->saveCoverage(dir.file("c.cov").c_str());
    const std::string bytes = testsupport::readFile(dir.file("c.cov"));
    // 12 header bytes + count 3 (4) + three values (24) + count 0 (4) = 44.
    EXPECT_EQ(bytes.size(), 44u);
    sv->coverage.clear();
    sv->loadCoverage(dir.file("c.cov").c_str());
    EXPECT_EQ(sv->coverage, (std::vector<std::vector<uint64_t>>{{1, 2, 3}, {}}));
    EXPECT_EQ(sv->avg_read_len, 5u);
    EXPECT_EQ(sv->parsed_reads, 7u);
    // The cuts fall inside the second value (bytes 24-31) and inside the header. The other two
    // cases set the sign bit of the first contig's count at byte 12, and of its first value, whose
    // top byte is 23 in little-endian order.
    struct Case {
        std::string data;
        const char* what;
    } bad[] = {{bytes.substr(0, 30), "ends early"},
               {bytes.substr(0, 10), "ends early"},
               {bytes.substr(0, 12) + std::string("\xff\xff\xff\xff", 4), "holds a negative count"},
               {bytes.substr(0, 16) + std::string(7, '\0') + "\x80" + bytes.substr(24), "holds a negative count"}};
    for (const Case& c : bad) {
        testsupport::writeFile(dir.file("bad.cov"), c.data);
        EXPECT_EQ(testsupport::errorOf([&] { sv->loadCoverage(dir.file("bad.cov").c_str()); }),
                  "LongReadSV: coverage file " + dir.file("bad.cov") + " " + c.what);
    }
}

}  // namespace
