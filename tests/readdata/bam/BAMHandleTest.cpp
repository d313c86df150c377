// BAM input handles: reading the conformance corpus like samtools, damaged files, index attachment (built,
// stale, corrupt), region fetches against `samtools view REGION`, continuing fetches, unmapped reads, rewind
// and dup.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <random>

#include "base/Exception.h"
#include "base/io/BGZFHandle.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamIoTestUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadWriter.h"

using namespace bamio;
using testsupport::TempDir;
using testsupport::errorOf;

namespace {

std::unique_ptr<BAMHandle> open(const std::string& path, int index = 0) {
    return std::unique_ptr<BAMHandle>(openBamHandle(path.c_str(), nullptr, index));
}

// Region text as samtools takes it for a 0-based half-open range.
std::string regionText(const bam_header_t* h, int tid, int64_t start, int64_t end) {
    return std::string(h->target_name[tid]) + ":" + std::to_string(start + 1) + "-" + std::to_string(end);
}

}  // namespace

// Every BAM of the corpus and every valid SAM of the corpus (made BAM by samtools) reads back record for record as
// samtools prints it.
TEST(BAMHandleCorpus, ReadsLikeSamtools) {
    SKIP_WITHOUT_SHARED(shared);
    SKIP_WITHOUT_TOOL("samtools");
    TempDir tmp;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(shared + "/testdata/hts-specs/bam/passed"))
        if (e.path().extension() == ".bam") files.push_back(e.path().string());
    size_t fromBam = files.size();
    for (const auto& e : std::filesystem::directory_iterator(shared + "/testdata/hts-specs/sam/passed")) {
        if (e.path().extension() != ".sam") continue;
        std::string bam = tmp.file(e.path().stem().string() + ".bam");
        if (testsupport::runCommand("samtools view -b -o " + bam + " " + e.path().string() + " 2>/dev/null") == 0)
            files.push_back(bam);
    }
    ASSERT_GE(fromBam, 2u);
    ASSERT_GT(files.size(), 50u);
    size_t records = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        bool ok;
        auto expect = samtoolsView(f, "", &ok);
        ASSERT_TRUE(ok);
        auto h = open(f);
        ASSERT_TRUE(h->isBam());
        int rc;
        EXPECT_EQ(readAll(h.get(), &rc), expect);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(h->error(), 0);
        records += expect.size();
    }
    EXPECT_GT(records, 10000u);
}

// SAM files that the corpus marks invalid: those samtools refuses never become BAM; those it converts (their
// faults live in the SAM text: header lines, names, unknown contigs...) are well-formed BAM and must read
// exactly as samtools reads them, or fail with an error, never differently.
TEST(BAMHandleCorpus, FailedSamCases) {
    SKIP_WITHOUT_SHARED(shared);
    SKIP_WITHOUT_TOOL("samtools");
    TempDir tmp;
    int converted = 0;
    for (const auto& e : std::filesystem::directory_iterator(shared + "/testdata/hts-specs/sam/failed")) {
        if (e.path().extension() != ".sam") continue;
        std::string bam = tmp.file(e.path().stem().string() + ".bam");
        if (testsupport::runCommand("samtools view -b -o " + bam + " " + e.path().string() + " 2>/dev/null") != 0)
            continue;
        ++converted;
        SCOPED_TRACE(e.path().string());
        bool ok;
        auto expect = samtoolsView(bam, "", &ok);
        std::vector<std::string> got;
        int rc = 0;
        std::string err = errorOf([&] {
            auto h = open(bam);
            got = readAll(h.get(), &rc);
        });
        if (!ok) {
            EXPECT_TRUE(!err.empty() || rc < 0);
        } else if (err.empty() && rc == 0) {
            EXPECT_EQ(got, expect);
        }
    }
    EXPECT_GT(converted, 10);
}

// Damaged inputs: each gives its error (thrown at open, or a negative read with the error set), never a crash
// and never a silent short read.
TEST(BAMHandleDamage, Table) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    std::string good = testsupport::readFile(sim.bam);
    ASSERT_GT(good.size(), 100000u);
    const size_t eof = 28;
    struct Case {
        const char* name;
        std::string bytes;
        bool throwsAtOpen;
    };
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x55;
    std::vector<Case> cases = {
        {"empty", "", true},
        {"not bgzf", "plain text, not a BAM file\n", true},
        {"header cut", good.substr(0, 20), true},
        {"cut in a block", good.substr(0, good.size() / 2), false},
        {"cut at the end of a block (no EOF block)", good.substr(0, good.size() - eof), false},
        {"corrupt block", flipped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp.file("bad.bam");
        testsupport::writeFile(path, c.bytes);
        std::string err;
        int rc = 0;
        std::vector<std::string> got;
        testing::internal::CaptureStderr();
        err = errorOf([&] {
            auto h = open(path);
            got = readAll(h.get(), &rc);
            if (rc < 0) {
                EXPECT_NE(h->error(), 0);
                EXPECT_STRNE(h->errorText(), "");
            }
        });
        std::string log = testing::internal::GetCapturedStderr();
        if (c.throwsAtOpen) {
            EXPECT_EQ(err.rfind("Error: Failed to open " + path + ": ", 0), 0u) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        if (std::string(c.name).find("no EOF") != std::string::npos) {
            // Every record is there; the missing end-of-file marker is a warning.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got.size(), samtoolsView(sim.bam).size());
            EXPECT_NE(log, "");
        } else {
            EXPECT_LT(rc, 0);
        }
    }
}

// A record whose lengths do not fit its block is an error of bam_read1 with the decoder's text.
TEST(BAMHandleDamage, MalformedRecord) {
    TempDir tmp;
    auto hdr = bamtest::makeHeader();
    auto rec = bamtest::makeRecord("r1", 0, 0, 100, "10M", "ACGTACGTAC");
    std::string bytes(bam_encoded_size(rec.get()), 0);
    bam_encode(rec.get(), (uint8_t*)bytes.data());
    bytes[4 + 8] = (char)200;  // l_read_name far beyond the record
    std::string path = tmp.file("m.bam");
    {
        BGZFHandle out(IOHandle::create(path.c_str(), "w"), -1, "w");
        ASSERT_EQ(bam_header_write(&out, hdr.get()), 0);
        ASSERT_EQ(out.write(bytes.data(), (int64_t)bytes.size()), (int64_t)bytes.size());
        ASSERT_EQ(out.close(), 0);
    }
    auto h = open(path);
    bam1_t* b = nullptr;
    EXPECT_LT(h->bam_read1(b), 0);
    EXPECT_NE(h->error(), 0);
    EXPECT_STRNE(h->errorText(), "");
    bam_destroy(b);
}

TEST(BAMHandleOpen, MissingFileAndCram) {
    TempDir tmp;
    std::string err = errorOf([&] { open(tmp.file("none.bam")); });
    EXPECT_NE(err.find("Failed to open " + tmp.file("none.bam") + ": "), std::string::npos) << err;

    SKIP_WITHOUT_SIMULATED_BAM(sim);
    std::string cram = tmp.file("x.cram");
    ASSERT_EQ(testsupport::runCommand("samtools view -C -T " + sim.fasta + " -o " + cram + " " + sim.bam +
                                      " 2>/dev/null"),
              0);
    EXPECT_TRUE(isCramFile(cram.c_str()));
    EXPECT_FALSE(isCramFile(sim.bam.c_str()));
    err = errorOf([&] { open(cram, 1); });
    EXPECT_NE(err.find("cram input needs reference"), std::string::npos) << err;
    err = errorOf([&] { open(cram, 0); });
    EXPECT_NE(err.find("no CRAM support in this program"), std::string::npos) << err;
}

// A file cut at a block boundary reads without a fault: the missing end-of-file block is warned of at open (and
// only then), and the records there are still read.
TEST(BAMHandleOpen, MissingEndOfFileBlockIsWarned) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    const std::string whole = testsupport::readFile(sim.bam), cut = tmp.file("cut.bam");
    testsupport::writeFile(cut, whole.substr(0, whole.size() - 28));
    for (const std::string& path : {sim.bam, cut}) {
        testing::internal::CaptureStderr();
        const size_t n = readAll(open(path).get()).size();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, samtoolsView(sim.bam).size()) << path;
        const std::string warning = "the BGZF end-of-file block of " + path + " is missing";
        EXPECT_EQ(log.find(warning) != std::string::npos, path == cut) << log;
    }
}

// The handle's basic operations on a real file: header, counts, rewind, set-options, dup.
TEST(BAMHandleOpen, HeaderRewindDupCount) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    auto h = open(sim.bam, 1);
    ASSERT_NE(h->header, nullptr);
    EXPECT_EQ(h->header->n_targets, 3);
    EXPECT_STREQ(h->header->target_name[1], "chr2");
    EXPECT_TRUE(h->setOptions({{"decode_md", "0"}}));
    EXPECT_EQ(h->path, sim.bam);
    auto all = samtoolsView(sim.bam);
    EXPECT_EQ(h->recordCount(), (int64_t)all.size());

    bam1_t* b = nullptr;
    for (int i = 0; i < 5; ++i) ASSERT_GT(h->bam_read1(b), 0);
    const bam_header_t* before = h->header;
    ASSERT_EQ(h->rewind(), 0);
    EXPECT_EQ(h->header, before);  // the header read again is dropped, the installed one kept
    EXPECT_EQ(readAll(h.get()), all);
    // A duplicate reads on its own.
    ASSERT_EQ(h->rewind(), 0);
    ASSERT_GT(h->bam_read1(b), 0);
    std::unique_ptr<BAMHandle> d(h->dup());
    EXPECT_EQ(d->header, h->header);
    EXPECT_EQ(d->index, h->index);
    auto rest = readAll(d.get());
    EXPECT_EQ(rest, std::vector<std::string>(all.begin() + 1, all.end()));
    ASSERT_GT(h->bam_read1(b), 0);
    EXPECT_EQ(bamtest::samLine(b, h->header), all[1]);
    bam_destroy(b);
    // Over a stream already open, chosen by format word.
    std::unique_ptr<BAMHandle> s(openBamHandle(IOHandle::create(sim.bam.c_str(), "r"), sim.bam.c_str(), "bam"));
    EXPECT_EQ(readAll(s.get()), all);
    EXPECT_THROW(openBamHandle(IOHandle::create(sim.bam.c_str(), "r"), sim.bam.c_str(), "Cram"), RuntimeError);
}

// Region fetches through samtools' index and through ours give exactly the reads `samtools view REGION` gives,
// on a few hundred random regions (small, large, at contig ends, empty).
TEST(BAMHandleFetch, RandomRegionsLikeSamtools) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    // Our index: the same BAM without .bai, so that opening builds one.
    std::string own = tmp.file("own.bam");
    std::filesystem::copy_file(sim.bam, own);
    auto theirs = open(sim.bam, 1);
    testing::internal::CaptureStderr();
    auto ours = open(own, 1);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::filesystem::exists(own + ".bai"));  // built and written beside the file
    std::mt19937 rng(5);
    std::unique_ptr<BAMHandle::FetchState> fsTheirs(theirs->newFetchState());
    std::unique_ptr<BAMHandle::FetchState> fsOurs(ours->newFetchState());
    const bam_header_t* h = theirs->header;
    size_t nonEmpty = 0, total = 0;
    for (int i = 0; i < 300; ++i) {
        int tid = (int)(rng() % 3);
        int64_t len = h->target_len[tid];
        int64_t width = i % 10 == 0 ? (int64_t)(rng() % 400000) : i % 3 == 0 ? 1 : (int64_t)(rng() % 3000) + 1;
        int64_t start = (int64_t)(rng() % (uint64_t)len);
        if (i % 25 == 1) start = len - 50;
        int64_t end = std::min(len, start + std::max<int64_t>(width, 1));
        std::string region = regionText(h, tid, start, end);
        SCOPED_TRACE(region);
        auto expect = samtoolsView(sim.bam, region);
        int rc;
        EXPECT_EQ(fetchAll(fsTheirs.get(), tid, start, end, &rc), expect);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(fetchAll(fsOurs.get(), tid, start, end, &rc), expect);
        EXPECT_EQ(rc, 0);
        nonEmpty += !expect.empty();
        total += expect.size();
    }
    EXPECT_GT(nonEmpty, 200u);
    EXPECT_GT(total, 2000u);
    EXPECT_GT(theirs->counters.fills, 299);
    EXPECT_EQ(theirs->counters.fetched, (int64_t)total);
}

// Consecutive windows of a contig continue where the previous one stopped: together they give every read of
// the contig exactly once, in file order. The reads without coordinates come from the tid -1 fetch.
TEST(BAMHandleFetch, ContinuingWindowsAndUnmapped) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    auto h = open(sim.bam, 1);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    for (int tid = 0; tid < 3; ++tid) {
        SCOPED_TRACE(tid);
        std::vector<std::string> got;
        const int64_t len = h->header->target_len[tid];
        for (int64_t s = 0; s < len; s += 7919) {
            auto part = fetchAll(fs.get(), tid, s, std::min(len, s + 7919));
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, samtoolsView(sim.bam, h->header->target_name[tid]));
    }
    // Long spliced reads hold the index's offsets far back, yet each window reads on from where the ones before
    // it stopped instead of reading their records again.
    EXPECT_LT(h->counters.records, h->counters.fetched + h->counters.fetched / 10);
    auto unmapped = fetchAll(fs.get(), -1, 0, 0);
    auto expect = samtoolsView(sim.bam, "*");
    EXPECT_EQ(unmapped, expect);
    EXPECT_GT(expect.size(), 100u);
    // A fetch elsewhere after that starts afresh.
    EXPECT_EQ(fetchAll(fs.get(), 1, 1000, 5000), samtoolsView(sim.bam, "chr2:1001-5000"));
}

// Windows with gaps between them, as one walker of many gets them: a caller that already holds every record
// starting before the previous window's end says so, and gets the window's records less those, without reading
// again what the windows before read (the long spliced reads hold the index's offsets far back).
TEST(BAMHandleFetch, WindowsAcrossGapsReadOnWhenTheEarlierRecordsAreTaken) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    auto h = open(sim.bam, 1);
    auto fresh = open(sim.bam, 1);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    std::unique_ptr<BAMHandle::FetchState> other(fresh->newFetchState());
    const int tid = 0;
    const int64_t len = h->header->target_len[tid];
    int64_t previousEnd = INT64_MIN;
    size_t windows = 0;
    for (int64_t s = 0; s < len; s += 9000) {
        const int64_t e = std::min(len, s + 1000);
        const std::string region = regionText(h->header, tid, s, e);
        std::vector<std::string> expect;
        for (const std::string& l : samtoolsView(sim.bam, region)) {
            const int64_t pos = std::stoll(l.substr(l.find('\t', l.find('\t', l.find('\t') + 1) + 1) + 1)) - 1;
            if (pos >= previousEnd) expect.push_back(l);
        }
        EXPECT_EQ(fetchAll(fs.get(), tid, s, e, nullptr, previousEnd), expect) << region;
        // Without it every window stands alone.
        EXPECT_EQ(fetchAll(other.get(), tid, s, e), samtoolsView(sim.bam, region)) << region;
        previousEnd = e;
        ++windows;
    }
    ASSERT_GT(windows, 100u);
    EXPECT_LT(h->counters.records * 3, fresh->counters.records) << h->counters.records;
    // A taken position short of the previous end is no continuation: the window is read whole.
    const std::string region = regionText(h->header, tid, 50000, 51000);
    fetchAll(fs.get(), tid, 40000, 41000);
    EXPECT_EQ(fetchAll(fs.get(), tid, 50000, 51000, nullptr, 40500), samtoolsView(sim.bam, region));
}

// Continuing windows over a BAM written by our own writer, with our own .bai: that index keeps small leaf bins
// which samtools folds into their parent, so the chunks of one window jump over records of the next (reading on
// from where the previous window stopped lost them). Each window
// gives what `samtools view` gives for it, less the records starting before it (those came out in the window
// before), and the windows together give the whole contig.
TEST(BAMHandleFetch, ContinuingWindowsOverOurOwnIndex) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    const std::string out = tmp.file("ours.bam");
    {
        std::unique_ptr<BAMHandle> in(open(sim.bam));
        std::unique_ptr<ReadWriter> w(newReadWriter(out, nullptr, {}, "BAM"));
        w->open(out.c_str(), in->header, 1, 1);
        bam1_t* b = nullptr;
        // Nothing on chr1 before 70 kb, like the output of a shard starting there: the chunks of the empty
        // windows before it are those of the upper bins, whose first records lie well past 70 kb.
        while (in->bam_read1(b) > 0)
            if (b->core.tid != 0 || b->core.pos >= 70000) ASSERT_GE(w->write(b), 0) << w->errorText();
        bam_destroy(b);
        ASSERT_EQ(w->close(), 0) << w->errorText();
    }
    auto h = open(out, 1);
    std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
    struct Case {
        int tid;
        std::vector<int64_t> bounds;   // window starts, then the last window's end
    };
    std::vector<Case> cases = {{0, {0, 70000, 2000000}},
                               {0, {0, 30000, 60000, 69999, 70000, 70001, 86016, 200000}},
                               // a stretch starting mid-contig, as a piece other than the first does
                               {0, {1000000, 1000500, 1003000, 1016384, 1100000, 1400000}},
                               {0, {}},
                               {1, {}},
                               {2, {0, 1, 2, 16383, 16384, 16385, 100000}}};
    // Window edges at random sizes, some of them on 16 kb leaf-bin edges.
    std::mt19937 rng(5);
    for (int c : {3, 4}) {
        const int64_t len = h->header->target_len[cases[size_t(c)].tid];
        for (int64_t s = 0; s < len; s += (rng() % 3 == 0) ? 16384 - s % 16384 : int64_t(1 + rng() % 20000))
            cases[size_t(c)].bounds.push_back(s);
        cases[size_t(c)].bounds.push_back(len);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tid);
        std::vector<std::string> all;
        for (size_t i = 0; i + 1 < c.bounds.size(); ++i) {
            const int64_t s = c.bounds[i], e = c.bounds[i + 1];
            std::vector<std::string> expect;
            for (const std::string& l : samtoolsView(out, regionText(h->header, c.tid, s, e))) {
                const int64_t pos = std::stoll(l.substr(l.find('\t', l.find('\t', l.find('\t') + 1) + 1) + 1)) - 1;
                if (i == 0 || pos >= s) expect.push_back(l);
            }
            auto got = fetchAll(fs.get(), c.tid, s, e);
            EXPECT_EQ(got, expect) << regionText(h->header, c.tid, s, e);
            all.insert(all.end(), got.begin(), got.end());
        }
        EXPECT_EQ(all, samtoolsView(out, regionText(h->header, c.tid, c.bounds.front(), c.bounds.back())));
    }
}

// Index trouble when opening: a stale index is a warning; a corrupt or truncated one, or an unsorted file that
// needs an index, is an error; nothing is written beside the input then.
TEST(BAMHandleIndex, StaleCorruptUnsorted) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    TempDir tmp;
    std::string bam = tmp.file("a.bam");
    std::filesystem::copy_file(sim.bam, bam);
    std::filesystem::copy_file(sim.bam + ".bai", bam + ".bai");
    struct utimbuf old = {1000000, 1000000};
    ASSERT_EQ(utime((bam + ".bai").c_str(), &old), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { open(bam, 1); }), "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("older"), std::string::npos) << log;

    std::string bai = testsupport::readFile(sim.bam + ".bai");
    testsupport::writeFile(bam + ".bai", bai.substr(0, bai.size() / 2));
    EXPECT_NE(errorOf([&] { open(bam, 1); }), "");
    testsupport::writeFile(bam + ".bai", "BAI\1garbage");
    EXPECT_NE(errorOf([&] { open(bam, 1); }), "");

    // Unsorted: the records of the simulated file in reverse.
    std::string unsorted = tmp.file("u.bam");
    ASSERT_EQ(testsupport::runCommand("(samtools view -H " + sim.bam + "; samtools view " + sim.bam +
                                      " | tac) | samtools view -b -o " + unsorted + " - 2>/dev/null"),
              0);
    testing::internal::CaptureStderr();
    std::string err = errorOf([&] { open(unsorted, 1); });
    testing::internal::GetCapturedStderr();
    EXPECT_NE(err, "");
    EXPECT_FALSE(std::filesystem::exists(unsorted + ".bai"));
    // Without an index an unsorted file reads as it is.
    EXPECT_EQ(readAll(open(unsorted).get()).size(), samtoolsView(sim.bam).size());

    // Unsorted under an index that still fits: a record and its copy 5 kb on swap places, in blocks that keep
    // their offsets (level 0, records of one size). The region that ends between them stopped at the misplaced
    // copy and the next one passed over the record behind it, so a read was lost unseen; now the fetch fails.
    std::vector<std::string> records = samtoolsView(sim.bam, open(sim.bam)->header->target_name[0]);
    ASSERT_GT(records.size(), 1000u);
    const std::string a = records[records.size() / 2];
    std::vector<std::string> f;
    for (size_t at = 0, tab; (tab = a.find('\t', at)) != std::string::npos || at <= a.size(); at = tab + 1) {
        f.push_back(a.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
    }
    const long moved = std::stol(f[3]) + 5000;
    std::string b;
    for (size_t i = 0; i < f.size(); ++i) b += (i ? "\t" : "") + (i == 3 ? std::to_string(moved) : f[i]);
    std::vector<std::string> sorted = records;
    auto at = std::find(sorted.begin(), sorted.end(), a);
    auto later = std::find_if(at + 1, sorted.end(), [&](const std::string& r) {
        return std::stol(r.substr(r.find('\t', r.find('\t', r.find('\t') + 1) + 1) + 1)) > moved;
    });
    const size_t ia = size_t(at - sorted.begin()), ib = size_t(later - sorted.begin());
    sorted.insert(later, b);
    std::vector<std::string> swapped = sorted;
    std::swap(swapped[ia], swapped[ib]);
    auto write = [&](const std::string& path, const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        testsupport::writeFile(path + ".sam", text);
        return testsupport::runCommand("(samtools view -H " + sim.bam + " | grep -v '^@PG'; cat " + path +
                                       ".sam) | samtools view --no-PG -b --output-fmt-option level=0 -o " + path + " -");
    };
    const std::string good = tmp.file("g.bam"), bad = tmp.file("s.bam");
    ASSERT_EQ(write(good, sorted), 0);
    ASSERT_EQ(write(bad, swapped), 0);
    ASSERT_EQ(testsupport::runCommand("samtools index " + good), 0);
    std::filesystem::copy_file(good + ".bai", bad + ".bai");
    const int64_t cut = std::stol(f[3]) + 2500;
    for (const std::string& path : {good, bad}) {
        auto h = open(path, 1);
        std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
        std::string error;
        size_t n = 0;
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> rec(bam_init(), bam_destroy);
        try {
            for (const auto& [start, end] : {std::pair<int64_t, int64_t>{0, cut}, {cut, h->header->target_len[0]}}) {
                ASSERT_EQ(fs->fetch(0, start, end), 0) << path;
                bam1_t* b = rec.get();
                int r;
                while ((r = fs->next(b)) > 0) ++n;
                EXPECT_EQ(r, 0) << path;
            }
        } catch (const RuntimeError& e) {
            error = e.what();
        }
        if (path == good) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(n, sorted.size());
        } else {
            EXPECT_NE(error.find("Alignments are not sorted by coordinate in " + bad), std::string::npos) << error;
        }
    }
}

// The chunk-file handle reads a header-less file with the header of its output.
TEST(BAMHandleChunk, ReadsRecordsWithoutHeader) {
    TempDir tmp;
    auto hdr = bamtest::makeHeader();
    std::string path = tmp.file("c.bgzf");
    std::vector<std::string> expect;
    {
        BGZFHandle out(IOHandle::create(path.c_str(), "w"), -1, "w");
        for (int i = 0; i < 50; ++i) {
            auto r = bamtest::makeRecord(("r" + std::to_string(i)).c_str(), 0, i % 2, 100 * i, "4M", "ACGT");
            std::string bytes(bam_encoded_size(r.get()), 0);
            bam_encode(r.get(), (uint8_t*)bytes.data());
            ASSERT_EQ(out.write(bytes.data(), (int64_t)bytes.size()), (int64_t)bytes.size());
            expect.push_back(bamtest::samLine(r.get(), hdr.get()));
        }
        ASSERT_EQ(out.close(), 0);
    }
    BamChunkImpl c(path.c_str(), hdr.get());
    ASSERT_EQ(c.open("r"), 0);
    ASSERT_EQ(c.readHeader(), 0);
    EXPECT_TRUE(c.isBam());
    EXPECT_EQ(readAll(&c), expect);
    ASSERT_EQ(c.rewind(), 0);
    EXPECT_EQ(readAll(&c), expect);
    EXPECT_EQ(c.header, hdr.get());
}

// BAMCACHE_DUMPSTAT is read once per process, so the test runs itself again with the variable set: a duplicate's
// counters go into the first handle's, which prints them when destroyed.
TEST(BAMHandleStat, DumpStat) {
    SKIP_WITHOUT_SIMULATED_BAM(sim);
    if (getenv("BAMCACHE_DUMPSTAT")) {
        auto h = open(sim.bam, 1);
        {
            std::unique_ptr<BAMHandle> d(h->dup());
            std::unique_ptr<BAMHandle::FetchState> fs(d->newFetchState());
            EXPECT_FALSE(fetchAll(fs.get(), 0, 1000, 20000).empty());
            EXPECT_EQ(h->counters.fills, 0);
        }
        EXPECT_EQ(h->counters.fills, 1);
        EXPECT_GT(h->counters.fetched, 0);
        return;
    }
    std::string out;
    int rc = testsupport::runCommand(
        "BAMCACHE_DUMPSTAT=1 /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=BAMHandleStat.DumpStat 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("stat: total 1/"), std::string::npos) << out;
    EXPECT_NE(out.find("fills/seeks/fseeks"), std::string::npos) << out;
    EXPECT_NE(out.find("records/skipped/dropped/fetched /"), std::string::npos) << out;
}
