// The panel of normals: the singular value decomposition of a log2-normalised targets x samples matrix of normal
// samples, its pseudo-inverse, the reduced panel of the leading eigen-samples and that panel's pseudo-inverse, with
// the target lists, factors and variances needed to call a sample against it; its HDF5 file and text dump; and
// tangent normalisation, which removes from a sample what the reduced panel explains.
//
// Ownership: a panel always owns its three decomposition matrices, singular values and target variances. A panel
// loaded from a file (ownsMatrices) also owns fntControlMatrix, logNormals and every target record and sample name
// they and rawTargets point to; a panel built in memory borrows those from the CNV algo that built it.
// Errors: a decomposition that fails, or whose largest singular value is not above 1e-9, throws RuntimeError with
// the assertion text; file errors throw RuntimeError (InvalidArgument when the file cannot be opened).
// Threading: none; the CNV close step uses it on one thread.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/TargetWeightMatrix.h"

namespace cnv {

// One LAPACK dgesvd_ decomposition (column-major, leading dimension = rows).
class svdMatrix {
public:
    svdMatrix(int m, int n) : m(m), n(n), k(m < n ? m : n) {}
    virtual ~svdMatrix() = default;

    // jobu / jobvt: 'S' (the k leading vectors) or 'N' (none); anything else fails. copyInput keeps a intact.
    bool decompose(double* a, char jobu, char jobvt, bool copyInput);
    // inverse (n x m) = V S^-1 U^T over every singular value.
    void calcInverse();
    // rank: min(requested, k) when requested > 0, else the leading values above 0.7 x their mean;
    // lowRank (m x rank) = the first rank columns of u scaled by s.
    void calcLowRank(int requestedRank);
    void release();

    int m, n, k;
    int rank = 0;
    std::unique_ptr<double[]> s, u, vt, inverse, lowRank;
};

class PanelOfNormals {
public:
    using Target = IntervalList::Target;

    // From a decomposition; takes over the four buffers and shares the target records.
    PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples, double* inverse,
                   double* singularValues, double* reduced, double* reducedInverse, const std::vector<const Target*>& targets);
    // Loads an HDF5 panel file.
    explicit PanelOfNormals(const char* path);
    virtual ~PanelOfNormals();
    PanelOfNormals(const PanelOfNormals&) = delete;
    PanelOfNormals& operator=(const PanelOfNormals&) = delete;

    // Writes the HDF5 file: under a temporary name beside the path, renamed over it once complete.
    void save(const char* path) const;
    // Text dump under the prefix ("_inverse.txt", "_reduced_counts.txt", ...).
    void dump(const char* prefix) const;

    int numTargets = 0;
    int numSamples = 0;
    int numSingularValues = -1;
    int numEigenSamples = 0;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;
    std::vector<double> logNormalsSingularValues;
    std::unique_ptr<ColumnMajorMatrix> reducedPon;
    std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;
    std::vector<double> targetVariances;
    std::vector<const Target*> rawTargets;
    std::vector<double> targetFactors;
    TargetWeightMatrix* fntControlMatrix = nullptr;
    TargetWeightMatrix* logNormals = nullptr;
    double version = 6.0;
    bool ownsMatrices = false;

private:
    std::deque<Target> ownedTargets_;   // the records of a loaded panel
};

struct TangentNormalizationResult {
    TangentNormalizationResult(RowMajorMatrix* tangent, RowMajorMatrix* betaHats, TargetWeightMatrix* input,
                               TargetWeightMatrix* preTangent)
        : tangent(tangent), betaHats(betaHats), input(input), preTangent(preTangent) {}

    // "<prefix>.tn.tsv" (header names the first sample only; 1-based starts); with the debug level also
    // "<prefix>.betaHats.txt" and "<prefix>.preTangent.txt".
    void write(const char* prefix) const;

    std::unique_ptr<RowMajorMatrix> tangent;        // T x N
    std::unique_ptr<RowMajorMatrix> betaHats;       // r x N
    std::unique_ptr<TargetWeightMatrix> input;      // copy of the samples
    std::unique_ptr<TargetWeightMatrix> preTangent; // centred log2 ratios
};

// The samples must have the panel's targets in the panel's order.
TangentNormalizationResult* tangentNormalize(const TargetWeightMatrix* samples, const PanelOfNormals* panel);

void writeValues(const std::string& path, const double* values, size_t count);
void writeTargetList(const std::string& path, const std::vector<const IntervalList::Target*>& targets);

// Panel creation steps.
std::vector<double> removeLowMedianTargets(TargetWeightMatrix* w, double minMedianTargetPercentile);
std::vector<std::string> findSuspiciousSamples(const TangentNormalizationResult* r);

}  // namespace cnv
