// VariantModel: the learned models that score the records of VCF files, as the model algos drive them; the
// registry of model types and the loading rule that picks the type accepting a model text.
//
// An applying algo loads a trained model (loadVariantModel), clones it once per engine and lets each clone
// score the records of its windows (predict). A training algo loads a stencil, configures it with hyper-
// parameters, lets per-engine clones turn labelled records into rows (init, accumulate, done per piece), merges
// the piece results in piece order into the master model, trains it (calibrate) and writes it (serialize).
//
// Ownership: a model does not own its inputs. clone() and done() return objects the caller owns; a clone may
// share read-only state with its master model, which must outlive it.
// Threading: each clone is used by one engine's thread; merge, calibrate, serialize run on the master model one
// call at a time. The registry is filled before main and read-only afterwards.
// Errors: deserialize returns false only for a text of another model type; an accepted but unusable bundle
// leaves `valid` false. loadVariantModel throws InvalidArgument with the algo's name first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Registry.h"
#include "readdata/genome/Locus.h"

class VariantModelInputs;
class thread_coop;

class VariantModel {
public:
    // The product of one training piece.
    class Result {
    public:
        virtual ~Result() = default;
        virtual size_t memoryEstimate() const = 0;
    };

    explicit VariantModel(VariantModelInputs* inputs) : inputs(inputs) {}
    virtual ~VariantModel() = default;
    VariantModel(const VariantModel&) = delete;
    VariantModel& operator=(const VariantModel&) = delete;

    virtual VariantModel* clone(VariantModelInputs* inputs) const = 0;
    virtual void accumulate(Locus start, Locus end) = 0;
    virtual void predict(Locus start, Locus end) = 0;
    virtual void init() {}
    virtual Result* done() { return nullptr; }
    virtual bool configure(const std::string& params) = 0;
    virtual void calibrate(thread_coop* coop) = 0;
    virtual void merge(Result* result) = 0;
    virtual int padding() const { return 0; }
    virtual bool serialize(std::string& text) const = 0;
    virtual bool deserialize(const std::string& text) = 0;
    virtual std::string report() const = 0;

    VariantModelInputs* inputs;
    bool valid = false;
    bool untrained = true;
    std::string modelId;
    std::string modelType;
    uint64_t modelVersion = 0;
    std::string algoParams;
    std::string algoName;
};

class VariantModelBuilder {
public:
    virtual VariantModel* create(VariantModelInputs* inputs) const = 0;

protected:
    // Static objects, never deleted through the registry: no destructor is registered to run at exit.
    ~VariantModelBuilder() = default;
};

template <class X>
class TemplateVariantModelBuilder : public VariantModelBuilder {
public:
    VariantModel* create(VariantModelInputs* inputs) const override { return new X(inputs); }
};

struct VariantModelRegistryTag;
// Model types by name; a text is offered to the types in name order.
typedef Registry<const VariantModelBuilder*, RegistryRule::Replace, VariantModelRegistryTag> VariantModelRegistry;

// The model of the first type (in name order) that accepts text, checked for use on inputs: a text no
// tumor/normal type accepts gives "<name>: Unsupported model file <path>", an unusable one "<name>: Invalid model
// file <path>", and a model ID that the inputs' headers (key TessarinModelID) lack or contradict its own message.
// The caller owns the model.
VariantModel* loadVariantModel(const std::string& text, const std::string& path, const std::string& name,
                               VariantModelInputs* inputs);
