/*
 * Tests FAHandle, which opens a FASTA file, uses or builds the .fai index beside it, and fetches
 * upper-cased bases by 0-based, half-open range. Where samtools is installed, its index files and
 * faidx output serve as the reference; other expectations are written out. Most tests copy the
 * small fixture into a temporary directory, open a handle and read through fetchString. Bad FASTA
 * and index files must raise InvalidArgument on opening, while data that disagrees with its index
 * raises RuntimeError on fetching. Copies of a handle share one index but read independently, also
 * from several threads.
 */
#include "readdata/genome/FAHandle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cctype>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kSmall = std::string(TESSARIN_TEST_DATA) + "/ref/small.fa";

// Opening a FASTA may write an index next to it, so tests work on a copy: the fixture directory
// stays as it is and each test starts without an index.
std::string copyFixture(const TempDir& dir, const std::string& name = "ref.fa") {
    std::string path = dir.file(name);
    writeFile(path, readFile(kSmall));
    return path;
}

// Makes the buffer as long as the range asked for, then cuts it to the count that fetch returns,
// so clipping shows as a shorter string. A range with end <= start gets an empty buffer; a
// negative count becomes "<error>", which no fetch of bases can look like.
std::string fetchString(FAHandle& fa, const char* contig, uint32_t start, uint32_t end) {
    std::string out(end > start ? end - start : 0, '\0');
    int n = fa.fetch(contig, start, end, out.data());
    if (n < 0) return "<error>";
    out.resize(size_t(n));
    return out;
}

// samtools faidx output for several regions, one sequence per region, upper-cased.
std::vector<std::string> samtoolsFetch(const std::string& fasta, const std::vector<std::string>& regions) {
    std::string cmd = "samtools faidx '" + fasta + "'";
    // Quoted for the shell, since names such as HLA-A*01:01 and the braces around them would
    // otherwise be open to expansion.
    for (const auto& r : regions) cmd += " '" + r + "'";
    std::string out;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure
    // the callers' size check stops the comparison.
    EXPECT_EQ(runCommand(cmd, &out), 0) << cmd;
    std::vector<std::string> seqs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        // A header line opens the next sequence. The lines below append to the last one, so the
        // output has to begin with a header.
        if (!line.empty() && line[0] == '>') {
            seqs.emplace_back();
            continue;
        }
        // The cast matters: toupper on a negative char is undefined.
        for (char c : line) seqs.back() += char(toupper(static_cast<unsigned char>(c)));
    }
    return seqs;
}

}  // namespace

TEST(FAHandle, BuildsTheSameIndexAsSamtools) {
    SKIP_WITHOUT_TOOL("samtools");
    TempDir dir;
    std::string ours = copyFixture(dir, "ours.fa");
    std::string theirs = copyFixture(dir, "theirs.fa");
    ASSERT_EQ(runCommand("samtools faidx '" + theirs + "'"), 0);
    {
        FAHandle fa(ours);
        // The text held in memory has to equal the file samtools wrote, and so does the file
        // written beside the FASTA, which is checked after the handle is gone.
        EXPECT_EQ(fa.indexText(), readFile(theirs + ".fai"));
    }
    EXPECT_EQ(readFile(ours + ".fai"), readFile(theirs + ".fai"));
    struct stat oursStat, theirsStat;
    ASSERT_EQ(stat((ours + ".fai").c_str(), &oursStat), 0);
    ASSERT_EQ(stat((theirs + ".fai").c_str(), &theirsStat), 0);
    EXPECT_EQ(oursStat.st_mode & 0777, theirsStat.st_mode & 0777);  // not left private to the owner

    // Odd but valid layouts: CRLF lines, blank and whitespace lines, spaces inside a line, a header without
    // bases in the middle (left out), a duplicate name (first wins), no final line feed.
    const char* layouts[] = {
        ">a\r\nACGT\r\nAC\r\n>b\r\nA\r\n",
        ">a\nACGT\nA\n\n\n>b\nC\n",
        ">a\n \n>b\nA\n",
        ">a\nAC GT\nAC\n",
        ">a\n\n>b\nAC\n",
        ">a b\nAC\n>a\nAA\n>c\nA\n",
        ">a\nACGT\nACGT",
        "\n>a x\ty\nACGT\nAC G\nA\n",
    };
    for (const char* text : layouts) {
        writeFile(dir.file("o.fa"), text);
        writeFile(dir.file("t.fa"), text);
        // An index left by the previous layout would be used instead of a new one being built.
        std::filesystem::remove(dir.file("o.fa.fai"));
        std::filesystem::remove(dir.file("t.fa.fai"));
        ASSERT_EQ(runCommand("samtools faidx '" + dir.file("t.fa") + "' 2>/dev/null"), 0) << text;
        // Some layouts may print warnings, which are kept out of the test output; the index text
        // is what counts.
        testing::internal::CaptureStderr();
        FAHandle fa(dir.file("o.fa"));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(dir.file("o.fa.fai")), readFile(dir.file("t.fa.fai"))) << text;
    }
}

TEST(FAHandle, FetchesMatchSamtoolsOnRandomRegions) {
    SKIP_WITHOUT_TOOL("samtools");
    TempDir dir;
    std::string path = copyFixture(dir);
    FAHandle fa(path);
    std::vector<Contig> contigs;
    ContigMap names;
    ASSERT_EQ(fa.getContigs(contigs, names), 7);
    // A fixed seed, so a failing region comes up again on the next run.
    std::mt19937 rng(11);
    std::vector<std::string> regions;
    std::vector<std::string> ours;
    for (int i = 0; i < 400; ++i) {
        const Contig& c = contigs[rng() % contigs.size()];
        uint32_t s, e;
        switch (i % 4) {
        case 0: s = 0, e = std::min<uint32_t>(c.length, 1 + rng() % 130); break;          // contig start
        case 1: e = c.length, s = c.length - std::min<uint32_t>(c.length, 1 + rng() % 130); break;  // contig end
        case 2: s = rng() % c.length, e = s + 1; break;                                    // one base
        // s is below the length, so at least one base is left and the modulus is not zero; e
        // reaches the contig end at most.
        default: s = rng() % c.length, e = s + 1 + rng() % (c.length - s); break;
        }
        // samtools reads names with ':' in braces.
        regions.push_back("{" + std::string(c.name) + "}:" + std::to_string(s + 1) + "-" + std::to_string(e));
        ours.push_back(fetchString(fa, c.name, s, e));
    }
    std::vector<std::string> theirs = samtoolsFetch(path, regions);
    // Results are paired by position, so one sequence missing from the samtools output would shift
    // the rest.
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << regions[i];
}

TEST(FAHandle, FetchClipsAndFails) {
    TempDir dir;
    FAHandle fa(copyFixture(dir));
    EXPECT_EQ(fetchString(fa, "tiny", 0, 100).size(), 1u);              // clipped to the contig end
    char one[4] = "";
    // Called directly, because fetchString would allocate the whole 4 GB range. chrM has 60 bases,
    // so one is left from 59 on. The end must be clipped before anything is written, as the buffer
    // holds four bytes, and it must be handled as unsigned, as it is above the largest int.
    EXPECT_EQ(fa.fetch("chrM", 59, 4000000000u, one), 1);
    EXPECT_EQ(fetchString(fa, "chrM", 60, 70), "");                      // beyond the end
    EXPECT_EQ(fetchString(fa, "chr1", 10, 10), "");                      // empty
    char buf[8] = "keepme";
    // An unknown contig gives -1 and leaves the caller's buffer alone.
    EXPECT_EQ(fa.fetch("chrZ", 0, 5, buf), -1);
    EXPECT_STREQ(buf, "keepme");
    // Lower case comes back upper case; N runs stay N.
    std::string all = fetchString(fa, "chr1", 0, 1234);
    ASSERT_EQ(all.size(), 1234u);
    for (char c : all) EXPECT_TRUE(c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N') << c;
    EXPECT_EQ(fa.size(), 7u);
    EXPECT_EQ(fa.find("HLA-A*01:01")->length, 301u);
    EXPECT_EQ(fa.find("nope"), nullptr);
}

// Only a to z change case, whatever the bytes around them and wherever a fetch starts and ends (the letters are
// cased several at a time).
TEST(FAHandle, FetchUpperCasesLettersOnly) {
    TempDir dir;
    std::string seq;
    // Covers the printable characters from '!' to '~', including those just beside the letters
    // such as '@', '[', '`' and '{'. '>' is left out as the FASTA header mark.
    for (int c = 0x21; c < 0x7F; ++c)
        if (c != '>') seq += char(c);
    // High bytes whose low seven bits are letters, among letters.
    for (int c : {0xE1, int('a'), 0xFA, int('z'), 0xC1, 0x80, int('m'), 0xDA, 0xFF, int('q'), 0xE0, 0xFB})
        seq += char(c);
    for (char c = 'a'; c <= 'z'; ++c) seq += c;
    std::string text = ">x\n";
    for (size_t i = 0; i < seq.size(); i += 50) text += seq.substr(i, 50) + "\n";
    const std::string path = dir.file("bytes.fa");
    writeFile(path, text);
    FAHandle fa(path);
    // The index counts only printable ASCII as bases, so the high bytes shorten the contig by as many.
    const uint32_t length = fa.find("x")->length;
    // The largest fixed range below ends at 100 + 17 = 117 and must lie inside the contig, or
    // clipping would make the comparison fail.
    ASSERT_GT(length, 120u);
    for (uint32_t start : {0u, 1u, 7u, 8u, 63u, 100u})
        for (uint32_t end : {start + 1, start + 9, start + 17, length}) {
            if (end <= start) continue;
            std::string want = seq.substr(start, end - start);
            for (char& c : want)
                if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            EXPECT_EQ(fetchString(fa, "x", start, end), want) << start << "-" << end;
        }
}

TEST(FAHandle, ContigsInIndexOrderWithCanonicalNames) {
    TempDir dir;
    FAHandle fa(copyFixture(dir));
    std::vector<Contig> contigs;
    ContigMap names;
    EXPECT_EQ(fa.getContigs(contigs, names), 7);
    const char* expect[] = {"chr1", "chr2", "HLA-A*01:01", "chrM", "single", "tiny", "chrX"};
    const uint32_t lengths[] = {1234, 777, 301, 60, 95, 1, 2000};
    ASSERT_EQ(contigs.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(contigs[i].name, expect[i]);
        EXPECT_EQ(contigs[i].start, 0);
        EXPECT_EQ(contigs[i].length, lengths[i]);
        // The map gives the position in the vector, which is also the position in the index.
        EXPECT_EQ(names.at(expect[i]), i);
        // Compares addresses, not text: a Contig made separately from the same name must point to
        // the same characters, so names can be compared by pointer.
        EXPECT_EQ(contigs[i].name, Contig(expect[i], 0, 1).name);  // one text per name
    }
    EXPECT_EQ(contigs[6].name, fa.entry(6).name);
}

TEST(FAHandle, CopiesShareTheIndexAndReadOnTheirOwn) {
    TempDir dir;
    FAHandle* a = FAHandle::open(copyFixture(dir));
    std::string want = fetchString(*a, "chrX", 100, 400);
    FAHandle* b = new FAHandle(*a);
    // The same address means the copy refers to the same index entries and has not duplicated
    // them.
    EXPECT_EQ(&a->entry(0), &b->entry(0));
    // Interleaved reads at different places do not disturb each other.
    EXPECT_EQ(fetchString(*a, "chr1", 0, 10).size(), 10u);
    EXPECT_EQ(fetchString(*b, "chrX", 100, 400), want);
    delete a;  // the copy keeps the shared index alive
    EXPECT_EQ(fetchString(*b, "chrX", 100, 400), want);
    // A fetch on a closed handle reports an error through its return value, without an exception.
    b->close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(fetchString(*b, "chrX", 100, 400), "<error>");
    testing::internal::GetCapturedStderr();
    delete b;
}

TEST(FAHandle, BadFastaIsRejectedLikeSamtools) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {">a\nACGT\nAC\nAC\n", "unexpected \"A\" at line 4"},
        {">a\nACGT\nACGT\n\nAC\n", "unexpected \"A\" at line 5"},
        {">a\n\nAC\n", "unexpected \"A\" at line 3"},
        {"ACGT\n>a\nAC\n", "unexpected \"A\" at line 1"},
        {" >a\nAC\n", "unexpected \" \" at line 1"},
        {">a\nACGT\nACGTAA\n", "different line length in sequence 'a'"},
        {">a\nACGT\nACGT\r\nA\n", "different line length in sequence 'a'"},
        {">a\nAC\n>b", "the last entry 'b' has no sequence"},
        {">a\nAC\n>b\n\n", "the last entry 'b' has no sequence"},
        {"", "no sequence found"},
    };
    TempDir dir;
    // samtools is optional here: without it the messages are still checked, and with it the same
    // text must be refused there too.
    bool samtools = testsupport::haveTool("samtools");
    for (const Case& c : cases) {
        std::string path = dir.file("bad.fa");
        writeFile(path, c.text);
        // All cases share one path, so an index must not carry over from one to the next.
        std::filesystem::remove(path + ".fai");
        try {
            FAHandle fa(path);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        // A refused FASTA must not leave an index behind, since a later opening would find it and
        // skip the checks made while building.
        EXPECT_FALSE(std::filesystem::exists(path + ".fai"));
        if (samtools) {
            EXPECT_NE(runCommand("samtools faidx '" + path + "' 2>/dev/null"), 0) << c.text;
        }
    }
    EXPECT_THROW(FAHandle(dir.file("missing.fa")), InvalidArgument);
}

TEST(FAHandle, IndexProblems) {
    TempDir dir;
    std::string path = copyFixture(dir);
    { FAHandle fa(path); }
    // Kept so that a good index can be put back after the steps that spoil it.
    std::string fai = readFile(path + ".fai");

    // An index older than its FASTA is a warning.
    struct utimbuf old = {1000000, 1000000};
    ASSERT_EQ(utime((path + ".fai").c_str(), &old), 0);
    testing::internal::CaptureStderr();
    { FAHandle fa(path); }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: outdated index file " + path + ".fai"),
              std::string::npos);

    // A malformed index is an error naming its line.
    writeFile(path + ".fai", fai + "broken\t12\n");
    try {
        FAHandle fa(path);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid FASTA index file " + path + ".fai at line 8"),
                  std::string::npos);
    }

    // An index that cannot be read is an error, not rebuilt over.
    std::filesystem::remove(path + ".fai");
    // A directory under the index name exists but cannot be read as a file. It stands for an
    // unreadable index without relying on permissions, which do not stop root.
    std::filesystem::create_directory(path + ".fai");
    try {
        FAHandle fa(path);
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to find FASTA index file for " + path), std::string::npos);
    }
    std::filesystem::remove(path + ".fai");

    // A FASTA that does not hold what its index says fails the fetch with an error that ends the run (a step
    // left out would be a run reported as a success with calls missing): one shorter than its index ...
    auto fetchError = [](FAHandle& fa, const char* contig, uint32_t start, uint32_t end) {
        try {
            fetchString(fa, contig, start, end);
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    writeFile(path + ".fai", fai);
    std::string fasta = readFile(path);
    // chrX comes last with 2000 bases, so cutting 500 bytes takes away the range asked for below
    // while the index still promises it. Opening succeeds; the shortfall shows when the bases are
    // read.
    writeFile(path, fasta.substr(0, fasta.size() - 500));
    FAHandle fa(path);
    EXPECT_NE(fetchError(fa, "chrX", 1900, 2000).find("Truncated contig chrX in FASTA file"), std::string::npos);
    // ... and an index that does not fit the file (no line feeds among the bases).
    writeFile(path, fasta);
    // The columns are name, length, offset of the first base, bases per line and bytes per line.
    // This index claims 61 bases and a line feed, so a fetch of 200 bases expects line feeds after
    // bases 61, 122 and 183 and does not find them there.
    writeFile(path + ".fai", "chr1\t1234\t22\t61\t62\n");
    FAHandle shifted(path);
    EXPECT_NE(fetchError(shifted, "chr1", 0, 200).find("the index does not match the file"), std::string::npos);
}

TEST(FAHandle, IndexKeptInMemoryWhenItCannotBeWritten) {
    TempDir dir;
    // A name so long that no file can be made beside it (the index is written through a longer temporary
    // name), which also holds when running as root.
    std::string name(244, 'r');
    name += ".fa";
    std::string path = copyFixture(dir, name);
    testing::internal::CaptureStderr();
    FAHandle fa(path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: cannot write FASTA index file"), std::string::npos) << err;
    // The index built in memory serves fetches although no file was written.
    EXPECT_EQ(fetchString(fa, "chrM", 0, 5).size(), 5u);
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(f.path().filename().string(), name);  // no index, no temporary left behind
}

TEST(FAHandle, AssemblyFromSequenceDictionary) {
    TempDir dir;
    std::string path = copyFixture(dir);
    {
        FAHandle fa(path);
        EXPECT_EQ(fa.assembly(), "");
        EXPECT_EQ(fa.path(), path);
    }
    // The dictionary takes the FASTA name with its extension replaced, ref.dict for ref.fa, and
    // the assembly comes from the AS field of its @SQ line. It is written after the first handle
    // has gone, so that one sees no dictionary and gives an empty string.
    writeFile(dir.file("ref.dict"), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1234\tAS:GRCh38\tUR:file:x\n");
    FAHandle fa(path);
    EXPECT_EQ(fa.assembly(), "GRCh38");
}

TEST(FAHandle, CopiesFetchInParallel) {
    TempDir dir;
    FAHandle fa(copyFixture(dir));
    std::vector<std::string> whole;
    // Read through one handle before any thread starts, as the reference the threads compare with.
    for (size_t i = 0; i < fa.size(); ++i) whole.push_back(fetchString(fa, fa.entry(i).name, 0, fa.entry(i).length));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread reads through its own copy, made while the others may be copying too.
            // Sharing one handle between threads is not what is tested here.
            FAHandle mine(fa);
            std::mt19937 rng(t);
            for (int i = 0; i < 2000; ++i) {
                size_t c = rng() % mine.size();
                uint32_t len = mine.entry(c).length;
                // Ranges are 1 to 200 bases long and end inside the contig, so the substring taken
                // from the reference has the same length.
                uint32_t s = rng() % len, e = s + 1 + rng() % std::min<uint32_t>(len - s, 200);
                if (fetchString(mine, mine.entry(c).name, s, e) != whole[c].substr(s, e - s)) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(FAHandle, CompressedFastaIsRefused) {
    SKIP_WITHOUT_TOOL("bgzip");
    TempDir dir;
    std::string path = copyFixture(dir);
    // bgzip replaces ref.fa with ref.fa.gz, so the compressed file is the one left to open.
    ASSERT_EQ(runCommand("bgzip '" + path + "'"), 0);
    try {
        FAHandle fa(path + ".gz");
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Compressed FASTA file"), std::string::npos) << e.what();
    }
}

TEST(FAHandle, RandomLayoutsMatchSamtools) {
    SKIP_WITHOUT_TOOL("samtools");
    TempDir dir;
    std::mt19937 rng(2024);
    std::string text;
    std::vector<std::pair<std::string, uint32_t>> contigs;
    const char letters[] = "ACGTacgtNnRY";
    for (int c = 0; c < 25; ++c) {
        // Every fifth name contains ':', which samtools would take for the start of a range; hence
        // the braces around the names below.
        std::string name = "ctg" + std::to_string(c) + (c % 5 == 0 ? ":alt" + std::to_string(c) : "");
        // Every fourth contig has at most 50 bases and often fits on one line, while the others
        // can run over many lines.
        uint32_t len = 1 + rng() % (c % 4 == 0 ? 50 : 60000);
        uint32_t width = 1 + rng() % 130;
        // Contigs 3, 10, 17 and 24 end their lines with two bytes, so both line endings occur in
        // one file and the line width has to be kept per contig.
        const char* eol = c % 7 == 3 ? "\r\n" : "\n";
        text += ">" + name + (c % 3 ? " some description" : "") + eol;
        for (uint32_t i = 0; i < len; ++i) {
            // Odd contigs use upper-case ACGT alone; even ones draw from all twelve letters, with
            // lower case, N, R and Y.
            text += letters[rng() % (c % 2 ? 4 : 12)];
            // Ends a line when it is full and after the last base. When both hold at once a single
            // line end is written, so no blank line appears.
            if ((i + 1) % width == 0 || i + 1 == len) text += eol;
        }
        contigs.emplace_back(name, len);
    }
    writeFile(dir.file("ours.fa"), text);
    writeFile(dir.file("theirs.fa"), text);
    ASSERT_EQ(runCommand("samtools faidx '" + dir.file("theirs.fa") + "'"), 0);
    FAHandle fa(dir.file("ours.fa"));
    EXPECT_EQ(readFile(dir.file("ours.fa.fai")), readFile(dir.file("theirs.fa.fai")));
    std::vector<std::string> regions, ours;
    for (int i = 0; i < 600; ++i) {
        const auto& [name, len] = contigs[rng() % contigs.size()];
        // Every tenth range may run up to the contig end, crossing many lines; the others stay
        // within 300 bases.
        uint32_t s = rng() % len, e = s + 1 + rng() % std::min<uint32_t>(len - s, i % 10 == 0 ? 100000 : 300);
        regions.push_back("{" + name + "}:" + std::to_string(s + 1) + "-" + std::to_string(e));
        ours.push_back(fetchString(fa, name.c_str(), s, e));
    }
    std::vector<std::string> theirs = samtoolsFetch(dir.file("theirs.fa"), regions);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << regions[i];
}
