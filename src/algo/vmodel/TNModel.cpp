/*
 * Implements a model with one group for SNPs and one for INDELs, which either collects training
 * rows or scores records. In training, clones gather rows by window in accumulate(), done() hands
 * them over and merge() joins them in the main object. In scoring, readBundle() takes the features
 * from JSON and deserialize() builds one expression per input and group, which predict() evaluates
 * to write annotated records. Clones borrow these expressions, so the main object must outlive
 * them and be set up before they are made.
 */
#include "algo/vmodel/TNModel.h"

#include <algorithm>
#include <charconv>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantModelLineWriter.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "readdata/variant/VCFWriter.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

using json = nlohmann::json;

namespace {

constexpr int kGroups = 2;

// The edits of a scored record: ML_PROB, and PASS (when unfiltered) or MLrejected.
ScoredLineWriter::Edits scoreEdits(double prob, bool pass) {
    ScoredLineWriter::Edits edits;
    edits.rejected = !pass;
    edits.passUnfiltered = pass;
    edits.mlProb = true;
    edits.mlProbValue = prob;
    return edits;
}

std::string columnString(const VCFCache::Event& e, int k) {
    return e.hasColumn(k) ? std::string(e.column(k)) : std::string();
}

// The comparison is by exact text: letter case and the order of several ALT alleles matter, so
// "A,T" does not match "T,A". A record without ALT matches nothing.
bool sameAlleles(const VCFCache::Event& a, const VCFCache::Event& b) {
    using E = VCFCache::Event;
    if (!a.hasColumn(E::ALT) || !b.hasColumn(E::ALT)) return false;
    return strcmp(a.column(E::REF), b.column(E::REF)) == 0 && strcmp(a.column(E::ALT), b.column(E::ALT)) == 0;
}

// The training label from the INFO key LABEL: -1 without one, 0 for "0", else 1.
int infoLabel(const VCFCache::Event& e) {
    for (VCFFieldIterator it(&e, -1); it.valid(); it.next()) {
        if (it.keyLength != 5 || memcmp(it.key, "LABEL", 5) != 0) continue;
        // Only the single character 0 means a negative example; a bare LABEL flag, "00" and "0.0"
        // all give 1.
        return it.value && it.valueLength == 1 && it.value[0] == '0' ? 0 : 1;
    }
    return -1;
}

// Features as an array of strings, or one string split at ',' (a trailing comma adds nothing).
std::vector<std::string> readFeatures(const json& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
        for (const json& f : v) out.push_back(f.get<std::string>());
        return out;
    }
    const std::string s = v.get<std::string>();
    size_t p = 0;
    // An empty name between commas is kept: "A,,B" gives three entries, "A,B," two.
    while (p < s.size()) {
        size_t c = s.find(',', p);
        if (c == std::string::npos) c = s.size();
        out.push_back(s.substr(p, c - p));
        p = c + 1;
    }
    return out;
}

// A negative integer wraps, -1 to 2^64 - 1, and so reaches the check against kLatestVersion as a
// huge number. A floating value goes through int64_t because casting a negative double straight to
// unsigned is undefined. A string throws a JSON exception, which readBundle() converts.
uint64_t readVersion(const json& v) {
    if (v.is_number_float()) return (uint64_t)(int64_t)v.get<double>();
    if (v.is_number_integer() && !v.is_number_unsigned()) return (uint64_t)v.get<int64_t>();
    return v.get<uint64_t>();
}

}  // namespace

// The order is fixed by variantGroup(), which returns 1 for SNP and 2 for INDEL; callers subtract
// 1 to index this list.
TNModel::TNModel(VariantModelInputs* in) : VariantModel(in) {
    groups.push_back({"SNP", {}});
    groups.push_back({"INDEL", {}});
}

// Expression pointers are copied, not the expressions, and is_clone keeps the destructor from
// deleting them. The groups are only resized: a clone needs their count, while their names and
// features stay empty.
TNModel::TNModel(VariantModelInputs* in, const TNModel& other) : VariantModel(in) {
    is_clone = true;
    is_train = other.is_train;
    expressions = other.expressions;
    rows.resize(other.rows.size());
    groups.resize(other.groups.size());
}

TNModel::~TNModel() {
    if (!is_clone)
        for (VariantExpression* x : expressions) delete x;
}

void TNModel::init() { assert(is_clone && is_train); }

VariantModel::Result* TNModel::done() {
    assert(is_clone && is_train);
    auto* r = new Result();
    r->rows.resize(rows.size());
    // A moved-from vector has no guaranteed content, so it is cleared; the list count stays and
    // the clone can go on to another window.
    for (size_t g = 0; g < rows.size(); ++g) r->rows[g] = std::move(rows[g]), rows[g].clear();
    return r;
}

// The text argument is ignored. Rows must be sized here before cloning, since a clone copies the
// number of lists and merge() drops groups beyond it.
bool TNModel::configure(const std::string&) {
    assert(!is_clone);
    is_train = true;
    rows.resize(groups.size());
    return true;
}

// Rows are moved out of the result and appended, so the order of the merge calls sets the order of
// the rows. A result of another type is ignored, and the result object is not deleted here.
void TNModel::merge(VariantModel::Result* result) {
    assert(!is_clone && is_train);
    auto* r = dynamic_cast<Result*>(result);
    if (!r) return;
    for (size_t g = 0; g < r->rows.size() && g < rows.size(); ++g)
        rows[g].insert(rows[g].end(), std::make_move_iterator(r->rows[g].begin()),
                       std::make_move_iterator(r->rows[g].end()));
}

// Truth and called records of an input are sorted together, so that a single pass can compare a
// call with the latest truth record before it. A finished row holds the feature values, then the
// packed label and position, then the weight.
void TNModel::accumulate(Locus start, Locus end) {
    assert(is_clone && is_train);
    struct Tagged {
        const VCFCache::Event* e;
        int tag;  // 1: truth
    };
    std::vector<const VCFCache::Event*> events;
    std::vector<Tagged> all;
    for (size_t i = 0; i < inputs->entries.size(); ++i) {
        events.clear();
        if (!inputs->getEvents(i, events, false) || events.empty()) continue;
        all.clear();
        for (const VCFCache::Event* e : events) all.push_back({e, 0});
        events.clear();
        // The return value chooses the source of the labels: the truth records when true, the
        // LABEL key of the record itself when false.
        const bool truthMode = inputs->getEvents(i, events, true);
        for (const VCFCache::Event* e : events) all.push_back({e, 1});
        // At the same start and end, truth sorts before calls. A truth A>G at 100-101 is thus
        // already in m when the call A>G at 100-101 arrives, and the call gets label 1.
        std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
            if (a.e->pos != b.e->pos) return (uint32_t)a.e->pos < (uint32_t)b.e->pos;
            if (a.e->end != b.e->end) return (uint32_t)a.e->end < (uint32_t)b.e->end;
            return a.tag > b.tag;
        });
        // A negative weight marks a holdout row, the same convention GbdtTrainer::split() reads. A
        // weight of 0 stays unusable, because -0.0 also equals 0.
        const double weight = inputs->holdout ? -inputs->entries[i].weight : inputs->entries[i].weight;
        const VCFCache::Event* m = nullptr;
        for (const Tagged& t : all) {
            // Truth records are taken before the window test, so one that starts ahead of the
            // window can still label a call inside it.
            if (t.tag == 1) {
                m = t.e;
                continue;
            }
            const VCFCache::Event& r = *t.e;
            // A record belongs to the window it starts in (POS 0 to the first): one that reaches into the next
            // piece is not collected there again.
            const Locus at = (Locus)std::max(r.pos, 0);
            if (at < start || at >= end) continue;
            int label;
            // Positions are half-open, so records that merely touch do not overlap. Without truth,
            // a record lacking LABEL gives no row at all.
            if (truthMode)
                label = m && r.pos < m->end && m->pos < r.end && sameAlleles(r, *m) ? 1 : 0;
            else if ((label = infoLabel(r)) < 0)
                continue;
            const int g = variantGroup(r) - 1;
            std::vector<double> row;
            // Expressions are stored input by input: with two groups, the INDEL expression of
            // input 1 is at 1 * 2 + 1 = 3.
            const VariantExpression* x = expressions[i * groups.size() + (size_t)g];
            if (x) x->evaluator().evaluate(r, row);
            // Label and position share one number: label 1 at position 1000 gives 1 + 256 * 1000 =
            // 256001. The largest value stays below 2^40, which a double holds exactly.
            row.push_back(label + 256.0 * (double)(uint32_t)r.pos);
            row.push_back(weight);
            rows[(size_t)g].push_back(std::move(row));
        }
    }
}

// The text is not used; the expressions come from the features already in groups. The old ones are
// deleted first, so a clone made earlier would be left with dangling pointers.
bool TNModel::deserialize(const std::string&) {
    assert(!is_clone);
    for (VariantExpression* x : expressions) delete x;
    expressions.clear();
    for (const VariantModelInputs::Entry& e : inputs->entries) {
        for (const FeatureGroup& g : groups) {
            if (g.features.empty()) {
                // The null entry keeps the input-by-group indexing aligned; users of the list test
                // for it.
                expressions.push_back(nullptr);
                continue;
            }
            // Expressions are built against each input's own header, so a feature can fail for one
            // input alone. The error is thrown again with a hint about the expected input.
            try {
                expressions.push_back(new VariantExpression(*e.header, g.features));
            } catch (const RuntimeError& err) {
                throw RuntimeError(std::string(err.what()) + ". Please use Tessarin Somavane tumor/normal vcf as input.");
            }
        }
    }
    return true;
}

// False means the bundle is not accepted: it names another ModelType, or readGroup refused a
// group. True alone does not mean the model is usable: an incomplete model or a bad version also
// returns true after a message, without setting valid, so callers have to look at that flag.
bool TNModel::readBundle(const std::string& text, const char* ownName,
                         const std::function<bool(size_t, const json&)>& readGroup,
                         const std::function<bool()>& trained) {
    try {
        const json j = json::parse(text, nullptr, true);
        // A bundle without ModelType is accepted as this model's own.
        if (j.is_object() && j.contains("ModelType") && !(j["ModelType"].is_string() && j["ModelType"] == ownName))
            return false;
        modelType = ownName;
        if (j.is_object()) {
            if (j.contains("StencilID")) modelId = j["StencilID"].get<std::string>();
            if (j.contains("ModelVersion")) modelVersion = readVersion(j["ModelVersion"]);
            if (j.contains("AlgoParams")) algoParams = j["AlgoParams"].get<std::string>();
            if (j.contains("AlgoName")) algoName = j["AlgoName"].get<std::string>();
        }
        const json* models = j.is_object() && j.contains("Models") && j["Models"].is_object() ? &j["Models"] : nullptr;
        for (size_t g = 0; g < groups.size(); ++g) {
            // A group absent from the bundle keeps the features it had; if that is none, the model
            // is reported as incomplete below.
            if (!models || !models->contains(groups[g].name)) continue;
            const json& m = (*models)[groups[g].name];
            if (!m.is_object()) continue;
            if (!readGroup(g, m)) return false;
            if (m.contains("Features")) groups[g].features = readFeatures(m["Features"]);
        }
    } catch (const json::exception& e) {
        throw RuntimeError(e.what());
    }
    if (groups.size() < 2 || groups[0].features.empty() || groups[1].features.empty()) {
        fprintf(stderr, "The model is incomplete\n");
        return true;
    }
    if (trained()) untrained = false;
    if (modelVersion > kLatestVersion) {
        fprintf(stderr, "Model version %lul is not supported\n", (unsigned long)modelVersion);
        return true;
    }
    // Version 0 passes only for a model that is still untrained, which then takes the latest
    // version. A trained model must state its version.
    if (modelVersion == 0) {
        if (!untrained) {
            fprintf(stderr, "The model is not correctly formatted\n");
            return true;
        }
        modelVersion = kLatestVersion;
    }
    valid = true;
    // The qualified name bypasses any override, so a derived deserialize() that calls readBundle()
    // would not be entered again.
    return TNModel::deserialize(text);
}

void TNModel::writeCommon(json& bundle, bool withVersion) const {
    if (withVersion) {
        bundle["StencilID"] = modelId;
        bundle["ModelType"] = modelType;
        bundle["ModelVersion"] = modelVersion;
    }
    if (!algoParams.empty()) bundle["AlgoParams"] = algoParams;
    if (!algoName.empty()) bundle["AlgoName"] = algoName;
    // This replaces any "Models" already in the bundle, so group entries have to be added after
    // this call.
    bundle["Models"] = json::object();
}

// The lines of an input are first built in memory and then written one by one, in step with their
// index entries. An input without an open output is still scored but writes nothing.
void TNModel::predict(Locus start, Locus end) {
    for (size_t i = 0; i < inputs->entries.size(); ++i) {
        scratch.events.clear();
        inputs->getEvents(i, scratch.events, false);
        ScoredLines& lines = scratch.lines;
        lines.clear();
        scoreRecords(i, scratch.events, start, end, lines);
        const VariantModelInputs::Entry& entry = inputs->entries[i];
        if (!entry.output || !entry.output->getOutput()) continue;
        IOHandle* out = entry.output->getOutput();
        uint32_t from = 0;
        for (size_t k = 0; k < lines.lineEnds.size(); ++k) {
            // Line ends are offsets into the joined text: with ends 120 and 250, the second line
            // is bytes 120 to 249.
            const uint32_t to = lines.lineEnds[k];
            out->write(lines.text.data() + from, (int64_t)(to - from));
            entry.output->addIndexEntry(lines.spans[k].first, lines.spans[k].second);
            if (out->error() != 0) throw RuntimeError("Failed to write to temp vcf");
            from = to;
        }
    }
}

// Records are sorted into one feature matrix per group, each matrix is scored in a single
// scoreRows() call, and the results are put back in file order before writing. The scratch buffers
// are cleared, not freed, so their memory is reused between calls.
void TNModel::scoreRecords(size_t input, const std::vector<const VCFCache::Event*>& events, Locus start, Locus end,
                           ScoredLines& lines) {
    Scratch& w = scratch;
    // The records that start in the window, in file order.
    w.window.clear();
    for (const VCFCache::Event* e : events) {
        const Locus at = (Locus)std::max(e->pos, 0);
        if (at >= start && at < end) w.window.push_back(e);
    }
    const size_t n = w.window.size();
    const size_t groupCount = groups.size();
    w.group.resize(n);
    w.matrix.resize(groupCount);
    w.members.resize(groupCount);
    w.cols.assign(groupCount, 0);
    for (size_t g = 0; g < groupCount; ++g) w.matrix[g].clear(), w.members[g].clear();
    for (size_t k = 0; k < n; ++k) {
        const VCFCache::Event& e = *w.window[k];
        const int g = variantGroup(e) - 1;
        w.group[k] = g;
        w.values.clear();
        const VariantExpression* x = expressions[input * groupCount + (size_t)g];
        if (x) x->evaluator().evaluate(e, w.values);
        // One width is kept per group, and the matrix has no row marks, so the records of a group
        // must all yield the same number of values.
        w.cols[(size_t)g] = w.values.size();
        w.matrix[(size_t)g].insert(w.matrix[(size_t)g].end(), w.values.begin(), w.values.end());
        w.members[(size_t)g].push_back(k);
    }
    // A record for which scoreRows() returns no value keeps probability 0.
    w.prob.assign(n, 0.0);
    for (size_t g = 0; g < groupCount; ++g) {
        if (w.members[g].empty()) continue;
        w.probs.clear();
        scoreRows((int)g, w.matrix[g], w.members[g].size(), w.cols[g], w.probs);
        // For the records SNP, INDEL, SNP the SNP members are 0 and 2, so the second SNP score
        // goes to prob[2].
        for (size_t j = 0; j < w.members[g].size() && j < w.probs.size(); ++j) w.prob[w.members[g][j]] = w.probs[j];
    }
    const VCFHeader& header = *inputs->entries[input].header;
    // The header's address tells whether the input changed; the sample names are set again only
    // then.
    if (w.writerHeader != &header) {
        w.writer.setSamples(header.samples);
        w.writerHeader = &header;
    }
    for (size_t k = 0; k < n; ++k) {
        const VCFCache::Event& e = *w.window[k];
        const double p = w.prob[k];
        const bool pass = passes(w.group[k], p);
        // The line writer edits the record's own text. A record it does not accept is rebuilt
        // field by field through a VariantContext, with the same ML_PROB and filter changes.
        if (w.writer.read(e)) {
            w.writer.append(lines.text, scoreEdits(p, pass));
        } else {
            VariantContext& ctx = w.ctx;
            ctx.clear();
            fillVariantContext(e, ctx, header);
            ctx.setInfoDouble("ML_PROB", p);
            if (pass) {
                // A record that already carries a filter keeps it and does not become PASS,
                // however good its score.
                if (ctx.filters.empty()) ctx.filters.insert("PASS");
            } else {
                ctx.filters.insert("MLrejected");
            }
            ctx.toText(lines.text, header.samples);
            ctx.clear();
        }
        lines.endLine(e.pos, e.end);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Records

void fillVariantContext(const VCFCache::Event& e, VariantContext& ctx, const VCFHeader& header) {
    using E = VCFCache::Event;
    ctx.contig = e.chrom();
    ctx.pos = e.pos;
    ctx.end = e.end;
    const char* ref = e.hasColumn(E::REF) ? e.column(E::REF) : "";
    const int refLength = (int)strlen(ref);
    // A symbolic REF such as "<DEL>" is given length 1, which agrees with variantGroup() on the
    // event, where it also counts as one base.
    if (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>')
        ctx.ref = Allele(lookupSymbolicAllele(ref, refLength), 1);
    else
        ctx.ref = Allele(ref, refLength);
    const char* alt = e.hasColumn(E::ALT) ? e.column(E::ALT) : ".";
    if (strcmp(alt, ".") != 0) {
        for (const char* p = alt;;) {
            const char* c = strchr(p, ',');
            ctx.alts.emplace_back(p, c ? (int)(c - p) : (int)strlen(p));
            if (!c) break;
            p = c + 1;
        }
    }
    // A missing QUAL reads as 0, and the scored record is written with that number.
    const char* qual = e.hasColumn(E::QUAL) ? e.column(E::QUAL) : ".";
    ctx.qual = strcmp(qual, ".") == 0 ? 0.0 : strtod(qual, nullptr);
    ctx.id = columnString(e, E::ID);
    const char* filter = e.hasColumn(E::FILTER) ? e.column(E::FILTER) : ".";
    // PASS and "." both leave the filter set empty, which scoreRecords() relies on when it decides
    // whether to add PASS.
    if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) {
        for (const char* p = filter;;) {
            const char* c = strchr(p, ';');
            ctx.filters.emplace(p, c ? (size_t)(c - p) : strlen(p));
            if (!c) break;
            p = c + 1;
        }
    }
    if (e.hasColumn(E::INFO))
        forEachInfoEntry(e.column(E::INFO), [&](std::string_view key, std::string_view value, bool flag) {
            if (flag)
                ctx.setInfoFlag(std::string(key), true);
            else
                ctx.setInfoText(std::string(key), std::string(value));
        });
    if (e.hasColumn(E::SAMPLE)) {
        std::vector<std::string> keys;
        splitFormatKeys(e.column(E::FORMAT), keys);
        const char* p = e.column(E::SAMPLE);
        // Sample columns are matched to the header's names by position; the loop ends early if the
        // record has fewer columns.
        for (size_t s = 0; s < header.samples.size() && p; ++s) {
            const char* tab = strchr(p, '\t');
            const char* cend = tab ? tab : p + strlen(p);
            const char* v = p;
            for (size_t j = 0; j < keys.size(); ++j) {
                // The search is limited to this sample's column, so it cannot run into the next
                // one. Trailing values may be left out: "0/1:10" under GT:AD:DP sets GT and AD and
                // leaves DP unset.
                const char* c = static_cast<const char*>(memchr(v, ':', (size_t)(cend - v)));
                const char* x = c ? c : cend;
                ctx.setFormatText(header.samples[s], keys[j], std::string(v, x));
                if (!c) break;
                v = c + 1;
            }
            p = tab ? tab + 1 : nullptr;
        }
    }
}

// Only the first ALT decides: A to "G,GT" is group 1, A to "GT,G" group 2. Without an ALT the
// group is 2.
int variantGroup(const VariantContext& ctx) {
    return ctx.ref.length == 1 && !ctx.alts.empty() && ctx.alts[0].length == 1 ? 1 : 2;
}

// Applies the same rule to the raw columns, so that no VariantContext has to be built for
// grouping.
int variantGroup(const VCFCache::Event& e) {
    using E = VCFCache::Event;
    if (!e.hasColumn(E::ALT)) return 2;
    const char* ref = e.column(E::REF);
    const size_t refLength = strlen(ref);
    const bool refOne = refLength == 1 || (refLength > 2 && ref[0] == '<' && ref[refLength - 1] == '>');
    const char* alt = e.column(E::ALT);
    const size_t altLength = strcspn(alt, ",");
    // A "." is one character long and would otherwise pass for a single-base ALT.
    if (strcmp(alt, ".") == 0) return 2;
    return refOne && altLength == 1 ? 1 : 2;
}

// ---------------------------------------------------------------------------------------------------------------
// Scored records written straight from their text

bool formatScoredRecord(const VCFCache::Event& e, const VCFHeader& header, double prob, bool pass,
                        std::string& line) {
    ScoredLineWriter writer(ScoredLineWriter::kVerbatim);
    writer.setSamples(header.samples);
    // When the writer does not accept the record, line is left as it was and the caller has to
    // write the record some other way.
    if (!writer.read(e)) return false;
    writer.append(line, scoreEdits(prob, pass));
    return true;
}
