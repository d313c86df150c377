// CNV's panel steps: loading a panel in init, building one in close, and calling samples against a panel.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "algo/cnv/CNV.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"

// The dump is written before the target check, so it exists even when a mismatching coverage table
// ends the run. With no coverage table there is nothing to compare and the check is skipped.
void CNV::loadPanel() {
    panel = std::make_unique<cnv::PanelOfNormals>(ponPath.c_str());
    if (dumpPon) panel->dump((outputPath + ".pon").c_str());
    if (coverageTable && !coverageTable->matchesTargets(panel->rawTargets, false))
        throw InvalidArgument("ERROR: Target list in Coverage file does not match that in the Panel of Normals.");
}

// Returns a copy of the list. Before a panel is loaded or built the list is empty.
std::vector<const IntervalList::Target*> CNV::panelTargets() const {
    return panel ? panel->rawTargets : std::vector<const Target*>();
}

namespace {

// Run after each step that can drop rows or columns. Exactly 3 samples and 5 targets still pass.
void sizeCheck(const cnv::TargetWeightMatrix* m) {
    if (m->nCols < 3) {
        fprintf(stderr, "Only %d samples left after filtering.\n", m->nCols);
        throw RuntimeError("Not enough samples left to create Panel of Normals. Exiting...\n");
    }
    if (m->nRows < 5) {
        fprintf(stderr, "Only %d target probes left after filtering.\n", m->nRows);
        throw RuntimeError("Not enough target probes left to create Panel of Normals. Exiting...\n");
    }
}

}  // namespace

// Builds the panel from W in up to two passes. The QC pass makes a temporary panel whose one
// lasting effect is the removal of suspicious samples from W; the final pass filters a fresh copy
// of W and saves the result. The panels keep the address of W, so W must outlive its use through
// the member panel.
void CNV::buildPanel(cnv::TargetWeightMatrix* W) {
    // Taken from the size of W before low-median targets go, and never above 20: 12 samples and
    // 5000 targets give 12.
    const int q = std::min({W->nCols, 20, W->nRows});
    // callSamples pairs factor i with row i of W, so from here on W may lose columns but its rows
    // must keep their number and order.
    std::vector<double> factors = cnv::removeLowMedianTargets(W, minMedianTargetPercentile);
    sizeCheck(W);
    auto filter = [&](cnv::TargetWeightMatrix* L) {
        L->filterAndNormalize(maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile,
                              truncatePercentile);
        sizeCheck(L);
    };
    // Works on a clone because alignRows changes its matrix, while W must keep the rows that the
    // factors belong to.
    auto normalise = [&](const cnv::TargetWeightMatrix* L, const cnv::PanelOfNormals* P) {
        std::unique_ptr<cnv::TargetWeightMatrix> A(W->clone());
        A->alignRows(L->targets);
        return std::unique_ptr<cnv::TangentNormalizationResult>(cnv::tangentNormalize(A.get(), P));
    };
    auto complete = [&](cnv::PanelOfNormals* P, cnv::TargetWeightMatrix* L) {
        P->logNormals = L;
        P->fntControlMatrix = W;
        P->targetFactors = factors;
        P->rawTargets = targetList;
    };
    if (!noQc) {
        std::unique_ptr<cnv::TargetWeightMatrix> L(W->clone());
        filter(L.get());
        fprintf(stderr, "Starting QC with %d eigen-samples.\n", q);
        std::unique_ptr<cnv::PanelOfNormals> P(L->svd(q));
        fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
        auto R = normalise(L.get(), P.get());
        std::unique_ptr<double[]> sd(R->tangent->rowVariances(true));
        P->targetVariances.assign(sd.get(), sd.get() + R->tangent->nRows);
        fprintf(stderr, "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n");
        complete(P.get(), L.get());
        // The names are removed from W, which feeds the final pass, and from L, which after this
        // serves the debug files alone.
        const std::vector<std::string> suspicious = cnv::findSuspiciousSamples(R.get());
        if (!suspicious.empty()) {
            fprintf(stderr, "%zu sample columns are removed.\n", suspicious.size());
            for (const std::string& name : suspicious) {
                W->removeColumn(name.c_str());
                L->removeColumn(name.c_str());
            }
        }
        if (cnvDebugLevel) {
            fprintf(stderr, "Saving QC results into %s.\n", (outputPath + ".QC.*").c_str());
            cnv::writeMatrix(L.get(), outputPath + ".QC.logNorm.txt");
            cnv::writeMatrix(W, outputPath + ".QC.norm.txt");
            R->write((outputPath + ".QC").c_str());
            P->dump((outputPath + ".QC").c_str());
        }
        if (W->nCols == 0)
            fprintf(stderr, "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
    }
    // Filtering starts again from W, since percentiles and medians taken with the removed samples
    // no longer apply. The member filteredMatrix holds this copy because the panel refers to it
    // after this method returns.
    filteredMatrix.reset(W->clone());
    cnv::TargetWeightMatrix* L = filteredMatrix.get();
    filter(L);
    panel.reset(L->svd(numEigenSamples));
    fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
            panel->numEigenSamples);
    auto R = normalise(L, panel.get());
    fprintf(stderr, "Calculating target variances.\n");
    std::unique_ptr<double[]> var(R->tangent->rowVariances(false));
    panel->targetVariances.assign(var.get(), var.get() + R->tangent->nRows);
    // Must come before dump and save, which otherwise would see a panel without its matrices,
    // factors and target list.
    complete(panel.get(), L);
    fprintf(stderr, "Saving panel of normals to %s.\n", outputPath.c_str());
    if (cnvDebugLevel) {
        panel->dump(outputPath.c_str());
        R->write(outputPath.c_str());
    }
    panel->save(outputPath.c_str());
}

// Changes m in place: rows are aligned to the panel, then divided by the target factors, and the
// tangent-normalized columns are segmented sample by sample.
void CNV::callSamples(cnv::TargetWeightMatrix* m) {
    m->alignRows(panel->logNormals->targets);
    // Rows of m now follow logNormals, but the factors follow the rows of fntControlMatrix, so
    // they are matched by target name. For a repeated name the first factor stays.
    std::map<std::string, double> factorOf;
    const cnv::TargetWeightMatrix* fnt = panel->fntControlMatrix;
    for (size_t i = 0; fnt && i < fnt->targets.size() && i < panel->targetFactors.size(); ++i)
        factorOf.emplace(fnt->targets[i]->name, panel->targetFactors[i]);
    for (int i = 0; i < m->nRows; ++i) {
        // Every kept panel target has a factor; a target without one is left unscaled.
        auto it = factorOf.find(m->targets[(size_t)i]->name);
        const double factor = it == factorOf.end() ? 1.0 : it->second;
        // A value of 0.6 with a factor of 0.5 becomes 1.2.
        for (int j = 0; j < m->nCols; ++j) m->set(i, j, m->get(i, j) / factor);
    }
    std::unique_ptr<cnv::TangentNormalizationResult> R(cnv::tangentNormalize(m, panel.get()));
    if (cnvDebugLevel) m->writeTable(outputPath + "fnt.txt");
    R->write(outputPath.c_str());
    std::unique_ptr<double[]> values(R->tangent->toColumnMajorArray());
    std::vector<Contig> contigs;
    ctx->reference->getContigs(contigs);
    std::vector<std::string> contigNames;
    for (const Contig& c : contigs) contigNames.push_back(c.name);
    const int T = R->tangent->nRows;
    for (size_t s = 0; s < sampleNames.size() && (int)s < R->tangent->nCols; ++s) {
        // Column-major layout puts sample s at offset s * T: with 1000 targets, sample 2 starts at
        // 2000. The segment code gets a pointer into this array, which lives until the method
        // ends.
        Segments segs(R->input->targets, values.get() + s * (size_t)T);
        // Set before segmentation, because the permutation tests and the stopping boundary depend
        // on nperm, alpha and eta.
        segs.setParameters(minTargetPerSegment, nperm, kmax, nmin, undoSplits, alpha, eta, trim, undoPrune,
                           (double)undoSD);
        segs.prepare(true, false);
        segs.segment();
        segs.callSegments(outlierCutoff, neutralThreshold);
        segs.writeSegFile(outputPath, sampleNames[s], contigNames);
    }
}
