/*
 * Indexes a generated VCF of two contigs with VCFIndexer, in place and while copying it to a new
 * output, and compares what the index returns for a set of regions with the overlaps expected from
 * the same records. The input text, the expected query results and the expected copy all come from
 * that one record list. Where tabix, bcftools or bgzip are installed they give a second opinion on
 * the files; without them those checks are skipped. Another test feeds malformed input and
 * unusable paths and compares the full error text.
 */
#include "readdata/variant/VCFIndexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/thread_coop.h"
#include "support/TestSupport.h"
#include "VCFWriterTestSupport.h"

using namespace vcftest;
using testsupport::TempDir;

namespace {

// The fixed seed gives the same records on every run. Positions never go down within a contig but
// may repeat, since a step can be 0. Every seventh record carries an END up to 1999 bases past its
// POS, and the others end in a carriage return and newline, so a copy must keep both line endings.
std::vector<Rec> indexerRecords() {
    std::mt19937 rng(3);
    std::vector<Rec> recs;
    char line[256];
    for (const char* contig : {"chrB", "chrA"}) {  // file order, not name order
        uint32_t pos = 1;
        for (int i = 0; i < 6000; ++i) {
            pos += rng() % 50;
            if (i % 7 == 0)
                snprintf(line, sizeof line, "%s\t%u\t.\tG\t<DEL>\t.\tPASS\tDP=3;END=%u\tGT\t0/1\n", contig, pos,
                         pos + (unsigned)(rng() % 2000));
            else
                snprintf(line, sizeof line, "%s\t%u\tid%d\tGA\tG\t20\tPASS\tDP=%u\tGT\t0/1\r\n", contig, pos, i,
                         (unsigned)(rng() % 50));
            recs.push_back(parseRec(line));
        }
    }
    return recs;
}

std::string indexerText(const std::vector<Rec>& recs) {
    std::string s = "##fileformat=VCFv4.2\n##contig=<ID=chrB,length=1000000>\n##contig=<ID=chrA,length=1000000>\n"
                    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
                    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";
    for (const Rec& r : recs) s += r.text;
    return s;
}

void checkQueries(const std::string& path, const std::vector<Rec>& recs) {
    for (const char* contig : {"chrA", "chrB"})
        for (uint32_t s : {0u, 5000u, 77777u, 149000u}) {
            // Regions are zero-based and half-open here, while tabix takes one-based inclusive
            // ones: s = 5000 is 5000 to 8000 here and 5001-8000 on the tabix command line. Steps
            // average 24.5 bases over 6000 records, so a contig ends near 147000 and the window at
            // 149000 tests the tail of the data.
            std::vector<std::string> want = expectedOverlap(recs, contig, s, s + 3000);
            EXPECT_EQ(queryIndex(path, contig, s, s + 3000), want) << path << " " << contig << ":" << s;
            if (path.size() > 3 && path.substr(path.size() - 3) == ".gz" && testsupport::haveTool("tabix")) {
                std::string got, joined;
                testsupport::runCommand("tabix " + path + " " + contig + ":" + std::to_string(s + 1) + "-" +
                                            std::to_string(s + 3000),
                                        &got);
                for (const std::string& l : want) joined += l;
                // tabix prints lines without their carriage returns.
                joined.erase(std::remove(joined.begin(), joined.end(), '\r'), joined.end());
                EXPECT_TRUE(sameText(got, joined)) << contig << ":" << s;
            }
        }
}

TEST(VCFIndexer, IndexesInPlaceAndWhileCopying) {
    TempDir dir;
    const std::vector<Rec> recs = indexerRecords();
    const std::string text = indexerText(recs);
    const std::string plain = dir.file("in.vcf");
    testsupport::writeFile(plain, text);

    VCFIndexer("idx").indexVcf(plain.c_str(), nullptr);
    EXPECT_FALSE(testsupport::readFile(plain + ".idx").empty());
    checkQueries(plain, recs);
    {
        // In place, the first contig's data range starts at its first line, after the header.
        std::unique_ptr<GenomeIndex> idx(openGenomeIndex(plain.c_str(), VCFWriter::defaultParam()));
        ASSERT_TRUE(idx->load(plain.c_str()));
        EXPECT_EQ(idx->getContigIndex("chrB")->startOffset, (int64_t)text.find("chrB\t"));
    }

    thread_coop pool;
    pool.start(2);
    // Once without a pool and once with it; each pass has its own output name, so neither result
    // can hide behind the other's file.
    for (thread_coop* p : {(thread_coop*)nullptr, &pool}) {
        const std::string out = dir.file(p ? "copy_async.vcf.gz" : "copy.vcf.gz");
        VCFIndexer("idx", p).indexVcf(plain.c_str(), out.c_str());
        ASSERT_TRUE(sameText(readAll(out), text));
        checkQueries(out, recs);
        if (testsupport::haveTool("bcftools")) {
            expectClean("bgzip -t " + out);
            expectClean("bcftools view " + out + " > /dev/null");
            std::string names;
            testsupport::runCommand("tabix -l " + out, &names);
            // Contigs are listed in the order they came in the file, so chrB stays ahead of chrA.
            EXPECT_EQ(names, "chrB\nchrA\n");
        }
    }
    pool.stop();

    if (testsupport::haveTool("bgzip")) {
        // A bgzip file indexed in place (BGZF offsets), and plain gzip data copied to a new output.
        const std::string gz = dir.file("tool.vcf.gz");
        ASSERT_EQ(testsupport::runCommand("bgzip -c " + plain + " > " + gz), 0);
        VCFIndexer("idx").indexVcf(gz.c_str(), nullptr);
        checkQueries(gz, recs);
        const std::string gzip = dir.file("plain_gzip.gz");
        ASSERT_EQ(testsupport::runCommand("gzip -c " + plain + " > " + gzip), 0);
        const std::string out = dir.file("from_gzip.vcf");
        VCFIndexer("idx").indexVcf(gzip.c_str(), out.c_str());
        EXPECT_TRUE(sameText(testsupport::readFile(out), text));
        checkQueries(out, recs);
    }
}

TEST(VCFIndexer, Messages) {
    TempDir dir;
    const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    struct Case {
        const char* body;
        std::string message;  // after "Error: idx: "; %s is the input path
    } cases[] = {
        {"c1\t10\t.\tA\t.\t.\t.\t.\nc2\t5\t.\tA\t.\t.\t.\t.\nc1\t20\t.\tA\t.\t.\t.\t.\n",
         "Input file %s is not sorted at line 5 (c1:20)\n"},
        {"c1\t10\t.\tA\t.\t.\t.\t.\nc1\t9\t.\tA\t.\t.\t.\t.\n", "Input file %s is not sorted at line 4 (c1:9)\n"},
        {"c1\t10\t.\n", "Too few fields at line 3\n"},
        {"c1\t10\t.\tA\t.\t.\t.\t.\nc1\t11\t.\tA\t.", "Truncated file %s\n"},
    };
    for (const Case& c : cases) {
        const std::string in = dir.file("bad.vcf");
        testsupport::writeFile(in, head + c.body);
        std::string want = "Error: idx: " + c.message;
        if (want.find("%s") != std::string::npos) want.replace(want.find("%s"), 2, in);
        for (const char* out : {(const char*)nullptr, "out.vcf.gz"}) {
            try {
                // The temporary path string lives until the end of this statement, so the pointer
                // stays valid throughout the call.
                VCFIndexer("idx").indexVcf(in.c_str(), out ? dir.file(out).c_str() : nullptr);
                ADD_FAILURE() << c.body;
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), want);
            }
        }
    }
    // These path checks are expected as InvalidArgument, not as the RuntimeError of bad files; a
    // call that throws nothing yields a text that matches neither message.
    auto invalid = [](const char* in, const char* out) {
        try {
            VCFIndexer("idx").indexVcf(in, out);
        } catch (const InvalidArgument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(invalid("-", nullptr), "Error: idx: Indexing of stdin not supported\n");
    EXPECT_EQ(invalid("x.vcf", "-"), "Error: idx: Output to stdout not supported\n");
    try {
        VCFIndexer("idx").indexVcf(dir.file("missing.vcf").c_str(), nullptr);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: idx: Failed to open file " + dir.file("missing.vcf") + ", No such file or directory\n");
    }
    try {
        // bad.vcf is left over from the loop above, so the input opens and the missing output
        // directory is what fails.
        VCFIndexer("idx").indexVcf(dir.file("bad.vcf").c_str(), dir.file("no/dir/out.vcf").c_str());
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Error: idx: Failed to create file " + dir.file("no/dir/out.vcf") + ", No such file or directory\n");
    }
}

}  // namespace
