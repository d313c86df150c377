// onco_probe: the tumor/normal model library without an algo.
//   onco_probe brent KIND LO HI START MAXIT REL ABS PARAMS
//       maximises a function and prints "point value evaluations". KIND poly: PARAMS are the coefficients
//       c0,c1,... of a polynomial; KIND binom: PARAMS are k:n pairs, the function the sum of k ln x + (n-k) ln(1-x).
//       Without arguments the searches are read from stdin, one line of the eight words each.
//   onco_probe segment < rows of "contig position altCount depth"
//       segments the allele fractions and prints the segments table.
//   onco_probe cluster [THREADS] < rows of "altCount depth TLOD"
//       fits the somatic clustering model (on a pool of THREADS threads when given) and prints one line
//       "KIND weight mean" per cluster, then the metadata; the fit's wall seconds go to stderr.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/BrentOptimizer.h"
#include "algo/onco/ContaminationModel.h"
#include "algo/onco/SomaticClustering.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"

namespace {

int brentOne(int argc, char** argv);

// With its eight arguments, one search; without any, one search per line of stdin (the same eight words).
int brent(int argc, char** argv)
{
    if (argc != 2)
        return brentOne(argc, argv);
    char line[65536];
    while (fgets(line, sizeof line, stdin)) {
        std::vector<std::string> words{"onco_probe", "brent"};
        for (char* w = strtok(line, " \t\n"); w; w = strtok(nullptr, " \t\n"))
            words.push_back(w);
        if (words.size() == 2)
            continue;
        std::vector<char*> args;
        for (std::string& w : words)
            args.push_back(w.data());
        if (int rc = brentOne(static_cast<int>(args.size()), args.data()))
            return rc;
        fflush(stdout);
    }
    return 0;
}

int brentOne(int argc, char** argv)
{
    if (argc != 10) {
        fprintf(stderr, "usage: onco_probe brent poly|binom LO HI START MAXIT REL ABS PARAMS\n");
        return 2;
    }
    const std::string kind = argv[2];
    const double lo = atof(argv[3]), hi = atof(argv[4]), start = atof(argv[5]);
    BrentOptimizer optimizer(atoi(argv[6]), atof(argv[7]), atof(argv[8]));
    std::vector<double> coefficients;
    std::vector<std::pair<double, double>> counts;
    for (const std::string& p : splitKeepEmpty(argv[9], ',')) {
        if (kind == "poly") {
            coefficients.push_back(atof(p.c_str()));
        } else {
            std::vector<std::string> kn = splitKeepEmpty(p, ':');
            if (kn.size() != 2) {
                fprintf(stderr, "binom parameters are k:n pairs\n");
                return 2;
            }
            counts.emplace_back(atof(kn[0].c_str()), atof(kn[1].c_str()));
        }
    }
    if (kind != "poly" && kind != "binom") {
        fprintf(stderr, "KIND is poly or binom\n");
        return 2;
    }
    long evaluations = 0;
    auto f = [&](double x) {
        ++evaluations;
        double sum = 0;
        if (kind == "poly") {
            for (size_t i = coefficients.size(); i-- > 0;)
                sum = sum * x + coefficients[i];
        } else {
            for (const auto& [k, n] : counts)
                sum += k * std::log(x) + (n - k) * std::log(1 - x);
        }
        return sum;
    };
    auto [x, value] = optimizer.optimize(f, false, lo, hi, start);
    printf("%.17g %.17g %ld\n", x, value, evaluations);
    return 0;
}

// Rows of "contig position altCount depth" (1-based positions, contigs adjacent, positions ascending); the
// records get the population frequency 0.5. Fits the contamination model and prints its segments table.
int segment()
{
    std::vector<ContaminationModel::PileupRecord> records;
    std::vector<std::unique_ptr<std::string>> names;
    char contig[4096];
    unsigned long position;
    long alt, depth;
    while (scanf("%4095s %lu %ld %ld", contig, &position, &alt, &depth) == 4) {
        if (names.empty() || *names.back() != contig)
            names.push_back(std::make_unique<std::string>(contig));
        ContaminationModel::PileupRecord r;
        r.contig = names.back()->c_str();
        r.position = static_cast<uint32_t>(position - 1);
        r.allele_frequency = 0.5;
        r.alt_count = static_cast<int32_t>(alt);
        r.ref_count = static_cast<int32_t>(depth - alt);
        r.depth = static_cast<int32_t>(depth);
        records.push_back(r);
    }
    ContaminationModel::Contamination model(records);
    if (!records.empty())
        model.fit();
    ContaminationModel::writeSegmentsTable(stdout, model, "probe");
    return 0;
}

// Rows of "altCount depth TLOD"; one datum per row at successive positions of one contig, 1e7 callable sites.
int cluster(int argc, char** argv)
{
    const int threads = argc > 2 ? atoi(argv[2]) : 0;
    SomaticClustering model(1e7);
    long alt, depth;
    double tlod;
    unsigned long position = 0;
    while (scanf("%ld %ld %lf", &alt, &depth, &tlod) == 3)
        model.accumulateValues("probe", position++, 1, {"T"}, {depth - alt, alt}, {tlod}, {0.0}, {0.0});
    thread_coop pool;
    if (threads > 0)
        pool.start(threads);
    const auto start = std::chrono::steady_clock::now();
    model.fit({Contig("probe", 0, static_cast<uint32_t>(position + 1))}, threads > 0 ? &pool : nullptr);
    fprintf(stderr, "fit %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    pool.stop();
    static const char* kinds[] = {"background", "high", "binomial"};
    for (size_t c = 0; c < model.clusters.size(); ++c)
        printf("%s %.6f %.6f\n", kinds[std::min<size_t>(c, 2)], std::exp(model.clusters[c].logWeight),
               model.clusters[c].mean);
    model.writeMetadata(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "brent")
            return brent(argc, argv);
        if (command == "segment")
            return segment();
        if (command == "cluster")
            return cluster(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    fprintf(stderr, "usage: onco_probe brent|segment|cluster ...\n");
    return 2;
}
