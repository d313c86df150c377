// umi-model: the UMI error models of a score file's header (or of one model file), as the marking pass loads
// them.
//
//   umi-model SCORE.vcf[.gz] [--resave DIR]
//   umi-model MODEL_FILE [--resave DIR]
//       For each model: its slot (consensus_mod_N, or "file"), kind, name, dimension (and L for indels), the mu
//       factors of a branch-tree model, the base likelihood vectors of families of 1 to 5 reads showing A at
//       Q20, Q30 and Q40, and for indel models the vectors of families showing no indel, +1 and -1. With
//       --resave each model is saved again to DIR/consensus_mod_N (or DIR/model).
//   umi-model MODEL_OR_SCORE --bench SECONDS
//       calls per second of the base model's product on random groups of 2 to 50 observations (seeded).
//
// The umi_options item of the header is applied as the marking pass applies it (a duplex model needs the UMI tag).
// A file that does not load prints the loader's message and exits with status 1.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UMIErrorModel.h"
#include "algo/umi/UmiContext.h"
#include "base/Exception.h"
#include "readdata/variant/VCFHeader.h"

using namespace UMI_MODEL;

namespace {

[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "%s", message.c_str());
    if (message.empty() || message.back() != '\n') fputc('\n', stderr);
    exit(1);
}

const char* kindOf(const UMIErrorModel& m) {
    if (dynamic_cast<const UMIBaseErrorModelByBigData*>(&m)) return "UMIBaseErrorModelByBigData";
    if (dynamic_cast<const UMIIndelErrorModelByBigData*>(&m)) return "UMIIndelErrorModelByBigData";
    if (dynamic_cast<const UMIIndelErrorModel*>(&m)) return "UMIIndelErrorModel";
    return "UMIBaseErrorModel";
}

void printVector(const char* label, const double* v, int n) {
    printf("  %s", label);
    for (int i = 0; i < n; ++i) printf(" %.10g", v[i]);
    printf("\n");
}

void describe(const char* slot, const UMIErrorModel& m) {
    printf("%s kind %s name %s dim %d", slot, kindOf(m), m.name.c_str(), m.dim());
    const bool indel = dynamic_cast<const UMIIndelErrorModel*>(&m) != nullptr;
    if (indel) printf(" L %d", m.param().indel_err_cutoff);
    printf("\n");
    const std::vector<double>* mu = nullptr;
    if (auto* b = dynamic_cast<const UMIBaseErrorModelByBigData*>(&m); b && b->innerModel) mu = &b->innerModel->mu;
    if (auto* d = dynamic_cast<const UMIIndelErrorModelByBigData*>(&m); d && d->innerModel) mu = &d->innerModel->mu;
    if (mu) printVector("mu", mu->data(), (int)mu->size());
    for (int size = 1; size <= 5; ++size) {
        const ErrorModel* e = m.getErrorModel(size, 0);
        if (!e) {
            printf("  family %d: no model\n", size);
            continue;
        }
        std::vector<double> like((size_t)e->dim);
        char label[64];
        if (!indel) {
            for (int q : {20, 30, 40}) {
                std::vector<Observation> obs((size_t)size, Observation{0, (uint8_t)q});
                std::fill(like.begin(), like.end(), 1.0);
                e->apply(&obs, nullptr, like.data());
                snprintf(label, sizeof label, "base n%d Q%d", size, q);
                printVector(label, like.data(), e->dim);
            }
        } else {
            for (int v : {0, 1, -1}) {
                std::vector<Observation> obs((size_t)size, Observation{(int8_t)v, 0});
                std::fill(like.begin(), like.end(), 1.0);
                e->apply(&obs, nullptr, like.data());
                snprintf(label, sizeof label, "indel n%d v%+d", size, v);
                printVector(label, like.data(), e->dim);
            }
        }
    }
    if (auto* d = dynamic_cast<const UMIIndelErrorModelByBigData*>(&m); d && d->innerModel)
        for (size_t k = 0; k < d->innerModel->rows.size(); ++k) {
            char label[32];
            snprintf(label, sizeof label, "row %zu", k);
            printVector(label, d->innerModel->rows[k].data(), (int)d->innerModel->rows[k].size());
        }
}

// Random groups of 2-50 single observations (half of them also as pairs) through the base model for about
// `seconds`; prints the calls per second.
void bench(const UMIErrorModel& m, double seconds) {
    const ErrorModel* e = m.getErrorModel(2, 0);
    if (!e || e->dim != 4) fail("umi-model: no base model to measure");
    std::mt19937 rng(17);
    std::vector<std::vector<Observation>> groups(1000);
    std::vector<std::vector<PairObservation>> pairs(1000);
    for (size_t g = 0; g < groups.size(); ++g) {
        const int n = 2 + (int)(rng() % 49);
        for (int i = 0; i < n; ++i) {
            const int base = rng() % 20 == 0 ? (int)(rng() % 4) : 0;
            groups[g].push_back(Observation{(int8_t)base, (uint8_t)(10 + rng() % 31)});
        }
        if (g % 2)
            for (int i = 0; i < n / 4; ++i) pairs[g].push_back(PairObservation{0, 30, 0, 35});
    }
    double like[4];
    long calls = 0;
    double sink = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (size_t g = 0; g < groups.size(); ++g) {
            like[0] = like[1] = like[2] = like[3] = 1.0;
            e->apply(&groups[g], pairs[g].empty() ? nullptr : &pairs[g], like);
            sink += like[0];
        }
        calls += (long)groups.size();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    printf("branch-tree calls %ld in %.3f s: %.0f calls/s (checksum %g)\n", calls, elapsed, calls / elapsed, sink);
}

void resave(const UMIErrorModel& m, const std::string& dir, const char* file) {
    const std::string path = dir + "/" + file;
    if (!m.save(path.c_str())) fail("Failed to write model file " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: umi-model SCORE.vcf[.gz]|MODEL_FILE [--resave DIR]");
    std::string input = argv[1], dir;
    double benchSeconds = 0;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--resave") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (strcmp(argv[i], "--bench") == 0 && i + 1 < argc)
            benchSeconds = atof(argv[++i]);
        else
            fail(std::string("umi-model: unknown argument ") + argv[i]);
    }
    try {
        gzFile f = gzopen(input.c_str(), "rb");
        if (!f) fail("Cannot open file " + input);
        char buffer[65536];
        const bool vcf = gzgets(f, buffer, sizeof buffer) && strncmp(buffer, "##fileformat=", 13) == 0;
        ErrorModelParam param;
        param.indel_err_cutoff = 10;
        if (!vcf) {
            gzclose(f);
            std::unique_ptr<UMIErrorModel> m(UMIErrorModel::createFromFile(param, input.c_str()));
            if (!m) fail("Failed to load model file " + input);
            if (benchSeconds > 0) {
                bench(*m, benchSeconds);
                return 0;
            }
            describe("file", *m);
            if (!dir.empty()) resave(*m, dir, "model");
            return 0;
        }
        // The model items of the header, in order; long lines are read whole.
        VCFHeader header;
        std::map<std::string, std::string> umiOptions;
        std::string line;
        for (bool more = true; more;) {
            line.clear();
            char* got = nullptr;
            while ((got = gzgets(f, buffer, sizeof buffer))) {
                line += buffer;
                if (!line.empty() && line.back() == '\n') break;
            }
            more = got != nullptr || !line.empty();
            if (line.empty() || line[0] != '#' || line.compare(0, 2, "##") != 0) break;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.compare(0, 14, "##umi_options=") == 0) {
                // name=value pairs joined by commas, as the marking pass reads them
                std::string item;
                std::istringstream fields(line.substr(14));
                while (std::getline(fields, item, ','))
                    if (item.find('=') != std::string::npos)
                        umiOptions[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
                continue;
            }
            if (line.compare(2, 14, "consensus_mod_") != 0) continue;
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            header.addKeyValue(line.substr(2, eq - 2).c_str(), line.substr(eq + 1).c_str());
        }
        gzclose(f);
        UmiContext context(nullptr);
        context.algoName = "umi-model";
        context.tempDir = dir.empty() ? "." : dir;
        context.param.model = param;
        context.setOptions(umiOptions);
        context.loadModelsFromHeader(header);
        const UMIErrorModel* slots[4] = {context.baseModel, context.indelModel, context.duplexBaseModel,
                                         context.duplexIndelModel};
        if (benchSeconds > 0) {
            if (!context.baseModel) fail("umi-model: no base model to measure");
            bench(*context.baseModel, benchSeconds);
            return 0;
        }
        printf("consensus mode %s\n", headerHasConsensusModel(header) ? "on" : "off");
        for (int n = 0; n < 4; ++n) {
            char slot[32];
            snprintf(slot, sizeof slot, "consensus_mod_%d", n + 1);
            if (!slots[n]) {
                printf("%s none\n", slot);
                continue;
            }
            describe(slot, *slots[n]);
            if (!dir.empty()) resave(*slots[n], dir, slot);
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
