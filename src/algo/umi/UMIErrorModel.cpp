/*
 * Looks up an error model by family size and readflag, builds models from parameter arrays, and
 * writes them to and reads them from binary files. The plain kinds keep their entries in
 * mainGroup, whose table holds bare pointers into its owning list, so the two change together. The
 * big-data kinds answer from a single innerModel instead and reuse the same name header for their
 * files. A model must be loaded or given parameters before a lookup can return an entry. Training
 * passes a context built from a candidate model to accumulateLocus, which adds a family's
 * observations to shared counts.
 */
#include "algo/umi/UMIErrorModel.h"

#include "algo/umi/TrainingDatum.h"
#include "algo/umi/ObservationCollectors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"

namespace UMI_MODEL {

namespace {

// Column counts above this are not a table this system writes (and would only make the load allocate).
constexpr int32_t kMaxColumns = 1 << 20;

// Owns an open handle for one scope, so the exceptions thrown by failedLoad and the save paths do
// not leak it.
struct File {
    FILE* f;
    explicit File(FILE* f) : f(f) {}
    ~File() {
        if (f) fclose(f);
    }
    // Closes now; false when closing failed.
    bool close() {
        // The member is cleared before fclose, because the handle is gone even when closing fails
        // and the destructor must not close it again.
        FILE* g = f;
        f = nullptr;
        return fclose(g) == 0;
    }
};

// Never returns null; the caller takes over the handle, here by wrapping it in File at once.
FILE* openOrThrow(const char* path, const char* mode) {
    FILE* f = fopen(path, mode);
    if (!f) throw InvalidArgument(formatError("Cannot open file %s: %s\n", path, strerror(errno)));
    return f;
}

[[noreturn]] void failedLoad(const char* path) { throw InvalidArgument(formatError("Failed to load model file %s\n", path)); }

// Moves four raw bytes in the host's byte order; after false the value must not be used.
bool readInt(FILE* f, int32_t& v) { return fread(&v, 4, 1, f) == 1; }
bool writeInt(FILE* f, int32_t v) { return fwrite(&v, 4, 1, f) == 1; }

}  // namespace

// ---- ErrorModelGroup ----------------------------------------------------------------------------------------

const ErrorModel* ErrorModelGroup::getErrorModel(const ModelTable& t, int index, int readflag) {
    if (t.empty()) return nullptr;
    // A one-row table ignores both index and readflag, which is why this case comes before the
    // readflag check.
    if (t.size() == 1) {
        if (t[0].size() != 1u) assertionFailed("modelTable[0].size() == 1u");
        return t[0][0];
    }
    if (!(readflag >= 0 && readflag <= 2)) assertionFailed("readflag >= 0 && readflag <= 2");
    if (t.size() != 3) assertionFailed("modelTable.size() == 3");
    const auto& row = t[(size_t)readflag];
    if (row.empty()) return nullptr;
    // Column 0 stands for size 2. In a row of three columns, index 5 gives 3 and is clamped to 2,
    // while index 1 gives -1 and is raised to 0.
    int column = index - 2;
    if (column < 0) column = 0;
    if (column >= (int)row.size()) column = (int)row.size() - 1;
    // A gap is filled only from smaller family sizes: with column 2 null, columns 1 and 0 are
    // tried. If those are null too the result is null, even when a larger size has a model.
    for (; column >= 0; --column)
        if (row[(size_t)column]) return row[(size_t)column];
    return nullptr;
}

// The table borrows its pointers from models, so both are emptied together and pointers handed out
// by earlier lookups become invalid.
void ErrorModelGroup::clear() {
    modelTable.clear();
    models.clear();
}

// ---- UMIErrorModel ------------------------------------------------------------------------------------------

UMIErrorModel::UMIErrorModel(const ErrorModelParam& param, const char* n) : name(n), param_(param) {}

UMIErrorModel::~UMIErrorModel() = default;

const ErrorModel* UMIErrorModel::getErrorModel(int index, int readflag) const {
    return ErrorModelGroup::getErrorModel(mainGroup.modelTable, index, readflag);
}

RepAwareErrorModel* UMIErrorModel::makeContextModel(const ErrorModel* model, const DatumWithReads* datum) const {
    // The context is released to the caller only on success; on false the unique_ptr frees it.
    auto context = std::make_unique<RepAwareErrorModel>();
    return initContextModel(*context, model, datum) ? context.release() : nullptr;
}

bool UMIErrorModel::initContextModel(RepAwareErrorModel& context, const ErrorModel* model,
                                     const DatumWithReads* datum) const {
    const auto& mask = datum->repeatMask;
    // This test must stay ahead of the first write to context, since callers rely on false meaning
    // nothing changed.
    if (repeatAware && std::none_of(mask.begin(), mask.end(), [](uint8_t v) { return v != 0; })) return false;
    // The virtual dim() gives 4 for bases; for indels a cutoff of 3 gives 2 * 3 + 2 = 8.
    context.dim = dim();
    if (repeatAware) {
        // In repeat-aware mode the model is filed under the code range only, and baseModel is not
        // set here.
        context.rep_em[{repeatLo, repeatHi}] = model;
        context.maskLo = repeatLo;
        context.maskHi = repeatHi;
        context.initContext(0, datum->consLen, &datum->repeatMask);
    } else {
        context.baseModel = model;
        context.initContext(0, datum->consLen, nullptr);
    }
    return true;
}

RepAwareErrorModel* UMIErrorModel::getRepAwareErrorModel(int index, int readflag) const {
    auto* context = new RepAwareErrorModel;
    context->baseModel = getErrorModel(index, readflag);
    // Groups that have no model for this family are left out, so this loop puts no null entry into
    // rep_em.
    for (const auto& [range, group] : repeatGroups)
        if (const ErrorModel* m = ErrorModelGroup::getErrorModel(group->modelTable, index, readflag))
            context->rep_em[range] = m;
    context->maskLo = repeatLo;
    context->maskHi = repeatHi;
    return context;
}

void UMIErrorModel::writeName(FILE* f) const {
    // The length counts the terminating NUL: the 17 characters of UMIBaseErrorModel are stored as
    // 18, followed by 18 bytes.
    writeInt(f, (int32_t)name.size() + 1);
    fwrite(name.c_str(), 1, name.size() + 1, f);
}

bool UMIErrorModel::readName(FILE* f) const {
    int32_t length;
    // The bound matches buf, and the last byte must be NUL so that the comparison below ends
    // inside it. A well-formed name of another model ends in assertionFailed, whereas false stands
    // for a short read, a bad length or a missing terminator.
    if (!readInt(f, length) || length < 1 || length > 64) return false;
    char buf[64];
    if (fread(buf, 1, (size_t)length, f) != (size_t)length || buf[length - 1] != '\0') return false;
    if (name != buf) assertionFailed("name == buf");
    return true;
}

bool UMIErrorModel::save(const char* path) const {
    File file(openOrThrow(path, "wb"));
    FILE* f = file.f;
    writeName(f);
    writeInt(f, firstFamilySize);
    writeInt(f, familySizeLimit);
    const ModelTable& t = mainGroup.modelTable;
    writeInt(f, (int32_t)t.size());
    bool ok = true;
    for (size_t r = 0; r < t.size() && ok; ++r) {
        writeInt(f, (int32_t)t[r].size());
        for (const ErrorModel* m : t[r]) {
            // A null entry still writes its flag, so later entries keep their column and with it
            // their family size.
            writeInt(f, m ? 1 : 0);
            if (m && !m->save(f)) {
                ok = false;
                break;
            }
        }
    }
    // The stream's error flag is sticky, so one test covers the unchecked writes above. It has to
    // be read before closing, and closing can itself fail while flushing buffered bytes, hence
    // both results count.
    const bool streamError = ferror(f) != 0;
    if (!file.close() || streamError)
        throw InvalidArgument(formatError("Cannot write file %s: %s\n", path, strerror(errno ? errno : EIO)));
    return true;
}

bool UMIErrorModel::load(const char* path) {
    File file(openOrThrow(path, "rb"));
    FILE* f = file.f;
    if (!readName(f)) failedLoad(path);
    int32_t first, limit, rows;
    // Everything up to here is checked before a member changes, so a bad header leaves the current
    // table in place.
    if (!readInt(f, first) || !readInt(f, limit) || !readInt(f, rows) || rows < 0 || rows > 3) failedLoad(path);
    firstFamilySize = first;
    familySizeLimit = limit;
    mainGroup.clear();
    mainGroup.name = name;
    mainGroup.modelTable.resize((size_t)rows);
    for (int32_t r = 0; r < rows; ++r) {
        int32_t columns;
        if (!readInt(f, columns) || columns < 0 || columns > kMaxColumns) failedLoad(path);
        // Columns start as null and stay so where the present flag is 0; the lookup steps over
        // them.
        mainGroup.modelTable[(size_t)r].resize((size_t)columns, nullptr);
        for (int32_t c = 0; c < columns; ++c) {
            int32_t present;
            if (!readInt(f, present)) failedLoad(path);
            if (!present) continue;
            std::unique_ptr<ErrorModel> m(newEntry());
            if (!m->load(f)) failedLoad(path);
            // The bare pointer is taken before ownership moves. It stays valid when models grows,
            // because only the unique_ptrs are relocated, not the entries.
            mainGroup.modelTable[(size_t)r][(size_t)c] = m.get();
            mainGroup.models.push_back(std::move(m));
        }
    }
    // A table of two rows, or of one row without exactly one entry, cannot answer a lookup.
    if (rows == 2 || (rows == 1 && mainGroup.modelTable[0].size() != 1)) failedLoad(path);
    return true;
}

UMIErrorModel* UMIErrorModel::createFromFile(const ErrorModelParam& param, const char* path) {
    std::string kind;
    {
        // This first opening reads just the kind. The block closes the file, and load below opens
        // it again from the start and reads the name a second time.
        File file(openOrThrow(path, "rb"));
        int32_t length;
        // The longest kind name, UMIIndelErrorModelByBigData, has 27 characters and fills the 28
        // bytes with its NUL.
        char buf[28];
        if (!readInt(file.f, length) || length < 1 || length > 28 ||
            fread(buf, 1, (size_t)length, file.f) != (size_t)length || buf[length - 1] != '\0')
            failedLoad(path);
        kind = buf;
    }
    // Held by unique_ptr so that an exception from load frees the half-built model.
    std::unique_ptr<UMIErrorModel> model;
    if (kind == kBaseName)
        model.reset(new UMIBaseErrorModel(param, kBaseName));
    else if (kind == kIndelName)
        model.reset(new UMIIndelErrorModel(param, kIndelName));
    else
        model.reset(createBigDataModel(param, kind));
    if (!model) failedLoad(path);
    model->load(path);
    return model.release();
}

UMIErrorModel* UMIErrorModel::createBigDataModel(const ErrorModelParam& param, const std::string& kind) {
    if (kind == kBaseBigDataName) return new UMIBaseErrorModelByBigData(param);
    if (kind == kIndelBigDataName) return new UMIIndelErrorModelByBigData(param);
    return nullptr;
}

// ---- the plain kinds ----------------------------------------------------------------------------------------

ErrorModel* UMIBaseErrorModel::newErrorModel(const double* params, int /*n*/) const {
    auto* m = new SimpleBaseErrorModelWithLookupTable;
    m->init(false, params[0]);
    return m;
}

void UMIBaseErrorModel::setModelParams(const double* params, int n) {
    // Any n other than 1 leaves params unread and uses the rate 1e-10.
    const double e = n == 1 ? params[0] : 1e-10;
    mainGroup.clear();
    mainGroup.models.emplace_back(newErrorModel(&e, 1));
    // One row with one entry is the shape for which the lookup returns this model for every family
    // size and readflag.
    mainGroup.modelTable = {{mainGroup.models.back().get()}};
}

ErrorModel* UMIIndelErrorModel::newErrorModel(const double* params, int /*n*/) const {
    auto* m = new IndelErrorModel;
    // Four values are read: the pair at params and the pair at params + 2. Empty state weights are
    // passed as null rather than as a pointer to no data.
    m->init(params, params + 2, param_.indel_err_cutoff, stateWeights.empty() ? nullptr : stateWeights.data());
    return m;
}

void UMIIndelErrorModel::setModelParams(const double* params, int n) {
    const double defaults[4] = {1e-10, 0.25, 1e-10, 0.25};
    mainGroup.clear();
    mainGroup.models.emplace_back(newErrorModel(n == 4 ? params : defaults, 4));
    mainGroup.modelTable = {{mainGroup.models.back().get()}};
}

// ---- the big-data kinds -------------------------------------------------------------------------------------

bool UMIErrorModel::saveInnerModel(const char* path, const ErrorModel* inner) const {
    // Checked before opening, since mode "wb" would already have truncated an existing file.
    if (!inner) return false;
    File file(openOrThrow(path, "wb"));
    writeName(file.f);
    inner->save(file.f);
    const bool streamError = ferror(file.f) != 0;
    if (!file.close() || streamError)
        throw InvalidArgument(formatError("Cannot write file %s: %s\n", path, strerror(errno ? errno : EIO)));
    return true;
}

void UMIErrorModel::loadInnerModel(const char* path, ErrorModel& inner) const {
    File file(openOrThrow(path, "rb"));
    // The order matters: readName leaves the stream just behind the header, where the inner
    // payload begins.
    if (!readName(file.f) || !inner.load(file.f)) failedLoad(path);
}

bool UMIBaseErrorModelByBigData::load(const char* path) {
    // Only innerModel is replaced; mainGroup plays no part in this kind's lookups.
    innerModel.reset(new PCRAsBranchTreeBaseErrorModel);
    loadInnerModel(path, *innerModel);
    return true;
}

ErrorModel* UMIBaseErrorModelByBigData::newErrorModel(const double* params, int n) const {
    auto* m = new PCRAsBranchTreeBaseErrorModel;
    m->setMuFactors(0, params, n);
    return m;
}

bool UMIIndelErrorModelByBigData::load(const char* path) {
    innerModel.reset(new PCRAsBranchTreeIndelErrorModel);
    loadInnerModel(path, *innerModel);
    return true;
}

ErrorModel* UMIIndelErrorModelByBigData::newErrorModel(const double* params, int n) const {
    auto* m = new PCRAsBranchTreeIndelErrorModel;
    // Here the indel cutoff goes in as the first argument, where the base kind passes 0; params
    // must hold n factors.
    m->setMuFactors(param_.indel_err_cutoff, params, n);
    return m;
}

// ---- big-data collection --------------------------------------------------------------------------------------

void UMIBaseErrorModelByBigData::accumulateLocus(const RepAwareErrorModel* context, const DatumWithReads* datum,
                                                 LocusAlleleCount* counts) const {
    // A null context is an expected input: makeContextModel returns null for a family without
    // repeats in repeat-aware mode, and such a family adds nothing.
    if (!context || !datum || !counts) return;
    collectBaseObservations(*context, param_.err_model_train_min_base_qual, datum->reads, nullptr, datum->clips,
                            datum->start, datum->end, datum->consLen, datum->states, datum->cigar, nullptr, nullptr,
                            counts, true);
}

void UMIIndelErrorModelByBigData::accumulateLocus(const RepAwareErrorModel* context, const DatumWithReads* datum,
                                                  LocusAlleleCount* counts) const {
    if (!context || !datum || !counts) return;
    // Unlike the base collection, no minimum base quality is passed.
    collectIndelObservations(*context, datum->reads, nullptr, datum->clips, datum->start, datum->end,
                             datum->consLen, datum->states, datum->cigar, nullptr, nullptr, counts, true);
}

}  // namespace UMI_MODEL
