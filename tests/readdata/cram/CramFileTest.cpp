// CRAM files read through CRAMImpl, checked against samtools: the hts-specs conformance corpus, CRAMs written
// by samtools with assorted options from a simulated BAM, region fetches through .crai, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/Exception.h"
#include "base/io/MemoryIOHandle.h"
#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/cram/fun4cram.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecord.h"
#include "support/TestSupport.h"

using testsupport::runCommand;
using testsupport::TempDir;

namespace {

// SAM lines with their tags sorted, MD and NM left out (they are regenerated on reading).
std::vector<std::string> normalise(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '@') continue;
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            size_t t = line.find('\t', p);
            f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
        std::vector<std::string> tags;
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].compare(0, 3, "MD:") != 0 && f[i].compare(0, 3, "NM:") != 0) tags.push_back(f[i]);
        std::sort(tags.begin(), tags.end());
        std::string s;
        for (size_t i = 0; i < std::min<size_t>(11, f.size()); ++i) s += f[i] + "\t";
        for (const std::string& t : tags) s += t + "\t";
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> samtoolsView(const std::string& args) {
    std::string out;
    EXPECT_EQ(runCommand("samtools view " + args + " 2>/dev/null", &out), 0) << args;
    return normalise(out);
}

// Writes records to a BAM with the handle's header, for samtools to print.
struct BamSink {
    std::string path;
    std::unique_ptr<BAMImpl> out;
    BamSink(const std::string& p, bam_header_t* h) : path(p), out(new BAMImpl(p.c_str())) {
        EXPECT_EQ(out->open("w"), 0);
        out->setHeader(h);
        EXPECT_EQ(out->writeHeader(), 0);
    }
    void add(const bam1_t* b) { ASSERT_GE(out->write(b), 0); }
    std::vector<std::string> view() {
        EXPECT_EQ(out->close(), 0);
        return samtoolsView(path);
    }
};

// Every record of a CRAM in file order, as normalised SAM lines; err receives the handle's error text.
std::vector<std::string> decodeAll(const std::string& cram, const std::string& fasta, const TempDir& tmp,
                                   std::string* err = nullptr,
                                   const std::map<std::string, std::string>& options = {}) {
    std::unique_ptr<FAHandle> fa(fasta.empty() ? nullptr : FAHandle::open(fasta));
    std::unique_ptr<BAMHandle> h(openBamHandle(cram.c_str(), fa.get(), 0));
    h->setOptions(options);
    BamSink sink(tmp.file("decoded.bam"), h->header);
    bam1_t* b = nullptr;
    int r;
    while ((r = h->bam_read1(b)) > 0) sink.add(b);
    if (err) *err = r < 0 ? h->errorText() : "";
    bam_destroy(b);
    h->close();
    h.reset();
    releaseRefHandle(fa.get());
    return sink.view();
}

// A stand-in FASTA holding every @SQ of a SAM file (all bases N), for files whose contigs ce.fa lacks.
std::string standInFasta(const std::string& sam, const TempDir& tmp) {
    std::istringstream in(testsupport::readFile(sam));
    std::string line, fa;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "@SQ") != 0) continue;
        std::string name, len;
        std::istringstream f(line);
        std::string t;
        while (f >> t) {
            if (t.compare(0, 3, "SN:") == 0) name = t.substr(3);
            if (t.compare(0, 3, "LN:") == 0) len = t.substr(3);
        }
        fa += ">" + name + "\n" + std::string(std::stoul(len), 'N') + "\n";
    }
    const std::string path = tmp.file("standin.fa");
    testsupport::writeFile(path, fa);
    return path;
}

bool namesOnlyChr1(const std::string& sam) {
    const std::string text = testsupport::readFile(sam);
    return text.find("SN:chr1\t") != std::string::npos && text.find("SN:CHROMOSOME_I") == std::string::npos;
}

std::string corpusDir() {
    const std::string shared = testsupport::sharedDir();
    return shared.empty() ? "" : shared + "/testdata/hts-specs/cram";
}

}  // namespace

// Every passing conformance case with a .sam decodes to that .sam.
TEST(CramCorpus, PassedCasesDecodeToTheirSam) {
    SKIP_WITHOUT_SHARED(shared);
    SKIP_WITHOUT_TOOL("samtools");
    const std::string dir = corpusDir() + "/3.0/passed";
    std::vector<std::string> cases;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".cram") cases.push_back(e.path().stem().string());
    std::sort(cases.begin(), cases.end());
    ASSERT_GT(cases.size(), 50u);
    int checked = 0;
    for (const std::string& name : cases) {
        const std::string sam = dir + "/" + name + ".sam";
        if (!std::filesystem::exists(sam)) continue;
        TempDir tmp;
        const std::string fasta = namesOnlyChr1(sam) ? standInFasta(sam, tmp) : corpusDir() + "/ce.fa";
        std::string err;
        const auto got = decodeAll(dir + "/" + name + ".cram", fasta, tmp, &err);
        EXPECT_EQ(err, "") << name;
        if (getenv("CRAM_DEBUG_CASE") && name == getenv("CRAM_DEBUG_CASE"))
            std::filesystem::copy_file(tmp.file("decoded.bam"), "/tmp/cr/dbg.bam",
                                       std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(got, normalise(testsupport::readFile(sam))) << name;
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

// A file that ends without its end-of-file container reads as far as it goes, without an error.
TEST(CramCorpus, MissingEofContainerReadsQuietly) {
    SKIP_WITHOUT_SHARED(shared);
    SKIP_WITHOUT_TOOL("samtools");
    TempDir tmp;
    std::string err;
    const auto got = decodeAll(corpusDir() + "/3.0/failed/0000_empty_noeof.cram", corpusDir() + "/ce.fa", tmp, &err);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(got.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// CRAMs written by samtools (scripts/make-cram-fixtures) from a simulated BAM with long indels, reads past the
// contig ends, tags of every type and a 300-contig reference.

namespace {

struct Fixture {
    std::string name, cram, fasta;
};

struct Fixtures {
    std::string dir;
    std::vector<Fixture> list;
    const Fixture* find(const std::string& name) const {
        for (const Fixture& f : list)
            if (f.name == name) return &f;
        return nullptr;
    }
};

// Made once per build tree (every test runs in a process of its own) and kept there.
const Fixtures& fixtures() {
    static Fixtures fx = [] {
        Fixtures f;
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) return f;
        const std::string dir = std::string(TESSARIN_BINARY_DIR) + "/test-data/cram-fixtures-1";
        if (!std::filesystem::exists(dir + "/fixtures.tsv")) {
            std::filesystem::create_directories(std::string(TESSARIN_BINARY_DIR) + "/test-data");
            std::string tmpl = dir + ".XXXXXX";
            if (!mkdtemp(tmpl.data())) return f;
            const std::string cmd = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-cram-fixtures " + tmpl +
                                    " --reads 1500 --no-picard >/dev/null 2>&1";
            // The fixtures name their own paths: make them in place of the final folder's name.
            if (runCommand(cmd) != 0) return f;
            std::string tsv = testsupport::readFile(tmpl + "/fixtures.tsv");
            for (size_t p; (p = tsv.find(tmpl)) != std::string::npos;) tsv.replace(p, tmpl.size(), dir);
            testsupport::writeFile(tmpl + "/fixtures.tsv", tsv);
            std::error_code ec;
            std::filesystem::rename(tmpl, dir, ec);   // another test process may have been first
            if (ec) std::filesystem::remove_all(tmpl, ec);
        }
        f.dir = dir;
        std::istringstream in(testsupport::readFile(f.dir + "/fixtures.tsv"));
        Fixture x;
        while (in >> x.name >> x.cram >> x.fasta) f.list.push_back(x);
        return f;
    }();
    return fx;
}

#define SKIP_WITHOUT_FIXTURES(var)                \
    const Fixtures& var = fixtures();             \
    if (var.list.empty()) GTEST_SKIP() << "samtools or python3 missing: no CRAM fixtures"

struct DriverRun {
    int rc = -1;
    std::string log;
};

DriverRun runDriver(const std::string& args, const std::string& env = "") {
    DriverRun r;
    r.rc = runCommand(env + std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>&1", &r.log);
    return r;
}

// MD and NM of every record, keyed by name, flag and position.
std::map<std::string, std::string> mdNm(const std::string& samtoolsArgs) {
    std::string out;
    EXPECT_EQ(runCommand(samtoolsArgs + " 2>/dev/null", &out), 0) << samtoolsArgs;
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, flag, contig, pos, t, tags;
        f >> name >> flag >> contig >> pos;
        std::vector<std::string> v;
        while (f >> t)
            if (t.compare(0, 3, "MD:") == 0 || t.compare(0, 3, "NM:") == 0) v.push_back(t);
        std::sort(v.begin(), v.end());
        for (const std::string& x : v) tags += x + " ";
        m[name + " " + flag + " " + contig + " " + pos] = tags;
    }
    return m;
}

}  // namespace

// Every record of a CRAM in file order, in the BAM encoding.
std::vector<std::string> rawRecords(const Fixture& f, const std::map<std::string, std::string>& options = {}) {
    std::unique_ptr<FAHandle> fa(FAHandle::open(f.fasta));
    std::unique_ptr<BAMHandle> h(openBamHandle(f.cram.c_str(), fa.get(), 0));
    h->setOptions(options);
    std::vector<std::string> v;
    bam1_t* b = nullptr;
    int r;
    while ((r = h->bam_read1(b)) > 0) {
        std::string bytes(bam_encoded_size(b), '\0');
        bam_encode(b, reinterpret_cast<uint8_t*>(bytes.data()));
        v.push_back(bytes);
    }
    EXPECT_EQ(r, 0) << f.name << ": " << h->errorText();
    bam_destroy(b);
    h.reset();
    releaseRefHandle(fa.get());
    return v;
}

// Every option set samtools writes (versions, no_ref, embed_ref, block methods, slices, levels, several
// references per container) decodes to samtools' own records, in file order: the default ones and the
// multi-reference ones are checked against samtools, the others against those.
TEST(CramFixtures, EveryVariantDecodesAsSamtoolsDoes) {
    SKIP_WITHOUT_FIXTURES(fx);
    for (const char* base : {"v30", "multi"}) {
        const Fixture* f = fx.find(base);
        ASSERT_NE(f, nullptr);
        TempDir tmp;
        std::string err;
        const auto got = decodeAll(f->cram, f->fasta, tmp, &err);
        EXPECT_EQ(err, "") << base;
        EXPECT_EQ(got, samtoolsView("-T " + f->fasta + " " + f->cram)) << base;
        EXPECT_GT(got.size(), 1000u) << base;
    }
    const auto reads = rawRecords(*fx.find("v30"));
    const auto multi = rawRecords(*fx.find("multi"));
    for (const Fixture& f : fx.list) {
        if (f.name == "v31" || f.name == "v30" || f.name == "multi") continue;
        if (f.name == "noref") {
            // Without a reference there is nothing to regenerate MD and NM from: the copies samtools stored stay,
            // and the records read as samtools reads them.
            TempDir tmp;
            std::string err;
            EXPECT_EQ(decodeAll(f.cram, f.fasta, tmp, &err), samtoolsView("-T " + f.fasta + " " + f.cram)) << f.name;
            EXPECT_EQ(err, "");
            continue;
        }
        const auto got = rawRecords(f);
        EXPECT_TRUE(got == (f.name.compare(0, 5, "multi") == 0 ? multi : reads)) << f.name;
    }
}

// The driver copies a CRAM into the same records as samtools decodes, with MD/NM equal to samtools calmd of
// the source; decode_md=0 leaves them out; one thread and eight give the same file.
TEST(CramFixtures, ReadWriterCopiesCramWithRegeneratedMdNm) {
    SKIP_WITHOUT_FIXTURES(fx);
    TempDir tmp;
    const Fixture* v30 = fx.find("v30");
    ASSERT_NE(v30, nullptr);
    const std::string out1 = tmp.file("t1.bam"), out8 = tmp.file("t8.bam");
    DriverRun r = runDriver("-t 1 -r " + v30->fasta + " -i " + v30->cram + " --algo ReadWriter " + out1);
    ASSERT_EQ(r.rc, 0) << r.log;
    r = runDriver("-t 8 -r " + v30->fasta + " -i " + v30->cram + " --algo ReadWriter " + out8);
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(samtoolsView(out1), samtoolsView("-T " + v30->fasta + " " + v30->cram));
    std::string a, b;
    runCommand("samtools view " + out1, &a);
    runCommand("samtools view " + out8, &b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(mdNm("samtools view " + out1),
              mdNm("samtools calmd " + fx.dir + "/reads.bam " + v30->fasta + " 2>/dev/null | samtools view -"));

    const std::string noMd = tmp.file("nomd.bam");
    r = runDriver("-r " + v30->fasta + " -i " + v30->cram + " --cram_read_options decode_md=0 --algo ReadWriter " +
                  noMd);
    ASSERT_EQ(r.rc, 0) << r.log;
    std::string text;
    runCommand("samtools view " + noMd, &text);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("\tMD:Z:"), std::string::npos);
    EXPECT_EQ(text.find("\tNM:i:"), std::string::npos);
}

// Region fetches through samtools' .crai, and through our own when it is missing (built beside the file, and
// equal to samtools'), give the records samtools gives for the same regions; also across references.
TEST(CramFixtures, RegionsMatchSamtools) {
    SKIP_WITHOUT_FIXTURES(fx);
    TempDir tmp;
    std::mt19937 rng(3);
    auto regions = [&](const std::vector<std::pair<std::string, int>>& contigs, int maxLen) {
        std::vector<std::tuple<std::string, int, int>> v;
        for (int i = 0; i < 300; ++i) {
            const auto& c = contigs[rng() % contigs.size()];
            const int s = int(rng() % uint32_t(c.second - 1));
            v.emplace_back(c.first, s, std::min(c.second, s + 1 + int(rng() % uint32_t(maxLen))));
        }
        std::sort(v.begin(), v.end());
        std::string bed;
        for (const auto& [c, s, e] : v) bed += c + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\n";
        return bed;
    };
    const std::string bed = tmp.file("r.bed"), mbed = tmp.file("m.bed");
    testsupport::writeFile(bed, regions({{"chr1", 150000}, {"chr2", 60000}, {"chr3", 20000}}, 3000));
    std::vector<std::pair<std::string, int>> ctgs;
    for (int i = 0; i < 300; ++i) {
        char name[16];
        snprintf(name, sizeof name, "ctg%03d", i);
        ctgs.emplace_back(name, 2000);
    }
    testsupport::writeFile(mbed, regions(ctgs, 500));

    // A copy without its .crai: the index is built beside it.
    const Fixture* slices = fx.find("slices");
    ASSERT_NE(slices, nullptr);
    const std::string own = tmp.file("own.cram");
    std::filesystem::copy_file(slices->cram, own);
    // Copies that keep only a .bai of CRAM offsets, both indexes rebuilt from the file (mode 2).
    auto baiOnly = [&](const Fixture& f, const std::string& name) {
        const std::string copy = tmp.file(name);
        std::filesystem::copy_file(f.cram, copy);
        std::unique_ptr<FAHandle> fa(FAHandle::open(f.fasta));
        CramIndex(copy, fa.get(), "2");
        releaseRefHandle(fa.get());
        EXPECT_TRUE(std::filesystem::exists(copy + ".bai")) << name;
        std::filesystem::remove(copy + ".crai");
        return copy;
    };
    const std::string baiSlices = baiOnly(*slices, "bai.cram"), baiMulti = baiOnly(*fx.find("multi"), "mbai.cram");
    struct Case {
        std::string cram, fasta, bed, source, env;
    };
    const std::vector<Case> cases = {{fx.find("v30")->cram, fx.find("v30")->fasta, bed, fx.find("v30")->cram},
                                     {slices->cram, slices->fasta, bed, slices->cram},
                                     // whole contigs preloaded by two loader threads
                                     {slices->cram, slices->fasta, bed, slices->cram, "cram_ref_preload=2 "},
                                     {own, slices->fasta, bed, slices->cram},
                                     {fx.find("multi")->cram, fx.find("multi")->fasta, mbed, fx.find("multi")->cram},
                                     {fx.find("multi21")->cram, fx.find("multi21")->fasta, mbed,
                                      fx.find("multi21")->cram},
                                     {baiSlices, slices->fasta, bed, slices->cram},
                                     {baiMulti, fx.find("multi")->fasta, mbed, fx.find("multi")->cram}};
    for (const Case& c : cases) {
        const std::string out = tmp.file("region.bam");
        std::filesystem::remove(out);
        std::filesystem::remove(out + ".bai");
        DriverRun r = runDriver("-r " + c.fasta + " -i " + c.cram + " --interval " + c.bed + " --algo ReadWriter " + out,
                                c.env);
        ASSERT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(samtoolsView(out), samtoolsView("-M -L " + c.bed + " -T " + c.fasta + " " + c.source)) << c.cram;
    }
    std::string a, b;
    runCommand("gzip -cd " + own + ".crai", &a);
    runCommand("gzip -cd " + slices->cram + ".crai", &b);
    EXPECT_EQ(a, b);
}

// Duplicated handles (one per walker) share the slices they decode: regions read through duplicates, one
// after another and from threads at once, give the records that a handle of its own reads.
TEST(CramFixtures, DuplicatesShareDecodedSlices) {
    SKIP_WITHOUT_FIXTURES(fx);
    const Fixture* f = fx.find("slices");
    ASSERT_NE(f, nullptr);
    std::unique_ptr<FAHandle> fa(FAHandle::open(f->fasta));
    auto regionRecords = [](BAMHandle* h, int tid, int64_t start, int64_t end) {
        std::vector<std::string> v;
        std::unique_ptr<BAMHandle::FetchState> st(h->newFetchState());
        if (st->fetch(tid, start, end) < 0) return v;
        bam1_t* b = nullptr;
        while (st->next(b) > 0) {
            std::string bytes(bam_encoded_size(b), '\0');
            bam_encode(b, reinterpret_cast<uint8_t*>(bytes.data()));
            v.push_back(bytes);
        }
        bam_destroy(b);
        return v;
    };
    std::vector<std::tuple<int, int64_t, int64_t>> regions;
    for (int64_t s = 0; s < 150000; s += 7000) regions.emplace_back(0, s, s + 2500);
    for (int64_t s = 0; s < 60000; s += 9000) regions.emplace_back(1, s, s + 4000);
    std::vector<std::vector<std::string>> expected;
    {
        std::unique_ptr<BAMHandle> own(openBamHandle(f->cram.c_str(), fa.get(), 1));
        for (const auto& [t, s, e] : regions) expected.push_back(regionRecords(own.get(), t, s, e));
        // Backwards: each fetch seeks into a container already read to its end, whose slice was let go.
        for (size_t i = regions.size(); i-- > 0;) {
            const auto& [t, s, e] = regions[i];
            EXPECT_EQ(regionRecords(own.get(), t, s, e), expected[i]) << "again " << i;
        }
    }
    size_t total = 0;
    for (const auto& v : expected) total += v.size();
    ASSERT_GT(total, 500u);

    std::unique_ptr<BAMHandle> parent(openBamHandle(f->cram.c_str(), fa.get(), 1));
    std::unique_ptr<BAMHandle> a(parent->dup()), b(parent->dup());
    for (size_t i = 0; i < regions.size(); ++i) {
        const auto& [t, s, e] = regions[i];
        EXPECT_EQ(regionRecords(a.get(), t, s, e), expected[i]) << i;
        EXPECT_EQ(regionRecords(b.get(), t, s, e), expected[i]) << i;   // the slices a holds
    }
    std::vector<std::unique_ptr<BAMHandle>> dups;
    for (int k = 0; k < 4; ++k) dups.emplace_back(parent->dup());
    std::vector<int> wrong(dups.size(), 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < dups.size(); ++k)
        threads.emplace_back([&, k] {
            for (size_t i = 0; i < regions.size(); ++i) {
                const size_t j = (i + k * 3) % regions.size();
                const auto& [t, s, e] = regions[j];
                if (regionRecords(dups[k].get(), t, s, e) != expected[j]) ++wrong[k];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(dups.size(), 0));
    dups.clear();
    a.reset();
    b.reset();
    parent.reset();
    releaseRefHandle(fa.get());
}

// Walkers duplicate one descriptor from several threads at once: every duplicate joins the one slice table that
// the first made, and none is made and dropped beside it.
TEST(CramFixtures, DuplicatesMadeAtOnceShareOneSliceTable) {
    SKIP_WITHOUT_FIXTURES(fx);
    const Fixture* f = fx.find("slices");
    ASSERT_NE(f, nullptr);
    for (int round = 0; round < 30; ++round) {
        CramFd* fd = cramfd_open(f->cram.c_str(), "r");
        ASSERT_NE(fd, nullptr);
        std::vector<CramFd*> dups(8, nullptr);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (size_t k = 0; k < dups.size(); ++k)
            threads.emplace_back([&, k] {
                ready.fetch_add(1);
                while (ready.load() < int(dups.size())) std::this_thread::yield();
                dups[k] = cramfd_dup(fd, f->cram.c_str());
            });
        for (std::thread& t : threads) t.join();
        ASSERT_NE(fd->slice_share, nullptr);
        for (CramFd* d : dups) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->slice_share.get(), fd->slice_share.get()) << "round " << round;
        }
        EXPECT_EQ(fd->slice_share.use_count(), long(dups.size()) + 1) << "round " << round;
        for (CramFd* d : dups) cramfd_close(d);
        cramfd_close(fd);
    }
}

// Failures end the run with a message and no output: no reference, unknown read options, a reference whose
// digest differs (passes with ignore_md5=1), a flipped byte (CRC32), a truncated file, CRAM 3.1 codecs.
// A CRAM cut at a container boundary reads without a fault: the missing end-of-file container is warned of at
// open, for version 3 and 2.1 files alike, and a whole file gives no warning.
TEST(CramFixtures, MissingEndOfFileContainerIsWarned) {
    SKIP_WITHOUT_FIXTURES(fx);
    TempDir tmp;
    for (const char* name : {"v30", "v21"}) {
        const Fixture* f = fx.find(name);
        if (!f) continue;
        const std::string whole = testsupport::readFile(f->cram), cut = tmp.file(std::string(name) + ".cram");
        testsupport::writeFile(cut, whole.substr(0, whole.size() - (std::string(name) == "v30" ? 38 : 30)));
        std::unique_ptr<FAHandle> fa(FAHandle::open(f->fasta));
        for (const std::string& path : {f->cram, cut}) {
            testing::internal::CaptureStderr();
            { std::unique_ptr<BAMHandle> h(openBamHandle(path.c_str(), fa.get(), 0)); }
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(log.find("the CRAM end-of-file container of " + path + " is missing") != std::string::npos,
                      path == cut)
                << name << ": " << log;
        }
        releaseRefHandle(fa.get());
    }
}

TEST(CramFixtures, FailuresAreReported) {
    SKIP_WITHOUT_FIXTURES(fx);
    TempDir tmp;
    const Fixture* v30 = fx.find("v30");
    const std::string out = tmp.file("out.bam");
    auto expectFailure = [&](const std::string& args, const std::string& message) {
        std::filesystem::remove(out);
        DriverRun r = runDriver(args + " --algo ReadWriter " + out);
        EXPECT_NE(r.rc, 0) << args;
        EXPECT_NE(r.log.find(message), std::string::npos) << args << "\n" << r.log;
        EXPECT_FALSE(std::filesystem::exists(out)) << args;
    };
    expectFailure("-i " + v30->cram, "cram input needs reference");
    expectFailure("-r " + v30->fasta + " -i " + v30->cram + " --cram_read_options foo=1,bar=2",
                  "cram_read_options: Unknown option keys: bar, foo");

    // Another reference with the same contigs: the slices' digests differ.
    std::string fa = testsupport::readFile(v30->fasta);
    for (size_t i = fa.find('\n') + 1; i < fa.size(); i += 97)
        if (fa[i] == 'A') fa[i] = 'C';
    const std::string wrong = tmp.file("wrong.fa");
    testsupport::writeFile(wrong, fa);
    expectFailure("-r " + wrong + " -i " + v30->cram, "md5sum reference mismatch");
    DriverRun r = runDriver("-r " + wrong + " -i " + v30->cram + " --cram_read_options ignore_md5=1 --algo ReadWriter " + out);
    EXPECT_EQ(r.rc, 0) << r.log;

    // A byte flipped inside the first data container.
    std::string bytes = testsupport::readFile(v30->cram);
    const std::string flipped = tmp.file("flipped.cram");
    std::string f = bytes;
    f[f.size() / 2] ^= 0x5a;
    testsupport::writeFile(flipped, f);
    expectFailure("-r " + v30->fasta + " -i " + flipped, "CRC32 failure");

    const std::string cut = tmp.file("cut.cram");
    testsupport::writeFile(cut, bytes.substr(0, bytes.size() / 2));
    std::filesystem::copy_file(v30->cram + ".crai", cut + ".crai");
    expectFailure("-r " + v30->fasta + " -i " + cut, "Failed to read");

    expectFailure("-r " + v30->fasta + " -i " + fx.find("v31")->cram, "corrupted or truncated");
}

// Algos read the CRAM as they read the BAM it was written from: the same tables and calls, the same duplicates.
TEST(CramFixtures, AlgosReadCramAsTheSourceBam) {
    SKIP_WITHOUT_FIXTURES(fx);
    TempDir tmp;
    const Fixture* v30 = fx.find("v30");
    auto runAll = [&](const std::string& input, const std::string& tag) {
        const std::string o = tmp.file(tag);
        std::filesystem::create_directory(o);
        // One contig keeps the runs short under the sanitizers.
        const std::string ref = "-t 4 -r " + v30->fasta + " -i " + input;
        for (const std::string& args :
             {ref + " --interval chr3 --algo WgsMetricsAlgo " + o + "/wgs.txt --algo CoverageMetrics " + o + "/cov --algo Haplotyper " +
                  o + "/calls.vcf",
              ref + " --algo LocusCollector " + o + "/score.txt.gz",
              ref + " --algo Dedup --score_info " + o + "/score.txt.gz --metrics " + o + "/dedup.txt " + o +
                  "/dedup.bam"}) {
            DriverRun r = runDriver(args);
            EXPECT_EQ(r.rc, 0) << r.log;
        }
        return o;
    };
    const std::string bam = runAll(fx.dir + "/reads.bam", "bam"), cram = runAll(v30->cram, "cram");
    auto body = [](const std::string& path) {
        std::string text = testsupport::readFile(path), out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find("TessarinCommandLine") == std::string::npos) out += line + "\n";
        return out;
    };
    for (const char* f : {"wgs.txt", "cov.sample_summary", "cov.sample_statistics", "calls.vcf", "dedup.txt"}) {
        EXPECT_FALSE(body(bam + "/" + f).empty()) << f;
        EXPECT_EQ(body(bam + "/" + f), body(cram + "/" + f)) << f;
    }
    std::string a, b;
    runCommand("samtools view " + bam + "/dedup.bam | cut -f1-4", &a);
    runCommand("samtools view " + cram + "/dedup.bam | cut -f1-4", &b);
    EXPECT_EQ(a, b);
}

// Whole-contig mode: loaders (private threads, or tasks on a shared pool with every contig preloaded) serve
// the same bases as the FASTA; a failed loader read fails the waiting request instead of ending the process.
TEST(CramRefCache, WholeContigLoaders) {
    TempDir tmp;
    const std::string fasta = tmp.file("r.fa");
    std::mt19937 rng(5);
    std::string text;
    std::vector<std::pair<std::string, std::string>> contigs = {{"a", ""}, {"b", ""}, {"c", ""}};
    for (auto& [name, bases] : contigs) {
        bases.resize(20000 + rng() % 5000);
        for (char& ch : bases) ch = "ACGT"[rng() % 4];
        text += ">" + name + "\n";
        for (size_t i = 0; i < bases.size(); i += 60) text += bases.substr(i, 60) + "\n";
    }
    testsupport::writeFile(fasta, text);
    auto check = [&](CramRef* ref, int flag) {
        for (const auto& [name, bases] : contigs) {
            int loaded = 0;
            char* p = ref->get(name.c_str(), 100, 9000, flag, &loaded);
            ASSERT_NE(p, nullptr) << name;
            EXPECT_EQ(loaded, int(bases.size()) - 100) << name;
            EXPECT_EQ(std::string(p, 8900), bases.substr(100, 8900)) << name;
            ref->release(p);
        }
    };
    {
        std::unique_ptr<FAHandle> fa(FAHandle::open(fasta));
        CramRef* root = getRefHandle(fa.get());
        CramRef* clone = root->clone();
        check(clone, 1);   // asked for by the flag: private loader threads
        EXPECT_TRUE(root->loadersStarted());
        check(root, 0);    // and kept from then on by the cache that runs them
        releaseRefHandle(fa.get());
    }
    {
        thread_coop pool;
        pool.start(4);
        CramRef::setPool(&pool);
        std::unique_ptr<FAHandle> fa(FAHandle::open(fasta));
        testing::internal::CaptureStderr();
        check(getRefHandle(fa.get()), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("CramRef preloads all references"), std::string::npos);
        releaseRefHandle(fa.get());
        CramRef::setPool(nullptr);
        pool.stop();
    }
    {
        // The FASTA loses its last contig after indexing.
        std::filesystem::resize_file(fasta, text.find(">c"));
        testing::internal::CaptureStderr();   // the index is now older than the file
        std::unique_ptr<FAHandle> cut(FAHandle::open(fasta));
        testing::internal::GetCapturedStderr();
        CramRef* ref = getRefHandle(cut.get());
        testing::internal::CaptureStderr();
        EXPECT_THROW(ref->get("c", 0, 100, 1), RuntimeError);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to fetch reference c:1-"), std::string::npos);
        releaseRefHandle(cut.get());
    }
}

// @SQ digests for CRAM outputs: the groups of references per thread, and M5 tags equal to samtools dict's
// (a reference of 4 Mbase + 1 read in two slices); lines that carry M5 keep it.
TEST(CramRefCache, SqDigestsAndGroups) {
    struct G {
        std::vector<int64_t> lengths;
        size_t groups, grouped;
    };
    for (const G& g : {G{std::vector<int64_t>(20, 1), 16, 16}, G{std::vector<int64_t>(10, 1), 10, 10},
                       G{{5, 0, 0, 5}, 2, 4}, G{{}, 0, 0}}) {
        const auto groups = cram_md5_groups(g.lengths);
        size_t n = 0;
        for (const auto& x : groups) n += x.size();
        EXPECT_EQ(groups.size(), g.groups) << g.lengths.size();
        EXPECT_EQ(n, g.grouped) << g.lengths.size();
    }
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    TempDir tmp;
    const std::string fasta = tmp.file("r.fa");
    std::string text;
    std::mt19937 rng(8);
    for (const auto& [name, len] : {std::pair<std::string, int>{"big", 4194305}, {"small", 1000}, {"kept", 50}}) {
        text += ">" + name + "\n";
        std::string bases(size_t(len), 'A');
        for (char& ch : bases) ch = "ACGT"[rng() % 4];
        for (size_t i = 0; i < bases.size(); i += 70) text += bases.substr(i, 70) + "\n";
    }
    testsupport::writeFile(fasta, text);
    std::string dict;
    ASSERT_EQ(runCommand("samtools dict " + fasta, &dict), 0);
    std::unique_ptr<FAHandle> fa(FAHandle::open(fasta));
    CramFd fd;
    fd.refs = {{"big", 4194305}, {"small", 1000}, {"kept", 50}};
    fd.ref_handle = getRefHandle(fa.get());
    SamHeaderInfo* h = samheader_parse(
        "@SQ\tSN:big\tLN:4194305\n@SQ\tSN:small\tLN:1000\n@SQ\tSN:kept\tLN:50\tM5:0123456789abcdef0123456789abcdef\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(cram_update_sq_md5(&fd, h), 0);
    ASSERT_EQ(samheader_rebuild(h), 0);
    const std::string out = samheader_text(h);
    for (const char* name : {"big", "small"}) {
        const size_t at = dict.find(std::string("SN:") + name + "\t");
        const size_t m5 = dict.find("M5:", at);
        EXPECT_NE(out.find(dict.substr(m5, 35)), std::string::npos) << name << "\n" << out;
    }
    EXPECT_NE(out.find("M5:0123456789abcdef0123456789abcdef"), std::string::npos);
    samheader_free(h);
    fd.ref_handle = nullptr;
    releaseRefHandle(fa.get());

    // gzip_file: a copy that gunzips to the source.
    gzip_file(fasta.c_str(), nullptr);
    std::string back;
    ASSERT_EQ(runCommand("gzip -cd " + fasta + ".gz", &back), 0);
    EXPECT_EQ(back, text);
    EXPECT_THROW(gzip_file(tmp.file("none").c_str(), nullptr), RuntimeError);
}

// Damaged CRAMs (bytes flipped, inserted, dropped, cut) fail cleanly: no crash and no access outside a buffer
// (the sanitizers watch). CRAM_MUTATIONS sets the number of damaged files (default 300 per run).
TEST(CramFuzz, MutatedFilesFailCleanly) {
    SKIP_WITHOUT_SHARED(shared);
    const std::string dir = corpusDir() + "/3.0/passed/";
    std::unique_ptr<FAHandle> fa(FAHandle::open(corpusDir() + "/ce.fa"));
    CramRef* ref = getRefHandle(fa.get());
    std::vector<std::string> seeds;
    for (const char* name : {"0500_mapped", "0703_tag", "0905_comp_rans1", "1300_slice_aux", "1403_index_multiref",
                             "1101_BETA", "1100_HUFFMAN", "0601_mapped"})
        seeds.push_back(testsupport::readFile(dir + name + ".cram"));
    const char* env = getenv("CRAM_MUTATIONS");
    const int rounds = env ? atoi(env) : 300;
    std::mt19937 rng(17);
    int failed = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < rounds; ++i) {
        std::string bytes = seeds[size_t(i) % seeds.size()];
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = 26 + rng() % (bytes.size() - 26);
            switch (rng() % 6) {
                case 0: bytes.resize(at); break;
                case 1: bytes.insert(at, 1, char(rng())); break;
                case 2: bytes.erase(at, 1 + rng() % 8); break;
                default: bytes[at] = char(bytes[at] ^ (1 << (rng() % 8))); break;
            }
            if (bytes.size() <= 27) bytes = seeds[0];
        }
        auto* io = new MemoryIOHandle(bytes);
        CramFd* fd = cramfd_open_handle(io, "fuzz.cram", "r");
        if (!fd) {
            delete io;
            ++failed;
            continue;
        }
        fd->ignore_crc32 = i % 2;   // past the checksums half of the time, into the decoders
        fd->ignore_md5 = 1;
        cramfd_set_ref_handle(fd, ref);
        bam1_t* b = nullptr;
        int n = 0;
        while (n < 100000 && cramfd_read_record(fd, b) >= 0) ++n;
        failed += cramfd_error_flags(fd) != 0;
        bam_destroy(b);
        cramfd_set_ref_handle(fd, nullptr);
        cramfd_close(fd);
    }
    testing::internal::GetCapturedStderr();
    releaseRefHandle(fa.get());
    EXPECT_GT(failed, rounds / 4);
}
