// TrimPrimer: options, the amplicon table loader, init against the reference, matching (windows, pair and
// single-end rules, statistics), record surgery (bam1_trim, makeUnmapped), the read and raw transforms, the
// template repair, and the statistics merge and report.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "algo/amplicon/TrimPrimer.h"
#include "algo/amplicon/TrimPrimerTransforms.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/ReadFilter.h"
#include "support/TestSupport.h"

namespace {

using bamtest::makeRecord;
using testsupport::TempDir;

const std::string kRef = std::string(TESSARIN_TEST_DATA) + "/amplicon/ref.fa";

// The trimmer is handed back even when parsing failed, so a test can look at its fields as well as
// at the result and the messages.
struct Parsed {
    std::unique_ptr<TrimPrimer> tp;
    bool ok;
    std::string err;
};

// The name "T" given to the trimmer is the prefix expected in most messages. The members of a
// braced list are evaluated from left to right, and the capture is ended by the last of them,
// after parseOptions has run.
Parsed parse(const char* options) {
    auto tp = std::make_unique<TrimPrimer>("T");
    testing::internal::CaptureStderr();
    bool ok = tp->parseOptions(options);
    return {std::move(tp), ok, testing::internal::GetCapturedStderr()};
}

// The error text is compared whole, so a message too many, a missing one or a changed order fails
// the case. The messages for amplicon_tag and for the metrics file come without the "T: " prefix.
TEST(TrimPrimerOptions, MessagesAndValues) {
    struct Case {
        const char* options;
        bool ok;
        const char* err;
    };
    const Case cases[] = {
        {nullptr, false, "T: requires amplicon_table\n"},
        {"amplicon_table=a.bed,align_tol=101", false, "T: align_tol val 101 is out of range [0, 100]\n"},
        {"amplicon_table=a.bed,align_tol=abc", false, "T: Invalid align_tol value abc\n"},
        {"amplicon_table=a.bed,clip=medium", false, "T: Unknown clip value medium\n"},
        {"amplicon_table=a.bed,amplicon_tag=ABC", false, "Invalid amplicon_tag 'ABC': 2 bytes exact\n"},
        {"amplicon_table=a.bed,colour=red", false, "T: Unknown option colour\n"},
        {"amplicon_table=a.bed,trim_base_qual=256", false, "T: trim_base_qual val 256 is out of range [0, 255]\n"},
        {"amplicon_table=a.bed,trim_base_qual=x", false, "T: Invalid trim_base_qual value x\n"},
        {"amplicon_table=a.bed,metrics=/nonexistent-dir/m.txt", false,
         "Failed to open file /nonexistent-dir/m.txt: No such file or directory\n"},
        // every key is checked, in key order, after a failure
        {"match_mode=2,align_tol=-1", false,
         "T: align_tol val -1 is out of range [0, 100]\nT: match_mode val 2 is out of range [0, 1]\n"
         "T: requires amplicon_table\n"},
        {"amplicon_table=a.bed,align_tol=0x10,clip=hard,match_mode=0,trim_mode=0,discard_unmatched=1,"
         "advanced_match=9,calc_stat=0,amplicon_tag=XA,trim_base_qual=2",
         true, ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.options);
        EXPECT_EQ(p.ok, c.ok) << (c.options ? c.options : "(null)");
        EXPECT_EQ(p.err, c.err) << (c.options ? c.options : "(null)");
    }
    // Index 10 is the last row of the table, the one that parses. A row inserted before it shifts
    // the index.
    Parsed p = parse(cases[10].options);
    // Numbers may be given in hexadecimal: 0x10 is read as 16.
    EXPECT_EQ(p.tp->align_tol, 16);
    // The word hard is stored as 2, the same number that makes bam1_trim cut bases off and write H
    // operations.
    EXPECT_EQ(p.tp->clip, 2);
    EXPECT_EQ(p.tp->match_mode, 0);
    EXPECT_EQ(p.tp->trim_mode, 0);
    EXPECT_EQ(p.tp->discard_unmatched, 1);
    EXPECT_EQ(p.tp->advanced_match, 9);
    EXPECT_EQ(p.tp->calc_stat, 0);
    EXPECT_EQ(p.tp->amplicon_tag, "XA");
    EXPECT_EQ(p.tp->trim_base_qual, 2);
}

// A metrics path switches the statistics back on even where calc_stat=0 stands in the same
// options. The cases above show that a path that cannot be opened fails already while options are
// parsed; here that check must not leave an empty file at a path that can.
TEST(TrimPrimerOptions, MetricsForcesStatisticsAndIsNotLeftBehind) {
    TempDir dir;
    const std::string m = dir.file("m.txt");
    Parsed p = parse(("amplicon_table=a.bed,calc_stat=0,metrics=" + m).c_str());
    EXPECT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.tp->calc_stat, 1);
    EXPECT_FALSE(std::filesystem::exists(m));
}

// The builder can be found by name and prints its usage although isListed is false. When the
// options are refused, readFilterFromString gives a null pointer, and the message starts with the
// filter's own name.
TEST(TrimPrimerOptions, RegisteredAsInternalTransformWithUsage) {
    ReadFilterBuilder* b = readFilterRegistry().find("TrimPrimerReadTransform");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->isListed());
    testing::internal::CaptureStderr();
    b->usage("TrimPrimerReadTransform");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TrimPrimerReadTransform option:\n\n  --read_filter TrimPrimerReadTransform,amplicon_table=STRING,"
              "trim_base_qual=INT,align_tol=INT\n\n");
    testing::internal::CaptureStderr();
    std::unique_ptr<ReadFilter> bad(readFilterFromString("TrimPrimerReadTransform,align_tol=7"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TrimPrimerReadTransform: requires amplicon_table\n");
    EXPECT_FALSE(bad);
}

// ---- table loader ---------------------------------------------------------------------------------------

struct Loaded {
    // The number of amplicons held after the load, looked at for failed loads too.
    bool ok;
    std::string err;
    size_t rows;
};

// The table file and the trimmer both end with this function, so the count is copied out and no
// reference to a row escapes.
Loaded load(const std::string& text) {
    TempDir dir;
    testsupport::writeFile(dir.file("t.bed"), text);
    TrimPrimer tp("T");
    testing::internal::CaptureStderr();
    bool ok = tp.loadAmpliconTable(dir.file("t.bed"));
    return {ok, testing::internal::GetCapturedStderr(), tp.amplicons().size()};
}

// The rows column shows that an error does not by itself empty the table: a good line followed by
// a short one fails the load and leaves one amplicon.
TEST(AmpliconTable, LoadsAndRefusesRows) {
    const std::string good = "chr1\t100\t300\ta\t0\t+\t120\t280\n";
    struct Case {
        std::string text;
        bool ok;
        const char* err;
        size_t rows;
    };
    // Comment, track, browser and empty lines are passed over, and runs of spaces separate fields
    // as well as tabs do. Range checks do not stop at the first failure: PCR 300 to 100 with
    // insert 120 to 280 gives three messages for one line, as 300 > 100, 120 < 300 and 100 < 280.
    // The duplicate in the last row has another name, strand and insert, so contig, PCR start and
    // PCR end decide. It is reported but still counted, hence two rows.
    const Case cases[] = {
        {"# comment\ntrack name=x\nbrowser position chr1\n\n" + good + "chr1  400   600 b 0 -   420 580\n", true,
         "", 2},
        {good + "chr1\t100\t300\ta\t0\t+\t120\n", false, "Failed to parse line 2\n", 1},
        {"chr1\t100\t300\ta\t0\t+\t120\t280\t9\n", false, "Failed to parse line 1\n", 0},
        // a tab next to a space ends the fields
        {"chr1\t100 \t300\ta\t0\t+\t120\t280\n", false, "Failed to parse line 1\n", 0},
        {"chr1\tx\t300\ta\t0\t+\t120\t280\n", false, "Invalid PCR start value x at line 1\n", 0},
        {"chr1\t100\t-3\ta\t0\t+\t120\t280\n", false, "Invalid PCR end value -3 at line 1\n", 0},
        {"chr1\t300\t100\ta\t0\t+\t120\t280\n", false,
         "PCR start > PCR end at line 1\ninsert start < PCR start at line 1\nPCR end < insert end at line 1\n", 0},
        {"chr1\t100\t300\ta\t0\t+\t280\t120\n", false, "insert end < insert start at line 1\n", 0},
        {"chr1\t100\t300\ta\t0\t+\t90\t280\n", false, "insert start < PCR start at line 1\n", 0},
        {"chr1\t100\t300\ta\t0\t+\t120\t310\n", false, "PCR end < insert end at line 1\n", 0},
        {"chr1\t100\t300\ta\t0\t+\t120\tz\n", false, "Invalid insert end value z at line 1\n", 0},
        {good + "chr1\t100\t300\tb\t0\t-\t125\t270\n", false, "Duplictated amplicon at line 2\n", 2},
    };
    for (const Case& c : cases) {
        Loaded l = load(c.text);
        EXPECT_EQ(l.ok, c.ok) << c.text;
        EXPECT_EQ(l.err, c.err) << c.text;
    }
}

TEST(AmpliconTable, FailedLoadKeepsNothingAndStopsAtTheTenthError) {
    std::string text = "chr1\t10\t300\ta\t0\t+\t20\t280\nchr1\t20\t300\ta\t0\t+\t30\t280\nbad\n";
    text += "chr1\t30\t300\ta\t0\t+\t40\t280\n";
    for (int i = 0; i < 12; ++i) text += "bad row\n";
    TempDir dir;
    testsupport::writeFile(dir.file("t.bed"), text);
    TrimPrimer tp("T");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tp.loadAmpliconTable(dir.file("t.bed")));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(tp.amplicons().empty());
    std::string expected = "Failed to parse line 3\n";
    for (int line = 5; line < 14; ++line) expected += "Failed to parse line " + std::to_string(line) + "\n";
    EXPECT_EQ(err, expected);

    // A capture ends when its text is fetched, so the second load needs a new one.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tp.loadAmpliconTable(dir.file("missing.bed")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to open file " + dir.file("missing.bed") + ": No such file or directory\n");
}

// ---- init -----------------------------------------------------------------------------------------------

// A master TrimPrimer over a table written into dir, initialised against the fixture reference.
std::unique_ptr<TrimPrimer> makeMaster(const TempDir& dir, const std::string& table, const std::string& options,
                                       FAHandle* ref, std::string* err = nullptr) {
    // The table is read by init, not by parseOptions, so the file has to be in place before init
    // runs. Each call replaces amp.bed in dir, which does not disturb a trimmer already
    // initialised from the former text.
    testsupport::writeFile(dir.file("amp.bed"), table);
    auto tp = std::make_unique<TrimPrimer>("T");
    testing::internal::CaptureStderr();
    // The && keeps init from running on options that were refused, so err then holds the parser's
    // messages alone.
    bool ok = tp->parseOptions(("amplicon_table=" + dir.file("amp.bed") + options).c_str()) && tp->init(ref);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    if (!ok) tp->calc_stat = 0;  // nothing to report
    // On failure the trimmer is destroyed here, after the capture has ended; whatever its
    // destructor printed would not be in err.
    return ok ? std::move(tp) : nullptr;
}

// A at [100, 300) insert [120, 280); B at [250, 450) insert [270, 430), overlapping A.
const std::string kTable = "chr1\t100\t300\tA\t0\t+\t120\t280\nchr1\t250\t450\tB\t0\t+\t270\t430\n";

// One row on an unknown contig fails init although the two rows before it are good. A table that
// cannot be loaded gives two messages, the loader's own and then the one naming the file.
TEST(TrimPrimerInit, ChecksContigsAndFetchesBases) {
    TempDir dir;
    std::unique_ptr<FAHandle> ref(FAHandle::open(kRef));
    std::string err;
    EXPECT_FALSE(makeMaster(dir, kTable + "chrX\t1\t50\tC\t0\t+\t5\t40\n", "", ref.get(), &err));
    EXPECT_EQ(err, "T: contig chrX in the amplicon table don't match the reference");
    EXPECT_FALSE(makeMaster(dir, "chr1\t1\n", "", ref.get(), &err));
    EXPECT_EQ(err, "Failed to parse line 1\nT: failed to load amplicon_table " + dir.file("amp.bed") + "\n");
    EXPECT_FALSE(makeMaster(dir, kTable, "", nullptr, &err));
    EXPECT_EQ(err, "T: requires reference\n");

    // The master is made with statistics off, so that its destruction prints no report.
    auto tp = makeMaster(dir, kTable, ",calc_stat=0", ref.get(), &err);
    ASSERT_TRUE(tp) << err;
    std::vector<char> bases(200);
    // Coordinates are 0-based and half-open: [100, 300) is 200 bases, and the stored sequence is
    // exactly those, with no terminator. The index of an amplicon is its place in the table, from
    // 0.
    ASSERT_EQ(ref->fetch("chr1", 100, 300, bases.data()), 200);
    EXPECT_EQ(tp->amplicons()[0].sequence, bases);
    EXPECT_EQ(tp->amplicons()[1].index, 1);

    // Bases that cannot be fetched are reported, and init still succeeds.
    std::unique_ptr<FAHandle> closed(FAHandle::open(kRef));
    // Closing the handle makes each fetch fail while the pointer itself stays valid, which is a
    // different case from the null reference above. The message counts from 1, so [100, 300) is
    // printed as 101-300.
    closed->close();
    tp = makeMaster(dir, kTable, ",calc_stat=0", closed.get(), &err);
    EXPECT_TRUE(tp);
    EXPECT_NE(err.find("T: failed to fetch reference chr1:101-300\n"), std::string::npos) << err;
}

// ---- matching -------------------------------------------------------------------------------------------

struct FakeRead : ReadLite {
    // A read made of plain fields that a test sets directly, so matching can be checked without
    // building a BAM record. The defaults describe a mapped, unpaired forward read. An empty
    // contig or mateContig is handed out as a null name.
    std::string nm = "r", contig = "chr1", mateContig = "chr1", seq = std::string(50, 'A');
    // pos and stop are a 0-based half-open span on the reference. Nothing ties them to seq, flag
    // or isize, so a test that changes one has to keep the others in line itself.
    uint32_t flag = 0, pos = 0, stop = 0, mpos = 0;
    // isize is signed as in a BAM record: positive for the leftmost read of a fragment, negative
    // for the rightmost. lead and trail are soft-clipped bases, which lie outside [pos, stop).
    int isize = 0, lead = 0, trail = 0;
    const char* name() const override { return nm.c_str(); }
    const char* contigName() const override { return contig.empty() ? nullptr : contig.c_str(); }
    const char* mateContigName() const override { return mateContig.empty() ? nullptr : mateContig.c_str(); }
    int length() const override { return (int)seq.size(); }
    uint32_t flags() const override { return flag; }
    const char* bases() override { return seq.c_str(); }
    uint32_t start() const override { return pos; }
    uint32_t end() const override { return stop; }
    uint32_t mateStart() const override { return mpos; }
    int insertSize() const override { return isize; }
    int leadingSoftClip() const override { return lead; }
    int trailingSoftClip() const override { return trail; }
};

// The sequence stays at 50 bases however long the span is, so the result rests on the coordinates.
FakeRead unpaired(uint32_t start, uint32_t end) {
    FakeRead r;
    r.pos = start;
    r.stop = end;
    return r;
}

// Forward read of a pair whose mate is unmapped: matched by its own start only.
FakeRead lonelyForward(uint32_t start) {
    // 0x1 marks a paired read and 0x8 an unmapped mate. With 0x10 unset the read is forward, so
    // its 5' end is its start.
    FakeRead r = unpaired(start, start + 50);
    r.flag = 0x1 | 0x8;
    return r;
}

// Amplicon indexes start at 0, so -1 can stand for no match.
int matchedIndex(const AmpliconMatch& m) { return m.amplicon ? m.amplicon->index : -1; }

// match_mode=0 lets a single end decide the match. For a PCR start at 100 the window of a read at
// 96 is 91 to 100 and just reaches it, while that of a read at 95 ends at 99. On the other side
// 105 gives 100 to 109, and 106 begins at 101.
TEST(AmpliconMatching, StartWindowAndZeroTolerance) {
    TempDir dir;
    std::unique_ptr<FAHandle> ref(FAHandle::open(kRef));
    auto tp = makeMaster(dir, kTable, ",match_mode=0,calc_stat=0", ref.get());
    ASSERT_TRUE(tp);
    // With align_tol 5 a start match takes a PCR start from p - 5 to p + 4.
    for (auto [p, want] : std::vector<std::pair<uint32_t, int>>{{95, -1}, {96, 0}, {100, 0}, {105, 0}, {106, -1}}) {
        FakeRead r = lonelyForward(p);
        EXPECT_EQ(matchedIndex(tp->matchRecord(r)), want) << p;
    }
    // With align_tol 0 single ends never match, a pair match at distance 0 does.
    tp->align_tol = 0;
    FakeRead single = lonelyForward(100);
    EXPECT_EQ(matchedIndex(tp->matchRecord(single)), -1);
    FakeRead whole = unpaired(100, 300);
    AmpliconMatch m = tp->matchRecord(whole);
    EXPECT_EQ(matchedIndex(m), 0);
    EXPECT_EQ(m.sides, AmpliconMatch::BOTH);
}

// The counters build up over all calls, so the numbers at the end depend on each read passed in
// before them.
TEST(AmpliconMatching, PairsAndStatistics) {
    TempDir dir;
    std::unique_ptr<FAHandle> ref(FAHandle::open(kRef));
    auto tp = makeMaster(dir, kTable, "", ref.get());
    ASSERT_TRUE(tp);
    // Forward read of a proper pair whose fragment is A: both sides.
    FakeRead f = unpaired(102, 152);
    // Paired, proper, mate reversed, first in pair. The fragment runs from 102 to 102 + 196 = 298,
    // which is 2 bases off A at either end and within the tolerance of 5.
    f.flag = 0x1 | 0x2 | 0x20 | 0x40;
    f.isize = 196;
    f.mpos = 248;
    AmpliconMatch m = tp->matchRecord(f);
    EXPECT_EQ(matchedIndex(m), 0);
    EXPECT_EQ(m.sides, AmpliconMatch::BOTH);
    // The same read with its mate on another contig: unmatched (match_mode 1), its own end still counted.
    f.mateContig = "chr2";
    EXPECT_EQ(matchedIndex(tp->matchRecord(f)), -1);
    // A chimera: forward mate at A's start, fragment ending at B's end - counted once as a cross match.
    FakeRead c = unpaired(100, 150);
    c.flag = 0x1 | 0x20 | 0x40;
    c.isize = 350;
    EXPECT_EQ(matchedIndex(tp->matchRecord(c)), -1);
    // Unmapped, secondary, supplementary and empty records are skipped.
    for (uint32_t flag : {0x4u, 0x100u, 0x800u}) {
        FakeRead s = unpaired(100, 300);
        s.flag = flag;
        EXPECT_EQ(matchedIndex(tp->matchRecord(s)), -1);
    }
    FakeRead empty = unpaired(100, 300);
    empty.seq.clear();
    EXPECT_EQ(matchedIndex(tp->matchRecord(empty)), -1);

    const AmpliconStats& s = tp->stats();
    // A's total of 3 is one match of both ends plus two starts, from the read with the distant
    // mate and from the chimera. The chimera adds nothing to B: it shows only under the key {0,
    // 1}, the amplicon of its start and that of its end.
    EXPECT_EQ(s.amplicons[0].total, 3);
    EXPECT_EQ(s.amplicons[0].match_both, 1);
    EXPECT_EQ(s.amplicons[0].match_start, 2);
    EXPECT_EQ(s.amplicons[1].total, 0);
    // The four skipped records are counted here as well: two reads that failed to match plus four
    // skipped make 6.
    EXPECT_EQ(s.unmatched, 6);
    EXPECT_EQ(s.skipped, 4);
    EXPECT_EQ(s.cross.size(), 1u);
    EXPECT_EQ(s.cross.at({0, 1}), 1);
    // Statistics are switched off once checked, so that destroying the trimmer prints no report
    // into the test output.
    tp->calc_stat = 0;
}

// In single-end mode a read can be assigned through its mate. trim_mode then decides which primers
// are cut: 0 gives only the read's own side, 1 gives both.
TEST(AmpliconMatching, MateStartMatchTrimsOwnSideInSingleEndMode) {
    TempDir dir;
    std::unique_ptr<FAHandle> ref(FAHandle::open(kRef));
    for (int trimMode : {0, 1}) {
        auto tp = makeMaster(dir, kTable, ",match_mode=0,trim_mode=" + std::to_string(trimMode), ref.get());
        ASSERT_TRUE(tp);
        // Reverse read ending at 400 (no amplicon end there) whose mate starts at B's PCR start.
        FakeRead r = unpaired(330, 400);
        // Paired, reverse, second in pair. The insert size of -150 leads from the end at 400 back
        // to 250, the same place as mpos, so the fields agree with one another.
        r.flag = 0x1 | 0x10 | 0x80;
        r.mpos = 250;
        r.isize = -150;
        AmpliconMatch m = tp->matchRecord(r);
        EXPECT_EQ(matchedIndex(m), 1);
        // Sides are bits: 2 is the end side, where a reverse read has its primer, and 3 is both
        // sides. The match is still counted as match_start, since it was the mate's start that
        // agreed with B.
        EXPECT_EQ(m.sides, trimMode ? 3 : 2);
        EXPECT_EQ(tp->stats().amplicons[1].match_start, 1);
        EXPECT_EQ(tp->stats().amplicons[1].total, 1);
        tp->calc_stat = 0;
    }
}

// The read starts at 120, 20 bases inside A and beyond the tolerance of 5, so coordinates alone do
// not match it. The clipped bases have to be aligned to the primer to find A.
TEST(AmpliconMatching, PrimerAlignmentRescuesASoftClippedPrimer) {
    TempDir dir;
    std::unique_ptr<FAHandle> ref(FAHandle::open(kRef));
    auto tp = makeMaster(dir, kTable, ",calc_stat=0", ref.get());
    ASSERT_TRUE(tp);
    // This refers to a row in the trimmer's own table, so it is valid only while tp lives and the
    // table is not loaded again.
    const std::vector<char>& amp = tp->amplicons()[0].sequence;
    // Forward mate whose 20-base left primer (with one mismatch) was soft-clipped; the fragment ends at A's end.
    FakeRead r;
    r.seq.assign(amp.begin(), amp.begin() + 80);
    // The replacement is C for an A and A for anything else, so position 9 differs from the primer
    // whatever the reference holds there.
    r.seq[9] = r.seq[9] == 'A' ? 'C' : 'A';
    r.flag = 0x1 | 0x2 | 0x20 | 0x40;
    // The 80 bases are 20 clipped ones and 60 aligned to [120, 180). The fragment ends at 120 +
    // 180 = 300, A's PCR end, so only the start needs the alignment.
    r.pos = 120;
    r.stop = 180;
    r.lead = 20;
    r.isize = 180;
    AmpliconMatch m = tp->matchRecord(r);
    EXPECT_EQ(matchedIndex(m), 0);
    EXPECT_EQ(m.sides, 3);
    // bestPrimer describes the latest matchRecord call, so it has to be read before the next one.
    // The insert bounds are those of A in the table, 120 and 280.
    ASSERT_TRUE(tp->bestPrimer().amplicon);
    EXPECT_EQ(tp->bestPrimer().insert_start, 120u);
    EXPECT_EQ(tp->bestPrimer().insert_end, 280u);
    // Without the primer alignment the pair is not matched.
    tp->advanced_match = 0;
    EXPECT_EQ(matchedIndex(tp->matchRecord(r)), -1);
    EXPECT_FALSE(tp->bestPrimer().amplicon);
}

// ---- record surgery -------------------------------------------------------------------------------------

std::string cigarOf(const bam1_t* b) { return cigarToString(b->core.n_cigar, bam_get_cigar(b)); }

// qs and qe are the half-open range of the query to keep. Soft-clipped bases count as query,
// hard-clipped ones do not. Mode 1 clips softly and mode 2 cuts the bases off.
TEST(Bam1Trim, ClipsAsTheCasesSay) {
    struct Case {
        const char* cigar;
        int qs, qe, mode;
        const char* want;
        int32_t pos;
    };
    // The new position moves by the reference bases passed over. For 5M1D45M from query base 8
    // these are 5 + 1 + 3 = 9, so 100 becomes 109. For 5S50M from 8, five of the bases were
    // clipped already and only 3 were aligned, giving 103. In the last row the cuts join the old
    // hard clips: 3 + 5 = 8 in front and 4 + 5 = 9 behind.
    const Case cases[] = {
        {"5M1D45M", 8, 50, 1, "8S42M", 109},     // the deletion lies before the kept range
        {"5S50M", 8, 55, 2, "8H47M", 103},
        {"5S50M", 3, 55, 1, "5S50M", 100},       // a trim inside the existing clip merges with it
        {"50M", 0, 40, 1, "40M10S", 100},
        {"40M2I8M", 0, 40, 2, "40M10H", 100},
        {"5M2D45M", 5, 50, 1, "5S45M", 107},     // no alignment may open with a deletion
        {"3H50M4H", 5, 50, 1, "3H5S45M4H", 105}, // existing hard clips stay outermost
        {"3H50M4H", 5, 45, 2, "8H40M9H", 105},
    };
    for (const Case& c : cases) {
        auto ops = bamtest::parseCigar(c.cigar);
        // The sequence length is derived from the CIGAR, since a record is valid only if both
        // agree; H and D operations take no query bases.
        int qlen = (int)cigar_qlen(ops.data(), (int)ops.size());
        std::string seq(qlen, 'C');
        auto b = makeRecord("r", 0, 0, 100, c.cigar, seq.c_str());
        const std::string bi(qlen, 'B');
        // BI holds one character for each base, so a hard clip has to shorten it with the
        // sequence. The length passed in includes the closing zero byte.
        bam_aux_push(b.get(), "BI", 'Z', qlen + 1, bi.c_str());
        int32_t nm = 3;
        bam_aux_push(b.get(), "NM", 'i', 4, &nm);
        EXPECT_TRUE(bam1_trim(b.get(), c.qs, c.qe, c.mode)) << c.cigar;
        EXPECT_EQ(cigarOf(b.get()), c.want) << c.cigar;
        EXPECT_EQ(b->core.pos, c.pos) << c.cigar;
        EXPECT_EQ(cigar_qlen(bam_get_cigar(b.get()), b->core.n_cigar), (uint32_t)b->core.l_qseq) << c.cigar;
        EXPECT_EQ((int)strlen(bam_aux_string(bam_aux_find(b.get(), "BI"))), b->core.l_qseq) << c.cigar;
        // NM counts differences over the aligned bases, so it would be wrong once some of them are
        // clipped; it is removed, not recomputed.
        EXPECT_FALSE(bam_aux_find(b.get(), "NM")) << c.cigar;
        // The record carries its end as a field next to the position, and both have to move with
        // the new CIGAR.
        EXPECT_EQ(b->end, bam_end_pos(b.get())) << c.cigar;
        EXPECT_NO_THROW(bam_validate(b.get()));
    }
}

TEST(Bam1Trim, HardClipCutsBasesQualitiesAndPerBaseTags) {
    auto b = makeRecord("r", 0, 0, 100, "5S50M", "ACGTACGTAC" "GGGGGGGGGG" "TTTTTTTTTT" "CCCCCCCCCC" "AAAAAAAAAA" "ACGTA");
    std::string oq;
    // Runs through 40 printable characters from '!', so neighbouring characters differ and a shift
    // by one base would show.
    for (int i = 0; i < 55; ++i) oq += (char)('!' + i % 40);
    bam_aux_push(b.get(), "OQ", 'Z', 56, oq.c_str());
    bam_aux_push(b.get(), "BD", 'Z', 56, oq.c_str());
    uint8_t* q = bam_get_qual(b.get());
    // Each quality is its own index, so the first quality left, 8, says directly how many bases
    // were cut in front.
    for (int i = 0; i < 55; ++i) q[i] = (uint8_t)i;
    ASSERT_TRUE(bam1_trim(b.get(), 8, 55, 2));
    EXPECT_EQ(cigarOf(b.get()), "8H47M");
    EXPECT_EQ(b->core.l_qseq, 47);
    // The buffer has the exact kept length: 55 - 8 = 47.
    std::string seq(47, ' ');
    bam_seq_decode(47, bam_get_seq(b.get()), seq.data(), 0);
    EXPECT_EQ(seq, std::string("ACGGGGGGGGGGTTTTTTTTTTCCCCCCCCCCAAAAAAAAAAACGTA"));
    EXPECT_EQ(bam_get_qual(b.get())[0], 8);
    EXPECT_EQ(std::string(bam_aux_string(bam_aux_find(b.get(), "OQ"))), oq.substr(8));
    EXPECT_EQ(std::string(bam_aux_string(bam_aux_find(b.get(), "BD"))), oq.substr(8));
}

// An empty range, 20 to 20, keeps no base. The result tells the two modes apart: true for the soft
// clip, false for the hard one, though the record is made unmapped in both.
TEST(Bam1Trim, NothingAlignedLeftMakesTheRecordUnmapped) {
    for (int mode : {1, 2}) {
        auto b = makeRecord("r", 0x1 | 0x2, 0, 100, "50M", std::string(50, 'A').c_str());
        EXPECT_EQ(bam1_trim(b.get(), 20, 20, mode), mode == 1);
        // The paired flag stays, the proper-pair flag goes and the unmapped flag is set.
        EXPECT_EQ(b->core.flag, 0x1 | 0x4);
        EXPECT_EQ(b->core.n_cigar, 0);
        EXPECT_EQ(b->core.qual, 0);
        // The position is kept as a place for sorting. Without a CIGAR the record spans one base,
        // [100, 101), and its bin is that of the first 16 kb window, 4681 + (100 >> 14) = 4681.
        EXPECT_EQ(b->core.pos, 100);
        EXPECT_EQ(b->end, 101u);
        EXPECT_EQ(b->core.bin, 4681);
        // Even the hard mode keeps all 50 bases here, so the read's sequence is not lost.
        EXPECT_EQ(b->core.l_qseq, 50);
        EXPECT_NO_THROW(bam_validate(b.get()));
        // Only a clip left: unmapped as well.
        auto c = makeRecord("r", 0, 0, 100, "10S40M", std::string(50, 'A').c_str());
        // The kept range [0, 10) covers just the old soft clip, so no aligned base is left
        // although the range is not empty.
        EXPECT_EQ(bam1_trim(c.get(), 0, 10, mode), mode == 1);
        EXPECT_TRUE(c->core.flag & 0x4);
    }
}

// ---- transforms -----------------------------------------------------------------------------------------

struct TransformFixture {
    TempDir dir;
    std::unique_ptr<FAHandle> ref{FAHandle::open(kRef)};
    bamtest::HeaderPtr header = bamtest::makeHeader();

    // Options are appended to an option string already begun, so they have to start with a comma.
    // A null result stands for a failure in either step, building the filter or its init, and err
    // tells which.
    std::unique_ptr<ReadFilter> readTransform(const std::string& options, std::string* err = nullptr) {
        testsupport::writeFile(dir.file("amp.bed"), kTable);
        testing::internal::CaptureStderr();
        std::unique_ptr<ReadFilter> f(
            readFilterFromString(("TrimPrimerReadTransform,calc_stat=0,amplicon_table=" + dir.file("amp.bed") + options).c_str()));
        bool ok = f && f->init(nullptr, ref.get(), nullptr);
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return ok ? std::move(f) : nullptr;
    }
};

// An unpaired read covering A's whole product: its primers are [0, 20) and [180, 200) of the query.
bamtest::RecordPtr wholeA() {
    // The primers follow from A's bounds: insert start 120 - 100 = 20, and insert end 280 - 100 =
    // 180.
    auto b = makeRecord("w", 0, 0, 100, "200M", std::string(200, 'G').c_str());
    int32_t nm = 1;
    bam_aux_push(b.get(), "NM", 'i', 4, &nm);
    return b;
}

TEST(TrimPrimerReadTransform, QualityModeByDefaultAndUnmatchedReadsDropped) {
    TransformFixture fx;
    auto f = fx.readTransform("");
    ASSERT_TRUE(f);
    auto rec = wholeA();
    BAMRead in(rec.get(), fx.header.get(), 0);
    // A trimmed read comes back as a new object that the caller owns, hence the unique_ptr and the
    // check that it is not the input.
    std::unique_ptr<Read> out(f->apply(&in));
    ASSERT_TRUE(out && out.get() != &in);
    const bam1_t* b = &static_cast<BAMRead*>(out.get())->bam;
    EXPECT_EQ(cigarOf(b), "200M");
    EXPECT_EQ(out->pos, 100u);
    // Quality mode leaves bases, CIGAR and position alone and lowers the primer qualities to 0,
    // the default of trim_base_qual.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(out->quals[i], (i < 20 || i >= 180) ? 0 : 30) << i;
    // The tag holds the amplicon's index as text, not its name A. ZA is the default tag name.
    EXPECT_STREQ(bam_aux_string(bam_aux_find(b, "ZA")), "0");
    EXPECT_TRUE(bam_aux_find(b, "NM"));  // quality mode keeps NM

    auto un = makeRecord("u", 0x4, 0, 100, "", std::string(50, 'A').c_str());
    BAMRead unmapped(un.get(), fx.header.get(), 0);
    EXPECT_EQ(f->apply(&unmapped), nullptr);
    auto keepAll = fx.readTransform(",discard_unmatched=0");
    ASSERT_TRUE(keepAll);
    // An unmatched read that is kept comes back as the very pointer passed in. It lives on the
    // stack here, so unlike the trimmed read it must not go into a unique_ptr.
    EXPECT_EQ(keepAll->apply(&unmapped), &unmapped);
}

// Both modes move the alignment to [120, 280). They differ in the stored bases, 200 for the soft
// clip and 160 for the hard one, and the query length of the CIGAR has to follow in each case.
TEST(TrimPrimerReadTransform, SoftClipAndHardClipGiveValidRecords) {
    TransformFixture fx;
    for (const char* clip : {"soft", "hard"}) {
        auto f = fx.readTransform(std::string(",amplicon_tag=XA,clip=") + clip);
        ASSERT_TRUE(f);
        auto rec = wholeA();
        BAMRead in(rec.get(), fx.header.get(), 0);
        std::unique_ptr<Read> out(f->apply(&in));
        ASSERT_TRUE(out);
        const bam1_t* b = &static_cast<BAMRead*>(out.get())->bam;
        EXPECT_EQ(cigarOf(b), clip[0] == 's' ? "20S160M20S" : "20H160M20H");
        EXPECT_EQ(out->pos, 120u);
        EXPECT_EQ(out->end, 280u);
        EXPECT_STREQ(bam_aux_string(bam_aux_find(b, "XA")), "0");
        EXPECT_FALSE(bam_aux_find(b, "NM"));
        EXPECT_EQ(cigar_qlen(bam_get_cigar(b), b->core.n_cigar), (uint32_t)b->core.l_qseq);
        EXPECT_NO_THROW(bam_validate(b));
    }
}

TEST(TrimPrimerRawReadTransform, UnmatchedRecordsBecomeUnmappedOrAreDropped) {
    TransformFixture fx;
    testsupport::writeFile(fx.dir.file("amp.bed"), kTable);
    // The raw transform takes the options alone, without a filter name in front.
    const std::string base = "calc_stat=0,amplicon_table=" + fx.dir.file("amp.bed");
    RawTransformHolder holder;
    testing::internal::CaptureStderr();
    createTrimPrimerAndFixmate(holder, fx.ref.get(), base.c_str());
    testing::internal::GetCapturedStderr();
    // A read at 1000 lies far from both amplicons.
    auto off = makeRecord("o", 0, 0, 1000, "50M", std::string(50, 'A').c_str());
    // The raw transform changes the record in place and returns the same pointer; a null pointer
    // means that the record is dropped. With soft clipping an unmatched record is kept and made
    // unmapped.
    EXPECT_EQ(holder->apply(off.get(), 0), off.get());
    EXPECT_TRUE(off->core.flag & 0x4);
    EXPECT_EQ(off->core.qual, 0);
    EXPECT_EQ(off->core.n_cigar, 0);
    EXPECT_NO_THROW(bam_validate(off.get()));
    // A matched record is soft-clipped by default.
    auto whole = wholeA();
    ASSERT_EQ(holder->apply(whole.get(), 0), whole.get());
    EXPECT_EQ(cigarOf(whole.get()), "20S160M20S");

    RawTransformHolder hard;
    createTrimPrimerAndFixmate(hard, fx.ref.get(), (base + ",clip=hard").c_str());
    auto off2 = makeRecord("o", 0, 0, 1000, "50M", std::string(50, 'A').c_str());
    // With clip=hard an unmatched record is dropped instead, and the caller still owns it.
    EXPECT_EQ(hard->apply(off2.get(), 0), nullptr);
    EXPECT_FALSE(off2->core.flag & 0x4);  // left as it was

    RawTransformHolder bad;
    testing::internal::CaptureStderr();
    // Options without a table fail at creation, while a table path that does not exist is noticed
    // only at initialisation, so the two errors differ. The holder is set even after the first
    // failure, and the second call uses it again.
    EXPECT_EQ(testsupport::errorOf([&] { createTrimPrimerAndFixmate(bad, fx.ref.get(), "align_tol=3"); }),
              "Error: Failed to create TrimPrimerAndFixmate\n");
    EXPECT_TRUE(bad);
    EXPECT_EQ(testsupport::errorOf([&] {
                  createTrimPrimerAndFixmate(bad, fx.ref.get(), "amplicon_table=/nonexistent.bed");
              }),
              "Error: Failed to initialize TrimPrimerAndFixmate\n");
    testing::internal::GetCapturedStderr();
}

TEST(TrimPrimerAndFixmate, RepairsTheTemplateAfterAMateBecameUnmapped) {
    TransformFixture fx;
    testsupport::writeFile(fx.dir.file("amp.bed"), kTable);
    RawTransformHolder holder;
    createTrimPrimerAndFixmate(holder, fx.ref.get(), ("calc_stat=0,amplicon_table=" + fx.dir.file("amp.bed")).c_str());
    // The work is done by a clone, which shows that a copy made from the holder is ready for use
    // without another init.
    RawTransformHolder clone = cloneRawTransformHolder(holder, nullptr);
    // Read 1 covers A from its start (fragment [100, 300)); read 2 ends 10 bases short of A's end, unmatched.
    auto r1 = makeRecord("t", 0x1 | 0x2 | 0x20 | 0x40, 0, 100, "100M", std::string(100, 'A').c_str(), 30, 60, 0,
                         190, 200);
    auto r2 = makeRecord("t", 0x1 | 0x2 | 0x10 | 0x80, 0, 190, "100M", std::string(100, 'A').c_str(), 30, 60, 0,
                         100, -190);
    // A supplementary alignment of read 1 on another contig. Its mate is read 2 as well, so its
    // mate fields have to follow those of the primary record.
    auto sup = makeRecord("t", 0x800 | 0x1 | 0x40, 1, 50, "30M", std::string(30, 'A').c_str(), 30, 60, 0, 190, 0);
    bam_aux_push(r1.get(), "MC", 'Z', 5, "100M");
    bam_aux_push(r2.get(), "MC", 'Z', 5, "100M");
    bam1_t* recs[3] = {r1.get(), r2.get(), sup.get()};
    // Filled with 9, so that a flag the function failed to write would show.
    int dropped[3] = {9, 9, 9};
    EXPECT_EQ(trimPrimerAndFixmate(clone, recs, 3, dropped), 3);
    for (int d : dropped) EXPECT_EQ(d, 0);
    // An unmapped read with a mapped mate is placed at the mate's contig and position, so that the
    // two sort together. The fix has to use the position after trimming, 120, not 100.
    EXPECT_TRUE(r2->core.flag & 0x4);
    EXPECT_EQ(r2->core.tid, 0);
    EXPECT_EQ(r2->core.pos, 120);  // read 1's trimmed start
    // Read 1 covers [100, 200), so only the left primer lies in it, although both sides matched.
    EXPECT_EQ(cigarOf(r1.get()), "20S80M");
    // Mate information is crossed over: read 1 learns that its mate is unmapped and loses MC, as
    // read 2 has no CIGAR any more, while read 2 gets the trimmed CIGAR of read 1.
    EXPECT_TRUE(r1->core.flag & 0x8);
    EXPECT_FALSE(bam_aux_find(r1.get(), "MC"));
    EXPECT_STREQ(bam_aux_string(bam_aux_find(r2.get(), "MC")), "20S80M");
    EXPECT_EQ(r1->core.mpos, 120);
    EXPECT_EQ(r2->core.mpos, 120);
    EXPECT_EQ(r1->core.isize, -r2->core.isize);
    EXPECT_EQ(sup->core.mpos, r1->core.mpos);
    EXPECT_EQ(sup->core.isize, r1->core.isize);
}

// ---- statistics -----------------------------------------------------------------------------------------

TEST(AmpliconStatistics, ClonesMergeIntoTheMasterWhichReports) {
    TempDir dir;
    std::unique_ptr<FAHandle> ref(FAHandle::open(kRef));
    const std::string metrics = dir.file("metrics.txt");
    // The metrics path turns the statistics on despite calc_stat=0.
    auto tp = makeMaster(dir, kTable, ",calc_stat=0,metrics=" + metrics, ref.get());
    ASSERT_TRUE(tp);
    for (int walker = 0; walker < 2; ++walker) {
        // Each clone counts on its own and is destroyed at the end of the loop body, which is when
        // its counts reach the master. So all clones have to be gone before the master reports.
        std::unique_ptr<TrimPrimer> c(tp->clone(nullptr));
        FakeRead whole = unpaired(250, 450);
        EXPECT_EQ(matchedIndex(c->matchRecord(whole)), 1);
        FakeRead chimera = unpaired(100, 150);
        chimera.flag = 0x1 | 0x20 | 0x40;
        chimera.isize = 350;
        // This starts at A and ends at 100 + 350 = 450, the end of B. Each pass thus adds a start
        // match for A, an unmatched read and a cross match.
        c->matchRecord(chimera);
    }
    testing::internal::CaptureStderr();
    // The report is made by the destructor, so the master is destroyed inside the capture and
    // before the file is read.
    tp.reset();
    // Two passes give two matches of both ends for B and two starts for A, hence a total of 4.
    const std::string summary =
        "Amplicon stat:\ntotal_matched : 4\nmatch_start : 2\nmatch_end : 0\nmatch_both_ends : 2\nunmatched : 2\n"
        "skipped : 0\ncross_matched : 2\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), summary);
    // The file repeats the summary and adds a table between two lines of dashes. Starts are
    // printed 1-based and ends unchanged, so [100, 300) with insert [120, 280) reads 101 300 121
    // 280.
    const std::string dashes(67, '-');
    EXPECT_EQ(testsupport::readFile(metrics),
              summary + dashes +
                  "\nid total_matches match_start match_end match_both chr pcr_start pcr_end insert_start "
                  "insert_end\n0 2 2 0 0 chr1 101 300 121 280\n1 2 0 0 2 chr1 251 450 271 430\n" +
                  dashes + "\ncross matched:\namp1 amp2 matches\n0 1 2\n");
}

}  // namespace
