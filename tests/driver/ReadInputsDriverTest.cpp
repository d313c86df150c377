// Driver runs over real BAM inputs: the reads every step of every piece sees, on several threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "driver/driver.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadCacheTestUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilter.h"
#include "support/TestSupport.h"

namespace {

// Shared by the recorder's engines, its merge() and the order filter, which take the mutex for
// each write. The tests read it without the lock, after the driver has returned.
struct RecorderLog {
    std::mutex mutex;
    std::vector<std::string> lines;            // "<contig>:<s>-<e> names..." per step, "NO_COOR names..." per batch
    std::map<std::string, std::string> seenBy; // read name -> ids of the filters that saw it, in order
    std::map<std::string, std::string> groupOf; // read name -> its read group's ID, "-" without one
};
RecorderLog& recorderLog() {
    static RecorderLog log;
    return log;
}

// Records the reads of every step it executes and every batch of unmapped reads. Option: --pad N.
class ReadRecorder : public Algo {
public:
    ReadRecorder(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
        // Words are read in pairs of name and value. Names other than --pad are ignored, and so is
        // a last word without a value.
        for (int i = 1; i + 1 < argc; i += 2)
            if (std::string(argv[i]) == "--pad") pad = uint32_t(atoi(argv[i + 1]));
    }
    // Asks for the unmapped reads too; the NO_COOR line that the tests expect depends on it.
    bool ignoreNoCoor() const override { return false; }

    struct Lines : Result {
        std::vector<std::string> lines;
    };
    class RecorderEngine : public Engine {
    public:
        RecorderEngine(const AlgoContext& ctx, ReadRecorder& a) : Engine(ctx, a), pad(a.pad) {}
        void init() override {
            // The comparison comes first because the values are unsigned: a piece starting at 0
            // with pad 150 would otherwise wrap to a huge start. A piece starting at 7000 gets
            // 6850.
            start = ctx->shard.start > pad ? ctx->shard.start - pad : 0;
            end = ctx->shard.end + pad;
            result = new Lines;
        }
        void exec(Locus s, Locus e) override {
            std::list<Read*> reads;
            // Asks for the step's own range, not the padded window, so the logged names should not
            // depend on --pad.
            ctx->reads->getReads(s, e, 0, reads);
            std::string line = std::string(ctx->shard.contig) + ":" + std::to_string(s) + "-" + std::to_string(e);
            for (const Read* r : reads) line += std::string(" ") + r->name;
            result->lines.push_back(line);
            // Moves the window's start along with the steps, keeping pad bases behind the end of
            // the last one: after a step ending at 8000 with pad 150 it is 7850.
            start = e > pad ? e - pad : 0;
            // Engines on several threads write this map. A read that spans several steps just
            // stores the same group again, and one without a known group is stored as "-".
            std::lock_guard<std::mutex> lock(recorderLog().mutex);
            for (const Read* r : reads) recorderLog().groupOf[r->name] = r->rg ? r->rg->id : "-";
        }
        void exec_no_coor() override {
            std::list<Read*> reads;
            ctx->reads->getAll(0, reads);
            std::string line = "NO_COOR";
            for (const Read* r : reads) line += std::string(" ") + r->name;
            result->lines.push_back(line);
        }
        // Passes the lines to the caller and forgets them, so the destructor frees only a result
        // that was never handed over.
        Result* done() override {
            Result* r = result;
            result = nullptr;
            return r;
        }
        ~RecorderEngine() override { delete result; }
        uint32_t pad;
        Lines* result = nullptr;
    };
    Engine* createEngine(const AlgoContext& ctx) override { return new RecorderEngine(ctx, *this); }
    // Step lines enter the shared log here, not in exec(), so a piece that is never merged leaves
    // none. A null result adds nothing, and deleting it has no effect.
    void merge(const Shard&, Result* result) override {
        auto* lines = static_cast<Lines*>(result);
        if (lines) {
            std::lock_guard<std::mutex> lock(recorderLog().mutex);
            for (auto& l : lines->lines) recorderLog().lines.push_back(l);
        }
        delete result;
    }
    uint32_t pad = 0;
};
TemplateAlgoBuilder<ReadRecorder> recorderBuilder("ReadRecorder", "_test");

// Options "id=N,drop=D": records that filter N saw the read; drops reads whose name ends in D.
struct OrderFilter : ReadFilter {
    explicit OrderFilter(const char* name) : ReadFilter(name) {}
    static void usage(const char*) {}
    // For "id=2,drop=3" the first item sets id to "2" and the second sets drop to '3'; the last
    // item has no comma, which moves at to the end and stops the loop. Items with other names are
    // skipped. An id is required, as apply() would otherwise leave no trace.
    bool parseOptions(const char* options) override {
        std::string o = options ? options : "";
        for (size_t at = 0; at < o.size();) {
            size_t comma = o.find(',', at);
            std::string item = o.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (item.rfind("id=", 0) == 0) id = item.substr(3);
            else if (item.rfind("drop=", 0) == 0) drop = item[5];
            at = comma == std::string::npos ? o.size() : comma + 1;
        }
        return !id.empty();
    }
    // The id is added before the drop is decided, so a dropped read still shows that this filter
    // saw it. A null return means the read is dropped, and then no later filter's id should
    // follow.
    Read* apply(Read* r) override {
        std::string n = r->name;
        {
            std::lock_guard<std::mutex> lock(recorderLog().mutex);
            recorderLog().seenBy[n] += id;
        }
        return n.back() == drop ? nullptr : r;
    }
    // The copy takes over id and drop. What the filters saw is kept in the shared log, so clones
    // add to the same record.
    ReadFilter* clone(FAHandle*) const override { return new OrderFilter(*this); }
    std::string id;
    char drop = 0;
};
TemplateReadFilterBuilder<OrderFilter> orderBuilder("ReadOrderFilter", "__TEST__");

// Builds a writable argv. The pointers aim into the strings of store, so store must not change
// after construction, and an Args must not be copied, as the copy would point into the original.
// The closing null follows the convention for argv.
struct Args {
    explicit Args(std::vector<std::string> words) : store(std::move(words)) {
        for (auto& s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

// Writes a random reference and two BAM files for each test, and keeps the records they were made
// from in inputs. Expected lines are worked out from those records and compared with what the
// recorder logged.
class DriverBamRun : public testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
        // The fixed seed gives the same reference in every run, so a failure can be repeated.
        std::mt19937 rnd(3);
        ref = tmp.file("ref.fa");
        std::string fa;
        for (auto& [name, len] : contigs) {
            fa += ">" + name + "\n";
            for (uint32_t k = 0; k < len; ++k) {
                fa += "ACGT"[rnd() % 4];
                // Breaks lines after 60 bases and at the contig's end. For chr1 the last base, k =
                // 59999, meets both conditions but still gets one newline; chr2 ends with a short
                // line of 20.
                if (k % 60 == 59 || k + 1 == len) fa += '\n';
            }
        }
        testsupport::writeFile(ref, fa);
        rctest::Input a, b;
        a.contigs = b.contigs = contigs;
        a.rgLines = {"@RG\tID:ga\tSM:sa"};
        b.rgLines = {"@RG\tID:gb\tSM:sb"};
        // The names start with the letter of their input, which the read group test relies on to
        // tell where a read came from.
        rctest::addRandomRecs(a, "chr1", 60000, 300, "a", "ga", 11);
        rctest::addRandomRecs(a, "chr2", 20000, 80, "a2_", "ga", 12);
        rctest::addRandomRecs(b, "chr1", 60000, 250, "b", "gb", 13);
        rctest::addRandomRecs(b, "chr2", 20000, 60, "b2_", "gb", 14);
        for (rctest::Input* in : {&a, &b}) {
            const std::string p = in == &a ? "a" : "b";
            // This read names a group that the header does not declare. It is the source of the
            // one warning per input that the tests look for.
            rctest::Rec unknown;
            unknown.name = p + "_unk";
            unknown.contig = "chr1";
            unknown.pos = 100;
            unknown.rg = "nowhere";
            in->recs.push_back(unknown);
            // Flag 4 is the SAM bit for an unmapped read. With no contig and no CIGAR, these reads
            // should show up only in the NO_COOR line.
            for (int k = 0; k < 3; ++k) {
                rctest::Rec u;
                u.name = p + "_u" + std::to_string(k);
                u.flag = 4;
                u.contig = "*";
                u.cigar = "*";
                u.rg = in == &a ? "ga" : "gb";
                in->recs.push_back(u);
            }
            // The extra records were appended at the end, so the list has to be put in order again
            // before it is written and copied to inputs.
            rctest::sortRecs(*in);
        }
        inputs = {a, b};
        bamA = tmp.file("a.bam");
        bamB = tmp.file("b.bam");
        ASSERT_TRUE(rctest::writeBam(bamA, a));
        ASSERT_TRUE(rctest::writeBam(bamB, b));
        // The log outlives a single test, so lines from the test before would otherwise be
        // compared too.
        recorderLog().lines.clear();
        recorderLog().seenBy.clear();
        recorderLog().groupOf.clear();
    }

    // Runs the driver inside this process, which is what makes the recorder and its log reachable.
    // The size passed as argc leaves out the closing null pointer.
    int run(std::vector<std::string> words, std::string* err) {
        Args args(std::move(words));
        testing::internal::CaptureStderr();
        int status = driverMain(int(args.store.size()), args.ptrs.data());
        *err = testing::internal::GetCapturedStderr();
        return status;
    }

    // The lines ReadRecorder should log for every contig cut into pieces of pieceLength and steps of step,
    // with the reads ending in one of the drop digits left out, and one line of unmapped reads.
    std::vector<std::string> expectedLines(uint32_t pieceLength, uint32_t step, const std::string& drop = "") {
        std::vector<std::string> lines;
        for (auto& [name, len] : contigs)
            for (uint32_t ps = 0; ps < len; ps += pieceLength)
                for (uint32_t s = ps; s < std::min(ps + pieceLength, len); s += step) {
                    // A step ends at the nearest of its own length, the piece's end and the
                    // contig's end. With pieces of 7000 and steps of 1000, the last piece of chr1
                    // starts at 56000 and has four steps, ending at 60000.
                    uint32_t e = std::min({s + step, ps + pieceLength, len});
                    std::string line = name + ":" + std::to_string(s) + "-" + std::to_string(e);
                    for (const std::string& n : rctest::expectedNames(inputs, name, s, e))
                        if (drop.find(n.back()) == std::string::npos) line += " " + n;
                    lines.push_back(line);
                }
        // These names end in 0, 1 or 2, so the drop digits 3 and 7 leave this line unchanged. It
        // also expects the unmapped reads of both inputs in one batch, those of the first input
        // first.
        lines.push_back("NO_COOR a_u0 a_u1 a_u2 b_u0 b_u1 b_u2");
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Sorted like the expected lines, so the comparison covers which steps ran and what they saw,
    // but not the order in which pieces were merged.
    std::vector<std::string> loggedLines() {
        std::vector<std::string> lines = recorderLog().lines;
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    const std::vector<std::pair<std::string, uint32_t>> contigs = {{"chr1", 60000}, {"chr2", 20000}};
    testsupport::TempDir tmp;
    std::string ref, bamA, bamB;
    std::vector<rctest::Input> inputs;
};

TEST_F(DriverBamRun, EveryStepSeesTheMergedReadsOfBothInputsOnEveryThread) {
    std::string err;
    int status = run({"driver", "-r", ref, "--progress", "0", "-i", bamA, "-i", bamB, "-t", "3", "--traverse_param",
                      "7000/1000", "--algo", "ReadRecorder", "--pad", "150"},
                     &err);
    ASSERT_EQ(status, 0) << err;
    // The expected lines know nothing of the pad of 150 or the three threads: neither may change
    // which reads a step sees.
    EXPECT_EQ(loggedLines(), expectedLines(7000, 1000));
    // The total includes the unmapped reads and those with an unknown group, so the driver's own
    // count must include them as well.
    size_t total = 0;
    for (auto& in : inputs) total += in.recs.size();
    EXPECT_NE(err.find("\nreads: " + std::to_string(total) + "\n"), std::string::npos) << err;
    // One warning per input for its read with an unknown read group, whichever walker met it.
    size_t warnings = 0;
    for (size_t at = err.find("Warning: read "); at != std::string::npos; at = err.find("Warning: read ", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << err;
}

TEST_F(DriverBamRun, ReplacedReadGroupsReachTheReads) {
    std::string err;
    // The option stands before the first -i, and the checks below expect it to act on that input
    // only. The doubled backslash passes a backslash and a t to the driver, not a tab.
    int status = run({"driver", "-r", ref, "--progress", "0", "--replace_rg", "@RG\\tID:gz\\tSM:sz", "-i", bamA, "-i",
                      bamB, "--algo", "ReadRecorder"},
                     &err);
    ASSERT_EQ(status, 0) << err;
    ASSERT_FALSE(recorderLog().groupOf.empty());
    for (auto& [name, id] : recorderLog().groupOf) {
        // Every read of the first input takes the replacing group, even those without a known one.
        const char* want = name[0] == 'a' ? "gz" : name == "b_unk" ? "-" : "gb";
        EXPECT_EQ(id, want) << name;
    }
    // Once the group is replaced, the first input's odd read has a known one and must not be
    // warned about. The second input's read still must be.
    EXPECT_EQ(err.find("Warning: read a_unk"), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: read b_unk"), std::string::npos) << err;
}

TEST_F(DriverBamRun, ReadFiltersRunInCommandLineOrder) {
    std::string err;
    // The filter with id 2 comes first on purpose: running them by id instead of by position would
    // give "12", not "21".
    int status = run({"driver", "-r", ref, "--progress", "0", "-i", bamA, "-i", bamB, "-t", "2", "--read_filter",
                      "ReadOrderFilter,id=2,drop=3", "--read_filter", "ReadOrderFilter,id=1,drop=7", "--algo",
                      "ReadRecorder"},
                     &err);
    ASSERT_EQ(status, 0) << err;
    // A piece length above both contig lengths makes each contig one piece. Without
    // --traverse_param the steps are expected to be 1000 bases long.
    EXPECT_EQ(loggedLines(), expectedLines(1000000, 1000, "37"));
    ASSERT_FALSE(recorderLog().seenBy.empty());
    for (auto& [name, ids] : recorderLog().seenBy)
        EXPECT_EQ(ids, name.back() == '3' ? "2" : "21") << name;   // each read once, first filter first
}

TEST_F(DriverBamRun, InputsOutOfReferenceOrderEndTheRunWithStatusOne) {
    // Sorting again after the reversal keeps the records in the order of their own header, so the
    // order of the contigs is the only thing that differs from the reference.
    rctest::Input swapped = inputs[1];
    std::reverse(swapped.contigs.begin(), swapped.contigs.end());
    rctest::sortRecs(swapped);
    std::string bad = tmp.file("swapped.bam");
    ASSERT_TRUE(rctest::writeBam(bad, swapped));
    std::string err;
    int status = run({"driver", "-r", ref, "--progress", "0", "-i", bamA, "-i", bad, "--algo", "ReadRecorder"}, &err);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("Contigs in bam file " + bad + " are not in the same order as the reference contigs\n"),
              std::string::npos)
        << err;
    // The run must be refused before any piece is merged.
    EXPECT_TRUE(recorderLog().lines.empty());
}

TEST_F(DriverBamRun, AnInputThatCannotBeOpenedEndsTheRunWith255) {
    // This test starts the built program as a child process, since the value to check is the exit
    // status the shell sees. Error output is joined to standard output so that the message can be
    // searched.
    std::string driver = std::string(TESSARIN_BINARY_DIR) + "/driver";
    if (access(driver.c_str(), X_OK) != 0) GTEST_SKIP() << "driver program not built";
    std::string out;
    int status = testsupport::runCommand(driver + " -r '" + ref + "' -i '" + tmp.file("missing.bam") + "' -i '" + bamA +
                                             "' --algo ReadRecorder 2>&1",
                                         &out);
    EXPECT_EQ(status, 255) << out;
    EXPECT_NE(out.find("Failed to open " + tmp.file("missing.bam")), std::string::npos) << out;
}

}  // namespace
