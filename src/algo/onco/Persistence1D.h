// One-dimensional topological persistence: pairs every local minimum of a float array with the point where its
// basin merges into a deeper one, ranked by persistence (the height of that merge above the minimum).
//
// A plain value: run() once per array; not thread-safe while running, read-only afterwards.
#pragma once

#include <vector>

namespace p1d {

struct PairedExtrema {
    int MinIndex;
    int MaxIndex;
    float Persistence;
};

class Persistence1D {
public:
    struct Component {
        int LeftEdgeIndex;
        int RightEdgeIndex;
        int MinIndex;
        float MinValue;
        bool Alive;
    };

    // Computes the pairs of data; false for an empty array.
    bool RunPersistence(const std::vector<float>& data);
    // The pairs sorted by (persistence, min index) ascending.
    const std::vector<PairedExtrema>& GetPairedExtrema() const { return Pairs; }
    // The index of the global minimum (the component that never dies).
    int GetGlobalMinimumIndex() const;

private:
    std::vector<Component> Components;
    std::vector<PairedExtrema> Pairs;
};

} // namespace p1d
