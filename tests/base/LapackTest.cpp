#include "base/Lapack.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The first call opens the library: it starts no thread of its own, whatever OPENBLAS_NUM_THREADS said, and
// leaves the variable as it was. (Each suite runs in a process of its own, so this is the process's first call.)
TEST(Lapack, OpensAtFirstCallWithoutThreadsOfItsOwn) {
    if (lapack::loaded()) GTEST_SKIP() << "the library was opened earlier in this process";
    setenv("OPENBLAS_NUM_THREADS", "6", 1);
    const size_t before = threadCount();
    std::vector<double> a = {4, 2, 2, 3};  // symmetric positive definite
    const int n = 2;
    int info = -1;
    dpotrf_("L", &n, a.data(), &n, &info);
    EXPECT_TRUE(lapack::loaded());
    EXPECT_EQ(threadCount(), before);
    ASSERT_NE(getenv("OPENBLAS_NUM_THREADS"), nullptr);
    EXPECT_STREQ(getenv("OPENBLAS_NUM_THREADS"), "6");
    unsetenv("OPENBLAS_NUM_THREADS");
    ASSERT_EQ(info, 0);
    EXPECT_DOUBLE_EQ(a[0], 2.0);
    EXPECT_DOUBLE_EQ(a[1], 1.0);
    EXPECT_DOUBLE_EQ(a[3], std::sqrt(2.0));
}

// Each forwarded routine reaches the library's own: the inverse from the Cholesky factor, the LU pivots and the
// singular values of small matrices with known answers, and the library's error code for a non-definite matrix.
TEST(Lapack, RoutinesForwardToTheLibrary) {
    std::string error;
    ASSERT_TRUE(lapack::load(&error)) << error;
    const int n = 2;
    int info = -1;

    std::vector<double> a = {4, 2, 2, 3};
    dpotrf_("L", &n, a.data(), &n, &info);
    ASSERT_EQ(info, 0);
    dpotri_("L", &n, a.data(), &n, &info);
    ASSERT_EQ(info, 0);
    EXPECT_NEAR(a[0], 3.0 / 8, 1e-15);  // inverse of [[4,2],[2,3]] is [[3,-2],[-2,4]] / 8
    EXPECT_NEAR(a[1], -2.0 / 8, 1e-15);
    EXPECT_NEAR(a[3], 4.0 / 8, 1e-15);

    std::vector<double> indefinite = {1, 2, 2, 1};
    dpotrf_("L", &n, indefinite.data(), &n, &info);
    EXPECT_EQ(info, 2);

    std::vector<double> lu = {1, 3, 2, 4};  // column-major [[1,2],[3,4]]
    std::vector<int> pivots(2);
    dgetrf_(&n, &n, lu.data(), &n, pivots.data(), &info);
    ASSERT_EQ(info, 0);
    EXPECT_EQ(pivots[0], 2);
    EXPECT_NEAR(lu[0], 3.0, 1e-15);  // U = [[3,4],[0,2/3]] after the row swap, L's multiplier 1/3
    EXPECT_NEAR(lu[1], 1.0 / 3, 1e-15);
    EXPECT_NEAR(lu[3], 2.0 / 3, 1e-15);

    std::vector<double> m = {3, 0, 0, 4}, s(2), u(4), vt(4);
    double query = 0;
    int lwork = -1;
    dgesvd_("A", "A", &n, &n, m.data(), &n, s.data(), u.data(), &n, vt.data(), &n, &query, &lwork, &info);
    ASSERT_EQ(info, 0);
    lwork = (int)query;
    std::vector<double> work((size_t)lwork);
    dgesvd_("A", "A", &n, &n, m.data(), &n, s.data(), u.data(), &n, vt.data(), &n, work.data(), &lwork, &info);
    ASSERT_EQ(info, 0);
    EXPECT_NEAR(s[0], 4.0, 1e-12);
    EXPECT_NEAR(s[1], 3.0, 1e-12);
}

}  // namespace
