/*
 * Picks the model type by trial: each registered type gets a fresh model and the first whose
 * deserialize accepts the text wins. The type, validity and ID checks then run in that order, so
 * the first that fails sets the message.
 */
#include "algo/vmodel/VariantModel.h"

#include <memory>

#include "algo/vmodel/TNModel.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "readdata/variant/VCFHeader.h"

VariantModel* loadVariantModel(const std::string& text, const std::string& path, const std::string& name,
                               VariantModelInputs* inputs) {
    std::unique_ptr<VariantModel> model;
    for (const std::string& type : VariantModelRegistry::instance().names()) {
        std::unique_ptr<VariantModel> m(VariantModelRegistry::instance().find(type)->create(inputs));
        if (m->deserialize(text)) {
            model = std::move(m);
            break;
        }
    }
    // The cast also turns away an accepted model that is not a TNModel, with the same message as a
    // text no type took.
    if (!model || !dynamic_cast<TNModel*>(model.get()))
        throw InvalidArgument(name + ": Unsupported model file " + path);
    if (!model->valid) throw InvalidArgument(name + ": Invalid model file " + path);
    // A model without an ID skips the header comparison.
    if (!model->modelId.empty()) {
        for (const VariantModelInputs::Entry& e : inputs->entries) {
            size_t cursor = 0;
            const char* id = e.header->findKeyValue("TessarinModelID", cursor);
            if (!id)
                throw InvalidArgument(name + ": The input VCF does not contain a model ID. Please include the model "
                                             "file when running Somavane.");
            if (model->modelId != id)
                throw InvalidArgument(name + ": The Model ID does not match. Please check your VCF input.");
        }
    }
    return model.release();
}
