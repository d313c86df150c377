// CRAM files read through CRAMImpl, checked against samtools: the hts-specs conformance corpus, CRAMs written
// by samtools with assorted options from a simulated BAM, region fetches through .crai, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "readdata/bam/BAMHandle.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramRef.h"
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
        const bool noRecords = normalise(testsupport::readFile(sam)).empty();
        EXPECT_EQ(got, noRecords ? std::vector<std::string>() : samtoolsView(sam)) << name;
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
