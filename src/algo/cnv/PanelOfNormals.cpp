/*
 * Builds a panel from a matrix of normal samples and removes the panel's shared pattern from other
 * samples. svd decomposes the matrix, keeps the leading components, decomposes those again, and
 * passes both pseudo-inverses to a PanelOfNormals, which takes over the raw arrays.
 * tangentNormalize then projects log2 coverage onto the reduced panel and subtracts the
 * projection. dump and write put the panel and the result into text files.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/OutputFiles.h"

// LAPACK's singular value decomposition. It follows the Fortran convention, so arguments go by
// pointer and matrices are stored column after column.
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info);

namespace cnv {

// ---------------------------------------------------------------------------------------------------------------
// Decomposition

bool svdMatrix::decompose(double* a, char jobu, char jobvt, bool copyInput) {
    s.reset(new double[(size_t)k]);
    if (jobu == 'S')
        u.reset(new double[(size_t)m * (size_t)k]);
    else if (jobu == 'N')
        u.reset();
    else
        return false;
    if (jobvt == 'S')
        vt.reset(new double[(size_t)k * (size_t)n]);
    else if (jobvt == 'N')
        vt.reset();
    else
        return false;
    std::unique_ptr<double[]> copy;
    // dgesvd overwrites its input. svd lets that happen to its temporary array but asks for a copy
    // of lowRank, which becomes part of the panel.
    if (copyInput) {
        copy.reset(new double[(size_t)m * (size_t)n]);
        std::copy_n(a, (size_t)m * (size_t)n, copy.get());
        a = copy.get();
    }
    double dummy = 0;
    double query = 0;
    // With lwork = -1 the first call only reports the best workspace size in query; the second
    // does the decomposition. dummy stands in for a factor that was not requested.
    int lwork = -1, info = 0;
    const int lda = m, ldu = m, ldvt = k;
    dgesvd_(&jobu, &jobvt, &m, &n, a, &lda, s.get(), u ? u.get() : &dummy, &ldu, vt ? vt.get() : &dummy, &ldvt,
            &query, &lwork, &info);
    if (info != 0) return false;
    lwork = (int)query;
    std::unique_ptr<double[]> work(new double[(size_t)std::max(lwork, 1)]);
    dgesvd_(&jobu, &jobvt, &m, &n, a, &lda, s.get(), u ? u.get() : &dummy, &ldu, vt ? vt.get() : &dummy, &ldvt,
            work.get(), &lwork, &info);
    return info == 0;
}

// Forms the pseudo-inverse V x S^-1 x U^T as an n x m column-major array. It needs both factors
// from decompose, and each singular value is a divisor, so none may be 0.
void svdMatrix::calcInverse() {
    if (!(u && vt)) assertionFailed("u && vt");
    if (!inverse) inverse.reset(new double[(size_t)n * (size_t)m]);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int q = 0; q < k; ++q)
                sum += vt[(size_t)q + (size_t)j * (size_t)k] / s[(size_t)q] * u[(size_t)i + (size_t)q * (size_t)m];
            inverse[(size_t)j + (size_t)i * (size_t)n] = sum;
        }
}

void svdMatrix::calcLowRank(int requestedRank) {
    if (requestedRank > 0) {
        // A request above the number of singular values is cut to that number.
        rank = std::min(requestedRank, k);
    } else {
        // Without a request, the rank is the count of leading singular values above 0.7 of their
        // mean: 10 4 1 1 has mean 4 and cutoff 2.8, giving rank 2. Stopping at the first small
        // value works because LAPACK returns them in descending order.
        double mean = 0;
        for (int q = 0; q < k; ++q) mean += s[(size_t)q];
        mean /= k;
        rank = 0;
        while (rank < k && s[(size_t)rank] > 0.7 * mean) ++rank;
    }
    if (!(u && s)) assertionFailed("u && s");
    // Holds the first rank columns of u, each scaled by its singular value. At rank 0 it still
    // allocates one column, and svd then rejects the result.
    lowRank.reset(new double[(size_t)m * (size_t)std::max(rank, 1)]);
    for (int q = 0; q < rank; ++q)
        for (int i = 0; i < m; ++i)
            lowRank[(size_t)i + (size_t)q * (size_t)m] = u[(size_t)i + (size_t)q * (size_t)m] * s[(size_t)q];
}

void svdMatrix::release() {
    s.reset();
    u.reset();
    vt.reset();
    inverse.reset();
    lowRank.reset();
}

PanelOfNormals* TargetWeightMatrix::svd(int numEigenSamples) const {
    const int m = nRows, n = nCols;
    std::unique_ptr<double[]> A(toColumnMajorArray());
    svdMatrix full(m, n);
    const bool success = full.decompose(A.get(), 'S', 'S', false);
    // Stops on a failed decomposition and on a matrix that is practically all zeros.
    if (!(success && std::fabs(full.s[0]) > 1e-9)) assertionFailed("success && fabs(svd.s[0]) > 1e-9");
    // calcInverse reads vt, so it must run before vt is dropped below; calcLowRank needs just u
    // and s. Freeing the large arrays early limits peak memory.
    full.calcInverse();
    A.reset();
    full.vt.reset();
    full.calcLowRank(numEigenSamples);
    const int r = full.rank;
    svdMatrix reduced(m, r);
    // The test of r comes first, so a rank of 0 never reaches LAPACK.
    const bool ok = r > 0 && reduced.decompose(full.lowRank.get(), 'S', 'S', true);
    if (!(ok && std::fabs(reduced.s[0]) > 1e-9)) assertionFailed("success && fabs(svd_lowRank.s[0]) > 1e-9");
    reduced.calcInverse();
    // Each release hands an array to the panel, which from then on frees it. The caller owns the
    // panel.
    return new PanelOfNormals(m, n, full.k, r, full.inverse.release(), full.s.release(), full.lowRank.release(),
                              reduced.inverse.release(), targets);
}

PanelOfNormals::PanelOfNormals(int numTargets, int numSamples, int numSingularValues, int numEigenSamples,
                               double* inverse, double* singularValues, double* reduced, double* reducedInverse,
                               const std::vector<const Target*>& targets)
    : numTargets(numTargets), numSamples(numSamples), numSingularValues(numSingularValues),
      numEigenSamples(numEigenSamples), logNormalsPinv(new ColumnMajorMatrix(numSamples, numTargets, inverse)),
      logNormalsSingularValues(singularValues, singularValues + numSingularValues),
      reducedPon(new ColumnMajorMatrix(numTargets, numEigenSamples, reduced)),
      reducedPonPinv(new ColumnMajorMatrix(numEigenSamples, numTargets, reducedInverse)), rawTargets(targets) {
    // The values were copied into the vector above, so the array, which must come from new[], is
    // freed here.
    delete[] singularValues;
}

// Only the two raw matrix pointers depend on ownsMatrices. The targets behind rawTargets are not
// freed here and must outlive the panel.
PanelOfNormals::~PanelOfNormals() {
    if (ownsMatrices) {
        delete fntControlMatrix;
        delete logNormals;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Text dump

namespace {

// File names are cut at 254 characters.
std::string named(const char* format, const char* prefix) {
    char buffer[255];
    snprintf(buffer, sizeof buffer, format, prefix);
    return buffer;
}

}  // namespace

void writeValues(const std::string& path, const double* values, size_t count) {
    FILE* f = openTextOutput(path);
    for (size_t i = 0; i < count; ++i) fprintf(f, "%g\n", values[i]);
    closeTextOutput(f, path);
}

void writeTargetList(const std::string& path, const std::vector<const IntervalList::Target*>& targets) {
    FILE* f = openTextOutput(path);
    // The start is printed one higher than stored and the end unchanged: 99 and 200 appear as 100
    // and 200.
    for (const IntervalList::Target* t : targets) fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->end, t->name.c_str());
    closeTextOutput(f, path);
}

// A matrix that is absent gets no file, while the value and target lists are written even when
// they are empty.
void PanelOfNormals::dump(const char* prefix) const {
    if (logNormalsPinv) writeMatrix(logNormalsPinv.get(), named("%s_inverse.txt", prefix));
    if (reducedPon) writeMatrix(reducedPon.get(), named("%s_reduced_counts.txt", prefix));
    if (reducedPonPinv) writeMatrix(reducedPonPinv.get(), named("%s_reduced_counts_inverse.txt", prefix));
    writeValues(named("%s_singular.txt", prefix), logNormalsSingularValues.data(),
                numSingularValues < 0 ? 0 : (size_t)numSingularValues);
    writeValues(named("%s_targetVar.txt", prefix), targetVariances.data(),
                std::min(targetVariances.size(), (size_t)std::max(numTargets, 0)));
    writeValues(named("%s_targetFactor.txt", prefix), targetFactors.data(), targetFactors.size());
    writeTargetList(named("%s_logNormTargetList.txt", prefix),
                    logNormals ? logNormals->targets : std::vector<const Target*>());
    writeTargetList(named("%s_rawTargetList.txt", prefix), rawTargets);
    writeTargetList(named("%s_targetList.txt", prefix),
                    fntControlMatrix ? fntControlMatrix->targets : std::vector<const Target*>());
}

// ---------------------------------------------------------------------------------------------------------------
// Tangent normalisation

TangentNormalizationResult* tangentNormalize(const TargetWeightMatrix* samples, const PanelOfNormals* panel) {
    // The clone leaves samples unchanged. Its rows must be the panel's targets in the same order,
    // as multiply checks only their number.
    std::unique_ptr<TargetWeightMatrix> C(samples->clone());
    const std::vector<double> means = columnMeans(C.get());
    for (int j = 0; j < C->nCols; ++j) {
        const double mean = means[(size_t)j];
        for (int i = 0; i < C->nRows; ++i) {
            // The floor of 1e-9 avoids division by a zero mean. Ratios below 1e-9 are set to
            // log2(1e-9), about -29.9, instead of minus infinity; with mean 50, a value of 100
            // gives 1.
            const double ratio = mean > 1e-9 ? C->get(i, j) / mean : C->get(i, j) / 1e-9;
            C->set(i, j, ratio < 1e-9 ? -29.897352853986263 : std::log2(ratio));
        }
    }
    C->calcMedians("column");
    const std::vector<double> medians = C->colMedians;
    for (int i = 0; i < C->nRows; ++i)
        for (int j = 0; j < C->nCols; ++j) C->rows[(size_t)i][j] -= medians[(size_t)j];
    C->rowMediansValid = C->colMediansValid = false;
    // Z is used only for the projection. Cells near the floor become 0 there, so they don't
    // distort the fit, while C keeps them. The cut lies 1 above the floor, so a floored cell is
    // still recognised after a median as low as -1 was subtracted.
    std::unique_ptr<TargetWeightMatrix> Z(C->clone());
    for (int i = 0; i < Z->nRows; ++i)
        for (int j = 0; j < Z->nCols; ++j)
            if (Z->rows[(size_t)i][j] <= -28.897352853986263) Z->rows[(size_t)i][j] = 0;
    const int r = panel->reducedPonPinv->nRows;
    auto* betaHats = new RowMajorMatrix(r, C->nCols);
    // The guard frees the matrix if a later step throws.
    std::unique_ptr<RowMajorMatrix> guardBeta(betaHats);
    // Gives each sample its least-squares coefficients on the reduced panel, one column per
    // sample; multiplying them by reducedPon yields the part the panel explains.
    panel->reducedPonPinv->multiply(Z.get(), betaHats);
    auto* P = new RowMajorMatrix(panel->reducedPon->nRows, C->nCols);
    std::unique_ptr<RowMajorMatrix> guardP(P);
    panel->reducedPon->multiply(betaHats, P);
    // P is operand and result at once: it ends up holding what the panel doesn't explain.
    C->subtract(P, P);
    Z.reset();
    return new TangentNormalizationResult(guardP.release(), guardBeta.release(), samples->clone(), C.release());
}

void TangentNormalizationResult::write(const char* prefix) const {
    std::vector<std::string> names;
    names.reserve(input->targets.size());
    // Each row name packs four tab-separated fields to match the header's first four titles.
    // writeText looks names up by row, so the targets must line up with the tangent rows.
    for (const IntervalList::Target* t : input->targets)
        names.push_back(std::string(t->contig) + "\t" + std::to_string(t->start + 1) + "\t" + std::to_string(t->end) +
                        "\t" + t->name);
    const std::string header =
        std::string("contig\tstart\tstop\tname\t") + (input->sampleNames.empty() ? "" : input->sampleNames[0]);
    tangent->writeText(named("%s.tn.tsv", prefix), header, names);
    if (cnvDebugLevel) {
        writeMatrix(betaHats.get(), named("%s.betaHats.txt", prefix));
        preTangent->writeText(named("%s.preTangent.txt", prefix), header, names);
    }
}

}  // namespace cnv
