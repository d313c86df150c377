// VariantPhaser and PhasedReadFilter end to end on a generated fixture (phasing_fixture.py; needs pysam):
// every input record once in input order, phased records as GT a|b with PS, the others as GT a/b without PS,
// the same bytes for any thread count, the out_ext and out_bed outputs, the read tags, and the errors.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;

namespace {

// Returns the data directory, or an empty string when pysam can't be imported. SetUp reads the
// empty string as "skip", so a machine without pysam skips these tests instead of failing them.
std::string fixture()
{
    const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/tests/algo/phaser/phasing_fixture.py";
    // The probe uses the same interpreter as the generation below. A pysam that is installed only
    // for another Python must not count as present.
    if (runCommand("/usr/bin/python3 -c 'import pysam' >/dev/null 2>&1") != 0)
        return "";
    return testsupport::generatedFixture("phasing-data", "/usr/bin/python3 " + script, {script});
}

// Runs the binary on the fixture's reference and reads, with args appended as they are. The shell
// splits args at spaces, so one string can carry several options and the output path. Callers
// compare the result with 0 for success and 1 for a reported error.
int driver(const std::string& data, const std::string& args, std::string* log = nullptr)
{
    // stderr is merged into stdout, so the error tests can search one string for a message
    // whichever stream it was written to.
    const std::string cmd = std::string(TESSARIN_BINARY_DIR) + "/driver -r " + data + "/ref.fa -i " + data +
                            "/reads.bam " + args + " 2>&1";
    std::string out;
    const int rc = runCommand(cmd, &out);
    if (log)
        *log = out;
    return rc;
}

// The VCF columns that the tests compare. ID, QUAL, FILTER and INFO are left out, so a change in
// those columns goes unnoticed here.
struct Record {
    std::string chrom, pos, ref, alt, format, sample;
};

// Data lines of a (gzipped) VCF; the header lines starting with "##" are returned apart.
std::vector<Record> records(const std::string& path, std::string* header = nullptr)
{
    std::string text;
    // With -c and -f together, gzip copies input that is not compressed through unchanged, so a
    // plain VCF can be read as well.
    runCommand("gzip -cdf " + path, &text);
    std::vector<Record> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The #CHROM line counts as header too. The command line record is left out because it
        // holds the thread count and output names, which differ between runs whose headers are
        // compared for equality.
        if (line.rfind("#", 0) == 0) {
            if (header && line.rfind("##TessarinCommandLine", 0) != 0)
                *header += line + "\n";
            continue;
        }
        std::vector<std::string> c;
        std::istringstream cols(line);
        std::string f;
        while (std::getline(cols, f, '\t'))
            c.push_back(f);
        // Pads a short line with empty columns so that c[9] exists, and cuts the columns after the
        // first sample.
        c.resize(10);
        out.push_back({c[0], c[1], c[3], c[4], c[8], c[9]});
    }
    return out;
}

// Pairs FORMAT keys with sample values by position. With format GT:PS and sample 0|1:100, the key
// PS gives 100. With sample 0/1 it gives an empty string, the same answer as for a key that FORMAT
// doesn't have.
std::string field(const Record& r, const std::string& key)
{
    std::vector<std::string> keys, values;
    std::string x;
    std::istringstream k(r.format), v(r.sample);
    while (std::getline(k, x, ':'))
        keys.push_back(x);
    while (std::getline(v, x, ':'))
        values.push_back(x);
    // Stops at the shorter list, since a sample column may hold fewer or more values than FORMAT
    // has keys.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (keys[i] == key)
            return values[i];
    return "";
}

// The phased records (contig, position) of a VCF.
std::set<std::pair<std::string, std::string>> phasedRecords(const std::vector<Record>& recs)
{
    std::set<std::pair<std::string, std::string>> out;
    // A "|" alone is not enough: without a PS value the record does not count as phased. Two
    // phased records at the same position become one entry in the set.
    for (const Record& r : recs)
        if (field(r, "GT").find('|') != std::string::npos && !field(r, "PS").empty())
            out.emplace(r.chrom, r.pos);
    return out;
}

// out_bed written with output_bed_tag: sorted, disjoint lines, and every phased SNV inside a PHASED line.
void expectBedCoversPhased(const std::string& path, const std::set<std::pair<std::string, std::string>>& phased)
{
    std::map<std::string, std::vector<std::pair<long, long>>> bed;
    std::istringstream lines(readFile(path));
    std::string chrom, tag;
    long s, e;
    std::map<std::string, std::vector<std::pair<long, long>>> phasedLines;
    // Expects four columns separated by whitespace. Reading ends at the first line that doesn't
    // fit, so a missing tag or a bad number cuts the rest off and shows up below as uncovered
    // SNVs.
    while (lines >> chrom >> s >> e >> tag) {
        bed[chrom].emplace_back(s, e);
        // Matches the start of the tag only: text after PHASED is accepted, but a tag with PHASED
        // further in is not.
        if (tag.rfind("PHASED", 0) == 0)
            phasedLines[chrom].emplace_back(s, e);
    }
    // Neighbouring lines may touch but not overlap: 10-20 followed by 20-30 passes, 10-20 followed
    // by 19-30 fails. This also proves the order within a contig, because each start is checked
    // against the previous end.
    for (const auto& [c, list] : bed)
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_LT(list[i].first, list[i].second) << path;
            if (i)
                EXPECT_GE(list[i].first, list[i - 1].second) << path << " " << c << ":" << list[i].first;
        }
    for (const auto& [c, p] : phased) {
        const long x = std::stol(p) - 1;
        bool inside = false;
        // A contig without PHASED lines gets an empty list here, so inside stays false and the
        // expectation fails as it should.
        for (const auto& r : phasedLines[c])
            inside |= r.first <= x && x < r.second;
        EXPECT_TRUE(inside) << path << " " << c << ":" << p;
    }
}

// Shared setup for the tests that need generated data. googletest builds a new object for each
// test, so dir is not shared between tests and they can reuse the same output names.
class PhaserDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = fixture();
        // A skip raised in SetUp also keeps the test body from running, so the bodies can rely on
        // data being a real path.
        if (data.empty())
            GTEST_SKIP() << "python3-pysam is not installed: no phasing fixture";
    }
    std::string data;
    TempDir dir;
};

}  // namespace

TEST_F(PhaserDriver, WritesEveryRecordOnceAndTheSameBytesForAnyThreadCount)
{
    std::string log;
    // The two runs differ only in the thread count and in the output names that carry it. ASSERT
    // stops at a failed run, as the comparisons below need both sets of files.
    for (const char* t : {"1", "4"})
        ASSERT_EQ(driver(data, std::string("-t ") + t + " --algo VariantPhaser -v " + data + "/input.vcf.gz --out_ext " +
                                   dir.file(std::string("ext") + t + ".vcf.gz") + " --output_bed_tag 1 --out_bed " +
                                   dir.file(std::string("o") + t + ".bed") + " " +
                                   dir.file(std::string("out") + t + ".vcf.gz"),
                         &log),
                  0)
            << log;
    std::string h1, h4;
    const auto in = records(data + "/input.vcf.gz");
    const auto out = records(dir.file("out1.vcf.gz"), &h1);
    const auto out4 = records(dir.file("out4.vcf.gz"), &h4);
    EXPECT_EQ(h1, h4);
    EXPECT_NE(h1.find("##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">"),
              std::string::npos);
    EXPECT_EQ(readFile(dir.file("o1.bed")), readFile(dir.file("o4.bed")));
    // The loop below indexes out and out4 by the input's index, so equal sizes must be settled
    // first.
    ASSERT_EQ(out.size(), in.size());
    ASSERT_EQ(out4.size(), in.size());

    std::set<std::pair<std::string, std::string>> phased;
    size_t nPhased = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(in[i].chrom + ":" + in[i].pos);
        const Record &a = in[i], &b = out[i];
        EXPECT_EQ(out4[i].sample, b.sample);
        EXPECT_EQ(a.chrom + a.pos + a.ref + a.alt, b.chrom + b.pos + b.ref + b.alt);
        const std::string gt = field(b, "GT");
        // Sorts each record into one of three cases: phased by the run, ill-formed sample column,
        // or left unphased. A phased record also needs an input FORMAT that starts with GT.
        if (gt.find('|') != std::string::npos && a.format.find("GT") == 0 && field(b, "PS") != "") {
            ++nPhased;
            phased.emplace(b.chrom, b.pos);
            EXPECT_EQ(a.ref.size(), 1u);
            // Characters 0 and 2 are the two alleles of a genotype with one-digit alleles, such as
            // 0|1. Equal alleles carry no phase, so a homozygous call must not end up here.
            EXPECT_NE(gt[0], gt[2]);
            if (a.format == "GT:PS:DP")  // the input's own PS is replaced in place
                EXPECT_EQ(b.format, "GT:PS:DP");
        } else if (a.sample.find(':') != std::string::npos && a.format == "GT") {
            EXPECT_EQ(b.sample, a.sample);  // ill-formed sample column: copied unchanged
        } else {
            // An unphased record must not keep the phase it came with: an input of 0|1 with a PS
            // is expected as 0/1, with the PS key gone from FORMAT too.
            EXPECT_EQ(field(b, "PS"), "");
            std::string expect = field(a, "GT");
            std::replace(expect.begin(), expect.end(), '|', '/');
            EXPECT_EQ(gt, expect);
            EXPECT_EQ(b.format.find("PS"), std::string::npos);
        }
    }
    // Guards against an empty success: if nothing were phased, the checks in the phased branch
    // would never run and the loop could still pass.
    EXPECT_GT(nPhased, in.size() / 4);

    // out_ext: the phased SNVs, GT:PS only.
    const auto ext = records(dir.file("ext1.vcf.gz"));
    // Set equality works both ways: a phased record missing from out_ext fails, and so does an
    // extra one in it.
    std::set<std::pair<std::string, std::string>> extSet;
    for (const Record& r : ext) {
        extSet.emplace(r.chrom, r.pos);
        EXPECT_EQ(r.format, "GT:PS");
    }
    EXPECT_EQ(extSet, phased);

    expectBedCoversPhased(dir.file("o1.bed"), phased);
}

TEST_F(PhaserDriver, PieceSizeKeepsEveryRecord)
{
    // Small pieces, so that regions are phased on the pool behind the walkers in many pieces; one thread phases
    // them in turn on the walker: the same records.
    std::string log;
    // Three threads and one thread use the same small piece size, so a difference between p3 and
    // p1 can only come from the threading.
    for (const char* t : {"3", "1"})
        ASSERT_EQ(driver(data, std::string("-t ") + t + " --traverse_param 7001 --algo VariantPhaser -v " + data +
                                   "/input.vcf.gz --output_bed_tag 1 --out_bed " +
                                   dir.file(std::string("p") + t + ".bed") + " " +
                                   dir.file(std::string("p") + t + ".vcf.gz"),
                         &log),
                  0)
            << log;
    ASSERT_EQ(driver(data, "-t 3 --algo VariantPhaser -v " + data + "/input.vcf.gz " + dir.file("whole.vcf.gz"), &log),
              0)
        << log;
    const auto in = records(data + "/input.vcf.gz");
    const auto out = records(dir.file("p3.vcf.gz"));
    const auto one = records(dir.file("p1.vcf.gz"));
    const auto whole = records(dir.file("whole.vcf.gz"));
    ASSERT_EQ(out.size(), in.size());
    ASSERT_EQ(one.size(), in.size());
    ASSERT_EQ(whole.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(in[i].chrom + in[i].pos, out[i].chrom + out[i].pos);
        EXPECT_EQ(one[i].sample, out[i].sample) << in[i].chrom << ":" << in[i].pos;
    }
    EXPECT_EQ(readFile(dir.file("p1.bed")), readFile(dir.file("p3.bed")));
    // Pieces smaller than the engine's lag: regions near the contig start are held until they are final.
    expectBedCoversPhased(dir.file("p3.bed"), phasedRecords(out));

    // Blocks run on across the piece edges: the same records are phased as in one piece, each block of the small
    // pieces is one block of the whole run, and its alleles are the same up to the order of the haplotypes.
    std::map<std::string, std::pair<std::string, bool>> blockOf;
    // The reverse of blockOf. Together the two maps demand a one-to-one match between blocks of
    // the small pieces and blocks of the whole run. The keys include the contig because a PS value
    // may occur on several contigs.
    std::map<std::string, std::string> pieceBlockOf;
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string where = in[i].chrom + ":" + in[i].pos;
        const std::string gt = field(out[i], "GT"), wholeGt = field(whole[i], "GT");
        // Both runs must agree on whether a record is phased before their blocks can be compared.
        ASSERT_EQ(gt.find('|') != std::string::npos, wholeGt.find('|') != std::string::npos) << where;
        if (gt.find('|') == std::string::npos)
            continue;
        const std::string ps = in[i].chrom + ":" + field(out[i], "PS");
        const std::string wholePs = in[i].chrom + ":" + field(whole[i], "PS");
        // Haplotype order within a block is arbitrary, so 0|1 against 1|0 is allowed as a swap.
        // The reversed genotype must then equal the other one exactly, so 0|1 against 0|2 still
        // fails.
        const bool swapped = gt != wholeGt;
        if (swapped)
            EXPECT_EQ(std::string(gt.rbegin(), gt.rend()), wholeGt) << where;
        // emplace leaves an existing entry alone and returns it. The first record of a block
        // therefore fixes its partner block and its orientation, and later records must agree. A
        // switch in the middle of a block shows up as a changed swapped flag.
        const auto seen = blockOf.emplace(ps, std::make_pair(wholePs, swapped));
        EXPECT_EQ(seen.first->second, std::make_pair(wholePs, swapped)) << where;
        // blockOf alone would accept two piece blocks that both map to one whole block. This
        // direction catches such a split.
        const auto back = pieceBlockOf.emplace(wholePs, ps);
        EXPECT_EQ(back.first->second, ps) << "block split at " << where;
    }
    EXPECT_FALSE(blockOf.empty());
}

TEST_F(PhaserDriver, IntervalsKeepTheirRecordsOnlyAndAValidHeader)
{
    // Blocks reach into the margins around their piece; with intervals only the records that start inside one are
    // written. A list of intervals puts commas into the command line: the header line quotes it.
    const std::string regions = "chr1:5001-15000,chr1:20001-24000,chr2:2001-9000";
    std::string log;
    ASSERT_EQ(driver(data, "-t 3 --interval " + regions + " --algo VariantPhaser -v " + data + "/input.vcf.gz " +
                               dir.file("iv.vcf.gz"),
                     &log),
              0)
        << log;
    std::set<std::pair<std::string, long>> expect, got;
    for (const Record& r : records(data + "/input.vcf.gz")) {
        const long p = std::stol(r.pos);
        // These bounds repeat the regions string, counting from 1 with both ends included. Change
        // the two together.
        if ((r.chrom == "chr1" && ((p >= 5001 && p <= 15000) || (p >= 20001 && p <= 24000))) ||
            (r.chrom == "chr2" && p >= 2001 && p <= 9000))
            expect.emplace(r.chrom, p);
    }
    const auto out = records(dir.file("iv.vcf.gz"));
    for (const Record& r : out)
        got.emplace(r.chrom, std::stol(r.pos));
    // got is a set and hides repeats, so a record written twice shows only in this size
    // comparison.
    EXPECT_EQ(got.size(), out.size());
    EXPECT_EQ(got, expect);
    EXPECT_GT(phasedRecords(out).size(), 0u);
    std::string text;
    runCommand("gzip -cd " + dir.file("iv.vcf.gz") + " | grep '^##TessarinCommandLine'", &text);
    EXPECT_NE(text.find(",CommandLine=\""), std::string::npos) << text;
    EXPECT_NE(text.find(regions + " --algo VariantPhaser"), std::string::npos) << text;
    // The line must end with the closing quote, the bracket and a newline, so the commas in the
    // interval list stay inside the quoted value.
    EXPECT_EQ(text.substr(text.size() - 3), "\">\n") << text;
}

TEST_F(PhaserDriver, OptionAndInputErrors)
{
    const std::string vcf = data + "/input.vcf.gz";
    if (!testsupport::haveTool("bgzip") || !testsupport::haveTool("tabix"))
        GTEST_SKIP() << "bgzip/tabix are not installed";
    // bgzip replaces the plain file with path.gz, and tabix puts an index beside it. The returned
    // path is the compressed one, which the cases must use.
    auto indexed = [](const std::string& path) {
        runCommand("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz");
        return path + ".gz";
    };
    // Two sample columns, A and B, for the single sample check.
    const std::string two = dir.file("two.vcf");
    testsupport::writeFile(two, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=30000>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n"
                                "chr1\t100\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/1\n");
    // One sample, but on contig chrZ, so this file gets past the sample check and reaches the
    // contig comparison.
    const std::string other = dir.file("other.vcf");
    testsupport::writeFile(other, "##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=30000>\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n"
                                  "chrZ\t100\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\n");
    const std::string twoGz = indexed(two), otherGz = indexed(other);
    // Each case pairs the arguments with the text its log must contain. The output path is added
    // later as the last argument.
    struct Case {
        std::string args, message;
    } cases[] = {
        {"", "VariantPhaser: missing input file"},
        {"-v " + twoGz, "VariantPhaser: only support single sample in vcf "},
        {"-v " + vcf + " --ploidy 0", "VariantPhaser: invalid ploidy 0"},
        {"-v " + vcf + " --var_type snv", "VariantPhaser: unknown variant type snv"},
        {"-v " + vcf + " --max_region_vars 5", "VariantPhaser: unknown option"},
        {"-v " + vcf + " --prune_factor x", "VariantPhaser: Invalid prune_factor value x."},
        {"-v " + vcf + " --output_bed_tag 1 --out_bed " + dir.file("missing/x.bed"), "VariantPhaser: fail to open out_bed file"},
        {"-v " + otherGz, "VariantPhaser: contigs in vcf " + otherGz + " are not compatible with the reference"},
    };
    for (const Case& c : cases) {
        std::string log;
        // All cases share this output name, so a file left behind by one case would also fail the
        // ones after it.
        const std::string out = dir.file("e.vcf.gz");
        EXPECT_EQ(driver(data, "--algo VariantPhaser " + c.args + " " + out, &log), 1) << c.args;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
    std::string log;
    // Kept out of the table because the extra word has to follow the output path, while the loop
    // puts the output last.
    EXPECT_EQ(driver(data, "--algo VariantPhaser -v " + vcf + " " + dir.file("a.vcf.gz") + " extra", &log), 1);
    EXPECT_NE(log.find("VariantPhaser: extra argument after output"), std::string::npos) << log;
}

TEST_F(PhaserDriver, ReadFilterTagsAndSelectsByHaplotype)
{
    if (!testsupport::haveTool("samtools"))
        GTEST_SKIP() << "samtools is not installed";
    // Filter options are joined by commas, so the runs below extend this string with
    // ",phase_select=..." instead of adding another argument.
    const std::string filter = "--read_filter PhasedReadFilter,phased_vcf=" + data + "/truth.vcf.gz";
    std::string log;
    ASSERT_EQ(driver(data, filter + " --algo ReadWriter " + dir.file("tag.bam"), &log), 0) << log;
    ASSERT_EQ(driver(data, filter + ",phase_select=1 --algo ReadWriter " + dir.file("one.bam"), &log), 0) << log;
    ASSERT_EQ(driver(data, filter + ",phase_select=tag:XP --algo ReadWriter " + dir.file("xp.bam"), &log), 0) << log;
    EXPECT_EQ(runCommand("samtools quickcheck " + dir.file("tag.bam") + " " + dir.file("one.bam")), 0);

    std::string text;
    runCommand("samtools view " + dir.file("tag.bam"), &text);
    std::istringstream in(text);
    std::string line;
    int tagged = 0, agree = 0, total = 0;
    std::set<std::string> hp1;
    while (std::getline(in, line)) {
        ++total;
        // The searched text is six characters long counting the tab, so at + 6 is the first digit
        // of the HP value.
        const size_t at = line.find("\tHP:i:");
        if (at == std::string::npos)
            continue;
        ++tagged;
        EXPECT_NE(line.find("\tPS:i:1"), std::string::npos);
        const char hp = line[at + 6];
        // The second character of the read name serves as the true haplotype. A read agrees when
        // both it and HP are 1, or when neither is.
        agree += (line[1] == '1') == (hp == '1');
        // The key is the read name plus 12 characters from the second tab on, which skips FLAG and
        // takes in the contig and the start of the position. For chr1 at 5001 that is tab, chr1,
        // tab, 5001, tab and one more character. It tells apart mates that share a name.
        if (hp == '1')
            hp1.insert(line.substr(0, line.find('\t')) + line.substr(line.find('\t', line.find('\t') + 1), 12));
    }
    EXPECT_GT(tagged, total / 2);
    // Allows about one percent of wrong tags. The division rounds down: 250 tagged reads need 247
    // that agree.
    EXPECT_GE(agree, tagged * 99 / 100);

    runCommand("samtools view " + dir.file("one.bam"), &text);
    std::istringstream sel(text);
    std::set<std::string> kept;
    // Must build the key exactly as for hp1 above, or the two sets can't match.
    while (std::getline(sel, line))
        kept.insert(line.substr(0, line.find('\t')) + line.substr(line.find('\t', line.find('\t') + 1), 12));
    // Selecting haplotype 1 keeps the same reads that the unselected run tagged with HP 1, so
    // untagged reads are dropped as well.
    EXPECT_EQ(kept, hp1);

    runCommand("samtools view " + dir.file("xp.bam") + " | grep -c 'XP:i:'", &text);
    // The tag: form changes the tag's name but not how many reads get one.
    EXPECT_EQ(std::stoi(text), tagged);

    const std::string other = dir.file("other.vcf");
    testsupport::writeFile(other, "##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=30000>\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n"
                                  "chrZ\t100\t.\tA\tC\t.\tPASS\t.\tGT:PS\t0|1:1\n");
    runCommand("bgzip -f " + other + " && tabix -f -p vcf " + other + ".gz");
    // In the last case the comma ends phase_select, so the 2 is taken as an option of its own and
    // reported as unknown, not read as a second haplotype.
    struct Case {
        std::string options, message;
    } cases[] = {
        {",phase_select=32", "PhasedReadFilter: Invalid phase 32"},
        {",phase_select=1x", "PhasedReadFilter: Invalid phase_select 1x"},
        {",phase_select=tag:X", "PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)"},
        {",phase_select=1,2", "PhasedReadFilter: Unknown option 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver(data, filter + c.options + " --algo ReadWriter " + dir.file("e.bam"), &log), 1);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(dir.file("e.bam")));
    }
    EXPECT_EQ(driver(data, "--read_filter PhasedReadFilter,phase_select=1 --algo ReadWriter " + dir.file("e.bam"), &log),
              1);
    EXPECT_NE(log.find("PhasedReadFilter: missing option phased_vcf"), std::string::npos) << log;
    // The VCF is phased and indexed but lies on chrZ, so the options parse and the failure comes
    // only when the filter is set up.
    EXPECT_EQ(driver(data, "--read_filter PhasedReadFilter,phased_vcf=" + other + ".gz --algo ReadWriter " +
                               dir.file("e.bam"),
                     &log),
              1);
    EXPECT_NE(log.find("Failed to initialize some read filters"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir.file("e.bam")));
}

// A plain TEST without the fixture class, so the help texts are checked even where pysam is not
// installed.
TEST(PhaserHelp, UsageTexts)
{
    std::string out;
    runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver --help algo VariantPhaser 2>&1", &out);
    // Matches the text with its spacing and line breaks, so a change to the help layout must be
    // made here too.
    EXPECT_NE(out.find("Usage for VariantPhaser:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo VariantPhaser [algo_options] output.vcf[.gz]\n\nOptions for VariantPhaser:\n"
                       "  -v, --vcf             input vcf file\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("--ploidy"), std::string::npos);  // only vcf has a help text
    runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver --help read_filter 2>&1", &out);
    EXPECT_NE(out.find("  PhasedReadFilter\n"), std::string::npos) << out;
    runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver --help read_filter PhasedReadFilter 2>&1", &out);
    EXPECT_NE(out.find("PhasedReadFilter option:\n\n  --read_filter PhasedReadFilter,phased_vcf=STRING,phase_select=INT\n"),
              std::string::npos)
        << out;
}
