/*
 * Checks that a gVCF written in pieces reads exactly like one written in one go. A seeded
 * synthetic genome supplies the sites. The piece writer turns a range into a temporary file of
 * inner records plus two edge blocks, and the main writer joins these in genome order. The random
 * tests compare the joined text and the index queries with those of an uncut run, both for pieces
 * within one writer and for shard files merged later. Hand-made blocks and records pin down the
 * joining rules at single boundaries, where a random run would not show which rule failed.
 */
#include "readdata/variant/GVCFWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/io/MemoryIOHandle.h"
#include "base/StringUtil.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"
#include "support/TestSupport.h"
#include "VCFWriterTestSupport.h"

using namespace vcftest;
using testsupport::TempDir;

namespace {

// Builds a block over the 0-based half-open range [s, e). An empty or inverted range gets no
// per-position data; the test on e > s is needed because e - s is unsigned and would wrap to a
// huge length. With band 20 the stored GQs are 21, yet the expected records further down print 30,
// which agrees with the middle value of minPL and not with the GQs.
GQBlock block(uint32_t s, uint32_t e, int band, std::vector<int> pl = {0, 30, 60}, int dp = 10) {
    GQBlock b;
    b.start = s;
    b.end = e;
    b.bandLow = band;
    b.bandHigh = band + 10;
    b.minPL = pl;
    b.GQs.assign(e > s ? e - s : 0, band + 1);
    b.DPs.assign(e > s ? e - s : 0, dp);
    b.refBases.assign(e > s ? e - s : 0, 'A');
    return b;
}

// Condenses a block to text such as "10-25/15". The "e" marks a block that reports itself empty,
// which includes inverted ones like "20-10e/0". The count after the slash shows whether the
// per-position data was trimmed or joined together with the bounds.
std::string span(const GQBlock& b) {
    return std::to_string(b.start) + "-" + std::to_string(b.end) + (b.empty() ? "e" : "") + "/" +
           std::to_string(b.GQs.size());
}

// In the expected values the first block is what is now complete and may be written, and the
// second is what stays pending for the next merge. An empty first block means that there is
// nothing to write yet.
TEST(GVCFWriter, MergeGQBlockCases) {
    struct Case {
        GQBlock b1, b2;
        const char* want1;
        const char* want2;
    } cases[] = {
        // b2 ends inside b1: b1 is cut at e2 and continues; nothing to write yet.
        {block(10, 30, 20), block(15, 25, 20), "25-25e/0", "10-25/15"},
        // a gap
        {block(10, 20, 20), block(25, 30, 20), "10-20/10", "25-30/5"},
        // overlap with the same band: joined, continues as b2
        {block(10, 20, 20), block(18, 30, 20, {5, 10, 50}), "30-30e/0", "10-30/20"},
        // adjacent, same band
        {block(10, 20, 20), block(20, 30, 20), "30-30e/0", "10-30/20"},
        // overlap with another band: b2 loses its head
        {block(10, 20, 20), block(18, 30, 30), "10-20/10", "20-30/10"},
        // blocks of different ploidy are not joined
        {block(10, 20, 20), block(20, 30, 20, {0, 1}), "10-20/10", "20-30/10"},
        // b2 wholly before b1: dropped
        {block(10, 20, 20), block(2, 8, 20), "8-8e/0", "10-20/10"},
        // empty b1 at 20 before a normal b2
        {block(20, 20, -1), block(15, 30, 20), "20-20e/0", "20-30/10"},
        // inverted b1 (end below start) and a normal b2 reaching past its start
        {block(20, 10, 20), block(15, 30, 30), "20-10e/0", "20-30/10"},
        {block(20, 10, 20), block(25, 30, 30), "20-10e/0", "25-30/5"},
        {block(20, 10, 20), block(5, 15, 30), "15-15e/0", "20-10e/0"},
        // inverted b2
        {block(10, 30, 20), block(25, 20, 30), "10-20/10", "25-20e/0"},
        {block(10, 15, 20), block(25, 20, 30), "10-15/5", "25-20e/0"},
        {block(10, 15, 20), block(8, 5, 30), "5-5e/0", "10-15/5"},
        // both inverted
        {block(20, 10, 20), block(30, 25, 30), "20-10e/0", "30-25e/0"},
        {block(30, 25, 20), block(20, 10, 30), "10-10e/0", "30-25e/0"},
    };
    for (Case& c : cases) {
        // Taken before the merge, which changes both blocks in place, so that a failure message
        // shows the input.
        const std::string from = span(c.b1) + " " + span(c.b2);
        mergeGQBlock(c.b1, c.b2);
        EXPECT_EQ(span(c.b1), c.want1) << from;
        EXPECT_EQ(span(c.b2), c.want2) << from;
    }
    // Joined blocks keep the element-wise minimum of their PLs: {0, 30, 60} with {5, 10, 50} gives
    // {0, 10, 50}, a mix that neither input held.
    GQBlock a = block(10, 20, 20), b = block(18, 30, 20, {5, 10, 50});
    mergeGQBlock(a, b);
    EXPECT_EQ(b.minPL, (std::vector<int>{0, 10, 50}));
}

TEST(GVCFWriter, ParseGQBlock) {
    GQBlock b;
    // The range has to be set before parsing, since the record's single DP and GQ are repeated for
    // its positions: 100 to 104 gives four copies. The DP comes from the DP field (12), not from
    // MIN_DP (10). The bases are unknown here and become dots, and the band shrinks to the one GQ
    // value.
    b.start = 100;
    b.end = 104;
    parseGQBlock(b, "GT:DP:GQ:MIN_DP:PL", "0/0:12:30:10:0,30,450");
    EXPECT_EQ(b.DPs, (std::vector<int>{12, 12, 12, 12}));
    EXPECT_EQ(b.GQs, (std::vector<int>{30, 30, 30, 30}));
    EXPECT_EQ(b.minPL, (std::vector<int>{0, 30, 450}));
    EXPECT_EQ(std::string(b.refBases.begin(), b.refBases.end()), "....");
    EXPECT_EQ(b.bandLow, 30);
    EXPECT_EQ(b.bandHigh, 30);
}

// ---- a synthetic genome whose positions are variants or reference positions of some quality band ----

struct Site {
    // A variant site still has all the other values drawn, but only its dp reaches the output; gq
    // and pl matter for reference positions.
    bool variant;
    int gq, dp;
    int pl[3];
};

// The three vectors run in parallel: a contig index selects a name, its bases and its sites, and
// the bases and sites of a contig have equal length.
struct Genome {
    std::vector<std::string> names{"g1", "g2", "g3"};
    std::vector<std::string> seq;
    std::vector<std::vector<Site>> sites;
};

// Rounds down to tens and puts everything from 60 up into one band: 59 gives 50, while 60 and 99
// both give 60.
int bandOf(int gq) { return gq >= 60 ? 60 : gq / 10 * 10; }

const Genome& genome() {
    // Built once from a fixed seed, so the tests share one genome and the returned reference stays
    // valid. Adding or reordering a draw from rng changes everything generated after it.
    static const Genome g = [] {
        Genome g;
        std::mt19937 rng(11);
        const char* bases = "ACGT";
        for (size_t lengths : {12000u, 3000u, 50u}) {
            std::string s;
            std::vector<Site> sites;
            while (sites.size() < lengths) {
                // Sites come in runs of 1 to 120 positions that share a band, which makes blocks
                // long enough for random cuts to fall inside them. Neighbouring runs may draw the
                // same band and then form one longer block.
                int band = (int)(rng() % 7) * 10;
                size_t run = 1 + rng() % 120;
                for (size_t i = 0; i < run && sites.size() < lengths; ++i) {
                    Site x{};
                    // About one site in 90 is a variant, and it splits the reference run it falls
                    // into.
                    x.variant = rng() % 90 == 0;
                    x.gq = band == 60 ? 60 + (int)(rng() % 40) : band + (int)(rng() % 10);
                    x.dp = 5 + (int)(rng() % 30);
                    x.pl[0] = 0;
                    x.pl[1] = x.gq;
                    x.pl[2] = x.gq * 2 + (int)(rng() % 20);
                    sites.push_back(x);
                    s += bases[rng() % 4];
                }
            }
            g.seq.push_back(s);
            g.sites.push_back(sites);
        }
        return g;
    }();
    return g;
}

std::string gvcfHeaderText() {
    const Genome& g = genome();
    std::string h =
        "##fileformat=VCFv4.2\n"
        "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum depth\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    // The contig order here is the order in which the pieces must be written and in which the
    // coverage check expects the records.
    for (size_t i = 0; i < g.names.size(); ++i)
        h += "##contig=<ID=" + g.names[i] + ",length=" + std::to_string(g.seq[i].size()) + ">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    return h;
}

VCFHeader gvcfHeader() {
    const std::string text = gvcfHeaderText();
    MemoryIOHandle in(text);
    VCFHeader h;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns the header.
    EXPECT_TRUE(h.read(&in));
    return h;
}

// What an engine does for the piece [a, b) of a contig: records and inner blocks into its file, the blocks at the
// two ends into the result.
void writeGvcfPiece(GVCFWriter& main, int ci, uint32_t a, uint32_t b, const std::string& tmp) {
    const Genome& g = genome();
    const std::string& contig = g.names[ci];
    struct Item {
        bool isBlock;
        GQBlock blk;
        uint32_t pos;
    };
    std::vector<Item> items;
    for (uint32_t p = a; p < b; ++p) {
        const Site& s = g.sites[ci][p];
        if (s.variant) {
            items.push_back(Item{false, GQBlock(), p});
            continue;
        }
        const int band = bandOf(s.gq);
        // A variant or a change of band ends the running block. The new block starts with no
        // length and falls through to the code below, so its first position is added by the same
        // steps as the later ones.
        if (items.empty() || !items.back().isBlock || items.back().blk.bandLow != band) {
            GQBlock nb;
            nb.start = nb.end = p;
            nb.bandLow = band;
            nb.bandHigh = band == 60 ? 100 : band + 10;
            nb.minPL.assign(s.pl, s.pl + 3);
            items.push_back(Item{true, nb, p});
        }
        GQBlock& cur = items.back().blk;
        cur.end = p + 1;
        cur.GQs.push_back(s.gq);
        cur.DPs.push_back(s.dp);
        cur.refBases.push_back(g.seq[ci][p]);
        // minPL was seeded with the PLs of the block's first position, so taking the minimum is
        // right from the start and no sentinel value is needed.
        for (int k = 0; k < 3; ++k) cur.minPL[k] = std::min(cur.minPL[k], s.pl[k]);
    }
    auto* r = new GVCFWriter::Result;
    // Owns the result until the function returns. The merge below takes the plain pointer, so it
    // must not delete it.
    std::unique_ptr<GVCFWriter::Result> result(r);
    // These values stay in place when the piece begins or ends with a variant, and they tell the
    // merge where the piece's edges lie.
    r->first.reset(a);
    r->last.reset(b);
    size_t from = 0, to = items.size();
    // The last block is taken first. If one block fills the whole piece, say [0, 40) in a single
    // band, it becomes last, to drops to 0, and the from < to test keeps the same block from also
    // being used as first.
    if (to > 0 && items.back().isBlock && items.back().blk.end == b) r->last = items[--to].blk;
    if (from < to && items[from].isBlock && items[from].blk.start == a) r->first = items[from++].blk;

    // The clone writes the temporary file while main keeps the pending block between pieces. The
    // file has to be closed, and the clone gone, before main merges it.
    std::unique_ptr<VCFWriter> c(main.clone());
    c->open(tmp);
    c->beginContig(contig.c_str());
    char line[512];
    for (size_t i = from; i < to; ++i) {
        const Item& it = items[i];
        if (it.isBlock) {
            VariantContext vc(it.blk, contig, "S1");
            vc.write(c->output, {"S1"});
            // An index entry follows its record at once and uses 0-based half-open coordinates,
            // whereas the POS in the text is one higher.
            c->addIndexEntry(it.blk.start, it.blk.end);
        } else {
            const Site& s = g.sites[ci][it.pos];
            const char ref = g.seq[ci][it.pos];
            const char alt = ref == 'A' ? 'C' : 'A';
            // The allele depths add up to DP: a dp of 11 gives 5,6,0. Three alleles in a diploid
            // call have six genotypes, hence the six PL values.
            snprintf(line, sizeof line,
                     "%s\t%u\t.\t%c\t%c,<NON_REF>\t50.00\t.\tDP=%d\tGT:AD:DP:GQ:PL\t0/1:%d,%d,0:%d:50:50,0,60,80,90,100\n",
                     contig.c_str(), it.pos + 1, ref, alt, s.dp, s.dp / 2, s.dp - s.dp / 2, s.dp);
            c->output->puts(line);
            c->addIndexEntry(it.pos, it.pos + 1);
        }
    }
    c->endContig(*r);
    c->close();
    c.reset();
    main.mergeTempFile(r, tmp);
    // The caller passes the same name for the next piece, so this must come after the merge.
    remove(tmp.c_str());
}

// Random cut points: count pieces per contig (count 0: random count).
std::vector<uint32_t> cuts(uint32_t length, int count, std::mt19937& rng) {
    // Both ends are always included, so neighbouring entries delimit the pieces. Duplicate cuts
    // are removed to avoid empty pieces, which means that a count of 8 is an upper limit. The
    // length must be above 0 when cuts are drawn, because it is the divisor.
    std::vector<uint32_t> c{0, length};
    int n = count > 0 ? count - 1 : (int)(rng() % 12);
    for (int i = 0; i < n; ++i) c.push_back(rng() % length);
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

// A stretch of the genome: contig index and [start, end).
struct Stretch {
    int ci;
    uint32_t start, end;
};

void writeRun(const std::string& path, const std::vector<Stretch>& stretches, int pieces, bool partial,
              thread_coop* pool, std::mt19937& rng, const TempDir& dir) {
    GenomeIndex::Param param = VCFWriter::defaultParam();
    // Set for shard outputs that are to be merged again later; final outputs leave it at 0.
    param.noOptimize = partial ? 1 : 0;
    GVCFWriter w("gvcf", param);
    w.open(path);
    if (pool) w.setThreadCoop(pool);
    w.writeHeader(gvcfHeader());
    // The temporary pieces get the same kind of suffix as the output, compressed or plain.
    const bool gz = path.substr(path.size() - 3) == ".gz";
    for (const Stretch& s : stretches) {
        std::vector<uint32_t> c = cuts(s.end - s.start, pieces, rng);
        // The cuts are offsets within the stretch, so its start is added back. The pieces go out
        // in ascending order, which the joining of pending blocks relies on.
        for (size_t i = 0; i + 1 < c.size(); ++i)
            writeGvcfPiece(w, s.ci, s.start + c[i], s.start + c[i + 1], dir.file(gz ? "p.vcf.gz" : "p.vcf"));
    }
    w.close();
}

std::vector<Stretch> wholeGenome() {
    std::vector<Stretch> s;
    for (int i = 0; i < (int)genome().names.size(); ++i) s.push_back({i, 0, (uint32_t)genome().seq[i].size()});
    return s;
}

// Every position of every contig is covered by exactly one record.
void checkCoverage(const std::string& text) {
    const Genome& g = genome();
    size_t at = 0;
    int ci = -1;
    uint32_t covered = 0;
    int records = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl + 1 - at);
        at = nl + 1;
        if (line[0] == '#') continue;
        Rec r = parseRec(line);
        if (ci < 0 || r.contig != g.names[ci]) {
            // The contig just left must have been covered up to its full length before the count
            // starts again.
            if (ci >= 0) ASSERT_EQ(covered, g.seq[ci].size()) << g.names[ci];
            ++ci;
            ASSERT_LT(ci, (int)g.names.size());
            ASSERT_EQ(r.contig, g.names[ci]);
            covered = 0;
        }
        ASSERT_EQ(r.start, covered) << line;
        ASSERT_GT(r.end, r.start) << line;
        covered = r.end;
        ++records;
    }
    ASSERT_EQ(ci, (int)g.names.size() - 1);
    ASSERT_EQ(covered, g.seq[ci].size());
    // Guards against a run that passes because nearly everything was joined into a few huge
    // records.
    EXPECT_GT(records, 200);
}

void checkTools(const std::string& path, const TempDir& dir) {
    // Without bcftools these checks are skipped and the test still passes.
    if (!testsupport::haveTool("bcftools")) return;
    expectClean("bcftools view " + path + " > /dev/null");
    expectClean("bcftools stats " + path);
    if (path.substr(path.size() - 3) == ".gz") expectClean("bgzip -t " + path);
    const std::string fa = dir.file("ref.fa");
    // The FASTA is written on the first call for a directory and reused afterwards; the expansion
    // needs it for the bases inside the blocks.
    if (testsupport::readFile(fa).empty()) {
        std::string text;
        for (size_t i = 0; i < genome().names.size(); ++i) text += ">" + genome().names[i] + "\n" + genome().seq[i] + "\n";
        testsupport::writeFile(fa, text);
    }
    expectClean("bcftools convert --gvcf2vcf --fasta-ref " + fa + " " + path + " > " + dir.file("expanded.vcf"));
    // Expanded, every position of the genome is there once.
    std::string n;
    testsupport::runCommand("grep -vc '^#' " + dir.file("expanded.vcf"), &n);
    size_t total = 0;
    for (const std::string& s : genome().seq) total += s.size();
    // The expected count is 12000 + 3000 + 50 = 15050, as the variants are single-base and fill
    // one position each.
    EXPECT_EQ(std::stoul(n), total);
}

TEST(GVCFWriter, BlocksJoinAcrossRandomPieceBoundaries) {
    TempDir dir;
    std::mt19937 rng(5);
    thread_coop pool;
    pool.start(2);
    for (const char* suffix : {".g.vcf.gz", ".g.vcf"}) {
        const std::string ref = dir.file(std::string("one") + suffix);
        // The reference run writes each contig as one piece and uses no thread pool.
        writeRun(ref, wholeGenome(), 1, false, nullptr, rng, dir);
        const std::string want = readAll(ref);
        checkCoverage(want);
        checkTools(ref, dir);
        int round = 0;
        for (int pieces : {2, 8, 0, 0, 0}) {
            const std::string out = dir.file("run" + std::to_string(round++) + suffix);
            // round was already raised on the line above, so the runs with 2 pieces and with the
            // third and fifth counts use the pool, and the one with 8 does not.
            writeRun(out, wholeGenome(), pieces, false, round % 2 ? &pool : nullptr, rng, dir);
            ASSERT_TRUE(sameText(readAll(out), want)) << out << " pieces " << pieces;
            for (const char* contig : {"g1", "g2", "g3"})
                for (uint32_t s : {0u, 777u, 2999u, 5000u})
                    EXPECT_EQ(queryIndex(out, contig, s, s + 400), queryIndex(ref, contig, s, s + 400));
        }
        checkTools(dir.file("run1" + std::string(suffix)), dir);
    }
    pool.stop();
}

TEST(GVCFWriter, PartialOutputsOfShardRunsMerge) {
    TempDir dir;
    std::mt19937 rng(9);
    const uint32_t l1 = (uint32_t)genome().seq[0].size(), l2 = (uint32_t)genome().seq[1].size(),
                   l3 = (uint32_t)genome().seq[2].size();
    const std::string ref = dir.file("one.g.vcf.gz");
    writeRun(ref, wholeGenome(), 1, false, nullptr, rng, dir);
    const std::string want = readAll(ref);
    for (int round = 0; round < 10; ++round) {
        // Both cuts lie strictly inside their contigs, from 1 to length - 1, so no shard receives
        // an empty stretch.
        const uint32_t c1 = 1 + rng() % (l1 - 1), c2 = 1 + rng() % (l2 - 1);
        // Shards: g1 up to c1; g1 from c1 and g2 up to c2; g2 from c2 and g3; and one shard that holds a single
        // reference stretch of g3 with a shard boundary inside it.
        std::vector<std::vector<Stretch>> shards = {{{0, 0, c1}},
                                                    {{0, c1, l1}, {1, 0, c2}},
                                                    {{1, c2, l2}, {2, 0, l3 / 2}},
                                                    {{2, l3 / 2, l3}}};
        std::vector<std::string> files;
        for (size_t i = 0; i < shards.size(); ++i) {
            files.push_back(dir.file("shard" + std::to_string(i) + ".g.vcf.gz"));
            writeRun(files.back(), shards[i], round == 0 ? 1 : 0, true, nullptr, rng, dir);
        }
        const std::string out = dir.file("merged" + std::to_string(round) + ".g.vcf.gz");
        GVCFWriter m("merge");
        m.open(out);
        // The shards must be merged in genome order. A contig may continue from one file into the
        // next, as g1 does at c1 and g2 at c2.
        for (const std::string& f : files) m.merge(f);
        m.close();
        ASSERT_TRUE(sameText(readAll(out), want)) << "round " << round << " cuts " << c1 << " " << c2;
        // The records of g2 come from two shard files, so these queries test an index put together
        // across a merge.
        for (uint32_t s : {0u, 1000u, 2500u})
            EXPECT_EQ(queryIndex(out, "g2", s, s + 700), queryIndex(ref, "g2", s, s + 700));
        if (round == 0) checkTools(out, dir);
        // Merging an output that holds a contig the output has already finished fails.
        if (round == 1) {
            GVCFWriter bad("merge");
            bad.open(dir.file("bad.g.vcf.gz"));
            bad.merge(files[0]);
            // After the third file the output has moved on to g3. The second file starts with g1
            // again, which is finished, so merging it once more must throw.
            bad.merge(files[1]);
            bad.merge(files[2]);
            try {
                bad.merge(files[1]);
                // Without this a merge that does not throw would go unnoticed.
                FAIL();
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), "Error: merge: Input file " + files[1] + " out of order\n");
            }
            bad.close();
        }
    }
}

// Hand-made pieces for the joining rules at one boundary; plain output so that the text can be compared.
struct Hand {
    // The declaration order matters: path is built from dir and suffix, so both must come before
    // it, and dir outlives the writer because members are destroyed in reverse order.
    TempDir dir;
    GVCFWriter w{"hand"};
    std::string suffix;
    std::string path;
    explicit Hand(bool gz) : suffix(gz ? ".g.vcf.gz" : ".g.vcf"), path(dir.file("hand" + suffix)) {
        w.open(path);
        w.writeHeader(gvcfHeader());
    }
    void piece(const GQBlock& first, const std::vector<std::string>& lines, const GQBlock& last) {
        auto* r = new GVCFWriter::Result;
        r->first = first;
        r->last = last;
        piece(r, lines);
    }
    // A piece with the result as given (a default result: no blocks, the pending block empty at 0).
    void piece(GVCFWriter::Result* r, const std::vector<std::string>& lines) {
        // Takes ownership of the pointer passed in, so callers may hand over a fresh object. It is
        // freed after the merge has used it.
        std::unique_ptr<GVCFWriter::Result> own(r);
        std::unique_ptr<VCFWriter> c(w.clone());
        c->open(dir.file("t" + suffix));
        c->beginContig("g1");
        for (const std::string& l : lines) {
            // The index range comes from parsing the line itself, so a record with END is indexed
            // over its whole span.
            Rec rec = parseRec(l);
            c->output->puts(l.c_str());
            c->addIndexEntry(rec.start, rec.end);
        }
        c->endContig(*r);
        c->close();
        c.reset();
        w.mergeTempFile(r, dir.file("t" + suffix));
    }
    std::string body() {
        // Closing first writes out the block that is still pending, so no piece can be added after
        // this call.
        w.close();
        std::string t = readAll(path);
        std::string out;
        for (size_t at = 0; at < t.size();) {
            size_t nl = t.find('\n', at);
            if (t[at] != '#') {
                std::string l = t.substr(at, nl - at);
                // CHROM POS REF ALT INFO and the sample column suffice.
                std::vector<std::string> f = splitKeepEmpty(l, '\t');
                out += f[1] + " " + f[3] + " " + f[4] + " " + f[7] + " " + f[9] + "\n";
            }
            at = nl + 1;
        }
        return out;
    }
};

void joiningCases(bool gz) {
    {
        Hand h(gz);  // same band: one block
        // Blocks 0-10, 10-20 and 20-30 share band 20 and meet without gaps, so they come out as
        // one record with END=30. The last block, 31-40, appears only because the writer is
        // closed.
        h.piece(GQBlock(block(0, 10, 20)), {}, block(10, 20, 20));
        h.piece(block(20, 30, 20), {"g1\t31\t.\tA\tC,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n"}, block(31, 40, 30));
        EXPECT_EQ(h.body(),
                  "1 A <NON_REF> END=30 0/0:10:30:10:0,30,60\n"
                  "31 A C,<NON_REF> . 0/1\n"
                  "32 A <NON_REF> END=40 0/0:10:30:10:0,30,60\n");
    }
    {
        Hand h(gz);  // another band at the boundary: two blocks; an overlapping later block loses its head
        h.piece(block(0, 0, -1), {}, block(0, 20, 20));
        // The pending block 0-20 keeps its full length. The later one, 15-30 in another band,
        // starts at 20 instead, which is POS 21 in the text.
        h.piece(block(15, 30, 30), {}, block(30, 30, -1));
        EXPECT_EQ(h.body(), "1 A <NON_REF> END=20 0/0:10:30:10:0,30,60\n21 A <NON_REF> END=30 0/0:10:30:10:0,30,60\n");
    }
    {
        Hand h(gz);  // the pending block is cut at the next piece's first record; records before it are dropped
        h.piece(block(0, 10, 30), {}, block(10, 20, 20));
        // The pending block covers 10-20. The record at POS 6 starts at 5, before the block, and
        // is dropped; the one at POS 16 starts at 15 and cuts the block to 10-15.
        h.piece(block(10, 10, -1),
                {"g1\t6\t.\tA\tC,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n", "g1\t16\t.\tA\tC,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n",
                 "g1\t19\t.\tA\tG,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n"},
                block(19, 19, -1));
        EXPECT_EQ(h.body(),
                  "1 A <NON_REF> END=10 0/0:10:30:10:0,30,60\n"
                  "11 A <NON_REF> END=15 0/0:10:30:10:0,30,60\n"
                  "16 A C,<NON_REF> . 0/1\n"
                  "19 A G,<NON_REF> . 0/1\n");
    }
    {
        Hand h(gz);  // a reference-block record at the start of a piece that reaches past the pending block extends it
        h.piece(block(0, 10, 30), {}, block(10, 20, 20));
        // The record spans 5-25 and the pending block 10-20. The part before 10 is not written
        // again, the block grows to 25, and MIN_DP falls to the record's 8 while DP stays 10.
        h.piece(block(5, 5, -1),
                {"g1\t6\t.\tA\t<NON_REF>\t.\t.\tEND=25\tGT:DP:GQ:MIN_DP:PL\t0/0:8:30:8:0,30,60\n",
                 "g1\t26\t.\tA\tC,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n"},
                block(26, 26, -1));
        EXPECT_EQ(h.body(),
                  "1 A <NON_REF> END=10 0/0:10:30:10:0,30,60\n"
                  "11 A <NON_REF> END=25 0/0:10:30:8:0,30,60\n"
                  "26 A C,<NON_REF> . 0/1\n");
    }
    {
        Hand h(gz);  // a piece without records whose blocks meet and share a band joins the pending block
        h.piece(block(0, 0, -1), {}, block(0, 10, 20));
        // With no records in between, first, last and the pending block 0-10 all collapse into
        // 0-25, which has to wait until the next piece's variant ends it.
        h.piece(block(10, 15, 20), {}, block(15, 25, 20));
        h.piece(block(25, 25, -1), {"g1\t26\t.\tA\tC,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n"}, block(26, 26, -1));
        EXPECT_EQ(h.body(), "1 A <NON_REF> END=25 0/0:10:30:10:0,30,60\n26 A C,<NON_REF> . 0/1\n");
    }
}

// Variant records with END (structural variants, symbolic deletions) at the start of a piece are records, not
// reference blocks: they are neither parsed as blocks (which needs DP and GQ) nor absorbed into one.
TEST(GVCFWriter, LeadingVariantWithEndStaysARecord) {
    const std::string delNoDp = "g1\t61\t.\tA\t<DEL>\t50.00\t.\tEND=80\tGT:GQ\t0/1:40\n";
    const std::string delWithDp = "g1\t61\t.\tA\t<DEL>,<NON_REF>\t50.00\t.\tEND=80\tGT:DP:GQ\t0/1:12:40\n";
    const std::string snv = "g1\t90\t.\tA\tC,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n";
    // A reference-like record without DP cannot become a block: it is passed through.
    const std::string refNoDp = "g1\t61\t.\tA\t<*>\t.\t.\tEND=80\tGT:GQ\t0/0:40\n";
    for (bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "bgzf" : "plain");
        for (const std::string& lead : {delNoDp, delWithDp, refNoDp}) {
            SCOPED_TRACE(lead);
            // The newline is cut off before splitting, otherwise it would stay in the sample
            // column and double the one added below.
            std::vector<std::string> f = splitKeepEmpty(lead.substr(0, lead.size() - 1), '\t');
            const std::string leadBody = f[1] + " " + f[3] + " " + f[4] + " " + f[7] + " " + f[9] + "\n";
            {
                Hand h(gz);
                h.piece(new GVCFWriter::Result, {lead, snv});  // a default result
                EXPECT_EQ(h.body(), leadBody + "90 A C,<NON_REF> . 0/1\n");
                if (testsupport::haveTool("bcftools")) expectClean("bcftools view " + h.path + " > /dev/null");
            }
            {
                Hand h(gz);  // filled results: the pending block ends empty before the variant
                h.piece(block(0, 50, 20), {"g1\t51\t.\tA\tC,<NON_REF>\t9.00\t.\t.\tGT\t0/1\n"}, block(51, 51, -1));
                // The positions between POS 51 and the leading record, and between its END=80 and
                // POS 90, have no data. The expected text shows that the merge leaves such gaps
                // open and does not stretch a block over them.
                h.piece(block(51, 51, -1), {lead, snv}, block(90, 120, 20));
                EXPECT_EQ(h.body(),
                          "1 A <NON_REF> END=50 0/0:10:30:10:0,30,60\n"
                          "51 A C,<NON_REF> . 0/1\n" +
                              leadBody +
                              "90 A C,<NON_REF> . 0/1\n"
                              "91 A <NON_REF> END=120 0/0:10:30:10:0,30,60\n");
                if (testsupport::haveTool("bcftools")) expectClean("bcftools view " + h.path + " > /dev/null");
            }
        }
    }
}

TEST(GVCFWriter, JoiningAtOneBoundary) {
    for (bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "bgzf" : "plain");
        joiningCases(gz);
    }
}

}  // namespace
