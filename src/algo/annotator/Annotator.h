// Annotators: the objects that write the INFO and FORMAT keys of a called site, found by key name.
//
// Every annotator class has a key table (AnnotatorKey rows ending in a row whose id is null) and one static
// TemplateAnnotatorBuilder<X> that registers itself under each key of the table in the INFO registry (kind 1)
// or the FORMAT registry (any other kind) before main. A variant-calling algo selects keys through the winning
// builder of each key (selectAnnotatorBuilder), then at init asks each winning builder for one annotator,
// hands it the keys it is to write (infoKeys / formatKeys) and lets it add its header lines.
//
// Ownership: builders are static objects that live until exit; the registries hold plain pointers to them.
// An annotator is owned by the algo that created it (create() returns a new object).
// Threading: registration runs before main; afterwards the registries are read-only. One annotator object is
// shared by every walker thread of its algo: annotate() must not change the object (the key sets are fixed once
// the header lines have been added).
// Errors: nothing here throws; setters of keys that are not selected do nothing.
#pragma once

#include <cstdarg>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Registry.h"

class Algo;
class AnnotationContext;
class VariantContext;
class VCFHeader;

// One row of an annotator's key table.
struct AnnotatorKey {
    int kind;                 // 1 INFO; anything else FORMAT
    const char* id;           // null ends the table
    const char* Number;
    const char* Type;
    const char* Description;  // with its enclosing double quotes
};

class Annotator {
public:
    class RawData;

    virtual void annotate(VariantContext& record, AnnotationContext& context) const = 0;
    // For every row of the table: removes the header's definition of the ID, then adds it back when the key is
    // selected, so that only the selected keys of this table are declared.
    virtual void addHeaderLines(VCFHeader& header);
    virtual ~Annotator() = default;

    // Keys are looked up without building a string.
    typedef std::set<std::string, std::less<>> KeySet;

    bool hasInfo(std::string_view key) const { return infoKeys.count(key) != 0; }
    bool hasFormat(std::string_view key) const { return formatKeys.count(key) != 0; }
    // Append one printf-formatted value to the key when it is selected.
    void setInfo(VariantContext& record, const char* key, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    void setFormat(VariantContext& record, const std::string& sample, const char* key, const char* format, ...)
        const __attribute__((format(printf, 5, 6)));

    const AnnotatorKey* keys = nullptr;
    bool gvcf = false;
    KeySet infoKeys;
    KeySet formatKeys;
};

class AnnotatorBuilder {
public:
    explicit AnnotatorBuilder(const AnnotatorKey* table);
    virtual Annotator* create(bool gvcf) const = 0;
    // The raw-data accumulator of a key, owned by the caller; the default is a MedianRawData.
    virtual Annotator::RawData* newRawData(const std::string& key) const;
    // The builder's claim on its keys for an algo (null allowed): 1 for a generic builder.
    virtual int priority(const Algo* algo) const { return 1; }

    const AnnotatorKey* keys;
    int order;  // registration sequence: the fixed order of an algo's annotators

protected:
    // Builders are static objects, never deleted through the registries: with nothing to free, the program
    // registers no destructor to run for each at exit.
    ~AnnotatorBuilder() = default;
};

struct AnnotatorInfoTag;
struct AnnotatorFormatTag;
using AnnotatorRegistry = Registry<AnnotatorBuilder*, RegistryRule::Multi, AnnotatorInfoTag>;
using AnnotatorFormatRegistry = Registry<AnnotatorBuilder*, RegistryRule::Multi, AnnotatorFormatTag>;
inline AnnotatorRegistry& annotatorInfoRegistry() { return AnnotatorRegistry::instance(); }
inline AnnotatorFormatRegistry& annotatorFormatRegistry() { return AnnotatorFormatRegistry::instance(); }

// The builder that wins key for the algo: the greatest priority among the key's builders in registration
// order (a later one only when strictly greater; priority 0 never wins); null when none.
AnnotatorBuilder* selectAnnotatorBuilder(bool info, const std::string& key, const Algo* algo);

template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotatorKey* table) : AnnotatorBuilder(table) {}
    Annotator* create(bool gvcf) const override {
        X* a = new X();
        a->keys = keys;
        a->gvcf = gvcf;
        return a;
    }
};

// A builder whose keys belong to one algo class A: priority 10 for an A, 0 for any other algo.
template <class X, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    int priority(const Algo* algo) const override { return dynamic_cast<const A*>(algo) ? 10 : 0; }
};
