// The third stage on a small tumor BAM and its mate evidence file: discordant pairs join two clipped hits into
// one breakend candidate whose read-pair counter counts every supporting pair, the same whether the two chunks
// of a contig run one after another or as concurrent pool tasks, or a chunk runs as parts of one window each.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "algo/TNsv/BreakendMatch.h"
#include "algo/TNsv/ThirdStage.h"
#include "base/thread_coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"
#include "support/TestSupport.h"

using testsupport::runCommand;

namespace {

std::string thirdStageBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

}  // namespace

TEST(ThirdStage, DiscordantPairsJoinTwoHitsAndCountSupport) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    testsupport::TempDir dir;
    std::mt19937 rng(61);
    const std::string ref = thirdStageBases(rng, 20000);
    std::ofstream(dir.file("ref.fa")) << ">chr1\n" << ref << "\n";
    ASSERT_EQ(runCommand("samtools faidx " + dir.file("ref.fa")), 0);
    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@RG\tID:T\tSM:TUMOR\n";
    // ten pairs: forward reads before a junction at 5000, reverse mates before the partner junction at 8000
    for (int k = 0; k < 10; ++k) {
        const int p = 4800 + 10 * k, m = 7500 + 10 * k;
        sam << "q" << k << "\t97\tchr1\t" << p + 1 << "\t60\t100M\t=\t" << m + 1 << "\t" << m + 100 - p << "\t"
            << ref.substr((size_t)p, 100) << "\t" << std::string(100, 'I') << "\tRG:Z:T\n";
        sam << "q" << k << "\t145\tchr1\t" << m + 1 << "\t60\t100M\t=\t" << p + 1 << "\t" << p - m - 100 << "\t"
            << ref.substr((size_t)m, 100) << "\t" << std::string(100, 'I') << "\tRG:Z:T\n";
    }
    std::ofstream(dir.file("t.sam")) << sam.str();
    ASSERT_EQ(runCommand("samtools sort -o " + dir.file("t.bam") + " " + dir.file("t.sam") + " 2>/dev/null && samtools index " +
                         dir.file("t.bam")),
              0);
    // the mate evidence of the walk
    ASSERT_EQ(runCommand("cd " + dir.path() + " && " + std::string(TESSARIN_BINARY_DIR) + "/driver -r ref.fa -i t.bam " +
                         "--algo TNsv --tumor_sample TUMOR --data_tmp_output d.vcf.gz --mate_tmp_output m.vcf.gz out " +
                         "2>/dev/null"),
              0);

    // the two hits of the deletion junction: A (side R at 5000), B (side L at 8000)
    WordPool pool;
    std::vector<PointMtStruct> store(2);
    PointMtStruct& A = store[0];
    A.side = 'R';
    PackSeq(A, ref.substr(8000, 50), ref.substr(4940, 60), pool);
    A.pos = 5001;
    PointMtStruct& B = store[1];
    B.side = 'L';
    PackSeq(B, ref.substr(4950, 50), ref.substr(8000, 60), pool);
    B.pos = 8001;
    B.seedKeys[0] = PackedKmerAt(B.bases, 40, 20);
    A.readCount = B.readCount = 5;
    std::vector<PointMtStruct*> hits{&A, &B};
    const HitPosIndex hitPos = BuildHitPosIndex(hits, {0, 0}, 1);

    FAHandle fa(dir.file("ref.fa"));
    std::unique_ptr<BAMHandle> bam(openBamHandle(dir.file("t.bam").c_str(), nullptr, 1));
    ReadCache reads(std::vector<BAMHandle*>{bam.get()});
    VCFCache evidence(dir.file("m.vcf.gz"));
    Contig chr1;
    chr1.name = "chr1";
    std::vector<const Contig*> contigs{&chr1};
    std::unordered_set<std::string> filtered;
    std::vector<PMUGroup> groups;
    std::map<std::string, int> ids{{"chr1", 0}};
    RPRangeIndex ranges = makeRPRangeIndex();
    TNsv::OncoSVAlgoParam param;
    EXPECT_EQ(ThirdStageKmerSize(param.minMatchLen), 20u);

    // 0: the two chunks one after another; 1: as concurrent pool tasks; 2: one chunk from 850, whose windows
    // (3850-4850, 4850-5850) cut the supporting pairs in two, in parts of one window run last part first
    for (int mode : {0, 1, 2}) {
        const bool pooled = mode == 1;
        SVRunContext run;
        BndMap bnds;
        InsMap ins;
        uint64_t processed = 0;
        ThirdStageShared s;
        s.run = &run, s.reference = &fa, s.evidence = &evidence, s.reads = &reads, s.contigs = &contigs;
        s.filteredReads = &filtered, s.groups = &groups, s.contigIds = &ids, s.bndCandidates = &bnds;
        s.insCandidates = &ins, s.rpRanges = &ranges, s.hitPosIndex = &hitPos, s.svParam = &param, s.hits = &hits;
        s.kmerSize = 20, s.totalBases = 20000, s.processedBases = &processed, s.startTime = 0;
        // two chunks of 10,000 bases so that the pairs sit in the first one and the second sees them at its border
        auto chunk = [&](uint32_t start) { RunThirdStage(s, 0, "chr1", start, start + 10000, 620, 490, 20000); };
        testing::internal::CaptureStderr();
        if (pooled) {
            thread_coop pool;
            pool.start(2);
            std::vector<std::future<void>> f;
            for (uint32_t start : {0u, 10000u}) f.push_back(thread_coop::submit(&pool, [&, start] { chunk(start); }));
            for (auto& x : f) x.get();
            pool.stop();
        } else if (mode == 2) {
            ThirdStageChunk parts(s, 0, "chr1", 850, 20000, 0, 490, 20000, 1);
            EXPECT_EQ(parts.parts(), 20u);
            for (size_t k = parts.parts(); k-- > 0;) parts.runPart(k);
            parts.join();
            parts.file();
        } else {
            chunk(0);
            chunk(10000);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(processed, mode == 2 ? 19150u : 20000u);
        if (mode != 2) EXPECT_NE(err.find("TNsv 3rd stage: progress 100%"), std::string::npos) << err;
        ASSERT_EQ(bnds["chr1"][5001].size(), 1u) << pooled;
        BNDIndex* b = bnds["chr1"][5001][0];
        EXPECT_EQ(b->end2, &B);
        EXPECT_EQ(b->rpCount3.load(), 10u) << pooled;  // every supporting tumor pair once
        EXPECT_EQ(b->rpCount4.load(), 0u);
        EXPECT_EQ(b->matchOffset, 0);
        EXPECT_TRUE(ins.empty());
        FreeBndIndexMap(bnds);
    }
}
