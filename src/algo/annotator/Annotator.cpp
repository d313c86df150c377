/*
 * Registers builders under the keys of their tables, picks the builder for a key by priority, and
 * lets annotators declare and write only their selected keys. The key sets must be filled before
 * addHeaderLines and the setters are called, since both consult them.
 */
#include "algo/annotator/Annotator.h"

#include "algo/annotator/RawData.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

namespace {
int nextBuilderOrder() {
    // Being local to the function, the counter is ready whichever static builder is constructed
    // first.
    static int counter = 0;
    return counter++;
}
}  // namespace

AnnotatorBuilder::AnnotatorBuilder(const AnnotatorKey* table) : keys(table), order(nextBuilderOrder()) {
    for (const AnnotatorKey* k = table; k && k->id; ++k) {
        if (k->kind == 1)
            annotatorInfoRegistry().add(k->id, this);
        else
            annotatorFormatRegistry().add(k->id, this);
    }
}

Annotator::RawData* AnnotatorBuilder::newRawData(const std::string& key) const {
    return MedianRawData::create(key);
}

AnnotatorBuilder* selectAnnotatorBuilder(bool info, const std::string& key, const Algo* algo) {
    AnnotatorBuilder* best = nullptr;
    int bestPriority = 0;
    auto consider = [&](auto range) {
        for (auto it = range.first; it != range.second; ++it) {
            int p = it->second->priority(algo);
            // Starting from 0 with a strict comparison shuts out priority 0. An algo-specific
            // builder thus beats a generic one 10 to 1 for its own algo and loses 0 to 1
            // elsewhere.
            if (p > bestPriority) {
                bestPriority = p;
                best = it->second;
            }
        }
    };
    if (info)
        consider(annotatorInfoRegistry().findAll(key));
    else
        consider(annotatorFormatRegistry().findAll(key));
    return best;
}

void Annotator::addHeaderLines(VCFHeader& header) {
    for (const AnnotatorKey* k = keys; k && k->id; ++k) {
        if (k->kind == 1) {
            // Removing first also replaces a definition already in the header, so a selected key
            // carries this table's wording.
            header.removeInfo(k->id);
            if (infoKeys.count(k->id)) header.addInfo(k->id, k->Number, k->Type, k->Description);
        } else {
            header.removeFormat(k->id);
            if (formatKeys.count(k->id)) header.addFormat(k->id, k->Number, k->Type, k->Description);
        }
    }
}

void Annotator::setInfo(VariantContext& record, const char* key, const char* format, ...) const {
    const std::string_view k(key);
    // Returning before va_start keeps the va_start and va_end calls paired.
    if (!infoKeys.count(k)) return;
    va_list ap;
    va_start(ap, format);
    record.vsetInfo(k, format, ap);
    va_end(ap);
}

void Annotator::setFormat(VariantContext& record, const std::string& sample, const char* key, const char* format,
                          ...) const {
    const std::string_view k(key);
    if (!formatKeys.count(k)) return;
    va_list ap;
    va_start(ap, format);
    record.vsetFormat(sample, k, format, ap);
    va_end(ap);
}
