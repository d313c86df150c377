// Panel of normals and calling through the driver, from count tables: the panel file checked with h5py and
// numpy's pinv, a reload that keeps every matrix, calls of a gain and a loss, byte-identical repeat runs, and the
// panel errors. Plus the decomposition rules and the panel-creation filters on small matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "base/Exception.h"
#include "algo/cnv/CnvTestNoise.h"
#include "support/TestSupport.h"

using namespace cnv;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::writeFile;

namespace {

// Builds a synthetic count table for 12 normals and one test sample, then runs the driver as a
// separate process to create a panel and to call the sample against it. The end-to-end test is one
// long chain: the panel file made first feeds the reload, the numpy check, the calling, the repeat
// run and the error cases, so its steps can't be reordered freely. The fixture supplies the
// temporary directory, the inputs and the stderr text of the latest driver run. The other two
// tests skip the driver and work on matrices small enough to check by hand.
std::string driverPath() { return std::string(TESSARIN_BINARY_DIR) + "/driver"; }

using Noise = CnvTestNoise;

// The list goes straight into an import statement, so "h5py, numpy" needs both modules for exit
// status 0. Callers leave out the checks that depend on them when the result is false, so a
// machine without them still runs the rest.
bool havePython(const char* modules) {
    return runCommand(std::string("/usr/bin/python3 -c 'import ") + modules + "' 2>/dev/null") == 0;
}

// Each test gets fresh inputs, written before its body starts. Counts are the product of a
// per-target efficiency, a per-sample scale and a copy ratio, plus noise, so the truth behind the
// calls is known.
class PanelRun : public ::testing::Test {
protected:
    void SetUp() override {
        // 150 + 100 + 100 gives the 350 targets that the efficiency vector and the rawTargets
        // check rely on. chr10 comes after chr2 here but before it in name order, which lets the
        // order check below tell the two apart.
        const std::vector<std::pair<std::string, int>> contigs = {{"chr1", 150}, {"chr2", 100}, {"chr10", 100}};
        std::string fa;
        // Targets start every 1000 bases, so n x 1000 bases hold them all, and the extra 1000
        // leave room after the last one.
        for (const auto& [name, n] : contigs) fa += ">" + name + "\n" + std::string((size_t)n * 1000 + 1000, 'A') + "\n";
        writeFile(dir.file("ref.fa"), fa);
        // One generator feeds the efficiencies, then the normals, then T. An added or moved draw
        // shifts every later value, and with it the calls the test expects.
        Noise noise(5);
        // Shared by both tables: the sample must show the same target-to-target bias as the
        // normals, or the panel would have nothing in common with it to remove.
        std::vector<double> efficiency;
        for (size_t i = 0; i < 350; ++i) efficiency.push_back(0.5 + noise.uniform());
        // A generic lambda, because the two ratio functions passed below have different closure
        // types.
        auto table = [&](const std::vector<std::string>& samples, auto ratio) {
            // These header lines, down to the two spaces before the equals sign, have to match
            // what the table writer puts out, since the test compares the file beside the panel
            // with this text byte for byte.
            std::string text = "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname";
            for (const std::string& s : samples) text += "\t" + s;
            text += "\n";
            std::vector<double> scale;
            for (size_t s = 0; s < samples.size(); ++s) scale.push_back(0.8 + 0.4 * noise.uniform());
            // t runs on across contigs while i starts again at 0: the first chr2 target has i = 0
            // but t = 150.
            size_t t = 0;
            for (const auto& [name, n] : contigs)
                for (int i = 0; i < n; ++i, ++t) {
                    text += name + "\t" + std::to_string(1000 * i) + "\t" + std::to_string(1000 * i + 200) + "\t" +
                            name + "_" + std::to_string(i);
                    for (size_t s = 0; s < samples.size(); ++s) {
                        // With efficiency 1 and scale 1, a gain of 1.5 gives a mean of 450 and a
                        // noise deviation of about 21, the square root of the mean as for counted
                        // reads. The means of the normals lie between 120 and 540.
                        const double mean = 300 * efficiency[t] * scale[s] * ratio(name, i);
                        text += "\t" + std::to_string((long)std::lround(mean + std::sqrt(mean) * noise.normal()));
                    }
                    text += "\n";
                }
            return text;
        };
        std::vector<std::string> normals;
        for (int k = 1; k <= 12; ++k) normals.push_back("N" + std::to_string(k));
        writeFile(dir.file("normals.tsv"), table(normals, [](const std::string&, int) { return 1.0; }));
        // The ratio is 1.5 for 50 targets of chr1 and 0.5 for 40 targets of chr10. chr2 stays at 1
        // throughout, and both events have unchanged targets on either side, so each has two
        // breakpoints inside its contig.
        writeFile(dir.file("T.tsv"), table({"T"}, [](const std::string& c, int i) {
                      if (c == "chr1" && i >= 50 && i < 100) return 1.5;
                      if (c == "chr10" && i >= 20 && i < 60) return 0.5;
                      return 1.0;
                  }));
    }

    // Runs inside the temporary directory and sends stderr to one log file, which each run
    // overwrites. log therefore describes the latest call, and a test must look at it before it
    // calls the driver again.
    int driver(const std::string& args) {
        const std::string cmd = "cd " + dir.path() + " && " + driverPath() + " -r " + dir.file("ref.fa") + " " + args +
                                " 2>" + dir.file("log") + " >/dev/null";
        const int status = runCommand(cmd);
        log = readFile(dir.file("log"));
        return status;
    }

    testsupport::TempDir dir;
    std::string log;
};

}  // namespace

TEST_F(PanelRun, BuildsPanelAndCallsGainAndLoss) {
    const std::string pon = dir.file("pon.h5");
    ASSERT_EQ(driver("--algo CNV --coverage " + dir.file("normals.tsv") + " --create_pon " + pon), 0) << log;
    EXPECT_EQ(readFile(pon + ".targetWeights"), readFile(dir.file("normals.tsv")));

    // The panel reloads with every matrix, and a reload saved again gives back the same values.
    {
        PanelOfNormals p(pon.c_str());
        // numTargets counts the rows left after the filters, while rawTargets below still lists
        // all 350 input targets.
        EXPECT_EQ(p.numTargets, p.logNormals->nRows);
        EXPECT_EQ(p.numSamples, 12);
        EXPECT_EQ(p.rawTargets.size(), 350u);
        EXPECT_EQ(p.rawTargets[0]->start, 0u);
        EXPECT_GT(p.numEigenSamples, 0);
        p.save(dir.file("again.h5").c_str());
        PanelOfNormals q(dir.file("again.h5").c_str());
        // The raw pointers stay owned by p and q, which both live to the end of this block. Values
        // are compared for exact equality, so the file has to carry full doubles.
        for (const auto& [a, b] : {std::pair{p.logNormalsPinv.get(), q.logNormalsPinv.get()},
                                   {p.reducedPon.get(), q.reducedPon.get()},
                                   {p.reducedPonPinv.get(), q.reducedPonPinv.get()}}) {
            ASSERT_EQ(a->nRows, b->nRows);
            ASSERT_EQ(a->nCols, b->nCols);
            for (int i = 0; i < a->nRows; ++i)
                for (int j = 0; j < a->nCols; ++j) ASSERT_EQ(a->get(i, j), b->get(i, j));
        }
        EXPECT_EQ(p.targetFactors, q.targetFactors);
        EXPECT_EQ(p.targetVariances, q.targetVariances);
    }
    if (havePython("h5py, numpy")) {
        // pinv of a transposed m x n dataset is again m x n, so the script transposes the forward
        // matrix and compares the stored inverse as it is. The tolerance is relative to the
        // largest element. The last assertion shows that the file holds starts one-based and as
        // text: the target at 0 in memory reads b'1'.
        const std::string script =
            "import h5py, numpy as np, sys\n"
            "f = h5py.File(sys.argv[1], 'r')\n"
            "names = []\n"
            "f.visititems(lambda n, o: names.append(n) if isinstance(o, h5py.Dataset) else None)\n"
            "assert len(names) == 18, names\n"
            "def close(a, b):\n"
            "    assert a.shape == b.shape, (a.shape, b.shape)\n"
            "    assert np.max(np.abs(a - b)) <= 1e-9 * np.max(np.abs(b)), np.max(np.abs(a - b))\n"
            "close(np.linalg.pinv(f['log_normals/block0_values'][()].T), f['log_normals_pinv/block0_values'][()])\n"
            "close(np.linalg.pinv(f['reduced_pon/block0_values'][()].T), f['reduced_pon_pinv/block0_values'][()])\n"
            "assert f['targets/block0_values'][0, 1] == b'1', f['targets/block0_values'][0]\n"
            "print('ok')\n";
        writeFile(dir.file("check.py"), script);
        std::string out;
        EXPECT_EQ(runCommand("/usr/bin/python3 " + dir.file("check.py") + " " + pon + " 2>&1", &out), 0) << out;
    }

    // Calling: a gain on chr1 targets 50-99, a loss on chr10 targets 20-59.
    const std::string seg = dir.file("T.seg");
    const std::string call = "--algo CNV --coverage " + dir.file("T.tsv") + " --pon " + pon + " --nperm 1000 " + seg;
    ASSERT_EQ(driver(call), 0) << log;
    const std::string table = readFile(seg);
    EXPECT_EQ(table.substr(0, table.find('\n')), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
    // The low-median filter drops some targets, so a breakpoint may sit one kept target away from the truth.
    std::istringstream rows(table);
    std::string line;
    std::getline(rows, line);
    int gains = 0, losses = 0;
    std::vector<std::string> order;
    while (std::getline(rows, line)) {
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
        ASSERT_EQ(f.size(), 7u) << line;
        // Adds a contig only when it differs from the previous row's, so a contig that came back
        // later would appear twice and fail the comparison with the reference order.
        if (order.empty() || order.back() != f[1]) order.push_back(f[1]);
        const long start = std::stol(f[2]), end = std::stol(f[3]);
        if (f[6] == "+") {
            ++gains;
            EXPECT_EQ(f[1], "chr1");
            // Starts are printed one-based: target 50 begins at 50000 and prints as 50001. The end
            // is not shifted, and target 99 ends at 99000 + 200 = 99200.
            EXPECT_LE(std::labs(start - 50001), 2000) << line;
            EXPECT_EQ(end, 99200);
            // Segment_Mean is on the linear ratio scale; in log2 a gain of 1.5 would read about
            // 0.58.
            EXPECT_NEAR(std::stod(f[5]), 1.5, 0.15);
        } else if (f[6] == "-") {
            ++losses;
            EXPECT_EQ(f[1], "chr10");
            EXPECT_LE(std::labs(start - 20001), 2000) << line;
            EXPECT_EQ(end, 59200);
            EXPECT_NEAR(std::stod(f[5]), 0.5, 0.1);
        } else {
            EXPECT_EQ(f[6], "0");
        }
    }
    // Exactly one of each, so an event split into two called pieces fails even if both pieces lie
    // in the right place.
    EXPECT_EQ(gains, 1) << table;
    EXPECT_EQ(losses, 1) << table;
    EXPECT_EQ(order, (std::vector<std::string>{"chr1", "chr2", "chr10"}));
    const std::string tn = readFile(seg + ".tn.tsv");
    EXPECT_EQ(tn.substr(0, tn.find('\n')), "contig\tstart\tstop\tname\tT");
    // The normalized table also prints one-based starts, though the coverage input gave 0 for this
    // target.
    EXPECT_NE(tn.find("\nchr1\t1\t200\tchr1_0\t"), std::string::npos);

    // An outside CBS (R DNAcopy, same algorithm, other random draws) finds our breakpoints within one target.
    if (runCommand("Rscript -e 'suppressMessages(library(DNAcopy))' >/dev/null 2>&1") == 0) {
        writeFile(dir.file("cbs.R"),
                  "suppressMessages(library(DNAcopy))\n"
                  "d <- read.table(commandArgs(TRUE)[1], sep = '\\t', skip = 1)\nset.seed(1)\n"
                  "s <- segment(CNA(d[[5]], d[[1]], d[[2]], data.type = 'logratio'), alpha = 0.01, nperm = 10000, "
                  "min.width = 2, verbose = 0)\ncat(s$output$num.mark, sep = ' ')\ncat('\\n')\n"
                  "cat(as.character(s$output$chrom), sep = ' ')\n");
        std::string out;
        ASSERT_EQ(runCommand("Rscript " + dir.file("cbs.R") + " " + seg + ".tn.tsv", &out), 0) << out;
        // (contig, first probe within the contig) of every segment after a contig's first; DNAcopy lists its
        // contigs in name order, we in reference order
        auto starts = [](const std::vector<std::pair<std::string, int>>& segments) {
            std::set<std::pair<std::string, int>> out;
            int at = 0;
            std::string last;
            for (const auto& [contig, n] : segments) {
                if (contig != last) at = 0;
                else out.emplace(contig, at);
                at += n;
                last = contig;
            }
            return out;
        };
        std::istringstream o(out);
        std::string counts, names;
        // The R script prints probe counts on the first line and contig names on the second, in
        // the same segment order, so the two are read in step.
        std::getline(o, counts);
        std::getline(o, names);
        std::istringstream cs(counts), ns(names);
        std::vector<std::pair<std::string, int>> theirs, mine;
        for (int n; cs >> n;) {
            std::string c;
            ns >> c;
            theirs.emplace_back(c, n);
        }
        std::istringstream t(table);
        std::getline(t, line);
        while (std::getline(t, line)) {
            std::vector<std::string> f;
            std::istringstream fs(line);
            for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
            mine.emplace_back(f[1], std::stoi(f[4]));
        }
        const auto a = starts(mine), b = starts(theirs);
        ASSERT_FALSE(a.empty());
        // The comparison goes one way: each of our breakpoints needs a partner, but further ones
        // from DNAcopy are accepted.
        for (const auto& [c, k] : a)
            EXPECT_TRUE(b.count({c, k - 1}) || b.count({c, k}) || b.count({c, k + 1})) << c << " " << k << "\n" << out;
    }

    // The same bytes on a second run and with other thread counts.
    ASSERT_EQ(driver("-t 3 " + call), 0) << log;
    EXPECT_EQ(readFile(seg), table);
    EXPECT_EQ(readFile(seg + ".tn.tsv"), tn);

    // Panel errors: a panel without /reduced_pon_pinv; target with pon; a missing panel file.
    if (havePython("h5py")) {
        const std::string broken = dir.file("broken.h5");
        // The damage is done to a copy because the intact panel is read again at the end of the
        // test.
        std::filesystem::copy_file(pon, broken);
        ASSERT_EQ(runCommand("/usr/bin/python3 -c \"import h5py; f = h5py.File('" + broken +
                             "', 'a'); del f['reduced_pon_pinv/block0_values']\""),
                  0);
        // The earlier runs left this file behind; it has to go before its absence can show that
        // the failing run wrote no output.
        std::filesystem::remove(seg);
        EXPECT_EQ(driver("--algo CNV --coverage " + dir.file("T.tsv") + " --pon " + broken + " " + seg), 255);
        EXPECT_NE(log.find("Dataset at /reduced_pon_pinv/block0_values is not found.\nFailed to load inverse of reduced "
                           "target count matrix from Panel of Normals input file."),
                  std::string::npos)
            << log;
        EXPECT_FALSE(std::filesystem::exists(seg));
    }
    EXPECT_EQ(driver("--algo CNV --coverage " + dir.file("T.tsv") + " --pon " + dir.file("none.h5") + " " + seg), 255);
    EXPECT_FALSE(std::filesystem::exists(seg));

    // A failed build leaves the old panel in place: too few samples after the filters.
    const std::string before = readFile(pon);
    EXPECT_NE(driver("--algo CNV --coverage " + dir.file("normals.tsv") + " --create_pon --max_zero_sample_percentile 0 "
                     "--outlier_median_sample_percentile 49 " + pon),
              0);
    EXPECT_EQ(readFile(pon), before);
}

TEST(CnvPanel, DecompositionRules) {
    // 3 x 2 of rank 2: the pseudo-inverse times the matrix is the identity.
    double a[] = {1, 2, 3, 4, 5, 7};  // column-major
    svdMatrix svd(3, 2);
    ASSERT_TRUE(svd.decompose(a, 'S', 'S', true));
    EXPECT_EQ(a[5], 7);  // input kept
    svd.calcInverse();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            double sum = 0;
            // inverse is 2 x 3 and column-major, so its row i, column q lies at i + q * 2, while a
            // has three rows and steps by 3.
            for (int q = 0; q < 3; ++q) sum += svd.inverse[i + q * 2] * a[q + j * 3];
            EXPECT_NEAR(sum, i == j ? 1 : 0, 1e-12);
        }
    // The same matrix was accepted above, so the refusal comes from the job letters, and it is a
    // false result instead of an exception.
    EXPECT_FALSE(svd.decompose(a, 'A', 'S', true));

    // Rank rule: values 10, 5, 1, 0.5 (mean 4.125) keep 2; a request beyond k is cut to k.
    svdMatrix r(4, 4);
    // The singular values are set by hand, so the rank rule is tested without a decomposition.
    // Both -1 and 0 ask for the automatic rank, which keeps the values above the mean.
    r.s.reset(new double[4]{10, 5, 1, 0.5});
    r.u.reset(new double[16]());
    for (int requested : {-1, 0}) {
        r.calcLowRank(requested);
        EXPECT_EQ(r.rank, 2);
    }
    r.calcLowRank(20);
    EXPECT_EQ(r.rank, 4);

    // A zero matrix cannot make a panel.
    TargetWeightMatrix zero(5, 3);
    // The largest singular value of a zero matrix is 0, which fails the 1e-9 condition quoted in
    // the message. The delete frees the result should the call return one.
    EXPECT_NE(testsupport::errorOf([&] { delete zero.svd(-1); }).find("success && fabs(svd.s[0]) > 1e-9"),
              std::string::npos);
}

TEST(CnvPanel, CreationFilters) {
    // Rounding to four significant digits below 1, three decimals above; targets below the 25th percentile go.
    std::deque<IntervalList::Target> store;
    std::vector<const IntervalList::Target*> targets;
    for (int i = 0; i < 4; ++i) {
        IntervalList::Target t;
        t.contig = "chr1";
        t.name = "t" + std::to_string(i);
        store.push_back(t);
        targets.push_back(&store.back());
    }
    TargetWeightMatrix w(4, 3);
    w.targets = targets;
    const double v[4][3] = {{0.000123456, 0.000123456, 0.000123456}, {2.34567, 2.34567, 2.34567}, {1, 1, 1}, {3, 3, 3}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) w.set(i, j, v[i][j]);
    // The row medians are 0.0001235, 2.346, 1 and 3. Their 25th percentile is about 0.25, so just
    // the first target goes and t1 moves up to row 0.
    const std::vector<double> factors = removeLowMedianTargets(&w, 25);
    ASSERT_EQ(w.nRows, 3);
    EXPECT_EQ(w.targets[0]->name, "t1");
    EXPECT_DOUBLE_EQ(factors[0], 2.346);
    // Exactly 1 because the cells are rounded too: 2.346 / 2.346, where the raw 2.34567 would
    // leave a remainder.
    EXPECT_EQ(w.get(0, 0), 1);
    TargetWeightMatrix small(1, 1);
    small.set(0, 0, 0.000123456);
    // At percentile 0 the limit is the lowest median itself, and no row lies below it, so the
    // single row stays.
    removeLowMedianTargets(&small, 0);
    EXPECT_DOUBLE_EQ(small.rowMedians[0], 0.0001235);

    // Imputation of zeros by the row's non-zero median, then log2 ratios centred at 0.
    TargetWeightMatrix m(6, 4);
    std::vector<const char*> names = {"a", "b", "c", "d"};
    m.sampleNames = names;
    const double rows[6][4] = {{0, 0.5, 1, 2}, {1, 1, 1, 1}, {2, 2, 2, 2}, {1, 1.1, 0.9, 1}, {3, 3, 3, 3}, {1, 1, 1, 1}};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j) m.set(i, j, rows[i][j]);
    m.filterAndNormalize(100, 100, 0, 0);
    EXPECT_EQ(m.nCols, 4);
    EXPECT_EQ(m.nRows, 6);
    // Row 0 became (1, 0.5, 1, 2) before the log2; the column medians of the result have median 0.
    m.calcMedians("column");
    // A copy, because the median call sorts in place and would otherwise put the matrix's own
    // column medians out of order.
    std::vector<double> medians = m.colMedians;
    EXPECT_NEAR(median(medians.data(), 4, true), 0, 1e-12);
    // Taking the difference within one column cancels the column's scaling and the final centring,
    // which leaves just the imputed value to compare.
    EXPECT_NEAR(m.get(0, 0) - m.get(1, 0), 0, 1e-12);  // imputed 1 equals row 1's 1 in the same column

    // Zero-rich samples: maxZeros = ceil(6 x 20 / 100) = 2; a sample with 3 zeros goes, one with 2 stays.
    TargetWeightMatrix z(6, 4);
    z.sampleNames = names;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j) z.set(i, j, (j == 1 && i < 3) || (j == 2 && i < 2) ? 0 : 1 + 0.1 * i);
    z.filterAndNormalize(20, 100, 0, 0);
    EXPECT_EQ(z.nCols, 3);
    // With b gone, c moves from column 2 to column 1, so the names must be removed along with the
    // columns.
    EXPECT_STREQ(z.sampleNames[1], "c");
}
