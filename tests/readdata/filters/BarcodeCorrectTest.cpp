/*
 * Runs a barcode-correcting read filter end to end: each filter is built from an option string,
 * fed small synthetic BAM records, and judged by which records it keeps, which tag text it writes
 * and which distance histogram it prints. Transform owns the filter and captures its stderr, while
 * run builds one record, applies the filter and gathers the result. The histogram adds up over the
 * records a filter has seen and is printed only at destruction, so a case goes from init through
 * its reads to report, which ends the filter's life. The last test checks decisions and counts
 * against a slow full-table distance.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/filters/BarcodeCorrect.h"
#include "readdata/filters/BarcodeTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/filters/ReadFilterTestUtil.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The transform, created and initialised; its report at destruction is captured (see Report).
struct Transform {
    // Null when creation failed, and again after report(), so anything that dereferences it has to
    // come before report().
    std::unique_ptr<ReadFilter> f;
    // Holds the creation message first, then whatever init printed, so tests can compare the whole
    // text.
    std::string createErr;
    bool initOk = false;
    Transform(const std::string& options) {
        f = filtertest::make("CorrectBarcodeReadTransform," + options, &createErr);
        if (!f) return;
        // googletest allows one stderr capture at a time, so this one is closed before the
        // constructor returns and tests can open their own.
        testing::internal::CaptureStderr();
        initOk = f->init(nullptr, nullptr, nullptr);
        createErr += testing::internal::GetCapturedStderr();
    }
    // The reference form of dynamic_cast throws if the filter is of another type, so a wrong type
    // stops the test rather than yielding null.
    CorrectBarcode& cb() { return *dynamic_cast<CorrectBarcodeReadTransform&>(*f).barcode; }
    // Destroys the transform and returns what it printed.
    std::string report() {
        // The histogram is written by the destructor, so the capture has to begin before the
        // reset.
        testing::internal::CaptureStderr();
        f.reset();
        return testing::internal::GetCapturedStderr();
    }
    // Swallows the histogram of a filter whose test did not ask for it; after report() there is
    // nothing left to destroy.
    ~Transform() {
        if (!f) return;
        testing::internal::CaptureStderr();
        f.reset();
        testing::internal::GetCapturedStderr();
    }
};

// An absent corrected tag is kept apart from an empty one by the optional.
struct Outcome {
    bool kept = false;
    std::optional<std::string> corrected;
    std::vector<std::string> aux;
};

// A read with the given tags ("CR" => text ...), run through the filter.
Outcome run(ReadFilter& f, const std::map<std::string, std::string>& tags, const char* correctedTag = "CB") {
    // Built once and shared by later calls, including those from several threads; C++ guarantees
    // that a local static is initialised only once even then.
    static auto header = bamtest::makeHeader();
    auto rec = bamtest::makeRecord("r", 0, 0, 100, "4M", "ACGT");
    // The map iterates in key order, so tags are appended alphabetically whatever order the test
    // wrote them in. The length counts the terminating NUL, which a 'Z' tag stores.
    for (const auto& [tag, text] : tags) bam_aux_put(rec.get(), tag.c_str(), 'Z', (int)text.size() + 1, text.c_str());
    BAMRead read(rec.get(), header.get(), 64);
    Outcome o;
    Read* res = f.apply(&read);
    EXPECT_TRUE(res == nullptr || res == &read);
    o.kept = res != nullptr;
    // Read from the record itself, not from the returned pointer, so a dropped read can be
    // inspected too.
    if (const char* s = bam_aux_string(bam_aux_find(&read.bam, correctedTag))) o.corrected = s;
    o.aux = bamtest::auxFields(&read.bam);
    // Tags follow the bases in a BAM record, so this shows that rewriting a tag left the bases
    // alone.
    EXPECT_EQ(std::string(read.getBases(), 4), "ACGT");
    return o;
}

const char* kW1 = "AAAACCCCGGGGTTTT";
const char* kW2 = "AAAACCCCGGGGTTAA";   // two substitutions from kW1
const char* kW3 = "CCCCGGGGTTTTAAAA";

// The file name is fixed, so two whitelists that must exist together need two directories.
std::string whitelist(TempDir& dir, const std::string& text) {
    writeFile(dir.file("wl.txt"), text);
    return dir.file("wl.txt");
}

}  // namespace

TEST(BarcodeCorrectTest, SpecifiedCases) {
    TempDir dir;
    const std::string wl = whitelist(dir, std::string("# whitelist\n") + kW1 + "\n" + kW2 + "\n" + kW3);
    {
        Transform t("whitelist=" + wl);
        ASSERT_TRUE(t.initOk) << t.createErr;
        EXPECT_EQ(t.cb().whitelistSet.size(), 3u);   // the last line has no newline
        Outcome exact = run(*t.f, {{"CR", kW3}});
        EXPECT_TRUE(exact.kept);
        EXPECT_EQ(exact.corrected, kW3);
        // A tie at distance 1: the last four bases TTTA differ by one from both TTTT and TTAA, so
        // no entry is chosen.
        Outcome one = run(*t.f, {{"CR", "AAAACCCCGGGGTTTA"}});   // 1 from W1 (and from W2)
        EXPECT_FALSE(one.kept);
        Outcome unique = run(*t.f, {{"CR", "CCCCGGGGTTTTAAAC"}});   // 1 from W3 only
        EXPECT_TRUE(unique.kept);
        EXPECT_EQ(unique.corrected, kW3);
        // Dropping the first C costs one edit, and the extra G at the end dangles free of charge,
        // which gives distance 1.
        Outcome dangling = run(*t.f, {{"CR", std::string(kW3).substr(1) + "G"}});   // shifted by one
        EXPECT_TRUE(dangling.kept);
        EXPECT_EQ(dangling.corrected, kW3);
        // A record without the barcode tag is dropped before any distance is counted.
        Outcome none = run(*t.f, {{"XX", kW1}});
        EXPECT_FALSE(none.kept);
        // An existing corrected tag is replaced in place.
        Outcome replaced = run(*t.f, {{"CB", "stale"}, {"CR", kW1}, {"ZZ", "x"}});
        EXPECT_TRUE(replaced.kept);
        EXPECT_EQ(replaced.aux, (std::vector<std::string>{std::string("CB:Z:") + kW1, std::string("CR:Z:") + kW1,
                                                          "ZZ:Z:x"}));
        // Bin 0 holds the exact and replaced reads; bin 1 holds the tie, the unique match and the
        // shifted one. The tie counts although it was dropped.
        EXPECT_EQ(t.report(), "ed\tcounts\n0\t2\n1\t3\n");
    }
    {
        Transform t("whitelist=" + wl + ",rm_no_cb=0");
        // With rm_no_cb=0 an uncorrectable read is kept, but without a corrected tag.
        Outcome tie = run(*t.f, {{"CR", "AAAACCCCGGGGTTTA"}});
        EXPECT_TRUE(tie.kept);
        EXPECT_FALSE(tie.corrected);
        Outcome far = run(*t.f, {{"CR", "AAATCCCAGGGGTTCT"}});   // 3 substitutions from W1
        EXPECT_TRUE(far.kept);
        EXPECT_FALSE(far.corrected);
        Outcome none = run(*t.f, {{"XX", kW1}});   // no barcode: dropped whatever rm_no_cb says
        EXPECT_FALSE(none.kept);
        // The tie is in bin 1 and the rejected read in bin 3; the record without a barcode is in
        // neither.
        EXPECT_EQ(t.report(), "ed\tcounts\n1\t1\n3\t1\n");
    }
    {
        // barcode_len cuts an 18-base barcode to 16; other tags may be named.
        Transform t("whitelist=" + wl + ",barcode_len=16,uncorrected_barcode_tag=UB,corrected_barcode_tag=XC");
        Outcome cut = run(*t.f, {{"UB", std::string(kW1) + "GG"}}, "XC");
        EXPECT_TRUE(cut.kept);
        EXPECT_EQ(cut.corrected, kW1);
        Outcome near = run(*t.f, {{"UB", std::string("CCCCGGGGTTTTAAAC") + "GG"}}, "XC");
        EXPECT_EQ(near.corrected, kW3);
    }
    {
        // Only Hamming distances: a shifted barcode is far from everything.
        Transform t("whitelist=" + wl + ",ecc_lev_dist=1,ecc_dangling=0");
        EXPECT_EQ(t.cb().ecc_dist, 1);
        // Without dangling ends the shift costs two edits, a deletion in front and an insertion at
        // the end, which exceeds the limit of 1. The single substitution below stays within it.
        EXPECT_FALSE(run(*t.f, {{"CR", std::string(kW3).substr(1) + "G"}}).kept);
        EXPECT_TRUE(run(*t.f, {{"CR", "CCCCGGGGTTTTAAAC"}}).kept);
    }
    {
        // A second directory, because whitelist would otherwise write over the file that wl names.
        TempDir empty;
        Transform t("whitelist=" + whitelist(empty, "# nothing\n#else\n"));
        ASSERT_TRUE(t.initOk);
        EXPECT_FALSE(run(*t.f, {{"CR", kW1}}).kept);
        EXPECT_FALSE(run(*t.f, {{"CR", kW2}}).kept);
        EXPECT_FALSE(run(*t.f, {{"XX", kW2}}).kept);
        // With no entries to compare against, both barcodes land in 15, the last of the 16 bins.
        // The record without a barcode is not counted.
        EXPECT_EQ(t.report(), "ed\tcounts\n15\t2\n");
    }
    {
        Transform t("whitelist=" + wl);
        EXPECT_EQ(t.report(), "ed\tcounts\n");
    }
}

TEST(BarcodeCorrectTest, CheckMode) {
    // No whitelist is needed here: the filter compares the two tags of the record itself and keeps
    // reads whose distance is 2 but not 1.
    Transform t("check_ed=1");
    ASSERT_TRUE(t.initOk) << t.createErr;
    EXPECT_FALSE(run(*t.f, {{"CR", kW1}, {"CB", "AAAACCCCGGGGTTTA"}}).kept);   // one substitution
    EXPECT_TRUE(run(*t.f, {{"CR", kW1}, {"CB", kW2}}).kept);                   // two
    EXPECT_FALSE(run(*t.f, {{"CR", kW1}}).kept);                               // no corrected tag
    EXPECT_FALSE(run(*t.f, {{"CB", kW1}}).kept);                               // no uncorrected tag
    EXPECT_EQ(t.report(), "ed\tcounts\n1\t1\n2\t1\n");

    // XR names the joined CR and UR texts when the record has no XR tag of its own.
    Transform x("check_ed=1,uncorrected_barcode_tag=XR");
    // The joined text equals kW1, so it is two substitutions from kW2 and kept, but at distance 0
    // from kW1 and dropped. CR without UR gives no barcode.
    EXPECT_TRUE(run(*x.f, {{"CR", "AAAACCCC"}, {"UR", "GGGGTTTT"}, {"CB", kW2}}).kept);
    EXPECT_FALSE(run(*x.f, {{"CR", "AAAACCCC"}, {"UR", "GGGGTTTT"}, {"CB", kW1}}).kept);
    EXPECT_FALSE(run(*x.f, {{"CR", "AAAACCCC"}, {"CB", kW2}}).kept);
    EXPECT_TRUE(run(*x.f, {{"XR", kW1}, {"CB", kW2}}).kept);
    std::string long72(80, 'A');   // longer than any fixed buffer
    // The joined text has 160 characters against 16 in CB, so the two are far apart and the read
    // is kept.
    EXPECT_TRUE(run(*x.f, {{"CR", long72}, {"UR", long72}, {"CB", kW2}}).kept);
}

TEST(BarcodeCorrectTest, OptionsAndFiles) {
    TempDir dir;
    // The object that failed still reports its (empty) histogram as it is destroyed.
    EXPECT_EQ(filtertest::failure("CorrectBarcodeReadTransform,barcode_len=16"),
              "CorrectBarcodeReadTransform: requires whitelist\ned\tcounts\n");
    EXPECT_EQ(filtertest::failure("CorrectBarcodeReadTransform,"),
              "CorrectBarcodeReadTransform: requires whitelist\ned\tcounts\n");
    {
        // Creation only stores the path; the file is opened in init, so the filter exists although
        // init fails.
        Transform t("whitelist=" + dir.file("none.txt"));
        ASSERT_TRUE(t.f);
        EXPECT_FALSE(t.initOk);
        EXPECT_EQ(t.createErr, "Failed to open file " + dir.file("none.txt") + ": No such file or directory\n");
    }
    {
        // No option string: created, but init cannot open the empty path.
        auto f = filtertest::make("CorrectBarcodeReadTransform");
        ASSERT_TRUE(f);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f->init(nullptr, nullptr, nullptr));
        f.reset();
        // The capture also spans the reset, so the histogram follows the error; comparing only the
        // start of the text leaves it out.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to open file : ", 0), 0u);
    }
    {
        Transform t("whitelist=w.txt,ecc_lev_dist=3,ecc_dist=1,ecc_dangling=0,rm_no_cb=0,debug=2,other=1");
        CorrectBarcode& c = t.cb();
        // The larger of the two limits wins: 3 and 1 give 3 here, 0 and 1 give 1 below. Options
        // are parsed at creation, so the outcome of init does not matter.
        EXPECT_EQ(c.ecc_dist, 3);
        EXPECT_EQ(c.ecc_lev_dist, 3);
        EXPECT_EQ(c.ecc_dangling, 0);
        EXPECT_EQ(c.rm_no_cb, 0);
        EXPECT_EQ(c.debug, 2);
    }
    {
        Transform t("whitelist=w.txt,ecc_lev_dist=0,ecc_dist=1");
        EXPECT_EQ(t.cb().ecc_dist, 1);
    }
    EXPECT_EQ(filtertest::usageText("CorrectBarcodeReadTransform"),
              "CorrectBarcodeReadTransform option:\n\n  --read_filter CorrectBarcodeReadTransform,whitelist=STRING\n\n");
}

// Clones count on their own threads; their counts reach the original when they are destroyed.
TEST(BarcodeCorrectTest, ClonesMergeCounts) {
    TempDir dir;
    Transform t("whitelist=" + whitelist(dir, std::string(kW1) + "\n" + kW3 + "\n"));
    ASSERT_TRUE(t.initOk);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // The clone dies at the end of the thread's function, so its counts have been merged
            // by the time join returns.
            std::unique_ptr<ReadFilter> c(t.f->clone(nullptr));
            for (int k = 0; k <= i; ++k) {
                run(*c, {{"CR", kW1}});
                run(*c, {{"CR", "CCCCGGGGTTTTAAAC"}});
            }
        });
    }
    for (auto& th : threads) th.join();
    // The threads make 1 + 2 + 3 + 4 = 10 rounds, each with one exact barcode and one at distance
    // 1.
    EXPECT_EQ(t.report(), "ed\tcounts\n0\t10\n1\t10\n");
}

// Against brute force on random barcodes: a read is corrected exactly when one whitelist entry is nearest and
// within ecc_lev_dist by the whole edit-distance table, and the histogram counts the exact distances up to it.
TEST(BarcodeCorrectTest, BruteForceRandom) {
    std::mt19937 rng(777);
    const char bases[] = "ACGT";
    auto randomBarcode = [&](size_t len) {
        std::string s(len, 'A');
        for (auto& c : s) c = bases[rng() % 4];
        return s;
    };
    // Half of the edits are substitutions, the rest insertions and deletions. A substitution may
    // pick the same base again, so edits is an upper limit on the distance.
    auto mutate = [&](std::string s, int edits) {
        for (int e = 0; e < edits; ++e) {
            int kind = rng() % 4;
            if (kind <= 1) s[rng() % s.size()] = bases[rng() % 4];
            else if (kind == 2) s.insert(s.begin() + rng() % (s.size() + 1), bases[rng() % 4]);
            else if (s.size() > 2) s.erase(s.begin() + rng() % s.size());
        }
        return s;
    };
    std::vector<std::string> entries;
    for (int i = 0; i < 60; ++i) entries.push_back(randomBarcode(12));
    // Near copies of earlier entries put whitelist members close together, which makes ties
    // likely.
    for (int i = 0; i < 40; ++i) entries.push_back(mutate(entries[rng() % entries.size()], 1 + rng() % 2));
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    TempDir dir;
    const std::string wl = whitelist(dir, text);
    // Removes duplicates; an entry listed twice would otherwise look like a tie with itself.
    std::set<std::string> wset(entries.begin(), entries.end());

    std::vector<std::string> barcodes;
    for (int i = 0; i < 500; ++i)
        barcodes.push_back(rng() % 5 ? mutate(entries[rng() % entries.size()], rng() % 4) : randomBarcode(12));

    for (int lev : {1, 2, 3}) {
        for (int dangling : {0, 1}) {
            Transform t("whitelist=" + wl + ",ecc_lev_dist=" + std::to_string(lev) +
                        ",ecc_dangling=" + std::to_string(dangling));
            ASSERT_TRUE(t.initOk);
            uint64_t expectBins[16] = {};
            uint64_t far = 0;
            int corrected = 0;
            for (const auto& bc : barcodes) {
                int32_t best = INT32_MAX;
                int atBest = 0;
                std::string bestEntry;
                // An exact match wins outright. With dangling ends another entry can also be at
                // distance 0, for example the same barcode with one more base, and must not turn
                // the match into a tie.
                if (wset.count(bc)) {
                    best = 0;
                    atBest = 1;
                    bestEntry = bc;
                } else {
                    for (const auto& e : wset) {
                        int32_t d = barcodetest::reference(e, bc, dangling, lev);
                        if (d < best) {
                            best = d;
                            atBest = 1;
                            bestEntry = e;
                        } else if (d == best) {
                            ++atBest;
                        }
                    }
                }
                Outcome o = run(*t.f, {{"CR", bc}});
                bool expect = best <= lev && atBest == 1;
                ASSERT_EQ(o.kept, expect) << bc << " lev=" << lev << " dangling=" << dangling;
                if (expect) {
                    ++corrected;
                    EXPECT_EQ(o.corrected, bestEntry) << bc;
                }
                // Ties within the limit are counted in their bin even though the read is dropped.
                if (best <= lev) ++expectBins[best];
                else ++far;
            }
            const CorrectBarcode& c = t.cb();
            uint64_t above = 0;
            for (int d = 0; d < 16; ++d) {
                // Beyond lev a distance is only known to be too large, not its exact value, so
                // those bins are compared as one sum.
                if (d <= lev) EXPECT_EQ(c.counts[d], expectBins[d]) << "bin " << d << " lev=" << lev;
                else above += c.counts[d];
            }
            EXPECT_EQ(above, far);
            // Guards against a run in which hardly any barcode could be corrected and the
            // comparison would prove little.
            EXPECT_GT(corrected, 100);
        }
    }
}
