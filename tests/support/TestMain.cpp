#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// A failed undefined-behaviour check ends at a trap instruction: the address sanitizer then prints where.
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
