// VariantEvaluator: the record functions on single lines, and runs through the driver on a hand-made evaluation
// set (one record per kind: SNPs, insertion, filtered deletion, MNP, complex, multi-allelic SNP and indel,
// symbolic, mixed, reference-only, a 60-base deletion, haploid and no-call genotypes) against a hand-made truth
// (concordant, discordant, filtered, monomorphic, untaken and type-incompatible records): the hand-counted rows of
// every table, the report's layout (format lines give the true row and column counts), the same report for any
// thread count, piece size and interval cut, the track options and the errors. Large call sets are compared with
// bcftools by scripts/compare-vcmetrics.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vqsr/VariantEvaluator.h"
#include "support/TestSupport.h"

namespace {

using testsupport::runCommand;

// A parsed record that owns its line.
struct Line {
    // The text is copied without a terminator, so one is appended before parse, which takes a bare
    // char pointer. EXPECT is used because gtest's fatal ASSERT macros return from the function
    // and cannot be used in a constructor.
    explicit Line(const std::string& text) : buf(text.begin(), text.end()) {
        buf.push_back('\0');
        EXPECT_EQ(VCFCache::Event::parse(event, buf.data()), 0) << text;
    }
    std::vector<char> buf;
    VCFCache::Event event;
};

// Builds a PASS record at chr1:10. `samples` holds the tab-joined genotype columns. When it is
// empty, FORMAT is left out as well, which gives the eight-column, sites-only line that the
// genotype test relies on.
std::string site(const std::string& ref, const std::string& alt, const std::string& samples = "") {
    return "chr1\t10\t.\t" + ref + "\t" + alt + "\t50\tPASS\t." + (samples.empty() ? "" : "\tGT\t" + samples);
}

TEST(VariantEvaluatorRecords, DescribeVariant) {
    struct Case {
        const char* ref;
        const char* alt;
        // A record with several kinds of ALT gets their types combined in one number: the SNP and
        // the insertion of A>G,AT give 3, and <DEL>,G gives 9. A "." is not counted as an allele,
        // alone or beside a real one (G,. counts 1), while an ALT equal to REF is counted but adds
        // no type.
        int type, altCount;
    } cases[] = {
        {"A", "G", TrackVariant::SNP, 1},   {"AC", "GT", TrackVariant::MNP, 1},  {"A", "AT", TrackVariant::INDEL, 1},
        {"ACG", "A", TrackVariant::INDEL, 1}, {"A", "<DEL>", TrackVariant::SYMBOLIC, 1},
        {"A", "G,AT", 3, 2},                {"A", ".", 0, 0},                    {"AT", "AT", 0, 1},
        {"A", "G,.", TrackVariant::SNP, 1}, {"A", "<DEL>,G", 9, 2},              {"ACG", "TTT", TrackVariant::MNP, 1},
    };
    for (const Case& c : cases) {
        Line l(site(c.ref, c.alt));
        const TrackVariant v = describeVariant(&l.event, 2);
        EXPECT_EQ(v.type, c.type) << c.ref << ">" << c.alt;
        EXPECT_EQ(v.altCount, c.altCount) << c.ref << ">" << c.alt;
        EXPECT_EQ(v.track, 2);
    }
    Line sym(site("A", "<DEL>,G"));
    const TrackVariant v = describeVariant(&sym.event, 0);
    EXPECT_EQ(v.altLen, 1);  // the symbolic allele's one-byte code
    // REF plus the two ALT alleles, so the symbolic one is listed beside the base allele.
    EXPECT_EQ(alleleList(v).size(), 3u);
    // A null event is accepted and gives a variant without a record, standing for a track that has
    // nothing at the site.
    EXPECT_EQ(describeVariant(nullptr, 1).record, nullptr);
}

TEST(VariantEvaluatorRecords, GenotypesMatchesAndFilters) {
    Line l(site("A", "G", "0/1:3\t1|1\t./.\t0/0\t1\t./1\t1/2/0"));
    // The codes expected here are 3 for differing alleles, 2 for homozygous ALT, 1 for homozygous
    // reference and 0 for a full no-call. The haploid "1" and the half-called "./1" give -1. The
    // separator may be / or |, text after the colon is ignored, and the three-allele 1/2/0 still
    // counts as 3.
    EXPECT_EQ(classifyGenotypes(&l.event), (std::vector<int>{3, 2, 0, 1, -1, -1, 3}));
    Line sitesOnly(site("A", "G"));
    // A record without samples gives one -1, not an empty vector.
    EXPECT_EQ(classifyGenotypes(&sitesOnly.event), std::vector<int>{-1});

    Line ag(site("A", "G")), ga(site("G", "A")), at(site("A", "T")), agt(site("A", "G,T")), ref(site("A", ".")),
        ins(site("A", "AT"));
    auto d = [](Line& x) { return describeVariant(&x.event, 0); };
    EXPECT_TRUE(allelesMatch(d(ag), d(ga)));  // REF and ALT swapped
    EXPECT_FALSE(allelesMatch(d(ag), d(at)));
    // The match is not symmetric: the alleles of the first variant must be found in the second.
    // A,G,T do not fit into A,G, whereas in the next check A,G fit into A,G,T. Swapping the
    // arguments in a caller therefore changes the result.
    EXPECT_FALSE(allelesMatch(d(agt), d(ag)));
    EXPECT_TRUE(allelesMatch(d(ag), d(agt)));
    // The score is 2 when the alleles match, 1 for the same type with other alleles (A>G against
    // A>T) and 0 for a SNP against an insertion. A reference-only record has type 0, yet it still
    // scores 1 against an insertion, so a missing type does not rule a pair out.
    EXPECT_EQ(matchScore(d(ag), d(ag)), 2);
    EXPECT_EQ(matchScore(d(ag), d(at)), 1);
    EXPECT_EQ(matchScore(d(ag), d(ins)), 0);
    EXPECT_EQ(matchScore(d(ref), d(ins)), 1);
    EXPECT_TRUE(isTiPair('C', 'T'));
    // Bases are compared as upper case only; no folding is done here.
    EXPECT_FALSE(isTiPair('a', 'g'));

    for (const char* f : {"PASS", ".", ""}) {
        Line x("chr1\t10\t.\tA\tG\t50\t" + std::string(f) + "\t.");
        EXPECT_FALSE(isFiltered(&x.event)) << f;
    }
    Line lq("chr1\t10\t.\tA\tG\t50\tLowQual\t.");
    EXPECT_TRUE(isFiltered(&lq.event));
}

// The runs below start the built executable as a separate process, so they see its exit status and
// messages as a user would.
std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

// The contig length must equal the 400 bases of the reference written in SetUp, since the driver
// refuses a call set whose contigs do not fit the reference.
const char* const kHead =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=400>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";

// With ALT "A" this 61-base REF is a deletion of 60 bases. Placed at 120 it spans 120 to 180, far
// enough to be cut by the interval test.
const std::string kDel61 = "A" + std::string(60, 'C');

// Positions ascend, as tabix needs. The expected rows are counted from these alleles, filters and
// genotypes, so a change to any record alters several tables and the stored fixture report as
// well.
const std::vector<std::string> kEval = {
    "chr1\t10\t.\tA\tG\t50\tPASS\tDP=21\tGT:DP\t0/1:12\t0/0:9",
    "chr1\t20\t.\tC\tA\t50\tPASS\t.\tGT\t1/1\t0/1",
    "chr1\t30\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1\t0/0",
    "chr1\t40\t.\tACG\tA\t50\tLowQual\t.\tGT\t0/1\t0/1",
    "chr1\t50\t.\tAT\tGC\t50\tPASS\t.\tGT\t0/1\t0/0",
    "chr1\t60\t.\tACG\tAT\t50\tPASS\t.\tGT\t0/1\t0/0",
    "chr1\t70\t.\tA\tG,T\t50\tPASS\t.\tGT\t1/2\t0/0",
    "chr1\t80\t.\tA\tAT,ATT\t50\tPASS\t.\tGT\t0/1\t1/2",
    "chr1\t90\t.\tA\t<DEL>\t50\tPASS\t.\tGT\t0/1\t0/0",
    "chr1\t100\t.\tA\tG,AT\t50\tPASS\t.\tGT\t0/1\t0/0",
    "chr1\t110\t.\tA\t.\t50\tPASS\t.\tGT\t0/0\t0/0",
    "chr1\t120\t.\t" + kDel61 + "\tA\t50\tPASS\t.\tGT\t0/1\t0/0",
    "chr1\t200\t.\tC\tT\t50\tPASS\t.\tGT\t1\t./.",
};

// Each record plays one part against the evaluation set: 10 has the same allele, 20 another SNP
// allele, 30 is filtered, 50 is genotyped 0/0, 70 holds one of two ALT alleles, 80 is a SNP where
// the evaluation has insertions, and 150 has no evaluation record at its position.
const std::vector<std::string> kTruth = {
    "chr1\t10\t.\tA\tG\t.\tPASS\t.\tGT\t0/1",   "chr1\t20\t.\tC\tT\t.\tPASS\t.\tGT\t0/1",
    "chr1\t30\t.\tA\tAT\t.\tLowQual\t.\tGT\t0/1", "chr1\t50\t.\tAT\tGC\t.\tPASS\t.\tGT\t0/0",
    "chr1\t70\t.\tA\tG\t.\tPASS\t.\tGT\t0/1",   "chr1\t80\t.\tA\tT\t.\tPASS\t.\tGT\t0/1",
    "chr1\t150\t.\tG\tA\t.\tPASS\t.\tGT\t0/1",
};

// The report as tables: name -> rows (each row's fields after the table name).
struct Report {
    // A key appears once a row of that table has been read, so a report of empty tables leaves
    // this map empty, and at() throws for a table without rows.
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    std::map<std::string, std::vector<std::string>> header;
    std::string text;
    int tables = 0;
    // Empty means the layout is as expected. A later problem overwrites an earlier one, except
    // that a wrong table count is appended.
    std::string layoutError;
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    // getline yields no field after a final tab, so a line that ends in an empty value comes out
    // one field short and fails the column count.
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// Reads a report and checks its layout: the first line's table count, and per table the format line's column and
// row counts against the header and the rows that follow, the title line and the closing empty line.
Report readReport(const std::string& path) {
    Report r;
    r.text = testsupport::readFile(path);
    std::stringstream in(r.text);
    std::string line;
    std::getline(in, line);
    int announced = 0;
    if (sscanf(line.c_str(), "#:GATKReport.v1.1:%d", &announced) != 1) r.layoutError = "first line " + line;
    while (std::getline(in, line)) {
        int cols = 0, nrows = 0;
        if (sscanf(line.c_str(), "#:GATKTable:%d:%d:", &cols, &nrows) != 2) {
            r.layoutError = "format line " + line;
            // Without the two counts the end of this table cannot be found, so reading stops; the
            // table count below is then checked as well.
            break;
        }
        std::string title, head;
        std::getline(in, title);
        std::getline(in, head);
        const std::vector<std::string> h = fields(head);
        // rfind with position 0 tests for a prefix: the title must repeat the table name that
        // starts the header line.
        if (title.rfind("#:GATKTable:" + h[0] + ":", 0) != 0) r.layoutError = "title " + title;
        if (static_cast<int>(h.size()) != cols) r.layoutError = h[0] + ": header has " + std::to_string(h.size());
        r.header[h[0]] = h;
        for (int i = 0; i < nrows; ++i) {
            std::getline(in, line);
            std::vector<std::string> f = fields(line);
            if (static_cast<int>(f.size()) != cols || f[0] != h[0]) r.layoutError = h[0] + ": row " + line;
            // The table name is dropped, so the strata sit at indexes 0 to 3 and the values start
            // at 4.
            r.rows[h[0]].push_back(std::vector<std::string>(f.begin() + 1, f.end()));
        }
        // If the format line announces too few rows, a data row turns up here in place of the
        // empty line and is reported.
        std::getline(in, line);
        if (!line.empty()) r.layoutError = h[0] + ": no empty line after the rows";
        ++r.tables;
    }
    if (r.tables != announced) r.layoutError += " tables " + std::to_string(r.tables);
    return r;
}

// The row of a table whose stratum fields (CompRod, EvalRod, JexlExpression, Novelty) are given; the values only.
std::string rowOf(const Report& r, const std::string& table, const std::string& strata) {
    for (const auto& f : r.rows.at(table)) {
        std::string s = f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3];
        // The four strata are compared as one tab-joined string, so callers must give them in the
        // order of the columns.
        if (s != strata) continue;
        std::string v;
        for (size_t i = 4; i < f.size(); ++i) v += (i > 4 ? "\t" : "") + f[i];
        return v;
    }
    // A missing row gives a visible text, so the comparison fails with a readable message instead
    // of an exception.
    return "(none)";
}

class VariantEvaluatorRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Both tools are needed because writeVcf compresses and indexes its files. GTEST_SKIP in
        // SetUp keeps the test body from running.
        if (!testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
            GTEST_SKIP() << "bgzip or tabix is not installed";
        testsupport::writeFile(dir.file("ref.fa"), ">chr1\n" + std::string(400, 'A') + "\n");
        // The index must agree with the file above: 400 bases, starting at byte 6 after ">chr1"
        // and its newline, in one line of 400 bases and 401 bytes.
        testsupport::writeFile(dir.file("ref.fa.fai"), "chr1\t400\t6\t400\t401\n");
        writeVcf("calls", "S1\tS2", kEval);
        writeVcf("truth", "T1", kTruth);
    }

    // Writes name.vcf and turns it into name.vcf.gz with its index; -f lets a name be written
    // again. Empty `samples` drops FORMAT too, which gives a sites-only file. A failed ASSERT
    // leaves just this function, not the calling test.
    void writeVcf(const std::string& name, const std::string& samples, const std::vector<std::string>& lines) {
        std::string text = std::string(kHead) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
                           (samples.empty() ? "" : "\tFORMAT\t" + samples) + "\n";
        for (const std::string& l : lines) text += l + "\n";
        testsupport::writeFile(dir.file(name + ".vcf"), text);
        ASSERT_EQ(runCommand("bgzip -f " + dir.file(name + ".vcf") + " && tabix -f -p vcf " + dir.file(name + ".vcf.gz")),
                  0);
    }

    // Runs one command against ref.fa, discards stdout and keeps stderr in `log`, which each call
    // replaces, so a message must be checked before the next run.
    int driver(const std::string& args) {
        const int status = runCommand(driverPath() + " -r " + dir.file("ref.fa") + " " + args + " 2>" +
                                      dir.file("log") + " >/dev/null");
        log = testsupport::readFile(dir.file("log"));
        return status;
    }

    // `more` is joined without a separator, so callers begin it with a space when it holds options
    // and end it with one before they append the output path.
    std::string evalArgs(const std::string& more = "") {
        return "--algo VariantEvaluator --name calls --eval " + dir.file("calls.vcf.gz") + " --name truth --comp " +
               dir.file("truth.vcf.gz") + more;
    }

    testsupport::TempDir dir;
    std::string log;
};

TEST_F(VariantEvaluatorRun, HandCountedTables) {
    ASSERT_EQ(driver("-t 2 " + evalArgs(" --known truth ") + dir.file("r.txt")), 0) << log;
    const Report r = readReport(dir.file("r.txt"));
    ASSERT_EQ(r.layoutError, "") << r.text;
    ASSERT_EQ(r.tables, 8);
    const std::string all = "truth\tcalls\tnone\tall", known = "truth\tcalls\tnone\tknown",
                      novel = "truth\tcalls\tnone\tnovel";
    // The rates are 4/13 = 30.77 and 2/4 = 50.00. The known and novel rows below add up to this
    // one: 5 + 8 = 13 records, 1 + 8 = 9 and 4 + 0 = 4. Of the five known records four overlap the
    // track, so being known and overlapping are separate tests.
    EXPECT_EQ(rowOf(r, "CompOverlap", all), "13\t9\t4\t30.77\t2\t50.00");
    EXPECT_EQ(rowOf(r, "CompOverlap", known), "5\t1\t4\t80.00\t2\t50.00");
    EXPECT_EQ(rowOf(r, "CompOverlap", novel), "8\t8\t0\t0.00\t0\t0.00");
    // The rates divide by the 400 loci: 11/400 = 0.0275 and 400/11 = 36.36. The genotypes are 1
    // no-call, 13 het, 10 homozygous reference and 1 homozygous ALT, which makes 25 of the 26,
    // because the haploid call at 200 is in none of them. Insertion, deletions and complex records
    // together give 5/400 = 1.25e-02, and 1 insertion to 2 deletions gives 0.50.
    EXPECT_EQ(rowOf(r, "CountVariants", all),
              "400\t13\t1\t11\t0.02750000\t36.36363636\t4\t1\t1\t2\t2\t1\t1\t1\t13\t10\t1\t3\t0\t3.25e-02\t30.77\t"
              "13.00\t1.25e-02\t80.00\t0.50");
    // The two-allelic SNPs at 10 and 200 are transitions and the one at 20 is a transversion, so
    // 2/1; the multi-allelic SNP at 70 is left out. In the truth, 10, 20, 70 and 150 are
    // transitions and 80 is a transversion, so 4/1.
    EXPECT_EQ(rowOf(r, "TiTvVariantEvaluator", all), "2\t1\t2.00\t4\t1\t4.00\t0\t0\t0.00");
    // The seven truth records split into 3 found (10, 20, 70), 1 called where the truth is 0/0
    // (50), 2 not found (80, 150) and 1 filtered (30). Hence 3/5 = 60.00 and 3/4 = 75.00.
    EXPECT_EQ(rowOf(r, "ValidationReport", all),
              "7\t3\t1\t2\t0\t60.00\t0.00\t75.00\t25.00\t0\t0\t0\t1\t2\t0\t0\t3\t1\t0");
    // One of 4 SNP records (70) and one of 5 indel records (80) have several ALT alleles: 1/4 =
    // 0.250 and 1/5 = 0.200, each 1/400 of the loci. The G and T of record 70 are one transition
    // and one transversion, so 1.00.
    EXPECT_EQ(rowOf(r, "MultiallelicSummary", all),
              "400\t4\t1\t0.00250\t0.250\t5\t1\t0.00250\t0.200\t1\t1\t1.00\t1\t0\t0.00");
    // Here alleles are counted, not records: 70 adds two SNPs, making 5, and 80 adds two
    // insertions, making 6 indels. So 5/6 = 0.83, with 3 insertions to 3 deletions.
    EXPECT_EQ(rowOf(r, "IndelSummary", all),
              "5\t2\t6\t3\t0\t0.00\t1\t20.00\t0.83\t0.67\t5\t83.33\t3\t3\t1.00\t1\t0\t0.00\t0\t0\t0.00\t3.00\t7.00\t"
              "3.00\t2.00");
    EXPECT_EQ(rowOf(r, "VariantSummary", all),
              "2\t400\t4\t2.00\t25.00\t2\t1.00\t0.5\t4\t75.00\t3\t0.0\t2\t100.00\t1");
    // The histogram: 20 rows per counted cell, -10..-1 then 1..10.
    const auto& hist = r.rows.at("IndelLengthHistogram");
    ASSERT_EQ(hist.size() % 20, 0u);
    std::map<std::string, std::string> freq;
    for (const auto& f : hist)
        if (f[3] == "all") freq[f[4]] = f[5];
    EXPECT_EQ(freq.size(), 20u);
    // Two records make up the whole histogram: ACG>A with length -2 and A>AT with length 1, half
    // each. The complex record at 60 and the multi-allelic one at 80 add nothing, and the 60-base
    // deletion is not folded into the -10 bin.
    EXPECT_EQ(freq["-2"], "0.50");
    EXPECT_EQ(freq["1"], "0.50");
    EXPECT_EQ(freq["-10"], "0.00");
    EXPECT_EQ(freq.count("0"), 0u);
    // The whole report, as reviewed once (the rows above are counted by hand).
    EXPECT_EQ(r.text, testsupport::readFile(std::string(TESSARIN_TEST_DATA) + "/vqsr/fixture-report.txt"));
    EXPECT_NE(log.find("fetch: "), std::string::npos);
    EXPECT_NE(log.find("eval: "), std::string::npos);
}

TEST_F(VariantEvaluatorRun, SameReportForThreadsPiecesAndIntervalCuts) {
    ASSERT_EQ(driver("-t 1 " + evalArgs(" ") + dir.file("one.txt")), 0) << log;
    const std::string one = testsupport::readFile(dir.file("one.txt"));
    for (const std::string run : {"-t 4 --traverse_param 17/5", "-t 3 --traverse_param 100/1"}) {
        ASSERT_EQ(driver(run + " " + evalArgs(" ") + dir.file("other.txt")), 0) << log;
        EXPECT_EQ(testsupport::readFile(dir.file("other.txt")), one) << run;
    }
    // Intervals that cut the 60-base deletion at 120 count it once, in the interval that holds its start; the
    // processed loci are those of the intervals.
    ASSERT_EQ(driver("--interval chr1:1-130,chr1:131-400 " + evalArgs(" ") + dir.file("cut.txt")), 0) << log;
    // The two intervals add up to 130 + 270 = 400 loci, the same as the whole contig, so even the
    // per-locus rates must agree.
    EXPECT_EQ(testsupport::readFile(dir.file("cut.txt")), one);
    ASSERT_EQ(driver("--interval chr1:131-400 " + evalArgs(" ") + dir.file("late.txt")), 0) << log;
    const Report late = readReport(dir.file("late.txt"));
    // The deletion reaches into this interval but starts before it, so it is not counted.
    EXPECT_EQ(rowOf(late, "CompOverlap", "truth\tcalls\tnone\tall"), "1\t1\t0\t0.00\t0\t0.00");  // only 200
}

TEST_F(VariantEvaluatorRun, TracksAndTheirNames) {
    // Without a comparison track: eight tables without rows.
    ASSERT_EQ(driver("--algo VariantEvaluator --eval " + dir.file("calls.vcf.gz") + " " + dir.file("a.txt")), 0) << log;
    Report r = readReport(dir.file("a.txt"));
    EXPECT_EQ(r.layoutError, "");
    EXPECT_EQ(r.tables, 8);
    EXPECT_TRUE(r.rows.empty()) << r.text;
    // An empty table still has its format line: 11 columns, being the table name, four strata and
    // six values, and 0 rows.
    EXPECT_NE(r.text.find("#:GATKTable:11:0:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;\n"), std::string::npos);

    // Two comparison tracks: each evaluation record counted under both, six combinations per table, in order.
    writeVcf("sites", "", {"chr1\t10\t.\tA\tG\t.\t.\t.", "chr1\t20\t.\tC\tA\t.\t.\t."});
    ASSERT_EQ(driver(evalArgs(" --dbsnp " + dir.file("sites.vcf.gz") + " --known dbsnp ") + dir.file("b.txt")), 0)
        << log;
    r = readReport(dir.file("b.txt"));
    ASSERT_EQ(r.layoutError, "");
    std::vector<std::string> order;
    for (const auto& f : r.rows.at("CompOverlap")) order.push_back(f[0] + "/" + f[3]);
    // Five of the six combinations have rows; truth/known has none, and CountVariants below has
    // five rows too.
    EXPECT_EQ(order, (std::vector<std::string>{"dbsnp/all", "dbsnp/known", "dbsnp/novel", "truth/all", "truth/novel"}));
    EXPECT_EQ(rowOf(r, "CompOverlap", "dbsnp\tcalls\tnone\tknown"), "2\t0\t2\t100.00\t2\t100.00");
    EXPECT_EQ(rowOf(r, "CompOverlap", "truth\tcalls\tnone\tall"), "13\t9\t4\t30.77\t2\t50.00");
    EXPECT_EQ(r.rows.at("CountVariants").size(), 5u);

    // A later track of the same name replaces the earlier one: --name A --comp x --comp y keeps y as A.
    ASSERT_EQ(driver("--algo VariantEvaluator --eval " + dir.file("calls.vcf.gz") + " --name A --comp " +
                     dir.file("truth.vcf.gz") + " --comp " + dir.file("sites.vcf.gz") + " " + dir.file("c.txt")),
              0)
        << log;
    r = readReport(dir.file("c.txt"));
    // The 2/13 = 15.38 comes from the sites file; the truth file would have given 4 overlaps.
    // "eval" is the name an evaluation track gets when no --name precedes it.
    EXPECT_EQ(rowOf(r, "CompOverlap", "A\teval\tnone\tall"), "13\t11\t2\t15.38\t2\t100.00");
}

TEST_F(VariantEvaluatorRun, OptionAndInputErrors) {
    const std::string calls = dir.file("calls.vcf.gz"), out = dir.file("e.txt");
    // This chr1 has 4 bases while the call set declares 400, which must be refused as
    // incompatible.
    testsupport::writeFile(dir.file("short.fa"), ">chr1\nACGT\n");
    testsupport::writeFile(dir.file("short.fa.fai"), "chr1\t4\t6\t4\t5\n");
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--algo VariantEvaluator " + out, "VariantEvaluator: no evaluation track"},
        {"--algo VariantEvaluator --eval " + calls, "VariantEvaluator: missing output file"},
        {"--algo VariantEvaluator --eval " + calls + " " + out + " " + out + "2",
         "VariantEvaluator: extra argument after output"},
        {"--algo VariantEvaluator --bogus x --eval " + calls + " " + out, "VariantEvaluator: unknown option"},
        {"--algo VariantEvaluator --eval " + calls + " " + dir.file("none/e.txt"),
         "VariantEvaluator: failed to open output file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(c.args), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        // A refused run must not leave a report behind, not even an empty one. The cases share
        // `out`, so a file left by one would fail the later ones too.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    // The command is spelled out because driver() always passes ref.fa.
    const int status = runCommand(driverPath() + " -r " + dir.file("short.fa") + " --algo VariantEvaluator --eval " +
                                  calls + " " + out + " 2>" + dir.file("log"));
    EXPECT_EQ(status, 1);
    EXPECT_NE(testsupport::readFile(dir.file("log")).find("VariantEvaluator: Contigs in vcf " + calls +
                                                          " are not compatible with reference"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
    // Hidden from the algo list, but its usage is there.
    std::string help;
    runCommand(driverPath() + " --help algo 2>&1", &help);
    // Checked before the next call uses the same string for the usage text.
    EXPECT_EQ(help.find("VariantEvaluator"), std::string::npos);
    runCommand(driverPath() + " --help algo VariantEvaluator 2>&1", &help);
    EXPECT_NE(help.find("--algo VariantEvaluator [algo_options] --eval eval.vcf report.txt"), std::string::npos) << help;
}

}  // namespace
