/*
 * Runs the Smith-Waterman engines this machine supports over corner cases, random shapes and
 * haplotype batches, and compares score, offset, end positions and CIGAR as one value. Short cases
 * carry literal results; for larger ones a vector engine must agree with the scalar engine of its
 * own orientation, base-ra or base-ar. Batch tests call init once per reference and strategy, then
 * align for each haplotype with a hint that says where a result may be joined, and compare with
 * alignPair over the whole sequences. A joined path may differ from the full one, so its score is
 * also recomputed from its CIGAR. The random generators have fixed seeds.
 */
#include "algo/assembler/SWMatrix.h"
#include "algo/assembler/SWPairwiseAlignment.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace SMITHWATERMAN;

namespace {

// Holds the CIGAR as text, so an outcome stays usable after the Cigar object it came from is gone
// and two outcomes can be compared field by field.
struct Outcome {
    int score, offset, refEnd, altEnd;
    std::string cigar;
    bool operator==(const Outcome& o) const {
        return score == o.score && offset == o.offset && refEnd == o.refEnd && altEnd == o.altEnd && cigar == o.cigar;
    }
};
// GoogleTest prints values through this operator, so a failed comparison shows the numbers and the
// CIGAR instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.score << " " << o.offset << " " << o.refEnd << " " << o.altEnd << " " << o.cigar;
}

// The list depends on the processor: engines that report no support are left out, and loops over
// it cover fewer engines there without failing.
std::vector<std::string> engineNames() {
    std::vector<std::string> names;
    for (const char* n : SWEngine::kNames)
        if (SWEngine::supported(n)) names.push_back(n);
    return names;
}

// The result object works on the caller's Cigar through a pointer, so both live in this function
// until the operations have been turned into text.
Outcome run(SWEngine& e, OVERHANG_STRATEGY s, const Parameters& p, const std::string& ref, const std::string& alt) {
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    e.alignPair(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p, s);
    return {r.score, r.alignmentOffset, r.refEnd, r.altEnd, c.toString()};
}

struct Case {
    const char* what;
    OVERHANG_STRATEGY strategy;
    Parameters params;
    const char* ref;
    const char* alt;
    Outcome want;
};

// The contract's corner cases, on every engine.
TEST(SmithWaterman, EdgeCasesOnEveryEngine) {
    // With p1 a gap of length n costs 6 + (n - 1), so 2I4M scores 4 - 7 = -3. With zero every path
    // scores the same, so those cases show nothing but the tie-breaking order.
    const Parameters p1(1, -4, -6, -1), zero(0, 0, 0, 0);
    const Case cases[] = {
        {"global with one deletion", GAP_BOTH_ENDS, p1, "ACGT", "AGT", {-3, 0, 4, 3, "1M1D2M"}},
        {"clip: alternative holds the reference", CLIP_OVERHANGS, p1, "ACGTAC", "TTACGTACGG",
         {6, 0, 6, 8, "2S6M2S"}},
        {"local without a positive cell", LOCAL, p1, "AAAA", "CCC", {0, 0, 0, 0, "3S"}},
        {"local single matching base", LOCAL, p1, "AAGAA", "CCGCC", {1, 2, 3, 3, "2S1M2S"}},
        {"all ties: diagonal first", GAP_BOTH_ENDS, zero, "AC", "ACG", {0, 0, 2, 3, "1I2M"}},
        {"insertion before deletion on a tie", GAP_BOTH_ENDS, Parameters(0, -5, -1, -1), "A", "C",
         {-2, 0, 1, 1, "1D1I"}},
        {"gap-leading ties go to the larger row", GAP_LEADING, zero, "AA", "A", {0, 0, 2, 1, "1D1M"}},
        {"clip: the last row wins only when nearer", CLIP_OVERHANGS, zero, "A", "AAA", {0, 0, 1, 1, "1M2S"}},
        {"match overhangs before the reference", MATCH_OVERHANGS, p1, "ACGTTTTT", "GGACGT",
         {4, -2, 4, 6, "6M"}},
        {"match overhangs past the reference end", MATCH_OVERHANGS, p1, "TTTTACG", "ACGTT", {3, 4, 7, 3, "5M"}},
        {"gap-leading frees the reference end", GAP_LEADING, p1, "ACGTAAAA", "ACGT", {4, 0, 4, 4, "4M"}},
        {"gap-leading pays a leading insertion", GAP_LEADING, p1, "ACGT", "GGACGT", {-3, 0, 4, 6, "2I4M"}},
    };
    for (const std::string& name : engineNames()) {
        // One engine object runs all the cases in turn, so state left over from one strategy or
        // size would show up as a wrong result in the next.
        std::unique_ptr<SWEngine> e(SWEngine::createByName(name.c_str()));
        for (const Case& c : cases)
            EXPECT_EQ(run(*e, c.strategy, c.params, c.ref, c.alt), c.want) << name << ": " << c.what;
    }
}

TEST(SmithWaterman, ParametersAndInputsAreChecked) {
    // Turns the exception text into a value to compare. A check that does not fire yields "no
    // error" and fails the comparison, and an exception of another type escapes and fails the
    // test.
    auto message = [](auto f) {
        try {
            f();
        } catch (const InvalidArgument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([] { Parameters(1, 1, -1, -1); }), "w_mismatch <= 0");
    EXPECT_EQ(message([] { Parameters(1, -1, 2, -1); }), "w_open <= 0");
    EXPECT_EQ(message([] { Parameters(1, -1, -1, 1); }), "w_extend <= 0");
    const Parameters p(1, -4, -6, -1);
    for (const std::string& name : engineNames()) {
        std::unique_ptr<SWEngine> e(SWEngine::createByName(name.c_str()));
        EXPECT_EQ(message([&] { run(*e, CLIP_OVERHANGS, p, "", "A"); }), "ref_len > 0") << name;
        EXPECT_EQ(message([&] { run(*e, LOCAL, p, "A", ""); }), "alt_len > 0") << name;
        // The maximum given to init binds the align calls that follow: 4 bases after a maximum of
        // 3 are refused.
        e->init("ACGT", 4, 3, &p, CLIP_OVERHANGS);
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        EXPECT_EQ(message([&] { e->align("ACGT", 4, r, -1); }), "alt_len <= max_len") << name;
    }
    // An unknown name gives a null pointer and no exception, so callers that take a name from
    // outside have to test for it.
    EXPECT_EQ(SWEngine::createByName("sse9"), nullptr);
}

TEST(SmithWaterman, AlphabetAndWeightTable) {
    Parameters p(5, -4, -6, -1);
    p.setAlphabet("ACGTZ");
    ASSERT_NE(p.letterIndex, nullptr);
    // Five letters plus one shared index for everything else make 6. N is not in the alphabet and
    // gets that last index, 5, while lower-case letters map like their upper-case forms.
    EXPECT_EQ(p.alphabetSize, 6);
    EXPECT_EQ(p.letterIndex['z'], 4);
    EXPECT_EQ(p.letterIndex['g'], 2);
    EXPECT_EQ(p.letterIndex['N'], 5);
    // The copy needs a table of its own: with a shared pointer, dropping the alphabet of p just
    // below would affect the copy too.
    Parameters copy = p;
    EXPECT_NE(copy.letterIndex, p.letterIndex);
    p.setAlphabet(nullptr);
    EXPECT_EQ(p.letterIndex, nullptr);
    EXPECT_EQ(p.alphabetSize, 0);

    // A 5x5 table that scores a transition (A/G, C/T) as a half match: every engine reads it the same way.
    static const int32_t table[25] = {4, -4, 1, -4, -2, -4, 4, -4, 1, -2, 1, -4, 4, -4, -2,
                                      -4, 1, -4, 4, -2, -2, -2, -2, -2, -2};
    Parameters w(0, -1, -6, -1);
    w.w_matrix = table;
    // Four letters and the index for all others give 5, which has to equal the side of the table,
    // since the indices select its row and column.
    w.setAlphabet("ACGT");
    std::unique_ptr<SWEngine> orig(SWEngine::createByName("orig"));
    const Outcome want = run(*orig, GAP_BOTH_ENDS, w, "ACGTACGT", "GCGTATGT");
    // The first pair A/G and the sixth pair C/T are transitions worth 1 each, and the other six
    // pairs match at 4 each, so the total is 26.
    EXPECT_EQ(want.score, 4 * 6 + 1 + 1);
    for (const std::string& name : engineNames()) {
        std::unique_ptr<SWEngine> e(SWEngine::createByName(name.c_str()));
        EXPECT_EQ(run(*e, GAP_BOTH_ENDS, w, "ACGTACGT", "GCGTATGT"), want) << name;
        EXPECT_EQ(run(*e, LOCAL, w, "TTACGTACGT", "GCGTATGTCC"), run(*orig, LOCAL, w, "TTACGTACGT", "GCGTATGTCC"))
            << name;
    }
}

TEST(SmithWaterman, MatrixFillTiesExtendGaps) {
    // ACCT against AT: at (3, 1) opening a second deletion equals extending the first; the fill extends.
    const Parameters p(1, -4, -1, -1);
    const int n = 4, m = 2;
    // Both matrices are stored row by row with one extra row and column for the empty prefixes, so
    // cell (i, j) is at i * (m + 1) + j, with i counting reference bases.
    std::vector<int32_t> score((n + 1) * (m + 1)), trace((n + 1) * (m + 1));
    calculateMatrix("ACCT", n, "AT", m, score.data(), trace.data(), p, GAP_BOTH_ENDS);
    // A trace value is a signed gap length: positive for deletions, negative for insertions.
    // Extending gives 2 here, where a newly opened gap would give 1. The border cells follow the
    // same rule, with -2 for two inserted bases and 4 for four deleted ones.
    EXPECT_EQ(trace[3 * (m + 1) + 1], 2);
    EXPECT_EQ(score[0 * (m + 1) + 2], -2);
    EXPECT_EQ(trace[0 * (m + 1) + 2], -2);
    EXPECT_EQ(trace[4 * (m + 1) + 0], 4);
    std::fill(score.begin(), score.end(), 0);
    // No base of GG occurs in ACCT, so every path would score below zero; with the cutoff, all
    // cells are expected at 0. The buffers are reused, which is why the old scores are cleared
    // first.
    calculateMatrixWithCutoff("ACCT", n, "GG", m, score.data(), trace.data(), p, GAP_BOTH_ENDS);
    for (int32_t v : score) EXPECT_EQ(v, 0);
}

TEST(SmithWaterman, AlternativePathFlags) {
    const Parameters p(1, -4, -6, -1);
    SWPairwiseAlignmentWithAlterPath aligner(GAP_BOTH_ENDS);
    Cigar c;
    SWPairwiseAlignmentResult r(&c);
    aligner.align(r, "ACGTACGTAC", 10, "ACGTAGGCGTAC", 12, p);
    EXPECT_EQ(c.toString(), "5M2I5M");
    EXPECT_EQ(r.alterPath, 1);
    // The same result object takes the next alignment, so it is reset first; the flags checked
    // below have to come from that call alone.
    r.reset();
    aligner.align(r, "ACGTACGTACGTTT", 14, "ACGTACTACGTTT", 13, p);
    // The deleted G stands between C and T, so the gap cannot slide to a neighbouring place with
    // the same score, and both flags stay 0.
    EXPECT_EQ(c.toString(), "6M1D7M");
    EXPECT_EQ(r.alterPath, 0);
    EXPECT_EQ(r.alterPathSecondary, 0);
    EXPECT_THROW(aligner.align(r, "A", 1, "", 0, p), InvalidArgument);
}

TEST(SmithWaterman, AnchoredPrefixAligner) {
    const std::string pad = kReferencePad;
    const Parameters& p = kDefaultParameters;
    SWPairwiseAlignmentPrefix prefix;
    prefix.alterPathOptions[0] = prefix.alterPathOptions[1] = prefix.alterPathOptions[2] = true;
    prefix.trimAnchorByLengthDiff = true;
    auto alignWith = [&](const SWPairwiseAlignmentPrefix& a, const std::string& ref, const std::string& alt) {
        Cigar c;
        SWPairwiseAlignmentResult r(&c);
        a.align(r, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p);
        return std::make_pair(c.toString(), (int)r.anchorIndelShift);
    };
    const std::string same = pad + "ACGT" + pad;
    // The pad is 10 bases long, so two pads and the 4 bases between them make 24M, with no indel
    // to shift.
    EXPECT_EQ(alignWith(prefix, same, same), std::make_pair(std::string("24M"), 0));

    const std::string ref = pad + "ACGTTGCA" + pad, alt = pad + "ACGTTTGCA" + pad;
    // The extra T could stand at any of three places in the run of T with the same score. The
    // leftmost is reported: 10 pad bases plus ACG give 13M, then the insertion.
    EXPECT_EQ(alignWith(prefix, ref, alt), std::make_pair(std::string("13M1I15M"), 1));

    // With fallback the shifted indel is realigned over the whole sequences.
    SWPairwiseAlignmentPrefix withFallback = prefix;
    withFallback.fallback = true;
    Cigar full;
    SWPairwiseAlignmentResult fr(&full);
    // create() hands out the calling thread's shared engine, so nothing here owns or frees it.
    // Engines from createByName belong to the caller, hence the unique_ptr around them elsewhere.
    SWEngine::create()->alignPair(fr, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), p, CLIP_OVERHANGS);
    EXPECT_EQ(alignWith(withFallback, ref, alt).first, full.toString());

    // Length difference not below the common prefix: a plain full alignment.
    const std::string r2 = "ACGTTTTTTTTGCA", a2 = "ACTTGCA";
    // The two sequences share only AC at the front, while their lengths differ by more than those
    // 2 bases, so the anchor shortcut does not apply.
    Cigar c2;
    SWPairwiseAlignmentResult res2(&c2);
    SWEngine::create()->alignPair(res2, r2.data(), (int)r2.size(), a2.data(), (int)a2.size(), p, GAP_BOTH_ENDS);
    SWPairwiseAlignmentPrefix gap = prefix;
    gap.strategy = GAP_BOTH_ENDS;
    EXPECT_EQ(alignWith(gap, r2, a2).first, c2.toString());

    // A substitution in the middle keeps the anchors and scores them.
    const std::string snp = pad + "ACGATGCA" + pad;
    Cigar c3;
    SWPairwiseAlignmentResult r3(&c3);
    prefix.align(r3, ref.data(), (int)ref.size(), snp.data(), (int)snp.size(), p);
    EXPECT_EQ(c3.toString(), "28M");
    // 28 bases with one substitution: 27 matches at 200 less one mismatch at 150 gives 5250. The
    // anchors count towards the score although they are not realigned.
    EXPECT_EQ(r3.score, 27 * 200 - 150);

    Parameters weighted = p;
    static const int32_t table[25] = {};
    // Carrying a weight matrix is enough for the prefix aligner to refuse the parameters; what the
    // table contains plays no part.
    weighted.w_matrix = table;
    Cigar c4;
    SWPairwiseAlignmentResult r4(&c4);
    EXPECT_THROW(prefix.align(r4, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), weighted),
                 InvalidArgument);
}

TEST(SmithWaterman, EnginePerThread) {
    SWEngine* mine = SWEngine::create();
    EXPECT_EQ(SWEngine::create(), mine);
    SWEngine* other = nullptr;
    std::thread t([&] { other = SWEngine::create(); });
    t.join();
    // The other thread has ended by now, so its pointer is only compared and never followed.
    EXPECT_NE(other, mine);
    // The front class takes the thread's shared engine instead of creating one, so aligners on one
    // thread work on the same engine object.
    SWPairwiseAlignment front(LOCAL);
    EXPECT_EQ(front.engine, mine);
}

}  // namespace

namespace {

// The vector members against their scalar orientation on lengths around the 8-row strips and 8-column chunks,
// long global alignments whose scores leave the 16-bit range (the lanes work relative to moving bases), letters
// outside ACGT, an alphabet, and parameter sets on both sides of the widest one the strips take.
TEST(SmithWaterman, VectorMembersEqualScalarOnLongAndEdgeShapes) {
    Parameters withAlphabet(2, -3, -5, -2);
    withAlphabet.setAlphabet("ACGT");
    const Parameters sets[] = {kDefaultParameters, Parameters(1, -4, -6, -1), Parameters(1, 0, -1, -1),
                               Parameters(800, -19, -19, -1), Parameters(801, -19, -19, -1), withAlphabet};
    const int lengths[] = {1, 7, 8, 9, 15, 16, 17, 64, 600};
    std::mt19937 rng(5);
    // Taking the raw generator output modulo the letter count, instead of using a standard
    // distribution, gives the same strings with every standard library.
    auto draw = [&](int n, const char* letters) {
        std::string x(n, 'A');
        for (char& c : x) c = letters[rng() % strlen(letters)];
        return x;
    };
    std::unique_ptr<SWEngine> baseRA(SWEngine::createByName("base-ra")), baseAR(SWEngine::createByName("base-ar"));
    // Holds only the vector engines the processor supports. Where there are none the loops compare
    // nothing and the test passes.
    std::vector<std::unique_ptr<SWEngine>> vectors;
    for (const std::string& name : engineNames())
        if (name.rfind("sse", 0) == 0) vectors.emplace_back(SWEngine::createByName(name.c_str()));
    for (int n : lengths)
        for (int m : lengths) {
            const char* letters = (n + m) % 3 == 0 ? "ACGTNacgt" : "ACGT";
            const std::string ref = draw(n, letters);
            // Similar pairs where both are long enough to share a part, so that scores grow along the diagonal.
            std::string alt = draw(m, letters);
            // The piece taken out and the piece put in have the same length, so alt keeps its m
            // bases. At 600 by 600 the shared part is 300 bases, worth 60000 at 200 per match,
            // well past the 16-bit limit of 32767.
            if (m >= 16 && n >= 16) alt.replace(m / 4, std::min(n, m) / 2, ref, 0, std::min(n, m) / 2);
            for (const Parameters& p : sets)
                for (OVERHANG_STRATEGY s : {CLIP_OVERHANGS, GAP_BOTH_ENDS, GAP_LEADING, MATCH_OVERHANGS, LOCAL}) {
                    // The two orientations may settle ties differently, so one expected result
                    // would not do for both kinds of engine.
                    const Outcome wantRA = run(*baseRA, s, p, ref, alt), wantAR = run(*baseAR, s, p, ref, alt);
                    // ASSERT stops at the first difference, so one defect does not print thousands
                    // of long sequences.
                    for (auto& e : vectors)
                        ASSERT_EQ(run(*e, s, p, ref, alt), std::string(e->name()).find("-ra") != std::string::npos
                                                                 ? wantRA
                                                                 : wantAR)
                            << e->name() << " strategy " << s << " params " << p.w_match << " lengths " << n << ","
                            << m << "\n" << ref << "\n" << alt;
                }
        }
}

// LOCAL with many cells sharing the best score (repeats, homopolymers, periods that do not line up): every
// vector member ends on the cell the scalar scan keeps, whatever order its fill visits the cells in.
TEST(SmithWaterman, VectorMembersBreakLocalTiesLikeScalar) {
    auto repeat = [](const std::string& unit, int n) {
        std::string x;
        while ((int)x.size() < n) x += unit;
        return x.substr(0, n);
    };
    // With A against A, a reference of 17 and an alternative of 3 bases, the full match can end at
    // any of 15 reference positions with the same score. The pairs with shifted or unequal periods
    // spread such ties over both rows and columns.
    const std::pair<std::string, std::string> units[] = {{"A", "A"}, {"AC", "CA"}, {"ACG", "AC"}, {"AAC", "ACA"},
                                                         {"ACGT", "TACG"}, {"AG", "A"}};
    const int lengths[] = {3, 8, 9, 17, 40};
    std::unique_ptr<SWEngine> baseRA(SWEngine::createByName("base-ra")), baseAR(SWEngine::createByName("base-ar"));
    for (const auto& [u, v] : units)
        for (int n : lengths)
            for (int m : lengths) {
                const std::string ref = repeat(u, n), alt = repeat(v, m);
                for (const Parameters& p : {kDefaultParameters, Parameters(1, -4, -6, -1), Parameters(1, 0, -1, -1)}) {
                    const Outcome wantRA = run(*baseRA, LOCAL, p, ref, alt), wantAR = run(*baseAR, LOCAL, p, ref, alt);
                    for (const std::string& name : engineNames()) {
                        if (name.rfind("sse", 0) != 0) continue;
                        std::unique_ptr<SWEngine> e(SWEngine::createByName(name.c_str()));
                        ASSERT_EQ(run(*e, LOCAL, p, ref, alt), name.find("-ra") != std::string::npos ? wantRA : wantAR)
                            << name << " " << ref << " " << alt << " match " << p.w_match;
                    }
                }
            }
}

// Parameter sets outside the 16-bit lanes (large scores, or opening cheaper than extending) run on the scalar
// member and give its result.
TEST(SmithWaterman, ParametersBeyondTheLanesGiveTheScalarResult) {
    // In wide two matches already reach 40000, beyond a 16-bit lane. In cheapOpen a new gap costs
    // 1 while extending costs 3, so it can pay to open a gap next to an open one.
    const Parameters wide(20000, -20000, -30000, -100), cheapOpen(1, -4, -1, -3);
    EXPECT_FALSE(detail::vectorSafe(wide));
    EXPECT_FALSE(detail::vectorSafe(cheapOpen));
    EXPECT_TRUE(detail::vectorSafe(kDefaultParameters));
    const std::string ref = "ACGTTGCAACGTAGGCTTACGATCGATCGGGATCCAT", alt = "ACGTTGCACGTAGGCTTTACGATCGTCGGGATGCCAT";
    for (const Parameters* p : {&wide, &cheapOpen})
        for (OVERHANG_STRATEGY s : {CLIP_OVERHANGS, GAP_BOTH_ENDS, GAP_LEADING, MATCH_OVERHANGS, LOCAL}) {
            std::unique_ptr<SWEngine> ra(SWEngine::createByName("base-ra")), ar(SWEngine::createByName("base-ar"));
            const Outcome wantRA = run(*ra, s, *p, ref, alt), wantAR = run(*ar, s, *p, ref, alt);
            for (const std::string& name : engineNames()) {
                // orig names neither orientation and would be held to the base-ar result by the
                // test below, so it is left out.
                if (name == "orig") continue;
                std::unique_ptr<SWEngine> e(SWEngine::createByName(name.c_str()));
                EXPECT_EQ(run(*e, s, *p, ref, alt), name.find("-ra") != std::string::npos ? wantRA : wantAR)
                    << name << " " << s;
            }
        }
}

}  // namespace

namespace {

// Score of an alignment as its CIGAR reads: pair scores of the aligned M bases (overhang M beyond the reference
// ends are free), affine gaps, free S. Also checks that the CIGAR covers the alternative and the reported span.
int64_t cigarScore(const Parameters& p, const std::string& ref, const std::string& alt, const Outcome& o,
                   std::string& problem) {
    int64_t score = 0;
    // refPos may start negative when the alternative begins before the reference, and lastOp
    // starts at a value that equals no operation letter.
    int refPos = o.offset, altPos = 0, lastOp = -1;
    for (size_t i = 0; i < o.cigar.size();) {
        uint32_t len = 0;
        while (isdigit((unsigned char)o.cigar[i])) len = len * 10 + (o.cigar[i++] - '0');
        const char op = o.cigar[i++];
        // Neighbouring runs of one kind have to be merged: 1I1I would be charged two gap openings
        // where 2I pays one.
        if (op == lastOp) problem = "adjacent equal operations";
        lastOp = op;
        if (op == 'M') {
            // Both positions advance for every aligned base, but only those inside the reference
            // are scored. From offset -2, 6M skips the first two bases and scores the other four.
            for (uint32_t k = 0; k < len; k++, refPos++, altPos++)
                if (refPos >= 0 && refPos < (int)ref.size()) score += pairScore(p, ref[refPos], alt[altPos]);
        } else if (op == 'I' || op == 'D') {
            score += p.w_open + (int64_t)(len - 1) * p.w_extend;
            (op == 'I' ? altPos : refPos) += (int)len;
        } else {
            // What is left is clipping, which uses up bases of the alternative and costs nothing.
            altPos += (int)len;
        }
    }
    if (altPos != (int)alt.size()) problem = "CIGAR does not cover the alternative";
    // An overhanging M run carries refPos past the end, while refEnd stops at the reference
    // length, so the position is capped before the comparison.
    if (std::min(refPos, (int)ref.size()) != o.refEnd) problem = "CIGAR does not end at refEnd";
    return score;
}

// haps and hints run in parallel: hints[k] describes haps[k] together with haps[k + 1], so
// reordering or dropping a haplotype makes the hints around it wrong.
struct Batch {
    std::string window;
    std::vector<std::string> haps;
    std::vector<int> hints;  // where the suffix shared with the next haplotype starts (-1 for the last)
};

// Haplotypes of one padded window: every combination of a few edits (substitutions, insertions, deletions, some
// in tandem repeats), sorted, with the split hints the haplotype CIGAR computation passes.
Batch randomBatch(std::mt19937& rng) {
    auto randomSeq = [&](int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += "ACGT"[rng() % 4];
        return s;
    };
    Batch b;
    std::string core = randomSeq(20 + (int)(rng() % 100));
    // About one core in three gets a run of 2 to 7 equal bases followed by CACACA. Gaps in such
    // repeats have several equally good places, which is where a joined path and a full one can
    // part.
    if (rng() % 3 == 0) core.insert(rng() % core.size(), std::string(2 + rng() % 6, "ACGT"[rng() % 4]) + "CACACA");
    b.window = std::string(kReferencePad) + core + kReferencePad;
    const int nEdits = 1 + (int)(rng() % 4);
    struct Edit {
        int pos, kind;
        std::string text;
    };
    std::vector<Edit> edits;
    for (int e = 0; e < nEdits; e++)
        edits.push_back({(int)(rng() % core.size()), (int)(rng() % 3), randomSeq(1 + (int)(rng() % 4))});
    std::sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) { return x.pos > y.pos; });
    // Bit e of the mask applies edits[e], so mask 0 is the unedited core and four edits give 16
    // haplotypes.
    for (int mask = 0; mask < (1 << nEdits); mask++) {
        std::string h = core;
        for (int e = 0; e < nEdits; e++) {  // right to left, so earlier positions stay put
            if (!(mask >> e & 1)) continue;
            // A deletion always leaves the base before its cut-off at the end of h, so h stays
            // longer than x.pos. The remaining edits lie at the same or smaller positions, so
            // their index stays valid and the unsigned subtraction cannot wrap.
            const Edit& x = edits[e];
            if (x.kind == 0)
                h[x.pos] = h[x.pos] == 'A' ? 'T' : 'A';
            else if (x.kind == 1)
                h.insert(x.pos, x.text);
            else
                h.erase(x.pos, std::min(x.text.size(), h.size() - x.pos - 1));
        }
        b.haps.push_back(std::string(kReferencePad) + h + kReferencePad);
    }
    b.haps.push_back(b.haps[rng() % b.haps.size()]);  // one alternative twice
    // Sorting puts haplotypes with a long common prefix side by side, so consecutive alignments
    // have the most in common. It must come before the hints, which depend on the neighbour.
    std::sort(b.haps.begin(), b.haps.end());
    for (size_t k = 0; k < b.haps.size(); k++) {
        int hint = -1;
        if (k + 1 < b.haps.size()) {
            const std::string &x = b.haps[k], &y = b.haps[k + 1];
            size_t c = 0;
            while (c < std::min(x.size(), y.size()) && x[x.size() - 1 - c] == y[y.size() - 1 - c]) c++;
            // The hint is the length of x less the common suffix: GATC before GTTC shares TC, so
            // the hint is 2. Two equal haplotypes share everything and give 0.
            hint = (int)(x.size() - c);
        }
        b.hints.push_back(hint);
    }
    return b;
}

// Joins at the split row: a best path crossing it inside an insertion run or a deletion run, or at a mismatch,
// and splits at the ends of the alternative, give the full alignment's result. The alternative may be as long
// as the prepared maximum.
TEST(SmithWaterman, StitchedJoinsAtTheSplitRow) {
    const std::string left = "GATTACAGATCCGTTAGCAT", right = "CCTAGGATCGATTGCAAGTC";
    const std::string ref = left + right;
    // left and right have 20 bases each, so the hint 20 is their border, 23 falls in the middle of
    // the six inserted T, and 42 is the whole length of the alternative with GG.
    const struct {
        const char* what;
        std::string alt;
        int hint;
    } cases[] = {
        {"insertion run across the split", left + "TTTTTT" + right, 23},
        {"insertion run starting at the split", left + "TTTTTT" + right, 20},
        {"deletion at the split", left + right.substr(5), 20},
        {"mismatch at the split", left + "A" + right.substr(1), 20},
        {"split at the start", left + "GG" + right, 0},
        {"split at the end", left + "GG" + right, 42},
        {"no hint", left + "GG" + right, -1},
        {"alternative overhanging both ends", "TTTT" + ref + "AAAA", 24},
    };
    const Parameters& p = kDefaultParameters;
    for (const char* name : {"base-ar", "sse4-ar"}) {
        if (!SWEngine::supported(name)) continue;
        std::unique_ptr<SWEngine> e(SWEngine::createByName(name)), full(SWEngine::createByName("base-ar"));
        for (OVERHANG_STRATEGY s : {CLIP_OVERHANGS, MATCH_OVERHANGS})
            for (const auto& c : cases) {
                // The maximum length changes with each case, so the reference is prepared anew
                // every time, on an engine that has already served the cases before.
                e->init(ref.data(), (int)ref.size(), (int)c.alt.size(), &p, s);
                Cigar cigar;
                SWPairwiseAlignmentResult r(&cigar);
                e->align(c.alt.data(), (int)c.alt.size(), r, c.hint);
                EXPECT_EQ((Outcome{r.score, r.alignmentOffset, r.refEnd, r.altEnd, cigar.toString()}),
                          run(*full, s, p, ref, c.alt))
                    << name << " " << strategyName(s) << ": " << c.what;
            }
    }
}

// Sorted haplotype batches through the prepared reference against full alignments of each haplotype: a stitched
// result never scores higher, its CIGAR scores what it reports, and it equals the full result in at least 99%
// of the cases (the rest are co-optimal alternatives or the documented misses). The strategies the stitched
// method does not serve give the full result exactly.
TEST(SmithWaterman, StitchedBatchesMatchFullAlignment) {
    std::mt19937 rng(5);
    const Parameters sets[] = {kDefaultParameters, Parameters(25, -50, -110, -6), Parameters(1, -4, -6, -1),
                               Parameters(2, -3, -5, -2)};
    int total = 0, same = 0;
    for (int batch = 0; batch < 300; batch++) {
        const Batch b = randomBatch(rng);
        // The parameter set changes with period 4 and the engine with period 3, so every pairing
        // comes round once in 12 batches, 25 times in all.
        const Parameters& p = sets[batch % 4];
        // init needs the longest haplotype before the first align call, because a longer
        // alternative would be refused later.
        size_t maxLen = 0;
        for (auto& h : b.haps) maxLen = std::max(maxLen, h.size());
        const char* name = batch % 3 == 0 ? "base-ar" : batch % 3 == 1 ? "sse2-ar" : "sse4-ar";
        // Without the vector instructions the batch still runs, on the scalar engine, so the
        // number of comparisons does not depend on the processor.
        if (!SWEngine::supported(name)) name = "base-ar";
        std::unique_ptr<SWEngine> e(SWEngine::createByName(name)), full(SWEngine::createByName("base-ar"));
        // The third strategy is one that is not stitched. Even batches take LOCAL and odd ones
        // GAP_LEADING, so parameter sets 0 and 2 meet the first and 1 and 3 the second.
        const OVERHANG_STRATEGY strategies[] = {CLIP_OVERHANGS, MATCH_OVERHANGS, batch % 2 ? GAP_LEADING : LOCAL};
        for (OVERHANG_STRATEGY s : strategies) {
            e->init(b.window.data(), (int)b.window.size(), (int)maxLen, &p, s);
            // The haplotypes go through in sorted order, because each hint refers to the next one
            // in the list.
            for (size_t k = 0; k < b.haps.size(); k++) {
                Cigar c;
                SWPairwiseAlignmentResult r(&c);
                e->align(b.haps[k].data(), (int)b.haps[k].size(), r, b.hints[k]);
                const Outcome got{r.score, r.alignmentOffset, r.refEnd, r.altEnd, c.toString()};
                const Outcome want = run(*full, s, p, b.window, b.haps[k]);
                // A full alignment in between leaves the prepared run intact.
                if (k == 1) run(*e, LOCAL, Parameters(1, -4, -6, -1), "ACGT", "ACG");
                const std::string where = std::string(name) + " " + strategyName(s) + " batch " +
                                          std::to_string(batch) + " " + b.haps[k];
                if (s != CLIP_OVERHANGS && s != MATCH_OVERHANGS) {
                    EXPECT_EQ(got, want) << where;
                    continue;
                }
                total++;
                same += got == want;
                // The full alignment is the optimum, so a higher stitched score could only mean
                // that the joined path was scored wrongly.
                EXPECT_LE(got.score, want.score) << where;
                std::string problem;
                // This call also fills in problem, so the check of that text has to come after it.
                EXPECT_EQ(cigarScore(p, b.window, b.haps[k], got, problem), got.score) << where << ": " << got;
                EXPECT_EQ(problem, "") << where << ": " << got;
            }
        }
    }
    // Integer division rounds the bar down: of 1050 comparisons at least 1039 must be equal.
    EXPECT_GE(same, total * 99 / 100) << same << " of " << total << " equal";
    // Writes the exact count to the test report on a passing run too, so a slow drift towards the
    // 99% bar can be seen.
    RecordProperty("stitched_equal", std::to_string(same) + "/" + std::to_string(total));
}

}  // namespace
