/*
 * Sweeps the samples of an array from lowest to highest and grows a component around each local
 * minimum until neighbouring components meet. At a meeting the component with the shallower
 * minimum dies, and its minimum is paired with the sample that joined them. For {1, 3, 0, 2} the
 * one pair is minimum 0 with maximum 1, persistence 3 - 1 = 2, and the global minimum is index 2.
 * The sweep must run before the results are read, and each run discards the previous ones.
 */
#include "algo/onco/Persistence1D.h"

#include <algorithm>
#include <numeric>

#include "base/Exception.h"

namespace p1d {

bool Persistence1D::RunPersistence(const std::vector<float>& data)
{
    Components.clear();
    Pairs.clear();
    const int n = static_cast<int>(data.size());
    if (n == 0)
        return false;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Equal values are visited by index, so a plateau grows rightwards from its first sample
    // instead of starting several components.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return data[a] < data[b] || (data[a] == data[b] && a < b);
    });
    std::vector<int> colour(n, -1);
    for (int a : order) {
        const int cl = a > 0 ? colour[a - 1] : -1;
        const int cr = a + 1 < n ? colour[a + 1] : -1;
        if (cl < 0 && cr < 0) {
            Components.push_back({a, a, a, data[a], true});
            colour[a] = static_cast<int>(Components.size()) - 1;
        } else if (cl >= 0 && cr < 0) {
            Component& c = Components[cl];
            if (a + 1 == c.LeftEdgeIndex)
                c.LeftEdgeIndex = a;
            else if (a == c.RightEdgeIndex + 1)
                c.RightEdgeIndex = a;
            colour[a] = cl;
        } else if (cl < 0) {
            Component& c = Components[cr];
            if (a + 1 == c.LeftEdgeIndex)
                c.LeftEdgeIndex = a;
            else if (a == c.RightEdgeIndex + 1)
                c.RightEdgeIndex = a;
            colour[a] = cr;
        } else {
            // The component with the larger minimum dies (the right one on equal minima).
            const bool leftDies = Components[cl].MinValue > Components[cr].MinValue;
            const int dead = leftDies ? cl : cr, survivor = leftDies ? cr : cl;
            const int deadMin = Components[dead].MinIndex;
            int lo = deadMin, hi = a;
            if (data[a] < data[deadMin] || (data[a] == data[deadMin] && a < deadMin))
                std::swap(lo, hi);
            Pairs.push_back({lo, hi, data[hi] - data[lo]});
            Component& d = Components[dead];
            Component& s = Components[survivor];
            d.Alive = false;
            // Recolouring the two edges is enough: later samples look only at direct neighbours,
            // which are component edges, so stale colours inside are never read.
            colour[d.LeftEdgeIndex] = survivor;
            colour[d.RightEdgeIndex] = survivor;
            if (d.MinIndex < s.MinIndex)
                s.LeftEdgeIndex = d.LeftEdgeIndex;
            else
                s.RightEdgeIndex = d.RightEdgeIndex;
            colour[a] = colour[a - 1];
        }
    }
    std::sort(Pairs.begin(), Pairs.end(), [](const PairedExtrema& x, const PairedExtrema& y) {
        return x.Persistence < y.Persistence || (x.Persistence == y.Persistence && x.MinIndex < y.MinIndex);
    });
    return true;
}

// The first component starts at the lowest sample, the leftmost of equals, so it survives every
// merge. Throws when there are no components, as after an empty array.
int Persistence1D::GetGlobalMinimumIndex() const
{
    if (Components.empty() || !Components.front().Alive)
        throw RuntimeError("Components.front().Alive");
    return Components.front().MinIndex;
}

} // namespace p1d
