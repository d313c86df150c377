// Allele classification, datum filling, training sources, tranches and the tranches file, and ApplyVarCal's
// record rules (filterFor, addFilter, header IDs), on small in-memory fixtures.
#include <cmath>

#include "algo/vqsr/ApplyVarCal.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFIndexer.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A parsed VCF line kept alive with its text.
struct Line {
    // The vector is terminated by hand before parsing and is declared before `event`, so it is
    // destroyed after it.
    explicit Line(const std::string& text) : buffer(text.begin(), text.end()) {
        buffer.push_back(0);
        EXPECT_EQ(VCFCache::Event::parse(event, buffer.data()), 0);
    }
    std::vector<char> buffer;
    VCFCache::Event event;
};

// Sets the fields the tranche tests vary, the score and four flags, and leaves the rest of the
// datum at its defaults. The flags are positional: truth, known, snp, ti.
VariantDatum scored(double lod, bool truth, bool known = false, bool snp = true, bool ti = false) {
    VariantDatum d;
    d.lod = lod, d.truth = truth, d.known = known, d.snp = snp, d.ti = ti;
    return d;
}

}  // namespace

TEST(ClassifyAlleles, MaskAndCount) {
    struct Case {
        const char* ref;
        const char* alt;
        // The mask combines 1 for a single-base change, 2 for a length change and 4 for a longer
        // change of equal length, so A>C,AT gives 1 + 2 = 3. An ALT equal to REF adds no bit but
        // is counted. So is the empty allele in ",C", and "." is taken as a one-base allele.
        int mask;
        int count;
    } cases[] = {
        {"A", "A", 0, 1},      {"A", "C", 1, 1},     {"A", "C,G", 1, 2}, {"AC", "GT", 4, 1},
        {"A", "C,AT", 3, 2},   {"A", ".", 1, 1},     {"A", "A,A", 0, 2}, {"AT", "A", 2, 1},
        {"A", ",C", 1, 2},     {"AC", "AC,A", 2, 2},
    };
    for (const Case& c : cases) {
        int16_t n = 0;
        EXPECT_EQ(classifyAlleles(c.ref, c.alt, &n), c.mask) << c.ref << ">" << c.alt;
        EXPECT_EQ(n, c.count) << c.ref << ">" << c.alt;
    }
}

TEST(VariantDatumFill, FactsFiltersAndAnnotations) {
    const std::map<std::string, int> contigs = {{"chr1", 0}, {"chr2", 1}};
    // A record is used when its filters are PASS in either case, "." or in this set. One other
    // filter rejects it even beside an ignored one, as LowQual;q10 shows.
    const std::set<std::string> ignored = {"LowQual"};
    const std::vector<std::string> names = {"QD", "MQ", "FS"};
    struct Case {
        const char* line;
        bool used;
        bool ti;
        bool snp;
    } cases[] = {
        {"chr2\t100\t.\tA\tG\t30.5\tPASS\tQD=2.5;MQ=60;FS=", true, true, true},
        {"chr2\t100\t.\ta\tg\t.\t.\tQD=1", true, true, true},
        {"chr2\t100\t.\tA\tC\t1\tpass\tQD=1", true, false, true},
        {"chr2\t100\t.\tA\tC\t1\tLowQual\tQD=1", true, false, true},
        {"chr2\t100\t.\tA\tC\t1\tPASS;LowQual\tQD=1", true, false, true},
        {"chr2\t100\t.\tA\tC\t1\tq10\tQD=1", false, false, true},
        {"chr2\t100\t.\tA\tC\t1\tLowQual;q10\tQD=1", false, false, true},
    };
    for (const Case& c : cases) {
        Line l(c.line);
        VariantDatum d;
        // The alleles are classified before fill is called, and the same call stores the allele
        // count in the datum.
        d.varType = (int16_t)classifyAlleles(l.event.column(VCFCache::Event::REF),
                                             l.event.column(VCFCache::Event::ALT), &d.numAlts);
        EXPECT_EQ(VariantDatum::fill(l.event, d, names, contigs, ignored, 0), c.used) << c.line;
        EXPECT_EQ(d.ti, c.ti) << c.line;
        EXPECT_EQ(d.snp, c.snp) << c.line;
        // These facts are checked for rejected records too, so fill sets them whatever it returns.
        // The contig is the index from the map, and POS 100 is held zero-based as 99.
        EXPECT_EQ(d.contig, 1);
        EXPECT_EQ(d.pos, 99);
    }
    // One line with several oddities: a contig missing from the map, a value that is no number,
    // one too large for a double and a repeated key.
    Line l("chrX\t7\t.\tAT\tA\t12\t.\tMQ=abc;QD=3;FS=1e999;QD=4");
    VariantDatum d;
    d.varType = 2;
    // The unusable annotation is reported on stderr, not as a failure, so the text has to be
    // captured around the call.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(VariantDatum::fill(l.event, d, names, contigs, ignored, 10));
    const std::string err = testing::internal::GetCapturedStderr();
    // An unknown contig gives -1, and the record is still used.
    EXPECT_EQ(d.contig, -1);
    EXPECT_EQ(d.refLen, 2);
    EXPECT_DOUBLE_EQ(d.qual, 12);
    ASSERT_EQ(d.x.size(), 3u);
    EXPECT_EQ(d.x[0], 4);  // a repeated key keeps its last value
    // The values follow the order of `names`, not that of INFO. Both "abc" and the overflowing
    // 1e999 become NaN, the mark for a missing value.
    EXPECT_TRUE(std::isnan(d.x[1]));
    EXPECT_TRUE(std::isnan(d.x[2]));
    EXPECT_NE(err.find("Invalid MQ=abc\n"), std::string::npos) << err;
}

TEST(TrainingSource, ParsesFlagsAndPrior) {
    TempDir dir;
    const std::string vcf = dir.file("r.vcf");
    writeFile(vcf, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    // The index is built before the source is parsed, because parsing also opens the file, as the
    // non-null cache below shows.
    VCFIndexer("test").indexVcf(vcf.c_str(), nullptr);
    TrainingSource s;
    // The first item is the name and the rest are key=value pairs. TRUE is accepted in upper case,
    // the unknown key foo is passed over, and the second prior replaces the first, so 12 remains.
    parseTrainingSource(s, vcf, "hapmap,known=false,training=TRUE,truth=true,prior=15.0,foo=1,prior=12");
    EXPECT_EQ(s.name, "hapmap");
    EXPECT_TRUE(s.training && s.truth && !s.known && !s.bad && !s.consensus);
    EXPECT_EQ(s.prior, 12);
    ASSERT_NE(s.cache, nullptr);
    TrainingSource copy(s);
    // A copied source gets a cache of its own, so the copy and the original do not share one.
    EXPECT_NE(copy.cache, s.cache);
    EXPECT_EQ(copy.prior, 12);

    TrainingSource t;
    // A name without a single key=value pair is refused.
    EXPECT_EQ(testsupport::errorOf([&] { parseTrainingSource(t, vcf, "siteset"); }),
              "Error: VarCal: Failed to parse training data source siteset\n");
    EXPECT_EQ(testsupport::errorOf([&] { parseTrainingSource(t, vcf, "siteset,known=yes"); }),
              "Error: resource_param: Invalid known value yes\n");
    EXPECT_EQ(testsupport::errorOf([&] { parseTrainingSource(t, vcf, "siteset,prior=x"); }),
              "Error: resource_param: Invalid prior value x\n");
}

TEST(Tranches, ComputeNamesAndCounts) {
    // Ten data, lods 0..9; truth sites at lods 1, 3, 5, 7, 9; known at 8 and 9; one indel.
    std::vector<VariantDatum> data;
    for (int i = 9; i >= 0; --i) data.push_back(scored(i, i % 2 == 1, i >= 8, i != 4, i % 3 == 0));
    // The list points into `data`, so `data` has to be complete first: growing the vector
    // afterwards could move its elements and leave the pointers dangling.
    std::vector<Datum*> list;
    for (auto& d : data) list.push_back(&d);
    // The targets may come unsorted and repeated. The result is in ascending order and keeps the
    // duplicate, so there are four tranches.
    std::vector<Tranche*> t = computeTranches(list, {100, 90, 60, 60}, 1);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0]->targetTruthSensitivity, 60);
    EXPECT_EQ(t[1]->targetTruthSensitivity, 60);
    // The cut is the first index at which the truth sites below it reach the lost share: for 60% of 5 sites
    // that is lod 4 (sites 1 and 3 lost), for 90% lod 2 (site 1 lost).
    EXPECT_EQ(t[0]->minVQSLod, 4);
    // At lod 4 and above the truth sites 5, 7 and 9 remain. The six data kept are the known 8 and
    // 9 and the novel 4 to 7; the indel at 4 is counted here, although the Ti/Tv ratios leave it
    // out.
    EXPECT_EQ(t[0]->callsAtTruthSites, 3);
    EXPECT_EQ(t[0]->numKnown, 2);
    EXPECT_EQ(t[0]->numNovel, 4);
    EXPECT_EQ(t[2]->minVQSLod, 2);
    EXPECT_EQ(t[3]->minVQSLod, 0);  // 100 keeps everything
    EXPECT_EQ(t[3]->numKnown + t[3]->numNovel, 10);
    EXPECT_EQ(t[3]->accessibleTruthSites, 5);
    // Novel SNPs kept at 100: lods 0..7 without 4; transitions are lods 0, 3, 6.
    EXPECT_DOUBLE_EQ(t[3]->novelTiTv, 3.0 / 4.0);
    EXPECT_DOUBLE_EQ(t[3]->knownTiTv, 1.0);  // 9 is a transition, 8 not
    // The caller owns the returned tranches and has to delete them.
    for (Tranche* x : t) delete x;

    // A cut inside a run of equal scores (sorted in list order) keeps the whole run: lods 0, 1, 2, 2, 2, 3 with
    // truth at 0, the second 2 and 3; 50% is reached at the third 2, and every datum scoring 2 or more counts.
    std::vector<VariantDatum> ties = {scored(3, true), scored(2, false), scored(2, true),
                                      scored(2, false), scored(1, false), scored(0, true)};
    std::vector<Datum*> tieList;
    for (auto& d : ties) tieList.push_back(&d);
    t = computeTranches(tieList, {50}, 1);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->minVQSLod, 2);
    EXPECT_EQ(t[0]->numNovel, 4);
    // The truth sites kept are the second 2 and the 3. Counting from the cut index alone would
    // miss the second 2.
    EXPECT_EQ(t[0]->callsAtTruthSites, 2);
    delete t[0];

    // The flags are changed through `data`, which `list` points to. Without a truth site no
    // sensitivity can be computed, so the result is empty, as it is for an empty list.
    for (auto& d : data) d.truth = false;
    EXPECT_TRUE(computeTranches(list, {100, 99}, 1).empty());
    EXPECT_TRUE(computeTranches({}, {100}, 1).empty());
}

// Enough data for the scores to be sorted in pieces on the pool and merged: the same tranches as one sort.
TEST(Tranches, SortedOnThePoolAsInOnePiece) {
    std::vector<VariantDatum> data;
    // The scores repeat every 1000 data, so each of the 1000 distinct scores is shared by 100 or
    // 101 data. Equal scores thus fall into different pieces, and the result must not depend on
    // the order in which ties are merged.
    for (int i = 0; i < 100003; ++i)
        data.push_back(scored((double)((i * 7919) % 1000) - (i % 5 == 0 ? 0.5 : 0), i % 3 == 0, i % 7 == 0, i % 4 != 0,
                              i % 2 == 0));
    std::vector<Datum*> list;
    for (auto& d : data) list.push_back(&d);
    thread_coop pool;
    pool.start(4);
    // Flattens the tranches into six numbers each, so two runs can be compared as plain vectors,
    // and frees each tranche once it is read.
    auto fields = [&](thread_coop* p) {
        std::vector<double> out;
        for (Tranche* t : computeTranches(list, {90, 99, 99.9, 100}, 3, p)) {
            out.insert(out.end(), {t->minVQSLod, (double)t->numKnown, (double)t->numNovel, t->knownTiTv, t->novelTiTv,
                                   (double)t->callsAtTruthSites});
            delete t;
        }
        return out;
    };
    const std::vector<double> one = fields(nullptr);
    // Four targets with six numbers each. The check also guards the indexes below: 0 and 6 are the
    // cuts of the first two tranches, 90 and 99.
    ASSERT_EQ(one.size(), 24u);
    EXPECT_EQ(fields(&pool), one);
    EXPECT_GT(one[0], one[6]);  // the 90 tranche cuts higher than the 99 one
}

TEST(Tranches, FileRoundTripAndReaderErrors) {
    TempDir dir;
    // The arguments are sensitivity, minimum lod, known count and Ti/Tv, novel count and Ti/Tv,
    // accessible truth sites, calls at truth sites and model. The file has its columns in another
    // order. The third entry has no truth sites, to show that 0/0 is written as 0.0000.
    std::vector<Tranche*> t = {new Tranche(100, -5, 1, 2.0, 3, 1.5, 10, 10, 3),
                               new Tranche(90, 2, 1, 2.0, 3, 1.5, 10, 9, 3),
                               new Tranche(99.9, -1, 1, 2.0, 3, 1.5, 0, 0, 3)};
    const std::string path = dir.file("t.tranches");
    // The writer sorts by sensitivity and names each tranche by the range from the previous target
    // to its own, so 99.9 after 90 becomes 90.00to99.90.
    writeTranchesFile(t, path);
    for (Tranche* x : t) delete x;
    EXPECT_EQ(readFile(path),
              "# Variant quality score tranches file\n# Version number 5\n"
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
              "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
              "90.00,1,3,2.0000,1.5000,2.0000,VQSRTrancheBOTH0.00to90.00,BOTH,10,9,0.9000\n"
              "99.90,1,3,2.0000,1.5000,-1.0000,VQSRTrancheBOTH90.00to99.90,BOTH,0,0,0.0000\n"
              "100.00,1,3,2.0000,1.5000,-5.0000,VQSRTrancheBOTH99.90to100.00,BOTH,10,10,1.0000\n");
    std::vector<Tranche*> back = readTranchesFile(path);
    // The reader returns the highest sensitivity first, the reverse of the file. That is also the
    // order of the tranches in the filterFor test below.
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0]->targetTruthSensitivity, 100);
    EXPECT_EQ(back[0]->name, "VQSRTrancheBOTH99.90to100.00");
    EXPECT_EQ(back[2]->name, "VQSRTrancheBOTH0.00to90.00");
    EXPECT_EQ(back[1]->model, 3);
    for (Tranche* x : back) delete x;

    const std::string header = "# c\ntargetTruthSensitivity,x\n";
    const std::string row = "99.00,1,2,0.5,0.5,1.0,VQSRTrancheSNP90.00to99.00,%s,10,9,0.9\n";
    // Puts a model name into the %s of `row`, so these cases differ from a valid line in that
    // field alone.
    auto withModel = [&](const char* m) {
        char buf[256];
        snprintf(buf, sizeof buf, row.c_str(), m);
        return std::string(buf);
    };
    // A lower-case model and a comment after the rows are accepted. Refused are other models, an
    // empty line before the rows, a sensitivity above 100 and a row of ten fields instead of
    // eleven.
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {header + withModel("snp") + "# late comment\n", ""},
        {header + withModel("MNP"), "Error: Unsupported model=MNP in tranche file "},
        {header + withModel("NON_VARIANT"), "Error: Unsupported model=NON_VARIANT in tranche file "},
        {header + "\n" + withModel("SNP"), "Unsupported tranche file "},
        {header + "100.5,1,2,0.5,0.5,1.0,X,SNP,10,9,0.9\n",
         "Error: Invalid targetTruthSensitivity 100.500000: should be in range [0.0, 100.0] in tranch file "},
        {header + "99,1,2,0.5,0.5,1.0,X,SNP,10,9\n", "Unsupported tranche file "},
    };
    for (const Case& c : cases) {
        writeFile(path, c.text);
        std::string err;
        try {
            for (Tranche* x : readTranchesFile(path)) delete x;
        } catch (const InvalidArgument& e) {
            err = e.what();
        }
        if (c.error.empty())
            EXPECT_EQ(err, "") << c.text;
        else
            EXPECT_EQ(err, c.error + path) << c.text;
    }
}

TEST(ApplyVarCalRules, FilterForTranchesAndCutoff) {
    // The tranches run from the highest sensitivity, with the lowest score floor, to the lowest. A
    // score equal to a floor belongs to that tranche: 2.0 passes at the 99 target, and 0.0 lies
    // between -1 and 2 and gets the 99.00to99.90 name. Below the last floor of -5 the name gets a
    // "+", and NaN is treated the same way.
    VqsrModel m;
    m.sensitivity = 99;
    m.tranches = {new Tranche(100, -5.0, 0, 0, 0, 0, 1, 1, 1, "VQSRTrancheSNP99.90to100.00"),
                  new Tranche(99.9, -1.0, 0, 0, 0, 0, 1, 1, 1, "VQSRTrancheSNP99.00to99.90"),
                  new Tranche(99, 2.0, 0, 0, 0, 0, 1, 1, 1, "VQSRTrancheSNP90.00to99.00")};
    const std::pair<double, const char*> cases[] = {
        {2.5, "PASS"},
        {2.0, "PASS"},
        {0.0, "VQSRTrancheSNP99.00to99.90"},
        {-5.0, "VQSRTrancheSNP99.90to100.00"},
        {-7.3, "VQSRTrancheSNP99.90to100.00+"},
        {NAN, "VQSRTrancheSNP99.90to100.00+"},
    };
    for (const auto& [x, name] : cases) EXPECT_EQ(m.filterFor(x), name) << x;
    // With a plain score cutoff and no sensitivity, the limit itself passes, while a lower score
    // or NaN gets the one fixed name.
    VqsrModel cut;
    cut.vqslodCutoff = 0.0;
    EXPECT_EQ(cut.filterFor(0.0), "PASS");
    EXPECT_EQ(cut.filterFor(-0.01), "LOW_VQSLOD");
    EXPECT_EQ(cut.filterFor(NAN), "LOW_VQSLOD");
    VqsrModel none;  // a sensitivity with no tranche left: every number passes
    none.sensitivity = 99;
    EXPECT_EQ(none.filterFor(-1e300), "PASS");
}

TEST(ApplyVarCalRules, AddFilterAndHeaderIds) {
    // An empty list, "." and PASS in either case mean unfiltered and are replaced by the new
    // filter. PASS never displaces a real filter, and a name that is already there is not added
    // twice.
    struct Case {
        std::vector<std::string> before;
        const char* add;
        std::vector<std::string> after;
    } cases[] = {
        {{}, "PASS", {"PASS"}},
        {{"."}, "LOW_VQSLOD", {"LOW_VQSLOD"}},
        {{"pass"}, "X", {"X"}},
        {{"LowQual"}, "PASS", {"LowQual"}},
        {{"LowQual"}, "LOW_VQSLOD", {"LowQual", "LOW_VQSLOD"}},
        {{"LowQual", "X"}, "X", {"LowQual", "X"}},
    };
    for (const Case& c : cases) {
        RecordEdit r;
        r.filters = c.before;
        r.addFilter(c.add);
        EXPECT_EQ(r.filters, c.after) << c.add;
    }
    EXPECT_EQ(headerLineId("##INFO=<ID=VQSLOD,Number=1>\n"), "VQSLOD");
    // The search has to skip quoted text: the ID=b inside the description is not the ID, and the
    // comma inside "x,y" does not end it. The quotes stay part of the result.
    EXPECT_EQ(headerLineId("##FILTER=<Description=\"a,ID=b\",ID=\"x,y\">\n"), "\"x,y\"");
    EXPECT_EQ(headerLineId("##source=abc\n"), "");
    // A structured line without an ID key gives an empty string, as does a plain key=value line.
    EXPECT_EQ(headerLineId("##X=<Number=1>\n"), "");
}
