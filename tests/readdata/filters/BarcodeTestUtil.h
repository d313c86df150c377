// Helpers of the barcode tests: the barcode distance computed the slow way, from the whole edit-distance table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace barcodetest {

// The unit-cost edit distance of a and b; in the dangling form up to w = min(min(la, lb) / 2 - 1, m + 2)
// trailing characters of either may stay unmatched, each one left out lowering the distance.
inline int32_t reference(const std::string& a, const std::string& b, bool dangling, int32_t m) {
    const size_t la = a.size(), lb = b.size();
    std::vector<std::vector<int32_t>> D(la + 1, std::vector<int32_t>(lb + 1));
    for (size_t i = 0; i <= la; ++i) D[i][0] = (int32_t)i;
    for (size_t j = 0; j <= lb; ++j) D[0][j] = (int32_t)j;
    for (size_t i = 1; i <= la; ++i)
        for (size_t j = 1; j <= lb; ++j)
            D[i][j] = std::min({D[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), D[i][j - 1] + 1, D[i - 1][j] + 1});
    int32_t r = D[la][lb];
    if (!dangling) return r;
    int64_t w = std::min<int64_t>((int64_t)std::min(la, lb) / 2 - 1, (int64_t)m + 2);
    int32_t u = r, t = r;
    for (int64_t k = 1; k <= w && D[la][lb - k] < u; ++k) u = D[la][lb - k];
    for (int64_t k = 1; k <= w && D[la - k][lb] < t; ++k) t = D[la - k][lb];
    return std::min(u, t);
}

}  // namespace barcodetest
