// vqsr_probe: the recalibration's random generator and Gaussian mixture without an algo, for the outside checks
// (scripts/check-varcal-probe compares them with java.util.Random and scikit-learn).
//
//   vqsr_probe random SEED        call names on stdin, one per line: int, int:N, long, double, boolean, gaussian;
//                                 prints each result (doubles with %.17g)
//   vqsr_probe gmm --k K [--seed S] [--partsize P] [-t N]
//                                 tab-separated rows on stdin ("nan" for a missing value); trains one mixture with
//                                 the default parameters and prints "weight", "mu" and "sigma" lines per component
//                                 (log10 weight, mean, row-major covariance), then "lod" and each row's log10
//                                 likelihood, one per line
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/JavaUtil.h"
#include "base/thread_coop.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: vqsr_probe random SEED < calls\n"
            "       vqsr_probe gmm --k K [--seed S] [--partsize P] [-t N] < rows\n");
    return 2;
}

int randomCalls(int64_t seed) {
    JavaUtil::Random r(seed);
    std::string call;
    while (std::getline(std::cin, call)) {
        if (call.empty()) continue;
        if (call == "int") {
            printf("%d\n", r.next(32));
        } else if (call.rfind("int:", 0) == 0) {
            printf("%d\n", r.nextInt((int32_t)strtol(call.c_str() + 4, nullptr, 10)));
        } else if (call == "long") {
            printf("%lld\n", (long long)r.nextLong());
        } else if (call == "double") {
            printf("%.17g\n", r.nextDouble());
        } else if (call == "boolean") {
            printf("%s\n", r.nextBoolean() ? "true" : "false");
        } else if (call == "gaussian") {
            printf("%.17g\n", r.nextGaussian());
        } else {
            fprintf(stderr, "vqsr_probe: unknown call %s\n", call.c_str());
            return 2;
        }
    }
    return 0;
}

int gmm(int k, int64_t seed, int partsize, int threads) {
    std::vector<VariantDatum> data;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        VariantDatum d;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, '\t');) d.x.push_back(strtod(cell.c_str(), nullptr));
        d.missingBits.resize(d.x.size());
        for (size_t j = 0; j < d.x.size(); ++j) d.missingBits[j] = std::isnan(d.x[j]);
        if (!data.empty() && d.x.size() != data[0].x.size()) {
            fprintf(stderr, "vqsr_probe: rows of different widths\n");
            return 2;
        }
        data.push_back(std::move(d));
    }
    if (data.empty()) return usage();
    std::vector<Datum*> list;
    for (VariantDatum& d : data) list.push_back(&d);
    VarCalParam params;
    params.partsize = partsize;
    JavaUtil::Random random(seed);
    for (int i = 0; i < 801; ++i) random.next(32);
    std::unique_ptr<thread_coop> pool;
    if (threads > 1) {
        pool.reset(new thread_coop());
        pool->start(threads);
    }
    const int d = (int)data[0].x.size();
    GaussianMixtureModel model(k, d, params, &random);
    model.pool = pool.get();
    model.runVBEM(list);
    for (int c = 0; c < k; ++c) {
        const BayesianMultivariateGaussian* g = model.gaussians[(size_t)c];
        printf("weight\t%d\t%.17g\n", c, model.mixtureWeightLog10[(size_t)c]);
        printf("mu\t%d", c);
        for (double v : g->mu) printf("\t%.17g", v);
        printf("\nsigma\t%d", c);
        for (double v : g->sigma.data) printf("\t%.17g", v);
        printf("\n");
    }
    model.evaluateData(list, false);
    printf("lod\n");
    for (const VariantDatum& v : data) printf("%.17g\n", v.lod);
    return model.modelOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "random") {
        if (argc != 3) return usage();
        return randomCalls((int64_t)strtoll(argv[2], nullptr, 0));
    }
    if (mode != "gmm") return usage();
    int k = 0, partsize = 131072, threads = 1;
    int64_t seed = 47382911;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--k")
            k = atoi(argv[++i]);
        else if (a == "--seed")
            seed = strtoll(argv[++i], nullptr, 0);
        else if (a == "--partsize")
            partsize = atoi(argv[++i]);
        else if (a == "-t")
            threads = atoi(argv[++i]);
        else
            return usage();
    }
    if (k < 1 || partsize < 1 || threads < 1) return usage();
    try {
        return gmm(k, seed, partsize, threads);
    } catch (const std::exception& e) {
        fprintf(stderr, "vqsr_probe: %s\n", e.what());
        return 1;
    }
}
