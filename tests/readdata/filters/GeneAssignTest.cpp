/*
 * Checks a read filter that puts a gene name into the GN tag of a BAM read, choosing the gene in a
 * GTF annotation that its alignment overlaps by the most bases, or falling back to a region name
 * or NA. makeTransform creates and initialises the filter against one generated reference shared
 * by the tests; makeRead builds a record from a position and CIGAR, and gnOf passes such a read
 * through the filter and returns its tag. Hand-computed overlaps come first, then debug output,
 * read kinds and malformed annotation, and finally random reads compared with bedtools.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/filters/GeneAssign.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/filters/ReadFilterTestUtil.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kGtf = std::string(TESSARIN_TEST_DATA) + "/filters2/genes.gtf";

// A reference with chr1 (30,000 bases) and chr2 (10,000); only the names and lengths matter here.
struct Reference {
    // Declared before fa, so the handle is closed before the directory is removed.
    TempDir dir;
    std::unique_ptr<FAHandle> fa;
    Reference() {
        std::string text;
        for (auto [name, len] : {std::pair{"chr1", 30000}, std::pair{"chr2", 10000}}) {
            text += std::string(">") + name + "\n";
            // Lines hold 60 bases, with a shorter last one where needed: chr2 has 166 full lines
            // and one of 40.
            for (int i = 0; i < len; i += 60) text += std::string(std::min(60, len - i), 'A') + "\n";
        }
        writeFile(dir.file("ref.fa"), text);
        fa.reset(FAHandle::open(dir.file("ref.fa")));
    }
};

// Built on first use and then shared, so the FASTA is written once per process.
Reference& reference() {
    static Reference r;  // its directory is removed at exit
    return r;
}

// Returns null when either creation or init fails. The err text gets the creation message first
// and the output of init after it; without err that output is lost.
std::unique_ptr<ReadFilter> makeTransform(const std::string& options, std::string* err = nullptr) {
    auto f = filtertest::make("AssignGeneReadTransform," + options, err);
    if (!f) return f;
    testing::internal::CaptureStderr();
    bool ok = f->init(nullptr, reference().fa.get(), nullptr);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err += e;
    // A filter that failed to initialise is destroyed here, so callers only need to test for null.
    if (!ok) f.reset();
    return f;
}

// SAM requires as many bases as the M, I, S, = and X operations cover together, so 5S40M30S needs
// 75 and 10M60D10M only 20.
int qlen(const std::string& cigar) {
    auto ops = bamtest::parseCigar(cigar.c_str());
    return (int)cigar_qlen(ops.data(), (int)ops.size());
}

// The read is built from rec and declared after it, so it is destroyed first.
struct TestRead {
    bamtest::RecordPtr rec;
    std::unique_ptr<BAMRead> read;
};

// The position is 0-based, unlike the 1-based coordinates of GTF and SAM. The default quality of
// 60 is just enough for the filter's default limit.
TestRead makeRead(const char* name, int tid, int pos, const std::string& cigar, uint8_t mapq = 60, uint16_t flag = 0) {
    static auto header = bamtest::makeHeader();
    TestRead t;
    std::string seq((size_t)qlen(cigar), 'A');
    t.rec = bamtest::makeRecord(name, flag, tid, pos, cigar.c_str(), seq.c_str(), 30, mapq);
    t.read = std::make_unique<BAMRead>(t.rec.get(), header.get(), 64);
    return t;
}

// The GN tag a transform gives the read (the read must stay in place).
std::string tagOf(ReadFilter& f, TestRead& t) {
    Read* r = f.apply(t.read.get());
    EXPECT_EQ(r, t.read.get());
    const char* gn = bam_aux_string(bam_aux_find(&t.read->bam, "GN"));
    return gn ? gn : "<none>";
}

std::string gnOf(ReadFilter& f, const char* name, int tid, int pos, const std::string& cigar, uint8_t mapq = 60) {
    TestRead t = makeRead(name, tid, pos, cigar, mapq);
    return tagOf(f, t);
}

}  // namespace

TEST(GeneAssignTest, SpecifiedCases) {
    auto exons = makeTransform("gtf=" + kGtf + ",type=exon");
    ASSERT_TRUE(exons);
    // Inside GeneA's first exon: [1000, 1200).
    EXPECT_EQ(gnOf(*exons, "a", 0, 1050, "50M"), "GeneA");
    // Quality 59 is one below the default limit, so the gene is ignored although the read lies
    // inside it.
    EXPECT_EQ(gnOf(*exons, "a", 0, 1050, "50M", 59), "chr1_1000_2000");   // below min_mapq: region name
    // GeneH [9000, 9100) and GeneI [9050, 9150): 30 and 30 is a tie, 40 and 10 is not.
    EXPECT_EQ(gnOf(*exons, "tie", 0, 9070, "30M"), "chr1_9000_10000");
    // The read covers [9020, 9060): 40 bases in GeneH and 10 in GeneI.
    EXPECT_EQ(gnOf(*exons, "h", 0, 9020, "40M"), "GeneH");
    EXPECT_EQ(gnOf(*exons, "i", 0, 9110, "30M"), "GeneI");
    // Soft clips take no reference bases, so the span is the same 40 bases as for 40M at 9020.
    EXPECT_EQ(gnOf(*exons, "clip", 0, 9020, "5S40M30S"), "GeneH");
    EXPECT_EQ(gnOf(*exons, "del", 0, 9040, "10M60D10M"), "GeneI");   // the deletion counts: 60 for H, 70 for I
    // Region names: midpoint 1549 and 2000; no gene in the way on chr1 [15000, 30000).
    auto far = makeTransform("gtf=" + kGtf + ",type=exon,min_mapq=61");
    // With min_mapq=61 the default quality of 60 is too low, so the name comes from the position
    // alone. The midpoint is (1500 + 1599) / 2 = 1549, rounded down and up to multiples of 1000.
    EXPECT_EQ(gnOf(*far, "m", 0, 1500, "100M"), "chr1_1000_2000");
    // The midpoint (1951 + 2049) / 2 is exactly 2000, which rounds to itself both ways, so both
    // bounds are equal.
    EXPECT_EQ(gnOf(*far, "m", 0, 1951, "99M"), "chr1_2000_2000");
    EXPECT_EQ(gnOf(*exons, "m", 0, 16000, "100M"), "chr1_16000_17000");
    EXPECT_EQ(gnOf(*exons, "m", 1, 150, "10M"), "GeneE");
    auto na = makeTransform("gtf=" + kGtf + ",type=exon,ref_interval=0");
    // A ref_interval of 0 turns region names off, leaving NA for reads without a gene; reads with
    // one are unaffected.
    EXPECT_EQ(gnOf(*na, "n", 0, 16000, "100M"), "NA");
    EXPECT_EQ(gnOf(*na, "n", 0, 1050, "50M"), "GeneA");
    // Spliced over GeneC, which lies inside GeneD's intron: without splitting the whole span counts.
    auto split = makeTransform("gtf=" + kGtf + ",type=exon,split_on_N=1");
    // The read spans [4680, 6870). With splitting only [4680, 4700) and [6850, 6870) count, and
    // the skipped part over GeneC adds nothing.
    EXPECT_EQ(gnOf(*exons, "s", 0, 4680, "20M2150N20M"), "GeneC");
    EXPECT_EQ(gnOf(*split, "s", 0, 4680, "20M2150N20M"), "GeneD");
    // A long interval far before the read is still found (GeneL's gene line spans [10000, 14000)).
    auto genes = makeTransform("gtf=" + kGtf);
    // Without a type option the gene lines are used instead of the exon lines.
    EXPECT_EQ(gnOf(*genes, "l", 0, 13500, "50M"), "GeneL");
    EXPECT_EQ(gnOf(*genes, "l", 0, 13900, "50M"), "chr1_13000_14000");   // GeneS and GeneL 50 each
}

TEST(GeneAssignTest, DebugLineAndReadKinds) {
    auto f = makeTransform("gtf=" + kGtf + ",type=exon,debug=1");
    ASSERT_TRUE(f);
    TestRead t = makeRead("tied", 0, 9070, "30M");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tagOf(*f, t), "chr1_9000_10000");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "overlap: tied GeneH 30 GeneI 30\n");
    TestRead u = makeRead("won", 0, 9020, "40M");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tagOf(*f, u), "GeneH");
    // The line carries the read name and two genes with their overlaps; it is printed for a clear
    // winner as well as for a tie.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "overlap: won GeneH 40 GeneI 10\n");

    // An existing GN is replaced, not repeated; the rest of the record stays.
    TestRead v = makeRead("again", 0, 1050, "50M");
    ASSERT_EQ(bam_aux_put(&v.read->bam, "XA", 'Z', 4, "abc"), 0);
    ASSERT_EQ(bam_aux_put(&v.read->bam, "GN", 'Z', 4, "old"), 0);
    // The tags were added directly to the record, so the read is initialised again from it before
    // it is filtered.
    v.read->init(&v.read->bam);
    EXPECT_EQ(tagOf(*f, v), "GeneA");
    // GN keeps its single place after XA, now with the new text.
    EXPECT_EQ(bamtest::auxFields(&v.read->bam), (std::vector<std::string>{"XA:Z:abc", "GN:Z:GeneA"}));
    EXPECT_EQ(std::string(v.read->getBases(), 50), std::string(50, 'A'));

    // Unmapped reads pass untouched.
    TestRead w = makeRead("unmapped", 0, 1050, "50M", 60, 0x4);
    EXPECT_EQ(f->apply(w.read.get()), w.read.get());
    EXPECT_EQ(bam_aux_find(&w.read->bam, "GN"), nullptr);

    // A read that is not a BAMRead comes back as a new tagged BAMRead.
    TestRead x = makeRead("plain", 0, 1050, "50M");
    x.read->getBases();
    // Copying into a Read slices off the BAMRead part, so the filter sees an object without a BAM
    // record.
    Read plain = *x.read;
    std::unique_ptr<Read> res(f->apply(&plain));
    ASSERT_NE(res.get(), &plain);
    auto* br = dynamic_cast<BAMRead*>(res.get());
    ASSERT_NE(br, nullptr);
    EXPECT_STREQ(bam_aux_string(bam_aux_find(&br->bam, "GN")), "GeneA");
    EXPECT_STREQ(br->name, "plain");
    // Ownership moves from res to br, so the object is deleted once, as the BAMRead it is.
    res.release();
    delete br;

    // Clones answer alike and may outlive nothing: they go first.
    std::unique_ptr<ReadFilter> c(f->clone(nullptr));
    TestRead y = makeRead("c", 1, 420, "30M");
    EXPECT_EQ(tagOf(*c, y), "GeneE");
    // The original must still answer after its clone is gone, so destroying a clone may not
    // release anything the original uses.
    c.reset();
    TestRead z = makeRead("c", 1, 420, "30M");
    EXPECT_EQ(tagOf(*f, z), "GeneE");
}

TEST(GeneAssignTest, AnnotationErrors) {
    TempDir dir;
    const std::string ref = reference().fa->path();
    // Writes the annotation over the previous one, builds a filter from it and returns whether
    // that worked, with the text it produced.
    auto run = [&](const std::string& body, const std::string& extra = "") {
        writeFile(dir.file("t.gtf"), body);
        std::string err;
        auto f = makeTransform("gtf=" + dir.file("t.gtf") + extra, &err);
        return std::make_pair(f != nullptr, err);
    };
    const std::string g = dir.file("t.gtf");
    const std::string line1 = "chr1\tx\tgene\t101\t200\t.\t+\t.\tgene_id \"g1\"; gene_name \"G1\";";
    // Rejected are a space after the last semicolon, a line one column short, a missing gene_id
    // and an attribute without a value; the message repeats the offending line. An exon on the
    // unknown chrZ passes beside a valid gene line, while a gene line on chrZ alone makes the
    // annotation inconsistent with the reference.
    struct Case {
        std::string body;
        bool ok;
        std::string err;
    } cases[] = {
        {line1 + "\n", true, ""},
        {line1, true, ""},   // no final newline
        {line1 + " \n", false, "Unknown line in " + g + ": " + line1 + " \n"},
        {"chr1\tx\tgene\t101\t200\t.\t+\tgene_id \"g1\";\n", false,
         "Unknown line in " + g + ": chr1\tx\tgene\t101\t200\t.\t+\tgene_id \"g1\";\n"},
        {"chrZ\tx\texon\t1\t2\t.\t+\t.\tgene_id \"g\";\n" + line1 + "\n", true, ""},
        {"chrZ\tx\tgene\t1\t2\t.\t+\t.\tgene_id \"g\";\n", false,
         "gtf " + g + " is not consistent with reference " + ref + "\n"},
        {"chr1\tx\tgene\t1\t2\t.\t+\t.\tgene_name \"G\";\n", false,
         "Incorrect line in " + g + ": chr1\tx\tgene\t1\t2\t.\t+\t.\tgene_name \"G\";\n"},
        {"chr1\tx\tgene\t1\t2\t.\t+\t.\tgene_id \"g\"; gene_name\n", false,
         "Unknown line in " + g + ": chr1\tx\tgene\t1\t2\t.\t+\t.\tgene_id \"g\"; gene_name\n"},
    };
    for (const auto& c : cases) {
        auto [ok, err] = run(c.body);
        EXPECT_EQ(ok, c.ok) << c.body;
        EXPECT_EQ(err, c.err) << c.body;
    }

    // Option and set-up errors.
    EXPECT_EQ(filtertest::failure("AssignGeneReadTransform,type=exon"), "AssignGeneReadTransform: requires gtf\n");
    EXPECT_EQ(filtertest::failure("AssignGeneReadTransform,"), "AssignGeneReadTransform: requires gtf\n");
    // The missing gtf option is reported at creation, but the reference is an argument of init, so
    // its absence only shows there.
    auto f = filtertest::make("AssignGeneReadTransform,gtf=" + kGtf);
    ASSERT_TRUE(f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "AssignGeneReadTransform: requires reference\n");
    // The later gtf option replaces the earlier one, so the missing file is opened and not the
    // empty t.gtf.
    auto [ok, err] = run("", ",gtf=" + dir.file("none.gtf"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Failed to open file " + dir.file("none.gtf") + ": No such file or directory\n");
    // No options: nothing to check until init, which cannot open an empty path.
    auto bare = filtertest::make("AssignGeneReadTransform");
    ASSERT_TRUE(bare);
    testing::internal::CaptureStderr();
    // A valid reference is passed, so the failure can only come from the path.
    EXPECT_FALSE(bare->init(nullptr, reference().fa.get(), nullptr));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file : "), std::string::npos);

    // The usage text.
    EXPECT_EQ(filtertest::usageText("AssignGeneReadTransform"),
              "AssignGeneReadTransform option:\n\n  --read_filter AssignGeneReadTransform,gtf=STRING\n\n");
}

TEST(GeneAssignTest, IdenticalIntervalsAndKnownGeneIds) {
    TempDir dir;
    writeFile(dir.file("t.gtf"),
              "chr1\tx\texon\t101\t200\t.\t+\t.\tgene_id \"g1\"; gene_name \"First\";\n"
              "chr1\tx\texon\t101\t200\t.\t+\t.\tgene_id \"g2\"; gene_name \"Second\";\n"
              "chr1\tx\texon\t301\t400\t.\t+\t.\tgene_id \"g1\"; gene_name \"Renamed\"; gene_type \"x\";\n"
              "chr2\tx\texon\t11\t20\t.\t+\t.\tgene_id \"g3\"; gene_name \"Short\"\n");
    auto f = makeTransform("gtf=" + dir.file("t.gtf") + ",type=exon");
    ASSERT_TRUE(f);
    // Both exons cover [100, 200), yet this is no tie: for identical intervals the later line
    // takes the place of the earlier one.
    EXPECT_EQ(gnOf(*f, "r", 0, 120, "30M"), "Second");
    EXPECT_EQ(gnOf(*f, "r", 0, 320, "30M"), "First");   // a known gene_id keeps its first name
    EXPECT_EQ(gnOf(*f, "r", 1, 12, "5M"), "Short");     // last attribute without ';'
}

// Against bedtools: per read, the exon overlaps of every gene summed (with and without splitting at N); the
// read gets the gene with the strictly largest total, else a region name.
TEST(GeneAssignTest, AgreesWithBedtools) {
    SKIP_WITHOUT_TOOL("bedtools");
    SKIP_WITHOUT_TOOL("samtools");
    TempDir dir;
    // The exon lines only, for bedtools.
    std::string exons;
    {
        // The annotation also has gene lines, whose overlaps bedtools would add although the
        // filter runs with type=exon.
        std::istringstream in(readFile(kGtf));
        std::string line;
        while (std::getline(in, line))
            if (line.find("\texon\t") != std::string::npos) exons += line + "\n";
    }
    writeFile(dir.file("exons.gtf"), exons);

    std::mt19937 rng(20261217);
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:5000\n";
    struct R {
        std::string name, cigar;
        int tid, pos;
    };
    std::vector<R> reads;
    for (int i = 0; i < 600; ++i) {
        R r;
        r.name = "read" + std::to_string(i);
        r.tid = i % 5 == 0 ? 1 : 0;
        // Starts range over 0 to 599 on chr2 and 900 to 14399 on chr1.
        r.pos = r.tid ? (int)(rng() % 600) : 900 + (int)(rng() % 13500);
        std::string c;
        if (rng() % 3 == 0) c += std::to_string(1 + rng() % 10) + "S";
        int segments = 1 + rng() % 3;
        for (int s = 0; s < segments; ++s) {
            if (s) {
                int k = rng() % 3;
                c += k == 0 ? std::to_string(50 + rng() % 3000) + "N"
                     : k == 1 ? std::to_string(1 + rng() % 5) + "D" : std::to_string(1 + rng() % 5) + "I";
            }
            c += std::to_string(10 + rng() % 60) + "M";
        }
        if (rng() % 3 == 0) c += std::to_string(1 + rng() % 10) + "S";
        r.cigar = c;
        reads.push_back(r);
        // SAM positions are 1-based, hence the + 1; quality 60 keeps the reads eligible for a
        // gene.
        sam += r.name + "\t0\t" + (r.tid ? "chr2" : "chr1") + "\t" + std::to_string(r.pos + 1) + "\t60\t" + c +
               "\t*\t0\t0\t" + std::string((size_t)qlen(c), 'A') + "\t*\n";
    }
    writeFile(dir.file("reads.sam"), sam);
    ASSERT_EQ(runCommand("samtools view -b -o " + dir.file("reads.bam") + " " + dir.file("reads.sam")), 0);

    const std::regex geneName("gene_name \"([^\"]*)\"");
    for (bool split : {false, true}) {
        std::string out;
        ASSERT_EQ(runCommand("bedtools intersect -a " + dir.file("reads.bam") + " -b " + dir.file("exons.gtf") +
                                 (split ? " -split" : "") + " -wo -bed",
                             &out),
                  0);
        std::map<std::string, std::map<std::string, long>> totals;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> cols;
            std::istringstream ls(line);
            std::string col;
            while (std::getline(ls, col, '\t')) cols.push_back(col);
            // Each row has 12 BED columns for the read, 9 GTF columns and the overlap length, so
            // the read name is column 3, the attributes column 20 and the overlap column 21,
            // counted from 0.
            ASSERT_EQ(cols.size(), 22u) << line;
            std::smatch m;
            ASSERT_TRUE(std::regex_search(cols[20], m, geneName)) << line;
            // A gene can appear in several rows, one for each exon hit, so its overlaps are
            // summed.
            totals[cols[3]][m[1]] += std::stol(cols[21]);
        }
        auto f = makeTransform("gtf=" + kGtf + ",type=exon" + (split ? ",split_on_N=1" : ""));
        ASSERT_TRUE(f);
        int assigned = 0, unassigned = 0;
        for (const auto& r : reads) {
            std::string got = gnOf(*f, r.name.c_str(), r.tid, r.pos, r.cigar);
            std::string best, second;
            long bestTotal = 0, secondTotal = 0;
            // Finds the two largest totals. Two genes with 30 each give best 30 and second 30,
            // which is a tie. A read without overlap gets an empty map here, so both totals stay 0
            // and it also counts as unassigned.
            for (const auto& [gene, total] : totals[r.name]) {
                if (total > bestTotal) {
                    second = best;
                    secondTotal = bestTotal;
                    best = gene;
                    bestTotal = total;
                } else if (total > secondTotal) {
                    second = gene;
                    secondTotal = total;
                }
            }
            if (bestTotal > secondTotal) {
                ++assigned;
                EXPECT_EQ(got, best) << r.name << " " << r.pos << " " << r.cigar << " split=" << split;
            } else {
                ++unassigned;
                // bedtools knows nothing of region names, so only the chromosome at the start of
                // the name is checked.
                EXPECT_EQ(got.rfind(r.tid ? "chr2_" : "chr1_", 0), 0u)
                    << r.name << " " << r.pos << " " << r.cigar << " got " << got << " split=" << split;
            }
        }
        // Both outcomes must occur often enough, or the agreement would say little about one of
        // them.
        EXPECT_GT(assigned, 100);
        EXPECT_GT(unassigned, 50);
    }
}
