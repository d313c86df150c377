// lk_probe: the read-likelihood engines and genotype models without an algo, for tests and comparisons.
//
//   lk_probe phmm < reads.txt
//       one read per line: BASES BASEQ INSQ DELQ GCPQ HAP1,HAP2,... (qualities as phred+33 text); the
//       haplotypes run in the given order on the engine named by `phmm` (or the processor's best), so that
//       matrix reuse is exercised. Prints one line of %.17g log10 likelihoods per read.
//   lk_probe region -r ref.fa -i in.bam --region R --haps haps.fa [--pcr_indel_model X]
//                   [--phmm_param k=v,...] [-t N] [--chunk N] [--debug D]
//       the read-by-haplotype matrix of the reads overlapping R through calcLikelihoodChunk tasks on the task
//       pool (the first haplotype of haps.fa is the reference); one line per read: name and K values.
//   lk_probe ac < samples.txt
//       per line the ploidy, then each sample's P+1 biallelic log10 likelihoods; prints the log10 likelihood
//       of every alternative allele count computed, the MLE count and the posterior pair under a flat prior.
//   lk_probe gtindex P A < genotypes.txt
//       one genotype per line (allele indices joined by '/'); prints its index in the VCF order.
//
// Errors print a message and exit with status 1.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngines.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

[[noreturn]] void fail(const std::string& msg) {
    fprintf(stderr, "lk_probe: %s\n", msg.c_str());
    exit(1);
}

int runPhmm() {
    std::string name = PairHMM::threadEngineName();
    PairHMM::checkEngineName(name);
    std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create(name.c_str()));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string read, q[4], hapList;
        if (!(in >> read)) continue;
        if (!(in >> q[0] >> q[1] >> q[2] >> q[3] >> hapList)) fail("bad line: " + line);
        int n = (int)read.size();
        for (auto& s : q)
            if ((int)s.size() != n) fail("quality strings must be as long as the read: " + line);
        std::vector<std::string> haps;
        std::stringstream hs(hapList);
        for (std::string h; std::getline(hs, h, ',');) haps.push_back(h);
        int maxM = 1;
        for (auto& h : haps) maxM = std::max(maxM, (int)h.size());
        e->reserve(n, maxM, 0);
        for (int j = 0; j < n; ++j)
            e->setTransition(n, j, (q[0][j] - 33) & 127, (q[1][j] - 33) & 127, (q[2][j] - 33) & 127, (q[3][j] - 33) & 127);
        for (size_t h = 0; h < haps.size(); ++h) {
            double v = n == 0 || haps[h].empty() ? 0.0
                                                 : e->computeLikelihood(n, read.data(), (int)haps[h].size(),
                                                                        haps[h].data(), false);
            printf("%s%.17g", h ? "\t" : "", v);
        }
        printf("\n");
    }
    return 0;
}

std::vector<std::pair<std::string, std::string>> readFasta(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) fail("cannot open " + path + ": " + strerror(errno));
    std::vector<std::pair<std::string, std::string>> out;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) > 0) {
        std::string s(line, len);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty()) continue;
        if (s[0] == '>')
            out.push_back({s.substr(1), ""});
        else if (!out.empty())
            out.back().second += s;
    }
    free(line);
    fclose(f);
    if (out.empty()) fail(path + ": no sequences");
    return out;
}

std::map<std::string, double> parseParams(const std::string& text) {
    std::map<std::string, double> params;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ',');) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string::npos) fail("phmm_param: expected key=value, got '" + item + "'");
        char* end = nullptr;
        std::string v = item.substr(eq + 1);
        double d = strtod(v.c_str(), &end);
        if (v.empty() || *end) fail("phmm_param: '" + v + "' is not a number");
        params[item.substr(0, eq)] = d;
    }
    return params;
}

int runRegion(int argc, char** argv) {
    std::string ref, bam, region, hapsPath, pcr = "NONE", params;
    int threads = 1, chunk = 16, debug = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "-r") ref = next();
        else if (a == "-i") bam = next();
        else if (a == "--region") region = next();
        else if (a == "--haps") hapsPath = next();
        else if (a == "--pcr_indel_model") pcr = next();
        else if (a == "--phmm_param") params = next();
        else if (a == "-t") threads = std::atoi(next().c_str());
        else if (a == "--chunk") chunk = std::atoi(next().c_str());
        else if (a == "--debug") debug = std::atoi(next().c_str());
        else fail("unknown argument " + a);
    }
    if (bam.empty() || region.empty() || hapsPath.empty()) fail("region needs -i, --region and --haps");
    if (threads < 1 || chunk < 1) fail("-t and --chunk must be positive");

    // Everything the user gives is checked before any likelihood is computed.
    std::unique_ptr<PairHMM> hmm;
    int pcrIndex = PairHMM::pcrModelIndex(pcr.c_str());
    try {
        if (pcrIndex >= 0)
            hmm = std::make_unique<PairHMM>(pcrIndex);
        else
            hmm = std::make_unique<PairHMM>(pcr.c_str());  // a PCR indel model file
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (!hmm->setParams(parseParams(params))) fail("invalid phmm_param");
    auto haps = readFasta(hapsPath);

    std::string contig = region;
    long start = 1, end = -1;
    auto colon = region.rfind(':');
    if (colon != std::string::npos) {
        contig = region.substr(0, colon);
        if (sscanf(region.c_str() + colon + 1, "%ld-%ld", &start, &end) != 2) fail("bad region " + region);
    }
    std::unique_ptr<BAMHandle> in(openBamHandle(bam.c_str(), nullptr, 0));
    if (!in) fail("cannot open " + bam);
    const bam_header_t* header = in->header;
    int tid = -1;
    for (int t = 0; t < header->n_targets; ++t)
        if (contig == header->target_name[t]) tid = t;
    if (tid < 0) fail("unknown contig " + contig);
    if (end < 0) end = header->target_len[tid];

    std::list<Read*> reads;
    bam1_t* b = nullptr;
    while (in->bam_read1(b) > 0) {
        if (b->core.tid != tid || (b->core.flag & 0x4)) continue;
        auto* r = new BAMRead(b, header, 0);
        if ((long)r->pos < end && (long)r->end > start - 1)
            reads.push_back(r);
        else
            delete r;
    }
    std::vector<ReadClip> clips;
    makeReadClips((uint32_t)(start - 1), (uint32_t)end, 0, reads, clips, 0);

    std::vector<Allele> alleles;
    for (size_t h = 0; h < haps.size(); ++h)
        alleles.emplace_back(haps[h].second.data(), (int32_t)haps[h].second.size(), h == 0 ? 1u : 0u);
    size_t K = alleles.size();
    std::vector<double> out(clips.size() * K, 0.0);
    {
        thread_coop pool;
        pool.start(threads);
        std::vector<std::future<void>> done;
        for (size_t r = 0; r < clips.size(); r += chunk) {
            uint32_t last = (uint32_t)std::min(clips.size(), r + chunk);
            done.push_back(pool.submit(
                [&, r, last] { calcLikelihoodChunk(hmm.get(), clips, alleles, out.data(), (uint32_t)r, last, debug); }));
        }
        try {
            for (auto& f : done) f.get();
        } catch (const std::exception& e) {
            fail(e.what());
        }
        pool.stop();
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        printf("%s", clips[r].read->name);
        for (size_t h = 0; h < K; ++h) printf("\t%.17g", out[r * K + h]);
        printf("\n");
    }
    for (Read* r : reads) delete r;
    if (b) bam_destroy(b);
    return 0;
}

int runAc() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        int ploidy;
        if (!(in >> ploidy)) continue;
        if (ploidy < 1) fail("ploidy must be positive");
        std::vector<double> v;
        for (double x; in >> x;) v.push_back(x);
        if (v.size() % (ploidy + 1)) fail("each sample needs ploidy + 1 likelihoods: " + line);
        std::vector<GenotypeLikelihoods> gls;
        for (size_t s = 0; s < v.size(); s += ploidy + 1) {
            GenotypeLikelihoods g;
            g.ploidy = ploidy;
            g.log10Likelihoods.assign(v.begin() + s, v.begin() + s + ploidy + 1);
            gls.push_back(g);
        }
        int T = ploidy * (int)gls.size();
        std::vector<double> priors(T + 1, -std::log10(T + 1.0)), lk;
        AlleleCountResult r;
        biallelic_omniploid_compute(gls, priors, r, &lk);
        for (size_t m = 0; m < lk.size(); ++m) printf("%s%.17g", m ? "\t" : "", lk[m]);
        printf("\t|\t%d\t|\t%.17g\t%.17g\n", r.mleCounts[0], r.log10PosteriorZero, r.log10PosteriorNonZero);
    }
    return 0;
}

int runGtIndex(int argc, char** argv) {
    if (argc < 4) fail("gtindex needs P and A");
    int P = std::atoi(argv[2]), A = std::atoi(argv[3]);
    if (P < 1 || A < 1) fail("P and A must be positive");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        GenotypeIndex g(A);
        std::stringstream ss(line);
        int copies = 0;
        for (std::string a; std::getline(ss, a, '/');) {
            int allele = std::atoi(a.c_str());
            if (allele < 0 || allele >= A) fail("allele out of range: " + line);
            g.counts[allele]++;
            ++copies;
        }
        if (copies != P) fail("genotype does not have ploidy " + std::to_string(P) + ": " + line);
        g.recalc();
        printf("%d\n", g.index);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: lk_probe phmm|region|ac|gtindex ...");
    std::string mode = argv[1];
    try {
        if (mode == "phmm") return runPhmm();
        if (mode == "region") return runRegion(argc, argv);
        if (mode == "ac") return runAc();
        if (mode == "gtindex") return runGtIndex(argc, argv);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    fail("unknown mode " + mode);
}
