// The model option of the variant-calling algos: --model FILE replaced by the parameters of its bundle.
#include <cstring>

#include <nlohmann/json.hpp>

#include "algo/vcall/VariantCallAlgo.h"
#include "base/Exception.h"
#include "base/io/ModelFile.h"

// Takes the file from the first model option, loads it, then puts the bundle's parameters in place
// of each model option on the command line. On return argv points into modelArgv, whose parameter
// entries point into the strings of modelArgs, so both members must stay unchanged while argv is
// in use.
void VariantCallAlgo::loadModel(int& argc, char**& argv) {
    int at = -1;
    std::string file;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--model") == 0) {
            if (i + 1 >= argc) throw InvalidArgument(name + ": Missing model file name");
            file = argv[i + 1];
            at = i;
            break;
        }
        // 8 is the length of "--model=", so the file name starts right after the equals sign.
        if (strncmp(argv[i], "--model=", 8) == 0) {
            file = argv[i] + 8;
            at = i;
            break;
        }
    }
    // Without a model option, argc and argv keep the caller's values.
    if (at < 0) return;
    std::string headerText, bundle;
    if (!loadModelFile(file, headerText, bundle)) throw InvalidArgument(name + ": Failed to load from model file " + file);
    modelFile = file;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(bundle);
    } catch (const std::exception&) {
        throw InvalidArgument(name + ": Incompatible model file " + file);
    }
    // Returns false and leaves out untouched when the key is absent or the bundle is not an
    // object; a key that holds something other than a string throws.
    auto stringKey = [&](const char* key, std::string& out) {
        if (!j.is_object() || !j.contains(key)) return false;
        const auto& v = j[key];
        if (!v.is_string()) throw InvalidArgument(name + ": Incompatible model file " + file);
        out = v.get<std::string>();
        return true;
    };
    std::string value;
    // The name is compared before loadModelData runs, so a bundle naming another algo is refused
    // before its data is used.
    if (stringKey("algo_name", value) && value != name) throw InvalidArgument(name + ": Incompatible model file " + file);
    if (!loadModelData(bundle)) throw InvalidArgument(name + ": Error loading model file " + file);
    if (stringKey("model_ID", value)) modelId = value;
    // Tests modelId rather than the key, so an ID that was already set is recorded too.
    if (!modelId.empty()) header.addKeyValue("TessarinModelID", modelId.c_str());
    modelArgs.clear();
    if (stringKey("algo_param", value)) {
        size_t p = 0;
        // Splits at spaces and drops empty pieces: "x  y" gives "x", an empty piece at p = 2 that
        // is skipped, then "y"; p becomes 5, past the size of 4, and the loop ends.
        while (p <= value.size()) {
            size_t sp = value.find(' ', p);
            if (sp == std::string::npos) sp = value.size();
            if (sp > p) modelArgs.push_back(value.substr(p, sp - p));
            p = sp + 1;
        }
    }
    // Count the model options first, so the rebuilt vector is sized for every replacement.
    int options = 0;
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "--model") == 0 || strncmp(argv[i], "--model=", 8) == 0) ++options;
    std::vector<char*> rebuilt;
    rebuilt.reserve((size_t)argc + (size_t)options * modelArgs.size() + 1);
    for (int i = 0; i < argc; ++i) {
        bool spaced = strcmp(argv[i], "--model") == 0;
        if (spaced || strncmp(argv[i], "--model=", 8) == 0) {
            for (std::string& a : modelArgs) rebuilt.push_back(&a[0]);
            // Steps over the file name, which is a separate argument in this form.
            if (spaced) ++i;
            continue;
        }
        rebuilt.push_back(argv[i]);
    }
    // Keeps the convention that argv[argc] is null; argc below leaves this entry out.
    rebuilt.push_back(nullptr);
    modelArgv = std::move(rebuilt);
    argc = (int)modelArgv.size() - 1;
    argv = modelArgv.data();
}
