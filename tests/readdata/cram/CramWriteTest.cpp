// CRAM output: files written by the driver and by CramWriter, checked against samtools (quickcheck, view, index,
// flagstat) and read back through our own reader; containers, record counters and index entries of threaded,
// pieced and sharded runs; refused options and failed writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "base/Exception.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecord.h"
#include "support/TestSupport.h"

using testsupport::runCommand;
using testsupport::TempDir;

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> f;
    std::istringstream s(line);
    for (std::string x; std::getline(s, x, sep);) f.push_back(x);
    return f;
}

// SAM lines (headers dropped) with their tags sorted and MD/NM left out: both are regenerated on reading.
std::vector<std::string> normalise(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '@') continue;
        std::vector<std::string> f = split(line, '\t');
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

std::string sh(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(runCommand(cmd + " 2>/dev/null", &out), 0) << cmd;
    return out;
}

std::vector<std::string> view(const std::string& file, const std::string& opts = "", const std::string& regions = "") {
    return normalise(sh("samtools view " + opts + " " + file + " " + regions));
}

// The header without @PG lines (they carry the command line).
std::string headerOf(const std::string& file, const std::string& ref) {
    std::string h;
    for (const std::string& l : split(sh("samtools view -H --no-PG -T " + ref + " " + file), '\n'))
        if (l.compare(0, 3, "@PG") != 0) h += l + "\n";
    return h;
}

std::string gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return "<missing " + path + ">";
    std::string text;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    gzclose(gz);
    return text;
}

// Every record of a CRAM read through our own reader, as normalised SAM (written to a BAM for samtools).
std::vector<std::string> ourRecords(const std::string& cram, const std::string& fasta, const TempDir& tmp) {
    std::unique_ptr<FAHandle> fa(FAHandle::open(fasta));
    std::vector<std::string> out;
    {
        std::unique_ptr<BAMHandle> h(openBamHandle(cram.c_str(), fa.get(), 0));
        const std::string bam = tmp.file("ours.bam");
        BAMImpl sink(bam.c_str());
        EXPECT_EQ(sink.open("w"), 0);
        sink.setHeader(h->header);
        EXPECT_EQ(sink.writeHeader(), 0);
        bam1_t* b = nullptr;
        int r;
        while ((r = h->bam_read1(b)) > 0) EXPECT_GE(sink.write(b), 0);
        EXPECT_EQ(r, 0) << h->errorText();
        bam_destroy(b);
        sink.setHeader(nullptr);
        EXPECT_EQ(sink.close(), 0);
        out = view(bam);
    }
    releaseRefHandle(fa.get());
    return out;
}

struct Data {
    std::string dir, ref, reads, multiRef, multi;
};

// The BAMs of scripts/make-cram-fixtures (a simulated BAM with long indels, reads past contig ends, tags of every
// type; and short reads over a 300-contig reference), made once per build tree.
const Data& data() {
    static Data d = [] {
        Data x;
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) return x;
        const std::string script = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-cram-fixtures";
        x.dir = testsupport::generatedFixture("cram-write-fixtures", script + " --reads 1500 --no-picard", {script});
        if (x.dir.empty()) return x;
        x.ref = x.dir + "/ref.fa";
        x.reads = x.dir + "/reads.bam";
        x.multiRef = x.dir + "/multi.fa";
        x.multi = x.dir + "/multi.bam";
        return x;
    }();
    return d;
}

#define SKIP_WITHOUT_DATA(var) \
    const Data& var = data();  \
    if (var.dir.empty()) GTEST_SKIP() << "samtools or python3 missing: no BAM fixtures"

struct DriverRun {
    int rc = -1;
    std::string log;
};

DriverRun driver(const std::string& args, const std::string& prefix = "") {
    DriverRun r;
    r.rc = runCommand(prefix + std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>&1", &r.log);
    return r;
}

// The .crai lines of our file and those samtools index writes for a copy of it.
void expectSamtoolsIndex(const std::string& cram, const TempDir& tmp) {
    const std::string copy = tmp.file("copy.cram");
    ASSERT_EQ(runCommand("cp " + cram + " " + copy + " && samtools index " + copy), 0);
    EXPECT_EQ(gunzip(cram + ".crai"), gunzip(copy + ".crai")) << cram;
}

// Random regions of the reference's contigs.
std::vector<std::string> randomRegions(const std::string& ref, int n, unsigned seed) {
    std::vector<std::pair<std::string, long>> contigs;
    for (const std::string& l : split(testsupport::readFile(ref + ".fai"), '\n')) {
        auto f = split(l, '\t');
        if (f.size() >= 2) contigs.emplace_back(f[0], std::stol(f[1]));
    }
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const auto& c = contigs[rng() % contigs.size()];
        const long a = 1 + long(rng() % uint32_t(c.second)), b = std::min(c.second, a + long(rng() % 3000));
        out.push_back(c.first + ":" + std::to_string(a) + "-" + std::to_string(b));
    }
    return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Option sets

// Each option set gives a file samtools accepts and decodes to the input's records (flagstat too), whose .crai is
// the one samtools builds, and which our reader reads back.
struct OptionCase {
    const char* options;
    bool multi;
};

void expectOptionSets(const Data& d, std::initializer_list<OptionCase> cases) {
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.multi ? " (300 contigs)" : ""));
        TempDir tmp;
        const std::string ref = c.multi ? d.multiRef : d.ref, in = c.multi ? d.multi : d.reads;
        const std::string out = tmp.file("out.cram");
        const std::string opts = *c.options ? std::string(" --cram_write_options ") + c.options : "";
        const DriverRun r = driver("-r " + ref + " -i " + in + " --algo ReadWriter" + opts + " " + out);
        ASSERT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
        const auto expected = view(in);
        EXPECT_EQ(view(out, "-T " + ref), expected);
        EXPECT_EQ(sh("samtools flagstat --input-fmt-option reference=" + ref + " " + out), sh("samtools flagstat " + in));
        EXPECT_EQ(ourRecords(out, ref, tmp), expected);
        expectSamtoolsIndex(out, tmp);
        EXPECT_TRUE(std::filesystem::exists(out + ".bai"));
    }
}

TEST(CramWrite, VersionsAndCompressorsDecodeToTheInput) {
    SKIP_WITHOUT_DATA(d);
    expectOptionSets(d, {{"", false},
                         {"version=2.1", false},
                         {"compressor=gzip", false},
                         {"compressor=bzip2+lzma+rans", false},
                         {"compression_level=1", false},
                         {"compression_level=9", false},
                         {"compression_level=0", false}});
}

TEST(CramWrite, ReferenceAndLayoutOptionsDecodeToTheInput) {
    SKIP_WITHOUT_DATA(d);
    expectOptionSets(d, {{"embed_ref=1", false},
                         {"no_ref=1", false},
                         {"no_ref=1,version=2.1", false},
                         {"reads_per_slice=500,slices_per_container=4", false},
                         {"bases_per_container=100000", false},
                         {"", true},
                         {"multi_ref_per_slice=1", true},
                         {"version=2.1,reads_per_slice=50", true}});
}

// Records the encoder treats apart: no bases, one- and many-base insertions, IUPAC and N bases, clips and pads,
// a read past the contig end, mates that attach (primary and secondary) and a supplementary that does not, a read
// group without @RG line, tags of every type (B arrays, FZ, OQ of type H), a placed read without CIGAR.
TEST(CramWrite, EdgeRecordsDecodeAsWritten) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    TempDir tmp;
    std::mt19937 rng(3);
    std::string c1, c2;
    for (int i = 0; i < 600; ++i) c1 += "ACGT"[rng() % 4];
    for (int i = 0; i < 80; ++i) c2 += "ACGT"[rng() % 4];
    const std::string fa = tmp.file("ref.fa");
    testsupport::writeFile(fa, ">c1\n" + c1 + "\n>c2\n" + c2 + "\n");
    ASSERT_EQ(runCommand("samtools faidx " + fa), 0);
    auto sub = [](const std::string& s, size_t from, size_t n) { return s.substr(from, n); };
    std::string iupac = sub(c1, 99, 50);
    iupac[10] = 'R';
    iupac[20] = 'N';
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:600\n@SQ\tSN:c2\tLN:80\n@RG\tID:rg1\tSM:a\n@RG\tID:rg2\tSM:b\n";
    auto rec = [&](const std::string& f) { sam << f << "\n"; };
    rec("noseq\t0\tc1\t100\t30\t10M2I10M5S\t*\t0\t0\t*\t*");
    rec("iupac\t0\tc1\t100\t30\t50M\t*\t0\t0\t" + iupac + "\t" + std::string(50, 'I') +
        "\tRG:Z:rg2\tXa:A:q\tXb:i:-5\tXc:f:1.5\tXd:B:s,1,-2,3\tFZ:B:S,1,2\tOQ:H:0A1B\tZZ:Z:hello\tXe:B:f,1.5\tXf:B:c,-1");
    rec("ins\t0\tc1\t101\t30\t10M1I10M3D20M2N9M\t*\t0\t0\t" + sub(c1, 100, 10) + "A" + sub(c1, 110, 10) +
        sub(c1, 123, 20) + sub(c1, 145, 9) + "\t" + std::string(50, 'J') + "\tRG:Z:elsewhere\tXs:i:65000\tXt:i:-70000");
    rec("clips\t0\tc1\t102\t30\t5H3S20M1P2I10M4S6H\t*\t0\t0\tNNN" + sub(c1, 101, 20) + "GG" + sub(c1, 121, 10) +
        "ACGT\t*\tRG:Z:rg1");
    rec("nocig\t0\tc1\t104\t0\t*\t*\t0\t0\tACGTACGT\tIIIIIIII");
    rec("pairA\t99\tc1\t105\t60\t20M\t=\t130\t45\t" + sub(c1, 104, 20) + "\t" + std::string(20, '5'));
    rec("pairS\t355\tc1\t106\t60\t20M\t=\t131\t45\t" + sub(c1, 105, 20) + "\t" + std::string(20, '5'));
    rec("pairA\t147\tc1\t130\t60\t20M\t=\t105\t-45\t" + sub(c1, 129, 20) + "\t" + std::string(20, '6'));
    rec("pairS\t403\tc1\t131\t60\t20M\t=\t106\t-45\t" + sub(c1, 130, 20) + "\t" + std::string(20, '6'));
    rec("supp\t2145\tc1\t132\t60\t10M\t=\t105\t0\t" + sub(c1, 131, 10) + "\t" + std::string(10, '7'));
    rec("past\t0\tc2\t71\t30\t20M\t*\t0\t0\t" + sub(c2, 70, 10) + "ACGTACGTAC\t" + std::string(20, '8'));
    rec("unm\t4\t*\t0\t0\t*\t*\t0\t0\tACGTNNRY\t*");
    testsupport::writeFile(tmp.file("in.sam"), sam.str());
    const std::string in = tmp.file("in.bam");
    ASSERT_EQ(runCommand("samtools view -b -o " + in + " " + tmp.file("in.sam") + " && samtools index " + in), 0);
    const auto expected = view(in);
    ASSERT_EQ(expected.size(), 12u);
    for (const char* opts : {"", "version=2.1", "no_ref=1", "no_ref=1,version=2.1", "embed_ref=1", "compression_level=0"}) {
        SCOPED_TRACE(opts);
        const std::string out = tmp.file("out.cram");
        const DriverRun r = driver("-r " + fa + " -i " + in + " --algo ReadWriter " +
                             (*opts ? std::string("--cram_write_options ") + opts + " " : "") + out);
        ASSERT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
        // 2.1 has no way to say "no bases": such reads come back with reference bases (and, without reference,
        // without qualities of their own). They are left out there.
        const bool v21 = strstr(opts, "2.1") != nullptr;
        auto kept = [&](std::vector<std::string> v) {
            if (v21)
                v.erase(std::remove_if(v.begin(), v.end(), [](const std::string& l) {
                            return l.compare(0, 6, "noseq\t") == 0 || l.compare(0, 6, "clips\t") == 0;
                        }),
                        v.end());
            return v;
        };
        EXPECT_EQ(kept(view(out, "-T " + fa)), kept(expected));
        EXPECT_EQ(kept(ourRecords(out, fa, tmp)), kept(expected));
        expectSamtoolsIndex(out, tmp);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Threads, pieces, shards

// Containers encoded on the pool (small slices make them many), pieces of several sizes and a three-way sharded
// run read back as one input all give the same records and header; their indexes answer regions alike, and no
// chunk file is left beside the output.
TEST(CramWrite, ThreadedPiecedAndShardedRunsAgree) {
    SKIP_WITHOUT_DATA(d);
    TempDir tmp;
    const std::string base = "-r " + d.ref + " -i " + d.reads;
    const std::string small = " --algo ReadWriter --cram_write_options reads_per_slice=100 ";
    std::vector<std::string> outs;
    for (const char* run : {"-t 1", "-t 8", "-t 4 --traverse_param 5000/500", "-t 4 --traverse_param 50000/1000",
                            "-t 8 --traverse_param 1000000/10000"}) {
        outs.push_back(tmp.file("run" + std::to_string(outs.size()) + ".cram"));
        const DriverRun r = driver(std::string(run) + " " + base + small + outs.back());
        ASSERT_EQ(r.rc, 0) << run << "\n" << r.log;
    }
    std::string shardInputs;
    int i = 0;
    for (const char* shard : {"chr1:1-70000", "chr1:70001-150000,chr2:1-30000", "chr2:30001-60000,chr3,NO_COOR"}) {
        const std::string out = tmp.file("shard" + std::to_string(i++) + ".cram");
        const DriverRun r = driver("-t 4 --traverse_param 20000/1000 " + base + " --shard " + shard + small + out);
        ASSERT_EQ(r.rc, 0) << shard << "\n" << r.log;
        EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
        shardInputs += " -i " + out;
    }
    outs.push_back(tmp.file("merged.cram"));
    const DriverRun m = driver("-r " + d.ref + shardInputs + " --algo ReadWriter " + outs.back());
    ASSERT_EQ(m.rc, 0) << m.log;

    const auto expected = view(d.reads);
    const std::string header = headerOf(outs[0], d.ref);
    const auto regions = join(randomRegions(d.ref, 40, 11), " ");
    const auto expectedRegions = view(d.reads, "", regions);
    for (const std::string& out : outs) {
        SCOPED_TRACE(out);
        EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
        EXPECT_EQ(view(out, "-T " + d.ref), expected);
        EXPECT_EQ(headerOf(out, d.ref), header);
        EXPECT_EQ(view(out, "-T " + d.ref, regions), expectedRegions);
        expectSamtoolsIndex(out, tmp);
    }
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find("tessarin"), std::string::npos) << e.path();
}

// 300 random regions through our .crai give samtools the input's records; our .bai (CRAM offsets) gives our own
// reader the same reads as the .crai does.
TEST(CramWrite, IndexesAnswerRegions) {
    SKIP_WITHOUT_DATA(d);
    TempDir tmp;
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "300 contigs" : "3 contigs");
        const std::string ref = multi ? d.multiRef : d.ref, in = multi ? d.multi : d.reads;
        const std::string out = tmp.file(multi ? "m.cram" : "r.cram");
        const DriverRun r = driver("-r " + ref + " -i " + in + " --algo ReadWriter --cram_write_options reads_per_slice=200 " + out);
        ASSERT_EQ(r.rc, 0) << r.log;
        const auto regions = randomRegions(ref, 300, multi ? 5 : 6);
        for (size_t k = 0; k < regions.size(); k += 50) {
            const std::vector<std::string> part(regions.begin() + long(k), regions.begin() + long(std::min(k + 50, regions.size())));
            EXPECT_EQ(view(out, "-T " + ref, join(part, " ")), view(in, "", join(part, " ")));
        }
        EXPECT_EQ(view(out, "-T " + ref, "'*'"), view(in, "", "'*'"));
        // Through our reader: the same intervals with the .crai and with the .bai alone.
        std::string bed;
        for (size_t k = 0; k < 20; ++k) {
            auto f = split(regions[k], ':');
            auto ab = split(f[1], '-');
            bed += f[0] + "\t" + std::to_string(std::stol(ab[0]) - 1) + "\t" + ab[1] + "\n";
        }
        testsupport::writeFile(tmp.file("r.bed"), bed);
        std::vector<std::string> got[2];
        for (int useBai = 0; useBai < 2; ++useBai) {
            const std::string copy = tmp.file("sel" + std::to_string(useBai) + ".bam");
            const DriverRun s = driver("-r " + ref + " -i " + out + " --interval " + tmp.file("r.bed") + " --algo ReadWriter " + copy,
                                 useBai ? "cram_index_crai_first=0 " : "");
            ASSERT_EQ(s.rc, 0) << s.log;
            got[useBai] = view(copy);
        }
        EXPECT_FALSE(got[0].empty());
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(got[0], view(in, "-L " + tmp.file("r.bed")));
    }
}

// Dedup writing CRAM flags the reads it flags in BAM.
TEST(CramWrite, DedupFlagsTheSameReads) {
    SKIP_WITHOUT_DATA(d);
    TempDir tmp;
    const std::string base = "-r " + d.ref + " -i " + d.reads;
    DriverRun r = driver(base + " --algo LocusCollector --fun score_info " + tmp.file("score.txt.gz"));
    ASSERT_EQ(r.rc, 0) << r.log;
    for (const char* out : {"d.bam", "d.cram"}) {
        r = driver(base + " --algo Dedup --score_info " + tmp.file("score.txt.gz") + " --metrics " + tmp.file(out) +
                   ".txt " + tmp.file(out));
        ASSERT_EQ(r.rc, 0) << r.log;
    }
    EXPECT_EQ(runCommand("samtools quickcheck " + tmp.file("d.cram")), 0);
    EXPECT_EQ(view(tmp.file("d.cram"), "-T " + d.ref), view(tmp.file("d.bam")));
    EXPECT_NE(sh("samtools view -c -f 0x400 " + tmp.file("d.bam")), "0\n");
}

// ---------------------------------------------------------------------------------------------------------------
// Errors

// Refused runs end non-zero with their message and leave neither output nor index.
TEST(CramWrite, RefusedRunsLeaveNothing) {
    SKIP_WITHOUT_DATA(d);
    struct Case {
        std::string args, message;
    };
    const std::string in = " -i " + d.reads + " --algo ReadWriter ";
    const std::string withRef = "-r " + d.ref + in;
    const Case cases[] = {
        {in, "CramWriter: cram output requires reference"},
        {withRef + "--cram_write_options foo=1,reads_per_slice=9 ", "cram_write_options: Unknown option keys: foo"},
        {withRef + "--cram_write_options compressor=gzip+zstd ", "cram_write_options: Invalid compressor value zstd"},
        {withRef + "--cram_write_options reads_per_slice=0 ", "cram_write_options: Invalid reads_per_slice value 0"},
        {withRef + "--cram_write_options slices_per_container=0 ", "Invalid slices_per_container value 0"},
        {withRef + "--cram_write_options version=1.0 ", "cram_write_options: Invalid version value 1.0"},
        {withRef + "--cram_write_options version=4.0 ", "cram_write_options: Invalid version value 4.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir tmp;
        const DriverRun r = driver(c.args + tmp.file("out.cram"));
        EXPECT_NE(r.rc, 0);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << r.log;
    }
    // An output directory that does not exist.
    TempDir tmp;
    const DriverRun missing = driver(withRef + tmp.file("missing/out.cram"));
    EXPECT_NE(missing.rc, 0);
    EXPECT_NE(missing.log.find("Failed to open cram file " + tmp.file("missing/out.cram")), std::string::npos)
        << missing.log;
    // A file size limit reached mid-file: the run fails and the staged output and index are discarded.
    const DriverRun r = driver(withRef + tmp.file("out.cram"), "ulimit -f 64; trap '' XFSZ; ");
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.log.find("File too large"), std::string::npos) << r.log;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    // The same limit with the signal left to its default action: the process ends by it, and takes its staged
    // files with it.
    const DriverRun killed = driver(withRef + tmp.file("out.cram"), "ulimit -f 64; ");
    EXPECT_NE(killed.rc, 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << killed.log;
}

// ---------------------------------------------------------------------------------------------------------------
// CramWriter and the encoder in process

namespace {

struct TinyRef {
    std::string fasta;
    std::unique_ptr<FAHandle> fa;
    bam_header_t* header = nullptr;
    std::string c1;
    explicit TinyRef(const TempDir& tmp) {
        std::mt19937 rng(9);
        for (int i = 0; i < 20000; ++i) c1 += "ACGT"[rng() % 4];
        fasta = tmp.file("tiny.fa");
        testsupport::writeFile(fasta, ">c1\n" + c1 + "\n>c2\n" + c1 + "\n");
        testsupport::writeFile(fasta + ".fai", "c1\t20000\t4\t20000\t20001\nc2\t20000\t20009\t20000\t20001\n");
        fa.reset(FAHandle::open(fasta));
        const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n@SQ\tSN:c2\tLN:20000\n";
        header = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
        header->n_targets = 2;
        header->target_name = static_cast<char**>(calloc(2, sizeof(char*)));
        header->target_len = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
        header->target_name[0] = strdup("c1");
        header->target_name[1] = strdup("c2");
        header->target_len[0] = header->target_len[1] = 20000;
        header->text = strdup(text.c_str());
        header->l_text = uint32_t(text.size());
    }
    ~TinyRef() {
        bam_header_destroy(header);
        releaseRefHandle(fa.get());
    }
    // A 150-base read matching the reference at pos, with optional aux bytes.
    bam1_t* read(const char* name, int tid, int pos, const std::string& aux = "") const {
        bam1_t* b = bam_init();
        const uint32_t cigar = 150u << 4;
        const std::string seq = c1.substr(size_t(pos), 150);
        bam_build(b, name, int(strlen(name)) + 1, 0, tid, pos, pos + 150, 60, 1, &cigar, -1, -1, 0, 150, seq.c_str(),
                  nullptr, int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
        return b;
    }
};

// Container offsets of the .crai of a file (one per container for one-slice containers).
std::set<std::string> containers(const std::string& cram) {
    std::set<std::string> s;
    for (const std::string& l : split(gunzip(cram + ".crai"), '\n')) {
        auto f = split(l, '\t');
        if (f.size() == 6) s.insert(f[3]);
    }
    return s;
}

}  // namespace

// Where CramWriter ends containers: at the bases limit (7 reads of 150 reach 1000), at a reference change unless
// multi_ref_per_slice, and at close.
TEST(CramWriterUnit, ContainersEndAtBasesAndReferenceChanges) {
    TempDir tmp;
    TinyRef t(tmp);
    struct Case {
        std::map<std::string, std::string> options;
        std::vector<int> tids;
        size_t containers;
    };
    const Case cases[] = {
        {{{"bases_per_container", "1000"}}, std::vector<int>(21, 0), 3},
        {{{"bases_per_container", "1000"}}, std::vector<int>(22, 0), 4},
        {{}, {0, 0, 1}, 2},
        {{{"multi_ref_per_slice", "1"}}, {0, 0, 1}, 1},
        {{{"reads_per_slice", "4"}}, std::vector<int>(10, 0), 3},
    };
    for (const Case& c : cases) {
        const std::string out = tmp.file("w.cram");
        CramWriter w(out, t.fa.get(), c.options);
        w.open(nullptr, t.header, 1, 1);
        for (size_t i = 0; i < c.tids.size(); ++i) {
            std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(t.read(("r" + std::to_string(i)).c_str(), c.tids[i], int(100 + 10 * i)),
                                                         bam_destroy);
            ASSERT_GE(w.write(b.get()), 0) << w.errorText();
        }
        ASSERT_EQ(w.close(), 0) << w.errorText();
        EXPECT_EQ(containers(out).size(), c.containers) << c.tids.size();
        if (testsupport::haveTool("samtools")) {
            EXPECT_EQ(runCommand("samtools quickcheck " + out), 0);
            EXPECT_EQ(sh("samtools view -c -T " + t.fasta + " " + out), std::to_string(c.tids.size()) + "\n");
        }
    }
}

// A tag of type d cannot be stored: the write fails with its message. OQ of type H is stored in the block the
// tag encoding map names, so it reads back.
TEST(CramWriterUnit, TagTypesDAndGroupNamesOfTypeH) {
    TempDir tmp;
    TinyRef t(tmp);
    const std::string out = tmp.file("t.cram");
    {
        CramWriter w(out, t.fa.get(), {});
        w.open(nullptr, t.header, 1, 1);
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> h(t.read("h", 0, 10, std::string("OQH0A1B\0", 8)), bam_destroy);
        ASSERT_GE(w.write(h.get()), 0);
        ASSERT_EQ(w.close(), 0) << w.errorText();
    }
    std::unique_ptr<BAMHandle> in(openBamHandle(out.c_str(), t.fa.get(), 0));
    bam1_t* b = nullptr;
    ASSERT_EQ(in->bam_read1(b), 1) << in->errorText();
    const uint8_t* aux = bam_get_aux(b);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(aux), 3), "OQH");
    EXPECT_STREQ(reinterpret_cast<const char*>(aux + 3), "0A1B");
    bam_destroy(b);
    in.reset();

    CramWriter w(tmp.file("d.cram"), t.fa.get(), {});
    w.open(nullptr, t.header, 1, 1);
    const double v = 1.5;
    std::string aux2("XdD", 3);
    aux2[2] = 'd';
    aux2.append(reinterpret_cast<const char*>(&v), 8);
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> dd(t.read("dd", 0, 10, aux2), bam_destroy);
    testing::internal::CaptureStderr();
    int r = w.write(dd.get());
    if (r >= 0) r = w.close();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(r, 0);
    EXPECT_NE(err.find("CRAM output cannot store tag Xd of type d (read dd)"), std::string::npos) << err;
}

// Renumbering moves every later landmark and the length by the growth of the slice headers before it (the
// record counter's LTF8 grows from 1 to 3 bytes), and the record counters continue from the descriptor's.
TEST(CramWriterUnit, RenumberingMovesLandmarksByHeaderGrowth) {
    TempDir tmp;
    TinyRef t(tmp);
    CramFd* fd = cramfd_open(tmp.file("n.cram").c_str(), "w");
    ASSERT_NE(fd, nullptr);
    CramRef* ref = getRefHandle(t.fa.get());
    cramfd_set_ref_handle(fd, ref);
    SamHeaderInfo* sh = cramfd_header_from_bam(t.header);
    cramfd_set_header(fd, sh);
    fd->seqs_per_slice = 3;
    fd->slices_per_container = 2;
    for (int i = 0; i < 6; ++i) {
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(t.read(("r" + std::to_string(i)).c_str(), 0, 100 + i), bam_destroy);
        ASSERT_EQ(cram_queue_record(fd, b.get()), 0);
    }
    CramContainer* c = cramfd_current_container(fd);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(cram_container_full(c));
    cramfd_clear_container(fd);
    ASSERT_EQ(cram_encode_container(fd, c), 0);
    ASSERT_EQ(c->num_landmarks, 2);
    // 1 compression header + (1 slice header + its blocks) per slice
    std::vector<CramIndexLine> lines;
    cram_container_index_lines(c, 0, lines);
    ASSERT_EQ(lines.size(), 2u);
    const int32_t l0 = c->landmark[0], l1 = c->landmark[1], length = c->length;
    fd->record_counter = 1 << 20;
    ASSERT_EQ(cram_renumber_container(fd, c), 0);
    EXPECT_EQ(c->record_counter, 1 << 20);
    EXPECT_EQ(c->landmark[0], l0);
    EXPECT_EQ(c->landmark[1], l1 + 2);
    EXPECT_EQ(c->length, length + 4);
    EXPECT_EQ(fd->record_counter, (1 << 20) + 6);
    cram_free_container(c);
    cramfd_set_ref_handle(fd, nullptr);
    cramfd_close(fd);
}

// Every passed case of the conformance corpus, read by our reader and written again by CramWriter (3.0 and 2.1),
// decodes in samtools to the corpus file's own records. Cases whose contigs ce.fa lacks are left out.
TEST(CramWriteCorpus, PassedCasesSurviveRewriting) {
    const std::string shared = testsupport::sharedDir();
    if (shared.empty()) GTEST_SKIP() << "../shared is absent: conformance corpus skipped";
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    const std::string dir = shared + "/testdata/hts-specs/cram", fasta = dir + "/ce.fa";
    TempDir tmp;
    std::unique_ptr<FAHandle> fa(FAHandle::open(fasta));
    int checked = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/3.0/passed")) {
        if (e.path().extension() != ".cram") continue;
        const std::string name = e.path().stem().string(), src = e.path().string();
        const std::string sam = testsupport::readFile(dir + "/3.0/passed/" + name + ".sam");
        if (sam.find("SN:chr1\t") != std::string::npos || sam.find("@SQ") == std::string::npos) continue;
        // 2.1 cannot store mapped reads without bases (they come back with the reference's).
        bool noBases = false;
        for (const std::string& l : split(sam, '\n')) {
            const auto f = split(l, '\t');
            if (f.size() > 9 && l[0] != '@' && f[9] == "*" && !(std::stoi(f[1]) & 4)) noBases = true;
        }
        for (const char* version : {"3.0", "2.1"}) {
            if (noBases && std::string(version) == "2.1") continue;
            SCOPED_TRACE(name + " " + version);
            const std::string out = tmp.file(name + ".cram");
            {
                std::unique_ptr<BAMHandle> in(openBamHandle(src.c_str(), fa.get(), 0));
                CramWriter w(out, fa.get(), {{"version", version}});
                w.open(nullptr, in->header, 1, 1);
                bam1_t* b = nullptr;
                int r;
                while ((r = in->bam_read1(b)) > 0) ASSERT_GE(w.write(b), 0) << w.errorText();
                ASSERT_EQ(r, 0);
                bam_destroy(b);
                ASSERT_EQ(w.close(), 0) << w.errorText();
            }
            EXPECT_EQ(view(out, "-T " + fasta), view(src, "-T " + fasta));
            ++checked;
        }
    }
    EXPECT_GT(checked, 60);
    releaseRefHandle(fa.get());
}

// Written to "-", the CRAM goes to standard output, without index.
TEST(CramWriterUnit, StandardOutputGetsTheStream) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    TempDir tmp;
    TinyRef t(tmp);
    const std::string file = tmp.file("stdout.cram");
    fflush(stdout);
    const int saved = dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    ::close(fd);
    int closed;
    {
        CramWriter w("-", t.fa.get(), {});
        w.open(nullptr, t.header, 1, 1);
        for (int i = 0; i < 5; ++i) {
            std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(t.read(("s" + std::to_string(i)).c_str(), 0, 50 * i), bam_destroy);
            EXPECT_GE(w.write(b.get()), 0);
        }
        closed = w.close();
    }
    dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(runCommand("samtools quickcheck " + file), 0);
    EXPECT_EQ(sh("samtools view -c -T " + t.fasta + " " + file), "5\n");
    for (const char* index : {"-.crai", "-.bai"}) EXPECT_FALSE(std::filesystem::exists(index));
}

// The index files written beside a CRAM: both by default, the one CRAM_INDEX_OUTPUT_FORMAT names, or the one named by
// output_index_file (which must end in .crai or .bai).
TEST(CramWrite, IndexFilesByNameAndEnvironment) {
    SKIP_WITHOUT_DATA(d);
    struct Case {
        std::string env, options;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {"", "", {"o.cram", "o.cram.crai", "o.cram.bai"}},
        {"CRAM_INDEX_OUTPUT_FORMAT=CRAI ", "", {"o.cram", "o.cram.crai"}},
        {"CRAM_INDEX_OUTPUT_FORMAT=bai ", "", {"o.cram", "o.cram.bai"}},
        {"CRAM_INDEX_OUTPUT_FORMAT=NONE ", "", {"o.cram"}},
        {"", "--cram_write_options output_index_file=DIR/named.crai ", {"o.cram", "named.crai"}},
        {"", "--cram_write_options output_index_file=DIR/named.txt ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env + c.options);
        TempDir tmp;
        std::string options = c.options;
        if (size_t p = options.find("DIR"); p != std::string::npos) options.replace(p, 3, tmp.path());
        const DriverRun r = driver("-r " + d.ref + " -i " + d.reads + " --algo ReadWriter " + options + tmp.file("o.cram"), c.env);
        EXPECT_EQ(r.rc == 0, !c.files.empty()) << r.log;
        std::set<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(tmp.path())) files.insert(e.path().filename().string());
        EXPECT_EQ(files, c.files);
        if (files.count("named.crai")) EXPECT_EQ(gunzip(tmp.file("named.crai")).empty(), false);
    }
}

// A container of two slices names 1 + (1 + blocks of slice 1) + (1 + blocks of slice 2) blocks; its landmarks are
// where its slices start, and its length ends at the next container.
TEST(CramWriterUnit, ContainerBlockCountsAndLandmarks) {
    TempDir tmp;
    TinyRef t(tmp);
    const std::string out = tmp.file("b.cram");
    {
        CramWriter w(out, t.fa.get(), {{"reads_per_slice", "3"}, {"slices_per_container", "2"}});
        w.open(nullptr, t.header, 1, 0);
        for (int i = 0; i < 6; ++i) {
            std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(t.read(("b" + std::to_string(i)).c_str(), 0, 100 + 7 * i,
                                                                std::string("XYZab\0", 6)),
                                                         bam_destroy);
            ASSERT_GE(w.write(b.get()), 0) << w.errorText();
        }
        ASSERT_EQ(w.close(), 0) << w.errorText();
    }
    CramFd* fd = cramfd_open(out.c_str(), "r");
    ASSERT_NE(fd, nullptr);
    CramContainer* c = cram_read_container(fd);
    ASSERT_NE(c, nullptr);
    const int64_t start = cram_io_tell(fd->io);
    EXPECT_EQ(c->num_records, 6);
    ASSERT_EQ(c->num_landmarks, 2);
    CramBlock* ch = cram_read_block(fd);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->content_type, COMPRESSION_HEADER);
    cram_free_block(ch);
    int blocks = 1;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cram_io_tell(fd->io) - start, c->landmark[size_t(i)]);
        CramSlice* s = cram_read_slice(fd);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hdr->num_records, 3);
        EXPECT_EQ(s->hdr->record_counter, 3 * i);
        blocks += 1 + s->hdr->num_blocks;
        cram_free_slice(s);
    }
    EXPECT_EQ(c->num_blocks, blocks);
    EXPECT_EQ(cram_io_tell(fd->io) - start, c->length);
    cram_free_container(c);
    CramContainer* eof = cram_read_container(fd);
    ASSERT_NE(eof, nullptr);
    EXPECT_TRUE(eof->eof);
    cram_free_container(eof);
    cramfd_close(fd);
}

// Two files merged by cramfd_merge_file read as one: records in order, record counters continued, and the .crai
// lines it writes are those samtools index builds for the result.
TEST(CramWriterUnit, MergedFilesReadAsOne) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    TempDir tmp;
    TinyRef t(tmp);
    std::vector<std::string> parts;
    for (int f = 0; f < 2; ++f) {
        parts.push_back(tmp.file("part" + std::to_string(f) + ".cram"));
        CramWriter w(parts.back(), t.fa.get(), {{"reads_per_slice", "4"}, {"slices_per_container", "2"}});
        w.open(nullptr, t.header, 1, 0);
        for (int i = 0; i < 11; ++i) {
            std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(
                t.read(("m" + std::to_string(f) + "_" + std::to_string(i)).c_str(), f, 100 + 13 * i), bam_destroy);
            ASSERT_GE(w.write(b.get()), 0) << w.errorText();
        }
        ASSERT_EQ(w.close(), 0) << w.errorText();
    }
    const std::string merged = tmp.file("merged.cram"), lines = tmp.file("merged.txt");
    CramFd* out = cramfd_open(merged.c_str(), "w");
    ASSERT_NE(out, nullptr);
    CramRef* ref = getRefHandle(t.fa.get());
    cramfd_set_ref_handle(out, ref);
    SamHeaderInfo* sh = cramfd_header_from_bam(t.header);
    ASSERT_EQ(cramfd_write_header(out, sh), 0);
    cramfd_free_header(sh);
    FILE* index = fopen(lines.c_str(), "w");
    for (const std::string& p : parts) {
        CramFd* in = cramfd_open(p.c_str(), "r");
        ASSERT_NE(in, nullptr);
        cramfd_set_ref_handle(in, ref);   // multi-reference slices are decoded for their index lines
        EXPECT_EQ(cramfd_merge_file(out, in, index), 0);
        cramfd_set_ref_handle(in, nullptr);
        cramfd_close(in);
    }
    fclose(index);
    EXPECT_EQ(out->record_counter, 22);
    cramfd_set_ref_handle(out, nullptr);
    ASSERT_EQ(cramfd_close(out), 0);
    EXPECT_EQ(runCommand("samtools quickcheck " + merged), 0);
    EXPECT_EQ(view(merged, "-T " + t.fasta), [&] {
        std::vector<std::string> all;
        for (const std::string& p : parts)
            for (const std::string& l : view(p, "-T " + t.fasta)) all.push_back(l);
        return all;
    }());
    ASSERT_EQ(runCommand("samtools index " + merged), 0);
    EXPECT_EQ(testsupport::readFile(lines), gunzip(merged + ".crai"));
}
