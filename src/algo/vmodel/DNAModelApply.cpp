/*
 * Scores VCF records with two boosted-tree models, one for SNPs and one for INDELs, and writes
 * them back with the scores put in. In traversal, setUp loads the model bundle, takes the ploidy
 * from the first record and writes the output header; the engines then gather adjacent steps into
 * batches, and merge joins their piece files into the output. A batch passes through predict
 * (parse, encode, run the boosters, merge rows) and formatRecords (turn the predictions into text
 * lines). The model must be loaded and its ploidy set before an engine is created or a record is
 * scored, because predictors copy the booster pointers on construction and check records against
 * that ploidy. Without traversal, setUp hands the whole job to a Streamer.
 */
#include "algo/vmodel/DNAModelApply.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "algo/OptionTable.h"
#include "algo/vmodel/DNAModelStreamer.h"
#include "algo/vmodel/Gbdt.h"
#include "algo/vmodel/VariantGetter.h"
#include "algo/vmodel/VariantModelLineWriter.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "base/io/IOHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"
#include "readdata/variant/VariantContext.h"

using json = nlohmann::json;

namespace {

// Probabilities the boosters return per row; predict refuses a result whose size is not rows times
// this.
constexpr int kClasses = 4;

// Ties go to the lower index because the comparison is strict: {0.4, 0.4, 0.2} gives 0, so
// reference wins an equal split with a variant genotype. Needs n of at least 1, since v[0] is
// taken as the first candidate.
int largest(const double* v, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// "%.3g" of v (as printf gives it).
void appendGeneral3(std::string& out, double v) {
    // Three significant digits with sign and exponent, such as -1.23e-308, stay far below 64
    // characters, so the conversion cannot run out of room.
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 3);
    out.append(text, r.ptr);
}

}  // namespace

// Members are filled while the bundle is being checked, so an exception leaves the model half
// filled. Call it on a fresh Model: the model texts and params are not cleared first, and a key
// absent from the bundle would leave the old value in place.
void DNAModelApply::Model::load(const std::string& path, const VCFHeader& header, const std::string& name) {
    std::string headerText, text;
    if (!readModelFile(path, headerText, text)) throw RuntimeError(name + ": Failed to load model file " + path);
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        throw RuntimeError(name + ": The model file " + path + " is corrupted, " + e.what());
    }
    // contains() is false on JSON that is not an object, so a bundle holding just an array or a
    // number is also reported as missing parameters.
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
        if (!j.contains(key))
            throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
    // One of the two model texts is enough. Records of the other type then get no matrix row and
    // keep a prediction count of 0.
    if (!j.contains("SNP_model") && !j.contains("INDEL_model"))
        throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
    if (!j.is_object()) j.get<std::map<std::string, json>>();  // the library's type error

    modelId = j["model_ID"].get<std::string>();
    // A bundle with an empty identifier skips the comparison with the header and fits any VCF.
    if (!modelId.empty()) {
        size_t cursor = 0;
        const char* id = header.findKeyValue("TessarinModelID", cursor);
        if (!id)
            throw InvalidArgument(name + ": The Germvane output VCF does not contain a model ID. Please include the "
                                         "model file when running Germvane.");
        if (modelId != id) throw InvalidArgument(name + ": The Model ID does not match. Please check your VCF input.");
    }
    if (j.contains("SNP_model")) snpModel = j["SNP_model"].get<std::string>();
    if (j.contains("INDEL_model")) indelModel = j["INDEL_model"].get<std::string>();
    const std::vector<std::string> snpNames = j.contains("SNP_features")
                                                  ? j["SNP_features"].get<std::vector<std::string>>()
                                                  : DNAModelData::defaultSnpFeatures();
    const std::vector<std::string> indelNames = j.contains("INDEL_features")
                                                    ? j["INDEL_features"].get<std::vector<std::string>>()
                                                    : DNAModelData::defaultIndelFeatures();
    modelVersion = 0;
    if (j.contains("model_version")) {
        const json& v = j["model_version"];
        if (!v.is_number()) v.get<double>();  // the library's type error
        // A negative integer wraps to a huge unsigned value here, so -1 is refused by the limit
        // check below.
        const uint64_t version = v.get<uint64_t>();
        if (version > kMaxModelVersion) {
            char text[32];
            snprintf(text, sizeof text, "%lu", (unsigned long)version);
            throw RuntimeError(name + ": The model file " + path + " version " + text + " is not supported");
        }
        modelVersion = version;
    }
    if (j.contains("model_params")) {
        const json& p = j["model_params"];
        if (!p.is_null()) {
            if (!p.is_object()) p.get<std::map<std::string, std::string>>();  // the library's type error
            // A null value adds no entry to params, while a number or other non-string value
            // raises the library's type error.
            for (const auto& [key, value] : p.items())
                if (!value.is_null()) params[key] = value.get<std::string>();
        }
    }
    // A bundle without model_version has version 0 and falls under this rule too. The names tested
    // may be the default INDEL list. It has to come before configure, which receives the changed
    // params.
    if (modelVersion <= 20220111)
        for (const std::string& n : indelNames)
            if (n == "RPA_0") params["mirror"] = "1";
    data.configure(modelVersion, params, snpNames, indelNames);

    // A model text that does not load is refused here: scoring without it would pass every record unscored.
    snpBooster.reset();
    indelBooster.reset();
    for (const auto& [type, modelText] : {std::pair<const char*, const std::string*>{"SNP", &snpModel},
                                          std::pair<const char*, const std::string*>{"INDEL", &indelModel}}) {
        // An empty text leaves its booster null, and predict relies on that null to leave out
        // records of the type.
        if (modelText->empty()) continue;
        std::unique_ptr<GbdtBooster> booster;
        int iterations = 0;
        if (GbdtBooster::loadModelFromString(*modelText, &iterations, &booster) != 0)
            throw InvalidArgument(name + ": The model file " + path + " is invalid, its " + type +
                                  " model cannot be loaded (" + gbdtLastError() + ")");
        (modelText == &snpModel ? snpBooster : indelBooster) = std::move(booster);
    }

    const char *number, *type, *description;
    hasDb = header.getInfoDef("DB", &number, &type, &description) ? 1 : 0;
    ploidy = 0;
    gvcf = 0;
    size_t cursor = 0;
    // gVCF mode needs both signs in the header: the NON_REF ALT item and an entry whose text
    // begins with GVCFBlock. With only the first, gvcf stays 0 and the output gets ML_PROB and
    // MLrejected instead of ML.
    if (const_cast<VCFHeader&>(header).findItem("ALT", "NON_REF", cursor)) {
        size_t line = 0;
        while (const char* text = header.findKeyValue(nullptr, line))
            if (strncmp(text, "GVCFBlock", 9) == 0) {
                gvcf = 1;
                break;
            }
    }

    debugLevel = 0;
    debugRegions.clear();
    // The variable holds comma-separated regions, optionally followed by # and a level: "chr1,*#2"
    // gives the pieces "chr1" and "*" with level 2, and without # the level is 1. A # with no
    // digits after it gives level 0, which turns the debug marks off in predict.
    if (const char* env = getenv("dbgloc")) {
        debugText = env;
        debugLevel = 1;
        const size_t hash = debugText.find('#');
        if (hash != std::string::npos) {
            debugLevel = (int32_t)strtol(debugText.c_str() + hash + 1, nullptr, 10);
            debugText.resize(hash);
        }
        debugText.push_back(0);
        // The text is cut in place by writing zeros over the commas, and a "*" region keeps a
        // pointer into it. debugText must therefore stay unchanged as long as debugRegions is in
        // use, and a copied Model would still point into the first one's text.
        char* p = debugText.data();
        for (;;) {
            char* comma = strchr(p, ',');
            if (comma) *comma = 0;
            // A piece that does not parse as a region is passed over and the rest are still read.
            RegionSpec region;
            if (strcmp(p, "*") == 0) {
                region.contig = p;
                region.end = RegionSpec::WHOLE_CONTIG_END;
                debugRegions.push_back(region);
            } else if (RegionSpec::parse(region, p)) {
                debugRegions.push_back(region);
            }
            if (!comma) break;
            p = comma + 1;
        }
    }
}

// The working space of a predictor, kept from window to window so that scoring a window allocates nothing once
// it has grown.
struct DNAModelApply::Predictor::Scratch {
    VariantContext sites;  // the lazy getter's context (sites columns only)
    VariantGetter::Fields fields;
    std::vector<DNAModelData::Record> records;
    // input holds one encoded row at a time, result the probabilities of all rows of one booster
    // call.
    std::vector<double> input, result;
    // Row-major model input, index 0 for SNP and 1 for INDEL. Row i of matrix[t] belongs to the
    // prediction out[rows[t][i]], so the two arrays must grow together.
    std::vector<double> matrix[2];
    std::vector<size_t> rows[2];
    ScoredLineWriter writer{ScoredLineWriter::kGetter};
    std::string ml;
};

// Keeps the three pointers without owning them, so name, header and model must outlive the
// predictor. The samples are handed to the line writer once, here, so the header must already have
// been read.
DNAModelApply::Predictor::Predictor(const std::string* name, const VCFHeader* header, const Model* model)
    : name(name),
      header(header),
      model(model),
      snp(model->snpBooster),
      indel(model->indelBooster),
      scratch(new Scratch{}) {
    scratch->writer.setSamples(header->samples);
    // A model filled in without load() gets boosters of its own.
    int iterations = 0;
    std::unique_ptr<GbdtBooster> loaded;
    if (!snp && !model->snpModel.empty() &&
        GbdtBooster::loadModelFromString(model->snpModel, &iterations, &loaded) == 0)
        snp = std::move(loaded);
    if (!indel && !model->indelModel.empty() &&
        GbdtBooster::loadModelFromString(model->indelModel, &iterations, &loaded) == 0)
        indel = std::move(loaded);
}

// Defined here because the unique_ptr needs the complete Scratch type to delete it, and the header
// only declares that type.
DNAModelApply::Predictor::~Predictor() = default;

// Folds the four class probabilities of a row into genotype slots. The first row of a prediction
// (count 0) describes the record as it stands, the second its mirror, in which the two ALT alleles
// trade places. Diploid slots are 0/0, 0/1, 1/1, 0/2, 1/2, 2/2 in terms of alt1 and alt2; haploid
// slots are reference, alt1, alt2, and c[3] is not used there.
void DNAModelApply::Predictor::mergePredictions(Prediction& q, const double* c, uint32_t ploidy) {
    if (ploidy == 1) {
        if (q.count == 0) {
            q.p[0] = c[0], q.p[1] = c[1], q.p[2] = c[2];
        } else {
            // Classes 1 and 2 are crossed to undo the mirror. First row {0.2, 0.7, 0.1} and mirror
            // {0.4, 0.1, 0.5} give {0.3, 0.6, 0.1}, so best is 1. Halving is a true mean only for
            // two rows, which is the most predict makes for one record.
            q.p[0] = (q.p[0] + c[0]) / 2, q.p[1] = (q.p[1] + c[2]) / 2, q.p[2] = (q.p[2] + c[1]) / 2;
        }
        q.best = (int16_t)largest(q.p, 3);
    } else if (q.count == 0) {
        // Class 3 goes to slot 4 (1/2). Slots 3 and 5 (0/2 and 2/2) stay 0, as the unmirrored row
        // has no class for them.
        const double p[6] = {c[0], c[1], c[2], 0, c[3], 0};
        std::copy(p, p + 6, q.p);
        q.best = (int16_t)largest(q.p, 6);
    } else {
        // Seen from the mirror, class 1 means 0/2 and class 2 means 2/2, hence slots 3 and 5;
        // class 3 is 1/2 either way.
        const double n[6] = {c[0], 0, 0, c[1], c[3], c[2]};
        const int u = largest(n, 6);
        // The rows are not averaged for diploids; one of them wins. If the first favoured
        // reference, a mirror that favours a variant replaces it. If both favour reference, the
        // result becomes a certain 0/0, so a plain VCF reports 1. If the first favoured a variant,
        // the mirror replaces it only when it favours a variant too and has the lower reference
        // probability: 0.3 against 0.1 takes the mirror.
        if (q.best == 0) {
            if (u != 0) {
                std::copy(n, n + 6, q.p);
                q.best = (int16_t)u;
            } else {
                const double one[6] = {1, 0, 0, 0, 0, 0};
                std::copy(one, one + 6, q.p);
            }
        } else if (u != 0 && q.p[0] > c[0]) {
            std::copy(n, n + 6, q.p);
            q.best = (int16_t)u;
        }
    }
    // formatRecords reads this count: 0 means not scored, 1 one row, 2 a row and its mirror.
    ++q.count;
}

void DNAModelApply::Predictor::predictAndFormat(const std::string& contig, uint32_t start, uint32_t end,
                                                const std::vector<const VCFCache::Event*>& events,
                                                std::vector<Prediction>& out, Formatted& lines) const {
    // predict appends, and its predictions index into the events passed with it, so results of an
    // earlier window must be gone before formatting.
    out.clear();
    predict(contig, start, end, events, out);
    formatRecords(events, out, lines);
}

// Works in three stages: parse the window's records with their context, encode one or two rows per
// record, then call one booster per variant type and merge the rows. Events outside [start, end)
// are parsed only to feed the neighbour features and get no prediction.
void DNAModelApply::Predictor::predict(const std::string& contig, uint32_t start, uint32_t end,
                                       const std::vector<const VCFCache::Event*>& events,
                                       std::vector<Prediction>& out) const {
    // Predictions already in out belong to earlier calls and must not be encoded again, as their
    // alleles field no longer holds a record index.
    const size_t first = out.size();
    Scratch& w = *scratch;
    std::vector<DNAModelData::Record>& records = w.records;
    records.clear();
    {
        ScopedTimer timer(getTimer("collect_data"));
        for (size_t i = 0; i < events.size(); ++i) {
            const VCFCache::Event& e = *events[i];
            // The 64-bit sum cannot wrap. With start 5000 a record at 4000 is kept as context and
            // one at 3999 is skipped. There is no such cut after end, so the caller limits the
            // context on that side.
            if ((int64_t)e.pos + 1000 < (int64_t)start) continue;
            // The lazy getter reads the values from the line: no INFO or FORMAT lists are built.
            const VariantGetter g(e, *header, w.sites, w.fields);
            DNAModelData::Record& r = records.emplace_back();
            DNAModelData::parseRecord(g, *header, r);
            // Context records are checked as well, so a record of another ploidy stops the run
            // even when it lies outside the window.
            if ((uint32_t)r.ploidy != model->ploidy) {
                char at[32];
                snprintf(at, sizeof at, "%u", (unsigned)(e.pos + 1));
                throw RuntimeError(*name + ": Inconsistent ploidy at " + contig + ":" + at);
            }
            // Only the start position decides, so a long record that crosses a window border is
            // scored in just one of two adjoining windows.
            if (e.pos >= (int64_t)start && e.pos < (int64_t)end) {
                Prediction q;
                q.event = (int32_t)i;
                // The index stays valid because only the last record is ever removed from the
                // list. A record of negative type is about to be removed and gets -1, which keeps
                // it out of the encoding stage with count 0.
                q.alleles = r.type < 0 ? -1 : (int32_t)records.size() - 1;
                if (model->debugLevel > 0)
                    for (const RegionSpec& d : model->debugRegions)
                        if (strcmp(d.contig, "*") == 0 ||
                            (contig == d.contig && d.start < (uint32_t)e.end && d.end > (uint32_t)e.pos)) {
                            q.flags |= Prediction::kDebug;
                            break;
                        }
                out.push_back(q);
            }
            if (r.type < 0) records.pop_back();
        }
        // Both run on the complete list, before any row is encoded, and no longer see the records
        // of negative type.
        DNAModelData::setDbPresent(records, (int32_t)model->hasDb);
        DNAModelData::addNeighborFeatures(records);
    }

    std::vector<double>* matrix = w.matrix;
    std::vector<size_t>* rows = w.rows;
    for (int type = 0; type < 2; ++type) {
        matrix[type].clear();
        rows[type].clear();
    }
    {
        ScopedTimer timer(getTimer("encode_data"));
        std::vector<double>& input = w.input;
        double full[DNAModelData::kFeatureCount];
        for (size_t k = first; k < out.size(); ++k) {
            Prediction& q = out[k];
            if (q.alleles < 0) continue;
            DNAModelData::Record& r = records[(size_t)q.alleles];
            // From here on alleles holds the two ALT numbers: 1 and 2 become 0x00010002. They must
            // be taken before mirrorRecord, since the slots used in mergePredictions refer to the
            // order of the first pass.
            q.alleles = (r.alt1 << 16) | r.alt2;
            for (int pass = 0; pass < 2; ++pass) {
                // A type whose booster is null gives -1, so the record gets no row and stays
                // unscored.
                const int type = r.type == 0 && snp ? 0 : r.type == 1 && indel ? 1 : -1;
                if (type >= 0) {
                    model->data.encodeRecord(r);
                    model->data.modelInput(r, input);
                    matrix[type].insert(matrix[type].end(), input.begin(), input.end());
                    // A mirrored record stores the same k again after its first row.
                    // mergePredictions tells the two apart by arrival order alone, so this order
                    // must be kept through the prediction loop.
                    rows[type].push_back(k);
                }
                if (q.flags & Prediction::kDebug) {
                    // The features are printed even for a marked record that no booster will
                    // score.
                    DNAModelData::fullRow(r, full);
                    std::ostringstream text;
                    text << r.label;
                    for (const DNAModelData::Column& c : model->data.columns(r))
                        text << "," << *c.name << "=" << full[c.index];
                    fprintf(stderr, "Event %d/%d %s:%d %d/%d %s\n", q.event, pass, contig.c_str(), (int)r.pos + 1,
                            r.alt1, r.alt2, text.str().c_str());
                }
                if (pass == 0 && !model->data.mirrorRecord(r)) break;
            }
        }
    }

    ScopedTimer timer(getTimer("predict"));
    // A null pointer here is not used: rows exist for a type only if its booster was present
    // during encoding.
    GbdtBooster* boosters[2] = {snp.get(), indel.get()};
    std::vector<double>& result = w.result;
    for (int type = 0; type < 2; ++type) {
        const size_t n = rows[type].size();
        if (n == 0) continue;
        // All rows of a type must have the same width for this division: 120 values in 3 rows make
        // 40 columns.
        const int32_t cols = (int32_t)(matrix[type].size() / n);
        // A failed prediction ends the run: all-zero probabilities would reject every record of the window.
        if (boosters[type]->predictForMat(matrix[type].data(), (int32_t)n, cols, 1, &result) != 0 ||
            result.size() != n * kClasses)
            throw RuntimeError(*name + ": Failed to predict with the " + (type == 0 ? "SNP" : "INDEL") + " model: " +
                               gbdtLastError());
        for (size_t i = 0; i < n; ++i) {
            Prediction& q = out[rows[type][i]];
            const double* c = &result[i * kClasses];
            if (q.flags & Prediction::kDebug)
                fprintf(stderr, "Pred %d/%d %f,%f,%f,%f\n", q.event, q.count, c[0], c[1], c[2], c[3]);
            mergePredictions(q, c, model->ploidy);
        }
    }
}

void DNAModelApply::Predictor::writeRecords(VCFWriter* writer, const std::vector<const VCFCache::Event*>& events,
                                            const std::vector<Prediction>& predictions) const {
    Formatted lines;
    formatRecords(events, predictions, lines);
    writeFormatted(writer, lines);
}

void DNAModelApply::Predictor::writeFormatted(VCFWriter* writer, const Formatted& lines) {
    writeScoredLines(writer, lines);
}

// Starts from empty lines and adds one text line, one line end and one span per prediction, so the
// three stay parallel. The events must be the same list that predict was given.
void DNAModelApply::Predictor::formatRecords(const std::vector<const VCFCache::Event*>& events,
                                             const std::vector<Prediction>& predictions, Formatted& lines) const {
    ScopedTimer timer(getTimer("write_vcf"));
    Scratch& w = *scratch;
    ScoredLineWriter& writer = w.writer;
    lines.text.clear();
    lines.lineEnds.clear();
    lines.spans.clear();
    const bool diploid = model->ploidy != 1;
    for (const Prediction& q : predictions) {
        const VCFCache::Event& e = *events[(size_t)q.event];
        writer.read(e);
        const int n = writer.altCount() + 1;
        // An unscored record may still hold -1 here, which unpacks to 65535 twice; its count of 0
        // keeps these values out of the output.
        const int a1 = (q.alleles >> 16) & 0xffff, a2 = q.alleles & 0xffff;
        const int allele[3] = {0, a1, a2};
        int best = q.best;
        ScoredLineWriter::Edits edits;
        char gt[32] = "";
        // Turns best into allele numbers: with ALTs 1 and 2, best 4 gives "1/2". An allele the
        // record does not have leaves edits.gt unset. best must not be negative, as it indexes the
        // tables, and the callers see to that.
        auto setGt = [&]() {
            if (!diploid) {
                if (allele[best] < n) snprintf(gt, sizeof gt, "%d", allele[best]);
            } else {
                // Same order as the slots filled by mergePredictions; change one and the other
                // must follow.
                static const int pairs[6][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}};
                const int x = allele[pairs[best][0]], y = allele[pairs[best][1]];
                if (x < n && y < n) snprintf(gt, sizeof gt, "%d/%d", x, y);
            }
            if (gt[0]) edits.gt = gt;
        };
        // A gVCF record without a score meets neither this branch nor the next and is written with
        // no edits.
        if (q.count > 0 && model->gvcf) {
            // Number of genotypes for n alleles: with n = 3, six for diploid and three for
            // haploid.
            const int slots = diploid ? n * (n + 1) / 2 : n;
            double values[6];
            int at[6];
            int set = 0;
            // Drops probabilities of genotypes the record cannot have. With one ALT (n = 2, three
            // slots) and a2 = 2, genotype 0/2 has index 3 and is left out.
            auto put = [&](int index, double v) {
                if (index < slots) values[set] = v, at[set++] = index;
            };
            if (!diploid) {
                put(0, q.p[0]), put(a1, q.p[1]), put(a2, q.p[2]);
            } else {
                // Index of genotype x/y in the VCF order, for x not above y: 1/2 gives 2 * 3 / 2 +
                // 1 = 4.
                auto slot = [](int x, int y) { return y * (y + 1) / 2 + x; };
                put(0, q.p[0]), put(slot(0, a1), q.p[1]), put(slot(a1, a1), q.p[2]);
                put(slot(0, a2), q.p[3]), put(slot(a1, a2), q.p[4]), put(slot(a2, a2), q.p[5]);
            }
            // Every slot is 0 but those given a probability (a later one wins).
            std::string& ml = w.ml;
            ml.clear();
            for (int i = 0; i < slots; ++i) {
                double v = 0;
                for (int k = 0; k < set; ++k)
                    if (at[k] == i) v = values[k];
                if (i) ml += ',';
                // Rounds to thousandths first, so 0.12345 is written as 0.123 and 0.0004 as 0, and
                // small values do not appear in exponent form.
                appendGeneral3(ml, std::round(1000 * v) * 0.001);
            }
            edits.ml = ml;
            // Reference is also written when both alleles are numbered one past the record's last
            // allele.
            if ((a1 == n && a2 == n) || best == 0)
                edits.gt = diploid ? "0/0" : "0";
            else
                setGt();
        } else if (!model->gvcf) {
            // A plain VCF reports the reference probability, and 0 for a record that was not
            // scored.
            double reported = 0;
            if (q.count > 0) {
                reported = q.p[0];
                if (diploid) {
                    const std::string_view oldGt = writer.firstSampleGt();
                    // A best of -1 reports the probability but neither rejects the record nor
                    // changes its genotype. This covers a record scored with its mirror whose
                    // genotype is not 1/2, and a 1/2 record with a single row that favours a
                    // variant. A 1/2 record whose single row favours reference is still rejected.
                    if ((oldGt != "1/2" && q.count == 2) || (oldGt == "1/2" && q.count == 1 && best > 0)) best = -1;
                }
                if (best == 0) edits.rejected = true;
                if (best > 0) setGt();
            }
            edits.mlProb = true;
            edits.mlProbValue = reported;
        }
        writer.append(lines.text, edits);
        // A negative position is clamped to 0 and an end before the start is raised to the start,
        // so the unsigned span cannot wrap.
        const uint32_t start = e.pos < 0 ? 0 : (uint32_t)e.pos;
        // Offset just past the line, so a line begins where the one before it ended. Being 32 bits
        // wide, it limits the text of one call to under 4 GiB.
        lines.lineEnds.push_back((uint32_t)lines.text.size());
        lines.spans.emplace_back(start, e.end < (int32_t)start ? start : (uint32_t)e.end);
    }
}

// Parses the record just as predict does, so the ploidy stored in the model compares equal to that
// of like records later. Ploidy 0 means that no GT was found.
uint32_t DNAModelApply::recordPloidy(const VCFCache::Event& event, const VCFHeader& header, const std::string& name) {
    VariantContext ctx;
    VariantGetter g(event, header, ctx);
    DNAModelData::Record r;
    DNAModelData::parseRecord(g, header, r);
    if (r.ploidy == 0) throw InvalidArgument(name + ": missing GT annotation");
    if (r.ploidy > 2) throw InvalidArgument(name + ": unsupported ploidy " + std::to_string(r.ploidy));
    return (uint32_t)r.ploidy;
}

// Chooses by model.gvcf, so it must run after Model::load and before the header is written.
void DNAModelApply::addHeaderLines(VCFHeader& header, const Model& model, const std::string& name,
                                   const std::string& commandLine) {
    if (model.gvcf) {
        header.addFormat("ML", "G", "Float", "\"Machine learned genotype probabilities\"");
    } else {
        header.addItem("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"",
                       (const char*)nullptr);
        header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
    }
    if (!commandLine.empty()) addCommandLineItem(header, name, commandLine);
}

namespace {

const Option kApplyOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

// predict has its own limit of 1000 bases before the window. Raising this value alone would load
// more records on that side without using them.
constexpr Locus kContext = 1000;

}  // namespace

class DNAModelApply::Engine : public Algo::Engine, public DNAModelApply::Predictor {
public:
    // Clones the algo's cache and writer, so setUp must have created both.
    Engine(const AlgoContext& ctx, DNAModelApply& algo)
        : Algo::Engine(ctx, algo),
          Predictor(&algo.name, &algo.header, &algo.model),
          outputPath(algo.outputPath),
          cache(algo.cache->clone()),
          writer(algo.writer->clone()) {}
    ~Engine() override {
        writer.reset();
        cache.reset();
    }

    void init() override {
        Algo::Engine::init();
        cache->setContig(ctx->shard.contig);
        tempPath = openPieceVcf(*this, *writer, outputPath);
    }
    // Adjacent steps are scored together, up to batchBases bases: a record's scores depend only on the records
    // within kContext of it, and each batch reads its context once. The batch length follows the density of the
    // records scored last, so that a batch holds about kBatchRecords records (the predictor's calls cost less
    // per row when larger), within [kBatch, kMaxBatch] bases.
    void exec(Locus first, Locus second) override {
        start = second;
        // A gap between steps closes the batch, because a batch is one unbroken interval. With
        // batchBases at 10000, steps [0, 5000) and [5000, 10000) are scored together at the second
        // call.
        if (batchEnd > batchStart && first != batchEnd) flush();
        if (batchEnd == batchStart) batchStart = first;
        batchEnd = second;
        if (batchEnd - batchStart >= batchBases) flush();
    }
    Algo::Result* done() override {
        // The last batch is usually shorter than batchBases and still waiting, so it has to be
        // written before the piece is closed.
        flush();
        return closePieceVcf(*writer, tempPath);
    }

private:
    static constexpr Locus kBatch = 10000, kMaxBatch = 1000000;
    static constexpr double kBatchRecords = 2048;

    void flush() {
        if (batchEnd == batchStart) return;
        const Locus first = batchStart, second = batchEnd;
        batchStart = batchEnd = 0;
        events.clear();
        // Near the contig start the context is cut at 0 instead of going below it.
        const Locus from = first > kContext ? first - kContext : 0;
        {
            ScopedTimer timer(getTimer("fetch"));
            cache->load(from, second + kContext);
            cache->getEvents(from, second + kContext, events);
        }
        const double bases = (double)(second + kContext - from);
        // Sets the length of the next batch, not this one. 500 records over 12000 fetched bases
        // give 2048 * 12000 / 500 = 49152 bases; 4096 records would give 6000, raised to 10000.
        // With no records the longest batch is used.
        batchBases = events.empty() ? kMaxBatch
                                    : (Locus)std::clamp(kBatchRecords * bases / (double)events.size(), (double)kBatch,
                                                        (double)kMaxBatch);
        predictAndFormat(ctx->shard.contig, first, second, events, predictions, lines);
        writeFormatted(writer.get(), lines);
    }

    Locus batchStart = 0, batchEnd = 0;  // the steps not yet scored, [batchStart, batchEnd)
    // Begins at the smallest length, since the record density is unknown until the first batch is
    // fetched.
    Locus batchBases = kBatch;
    std::string outputPath, tempPath;
    std::unique_ptr<VCFCache> cache;
    std::unique_ptr<VCFWriter> writer;
    std::vector<const VCFCache::Event*> events;
    std::vector<Prediction> predictions;
    Formatted lines;
};

DNAModelApply::DNAModelApply(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
    OptionTable table(kApplyOptions);
    if (c.mode == AlgoContext::kHelp) {
        modes |= 1u << 31;
        fprintf(stderr,
                "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s -m model -v "
                "input.vcf [algo_options] output.vcf\n\n",
                name.c_str(), name.c_str());
        table.usage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    commandLine = commandLineValue(c.command_line, argc, argv);
    int index = 0;
    for (int opt; (opt = table.next(argc, argv, &index)) != -1;) {
        switch (opt) {
            case 'm': modelPath = optarg; break;
            case 'v':
                if (!checkVcfContigs(c.reference, optarg, false))
                    throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
                vcfPath = optarg;
                break;
            default: throw InvalidArgument(name + ": unkown option");
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (modelPath.empty()) throw InvalidArgument(name + ": no model file is provided");
    // Without traversal both the input path and the reference may be absent, and the streamer is
    // given the empty path.
    if (c.mode != AlgoContext::kNonTraversal) {
        if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
        if (!c.reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    }
}

DNAModelApply::~DNAModelApply() {
    streamer.reset();
    cache.reset();
    writer.reset();
}

void DNAModelApply::init() {
    modes |= 1u << AlgoContext::kNonTraversal;
    Algo::init();
    if (ctx->mode == AlgoContext::kHelp) return;
    // A model or input that does not fit is refused as option errors are (status 1); a file that cannot be
    // read at all stays a run-time failure.
    try {
        setUp();
    } catch (const InvalidArgument& e) {
        throw InputDataError(e.what());
    }
}

void DNAModelApply::setUp() {
    if (ctx->mode == AlgoContext::kNonTraversal) {
        streamer.reset(new Streamer(vcfPath, outputPath, modelPath, name, commandLine));
        // With no thread pool, or one that reports no threads, the count is taken as 1 and the
        // argument is 4; 8 threads make it 32.
        streamer->run(ctx->coop, 4 * std::max(1, ctx->coop ? ctx->coop->thread_count() : 1));
        return;
    }
    cache.reset(new VCFCache(vcfPath));
    std::vector<char> buffer;
    // The order of the next steps matters: the header must be read before Model::load checks the
    // identifier and gVCF signs in it, and buffer must stay in scope until recordPloidy has read
    // the record.
    const VCFCache::Event* first = cache->peekFirstEvent(header, buffer);
    model.load(modelPath, header, name);
    // An input without records leaves the ploidy at 0, and there is then no record to compare it
    // with.
    if (first) model.ploidy = recordPloidy(*first, header, name);
    addHeaderLines(header, model, name, commandLine);
    writer.reset(new VCFWriter(name, VCFWriter::defaultParam()));
    writer->open(outputPath);
    writer->writeHeader(header);
}

Algo::Engine* DNAModelApply::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

void DNAModelApply::merge(const Shard&, Algo::Result* result) { mergePieceVcf(*writer, result); }

void DNAModelApply::close() {
    if (ctx->mode == AlgoContext::kHelp) return;
    streamer.reset();
    closeOutputVcf(writer);
}

// Its construction at program start registers the algo under this name.
static TemplateAlgoBuilder<DNAModelApply> gDNAModelApplyBuilder("DNAModelApply", "Germvane");
