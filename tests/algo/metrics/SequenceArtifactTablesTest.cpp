// The sequence-artifact tables derived at close: rates and Q-scores of a cell, the rate format (millionths
// rounded in single precision), line counts per context size, worst contexts and their ties, the OxoG table
// filled from the G>T and C>A cells, and the error summary that adds each substitution's complement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

namespace {

LibraryArtifacts emptyLibrary(int cs) {
    LibraryArtifacts lib;
    lib.contextSize = cs;
    lib.counts.assign(12 * (size_t{1} << (4 * cs)), ContextCounts());
    return lib;
}

std::vector<std::string> rows(const LibraryArtifacts& lib, int kind) {
    std::vector<std::string> lines;
    formatArtifactRows(lib, lines, kind, "s", "l");
    return lines;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) out.push_back(line.substr(from, tab - from));
    out.push_back(line.substr(from));
    return out;
}

// Index of the cell (ref, alt, left flank code, right flank code).
size_t cellOf(int ref, int alt, int left, int right, int cs) {
    const size_t k = size_t{1} << (2 * cs), c = k * k;
    const int s = alt > ref ? alt - 1 : alt;
    return static_cast<size_t>(ref) * 3 * c + static_cast<size_t>(s) * c + static_cast<size_t>(left) * k +
           static_cast<size_t>(right);
}

TEST(SequenceArtifactTables, RateFormat) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {12.5e-6, "0.000013"},          // millionths 12.5 in single precision round away from zero
        {1e-10, "0.000000"},            // the floor
        {0.000123, "0.000123"},
        {0.0024956, "0.002496"},
        {1.0, "1.000000"},
        {0.1234565, "0.123457"},        // 123456.5 in float is 123456.5: away from zero
        {0.0, "0.000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatArtifactRate(c.value), c.text) << c.value;
}

TEST(SequenceArtifactTables, CellRatesAndQscores) {
    ContextCounts empty;
    computeArtifactRates(empty);
    EXPECT_EQ(empty.errorRate, 1e-10);
    EXPECT_EQ(empty.qscore, 100);
    EXPECT_EQ(empty.baitErrorRate, 1e-10);
    EXPECT_EQ(empty.baitQscore, 100);

    ContextCounts c;
    c.proRefBases = 490, c.proAltBases = 10, c.conRefBases = 500, c.conAltBases = 0;  // (10 - 0) / 1000
    c.fwdCxtRefBases = 990, c.fwdCxtAltBases = 10, c.revCxtRefBases = 999, c.revCxtAltBases = 1;
    computeArtifactRates(c);
    EXPECT_DOUBLE_EQ(c.errorRate, 0.01);
    EXPECT_EQ(c.qscore, 20);
    EXPECT_DOUBLE_EQ(c.fwdErrorRate, 0.01);
    EXPECT_DOUBLE_EQ(c.revErrorRate, 0.001);
    EXPECT_DOUBLE_EQ(c.baitErrorRate, 0.009);
    EXPECT_EQ(c.baitQscore, 20);  // 20.46 rounds to 20

    // More CON than PRO alternatives, more reverse than forward errors: both rates stay at the floor.
    ContextCounts against;
    against.proRefBases = 100, against.proAltBases = 1, against.conRefBases = 100, against.conAltBases = 5;
    against.fwdCxtRefBases = 100, against.revCxtRefBases = 100, against.revCxtAltBases = 3;
    computeArtifactRates(against);
    EXPECT_EQ(against.errorRate, 1e-10);
    EXPECT_EQ(against.qscore, 100);
    EXPECT_EQ(against.fwdErrorRate, 1e-10);
    EXPECT_EQ(against.baitErrorRate, 1e-10);
    EXPECT_EQ(against.baitQscore, 100);
}

TEST(SequenceArtifactTables, HelpersOfNamesAndContexts) {
    EXPECT_EQ(enumerateKmers(0), std::vector<std::string>{""});
    const std::vector<std::string> two = enumerateKmers(2);
    ASSERT_EQ(two.size(), 16u);
    EXPECT_EQ(two[0], "AA");
    EXPECT_EQ(two[1], "AC");
    EXPECT_EQ(two[4], "CA");
    EXPECT_EQ(two[15], "TT");
    EXPECT_EQ(contextReverseComplement("AGT"), "ACT");
    EXPECT_EQ(contextReverseComplement("GNA"), "TC");
    const struct {
        size_t index;
        int cs;
        char ref, alt;
    } subs[] = {{0, 1, 'A', 'C'}, {16, 1, 'A', 'G'}, {47, 1, 'A', 'T'}, {48, 1, 'C', 'A'},
                {64, 1, 'C', 'G'}, {191, 1, 'T', 'G'}, {3, 0, 'C', 'A'}, {11, 0, 'T', 'G'}};
    for (const auto& s : subs) EXPECT_EQ(substitutionOf(s.index, s.cs), std::make_pair(s.ref, s.alt)) << s.index;
    EXPECT_EQ(artifactName('G', 'T', "pre_adapt"), "OxoG");
    EXPECT_EQ(artifactName('C', 'T', "pre_adapt"), "Deamination");
    EXPECT_EQ(artifactName('G', 'T', "bait_bias"), "Gref");
    EXPECT_EQ(artifactName('C', 'A', "bait_bias"), "Cref");
    EXPECT_EQ(artifactName('C', 'A', "pre_adapt"), "NA");
    EXPECT_EQ(artifactName('C', 'T', "bait_bias"), "NA");
}

TEST(SequenceArtifactTables, LineCountsAndAnEmptyLibrary) {
    const struct {
        int cs;
        size_t detail;
        size_t oxog;
        const char *worst, *pre, *post, *firstOxog;
    } cases[] = {
        {0, 12, 1, "A", "A", "A", "C"},
        {1, 192, 16, "AAA", "AAN", "NAA", "ACA"},
        {2, 3072, 256, "AAAAA", "AAANN", "NNAAA", "AACAA"},
    };
    for (const auto& c : cases) {
        LibraryArtifacts lib = emptyLibrary(c.cs);
        finalizeArtifacts(lib);
        const std::vector<std::string> detail = rows(lib, 0), bait = rows(lib, 1), summary = rows(lib, 2),
                                       baitSummary = rows(lib, 3), oxog = rows(lib, 5);
        std::vector<std::string> errors;
        formatErrorSummary(lib, errors);
        EXPECT_EQ(detail.size(), c.detail);
        EXPECT_EQ(bait.size(), c.detail);
        EXPECT_EQ(summary.size(), 12u);
        EXPECT_EQ(baitSummary.size(), 12u);
        EXPECT_EQ(errors.size(), 6u);
        EXPECT_EQ(oxog.size(), c.oxog);
        EXPECT_EQ(detail[0], std::string("s\tl\tA\tC\t") + c.worst + "\t0\t0\t0\t0\t0.000000\t100");
        EXPECT_EQ(bait[0], std::string("s\tl\tA\tC\t") + c.worst + "\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t100");
        EXPECT_EQ(summary[0], std::string("s\tl\tA\tC\t100\t") + c.worst + "\t100\t" + c.pre + "\t100\t" + c.post +
                                  "\t100\tNA");
        EXPECT_EQ(errors[0], "A\tC\tA>C\t0\t0\t0.000000");
        EXPECT_EQ(errors[5], "C\tT\tC>T\t0\t0\t0.000000");
        EXPECT_EQ(oxog[0], std::string("s\tl\t") + c.firstOxog +
                               "\t0\t0\t0\t0\t0\t0\t0\t0.000000\t100\t0\t0\t0\t0\t0.000000\t100\t0.000000\t100");
    }
    EXPECT_EQ(std::string(artifactHeader(4)), "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE");
}

TEST(SequenceArtifactTables, WorstContextsOxogAndErrorSummary) {
    const int cs = 1;
    LibraryArtifacts lib = emptyLibrary(cs);
    // G>T: context CGA (left C, right A) has a 1% pre-adapter error, TGT (left T, right T) the same: the tie keeps
    // the lower context code (CGA). Every other G>T context has evidence of no error.
    const int A = 0, C = 1, G = 2, T = 3;
    for (int l = 0; l < 4; ++l)
        for (int r = 0; r < 4; ++r) lib.counts[cellOf(G, T, l, r, cs)].proRefBases = 1000;
    for (auto [l, r] : {std::pair<int, int>{C, A}, {T, T}}) {
        ContextCounts& cell = lib.counts[cellOf(G, T, l, r, cs)];
        cell.proRefBases = 490, cell.proAltBases = 10, cell.conRefBases = 500;
        cell.fwdCxtRefBases = 98, cell.fwdCxtAltBases = 2;  // bait-bias 2%
    }
    // C>A in context ACA (left A, right A): bait-bias counts go to the OxoG C_REF columns of key ACA.
    ContextCounts& ca = lib.counts[cellOf(C, A, A, A, cs)];
    ca.fwdCxtRefBases = 7, ca.revCxtRefBases = 8, ca.fwdCxtAltBases = 1, ca.revCxtAltBases = 0;
    ca.proRefBases = 20, ca.conRefBases = 30, ca.proAltBases = 4;
    // T>G (complement of A>C) counts add into the A>C error line.
    lib.counts[cellOf(T, G, A, A, cs)].proRefBases = 60;
    lib.counts[cellOf(T, G, A, A, cs)].conAltBases = 3;
    lib.counts[cellOf(A, C, G, G, cs)].conRefBases = 40;
    lib.counts[cellOf(A, C, G, G, cs)].proAltBases = 1;
    finalizeArtifacts(lib);

    const std::vector<std::string> summary = rows(lib, 2), baitSummary = rows(lib, 3);
    const std::vector<std::string> gt = split(summary[8]);  // G>T is the ninth substitution
    ASSERT_EQ(gt[2] + gt[3], "GT");
    EXPECT_EQ(gt[5], "CGA");   // worst context, lower code of the tie
    EXPECT_EQ(gt[6], "20");
    EXPECT_EQ(gt[7], "CGN");   // left flanks C and T tie (one erring cell of four each): C comes first
    EXPECT_EQ(gt[9], "NGA");
    EXPECT_EQ(gt[11], "OxoG");
    const std::vector<std::string> gtBait = split(baitSummary[8]);
    EXPECT_EQ(gtBait[5], "CGA");
    EXPECT_EQ(gtBait[6], "17");
    EXPECT_EQ(gtBait[11], "Gref");
    EXPECT_EQ(split(baitSummary[3])[11], "Cref");

    // The G>T cell CGA fills the OxoG entry of its reverse complement TCG; C>A ACA fills ACA.
    const std::vector<std::string> oxog = rows(lib, 5);
    auto line = [&](const std::string& key) {
        for (const std::string& l : oxog)
            if (split(l)[2] == key) return split(l);
        return std::vector<std::string>();
    };
    const std::vector<std::string> tcg = line("TCG");
    ASSERT_EQ(tcg.size(), 20u);
    EXPECT_EQ(tcg[3], "0");      // TOTAL_SITES
    EXPECT_EQ(tcg[4], "1000");   // TOTAL_BASES
    EXPECT_EQ(tcg[5], "500");    // REF_NONOXO (CON_REF)
    EXPECT_EQ(tcg[6], "490");    // REF_OXO (PRO_REF)
    EXPECT_EQ(tcg[7], "990");
    EXPECT_EQ(tcg[8], "0");
    EXPECT_EQ(tcg[9], "10");
    EXPECT_EQ(tcg[10], "0.010000");
    EXPECT_EQ(tcg[11], "20");
    EXPECT_EQ(tcg[18], "0.020000");  // G_REF_OXO_ERROR_RATE from the G>T cell's bait rate
    EXPECT_EQ(tcg[19], "17");
    const std::vector<std::string> aca = line("ACA");
    EXPECT_EQ(aca[12], "7");
    EXPECT_EQ(aca[13], "8");
    EXPECT_EQ(aca[14], "1");
    EXPECT_EQ(aca[15], "0");
    EXPECT_EQ(aca[16], "0.125000");
    EXPECT_EQ(aca[17], "9");

    std::vector<std::string> errors;
    formatErrorSummary(lib, errors);
    EXPECT_EQ(errors[0], "A\tC\tA>C\t100\t4\t0.038462");  // A>C 40 + 1, T>G 60 + 3
    // C>A (50 reference, 4 alternative) with G>T (14 x 1000 + 2 x 990 reference, 2 x 10 alternative).
    EXPECT_EQ(errors[3], "C\tA\tC>A\t16030\t24\t" + formatArtifactRate(24.0 / 16054));
}

}  // namespace
