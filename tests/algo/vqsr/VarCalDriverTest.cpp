// VarCal and ApplyVarCal end to end through the driver on a generated call set: output formats, reproducibility
// across threads and piece sizes, record counts, the option and training errors, and ApplyVarCal's record and
// header rules on hand-made recalibration files.
#include <cmath>
#include <cstdint>

#include "algo/vqsr/ApplyVarCal.h"
#include "algo/vqsr/VarCal.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFIndexer.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The path is joined with a plain slash and goes unquoted into the shell command that driver()
// builds, so a build directory with spaces would split into several words.
std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

// A small deterministic generator for the fixture (not the one under test).
struct Lcg {
    // The whole generator state. Each draw advances it, so the fixture depends on the exact order
    // and number of draws in makeData(): adding, removing or swapping one uniform() call changes
    // all values after it.
    uint64_t s;
    double uniform() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Keeps the top 53 bits and scales by 2^-53, so the result lies in [0, 1) and is exact in
        // a double. Since 1 is never returned, (int)(uniform() * 4) is at most 3 and can index a
        // four-letter table.
        return (double)(s >> 11) * (1.0 / 9007199254740992.0);
    }
    double gauss() {
        // Box-Muller from two draws, u taken before v. The lower limit on u avoids log(0), which
        // uniform() can cause because it may return 0. It also bounds the result to about 7.4 in
        // size, since sqrt(-2 * log(1e-12)) is about 7.43.
        const double u = std::max(uniform(), 1e-12), v = uniform();
        return sqrt(-2 * log(u)) * cos(6.283185307179586 * v);
    }
};

// With records true this returns the lines that don't start with '#', otherwise those that do. In
// both modes a line containing "CommandLine" anywhere is dropped, so tests that care about the
// recorded command lines must search the raw text instead.
std::vector<std::string> lines(const std::string& text, bool records) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if ((l.rfind("#", 0) != 0) == records && l.find("CommandLine") == std::string::npos) out.push_back(l);
    return out;
}

// Makes two runs comparable: the recorded command lines differ between runs in options and output
// paths, and VarCal's also carries a date. Header and records otherwise stay in order. Each kept
// line gets a newline back, so a missing final newline goes unnoticed.
std::string withoutCommandLines(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find("##TessarinCommandLine") != 0) out += l + "\n";
    return out;
}

// Adjacent tabs give an empty column, but an empty column after a final tab is not returned, and
// an empty line gives an empty vector. Callers index the result directly, so the line must be
// known to have enough columns.
std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '\t');) out.push_back(c);
    return out;
}

// Shared by the calls and the training file. The contig lengths must match the sequences made in
// makeData(), and the text ends with the newline after #CHROM so that records can be appended
// straight away.
const char* kHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=60000>\n##contig=<ID=chr2,length=40000>\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"FS\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

struct Data {
    TempDir dir;
    std::string ref, calls, train;
    int variantRecords = 0;  // input records with a variant allele
};

// Builds reference, calls and training set once for the suite. The caller owns the returned
// object, and TearDownTestSuite() deletes it. Calls come from two groups, a tight "good" one and a
// wide "bad" one, so a model trained on good sites has something to separate.
Data* makeData() {
    Data* d = new Data();
    Lcg rng{12345};
    const char bases[] = "ACGT";
    std::string fa;
    std::map<std::string, std::string> seqs;
    for (auto [name, len] : {std::pair<const char*, int>{"chr1", 60000}, {"chr2", 40000}}) {
        std::string s;
        for (int i = 0; i < len; ++i) s += bases[(int)(rng.uniform() * 4)];
        seqs[name] = s;
        fa += ">" + std::string(name) + "\n";
        // Wraps the sequence at 60 bases. substr() stops at the end of the string, so a length
        // that is not a multiple of 60 would just give a shorter last line.
        for (int i = 0; i < len; i += 60) fa += s.substr((size_t)i, 60) + "\n";
    }
    d->ref = d->dir.file("ref.fa");
    writeFile(d->ref, fa);
    std::string calls = kHeader, train = kHeader;
    char buf[256];
    // The map yields names in byte order, which here equals the order of the contigs in the
    // reference and header. A contig named chr10 would come before chr2 and break that agreement.
    for (const auto& [name, seq] : seqs) {
        // Positions are 1-based, hence seq[pos - 1] below. Steps are 20 to 39 bases, so positions
        // strictly increase and no two calls share one. The loop stops before size - 50, which
        // leaves room for the extra record at size - 10 to come last in order.
        for (int pos = 50; pos < (int)seq.size() - 50; pos += 20 + (int)(rng.uniform() * 20)) {
            const char ref = seq[(size_t)pos - 1];
            const bool good = rng.uniform() < 0.7, indel = rng.uniform() < 0.15;
            // Adds 1, 2 or 3 to the index of the reference base modulo 4, so ALT never equals REF.
            // For example, G has index 2; with a draw of 2 the sum is 2 + 1 + 2 = 5, and 5 % 4 = 1
            // gives C.
            std::string alt(1, bases[((int)(ref == 'A' ? 0 : ref == 'C' ? 1 : ref == 'G' ? 2 : 3) + 1 +
                                      (int)(rng.uniform() * 3)) % 4]);
            std::string refText(1, ref);
            // Turns the call into a one-base insertion such as A to AT. REF stays one base long,
            // so each record covers just its own position, which the region checks further down
            // rely on.
            if (indel) alt = refText + "T";
            // Either branch makes exactly one gauss() call, so good and bad calls use up the same
            // number of draws for their annotations. FS is folded with fabs() to keep it from
            // going negative.
            const double qd = good ? 20 + 4 * rng.gauss() : 5 + 3 * rng.gauss();
            const double mq = good ? 60 + rng.gauss() : 40 + 8 * rng.gauss();
            const double fs = fabs(good ? 1 + rng.gauss() : 20 + 8 * rng.gauss());
            // About one call in twenty has no MQ, which puts missing annotation values through
            // both training and scoring. The mq value was drawn anyway, so leaving it out does not
            // shift the later draws.
            if (rng.uniform() < 0.05)
                snprintf(buf, sizeof buf, "QD=%.2f;FS=%.3f", qd, fs);
            else
                snprintf(buf, sizeof buf, "QD=%.2f;MQ=%.2f;FS=%.3f", qd, mq, fs);
            const char* filter = rng.uniform() < 0.03 ? "LowQual" : "PASS";
            calls += name + "\t" + std::to_string(pos) + "\t.\t" + refText + "\t" + alt + "\t50\t" + filter + "\t" +
                     buf + "\n";
            ++d->variantRecords;
            // The second draw happens only for good calls because of the short circuit. About 0.7
            // * 0.6 = 42% of the calls become training sites, always written as PASS, even where
            // the call itself is LowQual.
            if (good && rng.uniform() < 0.6)
                train += name + "\t" + std::to_string(pos) + "\t.\t" + refText + "\t" + alt + "\t.\tPASS\t.\n";
        }
        // A record whose ALT equals its REF: never collected, dropped by ApplyVarCal.
        calls += name + "\t" + std::to_string((int)seq.size() - 10) + "\t.\tA\tA\t50\tPASS\tQD=1\n";
    }
    d->calls = d->dir.file("calls.vcf");
    d->train = d->dir.file("train.vcf");
    writeFile(d->calls, calls);
    writeFile(d->train, train);
    // The indexer reads the files from disk, so both must be completely written first. Changing
    // either file later would need a new index.
    VCFIndexer("test").indexVcf(d->calls.c_str(), nullptr);
    VCFIndexer("test").indexVcf(d->train.c_str(), nullptr);
    return d;
}

// The generated data is shared by all tests and should be treated as read-only. The directory and
// log belong to one fixture object, and googletest makes a new one per test, so file tags may be
// reused between tests.
class VarCalDriver : public testing::Test {
protected:
    static void SetUpTestSuite() { data = makeData(); }
    static void TearDownTestSuite() {
        delete data;
        data = nullptr;
    }

    // Runs the binary through the shell and returns its status. Standard error goes to a file and
    // then into log, while standard output is discarded. Each call replaces log, so a test must
    // check it before the next run.
    int driver(const std::string& args) {
        const std::string cmd = driverPath() + " " + args + " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }
    // VarCal on the fixture with BOTH types; returns the recalibration VCF path.
    std::string varcal(const std::string& tag, const std::string& driverOptions, const std::string& extra = "") {
        // apply() strips the 13 characters of ".recal.vcf.gz" from this path to find the tranches
        // file: "a.recal.vcf.gz" becomes "a.tranches". A different suffix here must be matched by
        // a different count there.
        const std::string out = dir.file(tag + ".recal.vcf.gz");
        // The output path is positional and has to be the last word, so extra options go in front
        // of it.
        const int rc = driver("-r " + data->ref + " " + driverOptions + " --algo VarCal -v " + data->calls +
                              " --resource " + data->train +
                              " --resource_param train,known=false,training=true,truth=true,prior=15"
                              " --annotation QD --annotation MQ --annotation FS --var_type BOTH --partsize 300"
                              " --plot_simu_steps 4 --tranches_file " +
                              dir.file(tag + ".tranches") + " --plot_file " + dir.file(tag + ".plot") + " " + extra +
                              " " + out);
        // A non-fatal check, because googletest's ASSERT macros need a function returning void.
        // After a failure the caller carries on with a path that may not exist.
        EXPECT_EQ(rc, 0) << log;
        return out;
    }
    // The tag names only the output. The tranches file follows from the recal path, so several
    // runs with different tags, such as the shards, can share one model.
    std::string apply(const std::string& tag, const std::string& recal, const std::string& driverOptions,
                      const std::string& extra = "--sensitivity 99") {
        const std::string out = dir.file(tag + ".out.vcf.gz");
        const int rc = driver("-r " + data->ref + " " + driverOptions + " --algo ApplyVarCal -v " + data->calls +
                              " --var_type BOTH --recal " + recal + " --tranches_file " +
                              recal.substr(0, recal.size() - 13) + ".tranches " + extra + " " + out);
        EXPECT_EQ(rc, 0) << log;
        return out;
    }
    // Builds the algo in-process and runs its init: what it printed, then the message of its exception.
    std::string construct(std::vector<std::string> words, bool apply) {
        // The reference and the argument words are declared outside the lambda, and the algo
        // inside it, so the algo is destroyed before the things it was given.
        std::unique_ptr<FAHandle> ref(FAHandle::open(data->ref));
        AlgoContext ctx;
        ctx.reference = ref.get();
        ctx.command_line = "driver";
        testsupport::Args args(std::move(words));
        testing::internal::CaptureStderr();
        // Covers both the constructor and init(), so it does not matter which of them reports the
        // problem. With no exception the message is empty, and a silent success makes construct()
        // return an empty string.
        std::string err = testsupport::errorOf([&] {
            std::unique_ptr<Algo> a;
            if (apply)
                a.reset(new ApplyVarCal(ctx, args.argc(), args.argv()));
            else
                a.reset(new VarCal(ctx, args.argc(), args.argv()));
            a->init();
        });
        return testing::internal::GetCapturedStderr() + err;
    }
    std::string zcat(const std::string& path) {
        std::string out;
        runCommand("gzip -dc " + path, &out);
        return out;
    }

    static Data* data;
    TempDir dir;
    std::string log;
};
Data* VarCalDriver::data = nullptr;

TEST_F(VarCalDriver, OutputsAndReproducibility) {
    const std::string r1 = varcal("a", "-t 1");
    const std::string recal = zcat(r1);
    EXPECT_NE(recal.find("##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio"), std::string::npos);
    EXPECT_NE(recal.find("##TessarinCommandLine.VarCal=<ID=VarCal,Version=\"tessarin-genomics-202308\",Date=\""),
              std::string::npos);
    EXPECT_NE(recal.find("##reference=file://" + data->ref), std::string::npos);
    const std::vector<std::string> records = lines(recal, true);
    // Every PASS record with a variant allele (LowQual ones are not used) is written once, in genome order.
    int pass = 0;
    for (const std::string& l : lines(readFile(data->calls), true)) {
        const auto c = columns(l);
        // The ALT test is needed because the fixture's two records with ALT equal to REF are PASS
        // as well. Counting by filter alone would expect two records too many.
        pass += c[6] == "PASS" && c[3] != c[4];
    }
    EXPECT_EQ((int)records.size(), pass);
    std::set<std::string> culprits;
    for (const std::string& l : records) {
        const auto c = columns(l);
        ASSERT_EQ(c.size(), 8u) << l;
        // Joins ID, REF, ALT, QUAL and FILTER to check five fixed columns at once: ".", "N",
        // "<VQSR>", "." and ".".
        EXPECT_EQ(c[2] + c[3] + c[4] + c[5] + c[6], ".N<VQSR>..") << l;
        EXPECT_EQ(c[7].rfind("END=", 0), 0u) << l;
        const size_t v = c[7].find(";VQSLOD=");
        ASSERT_NE(v, std::string::npos) << l;
        const size_t dot = c[7].find('.', v);
        // The search starts at v + 1 to skip the semicolon that opens ";VQSLOD=". In
        // ";VQSLOD=3.2100;culprit=QD" the next semicolon is five characters after the dot: the dot
        // itself and four digits. Another field must therefore follow VQSLOD.
        EXPECT_EQ(c[7].find(';', v + 1) - dot, 5u) << l;  // four decimals
        culprits.insert(c[7].substr(c[7].find("culprit=") + 8));
    }
    EXPECT_TRUE(culprits.count("MQ") || culprits.count("QD") || culprits.count("FS"));
    EXPECT_EQ(columns(records.front())[0], "chr1");
    EXPECT_EQ(columns(records.back())[0], "chr2");
    if (testsupport::haveTool("bcftools")) {
        // A region query goes through the index, and its count is compared with a plain scan of
        // the records. This catches an index that does not fit the compressed file, which reading
        // from start to end would not show.
        EXPECT_EQ(runCommand("bcftools view -H " + r1 + " chr2:1-20000 | wc -l > " + dir.file("n")), 0);
        int expected = 0;
        for (const std::string& l : records) {
            const auto c = columns(l);
            expected += c[0] == "chr2" && std::stoi(c[1]) <= 20000;
        }
        EXPECT_EQ(std::stoi(readFile(dir.file("n"))), expected);
    }

    const std::string tranches = readFile(dir.file("a.tranches"));
    const std::vector<std::string> rows = lines(tranches, true);
    // lines() counts the column line as a record because it has no leading '#'. So rows[0] holds
    // the column names and rows[1] to rows[4] the targets, in rising order.
    ASSERT_EQ(rows.size(), 5u) << tranches;  // the column line and the four default targets
    EXPECT_NE(rows[1].find(",VQSRTrancheBOTH0.00to90.00,BOTH,"), std::string::npos) << tranches;
    EXPECT_NE(rows[4].find(",VQSRTrancheBOTH99.90to100.00,BOTH,"), std::string::npos) << tranches;
    double sensitivity99 = 0;
    // Reads the field after the last comma, the truth sensitivity reached by the second target,
    // 99. The bound of 0.985 leaves a little room below 0.99.
    sscanf(rows[2].c_str() + rows[2].rfind(',') + 1, "%lf", &sensitivity99);
    EXPECT_GE(sensitivity99, 0.985) << rows[2];

    const std::string plot = readFile(dir.file("a.plot"));
    int headings = 0, simu = 0;
    for (const std::string& l : lines(plot, false)) headings += l.rfind("#BOTH_vqsr_", 0) == 0, simu += l.find("_simu_") != std::string::npos;
    // Three annotations form three pairs, 0_1, 0_2 and 1_2. Each pair has a data section and a
    // simu section, which makes six headings, three of them simu.
    EXPECT_EQ(headings, 6);
    EXPECT_EQ(simu, 3);
    const size_t grid = plot.find("#BOTH_vqsr_simu_0_1\n");
    ASSERT_NE(grid, std::string::npos);
    const std::string section = plot.substr(grid, plot.find("#BOTH_vqsr_data_0_2") - grid);
    // The section runs from its own heading up to the next one. Of the 27 newlines, 25 are grid
    // rows, (4 + 1) squared for --plot_simu_steps 4, and the other two include the heading line.
    EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 2 + 25);

    // The same seed and part size give the same bytes for any thread count and piece size.
    const std::string r8 = varcal("b", "-t 8 --traverse_param 7000/500");
    EXPECT_EQ(withoutCommandLines(zcat(r8)), withoutCommandLines(recal));
    EXPECT_EQ(readFile(dir.file("b.tranches")), tranches);
    EXPECT_EQ(readFile(dir.file("b.plot")), plot);
    // The counterpart of the checks above: another seed must change the result. Without it, output
    // that ignored the seed would pass as reproducible.
    const std::string other = varcal("c", "-t 2", "--srand 7");
    EXPECT_NE(withoutCommandLines(zcat(other)), withoutCommandLines(recal));

    // ApplyVarCal: identical across threads and pieces; every variant record written once.
    const std::string o1 = apply("a", r1, "-t 1");
    const std::string o8 = apply("b", r8, "-t 8 --traverse_param 5000/300");
    const std::string out = zcat(o1);
    EXPECT_EQ(withoutCommandLines(zcat(o8)), withoutCommandLines(out));
    // variantRecords includes the LowQual calls, so this shows that filtered records are kept and
    // that only the two with ALT equal to REF are dropped.
    EXPECT_EQ((int)lines(out, true).size(), data->variantRecords);
    std::map<std::string, int> filters;
    for (const std::string& l : lines(out, true)) ++filters[columns(l)[6]];
    EXPECT_GT(filters["PASS"], 0);
    EXPECT_GT(filters["LowQual"], 0);  // not recalibrated: kept as they were
    // The names cover the scores that fall below the 99 target. Looking up a filter that did not
    // occur inserts a zero, so the sum needs only one of the three to be present.
    EXPECT_GT(filters["VQSRTrancheBOTH99.90to100.00"] + filters["VQSRTrancheBOTH99.90to100.00+"] +
                  filters["VQSRTrancheBOTH99.00to99.90"],
              0);
    if (testsupport::haveTool("bcftools")) EXPECT_EQ(runCommand("bcftools view " + o1 + " > /dev/null 2>&1"), 0);

    // Three --shard runs joined with --merge give the same file.
    std::string parts;
    int k = 0;
    // The shards touch without overlapping, cover both contigs in full and are listed in genome
    // order, the same order in which they are passed to --merge. A gap or overlap would lose or
    // repeat records in the comparison below.
    for (const char* shard : {"chr1:1-25000", "chr1:25001-60000", "chr2:1-40000"}) {
        const std::string tag = "s" + std::to_string(k++);
        parts += " " + apply(tag, r1, "-t 2 --shard " + std::string(shard));
    }
    const std::string merged = dir.file("merged.vcf.gz");
    ASSERT_EQ(driver("--algo ApplyVarCal --merge " + merged + parts), 0) << log;
    EXPECT_EQ(withoutCommandLines(zcat(merged)), withoutCommandLines(out));
    if (testsupport::haveTool("tabix")) {
        std::string fromIndex;
        // The tabix range is 1-based and includes both ends, hence >= and <= in the expected list.
        // Comparing POS alone is enough because every REF in the fixture is one base long.
        runCommand("tabix " + merged + " chr1:20000-30000", &fromIndex);
        std::string expected;
        for (const std::string& l : lines(out, true)) {
            const auto c = columns(l);
            if (c[0] == "chr1" && std::stoi(c[1]) >= 20000 && std::stoi(c[1]) <= 30000) expected += l + "\n";
        }
        EXPECT_EQ(fromIndex, expected);
    }
}

TEST_F(VarCalDriver, OptionErrors) {
    auto run = [&](std::vector<std::string> words, bool apply) { return construct(std::move(words), apply); };
    // A command that lacks only its output path. Each case adds its own options and then the
    // output, so the missing-output case is simply base with nothing added. Cases that need an
    // option absent spell out the whole command instead.
    const std::vector<std::string> base = {"VarCal", "-v", data->calls, "--resource", data->train,
                                           "--resource_param", "t,training=true,truth=true", "--tranches_file",
                                           dir.file("t"), "--annotation", "QD"};
    const std::string out = dir.file("r.vcf");
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> w = base;
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    };
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {with({"--resource", data->train, out}), "VarCal: --resource_param need follow --resource"},
        {{"VarCal", "--resource_param", "t,training=true", out}, "VarCal: --resource_param need follow --resource"},
        {with({"--resource", data->train}), "VarCal: --resource_param need follow --resource"},
        {with({"--max_gaussians", "0", out}), "Error: VarCal: max_gaussians val 0 is not an integer >= 1\n"},
        {with({"--max_iter", "99999999999", out}), "Error: VarCal: max_iter val 99999999999 is out of range\n"},
        {with({"--max_iter", "0", out}), "Error: VarCal: max_iter val 0 is not an integer >= 1\n"},
        {with({"--iter_for_marginal", "-3", out}), "Error: VarCal: iter_for_marginal val -3 is not an integer >= 1\n"},
        {with({"--tranche", "100.5", out}), "Error: VarCal: tranche val 100.5 is out of range [0.000000, 100.000000]\n"},
        {with({"--max_mq", "-1", out}), "Error: VarCal: max_mq val -1 is not a double >= 0.000000\n"},
        {with({"--var_type", "MNP", out}), "Error: VarCal: Invalid var_type value MNP\n"},
        {with({"--srand", "abc", out}), "Error: VarCal: Invalid srand value abc\n"},
        {with({"--kmeans_iter", "x", out}), "Error: VarCal: Invalid kmeans_iter value x\n"},
        {with({"--shrinkage", "1e999", out}), "Error: VarCal: shrinkage val 1e999 is out of range\n"},
        {with({"--all_poly", "yes", out}), "Error: VarCal: Invalid all_poly value yes\n"},
        {with({"--annotation", "QD", out}), "VarCal: --annotation QD duplicated"},
        {with({"--annotation", "MQ", "--prior_counts", "2", out}),
         "Error: VarCal: prior_counts 2 must be bigger than number of annotations 2. Please increase prior_counts.\n"},
        {with({}), "VarCal: missing output file"},
        {with({out, out}), "VarCal: extra argument after output"},
        {{"VarCal", "-v", data->calls, "--tranches_file", "t", "--annotation", "QD", out},
         "VarCal: missing options --resource and --resource_param"},
        {{"VarCal", "-v", data->calls, "--resource", data->train, "--resource_param", "t,truth=true", "--annotation",
          "QD", out},
         "VarCal: missing option --tranches_file"},
        {with({"--resource", data->train, "--resource_param", "x", out}),
         "Error: VarCal: Failed to parse training data source x\n"},
    };
    // Looks for a substring in the printed errors followed by the exception text, so a case can
    // expect either one. The expected message is also shown on failure, since the loop gives no
    // other hint as to which case it was.
    for (const Case& c : cases) EXPECT_NE(run(c.args, false).find(c.message), std::string::npos) << c.message;
    // Accepted: different letter case, a fractional prior count above the count, indel defaults, the bounds.
    const std::string ok = run(with({"--annotation", "qd", "--prior_counts", "2.5", "--var_type", "indel",
                                     "--ignore_input_filters", "LowQual,.", "--tranche", "0", "--tranche", "100", out}),
                               false);
    // Compares the whole output, so any additional warning would fail the test. The default number
    // of Gaussians depends on the type: 4 for indel here, 8 for BOTH below.
    EXPECT_EQ(ok, "maxGaussians = 4\n");
    EXPECT_EQ(run(with({"--var_type", "BOTH", out}), false), "maxGaussians = 8\n");
    // Help mode validates nothing.
    AlgoContext help = AlgoContext::help();
    testsupport::Args helpArgs({"VarCal", "--max_gaussians", "0"});
    testing::internal::CaptureStderr();
    // The same --max_gaussians 0 is an error in the table above, and no input, resource or output
    // is given either. Only the constructor runs, so the option text must be printed there and not
    // in init().
    VarCal h(help, helpArgs.argc(), helpArgs.argv());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Options for VarCal:"), std::string::npos);
}

TEST_F(VarCalDriver, TrainingErrors) {
    // A constant annotation fails the training before anything is written.
    std::string calls = kHeader, train = kHeader;
    // Fifty SNPs at positions 100 to 590. QD runs from 0 to 49 and so varies, FS is always 3, and
    // MQ is absent. Each site is also a training site, so the annotations alone decide which error
    // appears.
    for (int i = 0; i < 50; ++i) {
        const std::string pos = std::to_string(100 + 10 * i);
        calls += "chr1\t" + pos + "\t.\tA\tG\t50\tPASS\tQD=" + std::to_string(i) + ";FS=3\n";
        train += "chr1\t" + pos + "\t.\tA\tG\t50\tPASS\t.\n";
    }
    writeFile(dir.file("c.vcf"), calls);
    writeFile(dir.file("tr.vcf"), train);
    VCFIndexer("test").indexVcf(dir.file("c.vcf").c_str(), nullptr);
    VCFIndexer("test").indexVcf(dir.file("tr.vcf").c_str(), nullptr);
    // Ends with a space after "--annotation QD" so that each run can add options and its output
    // path. All three runs name the same tranches file, and without --var_type the type is SNP, as
    // the expected messages show.
    const std::string run = "-r " + data->ref + " --algo VarCal -v " + dir.file("c.vcf") + " --resource " +
                            dir.file("tr.vcf") + " --resource_param t,training=true,truth=true --tranches_file " +
                            dir.file("c.tranches") + " --annotation QD ";
    EXPECT_NE(driver(run + "--annotation FS " + dir.file("c.recal.vcf")), 0);
    EXPECT_NE(log.find("Training data is constant for annotation FS for var_tpe SNP. Please remove FS from annotations"),
              std::string::npos)
        << log;
    // Must come before the INDEL run, which succeeds and writes c.tranches.
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.recal.vcf")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.tranches")));
    EXPECT_NE(driver(run + "--annotation MQ " + dir.file("c.recal.vcf")), 0);
    EXPECT_NE(log.find("There is no training data for annotation MQ for var_type SNP"), std::string::npos) << log;

    // No usable record at all: a header-only recalibration VCF and the three header lines of the tranches file.
    EXPECT_EQ(driver(run + "--var_type INDEL " + dir.file("e.recal.vcf")), 0) << log;
    EXPECT_NE(log.find("could not find training data. Skip the recalibration.\n"), std::string::npos) << log;
    EXPECT_TRUE(lines(readFile(dir.file("e.recal.vcf")), true).empty());
    // Two rather than three, because lines() selects by a leading '#' and the column line has
    // none.
    EXPECT_EQ(lines(readFile(dir.file("c.tranches")), false).size(), 2u);
}

// ApplyVarCal on hand-made models: the join, the filters, the header merge and the option messages.
TEST_F(VarCalDriver, ApplyRecordsAndHeader) {
    const std::string recal = dir.file("m.recal.vcf");
    // Each record sets up one case for the join. The one at 400 ends at 401 while the call there
    // ends at 400, so it must not match. There is nothing at 450, and the one at 500 meets a call
    // that already has a VQSLOD.
    writeFile(recal,
              "##fileformat=VCFv4.2\n"
              "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"recal\">\n"
              "##INFO=<ID=END,Number=1,Type=Integer,Description=\"end\">\n"
              "##TessarinCommandLine.VarCal=<ID=VarCal,CommandLine=\"x\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t100\t.\tN\t<VQSR>\t.\t.\tEND=100;POSITIVE_TRAIN_SITE;VQSLOD=3.2100;culprit=QD\n"
              "chr1\t200\t.\tN\t<VQSR>\t.\t.\tEND=200;VQSLOD=-1.5000;culprit=FS\n"
              "chr1\t300\t.\tN\t<VQSR>\t.\t.\tEND=300;VQSLOD=-2.0000;culprit=FS\n"
              "chr1\t400\t.\tN\t<VQSR>\t.\t.\tEND=401;VQSLOD=5.0000;culprit=MQ\n"
              "chr1\t500\t.\tN\t<VQSR>\t.\t.\tEND=500;VQSLOD=1.0000;culprit=MQ\n");
    VCFIndexer("test").indexVcf(recal.c_str(), nullptr);
    const std::string tranches = dir.file("m.tranches");
    // The sixth field is the lowest VQSLOD of the tranche: 2.0, 0.5 and -3.0 for targets 90, 99
    // and 100. The sensitivity run further down takes its filter limits from these numbers.
    writeFile(tranches,
              "targetTruthSensitivity,x\n"
              "90.00,0,1,0,0,2.0000,VQSRTrancheSNP0.00to90.00,SNP,10,9,0.9\n"
              "99.00,0,1,0,0,0.5000,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.9\n"
              "100.00,0,1,0,0,-3.0000,VQSRTrancheSNP99.00to100.00,SNP,10,10,1\n");
    const std::string input = dir.file("in.vcf");
    // FILTER and INFO lines are mixed and out of order to exercise the header sorting, and the
    // PASS line has its own description, which the output replaces. INFO keys are also unsorted,
    // with ZZ before AA.
    writeFile(input,
              "##fileformat=VCFv4.2\n##source=test\n##contig=<ID=chr1,length=60000>\n"
              "##INFO=<ID=ZZ,Number=1,Type=Float,Description=\"z\">\n"
              "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
              "##INFO=<ID=AA,Number=1,Type=Float,Description=\"a\">\n"
              "##FILTER=<ID=LowQual,Description=\"low\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
              "chr1\t100\t.\tA\tG\t50\tPASS\tZZ=1;AA=2\n"
              "chr1\t200\t.\tA\tG\t50\tLowQual\tZZ=1;AA=2\n"
              "chr1\t300\t.\tA\tG\t50\tLowQual;q10\tZZ=1;AA=2\n"
              "chr1\t400\t.\tA\tG\t50\t.\t.\n"
              "chr1\t450\t.\tA\tAT\t50\tPASS\tAA=1\n"
              "chr1\t500\t.\tA\tG\t50\tPASS\tVQSLOD=-9\n"
              "chr1\t600\t.\tA\tA\t50\tPASS\t.\n"
              "chr1\t700\t.\tA\t.\t50\tPASS\tVQSLOD=7\n");
    VCFIndexer("test").indexVcf(input.c_str(), nullptr);
    const std::string out = dir.file("o.vcf");
    const std::string run = "-r " + data->ref + " --algo ApplyVarCal -v " + input + " ";
    ASSERT_EQ(driver(run + "--recal " + recal + " --tranches_file " + tranches +
                     " --ignore_input_filters LowQual,. " + out),
              0)
        << log;
    std::string text = readFile(out);
    // With the default cutoff 0, 3.21 passes at 100 and -1.5 adds LOW_VQSLOD at 200, where LowQual
    // is ignored. At 300, q10 is not ignored, so only the INFO order changes. At 400 the END
    // differs. At 500 the call's own VQSLOD of -9 is kept and decides the filter, not the model's
    // 1.0. Position 600 is dropped, while 700 with ALT "." stays. Keys sort by byte, so culprit
    // follows ZZ.
    EXPECT_EQ(lines(text, true), (std::vector<std::string>{
                                     "chr1\t100\t.\tA\tG\t50\tPASS\tAA=2;POSITIVE_TRAIN_SITE;VQSLOD=3.2100;ZZ=1;culprit=QD",
                                     "chr1\t200\t.\tA\tG\t50\tLowQual;LOW_VQSLOD\tAA=2;VQSLOD=-1.5000;ZZ=1;culprit=FS",
                                     "chr1\t300\t.\tA\tG\t50\tLowQual;q10\tAA=2;ZZ=1",
                                     "chr1\t400\t.\tA\tG\t50\t.\t.",
                                     "chr1\t450\t.\tA\tAT\t50\tPASS\tAA=1",
                                     "chr1\t500\t.\tA\tG\t50\tLOW_VQSLOD\tVQSLOD=-9;culprit=MQ",
                                     "chr1\t700\t.\tA\t.\t50\tPASS\tVQSLOD=7",
                                 }));
    // Header: FILTER then INFO lines sorted by ID before #CHROM, the generated PASS line, the command lines last.
    const std::vector<std::string> header = lines(text, false);
    // END and VQSLOD come from the recalibration file, the other INFO lines from the input.
    // lines() leaves the command lines out, so their place is checked separately by offset.
    std::vector<std::string> expected = {
        "##fileformat=VCFv4.2",
        "##source=test",
        "##contig=<ID=chr1,length=60000>",
        "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">",
        "##FILTER=<ID=LowQual,Description=\"low\">",
        "##FILTER=<ID=PASS,Description=\"Passed all filters\">",
        "##INFO=<ID=AA,Number=1,Type=Float,Description=\"a\">",
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"end\">",
        "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"recal\">",
        "##INFO=<ID=ZZ,Number=1,Type=Float,Description=\"z\">",
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO",
    };
    EXPECT_EQ(header, expected);
    // Offsets into the raw text prove the order. A missing line gives npos, the largest value, so
    // the absence of either command line fails one of the two comparisons.
    const size_t own = text.find("##TessarinCommandLine.ApplyVarCal=<ID=ApplyVarCal,Version=");
    EXPECT_GT(own, text.find("##TessarinCommandLine.VarCal=<ID=VarCal,CommandLine=\"x\">"));
    EXPECT_LT(own, text.find("#CHROM"));

    // Tranche mode at 99: tranches 100 and 99 are kept; the 99 one decides PASS.
    ASSERT_EQ(driver(run + "--recal " + recal + " --tranches_file " + tranches + " --sensitivity 99 " + out), 0) << log;
    text = readFile(out);
    // The bounds are the lowest scores of the 100 and 99 tranches, -3.0 and 0.5. Scores below -3.0
    // get the name with "+", and the 99 tranche needs no FILTER line because reaching it means
    // PASS.
    EXPECT_NE(text.find("##FILTER=<ID=VQSRTrancheSNP99.00to100.00,Description=\"Truth sensitivity tranche level for "
                        "SNP model at VQS Lod: -3.000000 <= x < 0.500000\">"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("##FILTER=<ID=VQSRTrancheSNP99.00to100.00+,"), std::string::npos);
    EXPECT_EQ(text.find("##FILTER=<ID=VQSRTrancheSNP90.00to99.00"), std::string::npos);
    const std::vector<std::string> recs = lines(text, true);
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(columns(recs[0])[6], "PASS");
    // Index 5 is position 500, as 600 is dropped and only 700 comes after it. Its own score of -9
    // lies below -3.0, hence the "+". At index 0, 3.21 is above 0.5 and passes.
    EXPECT_EQ(columns(recs[5])[6], "VQSRTrancheSNP99.00to100.00+");

    // Option and model errors.
    auto m = [&](const char* type, const std::string& rest = "") {
        return std::string("var_type=") + type + ",recal=" + recal + ",tranches_file=" + tranches + rest;
    };
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"ApplyVarCal", "-v", input, "--recal", recal, "--tranches_file", tranches, "--sensitivity", "99",
          "--vqslod_cutoff", "1", out},
         "Error: ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff\nError: ApplyVarCal: Failed to load vqsr "
         "model\n"},
        {{"ApplyVarCal", "-v", input, "--recal", recal, "--tranches_file", tranches, "--sensitivity", "101", out},
         "Error: ApplyVarCal: sensitivity val 101 is out of range [0.000000, 100.000000]\nError: ApplyVarCal: Failed "
         "to parse recal model\n"},
        {{"ApplyVarCal", "-v", input, "--vqsr_model", "var_type=SNP,tranches_file=" + tranches, out},
         "Error: recal_mode: Missing param recal\nError: ApplyVarCal: Failed to parse recal model \"var_type=SNP"},
        {{"ApplyVarCal", "-v", input, "--vqsr_model", "var_type=SNP,recal=,tranches_file=" + tranches, out},
         "Error: recal_mode: Missing param recal\n"},
        {{"ApplyVarCal", "-v", input, "--recal", "", "--tranches_file", tranches, out},
         "Error: ApplyVarCal: Missing param recal\n"},
        {{"ApplyVarCal", "-v", input, "--vqsr_model", m("SNP"), "--sensitivity", "99", out},
         "Error: ApplyVarCal: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
         "vqslod_cutoff] are exclusive\n"},
        {{"ApplyVarCal", "-v", input, "--vqsr_model", m("SNP"), "--vqsr_model", m("INDEL"), "--vqsr_model", m("BOTH"),
          out},
         "Error: ApplyVarCal: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP\n"},
        {{"ApplyVarCal", "-v", input, "--vqsr_model", m("SNP"), "--vqsr_model", m("snp"), out},
         "Error: ApplyVarCal: Duplicated vqsr model for var_type snp\n"},
        {{"ApplyVarCal", "-v", input, "--vqsr_model", m("SNP", ",foo=1,var_type=x"), out},
         "Error: recal_mode: Unknown param foo\nError: recal_mode: Invalid var_type value x\n"},
        {{"ApplyVarCal", "-v", input, "--recal", recal, "--tranches_file", tranches}, "ApplyVarCal: missing output file"},
        {{"ApplyVarCal", "--recal", recal, "--tranches_file", tranches, out}, "ApplyVarCal: missing input vcf file"},
    };
    for (const Case& c : cases) EXPECT_NE(construct(c.args, true).find(c.message), std::string::npos) << c.message;
    // Two models of different types both apply.
    EXPECT_EQ(construct({"ApplyVarCal", "-v", input, "--vqsr_model", m("SNP"), "--vqsr_model", m("INDEL"), out}, true),
              "");

    // Through the driver, the errors found while the models load end like option errors: status 1, no output.
    const std::string badModel = dir.file("model.tranches"), badTarget = dir.file("target.tranches");
    // Each file holds one row with a single bad field, the type MNP here and a target above 100 in
    // the next, so the message can come from that field alone.
    writeFile(badModel, "100.00,0,1,0,0,-3.0000,VQSRTrancheMNP99.00to100.00,MNP,10,10,1\n");
    writeFile(badTarget, "100.50,0,1,0,0,-3.0000,VQSRTrancheSNP99.00to100.50,SNP,10,10,1\n");
    const std::string failed = dir.file("failed.vcf.gz");
    const struct {
        std::string args;
        const char* message;
    } statusCases[] = {
        {"--recal " + recal + " --tranches_file " + tranches + " --sensitivity 99 --vqslod_cutoff 1",
         "Error: ApplyVarCal: Cannot set both --sensitivity and --vqslod_cutoff\n"},
        {"--recal " + recal + " --tranches_file " + badModel, "Unsupported model=MNP in tranche file"},
        {"--recal " + recal + " --tranches_file " + badTarget, "Invalid targetTruthSensitivity 100.500000"},
        {"--vqsr_model " + m("SNP") + " --sensitivity 99", "are exclusive"},
    };
    for (const auto& c : statusCases) {
        // Requires status 1 exactly, so a crash with another status would not count as a reported
        // error. All cases share one output path, which works because none of them may create the
        // file or its index.
        EXPECT_EQ(driver(run + c.args + " " + failed), 1) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(failed)) << c.args;
        EXPECT_FALSE(std::filesystem::exists(failed + ".tbi")) << c.args;
    }
}

}  // namespace
