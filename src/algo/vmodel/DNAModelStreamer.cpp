/*
 * Builds a scoring pass over one VCF stream in two stages. The constructor opens the input, reads
 * its header, loads the model against that header and writes the extended header to the output;
 * run() then hands the stream to a VariantModelStreamer with one scorer per worker. The scorers
 * share the header and the model by pointer, while each keeps its own predictor and prediction
 * buffer. The destructor closes the output, so the object must outlive run().
 */
#include "algo/vmodel/DNAModelStreamer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/vmodel/VariantModelStreamer.h"
#include "base/Exception.h"
#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/POSIXIOHandle.h"
#include "base/thread_coop.h"

namespace {

// The length test comes first because s.size() - n would wrap around for a string shorter than the
// suffix.
bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// One worker's predictor and its predictions, kept from window to window.
class PredictorScorer : public VariantModelStreamer::Scorer {
public:
    PredictorScorer(const std::string* name, const VCFHeader* header, const DNAModelApply::Model* model)
        : predictor(name, header, model) {}
    void score(const std::string& contig, uint32_t start, uint32_t end,
               const std::vector<const VCFCache::Event*>& events, ScoredLines& lines) override {
        predictor.predictAndFormat(contig, start, end, events, predictions, lines);
    }

private:
    DNAModelApply::Predictor predictor;
    std::vector<DNAModelApply::Prediction> predictions;
};

}  // namespace

DNAModelApply::Streamer::Streamer(const std::string& in, const std::string& out, const std::string& modelPath,
                                  const std::string& algoName, const std::string& commandLine)
    : name(algoName), inputName(in) {
    IOHandle* handle = nullptr;
    if (in.empty()) {
        handle = new POSIXIOHandle(0, false, false);
    } else if (in[0] == '&') {
        // The number follows the '&': "&3" gives descriptor 3, and so does "&3.gz", since strtol
        // stops at the dot.
        handle = new POSIXIOHandle((int)strtol(in.c_str() + 1, nullptr, 10), false, true);
    } else {
        handle = IOHandle::create(in.c_str(), "r");
        if (!handle) throw RuntimeError(name + ": Failed to open vcf file " + in + ": " + strerror(errno));
    }
    // Only the name decides on decompression, so the standard input, whose name is empty, is read
    // as plain text.
    if (endsWith(in, ".gz")) handle = new BGZFHandle(handle, -1, "r");
    input.reset(handle);
    if (!header.read(input.get()))
        throw RuntimeError(name + ": Failed to load vcf header: " +
                           (input->error() ? std::string(input->strerror()) : std::string("incomplete")));
    model.load(modelPath, header, name);
    // The added lines depend on the loaded model, and they must be in the header before
    // writeHeader() below.
    addHeaderLines(header, model, name, commandLine);
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.wideBins = model.gvcf ? 1 : 0;
    output.reset(new VCFWriter(name, param));
    output->open(out);
    output->writeHeader(header);
}

DNAModelApply::Streamer::~Streamer() {
    if (output) output->close();
    output.reset();
    input.reset();
}

void DNAModelApply::Streamer::run(thread_coop* pool, int slots, size_t blockSize) {
    // Without a pool there is still one scorer, as the table needs an entry for the calling
    // thread's work.
    const int workers = std::max(1, pool ? pool->thread_count() : 1);
    std::vector<std::unique_ptr<PredictorScorer>> scorers;
    std::vector<VariantModelStreamer::Scorer*> table;
    for (int i = 0; i < workers; ++i) {
        scorers.emplace_back(new PredictorScorer(&name, &header, &model));
        table.push_back(scorers.back().get());
    }
    VariantModelStreamer streamer(name);
    bool first = true;
    // The model's ploidy is the first record's, set before any window is scored.
    streamer.admit = [&](const std::string&, const VCFCache::Event& e) {
        if (first) {
            model.ploidy = recordPloidy(e, header, name);
            first = false;
        }
        return true;
    };
    VariantModelStreamer::Settings settings;
    settings.context = 1000;
    settings.slots = slots;
    settings.blockSize = blockSize;
    streamer.run(input.get(), output.get(), pool, table, settings);
}
