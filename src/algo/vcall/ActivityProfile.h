// ActivityProfile: per-position activity of a scan, smoothed by a Gaussian kernel and cut into active regions.
//
// An engine resets the profile at the start of a stretch, adds activity values (optionally with the extent of
// an event, which spreads the value over it) as it moves along, pops regions whenever it wants them and flushes
// at the end of the stretch. A region is popped only once every position that could still change it has been
// added (the final bound), preferring to end just after a local minimum of the activity.
//
// One profile per engine; not shared. Nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class ActivityProfile {
public:
    // halfWidth 0: no smoothing. spreadMode 1 spreads an extent up to the propagation width, 0 caps it at
    // maxPropagation.
    ActivityProfile(int halfWidth, double sigma, double minKernel, int spreadMode = 1);

    void reset(uint32_t startPos);
    void add(uint32_t from, uint32_t to, const double* values, const int* extents);
    void addRange(uint32_t from, uint32_t to, const double* values);
    void addOne(uint32_t pos, double value);
    int propagationWidth() const { return maxPropagation + (kernel.empty() ? 0 : (int)kernel.size() - 1); }
    void flush(uint32_t endPos);
    // The next region [outStart, outEnd) from the front; false when none is ready.
    bool popRegion(uint32_t& outStart, uint32_t& outEnd, int minSize, int maxSize);

    std::map<uint32_t, double> probs;
    std::vector<double> kernel;  // weight by distance 0..half width
    uint32_t start = 0;
    uint32_t lastAdded = 0;
    uint32_t finalBound = 0;
    int maxPropagation = 50;
    double threshold = 0.002;
    int spreadMode = 1;

private:
    void setBounds(uint32_t to);
    double valueAt(uint32_t p) const;
};

// Builds the normalised half kernel of a Gaussian of the given half width and sigma.
std::vector<double> gaussianHalfKernel(int halfWidth, double sigma);
