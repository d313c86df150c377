#include "base/Module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A module is found in the build tree when it is not beside the program (the test programs live in tests/);
// a missing module, a missing entry point and an interface version the module does not speak are refused with
// the reason, and the answer is kept.
TEST(Module, OpensOrSaysWhy) {
    std::string error = "unset";
    EXPECT_FALSE(module::mapped("libtessarin_hdf5.so"));
    const void* table = module::open("libtessarin_hdf5.so", "tessarin_hdf5_api", 1, &error);
    EXPECT_NE(table, nullptr) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(module::mapped("libtessarin_hdf5.so"));
    EXPECT_EQ(module::open("libtessarin_hdf5.so", "tessarin_hdf5_api", 1, nullptr), table);

    const struct {
        const char* file;
        const char* symbol;
        int version;
        const char* message;
    } refused[] = {
        {"libtessarin_nosuch.so", "tessarin_nosuch_api", 1, "Failed to load module libtessarin_nosuch.so: not found in "},
        {"libtessarin_hdf5.so", "tessarin_forest_api", 1, "Failed to load module libtessarin_hdf5.so: it lacks tessarin_forest_api"},
        {"libtessarin_hdf5.so", "tessarin_hdf5_api", 99,
         "Failed to load module libtessarin_hdf5.so: it does not provide interface version 99"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        error.clear();
        EXPECT_EQ(module::open(c.file, c.symbol, c.version, &error), nullptr);
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

}  // namespace
