/*
 * Writes and reads the recalibration table as text and the partial counts as a binary file, and
 * prints plot rows. writeRecalTable() picks one of the two output forms; writeText() also computes
 * the empirical qualities it prints and stores them in the counting state. readPartialFile() must
 * mirror writePartial() field by field, as the binary form carries no field names.
 * readRecalTable() takes the tables in a fixed order, since later rows are checked against the
 * arguments and read groups from earlier ones; it then numbers the read groups and, unless
 * deferred or load-only, starts the build.
 */
#include "algo/qcal/RecalTable.h"

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "algo/qcal/AlignQualBase.h"
#include "algo/qcal/EmpiricalQuality.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/StringUtil.h"
#include "base/io/IOHandle.h"

namespace qcal {

namespace {

const char kMarker[] = "#:TESSARIN_QCAL_TABLE";
// Names and column counts are matched by position: readRecalTable() requires table t to carry name
// t and exactly that many columns, so a change here has to be followed in writeText().
const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
const int kTableColumns[5] = {2, 3, 6, 6, 8};

// Read once per process: print the largest error count before writing a table.
bool printMaxError() {
    static const bool on = getenv("QualCal_print_max_error") != nullptr;
    return on;
}
const bool kPrintMaxErrorRead = (printMaxError(), true);

std::string sprintfString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sprintfString(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the full length without the terminator, so n = 1024 no longer fits the
    // 1024-byte buffer. The second pass then formats into n + 1 bytes and cuts the terminator off;
    // a negative n, an encoding error, gives an empty string.
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < (int)sizeof buf) return std::string(buf, (size_t)std::max(n, 0));
    std::string s((size_t)n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(s.data(), s.size(), fmt, ap);
    va_end(ap);
    s.resize((size_t)n);
    return s;
}

void printMaxErrorLine(const AlignQualBase& state) {
    double maxErr = 0;
    bool any = false;
    for (const QCalDataUnit* t : state.readGroupTables) {
        if (!t) continue;
        for (int32_t i = 0; i < state.cellsPerReadGroup; ++i) maxErr = std::max(maxErr, fromFixed(t[i].errors));
    }
    any = !state.readGroupEntries.empty();
    // The fraction is dropped before the binary digits are counted: a maximum of 5.7 prints as 5,
    // 3 bits. With no read groups the width stays 0.
    long v = (long)maxErr;
    int bits = 0;
    if (any)
        for (unsigned long u = (unsigned long)v; u; u >>= 1) ++bits;
    fprintf(stderr, "maxError = %ld, %d bits\n", v, bits);
}

// The read-group names a slot's rows are written under.
std::vector<std::string> rowNames(const AlignQualBase& state, size_t slot) {
    // Several read-group names can share one counting slot. Its rows are then repeated under each
    // alias, and the slot key itself appears only if it is among the aliases.
    const std::string& key = state.readGroupEntries[slot].key;
    auto it = state.readGroupAliases.find(key);
    if (it == state.readGroupAliases.end()) return {key};
    return it->second;
}

// Collects the rows of a table before its header is written, because the header states the row
// count. count grows by one per name, so a slot with three aliases adds three rows for each cell.
struct TableText {
    std::string rows;
    long count = 0;
    void add(const std::vector<std::string>& names, const std::string& tail) {
        for (const std::string& n : names) {
            rows += n;
            rows += tail;
            ++count;
        }
    }
};

// Emits the three lines that readRecalTable() expects before the rows: size, name and column
// titles. Split at ':', the size line of the argument table yields "#", the marker, "2" and "17;";
// strtol stops at the semicolon, so the count still reads as 17.
void writeHead(FILE* f, int t, int columns, long rows, const char* columnLine) {
    static const char* const kDescriptions[5] = {":Recalibration argument collection values used in this run",
                                                 ":Quality quantization map", ":", ":", ":"};
    if (t == 0)
        fprintf(f, "%s:%d:%ld;\n", kMarker, columns, rows);
    else
        fprintf(f, "%s:%d:%ld\n", kMarker, columns, rows);
    fprintf(f, "%s:%s%s\n", kMarker, kTableNames[t], kDescriptions[t]);
    fprintf(f, "%s\n", columnLine);
}

// parseArgumentRow() skips the value "null" and so keeps the default, which is the empty string
// for these fields.
const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }

// Computes the empirical qualities while writing, which is why state is not const. The quality
// cells have to come first, as they feed the histogram, the estimated reported qualities and the
// priors of RecalTable0.
void writeText(AlignQualBase& state, const std::string& path) {
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f) throw InvalidArgument(formatError("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    // Closes the file if a later step throws. It is released just before the explicit fclose() at
    // the end, whose result has to be checked and which must not run twice.
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
    const RecalArguments& a = state.args;
    fprintf(f, "%s.V1:5\n", kMarker);
    // 17 must equal the number of rows printed below, or the reader would lose its place.
    // maximum_quality, prior, min_qual, apply_quantization_levels and tail_quality_threshold are
    // not written here, so an object that loads the table keeps its own values for them.
    writeHead(f, 0, 2, 17, "Argument\tValue");
    fprintf(f, "binary_tag_name\t%s\n", orNull(a.binary_tag_name));
    fprintf(f, "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n");
    fprintf(f, "default_platform\t%s\n", orNull(a.default_platform));
    fprintf(f, "deletions_default_quality\t%d\n", (int)a.deletions_default_quality);
    fprintf(f, "force_platform\t%s\n", orNull(a.force_platform));
    fprintf(f, "indels_context_size\t%d\n", a.indels_context_size);
    fprintf(f, "insertions_default_quality\t%d\n", (int)a.insertions_default_quality);
    fprintf(f, "low_quality_tail\t%d\n", (int)a.low_quality_tail);
    fprintf(f, "maximum_cycle_value\t%d\n", a.maximum_cycle_value);
    fprintf(f, "mismatches_context_size\t%d\n", a.mismatches_context_size);
    fprintf(f, "mismatches_default_quality\t%d\n", (int)a.mismatches_default_quality);
    fprintf(f, "no_standard_covs\t%s\n", a.no_standard_covs ? "true" : "false");
    fprintf(f, "quantizing_levels\t%d\n", a.quantizing_levels);
    fprintf(f, "recalibration_report\tnull\n");
    fprintf(f, "run_without_dbsnp\t%s\n", a.run_without_dbsnp ? "true" : "false");
    fprintf(f, "solid_nocall_strategy\tTHROW_EXCEPTION\n");
    fprintf(f, "solid_recal_mode\tSET_Q_ZERO\n");
    fprintf(f, "\n");

    // Empirical qualities of the quality records, the histogram and the estimated reported qualities.
    const size_t slots = state.readGroupTables.size();
    std::vector<uint64_t> histogram((size_t)kQualityCount, 0);
    std::vector<double> reported(slots * kEventCount, 0.0);
    for (size_t s = 0; s < slots; ++s) {
        QCalDataUnit* t = state.readGroupTables[s];
        if (!t) continue;
        for (int e = 0; e < kEventCount; ++e) {
            double weighted = 0, total = 0;
            for (int q = 0; q < kQualityCount; ++q) {
                QCalDataUnit& u = t[state.qualityIndex(e, q)];
                if (u.observations == 0) continue;
                int qs = slotToQuality(e, q);
                // The slot's own score serves as the prior. The result stays in the cell, and the
                // RecalTable1 loop prints it without computing it again.
                u.empiricalQuality = estimateEmpiricalQuality(u.observations, kMaxQuality, qs, fromFixed(u.errors));
                histogram[(size_t)std::lround(u.empiricalQuality)] += (uint64_t)u.observations;
                // Indel slots below 33 have a negative score, which is clamped to 0 before it
                // indexes the error table.
                weighted += (double)u.observations * phredErrorTable[qs < 0 ? 0 : qs];
                total += (double)u.observations;
            }
            // Averages expected errors rather than scores: 100 observations at an error rate of
            // 0.01 and 100 at 0.001 give 1.1 / 200 = 0.0055, or about 22.6, not 25. An event
            // without observations yields 0 / 0 here; the RecalTable0 loop passes over events with
            // a zero count.
            reported[s * kEventCount + (size_t)e] = -10.0 * log10(weighted / total);
        }
    }
    std::vector<uint8_t> quantized =
        buildQuantizationMap(histogram, a.quantizing_levels, kMaxQuality, state.minCountedQuality);
    fprintf(f, "%s:3:%d\n", kMarker, kQualityCount);
    fprintf(f, "%s:Quantized:Quality quantization map\n", kMarker);
    fprintf(f, "QualityScore\tCount\tQuantizedScore\n");
    for (int q = 0; q < kQualityCount; ++q)
        fprintf(f, "%d\t%lu\t%d\n", q, (unsigned long)histogram[(size_t)q], (int)quantized[(size_t)q]);
    fprintf(f, "\n");

    // RecalTable0
    TableText t0;
    // Every read group that appears in the later tables needs a row here, as rowSlot() ends the
    // load for a name it has not met in RecalTable0.
    for (size_t s = 0; s < slots; ++s) {
        QCalDataUnit* t = state.readGroupTables[s];
        if (!t) continue;
        std::vector<std::string> names = rowNames(state, s);
        for (int e = 0; e < kEventCount; ++e) {
            QCalDataUnit& u = t[state.eventOffset(e)];
            if (u.observations == 0) continue;
            // The averaged reported quality is the prior, and it is also printed as
            // EstimatedQReported, the column from which a loaded table takes the reported quality
            // of the read group.
            double erq = reported[s * kEventCount + (size_t)e];
            u.empiricalQuality = estimateEmpiricalQuality(u.observations, kMaxQuality, erq, fromFixed(u.errors));
            t0.add(names, sprintfString("\t%c\t%.4f\t%.4f\t%ld\t%.2f\n", kEventLetters[e], u.empiricalQuality, erq,
                                        (long)u.observations, fromFixed(u.errors)));
        }
    }
    writeHead(f, 2, 6, t0.count, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors");
    fputs(t0.rows.c_str(), f);
    fprintf(f, "\n");

    // RecalTable1
    TableText t1;
    for (size_t s = 0; s < slots; ++s) {
        QCalDataUnit* t = state.readGroupTables[s];
        if (!t) continue;
        std::vector<std::string> names = rowNames(state, s);
        for (int e = 0; e < kEventCount; ++e)
            for (int q = 0; q < kQualityCount; ++q) {
                const QCalDataUnit& u = t[state.qualityIndex(e, q)];
                if (u.observations == 0) continue;
                t1.add(names, sprintfString("\t%d\t%c\t%.2f\t%ld\t%.2f\n", slotToQuality(e, q), kEventLetters[e],
                                            u.empiricalQuality, (long)u.observations, fromFixed(u.errors)));
            }
    }
    writeHead(f, 3, 6, t1.count, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors");
    fputs(t1.rows.c_str(), f);
    fprintf(f, "\n");

    // RecalTable2: every context row, then every cycle row.
    TableText t2;
    for (size_t s = 0; s < slots; ++s) {
        QCalDataUnit* t = state.readGroupTables[s];
        if (!t) continue;
        std::vector<std::string> names = rowNames(state, s);
        for (int e = 0; e < kEventCount; ++e) {
            const int k = state.contextSize(e);
            const int codes = 1 << (2 * k);
            for (int q = 0; q < kQualityCount; ++q) {
                const int qs = slotToQuality(e, q);
                for (int c = 0; c < codes; ++c) {
                    QCalDataUnit& u = t[state.contextIndex(e, q, c)];
                    if (u.observations == 0) continue;
                    std::string ctx((size_t)k, 'A');
                    // Two bits per base, first base lowest: with k = 2, code 14 is binary 1110, so
                    // 14 & 3 = 2 gives G and 14 >> 2 = 3 gives T, the text "GT".
                    for (int j = 0; j < k; ++j) ctx[(size_t)j] = "ACGT"[(c >> (2 * j)) & 3];
                    // The prior here is the reported score, whereas a loaded table estimates again
                    // from the counts with the recalibrated slot quality as prior. The row parsers
                    // do not read the printed estimate.
                    u.empiricalQuality = estimateEmpiricalQuality(u.observations, kMaxQuality, qs, fromFixed(u.errors));
                    t2.add(names, sprintfString("\t%d\t%s\tContext\t%c\t%.2f\t%ld\t%.2f\n", qs, ctx.c_str(),
                                                kEventLetters[e], u.empiricalQuality, (long)u.observations,
                                                fromFixed(u.errors)));
                }
            }
        }
    }
    for (size_t s = 0; s < slots; ++s) {
        QCalDataUnit* t = state.readGroupTables[s];
        if (!t) continue;
        std::vector<std::string> names = rowNames(state, s);
        for (int e = 0; e < kEventCount; ++e)
            for (int q = 0; q < kQualityCount; ++q) {
                const int qs = slotToQuality(e, q);
                for (int v = state.minCycle; v <= state.maxCycle; ++v) {
                    QCalDataUnit& u = t[state.cycleIndex(e, q, v - state.minCycle)];
                    if (u.observations == 0) continue;
                    u.empiricalQuality = estimateEmpiricalQuality(u.observations, kMaxQuality, qs, fromFixed(u.errors));
                    t2.add(names, sprintfString("\t%d\t%d\tCycle\t%c\t%.2f\t%ld\t%.2f\n", qs, v, kEventLetters[e],
                                                u.empiricalQuality, (long)u.observations, fromFixed(u.errors)));
                }
            }
    }
    writeHead(f, 4, 8, t2.count,
              "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\t"
              "Errors");
    fputs(t2.rows.c_str(), f);
    fprintf(f, "\n");

    // Without the flush, data still in the stdio buffer could fail after ferror() has been asked.
    // The close is checked as well, because some write errors surface only there.
    fflush(f);
    if (ferror(f)) throw RuntimeError(formatError("Failed to write to file %s: %s\n", path.c_str(), strerror(errno)));
    guard.release();
    if (fclose(f) != 0)
        throw RuntimeError(formatError("Failed to write to file %s: %s\n", path.c_str(), strerror(errno)));
}

// --- partial count file ---

void putBytes(FILE* f, const void* p, size_t n) { fwrite(p, 1, n, f); }
// Writes the value in the byte order of the host, so a partial file has to be read on a machine
// with the same order. Callers name T explicitly, which pins the width that readPartialFile()
// expects.
template <class T>
void put(FILE* f, T v) {
    putBytes(f, &v, sizeof v);
}
void putString(FILE* f, const std::string& s) {
    put<uint32_t>(f, (uint32_t)s.size());
    putBytes(f, s.data(), s.size());
}

void writePartial(const AlignQualBase& state, const std::string& path) {
    FILE* f = OutputFiles::openOutput(path, "wb");
    if (!f) throw RuntimeError(formatError("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
    const RecalArguments& a = state.args;
    // From here on the order and width of the fields are the format. A field that is added,
    // dropped or moved must change in the same way in readPartialFile().
    put<int32_t>(f, a.maximum_quality);
    putString(f, a.binary_tag_name);
    put<uint32_t>(f, (uint32_t)a.covariate.size());
    for (const std::string& c : a.covariate) putString(f, c);
    putString(f, a.default_platform);
    put<int8_t>(f, a.deletions_default_quality);
    putString(f, a.force_platform);
    put<int32_t>(f, a.indels_context_size);
    put<int8_t>(f, a.insertions_default_quality);
    put<int8_t>(f, a.low_quality_tail);
    put<int32_t>(f, a.maximum_cycle_value);
    put<int32_t>(f, a.mismatches_context_size);
    put<int8_t>(f, a.mismatches_default_quality);
    put<uint8_t>(f, a.no_standard_covs ? 1 : 0);
    put<int32_t>(f, a.quantizing_levels);
    put<double>(f, a.prior);
    put<uint8_t>(f, a.run_without_dbsnp ? 1 : 0);
    put<int32_t>(f, a.min_qual);
    put<int32_t>(f, a.apply_quantization_levels);
    put<int8_t>(f, a.tail_quality_threshold);
    put<int32_t>(f, state.qualityCount);
    // The geometry is stored next to the arguments so that the reader can refuse a file whose cell
    // layout differs from the one it has set up.
    for (int t = 0; t < 3; ++t) put<int32_t>(f, state.eventBlockSize[t]);
    put<int32_t>(f, state.minCountedQuality);
    put<int32_t>(f, state.contextSlots[0]);
    put<int32_t>(f, state.contextSlots[1]);
    put<int32_t>(f, state.minCycle);
    put<int32_t>(f, state.maxCycle);
    put<uint32_t>(f, (uint32_t)state.readGroupTables.size());
    for (size_t s = 0; s < state.readGroupTables.size(); ++s) {
        const QCalDataUnit* t = state.readGroupTables[s];
        // A slot without counts is written as a bare zero; no key follows, and the reader goes on
        // to the next slot.
        if (!t) {
            put<uint32_t>(f, 0);
            continue;
        }
        put<uint32_t>(f, (uint32_t)state.cellsPerReadGroup);
        putString(f, s < state.readGroupEntries.size() ? state.readGroupEntries[s].key : std::string());
        // Cells go out as raw memory, which ties the file to the field order and the 32-byte size
        // of QCalDataUnit.
        putBytes(f, t, sizeof(QCalDataUnit) * (size_t)state.cellsPerReadGroup);
    }
    put<uint32_t>(f, (uint32_t)state.readGroupAliases.size());
    for (const auto& [key, ids] : state.readGroupAliases) {
        putString(f, key);
        put<uint32_t>(f, (uint32_t)ids.size());
        for (const std::string& id : ids) putString(f, id);
    }
    fflush(f);
    if (ferror(f)) throw RuntimeError(formatError("Failed to write to file %s: %s\n", path.c_str(), strerror(errno)));
    guard.release();
    if (fclose(f) != 0)
        throw RuntimeError(formatError("Failed to write to file %s: %s\n", path.c_str(), strerror(errno)));
}

// A bounded reader over a whole partial file: every read checks the bytes left, so that a cut or foreign file
// is refused before anything is allocated from its numbers.
class PartialReader {
public:
    // path_ is set before the body runs, so fail() can already name the file. The whole file is
    // brought into memory, and the later reads work on data_ alone.
    PartialReader(const std::string& path) : path_(path) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) fail(std::string("cannot be opened: ") + strerror(errno));
        std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data_.append(buf, n);
        if (ferror(f)) fail(std::string("cannot be read: ") + strerror(errno));
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw InvalidArgument("QualCal: partial file " + path_ + " " + what);
    }
    // Keeps pos_ <= data_.size(), so the subtraction cannot wrap. Adding n to pos_ instead could
    // overflow for a huge length.
    void need(size_t n, const char* field) const {
        if (data_.size() - pos_ < n) fail(std::string("is cut short in ") + field);
    }
    template <class T>
    T get(const char* field) {
        need(sizeof(T), field);
        T v;
        memcpy(&v, data_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::string getString(const char* field) {
        uint32_t n = get<uint32_t>(field);
        // Checked before the string is made, so a damaged length cannot ask for up to 4 GB.
        need(n, field);
        std::string s(data_.data() + pos_, n);
        pos_ += n;
        return s;
    }
    const char* bytes(size_t n, const char* field) {
        need(n, field);
        const char* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    bool atEnd() const { return pos_ == data_.size(); }

private:
    std::string path_;
    std::string data_;
    size_t pos_ = 0;
};

}  // namespace

void writeRecalTable(AlignQualBase& state, const std::string& path, bool partial) {
    if (path.empty()) return;
    if (printMaxError()) printMaxErrorLine(state);
    if (partial)
        writePartial(state, path);
    else
        writeText(state, path);
}

// Reads one partial file and returns its cells, one array per slot with null for slots without
// counts. The caller owns the arrays and must delete[] them. The first file resets the state and
// sets its geometry, and later files must match it; the counts themselves are not added to the
// state here.
std::vector<QCalDataUnit*> readPartialFile(AlignQualBase& state, const std::string& path, bool first) {
    PartialReader in(path);
    RecalArguments a;
    a.maximum_quality = in.get<int32_t>("maximum_quality");
    a.binary_tag_name = in.getString("binary_tag_name");
    uint32_t nc = in.get<uint32_t>("covariate");
    for (uint32_t i = 0; i < nc; ++i) a.covariate.push_back(in.getString("covariate"));
    a.default_platform = in.getString("default_platform");
    a.deletions_default_quality = in.get<int8_t>("deletions_default_quality");
    a.force_platform = in.getString("force_platform");
    a.indels_context_size = in.get<int32_t>("indels_context_size");
    a.insertions_default_quality = in.get<int8_t>("insertions_default_quality");
    a.low_quality_tail = in.get<int8_t>("low_quality_tail");
    a.maximum_cycle_value = in.get<int32_t>("maximum_cycle_value");
    a.mismatches_context_size = in.get<int32_t>("mismatches_context_size");
    a.mismatches_default_quality = in.get<int8_t>("mismatches_default_quality");
    a.no_standard_covs = in.get<uint8_t>("no_standard_covs") != 0;
    a.quantizing_levels = in.get<int32_t>("quantizing_levels");
    a.prior = in.get<double>("prior");
    a.run_without_dbsnp = in.get<uint8_t>("run_without_dbsnp") != 0;
    a.min_qual = in.get<int32_t>("min_qual");
    a.apply_quantization_levels = in.get<int32_t>("apply_quantization_levels");
    a.tail_quality_threshold = in.get<int8_t>("tail_quality_threshold");
    int32_t qualityCount = in.get<int32_t>("qualityCount");
    int32_t blocks[3];
    for (int t = 0; t < 3; ++t) blocks[t] = in.get<int32_t>("eventBlockSize");
    int32_t minCounted = in.get<int32_t>("minCountedQuality");
    int32_t ctx0 = in.get<int32_t>("contextSlots");
    int32_t ctx1 = in.get<int32_t>("contextSlots");
    int32_t minCycle = in.get<int32_t>("minCycle");
    int32_t maxCycle = in.get<int32_t>("maxCycle");
    uint32_t slots = in.get<uint32_t>("slot count");

    if (first) {
        // The merge takes its geometry from the first file's arguments; the file's own numbers must agree.
        if (a.maximum_cycle_value < 1 || a.maximum_cycle_value > 1000000) in.fail("has an invalid maximum_cycle_value");
        // With 13 bases the number of context codes is 1 << 26, which still fits an int. These
        // checks come before the state is touched.
        if (a.mismatches_context_size < 1 || a.mismatches_context_size > 13) in.fail("has an invalid mismatches_context_size");
        if (a.indels_context_size < 1 || a.indels_context_size > 13) in.fail("has an invalid indels_context_size");
        state.freeTables();
        state.args = a;
        state.initCounting();
        state.readGroupTables.clear();
        state.readGroupEntries.clear();
        state.readGroupIndex.clear();
        state.readGroupAliases.clear();
    } else {
        if (a.maximum_cycle_value != state.args.maximum_cycle_value) in.fail("differs from the first file in maximum_cycle_value");
        if (a.mismatches_context_size != state.args.mismatches_context_size) in.fail("differs from the first file in mismatches_context_size");
        if (a.indels_context_size != state.args.indels_context_size) in.fail("differs from the first file in indels_context_size");
        if (slots != state.readGroupTables.size()) in.fail("differs from the first file in the slot count");
    }
    if (qualityCount != state.qualityCount) in.fail("has a wrong qualityCount");
    for (int t = 0; t < 3; ++t)
        if (blocks[t] != state.eventBlockSize[t]) in.fail("has a wrong eventBlockSize");
    if (minCounted != state.minCountedQuality) in.fail("has a wrong minCountedQuality");
    if (ctx0 != state.contextSlots[0] || ctx1 != state.contextSlots[1]) in.fail("has wrong contextSlots");
    if (minCycle != state.minCycle || maxCycle != state.maxCycle) in.fail("has wrong cycle bounds");

    std::vector<QCalDataUnit*> arrays;
    // Frees the arrays read so far when in.fail() throws halfway. It is disarmed at the end, when
    // ownership passes to the caller; delete[] accepts the null entries.
    struct Free {
        std::vector<QCalDataUnit*>& a;
        bool armed = true;
        ~Free() {
            if (armed)
                for (QCalDataUnit* p : a) delete[] p;
        }
    } guard{arrays};
    if (first) {
        state.readGroupTables.assign(slots, nullptr);
        state.readGroupEntries.assign(slots, {});
    }
    arrays.assign(slots, nullptr);
    for (uint32_t s = 0; s < slots; ++s) {
        uint32_t n = in.get<uint32_t>("slot record count");
        if (n == 0) continue;
        if (n != (uint32_t)state.cellsPerReadGroup) in.fail("has a wrong record count in a slot");
        std::string key = in.getString("slot key");
        AlignQualBase::RGEntry& entry = state.readGroupEntries[s];
        // An empty key means that no earlier file had counts for this slot, so this file names it.
        // Afterwards the key must agree, or one slot would mix the counts of different read
        // groups.
        if (entry.key.empty()) {
            entry = {-1, key};
            state.readGroupIndex[key] = (int32_t)s;
        } else if (entry.key != key) {
            in.fail("gives slot " + std::to_string(s) + " the key " + key + " instead of " + entry.key);
        }
        const size_t bytes = sizeof(QCalDataUnit) * (size_t)n;
        const char* p = in.bytes(bytes, "slot records");
        arrays[s] = new QCalDataUnit[n];
        // The array is stored in arrays before it is filled, so the guard already owns it. The
        // cast to void* marks the raw copy over a type with default member initializers as
        // intended.
        memcpy((void*)arrays[s], p, bytes);
    }
    uint32_t aliases = in.get<uint32_t>("alias entry count");
    // Aliases wait in a local map until the whole file has been checked, so a failure leaves none
    // of this file's entries in readGroupAliases. A key that occurs again, here or in a later
    // file, replaces its earlier list.
    std::map<std::string, std::vector<std::string>> readAliases;
    for (uint32_t i = 0; i < aliases; ++i) {
        std::string key = in.getString("alias key");
        uint32_t n = in.get<uint32_t>("alias identifier count");
        std::vector<std::string>& ids = readAliases[key];
        ids.clear();
        for (uint32_t j = 0; j < n; ++j) ids.push_back(in.getString("alias identifier"));
    }
    if (!in.atEnd()) in.fail("has trailing bytes");
    for (auto& [key, ids] : readAliases) state.readGroupAliases[key] = std::move(ids);
    guard.armed = false;
    return arrays;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading the table file.

char* readTableLine(IOHandle* in, char* buffer) {
    // The caller's buffer has to hold 4096 bytes. A read of 4095 means the line did not fit, so
    // the longest accepted line is 4094 bytes with its newline. Null stands for both end of file
    // and a read error, while a blank line comes back as an empty string.
    int64_t n = in->read_until(buffer, 4095, '\n');
    if (n <= 0) return nullptr;
    if (n > 4094) throw RuntimeError(formatError("Recal table line is too long\n"));
    if (buffer[n - 1] == '\n') --n;
    buffer[n] = '\0';
    return buffer;
}

namespace {

std::vector<std::string> splitAt(const char* text, const char* sep) {
    std::vector<std::string> out;
    splitString(text, sep, out);
    return out;
}

bool parseEvent(const std::string& text, int& event) {
    if (text == "M") event = MISMATCH;
    else if (text == "I") event = INSERTION;
    else if (text == "D") event = DELETION;
    else {
        fprintf(stderr, "Error: invalid operation %s\n", text.c_str());
        return false;
    }
    return true;
}

bool tokens(const std::vector<std::string>& f, size_t n, const char* line) {
    if (f.size() == n) return true;
    fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", n, line);
    return false;
}

// Puts the decimal text on the 2^-24 grid used for counting: "1.50" becomes 25165824. The table is
// written with two decimals, so finer parts of the counted sum are gone.
int64_t parseFixed(const std::string& text) { return toFixed(strtod(text.c_str(), nullptr)); }

}  // namespace

// Returns false for a wrong field count or a flag other than "true" and "false", which ends the
// load. Unknown keys pass without effect. The context sizes and the cycle limit set here are
// needed by parseTable2Row().
bool parseArgumentRow(RecalArguments& a, char* line) {
    std::vector<std::string> f = splitAt(line, "\t");
    if (!tokens(f, 2, line)) return false;
    const std::string& key = f[0];
    const std::string& v = f[1];
    if (v == "null") return true;
    auto i8 = [&](int8_t& out) { out = (int8_t)strtol(v.c_str(), nullptr, 10); };
    auto i32 = [&](int32_t& out) { out = (int32_t)strtol(v.c_str(), nullptr, 10); };
    auto boolean = [&](bool& out) {
        if (v == "true") out = true;
        else if (v == "false") out = false;
        else return false;
        return true;
    };
    if (key == "binary_tag_name") a.binary_tag_name = v;
    else if (key == "default_platform") a.default_platform = v;
    else if (key == "force_platform") a.force_platform = v;
    else if (key == "covariate") { a.covariate.clear(); splitString(v.c_str(), ",", a.covariate); }
    else if (key == "deletions_default_quality") i8(a.deletions_default_quality);
    else if (key == "insertions_default_quality") i8(a.insertions_default_quality);
    else if (key == "low_quality_tail") i8(a.low_quality_tail);
    else if (key == "mismatches_default_quality") i8(a.mismatches_default_quality);
    else if (key == "indels_context_size") i32(a.indels_context_size);
    else if (key == "maximum_cycle_value") i32(a.maximum_cycle_value);
    else if (key == "mismatches_context_size") i32(a.mismatches_context_size);
    else if (key == "quantizing_levels") i32(a.quantizing_levels);
    else if (key == "no_standard_covs") return boolean(a.no_standard_covs);
    else if (key == "run_without_dbsnp") return boolean(a.run_without_dbsnp);
    return true;
}

namespace {

bool parseQuantizedRow(ReadQualCal& t, char* line) {
    std::vector<std::string> f = splitAt(line, "\t");
    if (!tokens(f, 3, line)) return false;
    long q = strtol(f[0].c_str(), nullptr, 10);
    const int n = t.quantization.n();
    if (q < 0 || q >= n) {
        fprintf(stderr, "Error: the quantization level %ld exceeds the maximum %d in this line: %s\n", q, n, line);
        return true;
    }
    // These values last only when apply_quantization_levels is not 0; buildLookup() otherwise
    // resets the map to identity.
    t.quantization.quantizedScore[(size_t)q] = (uint8_t)strtol(f[2].c_str(), nullptr, 10);
    t.quantization.count[(size_t)q] = strtoull(f[1].c_str(), nullptr, 10);
    return true;
}

bool parseTable0Row(ReadQualCal& t, char* line) {
    std::vector<std::string> f = splitAt(line, "\t");
    if (!tokens(f, 6, line)) return false;
    int e;
    if (!parseEvent(f[1], e)) return false;
    QCalDataUnit& u = t.rgTotals[f[0]][e];
    u.reportedQuality = strtod(f[3].c_str(), nullptr);
    u.empiricalQuality = -1.0;
    u.observations = strtoll(f[4].c_str(), nullptr, 10);
    u.errors = parseFixed(f[5]);
    // Registers the read group for rowSlot(). The range starts as {255, 0}, lowest above highest,
    // so the first slot seen sets both ends and an event without rows stays recognisably empty.
    if (!t.qualityRange.count(f[0])) {
        ReadQualCal::QualityRange r;
        r.fill({255, 0});
        t.qualityRange[f[0]] = r;
    }
    return true;
}

// The quality slot of a row; -1 (after the warning) for a row to skip, -2 for a fatal error.
int rowSlot(ReadQualCal& t, const std::string& rg, const std::string& quality, int e, const char* line) {
    // Indel scores are moved to their character: 45 becomes slot 78. The limit is applied after
    // the shift, so with a maximum_quality of 93 an indel score of 61 gives 94 and is skipped. The
    // cap of 255 keeps the slot within uint8_t.
    long q = strtol(quality.c_str(), nullptr, 10) + (e == MISMATCH ? 0 : 33);
    if (q > std::min(t.args.maximum_quality, 255) || q < 0) {
        fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", quality.c_str(), line);
        return -1;
    }
    auto it = t.qualityRange.find(rg);
    if (it == t.qualityRange.end()) {
        fprintf(stderr, "Error: read group %s has no RecalTable0 row in this line: %s\n", rg.c_str(), line);
        return -2;
    }
    auto& range = it->second[(size_t)e];
    // These bounds decide how many blocks clearEPSVecOne() allocates, so each kept row has to pass
    // through here.
    range.first = std::min<uint8_t>(range.first, (uint8_t)q);
    range.second = std::max<uint8_t>(range.second, (uint8_t)q);
    return (int)q;
}

bool parseTable1Row(ReadQualCal& t, char* line) {
    std::vector<std::string> f = splitAt(line, "\t");
    if (!tokens(f, 6, line)) return false;
    int e;
    if (!parseEvent(f[2], e)) return false;
    int slot = rowSlot(t, f[0], f[1], e, line);
    if (slot == -2) return false;
    if (slot < 0) return true;
    QCalDataUnit& u = t.qualityUnits[f[0]][e][(uint8_t)slot];
    u.reportedQuality = strtod(f[1].c_str(), nullptr);
    u.empiricalQuality = -1.0;
    u.observations = strtoll(f[4].c_str(), nullptr, 10);
    u.errors = parseFixed(f[5]);
    return true;
}

bool parseTable2Row(ReadQualCal& t, char* line) {
    std::vector<std::string> f = splitAt(line, "\t");
    if (!tokens(f, 8, line)) return false;
    int e;
    if (!parseEvent(f[4], e)) return false;
    QCalDataUnit* u = nullptr;
    const std::string& name = f[3];
    if (name != "Cycle" && name != "Context") {
        fprintf(stderr, "Error: unknown covariate %s in this line: %s\n", name.c_str(), line);
        return false;
    }
    if (name == "Context") {
        // The length has to match because clearEPSVecOne() folds the text into a code of two bits
        // per base; with k = 2 there are just the 16 codes 0 to 15.
        size_t k = (size_t)(e == MISMATCH ? t.args.mismatches_context_size : t.args.indels_context_size);
        if (f[2].size() != k) {
            fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n",
                    f[2].c_str(), line);
            return false;
        }
        if (f[2].find_first_not_of("ACGTacgt*") != std::string::npos) {
            fprintf(stderr, "Error: invalid context %s in this line: %s\n", f[2].c_str(), line);
            return false;
        }
    }
    // Placed after the checks that can reject the row, since rowSlot() widens the range. A cycle
    // row dropped by the limit below has widened it already; an extra block then just holds the
    // quality or read-group value.
    int slot = rowSlot(t, f[0], f[1], e, line);
    if (slot == -2) return false;
    if (slot < 0) return true;
    if (name == "Cycle") {
        long v = strtol(f[2].c_str(), nullptr, 10);
        if (std::labs(v) > t.args.maximum_cycle_value) {
            fprintf(stderr, "Warning: skip this large cycle %ld in this line: %s\n", v, line);
            return true;
        }
        // These bounds span all read groups and events of the file and give the column count L in
        // both the build and the rewrite.
        t.minCycle = std::min<int32_t>(t.minCycle, (int32_t)v);
        t.maxCycle = std::max<int32_t>(t.maxCycle, (int32_t)v);
        // The cycle stays text as the key, so writePlotRows() can print it as it was read;
        // clearEPSVecOne() converts it to a number.
        u = &t.cycleUnits[f[0]][e][(uint8_t)slot][f[2]];
    } else {
        u = &t.contextUnits[f[0]][e][(uint8_t)slot][f[2]];
    }
    u->reportedQuality = strtod(f[1].c_str(), nullptr);
    u->empiricalQuality = -1.0;
    u->observations = strtoll(f[6].c_str(), nullptr, 10);
    u->errors = parseFixed(f[7]);
    return true;
}

}  // namespace

// Returns false on malformed input, leaving the object partly filled; a line that is too long
// throws instead.
bool readRecalTable(ReadQualCal& table, const std::string& path, const char* separator, bool loadOnly) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) {
        fprintf(stderr, errorFormat("Failed to open file %s: %s\n"), path.c_str(), strerror(errno));
        return false;
    }
    char buffer[4096];
    auto failedRead = [&]() {
        fprintf(stderr, "Error: failed to read table file %s\n", path.c_str());
        return false;
    };
    char* line = readTableLine(in.get(), buffer);
    if (!line) return failedRead();
    std::vector<std::string> f = splitAt(line, separator);
    if (f.size() < 3) {
        fprintf(stderr, "Error: wrong format for quality table\n");
        return false;
    }
    long n = strtol(f[2].c_str(), nullptr, 10);
    // More than five would index past kTableNames and kTableColumns. Fewer are accepted, and what
    // the missing tables would have set keeps its earlier value.
    if (n > 5) {
        fprintf(stderr, "Error: the table file announces %ld tables, at most 5 are known: %s\n", n, line);
        return false;
    }
    for (long t = 0; t < n; ++t) {
        if (!(line = readTableLine(in.get(), buffer))) return failedRead();
        f = splitAt(line, separator);
        if (f.size() < 4) {
            fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        long columns = strtol(f[2].c_str(), nullptr, 10);
        long rows = strtol(f[3].c_str(), nullptr, 10);
        if (rows < 0) {
            fprintf(stderr, "Error: negative row count in this line: %s\n", line);
            return false;
        }
        if (!(line = readTableLine(in.get(), buffer))) return failedRead();
        f = splitAt(line, separator);
        if (f.size() < 3) {
            fprintf(stderr, "Error: wrong format for quality table\n");
            return false;
        }
        const std::string name = f[2];
        if (name != kTableNames[t]) {
            fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n", t, kTableNames[t], name.c_str());
            return false;
        }
        if (!readTableLine(in.get(), buffer)) return failedRead();
        if (columns != kTableColumns[t]) {
            fprintf(stderr, "Error: there should be %d columns but got %ld in this table: %s\n", kTableColumns[t],
                    columns, name.c_str());
            return false;
        }
        if (t == 1) {
            // Scores up to 93 index this map when the lookup arrays are built, so a shorter one is
            // refused. Both vectors are sized here, before parseQuantizedRow() stores into them by
            // index.
            if (rows < kQualityCount) {
                fprintf(stderr, "Error: the quantization table has %ld rows, fewer than %d\n", rows, kQualityCount);
                return false;
            }
            table.quantization.quantizedScore.assign((size_t)rows, 0);
            table.quantization.count.assign((size_t)rows, 0);
        }
        for (long r = 0; r < rows; ++r) {
            if (!(line = readTableLine(in.get(), buffer))) {
                fprintf(stderr, "Error: table file terminates prematurely: %s\n", path.c_str());
                return false;
            }
            bool ok = true;
            switch (t) {
                case 0: ok = parseArgumentRow(table.args, line); break;
                case 1: ok = parseQuantizedRow(table, line); break;
                case 2: ok = parseTable0Row(table, line); break;
                case 3: ok = parseTable1Row(table, line); break;
                default: ok = parseTable2Row(table, line); break;
            }
            if (!ok) return false;
        }
        // One line after the rows is required, after the last table too; its content is not looked
        // at.
        if (!readTableLine(in.get(), buffer)) return failedRead();
    }
    if (!loadOnly) {
        int32_t i = 0;
        // Numbers follow the sorted names, so "rg10" gets 0 and "rg2" gets 1. buildLookup() walks
        // the same map to place its arrays and empties it at the end, so the numbering has to come
        // first.
        for (const auto& entry : table.rgTotals) table.readGroupIndex[entry.first] = i++;
        if (!table.buildPending) table.buildLookup();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Plot rows.

void writePlotRows(const ReadQualCal& table, FILE* out, const char* label) {
    // Works on the loaded units, so the table must not have been built; after a build the maps are
    // empty and nothing is printed. Counts are first merged per value and then estimated once,
    // instead of averaging estimates of single cells.
    struct Aggregate {
        double reported = 0, empirical = 0;
        int64_t observations = 0, errors = 0;
    };
    // read group -> kind (2 Context, 3 Cycle, 4 QualityScore) -> value text -> event
    std::map<std::string, std::map<int, std::map<std::string, std::map<int, Aggregate>>>> summary;
    auto add = [](Aggregate& a, const QCalDataUnit& u) {
        // An aggregate without observations takes the unit over as it is, which avoids 0 / 0 when
        // both counts are zero.
        if (a.observations == 0) {
            a.reported = u.reportedQuality;
            a.observations = u.observations;
            a.errors = u.errors;
            return;
        }
        double ca = (double)a.observations, cb = (double)u.observations;
        // Weights error probabilities by count, not scores: 300 observations at 20 and 100 at 30
        // give (3 + 0.1) / 400 = 0.00775, a reported quality of about 21.1.
        a.reported = -10.0 * log10((pow(10.0, -a.reported / 10.0) * ca + pow(10.0, -u.reportedQuality / 10.0) * cb) /
                                   (ca + cb));
        a.observations += u.observations;
        a.errors += u.errors;
    };
    for (const auto& [rg, events] : table.qualityUnits)
        for (const auto& [e, slots] : events)
            for (const auto& [slot, u] : slots) add(summary[rg][4][std::to_string(slotToQuality(e, slot))][e], u);
    // The quality slot is not part of the summary key, so a context or cycle is summed over all
    // slots.
    for (const auto& [rg, events] : table.contextUnits)
        for (const auto& [e, slots] : events)
            for (const auto& [slot, values] : slots)
                for (const auto& [value, u] : values) add(summary[rg][2][value][e], u);
    for (const auto& [rg, events] : table.cycleUnits)
        for (const auto& [e, slots] : events)
            for (const auto& [slot, values] : slots)
                for (const auto& [value, u] : values) add(summary[rg][3][value][e], u);

    static const char* const kKinds[5] = {"", "", "Context", "Cycle", "QualityScore"};
    static const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
    // Map order fixes the output: Context, Cycle, QualityScore within a read group, and values
    // sorted as text, so cycle "10" comes before "2".
    for (auto& [rg, kinds] : summary)
        for (auto& [kind, values] : kinds)
            for (auto& [value, events] : values)
                for (auto& [e, a] : events) {
                    // The merged reported quality is the prior, and the fifth number of the row
                    // shows how far the estimate departs from it.
                    a.empirical = estimateEmpiricalQuality(a.observations, table.args.maximum_quality, a.reported,
                                                           fromFixed(a.errors));
                    char fixed[1024];
                    snprintf(fixed, sizeof fixed, "%ld,%.2f,%.2f,%.2f,%.2f,", (long)a.observations,
                             fromFixed(a.errors), a.empirical, a.reported, a.empirical - a.reported);
                    fprintf(out, "%s,%s,%s,%s,%s%s\n", rg.c_str(), value.c_str(), kKinds[kind], kEventNames[e], fixed,
                            label);
                }
}

}  // namespace qcal
